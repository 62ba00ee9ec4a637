// Front end of the optional camera add-on: connects either camera and publishes its frames.
#include "camera/CameraFrameProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "camera/CameraFirmwareCommunication.h"
#include "camera/legacy/CommandManager.h"
#include "camera/legacy/SeekcamRemoteControl.h"
#include "camera/legacy/SeekcamShow.h"
#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "core/RawData.h"
#include "link/CommunicationLegacy.h"

namespace tovik::lt {

namespace {

// The video thread sleeps until a frame comes or a stop wakes it (WakeVideoThread); the time-out
// is only a safety net. Waking every millisecond to look at the stop flag cost the thread several
// wake-ups per frame, each one taking a core from the decoding.
constexpr int kFrameWaitMs = 10000;
constexpr float kLegacyFrameWidth = 1280.0f;
constexpr float kLegacyFrameHeight = 960.0f;
constexpr std::int32_t kLegacyImagePort = 5001;
constexpr std::size_t kLegacyAddressSize = 100;

// Camera modes sent on the legacy tracker link.
constexpr std::uint32_t kLegacyModeVideoOnly = 10;
constexpr std::uint32_t kLegacyModeSingleSmr = 1;
constexpr std::uint32_t kLegacyModeMultiSmr = 2;
constexpr std::uint32_t kLegacyModeManualSelect = 3;
constexpr std::uint32_t kLegacyModeMultiSmrStart = 6;  // cameras of version 4640 or lower
constexpr std::uint32_t kLegacyModeNextSmr = 7;
constexpr std::uint32_t kLegacyModeMultiSmrEnd = 8;
constexpr std::uint32_t kLegacyModeStreamingStopped = 12;
// Newer cameras start a multi-SMR run by a command of their own.
constexpr std::int32_t kLegacyMultiSmrStartCommandVersion = 4640;

// MESAGE statuses of the legacy camera.
constexpr std::uint16_t kStatusSmrReady = 9;
constexpr std::uint16_t kStatusRunFinished = 13;
constexpr std::uint16_t kStatusRunFinishedToo = 41;

std::uint32_t ToLegacyCameraMode(SeekcamOperationMode mode) {
  switch (mode) {
    case SeekcamOperationMode::VideoOnly: return kLegacyModeVideoOnly;
    case SeekcamOperationMode::SingleSmr: return kLegacyModeSingleSmr;
    case SeekcamOperationMode::MultiSmr: return kLegacyModeMultiSmr;
    case SeekcamOperationMode::ManualSelectSmr: return kLegacyModeManualSelect;
    default: return 0;
  }
}

// The legacy camera's state, process-wide: its callback carries no object.
std::atomic<bool> g_smr_ready{false};
std::atomic<bool> g_multi_smr_finished{false};
std::atomic<std::int32_t> g_version_number{0};
std::mutex g_version_mutex;
std::string g_version_text;  // under g_version_mutex

std::mutex g_timing_mutex;
CameraFrameProcessor::LegacyTiming g_timing;  // under g_timing_mutex

// The camera's four version characters read as a decimal number: leading spaces and one sign,
// then digits up to the first other character; 0 without leading digits.
std::int32_t VersionNumberOf(const char (&text)[5]) {
  return static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
}

}  // namespace

bool CameraFrameProcessor::OnLegacyCameraEvent(std::int32_t id, const unsigned char* data,
                                               std::int32_t length) {
  if (data == nullptr) return true;
  if (id == MESAGE && length >= 2) {
    const auto status = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    if (status == kStatusSmrReady) {
      g_smr_ready.store(true);
    } else if (status == kStatusRunFinished || status == kStatusRunFinishedToo) {
      g_multi_smr_finished.store(true);
    }
  } else if (id == VERQRY && length >= 4) {
    const char digits[5] = {static_cast<char>(data[0]), static_cast<char>(data[1]),
                            static_cast<char>(data[2]), static_cast<char>(data[3]), '\0'};
    std::string text;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) text += '.';
      text += digits[i];
    }
    std::lock_guard<std::mutex> lock(g_version_mutex);
    g_version_text = text;
    g_version_number.store(VersionNumberOf(digits));
  }
  return true;
}

