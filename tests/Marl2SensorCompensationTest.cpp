// Tests of the Marl2 sensor compensation against a tracker of known calibration: the neutral set,
// each known correction, random calibrations and targets, the flag edge cases, the factory's
// refusals, measure-then-point, and the Drel units.
#include "compensation/Marl2SensorCompensation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "compensation/AngleCorrectionModel.h"
#include "device/TaskManager.h"
#include "support/CompensationFixture.h"

using tovik::lt::CompensatedData;
using tovik::lt::ErrorType;
using tovik::lt::Marl2SensorCompensation;
using tovik::lt::RawData;
using tovik::lt::TrackerOperationMode;
using tovik::testing_support::ApplyState;
using tovik::testing_support::Compensated;
using tovik::testing_support::CompensationDirectory;
using tovik::testing_support::FilledStore;
using tovik::testing_support::kSerial;
using tovik::testing_support::Target;
using tovik::testing_support::Tolerance;
using tovik::tools::SyntheticCalibration;
using tovik::tools::SyntheticTarget;
using tovik::tools::TrackerState;

namespace {

struct Built {
  CompensationDirectory directory;
  std::unique_ptr<tovik::lt::PRMManager> store;
  std::unique_ptr<Marl2SensorCompensation> compensation;
};

// Builds a compensation of the calibration with the state's trend (a ready history), matrix, RT
// and target offsets.
std::unique_ptr<Built> Build(const SyntheticCalibration& c, const TrackerState& state = {}) {
  auto b = std::make_unique<Built>();
  b->store = FilledStore(c, b->directory);
  EXPECT_EQ(Marl2SensorCompensation::Create(b->directory.Path(), *b->store, kSerial, nullptr,
                                            b->compensation),
            ErrorType::Success);
  if (!b->compensation) return b;
  const auto history = tovik::tools::ReadyTrend(c, state.trend_a, state.trend_b);
  EXPECT_TRUE(b->compensation->RebuildAdmTrend(history.times, history.intensities,
                                               history.distances, history.temperatures,
                                               history.valid_bits, history.block_count));
  ApplyState(*b->compensation, state);
  return b;
}

void ExpectRecovered(const CompensatedData& out, const SyntheticTarget& t, bool ttl) {
  const double d = std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z);
  EXPECT_FALSE(out.tracker.distance_not_valid);
  EXPECT_FALSE(out.tracker.not_tracking);
  EXPECT_NEAR(out.tracker.x, t.x, Tolerance(d));
  EXPECT_NEAR(out.tracker.y, t.y, Tolerance(d));
  EXPECT_NEAR(out.tracker.z, t.z, Tolerance(d));
  EXPECT_NEAR(out.tracker.adm_distance, d, Tolerance(d));
  if (ttl) {
    EXPECT_NEAR(out.ttl.x, t.x, Tolerance(d));
    EXPECT_NEAR(out.ttl.y, t.y, Tolerance(d));
    EXPECT_NEAR(out.ttl.z, t.z, Tolerance(d));
  }
}

}  // namespace

// The neutral set is the identity: angles, distance and coordinates as the raw sample gives them.
TEST(Marl2SensorCompensationTest, NeutralSetIsTheIdentity) {
  const SyntheticCalibration c = tovik::tools::NeutralCalibration();
  auto b = Build(c);
  RawData raw;
  raw.tracker.operation_mode = TrackerOperationMode::Track;
  raw.tracker.az_angle = 30.0F;
  raw.tracker.el_angle = 10.0F;
  raw.tracker.adm_distance = 5000.0F;
  raw.tracker.adm_intensity = 20000;
  raw.tracker.psd_intensity = 1000;
  raw.tracker.level_x = 1500;
  const CompensatedData out = Compensated(*b->compensation, raw);
  EXPECT_NEAR(out.tracker.az, 30.0F, 2e-5);
  EXPECT_NEAR(out.tracker.el, 10.0F, 2e-5);
  EXPECT_NEAR(out.tracker.adm_distance, 5000.0F, 1e-3);
  EXPECT_NEAR(out.tracker.level_x, 1.5F, 1e-5);
  EXPECT_NEAR(out.tracker.x, -5000.0 * std::cos(10 * M_PI / 180) * std::sin(30 * M_PI / 180), 2e-3);
  EXPECT_TRUE(out.tracker.warmed_up);
  EXPECT_FALSE(out.tracker.optical_reference_active);
}

