// Tracker parameter store: loading, installing a read set of values, the getters and Drel values.
#include "params/PRMManager.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/LogMacros.h"
#include "core/Logger.h"

namespace tovik::lt {

namespace {

// Shared log texts of the getters: `kNotRead` for calls before the read, `kBadPointer` for null
// outputs.
constexpr const char* kNotRead = "PRM File has not been read";
constexpr const char* kBadPointer = "Parameter pointer not correctly set";

// Each double is narrowed to float, so precision beyond float's roughly seven digits is lost.
BirdbathPoint Narrow(const PrmBirdbath& b) {
  return BirdbathPoint{static_cast<float>(b.azimuth), static_cast<float>(b.elevation),
                       static_cast<float>(b.distance)};
}

// Widens each float row to a double pair (index, error) in row order; an empty table gives an
// empty list.
std::vector<std::pair<double, double>> Widen(const std::vector<PrmEncoderRow>& rows) {
  std::vector<std::pair<double, double>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.emplace_back(row.index, row.error);
  return out;
}

}  // namespace

// `logger` may be null; Log then asks for a logger with a null name.
PRMManager::PRMManager(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

PRMManager::~PRMManager() = default;

std::shared_ptr<spdlog::logger> PRMManager::Log() const {
  return common::FetchLogger(logger_ ? logger_->GetPRMManLoggerName() : nullptr);
}

// `model_number` matters only for the text form and is ignored for JSON.
ErrorType PRMManager::LoadPRMFile(const char* path, std::uint16_t model_number, bool json) {
  return json ? ReadPRMJson(path) : ReadPRMFile(path, model_number);
}

// All five fields change under one lock, so a getter copies either the old set or the new one,
// never a mix. The flag is stored after the lock is released, with release order paired with
// IsFileRead's acquire. A guarded getter that sees true therefore finds the installed values when
// it takes the lock.
void PRMManager::InstallValues(PrmValues values, std::string path, PrmFileForm form,
                               std::shared_ptr<const nlohmann::json> json_document,
                               std::shared_ptr<const std::string> json_text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    values_ = std::move(values);
    path_ = std::move(path);
    form_ = form;
    json_document_ = std::move(json_document);
    json_text_ = std::move(json_text);
  }
  file_read_.store(true, std::memory_order_release);
}

std::string PRMManager::GetLoadedPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

PrmFileForm PRMManager::GetLoadedForm() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return form_;
}

// The copy is taken under the lock, so a later SetDrelParameters does not change what the caller
// holds.
PrmValues PRMManager::CopyValues() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

// --- Guarded getters: read check first (without the lock), then the copy under the lock ---

template <typename Fill>
ErrorType PRMManager::FillOutputs(bool guarded, bool outputs_set, const char* message, Fill fill) {
  // The read check runs before the pointer check, so null outputs before the read give
  // PRMFileNotRead, not InvalidInputParameter. Logging happens before the lock is taken.
  if (guarded && !IsFileRead()) {
    const auto log = Log();
    BEAMHOST_LOG_ERROR(log, kNotRead);
    return ErrorType::PRMFileNotRead;
  }
  if (!outputs_set) {
    const auto log = Log();
    BEAMHOST_LOG_ERROR(log, message);
    return ErrorType::InvalidInputParameter;
  }
  // The lock covers only the copy, so `fill` must not call a member that takes `mutex_`.
  std::lock_guard<std::mutex> lock(mutex_);
  fill();
  return ErrorType::Success;
}

// The factors array has 24 entries, so 24 floats are written and `*count` is 24.
ErrorType PRMManager::GetCalibrationFactors(float out[24], int* count) {
  return FillOutputs(true, out != nullptr && count != nullptr, kBadPointer, [&] {
    std::copy(values_.calibration_factors.begin(), values_.calibration_factors.end(), out);
    *count = static_cast<int>(values_.calibration_factors.size());
  });
}

// Elevation comes first, then azimuth: the reverse of the record's field order.
ErrorType PRMManager::GetHomeAngleOffset(float out[2]) {
  return FillOutputs(true, out != nullptr, kBadPointer, [&] {
    out[0] = values_.home_el_offset;
    out[1] = values_.home_az_offset;
  });
}

