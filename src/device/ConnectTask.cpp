// Connect task: opens and initialises the tracker link, the camera and, on the legacy link, runs
// the encoder index search and the reference map.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "camera/CameraFrameProcessor.h"
#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "core/Stopwatch.h"
#include "link/CommunicationLegacy.h"
#include "core/DeviceInformationText.h"
#include "link/HardwareCommunication.h"
#include "device/TaskManager.h"
#include "measurement/DataCollection.h"
#include "sampling/DataSampler.h"

namespace tovik::lt {

namespace {

std::atomic<std::int64_t> g_index_search_limit_ms{
    std::chrono::milliseconds(TaskManager::kIndexSearchLimit).count()};

bool TakesReferenceMap(DeviceModelNumber model) {
  switch (model) {
    case DeviceModelNumber::Marl2:
    case DeviceModelNumber::Marl2Nano:
    case DeviceModelNumber::Zarn:
    case DeviceModelNumber::VeyraCore2:
    case DeviceModelNumber::VeyraPlus2: return true;
    default: return false;
  }
}

}  // namespace

ErrorType TaskManager::Connect(const std::any& params) {
  const auto& address = std::any_cast<const IpAddress&>(params);
  const auto log = Log();
  if (connected_.load()) return ErrorType::DeviceAlreadyConnected;

  ErrorType result = ErrorType::Success;
  // Every step starts with the abort test; an aborted connect is undone like a failed one, so it
  // never leaves a link open behind a device that reports itself not connected.
  const auto aborted = [this, &result] {
    if (!abort_.load()) return false;
    result = ErrorType::TaskAborted;
    return true;
  };

  SetTrackerAddress(address.tracker_address);
  do {
    // 1. Link and device initialisation.
    if (aborted()) break;
    result = data_sampler_->DeviceConnectionAndInitialization(address.tracker_address,
                                                              working_directory_);
    if (result != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(
          log, "Error in DeviceConnectionAndInitialization, switching to End, error: {}", result);
      break;
    }
    if (address.tracker_address.empty() && !IsProtobuf()) {
      SetTrackerAddress(communication_legacy_->GetIpAddress());
    }
    DeviceInformation information = data_sampler_->GetDeviceInformation();
    TerminateDeviceTexts(information);
    {
      std::lock_guard<std::mutex> lock(device_information_mutex_);
      device_information_ = information;
    }

    // 2. Camera of the model, then the real-time subscription.
    if (aborted()) break;
    const auto model = static_cast<DeviceModelNumber>(data_sampler_->GetModelCode());
    std::string camera_version;
    if (model == DeviceModelNumber::Veyra) {
      result = camera_frame_processor_->ConnectAndInitializeCamera(
          address.camera_address, camera_version, true,
          static_cast<std::int32_t>(std::atoi(information.serial_number)));
    } else if (model == DeviceModelNumber::Zarn || model == DeviceModelNumber::VeyraCore2) {
      result = camera_frame_processor_->ConnectAndInitializeCamera(address.tracker_address,
                                                                   camera_version, false, 0);
    }
    if (result != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(log, "Error in camera connect function, switching to End, error: {}",
                         result);
      break;
    }
    {
      std::lock_guard<std::mutex> lock(device_information_mutex_);
      SetDeviceText(device_information_.camera_version, camera_version);
    }
    data_sampler_->Subscribe(this);
    if (IsProtobuf()) break;

    // 3. Index search (legacy link).
    if (aborted()) break;
    result = data_sampler_->StartIndexSearch();
    if (result != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(log, "Error in IndexSearch, switching to End, error: {}", result);
      break;
    }
    result = WaitForIndexSearch();
    if (result != ErrorType::Success || !TakesReferenceMap(model)) break;

    // 4. Reference map and ORB file.
    if (aborted()) break;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    result = communication_legacy_->StartReferenceMap(1, first, second);
    if (result != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(log, "Error in Start reference map, switching to End, error: {}", result);
      break;
    }
    result = data_sampler_->DownloadOrbFile(working_directory_, first, second);
    if (result != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(log, "Error in DownloadORBFile, switching to End, error: {}", result);
    }
  } while (false);
  if (result == ErrorType::Success && !IsProtobuf() && !abort_.load()) {
    result = WaitForConnectedState();
  }

  // 5. End: an abort during or after a step counts as the abort, whatever that step returned.
  if (abort_.load()) result = ErrorType::TaskAborted;
  if (result == ErrorType::Success) {
    std::function<void()> pause;
    {
      std::lock_guard<std::mutex> lock(connect_pause_mutex_);
      pause = connect_pause_;
    }
    if (pause) pause();
    // Tested again in one step with showing the device connected: a Disconnect that began after
    // the test above must not find the device disconnected and then see it connect behind it.
    std::lock_guard<std::mutex> lock(connection_mutex_);
    if (abort_.load()) {
      result = ErrorType::TaskAborted;
    } else {
      if (data_collection_) data_collection_->SetAcceptingRequests(true);
      connected_.store(true);
    }
  }
  if (result != ErrorType::Success) {
    // Everything this run may have opened is closed, so the next Connect starts from scratch.
    data_sampler_->Unsubscribe(this);
    ResetRealTimeData();
    camera_frame_processor_->DisconnectCamera();
    data_sampler_->Disconnect();
    if (hardware_communication_->IsConnected()) hardware_communication_->Disconnect();
    if (communication_legacy_->IsConnected()) communication_legacy_->Disconnect();
    return result;
  }
  return ErrorType::Success;
}

void TaskManager::SetConnectPause(std::function<void()> pause) {
  std::lock_guard<std::mutex> lock(connect_pause_mutex_);
  connect_pause_ = std::move(pause);
}

void TaskManager::SetIndexSearchLimit(std::chrono::milliseconds limit) {
  g_index_search_limit_ms.store(limit.count());
}

ErrorType TaskManager::WaitForConnectedState() {
  const std::uint64_t epoch = data_sampler_->StateEpoch();
  const auto deadline = std::chrono::steady_clock::now() + kConnectedStateLimit;
  RealTimeInfo sample;
  // Each published sample wakes this wait; the epoch is stored once the sample is handed out
  // whole, so the one that passes may show only at the next.
  while (data_sampler_->PublishedEpoch() < epoch) {
    if (abort_.load()) return ErrorType::TaskAborted;
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      const auto log = Log();
      BEAMHOST_LOG_ERROR(log, "No sample compensated in the connected state within {} ms",
                         kConnectedStateLimit.count());
      return ErrorType::DataNotUpdating;
    }
    WaitForNewRealTimeData(sample, std::min(remaining, std::chrono::milliseconds(100)));
  }
  return ErrorType::Success;
}

