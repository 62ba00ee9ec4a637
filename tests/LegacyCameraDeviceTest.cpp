// The legacy camera of model 40 through the device: a LaserTrackerDevice connects on the legacy
// link to the simulated model-40 tracker (its parameter files on a real FTP server) and to the
// simulated legacy camera, which the tracker relays camera modes to. The camera is found by the
// tracker's serial number; its frames, clicks, modes and multi-SMR runs are checked where a host
// and the two peers see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ForwardModel.h"
#include "PrmFixtures.h"
#include "StoreFiller.h"
#include "SyntheticCalibration.h"
#include "camera/CameraFrameProcessor.h"
#include "device/TaskManager.h"
#include "legacy_tracker_camera/LegacyTrackerWithCamera.h"
#include "measurement/DataCollection.h"
#include "support/CameraDeviceFixture.h"
#include "support/FtpTestServer.h"
#include "support/LegacyCameraHost.h"
#include "support/MultiSmrRun.h"

namespace {

using namespace std::chrono_literals;
namespace lt = tovik::lt;
using lt::CameraFrameProcessor;
using lt::ErrorType;
using lt::ImageWithSmr;
using lt::MeasurementResult;
using lt::SeekcamOperationMode;
using lt::TaskMode;
using tovik::testing::AssignWhenIdle;
using tovik::testing::Clock;
using tovik::testing::ExpectDisconnectEndsRunWithoutAReport;
using tovik::testing::ExpectRunEnd;
using tovik::testing::FrameCounter;
using tovik::testing::FtpTestServer;
using tovik::testing::MultiSmrReports;
using tovik::testing::RunPhase;
using tovik::testing::TaskResultLog;
using tovik::testing::WaitUntil;
using tovik::tools::LegacyTrackerWithCamera;
using tovik::tools::LegacyTrackerWithCameraOptions;

constexpr std::uint32_t kSerial = 4711;
constexpr const char* kPassword = "bramble";
constexpr const char* kCameraAddress = "127.0.0.2";
constexpr std::uint8_t kPowerClass = 0x9A;
constexpr std::uint8_t kPowerOffMethod = 8;

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Reflector {
  double x, y, z;
  bool lost;
};

const std::vector<Reflector> kTruth = {
    {-500.0, 3000.0, 100.0, false}, {0.0, 3200.0, 300.0, false}, {500.0, 2800.0, -150.0, false}};

class LegacyCameraDeviceTest : public tovik::testing::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    tovik::common::ConfigurationHandler::GetInstance().SetStringParameter(
        tovik::common::ConfigurationParameter::CommunicationProtocol, "Legacy");
    host_ = std::make_unique<tovik::testing::LegacyCameraHost>();
    ASSERT_TRUE(host_->Ok()) << host_->Error();

