// DataSampler: services for the task engine and the measurement modes, and accessory set-up.
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "compensation/AngleCorrectionModel.h"
#include "core/AngleConversion.h"

#include "core/ConfigurationHandler.h"
#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "core/SilenceWatch.h"
#include "core/Statistics.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "link/KoraLEDControl.h"
#include "link/TrackerLEDControl.h"
#include "params/FTPManager.h"
#include "params/PRMManager.h"
#include "sampling/DataSampler.h"

namespace tovik::lt {

namespace {

// Model codes whose compensation holds the volumetric-check parameters.
bool HasDrelParameters(std::uint16_t model_code) {
  // True for code 40 and for every multiple of ten from 60 to 100, so 60, 70, 80, 90 and 100
  // qualify, while 75 or 110 do not.
  return model_code == 40 || (model_code >= 60 && model_code <= 100 && model_code % 10 == 0);
}

}  // namespace

// --- Sample services ---

bool DataSampler::GetNextSample(CompensatedData& sample) {
  // False when no compensated sample arrives within kServicePopTimeoutMs.
  return compensated_data_buffer_.Pop(sample, kServicePopTimeoutMs);
}

ErrorType DataSampler::GetWeatherStationData(WeatherStationInfo& weather) {
  CompensatedData sample;
  // The weather fields are written only when a sample arrives in time; the result is Success
  // either way, so the caller cannot tell from it whether weather changed.
  if (compensated_data_buffer_.Pop(sample, kServicePopTimeoutMs)) {
    weather.temperature = sample.weather.temperature;
    weather.pressure = sample.weather.pressure;
    weather.humidity = sample.weather.humidity;
  }
  return ErrorType::Success;
}

bool DataSampler::IsSmrAtHomePosition() {
  CompensatedData sample;
  if (!compensated_data_buffer_.Pop(sample, kServicePopTimeoutMs)) return false;
  // The intensity from the ttl block is preferred whenever that block is available; otherwise the
  // tracker's own PSD intensity is compared.
  const std::uint16_t intensity =
      sample.ttl_available ? sample.ttl.psd_intensity : sample.tracker.psd_intensity;
  std::lock_guard<std::mutex> lock(connection_objects_mutex_);
  // Without the parameter file there is no threshold: no SMR is taken to be at home.
  if (!prm_manager_) return false;
  // The comparison is strict: an intensity exactly equal to the threshold does not count as home.
  return static_cast<float>(intensity) > prm_manager_->GetIntensityThreshold();
}

bool DataSampler::IsKoraTrackingAffected() {
  CompensatedData sample;
  {
    // The snapshot is copied under its mutex so that all fields tested below come from one sample,
    // and the sample buffer is left untouched.
    std::lock_guard<std::mutex> lock(latest_compensated_data_mutex_);
    sample = latest_compensated_data_;
  }
  if (sample.accessory != AccessoryKind::KORA) return false;
  // A KORA PSD intensity above 30000 counts as affected whatever the tracker's state is.
  if (sample.kora.psd_intensity > 30000) return true;
  // Otherwise tracking is affected only while the sensor is tracking and the tracker has left
  // Track mode or the ttl ADM distance is below 200.
  return sample.kora.operation_mode == TrackerOpMode::Tracking &&
         (sample.tracker.operation_mode != TrackerOperationMode::Track ||
          sample.ttl.adm_distance < 200.0f);
}

// --- Services that need the model's compensation and the parameter file ---

namespace {

// Spread passed to common::FilterOutliers when it filters the collected ADM values.
constexpr double kRtOffsetFilterFactor = 2.0;
// Samples whose ADM laser intensity is below this are not collected; they count toward the
// low-intensity limit instead.
constexpr float kMinAdmIntensity = 0.15F;
// Largest standard deviation of the filtered ADM values that CalculateRTOffset accepts.
constexpr double kMaxRtOffsetSigma = 0.5;
// Number of values dropped from each end of the collection; both collection sizes (500 and 1500)
// leave at least 460 values.
constexpr int kRtOffsetTrim = 20;

// Sizes 0 to 2 are accepted because the size is used as an index into three-entry calibration
// arrays and into the pairs v[0..5].
bool IsValidSmrSize(SmrSize size) { return static_cast<unsigned>(size) <= 2U; }

}  // namespace

// Sets the tracker's interferometer start distance from the birdbath position, the reset distance
// and a thermal term, then resets the laser distance.
ErrorType DataSampler::IfmReset(SmrSize smr_size) {
  const auto log = Log();
  if (!IsValidSmrSize(smr_size)) return ErrorType::InvalidInputParameter;
  {
    std::lock_guard<std::mutex> lock(connection_objects_mutex_);
    // Early check so that a missing parameter file fails at once instead of after the sample wait.
    if (!prm_manager_) return ErrorType::PRMFileNotRead;
  }
  // 1. A sample with a valid distance, waited for at most kIfmResetWait.
  CompensatedData sample;
  // Counts consecutive empty pops only; each arriving sample, valid or not, sets it back to zero.
  int misses = 0;
  const auto deadline = std::chrono::steady_clock::now() + kIfmResetWait;
  for (;;) {
    if (compensated_data_buffer_.Pop(sample, kServicePopTimeoutMs)) {
      misses = 0;
      // Samples whose distance is marked invalid are skipped, and the wait goes on until the
      // deadline.
      if (!sample.tracker.distance_not_valid) break;
    } else if (++misses >= 10) {
      return ErrorType::DataNotUpdating;
    }
    // The overall deadline also bounds a stream that keeps delivering samples with invalid
    // distances.
    if (std::chrono::steady_clock::now() >= deadline) return ErrorType::DataNotUpdating;
  }

  // The lock was released during the wait, so the parameter file is checked again; it stays locked
  // through both tracker commands.
  std::lock_guard<std::mutex> lock(connection_objects_mutex_);
  if (!prm_manager_) return ErrorType::PRMFileNotRead;
  PRMManager& prm = *prm_manager_;
  // Index into the calibration tables; IsValidSmrSize has already limited it to 0 to 2.
  const int s = static_cast<int>(smr_size);
  // 2. Thermal term of the birdbath.
  float thermal = 0.0F;
  // With a thermal section the term uses the tracker body temperature, for example (22 - 20) *
  // 0.01 = 0.02.
  if (prm.HasThermalSection()) {
    float temperatures[3] = {};
    float coefficients[3] = {};
    prm.GetBBCalibrationThermalCompParameters(temperatures, coefficients);
    thermal = (sample.tracker.body_temperature - temperatures[s]) * coefficients[s];
  } else {
    float v[6] = {};
    prm.GetBBCaliParam(v);
    // Without a thermal section, v holds a reference temperature and a coefficient for each size,
    // so size 1 reads v[2] and v[3] and uses the weather temperature.
    thermal = (sample.weather.temperature - v[2 * s]) * v[2 * s + 1];
  }
  // 3. The distance the interferometer starts from.
  const float distance = prm.GetBirdbathPosition(s).distance + prm.GetResetDistance() + thermal;
  // 4, 5. The two tracker commands.
  ErrorType result = communication_legacy_
                         ? communication_legacy_->SetTckInitTrackDistance(distance)
                         : ErrorType::DeviceNotConnected;
  // The init distance must be accepted before the reset is sent; on failure neither the reset nor
  // the reference below is applied.
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Failed to set init track distance. Error: {}", result);
    return result;
  }
  // communication_legacy_ is non-null here, because a null link returned DeviceNotConnected above.
  result = communication_legacy_->TckResetLaserDistance();
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Failed to reset laser distance. Error: {}", result);
    return result;
  }
  // 6. Model 40 measures from this reference; the Marl2 family has no interferometer reference.
  if (veyra_compensation_) veyra_compensation_->SetIfmReference(distance, sample.weather);
  BEAMHOST_LOG_TRACE(log, "Ifm reset is successful");
  return ErrorType::Success;
}

