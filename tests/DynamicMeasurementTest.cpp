// Dynamic measurements: a device connected to the simulated tracker runs the temporal, spatial and
// six-DoF dynamic modes (interval means, wrap of the time stamps, the origin rule, unusable
// samples, stalls, stop and disconnect from several threads); the engine on its own for its
// refusals, its bound per interval and a stop racing a start; the six-DoF mode on the legacy link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "legacy_tracker_sim/LegacyTrackerSim.h"
#include "link/CommunicationLegacy.h"
#include "link/LegacyPacket.h"
#include "measurement/DataCollection.h"
#include "sampling/DataSampler.h"
#include "support/DeviceFixture.h"
#include "support/EngineFeedFixture.h"
#include "support/TaskEngineWiring.h"
#include "support/WaitUntil.h"

namespace tovik::testing {
namespace {

using lt::ErrorType;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace ltc = LaserTrackerCommunication;

constexpr auto kNoHang = seconds(10);
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Collects the records of a measurement callback (either record type).
template <typename Record>
class RecordLog {
 public:
  static void Callback(const Record& record, void* self) {
    static_cast<RecordLog*>(self)->Add(record);
  }
  void Add(const Record& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  std::vector<Record> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::size_t Count() { return Records().size(); }
  std::size_t CountOf(ErrorType status) {
    std::size_t n = 0;
    for (const auto& r : Records()) n += r.status == status ? 1 : 0;
    return n;
  }
  std::vector<Record> Of(ErrorType status) {
    std::vector<Record> found;
    for (const auto& r : Records()) {
      if (r.status == status) found.push_back(r);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<Record> records_;
};

using PointLog = RecordLog<lt::MeasurementResult>;
using SixDofLog = RecordLog<lt::MeasurementResult6D>;

struct Point {
  float x, y, z;
};

class DynamicMeasurementTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    StartSimulator(100);
    simulator_->SetStreamRate(1000.0);
    simulator_->UpdateState([](sim::TrackerState& s) {
      s.op_mode = ltc::Tracking;
      s.tracking = true;
      s.acc_type = ltc::KORA;
      s.acc_op_mode = ltc::Tracking;
      s.kora_tracking = true;
      s.pitch = 1.5f;
      s.roll = -2.25f;
      s.yaw = 30.0f;
    });
    // About 61 m away, where a sum in single precision no longer holds a mean to the micrometre.
    simulator_->SetPosition(-41234.5f, 45234.25f, 1234.75f);
    ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  }

  static Point Streamed(const sim::TrackerState& state, std::uint32_t stamp = 1) {
    const auto sample = sim::TrackerSimulator::SampleFor(state, stamp);
    return {sample.x(), sample.y(), sample.z()};
  }

  bool EngineIdle() { return Device().StopMeasurement() == ErrorType::NoMeasurementIsRunning; }

  // Holds the continuous stream, so that only queued samples reach the measurement, and lets the
  // samples on their way arrive before a measurement starts.
  void HoldStream() {
    simulator_->PauseStream(true);
    std::this_thread::sleep_for(milliseconds(200));
  }

  // Lock-step feeding: each sample is followed by a probe with the same time stamp that is not
  // valid, and the next sample goes out only once the probe's {MeasurementNotValid} record came,
  // so no sample is ever dropped from the measurement's two-sample ring. A probe is an unusable
  // sample like any other: when the sample before it closed an interval, it opens the next one.
  class Lockstep {
   public:
    Lockstep(sim::TrackerSimulator& simulator, PointLog& log) : simulator_(simulator), log_(log) {}

    // Sends probes with `stamp` until one is answered: the measurement is then subscribed.
    void Prime(const sim::TrackerState& state, std::uint32_t stamp) {
      sim::TrackerState probe = state;
      probe.measurement_valid = false;
      const std::size_t before = log_.CountOf(ErrorType::MeasurementNotValid);
      ASSERT_TRUE(WaitUntil([&] {
        simulator_.QueueSample(probe, stamp);
        return WaitUntil([&] { return log_.CountOf(ErrorType::MeasurementNotValid) > before; },
                         milliseconds(50));
      }));
      // Probes still on their way would otherwise count for a later step.
      std::this_thread::sleep_for(milliseconds(100));
      invalid_seen_ = log_.CountOf(ErrorType::MeasurementNotValid);
    }

    // `unusable`: the sample itself gives a {MeasurementNotValid} record too.
    void Step(const sim::TrackerState& state, std::uint32_t stamp, bool unusable = false) {
      sim::TrackerState probe = state;
      probe.measurement_valid = false;
      probe.non_finite_axis = -1;
      simulator_.QueueSample(state, stamp);
      simulator_.QueueSample(probe, stamp);
      invalid_seen_ += unusable ? 2 : 1;
      ASSERT_TRUE(
          WaitUntil([&] { return log_.CountOf(ErrorType::MeasurementNotValid) >= invalid_seen_; }));
    }

   private:
    sim::TrackerSimulator& simulator_;
    PointLog& log_;
    std::size_t invalid_seen_ = 0;
  };

  // The log lines of the measurement engine so far.
  std::string EngineLog() {
    std::ifstream file(directory_ / lt::Logger::kLogFileName);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
};

// --- temporal dynamic: interval means ---

struct IntervalCase {
  const char* name;
  std::uint32_t first_stamp;
  std::uint32_t interval;
};

void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.name; }

class TemporalIntervals : public DynamicMeasurementTest,
                          public ::testing::WithParamInterface<IntervalCase> {};

// Each interval closes with the first sample at least `interval` time stamps after its first one,
// includes that sample, and its mean is the mean in double precision of its coordinates (in
// single precision the sum at 61 m would be off by many units of the last place).
TEST_P(TemporalIntervals, MeansEqualTheirDoubleReferenceAndCloseWithTheirLastSample) {
  const std::uint32_t interval = GetParam().interval;
  const std::uint32_t first = GetParam().first_stamp;
  HoldStream();
  PointLog log;
  ASSERT_EQ(Device().StartTemporalDynamicMeasurement(interval, &PointLog::Callback, &log),
            ErrorType::Success);
  const sim::TrackerState still = simulator_->State();
  Lockstep feed(*simulator_, log);
  feed.Prime(still, first);

  // Three intervals: the first opened by the priming probe with the first sample's stamp (samples
  // first .. first + interval), the next two opened by the probe of the sample that closed the one
  // before (interval samples each).
  const std::uint32_t total = 3 * interval + 1;
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<std::vector<Point>> intervals(1);
  std::vector<Point> expected_means;
  const auto close = [&] {
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (const Point& p : intervals.back()) {
      sx += p.x;
      sy += p.y;
      sz += p.z;
    }
    const double n = static_cast<double>(intervals.back().size());
    expected_means.push_back(
        {static_cast<float>(sx / n), static_cast<float>(sy / n), static_cast<float>(sz / n)});
    intervals.emplace_back();
  };
  for (std::uint32_t i = 0; i < total; ++i) {
    sim::TrackerState moved = still;
    moved.distance += 0.5f * noise(random);
    moved.az += 1e-5f * noise(random);
    moved.el += 1e-5f * noise(random);
    const std::uint32_t stamp = first + i;  // wraps round in the second case
    intervals.back().push_back(Streamed(moved, stamp));
    feed.Step(moved, stamp);
    if (i == interval || (i > interval && (i - interval) % interval == 0)) close();
    // A mean comes exactly with the sample that closes its interval.
    ASSERT_EQ(log.CountOf(ErrorType::Success), expected_means.size()) << "after sample " << i;
  }

  const auto means = log.Of(ErrorType::Success);
  ASSERT_EQ(means.size(), 3u);
  for (std::size_t k = 0; k < means.size(); ++k) {
    EXPECT_EQ(means[k].x, expected_means[k].x) << k;
    EXPECT_EQ(means[k].y, expected_means[k].y) << k;
    EXPECT_EQ(means[k].z, expected_means[k].z) << k;
  }
  EXPECT_EQ(log.CountOf(ErrorType::DataNotUpdating), 0u);
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemporalIntervals,
    ::testing::Values(IntervalCase{"Plain", 1000, 40},
                      // The counter runs over from 2^32 - 1 to 0 inside the second interval.
                      IntervalCase{"AcrossTheWrap", 0xFFFFFFFAu, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DynamicMeasurementTest, TemporalMeanOfAStillTargetIsItsPositionAndTheModeShowsOnTheTracker) {
  const Point truth = Streamed(simulator_->State());
  simulator_->ClearRequests();
  PointLog log;
  ASSERT_EQ(Device().StartTemporalDynamicMeasurement(1000, &PointLog::Callback, &log),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return log.CountOf(ErrorType::Success) >= 2; }));
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
  for (const auto& r : log.Records()) {
    ASSERT_EQ(r.status, ErrorType::Success);
    EXPECT_EQ(r.x, truth.x);
    EXPECT_EQ(r.y, truth.y);
    EXPECT_EQ(r.z, truth.z);
  }
  // Optical reference paused then enabled again, indication on then off.
  const auto paused = simulator_->RequestsFor(ltc::PauseOpticalReference);
  const auto enabled = simulator_->RequestsFor(ltc::EnableOpticalReference);
  const auto leds = simulator_->RequestsFor(ltc::SetLEDMode);
  EXPECT_EQ(paused.size(), 1u);
  EXPECT_EQ(enabled.size(), 1u);
  ASSERT_EQ(leds.size(), 2u);
  EXPECT_EQ(leds[0].parameter_int(0), 1);
  EXPECT_EQ(leds[1].parameter_int(0), 0);
}

// --- unusable samples ---

struct NonFiniteCase {
  const char* name;
  int axis;
  float value;
};

void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }

class NonFiniteCoordinate : public DynamicMeasurementTest,
                            public ::testing::WithParamInterface<NonFiniteCase> {};

// A coordinate that is not finite makes the sample unusable even when the tracker flags it
// valid: it is reported, and the means and steps around it stay finite.
TEST_P(NonFiniteCoordinate, IsReportedAndKeptOutOfMeansAndSteps) {
  HoldStream();
  sim::TrackerState state = simulator_->State();
  sim::TrackerState broken = state;
  broken.non_finite_axis = GetParam().axis;
  broken.non_finite_value = GetParam().value;
  ASSERT_TRUE(broken.measurement_valid);
  {
    PointLog log;
    ASSERT_EQ(Device().StartTemporalDynamicMeasurement(2, &PointLog::Callback, &log),
              ErrorType::Success);
    Lockstep feed(*simulator_, log);
    feed.Prime(state, 500);
    feed.Step(state, 500);
    feed.Step(broken, 501, true);
    feed.Step(state, 502);
    const auto means = log.Of(ErrorType::Success);
    ASSERT_EQ(means.size(), 1u);
    EXPECT_EQ(means[0].x, Streamed(state).x);
    EXPECT_EQ(means[0].y, Streamed(state).y);
    EXPECT_EQ(means[0].z, Streamed(state).z);
    EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
  }
  {
    PointLog log;
    ASSERT_EQ(Device().StartSpatialDynamicMeasurement(1.0f, &PointLog::Callback, &log),
              ErrorType::Success);
    Lockstep feed(*simulator_, log);
    feed.Prime(state, 600);
    feed.Step(state, 600);         // far from the origin: reported
    feed.Step(broken, 601, true);  // an infinite step would be reported
    feed.Step(state, 602);         // no step from the last reported point
    const auto points = log.Of(ErrorType::Success);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].y, Streamed(state).y);
    EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NonFiniteCoordinate,
                         ::testing::Values(NonFiniteCase{"NaNX", 0, kNaN},
                                           NonFiniteCase{"InfiniteY", 1, kInf},
                                           NonFiniteCase{"NegativeInfiniteZ", 2, -kInf}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- spatial dynamic ---

// The first point is reported once the target is `distance` from the origin of the coordinates,
// each later one once it is `distance` in a straight line from the last reported point.
TEST_F(DynamicMeasurementTest, SpatialStepsStartFromTheOrigin) {
  HoldStream();
  PointLog log;
  ASSERT_EQ(Device().StartSpatialDynamicMeasurement(100.0f, &PointLog::Callback, &log),
            ErrorType::Success);
  // Azimuth and elevation 0: the target lies on the y axis at its distance.
  sim::TrackerState state = simulator_->State();
  state.az = 0.0f;
  state.el = 0.0f;
  Lockstep feed(*simulator_, log);
  feed.Prime(state, 10);
  struct Move {
    float distance;
    bool reported;
  };
  const Move moves[] = {{40.0f, false},  {99.5f, false},  {100.5f, true},
                        {150.0f, false}, {200.5f, true},  {150.0f, false},
                        {101.0f, false}, {100.25f, true}, {100.25f, false}};
  std::uint32_t stamp = 10;
  std::vector<float> expected;
  for (const Move& m : moves) {
    state.distance = m.distance;
    feed.Step(state, stamp++);
    if (m.reported) expected.push_back(m.distance);
    ASSERT_EQ(log.CountOf(ErrorType::Success), expected.size()) << "at " << m.distance;
  }
  const auto points = log.Of(ErrorType::Success);
  for (std::size_t k = 0; k < points.size(); ++k) {
    EXPECT_EQ(points[k].y, expected[k]);
    EXPECT_EQ(points[k].z, 0.0f);
  }
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
}

// --- six degrees of freedom ---

TEST_F(DynamicMeasurementTest, SixDofMeansPositionAndAnglesPerInterval) {
  const sim::TrackerState state = simulator_->State();
  const Point truth = Streamed(state);
  SixDofLog log;
  ASSERT_EQ(Device().Start6DDynamicMeasurement(100, &SixDofLog::Callback, &log),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return log.Count() >= 3; }));
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
  for (const auto& r : log.Records()) {
    ASSERT_EQ(r.status, ErrorType::Success);
    EXPECT_EQ(r.x, truth.x);
    EXPECT_EQ(r.y, truth.y);
    EXPECT_EQ(r.z, truth.z);
    EXPECT_EQ(r.pitch, 1.5f);
    EXPECT_EQ(r.roll, -2.25f);
    EXPECT_EQ(r.yaw, 30.0f);
  }
}

// Samples paced so that the ring keeps up; the interval keeps closing across the wrap of the
// time stamps (a difference not taken modulo 2^32 would never reach the interval again).
TEST_F(DynamicMeasurementTest, SixDofIntervalsGoOnAcrossTheWrap) {
  HoldStream();
  SixDofLog log;
  ASSERT_EQ(Device().Start6DDynamicMeasurement(3, &SixDofLog::Callback, &log), ErrorType::Success);
  const sim::TrackerState state = simulator_->State();
  // The measurement subscribes on its own thread, a moment after the start that a busy machine can
  // stretch; samples before that are not seen. Samples far from the wrap go out until an interval
  // has closed: the measurement sees the samples from then on.
  std::uint32_t stamp = 1000;
  ASSERT_TRUE(WaitUntil([&] {
    simulator_->QueueSample(state, stamp++);
    std::this_thread::sleep_for(milliseconds(10));
    return log.Count() >= 1;
  }));
  const std::size_t primed = log.Count();
  // The jump closes the interval open now; the ones from here on are counted across the wrap.
  stamp = 0xFFFFFFF0u;
  for (int i = 0; i < 16; ++i) {
    simulator_->QueueSample(state, stamp++);
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(stamp, 0u);
  ASSERT_TRUE(WaitUntil([&] { return log.Count() >= primed + 2; }));
  const std::size_t before_wrap = log.Count();
  for (int i = 0; i < 16; ++i) {
    simulator_->QueueSample(state, stamp++);
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(WaitUntil([&] { return log.Count() >= before_wrap + 2; }));
  for (const auto& r : log.Records()) EXPECT_EQ(r.status, ErrorType::Success);
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
}

struct SixDofEndCase {
  const char* name;
  std::function<void(sim::TrackerState&)> change;
  ErrorType expected;
};

void PrintTo(const SixDofEndCase& c, std::ostream* os) { *os << c.name; }

class SixDofEnd : public DynamicMeasurementTest,
                  public ::testing::WithParamInterface<SixDofEndCase> {};

// The first unusable sample, or more than 100 in a row with one time stamp, end the run with one
// record and drop the interval being collected.
TEST_P(SixDofEnd, EndsWithOneRecord) {
  SixDofLog log;
  ASSERT_EQ(Device().Start6DDynamicMeasurement(100, &SixDofLog::Callback, &log),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return log.Count() >= 1; }));
  simulator_->UpdateState(GetParam().change);
  // Not polled with a stop, which would end the run itself.
  ASSERT_TRUE(WaitUntil([&] { return log.Records().back().status != ErrorType::Success; }));
  EXPECT_TRUE(WaitUntil([&] { return EngineIdle(); }, kNoHang));
  const auto records = log.Records();
  ASSERT_GE(records.size(), 2u);
  for (std::size_t k = 0; k + 1 < records.size(); ++k)
    EXPECT_EQ(records[k].status, ErrorType::Success);
  const auto& last = records.back();
  EXPECT_EQ(last.status, GetParam().expected);
  EXPECT_EQ(last.x, 0.0f);
  EXPECT_EQ(last.y, 0.0f);
  EXPECT_EQ(last.z, 0.0f);
  EXPECT_EQ(last.pitch, 0.0f);
  EXPECT_EQ(last.roll, 0.0f);
  EXPECT_EQ(last.yaw, 0.0f);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(log.Count(), records.size());
  EXPECT_TRUE(WaitUntil([&] { return simulator_->State().led_mode == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SixDofEnd,
    ::testing::Values(
        SixDofEndCase{"SensorNotTracked", [](sim::TrackerState& s) { s.kora_tracking = false; },
                      ErrorType::MeasurementNotValid},
        SixDofEndCase{"NaNPitch", [](sim::TrackerState& s) { s.pitch = kNaN; },
                      ErrorType::MeasurementNotValid},
        SixDofEndCase{"InfiniteYaw", [](sim::TrackerState& s) { s.yaw = kInf; },
                      ErrorType::MeasurementNotValid},
        SixDofEndCase{"NaNXFlaggedValid", [](sim::TrackerState& s) { s.non_finite_axis = 0; },
                      ErrorType::MeasurementNotValid},
        SixDofEndCase{"StuckTimeStamp", [](sim::TrackerState& s) { s.time_stamp_stuck = true; },
                      ErrorType::DataNotUpdating}),
    [](const auto& info) { return std::string(info.param.name); });

// --- stalls ---

// A time stamp that stops advancing is a stall: the temporal mode reports it and goes on, and
// points come again once the stamps move.
TEST_F(DynamicMeasurementTest, TemporalReportsAStuckTimeStampAndGoesOn) {
  PointLog log;
  ASSERT_EQ(Device().StartTemporalDynamicMeasurement(50, &PointLog::Callback, &log),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return log.CountOf(ErrorType::Success) >= 1; }));
  simulator_->UpdateState([](sim::TrackerState& s) { s.time_stamp_stuck = true; });
  ASSERT_TRUE(WaitUntil([&] { return log.CountOf(ErrorType::DataNotUpdating) >= 3; }));
  const std::size_t points = log.CountOf(ErrorType::Success);
  std::this_thread::sleep_for(milliseconds(300));
  // At most the interval open when the stamps stopped may have closed meanwhile.
  EXPECT_LE(log.CountOf(ErrorType::Success), points + 1);
  const std::size_t stuck_points = log.CountOf(ErrorType::Success);
  simulator_->UpdateState([](sim::TrackerState& s) { s.time_stamp_stuck = false; });
  EXPECT_TRUE(WaitUntil([&] { return log.CountOf(ErrorType::Success) >= stuck_points + 2; }));
  EXPECT_EQ(log.CountOf(ErrorType::MeasurementNotValid), 0u);
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
}

// About ten seconds without samples: the temporal mode reports it and goes on, the six-DoF mode
// ends with it.
TEST_F(DynamicMeasurementTest, SilentStreamIsReportedAfterTenSeconds) {
  PointLog log;
  ASSERT_EQ(Device().StartTemporalDynamicMeasurement(50, &PointLog::Callback, &log),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return log.CountOf(ErrorType::Success) >= 1; }));
  simulator_->PauseStream(true);
  ASSERT_TRUE(WaitUntil([&] { return log.CountOf(ErrorType::DataNotUpdating) >= 2; }, seconds(40)));
  const std::size_t points = log.CountOf(ErrorType::Success);
  simulator_->PauseStream(false);
  EXPECT_TRUE(WaitUntil([&] { return log.CountOf(ErrorType::Success) >= points + 2; }));
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);

  SixDofLog six_dof;
  ASSERT_EQ(Device().Start6DDynamicMeasurement(10, &SixDofLog::Callback, &six_dof),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return six_dof.Count() >= 1; }));
  simulator_->PauseStream(true);
  ASSERT_TRUE(WaitUntil([&] { return six_dof.Records().back().status != ErrorType::Success; },
                        seconds(40)));
  EXPECT_TRUE(WaitUntil([&] { return EngineIdle(); }, kNoHang));
  EXPECT_EQ(six_dof.Records().back().status, ErrorType::DataNotUpdating);
  EXPECT_EQ(six_dof.CountOf(ErrorType::DataNotUpdating), 1u);
}

