// End-to-end tests of the device facade against the simulated trackers.
#include "LaserTrackerDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "legacy_tracker_sim/LegacyTrackerSim.h"
#include "support/DeviceFixture.h"
#include "support/FtpTestServer.h"
#include "support/WaitUntil.h"

namespace tovik::testing {
namespace {

using lt::ErrorType;
using lt::TaskMode;
using ltc_method = LaserTrackerCommunication::MethodId;

void NoCallback(const lt::MeasurementResult&, void*) {}
void NoCallback6D(const lt::MeasurementResult6D&, void*) {}

class NullFrameObserver : public common::Observer<lt::ImageWithSmr> {
 public:
  void Update(const lt::ImageWithSmr&) override {}
};

class CountingObserver : public common::Observer<lt::TaskResult> {
 public:
  void Update(const lt::TaskResult& result) override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    last_mode_.store(result.task_mode);
    count_.fetch_add(1);
  }
  std::chrono::milliseconds delay_{0};
  std::atomic<int> count_{0};
  std::atomic<TaskMode> last_mode_{TaskMode::Idle};
};

// --- before connecting ---

struct GuardedCase {
  const char* name;
  std::function<ErrorType(lt::LaserTrackerDevice&)> call;
};

TEST_F(DeviceFixture, EveryGuardedMemberRefusesBeforeConnecting) {
  lt::LaserTrackerDevice& device = Device();
  float matrix[9] = {};
  float a = 0, b = 0;
  bool passed = false;
  lt::WeatherStationInfo weather;
  lt::RealTimeInfo info;
  lt::Vector3<float> point;
  lt::RotationAngles<float, 1> angles;
  NullFrameObserver frames;
  CountingObserver results;
  const GuardedCase cases[] = {
      {"ControlPower", [](auto& d) { return d.ControlPower(true); }},
      {"Home", [](auto& d) { return d.Home(lt::SmrSize::HalfInch, 0.0f); }},
      {"JogTo", [](auto& d) { return d.JogTo(1, 2, true); }},
      {"JogBy", [](auto& d) { return d.JogBy(1, 2, true); }},
      {"KoraJogTo", [](auto& d) { return d.KoraJogTo(1, 2, true); }},
      {"KoraJogBy", [](auto& d) { return d.KoraJogBy(1, 2, true); }},
      {"PointToCartesian",
       [](auto& d) {
         return d.PointToCartesian({1, 2, 3}, true);
       }},
      {"PointToSpherical",
       [](auto& d) {
         return d.PointToSpherical({1, 2, 3}, true);
       }},
      {"SpiralSearch", [](auto& d) { return d.SpiralSearch(1000.0f, 10.0f, 100u); }},
      {"AbortProcedure", [](auto& d) { return d.AbortProcedure(); }},
      {"SwitchToIdle", [](auto& d) { return d.SwitchToIdle(); }},
      {"SwitchToPosition", [](auto& d) { return d.SwitchToPosition(); }},
      {"SwitchToTrack", [](auto& d) { return d.SwitchToTrack(); }},
      {"PerformVirtualLevel", [](auto& d) { return d.PerformVirtualLevel(); }},
      {"GetVirtualLevelMatrix", [&](auto& d) { return d.GetVirtualLevelMatrix(matrix); }},
      {"SetVirtualLevelMatrix", [&](auto& d) { return d.SetVirtualLevelMatrix(matrix); }},
      {"EnableVirtualLevelFrame", [](auto& d) { return d.EnableVirtualLevelFrame(true); }},
      {"PerformFrontsightBacksightCheck",
       [](auto& d) { return d.PerformFrontsightBacksightCheck(); }},
      {"GetFrontsightBacksightResults",
       [&](auto& d) { return d.GetFrontsightBacksightResults(a, b, passed); }},
      {"DrelMeasure", [](auto& d) { return d.DrelMeasure(); }},
      {"SetDrelParameters", [](auto& d) { return d.SetDrelParameters(lt::DrelParameters{}); }},
      {"EnableOpticalReferencing", [](auto& d) { return d.EnableOpticalReferencing(); }},
      {"DisableOpticalReferencing", [](auto& d) { return d.DisableOpticalReferencing(); }},
      {"ForceOpticalReferencing", [](auto& d) { return d.ForceOpticalReferencing(); }},
      {"SetScanReadyMode", [](auto& d) { return d.SetScanReadyMode(); }},
      {"SetStartScanMode", [](auto& d) { return d.SetStartScanMode(); }},
      {"GetSinglePointMeasurement",
       [&](auto& d) { return d.GetSinglePointMeasurement(100, point, a); }},
      {"Get6DSinglePointMeasurement",
       [&](auto& d) { return d.Get6DSinglePointMeasurement(100, point, angles, a); }},
      {"StartTemporalDynamicMeasurement",
       [](auto& d) { return d.StartTemporalDynamicMeasurement(10, &NoCallback, nullptr); }},
      {"StartSpatialDynamicMeasurement",
       [](auto& d) { return d.StartSpatialDynamicMeasurement(1.0f, &NoCallback, nullptr); }},
      {"StartStablePointMeasurement",
       [](auto& d) {
         return d.StartStablePointMeasurement(100, lt::StablePointDataCollectionCriteria{},
                                              &NoCallback, nullptr);
       }},
      {"Start6DDynamicMeasurement",
       [](auto& d) { return d.Start6DDynamicMeasurement(10, &NoCallback6D, nullptr); }},
      {"StartMultiSmrMeasurement",
       [](auto& d) { return d.StartMultiSmrMeasurement(100, &NoCallback, nullptr); }},
      {"StopMeasurement", [](auto& d) { return d.StopMeasurement(); }},
      {"GetRealTimeData", [&](auto& d) { return d.GetRealTimeData(info); }},
      {"GetWeatherStationData", [&](auto& d) { return d.GetWeatherStationData(weather); }},
      {"EnableCameraSearch", [](auto& d) { return d.EnableCameraSearch(true); }},
      {"SetSeekcamOperationMode",
       [](auto& d) { return d.SetSeekcamOperationMode(lt::SeekcamOperationMode::SingleSmr); }},
      {"SetReflectorType",
       [](auto& d) { return d.SetReflectorType(lt::SeekcamReflectorType::NormalTarget); }},
      {"UserClick", [](auto& d) { return d.UserClick(0.5f, 0.5f); }},
      {"RegisterCameraFrameProcessorObserver",
       [&](auto& d) { return d.RegisterCameraFrameProcessorObserver(&frames); }},
      {"RegisterTaskResultObserver",
       [&](auto& d) { return d.RegisterTaskResultObserver(&results); }},
      {"SetAccessoryPrmFile", [](auto& d) { return d.SetAccessoryPrmFile("/nonexistent.prm"); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(device), ErrorType::DeviceNotConnected) << c.name;
  }

  EXPECT_FALSE(device.IsDeviceConnected());
  // Field by field: the record has padding, whose bytes no copy promises to keep.
  const lt::DeviceInformation information = device.GetDeviceInformation();
  EXPECT_STREQ(information.serial_number, "");
  EXPECT_STREQ(information.firmware_version, "");
  EXPECT_STREQ(information.camera_version, "");
  EXPECT_EQ(information.device_model, lt::DeviceModel::OldDevice);
  EXPECT_EQ(information.accessory, 0u);
  EXPECT_FALSE(device.IsKORATrackingAffected());
  EXPECT_FALSE(device.IsBeamLockedOnAcc());
  device.DumpDiagnosticData(true);
  device.SetRealTimeDataCallback(nullptr, nullptr);
  // Removal works unconnected, so a host can always take its observers out.
  EXPECT_EQ(device.RemoveTaskResultObserver(&results), ErrorType::Success);
  EXPECT_EQ(device.RemoveCameraFrameProcessorObserver(&frames), ErrorType::Success);
  EXPECT_EQ(device.Disconnect(), ErrorType::Success);
  EXPECT_EQ(device.Disconnect(), ErrorType::Success);

  char version[16];
  std::memset(version, 'x', sizeof(version));
  device.GetSdkVersionNumber(version);
  EXPECT_STREQ(version, "7.7.0.0");
  device.GetSdkVersionNumber(nullptr);
  char message[lt::MAX_ERROR_STRING_LENGTH];
  device.GetErrorMessage(ErrorType::DeviceNotConnected, message);
  EXPECT_GT(std::strlen(message), 0u);
}

TEST_F(DeviceFixture, ConnectChecksCallbackAndModelBeforeAssigning) {
  lt::LaserTrackerDevice& device = Device();
  EXPECT_EQ(device.Connect(nullptr, nullptr, "127.0.0.1"), ErrorType::InvalidCallbackParameter);
  EXPECT_EQ(device.Connect(lt::DeviceModel::OldDevice, &TaskResultLog::Callback, &results_,
                           "127.0.0.1", ""),
            ErrorType::DeviceNotSupported);
  // VeyraPro chooses the legacy link for this and later connections; nothing answers there.
  EXPECT_EQ(device.Connect(lt::DeviceModel::VeyraPro, &TaskResultLog::Callback, &results_,
                           "127.0.0.1", ""),
            ErrorType::Success);
  EXPECT_NE(results_.ErrorOf(TaskMode::Connect), ErrorType::Success);
  EXPECT_EQ(common::ConfigurationHandler::GetInstance().GetStringParameter(
                common::ConfigurationParameter::CommunicationProtocol),
            "Legacy");
  EXPECT_FALSE(device.IsDeviceConnected());
}

// --- connection ---

class ConnectToModel : public DeviceFixture, public ::testing::WithParamInterface<int> {};

TEST_P(ConnectToModel, ConnectsReadsIdentityAndStreamsSamples) {
  StartSimulator(GetParam());
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  lt::LaserTrackerDevice& device = Device();
  EXPECT_TRUE(device.IsDeviceConnected());
  const lt::DeviceInformation information = device.GetDeviceInformation();
  EXPECT_STREQ(information.serial_number, "SIM4242");
  EXPECT_STREQ(information.firmware_version, "3.1.4");
  EXPECT_STREQ(information.camera_version, "");  // these models have no camera

  lt::RealTimeInfo info;
  ASSERT_TRUE(WaitUntil([&] {
    device.GetRealTimeData(info);
    return info.time_stamp != 0;
  }));
  EXPECT_NEAR(info.az, 10.0f, 1e-3f);
  EXPECT_NEAR(info.el, 20.0f, 1e-3f);

  EXPECT_EQ(device.Connect(&TaskResultLog::Callback, &results_, "127.0.0.1"),
            ErrorType::DeviceAlreadyConnected);
  EXPECT_EQ(device.Connect(nullptr, nullptr, "127.0.0.1"), ErrorType::DeviceAlreadyConnected);
  EXPECT_EQ(device.Disconnect(), ErrorType::Success);
  EXPECT_FALSE(device.IsDeviceConnected());
  EXPECT_FALSE(simulator_->HasRealTimeClient() && simulator_->HasCommandClient() &&
               !WaitUntil([&] { return !simulator_->HasCommandClient(); }));
}

INSTANTIATE_TEST_SUITE_P(ModelsWithoutCamera, ConnectToModel, ::testing::Values(100, 120));

TEST_F(DeviceFixture, ModelWithFirmwareCameraFailsAtTheCameraAndClosesTheLink) {
  StartSimulator(80);
  EXPECT_EQ(ConnectDevice(), ErrorType::FailedToConnectToFirmware);
  EXPECT_FALSE(Device().IsDeviceConnected());
  // The failed connect closed the link, so the next one starts afresh and fails the same way.
  EXPECT_EQ(ConnectDevice(), ErrorType::FailedToConnectToFirmware);
}

TEST_F(DeviceFixture, WithoutAddressAutoTurnsToTheLegacyLink) {
  tools::LegacyTrackerSimOptions options;
  options.address = "0.0.0.0";  // hears the discovery broadcast inside the test namespace
  tools::LegacyTrackerSim legacy(options);
  ASSERT_TRUE(legacy.Start());
  const ErrorType assigned = Device().Connect(&TaskResultLog::Callback, &results_, nullptr);
  ASSERT_EQ(assigned, ErrorType::Success);
  // The legacy initialisation stops at the download of the parameter files: no FTP server
  // answers here.
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect, std::chrono::seconds(30)),
            ErrorType::FTPManagerErrorPerformingFTPCommands);
  EXPECT_GE(legacy.DiscoveryRequests(), 1u);
  EXPECT_FALSE(Device().IsDeviceConnected());
  // The failed connect closed the link with one disconnect packet; later Disconnects find it
  // closed and send nothing, and nothing was sent on the closed socket.
  EXPECT_TRUE(WaitUntil([&] { return legacy.CountCommands(0x9A, 8) == 1u; }));
  legacy.ClearCommands();
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  device_.reset();  // flushes the log
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(legacy.Commands().empty());
  const std::string text = DeviceLogText();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("Error in sending the command"), std::string::npos) << text;
  legacy.Stop();
}

