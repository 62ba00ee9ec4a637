// The volumetric-check formulas: hand-worked values, symmetry cases and random geometries through a
// forward model of a tracker with a two-face geometric error, written here on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "DrelResult.h"

namespace {

namespace lt = tovik::lt;
using lt::DrelMeasurement;

constexpr double kPi = 3.141592653589793;
double Rad(double x) { return x * kPi / 180.0; }
double Deg(double x) { return x * 180.0 / kPi; }

struct TrueSet {
  double t_offset, z_offset, tv_distance, t_deviation, z_deviation, squareness, slope;
};

// A target at (a, e, d) read in both faces, in front-sight form. Face s = +1 (front) and -1
// (back): azimuth a + s (deg(T offset / d) + T deviation + Q(e) sin e) / cos e, elevation
// e + s (Z deviation - deg(Z offset / d)), distance d - s T-V distance, Q(e) = squareness +
// slope e.
DrelMeasurement Observe(const TrueSet& t, double a, double e, double d) {
  DrelMeasurement m;
  const double q = t.squareness + t.slope * e;
  const double horizontal =
      (Deg(t.t_offset / d) + t.t_deviation + q * std::sin(Rad(e))) / std::cos(Rad(e));
  const double vertical = t.z_deviation - Deg(t.z_offset / d);
  m.frontsight_az = static_cast<float>(a + horizontal);
  m.frontsight_el = static_cast<float>(e + vertical);
  m.frontsight_distance = static_cast<float>(d - t.tv_distance);
  m.backsight_az = static_cast<float>(a - horizontal);
  m.backsight_el = static_cast<float>(e - vertical);
  m.backsight_distance = static_cast<float>(d + t.tv_distance);
  return m;
}

TEST(DrelFormulas, HandWorkedValues) {
  // A at 500 mm with a two-face azimuth split of 0.02 deg, B at 5000 mm with 0.01 deg, no
  // elevation split: k = 1/500 - 1/5000 = 0.0018; T offset = rad(0.005) / 0.0018 = 0.04848137 mm;
  // T deviation = 0.005 - deg(0.04848137 / 5000) = 0.005 - 0.000555556 = 0.004444444 deg.
  // A's distances 500 / 500.6 and B's equal give T-V = (0.3 + 0) / 2 = 0.15 mm.
  std::array<DrelMeasurement, 4> records{};
  records[0] = {30.02f, 0.0f, 500.0f, 30.0f, 0.0f, 500.6f};
  records[1] = {40.01f, 0.0f, 5000.0f, 40.0f, 0.0f, 5000.0f};
  // C and D with equal faces: the squareness estimates cancel T offset and deviation only.
  records[2] = {0.0f, 55.0f, 2000.0f, 0.0f, 55.0f, 2000.0f};
  records[3] = {0.0f, -55.0f, 2000.0f, 0.0f, -55.0f, 2000.0f};
  const lt::DrelComputation c = lt::ComputeDrel(records);
  EXPECT_NEAR(c.parameters.t_offset, 0.04848137f, 2e-5);  // azimuths near 30 in single precision
  EXPECT_NEAR(c.parameters.z_offset, 0.0f, 1e-9);
  EXPECT_NEAR(c.parameters.t_deviation, 0.004444444f, 5e-6);
  EXPECT_NEAR(c.parameters.tv_distance, 0.15f, 1e-4);
  // E at C = (0 - deg(0.04848137 / 2000) - 0.004444444) / sin(55 deg) = -0.005833333 / 0.819152
  //        = -0.00712119; at D the sine changes sign: +0.00712119; squareness 0, slopes
  // -0.00712119 / 55 and 0.00712119 / -55.
  EXPECT_NEAR(c.squareness_c, -0.00712119f, 1e-5);
  EXPECT_NEAR(c.squareness_d, 0.00712119f, 1e-5);
  EXPECT_NEAR(c.parameters.squareness, 0.0f, 1e-7);
  EXPECT_NEAR(c.parameters.slope_c, -0.00712119f / 55.0f, 2e-7);
  EXPECT_NEAR(c.parameters.slope_d, 0.00712119f / -55.0f, 2e-7);
  EXPECT_TRUE(lt::IsUsable(c.parameters));
}

TEST(DrelFormulas, SymmetryCases) {
  const TrueSet t{0.05, -0.03, 0.02, 0.004, -0.006, 0.008, 0.0001};
  std::array<DrelMeasurement, 4> records = {Observe(t, 10, 0, 800), Observe(t, 20, 0, 4000),
                                            Observe(t, 30, 55, 2500), Observe(t, 40, -55, 3000)};
  const lt::DrelComputation base = lt::ComputeDrel(records);
  // Swapping the back-sight elevation and distance of D (and of C) with the front-sight ones
  // leaves the squareness unchanged.
  for (int p : {2, 3}) {
    std::array<DrelMeasurement, 4> swapped = records;
    DrelMeasurement& m = swapped[static_cast<std::size_t>(p)];
    std::swap(m.frontsight_el, m.backsight_el);
    std::swap(m.frontsight_distance, m.backsight_distance);
    const lt::DrelComputation c = lt::ComputeDrel(swapped);
    EXPECT_FLOAT_EQ(c.parameters.squareness, base.parameters.squareness) << p;
    EXPECT_FLOAT_EQ(p == 2 ? c.squareness_c : c.squareness_d,
                    p == 2 ? base.squareness_c : base.squareness_d);
  }
  // Equal faces in azimuth at A and B: no T offset. T-V is half the mean of the back minus front
  // distances at A and B.
  std::array<DrelMeasurement, 4> level = records;
  level[0].backsight_az = level[0].frontsight_az;
  level[1].backsight_az = level[1].frontsight_az;
  level[0].backsight_distance = level[0].frontsight_distance + 0.3f;
  level[1].backsight_distance = level[1].frontsight_distance + 0.1f;
  const lt::DrelComputation c = lt::ComputeDrel(level);
  EXPECT_EQ(c.parameters.t_offset, 0.0f);
  EXPECT_NEAR(c.parameters.tv_distance, 0.1f, 2e-4);
  // Zero records (no measurement) give no usable result.
  EXPECT_FALSE(lt::IsUsable(lt::ComputeDrel({}).parameters));
}

// The two-face measurement reports each face's azimuth in (-180, 180]: a position on the seam has
// one face just below +180 and the other just above -180.
float Cut(float az) { return az > 180.0f ? az - 360.0f : (az <= -180.0f ? az + 360.0f : az); }

// One position at azimuth 10 degrees and the same position on the +-180 seam give the same result.
class DrelSeam : public ::testing::TestWithParam<int> {};

TEST_P(DrelSeam, APositionSplitAcrossTheSeamGivesTheSameResult) {
  const TrueSet t{0.05, -0.03, 0.02, 0.004, -0.006, 0.008, 0.0001};
  const double elevation[4] = {0.0, 0.0, 55.0, -55.0};
  const double distance[4] = {800.0, 4000.0, 2500.0, 3000.0};
  std::array<DrelMeasurement, 4> at_ten{};
  std::array<DrelMeasurement, 4> on_seam{};
  for (std::size_t i = 0; i < 4; ++i) {
    at_ten[i] = Observe(t, 10.0, elevation[i], distance[i]);
    on_seam[i] = at_ten[i];
  }
  const std::size_t p = static_cast<std::size_t>(GetParam());
  on_seam[p] = Observe(t, 180.0, elevation[p], distance[p]);
  on_seam[p].frontsight_az = Cut(on_seam[p].frontsight_az);
  on_seam[p].backsight_az = Cut(on_seam[p].backsight_az);
  ASSERT_LT(on_seam[p].frontsight_az * on_seam[p].backsight_az, 0.0f) << "faces either side";
  const lt::DrelComputation ten = lt::ComputeDrel(at_ten);
  const lt::DrelComputation seam = lt::ComputeDrel(on_seam);
  // Tolerances: a float near 180 holds the azimuth to about 1e-5 degrees.
  EXPECT_NEAR(seam.parameters.t_offset, ten.parameters.t_offset, 1e-3);
  EXPECT_NEAR(seam.parameters.t_deviation, ten.parameters.t_deviation, 2e-5);
  EXPECT_NEAR(seam.parameters.squareness, ten.parameters.squareness, 1e-4);
  EXPECT_NEAR(seam.parameters.slope_c, ten.parameters.slope_c, 2e-6);
  EXPECT_NEAR(seam.parameters.slope_d, ten.parameters.slope_d, 2e-6);
  EXPECT_EQ(seam.parameters.z_offset, ten.parameters.z_offset);
  EXPECT_EQ(seam.parameters.tv_distance, ten.parameters.tv_distance);
}

INSTANTIATE_TEST_SUITE_P(Positions, DrelSeam, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string("Position") + "ABCD"[info.param];
                         });

