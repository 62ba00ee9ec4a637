// A command that stops the tracker reaches it on both links, with or without a task: the abort,
// Disconnect and the device's destructor, half-way through a move, leave the simulated tracker
// stopped near where it stood, not at the move's target. The position is the tracker's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ForwardModel.h"
#include "LaserTrackerDevice.h"
#include "core/ConfigurationHandler.h"
#include "legacy_tracker_sim/LegacyTrackerSim.h"
#include "link/LegacyPacket.h"
#include "support/LegacyDeviceFixture.h"
#include "support/WaitUntil.h"
#include "tracker_sim/TrackerSimulator.h"

namespace tovik::lt {
namespace {

using namespace std::chrono_literals;
using tovik::testing::AssignWhenIdle;
using tovik::testing::WaitUntil;

enum class Link { Protobuf, Legacy };
// How the host stops: AbortProcedure, Disconnect, the device's destructor; Disconnect of a
// protobuf tracker that froze and is judged lost, and comes back after the Disconnect.
enum class StopBy { Abort, Disconnect, Destructor, DisconnectLost };
// What moves: a move whose task ended at its acknowledgement (no task runs), or a task that
// waits for the move's end: a jog or pointing, the legacy Home, the legacy two-face check.
enum class MoveBy { NoWait, Waiting, Home, TwoFaceCheck };
// One datagram of the legacy stop lost on its way to the tracker: the first operation mode sent
// (the abort's Position, the disconnect's Idle) or the disconnect's power-off.
enum class Lost { Nothing, FirstMode, PowerOff };

struct StopCase {
  const char* name;
  Link link;
  StopBy stop;
  MoveBy move;
  Lost lost = Lost::Nothing;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

constexpr float kProtobufStartAz = 10.0f;
constexpr float kProtobufTargetAz = 170.0f;
constexpr double kProtobufSpeed = 10.0;  // degrees a second: 16 s for the move
constexpr double kLegacyServoRate = 5.0;  // degrees a second
constexpr float kLegacyJog = 60.0f;       // 12 s
// Stopped near where it stood: a generous allowance for a loaded machine (6 s of travel at the
// legacy rate, 3 s at the protobuf speed), and well short of the target.
constexpr double kNearWhereItStood = 30.0;
// A legacy abort returns once its stop is written; the stream confirms it afterwards, writing a
// lost one again, none later than this after the first (with a loaded machine's margin).
constexpr auto kLegacyStopConfirmed =
    LaserTrackerDevice::kLegacyCommandTries * LaserTrackerDevice::kLegacyCommandEffectWait + 1s;
// A bound on the abort's call that no wait for the stream's confirmation fits in.
constexpr auto kLegacyAbortBound = LaserTrackerDevice::kLegacyCommandEffectWait;
constexpr double kShortOfTarget = 10.0;

double Apart(float az1, float el1, float az2, float el2) {
  return std::max(std::fabs(double{az1} - double{az2}), std::fabs(double{el1} - double{el2}));
}

// The connection's task callback: every result goes to the log; the hook, when armed, runs once
// on the first TaskAborted of its task, inside the callback.
class HookedTaskCallback {
 public:
  explicit HookedTaskCallback(tovik::testing::TaskResultLog& log) : log_(log) {}

  static void Callback(const TaskResult& result, void* self) {
    static_cast<HookedTaskCallback*>(self)->Take(result);
  }

  void Arm(TaskMode mode, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    hook_ = std::move(hook);
  }

 private:
  void Take(const TaskResult& result) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (hook_ && result.task_mode == mode_ && result.error_type == ErrorType::TaskAborted) {
        hook = std::move(hook_);
        hook_ = nullptr;
      }
    }
    if (hook) hook();
    log_.Add(result);
  }

  tovik::testing::TaskResultLog& log_;
  std::mutex mutex_;
  TaskMode mode_ = TaskMode::Idle;
  std::function<void()> hook_;
};

// A task-result observer: records what reaches it; the hook, when armed, runs once inside its
// Update for the first result of its task with its error.
class HookedObserver : public common::Observer<TaskResult> {
 public:
  void Arm(TaskMode mode, ErrorType error, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    error_ = error;
    hook_ = std::move(hook);
  }

  void Update(const TaskResult& result) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (hook_ && result.task_mode == mode_ && result.error_type == error_) {
        hook = std::move(hook_);
        hook_ = nullptr;
      }
    }
    if (hook) hook();
    log_.Add(result);
  }

  tovik::testing::TaskResultLog log_;

 private:
  std::mutex mutex_;
  TaskMode mode_ = TaskMode::Idle;
  ErrorType error_ = ErrorType::Success;
  std::function<void()> hook_;
};

class TrackerStopFixture : public tovik::testing::LegacyDeviceFixture {
 protected:
  void SetUp() override {
    LegacyDeviceFixture::SetUp();
    // The text form holds the 1.5-inch birdbath at azimuth 0; the reflector stands about 56
    // degrees from it, so a Home takes some 11 s at the legacy rate.
    calibration_.birdbaths[0] = {0.0, -8.0, 1600.0};
    target_.x = 3000.0;
    target_.y = 2000.0;
    target_.z = -150.0;
    target_.psd_intensity = 1500;
  }

