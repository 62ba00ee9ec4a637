// The six-DoF sensor's orientation solver.
#include "compensation/KoraOrientationSolver.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>

#include "compensation/ProbeOrientationGeometry.h"
#include "core/AngleConversion.h"

namespace tovik::lt {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;
constexpr int kSettleCount = 10;
constexpr int kMeanWindow = 5;
constexpr int kAccelerationWindow = 7;
constexpr double kGravity = 9800.0;
constexpr double kSamplePeriod = 0.01;

// Maps any index, negative ones included, onto a ring slot; for example, Slot(-2) = ((-2 % 51) +
// 51) % 51 = 49, the slot two behind slot 0.
int Slot(int index) {
  return ((index % KoraOrientationSolver::kRing) + KoraOrientationSolver::kRing) %
         KoraOrientationSolver::kRing;
}

// A lag from the dynamic parameters as a slot count: 3.9 gives 3, a negative value or NaN gives 0
// (the negated test catches NaN), and 80 is capped at 50.
int Lag(float value) {
  // Truncated as the file's floats are meant; a lag past the ring would read unwritten slots.
  const double lag = std::trunc(static_cast<double>(value));
  if (!(lag >= 0.0)) return 0;
  return static_cast<int>(std::min(lag, static_cast<double>(KoraOrientationSolver::kRing - 1)));
}

// Wraps into [-pi, pi]; for example, 3*pi/2 becomes -pi/2.
double WrapRadians(double angle) { return std::remainder(angle, 2.0 * kPi); }

// Angles (x, y, z) of a rotation built as Rx*Ry*Rz, the order Solve rebuilds it in. The y angle
// comes from sin and cos of the already found x angle, so no division by cos(y) is needed.
Eigen::Vector3d MatrixAngles(const Eigen::Matrix3d& r) {
  const double ex = std::atan2(-r(1, 2), r(2, 2));
  const double ez = std::atan2(-r(0, 1), r(0, 0));
  const double ey = std::atan2(r(0, 2), std::cos(ex) * r(2, 2) - std::sin(ex) * r(1, 2));
  return Eigen::Vector3d(ex, ey, ez);
}

// Level axis (1, tan v3, tan v4) with v3 and v4 in degrees, made unit length.
Eigen::Vector3d LevelAxisOf(const std::array<float, 7>& values) {
  const float t3 = std::tan(values[3] * static_cast<float>(kDegToRad));
  const float t4 = std::tan(values[4] * static_cast<float>(kDegToRad));
  return Eigen::Vector3d(1.0, t3, t4).normalized();
}

// A zero vector is returned as it is, not divided into NaN.
Eigen::Vector3d NormalisedOrSame(const Eigen::Vector3d& v) {
  const double n = v.norm();
  return n != 0.0 ? Eigen::Vector3d(v / n) : v;
}

}  // namespace

KoraOrientationSolver::KoraOrientationSolver() = default;

void KoraOrientationSolver::SetDynamicParameters(const std::array<float, 7>& values) {
  dynamic_ = values;
}

void KoraOrientationSolver::SetLevelValues(const std::array<float, 7>& level_x,
                                           const std::array<float, 7>& level_y) {
  level_x_values_ = level_x;
  level_y_values_ = level_y;
}

void KoraOrientationSolver::SetOutOfRange(bool x, bool y) {
  out_of_range_x_ = x;
  out_of_range_y_ = y;
}

// Solve treats a call whose pair of times equals the last one as having no new level reading.
void KoraOrientationSolver::SetInRangeTimes(double x, double y) {
  time_x_ = x;
  time_y_ = y;
}

void KoraOrientationSolver::SetSampleValues(const std::array<float, 6>& values) {
  sample_values_ = values;
}

// The weight is 1 or 0 when only one count is above 10, and 0.5 when neither is. When both are, it
// is share squared: x=30 and y=20 give s=30, share=20/30 and f=0.444. When x=20 and y=5, s=5 and
// share=2, so f is capped at 1.
double KoraOrientationSolver::BlendWeight(int count_x, int count_y) {
  const bool x_settled = count_x > kSettleCount;
  const bool y_settled = count_y > kSettleCount;
  double f = 0.5;
  if (x_settled && !y_settled) f = 1.0;
  if (!x_settled && y_settled) f = 0.0;
  const int s = count_x + count_y - 2 * kSettleCount;
  if (x_settled && s > 0) {
    const double share = static_cast<double>(count_x - kSettleCount) / s;
    f = std::min(1.0, share * share);
  }
  return f;
}

