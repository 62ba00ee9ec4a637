// DataSampler: accessory detection, set-up, per-sample processing and re-initialisation.
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "link/CommunicationLegacy.h"
#include "sampling/DataSampler.h"

namespace tovik::lt {

namespace {

constexpr std::chrono::milliseconds kStartUpPause{100};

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

// The accessory kind the samples carry for a search answer.
AccessoryKind ExpectedKind(std::uint16_t answer) {
  switch (answer) {
    case 1: return AccessoryKind::KORA;
    case 2: return AccessoryKind::Lumo2;
    case 3: return AccessoryKind::WKORA;
    default: return AccessoryKind::Tracker;
  }
}

std::string AccessoryFilePath(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "/" + name;
}

// The error's name as the set-up messages print it: empty past the last defined code.
std::string_view SetupErrorName(ErrorType error) {
  return static_cast<int>(error) > 45 ? std::string_view() : EnumName(error);
}

}  // namespace

ErrorType DataSampler::AccessoryInitialization(const std::string& directory) {
  return RunAccessorySetup(directory, SetupPath::Connection);
}

ErrorType DataSampler::KORADeviceInitialization(std::uint32_t serial_number,
                                                const std::string& directory) {
  std::lock_guard<std::mutex> lock(setup_mutex_);
  is_accessory_ready_.store(false);
  return SetupSixDof(serial_number, directory, SetupPath::Connection, false);
}

ErrorType DataSampler::WKORADeviceInitialization(std::uint32_t serial_number,
                                                 const std::string& directory) {
  std::lock_guard<std::mutex> lock(setup_mutex_);
  is_accessory_ready_.store(false);
  return SetupSixDof(serial_number, directory, SetupPath::Connection, true);
}

ErrorType DataSampler::Lumo2DeviceInitialization(std::uint32_t serial_number,
                                                 const std::string& directory) {
  std::lock_guard<std::mutex> lock(setup_mutex_);
  is_accessory_ready_.store(false);
  return SetupProbe(serial_number, directory, SetupPath::Connection);
}

ErrorType DataSampler::RunAccessorySetup(const std::string& directory, SetupPath path) {
  if (!communication_legacy_) return ErrorType::CommunicationFailed;
  std::lock_guard<std::mutex> lock(setup_mutex_);
  struct Running {
    std::atomic<bool>& flag;
    ~Running() { flag.store(false); }
  } running{setup_running_};
  setup_running_.store(true);
  is_accessory_ready_.store(false);

  const auto log = Log();
  CommunicationLegacy& link = *communication_legacy_;
  link.StopTTLTrigger();
  if (SetupStopped(path)) return ErrorType::TaskAborted;
  std::uint16_t answer = 0;
  ErrorType result = link.DetectAccessory(answer);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in accessory search");
    return FailSetup(path, result);
  }
  BEAMHOST_LOG_INFO(log, "Accessory detected: {}", AccessorySearchName(answer));
  {
    std::lock_guard<std::mutex> information_lock(device_information_mutex_);
    device_information_.accessory = answer;
  }
  // The connection's set-up counts as started for the kind its answer expects, so samples of
  // that kind start no second one.
  if (path == SetupPath::Connection) {
    setup_kind_.store(static_cast<std::uint8_t>(ExpectedKind(answer)));
  }
  if (answer < 1 || answer > 3) {
    // A six-DoF sensor's ADM offset must not stay on the distances of a plain reflector.
    SetAccessoryAdmOffset(0.0F);
    current_accessory_.store(AccessoryKind::Tracker);
    is_accessory_ready_.store(true);
    return ErrorType::Success;
  }
  if (SetupStopped(path)) return ErrorType::TaskAborted;
  std::uint32_t serial_number = 0;
  result = link.TckGetAccSerialNumber(serial_number);
  if (result != ErrorType::Success) return FailSetup(path, result);
  if (SetupStopped(path)) return ErrorType::TaskAborted;
  if (answer == 2) return SetupProbe(serial_number, directory, path);
  return SetupSixDof(serial_number, directory, path, answer == 3);
}

