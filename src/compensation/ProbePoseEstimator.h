// The wireless probe's orientation and reference point from its beam angles, levels and inertial
// unit and the tracker's measurement of it, with the filters, delays and averages that settle it.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <vector>

#include "compensation/ProbeOrientationGeometry.h"
#include "ErrorType.h"

namespace tovik::lt {

struct ProbePrmParameters;

// The estimator's view of the probe's parameter file.
struct ProbeEstimatorSettings {
  std::array<LevelGeometry, 6> levels;  // "Level Vectors" row k corrected by "Delta Level Vectors"
  std::array<float, 6> level_limits{};  // last "Angles" value of level calibration k
  std::vector<double> adm_row0;         // "ADM Compensation" rows 0 and 1, highest power first
  std::vector<double> adm_row1;
  std::int32_t adm_degree = 0;
  Eigen::Vector3d gyro_bias = Eigen::Vector3d::Zero();             // degrees per second
  Eigen::Matrix3d gyro_calibration = Eigen::Matrix3d::Identity();  // G
  Eigen::Matrix3d gyro_acc_correction = Eigen::Matrix3d::Zero();   // K
  std::int32_t average_window = 25;                                // S

  // Builds the settings; AccessoryPrmFileWrongFormat (out untouched) when a list is shorter than
  // read here, a value is not finite or the window lies outside 1 to
  // ProbePrmFileReader::kMaxMovingAverageWindow.
  static ErrorType FromParameters(const ProbePrmParameters& parameters,
                                  ProbeEstimatorSettings& out);
};

// The tracker's measurement of the point it follows on the probe.
struct ProbeTrackerPoint {
  std::uint32_t heartbeat = 0;  // not used
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float azimuth = 0.0f;  // degrees
  float elevation = 0.0f;
};

// One measurement of the probe: calibrated beam angles, six level values (degrees) and the first
// inertial unit (degrees per second, g).
struct ProbeMeasurement {
  float pitch = 0.0f;
  float yaw = 0.0f;
  std::array<float, 6> levels{};
  std::array<float, 3> gyro{};
  std::array<float, 3> accelerometer{};
};

struct ProbePoseEstimate {
  Eigen::Vector3d angles = Eigen::Vector3d::Zero();        // degrees, about x, y and z
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();  // probe frame to tracker frame
  Eigen::Vector3d position = Eigen::Vector3d::Zero();      // the reference point
};

// Works on states delayed by 9 and 18 updates, removes the probe's motion accelerations from the
// levels and averages position and orientation over the last S updates. Every buffer has a fixed
// size once the window is set, so an update allocates nothing.
//
// Thread: one thread (the sampling thread); no lock.
class ProbePoseEstimator {
 public:
  ProbePoseEstimator();

  // Sizes the position store and the quaternion history to S (values below 1 count as 1, values
  // above ProbePrmFileReader::kMaxMovingAverageWindow as that bound).
  void SetAverageWindow(std::int32_t window);

  // One update. False, with nothing changed, when an input is not finite; false as well (the
  // update counted) while no orientation has been found yet. True with the estimate otherwise.
  bool Update(const ProbeTrackerPoint& point, const ProbeMeasurement& measurement,
              const ProbeEstimatorSettings& settings, ProbePoseEstimate& estimate);

  // Number of updates taken so far.
  std::uint32_t UpdateCount() const { return n_; }

  // The average's reference quaternion: kept by the owner across set-ups of the same probe.
  const Quaternion& AverageReference() const { return reference_; }
  void SetAverageReference(const Quaternion& reference) { reference_ = reference; }

 private:
  static constexpr int kRing = 51;
  static constexpr int kImuHistory = 14;
  static constexpr int kRecord = 20;

  struct DelayedState {
    std::array<float, 6> levels{};
    Eigen::Vector3d p = Eigen::Vector3d::Zero();
    float azimuth = 0.0f;
    float elevation = 0.0f;
    float pitch = 0.0f;
    float yaw = 0.0f;
    Eigen::Vector3d x = Eigen::Vector3d::Zero();
  };

  Eigen::Vector3d CompensateGyro(const Eigen::Vector3f& g, const Eigen::Vector3f& a,
                                 const ProbeEstimatorSettings& settings) const;
  void FilterInputs(std::array<float, kRecord>& record);
  void UpdateImuHistory(const std::array<float, kRecord>& record);
  void PositionSecondDerivative(int pass);
  void AddRotationalAcceleration(int pass, const ProbeEstimatorSettings& settings);
  void DelayOrientation(int pass);
  void ProjectAccelerations(int pass, const ProbeEstimatorSettings& settings,
                            std::array<double, 6>& q);
  void StoreAndRestoreState(int pass);
  void CorrectTilt(const std::array<double, 6>& q);
  void EstimateOrientation(const ProbeEstimatorSettings& settings);
  void ComputePosition(const ProbeEstimatorSettings& settings);
  std::uint8_t LevelBits() const;
  Eigen::Vector3d MeanAcceleration() const;

  Eigen::Matrix3d m_ = Eigen::Matrix3d::Identity();
  Eigen::Vector3d p_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d x_ = Eigen::Vector3d::Zero();
  std::array<float, 6> levels_{};
  float pitch_ = 0.0f;
  float yaw_ = 0.0f;
  float azimuth_ = 0.0f;
  float elevation_ = 0.0f;
  std::uint32_t n_ = 0;

  std::array<std::array<float, kRecord>, kRing> input_ring_{};
  std::array<DelayedState, kRing> state_ring_{};
  std::array<std::array<Eigen::Matrix3d, kRing>, 2> orientation_rings_;
  std::array<std::array<std::array<double, 6>, kRing>, 2> projection_rings_{};
  // Angular rate x, y, z and scaled acceleration x, y, z, newest last.
  std::array<std::array<double, kImuHistory>, 6> imu_{};
  int imu_count_ = 0;
  // Per pass, per component: the last seven positions, oldest first.
  std::array<std::array<std::array<double, 7>, 3>, 2> position_queues_{};
  std::array<Eigen::Vector3d, 6> accelerations_;  // t1 to t6

  std::uint8_t bits_a_ = 0;
  std::uint8_t bits_b_ = 0;
  std::uint8_t bits_c_ = 0;
  std::array<int, 3> selection_{};
  int parity_ = 0;

  std::vector<Eigen::Vector3d> position_store_;
  std::vector<Quaternion> quaternion_history_;
  std::size_t window_ = 25;
  Quaternion reference_ = Quaternion::Zero();

  bool has_orientation_ = false;
  bool angles_this_update_ = false;
  Eigen::Vector3d angles_ = Eigen::Vector3d::Zero();
};

}  // namespace tovik::lt
