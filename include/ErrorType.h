// Result codes of every operation and task of the device interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BeamhostExport.h"

namespace tovik::lt {

// Size in characters of the buffer a host passes to LaserTrackerDevice::GetErrorMessage; every
// message and its terminating zero fit in it.
inline constexpr std::size_t MAX_ERROR_STRING_LENGTH = 1024;

// Result of an operation or task. Codes 1 to 44 have a message text (GetErrorMessage); Success and
// SeekcamWindowNotInitialized have none.
enum class ErrorType : std::int32_t {
  Success = 0,
  OtherTaskOnGoing = 1,
  InvalidCallbackParameter = 2,
  DeviceAlreadyConnected = 3,
  TaskOperationTimeout = 4,
  DataNotUpdating = 5,
  OtherMeasurementRunning = 6,
  NoMeasurementIsRunning = 7,
  FailedToDiscoverIpAddress = 8,
  FailedToConnectToFirmware = 9,
  FailedToConnectToCamera = 10,
  DeviceNotConnected = 11,
  FailedToConnectToRealTimeDataPort = 12,
  CommunicationFailed = 13,
  InvalidInputParameter = 14,
  InternalError = 15,
  TaskAborted = 16,
  JoggingLimitReached = 17,
  Unsupported = 18,
  LevelAngleOutOfRange = 19,
  MeasurementNotValid = 20,
  NoSmrAtHomePosition = 21,
  TrackerNotWarmedUp = 22,
  AdmLowIntensity = 23,
  TargetNotTracking = 24,
  HomingFailure = 25,
  MultiSmrMeasurementFinished = 26,
  FTPManagerCommInitializationFailed = 27,
  FTPManagerInvalidIPAddress = 28,
  FTPManagerInvalidLocalDirectory = 29,
  FTPManagerInvalidRemoteDirectory = 30,
  FTPManagerInvalidRemoteSession = 31,
  FTPManagerErrorPerformingFTPCommands = 32,
  FTPManagerInvalidFileName = 33,
  FTPManagerRemoteAndLocalFileSizeMismatch = 34,
  FTPManagerCouldNotOpenFileForWriting = 35,
  AccessoryPrmFileWrongFormat = 36,
  AccessoryPrmFileNotFound = 37,
  PRMFileIncorrectFormat = 38,
  PRMFileNotRead = 39,
  DeviceNotSupported = 40,
  RadiusLimitReached = 41,
  TimedoutNotificationNotReceived = 42,
  IndexSearchFailed = 43,
  TargetIsNotStable = 44,
  SeekcamWindowNotInitialized = 45,
};

// The enumerator's name of `error` as written above ("Success", "OtherTaskOnGoing", ...); the
// empty text for a value that has none. The text is static: it lives as long as the library.
// Thread: any; needs no device.
BEAMHOST_API const char* ErrorTypeName(ErrorType error) noexcept;

}  // namespace tovik::lt
