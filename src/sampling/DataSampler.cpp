// DataSampler: construction, the choice and connection of the link, identity and disconnection.
#include "sampling/DataSampler.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "core/ConfigurationHandler.h"
#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "link/CommunicationLegacy.h"
#include "core/DeviceInformationText.h"
#include "link/HardwareCommunication.h"
#include "link/KoraLEDControl.h"
#include "link/TrackerLEDControl.h"
#include "params/PRMManager.h"

namespace tovik::lt {

namespace {

constexpr const char* kProtocolAuto = "Auto";
constexpr const char* kProtocolProtobuf = "Protobuf";
constexpr const char* kProtocolLegacy = "Legacy";

// Model codes whose parameter files are fetched from the tracker, and removed again at the end.
bool DownloadsParameterFiles(std::uint16_t model_code) {
  return model_code == 40 || model_code == 60 || model_code == 70;
}

bool IsSupportedLegacyModel(std::uint16_t model_code) {
  switch (model_code) {
    case 40:
    case 60:
    case 70:
    case 80:
    case 90:
    case 100: return true;
    default: return false;
  }
}

}  // namespace

DataSampler::DataSampler(std::shared_ptr<CommunicationLegacy> communication_legacy,
                         std::shared_ptr<HardwareCommunication> hardware_communication,
                         std::shared_ptr<TrackerLEDControl> tracker_led_control,
                         std::shared_ptr<Logger> logger)
    : common::Publisher<RealTimeInfo>(-1),
      communication_legacy_(std::move(communication_legacy)),
      hardware_communication_(std::move(hardware_communication)),
      tracker_led_control_(std::move(tracker_led_control)),
      logger_(std::move(logger)) {
  if (communication_legacy_) {
    kora_led_control_ = std::make_unique<KoraLEDControl>(communication_legacy_);
  }
}

DataSampler::~DataSampler() {
  // The owner should have called Disconnect; if not, a link would keep a pointer to this object
  // and a thread would outlive it, so sampling is stopped here all the same.
  try {
    {
      std::lock_guard<std::mutex> lock(reinit_mutex_);
      reinit_allowed_ = false;
    }
    UnsubscribeFromLinks();
    is_keep_alive_.store(false);
    is_sampling_.store(false);
    JoinSamplingThreads();
    // A sampling thread detached by a stop from its own callback may still be finishing that
    // sample; it needs this object until it returns (bounded: it ends within one sample).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const bool on_detached_thread = std::this_thread::get_id() == detached_sampling_thread_.load();
    while (!on_detached_thread && running_sampling_procs_.load() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An accessory set-up still running is stopped between its steps and joined.
    StopReinitialization();
  } catch (...) {
  }
}

common::LoggerHandle DataSampler::Log() const {
  return common::FetchLogger(logger_ ? logger_->GetDataSampLoggerName() : nullptr);
}

ErrorType DataSampler::DeviceConnectionAndInitialization(const std::string& address,
                                                         const std::string& directory) {
  const auto log = Log();
  const std::string protocol = common::ConfigurationHandler::GetInstance().GetStringParameter(
      common::ConfigurationParameter::CommunicationProtocol);
  {
    // A failed connection must not show the identity of an earlier one.
    std::lock_guard<std::mutex> lock(device_information_mutex_);
    device_information_ = DeviceInformation{};
  }

  if (protocol == kProtocolAuto || protocol == kProtocolProtobuf) {
    const ErrorType result = hardware_communication_
                                 ? hardware_communication_->Connect(address.c_str())
                                 : ErrorType::FailedToConnectToFirmware;
    if (result == ErrorType::Success) {
      BEAMHOST_LOG_INFO(log, "Connection is successful");
      use_protobuf_.store(true);
      SubscribeToLink();
      return DeviceInitialization(directory);
    }
    if (protocol == kProtocolProtobuf) {
      BEAMHOST_LOG_ERROR(log, "Connection failed to port 4001");
      return result;
    }
    BEAMHOST_LOG_WARN(log, "Connection to the protobuf socket failed. Trying legacy communication");
  } else if (protocol != kProtocolLegacy) {
    // Trying nothing is safer than guessing a link for a value nobody defined.
    BEAMHOST_LOG_ERROR(log, "Unknown communication protocol: \"{}\"", protocol);
    return ErrorType::InvalidInputParameter;
  }

  const ErrorType result = communication_legacy_ ? communication_legacy_->Connect(address.c_str())
                                                 : ErrorType::FailedToConnectToFirmware;
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Connection to the device failed");
    return result;
  }
  BEAMHOST_LOG_INFO(log, "Connection is successful");
  use_protobuf_.store(false);
  return DeviceInitialization(directory);
}

ErrorType DataSampler::DeviceInitialization(const std::string& directory) {
  if (!use_protobuf_.load()) return LegacyDeviceInitialization(directory);
  const auto log = Log();
  HardwareCommunication& link = *hardware_communication_;

  std::string serial_number;
  ErrorType result = link.GetSerialNumber(serial_number);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in Get Serial number from hardware module");
    return result;
  }
  BEAMHOST_LOG_TRACE(log, "Device serial number length {}: \"{}\"", serial_number.size(),
                     serial_number);

