// Forward model of a tracker of known calibration: a levelled target to the raw legacy sample the
// tracker reports, written from the correction formulas on its own, in double precision, with
// iterated (not one-step) inverses.
#include "ForwardModel.h"

#include <cmath>
#include <limits>

namespace tovik::tools {

namespace {

constexpr double kPi = 3.141592653589793;
// Together with psd_scale_x/y and the distance, kPsdGain turns a PSD reading divided by its
// intensity into the angle atan used in EncoderSide. kIterations caps both fixed-point loops
// below.
constexpr double kPsdGain = 28000.0;
constexpr int kIterations = 100;

double Rad(double degrees) { return degrees * kPi / 180.0; }
double Deg(double radians) { return radians * 180.0 / kPi; }

// Maps into (-180, 180]. For example, 190 becomes -170 and -180 becomes 180.
double Wrap180(double az) {
  while (az > 180.0) az -= 360.0;
  while (az <= -180.0) az += 360.0;
  return az;
}

// The elevation whose cosine divides the PSD's azimuth offset: 89 or 91 degrees within a degree
// of the zenith.
double PsdCosineElevation(double el) {
  // Elevations 89.5 and 90.5 use 89 and 91 degrees, so the cosine divided by in EncoderSide never
  // reaches zero at the zenith.
  if (el > 89.0 && el <= 90.0) return Rad(89.0);
  if (el > 90.0 && el < 91.0) return Rad(91.0);
  return Rad(el);
}

struct Angles {
  double az;
  double el;
  double distance;
};

// Encoder angles, raw PSD and the distance entering the geometric model, for a target.
Angles EncoderSide(const SyntheticCalibration& c, const TrackerState& state,
                   const SyntheticTarget& target, double& model_distance) {
  // Runs geometry, then the inverse geometric model, then the PSD split, then the encoder tables.
  // A zero PSD intensity skips the PSD term, which divides by it. The PSD azimuth term is divided
  // by the cosine of the PSD-corrected elevation el0, not of the model elevation.
  const TrackerPolar tracker = TargetInTrackerFrame(target, state);
  const TrackerPolar before_model = InvertModel(c.drel, tracker);
  model_distance = before_model.distance;
  double az0 = before_model.az;
  double el0 = before_model.el;
  if (target.psd_intensity != 0) {
    const double b = target.psd_intensity;
    const double ax =
        std::atan(target.psd_x / b * kPsdGain * c.psd_scale_x / before_model.distance);
    const double ay =
        std::atan(target.psd_y / b * kPsdGain * c.psd_scale_y / before_model.distance);
    el0 = before_model.el - Deg(ay);
    az0 = before_model.az + Deg(ax / std::cos(PsdCosineElevation(el0)));
  }
  Angles raw;
  raw.az = RawEncoderAngle(c.az_table, c.home_az_offset, az0);
  raw.el = RawEncoderAngle(c.el_table, c.home_el_offset, el0);
  raw.distance = before_model.distance;
  return raw;
}

// Solves raw - surface(volts, raw) = value for raw (the surface is piecewise constant here).
double AddSurface(const SyntheticCalibration& c, double volts, double value) {
  // Four fixed-point steps. Because SurfaceAt is constant inside its box and 0 outside it, one
  // step usually settles. For example, value 1000 with a surface of 0.2 in the box gives 1000.2,
  // and 1000.2 again.
  double raw = value;
  for (int i = 0; i < 4; ++i) raw = value + c.SurfaceAt(volts, raw);
  return raw;
}

// Angles are narrowed to float as the sample holds them. ADM and laser distances are left for the
// caller to fill in.
lt::RawData BaseSample(const SyntheticTarget& target, const Angles& raw) {
  lt::RawData sample;
  lt::RawTrackerData& t = sample.tracker;
  t.heartbeat = target.heartbeat;
  t.operation_mode = lt::TrackerOperationMode::Track;
  t.az_angle = static_cast<float>(raw.az);
  t.el_angle = static_cast<float>(raw.el);
  t.psd_x = target.psd_x;
  t.psd_y = target.psd_y;
  t.psd_intensity = target.psd_intensity;
  t.adm_intensity = target.adm_intensity;
  t.level_x = target.level_x;
  t.optical_reference_switch = 0;
  sample.weather = target.weather;
  return sample;
}

// Must run after the distances are set, so the TTL block repeats the same reading. The trigger
// counter is fixed at 1.
void CopyToTtl(lt::RawData& sample) {
  sample.ttl_available = true;
  lt::RawTtlData& ttl = sample.ttl;
  ttl.heartbeat = sample.tracker.heartbeat;
  ttl.trigger_counter = 1;
  ttl.psd_x = sample.tracker.psd_x;
  ttl.psd_y = sample.tracker.psd_y;
  ttl.psd_intensity = sample.tracker.psd_intensity;
  ttl.az_angle = sample.tracker.az_angle;
  ttl.el_angle = sample.tracker.el_angle;
  ttl.adm_distance = sample.tracker.adm_distance;
  ttl.laser_distance = sample.tracker.laser_distance;
  ttl.has_laser_distance = true;
}

}  // namespace

TrackerPolar TargetInTrackerFrame(const SyntheticTarget& target, const TrackerState& state) {
  const auto& m = state.matrix;
  // M is applied row by row, levelled to tracker.
  const double x = m[0] * target.x + m[1] * target.y + m[2] * target.z;
  const double y = m[3] * target.x + m[4] * target.y + m[5] * target.z;
  const double z = m[6] * target.x + m[7] * target.y + m[8] * target.z;
  TrackerPolar p;
  p.distance = std::sqrt(x * x + y * y + z * z);
  // x = -cos(el) d sin(az), y = cos(el) d cos(az), z = sin(el) d.
  p.az = Deg(std::atan2(-x, y));
  p.el = Deg(std::atan2(z, std::sqrt(x * x + y * y)));
  if (target.back_face) {
    // The back face wraps az + 180 and mirrors the elevation. For example, az 30, el 10 becomes az
    // -150, el 170. The turn is added after the wrap, so the azimuth may leave (-180, 180].
    p.az = Wrap180(p.az + 180.0);
    p.el = 180.0 - p.el;
  }
  p.az += 360.0 * target.turn;
  return p;
}

// g and f divide by the distance, so a zero distance leaves both at 0. At exactly 90 degrees
// elevation the cosine is 0, so g and the whole azimuth correction are skipped. Above 90, e = π -
// r mirrors the elevation for the slope term. slope_c is used for elevations from 0 to 180 and
// slope_d outside that range.
TrackerPolar ApplyModel(const lt::DrelParameters& p, const TrackerPolar& in) {
  const double r = Rad(in.el);
  double g = 0.0;
  double f = 0.0;
  if (in.distance != 0.0) {
    if (in.el != 90.0) g = p.t_offset / (std::cos(r) * in.distance);
    f = std::sin(r) * p.tv_distance / in.distance - p.z_offset / in.distance;
  }
  TrackerPolar out = in;
  if (in.el != 90.0) {
    const double e = in.el > 90.0 ? kPi - r : r;
    const double s = (in.el >= 0.0 && in.el <= 180.0) ? p.slope_c : p.slope_d;
    const double k = s * e + p.squareness;
    out.az = in.az - Deg(p.t_deviation / std::cos(r) + g - std::tan(r) * k);
  }
  out.el = in.el - Deg(p.z_deviation + f);
  out.distance = in.distance + p.tv_distance * std::cos(r);
  return out;
}

TrackerPolar InvertModel(const lt::DrelParameters& p, const TrackerPolar& out) {
  TrackerPolar in = out;
  // Each pass adds the residual between the target output and ApplyModel of the current guess.
  // This converges when the corrections change little with their input. The loop stops at
  // residuals below 1e-13 degrees and 1e-11 in distance, or else returns the last guess after
  // kIterations.
  for (int i = 0; i < kIterations; ++i) {
    const TrackerPolar f = ApplyModel(p, in);
    const double daz = out.az - f.az;
    const double del = out.el - f.el;
    const double dd = out.distance - f.distance;
    in.az += daz;
    in.el += del;
    in.distance += dd;
    if (std::fabs(daz) < 1e-13 && std::fabs(del) < 1e-13 && std::fabs(dd) < 1e-11) break;
  }
  return in;
}

// Rows must be sorted by ascending angle. Angles outside the table take the end values. For
// example, {(-400, 0), (400, 8)} at 0 gives 4. The bracketing row found has a strictly smaller
// angle, so equal adjacent angles cannot divide by zero.
double TableError(const std::vector<std::pair<double, double>>& table, double angle) {
  if (table.empty()) return std::numeric_limits<double>::quiet_NaN();
  if (angle <= table.front().first) return table.front().second;
  if (angle >= table.back().first) return table.back().second;
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (angle <= table[i].first) {
      const auto& lo = table[i - 1];
      const auto& hi = table[i];
      return lo.second + (hi.second - lo.second) * (angle - lo.first) / (hi.first - lo.first);
    }
  }
  return table.back().second;
}

