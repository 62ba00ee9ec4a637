// DataSampler: the legacy sampling loop, the keep-alive thread and the real-time publication.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <thread>

#include "core/LogMacros.h"
#include "core/Logger.h"
#include "core/SilenceWatch.h"
#include "link/CommunicationLegacy.h"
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

// A spinning loop's pause: the core's other hardware thread runs meanwhile and less power is used.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

}  // namespace

bool DataSampler::OnOwnThread() const { return tl_own_sampler == this; }

void DataSampler::Update(const RawData& record) {
  // Noted before the push, so the sampling thread that takes the record sees its arrival; only
  // the spin where the next sample is due reads the arrivals.
  if (hand_off_spin_.load(std::memory_order_relaxed) == HandOffSpin::BeforeNextSample) {
    raw_arrivals_.Note(std::chrono::steady_clock::now());
  }
  raw_data_buffer_.Push(record);
  raw_samples_received_.fetch_add(1, std::memory_order_relaxed);
  if (record.ttl_available) trigger_samples_received_.fetch_add(1, std::memory_order_relaxed);
}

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

bool DataSampler::TrackerPointFor(const CompensatedData& compensated, CompensatedTtlData& point) {
  if (!compensated.ttl_available || !compensated.ttl.point_not_valid) return false;
  const CompensatedTrackerData& tracker = compensated.tracker;
  point = CompensatedTtlData{};
  point.heartbeat = tracker.heartbeat;
  point.trigger_counter = compensated.ttl.trigger_counter;
  point.psd_x = tracker.psd_x;
  point.psd_y = tracker.psd_y;
  point.psd_intensity = tracker.psd_intensity;
  point.el = tracker.el;
  point.az = tracker.az;
  point.adm_distance = tracker.adm_distance;
  point.laser_distance = tracker.laser_distance;
  point.x = tracker.x;
  point.y = tracker.y;
  point.z = tracker.z;
  return true;
}