ErrorType DataSampler::SetupSixDof(std::uint32_t serial_number, const std::string& directory,
                                   SetupPath path, bool wireless) {
  const auto log = Log();
  auto reader = std::make_unique<KoraPrmFileReader>();
  const std::string file =
      AccessoryFilePath(directory, "Tg" + std::to_string(serial_number) + ".prm");
  ErrorType result = reader->ReadPrmFile(file, static_cast<std::int32_t>(serial_number));
  std::unique_ptr<KoraSensorCompensation> compensation;
  if (result == ErrorType::Success) {
    result = KoraSensorCompensation::Create(*reader->GetParameters(), compensation);
  }
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in reading KORA prm file. Error code: {}, serial number: {}",
                       SetupErrorName(result), serial_number);
    return FailSetup(path, result);
  }
  // Model 40 places its TTL points with the interferometer's distance, not the ADM's.
  if (model_code_.load() == 40) {
    compensation->SetTtlDistance(KoraSensorCompensation::TtlDistance::Laser);
  }
  const double adm_offset = reader->GetParameters()->adm_offset;
  if (wireless) BEAMHOST_LOG_TRACE(log, "KORA ADM offset: {}", adm_offset);
  SetAccessoryAdmOffset(static_cast<float>(adm_offset));
  {
    std::lock_guard<std::mutex> lock(kora_mutex_);
    // The same sensor again keeps its solver's filters and gyro bias; another starts afresh.
    if (kora_compensation_ && kora_serial_ == serial_number) {
      compensation->Solver().SetRunningState(kora_compensation_->Solver().RunningState());
    }
    kora_compensation_ = std::move(compensation);
    kora_prm_reader_ = std::move(reader);
    kora_serial_ = serial_number;
  }
  if (SetupStopped(path)) return ErrorType::TaskAborted;

  CommunicationLegacy& link = *communication_legacy_;
  result = StartTrigger(path);
  if (result != ErrorType::Success) {
    if (wireless) {
      BEAMHOST_LOG_ERROR(log, "Error in StartTTLTrigger command. Error code: {}",
                         SetupErrorName(result));
    } else {
      BEAMHOST_LOG_ERROR(log, "Error in start ttl trigger. Error code: {}", SetupErrorName(result));
    }
    return result;
  }
  if (!wireless) {
    if (SetupStopped(path)) return ErrorType::TaskAborted;
    result = link.TckPowerEnable();
    if (result == ErrorType::Success) result = link.SetKoraIndexSearch();
    if (result != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(log, "Error in performing KORA index search. Error code: {}",
                         SetupErrorName(result));
      return result;
    }
  }
  current_accessory_.store(wireless ? AccessoryKind::WKORA : AccessoryKind::KORA);
  is_accessory_ready_.store(true);
  return ErrorType::Success;
}

ErrorType DataSampler::SetupProbe(std::uint32_t serial_number, const std::string& directory,
                                  SetupPath path) {
  const auto log = Log();
  auto reader = std::make_unique<ProbePrmFileReader>();
  const std::string file =
      AccessoryFilePath(directory, std::to_string(serial_number) + "-Lumo.prm");
  ErrorType result = reader->ReadPrmFile(file, static_cast<std::int32_t>(serial_number));
  std::unique_ptr<ProbePoseProcessor> processor;
  if (result == ErrorType::Success) {
    result = ProbePoseProcessor::Create(*reader->GetParameters(), processor);
  }
  if (result != ErrorType::Success) {
    if (!reader->Problem().empty()) BEAMHOST_LOG_ERROR(log, "{}: {}", file, reader->Problem());
    BEAMHOST_LOG_ERROR(log, "Error in reading Probe prm file. Error code: {}, serial number: {}",
                       SetupErrorName(result), serial_number);
    return FailSetup(path, result);
  }
  // The probe carries no ADM offset: a six-DoF sensor's must not stay.
  SetAccessoryAdmOffset(0.0F);
  // The same probe again keeps its average's reference quaternion.
  if (probe_processor_ && probe_serial_ == serial_number) {
    processor->Estimator().SetAverageReference(probe_processor_->Estimator().AverageReference());
  }
  probe_processor_ = std::move(processor);
  probe_prm_reader_ = std::move(reader);
  probe_serial_ = serial_number;

  CommunicationLegacy& link = *communication_legacy_;
  struct Step {
    ErrorType (CommunicationLegacy::*command)();
    const char* name;
  };
  static constexpr Step kSteps[] = {
      {&CommunicationLegacy::SetScanReady, "SetScanReady"},
      {&CommunicationLegacy::StartTTLTrigger, "StartTTLTrigger"},
      {&CommunicationLegacy::SetStartScan, "SetStartScan"},
      {&CommunicationLegacy::SetStopScan, "SetStopScan"},
  };
  // The steps are walked by reference, not by index: the undefined-behaviour sanitizer of the
  // compiler in use reports an index into this array of member-function pointers as out of bounds.
  std::size_t remaining = std::size(kSteps);
  for (const Step& step : kSteps) {
    if (SetupStopped(path)) return ErrorType::TaskAborted;
    result = step.command == &CommunicationLegacy::StartTTLTrigger ? StartTrigger(path)
                                                                   : (link.*step.command)();
    if (result != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(log, "Error in {} command. Error code: {}", step.name,
                         SetupErrorName(result));
      return result;
    }
    if (--remaining > 0 && !SetupPause(path)) return ErrorType::TaskAborted;
  }
  current_accessory_.store(AccessoryKind::Lumo2);
  is_accessory_ready_.store(true);
  return ErrorType::Success;
}

ErrorType DataSampler::FailSetup(SetupPath path, ErrorType error) {
  // On the re-initialisation thread the connection stays as it is: the link, the parameter
  // store and the tracker's compensation are in use by the task engine and the sampling thread.
  if (path == SetupPath::Connection) DropConnection();
  return error;
}

void DataSampler::SetAccessoryAdmOffset(float offset) {
  const std::uint16_t model = model_code_.load();
  if (model == 40 && veyra_compensation_) {
    veyra_compensation_->SetAccessoryAdmOffset(offset);
  } else if ((model == 60 || model == 70 || model == 80) && marl2_compensation_) {
    marl2_compensation_->SetAccessoryAdmOffset(offset);
  }
}

