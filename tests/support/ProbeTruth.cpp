// Synthetic truth for the wireless probe: its parameter file and its forward model.
#include "ProbeTruth.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace tovik::testing_support {

namespace {

constexpr double kPi = 3.14159265358979323846;
double Rad(double degrees) { return degrees * kPi / 180.0; }
double Deg(double radians) { return radians * 180.0 / kPi; }

// Evaluates c[0]·x² + c[1]·x + c[2] in Horner form, highest power first like the "Curve Fitting"
// rows; for example, yaw_curve at x = 10 gives (0.004 + 1.01)·10 + 0.05 = 10.19.
double Polynomial(const std::array<double, 3>& c, double x) { return (c[0] * x + c[1]) * x + c[2]; }

// The one x near start with c(x) = value.
double InvertPolynomial(const std::array<double, 3>& c, double value, double start) {
  double x = start;
  // Runs a fixed 50 Newton steps with derivative 2·c[0]·x + c[1] and no convergence test. Starting
  // from the calibrated angle suits the near-identity curves of ProbeGeometry.
  for (int i = 0; i < 50; ++i) x -= (Polynomial(c, x) - value) / (2.0 * c[0] * x + c[1]);
  return x;
}

// Constant surface over -45 to 45 in both angles: every control value equal.
nlohmann::json ConstantSurface(double value) {
  const std::vector<double> axis{-45.0, 0.0, 45.0};
  return {{"x", axis},
          {"y", axis},
          {"z", std::vector<std::vector<double>>(5, std::vector<double>(5, value))}};
}

Eigen::Vector3d Axis(double a1, double a2) {
  // Builds a unit axis from two angles: Axis(0, 0) is +y, and Axis(45, 0) is (-1, 1, 0)/√2 after
  // normalising. Angle 2 lifts the axis toward +z.
  return Eigen::Vector3d(-std::tan(Rad(a1)) * std::cos(Rad(a2)), std::cos(Rad(a2)),
                         std::sin(Rad(a2)))
      .normalized();
}

}  // namespace

nlohmann::json MakeProbeTruthPrm(const ProbeGeometry& g) {
  using nlohmann::json;
  json doc;
  doc["System Info"] = g.serial;
  doc["Curve Fitting"] = {g.yaw_curve, g.pitch_curve};
  doc["2D Correction"] = {g.yaw_2d, g.pitch_2d};
  // Gives a ± pair for each of the two beam angles from angle_range, followed by a fixed ±35 pair.
  doc["Angle Range"] = {g.angle_range, -g.angle_range, g.angle_range, -g.angle_range, 35, -35};
  doc["Gyro Vector"] = json::array({{0, 0, -1, -1, 0, 0, 0, 1, 0}});
  // With the default 0.001 degrees per count, 32000 counts gives a limit of 32 degrees. The tables
  // are linear through zero, so bits times degrees_per_count is the angle.
  const double limit = 32000.0 * g.degrees_per_count;
  for (int i = 1; i <= 6; ++i) {
    doc["Level" + std::to_string(i) + " Calibration"] = {
        {"Raw Bits", {-32000, -16000, 0, 16000, 32000}},
        {"Angles", {-limit, -limit / 2, 0.0, limit / 2, limit}},
        {"Conversion Factor", 1.0 / g.degrees_per_count}};
  }
  doc["Yaw Encoder Compensation"] = {{"Column 1", std::vector<double>(14, 0.0)},
                                     {"Column 2", std::vector<double>(14, 0.0)}};
  doc["ADM Compensation"] = {g.adm_across, g.adm_along};
  json levels = json::array();
  json deltas = json::array();
  for (int k = 0; k < 6; ++k) {
    // Levels 4 to 6 repeat levels 1 to 3 through k % 3, and every level gets the same delta row.
    levels.push_back(g.levels[static_cast<std::size_t>(k % 3)]);
    deltas.push_back(g.level_delta);
  }
  doc["Level Vectors"] = levels;
  doc["Delta Level Vectors"] = deltas;
  doc["Delta F3"] = {1, 1, 1, 1, 1, 1};
  doc["Scale Factor2"] = {1, 1, 1, 1, 1, 1};
  doc["Compensation Table Spline Surface Yaw"] = ConstantSurface(g.yaw_surface);
  doc["Compensation Table Spline Surface Pitch"] = ConstantSurface(g.pitch_surface);
  doc["OEM Dax-Offset"] = json::array();
  doc["RT Moving Average Window"] = g.window;
  doc["Moving Average Window"] = g.window;
  doc["Gyro Bias"] = g.gyro_bias;
  doc["Gyro Calibration Matrix"] = json::array({{1, 0, 0, 0, 1, 0, 0, 0, 1}});
  doc["Gyro Acc Correction Matrix"] = json::array({std::vector<double>(9, 0.0)});
  return doc;
}

