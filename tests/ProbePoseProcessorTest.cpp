// Tests of the wireless probe's pose processing and its estimator against the forward model of a
// probe of known geometry: settled static poses, a sweep across +-180 degrees of azimuth, the
// processing's edge cases as a table, and inputs that must not leave a trace.
#include "compensation/ProbePoseProcessor.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "params/ProbePrmFileReader.h"
#include "support/ProbeTruth.h"
#include "support/ScratchDirectory.h"

using namespace tovik::lt;
using nlohmann::json;
using tovik::testing_support::MakeProbeTruthPrm;
using tovik::testing_support::ProbeForward;
using tovik::testing_support::ProbeGeometry;
using tovik::testing_support::ProbePose;
using tovik::testing_support::ProbeSample;
using tovik::testing_support::ProbeTruthAngles;
using tovik::testing_support::PropertySeed;
using tovik::testing_support::RandomProbePose;
using tovik::testing_support::RotationDifference;

namespace {

constexpr double kPi = 3.14159265358979323846;
double Rad(double degrees) { return degrees * kPi / 180.0; }

ProbePrmParameters Parameters(const ProbeGeometry& g) {
  ProbePrmParameters p;
  EXPECT_EQ(ProbePrmFileReader::ParseProbePrm(MakeProbeTruthPrm(g).dump(), g.serial, p),
            ErrorType::Success);
  return p;
}

std::unique_ptr<ProbePoseProcessor> Processor(const ProbePrmParameters& p) {
  std::unique_ptr<ProbePoseProcessor> processor;
  EXPECT_EQ(ProbePoseProcessor::Create(p, processor), ErrorType::Success);
  return processor;
}

Eigen::Matrix3d Rotation(const CompensatedProbeData& out) {
  Eigen::Matrix3d r;
  for (int i = 0; i < 9; ++i) r(i / 3, i % 3) = out.rotation[i];
  return r;
}

Eigen::Vector3d Position(const CompensatedProbeData& out) {
  return Eigen::Vector3d(out.position[0], out.position[1], out.position[2]);
}

bool AllFinite(const CompensatedProbeData& out) {
  const float* values[] = {out.levels, out.angles, out.rotation, out.position};
  const int counts[] = {3, 3, 9, 3};
  for (int b = 0; b < 4; ++b)
    for (int i = 0; i < counts[b]; ++i)
      if (!std::isfinite(values[b][i])) return false;
  return std::isfinite(out.corrected_pitch) && std::isfinite(out.corrected_yaw) &&
         std::isfinite(out.signal);
}

bool IsNoPose(const CompensatedProbeData& out) {
  return !out.valid && Rotation(out).isIdentity(0.0) && Position(out).isZero(0.0);
}

class ProbePoseProcessorTest : public ::testing::Test {
 protected:
  void Run(ProbePoseProcessor& processor, const ProbeSample& s, CompensatedProbeData& out) {
    processor.Process(s.raw, s.ttl, WeatherStationData{}, out);
  }
  ProbeGeometry geometry_;
  ProbePrmParameters parameters_ = Parameters(geometry_);
};

}  // namespace

// The generator's file goes through the reader from disk and builds a processor.
TEST_F(ProbePoseProcessorTest, GeneratedFileIsReadAndUsable) {
  tovik::testing::ScratchDirectory folder("probe");
  ASSERT_TRUE(tovik::testing_support::WriteProbeTruthPrm(geometry_, folder.Path().string()));
  ProbePrmFileReader reader;
  ASSERT_EQ(reader.ReadPrmFile(
                (folder.Path() / (std::to_string(geometry_.serial) + "-Lumo.prm")).string(),
                geometry_.serial),
            ErrorType::Success);
  std::unique_ptr<ProbePoseProcessor> processor;
  EXPECT_EQ(ProbePoseProcessor::Create(*reader.GetParameters(), processor), ErrorType::Success);
  EXPECT_EQ(processor->Settings().average_window, 25);
  EXPECT_EQ(processor->Settings().adm_degree, 2);
}