bool DataSampler::SetupStopped(SetupPath path) const {
  if (stop_setup_.load()) return true;
  return path == SetupPath::Connection && AbortRequested();
}

ErrorType DataSampler::StartTrigger(SetupPath path) {
  using Clock = std::chrono::steady_clock;
  // Samples of a trigger left on from before count: the trigger is on, which is all it is for.
  const std::uint64_t seen = trigger_samples_received_.load();
  ErrorType result = communication_legacy_->StartTTLTrigger();
  const auto first = Clock::now();
  auto sent = first;
  int sends = 1;
  bool shown = false;
  while (result == ErrorType::Success) {
    shown = trigger_samples_received_.load() != seen;
    if (shown) break;
    if (SetupStopped(path)) return ErrorType::TaskAborted;
    if (Clock::now() - sent >= kStreamStartWait) {
      if (sends >= kStreamStartTries) break;
      result = communication_legacy_->StartTTLTrigger();
      sent = Clock::now();
      ++sends;
      continue;
    }
    std::this_thread::sleep_for(kAnswerPoll);
  }
  if (sends > 1 || (!shown && result == ErrorType::Success)) {
    BEAMHOST_LOG_WARN(
        Log(), "Trigger {} after {} sends in {} ms", shown ? "started" : "not shown", sends,
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count());
  }
  return result;
}

bool DataSampler::SetupPause(SetupPath path) {
  std::unique_lock<std::mutex> lock(stop_setup_mutex_);
  stop_setup_wake_.wait_for(lock, kStartUpPause, [this] { return stop_setup_.load(); });
  lock.unlock();
  return !SetupStopped(path);
}

// --- Processing and re-initialisation ---

void DataSampler::ProcessAccessoryData(const RawData& raw, CompensatedData& compensated,
                                       CompensatedTtlData& point) {
  tracked_without_pose_ = false;
  const AccessoryKind kind = raw.accessory;
  // A kind the last set-up was not started for starts one (its result does not matter: a kind no
  // set-up yields costs one set-up per change, not one per sample).
  if (!setup_running_.load() && static_cast<std::uint8_t>(kind) != setup_kind_.load()) {
    StartReinitialization(kind);
    return;
  }
  if (!is_accessory_ready_.load() || kind != current_accessory_.load()) return;
  switch (kind) {
    case AccessoryKind::Lumo2:
      if (probe_processor_) {
        probe_processor_->Process(raw.probe, compensated.ttl, raw.weather, compensated.probe);
      }
      break;
    case AccessoryKind::KORA:
      if (kora_compensation_) {
        compensated.kora =
            kora_compensation_->ComputeKora(raw.kora, point, raw.weather.temperature);
        tracked_without_pose_ = kora_compensation_->TrackedWithoutPose();
      }
      break;
    case AccessoryKind::WKORA:
      if (kora_compensation_) {
        compensated.kora =
            kora_compensation_->ComputeWkora(raw.wkora, point, raw.weather.temperature);
        tracked_without_pose_ = kora_compensation_->TrackedWithoutPose();
      }
      break;
    default: break;
  }
}

void DataSampler::StartReinitialization(AccessoryKind kind) {
  std::lock_guard<std::mutex> lock(reinit_mutex_);
  if (!reinit_allowed_) return;
  // The previous set-up has ended (setup_running_ is clear): its thread is only returning.
  if (reinit_thread_.joinable()) reinit_thread_.join();
  BEAMHOST_LOG_INFO(Log(), "Accessory of the samples changed to {}: setting it up again",
                    AccessoryKindName(kind));
  setup_kind_.store(static_cast<std::uint8_t>(kind));
  setup_running_.store(true);
  is_accessory_ready_.store(false);
  ++reinitializations_;
  try {
    reinit_thread_ = std::thread(&DataSampler::ReinitializationProc, this);
  } catch (const std::exception& e) {
    setup_running_.store(false);
    BEAMHOST_LOG_ERROR(Log(), "Accessory set-up could not start: {}", e.what());
  }
}

void DataSampler::ReinitializationProc() {
  try {
    RunAccessorySetup(directory_, SetupPath::Reinitialization);
  } catch (const std::exception& e) {
    BEAMHOST_LOG_ERROR(Log(), "Accessory set-up stopped by an error: {}", e.what());
  } catch (...) {
    BEAMHOST_LOG_ERROR(Log(), "Accessory set-up stopped by an unknown error");
  }
  setup_running_.store(false);
}

void DataSampler::StopReinitialization() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(reinit_mutex_);
    reinit_allowed_ = false;
    thread = std::move(reinit_thread_);
  }
  {
    std::lock_guard<std::mutex> lock(stop_setup_mutex_);
    stop_setup_.store(true);
  }
  stop_setup_wake_.notify_all();
  // Bounded: the set-up tests the flag between its steps, and a step waits at most one command
  // time-out.
  if (thread.joinable()) thread.join();
}

}  // namespace tovik::lt
