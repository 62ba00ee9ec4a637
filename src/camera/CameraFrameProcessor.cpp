// Camera front-end placeholder: refuses connections and camera operations until the links exist.
#include "camera/CameraFrameProcessor.h"

#include <utility>

#include "camera/CameraFirmwareCommunication.h"
#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"

namespace tovik::lt {

CameraFrameProcessor::CameraFrameProcessor(
    std::shared_ptr<CameraFirmwareCommunication> firmware_camera,
    std::shared_ptr<CommunicationLegacy> legacy_link, std::shared_ptr<Logger> logger)
    : common::Publisher<ImageWithSmr>(-1),
      firmware_camera_(std::move(firmware_camera)),
      legacy_link_(std::move(legacy_link)),
      logger_(std::move(logger)) {}

common::LoggerHandle CameraFrameProcessor::Log() const {
  return common::FetchLogger(logger_ ? logger_->GetCamProcessorLoggerName() : nullptr);
}

ErrorType CameraFrameProcessor::ConnectAndInitializeCamera(const std::string& address,
                                                           std::string& /*version*/, bool legacy,
                                                           std::int32_t /*serial_number*/) {
  const auto log = Log();
  ErrorType result = ErrorType::FailedToConnectToCamera;
  if (legacy) {
    BEAMHOST_LOG_ERROR(log, "Failed to InitializeRemoteControl");
  } else if (firmware_camera_) {
    result = firmware_camera_->Connect(address);
  }
  BEAMHOST_LOG_ERROR(log, "Returned error: {}", result);
  return result;
}

ErrorType CameraFrameProcessor::DisconnectCamera() {
  if (firmware_camera_) firmware_camera_->Disconnect();
  return ErrorType::Success;
}

ErrorType CameraFrameProcessor::SetSeekcamOperationMode(const SeekcamOperationMode&) {
  return ErrorType::CommunicationFailed;
}

ErrorType CameraFrameProcessor::SetReflectorType(const SeekcamReflectorType&) {
  return ErrorType::Success;
}

ErrorType CameraFrameProcessor::GetDisplayResolution(float&, float&) {
  return ErrorType::CommunicationFailed;
}

ErrorType CameraFrameProcessor::UserClick(float, float) { return ErrorType::CommunicationFailed; }

ErrorType CameraFrameProcessor::NextSMR() { return ErrorType::CommunicationFailed; }

}  // namespace tovik::lt
