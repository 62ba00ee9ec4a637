// Mean of the last 1000 values of a reading (the level sensor's tilt on the protobuf link).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  double Add(float value) {
    Push(value);
    return Mean();
  }

  // Adds x to `a` and y to `b` and returns both means, the same values as a.Add(x) and b.Add(y).
  // The two divisions are one instruction where the processor has one for a pair: they run once
  // per real-time sample each, and a division takes as long as the rest of a mean's update.
  static std::pair<double, double> AddPair(RunningAverage& a, float x, RunningAverage& b, float y) {
    a.Push(x);
    b.Push(y);
#if defined(__SSE2__)
    // Each lane is divided as one division alone would divide it (correctly rounded).
    const __m128d means =
        _mm_div_pd(_mm_set_pd(b.sum_, a.sum_),
                   _mm_set_pd(static_cast<double>(b.count_), static_cast<double>(a.count_)));
    return {_mm_cvtsd_f64(means), _mm_cvtsd_f64(_mm_unpackhi_pd(means, means))};
#else
    return {a.Mean(), b.Mean()};
#endif
  }

  std::size_t Count() const { return count_; }

 private:
  // Past this size a value's rounding in the running sum would outlast it in the window.
  static constexpr float kOrdinaryMagnitude = 1.0e6f;

  static bool IsOutlier(float value) {
    return !std::isfinite(value) || std::fabs(value) > kOrdinaryMagnitude;
  }

  // Adds value to the window and its sum. Inline: it runs twice per real-time sample.
  void Push(float value) {
    // A non-finite or huge value poisons or swamps a running sum, and would leave its trace there
    // long after it has left the window; the sum is taken afresh when one comes or goes.
    if (count_ < kWindow) {
      values_[count_++] = value;
      if (IsOutlier(value)) {
        Resum();
      } else {
        sum_ += value;
      }
      return;
    }
    const float leaving = values_[oldest_];
    values_[oldest_] = value;
    // The values of a turn summed in slot order, as Resum sums them: at the end of the turn this
    // is the window's sum taken afresh, bit for bit, without a pass over the window.
    turn_sum_ += value;
    if (++oldest_ == kWindow) {
      // Once per full turn the sum is taken afresh, so the rounding of a long run cannot
      // accumulate.
      oldest_ = 0;
      sum_ = turn_sum_;
      turn_sum_ = 0.0;
    } else if (IsOutlier(value) || IsOutlier(leaving)) {
      Resum();
    } else {
      sum_ += static_cast<double>(value) - static_cast<double>(leaving);
    }
  }
  double Mean() const { return sum_ / static_cast<double>(count_); }
  // Takes the sum of the window afresh.
  void Resum();

  std::array<float, kWindow> values_{};
  std::size_t count_ = 0;   // values stored, at most kWindow
  std::size_t oldest_ = 0;  // slot of the oldest value once the window is full
  double sum_ = 0.0;
  double turn_sum_ = 0.0;  // the values stored since the window last turned, in slot order
};

}  // namespace tovik::lt
