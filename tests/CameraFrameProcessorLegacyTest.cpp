// The frame processor with the legacy camera of model 40: a CameraFrameProcessor over a
// CommunicationLegacy connected to the simulated legacy tracker, and the simulated legacy camera
// on its command channel and image stream. Camera modes are checked where the tracker receives
// them, camera commands where the camera does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ImageWithSmr.h"
#include "camera/CameraFrameProcessor.h"
#include "camera/legacy/NetStreams.h"
#include "camera/legacy/SeekcamRemoteControl.h"
#include "camera_frames/SyntheticFrames.h"
#include "core/RawData.h"
#include "legacy_camera_sim/LegacyCameraSim.h"
#include "legacy_tracker_sim/LegacyTrackerSim.h"
#include "link/CommunicationLegacy.h"
#include "support/FrameCounter.h"
#include "support/TestNamespace.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using tovik::lt::CameraFrameProcessor;
using tovik::lt::CommunicationLegacy;
using tovik::lt::DeviceModel;
using tovik::lt::ErrorType;
using tovik::lt::ImageWithSmr;
using tovik::lt::SeekcamOperationMode;
using tovik::testing::FrameCounter;
using tovik::testing::WaitUntil;
using tovik::tools::LegacyCameraSim;
using tovik::tools::LegacyCameraSimOptions;
using tovik::tools::LegacyTrackerSim;
using tovik::tools::LegacyTrackerSimOptions;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSerial = 4711;
constexpr std::uint16_t kCameraPort = 5005;
constexpr std::uint8_t kCameraModeClass = 0x9A;  // the six-DoF command class
constexpr std::uint8_t kCameraModeMethod = 184;
constexpr std::uint8_t kOperationModeClass = 0x96;

std::uint32_t WordOf(const Bytes& fields) {
  if (fields.size() < 4) return 0xFFFFFFFF;
  return static_cast<std::uint32_t>(fields[0]) | (static_cast<std::uint32_t>(fields[1]) << 8) |
         (static_cast<std::uint32_t>(fields[2]) << 16) |
         (static_cast<std::uint32_t>(fields[3]) << 24);
}

class LegacyFrameProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.Ok());
    // The image server listens on loopback here (the camera network's address otherwise).
    ASSERT_TRUE(directory_.WriteFile("server_setting.txt", "-i 127.0.0.1\n"));
    CameraFrameProcessor::LegacyTiming quick;
    quick.after_monitor = 50ms;
    quick.after_callback = 20ms;
    quick.after_version_query = 20ms;
    quick.next_smr_wait = 300ms;
    quick.mode_pause = 20ms;
    CameraFrameProcessor::SetLegacyTiming(quick);

    LegacyTrackerSimOptions tracker_options;
    tracker_options.model_number = 40;
    tracker_options.serial_number = kSerial;
    tracker_options.stream_rate_hz = 100.0;
    tracker_ = std::make_unique<LegacyTrackerSim>(tracker_options);
    ASSERT_TRUE(tracker_->Start());
    link_ = std::make_shared<CommunicationLegacy>(nullptr);
    ASSERT_EQ(link_->Connect("127.0.0.1"), ErrorType::Success);
    std::uint16_t number = 0;
    DeviceModel model{};
    ASSERT_EQ(link_->GetDeviceModel(number, model), ErrorType::Success);

    LegacyCameraSimOptions camera_options;
    camera_options.serial_number = kSerial;
    camera_options.command_port = kCameraPort;
    camera_ = std::make_unique<LegacyCameraSim>(camera_options);
    ASSERT_TRUE(camera_->Start());
    processor_ = std::make_unique<CameraFrameProcessor>(nullptr, link_, nullptr);
  }

  void TearDown() override {
    if (processor_) processor_->DisconnectCamera();
    processor_.reset();
    if (camera_) camera_->Stop();
    if (link_) link_->Disconnect();
    if (tracker_) tracker_->Stop();
  }

  // Connects the legacy camera (found by the discovery) and its reader connection, then forgets
  // what the tracker and the camera received so far.
  void Connect() {
    std::string version;
    ASSERT_EQ(processor_->ConnectAndInitializeCamera("127.0.0.7", version, true,
                                                     static_cast<std::int32_t>(kSerial)),
              ErrorType::Success);
    ASSERT_TRUE(processor_->IsConnected());
    ASSERT_TRUE(WaitUntil([this] { return camera_->ConnectToReader("127.0.0.1", kCameraPort); }));
    // Commands queued before the writer reaches the camera are kept and sent once it does; from
    // then on each goes out as it is queued.
    ASSERT_TRUE(WaitUntil([] { return IsNetStreamWriterConnected(); }));
    Barrier();
    tracker_->ClearCommands();
  }

  // Disconnects the camera, which ends promptly: well under the command channel's 1 s queue wait
  // (the stop wakes it), with room for a loaded machine.
  void DisconnectPromptly() {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(processor_->DisconnectCamera(), ErrorType::Success);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
  }

  // A query answered by the tracker: every command sent before it has been received.
  void Barrier() {
    std::uint16_t number = 0;
    DeviceModel model{};
    ASSERT_EQ(link_->GetDeviceModel(number, model), ErrorType::Success);
  }

  // Sends a command from the camera.
  void FromCamera(const std::string& name, const Bytes& data) {
    ASSERT_TRUE(camera_->SendCommand(name, data));
  }

  // Camera modes the tracker received since the last ClearCommands, in order.
  std::vector<std::uint32_t> CameraModes() {
    std::vector<std::uint32_t> modes;
    for (const auto& c : tracker_->Commands()) {
      if (c.packet_class == kCameraModeClass && c.method == kCameraModeMethod) {
        modes.push_back(WordOf(c.fields));
      }
    }
    return modes;
  }

  tovik::test::TemporaryCurrentDirectory directory_;
  std::unique_ptr<LegacyTrackerSim> tracker_;
  std::shared_ptr<CommunicationLegacy> link_;
  std::unique_ptr<LegacyCameraSim> camera_;
  std::unique_ptr<CameraFrameProcessor> processor_;
};

TEST_F(LegacyFrameProcessorTest, ConnectInitialisesTheCameraAndStartsTheVideo) {
  // Long enough pauses for the writer to reach the camera (what is queued before is kept and sent
  // once it does) and for the camera to answer the version query from the test thread.
  CameraFrameProcessor::LegacyTiming timing;
  timing.after_monitor = 3s;
  timing.after_callback = 20ms;
  timing.after_version_query = 8s;
  CameraFrameProcessor::SetLegacyTiming(timing);
  std::string version = "left over";
  std::thread answer([this] {
    ASSERT_TRUE(WaitUntil([this] { return camera_->ConnectToReader("127.0.0.1", kCameraPort); }));
    ASSERT_TRUE(camera_->WaitForCommands("VERQRY", 1, 20s));
    ASSERT_TRUE(camera_->SendCommand("VERQRY", {'4', '6', '4', '1'}));
  });
  const ErrorType result = processor_->ConnectAndInitializeCamera(
      "127.0.0.7", version, true, static_cast<std::int32_t>(kSerial));
  answer.join();
  ASSERT_EQ(result, ErrorType::Success);
  EXPECT_EQ(version, "4.6.4.1");
  EXPECT_EQ(CameraFrameProcessor::LegacyCameraVersionNumber(), 4641);
  EXPECT_TRUE(processor_->IsStreaming());
  ASSERT_TRUE(camera_->WaitForCommands("MESAGE", 1, 20s));
  const auto commands = camera_->Commands();
  ASSERT_GE(commands.size(), 2u);
  ASSERT_LE(commands.size(), 3u);
  if (commands.size() == 3) {
    EXPECT_EQ(commands[0].name, "TCPMON");
  }
  EXPECT_EQ(commands[commands.size() - 2].name, "VERQRY");
  EXPECT_EQ(commands.back().name, "MESAGE");
  EXPECT_EQ(commands.back().data, (Bytes{'4', '6', 0, 0, 0, 0, 0, 0}));
  // Streaming starts in video-only mode.
  ASSERT_TRUE(WaitUntil([this] { return !CameraModes().empty(); }));
  EXPECT_EQ(CameraModes().front(), 10u);
  float width = 0.0f;
  float height = 0.0f;
  EXPECT_EQ(processor_->GetDisplayResolution(width, height), ErrorType::Success);
  EXPECT_EQ(width, 1280.0f);
  EXPECT_EQ(height, 960.0f);
}

