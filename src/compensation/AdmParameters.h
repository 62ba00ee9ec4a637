// The records both tracker ADM compensations share: their parameter record and the per-sample
// input and result record.
#pragma once

#include <cstdint>
#include <string>

namespace tovik::lt {

// Parameters of an ADM distance compensation, built by the tracker compensation from the parameter
// store. Each ADM reads only some fields; the others stay 0.
struct AdmParameters {
  // Veyra only.
  float temperature_conversion_factors[2] = {0.0F, 0.0F};  // F0, F1
  float thermal_warmup_threshold = 0.0F;                   // W
  float thermal_comp_values[2] = {0.0F, 0.0F};             // C0, C1
  float adm_max_wait_time = 0.0F;                          // M, hours
  // Both.
  float thermal_rate_break_point = 0.0F;  // R (Veyra reads it)
  // The correction surface over (ADM intensity in volts, distance): the tracker's second
  // parameter file, "<serial>_2.prm".
  std::string surface_file;
  float initial_rt_offset = 0.0F;
  // In the order the parameter store gives them (Marl2 reads them as c, k; Veyra as k, c).
  float linear_coefficients[2] = {0.0F, 0.0F};
  // Marl2 only: optical reference parameters 1, 2, 3, 4 and 8 (o0, o1, o2, o3, o7).
  float optical_reference[5] = {0.0F, 0.0F, 0.0F, 0.0F, 0.0F};
};

// One sample's ADM readings (the tracker's 16-bit readings as floats) and, as a result, the
// compensated distance and the housekeeping values in physical units.
struct AdmData {
  std::uint32_t heartbeat = 0;  // ms of the tracker's clock
  float distance = 0.0F;        // input: the raw ADM distance; result: the compensated one
  float adm_intensity = 0.0F;
  float adm_temperature1 = 0.0F;
  float adm_temperature2 = 0.0F;
  float laser_tube_intensity = 0.0F;
  float laser_tube_temperature = 0.0F;
  float adm_thermal_rate = 0.0F;  // Veyra only
  float air_temperature = 0.0F;   // weather block; Veyra only
  bool optical_reference = false;
  bool tracker_smr = false;
  bool six_dof = false;
};

// The tracker's second parameter file, which holds the ADM correction surface:
// directory + "/" + serial + "_2.prm", or serial + "_2.prm" for an empty directory.
inline std::string AdmSurfaceFileName(const std::string& directory, int serial_number) {
  const std::string name = std::to_string(serial_number) + "_2.prm";
  return directory.empty() ? name : directory + "/" + name;
}

}  // namespace tovik::lt
