// Accessory parameter file reader: opens the file and parses it as JSON.
#include "params/PrmFileReader.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace tovik::lt {

struct PrmFileReader::Document {
  nlohmann::json json;
};

PrmFileReader::PrmFileReader() = default;
PrmFileReader::~PrmFileReader() = default;

ErrorType PrmFileReader::Read(const std::string& path) {
  std::ifstream file(path);
  if (!file.is_open()) return ErrorType::AccessoryPrmFileNotFound;
  auto document = std::make_unique<Document>();
  // A malformed file is an expected input, so the parser reports instead of throwing.
  document->json = nlohmann::json::parse(file, nullptr, false);
  if (document->json.is_discarded()) return ErrorType::AccessoryPrmFileWrongFormat;
  path_ = path;
  document_ = std::move(document);
  return ErrorType::Success;
}

}  // namespace tovik::lt