  std::string firmware_version;
  result = link.GetFirmwareVersion(firmware_version);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in Get Firmware version from hardware module");
    return result;
  }
  BEAMHOST_LOG_TRACE(log, "Firmware version length {}: \"{}\"", firmware_version.size(),
                     firmware_version);

  std::uint16_t model_code = 0;
  DeviceModel device_model = DeviceModel::OldDevice;
  result = link.GetModelNumber(model_code, device_model);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in Get Model number from hardware module");
    return result;
  }
  model_code_.store(model_code);

  std::uint16_t accessory = 0;
  result = link.GetConnectedAccessory(accessory);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in GetConnectedAccessory from hardware module");
    return result;
  }

  {
    std::lock_guard<std::mutex> lock(device_information_mutex_);
    SetDeviceText(device_information_.serial_number, serial_number);
    SetDeviceText(device_information_.firmware_version, firmware_version);
    device_information_.device_model = device_model;
    device_information_.accessory = accessory;
  }

  result = StartSampling();
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error starting RT data transmission");
    return result;
  }
  return ErrorType::Success;
}

ErrorType DataSampler::LegacyDeviceInitialization(const std::string& directory) {
  if (!communication_legacy_) return ErrorType::DeviceNotConnected;
  const auto log = Log();
  CommunicationLegacy& link = *communication_legacy_;
  // A failing step ends the connection: the link is closed and the step's error returned.
  auto drop = [&](const char* message, ErrorType error) {
    BEAMHOST_LOG_ERROR(log, message);
    link.Disconnect();
    return error;
  };
  // The connect task's abort is honoured before each step; whatever was opened is closed by it.
  auto aborted = [&] {
    if (!AbortRequested()) return false;
    link.Disconnect();
    RemoveDownloadedFiles();
    return true;
  };

  if (aborted()) return ErrorType::TaskAborted;
  std::uint16_t model_code = 0;
  DeviceModel device_model = DeviceModel::OldDevice;
  ErrorType result = link.GetDeviceModel(model_code, device_model);
  if (result != ErrorType::Success) return drop("Error in getting model information", result);
  model_code_.store(model_code);
  if (!IsSupportedLegacyModel(model_code)) return ErrorType::DeviceNotSupported;

  if (aborted()) return ErrorType::TaskAborted;
  std::uint32_t serial_number = 0;
  result = link.TckGetSerialNumber(serial_number);
  if (result != ErrorType::Success) return drop("Error in getting serial number", result);

  if (aborted()) return ErrorType::TaskAborted;
  std::string firmware_version;
  result = link.TckGetFWVersion(firmware_version);
  if (result != ErrorType::Success) return drop("Error in getting firmware version", result);

  {
    std::lock_guard<std::mutex> lock(device_information_mutex_);
    SetDeviceText(device_information_.serial_number, std::to_string(serial_number));
    SetDeviceText(device_information_.firmware_version, firmware_version);
    device_information_.device_model = link.GetDiscoveredDeviceModel();
  }

  if (aborted()) return ErrorType::TaskAborted;
  result = link.TckPowerDisable();
  if (result != ErrorType::Success) return drop("Error in power disable", result);
  result = link.TckPowerEnable();
  if (result != ErrorType::Success) return drop("Error in power enable", result);

  if (aborted()) return ErrorType::TaskAborted;
  result = DownloadAndReadPrmFiles(link.GetIpAddress(), directory, serial_number);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in DownloadAndReadPrmFiles");
    return result;
  }

  if (aborted()) return ErrorType::TaskAborted;
  result = CreateCompensation(directory, serial_number);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in creating the sensor compensation: {}", result);
    DropConnection();
    return result;
  }

  if (aborted()) return ErrorType::TaskAborted;
  // The accessory set-up below is this connection's own: no sample may start another before it.
  setup_running_.store(true);
  const std::uint64_t seen = raw_samples_received_.load();
  result = StartSampling();
  if (result == ErrorType::Success) result = AwaitLegacyStream(seen);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in StartRTDataTransmission");
    return result;
  }
  if (aborted()) return ErrorType::TaskAborted;
  return AccessoryInitialization(directory);
}