    calibration_ = tovik::tools::NeutralCalibration();
    tovik::tools::AddConstantSurface(calibration_, 0.0, 4);
  }

  void TearDown() override {
    device_.reset();
    if (pair_) pair_->Stop();
    ftp_.reset();
    lt::DataCollection::SetSmrReadyLimit(lt::DataCollection::kSmrReadyLimit);
    host_.reset();
    DeviceFixture::TearDown();
  }

  // Disconnects the device, which returns promptly: no wait of the camera's command channel holds
  // it up (well under the channel's 1 s queue wait, with room for a loaded machine).
  void DisconnectPromptly() {
    const auto start = Clock::now();
    EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
  }

  // The sample the tracker streams while it holds a reflector.
  lt::RawData SampleAt(const Reflector& reflector, std::uint32_t heartbeat) const {
    tovik::tools::SyntheticTarget target;
    target.x = reflector.x;
    target.y = reflector.y;
    target.z = reflector.z;
    target.psd_intensity = 1500;
    target.heartbeat = heartbeat;
    return tovik::tools::VeyraSample(calibration_, {}, target);
  }

  void SetScript(const std::vector<Reflector>& reflectors) {
    std::vector<tovik::tools::LegacyScriptedReflector> script;
    for (std::size_t i = 0; i < reflectors.size(); ++i) {
      script.push_back({SampleAt(reflectors[i], static_cast<std::uint32_t>(100000 * (i + 1))),
                        reflectors[i].lost});
    }
    pair_->SetScript(std::move(script));
  }

  void Start(double frame_rate = 20.0) {
    LegacyTrackerWithCameraOptions options;
    options.tracker.model_number = 40;
    options.tracker.serial_number = kSerial;
    options.tracker.index_search_time = 100ms;
    options.camera.serial_number = kSerial;
    options.camera.own_address = kCameraAddress;
    options.frame_rate_hz = frame_rate;
    options.end_delay = 300ms;
    options.version = version_;
    pair_ = std::make_unique<LegacyTrackerWithCamera>(options);
    ASSERT_TRUE(pair_->Start());
    pair_->Tracker().SetSampleTemplate(SampleAt({0.0, 2500.0, 0.0, false}, 1000));
    SetScript(kTruth);

    ftp_ = std::make_unique<FtpTestServer>(kPassword);
    ASSERT_TRUE(ftp_->Ready());
    lt::PrmValues values = tovik::tools::ToPrmValues(calibration_);
    tovik::fixtures::TextPrmOptions prm;
    prm.model = 40;
    ftp_->AddFile(std::to_string(kSerial) + ".prm",
                  tovik::fixtures::MakeTextPrm(values, prm).Text());
    const auto surface = host_->Path() / "surface.tmp";
    ASSERT_TRUE(calibration_.WriteSurfaceFile(surface.string()));
    ftp_->AddFile(std::to_string(kSerial) + "_2.prm", ReadAll(surface));
    std::filesystem::remove(surface);
  }

  ErrorType Connect(const std::string& camera_address = kCameraAddress) {
    const ErrorType assigned = AssignWhenIdle([&] {
      return Device().Connect(&TaskResultLog::Callback, &results_, "127.0.0.1",
                              camera_address.c_str());
    });
    if (assigned != ErrorType::Success) return assigned;
    return results_.ErrorOf(TaskMode::Connect, 60s);
  }

  tovik::tools::LegacyCameraSim& Camera() { return pair_->Camera(); }

  // Connects with the camera pauses of `timing`; once `reached` says the connect is at the step,
  // a Disconnect ends it with TaskAborted, well before the Disconnect's wait limit (which it waits
  // out when the abort does not reach the step).
  void DisconnectWhenReachedEndsTheConnect(const CameraFrameProcessor::LegacyTiming& timing,
                                           const std::function<bool()>& reached) {
    CameraFrameProcessor::SetLegacyTiming(timing);
    Start();
    ASSERT_EQ(AssignWhenIdle([&] {
                return Device().Connect(&TaskResultLog::Callback, &results_, "127.0.0.1",
                                        kCameraAddress);
              }),
              ErrorType::Success);
    ASSERT_TRUE(reached());
    const auto start = Clock::now();
    EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
    EXPECT_LT(Clock::now() - start, lt::TaskManager::kDisconnectWaitLimit - 1s);
    EXPECT_EQ(results_.ErrorOf(TaskMode::Connect, 30s), ErrorType::TaskAborted);
    EXPECT_FALSE(Device().IsDeviceConnected());
  }

  // Camera modes relayed to the camera from `from` on, once they stop changing.
  std::vector<std::uint32_t> ModesFrom(std::size_t from) {
    std::this_thread::sleep_for(150ms);
    const auto all = pair_->RelayedModes();
    return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
  }

  std::unique_ptr<tovik::testing::LegacyCameraHost> host_;
  tovik::tools::SyntheticCalibration calibration_;
  std::unique_ptr<FtpTestServer> ftp_;
  std::unique_ptr<LegacyTrackerWithCamera> pair_;
  std::string version_ = "4641";  // the camera's answer to a version query
};

