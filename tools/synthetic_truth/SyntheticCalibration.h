// Parameter sets of a tracker of known calibration: neutral, with one known correction, or random.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "DeviceTypes.h"

namespace tovik::tools {

// Everything the compensations read from a tracker's parameter files, in the units the store
// holds them (Drel angles in rad, encoder errors in arc-seconds, angles in degrees).
struct SyntheticCalibration {
  std::vector<std::pair<double, double>> az_table;  // (encoder angle, error)
  std::vector<std::pair<double, double>> el_table;
  float home_az_offset = 0.0F;
  float home_el_offset = 0.0F;
  // Level X table: raw readings, angles, and the divisor used outside the table.
  std::vector<float> level_raw;
  std::vector<float> level_angles;
  float level_tail = 1.0F;
  lt::DrelParameters drel;  // rad
  float psd_scale_x = 0.0F;
  float psd_scale_y = 0.0F;
  // ADM constants, as the store gives them.
  float initial_rt_offset = 0.0F;
  std::array<float, 2> linear_coefficients{};  // in GetLinearCoefficients order
  std::array<float, 8> optical_reference{};
  float thermal_rate_break_point = 0.03F;
  float adm_max_wait_time = 1.0F;
  float thermal_warmup_threshold = 0.0F;
  std::array<float, 2> temperature_conversion{};
  std::array<float, 2> thermal_comp{};
  std::array<std::array<double, 3>, 3> birdbaths{};  // az, el, distance of the three SMRs
  // Correction surface: a constant over the rectangle [v0, v1] x [d0, d1] (ADM volts x distance)
  // on an nu x nv grid; no surface when nu is 0.
  int surface_nu = 0;
  int surface_nv = 0;
  double surface_v0 = 0.0;
  double surface_v1 = 0.0;
  double surface_d0 = 0.0;
  double surface_d1 = 0.0;
  double surface_value = 0.0;

  // The surface value at (volts, distance): the constant inside the rectangle, else 0.
  double SurfaceAt(double volts, double distance) const;
  // Writes the surface as the tracker's "_2.prm" text file; no file (and true) without a surface.
  bool WriteSurfaceFile(const std::string& path) const;
};

// The identity: zero tables (two rows), zero Drel, a linear level table, no surface.
SyntheticCalibration NeutralCalibration();
// Encoder tables of a constant error (arc-seconds) on both axes.
SyntheticCalibration ConstantEncoderError(double az_error, double el_error);
// Encoder tables whose error ramps linearly from e0 at -400 degrees to e1 at +400 degrees.
SyntheticCalibration RampedEncoderError(double e0, double e1);
// A random tracker: tables of `rows` rows with errors up to 30 arc-seconds, home offsets, small
// Drel parameters, PSD scales, ADM constants.
SyntheticCalibration RandomCalibration(std::mt19937& rng, int rows);
// A constant surface over (volts in [0, 2.5], distance in [0, 60000]) on an n x n grid.
void AddConstantSurface(SyntheticCalibration& calibration, double value, int n);

}  // namespace tovik::tools
