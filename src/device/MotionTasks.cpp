// Motion tasks: homing, pointing and jogging on both links, and the encoder-stability wait.
#include <cmath>
#include <memory>
#include <vector>

#include "core/AngleConversion.h"
#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "core/RawData.h"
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
  GetRealTimeData(latest);
  if (!latest.is_warmed_up) return ErrorType::TrackerNotWarmedUp;

  // 1. Position mode.
  if (aborted()) return ErrorType::TaskAborted;
  result = communication_legacy_->SetOperationMode(TrackerOperationMode::Position);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in Switching to Position mode. Error: {}", result);
    return result;
  }
  if (!SleepUnlessAborted(kSettlePauseMs)) return ErrorType::TaskAborted;

  // 2. Move to the home angles.
  result = data_sampler_->ServoMoveTo(home[0], home[1]);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in Jogging to home position. Error: {}", result);
    return result;
  }

  // 3. Encoders settled.
  if (aborted()) return ErrorType::TaskAborted;
  result = WaitForEncoderStability(home[0], home[1], 0);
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
  result = communication_legacy_->SetOperationMode(TrackerOperationMode::Track);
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
  ErrorType result = communication_legacy_->SetOperationMode(TrackerOperationMode::Position);
  if (result != ErrorType::Success) return result;
  if (!SleepUnlessAborted(kSettlePauseMs)) return ErrorType::TaskAborted;
  float az = jog.az;
  float el = jog.el;
  BEAMHOST_LOG_TRACE(log, "az_original: {}, el_original: {}, az_fw: {}, el_fw: {}", az, el, az, el);
  result = data_sampler_->ServoMoveTo(az, el);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Command JogTo failed");
    return result;
  }
  if (jog.wait_for_completion) result = WaitForEncoderStability(jog.az, jog.el, 0);
  if (abort_.load()) return ErrorType::TaskAborted;
  return result;
}

ErrorType TaskManager::JogBy(const std::any& params) {
  const auto& jog = std::any_cast<const JogParams&>(params);
  const auto log = Log();
  RealTimeInfo latest;
  GetRealTimeData(latest);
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
  ErrorType result = communication_legacy_->SetOperationMode(TrackerOperationMode::Position);
  if (result != ErrorType::Success) return result;
  float az = jog.az;
  float el = jog.el;
  BEAMHOST_LOG_TRACE(log, "az_original: {}, el_original: {}, az_fw: {}, el_fw: {}", az, el, az, el);
  result = data_sampler_->KoraJogTo(az, el);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Command JogTo failed");
    return result;
  }
  if (jog.wait_for_completion) result = WaitForEncoderStability(jog.az, jog.el, 1);
  if (abort_.load()) return ErrorType::TaskAborted;
  return result;
}

ErrorType TaskManager::KoraJogBy(const std::any& params) {
  const auto& jog = std::any_cast<const JogParams&>(params);
  const auto log = Log();
  RealTimeInfo latest;
  GetRealTimeData(latest);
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
    GetRealTimeData(latest);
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

ErrorType TaskManager::PointToCartesian(const std::any& params) {
  const auto& point = std::any_cast<const PointToCartesianParams&>(params);
  if (IsProtobuf()) {
    return hardware_communication_->PointToCartesian(point.x, point.y, point.z,
                                                     point.wait_for_completion);
  }
  if (abort_.load()) return ErrorType::TaskAborted;
  float m[9] = {};
  data_sampler_->GetVirtualLevelMatrix(m);
  const float levelled[3] = {m[0] * point.x + m[1] * point.y + m[2] * point.z,
                             m[3] * point.x + m[4] * point.y + m[5] * point.z,
                             m[6] * point.x + m[7] * point.y + m[8] * point.z};
  RealTimeInfo latest;
  GetRealTimeData(latest);
  const float reference_el =
      point.reference_elevation > 0.0f ? point.reference_elevation : latest.el;
  float spherical[3] = {};
  common::CartesianToSpherical(levelled, spherical, latest.az, reference_el);
  // The legacy path always waits for the encoders before it switches to track.
  const ErrorType result = JogTo(std::any(JogParams{spherical[0], spherical[1], true}));
  if (result != ErrorType::Success) return result;
  if (abort_.load()) return ErrorType::TaskAborted;
  communication_legacy_->SetOperationMode(TrackerOperationMode::Track);
  return ErrorType::Success;
}

// --- encoder stability ---

ErrorType TaskManager::WaitForEncoderStability(float target_az, float target_el, int angle_source) {
  const auto log = Log();
  common::Stopwatch<std::ratio<1>> stopwatch(kStabilityLimitS, true);
  data_sampler_->Subscribe(this);
  auto azimuth = std::make_unique<StabilityAxis>();
  auto elevation = std::make_unique<StabilityAxis>();
  BEAMHOST_LOG_TRACE(log, "target az: {}, target el: {}", target_az, target_el);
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
    const float az = angle_source == 1 ? sample.six_dof_az : sample.az;
    const float el = angle_source == 1 ? sample.six_dof_el : sample.el;
    azimuth->Add(static_cast<float>(common::WrappedDifference(az, target_az)));
    elevation->Add(el - target_el);
  }
  if (abort_.load()) {
    if (IsProtobuf()) hardware_communication_->AbortProcedure();
    BEAMHOST_LOG_TRACE(log, "Procedure aborted");
    return ErrorType::TaskAborted;
  }
  return ErrorType::Success;
}

}  // namespace tovik::lt