TEST_F(LegacyCameraDeviceTest, ConnectsStreamsAndDrivesTheCamera) {
  Start();
  ASSERT_EQ(Connect(), ErrorType::Success);
  lt::LaserTrackerDevice& device = Device();
  EXPECT_STREQ(device.GetDeviceInformation().camera_version, "4.6.4.1");

  FrameCounter frames;
  ASSERT_EQ(device.RegisterCameraFrameProcessorObserver(&frames), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return frames.Count() >= 3; }, 20s));
  const ImageWithSmr frame = frames.Last();
  ASSERT_EQ(frame.image.cols, 1280);
  ASSERT_EQ(frame.image.rows, 960);
  ASSERT_EQ(frame.image.type(), CV_8UC3);
  EXPECT_TRUE(frame.smr.x.empty());
  EXPECT_TRUE(frame.smr.y.empty());
  // The background is red 200, green 60, blue 20: red comes first.
  const cv::Vec3b pixel = frame.image.at<cv::Vec3b>(50, 640);
  EXPECT_NEAR(pixel[0], 200, 12);
  EXPECT_NEAR(pixel[1], 60, 12);
  EXPECT_NEAR(pixel[2], 20, 12);
  EXPECT_LE(frames.Count(), Camera().PicturesStreamed());
  ASSERT_EQ(device.RemoveCameraFrameProcessorObserver(&frames), ErrorType::Success);
  const std::size_t after_removal = frames.Count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(frames.Count(), after_removal);

  float width = 0.0f, height = 0.0f;
  EXPECT_EQ(device.GetDisplayResolution(width, height), ErrorType::Success);
  EXPECT_EQ(width, 1280.0f);
  EXPECT_EQ(height, 960.0f);

  // Clicks: NaN and infinities are refused before anything is sent; others are clamped and sent
  // in twice the frame's pixels.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(device.UserClick(nan, 0.5f), ErrorType::InvalidInputParameter);
  EXPECT_EQ(device.UserClick(0.5f, inf), ErrorType::InvalidInputParameter);
  EXPECT_EQ(device.UserClick(-inf, 0.5f), ErrorType::InvalidInputParameter);
  const struct {
    float x, y;
    std::uint16_t horizontal, vertical;
  } clicks[] = {{0.5f, 0.25f, 1280, 480}, {-1.0f, 2.0f, 0, 1920}, {1.0f, 1.0f, 2560, 1920}};
  std::size_t sent = 0;
  for (const auto& click : clicks) {
    ASSERT_EQ(device.UserClick(click.x, click.y), ErrorType::Success);
    ASSERT_TRUE(Camera().WaitForCommands("ACTMOV", ++sent, 20s));
    const auto commands = Camera().Commands();
    EXPECT_EQ(commands.back().name, "ACTMOV");
    EXPECT_EQ(commands.back().data,
              (std::vector<std::uint8_t>{static_cast<std::uint8_t>(click.horizontal & 0xFF),
                                         static_cast<std::uint8_t>(click.horizontal >> 8),
                                         static_cast<std::uint8_t>(click.vertical & 0xFF),
                                         static_cast<std::uint8_t>(click.vertical >> 8)}));
  }
  EXPECT_EQ(Camera().CountCommands("ACTMOV"), 3u);  // the refused clicks sent nothing

  // Modes reach the camera through the tracker; the aiming modes leave the tracker tracking.
  const struct {
    const char* name;
    std::function<ErrorType()> call;
    std::vector<std::uint32_t> relayed;
  } modes[] = {
      {"single",
       [&] { return device.SetSeekcamOperationMode(SeekcamOperationMode::SingleSmr); },
       {1}},
      {"manual",
       [&] { return device.SetSeekcamOperationMode(SeekcamOperationMode::ManualSelectSmr); },
       {3}},
      {"video",
       [&] { return device.SetSeekcamOperationMode(SeekcamOperationMode::VideoOnly); },
       {10, 10}},
      {"calibration",
       [&] { return device.SetSeekcamOperationMode(SeekcamOperationMode::TrackCalibration); },
       {}},
      {"search on", [&] { return device.EnableCameraSearch(true); }, {1}},
      {"search off", [&] { return device.EnableCameraSearch(false); }, {10, 10}},
  };
  for (const auto& mode : modes) {
    const std::size_t before = pair_->RelayedModes().size();
    EXPECT_EQ(mode.call(), ErrorType::Success) << mode.name;
    EXPECT_EQ(ModesFrom(before), mode.relayed) << mode.name;
    EXPECT_EQ(pair_->Tracker().OperationMode(), lt::TrackerOperationMode::Track) << mode.name;
  }
  EXPECT_EQ(device.SetReflectorType(lt::SeekcamReflectorType::NormalTarget), ErrorType::Success);
  // Video only again: the camera kept streaming.
  EXPECT_TRUE(pair_->IsStreaming());

  DisconnectPromptly();
  EXPECT_FALSE(device.IsDeviceConnected());
  // The camera was told that streaming stopped before the link closed, and it stopped.
  EXPECT_TRUE(WaitUntil([&] { return !pair_->IsStreaming(); }));
  EXPECT_EQ(pair_->RelayedModes().back(), 12u);
  EXPECT_TRUE(WaitUntil([&] { return !pair_->Tracker().PowerOn(); }));
}