bool WriteProbeTruthPrm(const ProbeGeometry& geometry, const std::string& folder) {
  // Writes a name such as "31415-Lumo.prm". The result is the stream state after the write, so a
  // failed open or write gives false.
  std::ofstream out(folder + "/" + std::to_string(geometry.serial) + "-Lumo.prm");
  out << MakeProbeTruthPrm(geometry).dump(2);
  return static_cast<bool>(out);
}

ProbeSample ProbeForward(const ProbeGeometry& g, const ProbePose& pose, std::uint32_t heartbeat,
                         std::uint16_t signal) {
  ProbeSample s;
  const Eigen::Matrix3d& r = pose.rotation;
  // The tracker follows the reflector, which sits at an offset from the reference point that
  // depends on the beam's angle to the probe's axis: iterate to the fixed point.
  Eigen::Vector3d reflector = pose.reference;
  Eigen::Vector3d v = Eigen::Vector3d::UnitX();
  // Each of the 30 passes recomputes the beam in the probe frame (v), its angle theta to the
  // probe's x axis, and the unit part of x across the beam. The ADM offset then moves the
  // reflector, so position and angle settle together.
  for (int i = 0; i < 30; ++i) {
    const Eigen::Vector3d w = reflector.normalized();
    v = r.transpose() * w;
    // Clamping at 1 keeps acos defined when rounding pushes v.x just above 1.
    const double theta = Deg(std::acos(std::min(1.0, v.x())));
    Eigen::Vector3d across = Eigen::Vector3d::UnitX() - v.x() * v;
    // With the beam exactly along the axis there is no across direction, so the across term drops
    // out.
    across = across.norm() > 0 ? Eigen::Vector3d(across.normalized()) : Eigen::Vector3d::Zero();
    const Eigen::Vector3d offset =
        Polynomial(g.adm_across, theta) * across - Polynomial(g.adm_along, theta) * v;
    reflector = pose.reference - r * offset;
  }
  s.reflector = reflector;
  const double distance = reflector.norm();
  s.ttl.heartbeat = heartbeat;
  s.ttl.x = static_cast<float>(reflector.x());
  s.ttl.y = static_cast<float>(reflector.y());
  s.ttl.z = static_cast<float>(reflector.z());
  s.ttl.adm_distance = static_cast<float>(distance);
  // Uses the same convention as RandomProbePose, where direction = (-sin az·cos el, cos az·cos el,
  // sin el). Azimuth comes from atan2(-x, y) and elevation from asin(z/distance).
  s.ttl.az = static_cast<float>(Deg(std::atan2(-reflector.x(), reflector.y())));
  s.ttl.el = static_cast<float>(Deg(std::asin(reflector.z() / distance)));

  // Beam angles in the probe, then back through the calibration to what the probe reports.
  s.yaw = Deg(std::atan(v.y() / v.x()));
  s.pitch = Deg(std::atan(v.z() / v.x()));
  double e = s.yaw;
  double d = s.pitch;
  // Newton's method on the two equations finds the uncorrected (e, d) whose 2D correction yields
  // yaw and pitch. The 2×2 Jacobian is inverted by Cramer's rule.
  for (int i = 0; i < 50; ++i) {
    const auto& b = g.yaw_2d;
    const auto& c = g.pitch_2d;
    const double fy = e + b[0] * e * e + b[1] * e + b[2] + b[3] * d * d + b[4] * d + b[5] - s.yaw;
    const double fp = d + c[0] * e * e + c[1] * e + c[2] + c[3] * d * d + c[4] * d + c[5] - s.pitch;
    const double j11 = 1 + 2 * b[0] * e + b[1], j12 = 2 * b[3] * d + b[4];
    const double j21 = 2 * c[0] * e + c[1], j22 = 1 + 2 * c[3] * d + c[4];
    const double det = j11 * j22 - j12 * j21;
    e -= (j22 * fy - j12 * fp) / det;
    d -= (j11 * fp - j21 * fy) / det;
  }
  lt::ProbeReadings readings;
  // Inverts the curve for the raw value whose curve output equals the corrected angle plus the
  // constant surface.
  readings.raw_yaw = static_cast<float>(InvertPolynomial(g.yaw_curve, e + g.yaw_surface, e));
  readings.raw_pitch = static_cast<float>(InvertPolynomial(g.pitch_curve, d + g.pitch_surface, d));

  // Gravity in the probe frame; each level reads its tilt about its sensitive axis.
  const Eigen::Vector3d gravity = r.transpose() * Eigen::Vector3d(0, 0, -1);
  for (int k = 0; k < 3; ++k) {
    const auto& l = g.levels[static_cast<std::size_t>(k)];
    const Eigen::Vector3d u = Axis(l[3] + g.level_delta[0], l[4] + g.level_delta[1]);
    const double zero = l[5] + g.level_delta[2];
    const double scale = l[6] * g.level_delta[3];
    // The tilt along the perturbed axis is divided by the perturbed scale, then offset by the
    // zero. Readings of 32 degrees or more leave the table and clear levels_in_range. The count is
    // still clamped to int16.
    const double level = Deg(std::asin(u.dot(gravity))) / scale + zero;
    if (std::fabs(level) >= 32000.0 * g.degrees_per_count) s.levels_in_range = false;
    readings.levels[k] = static_cast<std::int16_t>(
        std::lround(std::clamp(level / g.degrees_per_count, -32767.0, 32767.0)));
  }
  // The accelerometer's axes are the probe's permuted: (y, -z, x).
  const Eigen::Vector3d sensor(gravity.y(), -gravity.z(), gravity.x());
  for (int i = 0; i < 3; ++i) {
    // Uses 16384 counts per g. Gyros read only their bias at 131 counts per degree per second, so
    // a bias of 2/131 gives 2 counts.
    readings.accelerometer[i] = static_cast<std::int16_t>(std::lround(sensor(i) * 16384.0));
    readings.gyro[i] =
        static_cast<std::int16_t>(std::lround(g.gyro_bias[static_cast<std::size_t>(i)] * 131.0));
  }
  readings.signal = signal;
  readings.status = 2;
  lt::WriteProbeBlock(readings, s.raw);
  return s;
}