// --- stop, cancel ---

// Stopping drops the interval being collected: nothing is reported for it, then or later, and
// the run ends as aborted.
TEST_F(DynamicMeasurementTest, StopDropsTheOpenIntervalAndTheRunEndsAborted) {
  PointLog log;
  ASSERT_EQ(Device().StartTemporalDynamicMeasurement(1000, &PointLog::Callback, &log),
            ErrorType::Success);
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
  EXPECT_TRUE(EngineIdle());
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_TRUE(WaitUntil([&] {
    return EngineLog().find("Measurement mode 2 ended with TaskAborted") != std::string::npos;
  }));
  EXPECT_EQ(EngineLog().find("Measurement mode 2 ended with Success"), std::string::npos);
}

// Returned from a host thread, StopMeasurement guarantees the callback is done for good: a host
// may free what the callback uses.
TEST_F(DynamicMeasurementTest, StopOnAHostThreadReturnsAfterTheLastReport) {
  struct Host {
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
  } host;
  const auto slow = [](const lt::MeasurementResult&, void* self) {
    auto* h = static_cast<Host*>(self);
    h->inside = true;
    ++h->calls;
    std::this_thread::sleep_for(milliseconds(50));
    h->inside = false;
  };
  // Every sample closes an interval of one time stamp.
  ASSERT_EQ(Device().StartTemporalDynamicMeasurement(1, slow, &host), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return host.calls.load() >= 2 && host.inside.load(); }));
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
  EXPECT_FALSE(host.inside.load());
  const int calls = host.calls.load();
  // The engine is free at once for the next request.
  EXPECT_TRUE(EngineIdle());
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(host.calls.load(), calls);
}