  void ConnectProtobuf() {
    common::ConfigurationHandler::GetInstance().SetStringParameter(
        common::ConfigurationParameter::CommunicationProtocol, "Protobuf");
    ASSERT_NO_FATAL_FAILURE(StartSimulator(100));
    simulator_->SetAngularSpeed(kProtobufSpeed);
    ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  }

  // A firmware-like tracker: moves only in Position mode, its axes turning at kLegacyServoRate.
  void ConnectLegacy() {
    tools::LegacyTrackerSimOptions options = TrackerOptions(60);
    options.moves_need_position = true;
    options.servo_rate_deg_s = kLegacyServoRate;
    options.search_time = search_time_;
    legacy_ = std::make_unique<tools::LegacyTrackerSim>(options);
    ASSERT_TRUE(legacy_->Start());
    legacy_->SetSampleTemplate(tools::Marl2Sample(calibration_, {}, target_));
    StartFtp();
    // Connected with the hooked callback, which logs every result as the fixture's does.
    ASSERT_EQ(AssignWhenIdle([&] {
                return Device().Connect(&HookedTaskCallback::Callback, &hooked_, "127.0.0.1");
              }),
              ErrorType::Success);
    ASSERT_EQ(results_.ErrorOf(TaskMode::Connect, 60s), ErrorType::Success);
    // Valid samples (track mode), as the two-face check measures the reflector first.
    ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
    RealTimeInfo info;
    ASSERT_TRUE(WaitUntil([&] {
      return Device().GetRealTimeData(info) == ErrorType::Success && info.is_measurement_valid;
    }));
  }

  // The tracker's own angles.
  void Where(float& az, float& el) const {
    if (legacy_) {
      legacy_->AxisAngles(az, el);
    } else {
      const sim::TrackerState state = simulator_->State();
      az = state.az;
      el = state.el;
    }
  }

  // Starts the move (its task's end awaited for NoWait) and returns where it is heading, in the
  // tracker's own angles.
  void StartMove(const StopCase& c, float& target_az, float& target_el) {
    if (c.link == Link::Protobuf) {
      const bool wait = c.move == MoveBy::Waiting;
      target_az = kProtobufTargetAz;
      target_el = simulator_->State().el;
      ASSERT_EQ(AssignWhenIdle([&] {
                  return Device().PointToSpherical({target_az, target_el, 2500.0f}, wait);
                }),
                ErrorType::Success);
      // Its task ends at the acknowledgement, the tracker still on its way.
      if (!wait) {
        ASSERT_EQ(results_.ErrorOf(TaskMode::PointToSpherical), ErrorType::Success);
      }
      return;
    }
    const std::size_t moves = legacy_->CountCommands(LegacyPacket::kClassSixDTracker, 24);
    RealTimeInfo info;
    ASSERT_EQ(Device().GetRealTimeData(info), ErrorType::Success);
    switch (c.move) {
      case MoveBy::NoWait:
      case MoveBy::Waiting:
        ASSERT_EQ(AssignWhenIdle([&] {
                    return Device().JogTo(info.az + kLegacyJog, info.el, c.move == MoveBy::Waiting);
                  }),
                  ErrorType::Success);
        if (c.move == MoveBy::NoWait) {
          ASSERT_EQ(results_.ErrorOf(TaskMode::JogTo), ErrorType::Success);
        }
        break;
      case MoveBy::Home:
        ASSERT_EQ(AssignWhenIdle([&] { return Device().Home(SmrSize::OnePointFiveInch, 0.0f); }),
                  ErrorType::Success);
        break;
      case MoveBy::TwoFaceCheck:
        ASSERT_EQ(AssignWhenIdle([&] { return Device().PerformFrontsightBacksightCheck(); }),
                  ErrorType::Success);
        break;
    }
    // The target as the tracker received it (the check's turn follows its first measurement).
    tools::LegacySimCommand move;
    ASSERT_TRUE(legacy_->WaitForCommand(LegacyPacket::kClassSixDTracker, 24, 60s, &move, moves));
    ASSERT_GE(move.fields.size(), 8u);
    FromWireOrder(move.fields.data(), target_el);
    FromWireOrder(move.fields.data() + 4, target_az);
  }

  TaskMode TaskOf(const StopCase& c) const {
    if (c.link == Link::Protobuf) return TaskMode::PointToSpherical;
    switch (c.move) {
      case MoveBy::Home: return TaskMode::Home;
      case MoveBy::TwoFaceCheck: return TaskMode::FrontsightBacksightVerification;
      default: return TaskMode::JogTo;
    }
  }

  // Waits until the tracker stands still: a protobuf tracker with no move under way, a legacy one
  // whose axes stay put for 300 ms.
  bool Settled(float& az, float& el) {
    return WaitUntil(
        [&] {
          if (!legacy_) {
            if (simulator_->IsMoving()) return false;
            Where(az, el);
            return true;
          }
          float az0 = 0.0f;
          float el0 = 0.0f;
          Where(az0, el0);
          std::this_thread::sleep_for(300ms);
          Where(az, el);
          return az == az0 && el == el0;
        },
        20s);
  }

