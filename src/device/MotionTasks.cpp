// Motion tasks: homing, pointing and jogging on both links, and the encoder-stability wait.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/AngleConversion.h"
#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "core/RawData.h"
#include "core/SilenceWatch.h"
#include "core/Statistics.h"
#include "core/Stopwatch.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "device/TaskManager.h"
#include "link/TrackerLEDControl.h"
#include "params/PRMManager.h"
#include "sampling/DataSampler.h"

namespace tovik::lt {

namespace {

constexpr float kJogDistance = 2000.0f;
constexpr float kDegreeToRad = static_cast<float>(common::kDegreesToRadians);
constexpr double kQuarterTurn = common::kFirmwareQuarterTurn;
constexpr int kSettlePauseMs = 100;
constexpr double kHomePresenceLimitS = 10.0;
constexpr std::size_t kStabilityWindow = 50;
constexpr float kStabilityTolerance = 0.01f;
constexpr double kStabilityLimitS = 30.0;
// The wait for an operation mode to show sleeps on the sample condition in slices this long, so
// the abort and the repeat are looked at even when no sample wakes it.
constexpr std::chrono::milliseconds kModeWaitSlice{20};

// Whether a sample's operation mode shows `mode` in force: track mode streams as tracking or, with
// no beam locked, as track-idle. Modes that pass through others on their own (the searches) are not
// watched.
bool IsWatchedMode(TrackerOperationMode mode) {
  return mode == TrackerOperationMode::Position || mode == TrackerOperationMode::Track ||
         mode == TrackerOperationMode::Idle;
}
bool ModeShows(TrackerOperationMode mode, TrackerOpMode shown) {
  switch (mode) {
    case TrackerOperationMode::Position: return shown == TrackerOpMode::Position;
    case TrackerOperationMode::Track:
      return shown == TrackerOpMode::Tracking || shown == TrackerOpMode::TrackIdle;
    case TrackerOperationMode::Idle: return shown == TrackerOpMode::Idle;
    default: return false;
  }
}

// One axis of the stability wait: a window of the last 50 in-tolerance samples.
class StabilityAxis {
 public:
  // Stores an in-tolerance value; true once the window is full and its deviation is small.
  bool Add(float deviation_from_target) {
    if (settled_) return true;
    if (std::fabs(deviation_from_target) >= kStabilityTolerance) return false;
    window_[count_ % kStabilityWindow] = deviation_from_target;
    ++count_;
    if (count_ >= kStabilityWindow) {
      double sigma = 0.0;
      common::StandardDeviation(window_, window_ + kStabilityWindow, sigma);
      if (sigma < kStabilityTolerance) settled_ = true;
    }
    return settled_;
  }
  bool Settled() const { return settled_; }

 private:
  float window_[kStabilityWindow] = {};
  std::size_t count_ = 0;
  bool settled_ = false;
};

}  // namespace

// --- Home ---

ErrorType TaskManager::Home(const std::any& params) {
  const auto& home = std::any_cast<const HomeParams&>(params);
  // The size indexes three-entry tables of the tracker and of the parameter file.
  if (static_cast<std::uint8_t>(home.smr_size) > 2) return ErrorType::InvalidInputParameter;
  if (IsProtobuf()) return hardware_communication_->Home(static_cast<int>(home.smr_size));
  return HomeLegacy(home);
}

ErrorType TaskManager::HomeLegacy(const HomeParams& params) {
  const auto log = Log();
  data_sampler_->SetAutoLedIndication(false);
  // The automatic LED indication comes back on at every exit, aborted ones included.
  struct LedIndicationRestore {
    DataSampler* sampler;
    ~LedIndicationRestore() { sampler->SetAutoLedIndication(true); }
  } restore{data_sampler_.get()};

  ErrorType result = ErrorType::Success;
  const auto aborted = [this] { return abort_.load(); };
  float home[2] = {0.0f, 0.0f};

  // 0. LED, home angles, warm-up.
  if (aborted()) return ErrorType::TaskAborted;
  tracker_led_control_->SetLedState(2);
  {
    PRMManager* prm = data_sampler_->GetPrmManager();
    result = prm ? prm->GetHomeAngles(home, params.smr_size) : ErrorType::PRMFileNotRead;
  }
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in retrieving home angles parameter. Error: {}", result);
    return result;
  }
  RealTimeInfo latest;
  result = StartSample(latest);
  if (result != ErrorType::Success) return result;
  if (!latest.is_warmed_up) return ErrorType::TrackerNotWarmedUp;