// This getter does its own checks rather than using FillOutputs. A null `out` and an out-of-range
// size are tested together under the lock, so both log the SMR size message; for example, size 3
// against the 3 birdbaths gives 14.
ErrorType PRMManager::GetHomeAngles(float out[2], const SmrSize& size) {
  const auto log = Log();
  if (!IsFileRead()) {
    BEAMHOST_LOG_ERROR(log, kNotRead);
    return ErrorType::PRMFileNotRead;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto index = static_cast<std::size_t>(size);
  if (out == nullptr || index >= values_.birdbath.size()) {
    BEAMHOST_LOG_ERROR(log, "SMR size {} has no birdbath position", index);
    return ErrorType::InvalidInputParameter;
  }
  out[0] = static_cast<float>(values_.birdbath[index].azimuth);
  out[1] = static_cast<float>(values_.birdbath[index].elevation);
  return ErrorType::Success;
}

// Copies `raw.size()` readings and `angles.size()` angles, so each buffer needs room for its
// list's length; with no table nothing is written, though Success is returned.
ErrorType PRMManager::GetLevelXParam(float* raw, float* angles) {
  return FillOutputs(true, raw != nullptr && angles != nullptr,
                     "Pointer parameter is a nullptr. Must be allocated.", [&] {
                       std::copy(values_.level_x.raw.begin(), values_.level_x.raw.end(), raw);
                       std::copy(values_.level_x.angles.begin(), values_.level_x.angles.end(),
                                 angles);
                     });
}

ErrorType PRMManager::GetPhotoFactors(float out[4]) {
  return FillOutputs(true, out != nullptr, kBadPointer, [&] {
    out[0] = values_.photo_factors[0];
    out[1] = values_.photo_factors[1];
    out[2] = values_.psd_scale_x;
    out[3] = values_.psd_scale_y;
  });
}

ErrorType PRMManager::GetDRELCompSlopeValues(bool* present, float* slope_c, float* slope_d) {
  return FillOutputs(true, present != nullptr && slope_c != nullptr && slope_d != nullptr,
                     kBadPointer, [&] {
                       *present = values_.drel_slope_present;
                       *slope_c = values_.slope_c;
                       *slope_d = values_.slope_d;
                     });
}

// --- Unguarded getters: initial values before the read, still copied under the lock ---

BirdbathPoint PRMManager::GetBirdbathPosition(int index) {
  // The index is checked before locking, and there is no read check, so zeros are returned before
  // the read.
  if (index < 0 || index > 2) {
    const auto log = Log();
    BEAMHOST_LOG_ERROR(log, "Birdbath position index {} is outside 0 to 2", index);
    return BirdbathPoint{};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return Narrow(values_.birdbath[static_cast<std::size_t>(index)]);
}

// An unguarded getter returns 0 quietly before the read; the value is read under the lock
// afterwards.
float PRMManager::GetVirtualLevelAzOffset() {
  if (!IsFileRead()) return 0.0f;
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.virtual_level_az_offset;
}

// Unguarded: before the read the table is empty, so an empty list is returned.
std::vector<std::pair<double, double>> PRMManager::GetAzEncoderCalibration() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Widen(values_.az_encoder);
}

std::vector<std::pair<double, double>> PRMManager::GetElEncoderCalibration() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Widen(values_.el_encoder);
}

unsigned PRMManager::GetLevelXTableSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<unsigned>(values_.level_x.Size());
}

float PRMManager::GetLevelXTableTail() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Size counts angles, so a table with tail values but no angles still gives 0.
  return values_.level_x.Size() == 0 ? 0.0f : values_.level_x.tail[2];
}

float PRMManager::GetInitialRTOffset() {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.initial_rt_offset;
}

// The pair is reversed: first is element 1, second element 0.
std::pair<float, float> PRMManager::GetLinearCoefficients() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {values_.linear_coefficients[1], values_.linear_coefficients[0]};
}

// Unguarded: before the read the four outputs are the initial zeros.
ErrorType PRMManager::GetUserCalibrationCoefficients(float out[4]) {
  return FillOutputs(false, out != nullptr, kBadPointer, [&] {
    out[0] = values_.linear_coefficients[0];
    out[1] = values_.linear_coefficients[1];
    out[2] = values_.user_coefficient_3;
    out[3] = values_.initial_rt_offset;
  });
}

float PRMManager::GetThermalRateBreakPoint() {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.thermal_rate_break_point;
}

float PRMManager::GetADMMaxWaitTime() {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.adm_max_wait_time;
}

float PRMManager::GetResetDistance() {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.reset_distance;
}

// Interleaves the arrays: out = temp 0, comp 0, temp 1, comp 1, temp 2, comp 2.
ErrorType PRMManager::GetBBCaliParam(float out[6]) {
  return FillOutputs(false, out != nullptr, kBadPointer, [&] {
    for (std::size_t i = 0; i < 3; ++i) {
      out[2 * i] = values_.bb_calibration_temp[i];
      out[2 * i + 1] = values_.bb_calibration_thermal_comp[i];
    }
  });
}

// Copies three temperatures and three coefficients; no read check.
ErrorType PRMManager::GetBBCalibrationThermalCompParameters(float temperatures[3],
                                                            float coefficients[3]) {
  return FillOutputs(false, temperatures != nullptr && coefficients != nullptr, kBadPointer, [&] {
    std::copy(values_.body_temperatures.begin(), values_.body_temperatures.end(), temperatures);
    std::copy(values_.body_coefficients.begin(), values_.body_coefficients.end(), coefficients);
  });
}

bool PRMManager::HasThermalSection() {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.thermal_section;
}

float PRMManager::GetThermalWarmupThreshold() {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.thermal_warmup_threshold;
}

std::pair<float, float> PRMManager::GetTemperatureConversionFactor() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {values_.temperature_conversion_factor[0], values_.temperature_conversion_factor[1]};
}

std::pair<float, float> PRMManager::GetThermalCompValue() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {values_.thermal_comp_value[0], values_.thermal_comp_value[1]};
}

// All 8 optical reference values are copied; only a null pointer is refused.
ErrorType PRMManager::GetOpticalRefParameters(float out[8]) {
  return FillOutputs(
      false, out != nullptr, "Pointer parameter is an incorrect size. Must be size 8.",
      [&] { std::copy(values_.optical_reference.begin(), values_.optical_reference.end(), out); });
}

float PRMManager::GetIntensityThreshold() {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.intensity_threshold;
}

// --- Volumetric-check values ---

ErrorType PRMManager::SetDrelParameters(const DrelParameters& parameters) {
  // Takes the lock but checks neither the read flag nor `drel_slope_present`. It may run before
  // the read, and a later InstallValues overwrites these values. Only the listed factors and the
  // two slopes change.
  std::lock_guard<std::mutex> lock(mutex_);
  auto& factors = values_.calibration_factors;
  factors[2] = parameters.tv_distance;
  factors[3] = parameters.squareness;
  factors[4] = parameters.t_offset;
  factors[5] = parameters.z_offset;
  factors[6] = parameters.t_deviation;
  factors[23] = parameters.z_deviation;
  values_.slope_c = parameters.slope_c;
  values_.slope_d = parameters.slope_d;
  return ErrorType::Success;
}

}  // namespace tovik::lt