  // A legacy jog whose task ends at the tracker's acceptance, once 2 degrees under way; its
  // target in the tracker's own angles.
  void StartJogUnderWay(float& target_az, float& target_el) {
    float start_az = 0.0f;
    float start_el = 0.0f;
    Where(start_az, start_el);
    StopCase jog{"NoWaitJog", Link::Legacy, StopBy::Abort, MoveBy::NoWait};
    ASSERT_NO_FATAL_FAILURE(StartMove(jog, target_az, target_el));
    ASSERT_TRUE(WaitUntil([&] {
      float az = 0.0f;
      float el = 0.0f;
      Where(az, el);
      return Apart(az, el, start_az, start_el) > 2.0;
    }));
  }

  // Operation modes the simulated legacy tracker received so far, and whether one of them after
  // the first `from` was Position.
  std::size_t Modes() const { return legacy_->CountCommands(LegacyPacket::kClassOperationMode, 2); }
  bool PositionAfter(std::size_t from) const {
    std::size_t seen = 0;
    for (const auto& command : legacy_->Commands()) {
      if (command.packet_class != LegacyPacket::kClassOperationMode || command.method != 2) {
        continue;
      }
      if (seen++ < from || command.fields.size() < 4) continue;
      std::uint32_t mode = 0;
      FromWireOrder(command.fields.data(), mode);
      if (mode == static_cast<std::uint32_t>(TrackerOperationMode::Position)) return true;
    }
    return false;
  }

  // The operation modes and moves (TckServoMoveTo) the simulated legacy tracker received after the
  // first `from` of its commands, in order: the mode's number, or -1 for a move.
  std::vector<int> ModesAndMoves(std::size_t from = 0) const {
    std::vector<int> sequence;
    const auto commands = legacy_->Commands();
    for (std::size_t i = from; i < commands.size(); ++i) {
      const auto& command = commands[i];
      if (command.packet_class == LegacyPacket::kClassSixDTracker && command.method == 24) {
        sequence.push_back(-1);
      } else if (command.packet_class == LegacyPacket::kClassOperationMode &&
                 command.method == 2 && command.fields.size() >= 4) {
        std::uint32_t mode = 0;
        FromWireOrder(command.fields.data(), mode);
        sequence.push_back(static_cast<int>(mode));
      }
    }
    return sequence;
  }

  tools::SyntheticTarget target_;
  // How long the simulated legacy tracker's search runs before it ends in Track.
  std::chrono::milliseconds search_time_{200};
  HookedTaskCallback hooked_{results_};
  // Outlives the device, which the fixture's TearDown destroys.
  HookedObserver observer_;
};

class TrackerStopTest : public TrackerStopFixture,
                        public ::testing::WithParamInterface<StopCase> {};