  // 1. Position mode.
  if (aborted()) return ErrorType::TaskAborted;
  result = SetLegacyOperationMode(TrackerOperationMode::Position);
  if (result == ErrorType::TaskAborted) return result;
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in Switching to Position mode. Error: {}", result);
    return result;
  }
  if (!SleepUnlessAborted(kSettlePauseMs)) return ErrorType::TaskAborted;

  // 2. Move to the home angles.
  result = SendLegacyMove([&] { return data_sampler_->ServoMoveTo(home[0], home[1]); });
  if (result == ErrorType::TaskAborted) return result;
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in Jogging to home position. Error: {}", result);
    return result;
  }

  // 3. Encoders settled.
  if (aborted()) return ErrorType::TaskAborted;
  result = WaitForEncoderStability(home[0], home[1], 0,
                                   [&] { return data_sampler_->ServoMoveTo(home[0], home[1]); });
  if (result != ErrorType::Success) {
    if (result != ErrorType::TaskAborted) {
      BEAMHOST_LOG_ERROR(log, "Error in wait for jog completion. Error: {}", result);
    }
    return result;
  }

  // 4. SMR in the birdbath.
  common::Stopwatch<std::ratio<1>> presence(kHomePresenceLimitS, true);
  while (!data_sampler_->IsSmrAtHomePosition()) {
    if (aborted()) return ErrorType::TaskAborted;
    if (presence.Elapsed() >= kHomePresenceLimitS) return ErrorType::NoSmrAtHomePosition;
    if (!SleepUnlessAborted(1)) return ErrorType::TaskAborted;
  }

  // 5. Track mode.
  if (aborted()) return ErrorType::TaskAborted;
  result = SetLegacyOperationMode(TrackerOperationMode::Track);
  if (result == ErrorType::TaskAborted) return result;
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in switch to track. Error: {}", result);
    return result;
  }
  const DeviceModel model = GetDeviceInformation().device_model;
  const SmrSize size = params.smr_size;

  // 6. Interferometer reset (every model but VeyraPlus).
  if (model != DeviceModel::VeyraPlus) {
    if (aborted()) return ErrorType::TaskAborted;
    result = data_sampler_->IfmReset(size);
    if (result != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(log, "Error in ifm reset. Error: {}", result);
      return result;
    }
  }

  // 7. Distance offset of the model family.
  if (aborted()) return ErrorType::TaskAborted;
  if (model == DeviceModel::VeyraPlus) {
    result = data_sampler_->CalculateRTOffsetPlus(size, params.distance_offset);
  } else if (model == DeviceModel::VeyraPro) {
    result = data_sampler_->CalculateRTOffsetPro(size, params.distance_offset);
  }
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in calculating RT offset. Error: {}", result);
  }
  return result;
}

// --- jogging ---

ErrorType TaskManager::JogTo(const std::any& params) {
  const auto& jog = std::any_cast<const JogParams&>(params);
  const auto log = Log();
  if (IsProtobuf()) {
    return PointToAzEl(std::any(
        PointToSphericalParams{jog.az, jog.el, kJogDistance, jog.wait_for_completion, 0.0f}));
  }
  if (abort_.load()) return ErrorType::TaskAborted;
  ErrorType result = SetLegacyOperationMode(TrackerOperationMode::Position);
  if (result != ErrorType::Success) return result;
  if (!SleepUnlessAborted(kSettlePauseMs)) return ErrorType::TaskAborted;
  float az = jog.az;
  float el = jog.el;
  BEAMHOST_LOG_TRACE(log, "az_original: {}, el_original: {}, az_fw: {}, el_fw: {}", az, el, az, el);
  result = SendLegacyMove([&] { return data_sampler_->ServoMoveTo(az, el); });
  if (result == ErrorType::TaskAborted) return result;
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Command JogTo failed");
    return result;
  }
  if (jog.wait_for_completion) {
    result = WaitForEncoderStability(jog.az, jog.el, 0,
                                     [&] { return data_sampler_->ServoMoveTo(az, el); });
  }
  if (abort_.load()) return ErrorType::TaskAborted;
  return result;
}

