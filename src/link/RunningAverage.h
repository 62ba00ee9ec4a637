// Mean of the last 1000 values of a reading (the level sensor's tilt on the protobuf link).
#pragma once

#include <array>
#include <cstddef>

namespace tovik::lt {

// A window of the last kWindow values and their mean (in double precision). Never cleared: a
// reconnection keeps it. The mean is exact (to the double sum) whenever the window holds only
// finite values of ordinary size, also right after a glitch has left it; while a non-finite value
// is in the window the mean is not finite either.
// Thread: one writer (the real-time receive thread); not locked.
class RunningAverage {
 public:
  static constexpr std::size_t kWindow = 1000;

  // Adds value (replacing the oldest once the window is full) and returns the mean of the window.
  double Add(float value);
  std::size_t Count() const { return count_; }

 private:
  std::array<float, kWindow> values_{};
  std::size_t count_ = 0;   // values stored, at most kWindow
  std::size_t oldest_ = 0;  // slot of the oldest value once the window is full
  double sum_ = 0.0;
};

}  // namespace tovik::lt