// --- motion tasks on the protobuf link ---

struct MotionCase {
  const char* name;
  TaskMode mode;
  ltc_method method;
  std::function<ErrorType(lt::LaserTrackerDevice&)> assign;
};

const MotionCase kMotionCases[] = {
    {"Home", TaskMode::Home, LaserTrackerCommunication::Home,
     [](auto& d) { return d.Home(lt::SmrSize::SevenEighthsInch, 0.0f); }},
    {"JogTo", TaskMode::JogTo, LaserTrackerCommunication::PointToSpherical,
     [](auto& d) { return d.JogTo(30.0f, 5.0f, true); }},
    {"JogBy", TaskMode::JogBy, LaserTrackerCommunication::PointToSpherical,
     [](auto& d) { return d.JogBy(1.0f, -1.0f, true); }},
    {"PointToCartesian", TaskMode::PointToCartesian, LaserTrackerCommunication::PointToCartesian,
     [](auto& d) {
       return d.PointToCartesian({100.0f, 2000.0f, 50.0f}, true);
     }},
    {"PointToSpherical", TaskMode::PointToSpherical, LaserTrackerCommunication::PointToSpherical,
     [](auto& d) {
       return d.PointToSpherical({-20.0f, 3.0f, 2500.0f}, true);
     }},
    {"KoraJogTo", TaskMode::KoraJogTo, LaserTrackerCommunication::KORAPointToSpherical,
     [](auto& d) { return d.KoraJogTo(5.0f, 6.0f, true); }},
    {"KoraJogBy", TaskMode::KoraJogBy, LaserTrackerCommunication::KORAPointToSpherical,
     [](auto& d) { return d.KoraJogBy(1.0f, 1.0f, true); }},
};