// Each known correction alone: the forward model's raw sample comes back to the target.
TEST(Marl2SensorCompensationTest, EachKnownCorrection) {
  struct Case {
    const char* name;
    SyntheticCalibration calibration;
    TrackerState state;
  };
  std::vector<Case> cases;
  cases.push_back({"constant encoder error", tovik::tools::ConstantEncoderError(36.0, -20.0), {}});
  cases.push_back({"ramped encoder error", tovik::tools::RampedEncoderError(-50.0, 80.0), {}});
  auto home = tovik::tools::NeutralCalibration();
  home.home_az_offset = 0.25F;
  home.home_el_offset = -0.125F;
  cases.push_back({"home offsets", home, {}});
  const float drel_values[8] = {0.05F, -0.04F, 0.03F, 2e-4F, -1e-4F, 3e-4F, 1e-4F, -2e-4F};
  for (int i = 0; i < 8; ++i) {
    auto drel = tovik::tools::NeutralCalibration();
    (&drel.drel.t_offset)[i] = drel_values[i];
    drel.psd_scale_x = 2e-6F;
    drel.psd_scale_y = 3e-6F;
    cases.push_back({"one Drel parameter", drel, {}});
  }
  auto surface = tovik::tools::NeutralCalibration();
  tovik::tools::AddConstantSurface(surface, 0.75, 20);
  cases.push_back({"constant surface", surface, {}});
  auto linear = tovik::tools::NeutralCalibration();
  linear.linear_coefficients = {0.2F, 3e-5F};
  cases.push_back({"linear coefficients", linear, {}});
  auto offsets = tovik::tools::NeutralCalibration();
  offsets.initial_rt_offset = 0.1F;
  TrackerState offset_state;
  offset_state.rt_offset = 0.35;
  offset_state.tracker_smr_offset = -1.25;
  cases.push_back({"RT and target offsets", offsets, offset_state});
  TrackerState trend_state;
  trend_state.trend_a = 0.4;
  trend_state.trend_b = 0.02;
  cases.push_back({"trend", tovik::tools::NeutralCalibration(), trend_state});

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto b = Build(k.calibration, k.state);
    for (const SyntheticTarget& t :
         {Target(1000.0, 2000.0, 300.0), Target(-12000.0, -500.0, 2500.0),
          Target(200.0, -350.0, -150.0)}) {
      SyntheticTarget target = t;
      target.psd_x = 120;
      target.psd_y = -80;
      target.heartbeat = 7200000;
      const RawData raw = tovik::tools::Marl2Sample(k.calibration, k.state, target, true);
      ExpectRecovered(Compensated(*b->compensation, raw), target, true);
    }
  }
  // A known correction shows in the raw reading: 36 arc-seconds of azimuth error is 0.01 degrees.
  const auto c = tovik::tools::ConstantEncoderError(36.0, 0.0);
  const RawData raw = tovik::tools::Marl2Sample(c, {}, Target(0.0, 1000.0, 0.0));
  EXPECT_NEAR(raw.tracker.az_angle, 0.01F, 1e-6);
}

// Random calibrations (2000-row tables), tilts, targets on both faces from 0.3 to 40 m, with and
// without TTL: the targets are recovered within the single-precision tolerance above.
TEST(Marl2SensorCompensationTest, RandomTrackersRecoverTheirTargets) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int tracker = 0; tracker < 6; ++tracker) {
    SyntheticCalibration c = tovik::tools::RandomCalibration(rng, 2000);
    if (tracker % 2 == 1) tovik::tools::AddConstantSurface(c, 0.3, 20);
    TrackerState state;
    state.matrix = tovik::testing_support::RandomTilt(rng, 0.02);
    state.rt_offset = 0.05;
    state.trend_a = 0.2;
    state.trend_b = 0.01;
    auto b = Build(c, state);
    for (int i = 0; i < 300; ++i) {
      SyntheticTarget t = tovik::testing_support::RandomTarget(rng);
      t.turn = (i % 7 == 0) ? 1 : 0;
      t.heartbeat = 3600000;
      const bool ttl = i % 2 == 0;
      const RawData raw = tovik::tools::Marl2Sample(c, state, t, ttl);
      ExpectRecovered(Compensated(*b->compensation, raw), t, ttl);
      if (HasFailure()) return;
    }
  }
}

