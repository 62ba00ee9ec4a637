// Point measurements end to end: a device connected to the simulated tracker measures single,
// six-DoF and stable points; refusals, stop, disconnect and destruction during a measurement.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/DeviceFixture.h"
#include "support/WaitUntil.h"

namespace tovik::testing {
namespace {

using lt::ErrorType;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace ltc = LaserTrackerCommunication;

// Generous bound for "ends promptly": proves there is no hang, not a speed.
constexpr auto kNoHang = seconds(10);

// Collects the records of a measurement callback.
class PointLog {
 public:
  static void Callback(const lt::MeasurementResult& result, void* self) {
    static_cast<PointLog*>(self)->Add(result);
  }
  void Add(const lt::MeasurementResult& result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(result);
  }
  std::vector<lt::MeasurementResult> Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  std::size_t Count() { return Results().size(); }

 private:
  std::mutex mutex_;
  std::vector<lt::MeasurementResult> results_;
};

struct Point {
  float x, y, z;
};

class PointMeasurementTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    StartSimulator(100);
    // Mode 1 needs at least 100 valid samples a second; a fast stream keeps that true on a
    // loaded machine.
    simulator_->SetStreamRate(1000.0);
    simulator_->UpdateState([](sim::TrackerState& s) {
      s.op_mode = ltc::Tracking;
      s.tracking = true;
    });
    simulator_->SetPosition(-350.0f, 2400.0f, 180.0f);
    ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  }

  // The coordinates the simulator streams for its state, before noise.
  Point StreamedPoint() {
    const auto sample = sim::TrackerSimulator::SampleFor(simulator_->State(), 1);
    return {sample.x(), sample.y(), sample.z()};
  }

  // Changes the simulated tracker and waits until the device's newest sample shows the change, so
  // no sample from before it is still on its way to a measurement started afterwards.
  void ChangeTracker(const std::function<void(sim::TrackerState&)>& change,
                     const std::function<bool(const lt::RealTimeInfo&)>& visible) {
    simulator_->UpdateState(change);
    lt::RealTimeInfo info;
    ASSERT_TRUE(WaitUntil([&] {
      Device().GetRealTimeData(info);
      return visible(info);
    }));
  }

  // Starts a blocking single point on another thread and waits until it occupies the engine.
  std::future<ErrorType> StartBlockingPoint(unsigned count, lt::Vector3<float>& point,
                                            float& spread) {
    auto run = std::async(std::launch::async, [this, count, &point, &spread] {
      return Device().GetSinglePointMeasurement(count, point, spread);
    });
    // StopMeasurement answers Success only while a measurement runs, and a single point ignores
    // it, so it serves as the probe.
    EXPECT_TRUE(WaitUntil([&] { return Device().StopMeasurement() == ErrorType::Success; }));
    return run;
  }

  // Moves the target between two rests until `reported` holds. A stable-point mode reports only
  // after a move it has seen: on a loaded machine it may start only after a single early move,
  // and would then wait for ever.
  bool MoveUntil(const std::function<bool()>& reported) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    bool far = false;
    while (!reported()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      far = !far;
      simulator_->SetPosition(-350.0f, far ? 2450.0f : 2400.0f, 180.0f);
      WaitUntil(reported, milliseconds(1500));
    }
    return true;
  }

  static lt::StablePointDataCollectionCriteria Criteria() {
    lt::StablePointDataCollectionCriteria criteria;
    criteria.stable_threshold = 0.05f;
    criteria.moving_threshold = 1.0f;
    criteria.window_size = 20;
    return criteria;
  }
};

// --- single point ---

