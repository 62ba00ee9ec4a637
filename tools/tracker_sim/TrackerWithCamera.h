// Simulated tracker with its firmware camera on the same address; the target follows the camera.
#pragma once

#include "camera_sim/CameraSimulator.h"
#include "tracker_sim/TrackerSimulator.h"

namespace tovik::sim {

// A tracker of model 80 or 90 and its firmware camera, both listening on the same loopback
// address. The tracker's target follows the camera's current reflector: each time the camera
// moves on (NextSMR, a new script), the beam is put on that reflector's position and the tracker
// tracks it; a reflector scripted as lost is lost again when its measurement starts (the
// measurement indication goes on).
//
// Thread: as the two simulators.
class TrackerWithCamera {
 public:
  TrackerWithCamera(TrackerSimulatorOptions tracker_options = {},
                    CameraSimulatorOptions camera_options = {});
  ~TrackerWithCamera();  // Stop()

  // Starts both; false (nothing running) when either cannot bind its ports.
  bool Start();
  void Stop();

  // The whole device hangs (or goes on): the tracker and its camera freeze together.
  void Freeze(bool frozen) {
    tracker_.Freeze(frozen);
    camera_.Freeze(frozen);
  }

  TrackerSimulator& Tracker() { return tracker_; }
  CameraSimulator& Camera() { return camera_; }

 private:
  TrackerSimulator tracker_;
  CameraSimulator camera_;
};

}  // namespace tovik::sim
