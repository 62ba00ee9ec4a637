// Mean of the last 1000 values of a reading.
#include "link/RunningAverage.h"

namespace tovik::lt {

double RunningAverage::Add(float value) {
  if (count_ < kWindow) {
    values_[count_++] = value;
    sum_ += value;
    return sum_ / static_cast<double>(count_);
  }
  // The sum follows each replacement, and is taken afresh over the window once per full turn so
  // the rounding of a long run cannot accumulate; summing all 1000 values per sample would cost
  // more than the rest of a sample's handling together.
  sum_ += static_cast<double>(value) - static_cast<double>(values_[oldest_]);
  values_[oldest_] = value;
  oldest_ = (oldest_ + 1) % kWindow;
  if (oldest_ == 0) {
    double sum = 0.0;
    for (float v : values_) sum += v;
    sum_ = sum;
  }
  return sum_ / static_cast<double>(kWindow);
}

}  // namespace tovik::lt
