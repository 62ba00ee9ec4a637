// Tests of the six-DoF sensor compensation: the raw block's conversions as a table (azimuth
// wrapping, 24-bit gyros, operation modes, levels beyond the tilt table), the states without a
// pose, the encoder round trip, and records the compensation refuses.
#include "compensation/KoraSensorCompensation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <random>

#include "support/KoraTruth.h"
#include "support/ProbeTruth.h"
#include "support/ScratchDirectory.h"

using namespace tovik::lt;

namespace {

constexpr double kCountsPerDegree = 67108864.0 / 360.0;

// A sensor of neutral calibration apart from what a case sets: encoder tables without error,
// linear tilt tables of 2 arc-seconds per bit over +-10000 bits, no thermal factor.
KoraPrmParameters Neutral() {
  KoraPrmParameters p;
  p.serial_number = 77;
  p.angle_offset = {0.0, 0.0, 0.0};
  for (TiltCalibrationTable* t : {&p.tilt_x_calibration, &p.tilt_y_calibration}) {
    t->bits = {-10000, 0, 10000};
    t->arc_sec = {-20000, 0, 20000};
    t->level_limits = {-20000, 20000, 0.5f};
    t->level_limit = 0.5f;
    t->size = 3;
  }
  p.az_calibration = {{0, 90, 180, 270, 360}, {0, 0, 0, 0, 0}, 5};
  p.el_calibration = {{-90, 0, 90}, {0, 0, 0}, 3};
  p.drel = {0, 0, 0, 0, 0, 0};
  p.level_x = {0, 0, 0, 0, 0, 0, 1.0 / 3600.0};
  p.level_y = {0, 0, 0, 45, 0, 0, 1.0 / 3600.0};
  p.half_angle = {60, 60};
  p.psd_x = {0, 0, 0};
  p.psd_y = {0, 0, 0};
  p.dynamic_parameter = {0.5f, 1, 1, 0.9f, 3, 3, 3};
  p.thermal_compensation_factor = {0, 1, 0, 1};
  p.tilt_sensor_offset = {0, 0};
  return p;
}

std::unique_ptr<KoraSensorCompensation> Make(const KoraPrmParameters& p) {
  std::unique_ptr<KoraSensorCompensation> c;
  EXPECT_EQ(KoraSensorCompensation::Create(p, c), ErrorType::Success);
  return c;
}

bool IsIdentity(const CompensatedKoraData& k) {
  for (int i = 0; i < 9; ++i)
    if (k.orientation[i] != ((i % 4 == 0) ? 1.0f : 0.0f)) return false;
  return k.pitch == 0.0f && k.roll == 0.0f && k.yaw == 0.0f;
}

}  // namespace

TEST(KoraSensorCompensationTest, RawBlockConversions) {
  auto c = Make(Neutral());
  CompensatedTtlData ttl;
  RawKoraData raw;
  raw.az_angle = static_cast<std::int32_t>(std::lround(370.0 * kCountsPerDegree));
  raw.el_angle = static_cast<std::int32_t>(std::lround(-20.0 * kCountsPerDegree));
  raw.gyro_x = (1 << 23) + 1;
  raw.gyro_y = 1 << 23;
  raw.gyro_z = (1 << 23) - 1;
  raw.level1 = 20000;  // beyond the table: reading / 0.5
  raw.level2 = -1234;
  CompensatedKoraData k = c->ComputeKora(raw, ttl, 20.0f);
  EXPECT_NEAR(k.az, 10.0f, 1e-4);  // 370 brought into the table's turn
  EXPECT_NEAR(k.el, -20.0f, 1e-4);
  EXPECT_FLOAT_EQ(k.gyro_x, static_cast<float>(-((1 << 23) - 1) / 41920.0));
  EXPECT_FLOAT_EQ(k.gyro_y, static_cast<float>(-(1 << 23) / 41920.0));
  EXPECT_FLOAT_EQ(k.gyro_z, static_cast<float>(((1 << 23) - 1) / 41920.0));
  EXPECT_FLOAT_EQ(k.level_x, 40000.0f);
  EXPECT_TRUE(k.level_x_out_of_range);
  EXPECT_NEAR(k.level_y, -2468.0f, 1e-2);
  EXPECT_FALSE(k.level_y_out_of_range);

  // Tilt offset and thermal factor apply after the table, also beyond it.
  KoraPrmParameters p = Neutral();
  p.tilt_sensor_offset = {100.0f, 0.0f};
  p.thermal_compensation_factor = {0.01, 0.9, 0, 1};
  c = Make(p);
  k = c->ComputeKora(raw, ttl, 20.0f);
  EXPECT_NEAR(k.level_x, (40000.0 - 100.0) * (20.0 * 0.01 + 0.9), 0.05);

  struct Mode {
    std::uint16_t status;
    TrackerOpMode mode;
  };
  const Mode modes[] = {{0, TrackerOpMode::Idle},     {1, TrackerOpMode::Position},
                        {2, TrackerOpMode::Tracking}, {3, TrackerOpMode::TrackIdle},
                        {4, TrackerOpMode::Internal}, {77, TrackerOpMode::Internal}};
  for (const Mode& m : modes) {
    raw.status = m.status;
    EXPECT_EQ(c->ComputeKora(raw, ttl, 20.0f).operation_mode, m.mode) << m.status;
  }
}