TEST_F(PointMeasurementTest, NoisyPointAveragesToThePositionWithItsSpread) {
  const float sigma = 0.05f;
  simulator_->UpdateState([&](sim::TrackerState& s) { s.position_noise = sigma; });
  const Point truth = StreamedPoint();
  simulator_->ClearRequests();

  lt::Vector3<float> point;
  float spread = -1.0f;
  ASSERT_EQ(Device().GetSinglePointMeasurement(1000, point, spread), ErrorType::Success);
  // The mean of about 1000 samples lies within a few sigma / sqrt(1000) of the truth.
  EXPECT_NEAR(point.x, truth.x, 0.02f);
  EXPECT_NEAR(point.y, truth.y, 0.02f);
  EXPECT_NEAR(point.z, truth.z, 0.02f);
  // Three coordinates of deviation sigma, trimmed at two sigma: about 1.5 sigma.
  EXPECT_GT(spread, 0.8f * sigma);
  EXPECT_LT(spread, 2.5f * sigma);

  // The measurement was shown on the tracker and switched off at its end.
  const auto leds = simulator_->RequestsFor(ltc::SetLEDMode);
  ASSERT_EQ(leds.size(), 2u);
  EXPECT_EQ(leds[0].parameter_int(0), 1);
  EXPECT_EQ(leds[1].parameter_int(0), 0);
}

TEST_F(PointMeasurementTest, SteadyPositionKeepsEveryCoordinateWithZeroSpread) {
  // Every coordinate repeats exactly; an outlier filter that keeps nothing of a coordinate without
  // spread would give zeros and a NaN spread.
  const Point truth = StreamedPoint();
  lt::Vector3<float> point;
  float spread = -1.0f;
  ASSERT_EQ(Device().GetSinglePointMeasurement(100, point, spread), ErrorType::Success);
  EXPECT_EQ(point.x, truth.x);
  EXPECT_EQ(point.y, truth.y);
  EXPECT_EQ(point.z, truth.z);
  EXPECT_EQ(spread, 0.0f);
}

