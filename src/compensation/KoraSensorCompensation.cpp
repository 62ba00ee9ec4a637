// The six-DoF sensor's compensation.
#include "compensation/KoraSensorCompensation.h"

#include <cmath>

#include "core/AngleConversion.h"

namespace tovik::lt {

namespace {

// Used only to turn the solver's Euler angles from radians into degrees for pitch, yaw and roll.
constexpr double kPi = 3.14159265358979323846;
// Encoder angle in degrees is counts * 360 / kCountsPerTurn, so 16777216 counts (2^24) give 90
// degrees.
constexpr double kCountsPerTurn = 67108864.0;  // 2^26
constexpr std::int32_t kGyroSignBit = 1 << 23;
constexpr std::int32_t kGyroRange = 1 << 24;
// Divisor of the signed gyro value: Gyro(41920) returns 1.0 and Gyro(-41920) returns -1.0.
constexpr double kGyroCountsPerDegree = 41920.0;
// The raw status value that OperationMode maps to Tracking; only samples with this status are
// solved for a pose.
constexpr std::uint16_t kStatusTracking = 2;

// Takes the first table.size entries of both lists. Create checks that size fits both lists before
// the constructor calls this, so the indexing stays in bounds there.
std::vector<EncoderCalibrationPair> Pairs(const IndexErrorTableRecord& table) {
  std::vector<EncoderCalibrationPair> pairs;
  for (std::int32_t i = 0; i < table.size; ++i)
    pairs.emplace_back(table.index[static_cast<std::size_t>(i)],
                       table.error[static_cast<std::size_t>(i)]);
  return pairs;
}

// An empty list counts as finite, so the size checks in Create must reject short lists.
bool Finite(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

bool Finite(const std::vector<float>& v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// Inclusive on both ends: 0 and 50 pass, 50.01 fails. Create applies it to dynamic parameters 4, 5
// and 6.
bool LagAllowed(float lag) { return lag >= 0.0f && lag <= 50.0f; }

// Only the low 24 bits are read, so bits above bit 23 are ignored: a raw value of 16777215 masks
// to itself, is at least 2^23, and becomes -1, which returns -1/41920.
float Gyro(std::int32_t raw) {
  // 24-bit two's complement in a 32-bit field: from 2^23 up the value is negative.
  const std::int32_t value = (raw & (kGyroRange - 1)) >= kGyroSignBit
                                 ? (raw & (kGyroRange - 1)) - kGyroRange
                                 : (raw & (kGyroRange - 1));
  return static_cast<float>(value / kGyroCountsPerDegree);
}

// Any status above 3 maps to Internal.
TrackerOpMode OperationMode(std::uint16_t status) {
  switch (status) {
    case 0: return TrackerOpMode::Idle;
    case 1: return TrackerOpMode::Position;
    case 2: return TrackerOpMode::Tracking;
    case 3: return TrackerOpMode::TrackIdle;
    default: return TrackerOpMode::Internal;
  }
}

// Writes a row-major 3x3 identity (indices 0, 4 and 8 are the diagonal) and zero angles. This is
// the result whenever no pose is solved.
void Identity(CompensatedKoraData& out) {
  for (int i = 0; i < 9; ++i) out.orientation[i] = (i % 4 == 0) ? 1.0f : 0.0f;
  out.pitch = out.roll = out.yaw = 0.0f;
}

}  // namespace

// out is assigned only on success. The size checks come first in the || chain, so
// dynamic_parameter[4..6] and the tilt limits are read only after their lengths have been proven.
ErrorType KoraSensorCompensation::Create(const KoraPrmParameters& p,
                                         std::unique_ptr<KoraSensorCompensation>& out) {
  const auto usable_tilt = [](const TiltCalibrationTable& t) {
    return t.level_limits.size() >= 3 && t.level_limit != 0.0f && std::isfinite(t.level_limit) &&
           Finite(t.level_limits);
  };
  // Short-circuit order matters here: Pairs, which indexes both lists, runs only after size is
  // known to fit them.
  const auto usable_table = [](const IndexErrorTableRecord& t) {
    return t.size > 0 && static_cast<std::size_t>(t.size) <= t.index.size() &&
           static_cast<std::size_t>(t.size) <= t.error.size() &&
           EncoderCalibrationTable::IsUsableTable(Pairs(t));
  };
  if (p.dynamic_parameter.size() < 7 || p.drel.size() != 6 || p.level_x.size() < 7 ||
      p.level_y.size() < 7 || p.angle_offset.size() < 2 || p.half_angle.size() < 2 ||
      p.psd_x.size() < 3 || p.psd_y.size() < 3 || p.thermal_compensation_factor.size() < 4 ||
      p.tilt_sensor_offset.size() < 2 || !Finite(p.dynamic_parameter) || !Finite(p.drel) ||
      !Finite(p.level_x) || !Finite(p.level_y) || !Finite(p.angle_offset) ||
      !Finite(p.half_angle) || !Finite(p.psd_x) || !Finite(p.psd_y) ||
      !Finite(p.thermal_compensation_factor) || !Finite(p.tilt_sensor_offset) ||
      !LagAllowed(p.dynamic_parameter[4]) || !LagAllowed(p.dynamic_parameter[5]) ||
      !LagAllowed(p.dynamic_parameter[6]) || !usable_tilt(p.tilt_x_calibration) ||
      !usable_tilt(p.tilt_y_calibration) || !usable_table(p.az_calibration) ||
      !usable_table(p.el_calibration))
    return ErrorType::AccessoryPrmFileWrongFormat;
  // The constructor is private, so every instance passes through these checks. The spline objects
  // are built here and asked once more whether they are usable, because the record checks alone do
  // not prove it.
  std::unique_ptr<KoraSensorCompensation> c(new KoraSensorCompensation(p));
  if (!c->tilt_x_.IsUsable() || !c->tilt_y_.IsUsable())
    return ErrorType::AccessoryPrmFileWrongFormat;
  out = std::move(c);
  return ErrorType::Success;
}

// Reads level_limits[0] and [1] and builds both encoder tables from the record. It relies on
// Create having validated every list it indexes.
KoraSensorCompensation::KoraSensorCompensation(const KoraPrmParameters& p)
    : parameters_(p),
      tilt_x_(p.tilt_x_calibration.bits, p.tilt_x_calibration.arc_sec,
              p.tilt_x_calibration.level_limits[0], p.tilt_x_calibration.level_limits[1],
              p.tilt_x_calibration.level_limit),
      tilt_y_(p.tilt_y_calibration.bits, p.tilt_y_calibration.arc_sec,
              p.tilt_y_calibration.level_limits[0], p.tilt_y_calibration.level_limits[1],
              p.tilt_y_calibration.level_limit),
      azimuth_table_(Pairs(p.az_calibration), 0.0f),
      elevation_table_(Pairs(p.el_calibration), 0.0f) {
  // Only the first 7 dynamic and level values reach the solver, narrowed to float.
  std::array<float, 7> dynamic{};
  std::array<float, 7> level_x{};
  std::array<float, 7> level_y{};
  for (std::size_t i = 0; i < 7; ++i) {
    dynamic[i] = p.dynamic_parameter[i];
    level_x[i] = static_cast<float>(p.level_x[i]);
    level_y[i] = static_cast<float>(p.level_y[i]);
  }
  solver_.SetDynamicParameters(dynamic);
  // Only the parity of the mode reaches the solver: for example, mode 3 gives 1 and mode 4 gives
  // 0.
  solver_.SetMountingParity(p.mounting_mode % 2);
  solver_.SetLevelValues(level_x, level_y);
}

// Runs once per sample and carries state between calls: the level in-range timers, the solver's
// samples and tracked_without_pose_. When a pose is solved, it rewrites ttl's coordinates, angles
// and selected distance.
CompensatedKoraData KoraSensorCompensation::ComputeKora(const RawKoraData& raw,
                                                        CompensatedTtlData& ttl,
                                                        float air_temperature) {
  const KoraPrmParameters& p = parameters_;
  CompensatedKoraData out;
  std::uint8_t outside_x = 0;
  std::uint8_t outside_y = 0;
  // Linear thermal scale per axis. With factors {0, 1, 0, 1}, the levels are unscaled at any
  // temperature.
  const double thermal_x =
      air_temperature * p.thermal_compensation_factor[0] + p.thermal_compensation_factor[1];
  const double thermal_y =
      air_temperature * p.thermal_compensation_factor[2] + p.thermal_compensation_factor[3];
  // Level = (spline(raw) - offset) * thermal scale. EvaluateChecked sets the flag when the raw
  // reading lies outside the spline's range.
  out.level_x = static_cast<float>(
      (tilt_x_.EvaluateChecked(raw.level1, outside_x) - p.tilt_sensor_offset[0]) * thermal_x);
  out.level_y = static_cast<float>(
      (tilt_y_.EvaluateChecked(raw.level2, outside_y) - p.tilt_sensor_offset[1]) * thermal_y);
  out.level_x_out_of_range = outside_x != 0;
  out.level_y_out_of_range = outside_y != 0;

  // When az lies outside the table's first and last index, it is shifted by whole turns into
  // [first, first + 360). With first = -10 and az = 355: floor(365 / 360) = 1, so az becomes -5.
  // Elevation gets no such wrap.
  float az = static_cast<float>(raw.az_angle * 360.0 / kCountsPerTurn);
  // Create rejects empty tables, so front() and back() exist.
  const float first = static_cast<float>(azimuth_table_.Pairs().front().first);
  const float last = static_cast<float>(azimuth_table_.Pairs().back().first);
  if (az < first || az > last) az -= 360.0f * std::floor((az - first) / 360.0f);
  az = azimuth_table_.CorrectRawAngle(az);
  float el =
      elevation_table_.CorrectRawAngle(static_cast<float>(raw.el_angle * 360.0 / kCountsPerTurn));
  out.az = az;
  out.el = el;
  out.gyro_x = Gyro(raw.gyro_x);
  out.gyro_y = Gyro(raw.gyro_y);
  out.gyro_z = Gyro(raw.gyro_z);
  out.operation_mode = OperationMode(raw.status);
  out.psd_x = raw.psd_x;
  out.psd_y = raw.psd_y;
  out.psd_intensity = raw.psd_intensity;
  // Orientation and angles are reset on every sample and overwritten only by a successful solve.
  Identity(out);
  tracked_without_pose_ = false;

  // A reference to the selected TTL field, so that a solved pose can write the recomputed distance
  // back through it.
  float& distance = ttl_distance_ == TtlDistance::Laser ? ttl.laser_distance : ttl.adm_distance;
  if (raw.status == kStatusTracking && distance > 0.0f) {
    // While the level stays in range, seconds counts from the heartbeat at which it entered range.
    // Example: start 4294967000 and heartbeat 704 give a difference of 1000, so seconds is 1.0.
    // Out of range stops the timer.
    const auto track = [&](bool outside, LevelTracking& t) {
      if (outside) {
        t.in_range = false;
        return;
      }
      if (!t.in_range) {
        t.in_range = true;
        t.start = ttl.heartbeat;
      }
      // Unsigned difference: right across the heartbeat's wrap.
      t.seconds = static_cast<float>(static_cast<std::uint32_t>(ttl.heartbeat - t.start) / 1000.0);
    };
    track(out.level_x_out_of_range, tracking_x_);
    track(out.level_y_out_of_range, tracking_y_);
    solver_.SetOutOfRange(out.level_x_out_of_range, out.level_y_out_of_range);
    solver_.SetInRangeTimes(tracking_x_.seconds, tracking_y_.seconds);

    // DREL values 3 and 4 are corrected by a linear PSD term in t and u, the spot position divided
    // by intensity. Zero intensity makes t and u 0, leaving only psd_x[0] and psd_y[0].
    std::array<float, 6> values{};
    for (std::size_t i = 0; i < 6; ++i) values[i] = p.drel[i];
    const double t =
        raw.psd_intensity != 0 ? static_cast<double>(raw.psd_x) / raw.psd_intensity : 0.0;
    const double u =
        raw.psd_intensity != 0 ? static_cast<double>(raw.psd_y) / raw.psd_intensity : 0.0;
    values[3] = static_cast<float>(values[3] + p.psd_x[0] + p.psd_x[1] * t + p.psd_x[2] * u);
    values[4] = static_cast<float>(values[4] - (p.psd_y[0] + p.psd_y[1] * u + p.psd_y[2] * t));
    solver_.SetSampleValues(values);

    // After a successful Solve, the first nine entries of sample are read back as the orientation.
    KoraSample sample{ttl.x, ttl.y, ttl.z,      out.level_x, out.level_y,
                      az,    el,    out.gyro_x, out.gyro_z};
    if (solver_.Solve(sample, p.angle_offset[0], p.angle_offset[1])) {
      for (int i = 0; i < 9; ++i)
        out.orientation[i] = static_cast<float>(sample[static_cast<std::size_t>(i)]);
      // The reference point replaces the reflector's coordinates in the TTL block, and the levels
      // are replaced by the solver's values.
      const Eigen::Vector3d& reference = solver_.ReferencePoint();
      ttl.x = static_cast<float>(reference.x());
      ttl.y = static_cast<float>(reference.y());
      ttl.z = static_cast<float>(reference.z());
      out.level_x = static_cast<float>(solver_.LevelX());
      out.level_y = static_cast<float>(solver_.LevelY());
      // Euler angles from the row-major matrix. When |a| exceeds pi/2, the sign-flipped atan2 pair
      // gives the equivalent solution with |a| within pi/2. The identity matrix yields a = b = c =
      // 0.
      const float* r = out.orientation;
      float a = std::atan2(-r[5], r[8]);
      float b = std::atan2(-r[1], r[0]);
      if (std::fabs(a) > 1.5707964f) {
        a = std::atan2(r[5], -r[8]);
        b = std::atan2(r[1], -r[0]);
      }
      const float c = std::atan2(r[2], std::cos(a) * r[8] - std::sin(a) * r[5]);
      const float to_degrees = static_cast<float>(180.0 / kPi);
      out.pitch = -a * to_degrees;
      out.yaw = b * to_degrees;
      out.roll = -c * to_degrees;
      // Angles and distance are recomputed for the reference point; distance writes into the ADM
      // or laser field that was selected.
      const float point[3] = {ttl.x, ttl.y, ttl.z};
      float spherical[3] = {0.0f, 0.0f, 0.0f};
      common::CartesianToSpherical(point, spherical, ttl.az, ttl.el);
      ttl.az = spherical[0];
      ttl.el = spherical[1];
      distance = spherical[2];
    } else {
      tracked_without_pose_ = true;
    }
  } else {
    // Tracked, but no distance to place the sensor with (no TTL block, or one without the
    // distance): there is no pose either.
    tracked_without_pose_ = raw.status == kStatusTracking;
    // Leaving tracking stops both timers, so the next in-range stretch counts from zero.
    tracking_x_.in_range = false;
    tracking_y_.in_range = false;
    // The sensor may move while it is not followed; the next pose is built from fresh samples.
    solver_.Refill();
  }

  // Offsets are subtracted after solving, so the solver saw uncorrected angles. AzimuthToEncoder
  // and ElevationToEncoder add the same offsets back.
  out.az -= static_cast<float>(p.angle_offset[0]);
  out.el -= static_cast<float>(p.angle_offset[1]);
  // Only half_angle[1] is used here; half_angle[0] is not read in this file.
  out.el_out_of_range = std::fabs(out.el) > p.half_angle[1];
  // Zero for the wired sensor; ComputeWkora overwrites both fields.
  out.pic_status = 0;
  out.message_counter = 0;
  return out;
}

CompensatedKoraData KoraSensorCompensation::ComputeWkora(const RawWKoraData& raw,
                                                         CompensatedTtlData& ttl,
                                                         float air_temperature) {
  // Reuses the wired path on the wireless block's RawKoraData part, then fills in the two fields
  // that ComputeKora zeroed.
  CompensatedKoraData out = ComputeKora(static_cast<const RawKoraData&>(raw), ttl, air_temperature);
  out.pic_status = raw.pic_status;
  out.message_counter = raw.message_counter;
  return out;
}

// The inverse of ComputeKora's angle path without the 360-degree wrap: the offset is added back,
// then the table maps the value to an encoder angle.
float KoraSensorCompensation::AzimuthToEncoder(float azimuth) const {
  return azimuth_table_.ToEncoderAngle(azimuth + static_cast<float>(parameters_.angle_offset[0]));
}

float KoraSensorCompensation::ElevationToEncoder(float elevation) const {
  return elevation_table_.ToEncoderAngle(elevation +
                                         static_cast<float>(parameters_.angle_offset[1]));
}

}  // namespace tovik::lt
