// Simulated firmware camera: discovery responder, command server and video stream on loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LaserTrackerCameraCommunication.pb.h"
#include "sim_support/CommandServer.h"
#include "sim_support/RequestLog.h"

namespace tovik::sim {

// Where the simulated camera listens and what it streams.
struct CameraSimulatorOptions {
  std::string address = "127.0.0.1";  // command and video servers; keep it on loopback
  std::uint16_t discovery_port = 4576;
  std::uint16_t command_port = 4577;
  std::uint16_t video_port = 4578;
  // The discovery responder listens on every address (a broadcast reaches no other socket) but
  // answers only requests sent from a loopback address.
  bool discovery = true;
  double frame_rate_hz = 30.0;  // 0 streams as fast as the client reads
  int frame_width = 320;
  int frame_height = 240;
  int jpeg_quality = 85;
  bool png = false;  // pictures as PNG (lossless) instead of JPEG
  int noise_amplitude = 0;  // per-pixel noise, so the JPEG size resembles a real picture's
};

// Each reflector shows as a bright dot of radius frame width / kSpotWidthDivisor pixels (5 at
// 1280), at least kMinSpotRadius: a reflector a few metres away is a small dot, smaller than
// the marks a viewer draws around it.
constexpr int kSpotWidthDivisor = 256;
constexpr int kMinSpotRadius = 3;

// One reflector of the scripted multi-SMR run: where it is (millimetres, the tracker's frame) and
// where the camera sees it (fractions of the frame's width and height). A target marked lost is
// seen by the camera, but the tracker loses it as its measurement starts.
struct ScriptedSmr {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  float u = 0.5f, v = 0.5f;
  bool lost = false;
};

// How the camera answers one method. Defaults: an acknowledgement at once with success true.
struct CameraMethodBehaviour {
  std::chrono::milliseconds delay{0};
  bool silent = false;                       // no reply at all
  bool refuse = false;                       // success false
  std::optional<std::int32_t> reply_method;  // the acknowledgement names this method instead
  std::optional<std::vector<float>> floats;  // parameters of the acknowledgement instead
  std::optional<std::string> text;           // parameter_string instead
  bool once = false;                         // applies to the next request of the method only
};

// Breakage of the video stream, applied ahead of the next frame.
enum class VideoFault {
  kHugeDimensions,   // a JPEG whose header claims 65500 x 65500 pixels
  kMismatchedLists,  // one more x than y
  kZeroLength,       // a frame of length 0, then the frame
  kOversizedLength,  // a prefix announcing 0x7FFFFFFF bytes, then silence
  kHalfFrameStall,   // half a frame, then silence
  kClose,            // the connection is closed
  kGarbage,          // a whole frame whose bytes do not parse as VideoData
};

// The firmware camera for tests, benchmarks and demos: answers discovery, every command method of
// the camera link (recording each request), walks a scripted list of reflectors with NextSMR (from
// the first again each time multi-SMR mode is set) and streams synthetic JPEG frames that show the
// reflectors as bright spots, with their positions in each frame's SMRData. Frames have a blue background (blue 200, green 60, red 20), so a decoder's
// channel order shows. One client per port at a time: a new connection replaces the previous one.
//
// Thread: every member may be called from any thread; Start and Stop not concurrently. The
// simulator runs three threads of its own (discovery, commands, video).
class CameraSimulator {
 public:
  explicit CameraSimulator(CameraSimulatorOptions options = {});
  ~CameraSimulator();  // Stop()

  CameraSimulator(const CameraSimulator&) = delete;
  CameraSimulator& operator=(const CameraSimulator&) = delete;

  // Binds the ports and starts serving; false (nothing running) when a port cannot be bound.
  bool Start();
  // Closes every connection and joins the threads; returns within about 100 ms. Idempotent.
  void Stop();
  const CameraSimulatorOptions& Options() const { return options_; }

  // Answers of the query methods. The display resolution is the size of the frames streamed,
  // unless SetDisplayResolution makes the camera misreport it.
  void SetVersion(const std::string& version);
  void SetDisplayResolution(float width, float height);
  // The reflectors of the multi-SMR run; the first is current. Replaces the run.
  void SetScript(const std::vector<ScriptedSmr>& smrs);
  // The current reflector, if any.
  std::optional<ScriptedSmr> CurrentSmr() const;
  std::size_t CurrentSmrIndex() const;
  // Called (on the command thread, or the caller's for SetScript) whenever the current reflector
  // changes; used to move a simulated tracker's target.
  void OnSmrChanged(std::function<void(const ScriptedSmr&)> callback);

