// The dynamic measurement modes of the engine: temporal dynamic, spatial dynamic, and dynamic with
// six degrees of freedom.
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "measurement/DataCollection.h"
#include "sampling/DataSampler.h"

namespace tovik::lt {

namespace {

// Opening and closing steps of a dynamic run: the optical reference pauses, the tracker shows that
// it measures, and the engine receives samples only while the run lasts. The destructor runs on
// every exit.
class DynamicFrame {
 public:
  // indication_first: the indication goes on before the subscription (else after it).
  DynamicFrame(DataSampler* sampler, common::Observer<RealTimeInfo>* engine,
               common::LoggerHandle log, bool indication_first)
      : sampler_(sampler), engine_(engine), log_(std::move(log)) {
    if (sampler_ == nullptr) return;
    sampler_->PauseOpticalReference();
    if (indication_first) sampler_->SetMeasurementIndication(true);
    static_cast<common::Publisher<RealTimeInfo>*>(sampler_)->Subscribe(engine_);
    if (!indication_first) sampler_->SetMeasurementIndication(true);
  }
  ~DynamicFrame() {
    if (sampler_ == nullptr) return;
    try {
      static_cast<common::Publisher<RealTimeInfo>*>(sampler_)->Unsubscribe(engine_);
      BEAMHOST_LOG_TRACE(log_, "deregistered from hardware communication");
      sampler_->EnableOpticalReference();
      sampler_->SetMeasurementIndication(false);
    } catch (...) {
      // Nothing may leave a destructor; the link reports its own failures.
    }
  }
  DynamicFrame(const DynamicFrame&) = delete;
  DynamicFrame& operator=(const DynamicFrame&) = delete;

