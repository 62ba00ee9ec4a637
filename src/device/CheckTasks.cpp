// Check tasks: virtual levelling, the two-face checks (front/back sight, Drel) and the spiral
// search.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/AngleConversion.h"
#include "core/CompensatedData.h"
#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "core/Stopwatch.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "device/TaskManager.h"
#include "measurement/DataCollection.h"
#include "params/PRMManager.h"
#include "sampling/DataSampler.h"

namespace tovik::lt {

namespace {

using common::kPi;
using common::WrappedDifference;

// Virtual level.
constexpr float kLevelAzimuths[4] = {-90.0f, 0.0f, 90.0f, 180.0f};
constexpr double kLevelSettleS = 10.0;
constexpr int kLevelSamples = 1000;
constexpr float kArcSecondsPerDegree = 3600.0f;

// Two-face tasks.
constexpr std::uint32_t kFaceSamples = 2000;
constexpr std::uint32_t kFacePoints = 2000;
constexpr float kSpreadLimit = 0.5f;
constexpr float kBacksightReferenceEl = 180.0f;
constexpr float kFrontsightReferenceEl = 1.0f;
constexpr int kFacePauseMs = 100;
constexpr float kPassLimit = 0.003f;
// The face wait sleeps on the sample condition in slices this long, so its limits and the abort
// are looked at even when no sample wakes it.
constexpr std::chrono::milliseconds kFaceWaitSlice{20};

// Spiral search (legacy link).
constexpr float kSpiralFrequency = 0.008f;
constexpr float kSpiralMultiplierScale = 0.06f;
constexpr int kSearchModePauseMs = 50;
constexpr int kTrackingSamplesToSucceed = 1000;

}  // namespace

// --- arithmetic ---

void TaskManager::ComputeVirtualLevelMatrix(const float level_averages[4], float matrix[9]) {
  const float to_rad = static_cast<float>(common::kDegreesToRadians);
  float a[4];
  for (int k = 0; k < 4; ++k) a[k] = level_averages[k] / kArcSecondsPerDegree * to_rad;
  const double mean = (static_cast<double>(a[0]) + a[1] + a[2] + a[3]) / 4.0;
  const float u0 = static_cast<float>(a[0] - mean);
  const float u1 = static_cast<float>(a[1] - mean);
  const float s0 = std::sin(u0);
  const float s1 = std::sin(u1);
  const float theta = std::atan2(s0, std::cos(std::asin(std::sqrt(s1 * s1 + s0 * s0))));
  const float ct = std::cos(theta);
  const float st = std::sin(theta);
  const float cu = std::cos(u1);
  const float su = std::sin(u1);
  // A = rows (1 0 0), (0 ct st), (0 -st ct); B = rows (cu 0 -su), (0 1 0), (su 0 cu); M = A * B.
  const float m[9] = {cu,      0.0f, -su,       //
                      st * su, ct,   st * cu,   //
                      ct * su, -st,  ct * cu};  //
  for (int i = 0; i < 9; ++i) matrix[i] = m[i];
}

void TaskManager::BacksightDirection(float az, float el, float& back_az, float& back_el) {
  double turned = static_cast<double>(az) + 180.0;
  // fmod first, so that an absurd start azimuth cannot make the wrap loop run for long.
  if (std::isfinite(turned)) turned = std::fmod(turned, 360.0);
  while (turned > 180.0) turned -= 360.0;
  while (turned < -180.0) turned += 360.0;
  back_az = static_cast<float>(turned);
  back_el = 180.0f - el;
}

bool TaskManager::CompareFaces(const lt::DrelMeasurement& pair, float& az_difference,
                               float& el_difference) {
  // Both faces are converted with reference azimuth 0, so a target near +-180 may come out as
  // 179.999 in one face and -179.999 in the other: they are 0.002 apart, not 359.998.
  az_difference =
      static_cast<float>(std::fabs(WrappedDifference(pair.frontsight_az, pair.backsight_az)));
  el_difference = static_cast<float>(
      std::fabs(static_cast<double>(pair.frontsight_el) - static_cast<double>(pair.backsight_el)));
  return az_difference < kPassLimit && el_difference < kPassLimit;
}

void TaskManager::GetFrontsightBacksightResults(float& az_difference, float& el_difference,
                                                bool& passed) {
  lt::DrelMeasurement pair;
  bool complete = false;
  {
    std::lock_guard<std::mutex> lock(drel_mutex_);
    pair = drel_measurement_;
    complete = faces_complete_;
  }
  const bool agree = CompareFaces(pair, az_difference, el_difference);
  // Halves of different runs (or none at all) say nothing about the tracker.
  passed = complete && agree;
}

ErrorType TaskManager::StartSample(RealTimeInfo& info) {
  GetRealTimeData(info);
  // A stamp of 0 is the empty record of an engine that has not had a sample yet: its angles and
  // distance are no direction to start from or come back to.
  if (info.time_stamp != 0) return ErrorType::Success;
  if (WaitForNewRealTimeData(info, kFaceStallLimit)) return ErrorType::Success;
  if (abort_.load()) return ErrorType::TaskAborted;
  const auto log = Log();
  BEAMHOST_LOG_ERROR(log, "Get RT Data is not updating");
  return ErrorType::DataNotUpdating;
}

// --- virtual level ---

ErrorType TaskManager::VirtualLevel(const std::any&) {
  if (IsProtobuf()) {
    const ErrorType result = hardware_communication_->VirtualLevel();
    return abort_.load() ? ErrorType::TaskAborted : result;
  }
  return VirtualLevelLegacy();
}

ErrorType TaskManager::VirtualLevelLegacy() {
  const auto log = Log();
  if (abort_.load()) return ErrorType::TaskAborted;
  // Every position comes from the parameter file; without one nothing moves.
  PRMManager* prm = data_sampler_->GetPrmManager();
  if (prm == nullptr || !prm->IsFileRead()) {
    BEAMHOST_LOG_ERROR(log, "PRM File has not been read");
    return ErrorType::PRMFileNotRead;
  }

  // 1. Where to come back to.
  RealTimeInfo reset;
  const ErrorType started = StartSample(reset);
  if (started != ErrorType::Success) return started;
  BEAMHOST_LOG_TRACE(log, "reset position: distance: {}, az: {}, el: {}", reset.distance, reset.az,
                     reset.el);

  float averages[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < 4; ++i) {
    // 2. Jog to the i-th azimuth at the birdbath's elevation.
    if (abort_.load()) return ErrorType::TaskAborted;
    const float target_az = prm->GetVirtualLevelAzOffset() + kLevelAzimuths[i];
    const float target_el = prm->GetBirdbathPosition(0).elevation;
    const ErrorType jogged = JogTo(std::any(JogParams{target_az, target_el, true}));
    if (jogged != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(log, "Error in jog to position: {}, az: {}", i, target_az);
      return jogged;
    }

    // 3. Let the level sensor settle. The abort is looked at here too, so a disconnect does not
    // wait out the settle time.
    common::Stopwatch<std::ratio<1>> settle(kLevelSettleS, true);
    while (settle.Elapsed() < kLevelSettleS) {
      if (!SleepUnlessAborted(1000)) return ErrorType::TaskAborted;
    }

    // 4. Average the compensated Level X of the next 1000 samples.
    data_sampler_->Subscribe(this);
    double sum = 0.0;
    int taken = 0;
    auto last_sample = std::chrono::steady_clock::now();
    for (;;) {
      if (abort_.load()) return ErrorType::TaskAborted;
      CompensatedData sample;
      if (!data_sampler_->GetNextSample(sample)) {
        // A gap in the stream shorter than the tasks' own wait for fresh data is a lost datagram
        // or a busy host, not a tracker that stopped.
        if (std::chrono::steady_clock::now() - last_sample >= kFaceStallLimit) {
          BEAMHOST_LOG_ERROR(log, "Get RT Data is not updating");
          return ErrorType::DataNotUpdating;
        }
        continue;
      }
      last_sample = std::chrono::steady_clock::now();
      if (taken < kLevelSamples) {
        sum += sample.tracker.level_x;
        ++taken;
        continue;
      }
      averages[i] = static_cast<float>(sum / taken);
      BEAMHOST_LOG_TRACE(log, "az: {} degree, level angles: {} arcsecs", kLevelAzimuths[i],
                         averages[i]);
      break;
    }
  }

  // 5. The matrix, then back to the reset position, track, and hand the matrix over.
  float matrix[9];
  ComputeVirtualLevelMatrix(averages, matrix);
  JogTo(std::any(JogParams{reset.az, reset.el, true}));
  SetLegacyOperationMode(TrackerOperationMode::Track);
  data_sampler_->SetVirtualLevelMatrix(matrix);
  return abort_.load() ? ErrorType::TaskAborted : ErrorType::Success;
}

// --- spiral search ---

ErrorType TaskManager::SpiralSearch(const std::any& params) {
  const auto& search = std::any_cast<const SpiralSearchParams&>(params);
  if (IsProtobuf()) {
    const ErrorType result = hardware_communication_->SpiralSearch(
        search.target_distance, search.radius_limit, search.time_limit);
    return abort_.load() ? ErrorType::TaskAborted : result;
  }
  return SpiralSearchLegacy(search);
}

ErrorType TaskManager::SpiralSearchLegacy(const SpiralSearchParams& params) {
  const auto log = Log();
  // Every way out but success leaves the tracker in track mode, not searching on its own. Under
  // the stop's lock: after an abort of the host, track mode follows its stop.
  const auto finish = [this](ErrorType result) {
    if (result != ErrorType::Success) {
      std::lock_guard<std::mutex> lock(legacy_stop_mutex_);
      communication_legacy_->SetOperationMode(TrackerOperationMode::Track);
    }
    return result;
  };
  if (abort_.load()) return finish(ErrorType::TaskAborted);
  // The multiplier divides by the distance (the facade admits only positive ones).
  if (!(params.target_distance > 0.0f)) return ErrorType::InvalidInputParameter;

  // 1. Spiral shape, set up and start of the search.
  const float frequency = kSpiralFrequency;
  const float multiplier = kSpiralMultiplierScale / params.target_distance * 1000.0f;
  ErrorType result = communication_legacy_->SetSpiralSearchFrequency(frequency);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Command SetSpiralSearchFrequency failed");
    return finish(result);
  }
  if (abort_.load()) return finish(ErrorType::TaskAborted);
  result = communication_legacy_->SetSpiralSearchMultiplier(multiplier);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Command SetSpiralSearchMultiplier failed");
    return finish(result);
  }
  if (!SleepUnlessAborted(kSearchModePauseMs)) return finish(ErrorType::TaskAborted);
  result = WriteTaskMode(TrackerOperationMode::Search);
  if (result == ErrorType::TaskAborted) return finish(result);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Command SetOperationMode failed");
    return finish(result);
  }
  RealTimeInfo start;
  result = StartSample(start);
  if (result != ErrorType::Success) return finish(result);

  // 2. Follow the search sample by sample.
  int tracking = 0;
  for (;;) {
    if (abort_.load()) return finish(ErrorType::TaskAborted);
    RealTimeInfo sample;
    if (!WaitForNewRealTimeData(sample)) {
      if (abort_.load()) return finish(ErrorType::TaskAborted);
      // A tracker that stopped streaming will not report the search's end either.
      BEAMHOST_LOG_ERROR(log, "Get RT Data is not updating");
      return finish(ErrorType::DataNotUpdating);
    }
    const double d_az = WrappedDifference(sample.az, start.az);
    const double d_el = static_cast<double>(sample.el) - static_cast<double>(start.el);
    const double angle = std::sqrt(d_az * d_az + d_el * d_el);
    const double arc = angle * kPi / 180.0 * params.target_distance;
    const float elapsed =
        static_cast<float>(static_cast<std::uint32_t>(sample.time_stamp - start.time_stamp));

    if (sample.op_mode == TrackerOpMode::Tracking) {
      if (++tracking > kTrackingSamplesToSucceed) return ErrorType::Success;
      continue;
    }
    tracking = 0;
    // The time limit holds in every mode but tracking: a tracker that left the search without
    // finding the target (idle, say) would otherwise keep the task waiting until aborted.
    if (elapsed > params.time_limit) {
      BEAMHOST_LOG_ERROR(log, "Spiral search timedout");
      return finish(ErrorType::TaskOperationTimeout);
    }
    if (sample.op_mode == TrackerOpMode::Searching && arc > params.radius_limit) {
      BEAMHOST_LOG_ERROR(log, "Spiral search radius limit reached. Radius limit set at: {}",
                         params.radius_limit);
      return finish(ErrorType::RadiusLimitReached);
    }
  }
}