// Once settled, a probe at rest anywhere from 1 to 20 m reads its pose within 0.01 degrees and its
// reference point within 0.05 mm, in every sample.
TEST_F(ProbePoseProcessorTest, SettledStaticPosesMatchTheTruth) {
  const unsigned seed = PropertySeed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int pose_index = 0; pose_index < 25; ++pose_index) {
    const ProbePose pose = RandomProbePose(rng);
    auto processor = Processor(parameters_);
    const Eigen::Vector3d truth_angles = ProbeTruthAngles(pose.rotation);
    CompensatedProbeData out;
    for (std::uint32_t n = 1; n <= 130; ++n) {
      const ProbeSample s = ProbeForward(geometry_, pose, 1000 + n);
      ASSERT_TRUE(s.levels_in_range);
      Run(*processor, s, out);
      ASSERT_TRUE(AllFinite(out));
      if (n < 100) continue;
      ASSERT_TRUE(out.valid) << "pose " << pose_index << " sample " << n;
      ASSERT_LT(RotationDifference(Rotation(out), pose.rotation), 0.01)
          << "pose " << pose_index << " sample " << n;
      ASSERT_LT((Position(out) - pose.reference).norm(), 0.05)
          << "pose " << pose_index << " sample " << n << " range " << pose.reference.norm();
      for (int i = 0; i < 3; ++i) ASSERT_NEAR(out.angles[i], truth_angles(i), 0.01) << i;
      ASSERT_NEAR(out.corrected_yaw, s.yaw, 1e-3);
      ASSERT_NEAR(out.corrected_pitch, s.pitch, 1e-3);
    }
    EXPECT_EQ(processor->EstimateCount(), 130u);
  }
}

// The tracker walks half round the probe's station across +-180 degrees of azimuth while the probe
// turns with it: the pose follows, late by the filters' delay, and never jumps.
TEST_F(ProbePoseProcessorTest, SlowSweepAcrossHalfTurnFollowsWithoutJumps) {
  auto processor = Processor(parameters_);
  CompensatedProbeData out;
  Eigen::Matrix3d previous = Eigen::Matrix3d::Identity();
  bool have_previous = false;
  constexpr int kSteps = 3600;
  for (int n = 0; n < kSteps; ++n) {
    const double az = 100.0 + 180.0 * n / kSteps;
    const double el = 5.0;
    const Eigen::Vector3d w(-std::sin(Rad(az)) * std::cos(Rad(el)),
                            std::cos(Rad(az)) * std::cos(Rad(el)), std::sin(Rad(el)));
    ProbePose pose;
    pose.rotation = (Eigen::AngleAxisd(Rad(az + 95.0), Eigen::Vector3d::UnitZ()) *
                     Eigen::AngleAxisd(Rad(4.0), Eigen::Vector3d::UnitX()) *
                     Eigen::AngleAxisd(Rad(-3.0), Eigen::Vector3d::UnitY()))
                        .toRotationMatrix();
    pose.reference = 3000.0 * w;
    Run(*processor, ProbeForward(geometry_, pose, static_cast<std::uint32_t>(n + 1)), out);
    ASSERT_TRUE(AllFinite(out));
    if (n < 100) continue;
    ASSERT_TRUE(out.valid) << n;
    // 0.05 degrees per sample; the filters lag by a few tens of samples.
    ASSERT_LT(RotationDifference(Rotation(out), pose.rotation), 3.0) << n;
    ASSERT_LT((Position(out) - pose.reference).norm(), 200.0) << n;
    if (have_previous) {
      ASSERT_LT(RotationDifference(Rotation(out), previous), 0.2) << n;
    }
    previous = Rotation(out);
    have_previous = true;
  }
}

