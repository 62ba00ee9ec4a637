// Name tables of ErrorType, TaskMode, DeviceModel and DeviceModelNumber.
#include "core/EnumNames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tovik::lt {
namespace {

// Indexed by the enumerator's value, which runs without gaps from 0.
constexpr std::array<std::string_view, 46> kErrorTypeNames = {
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

// Indexed by the TaskMode value, like kErrorTypeNames; a value of 13 or more has no name.
constexpr std::array<std::string_view, 13> kTaskModeNames = {
    "Idle",
    "Connect",
    "VirtualLevel",
    "Home",
    "PointToCartesian",
    "PointToSpherical",
    "JogTo",
    "JogBy",
    "SpiralSearch",
    "KoraJogTo",
    "KoraJogBy",
    "DrelMeasurement",
    "FrontsightBacksightVerification",
};

// Indexed by the DeviceModel value, so only 0 to 4 have names.
constexpr std::array<std::string_view, 5> kDeviceModelNames = {
    "OldDevice", "VeyraPro", "VeyraPlus", "Zarn", "VeyraCore2",
};

// Model codes are sparse, so the names are found through a code-to-name table.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 12> kDeviceModelNumberNames = {{
    {1, "OldDevice"},
    {10, "MarlPlus"},
    {20, "Wexa"},
    {30, "WexaPlus"},
    {40, "Veyra"},
    {50, "Newest"},
    {60, "Marl2"},
    {70, "Marl2Nano"},
    {80, "Zarn"},
    {90, "VeyraCore2"},
    {100, "VeyraPlus2"},
    {120, "Quell"},
}};

// Maps a contiguous enumeration to its name by using the value as the array index; N comes from
// the array, so each table carries its own bound.
template <std::size_t N, typename Value>
std::string_view ByIndex(const std::array<std::string_view, N>& names, Value value) noexcept {
  // Values arrive from the wire and from hosts as casts, so out-of-range ones are expected.
  const auto index = static_cast<std::int64_t>(value);
  // Widening to 64 signed bits makes negative values of a signed underlying type and large values
  // of an unsigned one both fail this test; for ErrorType, -1 and 46 both give an empty view.
  if (index < 0 || index >= static_cast<std::int64_t>(N)) return {};
  // The index is now known to be within 0 to N - 1, so the unchecked subscript stays inside the
  // table.
  return names[static_cast<std::size_t>(index)];
}

}  // namespace

// Any ErrorType from 0 to 45 has a name; anything else yields an empty view.
std::string_view EnumName(ErrorType value) noexcept { return ByIndex(kErrorTypeNames, value); }

// Returns a C string for hosts that cannot take a string_view, and never a null pointer.
const char* ErrorTypeName(ErrorType error) noexcept {
  // Every name is a literal, so a non-empty view ends in the literal's terminating zero.
  const std::string_view name = EnumName(error);
  // An empty view is mapped to a literal "" so the caller always gets a terminated string, even
  // though the view's own data pointer may be null.
  return name.empty() ? "" : name.data();
}

// Names 0 to 12 as listed in kTaskModeNames; other values give an empty view.
std::string_view EnumName(TaskMode value) noexcept { return ByIndex(kTaskModeNames, value); }

// Names 0 to 4 as listed in kDeviceModelNames; other values give an empty view.
std::string_view EnumName(DeviceModel value) noexcept { return ByIndex(kDeviceModelNames, value); }

// A linear scan of the twelve pairs: 120 gives "Quell", while 110, which lies between listed
// codes, gives an empty view.
std::string_view EnumName(DeviceModelNumber value) noexcept {
  // Compared as 16 bits because the table stores its codes as std::uint16_t.
  const auto code = static_cast<std::uint16_t>(value);
  // The first matching row wins; every code in the table occurs once, so the order of rows does
  // not change any result.
  for (const auto& [row_code, name] : kDeviceModelNumberNames) {
    if (row_code == code) return name;
  }
  // No row matched, so the value has no name.
  return {};
}

}  // namespace tovik::lt
