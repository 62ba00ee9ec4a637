// Names of the result codes, as the wizard's error box shows them.
#include "ErrorNames.h"

#include <QMessageBox>
#include <array>

#include "SeekcamDeviceAccess.h"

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

QString ErrorDescription(ErrorType code, const QString& message) {
  const int number = static_cast<int>(code);
  if (message.isEmpty()) return QString("Error %1").arg(number);
  return QString("%1 (error %2)").arg(message).arg(number);
}

void ShowErrorBox(QWidget* parent, SeekcamDeviceAccess& facade, const QString& headline,
                  ErrorType code) {
  char buffer[MAX_ERROR_STRING_LENGTH] = {};
  facade.GetErrorMessage(code, buffer);
  const QString message = QString::fromUtf8(buffer);
  QMessageBox box(QMessageBox::Critical, "TOVIK Laser Tracker DREL Calibration",
                  headline.arg(ErrorTypeName(code)), QMessageBox::Ok, parent);
  // The name alone tells an operator little: the message and the number stand under it.
  box.setInformativeText(ErrorDescription(code, message));
  box.setDetailedText(message);
  box.exec();
}

}  // namespace tovik::lt
