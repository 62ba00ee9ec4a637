// Tests of the model-40 sensor compensation against a tracker of known calibration: the air
// index, the IFM distance, the flag edge cases, and the ADM-IFM reset cycle with a recorder in
// place of the sampler's two tracker commands.
#include "compensation/VeyraSensorCompensation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "compensation/AdmIfmReset.h"
#include "compensation/IfmResetCommands.h"
#include "support/CompensationFixture.h"

using tovik::lt::AdmIfmReset;
using tovik::lt::CompensatedData;
using tovik::lt::ErrorType;
using tovik::lt::RawData;
using tovik::lt::TrackerOperationMode;
using tovik::lt::VeyraSensorCompensation;
using tovik::lt::WeatherStationData;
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

// Records the reset's two tracker commands.
class Recorder : public tovik::lt::IfmResetCommands {
 public:
  ErrorType SetInitTrackDistance(float distance) override {
    init_distances.push_back(distance);
    return ErrorType::Success;
  }
  ErrorType ResetLaserDistance() override {
    ++laser_resets;
    return ErrorType::Success;
  }
  std::vector<float> init_distances;
  int laser_resets = 0;
};

struct Built {
  CompensationDirectory directory;
  std::unique_ptr<tovik::lt::PRMManager> store;
  Recorder recorder;
  std::unique_ptr<VeyraSensorCompensation> compensation;
};

// A compensation homed at the state's reset distance and reference weather.
std::unique_ptr<Built> Build(const SyntheticCalibration& c, const TrackerState& state = {},
                             bool homed = true) {
  auto b = std::make_unique<Built>();
  b->store = FilledStore(c, b->directory);
  EXPECT_EQ(VeyraSensorCompensation::Create(b->directory.Path(), *b->store, kSerial, &b->recorder,
                                            nullptr, b->compensation),
            ErrorType::Success);
  if (!b->compensation) return b;
  ApplyState(*b->compensation, state);
  if (homed) {
    b->compensation->SetIfmReference(static_cast<float>(state.reset_distance),
                                     state.reference_weather);
    b->compensation->ClearIfmResetNeeded();
  }
  return b;
}

WeatherStationData Weather(float t, float p = 760.0F, float h = 50.0F) {
  WeatherStationData w;
  w.temperature = t;
  w.pressure = p;
  w.humidity = h;
  return w;
}

}  // namespace

// Edlen at 20 degrees C, 760 mmHg, 50 %: N = 271.30737, reciprocal 0.99972877; a 10 000 mm reset
// distance taken at 20 degrees reads 10 000.00955 mm at 21 degrees.
TEST(VeyraSensorCompensationTest, AirIndexByHand) {
  const double reciprocal = VeyraSensorCompensation::ReciprocalAirIndex(Weather(20.0F));
  EXPECT_NEAR(reciprocal, 0.99972877, 5e-9);
  EXPECT_NEAR((1.0 / reciprocal - 1.0) * 1e6, 271.30737, 1e-4);
  auto b = Build(tovik::tools::NeutralCalibration());
  b->compensation->SetIfmReference(10000.0F, Weather(20.0F));
  EXPECT_NEAR(b->compensation->ScaledResetDistance(Weather(21.0F)), 10000.00955, 1e-3);
  EXPECT_EQ(b->compensation->ScaledResetDistance(Weather(20.0F)), 10000.0F);
}

// Known and random trackers: the IFM distance against the reset distance and the weather, the
// angles through tables and model; targets recovered, TTL or not (seed printed).
TEST(VeyraSensorCompensationTest, RandomTrackersRecoverTheirTargets) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> temperature(10.0F, 30.0F);
  for (int tracker = 0; tracker < 6; ++tracker) {
    SyntheticCalibration c = tracker == 0 ? tovik::tools::NeutralCalibration()
                                          : tovik::tools::RandomCalibration(rng, 2000);
    if (tracker % 2 == 1) tovik::tools::AddConstantSurface(c, 0.3, 20);
    TrackerState state;
    state.matrix = tovik::testing_support::RandomTilt(rng, 0.02);
    state.reset_distance = 1712.5;
    state.reference_weather = Weather(temperature(rng), 740.0F, 40.0F);
    auto b = Build(c, state);
    for (int i = 0; i < 300; ++i) {
      SyntheticTarget t = tovik::testing_support::RandomTarget(rng);
      t.weather = Weather(temperature(rng), 765.0F, 60.0F);
      const bool ttl = i % 2 == 0;
      const RawData raw = tovik::tools::VeyraSample(c, state, t, ttl);
      const CompensatedData out = Compensated(*b->compensation, raw);
      const double d = std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z);
      const double tolerance = Tolerance(d);
      EXPECT_FALSE(out.tracker.distance_not_valid);
      EXPECT_FALSE(out.tracker.not_tracking);
      EXPECT_NEAR(out.tracker.laser_distance, d, tolerance);
      // The ADM distance is compensated beside the IFM's, before the geometric model.
      EXPECT_NEAR(out.tracker.adm_distance, tovik::tools::ModelInputDistance(c, state, t),
                  tolerance);
      EXPECT_NEAR(out.tracker.x, t.x, tolerance);
      EXPECT_NEAR(out.tracker.y, t.y, tolerance);
      EXPECT_NEAR(out.tracker.z, t.z, tolerance);
      if (ttl) {
        EXPECT_NEAR(out.ttl.x, t.x, tolerance);
        EXPECT_NEAR(out.ttl.z, t.z, tolerance);
      }
      if (HasFailure()) return;
    }
  }
}

