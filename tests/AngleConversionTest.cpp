// Tests of the degree-to-rad conversion and the tracker's Cartesian-to-spherical conversion.
#include "core/AngleConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>

using tovik::common::CartesianToSpherical;
using tovik::common::DegToRad;
using tovik::common::WrappedDifference;

namespace {

constexpr double kPi = 3.141592653589793;

struct SphericalCase {
  const char* name;
  float x, y, z;
  float refAz, refEl;
  float az, el, dist;
};

void PrintTo(const SphericalCase& c, std::ostream* os) { *os << c.name; }

class CartesianToSphericalTest : public ::testing::TestWithParam<SphericalCase> {};

}  // namespace

TEST(AngleConversionTest, DegToRad) {
  EXPECT_EQ(DegToRad(180.0F), static_cast<float>(kPi));
  EXPECT_EQ(DegToRad(0.0F), 0.0F);
  EXPECT_EQ(DegToRad(-90.0F), static_cast<float>(-kPi / 2));
}

// The difference lands in (-180, 180]: across the seam angles compare by their real distance.
TEST(AngleConversionTest, WrappedDifference) {
  struct Case {
    double a, b, expected;
  };
  for (const Case& c :
       {Case{10.0, 5.0, 5.0}, Case{179.999, -179.999, -0.002}, Case{-179.999, 179.999, 0.002},
        Case{180.0, 0.0, 180.0}, Case{0.0, 180.0, 180.0}, Case{-180.0, 0.0, 180.0},
        Case{725.0, 0.0, 5.0}, Case{-725.0, 0.0, -5.0}}) {
    EXPECT_NEAR(WrappedDifference(c.a, c.b), c.expected, 1e-9) << c.a << " - " << c.b;
  }
}

TEST_P(CartesianToSphericalTest, AnglesAndFace) {
  const SphericalCase& c = GetParam();
  const float point[3] = {c.x, c.y, c.z};
  float out[3] = {0, 0, 0};
  CartesianToSpherical(point, out, c.refAz, c.refEl);
  EXPECT_NEAR(out[0], c.az, 1e-4);
  EXPECT_NEAR(out[1], c.el, 1e-4);
  EXPECT_NEAR(out[2], c.dist, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CartesianToSphericalTest,
    ::testing::Values(
        SphericalCase{"AlongY", 0, 1, 0, 0, 0, 0, 0, 1},
        SphericalCase{"AlongX", 1, 0, 0, 0, 0, -90, 0, 1},
        SphericalCase{"AlongMinusX", -2, 0, 0, 0, 0, 90, 0, 2},
        SphericalCase{"AlongMinusY", 0, -1, 0, 0, 0, 180, 0, 1},
        // At the zenith both faces give elevation 90; the tie goes to the turned face, and
        // az1 + 180 = 90 is nearer the reference 0 than az1 - 180 = -270.
        SphericalCase{"Zenith", 0, 0, 1, 0, 0, 90, 90, 1},
        // Second face: -180 and +180 are equally near the reference 0; the tie goes to az1 - 180.
        SphericalCase{"SecondFace", 0, 1, 0, 0, 170, -180, 180, 1},
        SphericalCase{"SecondFaceNearerPlus", 0, 1, 0, 170, 170, 180, 180, 1},
        SphericalCase{"TurnPlus360", 0, 1, 0, 350, 0, 360, 0, 1},
        SphericalCase{"TurnMinus360", 0, 1, 0, -350, 0, -360, 0, 1},
        SphericalCase{"Below", 0, 3, -4, 0, 0, 0, -53.130102, 5},
        SphericalCase{"Diagonal", 1, 1, 1.41421356F, 0, 0, -45, 45, 2}),
    [](const ::testing::TestParamInfo<SphericalCase>& info) { return info.param.name; });

// Points built from the tracker's axes convert back to their angles on the face the references
// ask for.
TEST(AngleConversionTest, RoundTripOnBothFaces) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> azDist(-179.0, 179.0);
  std::uniform_real_distribution<double> elDist(-60.0, 80.0);
  std::uniform_real_distribution<double> dDist(0.5, 60.0);
  for (int i = 0; i < 500; ++i) {
    const double az = azDist(rng), el = elDist(rng), d = dDist(rng);
    const double a = (az + 90.0) * kPi / 180.0, e = el * kPi / 180.0;
    const float point[3] = {static_cast<float>(std::cos(e) * d * std::cos(a)),
                            static_cast<float>(std::cos(e) * d * std::sin(a)),
                            static_cast<float>(std::sin(e) * d)};
    float out[3];
    CartesianToSpherical(point, out, static_cast<float>(az), static_cast<float>(el));
    EXPECT_NEAR(out[0], az, 2e-3) << i;
    EXPECT_NEAR(out[1], el, 2e-3) << i;
    EXPECT_NEAR(out[2], d, d * 1e-6) << i;

    // On the second face the reference azimuth picks the turn: 30 degrees above az asks for
    // az + 180, 30 below for az - 180.
    CartesianToSpherical(point, out, static_cast<float>(az + 30.0), static_cast<float>(180.0 - el));
    EXPECT_NEAR(out[1], 180.0 - el, 2e-3) << i;
    EXPECT_NEAR(out[0], az + 180.0, 2e-3) << i;
    EXPECT_NEAR(out[2], d, d * 1e-6) << i;
    CartesianToSpherical(point, out, static_cast<float>(az - 30.0), static_cast<float>(180.0 - el));
    EXPECT_NEAR(out[0], az - 180.0, 2e-3) << i;
  }
}
