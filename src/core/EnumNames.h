// Enumerator names of the interface's enumerations, and fmt formatters that print them in logs.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "DeviceTypes.h"
#include "ErrorType.h"

namespace tovik::lt {

// The enumerator's name as written in the interface; an empty text for a value that has none.
std::string_view EnumName(ErrorType value) noexcept;
std::string_view EnumName(TaskMode value) noexcept;
std::string_view EnumName(DeviceModel value) noexcept;
std::string_view EnumName(DeviceModelNumber value) noexcept;

}  // namespace tovik::lt

namespace tovik::common::detail {

// Formats an enumeration by its name, with the text's width, fill and alignment options.
template <typename Enum>
struct EnumNameFormatter : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(Enum value, FormatContext& ctx) const {
    const std::string_view name = tovik::lt::EnumName(value);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(name.data(), name.size()),
                                                    ctx);
  }
};

}  // namespace tovik::common::detail

template <>
struct fmt::formatter<tovik::lt::ErrorType>
    : tovik::common::detail::EnumNameFormatter<tovik::lt::ErrorType> {};
template <>
struct fmt::formatter<tovik::lt::TaskMode>
    : tovik::common::detail::EnumNameFormatter<tovik::lt::TaskMode> {};
template <>
struct fmt::formatter<tovik::lt::DeviceModel>
    : tovik::common::detail::EnumNameFormatter<tovik::lt::DeviceModel> {};
template <>
struct fmt::formatter<tovik::lt::DeviceModelNumber>
    : tovik::common::detail::EnumNameFormatter<tovik::lt::DeviceModelNumber> {};
