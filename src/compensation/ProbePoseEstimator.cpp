// The wireless probe's pose estimator.
#include "compensation/ProbePoseEstimator.h"

#include <algorithm>
#include <cmath>

#include "params/ProbePrmFileReader.h"

namespace tovik::lt {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kDegToRadF = static_cast<float>(kPi / 180.0);
constexpr double kRadToDeg = 180.0 / kPi;
// Level readings in degrees with larger magnitude are out of range: LevelBits drops them when
// |level| > 35, and EstimateOrientation gives weight only below 35.
constexpr float kLevelLimit = 35.0f;
// Gravity in the units of the projected accelerations.
constexpr double kGravity = 9980.32;
// Spacing of the updates in seconds: the position stencil divides by 16 h^2 and the rate
// derivative by 12 h = 0.12.
constexpr double kTimeStep = 0.01;
// One bit for each of the six levels.
constexpr std::uint8_t kAllLevels = 0x3f;

// Record layout of the input filter.
constexpr int kX = 6;
// Slots 0 to 5 hold the levels and 6 to 8 the tracked point, followed by azimuth, elevation, pitch
// and yaw; the rates start at 14 and the accelerations at 17.
constexpr int kAzimuth = 9;
constexpr int kElevation = 10;
constexpr int kPitch = 11;
constexpr int kYaw = 12;
constexpr int kRate = 14;
constexpr int kAcceleration = 17;

bool AllFinite(const double* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

// Maps degrees to [-180, 180). For example, 190 becomes -170, and -190 becomes 170 via fmod(-10,
// 360) = -10, plus 360, minus 180.
float WrapDegrees(float angle) {
  float wrapped = std::fmod(angle + 180.0f, 360.0f);
  if (wrapped < 0.0f) wrapped += 360.0f;
  return wrapped - 180.0f;
}

// Fills the matrix row-major, so values 0 to 2 form the first row; the caller must supply at least
// nine values, which FromParameters checks.
Eigen::Matrix3d RowMatrix(const std::vector<double>& values) {
  Eigen::Matrix3d m;
  for (int i = 0; i < 9; ++i) m(i / 3, i % 3) = values[static_cast<std::size_t>(i)];
  return m;
}

}  // namespace

// Checks shapes and finiteness before copying anything: six level rows of seven values, six delta
// rows of four, two ADM rows with a non-empty first, a finite three-value bias, two nine-value
// matrices and a window from 1 to the reader's maximum. The result is built in a local and moved
// into out only on success.
ErrorType ProbeEstimatorSettings::FromParameters(const ProbePrmParameters& parameters,
                                                 ProbeEstimatorSettings& out) {
  const auto rows_of = [](const ProbeMatrix& m, std::size_t rows, std::size_t cols) {
    if (m.size() < rows) return false;
    for (std::size_t r = 0; r < rows; ++r)
      if (m[r].size() < cols || !AllFinite(m[r].data(), cols)) return false;
    return true;
  };
  if (!rows_of(parameters.level_vectors, 6, 7) || !rows_of(parameters.delta_level_vectors, 6, 4) ||
      parameters.adm_compensation.size() < 2 || parameters.adm_compensation[0].empty() ||
      parameters.gyro_bias.size() < 3 || !AllFinite(parameters.gyro_bias.data(), 3) ||
      !rows_of(parameters.gyro_calibration_matrix, 1, 9) ||
      !rows_of(parameters.gyro_acc_correction_matrix, 1, 9) ||
      parameters.rt_moving_average_window < 1 ||
      parameters.rt_moving_average_window > ProbePrmFileReader::kMaxMovingAverageWindow)
    return ErrorType::AccessoryPrmFileWrongFormat;
  ProbeEstimatorSettings s;
  for (std::size_t k = 0; k < 6; ++k) {
    const std::vector<double>& row = parameters.level_vectors[k];
    const std::vector<double>& delta = parameters.delta_level_vectors[k];
    LevelGeometry& level = s.levels[k];
    level.lever_x = static_cast<float>(row[0]);
    level.lever_y = static_cast<float>(row[1]);
    level.lever_z = static_cast<float>(row[2]);
    // The delta row corrects the calibrated level: the angles and offset are added and the scale
    // is multiplied.
    level.axis_angle1 = static_cast<float>(row[3]) + static_cast<float>(delta[0]);
    level.axis_angle2 = static_cast<float>(row[4]) + static_cast<float>(delta[1]);
    level.zero_offset = static_cast<float>(row[5]) + static_cast<float>(delta[2]);
    level.scale = static_cast<float>(row[6]) * static_cast<float>(delta[3]);
    const std::vector<float>& angles = parameters.level_calibrations[k].angles;
    if (angles.empty() || !std::isfinite(angles.back()))
      return ErrorType::AccessoryPrmFileWrongFormat;
    // The last calibration angle of each level bounds its weight in EstimateOrientation.
    s.level_limits[k] = angles.back();
  }
  s.adm_row0 = parameters.adm_compensation[0];
  s.adm_row1 = parameters.adm_compensation[1];
  // The degree follows the first row's length. The second row is not checked here, and a row
  // shorter than degree + 1 is handled when the polynomial is evaluated.
  s.adm_degree = static_cast<std::int32_t>(s.adm_row0.size()) - 1;
  s.gyro_bias =
      Eigen::Vector3d(parameters.gyro_bias[0], parameters.gyro_bias[1], parameters.gyro_bias[2]);
  s.gyro_calibration = RowMatrix(parameters.gyro_calibration_matrix[0]);
  s.gyro_acc_correction = RowMatrix(parameters.gyro_acc_correction_matrix[0]);
  s.average_window = parameters.rt_moving_average_window;
  out = std::move(s);
  return ErrorType::Success;
}

// The orientation rings start at the identity and the accelerations at zero, so delayed and
// accumulated values are defined before the rings fill. The window is 25 until settings give
// another.
ProbePoseEstimator::ProbePoseEstimator() {
  for (auto& ring : orientation_rings_) ring.fill(Eigen::Matrix3d::Identity());
  accelerations_.fill(Eigen::Vector3d::Zero());
  SetAverageWindow(25);
}

// Clamps to 1 through the reader's maximum and resets the position store and quaternion history
// for the new size; the update count n_ is not reset.
void ProbePoseEstimator::SetAverageWindow(std::int32_t window) {
  window_ = static_cast<std::size_t>(
      std::clamp<std::int32_t>(window, 1, ProbePrmFileReader::kMaxMovingAverageWindow));
  position_store_.assign(window_, Eigen::Vector3d::Zero());
  quaternion_history_.clear();
  quaternion_history_.reserve(window_);
}

// The permutation q takes (x, y, z) to (-z, -x, y). The bias is scaled from degrees to radians
// before subtraction, and the acceleration term adds a correction through its own matrix.
Eigen::Vector3d ProbePoseEstimator::CompensateGyro(const Eigen::Vector3f& g,
                                                   const Eigen::Vector3f& a,
                                                   const ProbeEstimatorSettings& settings) const {
  Eigen::Matrix3d q;
  q << 0, 0, -1, -1, 0, 0, 0, 1, 0;
  return settings.gyro_calibration * q * (g.cast<double>() - settings.gyro_bias * (kPi / 180.0)) +
         settings.gyro_acc_correction * q * a.cast<double>();
}

// The raw record is stored first; for the first 13 updates (n_ up to 12) it passes on unfiltered.
// After that, the levels become the mean of the last 13 stored records, which needs the ring to
// hold 13 distinct entries. Every other slot is taken 7.25 updates back by blending the records 7
// and 8 back in a 3 to 1 ratio.
void ProbePoseEstimator::FilterInputs(std::array<float, kRecord>& record) {
  input_ring_[n_ % kRing] = record;
  if (n_ <= 12) return;
  for (int i = 0; i < 6; ++i) {
    float sum = 0.0f;
    for (std::uint32_t j = n_ - 12; j <= n_; ++j) sum += input_ring_[j % kRing][i];
    record[i] = sum / 13.0f;
  }
  const auto& e7 = input_ring_[(n_ - 7) % kRing];
  const auto& e8 = input_ring_[(n_ - 8) % kRing];
  // The azimuth also gets this blend and is then overwritten below. With 179 seven back and -179
  // eight back, the plain blend gives 89.5, while the wrapped one gives 179 + 0.25 * 2 = 179.5.
  for (int i = 6; i < kRecord; ++i) record[i] = 0.75f * e7[i] + 0.25f * e8[i];
  // The azimuth is blended by its wrapped difference so that crossing +-180 does not average to 0.
  record[kAzimuth] = e7[kAzimuth] + 0.25f * WrapDegrees(e8[kAzimuth] - e7[kAzimuth]);
}

// Keeps a sliding window of kImuHistory entries per channel: rows 0 to 2 hold the compensated
// rates and rows 3 to 5 the accelerations. When full, every row shifts down one before the new
// entry is appended.
void ProbePoseEstimator::UpdateImuHistory(const std::array<float, kRecord>& record) {
  if (imu_count_ == kImuHistory) {
    for (auto& history : imu_) std::copy(history.begin() + 1, history.end(), history.begin());
    --imu_count_;
  }
  for (int i = 0; i < 3; ++i) {
    imu_[i][imu_count_] = record[kRate + i];
    imu_[3 + i][imu_count_] = record[kAcceleration + i];
  }
  ++imu_count_;
}

// Each pass keeps its own seven-entry queue per position axis. The stencil weights sum to 0, and
// for f = t^2 the sum is 32 h^2, which divided by 16 h^2 gives 2, its second derivative. The
// result goes to all six levels before AddRotationalAcceleration adds each level's own terms.
void ProbePoseEstimator::PositionSecondDerivative(int pass) {
  static constexpr double kStencil[7] = {1, 2, -1, -4, -1, 2, 1};
  Eigen::Vector3d second;
  for (int c = 0; c < 3; ++c) {
    auto& queue = position_queues_[pass][c];
    std::copy(queue.begin() + 1, queue.end(), queue.begin());
    queue[6] = p_(c);
    double sum = 0.0;
    for (int i = 0; i < 7; ++i) sum += kStencil[i] * queue[i];
    second(c) = sum / (16.0 * kTimeStep * kTimeStep);
  }
  accelerations_.fill(second);
}

void ProbePoseEstimator::AddRotationalAcceleration(int pass,
                                                   const ProbeEstimatorSettings& settings) {
  // Pass 0 centres the derivative 3 entries from the end, so it needs 5 entries; pass 1 centres it
  // 12 back and waits for a full history.
  const int needed = pass == 0 ? 5 : kImuHistory;
  if (imu_count_ < needed) return;
  const int centre = imu_count_ - (pass == 0 ? 3 : 12);
  Eigen::Vector3d alpha;
  Eigen::Vector3d hc;
  for (int c = 0; c < 3; ++c) {
    const auto& h = imu_[c];
    // This is the five-point first derivative (h[-2] - 8 h[-1] + 8 h[+1] - h[+2]) / (12 h) with h
    // = 0.01.
    alpha(c) = (h[centre - 2] - 8.0 * h[centre - 1] + 8.0 * h[centre + 1] - h[centre + 2]) / 0.12;
    hc(c) = h[centre];
  }
  // The rate is permuted to (-y, z, -x) for the centripetal term, while alpha uses the rates as
  // stored.
  const Eigen::Vector3d v(-hc.y(), hc.z(), -hc.x());
  for (int k = 0; k < 6; ++k) {
    const LevelGeometry& level = settings.levels[k];
    const Eigen::Vector3d r(level.lever_x, level.lever_y, level.lever_z);
    // For each level's lever r, alpha x r is the tangential acceleration and v x (v x r) the
    // centripetal one; the current orientation turns their sum before it is added.
    accelerations_[k] += m_ * (alpha.cross(r) + v.cross(v.cross(r)));
  }
}

// Each pass keeps its own ring. From n_ = 3 on, the orientation used next is the one this pass
// stored 3 updates earlier; before that, m_ is left as it is.
void ProbePoseEstimator::DelayOrientation(int pass) {
  auto& ring = orientation_rings_[pass];
  ring[n_ % kRing] = m_;
  if (n_ >= 3) m_ = ring[(n_ - 3) % kRing];
}

// q_k is level k's acceleration taken along its sensitive axis turned by the orientation. Once n_
// passes 12, each q_k becomes the mean of the last 13 stored values, summed in float.
void ProbePoseEstimator::ProjectAccelerations(int pass, const ProbeEstimatorSettings& settings,
                                              std::array<double, 6>& q) {
  for (int k = 0; k < 6; ++k) q[k] = (m_ * LevelAxis(settings.levels[k])).dot(accelerations_[k]);
  auto& ring = projection_rings_[pass];
  ring[n_ % kRing] = q;
  if (n_ <= 12) return;
  for (int k = 0; k < 6; ++k) {
    float sum = 0.0f;
    for (std::uint32_t j = n_ - 12; j <= n_; ++j) sum += static_cast<float>(ring[j % kRing][k]);
    q[k] = sum / 13.0f;
  }
}

// Only pass 0 stores the state; both passes then roll the state back, pass 0 by 9 updates and pass
// 1 by 18, so the tilt correction and re-estimate work on inputs of that age.
void ProbePoseEstimator::StoreAndRestoreState(int pass) {
  if (pass == 0) {
    state_ring_[n_ % kRing] = DelayedState{levels_, p_, azimuth_, elevation_, pitch_, yaw_, x_};
  }
  // Before the ring holds the update 9 (18) back, the current state stands in for it.
  const std::uint32_t delay = pass == 0 ? 9 : 18;
  if (n_ < delay) return;
  const DelayedState& s = state_ring_[(n_ - delay) % kRing];
  levels_ = s.levels;
  p_ = s.p;
  azimuth_ = s.azimuth;
  elevation_ = s.elevation;
  pitch_ = s.pitch;
  yaw_ = s.yaw;
  x_ = s.x;
}

// Adds the projected acceleration, divided by gravity, to the sine of each level angle. Example: a
// 10 degree level has sine 0.1736; with q = 998.032 the sum is 0.2736, and the level becomes about
// 15.9 degrees. A sum outside [-1, 1], or NaN, leaves the level unchanged.
void ProbePoseEstimator::CorrectTilt(const std::array<double, 6>& q) {
  for (int k = 0; k < 6; ++k) {
    const double s = double{std::sin(levels_[k] * kDegToRadF)} + q[k] / kGravity;
    if (s >= -1.0 && s <= 1.0) levels_[k] = static_cast<float>(std::asin(s) * kRadToDeg);
  }
}

std::uint8_t ProbePoseEstimator::LevelBits() const {
  std::uint8_t bits = 0;
  for (int k = 0; k < 6; ++k)
    if (std::fabs(levels_[k]) <= kLevelLimit) bits |= static_cast<std::uint8_t>(1u << k);
  return bits;
}

// Returns the mean of the stored acceleration rows over the IMU history, or zero before any entry
// exists.
Eigen::Vector3d ProbePoseEstimator::MeanAcceleration() const {
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  if (imu_count_ == 0) return mean;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < imu_count_; ++i) mean(c) += imu_[3 + c][i];
    mean(c) /= imu_count_;
  }
  return mean;
}