ErrorType TaskManager::WaitForIndexSearch() {
  const auto log = Log();
  const double limit_s = static_cast<double>(g_index_search_limit_ms.load()) / 1000.0;
  common::Stopwatch<std::ratio<1>> stopwatch(limit_s, true);
  const std::uint16_t accessory = GetDeviceInformation().accessory;
  // The sample of the moment of the switch still shows the old mode: let it pass, then count
  // only samples that arrive fresh in each cycle.
  if (!SleepUnlessAborted(100)) return ErrorType::TaskAborted;
  RealTimeInfo sample;
  WaitForNewRealTimeData(sample, std::chrono::milliseconds(1000));
  for (;;) {
    if (abort_.load()) return ErrorType::TaskAborted;
    const double remaining_s = limit_s - stopwatch.Elapsed();
    if (remaining_s <= 0.0) {
      BEAMHOST_LOG_ERROR(log, "Error in getting RT Data");
      return ErrorType::DataNotUpdating;
    }
    const auto limit = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min(remaining_s, 1.0) * 1000.0) + 1);
    if (WaitForNewRealTimeData(sample, limit)) {
      const bool settled =
          sample.op_mode == TrackerOpMode::Idle || sample.op_mode == TrackerOpMode::Position;
      const bool sensor_ready = accessory != 1 || sample.six_dof_op_mode == TrackerOpMode::Position;
      if (settled && sensor_ready) break;
    }
    if (!SleepUnlessAborted(1)) return ErrorType::TaskAborted;
  }
  if (sample.op_mode == TrackerOpMode::Idle) {
    BEAMHOST_LOG_ERROR(log,
                       "Tracker went to Idle mode after index search. There is an error in "
                       "completing the index search");
    return ErrorType::IndexSearchFailed;
  }
  return ErrorType::Success;
}

}  // namespace tovik::lt
