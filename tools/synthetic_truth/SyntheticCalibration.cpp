// Parameter sets of a tracker of known calibration: neutral, with one known correction, or random.
#include "SyntheticCalibration.h"

#include <fstream>

namespace tovik::tools {

// With no grid, the result is 0 everywhere. Inside the volts and distance box, edges included, it
// is surface_value, and outside the box it is 0. AddSurface relies on this piecewise constant
// shape.
double SyntheticCalibration::SurfaceAt(double volts, double distance) const {
  if (surface_nu <= 0 || surface_nv <= 0) return 0.0;
  if (volts < surface_v0 || volts > surface_v1 || distance < surface_d0 || distance > surface_d1) {
    return 0.0;
  }
  return surface_value;
}

bool SyntheticCalibration::WriteSurfaceFile(const std::string& path) const {
  // Without a grid the function returns true and creates no file.
  if (surface_nu <= 0 || surface_nv <= 0) return true;
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file) return false;
  // 17 significant digits let each double read back unchanged.
  file.precision(17);
  file << surface_nu << ' ' << surface_nv << '\n';
  // Rows along v (distance), columns along u (volts); point = (x, y) = (volts, distance).
  for (int r = 0; r <= surface_nv; ++r) {
    for (int k = 0; k <= surface_nu; ++k) {
      // For example, n = 2 over 0–2.5 V gives x = 0, 1.25 and 2.5.
      const double x = surface_v0 + (surface_v1 - surface_v0) * k / surface_nu;
      const double y = surface_d0 + (surface_d1 - surface_d0) * r / surface_nv;
      file << x << ' ' << y << ' ';
    }
    file << '\n';
  }
  // Uniform B-spline basis functions sum to 1, so equal control values give a constant surface.
  for (int r = 0; r < surface_nv + 3; ++r) {
    for (int k = 0; k < surface_nu + 3; ++k) file << surface_value << ' ';
    file << '\n';
  }
  return static_cast<bool>(file);
}

// Zero-error tables over ±400 degrees make RawEncoderAngle return corrected + offset. The level
// table is linear, and the geometric parameters keep their defaults.
SyntheticCalibration NeutralCalibration() {
  SyntheticCalibration c;
  c.az_table = {{-400.0, 0.0}, {400.0, 0.0}};
  c.el_table = {{-400.0, 0.0}, {400.0, 0.0}};
  // Level angle = raw / 1000 degrees inside the table (a straight line is its own spline).
  c.level_raw = {-30000.0F, 0.0F, 30000.0F};
  c.level_angles = {-30.0F, 0.0F, 30.0F};
  c.level_tail = 1000.0F;
  c.birdbaths = {{{-170.0, -40.0, 200.0}, {-160.0, -40.0, 210.0}, {-150.0, -40.0, 205.0}}};
  return c;
}

SyntheticCalibration ConstantEncoderError(double az_error, double el_error) {
  SyntheticCalibration c = NeutralCalibration();
  c.az_table = {{-400.0, az_error}, {400.0, az_error}};
  c.el_table = {{-400.0, el_error}, {400.0, el_error}};
  return c;
}

// The error runs linearly from e0 at -400 to e1 at 400. For example, angle 0 gives (e0 + e1) / 2.
SyntheticCalibration RampedEncoderError(double e0, double e1) {
  SyntheticCalibration c = NeutralCalibration();
  c.az_table = {{-400.0, e0}, {400.0, e1}};
  c.el_table = {{-400.0, e0}, {400.0, e1}};
  return c;
}

// rows of at least 2 spread the angles evenly over -400 to 400. Draws happen in a fixed order, so
// one seed always gives one calibration. Every value is drawn as float, matching the store's
// precision. The second linear coefficient is scaled down by 1e-3.
SyntheticCalibration RandomCalibration(std::mt19937& rng, int rows) {
  SyntheticCalibration c = NeutralCalibration();
  std::uniform_real_distribution<float> error(-30.0F, 30.0F);
  // The store keeps rows in single precision: the truth uses the same values.
  const auto table = [&] {
    std::vector<std::pair<double, double>> t;
    for (int i = 0; i < rows; ++i) {
      t.emplace_back(static_cast<float>(-400.0 + 800.0 * i / (rows - 1)), error(rng));
    }
    return t;
  };
  c.az_table = table();
  c.el_table = table();
  std::uniform_real_distribution<float> offset(-0.5F, 0.5F);
  c.home_az_offset = offset(rng);
  c.home_el_offset = offset(rng);
  std::uniform_real_distribution<float> length(-0.05F, 0.05F);
  std::uniform_real_distribution<float> angle(-2e-4F, 2e-4F);
  c.drel.t_offset = length(rng);
  c.drel.z_offset = length(rng);
  c.drel.tv_distance = length(rng);
  c.drel.t_deviation = angle(rng);
  c.drel.z_deviation = angle(rng);
  c.drel.squareness = angle(rng);
  c.drel.slope_c = angle(rng);
  c.drel.slope_d = angle(rng);
  std::uniform_real_distribution<float> scale(1e-6F, 5e-6F);
  c.psd_scale_x = scale(rng);
  c.psd_scale_y = scale(rng);
  std::uniform_real_distribution<float> small(-0.01F, 0.01F);
  c.initial_rt_offset = small(rng);
  c.linear_coefficients = {small(rng), small(rng) * 1e-3F};
  return c;
}

// Sets n intervals each way over 0–2.5 V and distances 0–60000, with a single value across the
// box.
void AddConstantSurface(SyntheticCalibration& calibration, double value, int n) {
  calibration.surface_nu = n;
  calibration.surface_nv = n;
  calibration.surface_v0 = 0.0;
  calibration.surface_v1 = 2.5;
  calibration.surface_d0 = 0.0;
  calibration.surface_d1 = 60000.0;
  calibration.surface_value = value;
}

}  // namespace tovik::tools
