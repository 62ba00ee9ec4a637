// DataSampler: services for the task engine and the measurement modes, and accessory set-up.
#include <string_view>

#include "core/ConfigurationHandler.h"
#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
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
  return model_code == 40 || (model_code >= 60 && model_code <= 100 && model_code % 10 == 0);
}

// Name of the tracker's answer to the accessory search, as the log prints it.
std::string_view AccessorySearchName(std::uint16_t answer) {
  switch (answer) {
    case 0: return "None";
    case 1: return "KORA";
    case 2: return "Lumo2";
    case 3: return "WKORA";
    default: return "";
  }
}

}  // namespace

// --- Sample services ---

bool DataSampler::GetNextSample(CompensatedData& sample) {
  return compensated_data_buffer_.Pop(sample, kServicePopTimeoutMs);
}

ErrorType DataSampler::GetWeatherStationData(WeatherStationInfo& weather) {
  CompensatedData sample;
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
  // Not built yet: the intensity threshold comes from the parameter file, which cannot be read
  // yet; without it no SMR is taken to be at home.
  return false;
}

bool DataSampler::IsKoraTrackingAffected() {
  CompensatedData sample;
  {
    std::lock_guard<std::mutex> lock(latest_compensated_data_mutex_);
    sample = latest_compensated_data_;
  }
  if (sample.accessory != AccessoryKind::KORA) return false;
  if (sample.kora.psd_intensity > 30000) return true;
  return sample.kora.operation_mode == TrackerOpMode::Tracking &&
         (sample.tracker.operation_mode != TrackerOperationMode::Track ||
          sample.ttl.adm_distance < 200.0F);
}

// --- Services that need the model's compensation and the parameter file ---
// Not built yet: the compensations exist only once the parameter files can be read, so these
// refuse with PRMFileNotRead (the six-DoF move with Unsupported: no sensor is set up).

ErrorType DataSampler::IfmReset(SmrSize /*smr_size*/) {
  BEAMHOST_LOG_ERROR(Log(), "Ifm reset needs the tracker's parameter file, which is not read");
  return ErrorType::PRMFileNotRead;
}

ErrorType DataSampler::CalculateRTOffsetPlus(SmrSize /*smr_size*/, float /*smr_adm_offset*/) {
  BEAMHOST_LOG_ERROR(Log(), "RT offset needs the tracker's parameter file, which is not read");
  return ErrorType::PRMFileNotRead;
}

ErrorType DataSampler::CalculateRTOffsetPro(SmrSize /*smr_size*/, float /*smr_adm_offset*/) {
  BEAMHOST_LOG_ERROR(Log(), "RT offset needs the tracker's parameter file, which is not read");
  return ErrorType::PRMFileNotRead;
}

ErrorType DataSampler::ServoMoveTo(const float& /*azimuth*/, const float& /*elevation*/) {
  BEAMHOST_LOG_ERROR(Log(), "Encoder tables of the tracker's parameter file are not read");
  return ErrorType::PRMFileNotRead;
}

ErrorType DataSampler::KoraJogTo(const float& /*azimuth*/, const float& /*elevation*/) {
  BEAMHOST_LOG_ERROR(Log(), "No six-degree-of-freedom sensor is set up");
  return ErrorType::Unsupported;
}

void DataSampler::GetVirtualLevelMatrix(float matrix[9]) const {
  // The compensations of model codes 40, 60, 70 and 80 hold the matrix; until they are built
  // every model gets the identity.
  for (int i = 0; i < 9; ++i) matrix[i] = (i % 4 == 0) ? 1.0F : 0.0F;
}

void DataSampler::SetVirtualLevelMatrix(const float* /*matrix*/) {
  // Not built yet: stored in the compensation of model codes 40, 60, 70 and 80.
}

void DataSampler::EnableAdmDiagnosticDataDump(bool /*on*/) {
  // Not built yet: switches the Marl2 distance compensation's diagnostic file; without that
  // compensation there is nothing to switch.
}

// --- Link commands ---

ErrorType DataSampler::StartIndexSearch() {
  if (use_protobuf_.load()) return ErrorType::Success;
  if (!communication_legacy_) return ErrorType::CommunicationFailed;
  return communication_legacy_->SetOperationMode(TrackerOperationMode::IndexSearch);
}

