// Tests of the check tasks: levelling matrix, face arithmetic, spiral search, virtual level and the
// two-face checks on both links.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "link/LegacyPacket.h"
#include "device/TaskManager.h"
#include "legacy_tracker_sim/LegacyTrackerSim.h"
#include "support/DeviceFixture.h"
#include "support/TaskEngineWiring.h"
#include "support/WaitUntil.h"

namespace tovik::testing {
namespace {

using lt::ErrorType;
using lt::TaskManager;
using lt::TaskMode;
namespace ltc = LaserTrackerCommunication;

// --- arithmetic ---

struct BacksightCase {
  float az, el, back_az, back_el;
};

TEST(CheckArithmetic, BacksightDirectionTurnsHalfRoundAndMirrorsElevation) {
  const BacksightCase cases[] = {
      {170.0f, 30.0f, -10.0f, 150.0f}, {-170.0f, 30.0f, 10.0f, 150.0f},
      {0.0f, 20.0f, 180.0f, 160.0f},   {-180.0f, -5.0f, 0.0f, 185.0f},
      {180.0f, 90.0f, 0.0f, 90.0f},    {-90.0f, 0.0f, 90.0f, 180.0f},
      {540.0f, 10.0f, 0.0f, 170.0f},  // a start outside one turn still lands in [-180, 180]
  };
  for (const auto& c : cases) {
    float az = 0.0f;
    float el = 0.0f;
    TaskManager::BacksightDirection(c.az, c.el, az, el);
    EXPECT_NEAR(az, c.back_az, 1e-4) << c.az;
    EXPECT_NEAR(el, c.back_el, 1e-4) << c.el;
  }
  float az = 0.0f;
  float el = 0.0f;
  TaskManager::BacksightDirection(1e30f, 0.0f, az, el);  // ends, in range
  EXPECT_LE(std::fabs(az), 180.0f);
}

struct FacesCase {
  float front_az, front_el, back_az, back_el;
  bool passed;
};

TEST(CheckArithmetic, FacesPassOnlyBelowThreeThousandthsOnBothAxes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const FacesCase cases[] = {
      {10.002f, 20.001f, 10.0f, 20.0f, true},  // 0.002 and 0.001
      {0.0f, 0.0f, 0.003f, 0.0f, false},       // exactly 0.003 on azimuth
      {0.0f, 0.003f, 0.0f, 0.0f, false},       // exactly 0.003 on elevation
      {-5.0f, 45.0f, -5.0f, 45.0f, true},
      {179.999f, 10.0f, -179.999f, 10.0f, true},  // across the seam: 0.002 apart
      {90.0f, 10.0f, -90.0f, 10.0f, false},
      {nan, 10.0f, 0.0f, 10.0f, false},
  };
  for (const auto& c : cases) {
    lt::DrelMeasurement pair;
    pair.frontsight_az = c.front_az;
    pair.frontsight_el = c.front_el;
    pair.backsight_az = c.back_az;
    pair.backsight_el = c.back_el;
    float az_difference = -1.0f;
    float el_difference = -1.0f;
    EXPECT_EQ(TaskManager::CompareFaces(pair, az_difference, el_difference), c.passed)
        << c.front_az << " " << c.front_el << " / " << c.back_az << " " << c.back_el;
    if (!std::isnan(c.front_az)) {
      EXPECT_GE(az_difference, 0.0f);
      EXPECT_LE(az_difference, 180.0f);
      EXPECT_GE(el_difference, 0.0f);
    }
  }
}

TEST(CheckArithmetic, EqualLevelAveragesGiveTheIdentity) {
  for (float level : {0.0f, 12.5f, -40.0f, 3600.0f}) {
    const float averages[4] = {level, level, level, level};
    float m[9];
    TaskManager::ComputeVirtualLevelMatrix(averages, m);
    for (int i = 0; i < 9; ++i)
      EXPECT_FLOAT_EQ(m[i], i % 4 == 0 ? 1.0f : 0.0f) << level << " " << i;
  }
}

TEST(CheckArithmetic, LevelMatrixOfOneTiltedAzimuth) {
  // 36 arc-seconds at azimuth 0: mean 9, so u0 = -9 and u1 = 27 arc-seconds.
  const float averages[4] = {0.0f, 36.0f, 0.0f, 0.0f};
  float m[9];
  TaskManager::ComputeVirtualLevelMatrix(averages, m);
  const double arcsec = 3.14159265358979323846 / 180.0 / 3600.0;
  const double u0 = -9.0 * arcsec;
  const double u1 = 27.0 * arcsec;
  const double theta =
      std::atan2(std::sin(u0), std::cos(std::asin(std::hypot(std::sin(u1), std::sin(u0)))));
  const double a[3][3] = {
      {1, 0, 0}, {0, std::cos(theta), std::sin(theta)}, {0, -std::sin(theta), std::cos(theta)}};
  const double b[3][3] = {
      {std::cos(u1), 0, -std::sin(u1)}, {0, 1, 0}, {std::sin(u1), 0, std::cos(u1)}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double expected = 0.0;
      for (int k = 0; k < 3; ++k) expected += a[r][k] * b[k][c];
      // Single-precision steps: about one float step near 1.
      EXPECT_NEAR(m[r * 3 + c], expected, 2e-7) << r << "," << c;
    }
  }
  // Row-major: the turn about the second axis shows in the first row's third entry.
  EXPECT_NEAR(m[2], -std::sin(u1), 1e-9);
  EXPECT_NEAR(m[7], -std::sin(theta), 1e-9);
  EXPECT_NEAR(m[2], -27.0 * arcsec, 1e-10);  // u1, not the 36 arc-seconds read
  EXPECT_LT(theta, 0.0);
}

// --- protobuf link, through the device ---

class ProtobufChecks : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    StartSimulator(100);
    // 2000 samples before each face measurement and 2000 in it: a fast stream keeps this short.
    simulator_->SetStreamRate(2000.0);
    simulator_->UpdateState([](sim::TrackerState& s) {
      s.drel = {1.5f, -2.0f, 3.25f, 0.5f, 0.25f, -0.125f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f};
      s.distance = 2500.0f;
      // Tracking the reflector, which sits where the beam points in either face.
      s.op_mode = ltc::Tracking;
      s.tracking = true;
      s.lock_on_after_point = true;
    });
    ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  }

  std::array<float, 12> SavedDrel() const {
    return {1.5f, -2.0f, 3.25f, 0.5f, 0.25f, -0.125f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f};
  }

  // The Drel set one write gave the tracker, in wire field order.
  static std::array<float, 12> DrelValues(const ltc::BasicCommands& request) {
    const auto& p = request.drel_parameters();
    const auto* reflection = p.GetReflection();
    std::array<float, 12> values{};
    for (int i = 0; i < 12; ++i) {
      values[i] = reflection->GetFloat(
          p, ltc::DrelCalibrationParameters::descriptor()->FindFieldByNumber(i + 1));
    }
    return values;
  }

  // The Drel sets the tracker was given, in order.
  std::vector<std::array<float, 12>> DrelWrites() const {
    std::vector<std::array<float, 12>> writes;
    for (const auto& request : simulator_->RequestsFor(ltc::SetDrelCalibrationParameters)) {
      writes.push_back(DrelValues(request));
    }
    return writes;
  }

  void ExpectNotPassed() {
    float az = 0.0f;
    float el = 0.0f;
    bool passed = true;
    ASSERT_EQ(Device().GetFrontsightBacksightResults(az, el, passed), ErrorType::Success);
    EXPECT_FALSE(passed);
  }
};

