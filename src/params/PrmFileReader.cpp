// Accessory parameter file reader: reads and writes the JSON document.
#include "params/PrmFileReader.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tovik::lt {

namespace {

// Deeper documents are no accessory file; refusing them keeps recursive conversions small.
constexpr int kMaxDepth = 32;

bool TooDeep(const nlohmann::json& document) {
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&document, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxDepth) return true;
    for (const auto& child : *value) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

}  // namespace

PrmFileReader::PrmFileReader() : document_(std::make_unique<nlohmann::json>()) {}
PrmFileReader::~PrmFileReader() = default;

const nlohmann::json& PrmFileReader::Document() const { return *document_; }

ErrorType PrmFileReader::ReadContent(std::string_view content) {
  if (content.size() > kMaxFileSize) return ErrorType::AccessoryPrmFileWrongFormat;
  nlohmann::json document = nlohmann::json::parse(content.begin(), content.end(), nullptr, false);
  if (document.is_discarded()) {
    // Text after the first complete value is not read: the stream form stops after it.
    std::istringstream stream{std::string(content)};
    try {
      stream >> document;
    } catch (const std::exception&) {
      return ErrorType::AccessoryPrmFileWrongFormat;
    }
  }
  if (TooDeep(document)) return ErrorType::AccessoryPrmFileWrongFormat;
  *document_ = std::move(document);
  return ErrorType::Success;
}

ErrorType PrmFileReader::Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return ErrorType::AccessoryPrmFileNotFound;
  std::ostringstream content;
  content << file.rdbuf();
  const ErrorType result = ReadContent(content.str());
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
