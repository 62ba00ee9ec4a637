// Mean of the last 1000 values of a reading, alone or as a pair.
#include "link/RunningAverage.h"

namespace tovik::lt {

// Sums the stored values in slot order, the same order the turn sum adds them in, so both give the
// same bits for the same values.
void RunningAverage::Resum() {
  double sum = 0.0;
  for (std::size_t i = 0; i < count_; ++i) sum += values_[i];
  sum_ = sum;
}

// An outlier in either window makes only that window take its sum afresh; the other keeps its
// running sum.
void RunningAveragePair::PushWhileFilling(float x, float y) {
  values_[count_] = {x, y};
  ++count_;
  const float incoming[2] = {x, y};
  for (int i = 0; i < 2; ++i) {
    if (RunningAverage::IsOutlier(incoming[i])) {
      sum_[i] = Resum(i);
    } else {
      sum_[i] += incoming[i];
    }
  }
}

// For example, resum 2 takes the second window's sum afresh and adds deltas[0] to the first.
void RunningAveragePair::UpdateWithOutliers(int resum, const double* deltas) {
  for (int i = 0; i < 2; ++i) {
    if ((resum & (1 << i)) != 0) {
      sum_[i] = Resum(i);
    } else {
      sum_[i] += deltas[i];
    }
  }
}

double RunningAveragePair::Resum(int window) const {
  double sum = 0.0;
  for (std::uint32_t i = 0; i < count_; ++i) sum += values_[i][window];
  return sum;
}

}  // namespace tovik::lt
