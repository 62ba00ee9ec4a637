// Reader of one accessory parameter file in JSON form, the base of the accessory readers.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "ErrorType.h"

namespace tovik::lt {

// Reads an accessory's JSON parameter file into a document that the derived readers turn into
// their record. Results: AccessoryPrmFileNotFound (37) when the file cannot be opened,
// AccessoryPrmFileWrongFormat (36) when it is not JSON (an empty file included; text after the
// first complete value is not read), else Success. Nothing is logged: callers log the code.
// Thread: one thread at a time per object.
class PrmFileReader {
 public:
  PrmFileReader();
  virtual ~PrmFileReader();

  PrmFileReader(const PrmFileReader&) = delete;
  PrmFileReader& operator=(const PrmFileReader&) = delete;

  // Parses the file into the document; the path is kept on success only.
  virtual ErrorType Read(const std::string& path);
  // Parses `content` (a whole file) into the document, as Read does after opening the file.
  ErrorType ReadContent(std::string_view content);
  // Writes the document pretty-printed (2 blanks) followed by an end of line. 37 when the file
  // cannot be opened.
  virtual ErrorType Write(const std::string& path);

  // The path of the last successful Read (empty before).
  const std::string& GetPath() const { return path_; }

  // Accessory files are small; a larger file is refused (36) before parsing, and Read takes at
  // most this many bytes plus one from the file to know it.
  static constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;
  // Deepest nesting of an accessory document (the root at depth 0); a deeper one is refused (36)
  // while parsing, at its first array or object past this depth.
  static constexpr std::size_t kMaxJsonDepth = 32;
  // Longest text of one number (sign, digits, point and exponent); a longer one is refused (36)
  // at its character past the bound, before it is converted. Accessory numbers are a few dozen
  // characters, and no double needs more than this to be written exactly.
  static constexpr std::size_t kMaxJsonNumberLength = 1100;

 protected:
  const nlohmann::json& Document() const;
  // Fills a fresh record from the document with `take` (false: not a sound record). A record that
  // fails, throws, or is another accessory's (its serial_number is not `serial`) leaves `out` as
  // it was and gives 36; else Success.
  template <typename Record, typename Take>
  ErrorType LoadRecord(std::int32_t serial, Take take, Record& out) const {
    Record fresh;
    try {
      if (!take(Document(), fresh)) return ErrorType::AccessoryPrmFileWrongFormat;
    } catch (const std::exception&) {
      return ErrorType::AccessoryPrmFileWrongFormat;
    }
    if (fresh.serial_number != serial) return ErrorType::AccessoryPrmFileWrongFormat;
    out = std::move(fresh);
    return ErrorType::Success;
  }

 private:
  std::string path_;
  std::unique_ptr<nlohmann::json> document_;
};

}  // namespace tovik::lt
