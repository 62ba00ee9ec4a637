// Distance compensation of the model-40 tracker's ADM: warm-up/steady thermal correction,
// correction surface, target offset, linear correction, RT offset and near-range offset.
#include "compensation/VeyraAdmCompensation.h"

#include <cmath>

namespace tovik::lt {

namespace {

constexpr float kCountsToUnit = 3.0517578125e-05F;  // 1 / 32768
constexpr float kVoltsFullScale = 2.5F;
constexpr float kTemperatureFullScale = 50.0F;
// An air temperature of exactly 0 means the weather station sent nothing.
constexpr float kDefaultAirTemperature = 20.0F;
// Past this many hours the warm-up form is no longer chosen on settling.
constexpr float kWarmUpHours = 2.5F;

// Example: 16384 counts give 16384 / 32768 * 2.5 = 1.25 V, and TubeTemperature(16384) gives 25.
float Volts(float counts) { return counts * kCountsToUnit * kVoltsFullScale; }
float TubeTemperature(float counts) { return counts * kCountsToUnit * kTemperatureFullScale; }

}  // namespace

VeyraAdmCompensation::VeyraAdmCompensation(const AdmParameters& parameters)
    : parameters_(parameters) {
  if (surface_.LoadFromFile(parameters_.surface_file.c_str())) surface_.BuildKnots();
}

AdmData VeyraAdmCompensation::Compute(const AdmData& input) {
  AdmData result = input;
  const float intensity = Volts(input.adm_intensity);
  const float temperature1 = Volts(input.adm_temperature1);
  result.adm_intensity = intensity;
  result.adm_temperature1 = temperature1;
  result.adm_temperature2 = Volts(input.adm_temperature2);
  result.laser_tube_intensity = Volts(input.laser_tube_intensity);
  result.laser_tube_temperature = TubeTemperature(input.laser_tube_temperature);
  result.adm_thermal_rate = Volts(input.adm_thermal_rate);

  // The thermal correction works on the raw distance, with temperature 1 and the thermal rate
  // already in volts. It runs on every call, so each Compute advances the thermal state.
  float d = ThermalCorrection(input.distance, temperature1, input.heartbeat, input.air_temperature,
                              result.adm_thermal_rate);
  common::GridPoint point{static_cast<double>(intensity), static_cast<double>(d), 0.0};
  // The surface is looked up at (intensity in volts, thermally corrected distance). Its z is
  // subtracted only when Evaluate returns nonzero.
  if (surface_.Evaluate(point) != 0) d = static_cast<float>(static_cast<double>(d) - point.z);
  // The tracker-SMR offset wins when both flags are set. With neither flag set, no target offset
  // is taken.
  if (input.tracker_smr) {
    d -= tracker_smr_offset_.load();
  } else if (input.six_dof) {
    d -= accessory_offset_.load();
  }
  const float k = parameters_.linear_coefficients[0];
  const float c = parameters_.linear_coefficients[1];
  // w = d(1 - k) - c. For example, k = 0.0001, c = 0.05 and d = 1000 give 1000 - 0.15 = 999.85.
  const float w = d - (k * d + c);
  float e = w - GetRtOffset();
  // The near-range test uses w, before the RT offset is taken off. So w = 250 gets both the RT
  // offset and the initial RT offset.
  if (w < kNearRange) e -= parameters_.initial_rt_offset;
  result.distance = e;
  return result;
}

float VeyraAdmCompensation::ThermalCorrection(float distance, float temperature,
                                              std::uint32_t heartbeat, float air_temperature,
                                              float rate) {
  // The first call fixes the reference, so its change is 0 and either form returns the distance
  // unchanged.
  if (!reference_captured_) {
    reference_temperature_ = temperature;
    reference_captured_ = true;
  }
  // Heartbeat milliseconds to hours: 9,000,000 ms is 2.5 h, the kWarmUpHours limit.
  const float hours = static_cast<float>(heartbeat) / 1000.0F / 3600.0F;
  const float adm_temperature = temperature * parameters_.temperature_conversion_factors[0] +
                                parameters_.temperature_conversion_factors[1];
  const float air = air_temperature == 0.0F ? kDefaultAirTemperature : air_temperature;
  const bool excess = (adm_temperature - air) >= parameters_.thermal_warmup_threshold;
  const float change = temperature - reference_temperature_;

  const auto unsettled = [&] { return distance - change * parameters_.thermal_comp_values[0]; };
  const auto steady = [&] {
    // The steady form starts where the warm-up form stands, so the switch makes no jump.
    if (!steady_offset_computed_) {
      steady_offset_ =
          (parameters_.thermal_comp_values[0] - parameters_.thermal_comp_values[1]) * change;
      steady_offset_computed_ = true;
    }
    return distance - change * parameters_.thermal_comp_values[1] - steady_offset_;
  };

  // Settling is decided only past kSettleHeartbeat and only until settled_ is set. Excess picks
  // the steady form without settling, and a rate beyond the break point keeps the warm-up form.
  if (heartbeat > kSettleHeartbeat && !settled_) {
    if (excess) return steady();
    if (std::fabs(rate) > parameters_.thermal_rate_break_point) {
      last_unsettled_hours_ = hours;
      return unsettled();
    }
    settled_ = true;
    // Example: last unsettled at 1.0 h, now 1.2 h, max wait 0.5. Since 0.2 <= 0.5 and 1.2 < 2.5,
    // the settling sample still gets the warm-up form.
    if (hours - last_unsettled_hours_ <= parameters_.adm_max_wait_time && hours < kWarmUpHours) {
      return unsettled();
    }
    return steady();
  }
  // This line is reached before kSettleHeartbeat and on every sample after settling; here the form
  // rests on excess alone.
  if (excess) return steady();
  last_unsettled_hours_ = hours;
  return unsettled();
}

float VeyraAdmCompensation::GetRtOffset() const { return rt_offset_.load(); }

void VeyraAdmCompensation::SetRtOffset(const float& offset) { rt_offset_.store(offset); }

float VeyraAdmCompensation::SetTrackerSmrOffset(const float& offset) {
  // exchange swaps atomically, so the value returned is exactly the one this call replaced.
  return tracker_smr_offset_.exchange(offset);
}

float VeyraAdmCompensation::SetAccessoryOffset(const float& offset) {
  return accessory_offset_.exchange(offset);
}

}  // namespace tovik::lt
