// Turns the wireless probe's raw block into its compensated block: level angles, calibrated beam
// angles, validity and, through the pose estimator, orientation and reference point.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ErrorType.h"
#include "compensation/ProbePoseEstimator.h"
#include "core/CompensatedData.h"
#include "core/CubicSpline.h"
#include "core/RawData.h"
#include "core/SplineSurface.h"
#include "params/ProbePrmFileReader.h"

namespace tovik::lt {

// One processor per probe set-up.
//
// A sample has a pose when its signal is above 400, its calibrated beam angles are finite and lie
// inside the probe's angle range and the estimator has one: then valid is true and angles,
// rotation and position hold it (repeated from the previous sample while the tracker's TTL
// heartbeat is unchanged, its distance is 0 or its point is not valid). A sample of signal 400 or below is not valid, has
// corrected angles 0, the identity rotation, position 0 and the previous angles; any other sample
// without a pose is not valid with the identity and zero angles and position. No output value is
// ever a NaN.
//
// Thread: built on the set-up thread; Process on the sampling thread only; no lock.
class ProbePoseProcessor {
 public:
  // AccessoryPrmFileWrongFormat (out untouched) for parameters the processing cannot use: a level
  // table the spline refuses or a zero conversion factor, rows shorter than read, a surface whose
  // control rows do not fit its grid, an averaging window outside 1 to
  // ProbePrmFileReader::kMaxMovingAverageWindow, values that are not finite. A set third-order
  // flag with an empty third-order list counts as no third-order correction.
  static ErrorType Create(const ProbePrmParameters& parameters,
                          std::unique_ptr<ProbePoseProcessor>& out);

  // One sample; the weather block is not read.
  void Process(const RawProbeData& raw, const CompensatedTtlData& ttl,
               const WeatherStationData& weather, CompensatedProbeData& out);

  // The beam angles' calibration (degrees).
  void CorrectAngles(float raw_yaw, float raw_pitch, float& corrected_yaw,
                     float& corrected_pitch) const;

  std::uint32_t EstimateCount() const { return estimate_count_; }
  ProbePoseEstimator& Estimator() { return estimator_; }
  const ProbeEstimatorSettings& Settings() const { return settings_; }

 private:
  explicit ProbePoseProcessor(const ProbePrmParameters& parameters);

  ProbePrmParameters parameters_;
  std::vector<common::CubicSpline> level_splines_;
  common::SplineSurface yaw_surface_;
  common::SplineSurface pitch_surface_;
  std::int32_t curve_degree_ = 1;
  bool third_order_active_ = false;
  std::array<double, 18> third_order_{};
  ProbeEstimatorSettings settings_;
  ProbePoseEstimator estimator_;
  std::uint32_t last_heartbeat_ = 0;
  std::uint32_t estimate_count_ = 0;
  CompensatedProbeData last_output_{};
};

}  // namespace tovik::lt