ErrorType DataSampler::OpticalReference(std::uint32_t legacy_mode,
                                        ErrorType (HardwareCommunication::*command)()) {
  const std::uint16_t model_code = model_code_.load();
  // These trackers have no optical reference to switch.
  if (model_code == static_cast<std::uint16_t>(DeviceModelNumber::Veyra) ||
      (model_code == static_cast<std::uint16_t>(DeviceModelNumber::Quell) &&
       GetDeviceInformation().device_model == DeviceModel::VeyraPro)) {
    return ErrorType::Success;
  }
  if (use_protobuf_.load()) return ((*hardware_communication_).*command)();
  if (!communication_legacy_) return ErrorType::CommunicationFailed;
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

ErrorType DataSampler::GetDrelCalibrationParameters(DrelParameters& parameters) {
  if (use_protobuf_.load())
    return hardware_communication_->GetDrelCalibrationParameters(parameters);
  if (!HasDrelParameters(model_code_.load())) return ErrorType::Unsupported;
  // Not built yet: the parameters live in the model's compensation.
  return ErrorType::PRMFileNotRead;
}

ErrorType DataSampler::SetDrelCalibrationParameters(const DrelParameters& parameters) {
  if (use_protobuf_.load())
    return hardware_communication_->SetDrelCalibrationParameters(parameters);
  if (!HasDrelParameters(model_code_.load())) return ErrorType::Unsupported;
  // Not built yet: the parameters live in the model's compensation.
  return ErrorType::PRMFileNotRead;
}

ErrorType DataSampler::WriteDrelParameters() {
  if (use_protobuf_.load()) return hardware_communication_->WriteCalibrationParameters();
  // Only a parameter file read in its JSON form can be written back.
  if (!is_json_prm_) return ErrorType::Unsupported;
  // Not built yet: the JSON write-back of the parameter store (unreachable while no file is read).
  return ErrorType::PRMFileNotRead;
}

ErrorType DataSampler::SetMeasurementIndication(bool on) {
  if (use_protobuf_.load()) return hardware_communication_->SetGreenLEDBlinking(on);
  if (!on) {
    // The sampling thread takes the LED over again with its next sample.
    auto_led_indication_.store(true);
    return ErrorType::Success;
  }
  auto_led_indication_.store(false);
  if (!tracker_led_control_) return ErrorType::CommunicationFailed;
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

void DataSampler::SetTrackerLed(std::uint8_t state) {
  if (tracker_led_control_) tracker_led_control_->SetLedState(state);
}

void DataSampler::SetKoraLeds(std::uint8_t first, std::uint8_t second) {
  if (kora_led_control_) kora_led_control_->SetLedStates(first, second);
}

void DataSampler::RequestWeather() {
  if (communication_legacy_) communication_legacy_->GetWeatherStationData();
}

// --- Downloads ---

ErrorType DataSampler::DownloadOrbFile(const std::string& /*directory*/,
                                       std::uint32_t /*block_count*/, std::uint32_t /*row_count*/) {
  // Not built yet: fetching and reading the ORB file for the distance-trend model. Like a failed
  // download, nothing is read and the connection goes on.
  return ErrorType::Success;
}

ErrorType DataSampler::DownloadKoraPrmFiles(const std::string& address,
                                            const std::string& directory) {
  // The password is read at each download, so a changed configuration takes effect at once.
  const std::string password = common::ConfigurationHandler::GetInstance().GetStringParameter(
      common::ConfigurationParameter::FtpPassword);
  FTPManager ftp("veyra", password, address, nullptr);
  return ftp.DownloadWildcard(directory, "Tg*.prm");
}

// --- Accessories ---

void DataSampler::DropConnection() {
  if (communication_legacy_) communication_legacy_->Disconnect();
  prm_manager_.reset();
  RemoveDownloadedFiles();
}

ErrorType DataSampler::AccessoryInitialization(const std::string& directory) {
  if (!communication_legacy_) return ErrorType::CommunicationFailed;
  const auto log = Log();
  CommunicationLegacy& link = *communication_legacy_;
  link.StopTTLTrigger();
  std::uint16_t answer = 0;
  ErrorType result = link.DetectAccessory(answer);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in accessory search");
    DropConnection();
    return result;
  }
  BEAMHOST_LOG_INFO(log, "Accessory detected: {}", AccessorySearchName(answer));
  {
    std::lock_guard<std::mutex> lock(device_information_mutex_);
    device_information_.accessory = answer;
  }
  if (answer < 1 || answer > 3) {
    current_accessory_ = AccessoryKind::Tracker;
    is_accessory_ready_.store(true);
    return ErrorType::Success;
  }
  std::uint32_t serial_number = 0;
  result = link.TckGetAccSerialNumber(serial_number);
  if (result != ErrorType::Success) {
    DropConnection();
    return result;
  }
  if (answer == 1) return KORADeviceInitialization(serial_number, directory);
  if (answer == 2) return Lumo2DeviceInitialization(serial_number, directory);
  return WKORADeviceInitialization(serial_number, directory);
}

// Not built yet: the accessory parameter readers and processing. Each set-up fails as it would
// with its parameter file missing: logged with the serial number, the connection dropped.

ErrorType DataSampler::KORADeviceInitialization(std::uint32_t serial_number,
                                                const std::string& /*directory*/) {
  BEAMHOST_LOG_ERROR(Log(), "Error in reading KORA prm file. Error code: {}, serial number: {}",
                     ErrorType::AccessoryPrmFileNotFound, serial_number);
  DropConnection();
  return ErrorType::AccessoryPrmFileNotFound;
}

ErrorType DataSampler::WKORADeviceInitialization(std::uint32_t serial_number,
                                                 const std::string& /*directory*/) {
  BEAMHOST_LOG_ERROR(Log(), "Error in reading KORA prm file. Error code: {}, serial number: {}",
                     ErrorType::AccessoryPrmFileNotFound, serial_number);
  DropConnection();
  return ErrorType::AccessoryPrmFileNotFound;
}

ErrorType DataSampler::Lumo2DeviceInitialization(std::uint32_t serial_number,
                                                 const std::string& /*directory*/) {
  BEAMHOST_LOG_ERROR(Log(), "Error in reading Probe prm file. Error code: {}, serial number: {}",
                     ErrorType::AccessoryPrmFileNotFound, serial_number);
  DropConnection();
  return ErrorType::AccessoryPrmFileNotFound;
}

void DataSampler::ProcessAccessoryData(const RawData& /*raw*/, CompensatedData& /*compensated*/) {
  // Not built yet: the six-DoF and probe processing and the re-initialisation on a change of
  // accessory. Samples pass with their accessory blocks at their defaults.
}

}  // namespace tovik::lt