  // Misbehaviour per method, and of every method at once (silent camera).
  void SetBehaviour(TrackerCameraCommunication::MethodId method,
                    const CameraMethodBehaviour& behaviour);
  void ClearBehaviours();
  void SetSilent(bool silent);
  // Breaks the video stream ahead of the next frame.
  void InjectVideoFault(VideoFault fault);
  // Holds the video (no frames) while paused.
  void PauseVideo(bool paused);
  // A camera that hangs without closing anything (with its tracker, TrackerSimulator::Freeze):
  // while frozen nothing is read, answered or streamed; thawed, the requests sent meanwhile are
  // read and answered (also those a client wrote before it hung up) and the video goes on.
  void Freeze(bool frozen);
  void SetFrameRate(double hz);

  // Requests received on the command connection, oldest first (the last 4096 are kept).
  std::vector<TrackerCameraCommunication::Commands> Requests() const;
  std::vector<TrackerCameraCommunication::Commands> RequestsFor(
      TrackerCameraCommunication::MethodId method) const;
  void ClearRequests();
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // The operation mode last set, and whether the camera streams (between StartVideo and
  // StopVideo).
  TrackerCameraCommunication::SeekcamOpMode OpMode() const;
  bool IsStreamingRequested() const { return streaming_requested_.load(); }

  std::uint64_t DiscoveryRequests() const { return discovery_requests_.load(); }
  std::uint64_t CommandConnections() const { return commands_.Connections(); }
  std::uint64_t VideoConnections() const { return video_connections_.load(); }
  std::uint64_t FramesSent() const { return frames_sent_.load(); }
  bool HasCommandClient() const { return commands_.HasClient(); }
  bool HasVideoClient() const { return video_client_up_.load(); }
  // Waits until the condition holds; false at the time-out.
  bool WaitForVideoClient(bool present, std::chrono::milliseconds timeout) const;
  bool WaitForCommandClient(bool present, std::chrono::milliseconds timeout) const;

  // The picture the simulator streams for its current script (also for a test's own use).
  std::vector<std::uint8_t> CurrentPicture();
  // The time of the last byte written of the last whole frame (for latency measurements).
  std::chrono::steady_clock::time_point LastFrameWritten() const;

 private:
  using Clock = std::chrono::steady_clock;

  void DiscoveryProc();
  void VideoProc();
  void HandleRequest(const TrackerCameraCommunication::Commands& request);
  std::vector<std::uint8_t> BuildFrame(std::optional<VideoFault> fault);
  void RenderPictureLocked();

  CameraSimulatorOptions options_;
  std::atomic<bool> running_{false};
  int discovery_socket_ = -1;
  int video_listener_ = -1;
  std::thread discovery_thread_;
  std::thread video_thread_;
  CommandServer commands_;
  RequestLog<TrackerCameraCommunication::Commands> requests_;

  mutable std::mutex mutex_;  // everything below up to the counters
  std::string version_ = "2.4.1-sim";
  std::optional<std::pair<float, float>> display_resolution_;  // set: reported instead of the frame
  std::vector<ScriptedSmr> script_;
  std::size_t smr_index_ = 0;
  std::function<void(const ScriptedSmr&)> smr_changed_;
  TrackerCameraCommunication::SeekcamOpMode op_mode_ = TrackerCameraCommunication::Idle;
  std::map<std::int32_t, CameraMethodBehaviour> behaviours_;
  bool silent_ = false;
  std::deque<VideoFault> video_faults_;
  bool video_paused_ = false;
  bool frozen_ = false;
  double frame_rate_hz_;
  std::vector<std::uint8_t> picture_;  // the current picture; re-rendered when the script changes
  bool picture_stale_ = true;
  Clock::time_point last_frame_written_{};

  std::atomic<bool> video_client_up_{false};
  std::atomic<bool> streaming_requested_{false};
  std::atomic<std::uint64_t> discovery_requests_{0};
  std::atomic<std::uint64_t> video_connections_{0};
  std::atomic<std::uint64_t> frames_sent_{0};
};

}  // namespace tovik::sim