// Collects ADM distances while tracking, filters them and derives a new ADM Rt offset for the
// given compensation; callers hold connection_objects_mutex_ and have checked that prm_manager_ is
// set.
template <typename Compensation>
ErrorType DataSampler::CalculateRTOffset(Compensation& compensation, bool plus, SmrSize smr_size,
                                         float smr_adm_offset) {
  const auto log = Log();
  // The plus variant collects 1500 values within 3000 ms and tolerates 375 low-intensity samples;
  // the other collects 500 within 1000 ms and tolerates 125.
  const auto limit = std::chrono::milliseconds(plus ? 3000 : 1000);
  const int low_intensity_limit = plus ? 375 : 125;
  const std::size_t wanted = plus ? 1500 : 500;
  PRMManager& prm = *prm_manager_;

  // 1. The collection runs against the file's initial offset and no SMR offset.
  const float remembered = compensation.GetAdmRtOffset();
  float user[4] = {};
  prm.GetUserCalibrationCoefficients(user);
  compensation.SetAdmRtOffset(user[3]);
  compensation.SetTrackerSmrAdmOffset(0.0F);
  // Restores the remembered Rt offset and passes the error through.
  auto fail = [&](ErrorType error) {
    compensation.SetAdmRtOffset(remembered);
    return error;
  };

  // 2. Collection.
  std::vector<float> values;
  values.reserve(wanted);
  int low_intensity = 0;
  CompensatedData sample;
  CompensatedData last;
  const auto start = std::chrono::steady_clock::now();
  // The time limit is checked after every pop, so it also ends collections stalled by skipped
  // samples.
  while (values.size() < wanted) {
    const bool got = compensated_data_buffer_.Pop(sample, kServicePopTimeoutMs);
    if (std::chrono::steady_clock::now() - start > limit) {
      BEAMHOST_LOG_ERROR(log, "Timedout in collecting ADM data");
      return fail(ErrorType::TaskOperationTimeout);
    }
    // A timed-out pop only loops again; the limit check above ends the collection.
    if (!got) continue;
    last = sample;
    if (sample.tracker.operation_mode != TrackerOperationMode::Track) continue;
    // In the plus variant, an active optical reference discards everything gathered so far and the
    // collection restarts.
    if (plus && sample.tracker.optical_reference_active) {
      values.clear();
      continue;
    }
    // The plus variant prefers the ttl ADM distance whenever ttl data are present.
    const float value =
        (plus && sample.ttl_available) ? sample.ttl.adm_distance : sample.tracker.adm_distance;
    // Low-intensity samples are counted across the whole run, not consecutively.
    if (sample.tracker.adm_laser_intensity >= kMinAdmIntensity) {
      values.push_back(value);
    } else if (++low_intensity > low_intensity_limit) {
      BEAMHOST_LOG_ERROR(log, "ADM intensity of collected points are too low");
      return fail(ErrorType::AdmLowIntensity);
    }
  }

  // 3. Trim, filter, spread.
  const float* begin = values.data() + kRtOffsetTrim;
  // With 500 values, the trimmed range is indices 20 to 479, which leaves 460 values.
  const float* end = values.data() + values.size() - kRtOffsetTrim;
  std::vector<float> kept;
  double factor = kRtOffsetFilterFactor;
  // factor is passed by non-const reference and is a local copy, so the constant itself is never
  // changed.
  common::FilterOutliers(begin, end, factor, kept);
  // All values equal: the filter keeps none, yet they are the steadiest data there can be.
  if (kept.empty()) kept.assign(begin, end);
  double sigma = 0.0;
  common::StandardDeviation(kept.data(), kept.data() + kept.size(), sigma);
  // A spread above 0.5 is reported as HomingFailure, and the earlier Rt offset is restored.
  if (sigma > kMaxRtOffsetSigma) {
    BEAMHOST_LOG_ERROR(log, "Standard deviation of the ADM data is too high: {}", sigma);
    return fail(ErrorType::HomingFailure);
  }
  // 4. Mean.
  double mean = 0.0;
  common::Mean(kept.data(), kept.data() + kept.size(), mean);

  float offset = 0.0F;
  // Plus: offset = mean - SMR offset - (birdbath distance + reset + thermal) -
  // factors[2]·cos(elevation); for example 5000 - 0.5 - (4000 + 900 + 0.2) - 1·cos 60° = 98.8.
  if (plus) {
    // 5 to 7. The birdbath's distance, reset distance and thermal term, and the cosine term.
    const int s = static_cast<int>(smr_size);
    // spare4, when positive, overrides the weather temperature in the thermal term.
    const float temperature =
        last.weather.spare4 > 0.0F ? last.weather.spare4 : last.weather.temperature;
    float v[6] = {};
    prm.GetBBCaliParam(v);
    // Same thermal table as in IfmReset's fallback, but taken from the last sample collected,
    // whatever its mode.
    const float thermal = (temperature - v[2 * s]) * v[2 * s + 1];
    const BirdbathPoint birdbath = prm.GetBirdbathPosition(s);
    const float reset = prm.GetResetDistance();
    float factors[24] = {};
    int count = 0;
    prm.GetCalibrationFactors(factors, &count);
    // Computed in double and narrowed once to float at the end.
    offset = static_cast<float>(
        mean - smr_adm_offset - (birdbath.distance + reset + thermal) -
        factors[2] * std::cos(static_cast<double>(birdbath.elevation) * common::kDegreesToRadians));
  } else {
    // The other variant refers the mean to the tracker laser distance of the last sample popped.
    offset = static_cast<float>(mean - smr_adm_offset - last.tracker.laser_distance);
  }
  // 8. The new offsets.
  compensation.SetTrackerSmrAdmOffset(smr_adm_offset);
  // Written only on success, after the SMR offset, so the two offsets change together.
  compensation.SetAdmRtOffset(offset);
  BEAMHOST_LOG_TRACE(log, "Calculating RT offset is successful");
  return ErrorType::Success;
}