std::string CameraFrameProcessor::LegacyCameraVersion() {
  std::lock_guard<std::mutex> lock(g_version_mutex);
  return g_version_text;
}

std::int32_t CameraFrameProcessor::LegacyCameraVersionNumber() { return g_version_number.load(); }

void CameraFrameProcessor::SetLegacyTiming(const LegacyTiming& timing) {
  std::lock_guard<std::mutex> lock(g_timing_mutex);
  g_timing = timing;
}

CameraFrameProcessor::LegacyTiming CameraFrameProcessor::Timing() {
  std::lock_guard<std::mutex> lock(g_timing_mutex);
  return g_timing;
}

CameraFrameProcessor::CameraFrameProcessor(
    std::shared_ptr<CameraFirmwareCommunication> firmware_camera,
    std::shared_ptr<CommunicationLegacy> legacy_link, std::shared_ptr<Logger> logger)
    : common::Publisher<ImageWithSmr>(-1),
      firmware_camera_(std::move(firmware_camera)),
      legacy_link_(std::move(legacy_link)),
      logger_(std::move(logger)) {}

CameraFrameProcessor::~CameraFrameProcessor() {
  if (connected_.load()) DisconnectCamera();
  running_.store(false);
  WakeVideoThread();
  if (video_thread_.joinable()) {
    // Destroyed from a frame observer: the thread cannot wait for itself. Its remaining code
    // touches nothing once it finds itself stopped.
    if (IsVideoThread()) {
      video_thread_.detach();
    } else {
      video_thread_.join();
    }
  }
}

bool CameraFrameProcessor::IsVideoThread() const {
  return video_thread_id_.load() == std::this_thread::get_id();
}

ErrorType CameraFrameProcessor::ConnectAndInitializeCamera(const std::string& address,
                                                           std::string& version, bool legacy,
                                                           std::int32_t serial_number) {
  const auto log = Log();
  legacy_.store(legacy);
  ErrorType result = ErrorType::Success;
  if (legacy) {
    result = LegacySeekcamInitialization(address, serial_number, ClosingGeneration());
    if (result == ErrorType::Success) version = LegacyCameraVersion();
  } else if (!firmware_camera_) {
    result = ErrorType::FailedToConnectToFirmware;
  } else {
    result = firmware_camera_->Connect(address);
    if (result == ErrorType::Success) result = firmware_camera_->GetVersionNumber(version);
  }
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Returned error: {}", result);
    return result;
  }
  connected_.store(true);
  result = StartVideoStreaming();
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Returned error: {}", result);
    return result;
  }
  return ErrorType::Success;
}

ErrorType CameraFrameProcessor::LegacySeekcamInitialization(const std::string& address,
                                                            std::int32_t serial_number,
                                                            std::uint64_t generation) {
  const auto log = Log();
  BEAMHOST_LOG_TRACE(log, "Trying to connect camera with IP address: {}, serial number: {}",
                     address, serial_number);
  // A version left from an earlier camera must not pass for this one's.
  {
    std::lock_guard<std::mutex> lock(g_version_mutex);
    g_version_text.clear();
    g_version_number.store(0);
  }
  if (address.size() >= kLegacyAddressSize) {
    BEAMHOST_LOG_ERROR(log, "Failed to InitializeRemoteControl");
    return ErrorType::FailedToConnectToCamera;
  }
  char address_buffer[kLegacyAddressSize] = {};
  std::memcpy(address_buffer, address.data(), address.size());
  serial_number_.store(serial_number);
  std::uint32_t serial = static_cast<std::uint32_t>(serial_number);
  char port[16] = "5002";
  const LegacyTiming timing = Timing();
  // The discovery (up to about 1.5 s) ends at once on an abort or a DisconnectCamera as well.
  DiscoveryControl discovery;
  discovery.aborted = [this, generation] {
    return AbortRequested() || ClosingGeneration() != generation;
  };
  discovery.send_gap = timing.discovery_send_gap;
  if (!InitializeRemoteControl(address_buffer, &serial, port, logger_, std::move(discovery))) {
    if (AbortRequested()) return ErrorType::TaskAborted;
    BEAMHOST_LOG_ERROR(log, "Failed to InitializeRemoteControl");
    return ErrorType::FailedToConnectToCamera;
  }
  // The pauses give the camera time to answer; a connect being aborted does not wait them out.
  const auto pause = [&](std::chrono::milliseconds duration) {
    LegacyPause(duration, generation, [this] { return AbortRequested(); });
    return !AbortRequested();
  };
  SendRemoteCommand(TCPMON, nullptr, 0);
  if (!pause(timing.after_monitor)) return ErrorType::TaskAborted;
  SetRemoteControlCallback(&CameraFrameProcessor::OnLegacyCameraEvent);
  if (!pause(timing.after_callback)) return ErrorType::TaskAborted;
  SendRemoteCommand(VERQRY, nullptr, 0);
  if (!pause(timing.after_version_query)) return ErrorType::TaskAborted;
  const unsigned char message[8] = {'4', '6', 0, 0, 0, 0, 0, 0};
  SendRemoteCommand(MESAGE, message, sizeof(message));
  BEAMHOST_LOG_TRACE(log, "Seekcam initialization completed. Returning success");
  return ErrorType::Success;
}