// The weights 1, 2, -1, -4, -1, 2, 1 sum to 0, so constant and linear motion cancel. For positions
// a*t^2/2 at t = -3T..3T, the weighted sum is 32*a*T^2/2 = 16*a*T^2, so the result is exactly a.
Eigen::Vector3d KoraOrientationSolver::Acceleration(const std::array<Eigen::Vector3d, 7>& x) {
  return (x[0] + x[6] + 2.0 * x[1] + 2.0 * x[5] - x[2] - x[4] - 4.0 * x[3]) /
         (16.0 * kSamplePeriod * kSamplePeriod);
}

// The sensor frame has columns c, beam and c x beam, and the tracker frame has e, d and e x d.
// With the unit beam Solve passes, both frames are orthonormal, so tracker * sensor^T maps each
// sensor column onto its tracker column. IntersectCones failing also leaves no frame.
bool KoraOrientationSolver::BuildFrame(const Eigen::Vector3d& k, double level,
                                       const Eigen::Vector3d& beam, double azimuth,
                                       double elevation, Eigen::Matrix3d& rotation) const {
  const Eigen::Vector3d reference(0.0, 0.0, mounting_parity_ != 0 ? 1.0 : -1.0);
  Eigen::Vector3d w;
  if (!IntersectCones(reference, beam, elevation + 90.0, k, 90.0 - level, w)) return false;
  const Eigen::Vector3d cross = w.cross(beam);
  const double cross_norm = cross.norm();
  // Gravity along the beam leaves the roll about it undetermined.
  if (!(cross_norm > 1e-12)) return false;
  Eigen::Matrix3d sensor;
  const Eigen::Vector3d c = cross / cross_norm;
  sensor.col(0) = c;
  sensor.col(1) = beam;
  sensor.col(2) = c.cross(beam);
  const double az = azimuth * kDegToRad;
  const double el = elevation * kDegToRad;
  // The sight direction: az=0, el=0 gives (0, 1, 0), and az=90 gives (-1, 0, 0).
  const Eigen::Vector3d d(-std::sin(az) * std::cos(el), std::cos(az) * std::cos(el), std::sin(el));
  const Eigen::Vector3d horizontal = d.cross(Eigen::Vector3d::UnitZ());
  const double horizontal_norm = horizontal.norm();
  // A sight along the vertical has no horizontal direction to build the tracker frame on.
  if (!(horizontal_norm > 1e-12)) return false;
  Eigen::Matrix3d tracker;
  const Eigen::Vector3d e = horizontal / horizontal_norm;
  tracker.col(0) = e;
  tracker.col(1) = d;
  tracker.col(2) = e.cross(d);
  const Eigen::Matrix3d r = tracker * sensor.transpose();
  if (!r.allFinite()) return false;
  rotation = r;
  return true;
}