// Samples without a pose end cleanly (never a NaN) and good samples recover afterwards.
TEST_F(ProbePoseProcessorTest, DegenerateSamplesEndCleanlyAndGoodOnesRecover) {
  std::mt19937 rng(5);
  const ProbePose pose = RandomProbePose(rng);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    void (*spoil)(ProbeSample&, float nan);
  };
  const Case cases[] = {
      {"NaN beam angles", [](ProbeSample& s, float n) { s.raw.floats[0] = n; }},
      {"infinite pitch", [](ProbeSample& s, float) { s.raw.floats[1] = INFINITY; }},
      {"NaN tracker point", [](ProbeSample& s, float n) { s.ttl.x = n; }},
      {"NaN azimuth", [](ProbeSample& s, float n) { s.ttl.az = n; }},
      {"zenith sight", [](ProbeSample& s, float) { s.ttl.el = 90.0f; }},
      {"levels out of range",
       [](ProbeSample& s, float) {
         for (auto& w : s.raw.words) w = 32767;
       }},
      {"inconsistent levels",
       [](ProbeSample& s, float) {
         s.raw.words[0] = 20000;
         s.raw.words[1] = -20000;
       }},
      {"zero accelerometer",
       [](ProbeSample& s, float) {
         for (int i = 4; i < 7; ++i) s.raw.array_a[i] = 0;
       }},
      {"signal 400", [](ProbeSample& s, float) { s.raw.array_a[0] = 400; }},
      {"beam on the probe axis",
       [](ProbeSample& s, float) {
         s.raw.floats[0] = -0.04950f;  // calibrated yaw and pitch about 0
         s.raw.floats[1] = 0.0f;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto processor = Processor(parameters_);
    CompensatedProbeData out;
    std::uint32_t heartbeat = 1;
    for (int n = 0; n < 40; ++n) Run(*processor, ProbeForward(geometry_, pose, heartbeat++), out);
    for (int n = 0; n < 60; ++n) {
      ProbeSample s = ProbeForward(geometry_, pose, heartbeat++);
      c.spoil(s, nan);
      Run(*processor, s, out);
      ASSERT_TRUE(AllFinite(out)) << n;
      if (!out.valid) {
        ASSERT_TRUE(Rotation(out).isIdentity(0.0) && Position(out).isZero(0.0));
      }
    }
    for (int n = 0; n < 150; ++n) Run(*processor, ProbeForward(geometry_, pose, heartbeat++), out);
    ASSERT_TRUE(out.valid);
    EXPECT_LT(RotationDifference(Rotation(out), pose.rotation), 0.01);
    EXPECT_LT((Position(out) - pose.reference).norm(), 0.05);
  }
}

// Part of the processing's cases: the signal threshold, repeats, the angle range.
TEST_F(ProbePoseProcessorTest, ValidityRepeatsAndRange) {
  std::mt19937 rng(9);
  const ProbePose pose = RandomProbePose(rng);
  auto processor = Processor(parameters_);
  CompensatedProbeData out;
  ProbeSample s = ProbeForward(geometry_, pose, 1, 401);
  Run(*processor, s, out);
  EXPECT_TRUE(out.valid);  // the first estimate already gives a (not yet settled) pose
  for (std::uint32_t n = 2; n < 60; ++n) Run(*processor, ProbeForward(geometry_, pose, n), out);
  const CompensatedProbeData settled = out;
  ASSERT_TRUE(settled.valid);
  const std::uint32_t count = processor->EstimateCount();

  // The same heartbeat again, and a distance of 0: the pose is repeated, no estimate taken.
  Run(*processor, ProbeForward(geometry_, pose, 59), out);
  EXPECT_EQ(processor->EstimateCount(), count);
  EXPECT_TRUE(out.valid);
  EXPECT_EQ(Rotation(out), Rotation(settled));
  EXPECT_EQ(Position(out), Position(settled));
  s = ProbeForward(geometry_, pose, 60);
  s.ttl.adm_distance = 0.0f;
  Run(*processor, s, out);
  EXPECT_EQ(processor->EstimateCount(), count);
  EXPECT_EQ(Position(out), Position(settled));

  // Signal 400: not valid, corrected angles 0, identity, position 0, the previous angles.
  Run(*processor, ProbeForward(geometry_, pose, 61, 400), out);
  EXPECT_TRUE(IsNoPose(out));
  EXPECT_EQ(out.corrected_pitch, 0.0f);
  EXPECT_EQ(out.corrected_yaw, 0.0f);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out.angles[i], settled.angles[i]);
  EXPECT_EQ(out.signal, 400.0f);
  EXPECT_EQ(out.status, 2);
}