// --- two-face tasks ---

ErrorType TaskManager::MeasureFace(bool backsight) {
  const auto log = Log();
  using Clock = std::chrono::steady_clock;
  data_sampler_->Subscribe(this);

  // 1. Let 2000 fresh valid samples pass. An invalid sample only moves the last stamp on; the
  // count is not reset by it.
  std::uint32_t last_stamp = 0;
  {
    std::lock_guard<std::mutex> lock(real_time_mutex_);
    last_stamp = real_time_info_.time_stamp;
  }
  const auto start = Clock::now();
  auto last_any = start;
  auto last_valid = start;
  std::uint32_t counted = 0;
  while (counted < kFaceSamples) {
    if (abort_.load()) return ErrorType::TaskAborted;
    const auto now = Clock::now();
    if (now - last_valid >= kFaceStallLimit) {
      if (now - last_any >= kFaceStallLimit) {
        BEAMHOST_LOG_ERROR(log, "Get RT Data is not updating");
        return ErrorType::DataNotUpdating;
      }
      BEAMHOST_LOG_ERROR(log, "No valid measurement for {} s", kFaceStallLimit.count());
      return ErrorType::TargetNotTracking;
    }
    if (now - start >= kFaceSampleLimit) {
      BEAMHOST_LOG_ERROR(log, "Only {} of {} valid samples in {} s", counted, kFaceSamples,
                         kFaceSampleLimit.count());
      return ErrorType::TaskOperationTimeout;
    }
    RealTimeInfo sample;
    {
      // Woken by every published sample, so none is missed for a pause of our own.
      std::unique_lock<std::mutex> lock(real_time_mutex_);
      real_time_condition_.wait_for(lock, kFaceWaitSlice, [&] {
        return real_time_info_.time_stamp != last_stamp || abort_.load();
      });
      sample = real_time_info_;
    }
    if (sample.time_stamp == last_stamp) continue;
    last_stamp = sample.time_stamp;
    last_any = Clock::now();
    if (!sample.is_measurement_valid) continue;
    last_valid = last_any;
    ++counted;
  }

  // 2. The averaged point and its spread; a failed measurement filled neither.
  Vector3<float> point;
  float spread = 0.0f;
  // Raised before the abort is looked at, so an abort either ends the task here or finds the
  // flag and cancels the measurement.
  face_measurement_running_.store(true);
  if (abort_.load()) {
    face_measurement_running_.store(false);
    return ErrorType::TaskAborted;
  }
  // The measurement watches the abort itself, so an abort raised after the look above still ends
  // it at once (a disconnect has to restore the tracker before the links close).
  const ErrorType measured = data_collection_ ? data_collection_->GetSinglePointMeasurement(
                                                    kFacePoints, point, spread, abort_)
                                              : ErrorType::InternalError;
  face_measurement_running_.store(false);
  if (abort_.load()) return ErrorType::TaskAborted;
  if (measured != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Single point measurement failed. {}", measured);
    return measured;
  }
  // 3. Not stable (a spread that is not a number is not below the limit either).
  if (!(spread <= kSpreadLimit)) {
    BEAMHOST_LOG_ERROR(log, "Target is not stable. Spread: {}", spread);
    return ErrorType::TargetIsNotStable;
  }
  if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z)) {
    BEAMHOST_LOG_ERROR(log, "Single point measurement gave no point");
    return ErrorType::MeasurementNotValid;
  }

  // 4. Both faces in the front-sight representation.
  const float xyz[3] = {point.x, point.y, point.z};
  float spherical[3] = {0.0f, 0.0f, 0.0f};
  common::CartesianToSpherical(xyz, spherical, 0.0f, 0.0f);
  BEAMHOST_LOG_TRACE(log, "{} sight: az: {}, el: {}, distance: {}, spread: {}",
                     backsight ? "back" : "front", spherical[0], spherical[1], spherical[2],
                     spread);
  std::lock_guard<std::mutex> lock(drel_mutex_);
  if (backsight) {
    drel_measurement_.backsight_az = spherical[0];
    drel_measurement_.backsight_el = spherical[1];
    drel_measurement_.backsight_distance = spherical[2];
    // Only reached after this run's front half: the pair is whole.
    faces_complete_ = true;
  } else {
    drel_measurement_.frontsight_az = spherical[0];
    drel_measurement_.frontsight_el = spherical[1];
    drel_measurement_.frontsight_distance = spherical[2];
    faces_complete_ = false;
  }
  return ErrorType::Success;
}

