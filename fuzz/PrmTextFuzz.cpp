// Fuzz target: text PRM files as a tracker's FTP server may serve them. The first byte picks the
// tracker model (even: 60, odd: 40, which has no optical reference line); the rest is the file.
// A file read without error must give a record that the JSON form takes back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "params/PRMManager.h"

using tovik::lt::ErrorType;
using tovik::lt::PRMManager;
using tovik::lt::PrmValues;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint16_t model = (data[0] & 1U) != 0 ? 40 : 60;
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  PrmValues values;
  std::string message;
  const ErrorType result = PRMManager::ParsePrmText(content, model, values, &message);
  if (result != ErrorType::Success) {
    // A refused file always says why.
    if (message.empty()) std::abort();
    return 0;
  }
  nlohmann::json document;
  if (PRMManager::BuildPrmJson(values, nullptr, document) != ErrorType::Success) return 0;
  PrmValues again;
  if (PRMManager::ParsePrmJsonDocument(document, again) != ErrorType::Success) std::abort();
  return 0;
}
