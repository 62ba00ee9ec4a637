// The tracker's green LED: a change is sent once, a repeated request twice more.
#include "link/TrackerLEDControl.h"

#include <limits>
#include <utility>

#include "link/CommunicationLegacy.h"

namespace tovik::lt {

TrackerLEDControl::TrackerLEDControl(std::shared_ptr<CommunicationLegacy> link)
    : link_(std::move(link)) {}

ErrorType TrackerLEDControl::SetLedState(const std::uint8_t& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!link_) return ErrorType::CommunicationFailed;
  if (state != last_state_) {
    repeat_count_ = 0;
    const ErrorType result = link_->SetTrackerGreenLEDStatus(state);
    if (result == ErrorType::Success) last_state_ = state;
    return result;
  }
  // The sampling thread asks at every sample; the count stops at its maximum rather than
  // wrapping round to resend after four billion requests.
  if (repeat_count_ < std::numeric_limits<std::uint32_t>::max()) ++repeat_count_;
  if (repeat_count_ < kRepeats) return link_->SetTrackerGreenLEDStatus(state);
  return ErrorType::Success;
}

}  // namespace tovik::lt
