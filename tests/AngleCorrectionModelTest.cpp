// Tests of the geometric error model: hand-worked single-parameter cases, the zenith and slope
// choices, the PSD beam offset, parameter copies and the Drel degree/rad pair.
#include "compensation/AngleCorrectionModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "ForwardModel.h"

using tovik::lt::AngleCorrectionModel;
using tovik::lt::DrelParameters;
using tovik::lt::SphericalPoint;

namespace {

constexpr double kPi = 3.141592653589793;
double Deg(double rad) { return rad * 180.0 / kPi; }

AngleCorrectionModel Model(const DrelParameters& p, float sx = 0.0F, float sy = 0.0F) {
  return AngleCorrectionModel(sx, sy, p);
}

}  // namespace

// Only the T offset (P0 = 1 at el 0, d 1000): g = 0.001 rad of azimuth, nothing else moves.
TEST(AngleCorrectionModelTest, OnlyTOffset) {
  DrelParameters p;
  p.t_offset = 1.0F;
  const SphericalPoint out = Model(p).Apply(10.0F, 0.0F, 1000.0F);
  EXPECT_NEAR(out.az, 10.0 - Deg(0.001), 1e-5);
  EXPECT_EQ(out.el, 0.0F);
  EXPECT_EQ(out.distance, 1000.0F);
}

// Only the T-V distance (P2 = 1 at el 30, d 1000): f = sin 30 / 1000, d + cos 30; az untouched.
TEST(AngleCorrectionModelTest, OnlyTvDistance) {
  DrelParameters p;
  p.tv_distance = 1.0F;
  const SphericalPoint out = Model(p).Apply(10.0F, 30.0F, 1000.0F);
  EXPECT_FLOAT_EQ(out.az, 10.0F);
  EXPECT_NEAR(out.el, 30.0 - Deg(0.0005), 2e-6);
  EXPECT_NEAR(out.distance, 1000.8660254, 1e-4);
}

// Elevation exactly 90: the azimuth passes unchanged; elevation and distance are still corrected.
TEST(AngleCorrectionModelTest, ZenithLeavesAzimuth) {
  DrelParameters p;
  p.t_deviation = 1e-3F;
  p.t_offset = 2.0F;
  p.z_deviation = 1e-4F;
  p.tv_distance = 0.5F;
  const SphericalPoint out = Model(p).Apply(33.0F, 90.0F, 2000.0F);
  EXPECT_EQ(out.az, 33.0F);
  // f = sin(r) * 0.5 / 2000; within an ulp of 90 degrees (7.6e-6).
  EXPECT_NEAR(out.el, 90.0 - Deg(1e-4 + 0.5 / 2000.0), 8e-6);
  EXPECT_NEAR(out.distance, 2000.0, 1e-4);
  // Distance 0: the distance-dependent terms vanish.
  const SphericalPoint zero = Model(p).Apply(33.0F, 45.0F, 0.0F);
  EXPECT_NEAR(zero.el, 45.0 - Deg(1e-4), 2e-6);
  EXPECT_NEAR(zero.az, 33.0 - Deg(1e-3 / std::cos(kPi / 4)), 2e-5);
}

// Below 0 and above 180 degrees the slope term takes slope D; above 90 it uses pi - r.
TEST(AngleCorrectionModelTest, SlopeChoice) {
  DrelParameters c;
  c.slope_c = 1e-4F;
  DrelParameters d;
  d.slope_d = 1e-4F;
  struct Case {
    float el;
    bool slope_d;
  };
  for (const Case k : {Case{-30.0F, true}, Case{30.0F, false}, Case{120.0F, false},
                       Case{185.0F, true}, Case{0.0F, false}, Case{180.0F, false}}) {
    SCOPED_TRACE(k.el);
    const double r = k.el * kPi / 180.0;
    const double e = k.el > 90.0F ? kPi - r : r;
    const double expected = 10.0 - Deg(-std::tan(r) * 1e-4 * e);
    const SphericalPoint with_c = Model(c).Apply(10.0F, k.el, 1000.0F);
    const SphericalPoint with_d = Model(d).Apply(10.0F, k.el, 1000.0F);
    EXPECT_NEAR(k.slope_d ? with_d.az : with_c.az, expected, 2e-6);
    EXPECT_FLOAT_EQ(k.slope_d ? with_c.az : with_d.az, 10.0F);
  }
}

// The PSD offset divides by the cosine of 89 degrees for 89 < el <= 90, of 91 for 90 < el < 91,
// and by the elevation's own cosine otherwise.
TEST(AngleCorrectionModelTest, PsdOffsetNearTheZenith) {
  const DrelParameters p;
  const float sx = 2e-6F;
  const auto model = Model(p, sx, 0.0F);
  const double ax = std::atan(100.0 / 1000.0 * 28000.0 * sx / 5000.0);
  struct Case {
    float el;
    double cosine_el;
  };
  for (const Case k : {Case{89.5F, 89.0}, Case{90.0F, 89.0}, Case{90.5F, 91.0}, Case{89.0F, 89.0},
                       Case{91.0F, 91.0}, Case{45.0F, 45.0}}) {
    SCOPED_TRACE(k.el);
    const SphericalPoint out = model.ApplyWithPsdOffset(0.0F, k.el, 5000.0F, 100.0F, 0.0F, 1000.0F);
    EXPECT_NEAR(out.az, -Deg(ax / std::cos(k.cosine_el * kPi / 180.0)), 1e-4);
  }
  // The vertical reading moves the elevation by its angle.
  const auto vertical = Model(p, 0.0F, sx);
  const SphericalPoint up =
      vertical.ApplyWithPsdOffset(0.0F, 10.0F, 5000.0F, 0.0F, 100.0F, 1000.0F);
  EXPECT_NEAR(up.el, 10.0 + Deg(ax), 1e-5);
}