// A silent legacy camera does not fail the connect (its commands are only queued, its events
// awaited for the initialisation's pauses): the connect succeeds without a camera version, and
// the version of the camera met before is not shown for it.
TEST_F(LegacyCameraDeviceTest, ASilentCameraConnectsWithoutAVersionAndNoFrames) {
  Start();
  ASSERT_EQ(Connect(), ErrorType::Success);
  EXPECT_STREQ(Device().GetDeviceInformation().camera_version, "4.6.4.1");
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return !pair_->IsStreaming(); }));

  pair_->SetSilent(true);
  ASSERT_EQ(Connect(), ErrorType::Success);
  EXPECT_STREQ(Device().GetDeviceInformation().camera_version, "");
  FrameCounter frames;
  ASSERT_EQ(Device().RegisterCameraFrameProcessorObserver(&frames), ErrorType::Success);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(frames.Count(), 0u);
  ASSERT_EQ(Device().RemoveCameraFrameProcessorObserver(&frames), ErrorType::Success);
  DisconnectPromptly();
}

// The camera step failing (an address the camera channel refuses): the connect ends with its
// code, the tracker link is closed and the next Connect works.
TEST_F(LegacyCameraDeviceTest, ARefusedCameraAddressFailsTheConnectAndTheNextConnectWorks) {
  Start();
  EXPECT_EQ(Connect(std::string(100, '1')), ErrorType::FailedToConnectToCamera);
  EXPECT_FALSE(Device().IsDeviceConnected());
  EXPECT_TRUE(pair_->Tracker().WaitForCommand(kPowerClass, kPowerOffMethod, 10s));
  EXPECT_EQ(Camera().WriterConnections(), 0);

  ASSERT_EQ(Connect(), ErrorType::Success);
  EXPECT_STREQ(Device().GetDeviceInformation().camera_version, "4.6.4.1");
  FrameCounter frames;
  ASSERT_EQ(Device().RegisterCameraFrameProcessorObserver(&frames), ErrorType::Success);
  EXPECT_TRUE(WaitUntil([&] { return frames.Count() >= 1; }, 20s));
  Device().RemoveCameraFrameProcessorObserver(&frames);
}

// The connect waits for the camera to answer its first commands; a Disconnect meanwhile ends the
// connect at once rather than once the wait is over.
TEST_F(LegacyCameraDeviceTest, DisconnectWhileTheCameraIsBeingInitialisedEndsTheConnectPromptly) {
  CameraFrameProcessor::LegacyTiming timing;
  timing.after_monitor = 60s;
  DisconnectWhenReachedEndsTheConnect(timing,
                                      [&] { return Camera().WaitForCommands("TCPMON", 1, 30s); });
}