// Works on the Marl2 compensation with the plus collection; a missing compensation is reported as
// PRMFileNotRead.
ErrorType DataSampler::CalculateRTOffsetPlus(SmrSize smr_size, float smr_adm_offset) {
  if (!IsValidSmrSize(smr_size)) return ErrorType::InvalidInputParameter;
  std::lock_guard<std::mutex> lock(connection_objects_mutex_);
  if (!marl2_compensation_ || !prm_manager_) return ErrorType::PRMFileNotRead;
  return CalculateRTOffset(*marl2_compensation_, true, smr_size, smr_adm_offset);
}

// Works on the Veyra compensation with the shorter collection; the lock is held for the whole
// collection.
ErrorType DataSampler::CalculateRTOffsetPro(SmrSize smr_size, float smr_adm_offset) {
  if (!IsValidSmrSize(smr_size)) return ErrorType::InvalidInputParameter;
  std::lock_guard<std::mutex> lock(connection_objects_mutex_);
  if (!veyra_compensation_ || !prm_manager_) return ErrorType::PRMFileNotRead;
  const ErrorType result = CalculateRTOffset(*veyra_compensation_, false, smr_size, smr_adm_offset);
  // The pending interferometer reset is cleared only after a successful calculation.
  if (result == ErrorType::Success) veyra_compensation_->ClearIfmResetNeeded();
  return result;
}

