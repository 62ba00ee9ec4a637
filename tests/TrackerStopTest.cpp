// A command that stops the tracker reaches it on both links, with or without a task: the abort,
// Disconnect and the device's destructor, half-way through a move, leave the simulated tracker
// stopped near where it stood, not at the move's target. The position is the tracker's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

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
// A legacy abort awaits its stop's effect, writing a lost one again: bounded by its sends, with a
// loaded machine's margin.
constexpr auto kLegacyAbortBound =
    LaserTrackerDevice::kLegacyCommandTries * LaserTrackerDevice::kLegacyCommandEffectWait + 3s;
constexpr double kShortOfTarget = 10.0;

double Apart(float az1, float el1, float az2, float el2) {
  return std::max(std::fabs(double{az1} - double{az2}), std::fabs(double{el1} - double{el2}));
}

class TrackerStopTest : public tovik::testing::LegacyDeviceFixture,
                        public ::testing::WithParamInterface<StopCase> {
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
    legacy_ = std::make_unique<tools::LegacyTrackerSim>(options);
    ASSERT_TRUE(legacy_->Start());
    legacy_->SetSampleTemplate(tools::Marl2Sample(calibration_, {}, target_));
    StartFtp();
    ASSERT_EQ(Connect(), ErrorType::Success);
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

  tools::SyntheticTarget target_;
};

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

// A legacy tracker fallen silent, not yet judged lost: nothing shows the axes standing, so the
// abort writes its stop kLegacyCommandTries times, one each kLegacyCommandEffectWait, and returns
// then rather than waiting on.
TEST_F(TrackerStopTest, LegacyAbortToASilentTrackerEndsAtItsLastSend) {
  ASSERT_NO_FATAL_FAILURE(ConnectLegacy());
  const std::size_t modes = legacy_->CountCommands(LegacyPacket::kClassOperationMode, 2);
  legacy_->SetSilent(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, kLegacyAbortBound);
  EXPECT_EQ(legacy_->CountCommands(LegacyPacket::kClassOperationMode, 2) - modes,
            static_cast<std::size_t>(LaserTrackerDevice::kLegacyCommandTries));
}

}  // namespace
}  // namespace tovik::lt
