// Fuses the tracker's measurement of the six-DoF sensor's reflector with the sensor's levels,
// encoder angles, gyros and PSD angles into the sensor's orientation and reference point.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>

namespace tovik::lt {

// The solver's running filters: the acceleration filter's positions, the gyro bias accumulation,
// the in-range counters, the level low-pass and integrator states, the last frames and output.
// One per device rather than per process: the accessory set-up hands it to the next solver for
// the same sensor and starts a fresh one for another.
struct KoraSolverRunningState {
  bool initialised = false;
  std::array<Eigen::Vector3d, 7> positions{};  // newest first
  int positions_filled = 0;
  int bias_count = 0;
  double bias_sum_x = 0.0;
  double bias_sum_z = 0.0;
  bool bias_done = false;
  double bias_x = 0.0;
  double bias_z = 0.0;
  int in_range_x = 0;  // consecutive in-range samples (cX, cY)
  int in_range_y = 0;
  double low_pass_x = 0.0;
  double low_pass_y = 0.0;
  double integrator_x1 = 0.0;
  double integrator_x2 = 0.0;
  double integrator_y1 = 0.0;
  double integrator_y2 = 0.0;
  double level_output_x = 0.0;
  double level_output_y = 0.0;
  double compensated_x = 0.0;  // acceleration-compensated levels (mX, mY)
  double compensated_y = 0.0;
  Eigen::Matrix3d orientation = Eigen::Matrix3d::Zero();    // M
  Eigen::Matrix3d orientation_y = Eigen::Matrix3d::Zero();  // M2
  bool has_frame_x = false;
  bool has_frame_y = false;
  Eigen::Matrix3d output = Eigen::Matrix3d::Zero();
  bool has_output = false;
  double time_x = 0.0;
  double time_y = 0.0;
};

// One sample: the reflector's x, y, z, level X, level Y, the sensor's azimuth and elevation
// (degrees), gyro X and gyro Z.
using KoraSample = std::array<double, 9>;

// Thread: the sampling thread only; no lock, allocates nothing.
class KoraOrientationSolver {
 public:
  static constexpr int kRing = 51;
  // How far (degrees) a level's filtered output may still be from the level it follows for the
  // pose to count as ready.
  static constexpr double kSettledLevelResidual = 0.0005;

  KoraOrientationSolver();

  // D0..D6: level interpolation fraction, gyro X and Z scales, filter factor, lags (samples) of
  // position and angles, levels and gyro. Lags are truncated and taken modulo the ring.
  void SetDynamicParameters(const std::array<float, 7>& values);
  void SetMountingParity(int parity) { mounting_parity_ = parity; }
  void SetLevelValues(const std::array<float, 7>& level_x, const std::array<float, 7>& level_y);
  void SetOutOfRange(bool x, bool y);
  void SetInRangeTimes(double x, double y);
  // P0..P5: reference-point offset (P0, P2, P1), PSD incidence angles, elevation axis azimuth.
  void SetSampleValues(const std::array<float, 6>& values);

  // One sample; on true the sample's nine values hold the output rotation (row by row), a pose
  // that is ready. False, with the sample and all state untouched, for a non-finite sample or
  // offset, and when both levels are out of range; false (the sample counted, the sample
  // untouched) on the first call, until the slots the pose reads are means over FillCount()
  // samples of this solver (since construction or Refill), while neither level has yet given a
  // frame, and while a level frame with a share in the blend has not settled on its level (the
  // filters starting afresh, or a level that changed while the sensor was away).
  bool Solve(KoraSample& sample, double azimuth_offset, double elevation_offset);

  // Samples a solver takes before its first pose: the five-sample means, the lags of position,
  // angles and levels, and the seven smoothed positions of the acceleration.
  std::uint32_t FillCount() const;
  // The sensor was not followed for a while: the rings hold samples from before, so they fill
  // again before the next pose (the running filters go on).
  void Refill();

  double LevelX() const { return level_x_; }
  double LevelY() const { return level_y_; }
  const Eigen::Vector3d& ReferencePoint() const { return reference_point_; }

  // The running filters, to carry over to the next solver of the same sensor.
  const KoraSolverRunningState& RunningState() const { return state_; }
  void SetRunningState(const KoraSolverRunningState& state) { state_ = state; }

  // The weight of the level-X frame from the two consecutive in-range counts.
  static double BlendWeight(int count_x, int count_y);
  // Second derivative (per second squared) of seven positions 0.01 s apart, newest first.
  static Eigen::Vector3d Acceleration(const std::array<Eigen::Vector3d, 7>& newest_first);
  // The frame from one level (axis k, value in degrees), the beam direction in the sensor and the
  // sight angles (degrees); false, rotation untouched, when no frame exists.
  bool BuildFrame(const Eigen::Vector3d& k, double level, const Eigen::Vector3d& beam,
                  double azimuth, double elevation, Eigen::Matrix3d& rotation) const;

 private:
  struct LevelBranch;

  int write_index_ = 0;
  std::uint32_t processed_ = 0;
  std::array<KoraSample, kRing> raw_ring_{};
  std::array<KoraSample, kRing> filtered_ring_{};
  std::array<std::array<double, 2>, kRing> psd_ring_{};
  std::array<std::array<double, 2>, kRing> psd_mean_ring_{};
  double level_x_ = 0.0;
  double level_y_ = 0.0;
  bool out_of_range_x_ = true;
  bool out_of_range_y_ = true;
  double time_x_ = 0.0;
  double time_y_ = 0.0;
  std::array<float, 7> dynamic_{};
  std::array<float, 6> sample_values_{};
  std::array<float, 7> level_x_values_{};
  std::array<float, 7> level_y_values_{};
  Eigen::Vector3d reference_point_ = Eigen::Vector3d::Zero();
  int mounting_parity_ = 0;
  KoraSolverRunningState state_;
  // How far each level's filter may still be from its level: measured from its first sample that
  // follows the level, then decayed by the filter factor.
  struct Settling {
    bool measured = false;
    double residual = 0.0;
  };
  Settling settling_x_;
  Settling settling_y_;
  bool ready_ = false;
};

}  // namespace tovik::lt
