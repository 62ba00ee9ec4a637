// The two LEDs of the six-degree-of-freedom sensor over the legacy link, sent only on a change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "ErrorType.h"

namespace tovik::lt {

class CommunicationLegacy;

// Packs both states into one byte (a nibble each: 1 -> 1, 3 -> 2, 4 -> 3, any other -> 0) and
// sends it when either state differs from the last successful send.
//
// Thread: any; calls are serialised.
class KoraLEDControl {
 public:
  explicit KoraLEDControl(std::shared_ptr<CommunicationLegacy> link);

  // The send's result, or Success when nothing was sent.
  ErrorType SetLedStates(const std::uint8_t& first, const std::uint8_t& second);

  static std::uint8_t Nibble(std::uint8_t state);

 private:
  std::shared_ptr<CommunicationLegacy> link_;
  std::mutex mutex_;
  std::uint8_t last_first_ = 0;
  std::uint8_t last_second_ = 0;
};

}  // namespace tovik::lt
