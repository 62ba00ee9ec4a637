// Test fixture: a LaserTrackerDevice and a simulated model-80 or -90 tracker with its camera.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ImageWithSmr.h"
#include "LaserTrackerDevice.h"
#include "Observer.h"
#include "support/DeviceFixture.h"
#include "tracker_sim/TrackerWithCamera.h"

namespace tovik::testing {

using Clock = std::chrono::steady_clock;
using lt::ImageWithSmr;
using tovik::sim::ScriptedSmr;

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Counts frames and keeps the last one; optionally runs an action from inside Update.
class FrameCounter : public tovik::common::Observer<ImageWithSmr> {
 public:
  void Update(const ImageWithSmr& frame) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_ = frame;
      ++count_;
    }
    if (action_ && !acted_.exchange(true)) action_();
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  ImageWithSmr Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  void OnFirstFrame(std::function<void()> action) { action_ = std::move(action); }
  bool Acted() const { return acted_.load(); }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
  ImageWithSmr last_;
  std::function<void()> action_;
  std::atomic<bool> acted_{false};
};

class CameraDeviceTest : public tovik::testing::DeviceFixture {
 protected:
  void TearDown() override {
    device_.reset();
    if (pair_) pair_->Stop();
    DeviceFixture::TearDown();
  }

  void StartTrackerWithCamera(int model, double frame_rate = 30.0) {
    tovik::sim::CameraSimulatorOptions camera_options;
    camera_options.frame_rate_hz = frame_rate;
    // A point of N samples must be collected within N x 10 ms: the tracker streams well above
    // 100 Hz, as the firmware does, so a loaded machine still makes it.
    tovik::sim::TrackerSimulatorOptions tracker_options;
    tracker_options.stream_rate_hz = 500.0;
    pair_ = std::make_unique<tovik::sim::TrackerWithCamera>(tracker_options, camera_options);
    tovik::sim::TrackerState state;
    state.model_number = model;
    state.serial_number = "SIM4242";
    state.firmware_version = "3.1.4";
    state.op_mode = LaserTrackerCommunication::Tracking;
    state.tracking = true;
    pair_->Tracker().SetState(state);
    pair_->Camera().SetVersion("5.6.7");
    pair_->Camera().SetScript({{-500.0f, 3000.0f, 100.0f, 0.25f, 0.5f},
                               {0.0f, 3000.0f, 300.0f, 0.5f, 0.25f},
                               {500.0f, 3000.0f, 100.0f, 0.75f, 0.5f}});
    ASSERT_TRUE(pair_->Start());
  }

  tovik::sim::CameraSimulator& Camera() { return pair_->Camera(); }
  tovik::sim::TrackerSimulator& Tracker() { return pair_->Tracker(); }

  std::unique_ptr<tovik::sim::TrackerWithCamera> pair_;
};

}  // namespace tovik::testing
