// The tracker's twelve-parameter geometric error model, its PSD beam offset, and the conversion of
// the Drel record between the form hosts see and the form the model computes with.
#include "compensation/AngleCorrectionModel.h"

#include <cmath>

#include "core/AngleConversion.h"

namespace tovik::lt {

namespace {

constexpr double kPi = 3.141592653589793;
// The calibration was made with these single-precision constants; the results depend on them.
constexpr float kDegreeToRad = 0.017453292F;
constexpr float kPiSingle = 3.14159265F;
constexpr float kCos89Elevation = 1.553343F;   // 89 degrees in rad
constexpr float kCos91Elevation = 1.5882496F;  // 91 degrees in rad
constexpr float kPsdGain = 28000.0F;

double Degrees(double radians) { return radians * 180.0 / kPi; }

float ToDegrees(float radians) {
  return static_cast<float>(static_cast<double>(radians) * 180.0 / kPi);
}

// -v, except that a zero of either sign becomes +0, so a parameter left at 0 is written as 0 and
// not as -0 into the parameter file.
float Opposite(float v) { return 0.0F - v; }

}  // namespace

DrelParameters DrelParametersToModel(const DrelParameters& record) {
  DrelParameters out = record;
  out.t_deviation = common::DegToRad(record.t_deviation);
  out.z_deviation = common::DegToRad(record.z_deviation);
  out.squareness = Opposite(common::DegToRad(record.squareness));
  out.slope_c = Opposite(record.slope_c);
  out.slope_d = Opposite(record.slope_d);
  return out;
}

DrelParameters DrelParametersFromModel(const DrelParameters& model) {
  DrelParameters out = model;
  out.t_deviation = ToDegrees(model.t_deviation);
  out.z_deviation = ToDegrees(model.z_deviation);
  out.squareness = Opposite(ToDegrees(model.squareness));
  out.slope_c = Opposite(model.slope_c);
  out.slope_d = Opposite(model.slope_d);
  return out;
}

AngleCorrectionModel::AngleCorrectionModel(float psd_scale_x, float psd_scale_y,
                                           const DrelParameters& parameters)
    : psd_scale_x_(psd_scale_x), psd_scale_y_(psd_scale_y), parameters_(parameters) {}

void AngleCorrectionModel::GetParameters(DrelParameters& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  out = parameters_;
}

void AngleCorrectionModel::SetParameters(const DrelParameters& in) {
  std::lock_guard<std::mutex> lock(mutex_);
  parameters_ = in;
}

SphericalPoint AngleCorrectionModel::Apply(float az, float el, float distance) const {
  DrelParameters p;
  GetParameters(p);

  const float r = el * kDegreeToRad;
  const double cos_r = std::cos(static_cast<double>(r));
  const double sin_r = std::sin(static_cast<double>(r));
  const double d = static_cast<double>(distance);

  float g = 0.0F;
  float f = 0.0F;
  if (distance != 0.0F) {
    if (el != 90.0F) g = static_cast<float>(static_cast<double>(p.t_offset) / (cos_r * d));
    f = static_cast<float>(sin_r * (static_cast<double>(p.tv_distance) / d) -
                           static_cast<double>(p.z_offset) / d);
  }

  SphericalPoint out;
  out.az = az;
  if (el != 90.0F) {
    const double e = el > 90.0F ? kPi - static_cast<double>(r) : static_cast<double>(r);
    const float slope = (el >= 0.0F && el <= 180.0F) ? p.slope_c : p.slope_d;
    const float k =
        static_cast<float>(static_cast<double>(slope) * e + static_cast<double>(p.squareness));
    const float bracket =
        static_cast<float>(static_cast<double>(p.t_deviation) / cos_r + static_cast<double>(g) -
                           std::tan(static_cast<double>(r)) * k);
    out.az = static_cast<float>(static_cast<double>(az) - Degrees(bracket));
  }
  const float z_term = p.z_deviation + f;
  out.el = static_cast<float>(static_cast<double>(el) - Degrees(z_term));
  out.distance = static_cast<float>(d + static_cast<double>(p.tv_distance) * cos_r);
  return out;
}

SphericalPoint AngleCorrectionModel::ApplyWithPsdOffset(float az, float el, float distance,
                                                        float psd_x, float psd_y,
                                                        float psd_intensity) const {
  // Without intensity there is no spot to take an offset from; dividing would give inf or NaN.
  if (psd_intensity == 0.0F) return Apply(az, el, distance);
  const float ax = std::atan(psd_x / psd_intensity * kPsdGain * psd_scale_x_ / distance);
  const float ay = std::atan(psd_y / psd_intensity * kPsdGain * psd_scale_y_ / distance);
  float elevation;
  if (el > 89.0F && el <= 90.0F) {
    elevation = kCos89Elevation;
  } else if (el > 90.0F && el < 91.0F) {
    elevation = kCos91Elevation;
  } else {
    elevation = el * kPiSingle / 180.0F;
  }
  const float az1 = static_cast<float>(static_cast<double>(az) -
                                       Degrees(static_cast<double>(ax / std::cos(elevation))));
  const float el1 = static_cast<float>(Degrees(static_cast<double>(ay)) + static_cast<double>(el));
  return Apply(az1, el1, distance);
}

}  // namespace tovik::lt
