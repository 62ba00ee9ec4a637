// Distance compensation of the Marl2 family's ADM: correction surface, target offset, drift trend
// from the internal optical reference, linear correction, RT offset, and its diagnostic file.
#include "compensation/Marl2AdmCompensation.h"

#include <algorithm>
#include <cmath>

namespace tovik::lt {

namespace {

// 2^-15 is exact in float, so the conversions below only scale.
constexpr float kCountsToUnit = 3.0517578125e-05F;  // 1 / 32768
constexpr float kVoltsFullScale = 2.5F;
constexpr float kTemperatureFullScale = 50.0F;

// For example, 16384 counts give 1.25 V, and TubeTemperature(16384) gives 25.
float Volts(float counts) { return counts * kCountsToUnit * kVoltsFullScale; }
float TubeTemperature(float counts) { return counts * kCountsToUnit * kTemperatureFullScale; }
// Milliseconds to hours: 3600000 gives 1.0. Trend times use this unit.
double Hours(double milliseconds) { return milliseconds / 1000.0 / 3600.0; }

}  // namespace

// Knots are built only when the surface file loads. Since trend_ has exactly kTrendSize entries,
// fit_points_ never outgrows this reservation.
Marl2AdmCompensation::Marl2AdmCompensation(const AdmParameters& parameters)
    : parameters_(parameters) {
  if (surface_.LoadFromFile(parameters_.surface_file.c_str())) surface_.BuildKnots();
  fit_points_.reserve(kTrendSize);
}

Marl2AdmCompensation::~Marl2AdmCompensation() {
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (diagnostic_file_.is_open()) diagnostic_file_.close();
}

// The steps run in order: intensity to volts, surface correction, target offset, trend bookkeeping
// and trend subtraction, linear correction, RT-offset change. The result is held at 0 until the
// trend is ready.
AdmData Marl2AdmCompensation::Compute(const AdmData& input) {
  AdmData result = input;
  const float v = Volts(input.adm_intensity);
  result.adm_intensity = v;
  result.laser_tube_intensity = Volts(input.laser_tube_intensity);
  result.laser_tube_temperature = TubeTemperature(input.laser_tube_temperature);
  // An infinite reading is as unusable as NaN: neither may reach the trend or the result.
  if (!std::isfinite(input.distance)) {
    result.distance = 0.0F;
    return result;
  }

  // When Evaluate reports success (nonzero), its z is subtracted from the raw distance; otherwise
  // the distance passes through uncorrected.
  float h = input.distance;
  common::GridPoint point{static_cast<double>(v), static_cast<double>(input.distance), 0.0};
  if (surface_.Evaluate(point) != 0) {
    h = static_cast<float>(static_cast<double>(input.distance) - point.z);
  }
  // Kept before the target offset for the diagnostic "after 2D map" column.
  const float map_value = h;
  // The tracker SMR offset wins when both flags are set.
  if (input.tracker_smr) {
    h -= tracker_smr_offset_.load();
  } else if (input.six_dof) {
    h -= accessory_offset_.load();
  }
  const double hours = Hours(static_cast<double>(input.heartbeat));

  float o;
  bool ready;
  float a;
  float b;
  {
    std::lock_guard<std::mutex> lock(trend_mutex_);
    bool group_closed = false;
    double group_average = 0.0;
    // Counts consecutive reference samples. From sample 96 on, each sample with positive intensity
    // is summed, and the one whose count is a multiple of 8 closes the group with itself included.
    // Sample 96 therefore closes a group of one, 97 to 103 are summed, and 104 closes a group of
    // eight. A closing sample with no intensity carries the sum on to the next multiple.
    if (input.optical_reference) {
      ++reference_samples_;
      if (reference_samples_ > kSkippedReferenceSamples && v > 0.0F) {
        if (reference_samples_ % kGroupSize != 0) {
          group_sum_ += h;
          ++group_count_;
        } else {
          group_average = (group_sum_ + h) / (group_count_ + 1);
          group_sum_ = 0.0;
          group_count_ = 0;
          // block_idle_ ends false: a block is open, so the next sample with the reference off
          // closes it.
          block_idle_ = true;
          CollectGroup(group_average, input.adm_temperature1, hours);
          block_idle_ = false;
          group_closed = true;
        }
      }
    } else {
      // Any sample with the reference off resets the count, so every new reference period skips
      // its first 95 samples again.
      if (!block_idle_) CloseBlock();
      reference_samples_ = 0;
    }
    // The sample that closes a group shows the group's average, untouched by the trend line;
    // the compensation drops optical-reference distances, so only the diagnostic file sees it.
    o = group_closed
            ? static_cast<float>(group_average)
            : static_cast<float>(static_cast<double>(h) - (static_cast<double>(b_) * hours + a_));
    // Copied under the lock so that the diagnostic line shows the same line that was subtracted.
    ready = trend_ready_.load();
    a = a_;
    b = b_;
  }

  const float c = parameters_.linear_coefficients[0];
  const float k = parameters_.linear_coefficients[1];
  // Example: c = 0.1, k = 0.01 and o = 100 give w = 100 - 1.1 = 98.9.
  const float w = o - (k * o + c);
  // Only the RT offset's change from initial_rt_offset is removed, so an unchanged offset has no
  // effect.
  const float e = w - (GetRtOffset() - parameters_.initial_rt_offset);
  result.distance = ready ? e : 0.0F;

  if (dump_enabled_.load()) WriteDiagnosticLine(input, a, b, map_value, o, w, e, result.distance);
  return result;
}

// Uses optical_reference entries 0, 1, 2 and 4. Example: o0 = 10, o1 = 20, o2 = 0.001, o4 = 0,
// value 10.5 and temperature 25 give 0.5 + 10 * 0.001 * 5 = 0.55. A non-positive o0 flips the sign
// of the temperature term.
float Marl2AdmCompensation::ReferenceDistance(double value, float temperature) const {
  const float* o = parameters_.optical_reference;
  const float o0 = o[0];
  const float o1 = o[1];
  const float o2 = o[2];
  const float o7 = o[4];
  const float sign = o0 > 0.0F ? 1.0F : -1.0F;
  return static_cast<float>(value) - o0 + (o0 + o7) * sign * o2 * (temperature - o1);
}

// Once the block holds 50 groups, further groups are only counted. Before the trend is ready,
// block slot block_counter_ % 13 is filled: counter 3 and s = 7 give index 157. Afterwards the
// last slot is always used (s = 7 gives 607), because each close shifts the older blocks forward.
void Marl2AdmCompensation::CollectGroup(double average, float temperature, double hours) {
  const int s = samples_in_block_;
  if (s >= kBlockSize) {
    ++samples_in_block_;
    return;
  }
  const float r = ReferenceDistance(average, temperature);
  const int index = trend_ready_.load() ? (kBlockCount - 1) * kBlockSize + s
                                        : (block_counter_ % kBlockCount) * kBlockSize + s;
  trend_[index] = TrendEntry{static_cast<double>(r), hours, 1};
  ++samples_in_block_;
}

// The first 12 closes only advance the counter. The 13th close, with slots 0 to 12 filled, makes
// the trend ready, and that close and every later one refits and shifts.
void Marl2AdmCompensation::CloseBlock() {
  ++block_counter_;
  samples_in_block_ = 0;
  if (block_counter_ < kBlockCount && !trend_ready_.load()) {
    block_idle_ = true;
    return;
  }
  if (block_counter_ >= kBlockCount) trend_ready_.store(true);
  FitAndShift();
  block_idle_ = true;
}

// Fits distance against hours with degree 1 through the valid entries only; coefficients[0]
// becomes a and [1] becomes b. The shift then drops the oldest block and clears the last one
// (valid 0) for the next block.
void Marl2AdmCompensation::FitAndShift() {
  fit_points_.clear();
  for (const TrendEntry& entry : trend_) {
    if (entry.valid != 0) fit_points_.push_back(common::SamplePair{entry.hours, entry.distance});
  }
  double coefficients[2] = {0.0, 0.0};
  std::uint8_t flag = 1;
  const int fitted = fit_points_.empty()
                         ? 0
                         : common::FitPolynomialRobust(static_cast<int>(fit_points_.size()),
                                                       fit_points_.data(), 1, coefficients, flag);
  if (fitted != 0) {
    const float a = static_cast<float>(coefficients[0]);
    const float b = static_cast<float>(coefficients[1]);
    // A line that is not finite would turn every later distance into NaN; keep the last good one.
    if (std::isfinite(a) && std::isfinite(b)) {
      a_ = a;
      b_ = b;
    }
  }
  std::move(trend_.begin() + kBlockSize, trend_.end(), trend_.begin());
  std::fill(trend_.end() - kBlockSize, trend_.end(), TrendEntry{});
}

// Each stored entry passes through the same surface correction and ReferenceDistance as live
// groups, with no target offset. The closing FitAndShift drops the first block, leaving the
// rebuilt history in the first twelve.
bool Marl2AdmCompensation::RebuildTrend(const std::vector<double>& times,
                                        const std::vector<double>& intensities,
                                        const std::vector<double>& distances,
                                        const std::vector<double>& temperatures,
                                        const std::vector<std::uint32_t>& valid_bits,
                                        int block_count) {
  const std::size_t n = static_cast<std::size_t>(kTrendSize);
  if (times.size() < n || intensities.size() < n || distances.size() < n ||
      temperatures.size() < n || valid_bits.size() < static_cast<std::size_t>(kValidWords)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(trend_mutex_);
  for (std::size_t i = 0; i < n; ++i) {
    const double hours = Hours(times[i]);
    const float v = Volts(static_cast<float>(intensities[i]));
    float d = static_cast<float>(distances[i]);
    common::GridPoint point{static_cast<double>(v), static_cast<double>(d), 0.0};
    if (surface_.Evaluate(point) != 0) d = static_cast<float>(static_cast<double>(d) - point.z);
    const float r = ReferenceDistance(d, static_cast<float>(temperatures[i]));
    // Entry 37, for example, reads bit 5 of word 1.
    const int valid = static_cast<int>((valid_bits[i / 32] >> (i % 32)) & 1U);
    trend_[i] = TrendEntry{static_cast<double>(r), hours, valid};
  }
  FitAndShift();
  block_counter_ = block_count;
  if (block_count >= kBlockCount) trend_ready_.store(true);
  return true;
}

float Marl2AdmCompensation::GetRtOffset() const { return rt_offset_.load(); }

void Marl2AdmCompensation::SetRtOffset(const float& offset) { rt_offset_.store(offset); }

// exchange returns the previous offset in the same atomic step.
float Marl2AdmCompensation::SetTrackerSmrOffset(const float& offset) {
  return tracker_smr_offset_.exchange(offset);
}

float Marl2AdmCompensation::SetAccessoryOffset(const float& offset) {
  return accessory_offset_.exchange(offset);
}

void Marl2AdmCompensation::GetTrendLine(float& a, float& b) const {
  std::lock_guard<std::mutex> lock(trend_mutex_);
  a = a_;
  b = b_;
}

int Marl2AdmCompensation::BlockCounter() const {
  std::lock_guard<std::mutex> lock(trend_mutex_);
  return block_counter_;
}

int Marl2AdmCompensation::SamplesInBlock() const {
  std::lock_guard<std::mutex> lock(trend_mutex_);
  return samples_in_block_;
}

// A second on while the file is open sets failbit, which WriteDiagnosticLine's good() check treats
// as a stop. Switching off clears the flags, so the next on starts with a fresh file.
void Marl2AdmCompensation::EnableDiagnosticDump(bool on) {
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (on) {
    dump_enabled_.store(true);
    if (diagnostic_file_.is_open()) {
      diagnostic_file_.setstate(std::ios::failbit);
      return;
    }
    diagnostic_file_.clear();
    diagnostic_file_.open(kDiagnosticFileName, std::ios::out | std::ios::trunc);
    if (!diagnostic_file_.is_open()) {
      diagnostic_file_.setstate(std::ios::failbit);
      return;
    }
    diagnostic_file_ << "Heartbeat\tTemperature\tOptical ref coeff[0]\tOptical ref "
                        "coeff[1]\tintensity\toptical reference flag\traw distance\tafter "
                        "thermal comp\tafter 2D map\tafter trend comp\tafter linear comp\tafter "
                        "rt offset\tfinal distance\trt offset\n";
    // Eight significant digits for every value written afterwards.
    diagnostic_file_.precision(8);
  } else {
    dump_enabled_.store(false);
    if (diagnostic_file_.is_open()) diagnostic_file_.close();
    diagnostic_file_.clear();
  }
}

// The RT offset is read atomically before the file lock is taken. The raw distance fills both the
// "raw distance" and "after thermal comp" columns.
void Marl2AdmCompensation::WriteDiagnosticLine(const AdmData& input, float a, float b, float h,
                                               float o, float w, float e, float result) {
  const float rt = GetRtOffset();
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (!diagnostic_file_.is_open() || !diagnostic_file_.good()) return;
  diagnostic_file_ << input.heartbeat << '\t' << input.adm_temperature1 << '\t' << a << '\t' << b
                   << '\t' << Volts(input.adm_intensity) << '\t'
                   << (input.optical_reference ? 1 : 0) << '\t' << input.distance << '\t'
                   << input.distance << '\t' << h << '\t' << o << '\t' << w << '\t' << e << '\t'
                   << result << '\t' << rt << '\n';
}

}  // namespace tovik::lt
