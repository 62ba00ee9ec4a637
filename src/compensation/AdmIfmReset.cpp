// Re-anchoring of the model-40 tracker's interferometer to its ADM after the beam was lost.
#include "compensation/AdmIfmReset.h"

#include <algorithm>
#include <cmath>

#include "compensation/VeyraSensorCompensation.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "core/Statistics.h"

namespace tovik::lt {

namespace {

constexpr float kMinimumAdmIntensity = 0.15F;
constexpr float kMinimumAdmDistance = 100.0F;
constexpr float kToleranceOffset = 6000.0F;
constexpr float kToleranceFactor = 2e-6F;
constexpr double kBandFactor = 1.8;
constexpr float kMaximumIfmSpread = 1.0F;

}  // namespace

AdmIfmReset::AdmIfmReset(VeyraSensorCompensation& owner, std::shared_ptr<Logger> logger)
    : owner_(owner), logger_(std::move(logger)) {
  // Reserved once, so that the windows fill without allocating on the sampling thread.
  adm_window_.reserve(kWindowSize);
  ifm_window_.reserve(kWindowSize);
  differences_.reserve(kWindowSize);
}

// result_ stays 0 until the first usable sample after Start sets it to that sample's ADM distance.
void AdmIfmReset::Start() {
  active_ = true;
  started_ = false;
  ClearWindows();
  window_size_ = kWindowSize;
  result_ = 0.0F;
}

void AdmIfmReset::ClearWindows() {
  adm_window_.clear();
  ifm_window_.clear();
  differences_.clear();
}

void AdmIfmReset::Reset(const float& adm_distance, const float& ifm_distance,
                        const float& adm_intensity, bool invalid,
                        const TrackerOperationMode& operation_mode, bool& reset_needed) {
  if (!active_) return;
  // Set on every call while active, whether or not the sample is usable, so the caller keeps
  // seeing the need until a window succeeds.
  reset_needed = true;
  // For an ADM distance of 4000: (4000 + 6000) * 2e-6 = 0.02.
  const float tolerance = (adm_distance + kToleranceOffset) * kToleranceFactor;
  // Written so that a NaN reading abandons the attempt like a low one; an IFM reading that is not
  // a number would otherwise reach the window's mean and the reset distance.
  if (!(adm_intensity > kMinimumAdmIntensity) || !(adm_distance > kMinimumAdmDistance) || invalid ||
      operation_mode != TrackerOperationMode::Track || !std::isfinite(ifm_distance)) {
    ClearWindows();
    started_ = false;
    return;
  }
  // The first usable sample only restarts the IFM at the ADM distance and anchors result_ there;
  // it is not put in the windows.
  if (!started_) {
    owner_.SetInitTrackDistance(adm_distance);
    owner_.ResetLaserDistance();
    result_ = adm_distance;
    started_ = true;
    owner_.RestartIfmReference(adm_distance);
    ClearWindows();
    return;
  }
  if (static_cast<int>(adm_window_.size()) < window_size_) {
    adm_window_.push_back(adm_distance);
    ifm_window_.push_back(ifm_distance);
  }
  if (static_cast<int>(adm_window_.size()) < window_size_) return;
  if (EvaluateWindow(tolerance)) reset_needed = false;
}

bool AdmIfmReset::EvaluateWindow(float tolerance) {
  const auto log = common::FetchLogger(logger_ ? logger_->GetAdmIfmResetLoggerName() : nullptr);
  const std::size_t n = adm_window_.size();
  const std::size_t lag = static_cast<std::size_t>(kAdmLag);
  differences_.clear();
  // IFM sample i is paired with ADM sample i + 8, since the ADM lags by kAdmLag samples: 300
  // samples give 292 differences.
  for (std::size_t i = 0; i + lag < n; ++i) {
    differences_.push_back(ifm_window_[i] - adm_window_[i + lag]);
  }
  // Both windows keep just the 292 paired readings (the ADM its last 292, the IFM its first 292),
  // so the IFM spread below covers only the paired IFM samples.
  adm_window_.erase(adm_window_.begin(), adm_window_.begin() + static_cast<std::ptrdiff_t>(lag));
  ifm_window_.resize(n - lag);

  const float* begin = differences_.data();
  const float* end = begin + differences_.size();
  double mean = 0.0;
  double deviation = 0.0;
  common::Mean(begin, end, mean);
  common::StandardDeviation(begin, end, deviation);
  double inside_sum = 0.0;
  int inside_count = 0;
  for (const float d : differences_) {
    // Robust mean: only differences strictly within 1.8 standard deviations of the mean count;
    // with mean 0.5 and deviation 0.01 that band is (0.482, 0.518).
    if (d > mean - kBandFactor * deviation && d < mean + kBandFactor * deviation) {
      inside_sum += d;
      ++inside_count;
    }
  }
  // Equal differences leave none strictly inside the band; their plain mean is still the
  // offset to apply, not 0.
  const float m = static_cast<float>(inside_count > 0 ? inside_sum / inside_count : mean);

  const std::size_t length = static_cast<std::size_t>(kMovingAverageLength);
  float smallest = 0.0F;
  float largest = 0.0F;
  // Moving averages of 15 consecutive differences, starting at 0 through 276 for 292 differences;
  // the spread is the largest average less the smallest.
  for (std::size_t start = 0; start + length < differences_.size(); ++start) {
    double sum = 0.0;
    for (std::size_t i = start; i < start + length; ++i) sum += differences_[i];
    const float average = static_cast<float>(sum / static_cast<double>(length));
    if (start == 0 || average < smallest) smallest = average;
    if (start == 0 || average > largest) largest = average;
  }
  const float spread = largest - smallest;
  const auto range = std::minmax_element(ifm_window_.begin(), ifm_window_.end());
  const float ifm_spread = *range.second - *range.first;

  // Success: with result_ 4000 and m 0.3 the reset distance is 3999.7; active_ turning false makes
  // later Reset calls return at once.
  if (tolerance > spread && ifm_spread < kMaximumIfmSpread) {
    result_ -= m;
    active_ = false;
    return true;
  }
  BEAMHOST_LOG_DEBUG(log, "ADM-IFM reset failed, ADM-IFM Error: {}, Threshold: {}", spread,
                     tolerance);
  ClearWindows();
  // Partial reset: started_ stays true, so the next window is collected without restarting the
  // IFM, and each partial window subtracts its own mean from result_ again.
  if (tolerance > ifm_spread) {
    BEAMHOST_LOG_DEBUG(log, "IFM is stable, so partial reset is happening");
    result_ -= m;
    owner_.SetIfmResetDistance(result_);
  }
  return false;
}

}  // namespace tovik::lt
