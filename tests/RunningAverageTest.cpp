// Tests of the 1000-value running mean: exact after a glitch has left the window.
#include "link/RunningAverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

}  // namespace
}  // namespace tovik::testing
