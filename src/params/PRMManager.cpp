// Parameter store placeholder: reports that no parameter file was read.
#include "params/PRMManager.h"

#include <utility>

#include "core/LogMacros.h"
#include "core/Logger.h"

namespace tovik::lt {

PRMManager::PRMManager(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

common::LoggerHandle PRMManager::Log() const {
  return common::FetchLogger(logger_ ? logger_->GetPRMManLoggerName() : nullptr);
}

ErrorType PRMManager::GetHomeAngles(float out[2], const SmrSize& size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_read_) {
    const auto log = Log();
    BEAMHOST_LOG_ERROR(log, "PRM File has not been read");
    return ErrorType::PRMFileNotRead;
  }
  const auto index = static_cast<std::size_t>(size);
  if (index >= 3) return ErrorType::InvalidInputParameter;
  out[0] = birdbath_[index].azimuth;
  out[1] = birdbath_[index].elevation;
  return ErrorType::Success;
}

BirdbathPoint PRMManager::GetBirdbathPosition(int index) const {
  if (index < 0 || index >= 3) return BirdbathPoint{};
  return birdbath_[index];
}

float PRMManager::GetVirtualLevelAzOffset() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_read_ ? virtual_level_az_offset_ : 0.0f;
}

}  // namespace tovik::lt
