// Geometry of the wireless probe's pose.
#include "compensation/ProbeOrientationGeometry.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>

#include "core/PolynomialFit.h"

namespace tovik::lt {

namespace {

// kDegToRadF is the single-precision factor used wherever angles are converted in float; kDegToRad
// serves the double-precision cone angles and degree results.
constexpr double kPi = 3.14159265358979323846;
constexpr float kDegToRadF = static_cast<float>(kPi / 180.0);
constexpr double kDegToRad = kPi / 180.0;

bool Finite(const Eigen::Vector3d& v) { return v.allFinite(); }

}  // namespace

// Example: axis_angle1 = axis_angle2 = 0 gives (0, 1, 0). The angles go to radians and through
// tan, cos and sin in float, and only the result is widened to double and normalised.
Eigen::Vector3d LevelAxis(const LevelGeometry& level) {
  const float a1 = level.axis_angle1 * kDegToRadF;
  const float a2 = level.axis_angle2 * kDegToRadF;
  const Eigen::Vector3d u(-std::tan(a1) * std::cos(a2), std::cos(a2), std::sin(a2));
  return u.normalized();
}

// Example: azimuth 0, elevation 0 gives (0, 1, 0); azimuth 90 gives (-1, 0, 0); elevation 90 gives
// (0, 0, 1); all hold up to single-precision rounding.
Eigen::Vector3d TrackerDirection(float azimuth, float elevation) {
  const float az = azimuth * kDegToRadF;
  const float el = elevation * kDegToRadF;
  return Eigen::Vector3d(-std::sin(az) * std::cos(el), std::cos(az) * std::cos(el), std::sin(el));
}

// Solves x . v = cos a and x . u = cos b for the x and y components by Cramer's rule, as linear
// functions of z (kx z + mx and ky z + my). Putting these into |x| = 1 gives qa z^2 + qb z + qc =
// 0, whose two roots are the two candidate points.
bool IntersectCones(const Eigen::Vector3d& r, const Eigen::Vector3d& v, double a,
                    const Eigen::Vector3d& u, double b, Eigen::Vector3d& x) {
  const double d = v.x() * u.y() - u.x() * v.y();
  // A zero determinant means the two axes' horizontal parts are parallel: no unique solution.
  if (!(std::fabs(d) > 0.0)) return false;
  const double cv = std::cos(a * kDegToRad);
  const double cu = std::cos(b * kDegToRad);
  const double kx = (u.z() * v.y() - v.z() * u.y()) / d;
  const double mx = (cv * u.y() - cu * v.y()) / d;
  const double ky = (v.z() * u.x() - u.z() * v.x()) / d;
  const double my = (cu * v.x() - cv * u.x()) / d;
  const double qa = kx * kx + ky * ky + 1.0;
  const double qb = 2.0 * (kx * mx + ky * my);
  const double qc = mx * mx + my * my - 1.0;
  const double discriminant = qb * qb - 4.0 * qa * qc;
  // A negative discriminant means the cones do not meet; the negated test also rejects NaN.
  if (!(discriminant >= 0.0)) return false;
  const double root = std::sqrt(discriminant);
  const double z1 = (-qb + root) / (2.0 * qa);
  const double z2 = (-qb - root) / (2.0 * qa);
  const Eigen::Vector3d x1(z1 * kx + mx, z1 * ky + my, z1);
  const Eigen::Vector3d x2(z2 * kx + mx, z2 * ky + my, z2);
  // acos is decreasing, so the smaller angle is the larger dot product; clamping keeps rounding
  // past +-1 from turning the comparison into NaN.
  const double c1 = std::clamp(r.dot(x1), -1.0, 1.0);
  const double c2 = std::clamp(r.dot(x2), -1.0, 1.0);
  const Eigen::Vector3d& chosen = std::acos(c1) < std::acos(c2) ? x1 : x2;
  if (!Finite(chosen)) return false;
  x = chosen;
  return true;
}

// Finds gravity in the probe frame as the unit vector at elevation + 90 degrees from the beam v
// and at cone_u from the level axis. It then builds the probe basis (g x v normalised, v, their
// cross) and the tracker basis (w x z normalised, w, their cross). tracker * probe^T carries v
// onto w, matching the downward vertical's angle of 90 + elevation to the sight.
bool CandidateRotation(const LevelGeometry& level, float level_value, float pitch, float yaw,
                       float azimuth, float elevation, int parity, Eigen::Matrix3d& rotation) {
  const Eigen::Vector3d u = LevelAxis(level);
  const float ty = std::tan(yaw * kDegToRadF);
  const float tp = std::tan(pitch * kDegToRadF);
  const Eigen::Vector3d v =
      Eigen::Vector3d(1.0, ty, tp) / std::sqrt(1.0 + double{ty} * ty + double{tp} * tp);
  // The cones meet in two points; parity keeps the one nearer straight down (parity 0) or straight
  // up (any other value).
  const Eigen::Vector3d reference(0.0, 0.0, parity == 0 ? -1.0 : 1.0);
  // Example: a reading equal to the zero offset gives 90 degrees, which puts gravity perpendicular
  // to the axis. With scale 1, a reading 10 degrees above the offset gives 80.
  const double cone_u =
      90.0 - (double{level_value} - level.zero_offset) * static_cast<double>(level.scale);
  Eigen::Vector3d gravity;
  if (!Finite(u) || !Finite(v) ||
      !IntersectCones(reference, v, double{elevation} + 90.0, u, cone_u, gravity))
    return false;
  const Eigen::Vector3d cross = gravity.cross(v);
  const double cross_norm = cross.norm();
  // Gravity along the beam leaves the probe's roll about it undetermined.
  if (!(cross_norm > 1e-12)) return false;
  Eigen::Matrix3d probe;
  const Eigen::Vector3d e1 = cross / cross_norm;
  probe.col(0) = e1;
  probe.col(1) = v;
  probe.col(2) = e1.cross(v);
  const Eigen::Vector3d w = TrackerDirection(azimuth, elevation);
  const double horizontal = std::sqrt(w.x() * w.x() + w.y() * w.y());
  // A sight along the vertical has no horizontal direction to build the tracker basis on.
  if (!(horizontal > 1e-12)) return false;
  Eigen::Matrix3d tracker;
  const Eigen::Vector3d f1(w.y() / horizontal, -w.x() / horizontal, 0.0);
  tracker.col(0) = f1;
  tracker.col(1) = w;
  tracker.col(2) = f1.cross(w);
  const Eigen::Matrix3d candidate = tracker * probe.transpose();
  if (!candidate.allFinite()) return false;
  rotation = candidate;
  return true;
}

// N takes m = (mx, my, mz) to (mz, mx, -my). The test passes when the rotated vector lies within
// about 36.9 degrees (cos = 0.8) of the tracker's -z axis. A zero mean acceleration stays zero and
// gives d = 0, so it always fails.
bool CheckCandidate(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& mean_acceleration) {
  Eigen::Vector3d m = mean_acceleration;
  const double length = m.norm();
  if (length != 0.0) m /= length;
  Eigen::Matrix3d n;
  n << 0, 0, 1, 1, 0, 0, 0, -1, 0;
  const double d = -(rotation * n * m).z();
  return d >= 0.8;
}

// theta is the angle in degrees between the beam v and the probe's x axis, since v.x = 1 / n. The
// polynomials at theta give e along p (the part of the x axis perpendicular to v) and f back along
// v. Example: pitch = yaw = 0 gives v = (1, 0, 0), theta = 0 and p = 0, so the offset is (-f(0),
// 0, 0) turned by the orientation.
Eigen::Vector3d ComputeProbePosition(float pitch, float yaw, const std::vector<double>& adm_row0,
                                     const std::vector<double>& adm_row1, int adm_degree,
                                     const Eigen::Matrix3d& orientation,
                                     const Eigen::Vector3d& tracked_point) {
  const float ty = std::tan(yaw * kDegToRadF);
  const float tp = std::tan(pitch * kDegToRadF);
  const double n = std::sqrt(1.0 + double{ty} * ty + double{tp} * tp);
  const Eigen::Vector3d v = Eigen::Vector3d(1.0, ty, tp) / n;
  const double theta = std::acos(1.0 / n) / kDegToRad;
  // The polynomial reads degree + 1 coefficients; a shorter row is taken as no correction.
  const auto evaluate = [&](const std::vector<double>& row) {
    const bool usable = adm_degree >= 0 && row.size() >= static_cast<std::size_t>(adm_degree) + 1;
    return common::EvaluatePolynomial(static_cast<float>(theta), adm_degree,
                                      usable ? row.data() : nullptr);
  };
  const double e = evaluate(adm_row0);
  const double f = evaluate(adm_row1);
  Eigen::Vector3d p(1.0 - v.x() * v.x(), -v.x() * v.y(), -v.x() * v.z());
  const double p_norm = p.norm();
  p = p_norm > 0.0 ? Eigen::Vector3d(p / p_norm) : Eigen::Vector3d::Zero();
  const Eigen::Vector3d offset = e * p - f * v;
  return tracked_point + orientation * offset;
}

// Example: the identity has trace 3, the largest of the four forms, so s = 4 and q = (1, 0, 0, 0).
Quaternion RotationToQuaternion(const Eigen::Matrix3d& r) {
  const double trace = r(0, 0) + r(1, 1) + r(2, 2);
  Quaternion q;
  // Take the root of the largest of the four diagonal forms and the other components from the
  // off-diagonal sums: the trace form loses the axis as the angle nears 180 degrees.
  if (trace >= r(0, 0) && trace >= r(1, 1) && trace >= r(2, 2)) {
    const double s = 2.0 * std::sqrt(std::max(0.0, 1.0 + trace));
    q << 0.25 * s, (r(2, 1) - r(1, 2)) / s, (r(0, 2) - r(2, 0)) / s, (r(1, 0) - r(0, 1)) / s;
  } else if (r(0, 0) >= r(1, 1) && r(0, 0) >= r(2, 2)) {
    const double s = 2.0 * std::sqrt(std::max(0.0, 1.0 + r(0, 0) - r(1, 1) - r(2, 2)));
    q << (r(2, 1) - r(1, 2)) / s, 0.25 * s, (r(0, 1) + r(1, 0)) / s, (r(0, 2) + r(2, 0)) / s;
  } else if (r(1, 1) >= r(2, 2)) {
    const double s = 2.0 * std::sqrt(std::max(0.0, 1.0 - r(0, 0) + r(1, 1) - r(2, 2)));
    q << (r(0, 2) - r(2, 0)) / s, (r(0, 1) + r(1, 0)) / s, 0.25 * s, (r(1, 2) + r(2, 1)) / s;
  } else {
    const double s = 2.0 * std::sqrt(std::max(0.0, 1.0 - r(0, 0) - r(1, 1) + r(2, 2)));
    q << (r(1, 0) - r(0, 1)) / s, (r(0, 2) + r(2, 0)) / s, (r(1, 2) + r(2, 1)) / s, 0.25 * s;
  }
  // q and -q are the same rotation; flipping when w < 0 gives each rotation one sign.
  if (q(0) < 0.0) q = -q;
  return q;
}

// Uses the standard unit-quaternion matrix. Because q is normalised first, an unnormalised
// weighted sum of quaternions can be passed in directly.
Eigen::Matrix3d QuaternionToRotation(const Quaternion& input) {
  const double length = input.norm();
  if (!(length > 0.0) || !std::isfinite(length)) return Eigen::Matrix3d::Identity();
  const Quaternion q = input / length;
  const double w = q(0), x = q(1), y = q(2), z = q(3);
  Eigen::Matrix3d r;
  r << 1 - 2 * y * y - 2 * z * z, 2 * x * y - 2 * z * w, 2 * x * z + 2 * y * w,  //
      2 * x * y + 2 * z * w, 1 - 2 * x * x - 2 * z * z, 2 * y * z - 2 * x * w,   //
      2 * x * z - 2 * y * w, 2 * y * z + 2 * x * w, 1 - 2 * x * x - 2 * y * y;
  return r;
}

// With R = Rx Ry Rz, r(1,2) = -sin ax cos ay and r(2,2) = cos ax cos ay, so atan2 gives ax when
// cos ay > 0. When that lands outside +-pi/2, the signs are flipped, which takes cos ay < 0
// instead and keeps |ax| <= pi/2; az is found likewise from r(0,1) and r(0,0).
Eigen::Vector3d RotationToEulerAngles(const Eigen::Matrix3d& r) {
  double ax = std::atan2(-r(1, 2), r(2, 2));
  double az = std::atan2(-r(0, 1), r(0, 0));
  if (ax > kPi / 2 || ax < -kPi / 2) {
    ax = std::atan2(r(1, 2), -r(2, 2));
    az = std::atan2(r(0, 1), -r(0, 0));
  }
  // cos ax r(2,2) - sin ax r(1,2) = cos ay (cos^2 ax + sin^2 ax) = cos ay, and r(0,2) = sin ay, so
  // atan2 yields ay with the sign of cos ay chosen above.
  const double ay = std::atan2(r(0, 2), std::cos(ax) * r(2, 2) - std::sin(ax) * r(1, 2));
  return Eigen::Vector3d(ax, ay, az);
}

// q q^T is the same for q and -q, so the inputs' signs do not matter; the dominant eigenvector of
// their mean stands for their average.
bool AverageQuaternions(const std::vector<Quaternion>& list, Quaternion& reference,
                        Quaternion& result) {
  if (list.empty()) return false;
  for (const Quaternion& q : list) {
    if (std::isnan(q(0))) {
      result = q;
      return true;
    }
  }
  Eigen::Matrix4d sum = Eigen::Matrix4d::Zero();
  for (const Quaternion& q : list) sum += q * q.transpose();
  // Dividing by the count scales the eigenvalues but leaves the eigenvectors as they are.
  sum /= static_cast<double>(list.size());
  if (!sum.allFinite()) return false;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(sum);
  if (solver.info() != Eigen::Success) return false;
  // Eigenvalues come in ascending order.
  Quaternion average = solver.eigenvectors().col(3).normalized();
  if (!average.allFinite()) return false;
  // The eigenvector's sign is arbitrary; turning it toward the previous average keeps successive
  // results from flipping between q and -q.
  if (average.tail<3>().dot(reference.tail<3>()) < 0.0) average = -average;
  reference = average;
  result = average;
  return true;
}

}  // namespace tovik::lt
