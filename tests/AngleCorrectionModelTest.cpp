// Tests of the geometric error model: hand-worked single-parameter cases, the zenith and slope
// choices, the PSD beam offset, parameter copies and the Drel record/model pair.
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

// The Drel pair between the host's record (degrees, the volumetric check's signs) and the
// model's form (rad, the squareness and slopes of opposite sign): which fields change and how, in
// both directions. A turned zero stays +0 either way, so an unset squareness or slope never
// reaches the parameter file as -0.
namespace {

struct DrelFormCase {
  const char* name;
  DrelParameters record;
  DrelParameters model;
};

void PrintTo(const DrelFormCase& c, std::ostream* os) { *os << c.name; }

DrelParameters Drel(float t_offset, float z_offset, float tv, float t_dev, float z_dev, float sq,
                    float slope_c, float slope_d, float warning = 0.0F) {
  DrelParameters p;
  p.t_offset = t_offset;
  p.z_offset = z_offset;
  p.tv_distance = tv;
  p.t_deviation = t_dev;
  p.z_deviation = z_dev;
  p.squareness = sq;
  p.slope_c = slope_c;
  p.slope_d = slope_d;
  p.warning_t_off = p.warning_t_bd = p.warning_t_sqr = p.warning_t_dist = warning;
  return p;
}

constexpr float kRad = static_cast<float>(kPi / 180.0);

const DrelFormCase kDrelForms[] = {
    {"AllZero", Drel(0, 0, 0, 0, 0, 0, 0, 0), Drel(0, 0, 0, 0, 0, 0, 0, 0)},
    // The turned values: -0 turned is +0, not -(-0) written as "-0" later.
    {"NegativeZerosTurnToZero", Drel(0, 0, 0, 0, 0, -0.0F, -0.0F, -0.0F),
     Drel(0, 0, 0, 0, 0, 0, 0, 0)},
    {"LengthsAndWarningsPass", Drel(0.08F, -0.05F, 0.009F, 0, 0, 0, 0, 0, 7.5F),
     Drel(0.08F, -0.05F, 0.009F, 0, 0, 0, 0, 0, 7.5F)},
    {"DeviationsKeepTheirSign", Drel(0, 0, 0, 0.03F, -0.006F, 0, 0, 0),
     Drel(0, 0, 0, 0.03F * kRad, -0.006F * kRad, 0, 0, 0)},
    {"SquarenessTurns", Drel(0, 0, 0, 0, 0, 0.004F, 0, 0),
     Drel(0, 0, 0, 0, 0, -0.004F * kRad, 0, 0)},
    {"NegativeSquarenessTurns", Drel(0, 0, 0, 0, 0, -1.25F, 0, 0),
     Drel(0, 0, 0, 0, 0, 1.25F * kRad, 0, 0)},
    {"SlopesTurnWithoutUnits", Drel(0, 0, 0, 0, 0, 0, 5e-5F, -2e-4F),
     Drel(0, 0, 0, 0, 0, 0, -5e-5F, 2e-4F)},
    {"Everything", Drel(0.1F, -0.2F, 0.3F, 0.01F, 0.02F, -0.003F, 1e-4F, 3e-4F, -1.0F),
     Drel(0.1F, -0.2F, 0.3F, 0.01F * kRad, 0.02F * kRad, 0.003F * kRad, -1e-4F, -3e-4F, -1.0F)},
};

class DrelFormTest : public ::testing::TestWithParam<DrelFormCase> {};

void ExpectSame(const DrelParameters& got, const DrelParameters& want) {
  const float* g = &got.t_offset;
  const float* w = &want.t_offset;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // Within a float ulp of the value (the table's products are rounded once more than the
    // conversion's), and never a -0 where +0 is wanted.
    EXPECT_NEAR(g[i], w[i], 2.5e-7 * std::fabs(w[i]));
    if (w[i] == 0.0F) {
      EXPECT_FALSE(std::signbit(g[i])) << "-0";
    }
  }
}

}  // namespace

TEST_P(DrelFormTest, BothDirections) {
  const DrelFormCase& c = GetParam();
  ExpectSame(tovik::lt::DrelParametersToModel(c.record), c.model);
  ExpectSame(tovik::lt::DrelParametersFromModel(c.model), c.record);
}

INSTANTIATE_TEST_SUITE_P(AngleCorrectionModelTest, DrelFormTest, ::testing::ValuesIn(kDrelForms),
                         [](const auto& info) { return std::string(info.param.name); });

// record -> model -> record returns every value within one ulp (the lengths, slopes and warning
// values exactly).
TEST(AngleCorrectionModelTest, DrelFormRoundTrip) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-5.0F, 5.0F);
  for (int i = 0; i < 10000; ++i) {
    DrelParameters record;
    float* values = &record.t_offset;
    for (int k = 0; k < 12; ++k) values[k] = value(rng);
    const DrelParameters back =
        tovik::lt::DrelParametersFromModel(tovik::lt::DrelParametersToModel(record));
    const float* out = &back.t_offset;
    for (int k = 0; k < 12; ++k) {
      const float in = values[k];
      EXPECT_LE(std::fabs(out[k] - in), std::nextafter(std::fabs(in), 10.0F) - std::fabs(in))
          << "value " << k << ": " << in << " came back as " << out[k];
    }
    if (HasFailure()) return;
  }
}

// What the record means: the two-face error the volumetric check's formulas describe. A reading
// in face s (+1 front, -1 back) of a target at (a, e, d) in front-sight form is
//   azimuth a + s (deg(T offset / d) + T deviation + Q(e) sin e) / cos e,
//   elevation e + s (Z deviation - deg(Z offset / d)),  Q(e) = squareness + slope e (degrees),
// slope C above the horizon and slope D below. The model given the record through the pair must
// take that reading back to (a, e) in either face; with the record's squareness or slopes taken
// the other way round it is off by twice their effect (0.008 to 0.1 degrees here).
TEST(AngleCorrectionModelTest, TheRecordCorrectsTheTwoFaceErrorItDescribes) {
  const DrelParameters record = Drel(0.1F, -0.07F, 0.0F, 0.01F, 0.006F, 0.02F, 3e-4F, -2e-4F);
  const AngleCorrectionModel model = Model(tovik::lt::DrelParametersToModel(record));
  const double a = 15.0;
  const double d = 2500.0;
  for (const double e : {55.0, -55.0, 30.0, -10.0}) {
    for (const int s : {1, -1}) {
      SCOPED_TRACE(testing::Message() << "el " << e << " face " << s);
      const double er = e * kPi / 180.0;
      const double slope = e >= 0.0 ? record.slope_c : record.slope_d;
      const double q = record.squareness + slope * e;
      const double az_error =
          (Deg(record.t_offset / d) + record.t_deviation + q * std::sin(er)) / std::cos(er);
      const double el_error = record.z_deviation - Deg(record.z_offset / d);
      double az = a + s * az_error;
      double el = e + s * el_error;
      if (s < 0) {  // the same reading as the back face's encoders give it
        az += 180.0;
        el = 180.0 - el;
      }
      const SphericalPoint out =
          model.Apply(static_cast<float>(az), static_cast<float>(el), static_cast<float>(d));
      const double corrected_az = s < 0 ? out.az - 180.0 : out.az;
      const double corrected_el = s < 0 ? 180.0 - out.el : out.el;
      // Single precision, and the model evaluating its terms at the read (not the true)
      // elevation: a few 1e-6 degrees.
      EXPECT_NEAR(corrected_az, a, 5e-5);
      EXPECT_NEAR(corrected_el, e, 5e-5);
    }
  }
}
