// Test fixture: a LaserTrackerDevice and a simulated model-80 or -90 tracker with its camera.
#pragma once

#include <chrono>
#include <memory>

#include "ImageWithSmr.h"
#include "LaserTrackerDevice.h"
#include "support/DeviceFixture.h"
#include "support/FrameCounter.h"
#include "support/WaitUntil.h"
#include "tracker_sim/TrackerWithCamera.h"

namespace tovik::testing {

using Clock = std::chrono::steady_clock;
using lt::ImageWithSmr;
using tovik::sim::ScriptedSmr;

class CameraDeviceTest : public tovik::testing::DeviceFixture {
 protected:
  void TearDown() override {
    device_.reset();
    if (pair_) pair_->Stop();
    DeviceFixture::TearDown();
  }

  void StartTrackerWithCamera(int model, double frame_rate = 30.0, bool png = false) {
    tovik::sim::CameraSimulatorOptions camera_options;
    camera_options.frame_rate_hz = frame_rate;
    camera_options.png = png;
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