TEST(KoraSensorCompensationTest, OffsetsRangeFlagAndEncoderRoundTrip) {
  KoraPrmParameters p = Neutral();
  p.angle_offset = {1.5, -0.5, 0.0};
  p.half_angle = {60, 30};
  p.az_calibration.error = {3, -2, 5, 1, 3};
  p.el_calibration.error = {2, -4, 1};
  auto c = Make(p);
  CompensatedTtlData ttl;
  RawKoraData raw;
  raw.az_angle = static_cast<std::int32_t>(std::lround(123.4 * kCountsPerDegree));
  raw.el_angle = static_cast<std::int32_t>(std::lround(31.0 * kCountsPerDegree));
  const CompensatedKoraData k = c->ComputeKora(raw, ttl, 20.0f);
  EXPECT_TRUE(k.el_out_of_range);  // 31 + 0.5 beyond 30
  // Back to the encoder: the raw angles within the one-step inverse's error.
  EXPECT_NEAR(c->AzimuthToEncoder(k.az), 123.4f, 1e-4);
  EXPECT_NEAR(c->ElevationToEncoder(k.el), 31.0f, 1e-4);

  RawWKoraData wireless;
  static_cast<RawKoraData&>(wireless) = raw;
  wireless.pic_status = 9;
  wireless.message_counter = 200;
  const CompensatedKoraData w = c->ComputeWkora(wireless, ttl, 20.0f);
  EXPECT_EQ(w.pic_status, 9);
  EXPECT_EQ(w.message_counter, 200);
  EXPECT_EQ(w.az, k.az);
}

// Not tracked, or tracked without a distance or a solver result: identity and zero angles; the
// tracked ones are also flagged so that the sample is not measured with the reflector taken for
// the reference point (or with the identity taken for a pose).
TEST(KoraSensorCompensationTest, SamplesWithoutAPose) {
  auto c = Make(Neutral());
  RawKoraData raw;
  raw.status = 2;
  raw.level1 = 100;
  raw.level2 = -100;
  raw.gyro_x = 10;
  CompensatedTtlData ttl;
  ttl.heartbeat = 5;
  ttl.x = 100.0f;
  ttl.y = 2000.0f;
  ttl.z = 50.0f;
  ttl.adm_distance = 0.0f;
  CompensatedKoraData k = c->ComputeKora(raw, ttl, 20.0f);
  EXPECT_TRUE(IsIdentity(k));
  EXPECT_TRUE(c->TrackedWithoutPose());
  ttl.adm_distance = 2003.0f;
  k = c->ComputeKora(raw, ttl, 20.0f);  // the solver's first call: no pose yet
  EXPECT_TRUE(IsIdentity(k));
  EXPECT_TRUE(c->TrackedWithoutPose());
  EXPECT_EQ(ttl.x, 100.0f);  // the reflector stays
  raw.status = 1;
  k = c->ComputeKora(raw, ttl, 20.0f);
  EXPECT_TRUE(IsIdentity(k));
  EXPECT_FALSE(c->TrackedWithoutPose());
}

