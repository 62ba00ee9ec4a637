// Cameras through the device: a model-80 or -90 tracker with its firmware camera, end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/CameraDeviceFixture.h"

namespace {

namespace tcc = TrackerCameraCommunication;
namespace lt = tovik::lt;
using lt::ErrorType;
using lt::ImageWithSmr;
using lt::SeekcamOperationMode;
using lt::TaskMode;
using tovik::testing::CameraDeviceTest;
using tovik::testing::Clock;
using tovik::testing::FrameCounter;
using tovik::testing::TaskResultLog;
using tovik::testing::AssignWhenIdle;
using tovik::testing::WaitUntil;

class FirmwareCameraModel : public CameraDeviceTest, public ::testing::WithParamInterface<int> {};

TEST_P(FirmwareCameraModel, ConnectsStreamsAndDrivesTheCamera) {
  StartTrackerWithCamera(GetParam());
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  lt::LaserTrackerDevice& device = Device();
  EXPECT_STREQ(device.GetDeviceInformation().camera_version, "5.6.7");

  FrameCounter frames;
  ASSERT_EQ(device.RegisterCameraFrameProcessorObserver(&frames), ErrorType::Success);
  ASSERT_EQ(device.RegisterCameraFrameProcessorObserver(&frames), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return frames.Count() >= 3; }));
  const ImageWithSmr frame = frames.Last();
  ASSERT_EQ(frame.smr.x.size(), 3u);
  EXPECT_FLOAT_EQ(frame.smr.x[2], 0.75f);
  EXPECT_FLOAT_EQ(frame.smr.y[1], 0.25f);
  ASSERT_EQ(frame.image.type(), CV_8UC3);
  EXPECT_NEAR(frame.image.at<cv::Vec3b>(4, 4)[0], 200, 12);  // blue first
  EXPECT_NEAR(frame.image.at<cv::Vec3b>(4, 4)[2], 20, 12);
  // Subscribed twice, delivered once: the counts of the camera and the observer agree.
  EXPECT_LE(frames.Count(), Camera().FramesSent());

  ASSERT_EQ(device.RemoveCameraFrameProcessorObserver(&frames), ErrorType::Success);
  const std::size_t after_removal = frames.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(frames.Count(), after_removal);

  float width = 0.0f, height = 0.0f;
  EXPECT_EQ(device.GetDisplayResolution(width, height), ErrorType::Success);
  EXPECT_EQ(width, static_cast<float>(frame.image.cols));
  EXPECT_EQ(height, static_cast<float>(frame.image.rows));

  // Clicks: NaN and infinities are refused before anything is sent; others are clamped.
  Camera().ClearRequests();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(device.UserClick(nan, 0.5f), ErrorType::InvalidInputParameter);
  EXPECT_EQ(device.UserClick(0.5f, inf), ErrorType::InvalidInputParameter);
  EXPECT_EQ(device.UserClick(-inf, 0.5f), ErrorType::InvalidInputParameter);
  EXPECT_TRUE(Camera().RequestsFor(tcc::UserClick).empty());
  const struct {
    float x, y, sent_x, sent_y;
  } clicks[] = {{0.5f, 0.25f, 0.5f, 0.25f}, {-1.0f, 2.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 1.0f, 0.0f}};
  for (const auto& click : clicks) {
    Camera().ClearRequests();
    EXPECT_EQ(device.UserClick(click.x, click.y), ErrorType::Success);
    const auto sent = Camera().RequestsFor(tcc::UserClick);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].parameters(0), click.sent_x);
    EXPECT_EQ(sent[0].parameters(1), click.sent_y);
  }

  // Modes reach the camera as its own operation modes.
  EXPECT_EQ(device.SetSeekcamOperationMode(SeekcamOperationMode::MultiSmr), ErrorType::Success);
  EXPECT_EQ(Camera().OpMode(), tcc::MultiSMR);
  EXPECT_EQ(device.EnableCameraSearch(true), ErrorType::Success);
  EXPECT_EQ(Camera().OpMode(), tcc::SingleSMR);
  EXPECT_EQ(device.EnableCameraSearch(false), ErrorType::Success);
  EXPECT_EQ(Camera().OpMode(), tcc::Idle);
  EXPECT_EQ(device.SetSeekcamOperationMode(SeekcamOperationMode::TrackCalibration),
            ErrorType::Success);
  EXPECT_EQ(Camera().OpMode(), tcc::TrackCalibration);
  EXPECT_EQ(device.SetReflectorType(lt::SeekcamReflectorType::NormalTarget), ErrorType::Success);

  const auto start = Clock::now();
  EXPECT_EQ(device.Disconnect(), ErrorType::Success);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(Camera().WaitForVideoClient(false, std::chrono::seconds(5)));
  EXPECT_TRUE(Camera().WaitForCommandClient(false, std::chrono::seconds(5)));
  EXPECT_EQ(Camera().RequestsFor(tcc::StopVideo).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Models, FirmwareCameraModel, ::testing::Values(80, 90));

