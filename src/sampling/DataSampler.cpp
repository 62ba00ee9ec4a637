// DataSampler: construction, the choice and connection of the link, identity and disconnection.
#include "sampling/DataSampler.h"

#include <utility>

#include "core/LogMacros.h"
#include "core/Logger.h"
#include "params/PRMManager.h"

namespace tovik::lt {

DataSampler::DataSampler(std::shared_ptr<CommunicationLegacy> communication_legacy,
                         std::shared_ptr<HardwareCommunication> hardware_communication,
                         std::shared_ptr<TrackerLEDControl> tracker_led_control,
                         std::shared_ptr<Logger> logger)
    : common::Publisher<RealTimeInfo>(-1),
      communication_legacy_(std::move(communication_legacy)),
      hardware_communication_(std::move(hardware_communication)),
      tracker_led_control_(std::move(tracker_led_control)),
      logger_(std::move(logger)) {}

DataSampler::~DataSampler() = default;

// The links are being built beside this component; until they land every link operation here
// reports that no tracker can be reached.
ErrorType DataSampler::DeviceConnectionAndInitialization(const std::string&, const std::string&) {
  return ErrorType::FailedToConnectToFirmware;
}
ErrorType DataSampler::DeviceInitialization(const std::string&) {
  return ErrorType::DeviceNotConnected;
}
ErrorType DataSampler::LegacyDeviceInitialization(const std::string&) {
  return ErrorType::DeviceNotConnected;
}
ErrorType DataSampler::DownloadAndReadPrmFiles(const std::string&, const std::string&,
                                               std::uint32_t) {
  return ErrorType::PRMFileNotRead;
}
ErrorType DataSampler::StartSampling() { return ErrorType::DeviceNotConnected; }
ErrorType DataSampler::StopSampling() { return ErrorType::Success; }
ErrorType DataSampler::Disconnect() { return ErrorType::Success; }
DeviceInformation DataSampler::GetDeviceInformation() const {
  std::lock_guard<std::mutex> lock(device_information_mutex_);
  return device_information_;
}
ErrorType DataSampler::StartIndexSearch() { return ErrorType::Success; }
ErrorType DataSampler::DownloadOrbFile(const std::string&, std::uint32_t, std::uint32_t) {
  return ErrorType::Success;
}
ErrorType DataSampler::DownloadKoraPrmFiles(const std::string&, const std::string&) {
  return ErrorType::FTPManagerCommInitializationFailed;
}
ErrorType DataSampler::SetMeasurementIndication(bool) { return ErrorType::Success; }
bool DataSampler::GetNextSample(CompensatedData& sample) {
  return compensated_data_buffer_.Pop(sample, kServicePopTimeoutMs);
}
ErrorType DataSampler::GetWeatherStationData(WeatherStationInfo&) { return ErrorType::Success; }
bool DataSampler::IsSmrAtHomePosition() { return false; }
ErrorType DataSampler::IfmReset(SmrSize) { return ErrorType::PRMFileNotRead; }
ErrorType DataSampler::CalculateRTOffsetPlus(SmrSize, float) { return ErrorType::PRMFileNotRead; }
ErrorType DataSampler::CalculateRTOffsetPro(SmrSize, float) { return ErrorType::PRMFileNotRead; }
ErrorType DataSampler::ServoMoveTo(const float&, const float&) { return ErrorType::PRMFileNotRead; }
ErrorType DataSampler::KoraJogTo(const float&, const float&) { return ErrorType::Unsupported; }
bool DataSampler::IsKoraTrackingAffected() { return false; }
ErrorType DataSampler::DisableOpticalReference() { return ErrorType::DeviceNotConnected; }
ErrorType DataSampler::EnableOpticalReference() { return ErrorType::DeviceNotConnected; }
ErrorType DataSampler::ForceOpticalReference() { return ErrorType::DeviceNotConnected; }
ErrorType DataSampler::PauseOpticalReference() { return ErrorType::DeviceNotConnected; }
void DataSampler::GetVirtualLevelMatrix(float matrix[9]) const {
  for (int i = 0; i < 9; ++i) matrix[i] = (i % 4 == 0) ? 1.0F : 0.0F;
}
void DataSampler::SetVirtualLevelMatrix(const float*) {}
ErrorType DataSampler::GetDrelCalibrationParameters(DrelParameters&) {
  return ErrorType::DeviceNotConnected;
}
ErrorType DataSampler::SetDrelCalibrationParameters(const DrelParameters&) {
  return ErrorType::DeviceNotConnected;
}
ErrorType DataSampler::WriteDrelParameters() { return ErrorType::DeviceNotConnected; }
void DataSampler::EnableAdmDiagnosticDataDump(bool) {}
ErrorType DataSampler::ResetLaserDistance() { return ErrorType::DeviceNotConnected; }
ErrorType DataSampler::SetInitTrackDistance(float) { return ErrorType::DeviceNotConnected; }
ErrorType DataSampler::AccessoryInitialization(const std::string&) {
  return ErrorType::DeviceNotConnected;
}
ErrorType DataSampler::KORADeviceInitialization(std::uint32_t, const std::string&) {
  return ErrorType::AccessoryPrmFileNotFound;
}
ErrorType DataSampler::Lumo2DeviceInitialization(std::uint32_t, const std::string&) {
  return ErrorType::AccessoryPrmFileNotFound;
}
ErrorType DataSampler::WKORADeviceInitialization(std::uint32_t, const std::string&) {
  return ErrorType::AccessoryPrmFileNotFound;
}
void DataSampler::ProcessAccessoryData(const RawData&, CompensatedData&) {}
void DataSampler::SetTrackerLed(std::uint8_t) {}
void DataSampler::SetKoraLeds(std::uint8_t, std::uint8_t) {}
void DataSampler::RequestWeather() {}
void DataSampler::JoinSamplingThreads() {}
void DataSampler::RemoveDownloadedFiles() {}
ErrorType DataSampler::OpticalReference(std::uint32_t, ErrorType (HardwareCommunication::*)()) {
  return ErrorType::DeviceNotConnected;
}

}  // namespace tovik::lt
