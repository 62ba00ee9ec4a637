// Front end of the optional camera add-on: connects either camera and publishes its frames.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "ImageWithSmr.h"
#include "core/LogMacros.h"
#include "core/Publisher.h"

namespace tovik::lt {

class CameraFirmwareCommunication;
class CommunicationLegacy;
class Logger;

// The one front end of the camera, whichever generation is fitted: the firmware camera (models 80
// and 90, through CameraFirmwareCommunication) or the legacy camera (model 40: its command channel
// and image stream, with its modes sent on the legacy tracker link). It publishes every frame as
// an ImageWithSmr to its observers from a video thread of its own, synchronously and under the
// publisher's lock: an observer's Update must return promptly and must not subscribe or
// unsubscribe. Firmware frames are in blue, green, red order and carry the reflectors' positions;
// legacy frames are in red, green, blue order without positions.
//
// The legacy camera's event callback carries no object, so its state (reflector ready, run
// finished, version) is process-wide: one legacy camera per process.
//
// Thread: every member may be called from any thread. StopVideoStreaming and DisconnectCamera may
// also be called from a frame observer's Update: they then leave the video thread to end by
// itself once Update has returned, and a later call (or the destructor) joins it.
class CameraFrameProcessor : public common::Publisher<ImageWithSmr> {
 public:
  // Everything off; starts nothing.
  CameraFrameProcessor(std::shared_ptr<CameraFirmwareCommunication> firmware_camera,
                       std::shared_ptr<CommunicationLegacy> legacy_link,
                       std::shared_ptr<Logger> logger);
  // Disconnects the camera when it is connected and joins the video thread.
  ~CameraFrameProcessor() override;

  CameraFrameProcessor(const CameraFrameProcessor&) = delete;
  CameraFrameProcessor& operator=(const CameraFrameProcessor&) = delete;

  // Connects the camera (legacy: at address, found by serial_number; firmware: at address, or by
  // discovery when it is empty), fills `version` with its version text and starts streaming.
  // Success or the failing step's error (FailedToDiscoverIpAddress, FailedToConnectToFirmware,
  // CommunicationFailed, FailedToConnectToRealTimeDataPort, FailedToConnectToCamera; TaskAborted
  // when the abort check asked to stop during the legacy initialisation). After a
  // failure DisconnectCamera closes whatever was opened. The legacy camera's version is what it
  // reported during the initialisation's pauses (about 0.7 s), else empty; a legacy address of 100
  // characters or more gives FailedToConnectToCamera.
  ErrorType ConnectAndInitializeCamera(const std::string& address, std::string& version,
                                       bool legacy, std::int32_t serial_number);
  // Stops streaming and closes the camera link; harmless without a camera. Returns with every
  // camera thread ended (but the video thread when called from it). Always Success.
  ErrorType DisconnectCamera();
  // The device's closing: until the next connection, the firmware camera's replies are awaited
  // until `deadline` at most, and commands asked past it are written without waiting (see
  // CameraFirmwareCommunication::LimitReplyWaits). The legacy camera's commands wait for no reply.
  void LimitReplyWaits(std::chrono::steady_clock::time_point deadline);

  // Legacy camera: the camera reported the current reflector ready. Firmware camera: always true.
  bool IsSmrReady() const;
  // Legacy camera: the camera reported the end of the multi-SMR run. Firmware camera: false.
  bool IsMultiSmrFinished() const;
  // Moves a multi-SMR run on to the next reflector: Success, MultiSmrMeasurementFinished (none
  // left), or the camera's error. The legacy camera first waits 2 s for the camera to report the
  // end of the run, before it sends anything; DisconnectCamera cuts the wait short (the result is
  // then CommunicationFailed), and so does `stopped` once it says true (TaskAborted, and nothing
  // is sent to the camera). `stopped` is asked on the calling thread; the firmware camera's single
  // exchange does not ask it.
  ErrorType NextSMR(const std::function<bool()>& stopped = nullptr);
  // Switches the camera's mode; the camera's error, or Success.
  ErrorType SetSeekcamOperationMode(const SeekcamOperationMode& mode);
  // Frame size: 1280 x 960 for the legacy camera; the firmware camera is asked (outputs untouched
  // on failure).
  ErrorType GetDisplayResolution(float& width, float& height);
  // Changes nothing on either camera: Success.
  ErrorType SetReflectorType(const SeekcamReflectorType& type);
  // Aims at the clicked point, x and y fractions of the frame's width and height, clamped to
  // 0..1. InvalidInputParameter (nothing sent) for a NaN or an infinity; else the camera's result
  // (legacy: Success once queued for the camera, CommunicationFailed when the channel refuses,
  // as while its connection to the camera is lost).
  ErrorType UserClick(float x, float y);