ErrorType CameraFrameProcessor::SendLegacyCameraMode(std::uint32_t mode) {
  const ErrorType result =
      legacy_link_ ? legacy_link_->SetCameraMode(mode) : ErrorType::CommunicationFailed;
  if (result != ErrorType::Success) BEAMHOST_LOG_ERROR(Log(), "Returned error: {}", result);
  return result;
}

std::uint64_t CameraFrameProcessor::ClosingGeneration() {
  std::lock_guard<std::mutex> lock(pause_mutex_);
  return closing_generation_;
}

bool CameraFrameProcessor::LegacyPause(std::chrono::milliseconds duration, std::uint64_t generation,
                                       const std::function<bool()>& ended) {
  const bool abortable = static_cast<bool>(ended);
  const auto end = std::chrono::steady_clock::now() + duration;
  std::unique_lock<std::mutex> lock(pause_mutex_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (closing_generation_ != generation) return false;
    if (now >= end) return true;
    // An abort raises no notification here: it is looked at between slices.
    const auto slice =
        abortable ? std::min<std::chrono::steady_clock::duration>(end - now, kAbortPollInterval)
                  : end - now;
    if (pause_changed_.wait_for(lock, slice, [&] { return closing_generation_ != generation; })) {
      return false;
    }
    if (abortable) {
      lock.unlock();
      const bool aborted = ended();
      lock.lock();
      if (aborted) return false;
    }
  }
}

void CameraFrameProcessor::SetAbortCheck(std::function<bool()> aborted) {
  std::lock_guard<std::mutex> lock(abort_check_mutex_);
  abort_check_ = std::move(aborted);
}

bool CameraFrameProcessor::AbortRequested() const {
  std::lock_guard<std::mutex> lock(abort_check_mutex_);
  return abort_check_ && abort_check_();
}

ErrorType CameraFrameProcessor::DisconnectCamera() {
  // Cut short a legacy pause in progress (initialisation, NextSMR) first.
  {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    ++closing_generation_;
  }
  pause_changed_.notify_all();
  StopVideoStreaming();
  if (legacy_.load()) {
    CloseRemoteControl();
  } else if (firmware_camera_) {
    firmware_camera_->Disconnect();
  }
  connected_.store(false);
  return ErrorType::Success;
}

void CameraFrameProcessor::LimitReplyWaits(std::chrono::steady_clock::time_point deadline) {
  if (firmware_camera_) firmware_camera_->LimitReplyWaits(deadline);
}

bool CameraFrameProcessor::IsSmrReady() const { return legacy_.load() ? g_smr_ready.load() : true; }

bool CameraFrameProcessor::IsMultiSmrFinished() const {
  return legacy_.load() ? g_multi_smr_finished.load() : false;
}

