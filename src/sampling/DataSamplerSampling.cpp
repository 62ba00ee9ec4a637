// DataSampler: the legacy sampling loop, the keep-alive thread and the real-time publication.
#include <chrono>
#include <cstdint>
#include <exception>
#include <iomanip>

#include "core/LogMacros.h"
#include "core/Logger.h"
#include "link/TrackerOpModeMapping.h"
#include "sampling/DataSampler.h"

namespace tovik::lt {

namespace {

// 100-nanosecond units since 1970-01-01 UTC, the stamp in the compensated-data file name.
std::int64_t HundredNanosecondsSinceEpoch() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsSixDofAccessory(AccessoryKind kind) {
  return kind == AccessoryKind::KORA || kind == AccessoryKind::WKORA;
}

// The sampler whose sampling or keep-alive thread this is (null on other threads).
thread_local const DataSampler* tl_own_sampler = nullptr;

}  // namespace

bool DataSampler::OnOwnThread() const { return tl_own_sampler == this; }

void DataSampler::Update(const RawData& record) { raw_data_buffer_.Push(record); }

void DataSampler::Update(const RealTimeInfo& record) { Notify(record); }

void DataSampler::SetRealTimeDataCallback(RealTimeDataCallback callback, void* user_data) {
  std::lock_guard<std::recursive_mutex> lock(real_time_callback_mutex_);
  real_time_callback_ = callback;
  real_time_user_data_ = user_data;
}

void DataSampler::CallRealTimeCallback(const RealTimeInfo& info) {
  // The lock is held for the call itself, so a host that clears the callback and then frees its
  // pointer cannot be called with the freed pointer afterwards.
  std::lock_guard<std::recursive_mutex> lock(real_time_callback_mutex_);
  const RealTimeDataCallback callback = real_time_callback_;
  void* const user_data = real_time_user_data_;
  if (callback == nullptr) return;
  try {
    callback(info, user_data);
  } catch (...) {
    // A host's exception must not end the sampling thread.
  }
}

void DataSampler::SetAutoLedIndication(bool on) {
  std::lock_guard<std::mutex> lock(led_mutex_);
  auto_led_indication_.store(on);
}

void DataSampler::EnableCompensatedDataLogging(bool on) {
  std::lock_guard<std::mutex> lock(compensated_data_file_mutex_);
  if (on) {
    const std::string name =
        "CompensatedData_" + std::to_string(HundredNanosecondsSinceEpoch()) + ".dat";
    if (compensated_data_file_.is_open()) {
      // The first file stays open; nothing more is written until logging is switched off and on.
      compensated_data_file_.setstate(std::ios::failbit);
    } else {
      compensated_data_file_.open(name, std::ios::out | std::ios::trunc);
      if (compensated_data_file_.is_open()) {
        compensated_data_file_.clear();
        compensated_data_file_ << GetCompensatedDataHeader() << '\n';
      }
    }
  } else if (compensated_data_file_.is_open()) {
    compensated_data_file_.close();
  }
  is_logging_compensated_data_.store(on);
}

void DataSampler::BuildRealTimeInfo(const CompensatedData& compensated, RealTimeInfo& info) const {
  const CompensatedTrackerData& tracker = compensated.tracker;
  const bool veyra = model_code_.load() == static_cast<std::uint16_t>(DeviceModelNumber::Veyra);
  if (compensated.ttl_available) {
    const CompensatedTtlData& ttl = compensated.ttl;
    info.time_stamp = ttl.heartbeat;
    info.az = ttl.az;
    info.el = ttl.el;
    info.distance = veyra ? ttl.laser_distance : ttl.adm_distance;
    info.x = ttl.x;
    info.y = ttl.y;
    info.z = ttl.z;
  } else {
    info.time_stamp = tracker.heartbeat;
    info.az = tracker.az;
    info.el = tracker.el;
    info.distance = veyra ? tracker.laser_distance : tracker.adm_distance;
    info.x = tracker.x;
    info.y = tracker.y;
    info.z = tracker.z;
  }
  // The raw status marks the optical reference as active; model 40 has none, so it is ignored.
  info.is_measurement_valid = !tracker.distance_not_valid && !tracker.not_tracking &&
                              (veyra || !tracker.optical_reference_active);
  info.is_warmed_up = tracker.warmed_up;
  info.is_tracking = tracker.operation_mode == TrackerOperationMode::Track;
  info.op_mode = TrackerOpModeFromLegacy(static_cast<std::int32_t>(tracker.operation_mode));
  info.temperature = compensated.weather.temperature;
  info.weather_extra = compensated.weather.spare4;
  info.level_x = tracker.level_x;
  info.level_y = 0.0f;
  info.laser_tube_intensity = tracker.laser_tube_intensity;
  info.adm_laser_intensity = tracker.adm_laser_intensity;

  if (IsSixDofAccessory(compensated.accessory)) {
    const CompensatedKoraData& kora = compensated.kora;
    info.is_six_dof_present = true;
    info.is_six_dof_tracking = kora.operation_mode == TrackerOpMode::Tracking;
    info.six_dof_az = kora.az;
    info.six_dof_el = kora.el;
    info.six_dof_pitch = kora.pitch;
    info.six_dof_roll = kora.roll;
    info.six_dof_yaw = kora.yaw;
    info.six_dof_op_mode = kora.operation_mode;
    for (int i = 0; i < 9; ++i) info.six_dof_rotation[i] = kora.orientation[i];
  } else if (compensated.accessory == AccessoryKind::Lumo2) {
    const CompensatedProbeData& probe = compensated.probe;
    info.is_probe_present = true;
    info.is_probe_valid = probe.valid;
    info.probe_pitch = probe.angles[0];
    info.probe_roll = probe.angles[1];
    info.probe_yaw = probe.angles[2];
    for (int i = 0; i < 9; ++i) info.probe_rotation[i] = probe.rotation[i];
  }
}

void DataSampler::SamplingProc(std::uint32_t generation) {
  struct Running {
    std::atomic<int>& count;
    explicit Running(std::atomic<int>& c) : count(c) { ++count; }
    ~Running() { --count; }
  } running(running_sampling_procs_);
  tl_own_sampler = this;
  try {
    RawData raw;
    while (is_sampling_.load() && sampling_generation_.load() == generation) {
      if (!raw_data_buffer_.Pop(raw, kSamplingPopTimeoutMs)) continue;
      ProcessSample(raw);
    }
  } catch (const std::exception& e) {
    const auto log = Log();
    BEAMHOST_LOG_ERROR(log, "Sampling stopped by an error: {}", e.what());
  } catch (...) {
    const auto log = Log();
    BEAMHOST_LOG_ERROR(log, "Sampling stopped by an unknown error");
  }
}

void DataSampler::ProcessSample(const RawData& raw) {
  CompensatedData compensated;
  compensated.accessory = raw.accessory;
  compensated.ttl_available = raw.ttl_available;
  compensated.weather = raw.weather;

  // Without a compensation (before the parameter files are read) the default tracker block stays,
  // which is marked not valid.
  if (marl2_compensation_) {
    marl2_compensation_->Compensate(raw, compensated);
  } else if (veyra_compensation_) {
    veyra_compensation_->Compensate(raw, compensated);
  }

  ProcessAccessoryData(raw, compensated);

  RealTimeInfo info;
  BuildRealTimeInfo(compensated, info);
  // A tracked six-DoF sensor without a pose: the point is the reflector's, not the reference
  // point's, so it must not be measured (the LEDs still follow the tracking).
  if (tracked_without_pose_) info.is_measurement_valid = false;

  {
    std::lock_guard<std::mutex> lock(led_mutex_);
    if (auto_led_indication_.load()) {
      const bool tracking = info.is_tracking && !compensated.tracker.distance_not_valid &&
                            !compensated.tracker.not_tracking;
      SetTrackerLed(tracking ? 1 : 2);
    }
  }
  if (IsSixDofAccessory(compensated.accessory)) {
    if (info.is_six_dof_tracking) {
      const bool out_of_range =
          compensated.kora.el_out_of_range ||
          (compensated.kora.level_x_out_of_range && compensated.kora.level_y_out_of_range);
      SetKoraLeds(1, out_of_range ? 4 : 2);
    } else {
      SetKoraLeds(2, 1);
    }
  }

  Notify(info);
  CallRealTimeCallback(info);

  if (is_logging_compensated_data_.load()) {
    std::lock_guard<std::mutex> lock(compensated_data_file_mutex_);
    if (compensated_data_file_.is_open() && compensated_data_file_.good()) {
      compensated_data_file_ << std::fixed << std::setprecision(8) << compensated << '\n';
    }
  }

  compensated_data_buffer_.Push(compensated);
  std::lock_guard<std::mutex> lock(latest_compensated_data_mutex_);
  latest_compensated_data_ = compensated;
}

void DataSampler::KeepAliveProc() {
  tl_own_sampler = this;
  std::unique_lock<std::mutex> lock(keep_alive_mutex_);
  while (is_keep_alive_.load()) {
    lock.unlock();
    RequestWeather([this] { return !is_keep_alive_.load(); });
    lock.lock();
    keep_alive_wake_.wait_for(lock, kKeepAliveInterval, [this] { return !is_keep_alive_.load(); });
  }
}

}  // namespace tovik::lt