// A camera that sends PNG pictures: the host's observer gets each picture exactly.
TEST_F(CameraDeviceTest, PngPicturesReachTheHostObserver) {
  StartTrackerWithCamera(80, 30.0, true);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  FrameCounter frames;
  ASSERT_EQ(Device().RegisterCameraFrameProcessorObserver(&frames), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return frames.Count() >= 3; }));
  ASSERT_EQ(Device().RemoveCameraFrameProcessorObserver(&frames), ErrorType::Success);
  const ImageWithSmr frame = frames.Last();
  ASSERT_EQ(frame.image.type(), CV_8UC3);
  EXPECT_EQ(frame.image.at<cv::Vec3b>(4, 4), cv::Vec3b(200, 60, 20));  // blue first, lossless
  EXPECT_EQ(frame.image.at<cv::Vec3b>(60, 160), cv::Vec3b(255, 255, 255));  // second reflector
  EXPECT_EQ(frame.smr.x.size(), 3u);
}

// Pictures decode into the memory of frames published before, but never into pixels a host still
// holds: an observer that keeps cv::Mat copies (sharing the pixels) sees them unchanged while the
// camera streams on with pictures that differ.
TEST_F(CameraDeviceTest, PixelsAnObserverKeepsAreNeverWrittenAgain) {
  StartTrackerWithCamera(80, 100.0);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  class Keeper : public tovik::common::Observer<ImageWithSmr> {
   public:
    explicit Keeper(tovik::sim::CameraSimulator& camera) : camera_(camera) {}
    void Update(const ImageWithSmr& frame) override {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      if (kept_.size() < 12 && count_ % 2 == 0) {
        kept_.push_back(frame.image);
        copies_.push_back(frame.image.clone());
        // The next pictures show the reflector somewhere else.
        const float u = 0.1f + 0.06f * static_cast<float>(kept_.size());
        camera_.SetScript({{0.0f, 3000.0f, 300.0f, u, 0.5f}});
      }
    }
    std::size_t Count() {
      std::lock_guard<std::mutex> lock(mutex_);
      return count_;
    }
    std::mutex mutex_;
    std::size_t count_ = 0;
    std::vector<cv::Mat> kept_;
    std::vector<cv::Mat> copies_;

   private:
    tovik::sim::CameraSimulator& camera_;
  } keeper(Camera());
  ASSERT_EQ(Device().RegisterCameraFrameProcessorObserver(&keeper), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return keeper.Count() >= 60; }));
  ASSERT_EQ(Device().RemoveCameraFrameProcessorObserver(&keeper), ErrorType::Success);
  ASSERT_EQ(keeper.kept_.size(), 12u);
  for (std::size_t i = 0; i < keeper.kept_.size(); ++i) {
    EXPECT_EQ(cv::norm(keeper.kept_[i], keeper.copies_[i], cv::NORM_INF), 0.0) << i;
  }
  // The pictures did change along the way, so an overwrite would have shown.
  EXPECT_GT(cv::norm(keeper.copies_.front(), keeper.copies_.back(), cv::NORM_INF), 0.0);
}

TEST_F(CameraDeviceTest, ASilentCameraFailsTheConnectAndTheNextConnectWorks) {
  StartTrackerWithCamera(80);
  Camera().SetSilent(true);
  EXPECT_EQ(ConnectDevice(), ErrorType::CommunicationFailed);
  EXPECT_FALSE(Device().IsDeviceConnected());
  // Both the tracker link and the camera link were closed.
  EXPECT_TRUE(WaitUntil([&] { return !pair_->Tracker().HasCommandClient(); }));
  EXPECT_TRUE(Camera().WaitForCommandClient(false, std::chrono::seconds(5)));

  Camera().SetSilent(false);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  EXPECT_STREQ(Device().GetDeviceInformation().camera_version, "5.6.7");
}