// Converts angles to encoder values with the installed model's tables, then sends the move without
// holding the lock.
ErrorType DataSampler::ServoMoveTo(const float& azimuth, const float& elevation) {
  float az = 0.0F;
  float el = 0.0F;
  {
    std::lock_guard<std::mutex> lock(connection_objects_mutex_);
    // Every model other than Veyra is handled by the Marl2 tables.
    const bool veyra = model_code_.load() == static_cast<std::uint16_t>(DeviceModelNumber::Veyra);
    if (veyra && veyra_compensation_) {
      az = veyra_compensation_->AzimuthToEncoder(azimuth);
      el = veyra_compensation_->ElevationToEncoder(elevation);
    } else if (!veyra && marl2_compensation_) {
      az = marl2_compensation_->AzimuthToEncoder(azimuth);
      el = marl2_compensation_->ElevationToEncoder(elevation);
    } else {
      BEAMHOST_LOG_ERROR(Log(), "Encoder tables of the tracker's parameter file are not read");
      return ErrorType::PRMFileNotRead;
    }
  }
  // Checked after the conversion, so a missing link is reported only once the tables have been
  // found.
  if (!communication_legacy_) return ErrorType::DeviceNotConnected;
  return communication_legacy_->TckServoMoveTo(az, el);
}

// Converts angles with the six-degree-of-freedom sensor's tables and jogs it.
ErrorType DataSampler::KoraJogTo(const float& azimuth, const float& elevation) {
  float az = 0.0F;
  float el = 0.0F;
  {
    // A re-initialisation replaces the sensor's compensation only under this lock.
    std::lock_guard<std::mutex> lock(kora_mutex_);
    // Both the wired and the wireless KORA kinds are accepted.
    const AccessoryKind kind = current_accessory_.load();
    if (!kora_compensation_ || (kind != AccessoryKind::KORA && kind != AccessoryKind::WKORA)) {
      BEAMHOST_LOG_ERROR(Log(), "No six-degree-of-freedom sensor is set up");
      return ErrorType::Unsupported;
    }
    az = kora_compensation_->AzimuthToEncoder(azimuth);
    el = kora_compensation_->ElevationToEncoder(elevation);
  }
  if (!communication_legacy_) return ErrorType::DeviceNotConnected;
  return communication_legacy_->KoraJogTo(az, el);
}

