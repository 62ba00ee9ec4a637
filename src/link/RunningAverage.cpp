// Mean of the last 1000 values of a reading.
#include "link/RunningAverage.h"

namespace tovik::lt {

void RunningAverage::Resum() {
  double sum = 0.0;
  for (std::size_t i = 0; i < count_; ++i) sum += values_[i];
  sum_ = sum;
}

}  // namespace tovik::lt