double RawEncoderAngle(const std::vector<std::pair<double, double>>& table, double offset,
                       double corrected) {
  // corrected = raw - error(raw) / 3600 - offset, solved for raw.
  double raw = corrected + offset;
  for (int i = 0; i < kIterations; ++i) {
    // Table errors are in arc-seconds, hence the division by 3600. For example, a constant 36"
    // error with offset 0 and corrected 10 gives 10.01 twice, which is returned. An empty table's
    // NaN never passes the test and is returned after kIterations.
    const double next = corrected + offset + TableError(table, raw) / 3600.0;
    if (std::fabs(next - raw) < 1e-14) return next;
    raw = next;
  }
  return raw;
}

double ReciprocalAirIndex(const lt::WeatherStationData& weather) {
  const double t = weather.temperature;
  const double p = weather.pressure;
  const double h = weather.humidity;
  const double n =
      (1.0 + (0.817 - 0.0133 * t) * p * 1e-6) / (1.0 + 0.003661 * t) * (0.3836391 * p) -
      std::exp(0.057627 * t) * 0.003033 * h;
  // n is in parts per million, so the result is 1/(1 + n·1e-6), just below 1 for positive n.
  return 1.0 / (1.0 + n * 1e-6);
}

double ModelInputDistance(const SyntheticCalibration& calibration, const TrackerState& state,
                          const SyntheticTarget& target) {
  double distance = 0.0;
  EncoderSide(calibration, state, target, distance);
  return distance;
}

