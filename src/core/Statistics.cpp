// Means, population deviations and outlier filters over sample buffers and value lists.
#include "core/Statistics.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace tovik::common {

namespace {

// Indexed by the tested count n, from 0 to 37; OutlierThresholdFactor returns 1.96 for any other
// n. The entries rise with n, so a larger sample needs a larger deviation before a value is
// rejected.
constexpr double kThresholdFactors[38] = {
    1.15,  1.393, 1.572, 1.656, 1.711, 1.749, 1.777, 1.798, 1.815, 1.829, 1.84,  1.849, 1.858,
    1.865, 1.871, 1.876, 1.881, 1.885, 1.889, 1.893, 1.896, 1.899, 1.902, 1.904, 1.906, 1.908,
    1.91,  1.911, 1.913, 1.914, 1.916, 1.917, 1.919, 1.92,  1.921, 1.922, 1.923, 1.924};

// Accumulates in double, so a long float buffer sums with more precision than float would give; an
// empty range gives 0.
double Sum(const float* begin, const float* end) {
  double sum = 0.0;
  for (const float* v = begin; v != end; ++v) sum += static_cast<double>(*v);
  return sum;
}

}  // namespace

// Out is written only for a non-empty buffer, so a caller that passes an empty range keeps
// whatever value it set beforehand.
void Mean(const float* begin, const float* end, double& out) {
  if (begin == nullptr || end <= begin) return;
  out = Sum(begin, end) / static_cast<std::int32_t>(end - begin);
}

void StandardDeviation(const float* begin, const float* end, double& out) {
  if (begin == nullptr || end <= begin) {
    out = 0.0;
    return;
  }
  const std::size_t n = static_cast<std::size_t>(end - begin);
  const double mean = Sum(begin, end) / static_cast<double>(n);
  double squares = 0.0;
  for (const float* v = begin; v != end; ++v) {
    const double deviation = static_cast<double>(*v) - mean;
    squares += deviation * deviation;
  }
  out = std::sqrt(squares / static_cast<double>(n));
}

void StandardDeviation(const float* begin, const float* end, float& out) {
  if (begin == nullptr || end <= begin) {
    out = 0.0f;
    return;
  }
  const std::size_t n = static_cast<std::size_t>(end - begin);
  const double mean = Sum(begin, end) / static_cast<double>(n);
  double squares = 0.0;
  for (const float* v = begin; v != end; ++v) {
    const float deviation = static_cast<float>(static_cast<double>(*v) - mean);
    squares += static_cast<double>(deviation * deviation);
  }
  out = static_cast<float>(std::sqrt(squares / static_cast<double>(n)));
}

void FilterOutliers(const float* begin, const float* end, double& k, std::vector<float>& out) {
  if (begin == nullptr || end <= begin) return;
  // Mean and sigma are taken once over the whole buffer, and a value is kept only when strictly
  // inside the band. For example, mean 10, sigma 2 and k 1.5 keep values in (7, 13), so 7 and 13
  // themselves are dropped.
  const double mean = Sum(begin, end) / static_cast<std::int32_t>(end - begin);
  double sigma = 0.0;
  StandardDeviation(begin, end, sigma);
  for (const float* v = begin; v != end; ++v) {
    const double value = static_cast<double>(*v);
    if (value > mean - sigma * k && value < sigma * k + mean) out.push_back(*v);
  }
}

double Mean(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

double StandardDeviation(const std::vector<double>& values, double mean) {
  if (values.empty()) return 0.0;
  double squares = 0.0;
  for (const double v : values) squares += (mean - v) * (mean - v);
  return std::sqrt(squares / static_cast<double>(values.size()));
}

double OutlierThresholdFactor(int n) {
  if (n >= 0 && n <= 37) return kThresholdFactors[n];
  return 1.96;
}

void RejectOutliers(const std::vector<double>& values, std::vector<double>& keptValues,
                    std::vector<std::int32_t>& keptIndices, double fraction, std::uint8_t& flag) {
  // Sizes above INT32_MAX are capped so positions fit the int32 index lists; only the first n
  // values are then used.
  const int n = static_cast<int>(std::min<std::size_t>(values.size(), INT32_MAX));
  if (n < 3) return;
  keptIndices.clear();
  // Reached after keptIndices is emptied, so a fraction above 1.0 leaves no kept positions, while
  // keptValues stays as passed.
  if (fraction > 1.0) return;

  const double m = Mean(values);
  // Each value's absolute distance from the mean is paired with its position. The stable sort
  // orders them by ascending distance, with ties in original order, so the back is always the most
  // deviant remaining value.
  std::vector<std::pair<double, std::int32_t>> pairs(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    pairs[static_cast<std::size_t>(i)] = {std::fabs(values[static_cast<std::size_t>(i)] - m), i};
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<double> deviations(pairs.size());
  std::vector<std::int32_t> positions(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    deviations[i] = pairs[i].first;
    positions[i] = pairs[i].second;
  }

  // c and s describe the distances themselves, not the values; an s above 1.0 is clamped, and each
  // clamp is counted in capped.
  double c = Mean(deviations);
  double s = StandardDeviation(deviations, c);
  int capped = 0;
  if (s > 1.0) {
    s = 1.0;
    capped = 1;
  }
  const double factor = OutlierThresholdFactor(n);
  double threshold = factor * s;
  // A negative or NaN fraction tests nothing (the conversion of NaN to an integer is undefined).
  const double budget = static_cast<double>(n) * fraction;
  // For example, n 10 and fraction 0.25 give a budget of 2.5, so two rounds; a fraction below 1/n
  // gives no rounds and keeps everything.
  const int tests = budget >= 1.0 ? static_cast<int>(budget) : 0;

  std::vector<std::int32_t> rejected;
  // A round whose largest distance stays within the threshold still uses up that round. Since
  // nothing changes, the remaining rounds test the same value again.
  for (int round = 0; round < tests && deviations.size() > 1; ++round) {
    if (!(std::fabs(deviations.back() - c) > threshold)) continue;
    deviations.pop_back();
    rejected.push_back(positions.back());
    positions.pop_back();
    // After a removal, the threshold is recomputed over the remaining distances, but the factor
    // stays the one chosen for the original n.
    c = Mean(deviations);
    s = StandardDeviation(deviations, c);
    if (s > 1.0) {
      s = 1.0;
      ++capped;
    }
    threshold = s * factor;
  }

  if (!rejected.empty()) {
    // Sorted so binary_search can test each position; the kept lists come out in ascending
    // position order.
    std::sort(rejected.begin(), rejected.end());
    for (int j = 0; j < n; ++j) {
      if (std::binary_search(rejected.begin(), rejected.end(), j)) continue;
      keptIndices.push_back(j);
      keptValues.push_back(values[static_cast<std::size_t>(j)]);
    }
    // capped counts the first clamp plus one per clamped recomputation. With tests 2, the flag
    // clears only if the spread was clamped twice or more.
    if (capped >= tests) flag = 0;
  } else {
    for (int j = 0; j < n; ++j) {
      keptIndices.push_back(j);
      keptValues.push_back(values[static_cast<std::size_t>(j)]);
    }
  }
}

}  // namespace tovik::common
