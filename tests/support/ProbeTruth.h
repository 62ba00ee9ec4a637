// Synthetic truth for the wireless probe: a parameter file "<serial>-Lumo.prm" of known geometry
// and a forward model from the probe's pose to the raw probe block and the tracker's TTL block,
// written from the probe's physics on their own (not with the code they check).
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "core/CompensatedData.h"
#include "core/RawData.h"

namespace tovik::testing_support {

// The probe's calibration as the generator chooses it.
struct ProbeGeometry {
  std::int32_t serial = 31415;
  // Three physical levels; levels 4 to 6 of the file repeat them (they read the same readings).
  // Per level: lever arm x, y, z (mm), axis angles 1 and 2 (degrees), zero offset (degrees), scale.
  std::array<std::array<double, 7>, 3> levels{{{20.0, 10.0, -5.0, 0.0, 2.0, 0.05, 1.0},
                                               {-15.0, 25.0, 0.0, 55.0, -1.5, -0.03, 0.998},
                                               {10.0, -20.0, 5.0, -58.0, 1.0, 0.02, 1.003}}};
  // "Delta Level Vectors": added to axis angle 1, axis angle 2, zero offset; factor on the scale.
  std::array<double, 4> level_delta{0.4, -0.3, 0.01, 1.002};
  double degrees_per_count = 0.001;  // the level tables are linear
  // "Curve Fitting" rows, highest power first (degree 2), and the constant surfaces over +-45.
  std::array<double, 3> yaw_curve{0.0004, 1.01, 0.05};
  std::array<double, 3> pitch_curve{-0.0003, 0.995, -0.02};
  double yaw_surface = 0.02;
  double pitch_surface = -0.015;
  std::array<double, 6> yaw_2d{0.0002, 0.001, 0.01, -0.0001, 0.002, 0.0};
  std::array<double, 6> pitch_2d{0.0001, -0.002, -0.005, 0.0002, 0.001, 0.003};
  // "ADM Compensation" rows (degree 2): the offset across the beam e(theta) and along it f(theta).
  std::array<double, 3> adm_across{0.002, 0.1, 55.0};
  std::array<double, 3> adm_along{0.0, -0.05, 130.0};
  std::array<double, 3> gyro_bias{2.0 / 131.0, -3.0 / 131.0, 1.0 / 131.0};  // degrees per second
  std::int32_t window = 25;
  double angle_range = 36.0;
};

// The file's JSON document ("<serial>-Lumo.prm").
nlohmann::json MakeProbeTruthPrm(const ProbeGeometry& geometry);
// Writes "<serial>-Lumo.prm" into the folder; false when it cannot.
bool WriteProbeTruthPrm(const ProbeGeometry& geometry, const std::string& folder);

// A pose of the probe: rotation from the probe frame to the tracker frame and the reference point.
struct ProbePose {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d reference = Eigen::Vector3d::Zero();
};

// What the tracker and the probe report for one pose.
struct ProbeSample {
  lt::RawProbeData raw;
  lt::CompensatedTtlData ttl;
  Eigen::Vector3d reflector = Eigen::Vector3d::Zero();  // the point the tracker follows
  double yaw = 0.0;  // the calibrated beam angles the raw ones stand for (degrees)
  double pitch = 0.0;
  bool levels_in_range = true;
};

// Forward model: the probe at rest in pose, the signal given.
ProbeSample ProbeForward(const ProbeGeometry& geometry, const ProbePose& pose,
                         std::uint32_t heartbeat, std::uint16_t signal = 1000);

// A random pose the probe can be measured in: 1 to 20 m away, any azimuth, elevation -15 to 25
// degrees, tilted up to 15 degrees, the beam within 30 degrees of its axis.
ProbePose RandomProbePose(std::mt19937& rng);

// A fresh seed for a property test, or the one in BEAMHOST_TEST_SEED to repeat a failed run.
unsigned PropertySeed();

// Rotation angles (degrees) about x, y and z with R = Rx Ry Rz and |about x| <= 90.
Eigen::Vector3d ProbeTruthAngles(const Eigen::Matrix3d& rotation);

// Angle (degrees) of the rotation that takes a to b.
double RotationDifference(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b);

}  // namespace tovik::testing_support
