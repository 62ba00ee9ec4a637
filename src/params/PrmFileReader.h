// Reader of one accessory parameter file in JSON form (placeholder: reading only).
#pragma once

#include <memory>
#include <string>

#include "ErrorType.h"

namespace tovik::lt {

// PLACEHOLDER: only Read, which checks that the file opens and holds JSON; the accessory readers
// built on it and the write-back do not exist yet.
// Thread: one thread at a time per object.
class PrmFileReader {
 public:
  PrmFileReader();
  virtual ~PrmFileReader();

  PrmFileReader(const PrmFileReader&) = delete;
  PrmFileReader& operator=(const PrmFileReader&) = delete;

  // AccessoryPrmFileNotFound when the file cannot be opened, AccessoryPrmFileWrongFormat when its
  // content is not valid JSON, else Success (the path and document are kept).
  virtual ErrorType Read(const std::string& path);

 private:
  struct Document;
  std::string path_;
  std::unique_ptr<Document> document_;
};

}  // namespace tovik::lt
