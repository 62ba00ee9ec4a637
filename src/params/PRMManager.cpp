// Store of the tracker's parameter file (the readers are not built yet).
#include "params/PRMManager.h"

#include <utility>

#include "core/LogMacros.h"
#include "core/Logger.h"

namespace tovik::lt {

namespace {

common::LoggerHandle Log(const std::shared_ptr<Logger>& logger) {
  return logger ? common::FetchLogger(logger->GetPRMManLoggerName()) : nullptr;
}

}  // namespace

PRMManager::PRMManager(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

PRMManager::~PRMManager() = default;

ErrorType PRMManager::LoadPRMFile(const char* path, std::uint16_t /*model_number*/, bool json) {
  // Not built yet: neither reader exists, so nothing can be loaded.
  BEAMHOST_LOG_ERROR(Log(logger_), "Reading of {} PRM file {} is not available",
                     json ? "JSON" : "text", path != nullptr ? path : "");
  return ErrorType::PRMFileNotRead;
}

ErrorType PRMManager::GetHomeAngles(float angles[2], const SmrSize& smr_size) {
  const auto index = static_cast<std::size_t>(smr_size);
  if (!is_file_read_ || angles == nullptr || index >= 3) {
    BEAMHOST_LOG_ERROR(Log(logger_), "PRM File has not been read");
    return ErrorType::PRMFileNotRead;
  }
  angles[0] = birdbath_[index].az;
  angles[1] = birdbath_[index].el;
  return ErrorType::Success;
}

BirdbathPoint PRMManager::GetBirdbathPosition(int index) const {
  if (index < 0 || index >= 3) return BirdbathPoint{};
  return birdbath_[index];
}

float PRMManager::GetVirtualLevelAzOffset() { return is_file_read_ ? virtual_level_az_offset_ : 0.0F; }

float PRMManager::GetIntensityThreshold() const { return intensity_threshold_; }

}  // namespace tovik::lt