ErrorType TaskManager::TurnToFace(float az, float el, float distance, bool backsight) {
  if (IsProtobuf()) {
    return PointToAzEl(std::any(PointToSphericalParams{
        az, el, distance, true, backsight ? kBacksightReferenceEl : kFrontsightReferenceEl}));
  }
  const ErrorType result = JogTo(std::any(JogParams{az, el, true}));
  SetLegacyOperationMode(TrackerOperationMode::Track);
  return result;
}

ErrorType TaskManager::RepeatDrelExchange(const std::function<ErrorType()>& exchange,
                                          bool stop_on_abort) {
  using Clock = std::chrono::steady_clock;
  const auto first = Clock::now();
  int tries = 0;
  ErrorType result = ErrorType::CommunicationFailed;
  for (;;) {
    const auto started = Clock::now();
    result = exchange();
    ++tries;
    // Both are idempotent, so a repeat after a reply that only came late does no harm. A refusal
    // of another kind, a tracker that is lost, a closing link or the legacy link's local set will
    // not change.
    if (result != ErrorType::CommunicationFailed || !IsProtobuf() ||
        !hardware_communication_->IsConnected() || hardware_communication_->IsPeerLost() ||
        hardware_communication_->IsClosing() ||
        (stop_on_abort && abort_.load())) {
      break;
    }
    // A try that waited out its reply has paused already; an answer refused at once has not.
    const auto next = std::max(started + kDrelRepeatPause, Clock::now());
    if (next - first >= kDrelRepeatWindow) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    if (left.count() > 0) {
      if (!stop_on_abort) {
        std::this_thread::sleep_for(left);
      } else if (!SleepUnlessAborted(static_cast<int>(left.count()))) {
        break;
      }
    }
  }
  if (tries > 1) {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count();
    if (result == ErrorType::Success) {
      BEAMHOST_LOG_WARN(Log(), "Drel exchange answered at try {}, after {} ms", tries, spent);
    } else {
      BEAMHOST_LOG_WARN(Log(), "Drel exchange failed after {} tries in {} ms: {}", tries, spent,
                        result);
    }
  }
  return result;
}

