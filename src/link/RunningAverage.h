// Mean of the last 1000 values of a reading, alone or as a pair of readings that come together
// (the level sensor's tilt on the protobuf link).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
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

  std::size_t Count() const { return count_; }

 private:
  friend class RunningAveragePair;

  // Past this size a value's rounding in the running sum would outlast it in the window.
  static constexpr float kOrdinaryMagnitude = 1.0e6f;

  static bool IsOutlier(float value) {
    return !std::isfinite(value) || std::fabs(value) > kOrdinaryMagnitude;
  }

  // Adds value to the window and its sum.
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

// The windows of two readings that always come together (the level sensor's x and y), moved in
// lockstep: bit for bit the means of two RunningAverage given the same values, by the same rules,
// but the two values of a slot, the two sums and the two turn sums are one store each and the two
// divisions one instruction where the processor has them for a pair. A real-time sample is
// published only once its stores have drained, so their number costs as much as the arithmetic.
// Thread: one writer (the real-time receive thread); not locked.
class RunningAveragePair {
 public:
  static constexpr std::size_t kWindow = RunningAverage::kWindow;

  // Adds x to the first window and y to the second (replacing the oldest once they are full).
  // Inline: it runs once per real-time sample.
  void Push(float x, float y) {
    if (count_ < kWindow) {
      PushWhileFilling(x, y);
      return;
    }
    float* slot = values_[oldest_].data();
#if defined(__SSE2__)
    const __m128 incoming = _mm_unpacklo_ps(_mm_set_ss(x), _mm_set_ss(y));
    const __m128 leaving = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(slot));
    _mm_storel_pi(reinterpret_cast<__m64*>(slot), incoming);
    const __m128d in = _mm_cvtps_pd(incoming);
    const __m128d delta = _mm_sub_pd(in, _mm_cvtps_pd(leaving));
    const __m128d turn = _mm_add_pd(_mm_load_pd(turn_sum_), in);
    if (++oldest_ == kWindow) {
      oldest_ = 0;
      _mm_store_pd(sum_, turn);
      _mm_store_pd(turn_sum_, _mm_setzero_pd());
      return;
    }
    _mm_store_pd(turn_sum_, turn);
    // !(|v| <= bound) holds for NaN as well: such a value is non-finite or huge.
    const __m128 size = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_movelh_ps(incoming, leaving));
    const int outliers =
        _mm_movemask_ps(_mm_cmpnle_ps(size, _mm_set1_ps(RunningAverage::kOrdinaryMagnitude)));
    if (outliers == 0) {
      _mm_store_pd(sum_, _mm_add_pd(_mm_load_pd(sum_), delta));
      return;
    }
    alignas(16) double deltas[2];
    _mm_store_pd(deltas, delta);
    // Bit i: the value coming into window i; bit 2 + i: the value leaving it.
    UpdateWithOutliers((outliers | outliers >> 2) & 3, deltas);
#else
    const float incoming[2] = {x, y};
    double deltas[2];
    int outliers = 0;
    for (int i = 0; i < 2; ++i) {
      const float leaving = slot[i];
      slot[i] = incoming[i];
      deltas[i] = static_cast<double>(incoming[i]) - static_cast<double>(leaving);
      turn_sum_[i] += incoming[i];
      if (RunningAverage::IsOutlier(incoming[i]) || RunningAverage::IsOutlier(leaving)) {
        outliers |= 1 << i;
      }
    }
    if (++oldest_ == kWindow) {
      oldest_ = 0;
      for (int i = 0; i < 2; ++i) {
        sum_[i] = turn_sum_[i];
        turn_sum_[i] = 0.0;
      }
      return;
    }
    UpdateWithOutliers(outliers, deltas);
#endif
  }

  // The means of the two windows (not finite before the first Push).
  std::pair<double, double> Means() const {
#if defined(__SSE2__)
    // Each lane is divided as one division alone would divide it (correctly rounded).
    const __m128d means = _mm_div_pd(_mm_load_pd(sum_), _mm_set1_pd(static_cast<double>(count_)));
    return {_mm_cvtsd_f64(means), _mm_cvtsd_f64(_mm_unpackhi_pd(means, means))};
#else
    return {sum_[0] / static_cast<double>(count_), sum_[1] / static_cast<double>(count_)};
#endif
  }

  // Push, then Means.
  std::pair<double, double> Add(float x, float y) {
    Push(x, y);
    return Means();
  }

  std::size_t Count() const { return count_; }

 private:
  void PushWhileFilling(float x, float y);
  // Window i takes its sum afresh when bit i of `resum` is set, else adds deltas[i].
  void UpdateWithOutliers(int resum, const double* deltas);
  double Resum(int window) const;

  alignas(16) double sum_[2] = {0.0, 0.0};
  alignas(16) double turn_sum_[2] = {0.0, 0.0};  // as RunningAverage's turn sum, per window
  std::array<std::array<float, 2>, kWindow> values_{};
  std::uint32_t count_ = 0;   // values stored per window, at most kWindow
  std::uint32_t oldest_ = 0;  // slot of the oldest values once the windows are full
};

}  // namespace tovik::lt