void PrintTo(const MotionCase& c, std::ostream* os) { *os << c.name; }

class MotionTask : public DeviceFixture, public ::testing::WithParamInterface<MotionCase> {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    StartSimulator(100);
    ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  }

  // Assigns the task and waits until the simulator has its request.
  void AssignAndAwaitRequest() {
    simulator_->ClearRequests();
    ASSERT_EQ(AssignWhenIdle([&] { return GetParam().assign(Device()); }), ErrorType::Success);
    ASSERT_TRUE(WaitUntil([&] { return !simulator_->RequestsFor(GetParam().method).empty(); }));
  }
};

TEST_P(MotionTask, AcknowledgedAndNotifiedTaskSucceeds) {
  AssignAndAwaitRequest();
  EXPECT_EQ(results_.ErrorOf(GetParam().mode), ErrorType::Success);
}

TEST_P(MotionTask, FirmwareErrorInAcknowledgementOrNotificationIsTheResult) {
  sim::MethodBehaviour ack_error;
  ack_error.ack_error = 17;  // JoggingLimitReached keeps its number
  ack_error.once = true;
  simulator_->SetBehaviour(GetParam().method, ack_error);
  AssignAndAwaitRequest();
  EXPECT_EQ(results_.ErrorOf(GetParam().mode), ErrorType::JoggingLimitReached);

  sim::MethodBehaviour notification_error;
  notification_error.notification_error = 26;  // HomingFailure, one less on the host side
  notification_error.once = true;
  simulator_->SetBehaviour(GetParam().method, notification_error);
  AssignAndAwaitRequest();
  EXPECT_EQ(results_.ErrorOf(GetParam().mode), ErrorType::HomingFailure);
}