// A PSD intensity of 0 has no offset to give: Apply alone, no division by it.
TEST(AngleCorrectionModelTest, ZeroIntensitySkipsTheBeamOffset) {
  DrelParameters p;
  p.t_deviation = 1e-4F;
  const auto model = Model(p, 3e-6F, 3e-6F);
  const SphericalPoint plain = model.Apply(20.0F, 40.0F, 3000.0F);
  const SphericalPoint skipped =
      model.ApplyWithPsdOffset(20.0F, 40.0F, 3000.0F, 250.0F, 0.0F, 0.0F);
  EXPECT_EQ(skipped.az, plain.az);
  EXPECT_EQ(skipped.el, plain.el);
  EXPECT_EQ(skipped.distance, plain.distance);
}

// All twelve parameters, the warning values too, come back as set.
TEST(AngleCorrectionModelTest, ParametersRoundTrip) {
  auto model = Model(DrelParameters{});
  DrelParameters in;
  float* values = &in.t_offset;
  for (int i = 0; i < 12; ++i) values[i] = 0.5F + static_cast<float>(i);
  model.SetParameters(in);
  DrelParameters out;
  model.GetParameters(out);
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
}

// Against the forward model's double-precision formulas over random inputs (seed printed).
TEST(AngleCorrectionModelTest, MatchesTheDoublePrecisionFormulas) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> small(-1e-3F, 1e-3F);
  std::uniform_real_distribution<float> length(-0.1F, 0.1F);
  std::uniform_real_distribution<float> az(-360.0F, 360.0F);
  std::uniform_real_distribution<float> el(-60.0F, 240.0F);
  std::uniform_real_distribution<float> d(100.0F, 60000.0F);
  for (int i = 0; i < 2000; ++i) {
    DrelParameters p;
    p.t_offset = length(rng);
    p.z_offset = length(rng);
    p.tv_distance = length(rng);
    p.t_deviation = small(rng);
    p.z_deviation = small(rng);
    p.squareness = small(rng);
    p.slope_c = small(rng);
    p.slope_d = small(rng);
    const float a = az(rng);
    const float e = el(rng);
    // Near the zenith tan and 1 / cos magnify the single-precision angle.
    if (std::fabs(e - 90.0F) < 5.0F) continue;
    const float dist = d(rng);
    const SphericalPoint out = Model(p).Apply(a, e, dist);
    const tovik::tools::TrackerPolar ref = tovik::tools::ApplyModel(p, {a, e, dist});
    EXPECT_NEAR(out.az, ref.az, 1e-4);
    EXPECT_NEAR(out.el, ref.el, 1e-4);
    EXPECT_NEAR(out.distance, ref.distance, 4e-3);
  }
}

// The Drel pair converts exactly T deviation, Z deviation and squareness; degrees -> rad ->
// degrees returns each value within one ulp.
TEST(AngleCorrectionModelTest, DrelDegreeRadPair) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-5.0F, 5.0F);
  for (int i = 0; i < 10000; ++i) {
    DrelParameters degrees;
    float* values = &degrees.t_offset;
    for (int k = 0; k < 12; ++k) values[k] = value(rng);
    const DrelParameters rad = tovik::lt::DrelParametersToRadians(degrees);
    EXPECT_NEAR(rad.squareness, degrees.squareness * kPi / 180.0, 1e-6);
    EXPECT_NEAR(rad.t_deviation, degrees.t_deviation * kPi / 180.0, 1e-6);
    EXPECT_NEAR(rad.z_deviation, degrees.z_deviation * kPi / 180.0, 1e-6);
    EXPECT_EQ(rad.t_offset, degrees.t_offset);
    EXPECT_EQ(rad.z_offset, degrees.z_offset);
    EXPECT_EQ(rad.tv_distance, degrees.tv_distance);
    EXPECT_EQ(rad.slope_c, degrees.slope_c);
    EXPECT_EQ(rad.slope_d, degrees.slope_d);
    EXPECT_EQ(rad.warning_t_dist, degrees.warning_t_dist);
    const DrelParameters back = tovik::lt::DrelParametersToDegrees(rad);
    for (const auto member : {&DrelParameters::t_deviation, &DrelParameters::z_deviation,
                              &DrelParameters::squareness}) {
      const float in = degrees.*member;
      const float out = back.*member;
      EXPECT_LE(std::fabs(out - in), std::nextafter(std::fabs(in), 10.0F) - std::fabs(in))
          << in << " came back as " << out;
    }
  }
}