TEST(DrelFormulas, RandomGeometriesRecoverTheTrueSet) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  const auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(random);
  };
  for (int run = 0; run < 200; ++run) {
    const TrueSet t{uniform(-0.1, 0.1),   uniform(-0.1, 0.1),   uniform(-0.05, 0.05),
                    uniform(-0.01, 0.01), uniform(-0.01, 0.01), uniform(-0.01, 0.01),
                    uniform(-1e-4, 1e-4)};
    const double elevation = uniform(50.0, 60.0);
    const std::array<DrelMeasurement, 4> records = {
        Observe(t, uniform(-180, 180), 0.0, uniform(300, 990)),
        Observe(t, uniform(-180, 180), 0.0, uniform(3100, 8000)),
        Observe(t, uniform(-180, 180), elevation, uniform(1500, 5000)),
        Observe(t, uniform(-180, 180), -elevation, uniform(1500, 5000))};
    const lt::DrelParameters p = lt::ComputeDrel(records).parameters;
    SCOPED_TRACE("seed " + std::to_string(seed) + " run " + std::to_string(run));
    EXPECT_NEAR(p.t_offset, t.t_offset, 0.01);
    EXPECT_NEAR(p.z_offset, t.z_offset, 0.01);
    EXPECT_NEAR(p.tv_distance, t.tv_distance, 1e-3);
    EXPECT_NEAR(p.t_deviation, t.t_deviation, 2e-5);
    EXPECT_NEAR(p.z_deviation, t.z_deviation, 2e-5);
    EXPECT_NEAR(p.squareness, t.squareness, 1e-4);
    EXPECT_NEAR(p.slope_c, t.slope, 5e-6);
    EXPECT_NEAR(p.slope_d, t.slope, 5e-6);
  }
}

}  // namespace