// Level X leaving its table and coming back: its in-range time starts again from the first sample
// back in range while level Y's runs on, and an axis out of range keeps its last time. The times
// take the unsigned heartbeat difference, right across the heartbeat's wrap.
TEST(KoraSensorCompensationTest, LevelInRangeTimeRestartsAfterLeavingTheTable) {
  auto c = Make(Neutral());
  RawKoraData raw;
  raw.status = 2;
  raw.level2 = -100;
  raw.gyro_x = 10;
  std::uint32_t heartbeat = 0xFFFFFFFFu - 25;  // wraps at the fourth sample
  struct Step {
    std::int16_t level1;
    double time_x;
    double time_y;
  };
  const Step steps[] = {
      {100, 0.00, 0.00}, {100, 0.01, 0.01},   {120, 0.02, 0.02},
      {100, 0.03, 0.03}, {20000, 0.03, 0.04}, {-20000, 0.03, 0.05},
      {110, 0.00, 0.06}, {100, 0.01, 0.07},   {100, 0.02, 0.08},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    CompensatedTtlData ttl;
    ttl.heartbeat = heartbeat;
    ttl.x = 100.0f;
    ttl.y = 2000.0f;
    ttl.z = 50.0f;
    ttl.adm_distance = 2003.0f;
    raw.level1 = steps[i].level1;
    c->ComputeKora(raw, ttl, 20.0f);
    heartbeat += 10;
    const KoraSolverRunningState& state = c->Solver().RunningState();
    EXPECT_NEAR(state.time_x, steps[i].time_x, 1e-6) << "sample " << i;
    EXPECT_NEAR(state.time_y, steps[i].time_y, 1e-6) << "sample " << i;
  }
}

TEST(KoraSensorCompensationTest, UnusableRecordsAreRefused) {
  struct Case {
    const char* name;
    void (*spoil)(KoraPrmParameters&);
  };
  const Case cases[] = {
      {"six dynamic parameters", [](KoraPrmParameters& p) { p.dynamic_parameter.resize(6); }},
      {"seven DREL values", [](KoraPrmParameters& p) { p.drel.push_back(0); }},
      {"lag 51", [](KoraPrmParameters& p) { p.dynamic_parameter[4] = 51; }},
      {"negative lag", [](KoraPrmParameters& p) { p.dynamic_parameter[6] = -1; }},
      {"zero conversion factor",
       [](KoraPrmParameters& p) { p.tilt_y_calibration.level_limit = 0; }},
      {"descending tilt bits",
       [](KoraPrmParameters& p) {
         p.tilt_x_calibration.bits = {3, 2, 1};
       }},
      {"empty azimuth table", [](KoraPrmParameters& p) { p.az_calibration.size = 0; }},
      {"elevation table not ascending",
       [](KoraPrmParameters& p) {
         p.el_calibration.index = {0, 0, 1};
       }},
      {"NaN level value",
       [](KoraPrmParameters& p) { p.level_x[3] = std::numeric_limits<double>::quiet_NaN(); }},
      {"short thermal factors",
       [](KoraPrmParameters& p) { p.thermal_compensation_factor.resize(3); }},
  };
  for (const Case& c : cases) {
    KoraPrmParameters p = Neutral();
    c.spoil(p);
    std::unique_ptr<KoraSensorCompensation> out;
    EXPECT_EQ(KoraSensorCompensation::Create(p, out), ErrorType::AccessoryPrmFileWrongFormat)
        << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
  }
}