// From inside its own callback a stop only asks (waiting there would wait for itself).
TEST_F(DynamicMeasurementTest, StopFromTheCallbackOnlyAsks) {
  struct Host {
    lt::LaserTrackerDevice* device;
    std::atomic<int> calls{0};
    std::atomic<int> stop_result{-1};
    std::atomic<long long> stop_ms{-1};
  } host{&Device()};
  const auto stopping = [](const lt::MeasurementResult&, void* self) {
    auto* h = static_cast<Host*>(self);
    if (++h->calls > 1) return;
    const auto start = std::chrono::steady_clock::now();
    h->stop_result = static_cast<int>(h->device->StopMeasurement());
    h->stop_ms =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  simulator_->UpdateState([](sim::TrackerState& s) { s.position_noise = 0.5f; });
  ASSERT_EQ(Device().StartSpatialDynamicMeasurement(0.001f, stopping, &host), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return host.stop_ms.load() >= 0; }));
  EXPECT_EQ(host.stop_result.load(), static_cast<int>(ErrorType::Success));
  // Far below the wait of a host thread.
  EXPECT_LT(host.stop_ms.load(), 2500);
  EXPECT_TRUE(WaitUntil([&] { return EngineIdle(); }, kNoHang));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(host.calls.load(), 1);
}

