// The tracker's green LED over the legacy link, without flooding the link with repeats.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "ErrorType.h"

namespace tovik::lt {

class CommunicationLegacy;

// A changed state is sent once; asked for again, the same state is sent twice more and then no
// longer until the state changes. A failed send of a changed state is retried as a change.
//
// Thread: any; calls are serialised (the sampling thread, the task runner and host threads use it).
class TrackerLEDControl {
 public:
  explicit TrackerLEDControl(std::shared_ptr<CommunicationLegacy> link);

  // The send's result, or Success when nothing was sent.
  ErrorType SetLedState(const std::uint8_t& state);

 private:
  static constexpr std::uint32_t kRepeats = 3;  // the change and two repetitions

  std::shared_ptr<CommunicationLegacy> link_;
  std::mutex mutex_;
  std::uint8_t last_state_ = 0;
  std::uint32_t repeat_count_ = 0;
};

}  // namespace tovik::lt
