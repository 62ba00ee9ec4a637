// Synthetic truth for the six-DoF sensor: its parameter file and its forward model.
#include "KoraTruth.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "fixtures/PrmFixtures.h"

namespace tovik::testing_support {

namespace {

constexpr double kPi = 3.14159265358979323846;
double Rad(double d) { return d * kPi / 180.0; }
double Deg(double r) { return r * 180.0 / kPi; }
// A full turn is 67108864 counts, so 90 degrees is 16777216 counts.
constexpr double kCountsPerDegree = 67108864.0 / 360.0;

// Piecewise-linear lookup over ascending x, holding the end values outside the table. With x {0,
// 90} and y {2, 4}, an input of 45 gives 3.
template <std::size_t N>
double Interpolate(const std::array<double, N>& x, const std::array<double, N>& y, double at) {
  if (at <= x[0]) return y[0];
  for (std::size_t i = 1; i < N; ++i)
    if (at <= x[i]) return y[i - 1] + (y[i] - y[i - 1]) * (at - x[i - 1]) / (x[i] - x[i - 1]);
  return y[N - 1];
}

// The encoder angle whose corrected value is target: raw - error(raw) / 3600 = target.
template <std::size_t N>
double InvertEncoder(const std::array<double, N>& x, const std::array<double, N>& e,
                     double target) {
  // Fixed-point iteration on raw = target + error(raw) / 3600, with errors in arc-seconds. With a
  // constant 36 arc-second error and target 10, raw becomes 10.01, which corrects back to 10.
  double raw = target;
  for (int i = 0; i < 20; ++i) raw = target + Interpolate(x, e, raw) / 3600.0;
  return raw;
}

// The azimuth table holds both 0 and 360, so any angle wrapped into [0, 360) falls inside it.
constexpr std::array<double, 5> kAzIndex{0, 90, 180, 270, 360};
constexpr std::array<double, 3> kElIndex{-90, 0, 90};

// The level's direction is built from the degree angles in elements 3 and 4: it is (1, tan v[3],
// tan v[4]), normalised.
Eigen::Vector3d Axis(const std::array<double, 7>& v) {
  return Eigen::Vector3d(1.0, std::tan(Rad(v[3])), std::tan(Rad(v[4]))).normalized();
}

}  // namespace

nlohmann::json MakeKoraTruthPrm(const KoraGeometry& g) {
  using nlohmann::json;
  json doc = fixtures::MakeKoraPrm(g.serial, 1);
  doc["Angle_Offset"] = {g.angle_offset[0], g.angle_offset[1], 0.0};
  doc["Thermal_Compensation_Factor"] = {0.0, 1.0, 0.0, 1.0};
  doc["Tilt_Sensor_Offset"] = {0.0, 0.0};
  doc["AZ_Calibration_Table"] = {{"Index", kAzIndex}, {"Error", g.az_errors}, {"Size", 5}};
  doc["EL_Calibration_Table"] = {{"Index", kElIndex}, {"Error", g.el_errors}, {"Size", 3}};
  // Both tilt tables map ±16000 bits linearly to ±limit arc-seconds; KoraForward uses the same
  // 16000 bits as its range bound. With 0.5 arc-seconds per bit, limit is 8000.
  const double limit = 16000.0 * g.arcsec_per_bit;
  for (const char* key : {"Tilt_X_Calibration_Table", "Tilt_Y_Calibration_Table"}) {
    doc[key] = {{"Bits", {-16000.0, 0.0, 16000.0}},
                {"ArcSec", {-limit, 0.0, limit}},
                {"Level_Limits_LBPArsec", {-limit, limit, 1.0 / g.arcsec_per_bit}},
                {"Size", 3}};
  }
  // The offset is written in x, z, y order.
  doc["DREL"] = {g.offset.x(), g.offset.z(), g.offset.y(), 0.0, 0.0, g.axis_azimuth};
  doc["Level_X"] = g.level_x;
  doc["Level_Y"] = g.level_y;
  doc["Half_Angle"] = {60.0, 60.0};
  doc["PSDX"] = {g.psd_x[0], g.psd_x[1], g.psd_x[2], 0.0};
  doc["PSDY"] = {g.psd_y[0], g.psd_y[1], g.psd_y[2], 0.0};
  doc["Dynamic_Parameter"] = g.dynamic;
  doc["Mounting_Mode"] = 0;
  return doc;
}

// The file is named Tg<serial>.prm inside the folder, and the result is false when opening or
// writing the stream failed.
bool WriteKoraTruthPrm(const KoraGeometry& geometry, const std::string& folder) {
  std::ofstream out(folder + "/Tg" + std::to_string(geometry.serial) + ".prm");
  out << MakeKoraTruthPrm(geometry).dump(2);
  return static_cast<bool>(out);
}

KoraSampleTruth KoraForward(const KoraGeometry& g, const KoraPose& pose, std::uint32_t heartbeat) {
  KoraSampleTruth s;
  // The head turns with the sensor's azimuth about the base's z axis.
  const Eigen::Matrix3d head =
      pose.base * Eigen::AngleAxisd(Rad(pose.azimuth), Eigen::Vector3d::UnitZ()).toRotationMatrix();
  // The reflector sits at the reference point plus the head-rotated offset, and its distance is
  // taken from the origin. Azimuth is atan2(-x, y), so 0 points along +y and positive angles turn
  // toward -x.
  const Eigen::Vector3d reflector = pose.reference + head * g.offset;
  const double distance = reflector.norm();
  s.ttl.heartbeat = heartbeat;
  s.ttl.x = static_cast<float>(reflector.x());
  s.ttl.y = static_cast<float>(reflector.y());
  s.ttl.z = static_cast<float>(reflector.z());
  s.ttl.adm_distance = static_cast<float>(distance);
  s.ttl.az = static_cast<float>(Deg(std::atan2(-reflector.x(), reflector.y())));
  s.ttl.el = static_cast<float>(Deg(std::asin(reflector.z() / distance)));

  // Levels: each reads its axis's tilt against gravity, in arc-seconds before its offset.
  const Eigen::Vector3d down = head.transpose() * Eigen::Vector3d(0, 0, -1);
  const auto level_bits = [&](const std::array<double, 7>& v) {
    const double degrees = Deg(std::asin(Axis(v).dot(down)));
    // The reading undoes the level's scale v[6] and offset v[5]. Beyond ±16000 bits the sample is
    // marked out of range, but the value is still clamped only to the int16 range.
    const double arcsec = degrees / v[6] - v[5];
    const double bits = arcsec / g.arcsec_per_bit;
    if (std::fabs(bits) > 16000.0) s.in_range = false;
    return static_cast<std::int16_t>(std::lround(std::clamp(bits, -32767.0, 32767.0)));
  };
  s.raw.level1 = level_bits(g.level_x);
  s.raw.level2 = level_bits(g.level_y);

  // The beam in the head frame, turned back through the elevation about its axis, onto the PSD.
  const Eigen::Vector3d axis(std::cos(Rad(g.axis_azimuth)), 0.0, std::sin(Rad(g.axis_azimuth)));
  const Eigen::Vector3d q = head.transpose() * reflector.normalized();
  const Eigen::Vector3d p = Eigen::AngleAxisd(-Rad(pose.elevation), axis) * q;
  const double incidence_x = Deg(std::atan(p.x() / p.y()));
  const double incidence_y = Deg(std::atan(p.z() / p.y()));
  // t and u are PSD positions normalised to [-1, 1] and then scaled by the intensity. A beam with
  // p.y() <= 0 comes from behind, and both it and any |t| or |u| above 1 clear in_range.
  const double t = (incidence_x - g.psd_x[0]) / g.psd_x[1];
  const double u = -(incidence_y + g.psd_y[0]) / g.psd_y[1];
  if (p.y() <= 0.0 || std::fabs(t) > 1.0 || std::fabs(u) > 1.0) s.in_range = false;
  s.raw.psd_intensity = g.psd_intensity;
  s.raw.psd_x = static_cast<std::int16_t>(std::lround(std::clamp(t, -1.0, 1.0) * g.psd_intensity));
  s.raw.psd_y = static_cast<std::int16_t>(std::lround(std::clamp(u, -1.0, 1.0) * g.psd_intensity));

  // Encoders: the raw angles whose corrected values are the sensor's angles plus the offsets.
  std::array<double, 5> az_errors;
  std::copy(g.az_errors.begin(), g.az_errors.end(), az_errors.begin());
  double az = InvertEncoder(kAzIndex, az_errors,
                            std::fmod(pose.azimuth + g.angle_offset[0] + 720.0, 360.0));
  const double el = InvertEncoder(kElIndex, g.el_errors, pose.elevation + g.angle_offset[1]);
  s.raw.az_angle = static_cast<std::int32_t>(std::lround(az * kCountsPerDegree));
  s.raw.el_angle = static_cast<std::int32_t>(std::lround(el * kCountsPerDegree));
  s.raw.gyro_x = g.gyro_counts;
  s.raw.gyro_y = g.gyro_counts;
  s.raw.gyro_z = g.gyro_counts;
  s.raw.status = 2;
  return s;
}

// Draws poses until KoraForward reports one in range. The sight is any azimuth, elevation -15 to
// 25 degrees, at 1000 to 20000 from the origin.
KoraPose RandomKoraPose(const KoraGeometry& g, std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (;;) {
    KoraPose pose;
    const double az = 360.0 * unit(rng) - 180.0;
    const double el = -15.0 + 40.0 * unit(rng);
    pose.reference = (1000.0 + 19000.0 * unit(rng)) *
                     Eigen::Vector3d(-std::sin(Rad(az)) * std::cos(Rad(el)),
                                     std::cos(Rad(az)) * std::cos(Rad(el)), std::sin(Rad(el)));
    pose.azimuth = 300.0 * unit(rng) - 150.0;
    // The beam enters along the head's y axis: the head's heading is the sight's, so the base
    // turns by the sight's heading less the sensor's azimuth.
    pose.base = (Eigen::AngleAxisd(Rad(az - pose.azimuth + 10.0 * unit(rng) - 5.0),
                                   Eigen::Vector3d::UnitZ()) *
                 Eigen::AngleAxisd(Rad(12.0 * unit(rng) - 6.0), Eigen::Vector3d::UnitX()) *
                 Eigen::AngleAxisd(Rad(12.0 * unit(rng) - 6.0), Eigen::Vector3d::UnitY()))
                    .toRotationMatrix();
    // The sensor's elevation stays within 3 degrees of the sight's, and the base tilts by up to 6
    // degrees about x and y, so most draws keep the beam on the PSD.
    pose.elevation = el + 6.0 * unit(rng) - 3.0;
    if (KoraForward(g, pose, 1).in_range) return pose;
  }
}

}  // namespace tovik::testing_support