struct FailureCase {
  const char* name;
  std::function<void(sim::TrackerState&)> change;
  std::function<bool(const lt::RealTimeInfo&)> visible;
  ErrorType expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SinglePointFailure : public PointMeasurementTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SinglePointFailure, EndsWithItsCodeAndLeavesTheOutputsAlone) {
  ChangeTracker(GetParam().change, GetParam().visible);
  lt::Vector3<float> point{7.0f, 8.0f, 9.0f};
  float spread = 42.0f;
  EXPECT_EQ(Device().GetSinglePointMeasurement(100, point, spread), GetParam().expected);
  EXPECT_EQ(point.x, 7.0f);
  EXPECT_EQ(point.y, 8.0f);
  EXPECT_EQ(point.z, 9.0f);
  EXPECT_EQ(spread, 42.0f);
  // The engine is idle again and the indication off.
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::NoMeasurementIsRunning);
  EXPECT_TRUE(WaitUntil([&] { return simulator_->State().led_mode == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SinglePointFailure,
    ::testing::Values(
        FailureCase{"InvalidSamples", [](sim::TrackerState& s) { s.measurement_valid = false; },
                    [](const lt::RealTimeInfo& i) { return !i.is_measurement_valid; },
                    ErrorType::TaskOperationTimeout},
        FailureCase{"TargetLost", [](sim::TrackerState& s) { s.tracking = false; },
                    [](const lt::RealTimeInfo& i) { return !i.is_tracking; },
                    ErrorType::TargetNotTracking},
        // A sample whose distance is not a number is never valid, whatever its flag says.
        FailureCase{"NaNDistance", [](sim::TrackerState& s) { s.distance_nan = true; },
                    [](const lt::RealTimeInfo& i) { return std::isnan(i.distance); },
                    ErrorType::TaskOperationTimeout}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PointMeasurementTest, SecondRequestIsRefusedAndDoesNotDisturbTheRunningOne) {
  // Invalid samples hold the first measurement until they become valid.
  ChangeTracker([](sim::TrackerState& s) { s.measurement_valid = false; },
                [](const lt::RealTimeInfo& i) { return !i.is_measurement_valid; });
  lt::Vector3<float> point;
  float spread = -1.0f;
  auto first = StartBlockingPoint(1000, point, spread);

  auto second = std::async(std::launch::async, [this] {
    lt::Vector3<float> other;
    float other_spread = 0.0f;
    return Device().GetSinglePointMeasurement(100, other, other_spread);
  });
  EXPECT_EQ(second.get(), ErrorType::OtherMeasurementRunning);
  PointLog log;
  EXPECT_EQ(Device().StartStablePointMeasurement(100, Criteria(), &PointLog::Callback, &log),
            ErrorType::OtherMeasurementRunning);
  lt::RotationAngles<float, 1> angles;
  EXPECT_EQ(Device().Get6DSinglePointMeasurement(100, point, angles, spread),
            ErrorType::OtherMeasurementRunning);

  simulator_->UpdateState([](sim::TrackerState& s) { s.measurement_valid = true; });
  ASSERT_EQ(first.wait_for(kNoHang), std::future_status::ready);
  // The stop requests of the probe did not end the single point either.
  EXPECT_EQ(first.get(), ErrorType::Success);
  const Point truth = StreamedPoint();
  EXPECT_EQ(point.x, truth.x);
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::NoMeasurementIsRunning);
}

// --- six degrees of freedom ---

struct SixDofCase {
  const char* name;
  std::uint32_t time_stamp_repeat;
  bool kora_tracking;
  ErrorType expected;
};

void PrintTo(const SixDofCase& c, std::ostream* os) { *os << c.name; }

class SixDofPoint : public PointMeasurementTest,
                    public ::testing::WithParamInterface<SixDofCase> {};

TEST_P(SixDofPoint, CountsEachTimeStampOnce) {
  ChangeTracker(
      [](sim::TrackerState& s) {
        s.acc_type = ltc::KORA;
        s.acc_op_mode = ltc::Tracking;
        s.kora_tracking = GetParam().kora_tracking;
        s.pitch = 1.5f;
        s.roll = -2.25f;
        s.yaw = 30.0f;
        s.time_stamp_repeat = GetParam().time_stamp_repeat;
      },
      [](const lt::RealTimeInfo& i) {
        return i.is_six_dof_present && i.six_dof_yaw == 30.0f &&
               i.is_six_dof_tracking == GetParam().kora_tracking;
      });
  const Point truth = StreamedPoint();
  lt::Vector3<float> point{7.0f, 7.0f, 7.0f};
  lt::RotationAngles<float, 1> angles{7.0f, 7.0f, 7.0f};
  float spread = 7.0f;
  ASSERT_EQ(Device().Get6DSinglePointMeasurement(100, point, angles, spread), GetParam().expected);
  if (GetParam().expected != ErrorType::Success) {
    EXPECT_EQ(point.x, 7.0f);
    EXPECT_EQ(angles.pitch, 7.0f);
    EXPECT_EQ(spread, 7.0f);
    return;
  }
  EXPECT_EQ(point.x, truth.x);
  EXPECT_EQ(point.y, truth.y);
  EXPECT_EQ(point.z, truth.z);
  EXPECT_EQ(angles.pitch, 1.5f);
  EXPECT_EQ(angles.roll, -2.25f);
  EXPECT_EQ(angles.yaw, 30.0f);
  EXPECT_EQ(spread, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SixDofPoint,
    ::testing::Values(
        // Ten distinct time stamps are needed within one second.
        SixDofCase{"EachSampleNew", 1, true, ErrorType::Success},
        SixDofCase{"EachSampleThreeTimes", 3, true, ErrorType::Success},
        // A time stamp that never changes gives one sample, however often it is repeated.
        SixDofCase{"FrozenTimeStamp", 100000, true, ErrorType::TaskOperationTimeout},
        SixDofCase{"SensorNotTracking", 1, false, ErrorType::TargetNotTracking}),
    [](const auto& info) { return std::string(info.param.name); });

// --- stable point ---

TEST_F(PointMeasurementTest, StablePointReportsOnePointPerRestAfterAMove) {
  PointLog log;
  ASSERT_EQ(Device().StartStablePointMeasurement(100, Criteria(), &PointLog::Callback, &log),
            ErrorType::Success);
  // A target at rest from the start was never moved: nothing to report.
  std::this_thread::sleep_for(milliseconds(700));
  EXPECT_EQ(log.Count(), 0u);

  simulator_->SetPosition(-350.0f, 2450.0f, 180.0f);
  const Point moved = StreamedPoint();
  ASSERT_TRUE(WaitUntil([&] { return log.Count() >= 1; }));
  // Resting longer reports nothing more.
  std::this_thread::sleep_for(milliseconds(700));
  auto results = log.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, ErrorType::Success);
  EXPECT_EQ(results[0].x, moved.x);
  EXPECT_EQ(results[0].y, moved.y);
  EXPECT_EQ(results[0].z, moved.z);

  // A move while the beam is broken is seen when tracking returns (the window survives the
  // break), and the new rest gives the second point.
  simulator_->UpdateState([](sim::TrackerState& s) { s.tracking = false; });
  std::this_thread::sleep_for(milliseconds(200));
  simulator_->SetPosition(-300.0f, 2450.0f, 180.0f);
  const Point relocated = StreamedPoint();
  EXPECT_EQ(log.Count(), 1u);
  simulator_->UpdateState([](sim::TrackerState& s) { s.tracking = true; });
  ASSERT_TRUE(WaitUntil([&] { return log.Count() >= 2; }));
  std::this_thread::sleep_for(milliseconds(300));
  results = log.Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].x, relocated.x);

  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
  // The mode ends at its next sample wait; then the engine takes a new request.
  EXPECT_TRUE(WaitUntil(
      [&] { return Device().StopMeasurement() == ErrorType::NoMeasurementIsRunning; }, kNoHang));
  lt::Vector3<float> point;
  float spread = 0.0f;
  EXPECT_EQ(Device().GetSinglePointMeasurement(100, point, spread), ErrorType::Success);
  EXPECT_EQ(log.Count(), 2u);
}

