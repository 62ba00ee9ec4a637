// StopMeasurement on a host thread against every streaming mode, at each moment a stop can meet a
// run (streaming, a stable or multi-SMR point being collected, the camera's step to the next
// reflector, a callback that does not return, a closing exchange the tracker does not answer): no
// callback begins once it has returned, the camera is asked for no further reflector, and the
// engine takes a new measurement at once, or once that callback or exchange has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/CameraDeviceFixture.h"
#include "support/WaitUntil.h"

namespace tovik::testing {
namespace {

namespace tcc = TrackerCameraCommunication;
namespace ltc = LaserTrackerCommunication;
using lt::ErrorType;
using std::chrono::milliseconds;
using std::chrono::seconds;

// When each callback began, and a first callback that lingers until the test releases it (a
// callback that breaks "must return promptly").
class CallbackClock {
 public:
  explicit CallbackClock(bool linger) : linger_(linger) {}

  static void Callback(const lt::MeasurementResult&, void* self) {
    static_cast<CallbackClock*>(self)->Began();
  }
  static void Callback6D(const lt::MeasurementResult6D&, void* self) {
    static_cast<CallbackClock*>(self)->Began();
  }

  std::vector<Clock::time_point> Begins() {
    std::lock_guard<std::mutex> lock(mutex_);
    return begins_;
  }
  std::size_t Count() { return Begins().size(); }
  bool Lingering() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lingering_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    condition_.notify_all();
  }

 private:
  void Began() {
    std::unique_lock<std::mutex> lock(mutex_);
    begins_.push_back(Clock::now());
    if (!linger_ || begins_.size() != 1) return;
    lingering_ = true;
    // Bounded, so a test that fails before the release still ends.
    condition_.wait_for(lock, seconds(30), [this] { return released_; });
    lingering_ = false;
  }