void DataSampler::BuildRealTimeInfo(const CompensatedData& compensated, RealTimeInfo& info,
                                    const CompensatedTtlData* point) const {
  const CompensatedTrackerData& tracker = compensated.tracker;
  const bool veyra = model_code_.load() == static_cast<std::uint16_t>(DeviceModelNumber::Veyra);
  if (point != nullptr || compensated.ttl_available) {
    const CompensatedTtlData& ttl = point != nullptr ? *point : compensated.ttl;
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
  // A sample whose point is the trigger's is measurable only when that point is.
  info.is_measurement_valid =
      !tracker.distance_not_valid && !tracker.not_tracking &&
      (veyra || !tracker.optical_reference_active) &&
      (point != nullptr || !(compensated.ttl_available && compensated.ttl.point_not_valid));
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
    HandOffWait wait;
    while (is_sampling_.load() && sampling_generation_.load() == generation) {
      if (!TakeRawSample(raw, generation, wait)) continue;
      wait.spun = false;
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

bool DataSampler::TakeRawSample(RawData& raw, std::uint32_t generation, HandOffWait& wait) {
  using Clock = std::chrono::steady_clock;
  const HandOffSpin mode = hand_off_spin_.load(std::memory_order_relaxed);
  if (mode == HandOffSpin::Off || wait.spun || raw_data_buffer_.HasRecordHint()) {
    return raw_data_buffer_.Pop(raw, kSamplingPopTimeoutMs, is_sampling_);
  }
  std::chrono::nanoseconds spin = kHandOffSpin;
  if (mode == HandOffSpin::BeforeNextSample) {
    const auto now = Clock::now();
    Clock::time_point due;
    std::chrono::nanoseconds spacing;
    const bool steady = raw_arrivals_.NextDue(due, spacing);
    if (steady) spin = std::min(spin, spacing / kHandOffSpinSpacingDivisor);
    // Without a steady stream, for a stream so fast that its share of a spin is too short to
    // catch a sample beside the jitter, or once the expected moment has passed, a spin would only
    // burn the core.
    if (!steady || spin < kHandOffSpin / 2 || now > due + spin / 2) {
      wait.spun = true;
      return raw_data_buffer_.Pop(raw, kSamplingPopTimeoutMs, is_sampling_);
    }
    // The spin is centred on the expected arrival; the timed wait before it ends late by the
    // timer's slack and the wake-up, so it is asked to end that much earlier.
    const auto deadline = due - spin / 2 - wait.wake_lateness;
    if (now < deadline) {
      const auto until = std::min(deadline, now + std::chrono::milliseconds(kSamplingPopTimeoutMs));
      if (raw_data_buffer_.PopUntil(raw, until, is_sampling_)) return true;
      if (until < deadline || !is_sampling_.load()) return false;
      const auto late = std::clamp<std::chrono::nanoseconds>(
          Clock::now() - deadline, std::chrono::nanoseconds(0), kHandOffWakeLatenessLimit);
      wait.wake_lateness += (late - wait.wake_lateness) / 4;
    }
  }
  wait.spun = true;
  if (SpinForRawSample(raw, generation, spin)) {
    taken_spinning_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool DataSampler::SpinForRawSample(RawData& raw, std::uint32_t generation,
                                   std::chrono::nanoseconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  for (std::uint32_t round = 1;; ++round) {
    if (raw_data_buffer_.HasRecordHint()) return raw_data_buffer_.Pop(raw, 0);
    if (!is_sampling_.load(std::memory_order_relaxed) ||
        sampling_generation_.load(std::memory_order_relaxed) != generation) {
      return false;
    }
    CpuRelax();
    // Every few rounds the core goes to any other thread ready to run: on a loaded machine the
    // spin only uses time nobody else wants.
    if (round % 8 == 0) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::yield();
    }
  }
}

void DataSampler::ProcessSample(const RawData& raw) {
  CompensatedData compensated;
  compensated.accessory = raw.accessory;
  compensated.ttl_available = raw.ttl_available;
  compensated.weather = raw.weather;
  // Taken before the compensation begins: a change made while it runs counts as not seen.
  const std::uint64_t epoch = state_epoch_.load();

  // Without a compensation (before the parameter files are read) the default tracker block stays,
  // which is marked not valid.
  if (marl2_compensation_) {
    marl2_compensation_->Compensate(raw, compensated);
  } else if (veyra_compensation_) {
    veyra_compensation_->Compensate(raw, compensated);
  }

  CompensatedTtlData tracker_point;
  const bool on_tracker = TrackerPointFor(compensated, tracker_point);
  ProcessAccessoryData(raw, compensated, on_tracker ? tracker_point : compensated.ttl);

  RealTimeInfo info;
  BuildRealTimeInfo(compensated, info, on_tracker ? &tracker_point : nullptr);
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
  {
    std::lock_guard<std::mutex> lock(latest_compensated_data_mutex_);
    latest_compensated_data_ = compensated;
  }
  // Never lowered, should a sampling thread being replaced still finish an older sample.
  std::uint64_t published = published_epoch_.load();
  while (published < epoch && !published_epoch_.compare_exchange_weak(published, epoch)) {
  }
}

void DataSampler::KeepAliveProc() {
  tl_own_sampler = this;
  const auto stop = [this] { return !is_keep_alive_.load(); };
  auto next_keep_alive = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(keep_alive_mutex_);
  while (is_keep_alive_.load()) {
    lock.unlock();
    if (communication_legacy_) {
      const common::SilenceWatch& silence = communication_legacy_->Silence();
      if (silence.IsSilentPastLimit() && !silence.IsLost()) {
        std::lock_guard<std::mutex> request_lock(weather_request_mutex_);
        // ProbeTracker may have asked meanwhile.
        if (silence.IsSilentPastLimit() && !silence.IsLost()) AskSilentTracker(stop);
        next_keep_alive = std::chrono::steady_clock::now() + kKeepAliveInterval;
      } else if (std::chrono::steady_clock::now() >= next_keep_alive) {
        communication_legacy_->GetWeatherStationData();
        next_keep_alive = std::chrono::steady_clock::now() + kKeepAliveInterval;
      }
    }
    lock.lock();
    keep_alive_wake_.wait_for(lock, kSilencePoll, stop);
  }
}

}  // namespace tovik::lt