// Returns identity when the model is not 40, 60, 70 or 80, or when the matching compensation is
// absent.
void DataSampler::GetVirtualLevelMatrix(float matrix[9]) const {
  // Indices 0, 4 and 8 are the diagonal of a row-major 3×3 matrix.
  for (int i = 0; i < 9; ++i) matrix[i] = (i % 4 == 0) ? 1.0f : 0.0f;
  const std::uint16_t model = model_code_.load();
  std::lock_guard<std::mutex> lock(connection_objects_mutex_);
  VirtualLevelMatrix m{};
  if (model == 40 && veyra_compensation_) {
    m = veyra_compensation_->GetVirtualLevelMatrix();
  } else if ((model == 60 || model == 70 || model == 80) && marl2_compensation_) {
    m = marl2_compensation_->GetVirtualLevelMatrix();
  } else {
    // The identity written above is what the caller receives.
    return;
  }
  for (int i = 0; i < 9; ++i) matrix[i] = m[static_cast<std::size_t>(i)];
}

// Any other model, or a missing compensation, ignores the matrix without reporting an error.
void DataSampler::SetVirtualLevelMatrix(const float matrix[9]) {
  VirtualLevelMatrix m{};
  for (int i = 0; i < 9; ++i) m[static_cast<std::size_t>(i)] = matrix[i];
  const std::uint16_t model = model_code_.load();
  std::lock_guard<std::mutex> lock(connection_objects_mutex_);
  if (model == 40 && veyra_compensation_) {
    veyra_compensation_->SetVirtualLevelMatrix(m);
  } else if ((model == 60 || model == 70 || model == 80) && marl2_compensation_) {
    marl2_compensation_->SetVirtualLevelMatrix(m);
  }
}

// Has an effect only when a Marl2 compensation is installed.
void DataSampler::EnableAdmDiagnosticDataDump(bool on) {
  std::lock_guard<std::mutex> lock(connection_objects_mutex_);
  if (marl2_compensation_) marl2_compensation_->EnableAdmDiagnosticDataDump(on);
}

// --- Link commands ---

ErrorType DataSampler::StartIndexSearch() {
  // On the protobuf link nothing is sent and Success is returned.
  if (use_protobuf_.load()) return ErrorType::Success;
  if (!communication_legacy_) return ErrorType::CommunicationFailed;
  return communication_legacy_->SetOperationMode(TrackerOperationMode::IndexSearch);
}

// Shared body of the four optical-reference commands: legacy_mode goes to the legacy link, and
// command is the protobuf member called on hardware_communication_.
ErrorType DataSampler::OpticalReference(std::uint32_t legacy_mode,
                                        ErrorType (HardwareCommunication::*command)()) {
  const std::uint16_t model_code = model_code_.load();
  // These trackers have no optical reference to switch.
  if (model_code == static_cast<std::uint16_t>(DeviceModelNumber::Veyra) ||
      (model_code == static_cast<std::uint16_t>(DeviceModelNumber::Quell) &&
       GetDeviceInformation().device_model == DeviceModel::VeyraPro)) {
    return ErrorType::Success;
  }
  // The member pointer is invoked on the hardware link object through .* dispatch.
  if (use_protobuf_.load()) return ((*hardware_communication_).*command)();
  if (!communication_legacy_) return ErrorType::CommunicationFailed;
  // Legacy modes used by the wrappers: 0 disable, 1 enable, 2 pause, 3 force.
  return communication_legacy_->SetOpticalReferenceMode(legacy_mode, 1);
}

ErrorType DataSampler::DisableOpticalReference() {
  return OpticalReference(0, &HardwareCommunication::DisableOpticalReference);
}

ErrorType DataSampler::EnableOpticalReference() {
  return OpticalReference(1, &HardwareCommunication::EnableOpticalReference);
}

ErrorType DataSampler::ForceOpticalReference() {
  return OpticalReference(3, &HardwareCommunication::ForceOpticalReference);
}

ErrorType DataSampler::PauseOpticalReference() {
  return OpticalReference(2, &HardwareCommunication::PauseOpticalReference);
}

