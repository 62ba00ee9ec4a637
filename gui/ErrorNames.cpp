// Names of the result codes, as the wizard's error box shows them.
#include "ErrorNames.h"

#include <array>

namespace tovik::lt {

namespace {

constexpr std::array<const char*, 46> kNames = {
    "Success",
    "OtherTaskOnGoing",
    "InvalidCallbackParameter",
    "DeviceAlreadyConnected",
    "TaskOperationTimeout",
    "DataNotUpdating",
    "OtherMeasurementRunning",
    "NoMeasurementIsRunning",
    "FailedToDiscoverIpAddress",
    "FailedToConnectToFirmware",
    "FailedToConnectToCamera",
    "DeviceNotConnected",
    "FailedToConnectToRealTimeDataPort",
    "CommunicationFailed",
    "InvalidInputParameter",
    "InternalError",
    "TaskAborted",
    "JoggingLimitReached",
    "Unsupported",
    "LevelAngleOutOfRange",
    "MeasurementNotValid",
    "NoSmrAtHomePosition",
    "TrackerNotWarmedUp",
    "AdmLowIntensity",
    "TargetNotTracking",
    "HomingFailure",
    "MultiSmrMeasurementFinished",
    "FTPManagerCommInitializationFailed",
    "FTPManagerInvalidIPAddress",
    "FTPManagerInvalidLocalDirectory",
    "FTPManagerInvalidRemoteDirectory",
    "FTPManagerInvalidRemoteSession",
    "FTPManagerErrorPerformingFTPCommands",
    "FTPManagerInvalidFileName",
    "FTPManagerRemoteAndLocalFileSizeMismatch",
    "FTPManagerCouldNotOpenFileForWriting",
    "AccessoryPrmFileWrongFormat",
    "AccessoryPrmFileNotFound",
    "PRMFileIncorrectFormat",
    "PRMFileNotRead",
    "DeviceNotSupported",
    "RadiusLimitReached",
    "TimedoutNotificationNotReceived",
    "IndexSearchFailed",
    "TargetIsNotStable",
    "SeekcamWindowNotInitialized",
};

}  // namespace

QString ErrorTypeName(ErrorType code) {
  const auto index = static_cast<long long>(code);
  if (index < 0 || index >= static_cast<long long>(kNames.size())) return QString();
  return QString::fromLatin1(kNames[static_cast<std::size_t>(index)]);
}

}  // namespace tovik::lt