ErrorType DataSampler::AwaitLegacyStream(std::uint64_t seen) {
  using Clock = std::chrono::steady_clock;
  const auto first = Clock::now();
  auto sent = first;
  int sends = 1;
  ErrorType result = ErrorType::Success;
  bool streaming = false;
  for (;;) {
    streaming = raw_samples_received_.load() != seen;
    if (streaming || AbortRequested()) break;
    if (Clock::now() - sent >= kStreamStartWait) {
      if (sends >= kStreamStartTries) break;
      // A second start of a running stream changes nothing: a first one that only showed late
      // does no harm.
      result = communication_legacy_->StartRTDataTransmission();
      sent = Clock::now();
      ++sends;
      if (result != ErrorType::Success) break;
      continue;
    }
    std::this_thread::sleep_for(kAnswerPoll);
  }
  if (sends > 1 || (!streaming && result == ErrorType::Success && !AbortRequested())) {
    BEAMHOST_LOG_WARN(Log(), "Real-time stream {} after {} sends in {} ms",
                      streaming ? "started" : "not started", sends,
                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first)
                          .count());
  }
  return result;
}

ErrorType DataSampler::CreateCompensation(const std::string& directory,
                                          std::uint32_t serial_number) {
  std::lock_guard<std::mutex> lock(connection_objects_mutex_);
  if (!prm_manager_) return ErrorType::PRMFileNotRead;
  // Replaced only while no sampling thread runs: it reads the compensation without a lock.
  if (is_sampling_.load() || running_sampling_procs_.load() > 0) return ErrorType::OtherTaskOnGoing;
  const int serial = static_cast<int>(serial_number);
  if (model_code_.load() == static_cast<std::uint16_t>(DeviceModelNumber::Veyra)) {
    std::unique_ptr<VeyraSensorCompensation> compensation;
    const ErrorType result = VeyraSensorCompensation::Create(directory, *prm_manager_, serial, this,
                                                             logger_, compensation);
    if (result != ErrorType::Success) return result;
    marl2_compensation_.reset();
    veyra_compensation_ = std::move(compensation);
  } else {
    std::unique_ptr<Marl2SensorCompensation> compensation;
    const ErrorType result =
        Marl2SensorCompensation::Create(directory, *prm_manager_, serial, logger_, compensation);
    if (result != ErrorType::Success) return result;
    veyra_compensation_.reset();
    marl2_compensation_ = std::move(compensation);
  }
  return ErrorType::Success;
}

void DataSampler::SubscribeToLink() {
  std::lock_guard<std::mutex> lock(subscription_mutex_);
  if (use_protobuf_.load()) {
    if (!subscribed_protobuf_ && hardware_communication_) {
      hardware_communication_->Subscribe(static_cast<common::Observer<RealTimeInfo>*>(this));
      subscribed_protobuf_ = true;
    }
  } else if (!subscribed_legacy_ && communication_legacy_) {
    communication_legacy_->Subscribe(static_cast<common::Observer<RawData>*>(this));
    subscribed_legacy_ = true;
  }
}

void DataSampler::UnsubscribeFromLinks() {
  std::lock_guard<std::mutex> lock(subscription_mutex_);
  if (subscribed_protobuf_) {
    hardware_communication_->Unsubscribe(static_cast<common::Observer<RealTimeInfo>*>(this));
    subscribed_protobuf_ = false;
  }
  if (subscribed_legacy_) {
    communication_legacy_->Unsubscribe(static_cast<common::Observer<RawData>*>(this));
    subscribed_legacy_ = false;
  }
}

