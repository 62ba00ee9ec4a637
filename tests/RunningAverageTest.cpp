// Tests of the 1000-value running mean: exact after a glitch has left the window.
#include "link/RunningAverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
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

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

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

// The mean by its rules, kept the slow way: a running sum of the window (each new value added and
// the leaving one taken away), summed afresh over the window's slots in slot order when a
// non-finite value or one above 1e6 in size comes or goes, and once per full turn.
class ReferenceMean {
 public:
  double Add(float value) {
    const auto outlier = [](float v) { return !std::isfinite(v) || std::fabs(v) > 1.0e6f; };
    bool afresh = outlier(value);
    if (slots_.size() < RunningAverage::kWindow) {
      slots_.push_back(value);
      if (!afresh) sum_ += value;
    } else {
      const float leaving = slots_[oldest_];
      afresh = afresh || outlier(leaving);
      if (!afresh) sum_ += static_cast<double>(value) - static_cast<double>(leaving);
      slots_[oldest_] = value;
      oldest_ = (oldest_ + 1) % RunningAverage::kWindow;
      afresh = afresh || oldest_ == 0;
    }
    if (afresh) {
      sum_ = 0.0;
      for (const float v : slots_) sum_ += v;
    }
    return sum_ / static_cast<double>(slots_.size());
  }

 private:
  std::vector<float> slots_;
  std::size_t oldest_ = 0;
  double sum_ = 0.0;
};

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct StreamCase {
  const char* name;
  std::function<float(int)> value;  // the i-th value of the stream
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamMean : public ::testing::TestWithParam<StreamCase> {};

// Over filling, several full turns and a part of one, the mean is bit for bit the one its rules
// give, and at the end of each full turn it is the plain mean of the window summed afresh.
TEST_P(StreamMean, MeanIsBitForBitTheRulesMeanAndThePlainMeanAtEachTurn) {
  constexpr int kValues = 5 * static_cast<int>(RunningAverage::kWindow) + 537;
  RunningAverage average;
  ReferenceMean reference;
  std::vector<float> all;
  for (int i = 0; i < kValues; ++i) {
    const float v = GetParam().value(i);
    all.push_back(v);
    const double mean = average.Add(v);
    ASSERT_TRUE(SameBits(mean, reference.Add(v))) << "value " << i << " mean " << mean;
    if (all.size() > RunningAverage::kWindow && all.size() % RunningAverage::kWindow == 0) {
      ASSERT_TRUE(SameBits(mean, WindowMean(all))) << "turn ending at value " << i;
    }
  }
}

// The pair of windows moved together, one fed the stream and the other the stream running 357
// values ahead (so that their glitches come at other times, unless the stream has two 357 apart),
// gives each window's means bit for bit, and the pair holds a full window once it turned.
TEST_P(StreamMean, PairGivesTheMeansOfEachWindowAlone) {
  constexpr int kValues = 5 * static_cast<int>(RunningAverage::kWindow) + 537;
  RunningAverage x_alone, y_alone;
  lt::RunningAveragePair pair;
  for (int i = 0; i < kValues; ++i) {
    const float x = GetParam().value(i);
    const float y = GetParam().value(i + 357);
    const auto [x_mean, y_mean] = pair.Add(x, y);
    ASSERT_TRUE(SameBits(x_mean, x_alone.Add(x))) << "value " << i;
    ASSERT_TRUE(SameBits(y_mean, y_alone.Add(y))) << "value " << i;
  }
  EXPECT_EQ(pair.Count(), RunningAverage::kWindow);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamMean,
    ::testing::Values(
        StreamCase{"Constant", [](int) { return 0.1f; }},
        StreamCase{"Ramp", [](int i) { return -3.0f + 0.0007f * static_cast<float>(i); }},
        StreamCase{
            "NearTheOrdinaryBound",
            [](int i) { return i % 3 == 0 ? 999999.9f : -0.3f * static_cast<float>(i % 11); }},
        StreamCase{"LargeValuesCancelling",
                   [](int i) {
                     return (i % 2 == 0 ? 7.5e5f : -7.5e5f) + 1e-3f * static_cast<float>(i % 5);
                   }},
        // Sizes too far apart for the double sum to hold them exactly: the running sum rounds.
        StreamCase{"SizesFarApart",
                   [](int i) {
                     return i % 2 == 0 ? 5.0e5f + static_cast<float>(i % 9)
                                       : 1.0e-5f * static_cast<float>(1 + i % 7);
                   }},
        // The same with glitches: a window without one keeps its running sum, rounding and all.
        StreamCase{"GlitchesAmongSizesFarApart",
                   [](int i) {
                     if (i == 1500 || i == 3100) return kNan;
                     if (i == 2300) return -2.5e7f;
                     return i % 2 == 0 ? 5.0e5f + static_cast<float>(i % 9)
                                       : 1.0e-5f * static_cast<float>(1 + i % 7);
                   }},
        StreamCase{"Tiny", [](int i) { return 1e-40f * static_cast<float>(1 + i % 17); }},
        // Glitches of each kind, also in the last and the first slot of a turn.
        StreamCase{"GlitchesAtTurnEdges",
                   [](int i) {
                     switch (i) {
                       case 1999: return kNan;
                       case 2000: return kInf;
                       case 3000: return -kInf;
                       case 3999: return 3.0e7f;
                       case 4500: return -1e30f;
                       default: return 12.0f + 0.01f * static_cast<float>(i % 13);
                     }
                   }},
        // Glitches 357 apart: the pair's second window, fed the stream 357 ahead, glitches at the
        // same step as the first (at 1200 NaN and +inf, at 2600 a big value and -inf).
        StreamCase{"GlitchesInBothWindowsAtOnce",
                   [](int i) {
                     switch (i) {
                       case 1200: return kNan;
                       case 1200 + 357: return kInf;
                       case 2600: return 3.0e7f;
                       case 2600 + 357: return -kInf;
                       default: return 0.001f * static_cast<float>(i % 997);
                     }
                   }},
        StreamCase{"GlitchWhileFilling",
                   [](int i) { return i == 10    ? kNan
                                      : i == 700 ? 2e6f
                                                 : 0.5f; }}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovik::testing
