// Filling the text fields of DeviceInformation so that each always ends in a zero.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "DeviceTypes.h"

namespace tovik::lt {

// Copies at most kDeviceTextLength - 1 characters of `text` into `field` and zero-fills the rest,
// so the field's last character is always zero, however long the tracker's text is.
inline void SetDeviceText(char (&field)[kDeviceTextLength], std::string_view text) noexcept {
  const std::size_t length = std::min(text.size(), kDeviceTextLength - 1);
  std::memset(field, 0, kDeviceTextLength);
  if (length > 0) std::memcpy(field, text.data(), length);
}

// Forces the last character of every text field to zero, for a record filled by other means.
inline void TerminateDeviceTexts(DeviceInformation& information) noexcept {
  information.serial_number[kDeviceTextLength - 1] = '\0';
  information.firmware_version[kDeviceTextLength - 1] = '\0';
  information.camera_version[kDeviceTextLength - 1] = '\0';
}

}  // namespace tovik::lt
