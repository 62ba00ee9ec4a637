// Process-wide table of the message texts of ErrorType.
#include "core/ErrorMessages.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace tovik::lt {
namespace {

using MessageTable = std::unordered_map<ErrorType, std::string_view>;

// One pair per code that has a text; Success and SeekcamWindowNotInitialized are absent, so
// lookups for them find nothing and report an empty message.
constexpr std::pair<ErrorType, std::string_view> kMessages[] = {
    {ErrorType::OtherTaskOnGoing,
     "Other task is already running. Please abort the current task to start the new one"},
    {ErrorType::InvalidCallbackParameter,
     "Callback parameter passed to the function is null. Please pass a valid function pointer"},
    {ErrorType::DeviceAlreadyConnected, "Device is already connected."},
    {ErrorType::TaskOperationTimeout, "Assigned task timed-out before successfully completing"},
    {ErrorType::DataNotUpdating,
     "Error in updating real time data from the device. Connection to the device might be lost. "
     "Please check the connection. If connection is good, try restarting the software and "
     "device."},
    {ErrorType::OtherMeasurementRunning,
     "Other measurement routine is already running. Stop that to start the new one"},
    {ErrorType::NoMeasurementIsRunning, "No measurement routine is already running to stop."},
    {ErrorType::FailedToDiscoverIpAddress,
     "Failed to recognize the ip address of the device. Please make sure the Ethernet cable is "
     "connected to computer and the device"},
    {ErrorType::FailedToConnectToFirmware,
     "Connection to the firmware failed. Socket connection to the firmware failed. Cause may be "
     "computer is not in the same Ethernet subnet as the device. Please make sure they are in the "
     "same subnet"},
    {ErrorType::FailedToConnectToCamera, "Failed to connect to the camera."},
    {ErrorType::DeviceNotConnected,
     "Device is not connected, cannot perform the requested operation"},
    {ErrorType::FailedToConnectToRealTimeDataPort, "Failed to connect to the real time data port"},
    {ErrorType::CommunicationFailed,
     "Sending the command to the firmware failed. Check the Ethernet connection between the "
     "device and the computer. If connection is proper, try restarting the device."},
    {ErrorType::InvalidInputParameter, "Input parameters passed to the function is invalid"},
    {ErrorType::InternalError, "Internal error occurred"},
    {ErrorType::TaskAborted, "Current running task is aborted"},
    {ErrorType::JoggingLimitReached, "Jogging limits reached, cannot jog further"},
    {ErrorType::Unsupported, "This operation is unsupported."},
    {ErrorType::LevelAngleOutOfRange, "Level sensor is out of range"},
    {ErrorType::MeasurementNotValid, "Device measurement not valid"},
    {ErrorType::NoSmrAtHomePosition, "There is no SMR at birdbath position"},
    {ErrorType::TrackerNotWarmedUp, "Tracker not warmed up"},
    {ErrorType::AdmLowIntensity, "ADM intensity is too low"},
    {ErrorType::TargetNotTracking, "Tracker is not tracking the target"},
    {ErrorType::HomingFailure, "General Homing failure"},
    {ErrorType::MultiSmrMeasurementFinished,
     "Multi-SMR data collection is finished. This is not an error message"},
    {ErrorType::FTPManagerCommInitializationFailed, "Cannot initiliaze FTP Protocol communication"},
    {ErrorType::FTPManagerInvalidIPAddress, "IP Address is invalid for downloading the PRM File"},
    {ErrorType::FTPManagerInvalidLocalDirectory,
     "Local directory listed to download the PRM file does not exist"},
    {ErrorType::FTPManagerInvalidRemoteDirectory,
     "Remote directory listed to download the PRM file does not exist"},
    {ErrorType::FTPManagerInvalidRemoteSession, "No valid connection session available"},
    {ErrorType::FTPManagerErrorPerformingFTPCommands, "Could not perform ftp commands"},
    {ErrorType::FTPManagerInvalidFileName, "Filename provided is invalid"},
    {ErrorType::FTPManagerRemoteAndLocalFileSizeMismatch, "PRM File not downloaded correctly"},
    {ErrorType::FTPManagerCouldNotOpenFileForWriting,
     "PRM file could not be opened for writing on the local disk. Try running it as "
     "administrator and check disk space."},
    {ErrorType::AccessoryPrmFileWrongFormat,
     "Accessory PRM file is wrong. Copy the original file provided with the device or contact "
     "TOVIK support."},
    {ErrorType::AccessoryPrmFileNotFound, "Accessory PRM file is not found"},
    {ErrorType::PRMFileIncorrectFormat, "PRM File format is incorrect"},
    {ErrorType::PRMFileNotRead, "PRM File is not read."},
    {ErrorType::DeviceNotSupported, "This device model is not supported"},
    {ErrorType::RadiusLimitReached,
     "Radius limit reached while doing the spiral search but target was not found"},
    {ErrorType::TimedoutNotificationNotReceived,
     "Timedout in receiving notification from FW while waiting for task to finish"},
    {ErrorType::IndexSearchFailed,
     "Encoder index search failed. Please try to reconnect the tracker. If the issue persists, "
     "contact TOVIK support."},
    {ErrorType::TargetIsNotStable, "Target is not stable during DREL measurement"},
};

// Built on first use under the language's guarantee for local statics, so several devices built
// on different threads at once still build it exactly once; afterwards it is only read.
const MessageTable& Table() noexcept {
  // The map is filled from the pairs in one step on the first call; the texts are string literals,
  // so the views it stores stay valid for the whole life of the process.
  static const MessageTable table(std::begin(kMessages), std::end(kMessages));
  // Every caller gets the same map, which nothing modifies after construction, so concurrent finds
  // need no lock.
  return table;
}

}  // namespace

// Calling Table() is enough to construct the map; the returned reference is discarded because only
// the side effect matters.
void ErrorMessages::BuildTable() noexcept { static_cast<void>(Table()); }

// Every lookup goes through Table(), so a lookup made before any BuildTable still builds the table
// first and then finds the text.
std::string_view ErrorMessages::Message(ErrorType error) noexcept {
  const MessageTable& table = Table();
  const auto it = table.find(error);
  // A code without an entry gives a default view, which is empty and may carry a null data
  // pointer; CopyMessage guards against that.
  return it == table.end() ? std::string_view() : it->second;
}

// Copies at most MAX_ERROR_STRING_LENGTH - 1 characters and always ends with a zero: if the limit
// were 8, a 20-character text would leave its first 7 characters and the zero at index 7.
void ErrorMessages::CopyMessage(const ErrorType& error, char* buffer) noexcept {
  // Returns before the lookup, so a null buffer costs nothing and writes nothing.
  if (buffer == nullptr) return;
  const std::string_view text = Message(error);
  // The cut leaves one place free for the terminating zero written below.
  const std::size_t length = std::min(text.size(), MAX_ERROR_STRING_LENGTH - 1);
  // An empty view may carry a null pointer, which memcpy must not see even for zero bytes.
  if (length > 0) std::memcpy(buffer, text.data(), length);
  // Also written when length is 0, so a code without a text turns the buffer into an empty string
  // rather than leaving its old contents.
  buffer[length] = '\0';
}

// The size of the map, one entry per distinct code in kMessages; like Message, it builds the table
// if no earlier call did.
std::size_t ErrorMessages::Count() noexcept { return Table().size(); }

}  // namespace tovik::lt
