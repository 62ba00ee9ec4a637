// Tests of the means, deviations and outlier filters.
#include "core/Statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tovik::common;

TEST(StatisticsTest, MeanAndDeviationsOfBuffer) {
  const std::vector<float> v{2, 4, 4, 4, 5, 5, 7, 9};
  double mean = -1;
  Mean(v.data(), v.data() + v.size(), mean);
  EXPECT_DOUBLE_EQ(mean, 5.0);
  double sd = -1;
  StandardDeviation(v.data(), v.data() + v.size(), sd);
  EXPECT_DOUBLE_EQ(sd, 2.0);  // population form: divisor n
  float sdf = -1;
  StandardDeviation(v.data(), v.data() + v.size(), sdf);
  EXPECT_FLOAT_EQ(sdf, 2.0f);
}

TEST(StatisticsTest, SinglePrecisionDeviationStoresDeviationsAsFloats) {
  // Large values with a small spread: the single-precision form agrees to float precision.
  const std::vector<float> v{1.0f, 1.0f, 16777216.0f, 16777218.0f};
  double sd = 0;
  float sdf = 0;
  StandardDeviation(v.data(), v.data() + v.size(), sd);
  StandardDeviation(v.data(), v.data() + v.size(), sdf);
  EXPECT_NEAR(sdf, sd, sd * 1e-6);
}

TEST(StatisticsTest, EmptyBuffer) {
  const float* none = nullptr;
  const std::vector<float> v{1, 2};
  double mean = 42;
  Mean(v.data(), v.data(), mean);
  EXPECT_EQ(mean, 42.0);
  double sd = 42;
  StandardDeviation(v.data(), v.data(), sd);
  EXPECT_EQ(sd, 0.0);
  float sdf = 42;
  StandardDeviation(none, none, sdf);
  EXPECT_EQ(sdf, 0.0f);
  std::vector<float> out;
  double k = 2;
  FilterOutliers(none, none, k, out);
  EXPECT_TRUE(out.empty());
}

