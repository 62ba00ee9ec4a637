// Fuzz target: the JSON parameter files. The first byte picks the reader (by its value modulo 3):
// the tracker's PRM JSON file, the six-DoF sensor file "Tg<serial>.prm" or the probe file
// "<serial>-Lumo.prm"; the rest is the file. A PRM JSON file read without error must be written
// back and read again to the same result.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "params/KoraPrmFileReader.h"
#include "params/PRMManager.h"
#include "params/ProbePrmFileReader.h"

using tovik::lt::ErrorType;
using tovik::lt::KoraPrmFileReader;
using tovik::lt::KoraPrmParameters;
using tovik::lt::PRMManager;
using tovik::lt::PrmValues;
using tovik::lt::ProbePrmFileReader;
using tovik::lt::ProbePrmParameters;

namespace {

// The serial number the seed files carry.
constexpr std::int32_t kSerial = 1234;

void TrackerFile(std::string_view content) {
  PrmValues values;
  if (PRMManager::ParsePrmJson(content, values) != ErrorType::Success) return;
  const nlohmann::json kept = nlohmann::json::parse(content, nullptr, false);
  nlohmann::json document;
  if (PRMManager::BuildPrmJson(values, &kept, document) != ErrorType::Success) std::abort();
  PrmValues again;
  if (PRMManager::ParsePrmJson(document.dump(), again) != ErrorType::Success) std::abort();
  nlohmann::json twice;
  if (PRMManager::BuildPrmJson(again, &document, twice) != ErrorType::Success) std::abort();
  if (twice != document) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: TrackerFile(content); break;
    case 1: {
      KoraPrmParameters kora;
      (void)KoraPrmFileReader::ParseKoraPrm(content, kSerial, kora);
      break;
    }
    default: {
      ProbePrmParameters probe;
      (void)ProbePrmFileReader::ParseProbePrm(content, kSerial, probe);
      break;
    }
  }
  return 0;
}