// Runs call(i) for i in [0, n) on threads of their own, released together so that they race.
template <typename Call>
auto StartTogether(int n, Call call) {
  auto go = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::future<decltype(call(0))>> futures;
  for (int i = 0; i < n; ++i) {
    futures.push_back(std::async(std::launch::async, [go, call, i] {
      while (!go->load()) std::this_thread::yield();
      return call(i);
    }));
  }
  go->store(true);
  return futures;
}

// Several host threads stop, then several disconnect while a six-DoF run streams: each returns,
// and once all have, nothing more is reported.
TEST_F(DynamicMeasurementTest, StopAndDisconnectFromSeveralThreads) {
  PointLog log;
  ASSERT_EQ(Device().StartTemporalDynamicMeasurement(1, &PointLog::Callback, &log),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return log.Count() >= 10; }));
  {
    auto stops = StartTogether(4, [&](int) { return Device().StopMeasurement(); });
    int successes = 0;
    for (auto& stop : stops) {
      ASSERT_EQ(stop.wait_for(kNoHang), std::future_status::ready);
      const ErrorType result = stop.get();
      EXPECT_TRUE(result == ErrorType::Success || result == ErrorType::NoMeasurementIsRunning);
      successes += result == ErrorType::Success ? 1 : 0;
    }
    EXPECT_GE(successes, 1);
  }
  const std::size_t after_stop = log.Count();
  EXPECT_TRUE(EngineIdle());

  SixDofLog six_dof;
  ASSERT_EQ(Device().Start6DDynamicMeasurement(1, &SixDofLog::Callback, &six_dof),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return six_dof.Count() >= 10; }));
  {
    auto callers = StartTogether(4, [&](int i) {
      if (i % 2 == 0) {
        Device().Disconnect();
      } else {
        Device().StopMeasurement();
      }
    });
    for (auto& caller : callers) ASSERT_EQ(caller.wait_for(kNoHang), std::future_status::ready);
  }
  const std::size_t after_disconnect = six_dof.Count();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(log.Count(), after_stop);
  EXPECT_EQ(six_dof.Count(), after_disconnect);
  for (const auto& r : six_dof.Records()) EXPECT_EQ(r.status, ErrorType::Success);
  EXPECT_TRUE(WaitUntil([&] {
    return EngineLog().find("Measurement mode 7 ended with TaskAborted") != std::string::npos;
  }));

  // A new connection measures again.
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  PointLog again;
  ASSERT_EQ(Device().StartTemporalDynamicMeasurement(10, &PointLog::Callback, &again),
            ErrorType::Success);
  EXPECT_TRUE(WaitUntil([&] { return again.CountOf(ErrorType::Success) >= 2; }));
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
}