// A clean disconnect leaves the camera in video only, switched while its link is still open, and
// logs no error of any kind.
TEST_P(FirmwareCameraModel, CleanDisconnectLeavesVideoOnlyAndLogsNoError) {
  StartTrackerWithCamera(GetParam());
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  ASSERT_EQ(Device().SetSeekcamOperationMode(lt::SeekcamOperationMode::SingleSmr),
            ErrorType::Success);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  EXPECT_EQ(Camera().OpMode(), tcc::Idle);  // video only
  device_.reset();
  EXPECT_EQ(CountLogLines("[error]"), 0u) << DeviceLogText();
}

TEST_F(CameraDeviceTest, DisconnectWhileStreamingAsFastAsPossibleIsBounded) {
  StartTrackerWithCamera(80, 0.0);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  FrameCounter frames;
  ASSERT_EQ(Device().RegisterCameraFrameProcessorObserver(&frames), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return frames.Count() >= 20; }));
  const auto start = Clock::now();
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  const std::size_t after = frames.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(frames.Count(), after);
  Device().RemoveCameraFrameProcessorObserver(&frames);
}

// A tracker that hangs with its camera (the firmware stopped, a cable pulled), with nothing
// running, while a move is under way, or once a task has ended on the verdict that it is lost: the
// Disconnect waits at most the silence bound for it (each camera exchange alone would wait 3 s, the
// abort's acknowledgement 8 s), and for nothing once the tracker is judged lost. Its closing
// commands are written all the same: thawed, the camera stops its video and is left in video
// only, and the tracker stops its move. A tracker without a camera the same. A host's camera
// command already waiting for the frozen camera (a click) changes none of that.
enum class FrozenWhen { kIdle, kMoving, kJudgedLost };

struct FrozenDeviceCase {
  const char* name;
  int model;  // 100 has no camera
  FrozenWhen when;
  bool clicking = false;  // a host's click waits for the camera as the Disconnect begins
};

void PrintTo(const FrozenDeviceCase& c, std::ostream* os) { *os << c.name; }

class FrozenDeviceDisconnect : public CameraDeviceTest,
                               public ::testing::WithParamInterface<FrozenDeviceCase> {};