ErrorType TaskManager::RestoreDrelParameters(const DrelParameters& saved) {
  // Also after an abort: the tracker must not keep the correction switched off.
  const ErrorType result =
      RepeatDrelExchange([&] { return data_sampler_->SetDrelCalibrationParameters(saved); }, false);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(Log(), "Error in restoring the Drel parameters. {}", result);
  }
  return result;
}

ErrorType TaskManager::FrontsightBacksightVerification(const std::any&) {
  const auto log = Log();
  {
    std::lock_guard<std::mutex> lock(drel_mutex_);
    faces_complete_ = false;
  }
  const auto end = [this](ErrorType result) {
    return abort_.load() ? ErrorType::TaskAborted : result;
  };
  if (abort_.load()) return ErrorType::TaskAborted;

  // 1. The start direction.
  RealTimeInfo start;
  ErrorType result = StartSample(start);
  if (result != ErrorType::Success) return result;
  const float a0 = start.az;
  const float e0 = start.el;
  const float d0 = start.distance;

  // 2. Front sight.
  result = MeasureFace(false);
  if (result != ErrorType::Success) return end(result);

  // 3. Turn to back sight and measure it.
  if (abort_.load()) return ErrorType::TaskAborted;
  float back_az = 0.0f;
  float back_el = 0.0f;
  BacksightDirection(a0, e0, back_az, back_el);
  result = TurnToFace(back_az, back_el, d0, true);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in turning backsight. {}", result);
    return end(result);
  }
  if (abort_.load()) return ErrorType::TaskAborted;
  result = MeasureFace(true);
  if (result != ErrorType::Success) return end(result);

  // 4. Back to front sight.
  if (!SleepUnlessAborted(kFacePauseMs)) return ErrorType::TaskAborted;
  result = TurnToFace(a0, e0, d0, false);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in turning frontsight. {}", result);
  }
  return end(result);
}

