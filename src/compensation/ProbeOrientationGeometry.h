// Geometry of the wireless probe's pose: candidate frames from one level and the beam, the
// gravity check, the reference point, rotation/quaternion/angle conversions and their average.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <vector>

namespace tovik::lt {

// One level sensor of the probe, seven floats as the parameter file lists them.
struct LevelGeometry {
  float lever_x = 0.0f;  // the sensor's position in the probe frame
  float lever_y = 0.0f;
  float lever_z = 0.0f;
  float axis_angle1 = 0.0f;  // degrees; with axis_angle2 they give the sensitive axis
  float axis_angle2 = 0.0f;  // degrees
  float zero_offset = 0.0f;  // degrees
  float scale = 1.0f;
};

// Quaternions are (w, x, y, z), w the scalar part.
using Quaternion = Eigen::Vector4d;

// The sensitive axis normalize(-tan(a1) cos(a2), cos(a2), sin(a2)), trigonometry in single
// precision as the calibration was made.
Eigen::Vector3d LevelAxis(const LevelGeometry& level);

// Unit direction the tracker measures for azimuth and elevation in degrees.
Eigen::Vector3d TrackerDirection(float azimuth, float elevation);

// Unit x with x . v = cos(a) and x . u = cos(b) (angles in degrees); of the two solutions the one
// nearer r (the second on a tie). False, x untouched, when the cones do not meet, the vectors give
// no unique solution (D = 0) or a value is not finite.
bool IntersectCones(const Eigen::Vector3d& r, const Eigen::Vector3d& v, double a,
                    const Eigen::Vector3d& u, double b, Eigen::Vector3d& x);

// The rotation (probe frame to tracker frame) that level k with value level_value (degrees), the
// corrected beam angles and the tracker's azimuth and elevation (degrees) give for parity c.
// False, rotation untouched, when no frame exists: cones that do not meet, gravity along the beam,
// a sight along the vertical, non-finite input.
bool CandidateRotation(const LevelGeometry& level, float level_value, float pitch, float yaw,
                       float azimuth, float elevation, int parity, Eigen::Matrix3d& rotation);

// Whether the rotation agrees with the mean scaled acceleration m (normalised here unless zero):
// -(R N m)_z >= 0.8.
bool CheckCandidate(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& mean_acceleration);

// The probe's reference point X + M o from the corrected beam angles, the two ADM rows (highest
// power first) of the given degree, the orientation M and the tracked point X. With both angles 0
// the perpendicular part p is 0 (the beam along the probe axis has no perpendicular direction).
Eigen::Vector3d ComputeProbePosition(float pitch, float yaw, const std::vector<double>& adm_row0,
                                     const std::vector<double>& adm_row1, int adm_degree,
                                     const Eigen::Matrix3d& orientation,
                                     const Eigen::Vector3d& tracked_point);

// Largest-diagonal conversion: the same quaternion the trace form gives, w >= 0, and a well-defined
// axis near 180 degrees.
Quaternion RotationToQuaternion(const Eigen::Matrix3d& rotation);
// q is normalised first; a zero or non-finite q gives the identity.
Eigen::Matrix3d QuaternionToRotation(const Quaternion& q);
// Rotation angles (radians) about x, y and z with R = Rx(ax) Ry(ay) Rz(az), |ax| <= pi / 2.
Eigen::Vector3d RotationToEulerAngles(const Eigen::Matrix3d& rotation);

// The unit eigenvector of the mean of q q^T over the list belonging to its largest eigenvalue,
// turned to the hemisphere of reference's vector part; reference then becomes it. The first entry
// whose w is not a number is returned unchanged (reference kept). False, result and reference
// untouched, for an empty list or a failed eigen-solve. The reference belongs to the caller (one
// per device) rather than to the process.
bool AverageQuaternions(const std::vector<Quaternion>& list, Quaternion& reference,
                        Quaternion& result);

}  // namespace tovik::lt