// The same during the camera's discovery (its gaps between queries stretched here so the
// Disconnect surely comes within them): the connect ends at once, not after the discovery.
TEST_F(LegacyCameraDeviceTest, DisconnectWhileTheCameraIsBeingDiscoveredEndsTheConnectPromptly) {
  CameraFrameProcessor::LegacyTiming timing;
  timing.discovery_send_gap = 60s;
  DisconnectWhenReachedEndsTheConnect(
      timing, [&] { return WaitUntil([&] { return Camera().DiscoveryQueries() >= 1; }, 30s); });
  EXPECT_EQ(Camera().DiscoveryQueries(), 1);
}

// A moment of the connect, once the camera's channel stands: what the camera has seen by then and
// how long after that the Disconnect comes.
struct ConnectMoment {
  const char* name;
  const char* command;  // received by the camera; empty: the discovery's first query
  std::chrono::milliseconds after;
};

void PrintTo(const ConnectMoment& m, std::ostream* os) { *os << m.name; }

class DisconnectDuringTheConnect : public LegacyCameraDeviceTest,
                                   public ::testing::WithParamInterface<ConnectMoment> {};

// With the camera's pauses as a host has them, a Disconnect at any moment of the camera's part of
// the connect returns promptly: no wait of the camera's command channel holds it up.
TEST_P(DisconnectDuringTheConnect, ReturnsPromptly) {
  Start();
  ASSERT_EQ(AssignWhenIdle([&] {
              return Device().Connect(&TaskResultLog::Callback, &results_, "127.0.0.1",
                                      kCameraAddress);
            }),
            ErrorType::Success);
  const std::string command = GetParam().command;
  ASSERT_TRUE(command.empty() ? WaitUntil([&] { return Camera().DiscoveryQueries() >= 1; }, 30s)
                              : Camera().WaitForCommands(command, 1, 30s));
  std::this_thread::sleep_for(GetParam().after);
  DisconnectPromptly();
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect, 30s), ErrorType::TaskAborted);
  EXPECT_FALSE(Device().IsDeviceConnected());
}

INSTANTIATE_TEST_SUITE_P(Moments, DisconnectDuringTheConnect,
                         ::testing::Values(ConnectMoment{"Discovery", "", 0ms},
                                           ConnectMoment{"LateInTheDiscovery", "", 400ms},
                                           ConnectMoment{"MonitorSent", "TCPMON", 0ms},
                                           ConnectMoment{"MonitorPause", "TCPMON", 300ms},
                                           ConnectMoment{"VersionAsked", "VERQRY", 0ms},
                                           ConnectMoment{"VersionPause", "VERQRY", 600ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyCameraDeviceTest, DisconnectWhileStreamingAsFastAsPossibleIsBounded) {
  Start(0.0);
  ASSERT_EQ(Connect(), ErrorType::Success);
  FrameCounter frames;
  ASSERT_EQ(Device().RegisterCameraFrameProcessorObserver(&frames), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return frames.Count() >= 20; }, 20s));
  DisconnectPromptly();
  const std::size_t after = frames.Count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(frames.Count(), after);
  Device().RemoveCameraFrameProcessorObserver(&frames);
}

TEST_F(LegacyCameraDeviceTest, DisconnectFromAFrameObserverDoesNotHang) {
  Start();
  ASSERT_EQ(Connect(), ErrorType::Success);
  FrameCounter frames;
  frames.OnFirstFrame([this] { device_->Disconnect(); });
  ASSERT_EQ(Device().RegisterCameraFrameProcessorObserver(&frames), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return frames.Acted() && !Device().IsDeviceConnected(); }, 20s));
  EXPECT_TRUE(WaitUntil([&] { return !pair_->IsStreaming(); }));
  Device().RemoveCameraFrameProcessorObserver(&frames);
  ASSERT_EQ(Connect(), ErrorType::Success);
}