ErrorType TaskManager::JogBy(const std::any& params) {
  const auto& jog = std::any_cast<const JogParams&>(params);
  const auto log = Log();
  RealTimeInfo latest;
  const ErrorType started = StartSample(latest);
  if (started != ErrorType::Success) return started;
  const float az = latest.az + jog.az;
  const float el = latest.el + jog.el;
  if (IsProtobuf()) {
    return PointToAzEl(
        std::any(PointToSphericalParams{az, el, kJogDistance, jog.wait_for_completion, 0.0f}));
  }
  BEAMHOST_LOG_TRACE(log, "az_original: {}, el_original: {}, az_fw: {}, el_fw: {}", az, el, az, el);
  const ErrorType result = JogTo(std::any(JogParams{az, el, jog.wait_for_completion}));
  if (result != ErrorType::Success) BEAMHOST_LOG_ERROR(log, "Command JogTo failed");
  return result;
}

ErrorType TaskManager::KoraJogTo(const std::any& params) {
  const auto& jog = std::any_cast<const JogParams&>(params);
  const auto log = Log();
  if (IsProtobuf()) {
    return hardware_communication_->KORAPointToSpherical(jog.az, jog.el, jog.wait_for_completion);
  }
  if (abort_.load()) return ErrorType::TaskAborted;
  ErrorType result = SetLegacyOperationMode(TrackerOperationMode::Position);
  if (result != ErrorType::Success) return result;
  float az = jog.az;
  float el = jog.el;
  BEAMHOST_LOG_TRACE(log, "az_original: {}, el_original: {}, az_fw: {}, el_fw: {}", az, el, az, el);
  result = SendLegacyMove([&] { return data_sampler_->KoraJogTo(az, el); });
  if (result == ErrorType::TaskAborted) return result;
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Command JogTo failed");
    return result;
  }
  if (jog.wait_for_completion) {
    result = WaitForEncoderStability(jog.az, jog.el, 1,
                                     [&] { return data_sampler_->KoraJogTo(az, el); });
  }
  if (abort_.load()) return ErrorType::TaskAborted;
  return result;
}

ErrorType TaskManager::KoraJogBy(const std::any& params) {
  const auto& jog = std::any_cast<const JogParams&>(params);
  const auto log = Log();
  RealTimeInfo latest;
  const ErrorType started = StartSample(latest);
  if (started != ErrorType::Success) return started;
  const float az = latest.six_dof_az + jog.az;
  const float el = latest.six_dof_el + jog.el;
  BEAMHOST_LOG_TRACE(log, "az_original: {}, el_original: {}, az_fw: {}, el_fw: {}", az, el, az, el);
  const ErrorType result = KoraJogTo(std::any(JogParams{az, el, jog.wait_for_completion}));
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Command JogTo failed");
    return result;
  }
  return abort_.load() ? ErrorType::TaskAborted : result;
}

// --- pointing ---

ErrorType TaskManager::PointToAzEl(const std::any& params) {
  const auto& point = std::any_cast<const PointToSphericalParams&>(params);
  const auto log = Log();
  if (IsProtobuf()) {
    RealTimeInfo latest;
    if (point.reference_elevation <= 0.0f) {
      const ErrorType started = StartSample(latest);
      if (started != ErrorType::Success) return started;
    }
    const float reference =
        point.reference_elevation > 0.0f ? point.reference_elevation : latest.el;
    BEAMHOST_LOG_TRACE(log, "PointToSpherical: ({}, {}, {}) with target az, el: ({}, {})", point.az,
                       point.el, point.distance, point.az, reference);
    return hardware_communication_->PointToSpherical(
        point.az, point.el, point.distance, point.wait_for_completion, point.az, reference);
  }
  const float e = point.el * kDegreeToRad;
  const double a = static_cast<double>(point.az * kDegreeToRad) + kQuarterTurn;
  const float x = static_cast<float>(std::cos(e) * point.distance * std::cos(a));
  const float y = static_cast<float>(std::cos(e) * point.distance * std::sin(a));
  const float z = std::sin(e) * point.distance;
  const ErrorType result = PointToCartesian(std::any(
      PointToCartesianParams{x, y, z, point.wait_for_completion, point.reference_elevation}));
  return abort_.load() ? ErrorType::TaskAborted : result;
}

