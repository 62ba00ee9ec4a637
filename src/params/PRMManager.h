// Store of the tracker's parameter (PRM) file: the members the task engine and the sampler use.
#pragma once

#include <cstdint>
#include <memory>

#include "DeviceTypes.h"
#include "ErrorType.h"

namespace tovik::lt {

class Logger;

// Azimuth, elevation (degrees) and distance (millimetres) of one birdbath (SMR home) position.
struct BirdbathPoint {
  float az = 0.0F;
  float el = 0.0F;
  float distance = 0.0F;
};

// Holds one tracker parameter file in memory and serves its values.
//
// Not built yet: the readers of the text and JSON forms come with the parameter-file work, so no
// file can be loaded: LoadPRMFile reports PRMFileNotRead and the getters give the values of a
// store that read nothing.
//
// Thread: the getters may be called from any thread.
class PRMManager {
 public:
  explicit PRMManager(std::shared_ptr<Logger> logger);
  ~PRMManager();

  PRMManager(const PRMManager&) = delete;
  PRMManager& operator=(const PRMManager&) = delete;

  // Reads the file at `path` (JSON form when json is set). Results: Success, PRMFileNotRead.
  // Not built yet: always PRMFileNotRead.
  ErrorType LoadPRMFile(const char* path, std::uint16_t model_number, bool json);

  // angles[0] = azimuth, angles[1] = elevation of the birdbath position of the SMR size.
  // Results: Success; PRMFileNotRead (logged "PRM File has not been read") when no file was read,
  // the outputs then untouched.
  ErrorType GetHomeAngles(float angles[2], const SmrSize& smr_size);

  // Birdbath position of index 0 to 2 as held (zeros when no file was read or the index is out of
  // range).
  BirdbathPoint GetBirdbathPosition(int index) const;

  // Virtual-level azimuth offset in degrees; 0 when no file was read.
  float GetVirtualLevelAzOffset();

  // PSD intensity above which an SMR sits in the birdbath; 0 when no file was read.
  float GetIntensityThreshold() const;

 private:
  std::shared_ptr<Logger> logger_;
  bool is_file_read_ = false;
  BirdbathPoint birdbath_[3];
  float virtual_level_az_offset_ = 0.0F;
  float intensity_threshold_ = 0.0F;
};

}  // namespace tovik::lt
