// Mean of the last 1000 values of a reading.
#include "link/RunningAverage.h"

#include <cmath>

namespace tovik::lt {

namespace {

// Past this size a value's rounding in the running sum would outlast it in the window.
constexpr double kOrdinaryMagnitude = 1.0e6;

bool IsOutlier(float value) {
  return !std::isfinite(value) || std::fabs(static_cast<double>(value)) > kOrdinaryMagnitude;
}

}  // namespace

double RunningAverage::Add(float value) {
  // A non-finite or huge value poisons or swamps a running sum, and would leave its trace there
  // long after it has left the window; the sum is taken afresh when one comes or goes.
  bool resum = IsOutlier(value);
  if (count_ < kWindow) {
    values_[count_++] = value;
    if (!resum) sum_ += value;
  } else {
    const float leaving = values_[oldest_];
    resum = resum || IsOutlier(leaving);
    if (!resum) sum_ += static_cast<double>(value) - static_cast<double>(leaving);
    values_[oldest_] = value;
    oldest_ = (oldest_ + 1) % kWindow;
    // Once per full turn as well, so the rounding of a long run cannot accumulate; summing the
    // window for every sample would cost more than the rest of a sample's handling together.
    if (oldest_ == 0) resum = true;
  }
  if (resum) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count_; ++i) sum += values_[i];
    sum_ = sum;
  }
  return sum_ / static_cast<double>(count_);
}

}  // namespace tovik::lt