TEST_F(LegacyFrameProcessorTest, ASilentCameraLeavesNoVersionOfAnEarlierOne) {
  // An earlier camera reported its version.
  ASSERT_TRUE(CameraFrameProcessor::OnLegacyCameraEvent(
      24, reinterpret_cast<const unsigned char*>("4641"), 4));
  ASSERT_EQ(CameraFrameProcessor::LegacyCameraVersion(), "4.6.4.1");
  std::string version = "left over";
  ASSERT_EQ(processor_->ConnectAndInitializeCamera("127.0.0.7", version, true,
                                                   static_cast<std::int32_t>(kSerial)),
            ErrorType::Success);
  EXPECT_EQ(version, "");
  EXPECT_EQ(CameraFrameProcessor::LegacyCameraVersionNumber(), 0);
}

TEST_F(LegacyFrameProcessorTest, AnAddressOfAHundredCharactersIsRefused) {
  std::string version;
  EXPECT_EQ(processor_->ConnectAndInitializeCamera(std::string(100, '1'), version, true,
                                                   static_cast<std::int32_t>(kSerial)),
            ErrorType::FailedToConnectToCamera);
  EXPECT_FALSE(processor_->IsConnected());
  EXPECT_EQ(processor_->DisconnectCamera(), ErrorType::Success);
}

TEST_F(LegacyFrameProcessorTest, FramesReachObserversRedFirstWithoutPositions) {
  Connect();
  FrameCounter frames;
  processor_->Subscribe(&frames);
  tovik::tools::SyntheticFrameSettings settings;
  settings.spots = tovik::tools::DefaultSpots();
  std::vector<Bytes> pictures{
      tovik::tools::FrameLegacyPicture(tovik::tools::MakeSyntheticJpeg(settings))};
  ASSERT_TRUE(camera_->ConnectImageStream("127.0.0.1", 5001));
  camera_->StartStreaming(pictures, 20.0);
  ASSERT_TRUE(WaitUntil([&] { return frames.Count() >= 3; }));
  const ImageWithSmr frame = frames.Last();
  ASSERT_EQ(frame.image.cols, 1280);
  ASSERT_EQ(frame.image.rows, 960);
  ASSERT_EQ(frame.image.type(), CV_8UC3);
  EXPECT_TRUE(frame.smr.x.empty());
  EXPECT_TRUE(frame.smr.y.empty());
  // The background is red 200, green 60, blue 20; the first channel holds red.
  const cv::Vec3b pixel = frame.image.at<cv::Vec3b>(50, 640);
  EXPECT_NEAR(pixel[0], 200, 12);
  EXPECT_NEAR(pixel[1], 60, 12);
  EXPECT_NEAR(pixel[2], 20, 12);
  // A spot where it was drawn.
  float x = 0.0f;
  float y = 0.0f;
  const auto spot = settings.spots[1];
  ASSERT_TRUE(tovik::tools::FindSpotCentroid(frame.image, spot, 30.0f, &x, &y));
  EXPECT_NEAR(x, spot.x, 1.5f);
  EXPECT_NEAR(y, spot.y, 1.5f);
  // A changed copy leaves its source.
  ImageWithSmr copy = frame;
  copy.image.setTo(cv::Scalar(0, 0, 0));
  EXPECT_EQ(frame.image.at<cv::Vec3b>(50, 640), pixel);
  camera_->StopStreaming();
  processor_->Unsubscribe(&frames);
}

