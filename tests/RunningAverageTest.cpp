// Tests of the 1000-value running mean: exact after a glitch has left the window.
#include "link/RunningAverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace tovik::testing {
namespace {

using lt::RunningAverage;

// Reference mean of the window, summed afresh.
double WindowMean(const std::vector<float>& all) {
  const std::size_t n = std::min(all.size(), RunningAverage::kWindow);
  double sum = 0.0;
  for (std::size_t i = all.size() - n; i < all.size(); ++i) sum += all[i];
  return sum / static_cast<double>(n);
}

class GlitchCase : public ::testing::TestWithParam<float> {};

TEST_P(GlitchCase, MeanIsExactOnceTheGlitchHasLeftTheWindow) {
  RunningAverage average;
  std::vector<float> all;
  const auto add = [&](float v) {
    all.push_back(v);
    return average.Add(v);
  };
  for (int i = 0; i < 1500; ++i) add(0.25f + 0.001f * static_cast<float>(i % 7));
  const double with_glitch = add(GetParam());
  if (!std::isfinite(GetParam())) {
    EXPECT_FALSE(std::isfinite(with_glitch));  // reported as such, never a plausible number
  }
  // While it is in the window, a non-finite glitch keeps the mean non-finite.
  for (std::size_t i = 1; i < RunningAverage::kWindow; ++i) {
    const double mean = add(0.5f);
    if (!std::isfinite(GetParam())) {
      ASSERT_FALSE(std::isfinite(mean)) << i;
    }
  }
  // The next value pushes it out: from here on the mean is the window's.
  for (int i = 0; i < 20; ++i) {
    const double mean = add(0.5f + 0.01f * static_cast<float>(i));
    ASSERT_NEAR(mean, WindowMean(all), 1e-9) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Glitches, GlitchCase,
                         ::testing::Values(1e30f, -3e38f, std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity(),
                                           std::numeric_limits<float>::quiet_NaN()));

TEST(RunningAverage, MeanWhileFillingAndAfterManyTurns) {
  RunningAverage average;
  std::vector<float> all;
  for (int i = 0; i < 10; ++i) {
    all.push_back(static_cast<float>(i));
    EXPECT_NEAR(average.Add(all.back()), WindowMean(all), 1e-12);
  }
  for (int i = 0; i < 5000; ++i) {
    all.push_back(100.0f + 0.37f * static_cast<float>(i % 113));
    ASSERT_NEAR(average.Add(all.back()), WindowMean(all), 1e-6) << i;
  }
  EXPECT_EQ(average.Count(), RunningAverage::kWindow);
}

// Two readings updated together give, bit for bit, the means each would give alone, through
// filling, full turns, a glitch of each kind and windows of different fill.
TEST(RunningAverage, PairGivesTheSameMeansAsEachAlone) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  RunningAverage a_alone, b_alone, a_pair, b_pair;
  // b starts later, so the two windows hold different counts for a while.
  for (int i = 0; i < 300; ++i) b_alone.Add(1.5f), b_pair.Add(1.5f);
  for (int i = 0; i < 3500; ++i) {
    const float x = i == 1200 ? kNan : i == 1700 ? 3.0e7f : 0.001f * static_cast<float>(i % 997);
    const float y = i == 2100 ? -kInf : -2.0f + 0.013f * static_cast<float>(i % 61);
    const double a_mean = a_alone.Add(x);
    const double b_mean = b_alone.Add(y);
    const auto [a_both, b_both] = RunningAverage::AddPair(a_pair, x, b_pair, y);
    // Compared as bits, so that NaN means count as equal only when both are NaN alike.
    ASSERT_EQ(std::memcmp(&a_mean, &a_both, sizeof a_mean), 0) << i;
    ASSERT_EQ(std::memcmp(&b_mean, &b_both, sizeof b_mean), 0) << i;
  }
}

}  // namespace
}  // namespace tovik::testing
