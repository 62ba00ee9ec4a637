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
#include "legacy_camera_sim/LegacyCameraSim.h"
#include "legacy_tracker_sim/LegacyTrackerSim.h"

namespace tovik::tools {

// One reflector of a multi-SMR run: the sample the tracker streams while it holds it. A reflector
// marked lost slips away as its measurement starts (the tracker's green LED shows measuring, 3):
// the tracker then streams the same sample in TrackIdle with the distance not valid.
struct LegacyScriptedReflector {
  lt::RawData sample;
  bool lost = false;
};

struct LegacyTrackerWithCameraOptions {
  LegacyTrackerSimOptions tracker;  // model 40 unless set otherwise
  LegacyCameraSimOptions camera;
  // Where the library's command reader and image server listen.
  std::string host_address = "127.0.0.1";
  std::uint16_t image_port = 5001;
  // The four characters answered to a version query; empty: no answer.
  std::string version = "4641";
  double frame_rate_hz = 20.0;
  // Framed pictures streamed in video mode; empty: one synthetic 1280 x 960 frame.
  std::vector<std::vector<std::uint8_t>> pictures;
  // Once the last reflector's measurement has ended (the green LED left measuring), the camera
  // reports the end of the run this much later (within the library's 2 s wait before the next
  // step). An empty script ends this much after the start.
  std::chrono::milliseconds end_delay{400};
};

// Camera modes that the tracker receives (0x9A method 184) are relayed to the camera, as the real
// tracker does. The camera then:
// - connects to the library's command reader whenever the library's writer has connected anew,
//   and answers each version query with the set version;
// - in video mode (10) connects to the library's image server and streams; at 12 it stops;
// - runs a multi-SMR run over the script: the start (MSMRST, or mode 6 on older cameras) puts the
//   tracker on reflector 0 and reports it ready (MESAGE 9); mode 7 moves the tracker to the next
//   reflector, and the following mode 2 reports it ready; after the last reflector has been
//   measured it reports the end (MESAGE 41). The tracker streams each reflector's sample.
// A silent camera answers no discovery, makes no connection and reports nothing.
//
// Thread: every member may be called from any thread while the pair runs; the camera's reader
// and image connections are the relay's own (tests must not send on them themselves).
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
  LegacyCameraSim& Camera() { return camera_; }

  // The reflectors of a run, in order.
  void SetScript(std::vector<LegacyScriptedReflector> reflectors);
  void SetSilent(bool silent);
  // Camera modes relayed so far, in order.
  std::vector<std::uint32_t> RelayedModes() const;
  // Ready reports sent in multi-SMR runs so far.
  int ReadyReports() const { return ready_reports_.load(); }
  bool IsStreaming() const { return streaming_.load(); }

 private:
  void RelayProc();
  void OnCameraMode(std::uint32_t mode);
  void StartRun();
  void ReportReady();
  void MakeCurrent(std::size_t reflector);
  void WatchMeasurement();
  void LoseIfScripted();
  void Send(const std::string& name, const std::vector<std::uint8_t>& data);

  LegacyTrackerWithCameraOptions options_;
  LegacyTrackerSim tracker_;
  LegacyCameraSim camera_;
  std::thread relay_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<int> ready_reports_{0};

  mutable std::mutex mutex_;
  std::vector<LegacyScriptedReflector> script_;  // under mutex_
  std::vector<std::uint32_t> relayed_;           // under mutex_
  // The rest belongs to the relay thread.
  bool run_active_ = false;
  bool moved_on_ = false;  // mode 7 came: the next mode 2 reports the new reflector
  std::size_t reflector_ = 0;
  // Green LED commands read so far; whether the current reflector's measurement has begun; for a
  // reflector marked lost, whether the loss has been streamed; whether the last reflector has been
  // reported ready and its measurement's end is awaited.
  std::size_t leds_seen_ = 0;
  bool measuring_seen_ = false;
  bool lost_streamed_ = false;
  bool last_ready_ = false;
  std::chrono::steady_clock::time_point end_due_{};
};

}  // namespace tovik::tools