  const bool linger_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Clock::time_point> begins_;
  bool lingering_ = false;
  bool released_ = false;
};

void Ignore(const lt::MeasurementResult&, void*) {}

enum class Mode { kTemporal, kSpatial, kDynamic6D, kStablePoint, kMultiSmr };
// Where the run is when the stop comes.
enum class Moment {
  kStreaming,          // reporting sample after sample
  kCollecting,         // collecting a stable or multi-SMR point (the indication is on)
  kCameraStep,         // waiting for the camera's step to the next reflector, which fails
  kLingeringCallback,  // in a callback that outlasts the stop's wait
  kLostClosingReply    // the tracker's reply to the indication's switch-off is lost
};

struct StopCase {
  const char* name;
  Mode mode;
  Moment moment;
  unsigned int count;  // point count of the stable-point and multi-SMR modes
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// The stream runs at 500 samples a second: a point of 3000 samples takes 6 s, longer than the
// stop's wait, one of 1000 takes 2 s.
const StopCase kStopCases[] = {
    {"TemporalWhileStreaming", Mode::kTemporal, Moment::kStreaming, 0},
    {"SpatialWhileStreaming", Mode::kSpatial, Moment::kStreaming, 0},
    {"SixDofWhileStreaming", Mode::kDynamic6D, Moment::kStreaming, 0},
    {"StablePointWhileCollecting3000", Mode::kStablePoint, Moment::kCollecting, 3000},
    {"MultiSmrWhileCollecting1000", Mode::kMultiSmr, Moment::kCollecting, 1000},
    {"MultiSmrWhileCollecting3000", Mode::kMultiSmr, Moment::kCollecting, 3000},
    {"MultiSmrDuringTheCameraStep", Mode::kMultiSmr, Moment::kCameraStep, 100},
    {"TemporalWithALingeringCallback", Mode::kTemporal, Moment::kLingeringCallback, 0},
    {"SpatialWithALingeringCallback", Mode::kSpatial, Moment::kLingeringCallback, 0},
    {"SixDofWithALingeringCallback", Mode::kDynamic6D, Moment::kLingeringCallback, 0},
    {"StablePointWithALingeringCallback", Mode::kStablePoint, Moment::kLingeringCallback, 100},
    {"MultiSmrWithALingeringCallback", Mode::kMultiSmr, Moment::kLingeringCallback, 100},
    {"TemporalWithALostClosingReply", Mode::kTemporal, Moment::kLostClosingReply, 0},
    {"StablePointWithALostClosingReply", Mode::kStablePoint, Moment::kLostClosingReply, 3000},
};

class StopMeasurementTest : public CameraDeviceTest,
                            public ::testing::WithParamInterface<StopCase> {
 protected:
  void SetUp() override {
    CameraDeviceTest::SetUp();
    // The run needs no pictures (the firmware camera says when a reflector is ready): a slow
    // video leaves the machine to the stream and the run.
    StartTrackerWithCamera(80, 5.0);
    Tracker().UpdateState([](sim::TrackerState& s) {
      s.acc_type = ltc::KORA;
      s.acc_op_mode = ltc::Tracking;
      s.kora_tracking = true;
      s.position_noise = 0.01f;
    });
    ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  }
  void TearDown() override {
    clock_.Release();
    CameraDeviceTest::TearDown();
  }

  ErrorType Start() {
    const StopCase& c = GetParam();
    switch (c.mode) {
      case Mode::kTemporal:
        return Device().StartTemporalDynamicMeasurement(1, &CallbackClock::Callback, &clock_);
      case Mode::kSpatial:
        return Device().StartSpatialDynamicMeasurement(0.001f, &CallbackClock::Callback, &clock_);
      case Mode::kDynamic6D:
        return Device().Start6DDynamicMeasurement(1, &CallbackClock::Callback6D, &clock_);
      case Mode::kStablePoint: {
        lt::StablePointDataCollectionCriteria criteria;
        criteria.stable_threshold = 0.5f;
        criteria.moving_threshold = 5.0f;
        criteria.window_size = 20;
        return Device().StartStablePointMeasurement(c.count, criteria, &CallbackClock::Callback,
                                                    &clock_);
      }
      case Mode::kMultiSmr:
        return Device().StartMultiSmrMeasurement(c.count, &CallbackClock::Callback, &clock_);
    }
    return ErrorType::InternalError;
  }

  bool Measuring() { return Tracker().State().led_mode == 1; }

  // Waits until the run is where the case stops it.
  bool ReachMoment() {
    const StopCase& c = GetParam();
    if (c.moment == Moment::kLingeringCallback) {
      if (c.mode == Mode::kStablePoint) MoveUntil([&] { return clock_.Lingering(); });
      return WaitUntil([&] { return clock_.Lingering(); });
    }
    switch (c.moment) {
      case Moment::kStreaming: return WaitUntil([&] { return clock_.Count() >= 2; });
      case Moment::kLostClosingReply:
      case Moment::kCollecting:
        if (c.mode == Mode::kStablePoint) return MoveUntil([&] { return Measuring(); });
        return WaitUntil([&] { return Measuring(); });
      case Moment::kCameraStep:
        return WaitUntil([&] { return !Camera().RequestsFor(tcc::NextSMR).empty(); });
      case Moment::kLingeringCallback: break;
    }
    return false;
  }

  // The stable-point mode reports only after a move it has seen, and may start only after an
  // early one: the target moves between two rests until `reached` holds.
  bool MoveUntil(const std::function<bool()>& reached) {
    const auto deadline = Clock::now() + seconds(20);
    bool far = false;
    while (!reached()) {
      if (Clock::now() >= deadline) return false;
      far = !far;
      Tracker().SetPosition(-350.0f, far ? 2450.0f : 2400.0f, 180.0f);
      WaitUntil(reached, milliseconds(1500));
    }
    return true;
  }

  CallbackClock clock_{GetParam().moment == Moment::kLingeringCallback};
};

TEST_P(StopMeasurementTest, NoCallbackBeginsAfterTheReturnAndANewStartIsAccepted) {
  const StopCase& c = GetParam();
  if (c.moment == Moment::kCameraStep) {
    // Unanswered, the step fails with CommunicationFailed at the camera's acknowledgement limit.
    sim::CameraMethodBehaviour silent;
    silent.silent = true;
    Camera().SetBehaviour(tcc::NextSMR, silent);
  }
  ASSERT_EQ(Start(), ErrorType::Success);
  ASSERT_TRUE(ReachMoment());
  if (c.moment == Moment::kLostClosingReply) {
    // The indication is on; the reply to its switch-off is lost, and the link awaits it longer
    // than the stop's wait.
    sim::MethodBehaviour lost;
    lost.silent = true;
    lost.once = true;
    Tracker().SetBehaviour(ltc::SetLEDMode, lost);
  }

  const std::size_t steps_before = Camera().RequestsFor(tcc::NextSMR).size();
  const auto called = Clock::now();
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
  const auto returned = Clock::now();
  // A new measurement right after the return.
  const ErrorType next_start = Device().StartTemporalDynamicMeasurement(1000, &Ignore, nullptr);
  const bool lingered = clock_.Lingering();
  std::cout << c.name << ": StopMeasurement took "
            << std::chrono::duration_cast<milliseconds>(returned - called).count()
            << " ms, a new start right after got " << lt::ErrorTypeName(next_start) << '\n';

  if (c.moment == Moment::kLingeringCallback) {
    // The wait ended at its limit with the callback still running: that one goes on, and holds
    // the engine until it returns.
    EXPECT_TRUE(lingered);
    EXPECT_EQ(next_start, ErrorType::OtherMeasurementRunning) << lt::ErrorTypeName(next_start);
    clock_.Release();
    EXPECT_TRUE(
        WaitUntil([&] { return Device().StopMeasurement() == ErrorType::NoMeasurementIsRunning; }));
    EXPECT_EQ(Device().StartTemporalDynamicMeasurement(1000, &Ignore, nullptr), ErrorType::Success);
  } else if (c.moment == Moment::kLostClosingReply) {
    // The wait ended at its limit with the exchange still waiting: the run holds the engine until
    // the exchange has ended, then a new measurement is taken.
    EXPECT_EQ(next_start, ErrorType::OtherMeasurementRunning) << lt::ErrorTypeName(next_start);
    EXPECT_TRUE(WaitUntil([&] {
      return Device().StartTemporalDynamicMeasurement(1000, &Ignore, nullptr) == ErrorType::Success;
    }));
  } else {
    EXPECT_EQ(next_start, ErrorType::Success) << lt::ErrorTypeName(next_start);
  }
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
  // Whatever the stopped run would still do has had its time.
  std::this_thread::sleep_for(milliseconds(500));

  const auto begins = clock_.Begins();
  // A streaming run may pass its report gate just before the stop raises its flag; a run that
  // collects a point, waits for the camera or is inside a callback has no report under way.
  const bool streaming = c.moment == Moment::kStreaming ||
                         (c.moment == Moment::kLostClosingReply && c.mode == Mode::kTemporal);
  const auto bound = streaming ? returned : called;
  for (std::size_t i = 0; i < begins.size(); ++i) {
    EXPECT_FALSE(begins[i] > bound)
        << "callback " << i << " began "
        << std::chrono::duration_cast<milliseconds>(begins[i] - bound).count() << " ms after "
        << (streaming ? "StopMeasurement returned" : "the stop was asked")
        << "; StopMeasurement returned after "
        << std::chrono::duration_cast<milliseconds>(returned - called).count() << " ms";
  }
  // The camera is asked for no further reflector after the stop (a step under way was asked for
  // before it).
  EXPECT_EQ(Camera().RequestsFor(tcc::NextSMR).size(), steps_before);
}

INSTANTIATE_TEST_SUITE_P(Stops, StopMeasurementTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tovik::testing