ErrorType CameraFrameProcessor::NextSMR(const std::function<bool()>& stopped) {
  if (!legacy_.load()) {
    if (!firmware_camera_) return ErrorType::CommunicationFailed;
    return firmware_camera_->NextSMR();
  }
  const std::uint64_t generation = ClosingGeneration();
  const LegacyTiming timing = Timing();
  g_smr_ready.store(false);
  // The camera reports the end of the run some time after the last reflector.
  if (!LegacyPause(timing.next_smr_wait, generation, stopped)) {
    // Nothing has been sent yet: a stopped run leaves the camera on its reflector.
    return ClosingGeneration() == generation ? ErrorType::TaskAborted
                                             : ErrorType::CommunicationFailed;
  }
  if (g_multi_smr_finished.load()) {
    BEAMHOST_LOG_TRACE(Log(), "Multi-SMR global flag is: {}", true);
    SendLegacyCameraMode(kLegacyModeMultiSmrEnd);
    return ErrorType::MultiSmrMeasurementFinished;
  }
  ErrorType result = SendLegacyCameraMode(kLegacyModeNextSmr);
  if (result != ErrorType::Success) return result;
  if (!LegacyPause(timing.mode_pause, generation)) return ErrorType::CommunicationFailed;
  return SendLegacyCameraMode(kLegacyModeMultiSmr);
}

ErrorType CameraFrameProcessor::SetSeekcamOperationMode(const SeekcamOperationMode& mode) {
  if (!legacy_.load()) {
    if (!firmware_camera_) return ErrorType::CommunicationFailed;
    return firmware_camera_->SetOpMode(mode);
  }
  switch (mode) {
    case SeekcamOperationMode::VideoOnly:
    case SeekcamOperationMode::SingleSmr: {
      if (mode == SeekcamOperationMode::VideoOnly) {
        const ErrorType result = SendLegacyCameraMode(kLegacyModeVideoOnly);
        if (result != ErrorType::Success) return result;
      }
      const ErrorType result = SendLegacyCameraMode(ToLegacyCameraMode(mode));
      if (result != ErrorType::Success) return result;
      // The camera aims through the tracker: it must track.
      if (legacy_link_) legacy_link_->SetOperationMode(TrackerOperationMode::Track);
      return ErrorType::Success;
    }
    case SeekcamOperationMode::MultiSmr: {
      const std::uint64_t generation = ClosingGeneration();
      // A run that ended before its next step (stalled stream, stop) left the last reflector's
      // readiness standing: only the camera's report for this run may count.
      g_smr_ready.store(false);
      const ErrorType result = SendLegacyCameraMode(kLegacyModeMultiSmr);
      if (result != ErrorType::Success) return result;
      LegacyPause(Timing().mode_pause, generation);
      if (g_version_number.load() > kLegacyMultiSmrStartCommandVersion) {
        SendRemoteCommand(MSMRST, nullptr, 0);
      } else {
        const ErrorType start = SendLegacyCameraMode(kLegacyModeMultiSmrStart);
        if (start != ErrorType::Success) return start;
      }
      g_multi_smr_finished.store(false);
      return ErrorType::Success;
    }
    case SeekcamOperationMode::ManualSelectSmr:
      return SendLegacyCameraMode(kLegacyModeManualSelect);
    default: return ErrorType::Success;
  }
}

ErrorType CameraFrameProcessor::GetDisplayResolution(float& width, float& height) {
  if (legacy_.load()) {
    width = kLegacyFrameWidth;
    height = kLegacyFrameHeight;
    return ErrorType::Success;
  }
  if (!firmware_camera_) return ErrorType::CommunicationFailed;
  return firmware_camera_->GetDisplayResolution(width, height);
}

ErrorType CameraFrameProcessor::SetReflectorType(const SeekcamReflectorType&) {
  return ErrorType::Success;
}

ErrorType CameraFrameProcessor::UserClick(float x, float y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return ErrorType::InvalidInputParameter;
  x = std::clamp(x, 0.0f, 1.0f);
  y = std::clamp(y, 0.0f, 1.0f);
  if (legacy_.load()) {
    // The camera takes the point in twice the streamed frame's pixels, 16 bits each.
    const auto horizontal = static_cast<std::uint16_t>(
        static_cast<std::int32_t>(x * kLegacyFrameWidth * 2.0f) & 0xFFFF);
    const auto vertical = static_cast<std::uint16_t>(
        static_cast<std::int32_t>(y * kLegacyFrameHeight * 2.0f) & 0xFFFF);
    const unsigned char data[4] = {
        static_cast<unsigned char>(horizontal & 0xFF), static_cast<unsigned char>(horizontal >> 8),
        static_cast<unsigned char>(vertical & 0xFF), static_cast<unsigned char>(vertical >> 8)};
    return SendRemoteCommand(ACTMOV, data, sizeof(data)) ? ErrorType::Success
                                                         : ErrorType::CommunicationFailed;
  }
  if (!firmware_camera_) return ErrorType::CommunicationFailed;
  return firmware_camera_->UserClick(x, y);
}