TEST_F(LegacyCameraDeviceTest, ConnectDisconnectCyclesLeakNoThreadOrDescriptor) {
  Start();
  ASSERT_EQ(Connect(), ErrorType::Success);
  Device().Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return !pair_->IsStreaming(); }));
  const std::size_t threads = tovik::testing::ThreadCount();
  const std::size_t descriptors = tovik::testing::DescriptorCount();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Connect(), ErrorType::Success) << i;
    FrameCounter frames;
    Device().RegisterCameraFrameProcessorObserver(&frames);
    ASSERT_TRUE(WaitUntil([&] { return frames.Count() >= 1; }, 20s));
    Device().RemoveCameraFrameProcessorObserver(&frames);
    EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
    ASSERT_TRUE(WaitUntil([&] { return !pair_->IsStreaming(); }));
  }
  EXPECT_TRUE(WaitUntil([&] { return tovik::testing::ThreadCount() == threads; }));
  WaitUntil([&] { return tovik::testing::DescriptorCount() == descriptors; });
  EXPECT_EQ(tovik::testing::DescriptorCount(), descriptors);
}

// --- multi-SMR through the legacy camera ---

class LegacyMultiSmrTest : public LegacyCameraDeviceTest {
 protected:
  void StartRunReady(const std::vector<Reflector>& script = kTruth) {
    Start();
    SetScript(script);
    ASSERT_EQ(Connect(), ErrorType::Success);
    AnchorInterferometer();
  }
  // The interferometer of model 40 counts from a reset: until the first home its samples are
  // not valid. The beam lost away from the birdbaths and caught again makes the device reset it
  // at the ADM distance.
  void AnchorInterferometer() {
    lt::RawData lost = SampleAt({0.0, 2500.0, 0.0, false}, 2000);
    lost.tracker.system_status = 0x04;  // warmed up, distance not valid
    pair_->Tracker().SetSampleTemplate(lost);
    std::this_thread::sleep_for(100ms);
    pair_->Tracker().SetSampleTemplate(SampleAt({0.0, 2500.0, 0.0, false}, 5000));
    lt::RealTimeInfo info;
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Device().GetRealTimeData(info) == ErrorType::Success && info.is_measurement_valid;
        },
        20s));
    EXPECT_NEAR(info.y, 2500.0, 0.01);
  }
  ErrorType Run(unsigned int count = 100) {
    return Device().StartMultiSmrMeasurement(count, &MultiSmrReports::Callback, &reports_);
  }
  // Starts a run and lets it reach `phase`: waiting for its reflector to become ready (the tracker
  // silent), collecting a long point, or waiting in its step to the next reflector.
  void RunInto(RunPhase phase) {
    StartRunReady();
    // 3000 samples take 3 s at the tracker's rate.
    const unsigned int count = phase == RunPhase::kNestedRun ? 3000 : 100;
    if (phase == RunPhase::kReadinessWait) pair_->SetSilent(true);
    ASSERT_EQ(Run(count), ErrorType::Success);
    if (phase == RunPhase::kNextSmrWait) {
      // The first reflector is reported; the run then waits in its step to the next one.
      ASSERT_TRUE(reports_.WaitForCount(1, 20s));
    }
    std::this_thread::sleep_for(phase == RunPhase::kNextSmrWait ? 300ms : 600ms);
  }
  static void ExpectAt(const MeasurementResult& result, const Reflector& truth) {
    EXPECT_EQ(result.status, ErrorType::Success);
    EXPECT_NEAR(result.x, truth.x, 0.01);
    EXPECT_NEAR(result.y, truth.y, 0.01);
    EXPECT_NEAR(result.z, truth.z, 0.01);
  }
  // What the peers and the device saw, for a failure's message.
  std::string Diagnosis() {
    std::string text = "reports:";
    for (const auto& r : reports_.All()) text += " " + std::to_string(static_cast<int>(r.status));
    text += "; ready reports: " + std::to_string(pair_->ReadyReports()) + "; modes:";
    for (auto m : pair_->RelayedModes()) text += " " + std::to_string(m);
    lt::RealTimeInfo info;
    Device().GetRealTimeData(info);
    text += "; sample valid " + std::to_string(info.is_measurement_valid) + " tracking " +
            std::to_string(info.is_tracking) + " at " + std::to_string(info.x) + " " +
            std::to_string(info.y) + " " + std::to_string(info.z);
    return text;
  }
  MultiSmrReports reports_;
};