TEST_F(DynamicMeasurementTest, DeviceRefusesRangesAndMissingCallbacks) {
  PointLog log;
  const auto six_dof = [](const lt::MeasurementResult6D&, void*) {};
  EXPECT_EQ(Device().StartTemporalDynamicMeasurement(0, &PointLog::Callback, &log),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(Device().StartTemporalDynamicMeasurement(1001, &PointLog::Callback, &log),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(Device().StartTemporalDynamicMeasurement(10, nullptr, nullptr),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(Device().StartSpatialDynamicMeasurement(kInf, &PointLog::Callback, &log),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(Device().StartSpatialDynamicMeasurement(kNaN, &PointLog::Callback, &log),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(Device().StartSpatialDynamicMeasurement(0.0f, &PointLog::Callback, &log),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(Device().Start6DDynamicMeasurement(101, six_dof, nullptr),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(Device().Start6DDynamicMeasurement(0, six_dof, nullptr),
            ErrorType::InvalidInputParameter);
  EXPECT_TRUE(EngineIdle());
  EXPECT_EQ(log.Count(), 0u);
}

// --- the engine on its own ---

// Samples as fast as the sampler takes them, at x = 1.
class DynamicEngineTest : public EngineFeedFixture {
 protected:
  DynamicEngineTest() : EngineFeedFixture(Base(), std::chrono::microseconds(0)) {}

  static lt::RealTimeInfo Base() {
    lt::RealTimeInfo info = TrackedSample();
    info.x = 1.0f;
    return info;
  }

  std::atomic<bool> primed_{false};
};

// The engine checks the ranges itself: an interval of 0 would close each interval before anything
// was collected, and a distance that is no finite positive number reports every sample or none.
TEST_F(DynamicEngineTest, RefusesRangesOutsideTheDevicesOwn) {
  using E = lt::DataCollection;
  EXPECT_EQ(engine_->StartTemporalDynamicMeasurement(0, nullptr, nullptr),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(engine_->StartTemporalDynamicMeasurement(E::kMaxTemporalInterval + 1, nullptr, nullptr),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(engine_->StartDynamicMeasurement6D(0, nullptr, nullptr),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(engine_->StartDynamicMeasurement6D(E::kMaxDynamic6DInterval + 1, nullptr, nullptr),
            ErrorType::InvalidInputParameter);
  for (const float d : {0.0f, -1.0f, kNaN, kInf, -kInf}) {
    EXPECT_EQ(engine_->StartSpatialDynamicMeasurement(d, nullptr, nullptr),
              ErrorType::InvalidInputParameter)
        << d;
  }
  EXPECT_TRUE(EngineIdle());
  // The largest values are taken; a null callback runs the mode without reports.
  EXPECT_EQ(engine_->StartTemporalDynamicMeasurement(E::kMaxTemporalInterval, nullptr, nullptr),
            ErrorType::Success);
  EXPECT_EQ(engine_->StopDataCollection(), ErrorType::Success);
  EXPECT_EQ(engine_->StartDynamicMeasurement6D(E::kMaxDynamic6DInterval, nullptr, nullptr),
            ErrorType::Success);
  EXPECT_EQ(engine_->StopDataCollection(), ErrorType::Success);
  EXPECT_TRUE(EngineIdle());
}

// Time stamps that go back and forth never close an interval; the bound closes it instead of
// letting the mode fall silent.
TEST_F(DynamicEngineTest, IntervalIsClosedAtItsBound) {
  PointLog log;
  // Unusable samples with stamp 5 first, so that the interval opens at 5; then 6, 5, 6, ... which
  // stay within it for ever.
  Feed([this](std::uint32_t n, lt::RealTimeInfo& info) {
    info.time_stamp = 5;
    if (!primed_.load()) {
      info.is_measurement_valid = false;
      std::this_thread::sleep_for(milliseconds(1));
      return;
    }
    info.time_stamp = 5 + n % 2;
  });
  ASSERT_EQ(engine_->StartTemporalDynamicMeasurement(10, &PointLog::Callback, &log),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return log.CountOf(ErrorType::MeasurementNotValid) >= 1; }));
  primed_ = true;
  ASSERT_TRUE(WaitUntil([&] { return log.CountOf(ErrorType::Success) >= 1; }, seconds(60)));
  EXPECT_EQ(engine_->StopDataCollection(), ErrorType::Success);
  EXPECT_EQ(log.Of(ErrorType::Success)[0].x, 1.0f);
}

// A stop answered Success while a start is being handed over ends that start's run: the engine is
// idle when the stop returns. Stops race the hand-over many times.
TEST_F(DynamicEngineTest, StopDuringTheHandOverIsNotLost) {
  Feed([](std::uint32_t, lt::RealTimeInfo&) {});
  for (int i = 0; i < 300; ++i) {
    auto stopper = std::async(std::launch::async, [&] {
      ErrorType result = ErrorType::NoMeasurementIsRunning;
      const auto deadline = std::chrono::steady_clock::now() + kNoHang;
      while (result != ErrorType::Success && std::chrono::steady_clock::now() < deadline) {
        result = engine_->StopDataCollection();
      }
      return result;
    });
    ASSERT_EQ(engine_->StartTemporalDynamicMeasurement(1000, nullptr, nullptr), ErrorType::Success)
        << i;
    ASSERT_EQ(stopper.wait_for(kNoHang), std::future_status::ready);
    ASSERT_EQ(stopper.get(), ErrorType::Success) << i;
    // The stop returned once the run had ended; a lost one would leave it running for good.
    ASSERT_TRUE(EngineIdle()) << "cycle " << i;
  }
}

// --- the legacy link ---

// The legacy link gives no six-DoF samples until the sensor's processing exists on it, so a
// six-DoF run there ends at its first sample; its opening and closing reach the tracker.
TEST(DynamicLegacyLink, SixDofRunEndsAtTheFirstSampleAndRestoresTheTracker) {
  tools::LegacyTrackerSimOptions options;
  options.search_time = std::chrono::hours(1);
  tools::LegacyTrackerSim simulator(options);
  ASSERT_TRUE(simulator.Start());
  auto legacy = std::make_shared<lt::CommunicationLegacy>(nullptr);
  ASSERT_EQ(legacy->Connect("127.0.0.1"), ErrorType::Success);
  {
    auto wiring = WireTaskEngine(legacy);
    lt::DataCollection engine(wiring.sampler, nullptr, nullptr);
    simulator.ClearCommands();
    SixDofLog log;
    ASSERT_EQ(engine.StartDynamicMeasurement6D(10, &SixDofLog::Callback, &log), ErrorType::Success);
    constexpr std::uint8_t kClassSixD = lt::LegacyPacket::kClassSixDTracker;
    // Published as the legacy sampling thread publishes a sample of a tracked reflector.
    lt::RealTimeInfo sample;
    sample.is_tracking = true;
    sample.is_measurement_valid = true;
    sample.x = 100.0f;
    ASSERT_TRUE(WaitUntil([&] {
      sample.time_stamp++;
      wiring.sampler->Update(sample);
      return log.Count() >= 1;
    }));
    ASSERT_TRUE(WaitUntil(
        [&] { return engine.StopDataCollection() == ErrorType::NoMeasurementIsRunning; }));
    ASSERT_EQ(log.Count(), 1u);
    EXPECT_EQ(log.Records()[0].status, ErrorType::MeasurementNotValid);
    // Optical reference paused and enabled again (mode 2, then 1).
    EXPECT_TRUE(WaitUntil([&] { return simulator.CountCommands(kClassSixD, 192) >= 2; }));
    wiring.engine.reset();
  }
  legacy->Disconnect();
  simulator.Stop();
}

}  // namespace
}  // namespace tovik::testing
