// Tests of the encoder calibration table: hand-worked values, ends and hits, NaN, and the
// one-step inverse's round trip.
#include "compensation/EncoderCalibrationTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ForwardModel.h"

using tovik::lt::EncoderCalibrationPair;
using tovik::lt::EncoderCalibrationTable;

namespace {

EncoderCalibrationTable Table(const std::vector<EncoderCalibrationPair>& rows, float offset = 0) {
  return EncoderCalibrationTable(rows, offset);
}

}  // namespace

// {(0, 0), (10, 36)}: halfway the error is 18 arc-seconds; 5 degrees corrects to 4.995.
TEST(EncoderCalibrationTableTest, HandWorkedValues) {
  const auto table = Table({{0.0, 0.0}, {10.0, 36.0}});
  EXPECT_DOUBLE_EQ(table.Interpolate(5.0), 18.0);
  EXPECT_FLOAT_EQ(table.CorrectRawAngle(5.0F), 4.995F);
  // Ends take the end rows' errors unchanged; a table angle takes exactly its error.
  EXPECT_EQ(table.Interpolate(-3.0), 0.0);
  EXPECT_EQ(table.Interpolate(12.0), 36.0);
  EXPECT_EQ(table.Interpolate(0.0), 0.0);
  EXPECT_EQ(table.Interpolate(10.0), 36.0);
  const auto three = Table({{0.0, 0.0}, {10.0, 36.0}, {20.0, -7.0}});
  EXPECT_EQ(three.Interpolate(10.0), 36.0);
  EXPECT_DOUBLE_EQ(three.Interpolate(15.0), 14.5);
  // The offset is subtracted after the correction and added before the inverse.
  const auto shifted = Table({{0.0, 0.0}, {10.0, 36.0}}, 1.5F);
  EXPECT_FLOAT_EQ(shifted.CorrectRawAngle(5.0F), 3.495F);
  EXPECT_FLOAT_EQ(shifted.ToEncoderAngle(3.5F), static_cast<float>(5.0 + 18.0 / 3600.0));
}

// An empty table, and a NaN angle on a full one, give NaN without reading a row (the address
// sanitizer build catches a read before the first row).
TEST(EncoderCalibrationTableTest, EmptyTableAndNaNAngleGiveNaN) {
  const auto empty = Table({});
  EXPECT_TRUE(std::isnan(empty.Interpolate(1.0)));
  EXPECT_TRUE(std::isnan(empty.CorrectRawAngle(1.0F)));
  EXPECT_TRUE(std::isnan(empty.ToEncoderAngle(1.0F)));
  const auto table = Table({{0.0, 5.0}, {10.0, 36.0}, {20.0, 0.0}});
  EXPECT_TRUE(std::isnan(table.Interpolate(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(table.CorrectRawAngle(std::numeric_limits<float>::quiet_NaN())));
}

// ToEncoderAngle(CorrectRawAngle(r)) - r = (e(r - e(r) / 3600) - e(r)) / 3600: the inverse is one
// step, not iterated, and the offset cancels. Random tables of 2000 rows, seed printed.
TEST(EncoderCalibrationTableTest, RoundTripLeavesTheOneStepResidual) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> error(-300.0, 300.0);
  std::uniform_real_distribution<float> angle(-180.0F, 180.0F);
  std::uniform_real_distribution<float> offset(-1.0F, 1.0F);
  int visible = 0;
  for (int t = 0; t < 20; ++t) {
    std::vector<EncoderCalibrationPair> rows;
    for (int i = 0; i < 2000; ++i) rows.emplace_back(-200.0 + 400.0 * i / 1999, error(rng));
    const auto table = Table(rows, offset(rng));
    for (int k = 0; k < 200; ++k) {
      const float r = angle(rng);
      const float back = table.ToEncoderAngle(table.CorrectRawAngle(r));
      const double e = tovik::tools::TableError(rows, r);
      const double expected = (tovik::tools::TableError(rows, r - e / 3600.0) - e) / 3600.0;
      // Two float roundings of angles up to 181 degrees, and the offset's.
      EXPECT_NEAR(static_cast<double>(back) - r, expected, 6e-5) << "r " << r;
      if (std::fabs(expected) > 2e-4) ++visible;
    }
  }
  // The residual is large enough to tell a one-step inverse from an iterated one.
  EXPECT_GT(visible, 100);
}

// The table check the factories use.
TEST(EncoderCalibrationTableTest, UsableTable) {
  EXPECT_TRUE(EncoderCalibrationTable::IsUsableTable({{0.0, 1.0}}));
  EXPECT_TRUE(EncoderCalibrationTable::IsUsableTable({{0.0, 1.0}, {1.0, 2.0}}));
  EXPECT_FALSE(EncoderCalibrationTable::IsUsableTable({}));
  EXPECT_FALSE(EncoderCalibrationTable::IsUsableTable({{0.0, 1.0}, {0.0, 2.0}}));
  EXPECT_FALSE(EncoderCalibrationTable::IsUsableTable({{1.0, 1.0}, {0.0, 2.0}}));
  EXPECT_FALSE(EncoderCalibrationTable::IsUsableTable(
      {{0.0, std::numeric_limits<double>::quiet_NaN()}, {1.0, 2.0}}));
  EXPECT_FALSE(EncoderCalibrationTable::IsUsableTable(
      {{0.0, 1.0}, {std::numeric_limits<double>::infinity(), 2.0}}));
}
