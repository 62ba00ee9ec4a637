// The six-DoF sensor's LEDs: both states in one byte, sent on a change.
#include "link/KoraLEDControl.h"

#include <utility>

#include "link/CommunicationLegacy.h"

namespace tovik::lt {

KoraLEDControl::KoraLEDControl(std::shared_ptr<CommunicationLegacy> link)
    : link_(std::move(link)) {}

std::uint8_t KoraLEDControl::Nibble(std::uint8_t state) {
  switch (state) {
    case 1: return 1;
    case 3: return 2;
    case 4: return 3;
    default: return 0;
  }
}

ErrorType KoraLEDControl::SetLedStates(const std::uint8_t& first, const std::uint8_t& second) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both last states start at 0, so a first call with 0 and 0 sends nothing and returns Success.
  if (first == last_first_ && second == last_second_) return ErrorType::Success;
  if (!link_) return ErrorType::CommunicationFailed;
  // States 3 and 4 become 2 and 3: 2 * 16 + 3 = 0x23, with the first state in the high nibble.
  const auto packed = static_cast<std::uint8_t>(Nibble(first) * 16 + Nibble(second));
  const ErrorType result = link_->SetKoraLedStatus(packed);
  // The pair is remembered only on success, so after a failure the same pair is sent again on the
  // next call.
  if (result == ErrorType::Success) {
    last_first_ = first;
    last_second_ = second;
  }
  return result;
}

}  // namespace tovik::lt