struct ProcedureCase {
  const char* name;
  TaskMode mode;
  ltc::MethodId method;
  std::function<ErrorType(lt::LaserTrackerDevice&)> assign;
  std::int32_t failure_wire_code;  // a notification error of the firmware
  ErrorType failure;
};

void PrintTo(const ProcedureCase& c, std::ostream* os) { *os << c.name; }

const ProcedureCase kProcedureCases[] = {
    {"VirtualLevel", TaskMode::VirtualLevel, ltc::VirtualLevel,
     [](auto& d) { return d.PerformVirtualLevel(); }, 20, ErrorType::MeasurementNotValid},
    {"SpiralSearch", TaskMode::SpiralSearch, ltc::SpiralSearch,
     [](auto& d) { return d.SpiralSearch(2000.0f, 50.0f, 5000u); }, 42,
     ErrorType::RadiusLimitReached},
};

class FirmwareProcedure : public ProtobufChecks,
                          public ::testing::WithParamInterface<ProcedureCase> {};

TEST_P(FirmwareProcedure, SucceedsFailsWithTheFirmwareCodeAndAborts) {
  const auto& c = GetParam();
  simulator_->ClearRequests();
  ASSERT_EQ(AssignWhenIdle([&] { return c.assign(Device()); }), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(c.mode), ErrorType::Success);
  ASSERT_EQ(simulator_->RequestsFor(c.method).size(), 1u);
  if (c.mode == TaskMode::SpiralSearch) {
    const auto request = simulator_->RequestsFor(c.method).front();
    ASSERT_EQ(request.parameter_float_size(), 3);
    EXPECT_EQ(request.parameter_float(0), 2000.0f);
    EXPECT_EQ(request.parameter_float(1), 50.0f);
    EXPECT_EQ(request.parameter_float(2), 5000.0f);
    EXPECT_EQ(simulator_->State().op_mode, ltc::Tracking);
  }

  sim::MethodBehaviour failing;
  failing.notification_error = c.failure_wire_code;
  failing.once = true;
  simulator_->SetBehaviour(c.method, failing);
  ASSERT_EQ(AssignWhenIdle([&] { return c.assign(Device()); }), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(c.mode), c.failure);

  sim::MethodBehaviour withhold;
  withhold.withhold_notification = true;
  simulator_->SetBehaviour(c.method, withhold);
  simulator_->ClearRequests();
  ASSERT_EQ(AssignWhenIdle([&] { return c.assign(Device()); }), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return !simulator_->RequestsFor(c.method).empty(); }));
  EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(c.mode), ErrorType::TaskAborted);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, FirmwareProcedure, ::testing::ValuesIn(kProcedureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A spiral search given the longest time limit the device admits (120 s), on the link's own
// exchange limits (a notification is usually awaited 80 s) and through the task engine: a tracker
// that reports at 100 s ends the task with its result and nothing aborted; one that never reports
// ends it TimedoutNotificationNotReceived once the limit and the report margin have passed, with
// the search stopped. These cases wait out the real times.
struct LongSearchCase {
  const char* name;
  std::optional<std::chrono::milliseconds> report;  // when the tracker reports; none: never
  ErrorType result;
};

void PrintTo(const LongSearchCase& c, std::ostream* os) { *os << c.name; }

const LongSearchCase kLongSearchCases[] = {
    {"ReportedAtOneHundredSeconds", std::chrono::seconds(100), ErrorType::Success},
    {"NeverReported", std::nullopt, ErrorType::TimedoutNotificationNotReceived},
};

class LongSpiralSearch : public DeviceFixture,
                         public ::testing::WithParamInterface<LongSearchCase> {};

TEST_P(LongSpiralSearch, IsAwaitedForItsWholeTimeLimit) {
  const auto& c = GetParam();
  constexpr std::uint32_t kTimeLimitMs = 120000;
  constexpr auto kWait = std::chrono::milliseconds(kTimeLimitMs) +
                         lt::HardwareCommunication::kSpiralSearchReportMargin;
  static_assert(lt::HardwareCommunication::kLongestSpiralSearch.count() == kTimeLimitMs);
  StartSimulator(100);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  sim::MethodBehaviour search;
  if (c.report) {
    search.notification_delay = *c.report;
  } else {
    search.withhold_notification = true;
  }
  simulator_->SetBehaviour(ltc::SpiralSearch, search);
  simulator_->ClearRequests();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(AssignWhenIdle([&] { return Device().SpiralSearch(2000.0f, 50.0f, kTimeLimitMs); }),
            ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(TaskMode::SpiralSearch, kWait + std::chrono::seconds(30)), c.result);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  RecordProperty("took_ms", static_cast<int>(took.count()));
  ASSERT_EQ(simulator_->RequestsFor(ltc::SpiralSearch).size(), 1u);
  if (c.report) {
    EXPECT_GE(took.count(), c.report->count());
    EXPECT_LT(took.count(), (*c.report + std::chrono::seconds(5)).count());
    EXPECT_TRUE(simulator_->RequestsFor(ltc::AbortProcedure).empty());
  } else {
    EXPECT_GE(took.count(), kWait.count());
    EXPECT_LT(took.count(), (kWait + std::chrono::seconds(5)).count());
    EXPECT_TRUE(
        WaitUntil([&] { return simulator_->RequestsFor(ltc::AbortProcedure).size() == 1u; }));
  }
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, LongSpiralSearch, ::testing::ValuesIn(kLongSearchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- two-face checks on the protobuf link ---

std::array<float, 5> FloatsOf(const ltc::BasicCommands& request) {
  std::array<float, 5> floats{};
  for (int i = 0; i < request.parameter_float_size() && i < 5; ++i)
    floats[i] = request.parameter_float(i);
  return floats;
}

TEST_F(ProtobufChecks, FrontsightBacksightMeasuresBothFacesTurnsBackAndPassesOnlyForAWholePair) {
  ExpectNotPassed();  // before any check
  simulator_->ClearRequests();
  ASSERT_EQ(AssignWhenIdle([&] { return Device().PerformFrontsightBacksightCheck(); }),
            ErrorType::Success);
  ASSERT_EQ(results_.ErrorOf(TaskMode::FrontsightBacksightVerification, std::chrono::seconds(60)),
            ErrorType::Success);

  // Back sight of (10, 20) is (-170, 160) near elevation 180; then back to the start near 1.
  const auto turns = simulator_->RequestsFor(ltc::PointToSpherical);
  ASSERT_EQ(turns.size(), 2u);
  const std::array<float, 5> back = {-170.0f, 160.0f, 2500.0f, -170.0f, 180.0f};
  const std::array<float, 5> front = {10.0f, 20.0f, 2500.0f, 10.0f, 1.0f};
  EXPECT_EQ(FloatsOf(turns[0]), back);
  EXPECT_EQ(FloatsOf(turns[1]), front);
  EXPECT_EQ(simulator_->State().az, 10.0f);
  EXPECT_EQ(simulator_->State().el, 20.0f);

  // Both faces in the front-sight representation.
  const lt::DrelMeasurement pair = Device().GetDrelMeasurementData();
  EXPECT_NEAR(pair.frontsight_az, 10.0f, 1e-3);
  EXPECT_NEAR(pair.frontsight_el, 20.0f, 1e-3);
  EXPECT_NEAR(pair.frontsight_distance, 2500.0f, 1e-2);
  EXPECT_NEAR(pair.backsight_az, 10.0f, 1e-3);
  EXPECT_NEAR(pair.backsight_el, 20.0f, 1e-3);
  EXPECT_NEAR(pair.backsight_distance, 2500.0f, 1e-2);
  float az = 1.0f;
  float el = 1.0f;
  bool passed = false;
  ASSERT_EQ(Device().GetFrontsightBacksightResults(az, el, passed), ErrorType::Success);
  EXPECT_TRUE(passed);
  EXPECT_LT(az, 0.003f);
  EXPECT_LT(el, 0.003f);

  // A run whose turn to back sight fails leaves a new front half beside the old back half: that
  // is no pair.
  sim::MethodBehaviour refused;
  refused.ack_error = 17;  // JoggingLimitReached
  refused.once = true;
  simulator_->SetBehaviour(ltc::PointToSpherical, refused);
  ASSERT_EQ(AssignWhenIdle([&] { return Device().PerformFrontsightBacksightCheck(); }),
            ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(TaskMode::FrontsightBacksightVerification, std::chrono::seconds(60)),
            ErrorType::JoggingLimitReached);
  ExpectNotPassed();
}

TEST_F(DeviceFixture, CheckAssignedBeforeTheFirstSampleStartsFromTheTrackersDirection) {
  StartSimulator(100);
  simulator_->SetStreamRate(2000.0);
  simulator_->UpdateState([](sim::TrackerState& s) {
    s.distance = 2500.0f;
    s.op_mode = ltc::Tracking;
    s.tracking = true;
    s.lock_on_after_point = true;
  });
  // No sample has reached the device when the task starts: the empty record is no direction.
  simulator_->PauseStream(true);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  ASSERT_EQ(AssignWhenIdle([&] { return Device().PerformFrontsightBacksightCheck(); }),
            ErrorType::Success);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  simulator_->PauseStream(false);
  EXPECT_EQ(results_.ErrorOf(TaskMode::FrontsightBacksightVerification, std::chrono::seconds(60)),
            ErrorType::Success);
  const auto turns = simulator_->RequestsFor(ltc::PointToSpherical);
  ASSERT_EQ(turns.size(), 2u);
  const std::array<float, 5> back = {-170.0f, 160.0f, 2500.0f, -170.0f, 180.0f};
  EXPECT_EQ(FloatsOf(turns[0]), back);
}

struct FaceWaitCase {
  const char* name;
  std::function<void(sim::TrackerSimulator&)> before;  // applied before the task starts
  bool abort;
  ErrorType result;
};

void PrintTo(const FaceWaitCase& c, std::ostream* os) { *os << c.name; }

const FaceWaitCase kFaceWaitCases[] = {
    {"SamplesStop", [](sim::TrackerSimulator& s) { s.PauseStream(true); }, false,
     ErrorType::DataNotUpdating},
    {"TargetLost",
     [](sim::TrackerSimulator& s) {
       s.UpdateState([](sim::TrackerState& t) { t.measurement_valid = false; });
     },
     false, ErrorType::TargetNotTracking},
    {"Abort", [](sim::TrackerSimulator&) {}, true, ErrorType::TaskAborted},
    // The samples count, but the measurement refuses: its code ends the task.
    {"MeasurementRefused",
     [](sim::TrackerSimulator& s) {
       s.UpdateState([](sim::TrackerState& t) { t.tracking = false; });
     },
     false, ErrorType::TargetNotTracking},
    {"Unstable",
     [](sim::TrackerSimulator& s) {
       s.UpdateState([](sim::TrackerState& t) { t.position_noise = 5.0f; });
     },
     false, ErrorType::TargetIsNotStable},
};

class FaceWait : public ProtobufChecks, public ::testing::WithParamInterface<FaceWaitCase> {};

TEST_P(FaceWait, TwoFaceTasksEndInsteadOfWaitingForSamplesForEver) {
  for (TaskMode mode : {TaskMode::FrontsightBacksightVerification, TaskMode::DrelMeasurement}) {
    SCOPED_TRACE(static_cast<int>(mode));
    simulator_->PauseStream(false);
    simulator_->UpdateState([](sim::TrackerState& t) {
      t.measurement_valid = true;
      t.tracking = true;
      t.position_noise = 0.0f;
    });
    simulator_->ClearRequests();
    GetParam().before(*simulator_);
    const ErrorType assigned = AssignWhenIdle([&] {
      return mode == TaskMode::DrelMeasurement ? Device().DrelMeasure()
                                               : Device().PerformFrontsightBacksightCheck();
    });
    ASSERT_EQ(assigned, ErrorType::Success);
    if (GetParam().abort) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
    }
    // The stall limit is 5 s; no turn was made.
    EXPECT_EQ(results_.ErrorOf(mode, std::chrono::seconds(30)), GetParam().result);
    EXPECT_TRUE(simulator_->RequestsFor(ltc::PointToSpherical).empty());
    if (mode == TaskMode::DrelMeasurement) {
      EXPECT_EQ(simulator_->State().drel, SavedDrel());
    }
    ExpectNotPassed();
    // No half was written from a measurement that did not deliver.
    const lt::DrelMeasurement pair = Device().GetDrelMeasurementData();
    EXPECT_EQ(pair.frontsight_distance, 0.0f);
    EXPECT_EQ(pair.backsight_distance, 0.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, FaceWait, ::testing::ValuesIn(kFaceWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// How the tracker answers the Drel writes of one measurement.
struct DrelAnswerCase {
  const char* name;
  std::function<void(sim::TrackerSimulator&)> before;
};

void PrintTo(const DrelAnswerCase& c, std::ostream* os) { *os << c.name; }

const DrelAnswerCase kDrelAnswers[] = {
    {"InTime", nullptr},
    // Refused as a busy tracker or link refuses it: the task asks again.
    {"FirstWriteRefusedOnce",
     [](sim::TrackerSimulator& s) {
       sim::MethodBehaviour refused;
       refused.ack_error = 13;  // CommunicationFailed
       refused.once = true;
       s.SetBehaviour(ltc::SetDrelCalibrationParameters, refused);
     }},
};

class DrelMeasurementAnswered : public ProtobufChecks,
                                public ::testing::WithParamInterface<DrelAnswerCase> {};

// What a host relies on, however often a write had to be asked again: the faces are measured with
// the correction off, every turn runs with the saved set in force, and the saved set is back.
TEST_P(DrelMeasurementAnswered, MeasuresWithoutTheCorrectionAndTurnsWithIt) {
  if (GetParam().before) GetParam().before(*simulator_);
  simulator_->ClearRequests();
  ASSERT_EQ(AssignWhenIdle([&] { return Device().DrelMeasure(); }), ErrorType::Success);
  ASSERT_EQ(results_.ErrorOf(TaskMode::DrelMeasurement, std::chrono::seconds(60)),
            ErrorType::Success);
  EXPECT_EQ(simulator_->State().drel, SavedDrel());
  // The sets written and the turns, in request order. A write asked again repeats the set before
  // it and changes nothing on the tracker, so a run of one set counts once.
  enum Step { kZeros, kSaved, kOtherSet, kTurn };
  const std::array<float, 12> zeros{};
  std::vector<Step> steps;
  for (const auto& request : simulator_->Requests()) {
    Step step = kTurn;
    if (request.method() == ltc::SetDrelCalibrationParameters) {
      const auto values = DrelValues(request);
      step = values == zeros ? kZeros : values == SavedDrel() ? kSaved : kOtherSet;
    } else if (request.method() != ltc::PointToSpherical) {
      continue;
    }
    if (step == kTurn || steps.empty() || steps.back() != step) steps.push_back(step);
  }
  // zeros, (measure), saved, turn, zeros, (measure), saved, turn.
  EXPECT_EQ(steps, (std::vector<Step>{kZeros, kSaved, kTurn, kZeros, kSaved, kTurn}));
  const lt::DrelMeasurement pair = Device().GetDrelMeasurementData();
  EXPECT_NEAR(pair.frontsight_az, pair.backsight_az, 1e-3);
  EXPECT_NEAR(pair.frontsight_el, pair.backsight_el, 1e-3);
  float az = 0.0f;
  float el = 0.0f;
  bool passed = false;
  Device().GetFrontsightBacksightResults(az, el, passed);
  EXPECT_TRUE(passed);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, DrelMeasurementAnswered, ::testing::ValuesIn(kDrelAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

struct DrelExitCase {
  const char* name;
  std::function<void(sim::TrackerSimulator&)> before;
  // Run once the correction is off (the first zero set has reached the tracker).
  std::function<void(lt::LaserTrackerDevice&)> during;
  ErrorType result;  // InternalError: no result is looked at (the device disconnected)
};

void PrintTo(const DrelExitCase& c, std::ostream* os) { *os << c.name; }

const DrelExitCase kDrelExits[] = {
    {"TurnFails",
     [](sim::TrackerSimulator& s) {
       sim::MethodBehaviour refused;
       refused.ack_error = 17;
       s.SetBehaviour(ltc::PointToSpherical, refused);
     },
     nullptr, ErrorType::JoggingLimitReached},
    {"SwitchingOffFails",
     [](sim::TrackerSimulator& s) {
       sim::MethodBehaviour refused;
       refused.ack_error = 14;  // InvalidInputParameter
       refused.once = true;
       s.SetBehaviour(ltc::SetDrelCalibrationParameters, refused);
     },
     nullptr, ErrorType::InvalidInputParameter},
    {"Abort", nullptr, [](lt::LaserTrackerDevice& d) { d.AbortProcedure(); },
     ErrorType::TaskAborted},
    {"Disconnect", nullptr, [](lt::LaserTrackerDevice& d) { d.Disconnect(); },
     ErrorType::InternalError},
    // Later, most likely while the front point is being measured (either way the set must be
    // back on the tracker before the link closes).
    {"DisconnectLater", nullptr,
     [](lt::LaserTrackerDevice& d) {
       std::this_thread::sleep_for(std::chrono::milliseconds(1300));
       d.Disconnect();
     },
     ErrorType::InternalError},
    {"AbortLater", nullptr,
     [](lt::LaserTrackerDevice& d) {
       std::this_thread::sleep_for(std::chrono::milliseconds(1300));
       d.AbortProcedure();
     },
     ErrorType::TaskAborted},
};

class DrelExit : public ProtobufChecks, public ::testing::WithParamInterface<DrelExitCase> {};

TEST_P(DrelExit, TheSavedSetIsBackOnTheTracker) {
  const auto& c = GetParam();
  simulator_->ClearRequests();
  if (c.before) c.before(*simulator_);
  ASSERT_EQ(AssignWhenIdle([&] { return Device().DrelMeasure(); }), ErrorType::Success);
  if (c.during) {
    ASSERT_TRUE(WaitUntil(
        [&] { return !simulator_->RequestsFor(ltc::SetDrelCalibrationParameters).empty(); }));
    c.during(Device());
  }
  if (c.result != ErrorType::InternalError) {
    EXPECT_EQ(results_.ErrorOf(TaskMode::DrelMeasurement, std::chrono::seconds(60)), c.result);
  } else {
    EXPECT_FALSE(Device().IsDeviceConnected());
  }
  // The restore is the last write and the tracker holds the saved set (written while the link
  // was still up, also on a disconnect). A put-back written as the link closes may be read by the
  // tracker a moment after the Disconnect returned.
  EXPECT_TRUE(WaitUntil([&] { return simulator_->State().drel == SavedDrel(); }));
  const auto writes = DrelWrites();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), SavedDrel());
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, DrelExit, ::testing::ValuesIn(kDrelExits),
                         [](const auto& info) { return std::string(info.param.name); });

// A busy tracker (or host) can answer a Drel read or write later than the link waits for it; the
// task asks again rather than failing, or leaving the correction off after a lost restore, as long
// as the answer comes within the repeat window.
class LateDrelAnswer : public ProtobufChecks, public ::testing::WithParamInterface<int> {};

TEST_P(LateDrelAnswer, DrelMeasurementCompletes) {
  sim::MethodBehaviour late;
  late.ack_delay = std::chrono::milliseconds(GetParam());
  simulator_->SetBehaviour(ltc::GetDrelCalibrationParameters, late);
  simulator_->SetBehaviour(ltc::SetDrelCalibrationParameters, late);
  ASSERT_EQ(AssignWhenIdle([&] { return Device().DrelMeasure(); }), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(TaskMode::DrelMeasurement, std::chrono::seconds(60)),
            ErrorType::Success);
  EXPECT_EQ(simulator_->State().drel, SavedDrel());
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, LateDrelAnswer, ::testing::Values(150, 500, 1500),
                         [](const auto& info) { return std::to_string(info.param) + "msLate"; });

TEST_F(ProtobufChecks, DrelMeasurementThatCannotReadTheSetWritesNothing) {
  sim::MethodBehaviour refused;
  refused.ack_error = 13;  // CommunicationFailed
  simulator_->SetBehaviour(ltc::GetDrelCalibrationParameters, refused);
  simulator_->ClearRequests();
  ASSERT_EQ(AssignWhenIdle([&] { return Device().DrelMeasure(); }), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(TaskMode::DrelMeasurement), ErrorType::CommunicationFailed);
  EXPECT_TRUE(DrelWrites().empty());
  EXPECT_EQ(simulator_->State().drel, SavedDrel());
}

// A write refused with CommunicationFailed (which comes back at once) or never answered is asked
// again, spaced apart, until the repeat window has passed; then it fails, logged once. Each repeat
// writes it again: a refusal says so, and an unanswered write is shown lost by the answer to a
// query written after it (the tracker answers the rest at once).
struct FailingDrelWriteCase {
  const char* name;
  sim::MethodBehaviour behaviour;
};

void PrintTo(const FailingDrelWriteCase& c, std::ostream* os) { *os << c.name; }

FailingDrelWriteCase RefusedDrelWrite() {
  FailingDrelWriteCase c{"Refused", {}};
  c.behaviour.ack_error = 13;  // CommunicationFailed
  return c;
}

FailingDrelWriteCase UnansweredDrelWrite() {
  FailingDrelWriteCase c{"Unanswered", {}};
  c.behaviour.silent = true;
  return c;
}

class FailingDrelWrite : public ProtobufChecks,
                         public ::testing::WithParamInterface<FailingDrelWriteCase> {};

TEST_P(FailingDrelWrite, IsAskedAgainWithinTheWindowThenFails) {
  simulator_->SetBehaviour(ltc::SetDrelCalibrationParameters, GetParam().behaviour);
  simulator_->ClearRequests();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Device().SetDrelParameters(lt::DrelParameters{}), ErrorType::CommunicationFailed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, lt::LaserTrackerDevice::kDrelRepeatWindow - TaskManager::kDrelRepeatPause);
  // The window and one reply wait; generous on top.
  EXPECT_LT(took, lt::LaserTrackerDevice::kDrelRepeatWindow + std::chrono::milliseconds(80) +
                      std::chrono::seconds(2));
  const std::size_t writes = simulator_->RequestsFor(ltc::SetDrelCalibrationParameters).size();
  EXPECT_GE(writes, 2u);
  EXPECT_LE(writes, static_cast<std::size_t>(lt::LaserTrackerDevice::kDrelRepeatWindow /
                                             TaskManager::kDrelRepeatPause) +
                        1);
  device_.reset();
  EXPECT_EQ(CountLogLines("Drel exchange failed after"), 1u);
  EXPECT_EQ(CountLogLines("Error in ReceiveAndDeserialize"), 0u);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, FailingDrelWrite,
                         ::testing::Values(RefusedDrelWrite(), UnansweredDrelWrite()),
                         [](const auto& info) { return std::string(info.param.name); });

// With the tracker gone a Drel exchange cannot succeed: it fails at once, without repeats (each
// of which would log its failure). The device's going writes its closing abort on the closed
// connection too, which logs one failure more.
TEST_F(ProtobufChecks, DrelWriteWithTheTrackerGoneFailsWithoutRepeats) {
  simulator_->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Device().SetDrelParameters(lt::DrelParameters{}), ErrorType::CommunicationFailed);
  device_.reset();
  EXPECT_LE(
      CountLogLines("Error in SerializeAndSend") + CountLogLines("Error in ReceiveAndDeserialize"),
      2u);
  EXPECT_EQ(CountLogLines("Drel exchange failed after"), 0u);
}

// A Disconnect while a Drel measurement measures, the tracker answering: the task's way out puts
// the saved set back once, written on the closing link, and does not try it again for the repeat
// window (a closing link will not answer it), so the Disconnect is over at once.
TEST_F(ProtobufChecks, DisconnectDuringADrelMeasurementPutsTheSetBackWithoutRepeats) {
  simulator_->ClearRequests();
  ASSERT_EQ(AssignWhenIdle([&] { return Device().DrelMeasure(); }), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return !simulator_->RequestsFor(ltc::SetLEDMode).empty(); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, TaskManager::kDrelRepeatWindow / 2);
  EXPECT_TRUE(WaitUntil([&] { return simulator_->State().drel == SavedDrel(); }));
  EXPECT_TRUE(WaitUntil([&] { return simulator_->State().led_mode == 0; }));
}

// The tracker goes away in the middle of a two-face task: the task ends with CommunicationFailed
// well before any of its own time-outs, and the next task is refused with it at once.
struct TrackerLostCase {
  const char* name;
  TaskMode mode;
  std::function<ErrorType(lt::LaserTrackerDevice&)> assign;
};

const TrackerLostCase kTrackerLostCases[] = {
    {"FrontsightBacksight", TaskMode::FrontsightBacksightVerification,
     [](auto& d) { return d.PerformFrontsightBacksightCheck(); }},
    {"DrelMeasurement", TaskMode::DrelMeasurement, [](auto& d) { return d.DrelMeasure(); }},
};

void PrintTo(const TrackerLostCase& c, std::ostream* os) { *os << c.name; }

class TrackerLost : public ProtobufChecks, public ::testing::WithParamInterface<TrackerLostCase> {};

TEST_P(TrackerLost, TaskEndsWithCommunicationFailedPromptly) {
  const auto& c = GetParam();
  ASSERT_EQ(AssignWhenIdle([&] { return c.assign(Device()); }), ErrorType::Success);
  // Into the first face's sample wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto lost = std::chrono::steady_clock::now();
  simulator_->Stop();
  lt::TaskResult result;
  ASSERT_TRUE(results_.WaitFor(c.mode, result, std::chrono::seconds(60)));
  EXPECT_EQ(result.error_type, ErrorType::CommunicationFailed);
  // The face wait alone would give up only after its stall limit.
  EXPECT_LT(std::chrono::steady_clock::now() - lost,
            TaskManager::kFaceStallLimit - std::chrono::seconds(1));
  ASSERT_EQ(AssignWhenIdle([&] { return c.assign(Device()); }), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(c.mode, std::chrono::seconds(60)), ErrorType::CommunicationFailed);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, TrackerLost, ::testing::ValuesIn(kTrackerLostCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A tracker that hangs without closing its connections (its process stopped, a cable pulled),
// at several moments of a two-face task: frozen past the silence limit, the task ends with
// CommunicationFailed (not with a wait's own code) within the silence limit, the query's wait and
// 0.3 s of the freeze, also when a command of the task (the measurement's LED command, a turn, a
// Drel write) is waiting for it or is sent after the verdict; the tracker is taken back as soon as
// it speaks again. A shorter freeze is ridden out.
enum class FreezeMoment {
  kFaceSamples,  // 300 ms in: the first face's samples are being counted
  kLedCommand,   // as the first measurement's LED command reaches the tracker
  kMeasuring,    // once that LED command has been answered: the measurement runs
  kTurnRequest,  // as the turn to back sight reaches the tracker
  kTurning,      // 300 ms into the turn to back sight (a slow one)
  kDrelWrite,    // as the first Drel write (the correction switched off) reaches the tracker
};

struct FreezeCase {
  TaskMode mode;  // FrontsightBacksightVerification or DrelMeasurement
  FreezeMoment moment;
  std::chrono::milliseconds freeze;  // 0: until the task has ended, which it does with 13
};

std::string FreezeCaseName(const FreezeCase& c) {
  static const char* const kMomentNames[] = {"",           "AtTheLedCommand", "WhileMeasuring",
                                             "AtTheTurn",  "WhileTurning",    "AtTheDrelWrite"};
  return std::string(c.mode == TaskMode::DrelMeasurement ? "DrelMeasurement"
                                                         : "FrontsightBacksight") +
         (c.freeze.count() > 0 ? "FrozenBriefly" : "Frozen") +
         kMomentNames[static_cast<int>(c.moment)];
}

void PrintTo(const FreezeCase& c, std::ostream* os) { *os << FreezeCaseName(c); }

// A few brief freezes, and one for good at every moment of both tasks (the Drel write only
// in the Drel measurement).
std::vector<FreezeCase> FreezeCases() {
  constexpr auto kFaces = TaskMode::FrontsightBacksightVerification;
  constexpr auto kDrel = TaskMode::DrelMeasurement;
  constexpr std::chrono::milliseconds kBriefly{2500};
  std::vector<FreezeCase> cases = {{kFaces, FreezeMoment::kFaceSamples, kBriefly},
                                   {kDrel, FreezeMoment::kFaceSamples, kBriefly},
                                   {kFaces, FreezeMoment::kLedCommand, kBriefly},
                                   {kDrel, FreezeMoment::kTurning, kBriefly}};
  for (const FreezeMoment moment :
       {FreezeMoment::kFaceSamples, FreezeMoment::kLedCommand, FreezeMoment::kMeasuring,
        FreezeMoment::kTurnRequest, FreezeMoment::kTurning, FreezeMoment::kDrelWrite}) {
    for (const TaskMode mode : {kFaces, kDrel}) {
      if (moment == FreezeMoment::kDrelWrite && mode != kDrel) continue;
      cases.push_back({mode, moment, std::chrono::milliseconds(0)});
    }
  }
  return cases;
}

class TrackerFreeze : public ProtobufChecks, public ::testing::WithParamInterface<FreezeCase> {
 protected:
  // The tracker freezes itself as a request of this method reaches it.
  void FreezeOn(ltc::MethodId method) {
    sim::MethodBehaviour hang;
    hang.freeze = true;
    hang.once = true;
    simulator_->SetBehaviour(method, hang);
  }

  // Readies the moment before the task starts.
  void Arrange(FreezeMoment moment) {
    simulator_->ClearRequests();
    switch (moment) {
      case FreezeMoment::kLedCommand: FreezeOn(ltc::SetLEDMode); break;
      case FreezeMoment::kTurnRequest: FreezeOn(ltc::PointToSpherical); break;
      case FreezeMoment::kDrelWrite: FreezeOn(ltc::SetDrelCalibrationParameters); break;
      case FreezeMoment::kTurning: simulator_->SetAngularSpeed(60.0); break;  // 3 s a half turn
      default: break;
    }
  }

  // Freezes the tracker at the moment (or waits until it froze itself) and tells when it froze.
  std::optional<std::chrono::steady_clock::time_point> FreezeAt(FreezeMoment moment) {
    const auto requested = [&](ltc::MethodId method) {
      return WaitUntil([&] { return !simulator_->RequestsFor(method).empty(); });
    };
    switch (moment) {
      case FreezeMoment::kFaceSamples:
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        simulator_->Freeze(true);
        break;
      case FreezeMoment::kMeasuring:
        // 2000 points at 2000 samples a second: the measurement runs for a second.
        if (!requested(ltc::SetLEDMode)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        simulator_->Freeze(true);
        break;
      case FreezeMoment::kTurning:
        if (!requested(ltc::PointToSpherical)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        simulator_->Freeze(true);
        break;
      default:
        if (!WaitUntil([&] { return simulator_->FrozenSince().has_value(); })) return std::nullopt;
        break;
    }
    return simulator_->FrozenSince();
  }
};

TEST_P(TrackerFreeze, EndsTheTaskOnlyPastTheSilenceLimit) {
  const auto& c = GetParam();
  const auto assign = [&] {
    return c.mode == TaskMode::DrelMeasurement ? Device().DrelMeasure()
                                               : Device().PerformFrontsightBacksightCheck();
  };
  const ErrorType expected =
      c.freeze.count() > 0 ? ErrorType::Success : ErrorType::CommunicationFailed;
  Arrange(c.moment);
  ASSERT_EQ(AssignWhenIdle(assign), ErrorType::Success);
  const auto frozen = FreezeAt(c.moment);
  ASSERT_TRUE(frozen.has_value());
  if (c.freeze.count() > 0) {
    std::this_thread::sleep_until(*frozen + c.freeze);
    simulator_->Freeze(false);
  }
  lt::TaskResult result;
  ASSERT_TRUE(results_.WaitFor(c.mode, result, std::chrono::seconds(60)));
  const auto took = std::chrono::steady_clock::now() - *frozen;
  EXPECT_EQ(result.error_type, expected);
  if (c.freeze.count() > 0) return;
  // The silence limit and the query's wait, then the task's way out, where no command waits for
  // the lost tracker any more.
  EXPECT_LT(took, lt::LaserTrackerDevice::kTrackerSilenceLimit +
                      lt::LaserTrackerDevice::kTrackerQueryWait + std::chrono::milliseconds(300));
  RecordProperty(
      "loss_to_end_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Still frozen: refused at once.
  ASSERT_EQ(AssignWhenIdle(assign), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(c.mode, std::chrono::seconds(60)), ErrorType::CommunicationFailed);
  // Thawed: the first sample makes it healthy again (what was sent to it meanwhile is answered
  // then; a turn among it goes at the usual pace).
  simulator_->SetAngularSpeed(3600.0);
  simulator_->Freeze(false);
  lt::RealTimeInfo info;
  const std::uint32_t before =
      Device().GetRealTimeData(info) == ErrorType::Success ? info.time_stamp : 0u;
  ASSERT_TRUE(WaitUntil([&] {
    return Device().GetRealTimeData(info) == ErrorType::Success && info.time_stamp != before;
  }));
  ASSERT_TRUE(WaitUntil([&] { return !simulator_->IsMoving(); }));
  // The settings the task put back meanwhile reached it: no measurement shown, the Drel set in
  // force (the run below starts from the set it finds).
  EXPECT_TRUE(WaitUntil([&] { return simulator_->State().led_mode == 0; }));
  if (c.mode == TaskMode::DrelMeasurement) {
    EXPECT_TRUE(WaitUntil([&] { return simulator_->State().drel == SavedDrel(); }));
  }
  if (c.moment == FreezeMoment::kDrelWrite) {
    // The correction switched off, then the saved set put back: each written once, not once for
    // every try of the task while the tracker did not answer.
    const auto writes = DrelWrites();
    EXPECT_LE(writes.size(), 2u);
    RecordProperty("drel_writes", static_cast<int>(writes.size()));
  }
  ASSERT_EQ(AssignWhenIdle(assign), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(c.mode, std::chrono::seconds(60)), ErrorType::Success);
  if (c.mode == TaskMode::DrelMeasurement) {
    EXPECT_EQ(simulator_->State().drel, SavedDrel());
  }
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, TrackerFreeze, ::testing::ValuesIn(FreezeCases()),
                         [](const auto& info) { return FreezeCaseName(info.param); });

// A Disconnect the moment the tracker freezes, while the measurement's LED command waits, while
// the measurement runs or while the tracker turns: it is over within the silence bound, and what
// the task and its measurement put back and the abort are written all the same, so the thawed
// tracker stops, shows no measurement and has its Drel set back.
class DisconnectAtTheFreeze : public TrackerFreeze {};

TEST_P(DisconnectAtTheFreeze, WritesWhatTheTaskPutsBackAndTheAbort) {
  const FreezeMoment moment = GetParam().moment;
  Arrange(moment);
  ASSERT_EQ(AssignWhenIdle([&] { return Device().DrelMeasure(); }), ErrorType::Success);
  ASSERT_TRUE(FreezeAt(moment).has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            lt::LaserTrackerDevice::kDisconnectWaitLimit + std::chrono::milliseconds(600));
  simulator_->Freeze(false);
  EXPECT_TRUE(WaitUntil([&] { return simulator_->RequestsFor(ltc::AbortProcedure).size() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return !simulator_->IsMoving(); }, std::chrono::seconds(1)));
  EXPECT_TRUE(WaitUntil([&] { return simulator_->State().led_mode == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return simulator_->State().drel == SavedDrel(); }));
}

INSTANTIATE_TEST_SUITE_P(
    ProtobufLink, DisconnectAtTheFreeze,
    ::testing::Values(FreezeCase{TaskMode::DrelMeasurement, FreezeMoment::kLedCommand, {}},
                      FreezeCase{TaskMode::DrelMeasurement, FreezeMoment::kMeasuring, {}},
                      FreezeCase{TaskMode::DrelMeasurement, FreezeMoment::kTurning, {}}),
    [](const auto& info) { return FreezeCaseName(info.param); });

// --- legacy link: the engine over a connected legacy link, samples fed by the test ---

// The engine wired like the device's with its legacy link connected to the simulated tracker. The
// sampler cannot run on this link yet (no compensation), so the test publishes the samples.
class LegacyChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::LegacyTrackerSimOptions options;
    options.search_time = std::chrono::hours(1);  // the test decides what the stream shows
    simulator_ = std::make_unique<tools::LegacyTrackerSim>(options);
    ASSERT_TRUE(simulator_->Start());
    legacy_ = std::make_shared<lt::CommunicationLegacy>(nullptr);
    ASSERT_EQ(legacy_->Connect("127.0.0.1"), ErrorType::Success);
    engine_ = WireTaskEngine(legacy_).engine;
  }

  void TearDown() override {
    StopFeed();
    engine_.reset();
    if (legacy_) legacy_->Disconnect();
    if (simulator_) simulator_->Stop();
  }

  // Publishes samples with fresh stamps from `first_stamp` on; `next` fills each one from its
  // index and returns false to stop.
  void Feed(std::function<bool(std::uint64_t, lt::RealTimeInfo&)> next,
            std::uint32_t first_stamp = 1) {
    feeder_ = std::thread([this, next, first_stamp] {
      for (std::uint64_t i = 0; !stop_feed_.load(); ++i) {
        lt::RealTimeInfo info;
        info.time_stamp = first_stamp + static_cast<std::uint32_t>(i);
        if (!next(i, info)) break;
        engine_->Update(info);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }

  void StopFeed() {
    stop_feed_.store(true);
    if (feeder_.joinable()) feeder_.join();
    stop_feed_.store(false);
  }

  float FloatOf(const tools::LegacySimCommand& command) const {
    float value = 0.0f;
    EXPECT_GE(command.fields.size(), 4u);
    if (command.fields.size() >= 4) lt::FromWireOrder(command.fields.data(), value);
    return value;
  }

  std::unique_ptr<tools::LegacyTrackerSim> simulator_;
  std::shared_ptr<lt::CommunicationLegacy> legacy_;
  std::unique_ptr<TaskManager> engine_;
  std::thread feeder_;
  std::atomic<bool> stop_feed_{false};
};

constexpr std::uint8_t kClassSixD = lt::LegacyPacket::kClassSixDTracker;
constexpr std::uint8_t kClassMode = lt::LegacyPacket::kClassOperationMode;

TEST_F(LegacyChecks, SpiralSearchSetsTheSpiralUpAndNeedsMoreThanAThousandTrackingSamplesInARow) {
  // Three runs of 950 tracking samples, each broken by other modes, then steady tracking. The
  // engine follows the newest sample, so on a loaded machine it may not see every one: a break
  // of a few milliseconds could pass unseen between two of its looks and join two runs. Each
  // break therefore lasts at least 300 ms as well as 50 samples.
  constexpr int kRuns = 3;
  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> steady_from{0};
  int runs_done = 0;
  std::uint64_t run_start = 0;
  bool in_break = false;
  std::uint64_t break_samples = 0;
  auto break_start = std::chrono::steady_clock::now();
  Feed([&](std::uint64_t i, lt::RealTimeInfo& info) {
    bool tracking = true;
    if (runs_done < kRuns) {
      const auto now = std::chrono::steady_clock::now();
      if (!in_break && i - run_start >= 950) {
        in_break = true;
        break_samples = 0;
        break_start = now;
      }
      if (in_break && break_samples >= 50 && now - break_start >= std::chrono::milliseconds(300)) {
        in_break = false;
        run_start = i;
        if (++runs_done == kRuns) steady_from.store(i);
      }
      if (in_break) {
        tracking = false;
        ++break_samples;
      }
    }
    info.op_mode = tracking
                       ? lt::TrackerOpMode::Tracking
                       : (runs_done == 1 ? lt::TrackerOpMode::Idle : lt::TrackerOpMode::Searching);
    info.is_measurement_valid = tracking;
    published.store(i + 1);
    return true;
  });
  const ErrorType result =
      engine_->SpiralSearch(std::any(lt::SpiralSearchParams{1500.0f, 100.0f, 120000.0f}));
  const std::uint64_t published_at_end = published.load();
  StopFeed();  // the feed uses this body's locals
  EXPECT_EQ(result, ErrorType::Success);
  ASSERT_GT(steady_from.load(), 0u);
  EXPECT_GT(published_at_end, steady_from.load() + 1000u);

  tools::LegacySimCommand command;
  ASSERT_TRUE(simulator_->WaitForCommand(kClassSixD, 82, std::chrono::seconds(2), &command));
  EXPECT_FLOAT_EQ(FloatOf(command), 0.008f);
  ASSERT_TRUE(simulator_->WaitForCommand(kClassSixD, 84, std::chrono::seconds(2), &command));
  EXPECT_FLOAT_EQ(FloatOf(command), 0.06f / 1500.0f * 1000.0f);
  // Searching, and no switch back to track after a success: the tracker tracks already.
  ASSERT_TRUE(simulator_->WaitForCommand(kClassMode, 2, std::chrono::seconds(2)));
  EXPECT_EQ(simulator_->CountCommands(kClassMode, 2), 1u);
  EXPECT_EQ(simulator_->OperationMode(), lt::TrackerOperationMode::Search);
}

struct SpiralEndCase {
  const char* name;
  std::function<void(lt::RealTimeInfo&, std::uint64_t)> sample;  // fills a sample from its index
  lt::SpiralSearchParams params;  // distance, radius limit, time limit (in stamp ticks)
  bool abort;
  ErrorType result;
};

void PrintTo(const SpiralEndCase& c, std::ostream* os) { *os << c.name; }

const SpiralEndCase kSpiralEnds[] = {
    // Searching on the spot, with the stamps running past the 50-tick limit.
    {"TimeOut",
     [](lt::RealTimeInfo& s, std::uint64_t) { s.op_mode = lt::TrackerOpMode::Searching; },
     {1500.0f, 20.0f, 50.0f},
     false,
     ErrorType::TaskOperationTimeout},
    // Spiralling outwards 0.01 degrees a sample: 20 mm at 1500 mm is about 0.76 degrees.
    {"RadiusLimit",
     [](lt::RealTimeInfo& s, std::uint64_t i) {
       s.op_mode = lt::TrackerOpMode::Searching;
       s.az = 0.01f * static_cast<float>(i);
     },
     {1500.0f, 20.0f, 1e9f},
     false,
     ErrorType::RadiusLimitReached},
    // Out of the search without tracking: the time limit still ends it.
    {"IdleTimesOut",
     [](lt::RealTimeInfo& s, std::uint64_t) { s.op_mode = lt::TrackerOpMode::Idle; },
     {1500.0f, 20.0f, 50.0f},
     false,
     ErrorType::TaskOperationTimeout},
    {"Abort",
     [](lt::RealTimeInfo& s, std::uint64_t) { s.op_mode = lt::TrackerOpMode::Searching; },
     {1500.0f, 1e9f, 1e9f},
     true,
     ErrorType::TaskAborted},
};

class LegacySpiralEnd : public LegacyChecks, public ::testing::WithParamInterface<SpiralEndCase> {};

TEST_P(LegacySpiralEnd, EndsWithItsCodeAndLeavesTheTrackerInTrack) {
  const auto& c = GetParam();
  Feed([&](std::uint64_t i, lt::RealTimeInfo& info) {
    c.sample(info, i);
    return true;
  });
  std::thread aborter;
  if (c.abort) {
    aborter = std::thread([this] {
      simulator_->WaitForCommand(kClassMode, 2, std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      engine_->AbortProcedure();
    });
  }
  EXPECT_EQ(engine_->SpiralSearch(std::any(c.params)), c.result);
  if (aborter.joinable()) aborter.join();
  // Search, then track.
  ASSERT_TRUE(WaitUntil([&] { return simulator_->CountCommands(kClassMode, 2) == 2; }));
  EXPECT_TRUE(
      WaitUntil([&] { return simulator_->OperationMode() == lt::TrackerOperationMode::Track; }));
}

INSTANTIATE_TEST_SUITE_P(LegacyLink, LegacySpiralEnd, ::testing::ValuesIn(kSpiralEnds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyChecks, SpiralSearchWithoutSamplesEndsOnAbort) {
  std::thread aborter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    engine_->AbortProcedure();
  });
  EXPECT_EQ(engine_->SpiralSearch(std::any(lt::SpiralSearchParams{1500.0f, 20.0f, 50.0f})),
            ErrorType::TaskAborted);
  aborter.join();
  EXPECT_TRUE(
      WaitUntil([&] { return simulator_->OperationMode() == lt::TrackerOperationMode::Track; }));
}

TEST_F(LegacyChecks, TasksNeedingTheParameterFileStopBeforeMoving) {
  // Levelling needs the birdbath and azimuth offset of the parameter file, the Drel check the
  // model's compensation; neither exists on this link yet, so both stop before anything moves,
  // and the Drel check writes nothing back.
  EXPECT_EQ(engine_->VirtualLevel(std::any()), ErrorType::PRMFileNotRead);
  EXPECT_NE(engine_->DrelMeasurement(std::any()), ErrorType::Success);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(simulator_->CountCommands(kClassSixD, 24), 0u);
  EXPECT_EQ(simulator_->CountCommands(kClassMode, 2), 0u);
  float az = 0.0f;
  float el = 0.0f;
  bool passed = true;
  engine_->GetFrontsightBacksightResults(az, el, passed);
  EXPECT_FALSE(passed);
}

}  // namespace
}  // namespace tovik::testing