void TaskManager::LevelledPointToTrackerAngles(const float matrix[9], const float point[3],
                                               float reference_az, float reference_el,
                                               float out[3]) {
  const float* m = matrix;
  const float tracker[3] = {m[0] * point[0] + m[1] * point[1] + m[2] * point[2],
                            m[3] * point[0] + m[4] * point[1] + m[5] * point[2],
                            m[6] * point[0] + m[7] * point[1] + m[8] * point[2]};
  common::CartesianToSpherical(tracker, out, reference_az, reference_el);
}

ErrorType TaskManager::PointToCartesian(const std::any& params) {
  const auto& point = std::any_cast<const PointToCartesianParams&>(params);
  if (IsProtobuf()) {
    return hardware_communication_->PointToCartesian(point.x, point.y, point.z,
                                                     point.wait_for_completion);
  }
  if (abort_.load()) return ErrorType::TaskAborted;
  float m[9] = {};
  data_sampler_->GetVirtualLevelMatrix(m);
  RealTimeInfo latest;
  const ErrorType started = StartSample(latest);
  if (started != ErrorType::Success) return started;
  const float reference_el =
      point.reference_elevation > 0.0f ? point.reference_elevation : latest.el;
  const float target[3] = {point.x, point.y, point.z};
  float spherical[3] = {};
  LevelledPointToTrackerAngles(m, target, latest.az, reference_el, spherical);
  // The legacy path always waits for the encoders before it switches to track.
  const ErrorType result = JogTo(std::any(JogParams{spherical[0], spherical[1], true}));
  if (result != ErrorType::Success) return result;
  if (abort_.load()) return ErrorType::TaskAborted;
  SetLegacyOperationMode(TrackerOperationMode::Track);
  return ErrorType::Success;
}

// --- legacy commands without a reply ---

ErrorType TaskManager::SetLegacyOperationMode(TrackerOperationMode mode, bool for_task) {
  using Clock = std::chrono::steady_clock;
  // A host's call to a tracker judged lost fails at once, unsent, as a task assigned then does.
  if (!for_task && data_sampler_->IsTrackerLost()) {
    BEAMHOST_LOG_ERROR(Log(), "Operation mode {} not sent: the tracker is lost",
                       static_cast<int>(mode));
    return ErrorType::CommunicationFailed;
  }
  const common::SilenceWatch& silence = communication_legacy_->Silence();
  // A host's call is not written again once a host's abort has written its stop after its first
  // write: the abort came later and stands (under legacy_stop_mutex_, so that no repeat follows
  // that stop). Its wait for the mode ends there.
  std::uint64_t host_stops = 0;
  bool first_send = true;
  const auto superseded = [this, for_task, &host_stops] {
    return !for_task && legacy_host_stops_.load() != host_stops;
  };
  const auto send = [this, mode, for_task, &host_stops, &first_send, &superseded] {
    if (for_task) return WriteTaskMode(mode);
    std::lock_guard<std::mutex> lock(legacy_stop_mutex_);
    if (first_send) {
      host_stops = legacy_host_stops_.load();
      first_send = false;
    } else if (superseded()) {
      return ErrorType::Success;
    }
    return communication_legacy_->SetOperationMode(mode);
  };
  ErrorType result = send();
  if (result != ErrorType::Success || !IsWatchedMode(mode)) return result;
  const auto stopped = [this, for_task, &superseded] {
    return for_task ? abort_.load() : !connected_.load() || superseded();
  };
  data_sampler_->Subscribe(this);
  const auto first = Clock::now();
  auto sent = first;
  int sends = 1;
  bool shown = false;
  bool lost = false;
  {
    std::unique_lock<std::mutex> lock(real_time_mutex_);
    for (;;) {
      // The latest sample, fresh or not: a mode that already shows is not sent again.
      shown = real_time_info_.time_stamp != 0 && ModeShows(mode, real_time_info_.op_mode);
      if (shown || stopped()) break;
      const auto now = Clock::now();
      if (now - sent >= kLegacyCommandEffectWait) {
        if (sends >= kLegacyCommandTries) {
          // Nothing from the tracker for a send's wait (a sample still on its way as it fell
          // silent may have come after the first send): a host's call waits on, for the mode or
          // anything from it, until the silence rule has judged it (a task has the worker's
          // watch for that). A tracker that speaks but does not show the mode is left to the
          // steps that follow.
          if (for_task || silence.SilentFor() < kLegacyCommandEffectWait) break;
          if (data_sampler_->IsTrackerLost()) {
            lost = true;
            break;
          }
          if (silence.IsSilentPastLimit()) {
            lock.unlock();
            lost = !data_sampler_->ProbeTracker();
            lock.lock();
            if (lost) break;
            continue;
          }
          real_time_condition_.wait_until(lock, now + DataSampler::kSilencePoll);
          continue;
        }
        // A repeated mode is the same mode: a first send that only showed late does no harm.
        lock.unlock();
        result = send();
        sent = Clock::now();
        ++sends;
        lock.lock();
        if (result != ErrorType::Success) break;
        continue;
      }
      real_time_condition_.wait_until(lock, std::min(sent + kLegacyCommandEffectWait,
                                                     now + kModeWaitSlice));
    }
  }
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count();
  if (lost) {
    BEAMHOST_LOG_ERROR(Log(), "Operation mode {} not shown after {} sends in {} ms: the tracker is "
                       "lost", static_cast<int>(mode), sends, spent);
    return ErrorType::CommunicationFailed;
  }
  if (sends > 1 || (!shown && !stopped() && result == ErrorType::Success)) {
    BEAMHOST_LOG_WARN(Log(), "Operation mode {} {} after {} sends in {} ms",
                      static_cast<int>(mode), shown ? "shown" : "not shown", sends, spent);
  }
  return result;
}

