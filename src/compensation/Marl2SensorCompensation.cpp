// Sensor compensation of the Marl2 tracker family (model codes 60, 70, 80, 90, 100): raw legacy
// samples to compensated angles, ADM distance, levelled coordinates and validity flags.
#include "compensation/Marl2SensorCompensation.h"

#include "core/LogMacros.h"
#include "core/Logger.h"
#include "params/PRMManager.h"

namespace tovik::lt {

namespace {

// Below this ADM laser intensity (volts) the ADM distance is not trusted.
constexpr float kMinimumAdmIntensity = 0.15F;

}  // namespace

// Builds the sensor model before anything else, so a store the model refuses returns its error
// with out left as it was; out is assigned only at the end, after every step has succeeded.
ErrorType Marl2SensorCompensation::Create(const std::string& directory, PRMManager& prm,
                                          int serial_number, std::shared_ptr<Logger> logger,
                                          std::unique_ptr<Marl2SensorCompensation>& out) {
  std::unique_ptr<TrackerSensorModel> model;
  const ErrorType result = TrackerSensorModel::Create(prm, model);
  if (result != ErrorType::Success) return result;

  AdmParameters parameters;
  parameters.thermal_rate_break_point = prm.GetThermalRateBreakPoint();
  parameters.surface_file = AdmSurfaceFileName(directory, serial_number);
  parameters.initial_rt_offset = prm.GetInitialRTOffset();
  const std::pair<float, float> linear = prm.GetLinearCoefficients();
  parameters.linear_coefficients[0] = linear.first;
  parameters.linear_coefficients[1] = linear.second;
  // The store fills eight optical reference values and the ADM takes entries 0 to 3 and entry 7,
  // so entries 4 to 6 are read here but not passed on.
  float optical[8] = {};
  prm.GetOpticalRefParameters(optical);
  parameters.optical_reference[0] = optical[0];
  parameters.optical_reference[1] = optical[1];
  parameters.optical_reference[2] = optical[2];
  parameters.optical_reference[3] = optical[3];
  parameters.optical_reference[4] = optical[7];

  out = std::make_unique<Marl2SensorCompensation>(
      std::move(model), std::make_unique<Marl2AdmCompensation>(parameters), std::move(logger));
  return ErrorType::Success;
}

Marl2SensorCompensation::Marl2SensorCompensation(std::unique_ptr<TrackerSensorModel> model,
                                                 std::unique_ptr<Marl2AdmCompensation> adm,
                                                 std::shared_ptr<Logger> logger)
    : TrackerCompensationBase(std::move(model), std::move(adm)), logger_(std::move(logger)) {}

// The ADM runs on every sample, including in reference mode and outside track mode, so its state
// sees each sample; only afterwards is the distance zeroed or converted.
void Marl2SensorCompensation::Compensate(const RawData& raw, CompensatedData& out) {
  const RawTrackerData& r = raw.tracker;
  const bool track = r.operation_mode == TrackerOperationMode::Track;
  const bool reference = r.optical_reference_switch != 0;

  CompensatedTrackerData t = model_->StartTrackerBlock(r);
  t.optical_reference_active = reference;
  const AdmData input = TrackerSensorModel::AdmInput(raw, reference);
  TrackerSensorModel::TakeAdmResult(adm_->Compute(input), t);
  // Read after Compute, so any change this sample made to the ADM's state already shows here.
  t.warmed_up = adm_->IsTrendReady();

  // Both flags start true. When no conversion runs (reference on, outside track, or a distance
  // that is not positive), only the finiteness checks and the tests below can clear them.
  bool distance_ok = true;
  bool position_ok = true;
  // Example: outside track with the reference off, the distance becomes 0, so !(0 > 0) makes the
  // sample distance-invalid and therefore not tracking. With the reference on, a 0 distance stays
  // valid because only distance_ok is tested.
  if (!track || reference) {
    t.adm_distance = 0.0F;
  } else if (t.adm_distance > 0.0F) {
    const ChainResult c =
        model_->Convert(t.az, t.el, t.adm_distance, r.psd_x, r.psd_y, r.psd_intensity);
    TrackerSensorModel::TakeChain(c, t, t.adm_distance);
    distance_ok = c.distance_ok;
    position_ok = c.position_ok;
  }
  // KeepFinite sits on the left of &&, so it runs for each value whatever the flag already holds.
  position_ok = TrackerSensorModel::KeepFinite(t.az) && position_ok;
  position_ok = TrackerSensorModel::KeepFinite(t.el) && position_ok;
  distance_ok = TrackerSensorModel::KeepFinite(t.adm_distance) && distance_ok;
  TrackerSensorModel::KeepFinite(t.level_x);
  // Written so that a NaN fails each test: a distance or intensity that is not a number is
  // never taken for a valid one.
  t.distance_not_valid =
      !distance_ok || (!reference && (!(t.adm_distance > 0.0F) ||
                                      !(t.adm_laser_intensity >= kMinimumAdmIntensity)));
  // Any distance fault also makes the position invalid, so not_tracking is never clear while
  // distance_not_valid is set.
  t.not_tracking = t.distance_not_valid || !track || !position_ok;

  // The TTL distance goes through the same ADM, reusing the tracker sample's input with only the
  // heartbeat and distance replaced. With the reference on, no TTL compute is made and the
  // distance is zeroed below.
  if (raw.ttl_available) {
    const RawTtlData& rt = raw.ttl;
    CompensatedTtlData ttl = model_->StartTtlBlock(rt);
    if (!reference) {
      AdmData ttl_input = input;
      ttl_input.heartbeat = rt.heartbeat;
      ttl_input.distance = rt.adm_distance;
      ttl.adm_distance = adm_->Compute(ttl_input).distance;
    }
    bool ttl_ok = true;
    // The order of the tests matters: a raw TTL distance that is not positive fails before the
    // compensated one is looked at, and a compensated distance that is not positive (or NaN) ends
    // in the last branch.
    if (!track || reference) {
      ttl.adm_distance = 0.0F;
    } else if (!(rt.adm_distance > 0.0F)) {
      // The probe's own trigger layout carries no ADM distance: what the ADM makes of a missing
      // reading is no distance, so the point is not placed (and a probe takes no pose from it).
      ttl.adm_distance = 0.0F;
      ttl_ok = false;
    } else if (ttl.adm_distance > 0.0F) {
      const ChainResult c =
          model_->Convert(ttl.az, ttl.el, ttl.adm_distance, rt.psd_x, rt.psd_y, rt.psd_intensity);
      TrackerSensorModel::TakeChain(c, ttl, ttl.adm_distance);
      ttl_ok = c.position_ok;
    } else {
      ttl_ok = false;
    }
    TrackerSensorModel::SettleTtlPoint(ttl, ttl_ok);
    out.ttl = ttl;
  }
  // The tracker block is written last and in full; out.ttl is left as it was when the sample has
  // no TTL data.
  out.tracker = t;
}

bool Marl2SensorCompensation::RebuildAdmTrend(const std::vector<double>& times,
                                              const std::vector<double>& intensities,
                                              const std::vector<double>& distances,
                                              const std::vector<double>& temperatures,
                                              const std::vector<std::uint32_t>& valid_bits,
                                              int block_count) {
  if (adm_->RebuildTrend(times, intensities, distances, temperatures, valid_bits, block_count)) {
    return true;
  }
  // The logger name comes from logger_ when one was given; with a null logger, a null name is
  // passed.
  const auto log = common::FetchLogger(logger_ ? logger_->GetEncCompLoggerName() : nullptr);
  BEAMHOST_LOG_ERROR(log,
                     "ADM trend history refused: {} times, {} intensities, {} distances, {} "
                     "temperatures and {} valid-bit words, {} and {} needed",
                     times.size(), intensities.size(), distances.size(), temperatures.size(),
                     valid_bits.size(), Marl2AdmCompensation::kTrendSize,
                     Marl2AdmCompensation::kValidWords);
  return false;
}

}  // namespace tovik::lt