ErrorType DataSampler::StartSampling() {
  if (use_protobuf_.load()) {
    SubscribeToLink();
    return ErrorType::Success;
  }
  // Samples of an earlier connection must not reach the services or the new observers.
  raw_data_buffer_.Clear();
  raw_arrivals_.Reset();
  compensated_data_buffer_.Clear();
  // An accessory set-up of an earlier connection must not run beside this connection's own.
  is_accessory_ready_.store(false);
  {
    std::lock_guard<std::mutex> lock(reinit_mutex_);
    reinit_allowed_ = true;
    std::lock_guard<std::mutex> stop_lock(stop_setup_mutex_);
    stop_setup_.store(false);
  }
  if (!sampling_thread_.joinable()) {
    is_sampling_.store(true);
    const std::uint32_t generation = ++sampling_generation_;
    sampling_thread_ = std::thread(&DataSampler::SamplingProc, this, generation);
  }
  if (!keep_alive_thread_.joinable()) {
    is_keep_alive_.store(true);
    keep_alive_thread_ = std::thread(&DataSampler::KeepAliveProc, this);
  }
  SubscribeToLink();
  return communication_legacy_->StartRTDataTransmission();
}

ErrorType DataSampler::StopSampling() {
  UnsubscribeFromLinks();
  {
    // Under the wait's lock, so the keep-alive thread cannot miss the wake-up between its test of
    // the flag and its wait.
    std::lock_guard<std::mutex> lock(keep_alive_mutex_);
    is_keep_alive_.store(false);
    is_sampling_.store(false);
  }
  keep_alive_wake_.notify_all();
  JoinSamplingThreads();
  if (use_protobuf_.load()) return ErrorType::Success;
  return communication_legacy_->StopRTDataTransmission();
}

void DataSampler::JoinSamplingThreads() {
  keep_alive_wake_.notify_all();
  // A sampling thread waiting for a sample sees its cleared flag now, not at its time-out.
  raw_data_buffer_.WakeAll();
  const auto self = std::this_thread::get_id();
  for (std::thread* thread : {&sampling_thread_, &keep_alive_thread_}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == self) {
      // Called from the host's callback or an observer on this very thread: it cannot wait for
      // itself; its flag is clear, so it ends as soon as the call returns.
      BEAMHOST_LOG_WARN(Log(), "Sampling stopped from its own thread; the thread ends on return");
      if (thread == &sampling_thread_) {
        detached_sampling_thread_ = self;
        ++sampling_generation_;
      }
      thread->detach();
    } else {
      thread->join();
    }
  }
}

ErrorType DataSampler::Disconnect() {
  {
    std::unique_lock<std::mutex> lock(disconnect_mutex_);
    if (disconnecting_) {
      // The running call may be joining this very thread: waiting here would never end.
      if (OnOwnThread()) return ErrorType::Success;
      disconnect_done_.wait(lock, [this] { return !disconnecting_; });
      return disconnect_result_;
    }
    disconnecting_ = true;
  }
  const ErrorType result = DisconnectOnce();
  {
    std::lock_guard<std::mutex> lock(disconnect_mutex_);
    disconnecting_ = false;
    disconnect_result_ = result;
  }
  disconnect_done_.notify_all();
  return result;
}

ErrorType DataSampler::DisconnectOnce() {
  if (DownloadsParameterFiles(model_code_.load())) RemoveDownloadedFiles();
  // Sampling first (it starts the accessory set-ups), then a set-up still running is stopped.
  StopSampling();
  StopReinitialization();
  if (use_protobuf_.load()) return ErrorType::Success;
  if (!communication_legacy_) return ErrorType::Success;
  communication_legacy_->StopTTLTrigger();
  if (tracker_led_control_) tracker_led_control_->SetLedState(2);
  communication_legacy_->SetOperationMode(TrackerOperationMode::Idle);
  communication_legacy_->TckPowerDisable();
  return ErrorType::Success;
}

void DataSampler::RemoveDownloadedFiles() {
  const auto log = Log();
  for (const std::string& file : downloaded_files_) {
    std::error_code error;
    // A file that is already gone is no error; any other failure is reported, never thrown.
    if (!std::filesystem::remove(file, error) && error) {
      BEAMHOST_LOG_ERROR(log, "Could not remove file {}: {}", file, error.message());
    }
  }
  downloaded_files_.clear();
}

DeviceInformation DataSampler::GetDeviceInformation() const {
  std::lock_guard<std::mutex> lock(device_information_mutex_);
  return device_information_;
}

}  // namespace tovik::lt