struct ClickCase {
  const char* name;
  float x, y;
  std::uint16_t horizontal, vertical;
};

void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.name; }

class LegacyClickTest : public LegacyFrameProcessorTest,
                        public ::testing::WithParamInterface<ClickCase> {};

TEST_P(LegacyClickTest, SendsTwiceTheFramePixels) {
  Connect();
  const ClickCase& c = GetParam();
  ASSERT_EQ(processor_->UserClick(c.x, c.y), ErrorType::Success);
  ASSERT_TRUE(camera_->WaitForCommands("ACTMOV", 1, 20s));
  const auto commands = camera_->Commands();
  const Bytes expected{
      static_cast<std::uint8_t>(c.horizontal & 0xFF), static_cast<std::uint8_t>(c.horizontal >> 8),
      static_cast<std::uint8_t>(c.vertical & 0xFF), static_cast<std::uint8_t>(c.vertical >> 8)};
  EXPECT_EQ(commands.back().name, "ACTMOV");
  EXPECT_EQ(commands.back().data, expected);
}

INSTANTIATE_TEST_SUITE_P(Points, LegacyClickTest,
                         ::testing::Values(ClickCase{"Inside", 0.5f, 0.25f, 1280, 480},
                                           ClickCase{"Corner", 1.0f, 1.0f, 2560, 1920},
                                           ClickCase{"Origin", 0.0f, 0.0f, 0, 0},
                                           ClickCase{"Clamped", -1.0f, 2.0f, 0, 1920}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyFrameProcessorTest, ANonFiniteClickSendsNothing) {
  Connect();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(processor_->UserClick(nan, 0.5f), ErrorType::InvalidInputParameter);
  EXPECT_EQ(processor_->UserClick(0.5f, inf), ErrorType::InvalidInputParameter);
  EXPECT_EQ(processor_->UserClick(-inf, 0.5f), ErrorType::InvalidInputParameter);
  // A later click shows that nothing went before it.
  ASSERT_EQ(processor_->UserClick(0.5f, 0.5f), ErrorType::Success);
  ASSERT_TRUE(camera_->WaitForCommands("ACTMOV", 1, 20s));
  EXPECT_EQ(camera_->CountCommands("ACTMOV"), 1u);
}

TEST_F(LegacyFrameProcessorTest, AClickWithoutAChannelFails) {
  Connect();
  processor_->DisconnectCamera();
  EXPECT_EQ(processor_->UserClick(0.5f, 0.5f), ErrorType::CommunicationFailed);
}

struct ModeCase {
  const char* name;
  SeekcamOperationMode mode;
  const char* version;  // reported by the camera first, or null
  std::vector<std::uint32_t> camera_modes;
  bool track;          // the tracker is switched to tracking
  bool start_command;  // MSMRST sent to the camera
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class LegacyModeTest : public LegacyFrameProcessorTest,
                       public ::testing::WithParamInterface<ModeCase> {};

TEST_P(LegacyModeTest, SendsTheModesOfTheCamera) {
  Connect();
  const ModeCase& c = GetParam();
  if (c.version != nullptr) {
    ASSERT_TRUE(CameraFrameProcessor::OnLegacyCameraEvent(
        24, reinterpret_cast<const unsigned char*>(c.version), 4));
  }
  // A run reported finished before: a new multi-SMR run clears it.
  const unsigned char finished[2] = {41, 0};
  CameraFrameProcessor::OnLegacyCameraEvent(16, finished, 2);
  ASSERT_EQ(processor_->SetSeekcamOperationMode(c.mode), ErrorType::Success);
  Barrier();
  EXPECT_EQ(CameraModes(), c.camera_modes);
  EXPECT_EQ(tracker_->CountCommands(kOperationModeClass, 2) > 0, c.track);
  if (c.track) {
    EXPECT_EQ(tracker_->OperationMode(), tovik::lt::TrackerOperationMode::Track);
  }
  if (c.start_command) {
    EXPECT_TRUE(camera_->WaitForCommands("MSMRST", 1, 20s));
  } else {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(camera_->CountCommands("MSMRST"), 0u);
  }
  if (c.mode == SeekcamOperationMode::MultiSmr) {
    EXPECT_FALSE(processor_->IsMultiSmrFinished());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LegacyModeTest,
    ::testing::Values(
        ModeCase{"VideoOnly", SeekcamOperationMode::VideoOnly, nullptr, {10, 10}, true, false},
        ModeCase{"SingleSmr", SeekcamOperationMode::SingleSmr, nullptr, {1}, true, false},
        ModeCase{"MultiSmrNewCamera", SeekcamOperationMode::MultiSmr, "4641", {2}, false, true},
        ModeCase{"MultiSmrOldCamera", SeekcamOperationMode::MultiSmr, "4640", {2, 6}, false, false},
        ModeCase{"ManualSelect", SeekcamOperationMode::ManualSelectSmr, nullptr, {3}, false, false},
        ModeCase{
            "TrackCalibration", SeekcamOperationMode::TrackCalibration, nullptr, {}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyFrameProcessorTest, EventsFromTheCamera) {
  Connect();
  ASSERT_TRUE(processor_->SetSeekcamOperationMode(SeekcamOperationMode::MultiSmr) ==
              ErrorType::Success);
  EXPECT_FALSE(processor_->IsSmrReady());
  // Too short for a status: ignored.
  FromCamera("MESAGE", {9});
  FromCamera("MESAGE", {9, 0});
  ASSERT_TRUE(WaitUntil([this] { return processor_->IsSmrReady(); }));
  EXPECT_FALSE(processor_->IsMultiSmrFinished());
  // The next reflector: ready is cleared, the tracker gets 7 then 2.
  Barrier();
  tracker_->ClearCommands();
  EXPECT_EQ(processor_->NextSMR(), ErrorType::Success);
  EXPECT_FALSE(processor_->IsSmrReady());
  EXPECT_TRUE(WaitUntil([this] { return CameraModes() == std::vector<std::uint32_t>{7, 2}; }));
  // The end of the run: the next NextSMR ends it and the tracker gets 8.
  FromCamera("MESAGE", {41, 0});
  ASSERT_TRUE(WaitUntil([this] { return processor_->IsMultiSmrFinished(); }));
  Barrier();
  tracker_->ClearCommands();
  EXPECT_EQ(processor_->NextSMR(), ErrorType::MultiSmrMeasurementFinished);
  EXPECT_TRUE(WaitUntil([this] { return CameraModes() == std::vector<std::uint32_t>{8}; }));
  // Status 13 ends a run too; other statuses change nothing.
  ASSERT_EQ(processor_->SetSeekcamOperationMode(SeekcamOperationMode::MultiSmr),
            ErrorType::Success);
  FromCamera("MESAGE", {5, 0});
  FromCamera("VERQRY", {'1', '2'});  // too short for a version: ignored
  FromCamera("MESAGE", {13, 0});
  ASSERT_TRUE(WaitUntil([this] { return processor_->IsMultiSmrFinished(); }));
  EXPECT_FALSE(processor_->IsSmrReady());
}

TEST(LegacyCameraEventTest, VersionTextAndNumber) {
  struct Case {
    const char* data;
    const char* text;
    std::int32_t number;
  } const cases[] = {{"4641", "4.6.4.1", 4641},
                     {" +12", " .+.1.2", 12},
                     {"4a41", "4.a.4.1", 4},
                     {"abcd", "a.b.c.d", 0},
                     {"-123", "-.1.2.3", -123}};
  for (const Case& c : cases) {
    EXPECT_TRUE(CameraFrameProcessor::OnLegacyCameraEvent(
        24, reinterpret_cast<const unsigned char*>(c.data), 4));
    EXPECT_EQ(CameraFrameProcessor::LegacyCameraVersion(), c.text) << c.data;
    EXPECT_EQ(CameraFrameProcessor::LegacyCameraVersionNumber(), c.number) << c.data;
  }
  // Three bytes, or none: the version stays.
  EXPECT_TRUE(CameraFrameProcessor::OnLegacyCameraEvent(
      24, reinterpret_cast<const unsigned char*>("999"), 3));
  EXPECT_TRUE(CameraFrameProcessor::OnLegacyCameraEvent(24, nullptr, 0));
  EXPECT_EQ(CameraFrameProcessor::LegacyCameraVersionNumber(), -123);
}

TEST_F(LegacyFrameProcessorTest, DisconnectCutsTheNextSmrWaitShortAndEndsEveryThread) {
  CameraFrameProcessor::LegacyTiming slow;
  slow.after_monitor = 20ms;
  slow.after_callback = 20ms;
  slow.after_version_query = 20ms;
  slow.next_smr_wait = 30s;
  CameraFrameProcessor::SetLegacyTiming(slow);
  Connect();
  FrameCounter frames;
  processor_->Subscribe(&frames);
  std::atomic<bool> returned{false};
  ErrorType next = ErrorType::Success;
  std::thread measurement([&] {
    next = processor_->NextSMR();
    returned.store(true);
  });
  std::this_thread::sleep_for(200ms);
  DisconnectPromptly();
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, 5s));
  measurement.join();
  EXPECT_EQ(next, ErrorType::CommunicationFailed);
  EXPECT_FALSE(processor_->IsConnected());
  EXPECT_FALSE(processor_->IsStreaming());
  // Streaming stopped is the last mode the tracker got; the camera's channel is closed.
  Barrier();
  ASSERT_FALSE(CameraModes().empty());
  EXPECT_EQ(CameraModes().back(), 12u);
  EXPECT_FALSE(SendRemoteCommand(TCPMON, nullptr, 0));
  processor_->Unsubscribe(&frames);
}

// Clicks and reflector steps from other threads while the camera is disconnected: each call
// returns a clear result, and the disconnect stays bounded (run it under the thread sanitizer).
TEST_F(LegacyFrameProcessorTest, ClicksAndStepsWhileDisconnecting) {
  CameraFrameProcessor::LegacyTiming quick;
  quick.after_monitor = 20ms;
  quick.after_callback = 5ms;
  quick.after_version_query = 5ms;
  quick.next_smr_wait = 5ms;
  quick.mode_pause = 1ms;
  CameraFrameProcessor::SetLegacyTiming(quick);
  Connect();
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::thread clicker([&] {
    while (!stop.load()) {
      const ErrorType r = processor_->UserClick(0.5f, 0.5f);
      if (r != ErrorType::Success && r != ErrorType::CommunicationFailed) unexpected.fetch_add(1);
    }
  });
  std::thread stepper([&] {
    while (!stop.load()) {
      const ErrorType r = processor_->NextSMR();
      if (r != ErrorType::Success && r != ErrorType::CommunicationFailed &&
          r != ErrorType::MultiSmrMeasurementFinished) {
        unexpected.fetch_add(1);
      }
      processor_->IsSmrReady();
      processor_->IsMultiSmrFinished();
    }
  });
  std::this_thread::sleep_for(200ms);
  DisconnectPromptly();
  std::this_thread::sleep_for(50ms);
  stop.store(true);
  clicker.join();
  stepper.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(processor_->UserClick(0.5f, 0.5f), ErrorType::CommunicationFailed);
}

}  // namespace