ProbePose RandomProbePose(std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Rejection sampling repeats until the beam lies in front of the probe and within 30 degrees of
  // its x axis.
  for (;;) {
    const double az = 360.0 * unit(rng) - 180.0;
    const double el = -15.0 + 40.0 * unit(rng);
    const double range = 1000.0 + 19000.0 * unit(rng);
    const Eigen::Vector3d w(-std::sin(Rad(az)) * std::cos(Rad(el)),
                            std::cos(Rad(az)) * std::cos(Rad(el)), std::sin(Rad(el)));
    // A heading of az + 90 turns the probe's x axis onto the beam direction w. The ±20 degree
    // spread and the ±12 degree tilts about x and y then scatter it.
    const double heading = az + 90.0 + 40.0 * unit(rng) - 20.0;
    ProbePose pose;
    pose.rotation = (Eigen::AngleAxisd(Rad(heading), Eigen::Vector3d::UnitZ()) *
                     Eigen::AngleAxisd(Rad(24.0 * unit(rng) - 12.0), Eigen::Vector3d::UnitX()) *
                     Eigen::AngleAxisd(Rad(24.0 * unit(rng) - 12.0), Eigen::Vector3d::UnitY()))
                        .toRotationMatrix();
    pose.reference = range * w;
    const Eigen::Vector3d v = pose.rotation.transpose() * w;
    if (v.x() > 0 && Deg(std::acos(v.x())) < 30.0) return pose;
  }
}

unsigned PropertySeed() {
  // An unset or empty variable falls back to random_device. Otherwise strtoul reads the seed in
  // base 10.
  const char* fixed = std::getenv("BEAMHOST_TEST_SEED");
  if (fixed != nullptr && *fixed != '\0')
    return static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
  return std::random_device{}();
}

Eigen::Vector3d ProbeTruthAngles(const Eigen::Matrix3d& r) {
  // For R = Rx Ry Rz, r(0,2) = sin b, r(1,2) = -sin a·cos b, r(2,2) = cos a·cos b and
  // r(0,1)/r(0,0) = -tan c. The nonnegative hypot keeps cos b ≥ 0, so b stays within ±90.
  const double a = std::atan2(-r(1, 2), r(2, 2));
  const double b = std::atan2(r(0, 2), std::hypot(r(1, 2), r(2, 2)));
  const double c = std::atan2(-r(0, 1), r(0, 0));
  return Eigen::Vector3d(Deg(a), Deg(b), Deg(c));
}

double RotationDifference(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  // |A - B| = 2 sqrt(2) sin(angle / 2): exact for small angles, where acos of the trace is not.
  const double chord = std::min(1.0, (a - b).norm() / (2.0 * std::sqrt(2.0)));
  return Deg(2.0 * std::asin(chord));
}

}  // namespace tovik::testing_support
