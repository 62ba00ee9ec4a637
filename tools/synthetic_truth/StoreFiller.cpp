// Fills a parameter store with a synthetic calibration, through the store's own values record.
#include "StoreFiller.h"

namespace tovik::tools {

// DREL terms go into fixed calibration_factors slots, and unlisted slots keep the record's
// defaults. Encoder rows are narrowed to float. Exactly three birdbath rows are copied.
lt::PrmValues ToPrmValues(const SyntheticCalibration& c) {
  lt::PrmValues v;
  v.calibration_factors[2] = c.drel.tv_distance;
  v.calibration_factors[3] = c.drel.squareness;
  v.calibration_factors[4] = c.drel.t_offset;
  v.calibration_factors[5] = c.drel.z_offset;
  v.calibration_factors[6] = c.drel.t_deviation;
  v.calibration_factors[23] = c.drel.z_deviation;
  v.slope_c = c.drel.slope_c;
  v.slope_d = c.drel.slope_d;
  v.home_az_offset = c.home_az_offset;
  v.home_el_offset = c.home_el_offset;
  for (int i = 0; i < 3; ++i) {
    v.birdbath[i].azimuth = c.birdbaths[i][0];
    v.birdbath[i].elevation = c.birdbaths[i][1];
    v.birdbath[i].distance = c.birdbaths[i][2];
  }
  v.psd_scale_x = c.psd_scale_x;
  v.psd_scale_y = c.psd_scale_y;
  v.optical_reference = c.optical_reference;
  for (const auto& row : c.az_table) {
    v.az_encoder.push_back({static_cast<float>(row.first), static_cast<float>(row.second)});
  }
  for (const auto& row : c.el_table) {
    v.el_encoder.push_back({static_cast<float>(row.first), static_cast<float>(row.second)});
  }
  v.level_x.raw = c.level_raw;
  v.level_x.angles = c.level_angles;
  // The level tail is 0, then the first raw level value (0 when there is none), then level_tail.
  v.level_x.tail = {0.0F, c.level_raw.empty() ? 0.0F : c.level_raw.front(), c.level_tail};
  v.initial_rt_offset = c.initial_rt_offset;
  // The store keeps the JSON array's order; its getter gives the second element first.
  v.linear_coefficients = {c.linear_coefficients[1], c.linear_coefficients[0]};
  v.thermal_rate_break_point = c.thermal_rate_break_point;
  v.adm_max_wait_time = c.adm_max_wait_time;
  v.thermal_warmup_threshold = c.thermal_warmup_threshold;
  v.temperature_conversion_factor = c.temperature_conversion;
  v.thermal_comp_value = c.thermal_comp;
  return v;
}

void InstallCalibration(const SyntheticCalibration& calibration, lt::PRMManager& store) {
  // Builds the record from the calibration and passes it to the store in one InstallValues call.
  store.InstallValues(ToPrmValues(calibration));
}

}  // namespace tovik::tools
