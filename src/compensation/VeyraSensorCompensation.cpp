// Sensor compensation of the model-40 tracker: raw legacy samples to compensated angles, the
// interferometer distance anchored to a reset distance and scaled by the air's refractive index,
// levelled coordinates and flags; starts and watches the ADM-IFM resets.
#include "compensation/VeyraSensorCompensation.h"

#include <cmath>

#include "compensation/IfmResetCommands.h"

namespace tovik::lt {

namespace {

// In system_status, bit 1 set means the distance is valid and bit 2 set means warmed up.
constexpr std::uint8_t kDistanceValidBit = 0x02;
constexpr std::uint8_t kWarmedUpBit = 0x04;
// Both low bits of the switch must be set for the optical reference to count as active.
constexpr std::uint32_t kOpticalReferenceBits = 0x03;

}  // namespace

ErrorType VeyraSensorCompensation::Create(const std::string& directory, PRMManager& prm,
                                          int serial_number, IfmResetCommands* commands,
                                          std::shared_ptr<Logger> logger,
                                          std::unique_ptr<VeyraSensorCompensation>& out) {
  std::unique_ptr<TrackerSensorModel> model;
  const ErrorType result = TrackerSensorModel::Create(prm, model);
  // The model's error is returned as it stands, and `out` is left untouched.
  if (result != ErrorType::Success) return result;

  AdmParameters parameters;
  const std::pair<float, float> conversion = prm.GetTemperatureConversionFactor();
  parameters.temperature_conversion_factors[0] = conversion.first;
  parameters.temperature_conversion_factors[1] = conversion.second;
  parameters.thermal_warmup_threshold = prm.GetThermalWarmupThreshold();
  const std::pair<float, float> thermal = prm.GetThermalCompValue();
  parameters.thermal_comp_values[0] = thermal.first;
  parameters.thermal_comp_values[1] = thermal.second;
  parameters.thermal_rate_break_point = prm.GetThermalRateBreakPoint();
  parameters.adm_max_wait_time = prm.GetADMMaxWaitTime();
  parameters.surface_file = AdmSurfaceFileName(directory, serial_number);
  parameters.initial_rt_offset = prm.GetInitialRTOffset();
  const std::pair<float, float> linear = prm.GetLinearCoefficients();
  parameters.linear_coefficients[0] = linear.first;
  parameters.linear_coefficients[1] = linear.second;

  const std::array<BirdbathPoint, 3> birdbaths = {
      prm.GetBirdbathPosition(0), prm.GetBirdbathPosition(1), prm.GetBirdbathPosition(2)};
  // `out` is assigned only here, once every part has been built.
  out = std::make_unique<VeyraSensorCompensation>(
      std::move(model), std::make_unique<VeyraAdmCompensation>(parameters), birdbaths, commands,
      std::move(logger));
  return ErrorType::Success;
}

VeyraSensorCompensation::VeyraSensorCompensation(std::unique_ptr<TrackerSensorModel> model,
                                                 std::unique_ptr<VeyraAdmCompensation> adm,
                                                 const std::array<BirdbathPoint, 3>& birdbaths,
                                                 IfmResetCommands* commands,
                                                 std::shared_ptr<Logger> logger)
    : TrackerCompensationBase(std::move(model), std::move(adm)),
      birdbaths_(birdbaths),
      commands_(commands),
      logger_(std::move(logger)) {
  // reset_ is built in the body because it takes *this. It is given logger_, since the logger
  // parameter has already been moved into that member.
  reset_ = std::make_unique<AdmIfmReset>(*this, logger_);
}

double VeyraSensorCompensation::ReciprocalAirIndex(const WeatherStationData& weather) {
  const double t = static_cast<double>(weather.temperature);
  const double p = static_cast<double>(weather.pressure);
  const double h = static_cast<double>(weather.humidity);
  // The exponential is rounded through float before use.
  const double e = static_cast<double>(static_cast<float>(std::exp(0.057627 * t)));
  // n is the refractivity in parts per million. For example, t = 20, p = 760 and h = 50 give n
  // near 271.3 and a reciprocal near 0.99973.
  const double n =
      (1.0 + (0.817 - 0.0133 * t) * (p * 1e-6)) / (1.0 + 0.003661 * t) * (0.3836391 * p) -
      e * (0.003033 * h);
  // This arrangement of 1 / (1 + n * 1e-6) is the one the tracker's reset distances were made
  // with; kept for agreement in the last digits.
  return (1e12 / (n + 1000000.0) - 999000.0) / 1000000.0 + 0.999;
}

float VeyraSensorCompensation::ScaledResetDistance(const WeatherStationData& weather) const {
  float distance;
  double reference_reciprocal;
  {
    // Both values are copied together under the lock, so a concurrent SetIfmReference cannot pair
    // a new distance with an old reciprocal. The air index is then computed outside the lock.
    std::lock_guard<std::mutex> lock(reference_mutex_);
    distance = ifm_reset_distance_;
    reference_reciprocal = reference_reciprocal_;
  }
  // Example: a reset distance of 2000 taken at reciprocal 0.99973, with a current reciprocal of
  // 0.99970, becomes 2000 / 0.99973 * 0.99970, about 1999.94.
  return static_cast<float>(static_cast<double>(distance) / reference_reciprocal *
                            ReciprocalAirIndex(weather));
}

bool VeyraSensorCompensation::NearBirdbath(float az, float el) const {
  for (const BirdbathPoint& point : birdbaths_) {
    // This is a box test, strict in both angles. With a birdbath at (90, 0), the point (90.5,
    // -0.9) is near and (91, 0) is not.
    if (std::fabs(az - point.azimuth) < kBirdbathRadius &&
        std::fabs(el - point.elevation) < kBirdbathRadius) {
      return true;
    }
  }
  return false;
}

void VeyraSensorCompensation::Compensate(const RawData& raw, CompensatedData& out) {
  const RawTrackerData& r = raw.tracker;
  const bool track = r.operation_mode == TrackerOperationMode::Track;
  // The weather is stored before the reset is driven below, because RestartIfmReference, called
  // from inside Compensate, reads it.
  sample_weather_ = raw.weather;

  CompensatedTrackerData t = model_->StartTrackerBlock(r);
  t.optical_reference_active =
      (r.optical_reference_switch & kOpticalReferenceBits) == kOpticalReferenceBits;
  // StartTrackerBlock does not check the level angle, so a non-finite value is zeroed here.
  TrackerSensorModel::KeepFinite(t.level_x);

  // The ADM input is built with the optical-reference flag false, whatever the switch reports.
  const AdmData input = TrackerSensorModel::AdmInput(raw, false);
  TrackerSensorModel::TakeAdmResult(adm_->Compute(input), t);
  const bool adm_ok = TrackerSensorModel::KeepFinite(t.adm_distance);

  // Only the tracker's own status says the interferometer lost the beam; an ADM reading that is
  // not a number spoils this sample's distance alone and must not restart the interferometer.
  const bool beam_lost = (r.system_status & kDistanceValidBit) == 0;
  t.distance_not_valid = beam_lost || !adm_ok;
  t.warmed_up = (r.system_status & kWarmedUpBit) != 0;
  t.body_temperature = r.optical_temperature1;
  // The need is raised at once, before the chain reads it for not_tracking.
  if (beam_lost) {
    std::lock_guard<std::mutex> lock(reset_mutex_);
    reset_needed_ = true;
  }

  // This is computed once and reused for the TTL block, so both blocks share one reference and one
  // air index.
  const float scaled_reset_distance = track ? ScaledResetDistance(raw.weather) : 0.0F;
  if (track) {
    t.laser_distance = scaled_reset_distance + r.laser_distance;
    // Convert needs a positive distance. At or below 0 the chain is skipped, and the block keeps
    // its table-corrected angles.
    if (t.laser_distance > 0.0F) {
      const ChainResult c =
          model_->Convert(t.az, t.el, t.laser_distance, r.psd_x, r.psd_y, r.psd_intensity);
      TrackerSensorModel::TakeChain(c, t, t.laser_distance);
      std::lock_guard<std::mutex> lock(reset_mutex_);
      // reset_needed_ is read under reset_mutex_ because task threads may clear it.
      t.not_tracking = reset_needed_ || !c.position_ok;
      if (!c.distance_ok) t.distance_not_valid = true;
    }
    if (!TrackerSensorModel::KeepFinite(t.laser_distance)) t.distance_not_valid = true;
  } else {
    // Outside track mode there is no position to give: the sample stays position-invalid.
    t.adm_distance = 0.0F;
    t.laser_distance = 0.0F;
  }
  if (!TrackerSensorModel::KeepFinite(t.az) || !TrackerSensorModel::KeepFinite(t.el))
    t.not_tracking = true;
  if (t.distance_not_valid) t.not_tracking = true;

  {
    std::lock_guard<std::mutex> lock(reset_mutex_);
    // TrackIdle counts as lost whatever the status says; in track mode, only a lost beam does.
    const bool lost = r.operation_mode == TrackerOperationMode::TrackIdle || (track && beam_lost);
    // A reset starts only when none is running and the angles are away from every birdbath.
    // reset_armed_ marks that this class started it and has yet to take its result.
    if (lost && !reset_->IsActive() && !NearBirdbath(t.az, t.el)) {
      reset_needed_ = true;
      t.not_tracking = true;
      reset_->Start();
      reset_armed_ = true;
    }
    // Each sample of an armed, running reset feeds it. On the sample that reaches a birdbath,
    // Cancel comes first and Reset is still called with that sample's values.
    if (reset_armed_ && reset_->IsActive()) {
      if (NearBirdbath(t.az, t.el)) {
        reset_->Cancel();
        reset_armed_ = false;
      }
      reset_->Reset(t.adm_distance, t.laser_distance, t.adm_laser_intensity, t.distance_not_valid,
                    r.operation_mode, reset_needed_);
    }
    // The result is taken, with this sample's weather, once the need has been cleared and the
    // reset has stopped. SetIfmReference takes reference_mutex_ inside reset_mutex_, which is the
    // order the class keeps.
    if (!reset_needed_ && !reset_->IsActive() && reset_armed_) {
      SetIfmReference(reset_->GetResult(), raw.weather);
      reset_armed_ = false;
    }
  }

  if (raw.ttl_available) {
    const RawTtlData& rt = raw.ttl;
    CompensatedTtlData ttl = model_->StartTtlBlock(rt);
    // The TTL input copies the tracker's, so the air temperature and engagement are this sample's.
    // This second Compute also advances the ADM thermal state, using the TTL heartbeat.
    AdmData ttl_input = input;
    ttl_input.heartbeat = rt.heartbeat;
    ttl_input.distance = rt.adm_distance;
    ttl.adm_distance = adm_->Compute(ttl_input).distance;
    bool ttl_ok = true;
    if (track && !rt.has_laser_distance) {
      // A TTL block without an interferometer reading has no distance to place its point with:
      // the reset distance alone would put it at the home's distance. The tracker block's reading
      // is of another instant (the TTL point is the trigger's), so it is not taken either.
      ttl.laser_distance = 0.0F;
      ttl_ok = false;
    } else if (track) {
      ttl.laser_distance = scaled_reset_distance + rt.laser_distance;
      // As with the tracker block, a distance at or below 0 leaves the point unplaced.
      if (ttl.laser_distance > 0.0F) {
        const ChainResult c = model_->Convert(ttl.az, ttl.el, ttl.laser_distance, rt.psd_x,
                                              rt.psd_y, rt.psd_intensity);
        TrackerSensorModel::TakeChain(c, ttl, ttl.laser_distance);
        ttl_ok = c.position_ok;
      } else {
        ttl_ok = false;
      }
    } else {
      ttl.adm_distance = 0.0F;
      ttl.laser_distance = 0.0F;
    }
    // Either ttl_ok being false or a value that has to be zeroed marks the TTL point not valid.
    TrackerSensorModel::SettleTtlPoint(ttl, ttl_ok);
    out.ttl = ttl;
  }
  out.tracker = t;
}

void VeyraSensorCompensation::SetIfmReference(float distance, const WeatherStationData& weather) {
  // Distance, weather and reciprocal change together under one lock, so ScaledResetDistance never
  // mixes two references.
  std::lock_guard<std::mutex> lock(reference_mutex_);
  ifm_reset_distance_ = distance;
  reference_weather_ = weather;
  reference_reciprocal_ = ReciprocalAirIndex(weather);
}

void VeyraSensorCompensation::SetIfmResetDistance(float distance) {
  std::lock_guard<std::mutex> lock(reference_mutex_);
  // Only the distance changes here; scaling still uses the reciprocal of the last reference
  // weather.
  ifm_reset_distance_ = distance;
}

void VeyraSensorCompensation::RestartIfmReference(float distance) {
  // The ADM measured this distance in this sample's air; were the old reference weather kept, the
  // IFM readings of the window would carry the weather change into the reset's result.
  std::lock_guard<std::mutex> lock(reference_mutex_);
  ifm_reset_distance_ = distance;
  reference_weather_ = sample_weather_;
  reference_reciprocal_ = ReciprocalAirIndex(sample_weather_);
}

void VeyraSensorCompensation::GetIfmReference(float& distance, WeatherStationData& weather) const {
  std::lock_guard<std::mutex> lock(reference_mutex_);
  distance = ifm_reset_distance_;
  weather = reference_weather_;
}

void VeyraSensorCompensation::ClearIfmResetNeeded() {
  std::lock_guard<std::mutex> lock(reset_mutex_);
  reset_needed_ = false;
}

bool VeyraSensorCompensation::IsIfmResetNeeded() const {
  std::lock_guard<std::mutex> lock(reset_mutex_);
  return reset_needed_;
}

bool VeyraSensorCompensation::IsAdmIfmResetActive() const {
  std::lock_guard<std::mutex> lock(reset_mutex_);
  // reset_ is queried under reset_mutex_, the lock Compensate holds while it drives the reset.
  return reset_->IsActive();
}

void VeyraSensorCompensation::SetInitTrackDistance(float distance) {
  // With no commands interface, the call does nothing.
  if (commands_ != nullptr) commands_->SetInitTrackDistance(distance);
}

void VeyraSensorCompensation::ResetLaserDistance() {
  if (commands_ != nullptr) commands_->ResetLaserDistance();
}

}  // namespace tovik::lt