// Cameras newer than version 4640 start a run by a command of their own; older ones by camera
// mode 6 on the tracker link.
struct CameraGeneration {
  const char* name;
  const char* version;
  const char* version_text;
  std::size_t start_commands;
  std::vector<std::uint32_t> run_modes;  // the modes of the run, the end included
};

void PrintTo(const CameraGeneration& c, std::ostream* os) { *os << c.name; }

class LegacyMultiSmrRun : public LegacyMultiSmrTest,
                          public ::testing::WithParamInterface<CameraGeneration> {};

TEST_P(LegacyMultiSmrRun, ReportsEachReflectorAtItsPositionThenTheEnd) {
  version_ = GetParam().version;
  StartRunReady();
  ASSERT_STREQ(Device().GetDeviceInformation().camera_version, GetParam().version_text)
      << "version queries at the camera: " << Camera().CountCommands("VERQRY")
      << ", writer connections: " << Camera().WriterConnections()
      << ", discovery queries: " << Camera().DiscoveryQueries();
  ASSERT_EQ(Run(), ErrorType::Success);
  ASSERT_TRUE(reports_.WaitForCount(4)) << Diagnosis();
  const auto all = reports_.All();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ExpectAt(all[i], kTruth[i]);
  }
  ExpectRunEnd(all[3], ErrorType::MultiSmrMeasurementFinished);
  EXPECT_EQ(pair_->ReadyReports(), 3);
  ASSERT_TRUE(WaitUntil([&] { return pair_->RelayedModes().back() == 8u; }));
  const auto modes = pair_->RelayedModes();
  const std::size_t length = GetParam().run_modes.size();
  ASSERT_GE(modes.size(), length);
  EXPECT_EQ(std::vector<std::uint32_t>(modes.end() - static_cast<long>(length), modes.end()),
            GetParam().run_modes);
  EXPECT_EQ(Camera().CountCommands("MSMRST"), GetParam().start_commands);
  EXPECT_TRUE(
      WaitUntil([&] { return Device().StopMeasurement() == ErrorType::NoMeasurementIsRunning; }));
  EXPECT_EQ(reports_.All().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, LegacyMultiSmrRun,
    ::testing::Values(CameraGeneration{"Version4641", "4641", "4.6.4.1", 1, {2, 7, 2, 7, 2, 8}},
                      CameraGeneration{"Version4640", "4640", "4.6.4.0", 0, {2, 6, 7, 2, 7, 2, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyMultiSmrTest, ALostTargetGivesNoReportAndTheRunGoesOn) {
  auto script = kTruth;
  script[1].lost = true;
  StartRunReady(script);
  ASSERT_EQ(Run(), ErrorType::Success);
  ASSERT_TRUE(reports_.WaitForCount(3)) << Diagnosis();
  const auto all = reports_.All();
  ExpectAt(all[0], kTruth[0]);
  ExpectAt(all[1], kTruth[2]);
  ExpectRunEnd(all[2], ErrorType::MultiSmrMeasurementFinished);
  EXPECT_EQ(pair_->ReadyReports(), 3);
}

TEST_F(LegacyMultiSmrTest, AStalledStreamRetriesThenReportsDataNotUpdating) {
  StartRunReady();
  pair_->Tracker().SetStreaming(false);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(Run(), ErrorType::Success);
  ASSERT_TRUE(reports_.WaitForCount(1, 40s));
  std::this_thread::sleep_for(300ms);
  const auto all = reports_.All();
  ASSERT_EQ(all.size(), 1u);
  ExpectRunEnd(all[0], ErrorType::DataNotUpdating);
  // No reflector was skipped while no sample came.
  EXPECT_EQ(pair_->ReadyReports(), 1);
  const auto modes = pair_->RelayedModes();
  EXPECT_EQ(std::count(modes.begin(), modes.end(), 7u), 0);
}

// The legacy camera's silence cannot be told from a reflector it has not found yet: the run ends
// at the readiness limit (shortened here).
TEST_F(LegacyMultiSmrTest, ASilentCameraEndsTheRunAtTheReadinessLimit) {
  StartRunReady();
  lt::DataCollection::SetSmrReadyLimit(600ms);
  pair_->SetSilent(true);
  ASSERT_EQ(Run(), ErrorType::Success);
  ASSERT_TRUE(reports_.WaitForCount(1, 20s));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(reports_.All().size(), 1u);
  ExpectRunEnd(reports_.All()[0], ErrorType::TaskOperationTimeout);
}

// A stalled run ends right after the camera reported its first reflector ready; the next run must
// wait for its own report, not measure on the old one.
TEST_F(LegacyMultiSmrTest, TheNextRunDoesNotInheritAnEndedRunsReadiness) {
  StartRunReady();
  pair_->Tracker().SetStreaming(false);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(Run(), ErrorType::Success);
  ASSERT_TRUE(reports_.WaitForCount(1, 40s));
  ExpectRunEnd(reports_.All()[0], ErrorType::DataNotUpdating);
  ASSERT_EQ(pair_->ReadyReports(), 1);

  pair_->Tracker().SetStreaming(true);
  lt::DataCollection::SetSmrReadyLimit(600ms);
  pair_->SetSilent(true);
  ASSERT_TRUE(WaitUntil([&] { return Run() == ErrorType::Success; }));
  ASSERT_TRUE(reports_.WaitForCount(2, 20s)) << Diagnosis();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(reports_.All().size(), 2u) << Diagnosis();
  ExpectRunEnd(reports_.All()[1], ErrorType::TaskOperationTimeout);
}

class LegacyDisconnectDuringRun : public LegacyMultiSmrTest,
                                  public ::testing::WithParamInterface<RunPhase> {};

// Whatever the run is doing, a disconnect ends it promptly and nothing is reported after it.
TEST_P(LegacyDisconnectDuringRun, EndsItWithoutAReport) {
  ASSERT_NO_FATAL_FAILURE(RunInto(GetParam()));
  ExpectDisconnectEndsRunWithoutAReport(Device(), reports_, 500ms);
}

INSTANTIATE_TEST_SUITE_P(Phases, LegacyDisconnectDuringRun,
                         ::testing::ValuesIn(tovik::testing::kRunPhases),
                         tovik::testing::RunPhaseName);

class LegacyStopDuringRun : public LegacyMultiSmrTest,
                            public ::testing::WithParamInterface<RunPhase> {};

// Whatever the run is doing, a stop ends it: nothing is reported after it, the camera is sent no
// further mode (in its step to the next reflector the run has sent nothing yet while it waits for
// the camera to report the run's end), and the engine takes a new measurement at once.
TEST_P(LegacyStopDuringRun, EndsItWithoutAReportOrACameraStep) {
  ASSERT_NO_FATAL_FAILURE(RunInto(GetParam()));
  const std::size_t reports = reports_.All().size();
  const std::size_t modes = pair_->RelayedModes().size();
  const auto called = Clock::now();
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
  std::cout << "StopMeasurement took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - called).count()
            << " ms\n";
  MultiSmrReports other;
  EXPECT_EQ(Device().StartTemporalDynamicMeasurement(1000, &MultiSmrReports::Callback, &other),
            ErrorType::Success);
  // A step the stop did not end would send its modes within the camera's pauses.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
  EXPECT_EQ(reports_.All().size(), reports) << "reported after the stop";
  const auto relayed = pair_->RelayedModes();
  ASSERT_GE(relayed.size(), modes);
  for (std::size_t i = modes; i < relayed.size(); ++i) {
    ADD_FAILURE() << "camera mode " << relayed[i] << " sent after the stop";
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, LegacyStopDuringRun,
                         ::testing::ValuesIn(tovik::testing::kRunPhases),
                         tovik::testing::RunPhaseName);

}  // namespace