TEST_F(ProbePoseProcessorTest, OutsideTheAngleRangeHasNoPose) {
  // Neutral calibration: the raw angles are the corrected ones.
  ProbePrmParameters p = parameters_;
  p.curve_fitting = {{0.0, 1.0}, {0.0, 1.0}};
  p.correction_2d = {std::vector<double>(6, 0.0), std::vector<double>(6, 0.0)};
  p.yaw_spline_surface = {};
  p.pitch_spline_surface = {};
  auto processor = Processor(p);
  std::mt19937 rng(3);
  const ProbePose pose = RandomProbePose(rng);
  CompensatedProbeData out;
  for (std::uint32_t n = 1; n < 40; ++n) Run(*processor, ProbeForward(geometry_, pose, n), out);
  ProbeSample s = ProbeForward(geometry_, pose, 40);
  s.raw.floats[0] = 30.0f;  // radius 36.06 against the range 36
  s.raw.floats[1] = 20.0f;
  Run(*processor, s, out);
  EXPECT_TRUE(IsNoPose(out));
  EXPECT_EQ(out.angles[0], 0.0f);
  EXPECT_EQ(out.angles[1], 0.0f);
  EXPECT_EQ(out.angles[2], 0.0f);
  EXPECT_FLOAT_EQ(out.corrected_yaw, 30.0f);
  EXPECT_FLOAT_EQ(out.corrected_pitch, 20.0f);
}

// The beam angles' calibration and the level tables, worked by hand.
TEST_F(ProbePoseProcessorTest, AngleCalibrationAndLevelCases) {
  ProbePrmParameters p = parameters_;
  // Degree 1 curve fitting changes neither angle; the surfaces (0.02 and -0.015 inside +-45) and
  // the 2-D correction still apply.
  p.curve_fitting = {{7.0, 9.0}, {7.0, 9.0}};
  p.correction_2d = {{0.0, 0.0, 0.5, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0, 0.1, 0.0}};
  auto processor = Processor(p);
  float yaw = 0.0f;
  float pitch = 0.0f;
  processor->CorrectAngles(10.0f, -5.0f, yaw, pitch);
  EXPECT_NEAR(yaw, 10.0 - 0.02 + 0.5, 1e-5);
  EXPECT_NEAR(pitch, (-5.0 + 0.015) * 1.1, 1e-5);
  // Outside the surfaces' grid they contribute nothing.
  processor->CorrectAngles(50.0f, -5.0f, yaw, pitch);
  EXPECT_NEAR(yaw, 50.5, 1e-5);
  EXPECT_NEAR(pitch, -5.0 * 1.1, 1e-5);

  // Third order: y = v + e, p = w + d, then the delta second order.
  p.third_order_present = true;
  p.third_order_2d_correction = {{0, 0, 0, 0, 0, 0, 0, 0.1, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0.2}};
  p.delta_second_order_2d_correction = {0.01, 0, 0, 0, 0, 0, 0, 0.5};
  p.yaw_spline_surface = {};
  p.pitch_spline_surface = {};
  processor = Processor(p);
  processor->CorrectAngles(10.0f, -5.0f, yaw, pitch);
  const double y = 11.0, pp = -6.0;
  EXPECT_NEAR(yaw, y + 0.01 * y * y, 1e-4);
  EXPECT_NEAR(pitch, pp + 0.5 * y, 1e-4);

  // A level reading outside the table's raw range: reading / conversion factor.
  auto neutral = Processor(parameters_);
  RawProbeData raw;
  ProbeReadings readings;
  readings.levels[0] = 32700;  // table ends at 32000
  readings.levels[1] = -1000;
  readings.signal = 100;
  WriteProbeBlock(readings, raw);
  CompensatedProbeData out;
  neutral->Process(raw, CompensatedTtlData{}, WeatherStationData{}, out);
  EXPECT_NEAR(out.levels[0], 32700 / 1000.0, 1e-4);
  EXPECT_NEAR(out.levels[1], -1.0, 1e-5);
  EXPECT_EQ(out.signal, 100.0f);
  EXPECT_FALSE(out.valid);
}

