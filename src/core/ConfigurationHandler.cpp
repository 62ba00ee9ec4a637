// Process-wide configuration: the parameter table, reading the JSON file and the string accessors.
#include "core/ConfigurationHandler.h"

#include <cassert>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

namespace tovik::common {
namespace {

using tovik::lt::ParameterTypename;
using DefaultValue = std::variant<bool, std::int32_t, double, std::string_view>;

struct ParameterDefinition {
  std::string_view name;  // member name in the file, exact and case-sensitive
  ConfigurationParameter id;
  ParameterTypename type;
  DefaultValue default_value;  // of the alternative that matches `type`
};

// The parameter table: a new parameter is one row here and one identifier in the header.
const ParameterDefinition kParameters[] = {
    {"CommunicationProtocol", ConfigurationParameter::CommunicationProtocol,
     ParameterTypename::String, std::string_view("Auto")},
    // Read at each download; never logged or shown.
    {"FtpPassword", ConfigurationParameter::FtpPassword, ParameterTypename::String,
     std::string_view("bramble")},
};

// Integer parameters take any JSON number (a fraction is cut toward zero) or a boolean; a number
// outside the 32-bit range does not fit, rather than wrapping or overflowing a cast.
bool ToInteger(const nlohmann::json& value, std::int32_t& result) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (value.is_boolean()) {
    result = value.get<bool>() ? 1 : 0;
    return true;
  }
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(kMax)) return false;
    result = static_cast<std::int32_t>(number);
    return true;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < kMin || number > kMax) return false;
    result = static_cast<std::int32_t>(number);
    return true;
  }
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || number < kMin || number > kMax) return false;
    result = static_cast<std::int32_t>(number);
    return true;
  }
  return false;
}

}  // namespace

ConfigurationHandler& ConfigurationHandler::GetInstance() {
  // Never destroyed, so a device or logger that outlives static destruction still finds it.
  static ConfigurationHandler* const instance = new ConfigurationHandler();
  return *instance;
}

ConfigurationHandler::ConfigurationHandler() {
  for (const auto& row : kParameters) {
    configuration_name_map_.emplace(std::string(row.name), row.id);
    configuration_type_map_.emplace(row.id, row.type);
    switch (row.type) {
      case ParameterTypename::Boolean:
        bool_value_map_.emplace(row.id, std::get<bool>(row.default_value));
        break;
      case ParameterTypename::Integer:
        int_value_map_.emplace(row.id, std::get<std::int32_t>(row.default_value));
        break;
      case ParameterTypename::Double:
        double_value_map_.emplace(row.id, std::get<double>(row.default_value));
        break;
      case ParameterTypename::String:
        string_value_map_.emplace(row.id,
                                  std::string(std::get<std::string_view>(row.default_value)));
        break;
    }
  }
}

bool ConfigurationHandler::ReadConfiguration(const std::string& path) {
  std::ifstream file(path);
  if (!file.is_open()) return false;

  nlohmann::json document;
  try {
    document = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/true,
                                     /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return false;
  }
  if (document.is_null() || (document.is_array() && document.empty())) return true;
  if (!document.is_object()) return false;

  std::lock_guard<std::mutex> lock(mutex_);
  // Members come in the JSON library's order (sorted by name); a member that does not fit stops
  // the read, and what was stored before it stays.
  for (const auto& [name, value] : document.items()) {
    const auto known = configuration_name_map_.find(name);
    if (known == configuration_name_map_.end()) continue;
    const ConfigurationParameter id = known->second;
    switch (configuration_type_map_.at(id)) {
      case ParameterTypename::String:
        if (!value.is_string()) return false;
        string_value_map_[id] = value.get<std::string>();
        break;
      case ParameterTypename::Boolean:
        if (!value.is_boolean()) return false;
        bool_value_map_[id] = value.get<bool>();
        break;
      case ParameterTypename::Integer: {
        std::int32_t number = 0;
        if (!ToInteger(value, number)) return false;
        int_value_map_[id] = number;
        break;
      }
      case ParameterTypename::Double:
        if (!value.is_number()) return false;
        double_value_map_[id] = value.get<double>();
        break;
    }
  }
  return true;
}

std::string ConfigurationHandler::GetStringParameter(const ConfigurationParameter& config) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool is_string = IsStringParameter(config);
  assert(is_string && "configuration_type_map_[config] == tovik::lt::ParameterTypename::String");
  if (!is_string) return std::string();
  const auto it = string_value_map_.find(config);
  return it == string_value_map_.end() ? std::string() : it->second;
}

void ConfigurationHandler::SetStringParameter(const ConfigurationParameter& config,
                                              const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool is_string = IsStringParameter(config);
  assert(is_string && "configuration_type_map_[config] == tovik::lt::ParameterTypename::String");
  if (!is_string) return;
  string_value_map_[config] = value;
}

bool ConfigurationHandler::IsStringParameter(ConfigurationParameter config) const {
  const auto it = configuration_type_map_.find(config);
  return it != configuration_type_map_.end() && it->second == ParameterTypename::String;
}

}  // namespace tovik::common