lt::RawData Marl2Sample(const SyntheticCalibration& c, const TrackerState& state,
                        const SyntheticTarget& target, bool ttl) {
  double distance = 0.0;
  const Angles raw = EncoderSide(c, state, target, distance);
  lt::RawData sample = BaseSample(target, raw);
  // distance = w - (rt - rt0); w = o - (k o + c); o = h - (b t + a); h = mapped - SMR offset.
  const double volts = target.adm_intensity / 32768.0 * 2.5;
  // The heartbeat is taken as milliseconds. For example, 1000 gives 1/3600 hour.
  const double hours = target.heartbeat / 1000.0 / 3600.0;
  const double w = distance + (state.rt_offset - c.initial_rt_offset);
  // Solves w = o - (k o + c) with c = coefficients[0] and k = coefficients[1].
  const double o = (w + c.linear_coefficients[0]) / (1.0 - c.linear_coefficients[1]);
  const double h = o + state.trend_b * hours + state.trend_a;
  const double mapped = h + state.tracker_smr_offset;
  sample.tracker.adm_distance = static_cast<float>(AddSurface(c, volts, mapped));
  if (ttl) CopyToTtl(sample);
  return sample;
}

lt::RawData VeyraSample(const SyntheticCalibration& c, const TrackerState& state,
                        const SyntheticTarget& target, bool ttl) {
  double distance = 0.0;
  const Angles raw = EncoderSide(c, state, target, distance);
  lt::RawData sample = BaseSample(target, raw);
  // The IFM reading is the distance less the reset distance, rescaled by the ratio of the target's
  // reciprocal air index to the reference one.
  const double scaled = state.reset_distance / ReciprocalAirIndex(state.reference_weather) *
                        ReciprocalAirIndex(target.weather);
  sample.tracker.laser_distance = static_cast<float>(distance - scaled);
  // distance = w - rt (- near-range offset below 260); w = d - (k d + c); d = mapped - offset.
  double w = distance + state.rt_offset;
  // Near range, where w < 260, also adds initial_rt_offset back.
  if (w < 260.0) w += c.initial_rt_offset;
  // The coefficient roles are the reverse of Marl2Sample: here c = coefficients[1] and k =
  // coefficients[0].
  const double d = (w + c.linear_coefficients[1]) / (1.0 - c.linear_coefficients[0]);
  const double volts = target.adm_intensity / 32768.0 * 2.5;
  sample.tracker.adm_distance =
      static_cast<float>(AddSurface(c, volts, d + state.tracker_smr_offset));
  // 0x06 sets status bits 1 and 2.
  sample.tracker.system_status = 0x06;
  if (ttl) CopyToTtl(sample);
  return sample;
}

}  // namespace tovik::tools
