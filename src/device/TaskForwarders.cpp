// Task engine: the short synchronous operations, forwarded to the link or component in use.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "camera/CameraFrameProcessor.h"
#include "core/RawData.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "device/TaskManager.h"
#include "measurement/DataCollection.h"
#include "params/PrmFileReader.h"
#include "sampling/DataSampler.h"

namespace tovik::lt {

ErrorType TaskManager::AbortProcedure() {
  const bool protobuf = IsProtobuf();
  ErrorType stopped = ErrorType::Success;
  const bool legacy_stop = !protobuf && connected_.load() && communication_legacy_;
  if (!legacy_stop) {
    abort_.store(true);
  } else {
    // The legacy tracker has no abort of its own: Position mode holds the axes where they stand,
    // with or without a task (a move a task no longer waits for stops too). Raised and written
    // under the lock of the task's mode writes, so that none of them follows this stop; the link
    // writes no move of the task after it.
    std::lock_guard<std::mutex> lock(legacy_stop_mutex_);
    abort_.store(true);
    std::uint64_t commands = 0;
    stopped = communication_legacy_->WriteStop(commands);
    legacy_host_stops_.fetch_add(1);
    EndLegacyStopConfirmation();
    // The stop has no reply and may be lost on the way: the samples that follow confirm it, and
    // it is written again while they show the axes moving. Nobody waits for that here.
    if (stopped == ErrorType::Success && !data_sampler_->IsTrackerLost()) {
      const auto now = std::chrono::steady_clock::now();
      legacy_stop_ = LegacyStopConfirmation{};
      legacy_stop_.commands = commands;
      legacy_stop_.first = now;
      legacy_stop_.sent = now;
      legacy_stop_.writes = 1;
      legacy_stop_confirming_.store(true);
    }
  }
  // The stop is confirmed from the stream: the samples must reach the engine (subscribed after
  // the write, which a delivery under way would otherwise hold up).
  if (legacy_stop) data_sampler_->Subscribe(this);
  AbortTrackerDownloads();
  // Waits of the running task end at once rather than at their next sample.
  real_time_condition_.notify_all();
  // A check task measuring its point gets it back now, not after the 2000 samples.
  if (face_measurement_running_.load() && data_collection_) data_collection_->CancelMeasurement();
  if (protobuf) return hardware_communication_->AbortProcedure();
  // Written all the same to a tracker judged lost (one that comes back reads it), but not known
  // to have reached it.
  if (stopped == ErrorType::Success && data_sampler_ && data_sampler_->IsTrackerLost()) {
    return ErrorType::CommunicationFailed;
  }
  return stopped;
}

ErrorType TaskManager::ControlPower(bool on) {
  if (IsProtobuf()) return ErrorType::Unsupported;
  return on ? communication_legacy_->TckPowerEnable() : communication_legacy_->TckPowerDisable();
}

ErrorType TaskManager::SwitchToIdle() {
  if (IsProtobuf()) return hardware_communication_->RelaxMotors();
  return SetLegacyOperationMode(TrackerOperationMode::Idle, false);
}

ErrorType TaskManager::SwitchToPosition() {
  if (IsProtobuf()) return ErrorType::Unsupported;
  return SetLegacyOperationMode(TrackerOperationMode::Position, false);
}

ErrorType TaskManager::SwitchToTrack() {
  if (IsProtobuf()) return hardware_communication_->Track();
  return SetLegacyOperationMode(TrackerOperationMode::Track, false);
}

ErrorType TaskManager::EnableVirtualLevelFrame() {
  if (IsProtobuf()) return hardware_communication_->EnableVL();
  return ErrorType::Unsupported;
}

ErrorType TaskManager::DisableVirtualLevelFrame() {
  if (IsProtobuf()) return hardware_communication_->DisableVL();
  return ErrorType::Unsupported;
}

ErrorType TaskManager::GetVirtualLevelMatrix(std::vector<float>& matrix) {
  if (IsProtobuf()) return hardware_communication_->GetVirtualLevelMatrix(matrix);
  float values[9] = {};
  data_sampler_->GetVirtualLevelMatrix(values);
  matrix.insert(matrix.end(), std::begin(values), std::end(values));
  return ErrorType::Success;
}

ErrorType TaskManager::SetVirtualLevelMatrix(const std::vector<float>& matrix) {
  if (IsProtobuf()) return hardware_communication_->SetVirtualLevelMatrix(matrix);
  // The facade always passes nine values; a shorter list from elsewhere is refused rather than
  // read past its end.
  if (matrix.size() < 9) return ErrorType::InvalidInputParameter;
  float values[9];
  std::copy(matrix.begin(), matrix.begin() + 9, values);
  data_sampler_->SetVirtualLevelMatrix(values);
  return ErrorType::Success;
}

ErrorType TaskManager::GetWeatherStationData(WeatherStationInfo& info) {
  if (IsProtobuf()) return hardware_communication_->GetEnvironment(info);
  return data_sampler_->GetWeatherStationData(info);
}

ErrorType TaskManager::SetScanReadyMode() {
  if (IsProtobuf()) return ErrorType::Unsupported;
  return communication_legacy_->SetScanReady();
}

ErrorType TaskManager::SetStartScanMode() {
  if (IsProtobuf()) return ErrorType::Unsupported;
  return communication_legacy_->SetStartScan();
}

void TaskManager::DumpDiagnosticData(bool on) {
  if (IsProtobuf()) return;
  communication_legacy_->EnableRawDataDump(on);
  data_sampler_->EnableCompensatedDataLogging(on);
}

ErrorType TaskManager::SetAccessoryPrmFile(const std::string& path) {
  if (!IsProtobuf()) return ErrorType::Unsupported;
  PrmFileReader reader;
  const ErrorType read = reader.Read(path);
  if (read != ErrorType::Success) return read;
  std::ifstream file(path);
  if (!file.is_open()) return ErrorType::AccessoryPrmFileNotFound;
  std::ostringstream contents;
  contents << file.rdbuf();
  std::string file_name;
  try {
    file_name = std::filesystem::path(path).filename().string();
  } catch (...) {
    return ErrorType::AccessoryPrmFileNotFound;
  }
  return hardware_communication_->SetAccessoryPrmFile(file_name, contents.str());
}

ErrorType TaskManager::SetSeekcamOperationMode(const SeekcamOperationMode& mode) {
  const bool protobuf = IsProtobuf();
  const ErrorType track = protobuf ? hardware_communication_->Track()
                                   : SetLegacyOperationMode(TrackerOperationMode::Track, false);
  // The camera aims through the tracker: a tracker judged lost fails the call, and the camera,
  // which hangs with it, is not waited for.
  if (track == ErrorType::CommunicationFailed && IsTrackerLost()) return track;
  const auto model = static_cast<DeviceModelNumber>(data_sampler_->GetModelCode());
  const bool single = mode == SeekcamOperationMode::SingleSmr;
  if (model == DeviceModelNumber::Quell) return hardware_communication_->EnableCameraSearch(single);
  if (model == DeviceModelNumber::Marl2) {
    return communication_legacy_->EnableCameraSearch(static_cast<std::uint8_t>(single ? 1 : 0));
  }
  return camera_frame_processor_->SetSeekcamOperationMode(mode);
}

ErrorType TaskManager::EnableCameraSearch(bool on) {
  return SetSeekcamOperationMode(on ? SeekcamOperationMode::SingleSmr
                                    : SeekcamOperationMode::VideoOnly);
}

ErrorType TaskManager::DisableOpticalReferencing() {
  return data_sampler_->DisableOpticalReference();
}

ErrorType TaskManager::EnableOpticalReferencing() {
  return data_sampler_->EnableOpticalReference();
}

ErrorType TaskManager::ForceOpticalReferencing() { return data_sampler_->ForceOpticalReference(); }

bool TaskManager::IsKORATrackingAffected() { return data_sampler_->IsKoraTrackingAffected(); }

ErrorType TaskManager::SetDrelParameters(const DrelParameters& parameters) {
  // The protobuf link's Drel exchange waits for its acknowledgement only once (80 ms): a busy
  // tracker or host would turn a write the tracker takes into a failure. Asked again as the Drel
  // task does (the set is idempotent).
  return RepeatDrelExchange([&] { return data_sampler_->SetDrelCalibrationParameters(parameters); },
                            false);
}

ErrorType TaskManager::WriteDrelParameters() { return data_sampler_->WriteDrelParameters(); }

void TaskManager::SetRealTimeDataCallback(RealTimeDataCallback callback, void* user_data) {
  data_sampler_->SetRealTimeDataCallback(callback, user_data);
}

void TaskManager::EnableAdmDiagnosticDataDump(bool on) {
  data_sampler_->EnableAdmDiagnosticDataDump(on);
}

void TaskManager::RegisterCameraFrameProcessorObserver(common::Observer<ImageWithSmr>* observer) {
  camera_frame_processor_->Subscribe(observer);
}

void TaskManager::RemoveCameraFrameProcessorObserver(common::Observer<ImageWithSmr>* observer) {
  // Unsubscribe waits for a frame delivery still running to it.
  camera_frame_processor_->Unsubscribe(observer);
}

ErrorType TaskManager::SetReflectorType(const SeekcamReflectorType& type) {
  return camera_frame_processor_->SetReflectorType(type);
}

ErrorType TaskManager::GetDisplayResolution(float& width, float& height) {
  return camera_frame_processor_->GetDisplayResolution(width, height);
}

ErrorType TaskManager::UserClick(float x, float y) {
  return camera_frame_processor_->UserClick(x, y);
}

}  // namespace tovik::lt