bool KoraOrientationSolver::Solve(KoraSample& sample, double azimuth_offset,
                                  double elevation_offset) {
  // A value that is not a number would stay in the rings and filters for many samples.
  for (double v : sample)
    if (!std::isfinite(v)) return false;
  for (float v : sample_values_)
    if (!std::isfinite(v)) return false;
  if (!std::isfinite(azimuth_offset) || !std::isfinite(elevation_offset) ||
      !std::isfinite(time_x_) || !std::isfinite(time_y_))
    return false;
  if (out_of_range_x_ && out_of_range_y_) return false;

  KoraSolverRunningState& s = state_;
  if (!s.initialised) {
    // The first sample seeds the bias and the level filters; it gives no result yet.
    s.initialised = true;
    s.bias_x = sample[7];
    s.bias_z = sample[8];
    s.low_pass_x = sample[3];
    s.low_pass_y = sample[4];
    s.time_x = time_x_;
    s.time_y = time_y_;
    return false;
  }
  // The same level times mean no new level reading. The rings do not advance, and the last output
  // is repeated only if it was ready.
  if (time_x_ == s.time_x && time_y_ == s.time_y) {
    if (!s.has_output || !ready_) return false;
    for (int i = 0; i < 9; ++i) sample[static_cast<std::size_t>(i)] = s.output(i / 3, i % 3);
    return true;
  }
  s.time_x = time_x_;
  s.time_y = time_y_;

  const int i0 = write_index_;
  raw_ring_[i0] = sample;
  KoraSample filtered = sample;
  // Position and levels are averaged over the last five raw samples. Angles and gyros are taken
  // two samples back, at the centre of that window, so both refer to the same instant.
  for (int v = 0; v < 5; ++v) {
    double sum = 0.0;
    for (int j = 0; j < 5; ++j) sum += raw_ring_[Slot(i0 - j)][v];
    filtered[v] = sum / 5.0;
  }
  for (int v = 5; v < 9; ++v) filtered[v] = raw_ring_[Slot(i0 - 2)][v];
  filtered_ring_[i0] = filtered;
  psd_ring_[i0] = {sample_values_[3], sample_values_[4]};
  std::array<double, 2> psd_mean{0.0, 0.0};
  for (int j = 0; j < 5; ++j) {
    psd_mean[0] += psd_ring_[Slot(i0 - j)][0] / 5.0;
    psd_mean[1] += psd_ring_[Slot(i0 - j)][1] / 5.0;
  }
  psd_mean_ring_[i0] = psd_mean;
  write_index_ = Slot(i0 + 1);
  ++processed_;

  // Only means over this solver's own samples enter the acceleration: a mean over the empty (or
  // stale) ring would read as a jump of the reflector.
  if (processed_ >= static_cast<std::uint32_t>(kMeanWindow)) {
    // The positions are shifted so that index 0 stays the newest, as Acceleration expects.
    for (int i = 6; i > 0; --i) s.positions[i] = s.positions[i - 1];
    s.positions[0] = Eigen::Vector3d(filtered[0], filtered[1], filtered[2]);
    s.positions_filled = std::min(kAccelerationWindow, s.positions_filled + 1);
  }

  // Until every slot the pose reads is a full mean, the filters are left alone: a mean over the
  // empty ring is degrees off, and the low-pass would carry it on for many samples. A count, so
  // an exactly level sensor is not taken for none.
  if (processed_ < FillCount()) return false;

  // Any out-of-range sample restarts that level's consecutive count.
  s.in_range_x = out_of_range_x_ ? 0 : s.in_range_x + 1;
  s.in_range_y = out_of_range_y_ ? 0 : s.in_range_y + 1;

  // Slot o is lagged by D4 for position and angles, and slot m by D5 for the levels.
  const int o = Slot(i0 - Lag(dynamic_[4]));
  const int m = Slot(i0 - Lag(dynamic_[5]));
  const std::array<float, 7>& lxv = level_x_values_;
  const std::array<float, 7>& lyv = level_y_values_;

  // Only samples with a non-zero gyro X count. Samples 201 to 400 are summed and averaged into the
  // bias, and the level outputs are seeded at that moment.
  if (!s.bias_done && sample[7] != 0.0) {
    ++s.bias_count;
    if (s.bias_count > 200) {
      s.bias_sum_x += sample[7];
      s.bias_sum_z += sample[8];
    }
    if (s.bias_count == 400) {
      s.bias_x = s.bias_sum_x / 200.0;
      s.bias_z = s.bias_sum_z / 200.0;
      s.bias_done = true;
      s.level_output_x = (lxv[5] + filtered_ring_[m][3]) * lxv[6];
      s.level_output_y = (lyv[5] + filtered_ring_[m][4]) * lyv[6];
    }
  }

  const double d0 = dynamic_[0];
  // D0 interpolates between the two newest lagged levels: D0=1 takes slot m, and D0=0.25 takes 75%
  // of slot m-1.
  level_x_ = (1.0 - d0) * filtered_ring_[Slot(m - 1)][3] + d0 * filtered_ring_[m][3];
  level_y_ = (1.0 - d0) * filtered_ring_[Slot(m - 1)][4] + d0 * filtered_ring_[m][4];
  // lxv[5] is added to the level and the sum scaled by lxv[6].
  const double lx = (lxv[5] + level_x_) * lxv[6];
  const double ly = (lyv[5] + level_y_) * lyv[6];

  const KoraSample& at_o = filtered_ring_[o];
  const double az0 = at_o[5] - azimuth_offset;
  const double el0 = at_o[6] - elevation_offset;
  const float point[3] = {static_cast<float>(at_o[0]), static_cast<float>(at_o[1]),
                          static_cast<float>(at_o[2])};
  float spherical[3] = {0.0f, 0.0f, 0.0f};
  common::CartesianToSpherical(point, spherical, 0.0f, 0.0f);
  const double azd = spherical[0];
  const double eld = spherical[1];

  // The beam direction in the sensor from the mean PSD angles; its y component is 1 before
  // normalising.
  const Eigen::Vector3d p = Eigen::Vector3d(std::tan(psd_mean_ring_[o][0] * kDegToRad), 1.0,
                                            std::tan(psd_mean_ring_[o][1] * kDegToRad))
                                .normalized();
  // turn is the Rodrigues rotation by el0 about the unit axis (cos P5, 0, sin P5), so q stays unit
  // length.
  const double kx = std::cos(sample_values_[5] * kDegToRad);
  const double ky = std::sin(sample_values_[5] * kDegToRad);
  const double c = std::cos(el0 * kDegToRad);
  const double sn = std::sin(el0 * kDegToRad);
  Eigen::Matrix3d turn;
  turn << kx * kx * (1 - c) + c, -sn * ky, kx * ky * (1 - c),  //
      sn * ky, c, -sn * kx,                                    //
      kx * ky * (1 - c), sn * kx, ky * ky * (1 - c) + c;
  const Eigen::Vector3d q = turn * p;

  const Eigen::Vector3d k_x = LevelAxisOf(lxv);
  const Eigen::Vector3d k_y = LevelAxisOf(lyv);
  // While the orientation is still zero, n_x and n_y stay zero and the acceleration adds nothing
  // to the levels.
  if (std::isnan(s.orientation(0, 0))) s.orientation.setZero();
  const Eigen::Matrix3d& mat = s.orientation;
  Eigen::Vector3d n_x = NormalisedOrSame(mat * k_x);
  Eigen::Vector3d n_y = NormalisedOrSame(mat * k_y);

  const Eigen::Vector3d a =
      s.positions_filled == 7 ? Acceleration(s.positions) : Eigen::Vector3d::Zero();
  // The acceleration along n is added to sin(level). For example, level 0.5 degrees and n.a = 98
  // give 0.00873 + 0.01 and about 1.073 degrees. A sum outside [-1, 1] keeps the previous value.
  const auto compensate = [&](double level, const Eigen::Vector3d& n, double& out) {
    const double arg = std::sin(level * kDegToRad) + n.dot(a) / kGravity;
    if (arg >= -1.0 && arg <= 1.0) out = std::asin(arg) * kRadToDeg;
  };
  compensate(lx, n_x, s.compensated_x);
  compensate(ly, n_y, s.compensated_y);

  // Only the x and y components are rescaled so their horizontal length is 1; z stays as it is.
  const auto horizontal = [](Eigen::Vector3d& n) {
    const double h = std::hypot(n.x(), n.y());
    if (h != 0.0) {
      n.x() /= h;
      n.y() /= h;
    }
  };
  horizontal(n_x);
  horizontal(n_y);
  // A gyro increment for one sample: rate minus bias, times 0.01 s, times the gyro scale.
  const double gx = (at_o[7] - s.bias_x) * kSamplePeriod * dynamic_[1];
  const double gz = (at_o[8] - s.bias_z) * kSamplePeriod * dynamic_[2];
  const double d3 = dynamic_[3];
  // A copy of the previous sample's frame, which both branches project the gyro increments with.
  const Eigen::Matrix3d before = mat;
  const auto branch = [&](const Eigen::Vector3d& n, int count, bool out_of_range, double scaled,
                          double compensated, double& i1, double& i2, double& low_pass,
                          double& output, Settling& settling) {
    const double h = n.x() * before(1, 1) - n.y() * before(0, 1);
    const double v = n.x() * before(1, 2) - n.y() * before(0, 2);
    // The integrators leak by D3 each sample.
    i1 = (i1 + h * gx) * d3;
    i2 = (i2 + v * gz) * d3;
    const bool measured = !out_of_range && count > kSettleCount;
    // Until the level has been in range more than 10 samples, the filter follows the
    // gyro-propagated previous output; after that, it follows the compensated level.
    const double e = count <= kSettleCount ? h * gx + output + v * gz : compensated;
    // With D3 = 0.9 the low-pass moves 10% of the way to e each sample.
    low_pass = (e - low_pass) * (1.0 - d3) + low_pass;
    output = out_of_range ? scaled : low_pass + i1 + i2;
    // The filter's own decay bounds how far its output still is from the level it follows: the
    // gap at the first measured sample, shrunk by the filter factor each sample after (noise in
    // the level then does not hold the pose back for ever).
    if (!measured) {
      settling.measured = false;
    } else if (!settling.measured) {
      settling.measured = true;
      settling.residual = std::fabs(e - low_pass) + std::fabs(i1) + std::fabs(i2);
    } else {
      // For example, a residual of 0.01 with D3 = 0.9 falls to 0.0005 or below after 29 samples.
      settling.residual *= std::fabs(d3);
    }
  };
  branch(n_x, s.in_range_x, out_of_range_x_, lx, s.compensated_x, s.integrator_x1, s.integrator_x2,
         s.low_pass_x, s.level_output_x, settling_x_);
  branch(n_y, s.in_range_y, out_of_range_y_, ly, s.compensated_y, s.integrator_y1, s.integrator_y2,
         s.low_pass_y, s.level_output_y, settling_y_);
  // A frame that cannot be solved keeps the branch's previous one.
  if (BuildFrame(k_x, s.level_output_x, q, azd, eld, s.orientation)) s.has_frame_x = true;
  if (BuildFrame(k_y, s.level_output_y, q, azd, eld, s.orientation_y)) s.has_frame_y = true;
  if (!s.has_frame_x && !s.has_frame_y) return false;

  // With only one frame available, that frame alone is used.
  double f = BlendWeight(s.in_range_x, s.in_range_y);
  if (!s.has_frame_y) f = 1.0;
  if (!s.has_frame_x) f = 0.0;
  const Eigen::Vector3d ax = s.has_frame_x ? MatrixAngles(s.orientation) : Eigen::Vector3d::Zero();
  const Eigen::Vector3d ay =
      s.has_frame_y ? MatrixAngles(s.orientation_y) : Eigen::Vector3d::Zero();
  Eigen::Vector3d blended;
  // Blending by the wrapped difference keeps angles near +-180 from averaging to 0.
  for (int i = 0; i < 3; ++i) blended(i) = ay(i) + f * WrapRadians(ax(i) - ay(i));
  // The blended angles are rebuilt in the Rx*Ry*Rz order that MatrixAngles reads.
  s.orientation = (Eigen::AngleAxisd(blended(0), Eigen::Vector3d::UnitX()) *
                   Eigen::AngleAxisd(blended(1), Eigen::Vector3d::UnitY()) *
                   Eigen::AngleAxisd(blended(2), Eigen::Vector3d::UnitZ()))
                      .toRotationMatrix();
  // The x frame now holds the blended pose, which later samples start from.
  s.has_frame_x = true;

  // The reference point is the reflector minus the offset (P0, P2, P1) turned into the tracker
  // frame.
  const Eigen::Vector3d offset(sample_values_[0], sample_values_[2], sample_values_[1]);
  reference_point_ = Eigen::Vector3d(at_o[0], at_o[1], at_o[2]) - s.orientation * offset;
  s.output = s.orientation *
             Eigen::AngleAxisd(-az0 * kDegToRad, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  s.has_output = true;
  // Ready once every level frame with a share in the blend follows its settled level.
  const auto settled = [](const Settling& b) {
    return b.measured && b.residual <= kSettledLevelResidual;
  };
  // A frame with no share in the blend (f at 0 or 1) need not have settled.
  ready_ = (f <= 0.0 || settled(settling_x_)) && (f >= 1.0 || settled(settling_y_));
  if (!ready_) return false;
  for (int i = 0; i < 9; ++i) sample[static_cast<std::size_t>(i)] = s.output(i / 3, i % 3);
  return true;
}

std::uint32_t KoraOrientationSolver::FillCount() const {
  // With zero lags this is max(11, 5, 6) = 11. With D4=3 and D5=10 it is max(11, 8, 16) = 16; the
  // +1 is there because the level also reads slot m-1.
  const int fill = std::max({kMeanWindow - 1 + kAccelerationWindow, kMeanWindow + Lag(dynamic_[4]),
                             kMeanWindow + 1 + Lag(dynamic_[5])});
  return static_cast<std::uint32_t>(fill);
}

void KoraOrientationSolver::Refill() {
  // Only the ring bookkeeping and readiness restart; the running state, gyro bias included, is
  // kept.
  processed_ = 0;
  ready_ = false;
  settling_x_ = Settling{};
  settling_y_ = Settling{};
}

}  // namespace tovik::lt