// The protobuf link reads the parameters from the tracker; otherwise they come from the installed
// compensation and are converted for the host.
ErrorType DataSampler::GetDrelCalibrationParameters(DrelParameters& parameters) {
  if (use_protobuf_.load())
    return hardware_communication_->GetDrelCalibrationParameters(parameters);
  // Models outside HasDrelParameters are refused before any lock is taken.
  if (!HasDrelParameters(model_code_.load())) return ErrorType::Unsupported;
  DrelParameters model;
  {
    std::lock_guard<std::mutex> lock(connection_objects_mutex_);
    // InstallCompensation keeps at most one compensation installed, so only one branch can apply.
    if (veyra_compensation_) {
      veyra_compensation_->GetDrelParameters(model);
    } else if (marl2_compensation_) {
      marl2_compensation_->GetDrelParameters(model);
    } else {
      return ErrorType::PRMFileNotRead;
    }
  }
  // The conversion runs after the lock is released, on a local copy.
  parameters = DrelParametersFromModel(model);
  return ErrorType::Success;
}

ErrorType DataSampler::SetDrelCalibrationParameters(const DrelParameters& parameters) {
  if (use_protobuf_.load())
    return hardware_communication_->SetDrelCalibrationParameters(parameters);
  // The same model check as for reading, so the two calls accept the same set of models.
  if (!HasDrelParameters(model_code_.load())) return ErrorType::Unsupported;
  // The record as the volumetric check gives it becomes the model's form here, and only here.
  const DrelParameters model = DrelParametersToModel(parameters);
  std::lock_guard<std::mutex> lock(connection_objects_mutex_);
  if (veyra_compensation_) {
    veyra_compensation_->SetDrelParameters(model);
  } else if (marl2_compensation_) {
    marl2_compensation_->SetDrelParameters(model);
  } else {
    return ErrorType::PRMFileNotRead;
  }
  return ErrorType::Success;
}

// Writes the compensation's volumetric parameters into the parameter store and saves it as JSON,
// unless the protobuf link handles the write.
ErrorType DataSampler::WriteDrelParameters() {
  if (use_protobuf_.load()) return hardware_communication_->WriteCalibrationParameters();
  // The legacy link must be present and connected before the store is touched.
  if (!communication_legacy_ || !communication_legacy_->IsConnected()) {
    return ErrorType::DeviceNotConnected;
  }
  std::lock_guard<std::mutex> lock(connection_objects_mutex_);
  if (!prm_manager_) return ErrorType::PRMFileNotRead;
  // Only a parameter file read in its JSON form can be written back.
  if (!is_json_prm_) return ErrorType::Unsupported;
  // Store and file hold the compensation's form (rad, its signs), not the host's record.
  DrelParameters parameters;
  // Read straight from the compensation, with no conversion, because the store keeps the
  // compensation's form.
  if (veyra_compensation_) {
    veyra_compensation_->GetDrelParameters(parameters);
  } else if (marl2_compensation_) {
    marl2_compensation_->GetDrelParameters(parameters);
  }
  prm_manager_->SetDrelParameters(parameters);
  return prm_manager_->WritePRMJson();
}

// On the legacy link, switching on takes the LED away from the sampling thread and sets state 3;
// switching off hands the LED back.
ErrorType DataSampler::SetMeasurementIndication(bool on) {
  if (use_protobuf_.load()) return hardware_communication_->SetGreenLEDBlinking(on);
  // Under the sampling thread's LED lock: a sample tested before the switch cannot overwrite 3.
  std::lock_guard<std::mutex> lock(led_mutex_);
  if (!on) {
    // The sampling thread takes the LED over again with its next sample.
    auto_led_indication_.store(true);
    return ErrorType::Success;
  }
  // Cleared before the LED is set, so the sampling thread, once it holds the lock again, no longer
  // drives the LED.
  auto_led_indication_.store(false);
  if (!tracker_led_control_) return ErrorType::CommunicationFailed;
  // If the LED control is missing, automatic indication stays off and CommunicationFailed is
  // returned.
  return tracker_led_control_->SetLedState(3);
}

ErrorType DataSampler::ResetLaserDistance() {
  if (!communication_legacy_) return ErrorType::CommunicationFailed;
  return communication_legacy_->TckResetLaserDistance();
}

ErrorType DataSampler::SetInitTrackDistance(float distance) {
  if (!communication_legacy_) return ErrorType::CommunicationFailed;
  return communication_legacy_->SetTckInitTrackDistance(distance);
}