// Parameters the processing cannot use refuse the set-up instead of failing per sample.
TEST_F(ProbePoseProcessorTest, UnusableParametersAreRefused) {
  struct Case {
    const char* name;
    void (*spoil)(ProbePrmParameters&);
  };
  const Case cases[] = {
      {"window 0", [](ProbePrmParameters& p) { p.rt_moving_average_window = 0; }},
      {"zero conversion factor",
       [](ProbePrmParameters& p) { p.level_calibrations[4].conversion_factor = 0.0f; }},
      {"descending level table",
       [](ProbePrmParameters& p) {
         p.level_calibrations[1].raw_bits = {5, 4, 3, 2, 1};
       }},
      {"short 2-D correction", [](ProbePrmParameters& p) { p.correction_2d[1].resize(5); }},
      {"third order with one row",
       [](ProbePrmParameters& p) {
         p.third_order_present = true;
         p.third_order_2d_correction = {std::vector<double>(9, 0.0)};
       }},
      {"surface rows not fitting the grid",
       [](ProbePrmParameters& p) { p.yaw_spline_surface.z.pop_back(); }},
      {"short level vectors", [](ProbePrmParameters& p) { p.level_vectors[5].resize(6); }},
      {"NaN gyro bias",
       [](ProbePrmParameters& p) { p.gyro_bias[1] = std::numeric_limits<double>::quiet_NaN(); }},
      {"empty angle range", [](ProbePrmParameters& p) { p.angle_range.clear(); }},
  };
  for (const Case& c : cases) {
    ProbePrmParameters p = parameters_;
    c.spoil(p);
    std::unique_ptr<ProbePoseProcessor> processor;
    EXPECT_EQ(ProbePoseProcessor::Create(p, processor), ErrorType::AccessoryPrmFileWrongFormat)
        << c.name;
    EXPECT_EQ(processor, nullptr) << c.name;
  }
}

// A probe calibrated without the third-order correction carries the key with an empty list: it is
// set up and corrects its angles as a file without the key.
TEST_F(ProbePoseProcessorTest, EmptyThirdOrderListIsNoThirdOrderCorrection) {
  json file = MakeProbeTruthPrm(geometry_);
  file["Third Order 2D Correction"] = json::array();
  ProbePrmParameters p;
  ASSERT_EQ(ProbePrmFileReader::ParseProbePrm(file.dump(), geometry_.serial, p),
            ErrorType::Success);
  EXPECT_FALSE(p.third_order_present);
  // A record that sets the flag by hand with no rows is taken the same way.
  p.third_order_present = true;
  auto empty = Processor(p);
  ASSERT_NE(empty, nullptr);
  p.third_order_present = false;
  auto without = Processor(p);
  float yaw[2] = {};
  float pitch[2] = {};
  empty->CorrectAngles(10.0f, -5.0f, yaw[0], pitch[0]);
  without->CorrectAngles(10.0f, -5.0f, yaw[1], pitch[1]);
  EXPECT_EQ(yaw[0], yaw[1]);
  EXPECT_EQ(pitch[0], pitch[1]);
}

