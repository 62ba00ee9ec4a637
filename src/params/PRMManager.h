// Store of the tracker's parameter (PRM) file (placeholder: no reader is built yet).
#pragma once

#include <memory>
#include <mutex>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "core/LogMacros.h"

namespace tovik::lt {

class Logger;

// Azimuth, elevation and distance of one birdbath (home) position.
struct BirdbathPoint {
  float azimuth = 0.0f;
  float elevation = 0.0f;
  float distance = 0.0f;
};

// PLACEHOLDER: the store exists but no parameter file can be read into it yet, so it always
// reports that no file was read, and its values stay at zero.
// Thread: any; the getters that take the lock say so.
class PRMManager {
 public:
  explicit PRMManager(std::shared_ptr<Logger> logger);

  PRMManager(const PRMManager&) = delete;
  PRMManager& operator=(const PRMManager&) = delete;

  // out[0] azimuth, out[1] elevation of the birdbath of `size`, under the lock. PRMFileNotRead
  // (logged "PRM File has not been read") when no file was read; `out` is then untouched.
  ErrorType GetHomeAngles(float out[2], const SmrSize& size);
  // The held position of birdbath `index` (0 to 2), without lock or read check.
  BirdbathPoint GetBirdbathPosition(int index) const;
  // Virtual-level azimuth offset in degrees, under the lock; 0 when no file was read.
  float GetVirtualLevelAzOffset();
  bool IsFileRead() const { return file_read_; }

 private:
  // The manager's own logger, looked up for one operation.
  common::LoggerHandle Log() const;

  bool file_read_ = false;
  BirdbathPoint birdbath_[3];
  float virtual_level_az_offset_ = 0.0f;
  std::mutex mutex_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace tovik::lt
