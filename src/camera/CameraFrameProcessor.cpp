// Front end of the optional camera add-on: connects either camera and publishes its frames.
#include "camera/CameraFrameProcessor.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "camera/CameraFirmwareCommunication.h"
#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"

namespace tovik::lt {

namespace {

// The video thread takes frames with short waits, so a frame is published about a millisecond
// after its decoding and a stop is noticed at once.
constexpr int kFramePopTimeoutMs = 1;
constexpr float kLegacyFrameWidth = 1280.0f;
constexpr float kLegacyFrameHeight = 960.0f;

}  // namespace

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
    serial_number_ = serial_number;
    BEAMHOST_LOG_ERROR(log, "Failed to InitializeRemoteControl");
    result = ErrorType::FailedToConnectToCamera;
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

ErrorType CameraFrameProcessor::DisconnectCamera() {
  StopVideoStreaming();
  if (!legacy_.load() && firmware_camera_) firmware_camera_->Disconnect();
  connected_.store(false);
  return ErrorType::Success;
}

bool CameraFrameProcessor::IsSmrReady() const { return true; }

bool CameraFrameProcessor::IsMultiSmrFinished() const { return false; }

ErrorType CameraFrameProcessor::NextSMR() {
  if (legacy_.load() || !firmware_camera_) return ErrorType::CommunicationFailed;
  return firmware_camera_->NextSMR();
}

ErrorType CameraFrameProcessor::SetSeekcamOperationMode(const SeekcamOperationMode& mode) {
  if (legacy_.load() || !firmware_camera_) return ErrorType::CommunicationFailed;
  return firmware_camera_->SetOpMode(mode);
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
  if (legacy_.load() || !firmware_camera_) return ErrorType::CommunicationFailed;
  return firmware_camera_->UserClick(x, y);
}

ErrorType CameraFrameProcessor::StartVideoStreaming() {
  std::lock_guard<std::mutex> lock(streaming_mutex_);
  if (streaming_.load()) return ErrorType::Success;
  if (legacy_.load()) return ErrorType::FailedToConnectToCamera;
  if (!firmware_camera_) return ErrorType::CommunicationFailed;
  const ErrorType result = firmware_camera_->StartVideoStream();
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(Log(), "Returned error: {}", result);
    return result;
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
    firmware_camera_->StopVideoStream();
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
  if (!legacy_.load() && firmware_camera_) firmware_camera_->StopVideoStream();
  running_.store(false);
  streaming_.store(false);
  JoinVideoThread();
  return ErrorType::Success;
}

void CameraFrameProcessor::JoinVideoThread() {
  if (!video_thread_.joinable() || IsVideoThread()) return;
  running_.store(false);
  video_thread_.join();
  video_thread_id_.store(std::thread::id());
}

void CameraFrameProcessor::VideoStreamProc() {
  CameraFirmwareCommunication::FrameRing& ring = firmware_camera_->FrameRingBuffer();
  while (running_.load()) {
    ImageWithSmr frame;
    if (!ring.Pop(frame, kFramePopTimeoutMs)) continue;
    // Observers may stop the stream from Update; the frame just taken is still delivered.
    Notify(frame);
  }
}

common::LoggerHandle CameraFrameProcessor::Log() const {
  return common::FetchLogger(logger_ ? logger_->GetCamProcessorLoggerName() : nullptr);
}

}  // namespace tovik::lt
