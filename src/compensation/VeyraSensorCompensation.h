// Sensor compensation of the model-40 tracker: raw legacy samples to compensated angles, the
// interferometer distance anchored to a reset distance and scaled by the air's refractive index,
// levelled coordinates and flags; starts and watches the ADM-IFM resets.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "compensation/AdmIfmReset.h"
#include "compensation/TrackerCompensationBase.h"
#include "compensation/TrackerSensorModel.h"
#include "compensation/VeyraAdmCompensation.h"
#include "core/CompensatedData.h"
#include "core/RawData.h"
#include "core/WeatherStationData.h"
#include "params/PRMManager.h"

namespace tovik::lt {

class IfmResetCommands;
class Logger;

// Compensates model-40 samples. The distance that is corrected and converted to coordinates is the
// interferometer's (laser distance = reset distance scaled from the reference weather to this
// sample's weather + the raw IFM reading); the ADM distance is compensated beside it. Validity
// comes from the tracker's status byte: distance-invalid when bit 1 is clear.
//
// Reset cycle: a reset is needed from construction until the home procedure sets the IFM
// reference and clears the need. Losing the beam (distance-invalid in track mode, or TrackIdle)
// away from the birdbaths sets the need again and starts an ADM-IFM reset, whose result becomes
// the new reference together with that sample's weather; reaching a birdbath cancels it. While a
// reset is needed every sample is position-invalid; outside track mode every sample is.
//
// Thread: Compensate runs on the sampling thread only; the IFM reset commands go out from inside
// it. The matrix, the IFM reference and the reset state have a mutex each (reset before
// reference, never the other way); the task threads call the other members.
class VeyraSensorCompensation : public TrackerCompensationBase<VeyraAdmCompensation> {
 public:
  // Within this many degrees of a birdbath in both angles, no reset starts and a running one is
  // cancelled (the home procedure handles the IFM there).
  static constexpr float kBirdbathRadius = 1.0F;

  // Builds the compensation from a read store: PRMFileNotRead, PRMFileIncorrectFormat (see
  // TrackerSensorModel::Create), `out` then untouched. The ADM's surface is read from
  // AdmSurfaceFileName(directory, serial). `commands` (borrowed, may be null in tests that never
  // reset) must outlive the compensation; the logger may be null.
  static ErrorType Create(const std::string& directory, PRMManager& prm, int serial_number,
                          IfmResetCommands* commands, std::shared_ptr<Logger> logger,
                          std::unique_ptr<VeyraSensorCompensation>& out);

  VeyraSensorCompensation(std::unique_ptr<TrackerSensorModel> model,
                          std::unique_ptr<VeyraAdmCompensation> adm,
                          const std::array<BirdbathPoint, 3>& birdbaths, IfmResetCommands* commands,
                          std::shared_ptr<Logger> logger);

  // Fills out's tracker block and, when raw carries TTL data, its TTL block; out's weather block
  // is this sample's weather. Allocates nothing.
  void Compensate(const RawData& raw, CompensatedData& out);

  // The home procedure's IFM reference: reset distance and the weather it was taken in.
  void SetIfmReference(float distance, const WeatherStationData& weather);
  // The reset distance alone (the ADM-IFM reset's partial result).
  void SetIfmResetDistance(float distance);
  // The ADM-IFM reset's restart: the ADM distance becomes the reset distance, measured in the
  // weather of the sample being compensated, which becomes the reference weather with it.
  // Thread: the sampling thread, from inside Compensate.
  void RestartIfmReference(float distance);
  void GetIfmReference(float& distance, WeatherStationData& weather) const;
  void ClearIfmResetNeeded();
  bool IsIfmResetNeeded() const;
  bool IsAdmIfmResetActive() const;
  // The two tracker commands of a reset's restart, through the sampler's interface.
  void SetInitTrackDistance(float distance);
  void ResetLaserDistance();

  // 1 / refractive index of air (Edlen's formula with a humidity term) for t (degrees C),
  // p (mmHg), h (percent).
  static double ReciprocalAirIndex(const WeatherStationData& weather);
  // The reset distance rescaled from the reference weather to `weather`.
  float ScaledResetDistance(const WeatherStationData& weather) const;

 private:
  bool NearBirdbath(float az, float el) const;

  std::unique_ptr<AdmIfmReset> reset_;
  mutable std::mutex reference_mutex_;
  float ifm_reset_distance_ = 0.0F;
  WeatherStationData reference_weather_;
  // ReciprocalAirIndex(reference_weather_), kept with it so a sample computes only its own.
  double reference_reciprocal_ = ReciprocalAirIndex(WeatherStationData{});
  // The weather of the sample being compensated (sampling thread only).
  WeatherStationData sample_weather_;
  mutable std::mutex reset_mutex_;
  bool reset_needed_ = true;
  bool reset_armed_ = false;
  std::array<BirdbathPoint, 3> birdbaths_;
  IfmResetCommands* commands_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace tovik::lt
