// Simulated model-40 tracker with its legacy camera, as a host meets them through the device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/RawData.h"
#include "legacy_camera_sim/LegacyCameraPeer.h"
#include "legacy_tracker_sim/LegacyTrackerSim.h"

namespace tovik::tools {

// One reflector of a multi-SMR run: the sample the tracker streams while it holds it. A reflector
// marked lost slips away as its measurement starts (the tracker's green LED shows measuring, 3):
// the tracker then streams the same sample in TrackIdle with the distance not valid.
struct LegacyScriptedReflector {
  lt::RawData sample;
  bool lost = false;
};

// The camera's options (where the library listens, version, pictures, run timing) and the
// tracker's (model 40 unless set otherwise).
struct LegacyTrackerWithCameraOptions : LegacyCameraPeerOptions {
  LegacyTrackerSimOptions tracker;
};

// The tracker and its camera in one process: camera modes (0x9A method 184) and green LED states
// the tracker receives are relayed to the camera (LegacyCameraPeer, which says what the camera
// does with them), as the real tracker does; the camera's aim sets the sample the tracker streams.
//
// Thread: every member may be called from any thread while the pair runs; the camera's reader
// and image connections are the camera's own (tests must not send on them themselves).
class LegacyTrackerWithCamera {
 public:
  explicit LegacyTrackerWithCamera(LegacyTrackerWithCameraOptions options);
  ~LegacyTrackerWithCamera();  // Stop()
  LegacyTrackerWithCamera(const LegacyTrackerWithCamera&) = delete;
  LegacyTrackerWithCamera& operator=(const LegacyTrackerWithCamera&) = delete;

  // Starts both simulators and the relay; false (nothing running) when either cannot bind.
  bool Start();
  void Stop();

  LegacyTrackerSim& Tracker() { return tracker_; }
  LegacyCameraSim& Camera() { return camera_.Camera(); }

  // The reflectors of a run, in order.
  void SetScript(std::vector<LegacyScriptedReflector> reflectors);
  void SetSilent(bool silent) { camera_.SetSilent(silent); }
  // Camera modes relayed so far, in order.
  std::vector<std::uint32_t> RelayedModes() const { return camera_.RelayedModes(); }
  // Ready reports sent in multi-SMR runs so far.
  int ReadyReports() const { return camera_.ReadyReports(); }
  bool IsStreaming() const { return camera_.IsStreaming(); }

 private:
  void RelayProc();
  void Aim(std::size_t reflector, bool lost);

  LegacyTrackerSim tracker_;
  LegacyCameraPeer camera_;
  std::thread relay_thread_;
  std::atomic<bool> running_{false};

  std::mutex mutex_;
  std::vector<LegacyScriptedReflector> script_;  // under mutex_
};

}  // namespace tovik::tools