// The flag edge cases, one table.
TEST(VeyraSensorCompensationTest, FlagEdgeCases) {
  const SyntheticCalibration c = tovik::tools::NeutralCalibration();
  TrackerState state;
  state.reset_distance = 2000.0;
  const RawData good = tovik::tools::VeyraSample(c, state, Target(300.0, 4000.0, 500.0), true);
  struct Case {
    const char* name;
    void (*change)(RawData&);
    bool distance_invalid;
    bool position_invalid;
    bool raw_status;
    bool converted;
    bool ttl_point_invalid = false;
  };
  const Case cases[] = {
      {"valid", [](RawData&) {}, false, false, false, true},
      {"optical reference 1", [](RawData& r) { r.tracker.optical_reference_switch = 1; }, false,
       false, false, true},
      {"optical reference 2", [](RawData& r) { r.tracker.optical_reference_switch = 2; }, false,
       false, false, true},
      {"optical reference 3", [](RawData& r) { r.tracker.optical_reference_switch = 3; }, false,
       false, true, true},
      {"status bit 1 clear: still converted", [](RawData& r) { r.tracker.system_status = 0x04; },
       true, true, false, true},
      {"laser distance not positive", [](RawData& r) { r.tracker.laser_distance = -2500.0F; },
       false, true, false, false},
      {"idle", [](RawData& r) { r.tracker.operation_mode = TrackerOperationMode::Idle; }, false,
       true, false, false},
      {"PSD intensity 0", [](RawData& r) { r.tracker.psd_intensity = 0; }, false, true, false,
       true},
      {"NaN laser reading",
       [](RawData& r) { r.tracker.laser_distance = std::numeric_limits<float>::quiet_NaN(); }, true,
       true, false, false},
      {"NaN ADM reading",
       [](RawData& r) { r.tracker.adm_distance = std::numeric_limits<float>::quiet_NaN(); }, true,
       true, false, true},
      // A spoilt trigger point leaves the tracker block's own reading valid.
      {"TTL laser not positive", [](RawData& r) { r.ttl.laser_distance = -2500.0F; }, false, false,
       false, true, true},
      {"TTL block without interferometer distance",
       [](RawData& r) { r.ttl.has_laser_distance = false; }, false, false, false, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto b = Build(c, state);
    RawData raw = good;
    k.change(raw);
    const CompensatedData out = Compensated(*b->compensation, raw);
    EXPECT_EQ(out.tracker.distance_not_valid, k.distance_invalid);
    EXPECT_EQ(out.tracker.not_tracking, k.position_invalid);
    EXPECT_EQ(out.tracker.optical_reference_active, k.raw_status);
    EXPECT_EQ(out.tracker.x != 0.0F, k.converted);
    EXPECT_EQ(out.ttl.point_not_valid, k.ttl_point_invalid);
    for (const float v : {out.tracker.az, out.tracker.el, out.tracker.adm_distance,
                          out.tracker.laser_distance, out.tracker.x, out.tracker.y, out.tracker.z,
                          out.ttl.adm_distance, out.ttl.laser_distance, out.ttl.x}) {
      EXPECT_TRUE(std::isfinite(v));
    }
    // Only the status byte's beam break calls for a new interferometer reference.
    EXPECT_EQ(b->compensation->IsIfmResetNeeded(), (raw.tracker.system_status & 0x02) == 0);
  }
}

// A reading the ADM cannot give (not a number) in the middle of good samples spoils that one
// sample's distance: no interferometer restart goes to the tracker, and the next sample is valid.
TEST(VeyraSensorCompensationTest, SingleBadAdmReadingStartsNoReset) {
  const SyntheticCalibration c = tovik::tools::NeutralCalibration();
  TrackerState state;
  state.reset_distance = 2000.0;
  auto b = Build(c, state);
  const RawData good = tovik::tools::VeyraSample(c, state, Target(300.0, 4000.0, 500.0), true);
  for (const float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    RawData spoilt = good;
    spoilt.tracker.adm_distance = bad;
    const CompensatedData out = Compensated(*b->compensation, spoilt);
    EXPECT_TRUE(out.tracker.distance_not_valid);
    EXPECT_FALSE(b->compensation->IsAdmIfmResetActive());
    EXPECT_FALSE(b->compensation->IsIfmResetNeeded());
    for (int i = 0; i < 5; ++i) {
      const CompensatedData next = Compensated(*b->compensation, good);
      EXPECT_FALSE(next.tracker.distance_not_valid) << i;
      EXPECT_FALSE(next.tracker.not_tracking) << i;
    }
  }
  EXPECT_TRUE(b->recorder.init_distances.empty());
  EXPECT_EQ(b->recorder.laser_resets, 0);
}

// Before the first home the reset distance is 0: the laser distance is the raw reading and every
// sample is position-invalid; TrackIdle near a birdbath starts no reset, away from them it does.
TEST(VeyraSensorCompensationTest, BeforeHomeAndNearBirdbaths) {
  const SyntheticCalibration c = tovik::tools::NeutralCalibration();
  auto b = Build(c, {}, false);
  RawData raw = tovik::tools::VeyraSample(c, {}, Target(0.0, 3000.0, 0.0));
  CompensatedData out = Compensated(*b->compensation, raw);
  EXPECT_NEAR(out.tracker.laser_distance, 3000.0, 1e-3);
  EXPECT_TRUE(out.tracker.not_tracking);

  RawData near = raw;
  near.tracker.operation_mode = TrackerOperationMode::TrackIdle;
  near.tracker.az_angle = static_cast<float>(c.birdbaths[1][0] + 0.5);
  near.tracker.el_angle = static_cast<float>(c.birdbaths[1][1] - 0.5);
  Compensated(*b->compensation, near);
  EXPECT_FALSE(b->compensation->IsAdmIfmResetActive());
  RawData away = near;
  away.tracker.el_angle = static_cast<float>(c.birdbaths[1][1] + 1.0);  // not strictly inside
  Compensated(*b->compensation, away);
  EXPECT_TRUE(b->compensation->IsAdmIfmResetActive());
}

// A full reset: the beam is lost away from the birdbaths, the IFM is restarted at the ADM
// distance, and a window of 300 steady samples ends the reset; its result (the ADM distance less
// the IFM - ADM difference, here constant) and that sample's weather become the reference.
TEST(VeyraSensorCompensationTest, FullResetIsAdopted) {
  const SyntheticCalibration c = tovik::tools::NeutralCalibration();
  TrackerState state;
  state.reset_distance = 1000.0;
  auto b = Build(c, state);
  const float adm = 5000.0F;
  const float bias = 0.004F;
  RawData sample = tovik::tools::VeyraSample(c, state, Target(0.0, adm, 0.0));
  sample.weather = Weather(23.0F);
  RawData lost = sample;
  lost.tracker.system_status = 0x04;
  Compensated(*b->compensation, lost);
  EXPECT_TRUE(b->compensation->IsAdmIfmResetActive());
  EXPECT_TRUE(b->recorder.init_distances.empty());  // the losing sample is not usable

  // First usable sample: the IFM restarts at the ADM distance.
  RawData usable = sample;
  Compensated(*b->compensation, usable);
  ASSERT_EQ(b->recorder.init_distances.size(), 1U);
  EXPECT_NEAR(b->recorder.init_distances[0], adm, 1e-3);
  EXPECT_EQ(b->recorder.laser_resets, 1);
  float reference = 0.0F;
  WeatherStationData weather;
  b->compensation->GetIfmReference(reference, weather);
  EXPECT_NEAR(reference, adm, 1e-3);
  // Measured in this sample's air, which is not the home's: the reference weather follows.
  EXPECT_EQ(weather.temperature, 23.0F);

  // The IFM now reads the reset distance plus its own reading: a constant bias over the ADM.
  usable.tracker.laser_distance = bias;
  CompensatedData out;
  for (int i = 0; i < AdmIfmReset::kWindowSize; ++i) {
    EXPECT_TRUE(b->compensation->IsAdmIfmResetActive()) << i;
    out = Compensated(*b->compensation, usable);
  }
  EXPECT_FALSE(b->compensation->IsAdmIfmResetActive());
  EXPECT_FALSE(b->compensation->IsIfmResetNeeded());
  b->compensation->GetIfmReference(reference, weather);
  // All differences equal: their plain mean is the offset (not 0).
  EXPECT_NEAR(reference, adm - bias, 2e-4);
  EXPECT_EQ(weather.temperature, 23.0F);
  out = Compensated(*b->compensation, usable);
  EXPECT_FALSE(out.tracker.not_tracking);
  EXPECT_NEAR(out.tracker.laser_distance, adm, 1e-3);
}

// Reaching a birdbath during a reset cancels it; a window whose difference drifts fails, and
// with the IFM steady within the tolerance the reset distance still moves (partial reset).
TEST(VeyraSensorCompensationTest, BirdbathCancelAndPartialReset) {
  const SyntheticCalibration c = tovik::tools::NeutralCalibration();
  TrackerState state;
  state.reset_distance = 1000.0;
  {
    auto b = Build(c, state);
    RawData lost = tovik::tools::VeyraSample(c, state, Target(0.0, 5000.0, 0.0));
    lost.tracker.system_status = 0x04;
    Compensated(*b->compensation, lost);
    ASSERT_TRUE(b->compensation->IsAdmIfmResetActive());
    RawData at_birdbath = lost;
    at_birdbath.tracker.system_status = 0x06;
    at_birdbath.tracker.az_angle = static_cast<float>(c.birdbaths[0][0]);
    at_birdbath.tracker.el_angle = static_cast<float>(c.birdbaths[0][1]);
    Compensated(*b->compensation, at_birdbath);
    EXPECT_FALSE(b->compensation->IsAdmIfmResetActive());
    EXPECT_TRUE(b->recorder.init_distances.empty());
  }
  {
    auto b = Build(c, state);
    RawData sample = tovik::tools::VeyraSample(c, state, Target(0.0, 5000.0, 0.0));
    RawData lost = sample;
    lost.tracker.system_status = 0x04;
    Compensated(*b->compensation, lost);
    Compensated(*b->compensation, sample);  // restart at 5000
    ASSERT_EQ(b->recorder.init_distances.size(), 1U);
    // IFM steady at 5000; the ADM drifts by 0.06 over the window: moving averages spread more
    // than the tolerance (0.022), the IFM range (0) is below it.
    sample.tracker.laser_distance = 0.0F;
    for (int i = 0; i < AdmIfmReset::kWindowSize; ++i) {
      sample.tracker.adm_distance = 5000.0F + 0.0002F * static_cast<float>(i);
      Compensated(*b->compensation, sample);
    }
    EXPECT_TRUE(b->compensation->IsAdmIfmResetActive());
    EXPECT_TRUE(b->compensation->IsIfmResetNeeded());
    float reference = 0.0F;
    WeatherStationData weather;
    b->compensation->GetIfmReference(reference, weather);
    // Differences IFM[i] - ADM[i + 8] run from -0.0016 to -0.06: their robust mean is about
    // -0.031, so the reset distance moves up by it.
    EXPECT_NEAR(reference, 5000.031F, 3e-3);
    EXPECT_EQ(b->recorder.init_distances.size(), 1U);  // no new restart
  }
}

// An attempt is abandoned at an ADM laser intensity of exactly 0.15 V and an ADM distance of
// exactly 100.0: nothing is restarted; just above both, the IFM restarts.
TEST(VeyraSensorCompensationTest, ResetAbortsAtItsLimits) {
  const SyntheticCalibration c = tovik::tools::NeutralCalibration();
  auto b = Build(c);
  AdmIfmReset reset(*b->compensation, nullptr);
  bool needed = false;
  const TrackerOperationMode track = TrackerOperationMode::Track;
  struct Case {
    float adm;
    float intensity;
    bool restarts;
  };
  for (const Case k : {Case{5000.0F, 0.15F, false}, Case{100.0F, 1.0F, false},
                       Case{std::numeric_limits<float>::quiet_NaN(), 1.0F, false},
                       Case{5000.0F, std::numeric_limits<float>::quiet_NaN(), false},
                       Case{100.01F, 0.1501F, true}}) {
    b->recorder.init_distances.clear();
    reset.Start();
    reset.Reset(k.adm, k.adm, k.intensity, false, track, needed);
    EXPECT_TRUE(needed);
    EXPECT_EQ(!b->recorder.init_distances.empty(), k.restarts) << k.adm << " " << k.intensity;
  }
}