ErrorType CameraFrameProcessor::StartVideoStreaming() {
  std::lock_guard<std::mutex> lock(streaming_mutex_);
  if (streaming_.load()) return ErrorType::Success;
  const bool legacy = legacy_.load();
  if (legacy) {
    if (!SeekcamShowStart(kLegacyImagePort)) {
      BEAMHOST_LOG_WARN(Log(), "SeekcamShowStart returned false");
    }
    if (legacy_link_) legacy_link_->SetCameraMode(kLegacyModeVideoOnly);
  } else {
    if (!firmware_camera_) return ErrorType::CommunicationFailed;
    const ErrorType result = firmware_camera_->StartVideoStream();
    if (result != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(Log(), "Returned error: {}", result);
      return result;
    }
  }
  // A thread told to stop from inside an observer may still be finishing.
  JoinVideoThread();
  running_.store(true);
  streaming_.store(true);
  try {
    video_thread_ = std::thread(&CameraFrameProcessor::VideoStreamProc, this);
    video_thread_id_.store(video_thread_.get_id());
  } catch (const std::system_error&) {
    running_.store(false);
    streaming_.store(false);
    if (legacy) {
      SeekcamShowStop();
    } else {
      firmware_camera_->StopVideoStream();
    }
    return ErrorType::InternalError;
  }
  return ErrorType::Success;
}

ErrorType CameraFrameProcessor::StopVideoStreaming() {
  std::unique_lock<std::mutex> lock(streaming_mutex_, std::defer_lock);
  if (IsVideoThread()) {
    // Another thread stopping the stream now waits for this very thread: let it.
    if (!lock.try_lock()) {
      running_.store(false);
      return ErrorType::Success;
    }
  } else {
    lock.lock();
  }
  if (!streaming_.load()) {
    JoinVideoThread();
    return ErrorType::Success;
  }
  if (legacy_.load()) {
    if (legacy_link_) legacy_link_->SetCameraMode(kLegacyModeStreamingStopped);
    SeekcamShowStop();
  } else if (firmware_camera_) {
    firmware_camera_->StopVideoStream();
  }
  running_.store(false);
  streaming_.store(false);
  JoinVideoThread();
  return ErrorType::Success;
}

void CameraFrameProcessor::JoinVideoThread() {
  if (!video_thread_.joinable() || IsVideoThread()) return;
  running_.store(false);
  WakeVideoThread();
  video_thread_.join();
  video_thread_id_.store(std::thread::id());
}

void CameraFrameProcessor::VideoStreamProc() {
  const bool legacy = legacy_.load();
  CameraFirmwareCommunication::FrameRing* ring =
      legacy ? nullptr : &firmware_camera_->FrameRingBuffer();
  while (running_.load()) {
    ImageWithSmr frame;
    // The legacy frame owns its pixels (red, green, blue) and has no reflector positions.
    const bool taken = legacy ? WaitForNextFrame(frame.image, kFrameWaitMs, running_)
                              : ring->Pop(frame, kFrameWaitMs, running_);
    if (!taken) continue;
    // Observers may stop the stream from Update; the frame just taken is still delivered.
    Notify(frame);
    // Its pixels decode the next frame, unless an observer kept a reference to them.
    if (legacy) {
      RecycleFrame(std::move(frame.image));
    } else {
      firmware_camera_->RecyclePicture(std::move(frame.image));
    }
  }
}

void CameraFrameProcessor::WakeVideoThread() {
  // Both cameras' rings: the thread may still wait on the one it started with.
  WakeFrameWaiters();
  if (firmware_camera_) firmware_camera_->FrameRingBuffer().WakeAll();
}

common::LoggerHandle CameraFrameProcessor::Log() const {
  return common::FetchLogger(logger_ ? logger_->GetCamProcessorLoggerName() : nullptr);
}

}  // namespace tovik::lt