// A sensor at rest anywhere from 1 to 20 m, its file written by the generator and read from disk:
// once settled, the orientation is the base orientation within 0.005 degrees and the TTL block
// holds the reference point within 0.02 mm.
TEST(KoraSensorCompensationTest, SettledStaticPosesFromTheGeneratedFile) {
  const tovik::testing_support::KoraGeometry g;
  tovik::testing::ScratchDirectory folder("kora");
  ASSERT_TRUE(tovik::testing_support::WriteKoraTruthPrm(g, folder.Path().string()));
  KoraPrmFileReader reader;
  ASSERT_EQ(reader.ReadPrmFile(
                (folder.Path() / ("Tg" + std::to_string(g.serial) + ".prm")).string(), g.serial),
            ErrorType::Success);
  const unsigned seed = tovik::testing_support::PropertySeed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int i = 0; i < 30; ++i) {
    const auto pose = tovik::testing_support::RandomKoraPose(g, rng);
    auto c = Make(*reader.GetParameters());
    CompensatedKoraData k;
    CompensatedTtlData ttl;
    for (std::uint32_t n = 1; n <= 400; ++n) {
      auto s = tovik::testing_support::KoraForward(g, pose, 1000 + 10 * n);
      ttl = s.ttl;
      k = c->ComputeKora(s.raw, ttl, 20.0f);
    }
    ASSERT_FALSE(c->TrackedWithoutPose()) << "pose " << i;
    Eigen::Matrix3d r;
    for (int j = 0; j < 9; ++j) r(j / 3, j % 3) = k.orientation[j];
    ASSERT_LT(tovik::testing_support::RotationDifference(r, pose.base), 0.005) << "pose " << i;
    const Eigen::Vector3d reference(ttl.x, ttl.y, ttl.z);
    ASSERT_LT((reference - pose.reference).norm(), 0.02)
        << "pose " << i << " range " << pose.reference.norm();
    ASSERT_NEAR(ttl.adm_distance, pose.reference.norm(), 0.02);
    ASSERT_NEAR(std::remainder(k.az - pose.azimuth, 360.0), 0.0, 1e-3);  // one turn of the table
    ASSERT_NEAR(k.el, pose.elevation, 1e-3);
  }
}

// A tracker that places its TTL points with the interferometer (model 40): the sensor is solved
// from the point the laser distance gave, and the laser distance becomes the reference point's.
TEST(KoraSensorCompensationTest, LaserDistancePlacesTheTtlPoint) {
  const tovik::testing_support::KoraGeometry g;
  KoraPrmParameters p;
  ASSERT_EQ(KoraPrmFileReader::ParseKoraPrm(tovik::testing_support::MakeKoraTruthPrm(g).dump(),
                                            g.serial, p),
            ErrorType::Success);
  const unsigned seed = tovik::testing_support::PropertySeed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const auto pose = tovik::testing_support::RandomKoraPose(g, rng);

  auto c = Make(p);
  c->SetTtlDistance(KoraSensorCompensation::TtlDistance::Laser);
  CompensatedKoraData k;
  CompensatedTtlData ttl;
  for (std::uint32_t n = 1; n <= 400; ++n) {
    const auto s = tovik::testing_support::KoraForward(g, pose, 1000 + 10 * n);
    ttl = s.ttl;
    ttl.laser_distance = s.ttl.adm_distance;
    ttl.adm_distance = s.ttl.adm_distance + 7.5f;  // the ADM's own reading plays no part
    k = c->ComputeKora(s.raw, ttl, 20.0f);
  }
  ASSERT_FALSE(c->TrackedWithoutPose());
  Eigen::Matrix3d r;
  for (int j = 0; j < 9; ++j) r(j / 3, j % 3) = k.orientation[j];
  EXPECT_LT(tovik::testing_support::RotationDifference(r, pose.base), 0.005);
  EXPECT_LT((Eigen::Vector3d(ttl.x, ttl.y, ttl.z) - pose.reference).norm(), 0.02);
  EXPECT_NEAR(ttl.laser_distance, pose.reference.norm(), 0.02);
}

