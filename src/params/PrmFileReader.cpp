// Accessory parameter file reader: reads and writes the JSON document.
#include "params/PrmFileReader.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "params/BoundedJsonParser.h"

namespace tovik::lt {

PrmFileReader::PrmFileReader() : document_(std::make_unique<nlohmann::json>()) {}
PrmFileReader::~PrmFileReader() = default;

const nlohmann::json& PrmFileReader::Document() const { return *document_; }

ErrorType PrmFileReader::ReadContent(std::string_view content) {
  if (content.size() > kMaxFileSize) return ErrorType::AccessoryPrmFileWrongFormat;
  nlohmann::json document;
  JsonBounds bounds;
  bounds.max_depth = kMaxJsonDepth;
  bounds.max_number_length = kMaxJsonNumberLength;
  try {
    if (!BoundedJsonParser::Parse(content, bounds, document))
      return ErrorType::AccessoryPrmFileWrongFormat;
  } catch (const std::exception&) {
    // Only allocation can throw: a document that cannot be held is no accessory file.
    return ErrorType::AccessoryPrmFileWrongFormat;
  }
  *document_ = std::move(document);
  return ErrorType::Success;
}

ErrorType PrmFileReader::Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return ErrorType::AccessoryPrmFileNotFound;
  // One byte past the cap is enough to know a file is too large, whatever it is (a huge file, a
  // pipe or a device that never ends).
  std::string content;
  std::string chunk(64 * 1024, '\0');
  while (content.size() <= kMaxFileSize && file) {
    const std::size_t want = std::min(chunk.size(), kMaxFileSize + 1 - content.size());
    file.read(chunk.data(), static_cast<std::streamsize>(want));
    content.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
  }
  const ErrorType result = ReadContent(content);
  if (result == ErrorType::Success) path_ = path;
  return result;
}

ErrorType PrmFileReader::Write(const std::string& path) {
  std::ofstream file(path, std::ios::trunc);
  if (!file.is_open()) return ErrorType::AccessoryPrmFileNotFound;
  file << document_->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  return ErrorType::Success;
}

}  // namespace tovik::lt