// Installing one kind of compensation drops the other; this is refused while sampling runs or
// while any sampling procedure is active.
ErrorType DataSampler::InstallCompensation(std::unique_ptr<Marl2SensorCompensation> compensation) {
  std::lock_guard<std::mutex> lock(connection_objects_mutex_);
  if (is_sampling_.load() || running_sampling_procs_.load() > 0) return ErrorType::OtherTaskOnGoing;
  veyra_compensation_.reset();
  marl2_compensation_ = std::move(compensation);
  return ErrorType::Success;
}

ErrorType DataSampler::InstallCompensation(std::unique_ptr<VeyraSensorCompensation> compensation) {
  std::lock_guard<std::mutex> lock(connection_objects_mutex_);
  if (is_sampling_.load() || running_sampling_procs_.load() > 0) return ErrorType::OtherTaskOnGoing;
  marl2_compensation_.reset();
  veyra_compensation_ = std::move(compensation);
  return ErrorType::Success;
}

void DataSampler::SetTrackerLed(std::uint8_t state) {
  if (tracker_led_control_) tracker_led_control_->SetLedState(state);
}

void DataSampler::SetKoraLeds(std::uint8_t first, std::uint8_t second) {
  if (kora_led_control_) kora_led_control_->SetLedStates(first, second);
}

// Sends a weather query and waits for any packet newer than the last one heard; stop can cut the
// wait short. The caller must make sure communication_legacy_ is set.
bool DataSampler::AskSilentTracker(const std::function<bool()>& stop) {
  common::SilenceWatch& silence = communication_legacy_->Silence();
  // Taken before the query is sent, so a reply arriving immediately still counts as newer.
  const std::int64_t heard = silence.LastHeard();
  communication_legacy_->GetWeatherStationData();
  // Any packet counts as the answer, the stream's as well as the query's own.
  const auto cut_short = [&stop] { return stop && stop(); };
  // Waits up to kReplyTimeout, polling every kAnswerPoll, and ends early once cut_short returns
  // true.
  if (silence.WaitForArrival(heard,
                             std::chrono::steady_clock::now() + CommunicationLegacy::kReplyTimeout,
                             kAnswerPoll, cut_short)) {
    return true;
  }
  // Shut-down: nothing is concluded from a wait cut short.
  if (cut_short()) return true;
  // The link is marked lost against the stamp taken before the query, and false is returned.
  silence.MarkLost(heard);
  BEAMHOST_LOG_ERROR(
      Log(), "The tracker sent nothing for {} ms and left a query unanswered",
      std::chrono::duration_cast<std::chrono::milliseconds>(silence.SilentFor()).count());
  return false;
}

// The protobuf link, or no legacy link at all, is never reported as lost.
bool DataSampler::IsTrackerLost() const {
  return !use_protobuf_.load() && communication_legacy_ &&
         communication_legacy_->Silence().IsLost();
}

// True unless the legacy link is already marked lost, or it has been silent past its limit and
// then fails to answer a query.
bool DataSampler::ProbeTracker() {
  if (use_protobuf_.load() || !communication_legacy_) return true;
  // A query in flight (the keep-alive thread's) is waited for: its verdict is as fresh as ours.
  std::lock_guard<std::mutex> lock(weather_request_mutex_);
  const common::SilenceWatch& silence = communication_legacy_->Silence();
  // A link already marked lost is not queried again.
  if (silence.IsLost()) return false;
  // A link heard within its silence limit needs no query.
  if (!silence.IsSilentPastLimit()) return true;
  // No stop predicate is given, so the wait can run for the full reply timeout while holding
  // weather_request_mutex_.
  return AskSilentTracker(nullptr);
}

// --- Accessories ---

void DataSampler::DropConnection() {
  // Sampling first: its compensation holds the parameter store released below.
  if (is_sampling_.load() || sampling_thread_.joinable()) StopSampling();
  // The link is closed only after sampling has stopped.
  if (communication_legacy_) communication_legacy_->Disconnect();
  {
    // is_json_prm_ is cleared together with the store, so WriteDrelParameters gets PRMFileNotRead
    // rather than writing with a stale format flag.
    std::lock_guard<std::mutex> lock(connection_objects_mutex_);
    prm_manager_.reset();
    is_json_prm_ = false;
  }
  // Runs last, outside the lock.
  RemoveDownloadedFiles();
}

}  // namespace tovik::lt