// The flag edge cases, one table: operation mode, optical reference, distance, intensity, PSD,
// non-finite readings, the TTL block.
TEST(Marl2SensorCompensationTest, FlagEdgeCases) {
  const SyntheticCalibration c = tovik::tools::NeutralCalibration();
  auto b = Build(c);
  const RawData good = tovik::tools::Marl2Sample(c, {}, Target(500.0, 3000.0, 800.0), true);
  struct Case {
    const char* name;
    void (*change)(RawData&);
    bool distance_invalid;
    bool position_invalid;
    bool raw_status;
    bool coordinates_zero;
    bool ttl_point_invalid = false;
  };
  const Case cases[] = {
      {"valid", [](RawData&) {}, false, false, false, false},
      {"position mode",
       [](RawData& r) { r.tracker.operation_mode = TrackerOperationMode::Position; }, true, true,
       false, true},
      {"track with the optical reference on",
       [](RawData& r) { r.tracker.optical_reference_switch = 1; }, false, false, true, true},
      {"distance 0", [](RawData& r) { r.tracker.adm_distance = 0.0F; }, true, true, false, true},
      {"ADM intensity just below 0.15 V", [](RawData& r) { r.tracker.adm_intensity = 1966; }, true,
       true, false, false},
      {"ADM intensity just above 0.15 V", [](RawData& r) { r.tracker.adm_intensity = 1967; }, false,
       false, false, false},
      {"PSD intensity 0", [](RawData& r) { r.tracker.psd_intensity = 0; }, false, true, false,
       false},
      {"NaN ADM distance",
       [](RawData& r) { r.tracker.adm_distance = std::numeric_limits<float>::quiet_NaN(); }, true,
       true, false, true},
      {"infinite ADM distance",
       [](RawData& r) { r.tracker.adm_distance = std::numeric_limits<float>::infinity(); }, true,
       true, false, true},
      {"NaN azimuth",
       [](RawData& r) { r.tracker.az_angle = std::numeric_limits<float>::quiet_NaN(); }, true, true,
       false, true},
      // A spoilt trigger point (the probe's own trigger layout carries no ADM distance) leaves
      // the tracker block's own reading valid.
      {"TTL block without ADM distance", [](RawData& r) { r.ttl.adm_distance = 0.0F; }, false,
       false, false, false, true},
      {"TTL PSD intensity 0", [](RawData& r) { r.ttl.psd_intensity = 0; }, false, false, false,
       false, true},
      {"TTL NaN elevation",
       [](RawData& r) { r.ttl.el_angle = std::numeric_limits<float>::quiet_NaN(); }, false, false,
       false, false, true},
      {"TTL NaN ADM distance",
       [](RawData& r) { r.ttl.adm_distance = std::numeric_limits<float>::quiet_NaN(); }, false,
       false, false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawData raw = good;
    k.change(raw);
    const CompensatedData out = Compensated(*b->compensation, raw);
    EXPECT_EQ(out.tracker.distance_not_valid, k.distance_invalid);
    EXPECT_EQ(out.tracker.not_tracking, k.position_invalid);
    EXPECT_EQ(out.tracker.optical_reference_active, k.raw_status);
    EXPECT_EQ(out.ttl.point_not_valid, k.ttl_point_invalid);
    if (k.ttl_point_invalid && !(raw.ttl.adm_distance > 0.0F)) {
      EXPECT_EQ(out.ttl.adm_distance, 0.0F);  // no distance a probe could take
    }
    if (k.coordinates_zero) {
      EXPECT_EQ(out.tracker.adm_distance, 0.0F);
      EXPECT_EQ(out.tracker.x, 0.0F);
      EXPECT_EQ(out.tracker.y, 0.0F);
      EXPECT_EQ(out.tracker.z, 0.0F);
    }
    for (const float v : {out.tracker.az, out.tracker.el, out.tracker.adm_distance, out.tracker.x,
                          out.tracker.y, out.tracker.z, out.ttl.az, out.ttl.el,
                          out.ttl.adm_distance, out.ttl.x, out.ttl.y, out.ttl.z}) {
      EXPECT_TRUE(std::isfinite(v));
    }
  }
  // Outside track mode the angles are only encoder-corrected (here: as raw).
  RawData idle = good;
  idle.tracker.operation_mode = TrackerOperationMode::Idle;
  const CompensatedData out = Compensated(*b->compensation, idle);
  EXPECT_NEAR(out.tracker.az, idle.tracker.az_angle, 1e-5);
  // A sample without TTL data leaves the TTL block as the caller prepared it.
  RawData plain = good;
  plain.ttl_available = false;
  CompensatedData prepared;
  prepared.ttl.x = 42.0F;
  b->compensation->Compensate(plain, prepared);
  EXPECT_EQ(prepared.ttl.x, 42.0F);
}

// The target offset follows the engagement: a WKORA with status 2 in track mode is a six-DoF
// target like a wired KORA with state 2; a Lumo2 probe with signal 401 is neither.
TEST(Marl2SensorCompensationTest, EngagedTargetChoosesTheOffset) {
  const SyntheticCalibration c = tovik::tools::NeutralCalibration();
  auto b = Build(c);
  b->compensation->SetTrackerSmrAdmOffset(1.0F);
  b->compensation->SetAccessoryAdmOffset(2.0F);
  const RawData good = tovik::tools::Marl2Sample(c, {}, Target(0.0, 5000.0, 0.0));
  struct Case {
    const char* name;
    tovik::lt::AccessoryKind kind;
    std::uint16_t status;
    std::int16_t signal;
    float expected;
  };
  for (const Case& k :
       {Case{"tracker", tovik::lt::AccessoryKind::Tracker, 0, 0, 4999.0F},
        Case{"KORA state 2", tovik::lt::AccessoryKind::KORA, 2, 0, 4998.0F},
        Case{"KORA state 1", tovik::lt::AccessoryKind::KORA, 1, 0, 4999.0F},
        Case{"WKORA status 2", tovik::lt::AccessoryKind::WKORA, 2, 0, 4998.0F},
        Case{"Lumo2 signal 401", tovik::lt::AccessoryKind::Lumo2, 0, 401, 5000.0F},
        Case{"Lumo2 signal 400", tovik::lt::AccessoryKind::Lumo2, 0, 400, 4999.0F}}) {
    SCOPED_TRACE(k.name);
    RawData raw = good;
    raw.accessory = k.kind;
    raw.kora.status = k.status;
    raw.wkora.status = k.status;
    raw.probe.array_a[0] = k.signal;
    EXPECT_NEAR(Compensated(*b->compensation, raw).tracker.adm_distance, k.expected, 2e-3);
  }
}

// A store the compensation cannot use is refused, not turned into NaN for every sample.
TEST(Marl2SensorCompensationTest, FactoryRefusesUnusableStores) {
  CompensationDirectory directory;
  std::unique_ptr<Marl2SensorCompensation> out;
  tovik::lt::PRMManager unread(nullptr);
  EXPECT_EQ(Marl2SensorCompensation::Create(directory.Path(), unread, kSerial, nullptr, out),
            ErrorType::PRMFileNotRead);
  struct Case {
    const char* name;
    void (*spoil)(SyntheticCalibration&);
  };
  const Case cases[] = {
      {"empty azimuth table", [](SyntheticCalibration& c) { c.az_table.clear(); }},
      {"elevation table not ascending",
       [](SyntheticCalibration& c) {
         c.el_table = {{1.0, 0.0}, {0.0, 0.0}};
       }},
      {"repeated angle",
       [](SyntheticCalibration& c) {
         c.az_table = {{1.0, 0.0}, {1.0, 0.0}};
       }},
      {"NaN error",
       [](SyntheticCalibration& c) {
         c.az_table[0].second = std::numeric_limits<double>::quiet_NaN();
       }},
      {"empty level table",
       [](SyntheticCalibration& c) {
         c.level_raw.clear();
         c.level_angles.clear();
       }},
      {"level tail 0", [](SyntheticCalibration& c) { c.level_tail = 0.0F; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SyntheticCalibration c = tovik::tools::NeutralCalibration();
    k.spoil(c);
    auto store = FilledStore(c, directory);
    EXPECT_EQ(Marl2SensorCompensation::Create(directory.Path(), *store, kSerial, nullptr, out),
              ErrorType::PRMFileIncorrectFormat);
    EXPECT_EQ(out, nullptr);
  }
}

// Measure, then point: the compensated levelled point, sent back through the legacy pointing's
// own matrix step and the encoder conversion, gives the raw encoder angles again (neutral
// geometric model, a tilt that is not symmetric, smooth encoder tables).
TEST(Marl2SensorCompensationTest, MeasureThenPointReturnsTheEncoderAngles) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  SyntheticCalibration c = tovik::tools::RampedEncoderError(-20.0, 25.0);
  c.home_az_offset = 0.3F;
  c.home_el_offset = -0.2F;
  TrackerState state;
  state.matrix = tovik::testing_support::RandomTilt(rng, 0.03);
  ASSERT_NE(state.matrix[1], state.matrix[3]);
  auto b = Build(c, state);
  const std::array<float, 9> m = tovik::testing_support::ToFloats(state.matrix);
  for (int i = 0; i < 500; ++i) {
    SyntheticTarget t = tovik::testing_support::RandomTarget(rng);
    t.psd_x = 0;
    t.psd_y = 0;
    const RawData raw = tovik::tools::Marl2Sample(c, state, t);
    const CompensatedData out = Compensated(*b->compensation, raw);
    const float point[3] = {out.tracker.x, out.tracker.y, out.tracker.z};
    float angles[3] = {};
    tovik::lt::TaskManager::LevelledPointToTrackerAngles(m.data(), point, out.tracker.az,
                                                         out.tracker.el, angles);
    const double d = std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z);
    // The angle a 2-ulp coordinate error subtends, plus the one-step inverse's residual
    // (slope 45 arc-seconds over 800 degrees: negligible).
    const double tolerance = 6e-5 + 1e-3 / d * 180.0 / M_PI;
    EXPECT_NEAR(b->compensation->AzimuthToEncoder(angles[0]), raw.tracker.az_angle,
                tolerance / std::max(0.05, std::cos(angles[1] * M_PI / 180.0)));
    EXPECT_NEAR(b->compensation->ElevationToEncoder(angles[1]), raw.tracker.el_angle, tolerance);
    if (HasFailure()) return;
  }
}

// The compensation's Drel parameters are rad, with the squareness and slopes of the opposite sign
// to the host's record; a record set through the pair corrects the same as the values the store
// holds.
TEST(Marl2SensorCompensationTest, DrelRecordThroughThePair) {
  SyntheticCalibration c = tovik::tools::NeutralCalibration();
  c.drel.squareness = static_cast<float>(0.01 * M_PI / 180.0);  // 0.01 degrees in the store
  c.drel.slope_c = 2e-4F;
  auto from_store = Build(c);
  auto from_host = Build(tovik::tools::NeutralCalibration());
  tovik::lt::DrelParameters record;
  record.squareness = -0.01F;
  record.slope_c = -2e-4F;
  from_host->compensation->SetDrelParameters(tovik::lt::DrelParametersToModel(record));
  tovik::lt::DrelParameters read;
  from_host->compensation->GetDrelParameters(read);
  EXPECT_EQ(tovik::lt::DrelParametersFromModel(read).squareness, -0.01F);
  EXPECT_EQ(tovik::lt::DrelParametersFromModel(read).slope_c, -2e-4F);
  const RawData raw = tovik::tools::Marl2Sample(c, {}, Target(700.0, 2000.0, 1500.0));
  const CompensatedData a = Compensated(*from_store->compensation, raw);
  const CompensatedData h = Compensated(*from_host->compensation, raw);
  EXPECT_EQ(a.tracker.az, h.tracker.az);
  EXPECT_EQ(a.tracker.x, h.tracker.x);
  // And the squareness and slope do move the azimuth (tan 36.9 degrees * 0.017 degrees).
  RawData zero = raw;
  auto neutral = Build(tovik::tools::NeutralCalibration());
  EXPECT_GT(std::fabs(Compensated(*neutral->compensation, zero).tracker.az - a.tracker.az), 5e-3);
}