ErrorType TaskManager::WriteLegacyStop() {
  std::lock_guard<std::mutex> lock(legacy_stop_mutex_);
  if (communication_legacy_->IsStopHeld()) return ErrorType::Success;
  return communication_legacy_->SetOperationMode(TrackerOperationMode::Position);
}

ErrorType TaskManager::WriteTaskMode(TrackerOperationMode mode) {
  std::lock_guard<std::mutex> lock(legacy_stop_mutex_);
  if (abort_.load()) return ErrorType::TaskAborted;
  return communication_legacy_->SetOperationMode(mode);
}

void TaskManager::EndLegacyStopConfirmation() {
  legacy_stop_confirming_.store(false);
  legacy_stop_.writes = 0;
}

void TaskManager::ConfirmLegacyStop(const RealTimeInfo& sample) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard<std::mutex> lock(legacy_stop_mutex_);
  LegacyStopConfirmation& stop = legacy_stop_;
  if (stop.writes == 0) return;
  const auto now = Clock::now();
  // A new task's assignment clears the abort; a Disconnect ends the connection.
  if (!abort_.load() || !connected_.load() || data_sampler_->IsTrackerLost() ||
      now - stop.first >= kLegacyCommandTries * kLegacyCommandEffectWait) {
    EndLegacyStopConfirmation();
    return;
  }
  if (sample.time_stamp == 0) return;
  const double moved =
      std::max(std::fabs(common::WrappedDifference(sample.az, stop.az)),
               std::fabs(static_cast<double>(sample.el) - static_cast<double>(stop.el)));
  if (stop.seen && moved < kMoveProgress) {
    if (now - stop.still_since >= kLegacyCommandEffectWait) {
      if (stop.writes > 1) BEAMHOST_LOG_WARN(Log(), "Tracker stopped after {} sends", stop.writes);
      EndLegacyStopConfirmation();
    }
    return;
  }
  // The first sample after the stop may have left the tracker before it, and a tracker slows
  // down before it stands: only motion a whole wait after the last write says it was lost.
  const bool moving = stop.seen && now - stop.sent >= kLegacyCommandEffectWait;
  stop.seen = true;
  stop.az = sample.az;
  stop.el = sample.el;
  stop.still_since = now;
  if (!moving) return;
  if (stop.writes >= kLegacyCommandTries) {
    BEAMHOST_LOG_WARN(Log(), "Tracker not seen standing after {} sends of the stop", stop.writes);
    EndLegacyStopConfirmation();
    return;
  }
  ErrorType result = ErrorType::Success;
  // Never behind a command written after the stop (the host's, a new task's): that one stands.
  if (!communication_legacy_->WriteStopAgain(stop.commands, result)) {
    EndLegacyStopConfirmation();
    return;
  }
  stop.sent = now;
  ++stop.writes;
  if (result != ErrorType::Success) EndLegacyStopConfirmation();
}

