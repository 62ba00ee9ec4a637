// The point measurement modes of the engine: single point, single point with six degrees of
// freedom, and stable point.
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "core/Statistics.h"
#include "core/Stopwatch.h"
#include "measurement/DataCollection.h"
#include "sampling/DataSampler.h"

namespace tovik::lt {

namespace {

constexpr double kOutlierFactor = 2.0;

// The values strictly within two standard deviations of the mean. A sequence whose values are all
// equal has no spread, and the filter would keep none of them, losing a perfectly good coordinate:
// then (and whenever nothing would be kept) every value is kept.
std::vector<float> Filtered(const std::vector<float>& values) {
  std::vector<float> kept;
  kept.reserve(values.size());
  double k = kOutlierFactor;
  common::FilterOutliers(values.data(), values.data() + values.size(), k, kept);
  if (kept.empty()) kept = values;
  return kept;
}

double MeanOf(const std::vector<float>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (const float v : values) sum += static_cast<double>(v);
  return sum / static_cast<double>(values.size());
}

bool AllFinite(std::initializer_list<float> values) {
  for (const float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Opening and closing steps of a single-point run: the tracker shows that it measures, and the
// engine receives samples only while the run lasts. The destructor runs on every exit.
class SinglePointFrame {
 public:
  SinglePointFrame(DataSampler* sampler, common::Observer<RealTimeInfo>* engine,
                   common::LoggerHandle log)
      : sampler_(sampler), engine_(engine), log_(std::move(log)) {
    if (sampler_ == nullptr) return;
    sampler_->SetMeasurementIndication(true);
    static_cast<common::Publisher<RealTimeInfo>*>(sampler_)->Subscribe(engine_);
  }
  ~SinglePointFrame() {
    if (sampler_ == nullptr) return;
    static_cast<common::Publisher<RealTimeInfo>*>(sampler_)->Unsubscribe(engine_);
    BEAMHOST_LOG_TRACE(log_, "deregistered from hardware communication");
    sampler_->SetMeasurementIndication(false);
  }
  SinglePointFrame(const SinglePointFrame&) = delete;
  SinglePointFrame& operator=(const SinglePointFrame&) = delete;

 private:
  DataSampler* sampler_;
  common::Observer<RealTimeInfo>* engine_;
  common::LoggerHandle log_;
};

// The averaged point of the collected coordinates, each filtered on its own, and its spread.
void AveragePoint(const std::vector<float>& xs, const std::vector<float>& ys,
                  const std::vector<float>& zs, const common::LoggerHandle& log,
                  Vector3<float>& point, float& spread) {
  const std::vector<float> fx = Filtered(xs);
  const std::vector<float> fy = Filtered(ys);
  const std::vector<float> fz = Filtered(zs);
  BEAMHOST_LOG_TRACE(log, "Filtered buffer size: {}, {}, {}", fx.size(), fy.size(), fz.size());
  point = Vector3<float>{static_cast<float>(MeanOf(fx)), static_cast<float>(MeanOf(fy)),
                         static_cast<float>(MeanOf(fz))};
  spread = DataCollection::ComputeSpread(fx, fy, fz, point.x, point.y, point.z);
}

}  // namespace

ErrorType DataCollection::SinglePointMeasurement(const std::any& params) {
  const auto* count = std::any_cast<std::uint32_t>(&params);
  if (count == nullptr) return ErrorType::InternalError;
  return CollectSinglePoint(*count, false);
}

ErrorType DataCollection::SinglePointMeasurement6D(const std::any& params) {
  const auto* count = std::any_cast<std::uint32_t>(&params);
  if (count == nullptr) return ErrorType::InternalError;
  return CollectSinglePoint6D(*count);
}

ErrorType DataCollection::CollectSamples(std::uint32_t wanted, std::uint32_t count, bool nested,
                                         const common::LoggerHandle& log, const SampleTaker& take) {
  rt_info_buffer_.Clear();
  SinglePointFrame frame(data_sampler_.get(), this, log);
  common::StopwatchMs timer(10.0 * count, true);
  std::uint32_t collected = 0;
  for (;;) {
    // A blocking run ends early only at a disconnect or the engine's end; a nested one also at a
    // stop of its streaming mode, whose host waits for the run to end.
    if (IsCancelled() || (nested && stop_requested_.load())) return ErrorType::TaskAborted;
    RealTimeInfo sample;
    if (PopSample(sample)) {
      bool taken = false;
      const ErrorType verdict = take(sample, taken);
      if (verdict != ErrorType::Success) return verdict;
      if (taken) ++collected;
    }
    // Before the count: a run whose last point arrives as the time runs out has timed out.
    if (timer.IsElapsed()) {
      BEAMHOST_LOG_ERROR(log, "Breaking out because of timeout");
      return ErrorType::TaskOperationTimeout;
    }
    if (collected >= wanted) return ErrorType::Success;
  }
}

ErrorType DataCollection::CollectSinglePoint(std::uint32_t count, bool nested) {
  const auto log = Log();
  if (count == 0) return ErrorType::InvalidInputParameter;
  if (IsCancelled()) return ErrorType::TaskAborted;
  std::vector<float> xs, ys, zs, azs, els, distances;
  const ErrorType result =
      CollectSamples(count, count, nested, log, [&](const RealTimeInfo& sample, bool& taken) {
        if (!sample.is_tracking) return ErrorType::TargetNotTracking;
        // A distance that is not a number makes the whole sample worthless, whatever its flag
        // says; so do coordinates that are not finite.
        if (sample.is_measurement_valid &&
            AllFinite({sample.x, sample.y, sample.z, sample.az, sample.el, sample.distance})) {
          xs.push_back(sample.x);
          ys.push_back(sample.y);
          zs.push_back(sample.z);
          azs.push_back(sample.az);
          els.push_back(sample.el);
          distances.push_back(sample.distance);
          taken = true;
        }
        return ErrorType::Success;
      });
  if (result != ErrorType::Success) return result;

  BEAMHOST_LOG_TRACE(log, "Finished data collection, collected points: {}, requested points: {}",
                     xs.size(), count);
  Vector3<float> point;
  float spread = 0.0f;
  AveragePoint(xs, ys, zs, log, point, spread);
  if (!AllFinite({point.x, point.y, point.z, spread})) return ErrorType::MeasurementNotValid;
  measured_point_ = point;
  spread_ = spread;
  BEAMHOST_LOG_DEBUG(log, "Finished averaging, averaged measurement: {:0.8f}, {:0.8f}, {:0.8f}",
                     point.x, point.y, point.z);
  BEAMHOST_LOG_DEBUG(log, "Measurement, {:0.4f}, {:0.4f}, {:0.4f}", MeanOf(Filtered(azs)),
                     MeanOf(Filtered(els)), MeanOf(Filtered(distances)));
  return ErrorType::Success;
}

ErrorType DataCollection::CollectSinglePoint6D(std::uint32_t count) {
  const auto log = Log();
  const std::uint32_t wanted = count / 10;
  if (wanted == 0) return ErrorType::InvalidInputParameter;
  if (IsCancelled()) return ErrorType::TaskAborted;
  std::vector<float> xs, ys, zs, pitches, rolls, yaws;
  std::uint32_t last_time_stamp = 0;
  const ErrorType result =
      CollectSamples(wanted, count, false, log, [&](const RealTimeInfo& sample, bool& taken) {
        if (!sample.is_tracking || !sample.is_six_dof_tracking) {
          BEAMHOST_LOG_ERROR(log, "Tracker is not tracking the target");
          return ErrorType::TargetNotTracking;
        }
        // The sensor repeats a sample until it has a new one; it counts once.
        if (sample.is_measurement_valid && sample.time_stamp != last_time_stamp &&
            AllFinite({sample.x, sample.y, sample.z, sample.distance, sample.six_dof_pitch,
                       sample.six_dof_roll, sample.six_dof_yaw})) {
          last_time_stamp = sample.time_stamp;
          xs.push_back(sample.x);
          ys.push_back(sample.y);
          zs.push_back(sample.z);
          pitches.push_back(sample.six_dof_pitch);
          rolls.push_back(sample.six_dof_roll);
          yaws.push_back(sample.six_dof_yaw);
          taken = true;
        }
        return ErrorType::Success;
      });
  if (result != ErrorType::Success) return result;

  BEAMHOST_LOG_TRACE(log, "Finished data collection, collected points: {}, requested points: {}",
                     xs.size(), count);
  Vector3<float> point;
  float spread = 0.0f;
  AveragePoint(xs, ys, zs, log, point, spread);
  const RotationAngles<float, 1> angles{static_cast<float>(MeanOf(Filtered(pitches))),
                                        static_cast<float>(MeanOf(Filtered(rolls))),
                                        static_cast<float>(MeanOf(Filtered(yaws)))};
  if (!AllFinite({point.x, point.y, point.z, angles.pitch, angles.roll, angles.yaw, spread})) {
    return ErrorType::MeasurementNotValid;
  }
  measured_point_ = point;
  measured_angles_ = angles;
  spread_ = spread;
  return ErrorType::Success;
}

ErrorType DataCollection::StablePointMeasurement(const std::any& params) {
  const auto log = Log();
  const auto* p = std::any_cast<StablePointMeasurementParams>(&params);
  if (p == nullptr || p->criteria.window_size == 0) return ErrorType::InvalidInputParameter;
  const std::uint32_t window_size = p->criteria.window_size;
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

  rt_info_buffer_.Clear();
  stability_state_ = kNone;
  stable_window_.resize(window_size, 0.0f);
  SubscribeToSamples();
  bool moved = false;
  std::uint32_t empty_pops = 0;
  ErrorType result = ErrorType::Success;
  try {
    while (!stop_requested_.load() && !IsCancelled()) {
      RealTimeInfo sample;
      if (!PopSample(sample)) {
        if (++empty_pops > 100) {
          report({ErrorType::DataNotUpdating, 0.0f, 0.0f, 0.0f});
          BEAMHOST_LOG_ERROR(log, "Breaking because of error {}", ErrorType::DataNotUpdating);
          result = ErrorType::DataNotUpdating;
          break;
        }
        continue;
      }
      if (!sample.is_measurement_valid || !sample.is_tracking || !std::isfinite(sample.distance)) {
        stability_state_ = kNone;
        continue;
      }
      if (stable_window_count_ < window_size) {
        stable_window_[stable_window_count_] = sample.distance;
        ++stable_window_count_;
        stability_state_ = kNone;
        continue;
      }
      float smallest = stable_window_[0];
      float largest = stable_window_[0];
      for (const float v : stable_window_) {
        if (v < smallest) smallest = v;
        if (v > largest) largest = v;
      }
      const float range = std::fabs(largest - smallest);
      std::uint8_t evaluation = kBetween;
      if (range > p->criteria.moving_threshold) {
        evaluation = kMoving;
      } else if (range < p->criteria.stable_threshold) {
        evaluation = kStable;
      }
      stable_window_[stable_window_count_ % window_size] = sample.distance;
      ++stable_window_count_;
      if (evaluation == kMoving) {
        moved = true;
        stability_state_ = kMoving;
        continue;
      }
      if (evaluation == kStable && stability_state_ == kStable && moved) {
        // The nested run has its own frame, which ends with the engine unsubscribed; a stop ends
        // it at once.
        result = CollectSinglePoint(p->point_count, true);
        SubscribeToSamples();
        if (result == ErrorType::Success) {
          report({ErrorType::Success, measured_point_.x, measured_point_.y, measured_point_.z});
          moved = false;
        }
      }
      stability_state_ = evaluation;
    }
  } catch (...) {
    // Out of memory in a nested run: the mode ends, but never leaves the engine subscribed.
    result = ErrorType::InternalError;
  }
  UnsubscribeFromSamples();
  if (IsCancelled()) return ErrorType::TaskAborted;
  // Only a stop ends the loop without an end of its own.
  if (result == ErrorType::Success && stop_requested_.load()) return ErrorType::TaskAborted;
  return result;
}

}  // namespace tovik::lt
