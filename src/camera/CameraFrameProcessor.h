// Front end of the optional camera add-on (placeholder: no camera can be connected yet).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "core/Publisher.h"
#include "ImageWithSmr.h"
#include "core/LogMacros.h"

namespace tovik::lt {

class CameraFirmwareCommunication;
class CommunicationLegacy;
class Logger;

// PLACEHOLDER: the camera links and the video thread are not built yet. Connecting either camera
// fails with the camera's connection error, so no frame is ever published; every operation that
// needs a connected camera reports CommunicationFailed. Frame observers can be registered and
// removed (synchronous delivery, as the real front end does).
// Thread: any.
class CameraFrameProcessor : public common::Publisher<ImageWithSmr> {
 public:
  CameraFrameProcessor(std::shared_ptr<CameraFirmwareCommunication> firmware_camera,
                       std::shared_ptr<CommunicationLegacy> legacy_link,
                       std::shared_ptr<Logger> logger);

  // PLACEHOLDER: legacy camera FailedToConnectToCamera; firmware camera the result of
  // CameraFirmwareCommunication::Connect (FailedToConnectToFirmware). `version` is untouched.
  ErrorType ConnectAndInitializeCamera(const std::string& address, std::string& version,
                                       bool legacy, std::int32_t serial_number);
  // Harmless without a camera; always Success.
  ErrorType DisconnectCamera();
  // PLACEHOLDER: CommunicationFailed (no camera).
  ErrorType SetSeekcamOperationMode(const SeekcamOperationMode& mode);
  // Success on both camera kinds (an empty operation).
  ErrorType SetReflectorType(const SeekcamReflectorType& type);
  // PLACEHOLDER: CommunicationFailed (no camera); outputs untouched.
  ErrorType GetDisplayResolution(float& width, float& height);
  // PLACEHOLDER: CommunicationFailed (no camera).
  ErrorType UserClick(float x, float y);
  bool IsSmrReady() const { return true; }
  bool IsMultiSmrFinished() const { return false; }
  // PLACEHOLDER: CommunicationFailed (no camera).
  ErrorType NextSMR();

 private:
  // The processor's own logger, looked up for one operation.
  common::LoggerHandle Log() const;

  std::shared_ptr<CameraFirmwareCommunication> firmware_camera_;
  std::shared_ptr<CommunicationLegacy> legacy_link_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace tovik::lt