TEST_P(FrozenDeviceDisconnect, WaitsAtMostTheSilenceBoundAndTheDeviceReadsItsClosing) {
  const FrozenWhen when = GetParam().when;
  const bool camera = GetParam().model != 100;
  StartTrackerWithCamera(GetParam().model);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  if (camera) {
    ASSERT_EQ(Device().SetSeekcamOperationMode(SeekcamOperationMode::SingleSmr),
              ErrorType::Success);
  }
  // 50 degrees at 5 degrees a second: the move would go on long after the thaw.
  Tracker().SetAngularSpeed(5.0);
  if (when != FrozenWhen::kIdle) {
    ASSERT_EQ(AssignWhenIdle([&] { return Device().JogTo(60.0f, 20.0f, true); }),
              ErrorType::Success);
    ASSERT_TRUE(WaitUntil([&] { return Tracker().IsMoving(); }));
  }
  Camera().ClearRequests();
  pair_->Freeze(true);
  if (when == FrozenWhen::kJudgedLost) {
    EXPECT_EQ(results_.ErrorOf(TaskMode::JogTo, std::chrono::seconds(30)),
              ErrorType::CommunicationFailed);
  }
  std::thread click;
  if (GetParam().clicking) {
    click = std::thread([this] { Device().UserClick(0.5f, 0.5f); });
    // The frozen camera reads nothing, so the click's writing cannot be seen; it takes well under
    // this (a click that came later would only wait behind the closing, and prove nothing).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const auto start = Clock::now();
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  const auto took = Clock::now() - start;
  if (click.joinable()) click.join();
  // An honest margin over the bound (two busy loops on two cores), and a tenth of a camera
  // exchange's wait where nothing is to be waited for.
  EXPECT_LT(took, when == FrozenWhen::kJudgedLost
                      ? std::chrono::milliseconds(300)
                      : lt::LaserTrackerDevice::kDisconnectWaitLimit + std::chrono::milliseconds(600));
  RecordProperty("disconnect_ms",
                 static_cast<int>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  if (when == FrozenWhen::kMoving) {
    EXPECT_EQ(results_.ErrorOf(TaskMode::JogTo, std::chrono::seconds(1)), ErrorType::TaskAborted);
  }
  EXPECT_FALSE(Device().IsDeviceConnected());

  pair_->Freeze(false);
  if (camera) {
    EXPECT_TRUE(WaitUntil([&] { return !Camera().RequestsFor(tcc::StopVideo).empty(); }));
    EXPECT_FALSE(Camera().IsStreamingRequested());
    EXPECT_EQ(Camera().OpMode(), tcc::Idle);  // video only
  }
  if (when == FrozenWhen::kMoving) {
    EXPECT_TRUE(WaitUntil([&] { return !Tracker().IsMoving(); }, std::chrono::seconds(1)));
    EXPECT_EQ(Tracker().RequestsFor(LaserTrackerCommunication::AbortProcedure).size(), 1u);
  }
  // The device connects again to the tracker that came back.
  EXPECT_EQ(ConnectDevice(), ErrorType::Success);
}

INSTANTIATE_TEST_SUITE_P(
    Models, FrozenDeviceDisconnect,
    ::testing::Values(FrozenDeviceCase{"Idle", 80, FrozenWhen::kIdle},
                      FrozenDeviceCase{"Moving", 80, FrozenWhen::kMoving},
                      FrozenDeviceCase{"JudgedLost", 80, FrozenWhen::kJudgedLost},
                      FrozenDeviceCase{"MovingWithoutCamera", 100, FrozenWhen::kMoving},
                      FrozenDeviceCase{"IdleWhileClicking", 80, FrozenWhen::kIdle, true},
                      FrozenDeviceCase{"JudgedLostWhileClicking", 80, FrozenWhen::kJudgedLost,
                                       true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraDeviceTest, DisconnectFromAFrameObserverDoesNotHang) {
  StartTrackerWithCamera(90);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  FrameCounter frames;
  frames.OnFirstFrame([this] { device_->Disconnect(); });
  ASSERT_EQ(Device().RegisterCameraFrameProcessorObserver(&frames), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return frames.Acted() && !Device().IsDeviceConnected(); }));
  EXPECT_TRUE(Camera().WaitForVideoClient(false, std::chrono::seconds(5)));
  EXPECT_TRUE(WaitUntil([&] { return !pair_->Tracker().HasCommandClient(); }));
  Device().RemoveCameraFrameProcessorObserver(&frames);
  // The device connects again after it.
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
}

TEST_F(CameraDeviceTest, DestructionFromAFrameObserverDoesNotHang) {
  StartTrackerWithCamera(80);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  FrameCounter frames;
  std::atomic<bool> destroyed{false};
  lt::LaserTrackerDevice* device = device_.release();
  frames.OnFirstFrame([device, &destroyed] {
    delete device;
    destroyed.store(true);
  });
  ASSERT_EQ(device->RegisterCameraFrameProcessorObserver(&frames), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }));
  EXPECT_TRUE(Camera().WaitForVideoClient(false, std::chrono::seconds(5)));
  EXPECT_TRUE(Camera().WaitForCommandClient(false, std::chrono::seconds(5)));
}

TEST_F(CameraDeviceTest, ConnectDisconnectCyclesLeakNoThreadOrDescriptor) {
  StartTrackerWithCamera(80);
  ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  Device().Disconnect();
  // The simulators close their end of each connection when they see the hang-up, a moment later.
  const auto peers_let_go = [&] {
    return Camera().WaitForVideoClient(false, std::chrono::seconds(5)) &&
           Camera().WaitForCommandClient(false, std::chrono::seconds(5)) && WaitUntil([&] {
             return !Tracker().HasCommandClient() && !Tracker().HasRealTimeClient();
           });
  };
  ASSERT_TRUE(peers_let_go());
  const std::size_t threads = tovik::testing::ThreadCount();
  const std::size_t descriptors = tovik::testing::DescriptorCount();
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(ConnectDevice(), ErrorType::Success) << i;
    FrameCounter frames;
    Device().RegisterCameraFrameProcessorObserver(&frames);
    ASSERT_TRUE(WaitUntil([&] { return frames.Count() >= 1; }));
    Device().RemoveCameraFrameProcessorObserver(&frames);
    EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  }
  EXPECT_TRUE(peers_let_go());
  EXPECT_TRUE(WaitUntil([&] { return tovik::testing::ThreadCount() == threads; }));
  WaitUntil([&] { return tovik::testing::DescriptorCount() == descriptors; });
  EXPECT_EQ(tovik::testing::DescriptorCount(), descriptors);
}

}  // namespace