// Each of the three selected levels gives a candidate frame, first with Update's parity; when that
// has no frame or fails the gravity check, the other parity is tried and used without a check.
// Weights are |limit| - |level| (e.g. 40 - 10 = 30), given only to levels under 35 degrees whose
// bit is set in bits_c_. A total under 1e-7 leaves the orientation and angles as they were.
void ProbePoseEstimator::EstimateOrientation(const ProbeEstimatorSettings& settings) {
  const Eigen::Vector3d mean = MeanAcceleration();
  std::array<Quaternion, 3> quaternions;
  std::array<double, 3> weights{};
  int first = -1;
  for (int i = 0; i < 3; ++i) {
    const int k = selection_[i];
    const LevelGeometry& level = settings.levels[k];
    Eigen::Matrix3d r;
    bool found =
        CandidateRotation(level, levels_[k], pitch_, yaw_, azimuth_, elevation_, parity_, r);
    if (!found || !CheckCandidate(r, mean))
      found =
          CandidateRotation(level, levels_[k], pitch_, yaw_, azimuth_, elevation_, 1 - parity_, r);
    // A candidate without a frame counts with weight 0.
    if (!found) continue;
    const float magnitude = std::fabs(levels_[k]);
    if (magnitude < kLevelLimit && (bits_c_ & (1u << k)) != 0)
      weights[i] = std::max(0.0, double{std::fabs(settings.level_limits[k])} - magnitude);
    quaternions[i] = RotationToQuaternion(r);
    if (weights[i] > 0.0) {
      // q and -q are one rotation: summing candidates from opposite hemispheres would cancel them.
      if (first < 0)
        first = i;
      else if (quaternions[i].dot(quaternions[first]) < 0.0)
        quaternions[i] = -quaternions[i];
    }
  }
  const double total = weights[0] + weights[1] + weights[2];
  if (!(std::fabs(total) >= 1e-7)) return;
  Quaternion q = Quaternion::Zero();
  // The weighted sum need not have unit length, because QuaternionToRotation normalises it.
  for (int i = 0; i < 3; ++i)
    if (weights[i] > 0.0) q += (weights[i] / total) * quaternions[i];
  const Eigen::Matrix3d m = QuaternionToRotation(q);
  if (!m.allFinite()) return;
  m_ = m;
  angles_ = RotationToEulerAngles(m_) * kRadToDeg;
  has_orientation_ = true;
  angles_this_update_ = true;
}