TEST_P(TrackerStopTest, StopsNearWhereItStood) {
  const StopCase& c = GetParam();
  if (c.link == Link::Protobuf) {
    ASSERT_NO_FATAL_FAILURE(ConnectProtobuf());
  } else {
    ASSERT_NO_FATAL_FAILURE(ConnectLegacy());
  }
  float start_az = 0.0f;
  float start_el = 0.0f;
  Where(start_az, start_el);
  float target_az = 0.0f;
  float target_el = 0.0f;
  ASSERT_NO_FATAL_FAILURE(StartMove(c, target_az, target_el));
  ASSERT_GT(Apart(start_az, start_el, target_az, target_el), 40.0);
  // Under way.
  float az = 0.0f;
  float el = 0.0f;
  ASSERT_TRUE(WaitUntil(
      [&] {
        Where(az, el);
        return Apart(az, el, start_az, start_el) > 2.0;
      },
      60s));

  const bool task = c.move != MoveBy::NoWait;
  switch (c.lost) {
    case Lost::Nothing: break;
    case Lost::FirstMode: legacy_->SkipCommands(LegacyPacket::kClassOperationMode, 2, 1); break;
    case Lost::PowerOff: legacy_->SkipCommands(LegacyPacket::kClassSixDTracker, 49, 1); break;
  }
  switch (c.stop) {
    case StopBy::Abort: {
      Where(az, el);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_LT(took, kLegacyAbortBound);
      RecordProperty(
          "abort_ms",
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
      break;
    }
    case StopBy::Disconnect:
      Where(az, el);
      EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
      break;
    case StopBy::Destructor:
      Where(az, el);
      device_.reset();
      break;
    case StopBy::DisconnectLost: {
      // Frozen, then judged lost by a host's call; Disconnect writes the abort all the same, and
      // the tracker reads it when it comes back.
      simulator_->Freeze(true);
      WeatherStationInfo weather;
      EXPECT_EQ(Device().GetWeatherStationData(weather), ErrorType::CommunicationFailed);
      EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
      Where(az, el);
      simulator_->Freeze(false);
      break;
    }
  }
  if (task && c.stop != StopBy::Destructor) {
    EXPECT_EQ(results_.ErrorOf(TaskOf(c)), ErrorType::TaskAborted);
  }
  float stopped_az = 0.0f;
  float stopped_el = 0.0f;
  ASSERT_TRUE(Settled(stopped_az, stopped_el));
  EXPECT_LT(Apart(stopped_az, stopped_el, az, el), kNearWhereItStood)
      << "stopped at " << stopped_az << ", " << stopped_el << "; was at " << az << ", " << el;
  EXPECT_GT(Apart(stopped_az, stopped_el, target_az, target_el), kShortOfTarget)
      << "stopped at " << stopped_az << ", " << stopped_el << "; target " << target_az << ", "
      << target_el;
  if (c.link == Link::Legacy) {
    if (c.stop == StopBy::Abort) {
      // Left holding in Position mode: no mode of the aborted task followed the stop.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(legacy_->OperationMode(), TrackerOperationMode::Position);
      EXPECT_TRUE(legacy_->PowerOn());
    } else {
      // The one of the two that was lost did not act; the other stopped the move.
      if (c.lost != Lost::FirstMode) {
        EXPECT_EQ(legacy_->OperationMode(), TrackerOperationMode::Idle);
      }
      if (c.lost != Lost::PowerOff) {
        EXPECT_FALSE(legacy_->PowerOn());
      }
    }
  } else {
    EXPECT_TRUE(WaitUntil([&] {
      return !simulator_->RequestsFor(LaserTrackerCommunication::AbortProcedure).empty();
    }));
  }
}

const StopCase kStopCases[] = {
    {"ProtobufAbortNoTask", Link::Protobuf, StopBy::Abort, MoveBy::NoWait},
    {"ProtobufAbortTask", Link::Protobuf, StopBy::Abort, MoveBy::Waiting},
    {"ProtobufDisconnectNoTask", Link::Protobuf, StopBy::Disconnect, MoveBy::NoWait},
    {"ProtobufDisconnectTask", Link::Protobuf, StopBy::Disconnect, MoveBy::Waiting},
    {"ProtobufDestructorNoTask", Link::Protobuf, StopBy::Destructor, MoveBy::NoWait},
    {"ProtobufDestructorTask", Link::Protobuf, StopBy::Destructor, MoveBy::Waiting},
    {"ProtobufDisconnectLostNoTask", Link::Protobuf, StopBy::DisconnectLost, MoveBy::NoWait},
    {"LegacyAbortNoTask", Link::Legacy, StopBy::Abort, MoveBy::NoWait},
    {"LegacyAbortJog", Link::Legacy, StopBy::Abort, MoveBy::Waiting},
    {"LegacyAbortHome", Link::Legacy, StopBy::Abort, MoveBy::Home},
    {"LegacyAbortTwoFaceCheck", Link::Legacy, StopBy::Abort, MoveBy::TwoFaceCheck},
    {"LegacyDisconnectNoTask", Link::Legacy, StopBy::Disconnect, MoveBy::NoWait},
    {"LegacyDisconnectJog", Link::Legacy, StopBy::Disconnect, MoveBy::Waiting},
    {"LegacyDestructorNoTask", Link::Legacy, StopBy::Destructor, MoveBy::NoWait},
    {"LegacyDestructorHome", Link::Legacy, StopBy::Destructor, MoveBy::Home},
    // The link is UDP: one lost datagram of the stop leaves the tracker stopped all the same.
    {"LegacyAbortNoTaskStopLost", Link::Legacy, StopBy::Abort, MoveBy::NoWait, Lost::FirstMode},
    {"LegacyAbortJogStopLost", Link::Legacy, StopBy::Abort, MoveBy::Waiting, Lost::FirstMode},
    {"LegacyAbortHomeStopLost", Link::Legacy, StopBy::Abort, MoveBy::Home, Lost::FirstMode},
    {"LegacyAbortTwoFaceCheckStopLost", Link::Legacy, StopBy::Abort, MoveBy::TwoFaceCheck,
     Lost::FirstMode},
    {"LegacyDisconnectNoTaskIdleLost", Link::Legacy, StopBy::Disconnect, MoveBy::NoWait,
     Lost::FirstMode},
    {"LegacyDisconnectNoTaskPowerOffLost", Link::Legacy, StopBy::Disconnect, MoveBy::NoWait,
     Lost::PowerOff},
    {"LegacyDestructorHomeIdleLost", Link::Legacy, StopBy::Destructor, MoveBy::Home,
     Lost::FirstMode},
};

INSTANTIATE_TEST_SUITE_P(Links, TrackerStopTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A legacy tracker judged lost: the abort's stop is written all the same (a tracker that comes
// back reads it), and the call says it is not known to have arrived, without waiting for it.
TEST_F(TrackerStopTest, LegacyAbortToALostTrackerIsWrittenAndFails) {
  ASSERT_NO_FATAL_FAILURE(ConnectLegacy());
  legacy_->SetSilent(true);
  // A mode call waits for the tracker's verdict.
  ASSERT_EQ(Device().SwitchToPosition(), ErrorType::CommunicationFailed);
  const std::size_t modes = legacy_->CountCommands(LegacyPacket::kClassOperationMode, 2);
  EXPECT_EQ(Device().AbortProcedure(), ErrorType::CommunicationFailed);
  tools::LegacySimCommand mode;
  ASSERT_TRUE(legacy_->WaitForCommand(LegacyPacket::kClassOperationMode, 2, 5s, &mode, modes));
  std::uint32_t written = 0;
  ASSERT_GE(mode.fields.size(), 4u);
  FromWireOrder(mode.fields.data(), written);
  EXPECT_EQ(written, static_cast<std::uint32_t>(TrackerOperationMode::Position));
}

// A legacy tracker fallen silent, not yet judged lost: the abort returns once its stop is written,
// and as nothing shows the axes moving, the stop is not written again.
TEST_F(TrackerStopTest, LegacyAbortToASilentTrackerIsWrittenOnce) {
  ASSERT_NO_FATAL_FAILURE(ConnectLegacy());
  const std::size_t modes = Modes();
  legacy_->SetSilent(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLegacyAbortBound);
  std::this_thread::sleep_for(kLegacyStopConfirmed);
  EXPECT_EQ(Modes() - modes, 1u);
}

// A legacy tracker that stands (tracking its reflector, nothing moving) gets the stop once: the
// samples after it show the axes standing, nothing shows them moving.
TEST_F(TrackerStopTest, LegacyAbortOfAStandingTrackerIsWrittenOnce) {
  ASSERT_NO_FATAL_FAILURE(ConnectLegacy());
  const std::size_t modes = Modes();
  EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
  std::this_thread::sleep_for(kLegacyStopConfirmed);
  EXPECT_EQ(Modes() - modes, 1u);
  EXPECT_EQ(legacy_->OperationMode(), TrackerOperationMode::Position);
}

// A stop lost on the way, the axes moving on, and a command of the host right after the abort: the
// command stands, and the stop is not written behind it. Power-on is the command here, as it
// leaves a move of the simulated tracker going, so that only the command keeps the stop unsent.
TEST_F(TrackerStopTest, LegacyAbortsLostStopIsNotWrittenAgainAfterAHostCommand) {
  ASSERT_NO_FATAL_FAILURE(ConnectLegacy());
  float target_az = 0.0f;
  float target_el = 0.0f;
  StopCase jog{"NoWaitJog", Link::Legacy, StopBy::Abort, MoveBy::NoWait};
  ASSERT_NO_FATAL_FAILURE(StartMove(jog, target_az, target_el));
  const std::size_t powers = legacy_->CountCommands(LegacyPacket::kClassSixDTracker, 48);
  legacy_->SkipCommands(LegacyPacket::kClassOperationMode, 2, 1);
  EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
  EXPECT_EQ(Device().ControlPower(true), ErrorType::Success);
  // The tracker reads its datagrams in order: with the power-on, it has the stop before it.
  ASSERT_TRUE(
      legacy_->WaitForCommand(LegacyPacket::kClassSixDTracker, 48, 5s, nullptr, powers));
  const std::size_t modes = Modes();
  std::this_thread::sleep_for(kLegacyStopConfirmed);
  EXPECT_FALSE(PositionAfter(modes));
}

// Where the host's next command comes from after a legacy abort of a jog under way.
enum class From {
  TaskCallback,  // the task callback, on the aborted jog's TaskAborted
  Observer,      // a task-result observer, on the same result
  SecondThread,  // another host thread, as soon as the tracker has the stop
  After,         // the aborting thread, once the abort has returned
};
// The command: a mode, the camera's mode (which switches the tracker to track), a new jog.
enum class Next { Track, Idle, CameraMode, Jog };

struct NextCommandCase {
  const char* name;
  From from;
  Next next;
};

void PrintTo(const NextCommandCase& c, std::ostream* os) { *os << c.name; }

class LegacyAbortThenCommandTest : public TrackerStopFixture,
                                   public ::testing::WithParamInterface<NextCommandCase> {};

// The host's command after the abort is what the tracker ends with: the abort's stop never
// follows it.
TEST_P(LegacyAbortThenCommandTest, TheCommandStands) {
  const NextCommandCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(ConnectLegacy());
  float target_az = 0.0f;
  float target_el = 0.0f;
  StopCase jog{"Jog", Link::Legacy, StopBy::Abort, MoveBy::Waiting};
  ASSERT_NO_FATAL_FAILURE(StartMove(jog, target_az, target_el));
  float az = 0.0f;
  float el = 0.0f;
  ASSERT_TRUE(WaitUntil([&] {
    Where(az, el);
    return Apart(az, el, target_az, target_el) < kLegacyJog - 2.0f;
  }));

  std::promise<ErrorType> ran;
  std::future<ErrorType> result = ran.get_future();
  std::atomic<std::size_t> moves_before{0};
  const auto command = [&] {
    switch (c.next) {
      case Next::Track: return Device().SwitchToTrack();
      case Next::Idle: return Device().SwitchToIdle();
      case Next::CameraMode:
        // No camera is connected: only the tracker's track mode matters here.
        Device().SetSeekcamOperationMode(SeekcamOperationMode::SingleSmr);
        return ErrorType::Success;
      case Next::Jog: {
        moves_before = legacy_->CountCommands(LegacyPacket::kClassSixDTracker, 24);
        RealTimeInfo info;
        Device().GetRealTimeData(info);
        return AssignWhenIdle([&] { return Device().JogTo(info.az + 3.0f, info.el, false); });
      }
    }
    return ErrorType::InternalError;
  };
  const auto run = [&] { ran.set_value(command()); };
  const std::size_t modes = Modes();
  std::thread second;
  switch (c.from) {
    case From::TaskCallback: hooked_.Arm(TaskMode::JogTo, run); break;
    case From::Observer:
      observer_.Arm(TaskMode::JogTo, ErrorType::TaskAborted, run);
      ASSERT_EQ(Device().RegisterTaskResultObserver(&observer_), ErrorType::Success);
      break;
    case From::SecondThread:
      second = std::thread([&] {
        if (WaitUntil([&] { return Modes() > modes; })) run();
      });
      break;
    case From::After: break;
  }
  EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
  if (c.from == From::After) run();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  if (second.joinable()) second.join();
  EXPECT_EQ(result.get(), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(TaskMode::JogTo), ErrorType::TaskAborted);
  const std::size_t modes_after_command = Modes();
  // Past the last moment the abort's confirmation could write.
  std::this_thread::sleep_for(kLegacyStopConfirmed);
  switch (c.next) {
    case Next::Track:
    case Next::CameraMode:
      EXPECT_EQ(legacy_->OperationMode(), TrackerOperationMode::Track);
      EXPECT_FALSE(PositionAfter(modes_after_command));
      break;
    case Next::Idle:
      EXPECT_EQ(legacy_->OperationMode(), TrackerOperationMode::Idle);
      EXPECT_FALSE(PositionAfter(modes_after_command));
      break;
    case Next::Jog: {
      EXPECT_EQ(results_.ErrorOf(TaskMode::JogTo), ErrorType::Success);
      tools::LegacySimCommand move;
      ASSERT_TRUE(legacy_->WaitForCommand(LegacyPacket::kClassSixDTracker, 24, 5s, &move,
                                          moves_before));
      float jog_az = 0.0f;
      float jog_el = 0.0f;
      FromWireOrder(move.fields.data(), jog_el);
      FromWireOrder(move.fields.data() + 4, jog_az);
      float stopped_az = 0.0f;
      float stopped_el = 0.0f;
      ASSERT_TRUE(Settled(stopped_az, stopped_el));
      EXPECT_LT(Apart(stopped_az, stopped_el, jog_az, jog_el), 0.05)
          << "stopped at " << stopped_az << ", " << stopped_el << "; jog's target " << jog_az
          << ", " << jog_el;
      break;
    }
  }
  if (c.from == From::Observer) {
    EXPECT_EQ(Device().RemoveTaskResultObserver(&observer_), ErrorType::Success);
  }
}

const NextCommandCase kNextCommandCases[] = {
    {"TaskCallbackTrack", From::TaskCallback, Next::Track},
    {"TaskCallbackIdle", From::TaskCallback, Next::Idle},
    {"TaskCallbackCameraMode", From::TaskCallback, Next::CameraMode},
    {"ObserverTrack", From::Observer, Next::Track},
    {"ObserverIdle", From::Observer, Next::Idle},
    {"ObserverCameraMode", From::Observer, Next::CameraMode},
    {"ObserverJog", From::Observer, Next::Jog},
    {"SecondThreadTrack", From::SecondThread, Next::Track},
    {"SecondThreadIdle", From::SecondThread, Next::Idle},
    {"SecondThreadCameraMode", From::SecondThread, Next::CameraMode},
    {"SecondThreadJog", From::SecondThread, Next::Jog},
    {"AfterTrack", From::After, Next::Track},
    {"AfterIdle", From::After, Next::Idle},
    {"AfterCameraMode", From::After, Next::CameraMode},
    {"AfterJog", From::After, Next::Jog},
};

INSTANTIATE_TEST_SUITE_P(Legacy, LegacyAbortThenCommandTest, ::testing::ValuesIn(kNextCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An observer that aborts the running task inside its Update (for the result of the task before)
// is not held there: it gets the aborted task's TaskAborted, as a side thread's abort lets it.
TEST_F(TrackerStopTest, AnObserverThatAbortsInsideItsUpdateGetsTheTaskAborted) {
  ASSERT_NO_FATAL_FAILURE(ConnectLegacy());
  std::atomic<bool> second_under_way{false};
  std::promise<ErrorType> aborted;
  std::future<ErrorType> abort_result = aborted.get_future();
  observer_.Arm(TaskMode::JogBy, ErrorType::Success, [&] {
    WaitUntil([&] { return second_under_way.load(); }, 30s);
    aborted.set_value(Device().AbortProcedure());
  });
  ASSERT_EQ(Device().RegisterTaskResultObserver(&observer_), ErrorType::Success);
  // The first task: a small jog whose task ends at once; the second: a long jog that waits.
  ASSERT_EQ(RunTask(TaskMode::JogBy, [&] { return Device().JogBy(0.5f, 0.0f, false); }),
            ErrorType::Success);
  float target_az = 0.0f;
  float target_el = 0.0f;
  StopCase jog{"Jog", Link::Legacy, StopBy::Abort, MoveBy::Waiting};
  ASSERT_NO_FATAL_FAILURE(StartMove(jog, target_az, target_el));
  second_under_way = true;
  ASSERT_EQ(abort_result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(abort_result.get(), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(TaskMode::JogTo), ErrorType::TaskAborted);
  EXPECT_EQ(observer_.log_.ErrorOf(TaskMode::JogTo, 5s), ErrorType::TaskAborted);
  EXPECT_EQ(Device().RemoveTaskResultObserver(&observer_), ErrorType::Success);
}


// An abort that races a jog's move, coming anywhere from before the jog's start to after its move:
// the move reaches the tracker before the abort's stop or not at all, and the tracker is left
// holding in Position mode.
TEST_F(TrackerStopTest, LegacyAbortRacingAJogsMoveLeavesNoMoveAfterTheStop) {
  ASSERT_NO_FATAL_FAILURE(ConnectLegacy());
  const int position = static_cast<int>(TrackerOperationMode::Position);
  // From at once to past the jog's settle pause and its move (0 to 138 ms after the assignment).
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const std::size_t from = legacy_->Commands().size();
    RealTimeInfo info;
    ASSERT_EQ(Device().GetRealTimeData(info), ErrorType::Success);
    const float step = round % 2 == 0 ? 1.0f : -1.0f;
    ASSERT_EQ(AssignWhenIdle([&] { return Device().JogTo(info.az + step, info.el, true); }),
              ErrorType::Success);
    std::this_thread::sleep_for(std::chrono::microseconds(round * 6000));
    EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
    EXPECT_EQ(results_.ErrorOf(TaskMode::JogTo, 30s), ErrorType::TaskAborted);
    float az = 0.0f;
    float el = 0.0f;
    ASSERT_TRUE(Settled(az, el));
    const std::vector<int> sequence = ModesAndMoves(from);
    const auto last_move = std::find(sequence.rbegin(), sequence.rend(), -1);
    EXPECT_TRUE(last_move == sequence.rend() ||
                std::find(sequence.rbegin(), last_move, position) != last_move)
        << "a move after the abort's stop";
    EXPECT_EQ(legacy_->OperationMode(), TrackerOperationMode::Position);
  }
}

struct SearchAbortCase {
  const char* name;
  bool stop_lost;
};

void PrintTo(const SearchAbortCase& c, std::ostream* os) { *os << c.name; }

class LegacySpiralSearchAbortTest : public TrackerStopFixture,
                                    public ::testing::WithParamInterface<SearchAbortCase> {};

// An aborted spiral search switches to Track mode after the abort's stop, as every failed search
// does; the stop, delivered or lost, is never written behind that Track.
TEST_P(LegacySpiralSearchAbortTest, EndsInTrackWithNoStopAfterIt) {
  const SearchAbortCase& c = GetParam();
  search_time_ = 30s;
  ASSERT_NO_FATAL_FAILURE(ConnectLegacy());
  ASSERT_EQ(AssignWhenIdle([&] { return Device().SpiralSearch(2500.0f, 500.0f, 60000u); }),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return legacy_->OperationMode() == TrackerOperationMode::Search; }));
  const std::size_t from = legacy_->Commands().size();
  if (c.stop_lost) legacy_->SkipCommands(LegacyPacket::kClassOperationMode, 2, 1);
  EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(TaskMode::SpiralSearch, 30s), ErrorType::TaskAborted);
  std::this_thread::sleep_for(kLegacyStopConfirmed);
  const std::vector<int> sequence = ModesAndMoves(from);
  ASSERT_FALSE(sequence.empty());
  EXPECT_EQ(sequence.back(), static_cast<int>(TrackerOperationMode::Track));
  EXPECT_EQ(legacy_->OperationMode(), TrackerOperationMode::Track);
}

const SearchAbortCase kSearchAbortCases[] = {
    {"StopDelivered", false},
    {"StopLost", true},
};

INSTANTIATE_TEST_SUITE_P(Legacy, LegacySpiralSearchAbortTest,
                         ::testing::ValuesIn(kSearchAbortCases),
                         [](const auto& info) { return std::string(info.param.name); });

// How the device is closed while the abort's confirmation is under way.
enum class CloseBy { Disconnect, Destructor };

struct CloseCase {
  const char* name;
  CloseBy close;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class LegacyCloseAfterLostStopTest : public TrackerStopFixture,
                                     public ::testing::WithParamInterface<CloseCase> {};

// The abort's stop lost, the axes moving on, and the device closed at once: the close's Idle and
// power-off stop the tracker, and no stop of the abort is written behind them.
TEST_P(LegacyCloseAfterLostStopTest, NoStopFollowsTheClose) {
  const CloseCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(ConnectLegacy());
  float target_az = 0.0f;
  float target_el = 0.0f;
  ASSERT_NO_FATAL_FAILURE(StartJogUnderWay(target_az, target_el));
  float az = 0.0f;
  float el = 0.0f;
  legacy_->SkipCommands(LegacyPacket::kClassOperationMode, 2, 1);
  Where(az, el);
  const std::size_t modes = Modes();
  EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
  // The lost stop is recorded all the same: what follows it is the close's.
  ASSERT_TRUE(
      legacy_->WaitForCommand(LegacyPacket::kClassOperationMode, 2, 5s, nullptr, modes));
  const std::size_t from = legacy_->Commands().size();
  if (c.close == CloseBy::Disconnect) {
    EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  } else {
    device_.reset();
  }
  std::this_thread::sleep_for(kLegacyStopConfirmed);
  const std::vector<int> sequence = ModesAndMoves(from);
  EXPECT_EQ(std::count(sequence.begin(), sequence.end(),
                       static_cast<int>(TrackerOperationMode::Position)),
            0);
  EXPECT_EQ(legacy_->OperationMode(), TrackerOperationMode::Idle);
  float stopped_az = 0.0f;
  float stopped_el = 0.0f;
  ASSERT_TRUE(Settled(stopped_az, stopped_el));
  EXPECT_LT(Apart(stopped_az, stopped_el, az, el), kNearWhereItStood);
}

const CloseCase kCloseCases[] = {
    {"Disconnect", CloseBy::Disconnect},
    {"Destructor", CloseBy::Destructor},
};

INSTANTIATE_TEST_SUITE_P(Legacy, LegacyCloseAfterLostStopTest, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What else befalls a lost stop of an abort while a jog without a task moves on.
enum class Besides {
  StreamPause,   // the stream pauses at the abort for longer than a send's wait, then resumes
  SecondAbort,   // the host aborts again at once (that stop arrives)
  HostQuery,     // the host reads the weather station (a query, no command)
};

struct LostStopCase {
  const char* name;
  Besides besides;
};

void PrintTo(const LostStopCase& c, std::ostream* os) { *os << c.name; }

class LegacyLostStopTest : public TrackerStopFixture,
                           public ::testing::WithParamInterface<LostStopCase> {};

// The tracker stops near where it stood and holds in Position mode.
TEST_P(LegacyLostStopTest, TheTrackerStops) {
  const LostStopCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(ConnectLegacy());
  float target_az = 0.0f;
  float target_el = 0.0f;
  ASSERT_NO_FATAL_FAILURE(StartJogUnderWay(target_az, target_el));
  float az = 0.0f;
  float el = 0.0f;
  legacy_->SkipCommands(LegacyPacket::kClassOperationMode, 2, 1);
  if (c.besides == Besides::StreamPause) legacy_->SetStreaming(false);
  Where(az, el);
  EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
  switch (c.besides) {
    case Besides::StreamPause:
      std::this_thread::sleep_for(LaserTrackerDevice::kLegacyCommandEffectWait + 300ms);
      legacy_->SetStreaming(true);
      break;
    case Besides::SecondAbort: EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success); break;
    case Besides::HostQuery: {
      WeatherStationInfo weather;
      EXPECT_EQ(Device().GetWeatherStationData(weather), ErrorType::Success);
      break;
    }
  }
  float stopped_az = 0.0f;
  float stopped_el = 0.0f;
  ASSERT_TRUE(Settled(stopped_az, stopped_el));
  EXPECT_LT(Apart(stopped_az, stopped_el, az, el), kNearWhereItStood)
      << "stopped at " << stopped_az << ", " << stopped_el << "; was at " << az << ", " << el;
  EXPECT_GT(Apart(stopped_az, stopped_el, target_az, target_el), kShortOfTarget);
  EXPECT_EQ(legacy_->OperationMode(), TrackerOperationMode::Position);
}

const LostStopCase kLostStopCases[] = {
    {"StreamPause", Besides::StreamPause},
    {"SecondAbort", Besides::SecondAbort},
    {"HostQuery", Besides::HostQuery},
};

INSTANTIATE_TEST_SUITE_P(Legacy, LegacyLostStopTest, ::testing::ValuesIn(kLostStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A host's mode call still waiting for its mode to show (its first write lost) as another host
// thread aborts: the abort's Position is what the tracker is left in, not the call's mode written
// again after it.
TEST_F(TrackerStopTest, LegacyAbortDuringAHostsModeCallLeavesPosition) {
  ASSERT_NO_FATAL_FAILURE(ConnectLegacy());
  const std::size_t modes = Modes();
  legacy_->SkipCommands(LegacyPacket::kClassOperationMode, 2, 1);
  auto idle = std::async(std::launch::async, [&] { return Device().SwitchToIdle(); });
  ASSERT_TRUE(WaitUntil([&] { return Modes() > modes; }));
  EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
  ASSERT_EQ(idle.wait_for(30s), std::future_status::ready);
  // Its own write went out; the abort that came after it ends its wait.
  EXPECT_EQ(idle.get(), ErrorType::Success);
  std::this_thread::sleep_for(kLegacyStopConfirmed);
  EXPECT_EQ(legacy_->OperationMode(), TrackerOperationMode::Position);
}

}  // namespace
}  // namespace tovik::lt