TEST_F(PointMeasurementTest, StablePointReportsOnceWhenSamplesStop) {
  PointLog log;
  ASSERT_EQ(Device().StartStablePointMeasurement(100, Criteria(), &PointLog::Callback, &log),
            ErrorType::Success);
  simulator_->PauseStream(true);
  // 101 empty waits of 100 ms each.
  ASSERT_TRUE(WaitUntil([&] { return log.Count() >= 1; }, seconds(30)));
  EXPECT_TRUE(WaitUntil(
      [&] { return Device().StopMeasurement() == ErrorType::NoMeasurementIsRunning; }, kNoHang));
  const auto results = log.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, ErrorType::DataNotUpdating);
  EXPECT_EQ(results[0].x, 0.0f);
  EXPECT_EQ(results[0].y, 0.0f);
  EXPECT_EQ(results[0].z, 0.0f);
}

TEST_F(PointMeasurementTest, StablePointWithEmptyWindowIsRefused) {
  PointLog log;
  auto criteria = Criteria();
  criteria.window_size = 0;
  EXPECT_EQ(Device().StartStablePointMeasurement(100, criteria, &PointLog::Callback, &log),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::NoMeasurementIsRunning);
}

// --- refusals ---

TEST_F(PointMeasurementTest, StopWhileIdleIsRefused) {
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::NoMeasurementIsRunning);
  // It did not occupy the engine.
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::NoMeasurementIsRunning);
  lt::Vector3<float> point;
  float spread = 0.0f;
  EXPECT_EQ(Device().GetSinglePointMeasurement(100, point, spread), ErrorType::Success);
}

// --- disconnect and destruction during a measurement ---

TEST_F(PointMeasurementTest, DisconnectEndsABlockingPointAndANewOneWorksAfterReconnecting) {
  ChangeTracker([](sim::TrackerState& s) { s.measurement_valid = false; },
                [](const lt::RealTimeInfo& i) { return !i.is_measurement_valid; });
  lt::Vector3<float> point{7.0f, 7.0f, 7.0f};
  float spread = 7.0f;
  // Would wait 30 s for valid samples.
  auto run = StartBlockingPoint(3000, point, spread);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  ASSERT_EQ(run.wait_for(kNoHang), std::future_status::ready);
  EXPECT_EQ(run.get(), ErrorType::TaskAborted);
  EXPECT_EQ(point.x, 7.0f);
  EXPECT_EQ(spread, 7.0f);
  // The indication was switched off while the link was still up; the tracker may read it only
  // after the disconnect has returned.
  EXPECT_TRUE(WaitUntil([&] { return simulator_->State().led_mode == 0; }));

  simulator_->UpdateState([](sim::TrackerState& s) { s.measurement_valid = true; });
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  EXPECT_EQ(Device().GetSinglePointMeasurement(100, point, spread), ErrorType::Success);
  EXPECT_EQ(point.x, StreamedPoint().x);
}