TEST_P(MotionTask, AbortEndsTheTaskWithTaskAborted) {
  sim::MethodBehaviour withhold;
  withhold.withhold_notification = true;
  simulator_->SetBehaviour(GetParam().method, withhold);
  AssignAndAwaitRequest();
  // The engine is busy until the task has ended.
  EXPECT_EQ(GetParam().assign(Device()), ErrorType::OtherTaskOnGoing);
  EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(GetParam().mode), ErrorType::TaskAborted);
  // Idle again: the next task is accepted.
  simulator_->ClearBehaviours();
  EXPECT_EQ(AssignWhenIdle([&] { return GetParam().assign(Device()); }), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(GetParam().mode), ErrorType::Success);
}

TEST_P(MotionTask, DisconnectDuringTheTaskIsBoundedAndNeverReportsSuccess) {
  sim::MethodBehaviour withhold;
  withhold.withhold_notification = true;
  simulator_->SetBehaviour(GetParam().method, withhold);
  AssignAndAwaitRequest();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  const ErrorType result = results_.ErrorOf(GetParam().mode, std::chrono::seconds(1));
  EXPECT_NE(result, ErrorType::Success);
  EXPECT_NE(result, ErrorType::InternalError);  // a result did arrive
  EXPECT_FALSE(Device().IsDeviceConnected());
  EXPECT_EQ(GetParam().assign(Device()), ErrorType::DeviceNotConnected);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, MotionTask, ::testing::ValuesIn(kMotionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A move whose task is stopped while the move waits for the link (here held by a slow weather
// read) is never sent: the firmware abort goes first, and the move queued behind it must not undo
// it. The parameter's flag stops the task by Disconnect instead of AbortProcedure.
std::vector<MotionCase> MovesOfEveryTask() {
  std::vector<MotionCase> cases(std::begin(kMotionCases), std::end(kMotionCases));
  cases.push_back({"VirtualLevel", TaskMode::VirtualLevel, LaserTrackerCommunication::VirtualLevel,
                   [](auto& d) { return d.PerformVirtualLevel(); }});
  cases.push_back({"SpiralSearch", TaskMode::SpiralSearch, LaserTrackerCommunication::SpiralSearch,
                   [](auto& d) { return d.SpiralSearch(2000.0f, 50.0f, 5000u); }});
  return cases;
}

class MoveBehindABusyLink : public DeviceFixture,
                            public ::testing::WithParamInterface<std::tuple<MotionCase, bool>> {};

TEST_P(MoveBehindABusyLink, StoppedTaskNeverSendsItsMove) {
  // Named apart rather than bound as a pair: a lambda below captures the case, and C++17 does not
  // let a lambda capture a structured binding.
  const MotionCase& motion = std::get<0>(GetParam());
  const bool by_disconnect = std::get<1>(GetParam());
  StartSimulator(100);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  sim::MethodBehaviour slow;
  slow.ack_delay = std::chrono::milliseconds(1500);
  simulator_->SetBehaviour(LaserTrackerCommunication::GetEnvironment, slow);
  const sim::TrackerState before = simulator_->State();
  simulator_->ClearRequests();

  auto weather = std::async(std::launch::async, [&] {
    lt::WeatherStationInfo info;
    return Device().GetWeatherStationData(info);
  });
  ASSERT_TRUE(WaitUntil(
      [&] { return !simulator_->RequestsFor(LaserTrackerCommunication::GetEnvironment).empty(); }));
  ASSERT_EQ(AssignWhenIdle([&] { return motion.assign(Device()); }), ErrorType::Success);
  // Time for the task to reach the link and wait for it there. On a machine too slow for that the
  // task sees the abort before it even asks for the link, which passes as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (by_disconnect) {
    EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  } else {
    EXPECT_EQ(Device().AbortProcedure(), ErrorType::Success);
  }
  EXPECT_EQ(results_.ErrorOf(motion.mode), ErrorType::TaskAborted);
  weather.wait();

  // The result is handed out only after the move's exchange has ended: had it sent anything, the
  // simulator would have it by now.
  EXPECT_TRUE(simulator_->RequestsFor(motion.method).empty());
  // A Disconnect writes its abort without waiting for the answer: the simulator reads it a moment
  // later.
  EXPECT_TRUE(WaitUntil(
      [&] { return !simulator_->RequestsFor(LaserTrackerCommunication::AbortProcedure).empty(); }));
  EXPECT_EQ(simulator_->RequestsFor(LaserTrackerCommunication::AbortProcedure).size(), 1u);
  const sim::TrackerState after = simulator_->State();
  EXPECT_EQ(after.az, before.az);
  EXPECT_EQ(after.el, before.el);
  EXPECT_EQ(after.distance, before.distance);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, MoveBehindABusyLink,
                         ::testing::Combine(::testing::ValuesIn(MovesOfEveryTask()),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Disconnect" : "_Abort");
                         });

// How a host stops its device while a download of the six-DoF sensor's files from the device's
// tracker runs on another thread.
struct DownloadStop {
  const char* name;
  std::function<void(lt::LaserTrackerDevice&)> stop;
};

void PrintTo(const DownloadStop& c, std::ostream* os) { *os << c.name; }

class StopDuringADownload : public DeviceFixture,
                            public ::testing::WithParamInterface<DownloadStop> {};

// The server trickles four files (seconds each): the device's abort or disconnect ends the
// download within about a second, where it would run on to the call's limit.
TEST_P(StopDuringADownload, EndsItWithTaskAborted) {
  StartSimulator(100);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  // The password is the setting's default.
  FtpTestServer server("bramble", nlohmann::json{{"trickle", 100}});
  ASSERT_TRUE(server.Ready());
  for (int i = 1; i <= 4; ++i)
    server.AddFile("Tg" + std::to_string(i) + ".prm", std::string(300, 'k'));
  const auto target = directory_ / "kora";
  ASSERT_TRUE(std::filesystem::create_directories(target));
  auto download = std::async(std::launch::async, [&] {
    return lt::LaserTrackerDevice::DownloadKoraPrmFile("127.0.0.1", target.string());
  });
  ASSERT_EQ(download.wait_for(std::chrono::seconds(3)), std::future_status::timeout);
  const auto stopped = std::chrono::steady_clock::now();
  GetParam().stop(Device());
  ASSERT_EQ(download.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stopped);
  EXPECT_LT(took.count(), 3000);
  EXPECT_EQ(download.get(), ErrorType::TaskAborted);
  // Only whole files stay.
  for (const auto& entry : std::filesystem::directory_iterator(target)) {
    EXPECT_EQ(std::filesystem::file_size(entry.path()), 300u) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Host, StopDuringADownload,
    ::testing::Values(DownloadStop{"Abort", [](auto& d) { d.AbortProcedure(); }},
                      DownloadStop{"Disconnect", [](auto& d) { d.Disconnect(); }},
                      DownloadStop{"AbortThenDisconnect",
                                   [](auto& d) {
                                     d.AbortProcedure();
                                     d.Disconnect();
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceFixture, HomeRefusesAnSmrSizeOutsideItsTables) {
  StartSimulator(100);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  EXPECT_EQ(Device().Home(static_cast<lt::SmrSize>(3), 0.0f), ErrorType::InvalidInputParameter);
  EXPECT_EQ(Device().Home(static_cast<lt::SmrSize>(255), 0.0f), ErrorType::InvalidInputParameter);
  EXPECT_EQ(simulator_->RequestsFor(LaserTrackerCommunication::Home).size(), 0u);
}

TEST_F(DeviceFixture, ArgumentChecksOfConnectedMembers) {
  StartSimulator(120);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  lt::LaserTrackerDevice& device = Device();
  EXPECT_EQ(device.SpiralSearch(0.0f, 1.0f, 10u), ErrorType::InvalidInputParameter);
  EXPECT_EQ(device.SpiralSearch(100000.5f, 1.0f, 10u), ErrorType::InvalidInputParameter);
  EXPECT_EQ(device.SpiralSearch(1000.0f, 0.0f, 10u), ErrorType::InvalidInputParameter);
  EXPECT_EQ(device.SpiralSearch(1000.0f, 1.0f, 0u), ErrorType::InvalidInputParameter);
  EXPECT_EQ(device.SpiralSearch(1000.0f, 1.0f, 120001u), ErrorType::InvalidInputParameter);
  lt::Vector3<float> point;
  float spread = 0;
  EXPECT_EQ(device.GetSinglePointMeasurement(99, point, spread), ErrorType::InvalidInputParameter);
  EXPECT_EQ(device.GetSinglePointMeasurement(3001, point, spread),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(device.StartTemporalDynamicMeasurement(0, &NoCallback, nullptr),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(device.StartTemporalDynamicMeasurement(10, nullptr, nullptr),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(device.StartStablePointMeasurement(100, {}, nullptr, nullptr),
            ErrorType::InvalidCallbackParameter);
  EXPECT_EQ(device.Start6DDynamicMeasurement(101, &NoCallback6D, nullptr),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(device.GetVirtualLevelMatrix(nullptr), ErrorType::InvalidInputParameter);
  EXPECT_EQ(device.SetVirtualLevelMatrix(nullptr), ErrorType::InvalidInputParameter);

  float matrix[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
  EXPECT_EQ(device.SetVirtualLevelMatrix(matrix), ErrorType::Success);
  float read[9] = {};
  EXPECT_EQ(device.GetVirtualLevelMatrix(read), ErrorType::Success);
  EXPECT_EQ(read[0], 2.0f);
  lt::WeatherStationInfo weather;
  EXPECT_EQ(device.GetWeatherStationData(weather), ErrorType::Success);
  EXPECT_NEAR(weather.pressure, 755.0f, 1e-3f);
  EXPECT_EQ(device.ControlPower(true), ErrorType::Unsupported);
  EXPECT_EQ(device.SwitchToPosition(), ErrorType::Unsupported);
  EXPECT_EQ(device.SetAccessoryPrmFile("/nonexistent/file.prm"),
            ErrorType::AccessoryPrmFileNotFound);
}

// --- observers and callbacks ---

TEST_F(DeviceFixture, ObserversGetEveryResultAndRemovalWaitsForARunningDelivery) {
  StartSimulator(100);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  auto observer = std::make_unique<CountingObserver>();
  ASSERT_EQ(Device().RegisterTaskResultObserver(observer.get()), ErrorType::Success);
  ASSERT_EQ(AssignWhenIdle([&] { return Device().JogTo(1.0f, 2.0f, true); }), ErrorType::Success);
  ASSERT_EQ(results_.ErrorOf(TaskMode::JogTo), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return observer->count_.load() == 1; }));
  EXPECT_EQ(observer->last_mode_.load(), TaskMode::JogTo);

  // A slow delivery in progress: removal returns only after it, so destroying is safe.
  observer->delay_ = std::chrono::milliseconds(300);
  ASSERT_EQ(AssignWhenIdle([&] { return Device().JogTo(2.0f, 2.0f, true); }), ErrorType::Success);
  ASSERT_EQ(results_.ErrorOf(TaskMode::JogTo), ErrorType::Success);
  EXPECT_EQ(Device().RemoveTaskResultObserver(observer.get()), ErrorType::Success);
  EXPECT_EQ(observer->count_.load(), 2);
  observer.reset();
  ASSERT_EQ(AssignWhenIdle([&] { return Device().JogTo(3.0f, 2.0f, true); }), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(TaskMode::JogTo), ErrorType::Success);
}

struct ReentrantHost {
  lt::LaserTrackerDevice* device = nullptr;
  std::atomic<int> calls{0};
  std::atomic<ErrorType> assignment_inside{ErrorType::InternalError};
  std::atomic<bool> disconnect_inside{false};
  std::unique_ptr<lt::LaserTrackerDevice>* owner = nullptr;
  std::atomic<bool> destroyed{false};

  static void Callback(const lt::TaskResult& result, void* self) {
    auto* host = static_cast<ReentrantHost*>(self);
    if (result.task_mode != TaskMode::Connect) {
      host->assignment_inside.store(host->device->JogTo(0.0f, 0.0f, false));
    }
    // Counted only once the assignment's answer is stored: a test woken by the count must never
    // read the answer before it is there.
    host->calls.fetch_add(1);
    if (result.task_mode == TaskMode::Connect) return;
    if (host->disconnect_inside.load()) host->device->Disconnect();
    if (host->owner != nullptr) {
      host->owner->reset();  // destroys the device on its own worker
      host->destroyed.store(true);
    }
  }
};

TEST_F(DeviceFixture, CallbackCannotAssignButMayDisconnectOrDestroyTheDevice) {
  StartSimulator(100);
  ReentrantHost host;
  // The device calls back into `host`: it must go first, also when an assertion ends the test.
  struct ReleaseDevice {
    std::unique_ptr<lt::LaserTrackerDevice>& device;
    ~ReleaseDevice() { device.reset(); }
  } release{device_};
  host.device = &Device();
  ASSERT_EQ(Device().Connect(&ReentrantHost::Callback, &host, "127.0.0.1"), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return Device().IsDeviceConnected(); }));

  ASSERT_EQ(AssignWhenIdle([&] { return Device().JogTo(1.0f, 1.0f, true); }), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return host.calls.load() == 2; }));
  EXPECT_EQ(host.assignment_inside.load(), ErrorType::OtherTaskOnGoing);

  // Disconnect from the callback: it cannot join the thread it runs on, and does not hang.
  host.disconnect_inside.store(true);
  ASSERT_EQ(AssignWhenIdle([&] { return Device().JogTo(2.0f, 1.0f, true); }), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return host.calls.load() == 3 && !Device().IsDeviceConnected(); }));
  // The next Connect joins the stopped worker and starts a new one.
  ASSERT_TRUE(WaitUntil([&] {
    return Device().Connect(&ReentrantHost::Callback, &host, "127.0.0.1") == ErrorType::Success;
  }));
  ASSERT_TRUE(WaitUntil([&] { return Device().IsDeviceConnected(); }));

  // Destroying the device from the callback hands the release to another thread.
  host.disconnect_inside.store(false);
  host.owner = &device_;
  ASSERT_EQ(AssignWhenIdle([&] { return device_->JogTo(3.0f, 1.0f, true); }), ErrorType::Success);
  EXPECT_TRUE(WaitUntil([&] { return host.destroyed.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return !simulator_->HasCommandClient(); }));
}

class DestroyingObserver : public common::Observer<lt::TaskResult> {
 public:
  void Update(const lt::TaskResult&) override {
    if (owner_ != nullptr && *owner_) {
      (*owner_)->RemoveTaskResultObserver(nullptr);  // harmless
      owner_->reset();
    }
    done_.store(true);
  }
  std::unique_ptr<lt::LaserTrackerDevice>* owner_ = nullptr;
  std::atomic<bool> done_{false};
};

// After a reconnect, nothing of the previous connection's stream is handed out as current: until
// the new tracker streams, the device reports the empty record, and a relative jog waits for the
// new tracker's position instead of moving from the old one.
TEST_F(DeviceFixture, ReconnectStartsFromTheNewTrackersSampleNotTheOldOne) {
  StartSimulator(100);  // at az 10, el 20
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  lt::RealTimeInfo info;
  ASSERT_TRUE(WaitUntil([&] {
    Device().GetRealTimeData(info);
    return info.time_stamp != 0;
  }));
  ASSERT_NEAR(info.az, 10.0f, 1e-3f);
  ASSERT_EQ(Device().Disconnect(), ErrorType::Success);

  // Another tracker position, and a stream that is slow to start.
  simulator_->PauseStream(true);
  simulator_->UpdateState([](sim::TrackerState& t) {
    t.az = 100.0f;
    t.el = 5.0f;
  });
  ASSERT_TRUE(WaitUntil([&] { return !simulator_->HasCommandClient(); }));
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  ASSERT_EQ(Device().GetRealTimeData(info), ErrorType::Success);
  EXPECT_EQ(info.time_stamp, 0u);
  EXPECT_EQ(info.az, 0.0f);

  simulator_->ClearRequests();
  ASSERT_EQ(AssignWhenIdle([&] { return Device().JogBy(1.0f, 1.0f, true); }), ErrorType::Success);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  simulator_->PauseStream(false);
  EXPECT_EQ(results_.ErrorOf(TaskMode::JogBy), ErrorType::Success);
  const auto requests = simulator_->RequestsFor(LaserTrackerCommunication::PointToSpherical);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NEAR(requests[0].parameter_float(0), 101.0f, 1e-3f);
  EXPECT_NEAR(requests[0].parameter_float(1), 6.0f, 1e-3f);
}

TEST_F(DeviceFixture, ObserverMayDestroyTheDevice) {
  StartSimulator(100);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  DestroyingObserver observer;
  struct ReleaseDevice {
    std::unique_ptr<lt::LaserTrackerDevice>& device;
    ~ReleaseDevice() { device.reset(); }
  } release{device_};
  observer.owner_ = &device_;
  ASSERT_EQ(Device().RegisterTaskResultObserver(&observer), ErrorType::Success);
  ASSERT_EQ(AssignWhenIdle([&] { return Device().JogTo(1.0f, 1.0f, true); }), ErrorType::Success);
  EXPECT_TRUE(WaitUntil([&] { return observer.done_.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return !simulator_->HasCommandClient(); }));
}

// An observer removes itself inside its Update and a new one is made in its storage and
// registered; the results published while the old Update lingers wait for it. The first of them
// handed over to the new observer destroys the device: the others are not handed over after it.
TEST_F(DeviceFixture, AResultWaitingAtAnAddressIsNotHandedOverOnceAnObserverDestroyedTheDevice) {
  StartSimulator(100);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  struct Shared {
    std::unique_ptr<lt::LaserTrackerDevice>* owner = nullptr;
    alignas(std::max_align_t) unsigned char storage[64];
    std::promise<void> replaced;
    std::shared_future<void> published;
    std::promise<void> destroyed;
    std::atomic<bool> device_gone{false};
    std::atomic<int> calls_after{0};  // Updates begun once the device's destructor had returned
    std::atomic<int> replacement_calls{0};
  };
  class Replaced : public common::Observer<lt::TaskResult> {
   public:
    Replaced(Shared* shared, bool first) : shared_(shared), first_(first) {}
    void Update(const lt::TaskResult&) override {
      Shared* const shared = shared_;
      if (shared->device_gone.load()) shared->calls_after.fetch_add(1);
      if (first_) {
        lt::LaserTrackerDevice* const device = shared->owner->get();
        device->RemoveTaskResultObserver(this);
        this->~Replaced();
        device->RegisterTaskResultObserver(new (shared->storage) Replaced(shared, false));
        shared->replaced.set_value();
        shared->published.wait_for(std::chrono::seconds(20));
      } else if (shared->replacement_calls.fetch_add(1) == 0) {
        shared->owner->reset();
        shared->device_gone.store(true);
        shared->destroyed.set_value();
      }
    }

   private:
    Shared* shared_;
    bool first_;
  };
  static_assert(sizeof(Replaced) <= sizeof(Shared::storage));
  Shared shared;
  shared.owner = &device_;
  std::promise<void> published;
  shared.published = published.get_future().share();
  auto replaced = shared.replaced.get_future();
  auto destroyed = shared.destroyed.get_future();
  // However the test ends, the old Update is let go before `shared` goes.
  struct Release {
    std::promise<void>& published;
    bool done = false;
    void operator()() {
      if (!done) published.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } release{published};
  ASSERT_EQ(Device().RegisterTaskResultObserver(new (shared.storage) Replaced(&shared, true)),
            ErrorType::Success);
  ASSERT_EQ(AssignWhenIdle([&] { return Device().JogTo(11.0f, 20.0f, true); }), ErrorType::Success);
  ASSERT_EQ(results_.ErrorOf(TaskMode::JogTo), ErrorType::Success);
  ASSERT_EQ(replaced.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  constexpr int kResults = 3;
  for (int i = 0; i < kResults; ++i) {
    ASSERT_EQ(AssignWhenIdle([&] { return Device().JogTo(12.0f + i, 20.0f, true); }),
              ErrorType::Success);
    ASSERT_EQ(results_.ErrorOf(TaskMode::JogTo), ErrorType::Success);
  }
  // Time for the last result's delivery to reach the address.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release();
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The device's release, on a thread of its own, has ended once the link is closed and the
  // thread is done; any result still handed over would come meanwhile.
  EXPECT_TRUE(WaitUntil([&] { return !simulator_->HasCommandClient(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(shared.replacement_calls.load(), 1);
  EXPECT_EQ(shared.calls_after.load(), 0);
  reinterpret_cast<Replaced*>(shared.storage)->~Replaced();
}

// --- repeated connections ---

TEST_F(DeviceFixture, ConnectAndDisconnectManyTimesLeaksNoThreadOrDescriptor) {
  StartSimulator(100);
  // One cycle first: lazily created process-wide resources (the logging pool) are not leaks.
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  Device().Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return !simulator_->HasCommandClient(); }));
  const std::size_t threads = ThreadCount();
  const std::size_t descriptors = DescriptorCount();
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(ConnectDevice(), ErrorType::Success) << "cycle " << i;
    ASSERT_EQ(AssignWhenIdle([&] { return Device().JogBy(0.1f, 0.0f, true); }), ErrorType::Success);
    ASSERT_EQ(results_.ErrorOf(TaskMode::JogBy), ErrorType::Success);
    Device().Disconnect();
  }
  // Threads of the last task and the simulator's closed connections end a little later; a leak
  // shows as growth that does not go away.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; }))
      << ThreadCount() << " threads, " << threads << " before";
  EXPECT_TRUE(WaitUntil([&] { return DescriptorCount() <= descriptors; }))
      << DescriptorCount() << " descriptors, " << descriptors << " before";
}

}  // namespace
}  // namespace tovik::testing