 private:
  DataSampler* sampler_;
  common::Observer<RealTimeInfo>* engine_;
  common::LoggerHandle log_;
};

bool AllFinite(std::initializer_list<float> values) {
  for (const float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// A sample the modes may use: measured, on the target, and with coordinates that are numbers
// (a point that is not finite would poison every mean it enters).
bool IsUsable(const RealTimeInfo& sample) {
  return sample.is_measurement_valid && sample.is_tracking &&
         AllFinite({sample.x, sample.y, sample.z});
}

bool IsUsable6D(const RealTimeInfo& sample) {
  return IsUsable(sample) && sample.is_six_dof_tracking &&
         AllFinite({sample.six_dof_pitch, sample.six_dof_roll, sample.six_dof_yaw});
}

// Counts the samples in a row that repeat the time stamp of the sample before them.
class RepeatCounter {
 public:
  // How many samples before this one in a row carry its time stamp (0: a new time stamp).
  std::uint32_t Add(std::uint32_t time_stamp) {
    if (seen_ && time_stamp == last_) {
      if (repeats_ < std::numeric_limits<std::uint32_t>::max()) ++repeats_;
    } else {
      repeats_ = 0;
    }
    seen_ = true;
    last_ = time_stamp;
    return repeats_;
  }

 private:
  bool seen_ = false;
  std::uint32_t last_ = 0;
  std::uint32_t repeats_ = 0;
};

// One averaging interval: it opens at the first sample seen after the last one closed, and its sums
// are kept in double (in single precision a sum of a thousand coordinates at 60 m loses up to
// 0.05 mm).
struct IntervalSums {
  double x = 0.0, y = 0.0, z = 0.0, pitch = 0.0, roll = 0.0, yaw = 0.0;
  std::uint32_t count = 0;
  bool open = false;
  std::uint32_t start = 0;

  void Open(std::uint32_t time_stamp) {
    if (open) return;
    start = time_stamp;
    open = true;
  }
  void Add(const RealTimeInfo& s) {
    x += s.x;
    y += s.y;
    z += s.z;
    pitch += s.six_dof_pitch;
    roll += s.six_dof_roll;
    yaw += s.six_dof_yaw;
    ++count;
  }
  // An interval that ran out without a usable point stays open for the next one. The time stamp
  // counter wraps, so the elapsed time is taken modulo 2^32 and a wrap counts forward.
  bool IsDue(std::uint32_t now, std::uint32_t length) const {
    return count > 0 && (now - start >= length || count >= DataCollection::kMaxPointsPerInterval);
  }
  float Mean(double sum) const { return static_cast<float>(sum / static_cast<double>(count)); }
};

// A stalled stream is reported at its first stalled sample and then after every kStallCount more,
// about as often as an empty sample wait reports it.
bool IsStallReportDue(std::uint32_t repeats) {
  return (repeats - DataCollection::kStallCount - 1) % DataCollection::kStallCount == 0;
}

template <typename Callback, typename Record>
void Deliver(Callback callback, void* user_data, const Record& record) {
  if (callback == nullptr) return;
  try {
    callback(record, user_data);
  } catch (...) {
    // A host's exception must not end the measurement.
  }
}

}  // namespace

void DataCollection::StreamDynamicSamples(bool gaps_over_the_run,
                                          const std::function<bool()>& stalled,
                                          const SampleVerdict& screen, const SampleVerdict& take) {
  std::uint32_t empty_pops = 0;
  RepeatCounter repeats;
  while (!IsStopSeen()) {
    RealTimeInfo sample;
    if (!PopSample(sample)) {
      if (empty_pops < std::numeric_limits<std::uint32_t>::max()) ++empty_pops;
      if (empty_pops > kStallCount && !stalled()) return;
      continue;
    }
    if (!gaps_over_the_run) empty_pops = 0;
    if (screen && !screen(sample)) return;
    // A tracker that repeats one time stamp is not measuring; its samples would also hold an
    // interval open for ever.
    const std::uint32_t repeated = repeats.Add(sample.time_stamp);
    if (repeated > kStallCount) {
      if (IsStallReportDue(repeated) && !stalled()) return;
      continue;
    }
    if (!take(sample)) return;
  }
}

ErrorType DataCollection::TemporalDynamicMeasurement(const std::any& params) {
  const auto log = Log();
  const auto* p = std::any_cast<TemporalDynamicMeasurementParams>(&params);
  if (p == nullptr || p->interval == 0 || p->interval > kMaxTemporalInterval) {
    return ErrorType::InvalidInputParameter;
  }
  // Stopped during the hand-over: nothing to open.
  if (IsStopSeen()) return ErrorType::TaskAborted;
  const auto report = [&](ErrorType status, float x, float y, float z) {
    if (!MayReport()) return;
    Deliver(p->callback, p->user_data, MeasurementResult{status, x, y, z});
  };
  const auto report_error = [&](ErrorType status) {
    report(status, 0.0f, 0.0f, 0.0f);
    BEAMHOST_LOG_WARN(log, "Datacollection error {}", status);
  };

  rt_info_buffer_.Clear();
  {
    DynamicFrame frame(data_sampler_.get(), this, log, true);
    IntervalSums sums;
    StreamDynamicSamples(
        false,
        [&] {
          report_error(ErrorType::DataNotUpdating);
          return true;
        },
        nullptr,
        [&](const RealTimeInfo& sample) {
          sums.Open(sample.time_stamp);
          if (IsUsable(sample)) {
            sums.Add(sample);
          } else {
            report_error(ErrorType::MeasurementNotValid);
          }
          if (sums.IsDue(sample.time_stamp, p->interval)) {
            report(ErrorType::Success, sums.Mean(sums.x), sums.Mean(sums.y), sums.Mean(sums.z));
            sums = IntervalSums{};
          }
          return true;
        });
  }
  // Only a stop or a cancel ends this mode.
  return ErrorType::TaskAborted;
}

ErrorType DataCollection::SpatialDynamicMeasurement(const std::any& params) {
  const auto log = Log();
  const auto* p = std::any_cast<SpatialDynamicMeasurementParams>(&params);
  if (p == nullptr || !std::isfinite(p->distance) || !(p->distance > 0.0f)) {
    return ErrorType::InvalidInputParameter;
  }
  if (IsStopSeen()) return ErrorType::TaskAborted;
  const auto report = [&](ErrorType status, float x, float y, float z) {
    if (!MayReport()) return;
    Deliver(p->callback, p->user_data, MeasurementResult{status, x, y, z});
  };
  const auto report_error = [&](ErrorType status) {
    report(status, 0.0f, 0.0f, 0.0f);
    BEAMHOST_LOG_WARN(log, "Datacollection error {}", status);
  };

  rt_info_buffer_.Clear();
  {
    DynamicFrame frame(data_sampler_.get(), this, log, false);
    // The last reported point; the first report is the first point far enough from the origin.
    float last_x = 0.0f, last_y = 0.0f, last_z = 0.0f;
    // Gaps are counted over the whole run: repeated short gaps add up to a stall too.
    StreamDynamicSamples(
        true,
        [&] {
          report_error(ErrorType::DataNotUpdating);
          return true;
        },
        nullptr,
        [&](const RealTimeInfo& sample) {
          if (!IsUsable(sample)) {
            report_error(ErrorType::MeasurementNotValid);
            return true;
          }
          const float dx = sample.x - last_x;
          const float dy = sample.y - last_y;
          const float dz = sample.z - last_z;
          const float step = std::sqrt(dx * dx + dy * dy + dz * dz);
          if (step >= p->distance) {
            report(ErrorType::Success, sample.x, sample.y, sample.z);
            last_x = sample.x;
            last_y = sample.y;
            last_z = sample.z;
          }
          return true;
        });
  }
  return ErrorType::TaskAborted;
}

ErrorType DataCollection::DynamicMeasurement6D(const std::any& params) {
  const auto log = Log();
  const auto* p = std::any_cast<DynamicMeasurementParams6D>(&params);
  if (p == nullptr || p->interval == 0 || p->interval > kMaxDynamic6DInterval) {
    return ErrorType::InvalidInputParameter;
  }
  if (IsStopSeen()) return ErrorType::TaskAborted;
  const auto report = [&](const MeasurementResult6D& record) {
    if (!MayReport()) return;
    Deliver(p->callback, p->user_data, record);
  };

  rt_info_buffer_.Clear();
  // Set when the mode ends by itself; otherwise a stop or a cancel ended it.
  ErrorType ended_with = ErrorType::Success;
  {
    DynamicFrame frame(data_sampler_.get(), this, log, true);
    const auto end_with = [&](ErrorType status) {
      MeasurementResult6D record;
      record.status = status;
      report(record);
      BEAMHOST_LOG_ERROR(log, "Breaking because of error {}", status);
      ended_with = status;
      return false;
    };
    IntervalSums sums;
    bool collected_any = false;
    std::uint32_t last_collected = 0;
    StreamDynamicSamples(
        false, [&] { return end_with(ErrorType::DataNotUpdating); },
        // An unusable sample ends the run even when it also repeats a time stamp.
        [&](const RealTimeInfo& sample) {
          return IsUsable6D(sample) || end_with(ErrorType::MeasurementNotValid);
        },
        [&](const RealTimeInfo& sample) {
          sums.Open(sample.time_stamp);
          // The sensor repeats its last sample until it has a new one; each counts once.
          if (!collected_any || sample.time_stamp != last_collected) {
            sums.Add(sample);
            last_collected = sample.time_stamp;
            collected_any = true;
          }
          if (sums.IsDue(sample.time_stamp, p->interval)) {
            MeasurementResult6D record;
            record.status = ErrorType::Success;
            record.x = sums.Mean(sums.x);
            record.y = sums.Mean(sums.y);
            record.z = sums.Mean(sums.z);
            record.pitch = sums.Mean(sums.pitch);
            record.roll = sums.Mean(sums.roll);
            record.yaw = sums.Mean(sums.yaw);
            report(record);
            sums = IntervalSums{};
          }
          return true;
        });
  }
  return ended_with == ErrorType::Success ? ErrorType::TaskAborted : ended_with;
}

}  // namespace tovik::lt