TEST_F(PointMeasurementTest, DisconnectEndsAStablePointWithoutFurtherCallbacks) {
  PointLog log;
  ASSERT_EQ(Device().StartStablePointMeasurement(100, Criteria(), &PointLog::Callback, &log),
            ErrorType::Success);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  const std::size_t after_disconnect = log.Count();

  // Still running, the mode would go on waiting for samples of the closed link and occupy the
  // engine for its ten seconds of empty waits before reporting DataNotUpdating.
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  PointLog second;
  EXPECT_EQ(Device().StartStablePointMeasurement(100, Criteria(), &PointLog::Callback, &second),
            ErrorType::Success);
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(log.Count(), after_disconnect);
  EXPECT_EQ(after_disconnect, 0u);
}

TEST_F(PointMeasurementTest, DestroyingTheDeviceDuringAStablePointEndsIt) {
  PointLog log;
  ASSERT_EQ(Device().StartStablePointMeasurement(100, Criteria(), &PointLog::Callback, &log),
            ErrorType::Success);
  std::this_thread::sleep_for(milliseconds(200));
  auto destroyed = std::async(std::launch::async, [this] { device_.reset(); });
  ASSERT_EQ(destroyed.wait_for(kNoHang), std::future_status::ready);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(log.Count(), 0u);
}

// A measurement callback may disconnect the device: it does not wait for its own thread, and
// nothing more is reported.
TEST_F(PointMeasurementTest, CallbackMayDisconnectTheDevice) {
  struct Host {
    lt::LaserTrackerDevice* device;
    std::atomic<int> calls{0};
    std::atomic<bool> refused{false};
  } host{&Device()};
  const auto callback = [](const lt::MeasurementResult&, void* self) {
    auto* h = static_cast<Host*>(self);
    ++h->calls;
    // Another request from inside a callback is refused; its own mode still runs.
    lt::Vector3<float> point;
    float spread = 0.0f;
    h->refused = h->device->GetSinglePointMeasurement(100, point, spread) ==
                 ErrorType::OtherMeasurementRunning;
    h->device->Disconnect();
  };
  ASSERT_EQ(Device().StartStablePointMeasurement(100, Criteria(), callback, &host),
            ErrorType::Success);
  ASSERT_TRUE(MoveUntil([&] { return host.calls.load() >= 1; }));
  EXPECT_TRUE(WaitUntil([&] { return !Device().IsDeviceConnected(); }, kNoHang));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(host.calls.load(), 1);
  EXPECT_TRUE(host.refused.load());
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  lt::Vector3<float> point;
  float spread = 0.0f;
  EXPECT_EQ(Device().GetSinglePointMeasurement(100, point, spread), ErrorType::Success);
}

// The device may also be destroyed from a measurement callback: its release cannot wait for the
// thread it runs on and is finished elsewhere.
TEST_F(PointMeasurementTest, CallbackMayDestroyTheDevice) {
  struct Host {
    lt::LaserTrackerDevice* device;
    std::atomic<int> calls{0};
    std::atomic<bool> destroyed{false};
  } host{&Device()};
  device_.release();  // owned by the host from here on
  const auto callback = [](const lt::MeasurementResult&, void* self) {
    auto* h = static_cast<Host*>(self);
    if (++h->calls > 1) return;
    delete h->device;
    h->destroyed = true;
  };
  ASSERT_EQ(host.device->StartStablePointMeasurement(100, Criteria(), callback, &host),
            ErrorType::Success);
  ASSERT_TRUE(MoveUntil([&] { return host.destroyed.load(); }));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(host.calls.load(), 1);
}

}  // namespace
}  // namespace tovik::testing
