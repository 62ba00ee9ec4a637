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
    result = RunIndexSearch();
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

void TaskManager::SetClosingPause(std::function<void()> pause) {
  std::lock_guard<std::mutex> lock(connect_pause_mutex_);
  closing_pause_ = std::move(pause);
}

void TaskManager::SetIndexSearchLimit(std::chrono::milliseconds limit) {
  g_index_search_limit_ms.store(limit.count());
}

ErrorType TaskManager::RunIndexSearch() {
  const auto log = Log();
  // One limit for the whole search, sent again or not: a tracker whose search fails slowly is
  // not waited for once per power-on.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(g_index_search_limit_ms.load());
  // The six-DoF sensor's search command was sent by the accessory set-up; its sends are counted
  // over every search of this connect.
  int sensor_sends = 1;
  for (int power_sends = 1;; ++power_sends) {
    ErrorType result = data_sampler_->StartIndexSearch();
    if (result != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(log, "Error in IndexSearch, switching to End, error: {}", result);
      return result;
    }
    result = WaitForIndexSearch(deadline, sensor_sends);
    // A search that falls back to Idle found the motors without power: the power-on has no reply
    // and its effect shows only here, so a lost one is sent again with a new search.
    if (result != ErrorType::IndexSearchFailed || power_sends >= kLegacyCommandTries) {
      return result;
    }
    if (abort_.load()) return ErrorType::TaskAborted;
    BEAMHOST_LOG_WARN(log, "Index search ended in Idle after {} power-on sends; powering on again",
                      power_sends);
    result = communication_legacy_->TckPowerEnable();
    if (result != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(log, "Error in power enable, switching to End, error: {}", result);
      return result;
    }
  }
}

bool TaskManager::ConnectTrackerLost() {
  if (!data_sampler_ || !data_sampler_->IsTrackerLost()) return false;
  BEAMHOST_LOG_ERROR(Log(), "Connection to the tracker lost during the connect");
  return true;
}

ErrorType TaskManager::WaitForConnectedState() {
  const std::uint64_t epoch = data_sampler_->StateEpoch();
  const auto deadline = std::chrono::steady_clock::now() + kConnectedStateLimit;
  RealTimeInfo sample;
  // Each published sample wakes this wait; the epoch is stored once the sample is handed out
  // whole, so the one that passes may show only at the next.
  while (data_sampler_->PublishedEpoch() < epoch) {
    if (abort_.load()) return ErrorType::TaskAborted;
    if (ConnectTrackerLost()) return ErrorType::CommunicationFailed;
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

ErrorType TaskManager::WaitForIndexSearch(std::chrono::steady_clock::time_point deadline,
                                          int& sensor_sends) {
  using Clock = std::chrono::steady_clock;
  const auto log = Log();
  const std::uint16_t accessory = GetDeviceInformation().accessory;
  // The search has begun once a sample shows it (an internal state of the firmware). Until then
  // samples of the old mode may still come, and the command, which has no reply, may have been
  // lost: it is sent again each kLegacyCommandEffectWait the search does not show, up to
  // kLegacyCommandTries sends; after that the samples alone decide.
  bool begun = false;
  int sends = 1;
  auto sent = Clock::now();
  // The wired six-DoF sensor's search has no reply either, and its effect shows only at its end
  // (the sensor leaves Idle). Begun before the tracker's and about as long, it is due when the
  // tracker's has ended; one that has not shown kLegacyCommandEffectWait later is sent again and
  // is then due after the time the tracker's search took, kLegacyCommandTries sends in all.
  bool settled = false;
  bool sensor_shown = accessory != 1;
  Clock::time_point sensor_due{};
  Clock::duration search_took{};
  RealTimeInfo sample;
  for (;;) {
    if (abort_.load()) return ErrorType::TaskAborted;
    if (ConnectTrackerLost()) return ErrorType::CommunicationFailed;
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      BEAMHOST_LOG_ERROR(log, "Error in getting RT Data");
      return ErrorType::DataNotUpdating;
    }
    // Short slices, so the silence verdict and the repeat are seen soon also without samples.
    const auto limit =
        std::min(remaining, std::chrono::milliseconds(kLinkWatchInterval.count())) +
        std::chrono::milliseconds(1);
    if (WaitForNewRealTimeData(sample, limit)) {
      if (sample.op_mode == TrackerOpMode::Internal) {
        if (!begun && sends > 1) {
          BEAMHOST_LOG_WARN(log, "Index search under way after {} sends", sends);
        }
        begun = true;
      } else if (begun) {
        const bool was_settled = settled;
        settled =
            sample.op_mode == TrackerOpMode::Idle || sample.op_mode == TrackerOpMode::Position;
        const bool sensor_ready =
            accessory != 1 || sample.six_dof_op_mode == TrackerOpMode::Position;
        if (settled && sensor_ready) break;
        if (sample.six_dof_op_mode != TrackerOpMode::Idle) sensor_shown = true;
        if (settled && !was_settled && sensor_due == Clock::time_point{}) {
          sensor_due = Clock::now();
          search_took = sensor_due - sent;
        }
      }
    }
    if (settled && !sensor_shown && sensor_sends < kLegacyCommandTries &&
        sensor_due != Clock::time_point{} &&
        Clock::now() - sensor_due >= kLegacyCommandEffectWait) {
      BEAMHOST_LOG_WARN(log, "Six-DoF sensor's index search not shown after {} sends",
                        sensor_sends);
      const ErrorType repeated = communication_legacy_->SetKoraIndexSearch();
      sensor_due = Clock::now() + search_took;
      ++sensor_sends;
      if (repeated != ErrorType::Success) return repeated;
    }
    if (!begun && Clock::now() - sent >= kLegacyCommandEffectWait) {
      if (sends >= kLegacyCommandTries) {
        BEAMHOST_LOG_WARN(log, "Index search not shown after {} sends", sends);
        begun = true;
      } else {
        const ErrorType repeated = data_sampler_->StartIndexSearch();
        sent = Clock::now();
        ++sends;
        if (repeated != ErrorType::Success) return repeated;
      }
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