// The moving-average window: the estimator keeps and averages that many samples, so a file may
// set it only up to the named bound; the file and the set-up both refuse a window outside.
struct WindowCase {
  const char* name;
  std::int64_t window;
  bool accepted;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class ProbeAverageWindow : public ProbePoseProcessorTest,
                           public ::testing::WithParamInterface<WindowCase> {};

TEST_P(ProbeAverageWindow, IsBoundedByFileAndSetUp) {
  const WindowCase& c = GetParam();
  const auto expected = c.accepted ? ErrorType::Success : ErrorType::AccessoryPrmFileWrongFormat;
  for (const char* key : {"RT Moving Average Window", "Moving Average Window"}) {
    json file = MakeProbeTruthPrm(geometry_);
    file[key] = c.window;
    ProbePrmFileReader reader;
    ASSERT_EQ(reader.ReadContent(file.dump()), ErrorType::Success);
    EXPECT_EQ(reader.Load(geometry_.serial), expected) << key;
    // A refused window says why.
    EXPECT_EQ(reader.Problem().find(std::to_string(c.window)) != std::string::npos, !c.accepted)
        << key << ": " << reader.Problem();
  }
  ProbePrmParameters p = parameters_;
  p.rt_moving_average_window = static_cast<std::int32_t>(c.window);
  std::unique_ptr<ProbePoseProcessor> processor;
  EXPECT_EQ(ProbePoseProcessor::Create(p, processor), expected);
  EXPECT_EQ(processor != nullptr, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, ProbeAverageWindow,
    ::testing::Values(
        WindowCase{"Zero", 0, false}, WindowCase{"One", 1, true},
        WindowCase{"Bound", ProbePrmFileReader::kMaxMovingAverageWindow, true},
        WindowCase{"BoundPlusOne", ProbePrmFileReader::kMaxMovingAverageWindow + 1, false},
        WindowCase{"IntMax", std::numeric_limits<std::int32_t>::max(), false},
        WindowCase{"AboveIntRange", std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1,
                   false},
        WindowCase{"BelowIntRange", std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1,
                   false}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// Every refusal of a probe file says what it refused.
TEST_F(ProbePoseProcessorTest, EveryRefusalNamesWhatItRefused) {
  struct Case {
    const char* name;
    void (*spoil)(json&);
    const char* named;  // a text the problem must hold
  };
  const Case cases[] = {
      {"member missing", [](json& f) { f.erase("Angle Range"); }, "\"Angle Range\""},
      {"member of another type", [](json& f) { f["Delta F3"] = "none"; }, "\"Delta F3\""},
      {"list too short",
       [](json& f) {
         f["Gyro Bias"] = {1.0, 2.0};
       },
       "\"Gyro Bias\""},
      {"level lists of unequal length",
       [](json& f) { f["Level3 Calibration"]["Angles"].push_back(1.0); }, "\"Level3 Calibration\""},
      {"window of another type", [](json& f) { f["Moving Average Window"] = "ten"; },
       "\"Moving Average Window\""},
      {"another probe's file",
       [](json& f) { f["System Info"] = f["System Info"].get<std::int32_t>() + 1; }, "probe"},
      {"not an object", [](json& f) { f = json::array(); }, "object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json file = MakeProbeTruthPrm(geometry_);
    c.spoil(file);
    ProbePrmFileReader reader;
    ASSERT_EQ(reader.ReadContent(file.dump()), ErrorType::Success);
    EXPECT_EQ(reader.Load(geometry_.serial), ErrorType::AccessoryPrmFileWrongFormat);
    EXPECT_NE(reader.Problem().find(c.named), std::string::npos) << reader.Problem();
  }
  ProbePrmFileReader reader;
  EXPECT_EQ(reader.ReadPrmFile(::testing::TempDir() + "no-such-probe.prm", geometry_.serial),
            ErrorType::AccessoryPrmFileNotFound);
  EXPECT_FALSE(reader.Problem().empty());
  ASSERT_EQ(reader.ReadContent(MakeProbeTruthPrm(geometry_).dump()), ErrorType::Success);
  EXPECT_EQ(reader.Load(geometry_.serial), ErrorType::Success);
  EXPECT_EQ(reader.Problem(), "");
}

// A non-finite measurement leaves no trace: an estimator that saw it answers exactly like one
// that did not.
TEST_F(ProbePoseProcessorTest, NonFiniteInputLeavesTheEstimatorUntouched) {
  ProbeEstimatorSettings settings;
  ASSERT_EQ(ProbeEstimatorSettings::FromParameters(parameters_, settings), ErrorType::Success);
  ProbePoseEstimator clean;
  ProbePoseEstimator spoiled;
  clean.SetAverageWindow(settings.average_window);
  spoiled.SetAverageWindow(settings.average_window);
  std::mt19937 rng(21);
  const ProbePose pose = RandomProbePose(rng);
  for (std::uint32_t n = 1; n <= 80; ++n) {
    ProbeSample s = ProbeForward(geometry_, pose, n);
    ProbeTrackerPoint point{n, s.ttl.x, s.ttl.y, s.ttl.z, s.ttl.az, s.ttl.el};
    ProbeMeasurement m;
    m.yaw = static_cast<float>(s.yaw);
    m.pitch = static_cast<float>(s.pitch);
    const ProbeReadings r = ReadProbeBlock(s.raw);
    for (int k = 0; k < 6; ++k)
      m.levels[k] = static_cast<float>(r.levels[k % 3] * geometry_.degrees_per_count);
    for (int i = 0; i < 3; ++i) {
      m.gyro[i] = r.gyro[i] / 131.0f;
      m.accelerometer[i] = r.accelerometer[i] / 16384.0f;
    }
    ProbePoseEstimate a;
    ProbePoseEstimate b;
    const bool got_a = clean.Update(point, m, settings, a);
    if (n % 7 == 0) {
      ProbeMeasurement bad = m;
      bad.levels[n % 6] = std::numeric_limits<float>::quiet_NaN();
      ProbePoseEstimate ignored;
      EXPECT_FALSE(spoiled.Update(point, bad, settings, ignored));
      ProbeTrackerPoint far = point;
      far.z = std::numeric_limits<float>::infinity();
      EXPECT_FALSE(spoiled.Update(far, m, settings, ignored));
    }
    const bool got_b = spoiled.Update(point, m, settings, b);
    ASSERT_EQ(got_a, got_b);
    ASSERT_EQ(a.rotation, b.rotation) << n;
    ASSERT_EQ(a.position, b.position) << n;
    ASSERT_EQ(clean.UpdateCount(), spoiled.UpdateCount());
  }
}

// With S = 25 the first 25 estimates carry their own position, the 26th the mean of those 25.
TEST_F(ProbePoseProcessorTest, PositionAverageStartsAfterTheWindow) {
  ProbeEstimatorSettings settings;
  ASSERT_EQ(ProbeEstimatorSettings::FromParameters(parameters_, settings), ErrorType::Success);
  ASSERT_EQ(settings.average_window, 25);
  ProbePoseEstimator estimator;
  estimator.SetAverageWindow(25);
  std::mt19937 rng(17);
  ProbePose pose = RandomProbePose(rng);
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (std::uint32_t n = 1; n <= 26; ++n) {
    pose.reference += Eigen::Vector3d(0.5, -0.3, 0.2);  // a probe moving slowly
    ProbeSample s = ProbeForward(geometry_, pose, n);
    ProbeTrackerPoint point{n, s.ttl.x, s.ttl.y, s.ttl.z, s.ttl.az, s.ttl.el};
    ProbeMeasurement m;
    m.yaw = static_cast<float>(s.yaw);
    m.pitch = static_cast<float>(s.pitch);
    const ProbeReadings r = ReadProbeBlock(s.raw);
    for (int k = 0; k < 6; ++k)
      m.levels[k] = static_cast<float>(r.levels[k % 3] * geometry_.degrees_per_count);
    for (int i = 0; i < 3; ++i) m.accelerometer[i] = r.accelerometer[i] / 16384.0f;
    ProbePoseEstimate e;
    ASSERT_TRUE(estimator.Update(point, m, settings, e));
    if (n <= 25) {
      sum += e.position;
    } else {
      EXPECT_LT((e.position - sum / 25.0).norm(), 1e-9);
    }
  }
}

// The estimator's input filter: the first 13 updates take the tracker's point as it comes, the
// 14th on the point of 7.25 updates before (0.75 of the 7th and 0.25 of the 8th before). Without
// an offset of the reference point from the tracked point (no "ADM Compensation") and before the
// position average starts, the estimate's position is the filtered point of the state it works
// on: its own, then that of 9 updates before, then that of 18 before. The 14th update's point
// (back by 6.25 updates from the 13th's) shows in the 32nd estimate.
TEST_F(ProbePoseProcessorTest, TrackedPointIsDelayedFromTheFourteenthUpdate) {
  ProbeEstimatorSettings settings;
  ASSERT_EQ(ProbeEstimatorSettings::FromParameters(parameters_, settings), ErrorType::Success);
  std::fill(settings.adm_row0.begin(), settings.adm_row0.end(), 0.0);
  std::fill(settings.adm_row1.begin(), settings.adm_row1.end(), 0.0);
  ProbePoseEstimator estimator;
  estimator.SetAverageWindow(40);  // no average before the filtered point shows
  std::mt19937 rng(23);
  ProbePose pose = RandomProbePose(rng);
  std::vector<Eigen::Vector3d> points(1);  // 1-based
  std::vector<Eigen::Vector3d> filtered(1);
  for (std::uint32_t n = 1; n <= 34; ++n) {
    pose.reference += Eigen::Vector3d(0.5, -0.3, 0.2);  // 7.25 updates make 3.6 mm along x
    ProbeSample s = ProbeForward(geometry_, pose, n);
    ProbeTrackerPoint point{n, s.ttl.x, s.ttl.y, s.ttl.z, s.ttl.az, s.ttl.el};
    points.emplace_back(point.x, point.y, point.z);
    ProbeMeasurement m;
    m.yaw = static_cast<float>(s.yaw);
    m.pitch = static_cast<float>(s.pitch);
    const ProbeReadings r = ReadProbeBlock(s.raw);
    for (int k = 0; k < 6; ++k)
      m.levels[k] = static_cast<float>(r.levels[k % 3] * geometry_.degrees_per_count);
    for (int i = 0; i < 3; ++i) m.accelerometer[i] = r.accelerometer[i] / 16384.0f;
    ProbePoseEstimate e;
    ASSERT_TRUE(estimator.Update(point, m, settings, e)) << n;
    // The point each update's filter gives: as it came up to the 13th, delayed from the 14th.
    filtered.push_back(n <= 13 ? points[n]
                               : Eigen::Vector3d(0.75 * points[n - 7] + 0.25 * points[n - 8]));
    // The estimate works on the state of 9 updates before once there is one (the first pass),
    // of 18 before once there is that (the second).
    const Eigen::Vector3d expected = n <= 9    ? filtered[n]
                                     : n <= 18 ? filtered[n - 9]
                                               : filtered[n - 18];
    EXPECT_LT((e.position - expected).norm(), 0.01)
        << "update " << n << ": " << e.position.transpose() << " against " << expected.transpose();
  }
}

// The accelerometer's direction picks the three levels. Levels set to 35 (weight 0) or beyond
// count for nothing, so an orientation is found exactly when the selection holds a good level.
TEST_F(ProbePoseProcessorTest, AccelerometerSelectsTheLevels) {
  ProbeEstimatorSettings settings;
  ASSERT_EQ(ProbeEstimatorSettings::FromParameters(parameters_, settings), ErrorType::Success);
  std::mt19937 rng(4);
  const ProbePose pose = RandomProbePose(rng);
  const ProbeSample s = ProbeForward(geometry_, pose, 1);
  const ProbeReadings r = ReadProbeBlock(s.raw);
  const std::array<std::array<float, 3>, 5> directions{{{0.5f, 0.5f, 0.7f},    // 1, 5, 6
                                                        {-0.5f, 0.5f, 0.7f},   // 1, 2, 3
                                                        {0.5f, -0.5f, 0.7f},   // 4, 5, 6
                                                        {-0.5f, -0.5f, 0.7f},  // 2, 3, 4
                                                        {0.0f, 0.0f, 0.0f}}};  // 2, 3, 4
  struct Case {
    std::array<bool, 6> bad;
    std::array<bool, 5> found;
  };
  const Case cases[] = {
      {{false, true, true, true, false, false}, {true, true, true, false, false}},
      {{true, true, true, false, false, false}, {true, false, true, true, true}},
      {{true, false, false, false, true, true}, {false, true, true, true, true}},
  };
  for (const Case& c : cases) {
    for (std::size_t d = 0; d < directions.size(); ++d) {
      ProbePoseEstimator estimator;
      ProbeTrackerPoint point{1, s.ttl.x, s.ttl.y, s.ttl.z, s.ttl.az, s.ttl.el};
      ProbeMeasurement m;
      m.yaw = static_cast<float>(s.yaw);
      m.pitch = static_cast<float>(s.pitch);
      for (int k = 0; k < 6; ++k) {
        m.levels[k] = c.bad[k] ? (k % 2 == 0 ? 35.0f : -40.0f)
                               : static_cast<float>(r.levels[k % 3] * geometry_.degrees_per_count);
      }
      m.accelerometer = directions[d];
      ProbePoseEstimate e;
      EXPECT_EQ(estimator.Update(point, m, settings, e), c.found[d])
          << "direction " << d << ", first bad level "
          << (c.bad[0]   ? 1
              : c.bad[1] ? 2
                         : 4);
    }
  }
}