// The sensor's base turns slowly through its yaw of +-180 degrees while the sensor's azimuth
// keeps the head on the beam (its encoder angle crossing the table's turn): once the fresh filters
// have settled, every sample has a pose, which follows the truth, late by the filters' lag, and
// never jumps.
TEST(KoraSensorCompensationTest, SlowYawSweepAcrossHalfTurnFollowsWithoutJumps) {
  const tovik::testing_support::KoraGeometry g;
  KoraPrmParameters p;
  ASSERT_EQ(KoraPrmFileReader::ParseKoraPrm(tovik::testing_support::MakeKoraTruthPrm(g).dump(),
                                            g.serial, p),
            ErrorType::Success);
  auto c = Make(p);
  constexpr double kPi = 3.14159265358979323846;
  const auto rad = [](double d) { return d * kPi / 180.0; };
  tovik::testing_support::KoraPose pose;
  pose.reference = 4000.0 * Eigen::Vector3d(0.0, -1.0, 0.05);  // sight azimuth 180
  pose.elevation = 3.0;
  Eigen::Matrix3d previous = Eigen::Matrix3d::Zero();
  int first_pose = -1;
  for (int n = 0; n < 2400; ++n) {
    const double base_yaw = 150.0 + 0.025 * n;  // 150 to 210 degrees
    pose.base = (Eigen::AngleAxisd(rad(base_yaw), Eigen::Vector3d::UnitZ()) *
                 Eigen::AngleAxisd(rad(2.0), Eigen::Vector3d::UnitX()))
                    .toRotationMatrix();
    pose.azimuth = 180.0 - base_yaw;  // the head keeps facing the tracker; 30 to -30
    auto s =
        tovik::testing_support::KoraForward(g, pose, 1000 + 10 * static_cast<std::uint32_t>(n));
    ASSERT_TRUE(s.in_range);
    CompensatedTtlData ttl = s.ttl;
    const CompensatedKoraData k = c->ComputeKora(s.raw, ttl, 20.0f);
    if (first_pose < 0) {
      if (c->TrackedWithoutPose()) continue;
      first_pose = n;
    }
    ASSERT_FALSE(c->TrackedWithoutPose()) << n;
    Eigen::Matrix3d r;
    for (int j = 0; j < 9; ++j) r(j / 3, j % 3) = k.orientation[j];
    ASSERT_LT(tovik::testing_support::RotationDifference(r, pose.base), 1.0) << n;
    if (n > first_pose) {
      ASSERT_LT(tovik::testing_support::RotationDifference(r, previous), 0.1) << n;
    }
    previous = r;
  }
  EXPECT_GE(first_pose, 0);
  EXPECT_LT(first_pose, 400);
}

// A PSD intensity of 0 makes no PSD correction of the solver's values: whatever the spot reads,
// the poses are those of a spot at 0, and finite.
TEST(KoraSensorCompensationTest, PsdIntensityZeroMakesNoSpotCorrection) {
  const tovik::testing_support::KoraGeometry g;
  tovik::testing::ScratchDirectory folder("kora-psd");
  ASSERT_TRUE(tovik::testing_support::WriteKoraTruthPrm(g, folder.Path().string()));
  KoraPrmFileReader reader;
  ASSERT_EQ(reader.ReadPrmFile(
                (folder.Path() / ("Tg" + std::to_string(g.serial) + ".prm")).string(), g.serial),
            ErrorType::Success);
  std::mt19937 rng(5);
  const auto pose = tovik::testing_support::RandomKoraPose(g, rng);
  auto read_spot = Make(*reader.GetParameters());
  auto no_spot = Make(*reader.GetParameters());
  bool posed = false;
  for (std::uint32_t n = 1; n <= 300; ++n) {
    auto s = tovik::testing_support::KoraForward(g, pose, 1000 + 10 * n);
    s.raw.psd_intensity = 0;
    s.raw.psd_x = 1234;
    s.raw.psd_y = -2345;
    CompensatedTtlData ttl_a = s.ttl;
    const CompensatedKoraData a = read_spot->ComputeKora(s.raw, ttl_a, 20.0f);
    s.raw.psd_x = 0;
    s.raw.psd_y = 0;
    CompensatedTtlData ttl_b = s.ttl;
    const CompensatedKoraData b = no_spot->ComputeKora(s.raw, ttl_b, 20.0f);
    ASSERT_EQ(read_spot->TrackedWithoutPose(), no_spot->TrackedWithoutPose()) << n;
    for (int j = 0; j < 9; ++j) {
      ASSERT_TRUE(std::isfinite(a.orientation[j])) << n;
      ASSERT_EQ(a.orientation[j], b.orientation[j]) << n << " " << j;
    }
    ASSERT_EQ(ttl_a.x, ttl_b.x) << n;
    ASSERT_EQ(ttl_a.z, ttl_b.z) << n;
    posed = posed || !read_spot->TrackedWithoutPose();
  }
  EXPECT_TRUE(posed);
}