void ProbePoseEstimator::ComputePosition(const ProbeEstimatorSettings& settings) {
  p_ = ComputeProbePosition(pitch_, yaw_, settings.adm_row0, settings.adm_row1, settings.adm_degree,
                            m_, x_);
}

// All inputs are checked before any state changes, so a rejected sample leaves the estimator as it
// was. The filtered record sets the state and a first orientation and position. Two passes then
// each add accelerations, delay, project, roll back and correct the levels before estimating
// again. Position and orientation are then smoothed over the window and the count is advanced.
bool ProbePoseEstimator::Update(const ProbeTrackerPoint& point, const ProbeMeasurement& measurement,
                                const ProbeEstimatorSettings& settings,
                                ProbePoseEstimate& estimate) {
  const float inputs[] = {point.x,
                          point.y,
                          point.z,
                          point.azimuth,
                          point.elevation,
                          measurement.pitch,
                          measurement.yaw,
                          measurement.levels[0],
                          measurement.levels[1],
                          measurement.levels[2],
                          measurement.levels[3],
                          measurement.levels[4],
                          measurement.levels[5],
                          measurement.gyro[0],
                          measurement.gyro[1],
                          measurement.gyro[2],
                          measurement.accelerometer[0],
                          measurement.accelerometer[1],
                          measurement.accelerometer[2]};
  // A value that is not a number would stay in the rings and averages for many updates.
  for (float value : inputs)
    if (!std::isfinite(value)) return false;

  const Eigen::Vector3f g =
      Eigen::Vector3f(measurement.gyro[0], measurement.gyro[1], measurement.gyro[2]) * kDegToRadF;
  const Eigen::Vector3f a =
      Eigen::Vector3f(measurement.accelerometer[0], measurement.accelerometer[1],
                      measurement.accelerometer[2]) *
      kDegToRadF;
  const Eigen::Vector3d w = CompensateGyro(g, a, settings);
  if (!w.allFinite()) return false;

  std::array<float, kRecord> record{};
  for (int k = 0; k < 6; ++k) record[k] = measurement.levels[k];
  record[kX] = point.x;
  record[kX + 1] = point.y;
  record[kX + 2] = point.z;
  record[kAzimuth] = point.azimuth;
  record[kElevation] = point.elevation;
  record[kPitch] = measurement.pitch;
  record[kYaw] = measurement.yaw;
  for (int i = 0; i < 3; ++i) {
    record[kRate + i] = static_cast<float>(w(i));
    record[kAcceleration + i] = a(i);
  }
  FilterInputs(record);
  for (int k = 0; k < 6; ++k) levels_[k] = record[k];
  x_ = Eigen::Vector3d(record[kX], record[kX + 1], record[kX + 2]);
  p_ = x_;
  azimuth_ = record[kAzimuth];
  elevation_ = record[kElevation];
  pitch_ = record[kPitch];
  yaw_ = record[kYaw];
  UpdateImuHistory(record);

  // Which three levels face gravity best, from the raw accelerometer's direction.
  const Eigen::Vector3d raw(measurement.accelerometer[0], measurement.accelerometer[1],
                            measurement.accelerometer[2]);
  const double length = raw.norm();
  // A zero accelerometer gives 0 / 0 = NaN, which selects levels 1 to 3 with parity 0. Otherwise
  // the signs of the x and y parts choose: for example, ax > 0 and ay > 0 give levels 0, 4 and 5
  // with parity 0.
  const double ax = raw.x() / length;
  const double ay = raw.y() / length;
  if (std::isnan(ay)) {
    selection_ = {1, 2, 3};
    parity_ = 0;
  } else if (ay > 0.0) {
    selection_ = ax > 0.0 ? std::array<int, 3>{0, 4, 5} : std::array<int, 3>{0, 1, 2};
    parity_ = 0;
  } else {
    selection_ = ax > 0.0 ? std::array<int, 3>{3, 4, 5} : std::array<int, 3>{1, 2, 3};
    parity_ = 1;
  }

  // bits_a_ records which levels are in range before the tilt correction; bits_c_ lets every level
  // count in the first estimate.
  angles_this_update_ = false;
  bits_a_ = LevelBits();
  bits_c_ = kAllLevels;
  EstimateOrientation(settings);
  ComputePosition(settings);
  for (int pass = 0; pass < 2; ++pass) {
    PositionSecondDerivative(pass);
    AddRotationalAcceleration(pass, settings);
    DelayOrientation(pass);
    std::array<double, 6> q{};
    ProjectAccelerations(pass, settings, q);
    StoreAndRestoreState(pass);
    CorrectTilt(q);
    bits_b_ = LevelBits();
    // Keeps only the levels whose in-range state the correction did not change: a = 111111 and b =
    // 111011 give a xor b = 000100, so bits_c_ = 111011.
    bits_c_ = static_cast<std::uint8_t>(~(bits_a_ ^ bits_b_) & kAllLevels);
    EstimateOrientation(settings);
    ComputePosition(settings);
  }

  // For the first window_ updates, the position is only stored. Afterwards it is replaced by the
  // mean of the stored positions, taken before the current one overwrites the oldest slot, so the
  // current point enters the mean from the next update on.
  if (n_ < window_) {
    position_store_[n_] = p_;
  } else {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& stored : position_store_) mean += stored;
    mean /= static_cast<double>(window_);
    position_store_[n_ % window_] = p_;
    p_ = mean;
  }

  // The history is averaged before the current quaternion joins it. The averaged rotation replaces
  // m_, while the returned angles keep the value from the last successful EstimateOrientation.
  const Quaternion current = RotationToQuaternion(m_);
  if (quaternion_history_.size() < window_) {
    quaternion_history_.push_back(current);
  } else {
    Quaternion average;
    const bool averaged = AverageQuaternions(quaternion_history_, reference_, average);
    quaternion_history_.erase(quaternion_history_.begin());
    quaternion_history_.push_back(current);
    // A failed eigen-solve keeps the orientation.
    if (averaged && average.allFinite()) m_ = QuaternionToRotation(average);
  }
  ++n_;
  // Until some EstimateOrientation has succeeded, the call returns false and leaves estimate
  // untouched. Afterwards it also returns false when any output is not finite, though estimate has
  // then already been written.
  if (!has_orientation_) return false;
  estimate.angles = angles_;
  estimate.rotation = m_;
  estimate.position = p_;
  return estimate.angles.allFinite() && estimate.rotation.allFinite() &&
         estimate.position.allFinite();
}

}  // namespace tovik::lt