TEST(StatisticsTest, FilterOutliers) {
  struct Case {
    std::vector<float> in;
    double k;
    std::vector<float> want;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 10}, 2.0, {0, 0, 0, 0}},
      {{7}, 2.0, {}},        // one value: sigma 0, nothing strictly inside
      {{3, 3, 3}, 2.0, {}},  // all equal
      {{1, 2, 3, 4, 100}, 1.0, {1, 2, 3, 4}},
      {{-1, 1}, 1.0, {}},  // both exactly on mean +/- sigma: dropped
      {{-1, 1}, 1.0001, {-1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<float> out;
    double k = c.k;
    FilterOutliers(c.in.data(), c.in.data() + c.in.size(), k, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(StatisticsTest, FilterOutliersAppends) {
  const std::vector<float> in{0, 0, 0, 0, 10};
  std::vector<float> out{5.5f};
  double k = 2;
  FilterOutliers(in.data(), in.data() + in.size(), k, out);
  EXPECT_EQ(out, (std::vector<float>{5.5f, 0, 0, 0, 0}));
}

TEST(StatisticsTest, ListFormsUseTheGivenMean) {
  const std::vector<double> v{1, 2, 3, 4};
  EXPECT_DOUBLE_EQ(Mean(v), 2.5);
  EXPECT_DOUBLE_EQ(StandardDeviation(v, 2.5), std::sqrt(1.25));
  EXPECT_DOUBLE_EQ(StandardDeviation(v, 0.0), std::sqrt(30.0 / 4));
  EXPECT_EQ(Mean(std::vector<double>{}), 0.0);
  EXPECT_EQ(StandardDeviation(std::vector<double>{}, 1.0), 0.0);
}

TEST(StatisticsTest, ThresholdFactorTable) {
  EXPECT_EQ(OutlierThresholdFactor(3), 1.656);
  EXPECT_EQ(OutlierThresholdFactor(5), 1.749);
  EXPECT_EQ(OutlierThresholdFactor(10), 1.84);
  EXPECT_EQ(OutlierThresholdFactor(37), 1.924);
  EXPECT_EQ(OutlierThresholdFactor(38), 1.96);
  EXPECT_EQ(OutlierThresholdFactor(40), 1.96);
}

namespace {

struct Rejection {
  std::vector<double> kept;
  std::vector<std::int32_t> indices;
  std::uint8_t flag = 1;
};

Rejection Reject(const std::vector<double>& values, double fraction) {
  Rejection r;
  RejectOutliers(values, r.kept, r.indices, fraction, r.flag);
  return r;
}

std::vector<std::int32_t> AllBut(int n, int skipped) {
  std::vector<std::int32_t> out;
  for (int i = 0; i < n; ++i) {
    if (i != skipped) out.push_back(i);
  }
  return out;
}

}  // namespace

TEST(StatisticsTest, RejectOutliersLeavesTwoValuesAlone) {
  std::vector<double> kept{9};
  std::vector<std::int32_t> indices{7, 8};
  std::uint8_t flag = 1;
  RejectOutliers({0, 100}, kept, indices, 1.0, flag);
  EXPECT_EQ(kept, std::vector<double>{9});
  EXPECT_EQ(indices, (std::vector<std::int32_t>{7, 8}));
  EXPECT_EQ(flag, 1);
}

TEST(StatisticsTest, RejectOutliersFractionAboveOneKeepsNothing) {
  std::vector<double> kept;
  std::vector<std::int32_t> indices{7};
  std::uint8_t flag = 1;
  RejectOutliers({0, 0, 0, 100}, kept, indices, 1.5, flag);
  EXPECT_TRUE(indices.empty());
  EXPECT_TRUE(kept.empty());
}

TEST(StatisticsTest, RejectOutliersSmallSpreadRejectsWithoutClearingFlag) {
  // Deviations 0.05 (nine times) and 0.45: spread 0.12, threshold 1.84 * 0.12.
  const Rejection r = Reject({0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5}, 0.1);
  EXPECT_EQ(r.indices, AllBut(10, 9));
  EXPECT_EQ(r.kept, std::vector<double>(9, 0.0));
  EXPECT_EQ(r.flag, 1);
}

TEST(StatisticsTest, RejectOutliersCapsTheSpreadAndThenClearsTheFlag) {
  // 0 ... 9: deviations spread by sqrt(2), capped at 1.0, so the threshold is 1.84 and the largest
  // deviation (4.5, 2.0 from the mean deviation) is rejected; uncapped (2.6) it would stay. The cap
  // applied as often as values could be tested (once), so the flag is cleared.
  const Rejection r = Reject({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0.1);
  ASSERT_EQ(r.indices.size(), 9U);
  const bool firstGone = r.indices == AllBut(10, 0);
  const bool lastGone = r.indices == AllBut(10, 9);
  EXPECT_TRUE(firstGone || lastGone);
  EXPECT_EQ(r.kept.size(), 9U);
  EXPECT_EQ(r.flag, 0);
}

TEST(StatisticsTest, RejectOutliersTestBudget) {
  // Nine values with fraction 0.1 test none: all kept, in order.
  const std::vector<double> nine{0, 0, 0, 0, 0, 0, 0, 0, 50};
  const Rejection r9 = Reject(nine, 0.1);
  EXPECT_EQ(r9.kept, nine);
  EXPECT_EQ(r9.indices, AllBut(9, -1));
  // Ten values with fraction 0.1 test one: of two outliers only the larger goes.
  const Rejection r10 = Reject({0, 0, 0, 0, 0, 0, 0, 0, 0.4, 0.5}, 0.1);
  EXPECT_EQ(r10.indices, AllBut(10, 9));
  // Fraction 0.2 tests two and removes both.
  const Rejection r20 = Reject({0, 0, 0, 0, 0, 0, 0, 0, 0.4, 0.5}, 0.2);
  EXPECT_EQ(r20.indices, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // A negative or NaN fraction tests nothing.
  EXPECT_EQ(Reject({0, 0, 0, 9}, -1.0).indices, AllBut(4, -1));
  EXPECT_EQ(Reject({0, 0, 0, 9}, std::nan("")).indices, AllBut(4, -1));
}

TEST(StatisticsTest, RejectOutliersEmptiesIndicesButAppendsValues) {
  std::vector<double> kept{-1};
  std::vector<std::int32_t> indices{42};
  std::uint8_t flag = 1;
  RejectOutliers({1, 2, 3}, kept, indices, 0.1, flag);
  EXPECT_EQ(indices, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(kept, (std::vector<double>{-1, 1, 2, 3}));
}