ErrorType TaskManager::SendLegacyMove(const std::function<ErrorType()>& move) {
  if (abort_.load()) return ErrorType::TaskAborted;
  // Not under legacy_stop_mutex_: the move waits for the sampler's compensation, which a host's
  // abort must never wait for. The link writes no move once a host's abort has written its stop;
  // an abort of the link watch raised meanwhile is seen below instead.
  const ErrorType result = move();
  if (abort_.load()) {
    WriteLegacyStop();
    return ErrorType::TaskAborted;
  }
  return result;
}

// --- encoder stability ---

ErrorType TaskManager::WaitForEncoderStability(float target_az, float target_el, int angle_source,
                                               const std::function<ErrorType()>& repeat_move) {
  using Clock = std::chrono::steady_clock;
  const auto log = Log();
  common::Stopwatch<std::ratio<1>> stopwatch(kStabilityLimitS, true);
  data_sampler_->Subscribe(this);
  auto azimuth = std::make_unique<StabilityAxis>();
  auto elevation = std::make_unique<StabilityAxis>();
  BEAMHOST_LOG_TRACE(log, "target az: {}, target el: {}", target_az, target_el);
  const auto angles = [angle_source](const RealTimeInfo& sample) {
    return angle_source == 1 ? std::make_pair(sample.six_dof_az, sample.six_dof_el)
                             : std::make_pair(sample.az, sample.el);
  };
  // How far the axes are from the target, on the farther one.
  const auto distance = [&](const RealTimeInfo& sample) {
    const auto [az, el] = angles(sample);
    return std::max(std::fabs(common::WrappedDifference(az, target_az)),
                    std::fabs(static_cast<double>(el) - static_cast<double>(target_el)));
  };
  // The move was sent just before: the latest sample shows the axes at most a little way into it.
  // Without one yet, the first fresh sample is the start.
  RealTimeInfo latest;
  GetRealTimeData(latest);
  double start_distance =
      latest.time_stamp != 0 ? distance(latest) : std::numeric_limits<double>::quiet_NaN();
  bool begun = !repeat_move;
  int sends = 1;
  auto sent = Clock::now();
  while (!(azimuth->Settled() && elevation->Settled())) {
    if (abort_.load()) break;
    RealTimeInfo sample;
    if (!WaitForNewRealTimeData(sample)) {
      if (abort_.load()) break;
      BEAMHOST_LOG_ERROR(log, "Get RT Data is not updating");
      return ErrorType::DataNotUpdating;
    }
    if (abort_.load()) break;
    if (stopwatch.Elapsed() >= kStabilityLimitS) {
      BEAMHOST_LOG_ERROR(log, "Breaking out because of timeout. stability flags - az: {}, el: {}",
                         azimuth->Settled(), elevation->Settled());
      return ErrorType::TaskOperationTimeout;
    }
    const auto [az, el] = angles(sample);
    azimuth->Add(static_cast<float>(common::WrappedDifference(az, target_az)));
    elevation->Add(el - target_el);
    if (begun) continue;
    // Judged by the position as well as by the motion: a move to where the axes already stand
    // shows no motion at all.
    const double now_distance = distance(sample);
    if (std::isnan(start_distance)) start_distance = now_distance;
    if (now_distance < kStabilityTolerance || start_distance - now_distance >= kMoveProgress) {
      begun = true;
      if (sends > 1) BEAMHOST_LOG_WARN(log, "Move under way after {} sends", sends);
      continue;
    }
    if (Clock::now() - sent < kLegacyCommandEffectWait) continue;
    if (sends >= kLegacyCommandTries) {
      // Left to the time limit: the tracker may still be about to move.
      BEAMHOST_LOG_WARN(log, "Move not under way after {} sends", sends);
      begun = true;
      continue;
    }
    const ErrorType repeated = IsProtobuf() ? repeat_move() : SendLegacyMove(repeat_move);
    sent = Clock::now();
    ++sends;
    if (repeated == ErrorType::TaskAborted) break;
    if (repeated != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(log, "Move could not be sent again. {}", repeated);
      return repeated;
    }
  }
  if (abort_.load()) {
    // The move stops here whoever aborted: the host's abort has written its stop already (and
    // WriteLegacyStop leaves it at that), the link watch's has not (a tracker that comes back
    // holds where it stands).
    if (IsProtobuf()) {
      hardware_communication_->AbortProcedure();
    } else {
      WriteLegacyStop();
    }
    BEAMHOST_LOG_TRACE(log, "Procedure aborted");
    return ErrorType::TaskAborted;
  }
  return ErrorType::Success;
}

}  // namespace tovik::lt
