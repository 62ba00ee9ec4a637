// The multi-SMR mode of the engine: the camera steers the tracker from reflector to reflector and
// each reflector is measured with a nested single-point run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "camera/CameraFrameProcessor.h"
#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "measurement/DataCollection.h"

namespace tovik::lt {

namespace {

constexpr std::uint32_t kMaxEmptyPops = 100;
constexpr std::chrono::milliseconds kPassPause{200};

std::atomic<std::int64_t> g_smr_ready_limit_ms{DataCollection::kSmrReadyLimit.count()};

}  // namespace

void DataCollection::SetSmrReadyLimit(std::chrono::milliseconds limit) {
  g_smr_ready_limit_ms.store(limit.count());
}

bool DataCollection::PauseUnlessStopped(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (IsStopSeen()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
  }
}

ErrorType DataCollection::MultiSmrMeasurement(const std::any& params) {
  const auto log = Log();
  const auto* p = std::any_cast<MultiSmrMeasurementParams>(&params);
  if (p == nullptr || !camera_frame_processor_) return ErrorType::InternalError;
  CameraFrameProcessor& camera = *camera_frame_processor_;
  const auto report = [&](const MeasurementResult& record) {
    // Nothing reaches the host once the measurement is stopped or cancelled (the device may be
    // gone, or the host may have freed what the callback uses).
    if (p->callback == nullptr || !MayReport()) return;
    try {
      p->callback(record, p->user_data);
    } catch (...) {
      // A host's exception must not end the measurement.
    }
  };
  // The closing steps run on every way out, also when a step throws.
  struct Closing {
    DataCollection& engine;
    const common::LoggerHandle& log;
    ~Closing() {
      engine.UnsubscribeFromSamples();
      BEAMHOST_LOG_TRACE(log, "deregistered from hardware communication");
    }
  } closing{*this, log};

  rt_info_buffer_.Clear();
  std::uint32_t empty_pops = 0;
  ErrorType result = ErrorType::Success;
  for (;;) {
    if (IsStopSeen()) break;
    // Each nested single-point run unsubscribes at its end.
    SubscribeToSamples();
    RealTimeInfo sample;
    if (!PopSample(sample)) {
      if (++empty_pops > kMaxEmptyPops) {
        report({ErrorType::DataNotUpdating, 0.0f, 0.0f, 0.0f});
        BEAMHOST_LOG_ERROR(log, "Breaking because of error {}", ErrorType::DataNotUpdating);
        result = ErrorType::DataNotUpdating;
        break;
      }
      // No sample says nothing about this reflector: it is tried again rather than skipped.
      continue;
    }

    // Wait until the tracker holds the reflector and the camera says it is ready.
    const auto wait_start = std::chrono::steady_clock::now();
    const std::chrono::milliseconds ready_limit(g_smr_ready_limit_ms.load());
    bool ready = sample.is_measurement_valid && camera.IsSmrReady();
    while (!IsStopSeen() && !ready && !camera.IsMultiSmrFinished()) {
      RealTimeInfo next;
      if (PopSample(next)) sample = next;
      ready = sample.is_measurement_valid && camera.IsSmrReady();
      // Tested after the update, so a reflector that becomes ready in the same turn still ends
      // the run.
      if (std::chrono::steady_clock::now() - wait_start >= ready_limit) {
        report({ErrorType::TaskOperationTimeout, 0.0f, 0.0f, 0.0f});
        result = ErrorType::TaskOperationTimeout;
        break;
      }
    }
    if (IsStopSeen() || result != ErrorType::Success) break;

    // A stop ends the reflector's run at once, without its point.
    if (ready && CollectSinglePoint(p->point_count, true) == ErrorType::Success) {
      report({ErrorType::Success, measured_point_.x, measured_point_.y, measured_point_.z});
    }
    // The camera is not moved on once the host has asked to stop.
    if (IsStopSeen()) break;

    // The legacy camera's wait before its step ends at a stop, before anything is sent.
    const ErrorType next = camera.NextSMR([this] { return IsStopSeen(); });
    // A step under way when the stop came ends, and its outcome is not reported.
    if (IsStopSeen()) break;
    if (next != ErrorType::Success) {
      report({next, 0.0f, 0.0f, 0.0f});
      if (next == ErrorType::MultiSmrMeasurementFinished) {
        BEAMHOST_LOG_TRACE(log, "Breaking because multi-smr completed");
      } else {
        BEAMHOST_LOG_ERROR(log, "Breaking because of error {}", next);
      }
      result = next;
      break;
    }
    if (!PauseUnlessStopped(kPassPause)) break;
  }
  // Only a stop or a cancel ends the loop without an end of its own.
  if (result == ErrorType::Success && IsStopSeen()) return ErrorType::TaskAborted;
  return result;
}

}  // namespace tovik::lt