ErrorType TaskManager::DrelMeasurement(const std::any&) {
  const auto log = Log();
  {
    std::lock_guard<std::mutex> lock(drel_mutex_);
    faces_complete_ = false;
  }
  // Before the set is read nothing is written back.
  if (abort_.load()) return ErrorType::TaskAborted;

  // 1. Saved set, start direction, correction off.
  DrelParameters saved;
  ErrorType result =
      RepeatDrelExchange([&] { return data_sampler_->GetDrelCalibrationParameters(saved); }, true);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in reading the Drel parameters. {}", result);
    return abort_.load() ? ErrorType::TaskAborted : result;
  }
  RealTimeInfo start;
  result = StartSample(start);
  if (result != ErrorType::Success) return result;  // nothing written yet
  const float a0 = start.az;
  const float e0 = start.el;
  const float d0 = start.distance;
  // From here on every way out but success puts the saved set back (also the aborted ones, and
  // after a turn that already restored it: the second write costs one exchange).
  const auto fail = [this, &saved](ErrorType failure) {
    RestoreDrelParameters(saved);
    return abort_.load() ? ErrorType::TaskAborted : failure;
  };
  // The correction off for a measurement, and a pause for it to take effect.
  const auto switch_off = [&]() {
    const ErrorType off = RepeatDrelExchange(
        [&] { return data_sampler_->SetDrelCalibrationParameters(DrelParameters{}); }, true);
    if (off != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(log, "Error in switching the Drel parameters off. {}", off);
      return off;
    }
    return SleepUnlessAborted(kFacePauseMs) ? ErrorType::Success : ErrorType::TaskAborted;
  };
  // The saved set back in force for a turn, and the same pause.
  const auto switch_on = [&]() {
    const ErrorType on = RestoreDrelParameters(saved);
    if (on != ErrorType::Success) return on;
    return SleepUnlessAborted(kFacePauseMs) ? ErrorType::Success : ErrorType::TaskAborted;
  };
  result = switch_off();
  if (result != ErrorType::Success) return fail(result);

  // 2. Front sight, measured without the correction.
  result = MeasureFace(false);
  if (result != ErrorType::Success) return fail(result);

  // 3. Turn to back sight with the saved set in force, then switch it off again.
  result = switch_on();
  if (result != ErrorType::Success) return fail(result);
  float back_az = 0.0f;
  float back_el = 0.0f;
  BacksightDirection(a0, e0, back_az, back_el);
  result = TurnToFace(back_az, back_el, d0, true);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in turning backsight. {}", result);
    return fail(result);
  }
  if (abort_.load()) return fail(ErrorType::TaskAborted);
  result = switch_off();
  if (result != ErrorType::Success) return fail(result);

  // 4. Back sight.
  result = MeasureFace(true);
  if (result != ErrorType::Success) return fail(result);

  // 5. Saved set back in force, turn to front sight.
  result = switch_on();
  if (result != ErrorType::Success) return fail(result);
  result = TurnToFace(a0, e0, d0, false);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in turning frontsight. {}", result);
    return fail(result);
  }
  // 6. An abort that came during the last turn still ends as aborted, with the set in force.
  if (abort_.load()) return fail(ErrorType::TaskAborted);
  return ErrorType::Success;
}

}  // namespace tovik::lt
