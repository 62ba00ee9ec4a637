// Process-wide configuration: named, typed parameters with defaults, overwritten from a JSON file.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tovik::lt {

// Value types of configuration parameters.
enum class ParameterTypename : std::uint8_t {
  Boolean = 0,
  Integer = 1,
  Double = 2,
  String = 3,
};

}  // namespace tovik::lt

namespace tovik::common {

// Identifiers of the configuration parameters. Each has one row in the parameter table of
// ConfigurationHandler.cpp (file key, type, default); adding a parameter means adding both.
enum class ConfigurationParameter : std::uint16_t {
  CommunicationProtocol = 0,  // "CommunicationProtocol": "Auto" (default), "Protobuf" or "Legacy"
  FtpPassword = 1,  // "FtpPassword": the login password of the tracker's file server; secret
};

// One instance per process, created on first use and never destroyed or reset: a value stored for
// one device holds for every device until it is overwritten.
// Thread: every member may be called from any thread; one lock serialises them.
class ConfigurationHandler {
 public:
  // The process's instance, holding the defaults when first created.
  static ConfigurationHandler& GetInstance();

  // Reads the JSON file at `path` (an object whose members are parameter names) and stores the
  // value of every known member; unknown members are ignored, missing ones keep their value.
  // True when the file was opened and read. False when it cannot be opened or is not strict JSON
  // (nothing changes), or when the top-level value is not an object or a member's value does not
  // fit its parameter's type (the read stops there; members stored before it stay). A top-level
  // null or empty array holds no members: true, nothing changes.
  bool ReadConfiguration(const std::string& path);

  // The value of a String parameter (a copy). Another parameter is a programming error: asserted
  // in debug builds, an empty text in release builds.
  std::string GetStringParameter(const ConfigurationParameter& config) const;

  // Replaces the value of a String parameter in memory (never in the file). Another parameter is
  // a programming error: asserted in debug builds, ignored in release builds.
  void SetStringParameter(const ConfigurationParameter& config, const std::string& value);

  ConfigurationHandler(const ConfigurationHandler&) = delete;
  ConfigurationHandler& operator=(const ConfigurationHandler&) = delete;

 private:
  ConfigurationHandler();
  ~ConfigurationHandler() = default;

  bool IsStringParameter(ConfigurationParameter config) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, ConfigurationParameter> configuration_name_map_;
  std::unordered_map<ConfigurationParameter, tovik::lt::ParameterTypename> configuration_type_map_;
  std::unordered_map<ConfigurationParameter, std::string> string_value_map_;
  std::unordered_map<ConfigurationParameter, bool> bool_value_map_;
  std::unordered_map<ConfigurationParameter, std::int32_t> int_value_map_;
  std::unordered_map<ConfigurationParameter, double> double_value_map_;
};

}  // namespace tovik::common
