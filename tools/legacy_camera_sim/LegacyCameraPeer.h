// The simulated legacy camera as a whole instrument: connections, version answers, video and runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "legacy_camera_sim/LegacyCameraSim.h"

namespace tovik::tools {

struct LegacyCameraPeerOptions {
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

// What the camera does on its own, on top of LegacyCameraSim:
// - connects to the library's command reader whenever the library's writer has connected anew,
//   and answers each version query with the set version;
// - follows the camera modes its tracker relays (RelayCameraMode): in video mode (10) it connects
//   to the library's image server and streams; at 12 it stops;
// - runs a multi-SMR run over its reflectors: the start (MSMRST, or mode 6 on older cameras) aims
//   the tracker at reflector 0 and reports it ready (MESAGE 9); mode 7 aims at the next one, and
//   the following mode 2 reports it ready; once the last reflector has been measured (the green
//   LED, RelayGreenLed, entered measuring, 3, and left it) it reports the end (MESAGE 41). A
//   reflector marked lost slips away as its measurement starts.
// The tracker is steered through the aim callback. A silent camera answers no discovery, makes no
// connection and reports nothing.
//
// Thread: every member may be called from any thread while the peer runs. The peer's own thread
// calls the aim callback, which must not call back into the peer.
class LegacyCameraPeer {
 public:
  // The tracker is to hold `reflector` (lost false), or loses it as its measurement starts.
  using AimCallback = std::function<void(std::size_t reflector, bool lost)>;

  explicit LegacyCameraPeer(LegacyCameraPeerOptions options);
  ~LegacyCameraPeer();  // Stop()
  LegacyCameraPeer(const LegacyCameraPeer&) = delete;
  LegacyCameraPeer& operator=(const LegacyCameraPeer&) = delete;

  // Starts the camera and the peer's thread; false (nothing running) when the camera cannot bind.
  bool Start();
  void Stop();

  LegacyCameraSim& Camera() { return camera_; }
  const LegacyCameraPeerOptions& Options() const { return options_; }

  // The reflectors of a run, in order: for each, whether the tracker loses it.
  void SetReflectors(std::vector<bool> lost);
  void OnAim(AimCallback callback);
  void SetSilent(bool silent);

  // What the tracker relays, in the order it received it.
  void RelayCameraMode(std::uint32_t mode);
  void RelayGreenLed(std::uint32_t state);

  // Camera modes relayed so far, in order.
  std::vector<std::uint32_t> RelayedModes() const;
  // Ready reports sent in multi-SMR runs so far.
  int ReadyReports() const { return ready_reports_.load(); }
  bool IsStreaming() const { return streaming_.load(); }

 private:
  struct Relayed {
    bool mode;  // else a green LED state
    std::uint32_t value;
  };

  void PeerProc();
  void OnCameraMode(std::uint32_t mode);
  void OnGreenLed(std::uint32_t state);
  void StartRun();
  void ReportReady();
  void MakeCurrent(std::size_t reflector);
  void Aim(std::size_t reflector, bool lost);
  std::size_t ReflectorCount() const;
  void Send(const std::string& name, const std::vector<std::uint8_t>& data);

  LegacyCameraPeerOptions options_;
  LegacyCameraSim camera_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<int> ready_reports_{0};

  mutable std::mutex mutex_;
  std::vector<bool> lost_;         // under mutex_
  AimCallback aim_;                // under mutex_
  std::deque<Relayed> relayed_;    // under mutex_: waiting for the peer's thread
  std::vector<std::uint32_t> modes_;  // under mutex_
  // The rest belongs to the peer's thread.
  bool run_active_ = false;
  bool moved_on_ = false;  // mode 7 came: the next mode 2 reports the new reflector
  std::size_t reflector_ = 0;
  // Whether the current reflector's measurement has begun; for a reflector marked lost, whether
  // the loss has been aimed; whether the last reflector has been reported ready and its
  // measurement's end is awaited.
  bool measuring_seen_ = false;
  bool lost_aimed_ = false;
  bool last_ready_ = false;
  std::chrono::steady_clock::time_point end_due_{};
};

}  // namespace tovik::tools
