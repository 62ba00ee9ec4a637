// The wireless probe's pose processing.
#include "compensation/ProbePoseProcessor.h"

#include <cmath>

#include "core/PolynomialFit.h"

namespace tovik::lt {

namespace {

constexpr float kSignalThreshold = 400.0f;
constexpr float kGyroCountsPerDegree = 131.0f;
constexpr float kAccelerationPerCount = 1.0f / 16384.0f;

// Checks only the first count entries, so a longer vector passes on its leading values alone; a
// vector shorter than count fails, and a count of 0 passes even for an empty vector.
bool Finite(const std::vector<double>& values, std::size_t count) {
  if (values.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

bool SetSurface(const SplineSurfaceGrid& grid, common::SplineSurface& surface) {
  // A file without a surface leaves it empty, which contributes 0 everywhere.
  if (grid.x.empty() && grid.y.empty() && grid.z.empty()) return true;
  // Any grid the spline surface refuses fails the whole Create; knots are built only once the grid
  // is accepted.
  if (!surface.SetGrid(grid.x, grid.y, grid.z)) return false;
  surface.BuildKnots();
  return true;
}

double SurfaceAt(const common::SplineSurface& surface, float x, float y) {
  common::GridPoint point{x, y, 0.0};
  // Evaluate writes its result into point.z, so the z given here is overwritten.
  surface.Evaluate(point);
  return point.z;
}

void NoPose(CompensatedProbeData& out) {
  // Writes the identity row by row: i % 4 == 0 holds only for 0, 4 and 8, the diagonal. The angles
  // are left as the caller set them.
  for (int i = 0; i < 9; ++i) out.rotation[i] = (i % 4 == 0) ? 1.0f : 0.0f;
  for (int i = 0; i < 3; ++i) out.position[i] = 0.0f;
  out.valid = false;
}

}  // namespace

ErrorType ProbePoseProcessor::Create(const ProbePrmParameters& parameters,
                                     std::unique_ptr<ProbePoseProcessor>& out) {
  const ProbePrmParameters& p = parameters;
  ProbeEstimatorSettings settings;
  if (ProbeEstimatorSettings::FromParameters(p, settings) != ErrorType::Success)
    return ErrorType::AccessoryPrmFileWrongFormat;
  for (const LevelCalibrationRecord& level : p.level_calibrations) {
    // Rejects a zero factor; a NaN passes the first test, because NaN != 0 is true, and is caught
    // by isfinite.
    if (!(level.conversion_factor != 0.0f) || !std::isfinite(level.conversion_factor))
      return ErrorType::AccessoryPrmFileWrongFormat;
  }
  // The length of curve-fitting row 0 fixes the coefficient count for both rows, and it also sets
  // the polynomial degree in the constructor: 4 coefficients give degree 3.
  if (p.curve_fitting.size() < 2 || p.curve_fitting[0].empty())
    return ErrorType::AccessoryPrmFileWrongFormat;
  const std::size_t coefficients = p.curve_fitting[0].size();
  if (!Finite(p.curve_fitting[0], coefficients) || !Finite(p.curve_fitting[1], coefficients) ||
      p.correction_2d.size() < 2 || !Finite(p.correction_2d[0], 6) ||
      !Finite(p.correction_2d[1], 6) || !Finite(p.delta_second_order_2d_correction, 8) ||
      p.angle_range.empty() || !std::isfinite(p.angle_range[0]))
    return ErrorType::AccessoryPrmFileWrongFormat;
  // Checked only under the same condition the constructor uses to enable the third-order path, so
  // a set flag with an empty list is accepted here and ignored there.
  if (p.third_order_present && !p.third_order_2d_correction.empty() &&
      (p.third_order_2d_correction.size() < 2 || !Finite(p.third_order_2d_correction[0], 9) ||
       !Finite(p.third_order_2d_correction[1], 9)))
    return ErrorType::AccessoryPrmFileWrongFormat;
  // The processor is built before the spline and surface checks because those need its members; if
  // a check fails, the unique_ptr destroys it and out is left untouched.
  std::unique_ptr<ProbePoseProcessor> processor(new ProbePoseProcessor(parameters));
  // Process reads splines 0 to 5, so all six must be usable.
  for (const common::CubicSpline& spline : processor->level_splines_)
    if (!spline.IsUsable()) return ErrorType::AccessoryPrmFileWrongFormat;
  if (!SetSurface(p.yaw_spline_surface, processor->yaw_surface_) ||
      !SetSurface(p.pitch_spline_surface, processor->pitch_surface_))
    return ErrorType::AccessoryPrmFileWrongFormat;
  // Settings are moved in only after every check has passed.
  processor->settings_ = std::move(settings);
  processor->estimator_.SetAverageWindow(processor->settings_.average_window);
  out = std::move(processor);
  return ErrorType::Success;
}

ProbePoseProcessor::ProbePoseProcessor(const ProbePrmParameters& parameters)
    : parameters_(parameters) {
  level_splines_.reserve(6);
  for (const LevelCalibrationRecord& level : parameters_.level_calibrations)
    level_splines_.emplace_back(level.raw_bits, level.angles, 0.0f, 0.0f, level.conversion_factor);
  curve_degree_ = static_cast<std::int32_t>(parameters_.curve_fitting[0].size()) - 1;
  // An empty third-order list is a probe calibrated without that correction.
  third_order_active_ =
      parameters_.third_order_present && !parameters_.third_order_2d_correction.empty();
  if (third_order_active_) {
    for (int i = 0; i < 9; ++i) {
      third_order_[i] = parameters_.third_order_2d_correction[0][i];
      third_order_[9 + i] = parameters_.third_order_2d_correction[1][i];
    }
  }
}

void ProbePoseProcessor::CorrectAngles(float raw_yaw, float raw_pitch, float& corrected_yaw,
                                       float& corrected_pitch) const {
  // Polynomial in raw yaw minus the yaw surface at (raw yaw, raw pitch); d does the same for pitch
  // with row 1.
  const double e =
      common::EvaluatePolynomial(raw_yaw, curve_degree_, parameters_.curve_fitting[0].data()) -
      SurfaceAt(yaw_surface_, raw_yaw, raw_pitch);
  const double d =
      common::EvaluatePolynomial(raw_pitch, curve_degree_, parameters_.curve_fitting[1].data()) -
      SurfaceAt(pitch_surface_, raw_yaw, raw_pitch);
  if (!third_order_active_) {
    const std::vector<double>& b = parameters_.correction_2d[0];
    const std::vector<double>& c = parameters_.correction_2d[1];
    // Second-order path: corrected = e + b0·e² + b1·e + b2 + b3·d² + b4·d + b5. For example, with
    // b2 = 0.1 and every other b at 0, e = 1 gives 1.1.
    corrected_yaw =
        static_cast<float>(e + b[0] * e * e + b[1] * e + b[2] + b[3] * d * d + b[4] * d + b[5]);
    corrected_pitch =
        static_cast<float>(d + c[0] * e * e + c[1] * e + c[2] + c[3] * d * d + c[4] * d + c[5]);
    return;
  }
  // Nine cubic terms. Yaw uses third_order_[0..8] and pitch uses [9..17], matching the two rows
  // copied in the constructor.
  const auto cubic = [&](const double* c) {
    return c[0] * e * e * e + c[1] * d * d * d + c[2] * e * e * d + c[3] * d * d * e +
           c[4] * e * e + c[5] * d * d + c[6] * d * e + c[7] * e + c[8] * d;
  };
  const float y = static_cast<float>(cubic(third_order_.data()) + e);
  const float p = static_cast<float>(cubic(third_order_.data() + 9) + d);
  const std::vector<double>& g = parameters_.delta_second_order_2d_correction;
  // The squares are taken in float, after the cubic stage has been rounded to float.
  const float y2 = y * y;
  const float p2 = p * p;
  corrected_yaw = static_cast<float>(y + g[0] * y2 + g[1] * y + g[2] * p2 + g[3] * p);
  corrected_pitch = static_cast<float>(p + g[4] * p2 + g[5] * p + g[6] * y2 + g[7] * y);
}

void ProbePoseProcessor::Process(const RawProbeData& raw, const CompensatedTtlData& ttl,
                                 const WeatherStationData& /*weather*/, CompensatedProbeData& out) {
  const ProbeReadings r = ReadProbeBlock(raw);
  // Zeroed first, so every path leaves angles defined before any of them is overwritten below.
  for (float& angle : out.angles) angle = 0.0f;
  // Strictly above 400; a signal of exactly 400 takes the low-signal branch.
  const bool signal_ok = static_cast<float>(r.signal) > kSignalThreshold;
  ProbeMeasurement m;
  for (int k = 0; k < 6; ++k) {
    std::uint8_t outside = 0;
    // Levels 3 to 5 reuse raw readings 0 to 2, each through its own spline. The out-of-range flag
    // is discarded.
    m.levels[k] = level_splines_[k].EvaluateChecked(static_cast<float>(r.levels[k % 3]), outside);
  }
  for (int i = 0; i < 3; ++i) {
    m.gyro[i] = static_cast<float>(r.gyro[i]) / kGyroCountsPerDegree;
    m.accelerometer[i] = static_cast<float>(r.accelerometer[i]) * kAccelerationPerCount;
  }
  for (int i = 0; i < 3; ++i) out.levels[i] = m.levels[i];
  out.signal = static_cast<float>(r.signal);
  out.status = r.status;

  if (signal_ok) {
    float yaw = 0.0f;
    float pitch = 0.0f;
    CorrectAngles(r.raw_yaw, r.raw_pitch, yaw, pitch);
    const bool finite = std::isfinite(yaw) && std::isfinite(pitch);
    out.corrected_yaw = finite ? yaw : 0.0f;
    out.corrected_pitch = finite ? pitch : 0.0f;
    // Computed even for non-finite angles, but only used together with the finite test.
    const float radius = std::sqrt(yaw * yaw + pitch * pitch);
    if (finite && radius < static_cast<float>(parameters_.angle_range[0])) {
      // A tracker heartbeat equal to the previous sample's repeats the last output without calling
      // the estimator. Before any sample the previous heartbeat counts as 0.
      if (ttl.heartbeat != last_heartbeat_ && ttl.adm_distance > 0.0f && !ttl.point_not_valid) {
        m.yaw = yaw;
        m.pitch = pitch;
        const ProbeTrackerPoint point{ttl.heartbeat, ttl.x, ttl.y, ttl.z, ttl.az, ttl.el};
        ProbePoseEstimate estimate;
        const bool pose = estimator_.Update(point, m, settings_, estimate);
        // Counts every estimator call, including those that return no pose.
        ++estimate_count_;
        if (pose) {
          for (int i = 0; i < 3; ++i) {
            out.angles[i] = static_cast<float>(estimate.angles(i));
            out.position[i] = static_cast<float>(estimate.position(i));
          }
          for (int i = 0; i < 9; ++i)
            out.rotation[i] = static_cast<float>(estimate.rotation(i / 3, i % 3));
          out.valid = true;
        } else {
          NoPose(out);
        }
      } else {
        for (int i = 0; i < 3; ++i) {
          out.angles[i] = last_output_.angles[i];
          out.position[i] = last_output_.position[i];
        }
        for (int i = 0; i < 9; ++i) out.rotation[i] = last_output_.rotation[i];
        out.valid = last_output_.valid;
      }
    } else {
      NoPose(out);
    }
  } else {
    out.corrected_pitch = 0.0f;
    out.corrected_yaw = 0.0f;
    NoPose(out);
    // NoPose leaves the angles alone, so the previous sample's angles replace the zeros written at
    // the start.
    for (int i = 0; i < 3; ++i) out.angles[i] = last_output_.angles[i];
  }
  // Recorded on every sample, low-signal ones included. A good sample that follows with the same
  // heartbeat therefore repeats that invalid output.
  last_heartbeat_ = ttl.heartbeat;
  last_output_ = out;
}

}  // namespace tovik::lt