  // Starts the video thread (nothing when it streams already): Success or the camera's error.
  ErrorType StartVideoStreaming();
  // Stops the camera's stream and the video thread. Always Success.
  ErrorType StopVideoStreaming();

  bool IsConnected() const { return connected_.load(); }
  bool IsStreaming() const { return streaming_.load(); }
  // True on the video thread (inside a frame observer's Update).
  bool IsVideoThread() const;

  // The legacy camera's command callback (the channel's packet worker): MESAGE status 9 marks the
  // reflector ready, 13 and 41 the run finished; VERQRY sets the version ("4641" gives "4.6.4.1"
  // and 4641). Data too short for their field are ignored. Always true.
  static bool OnLegacyCameraEvent(std::int32_t id, const unsigned char* data, std::int32_t length);
  // The legacy camera's version as last reported (text and number); cleared at each legacy
  // initialisation.
  static std::string LegacyCameraVersion();
  static std::int32_t LegacyCameraVersionNumber();

  // A check the camera's connection asks during its waits (the legacy camera's initialisation
  // pauses); true ends the connection with TaskAborted. The task engine sets its abort flag here.
  // Thread: any.
  void SetAbortCheck(std::function<bool()> aborted);

  // How often a connection's wait looks at the abort check.
  static constexpr std::chrono::milliseconds kAbortPollInterval{20};

  // The legacy camera's pauses (initialisation, NextSMR), for tests that shorten them.
  struct LegacyTiming {
    std::chrono::milliseconds after_monitor{500};
    std::chrono::milliseconds after_callback{200};
    std::chrono::milliseconds after_version_query{200};
    std::chrono::milliseconds next_smr_wait{2000};
    std::chrono::milliseconds mode_pause{200};
    std::chrono::milliseconds discovery_send_gap{150};  // between the discovery's queries
  };
  static void SetLegacyTiming(const LegacyTiming& timing);

 private:
  ErrorType LegacySeekcamInitialization(const std::string& address, std::int32_t serial_number,
                                        std::uint64_t generation);
  ErrorType SendLegacyCameraMode(std::uint32_t mode);
  // The count of DisconnectCamera calls so far, taken at the start of an operation with pauses.
  std::uint64_t ClosingGeneration();
  // Waits `duration` unless DisconnectCamera has run since `generation` was taken (or `ended`,
  // asked every kAbortPollInterval, says so); false then.
  bool LegacyPause(std::chrono::milliseconds duration, std::uint64_t generation,
                   const std::function<bool()>& ended = nullptr);
  bool AbortRequested() const;
  static LegacyTiming Timing();

  // The component's own logger, looked up for one operation.
  common::LoggerHandle Log() const;
  common::LoggerHandle FenceLog() const override { return Log(); }
  void VideoStreamProc();
  // Wakes the video thread's wait for a frame, so that it looks at running_ at once.
  void WakeVideoThread();
  // Joins a video thread that has been told to stop, unless this is it.
  void JoinVideoThread();

  std::shared_ptr<CameraFirmwareCommunication> firmware_camera_;
  std::shared_ptr<CommunicationLegacy> legacy_link_;
  std::atomic<bool> legacy_{false};
  std::atomic<bool> connected_{false};
  std::thread video_thread_;
  std::atomic<std::thread::id> video_thread_id_{};
  std::atomic<bool> running_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<std::int32_t> serial_number_{0};
  // Wakes the legacy camera's pauses when the camera is disconnected.
  std::mutex pause_mutex_;
  std::condition_variable pause_changed_;
  std::uint64_t closing_generation_ = 0;
  mutable std::mutex abort_check_mutex_;
  std::function<bool()> abort_check_;
  std::mutex streaming_mutex_;  // serialises starting and stopping the video thread
  std::shared_ptr<Logger> logger_;
};

}  // namespace tovik::lt
