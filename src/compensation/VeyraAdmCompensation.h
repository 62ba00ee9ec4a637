// Distance compensation of the model-40 tracker's ADM: warm-up/steady thermal correction,
// correction surface, target offset, linear correction, RT offset and near-range offset.
#pragma once

#include <atomic>

#include "compensation/AdmParameters.h"
#include "core/SplineSurface.h"

namespace tovik::lt {

// Compensates the raw ADM distance of one model-40 sample. The thermal correction follows the
// change of ADM temperature 1 since the first sample, with a warm-up coefficient until the ADM has
// settled (or its temperature runs ahead of the air by the warm-up threshold), then a steady
// coefficient joined to the warm-up form where it takes over. Unlike the Marl2 ADM there is no
// drift trend and no diagnostic file.
//
// Thread: Compute runs on the sampling thread only (it keeps the thermal state unlocked). The RT
// offset and the two target offsets are atomic (task threads set them); the linear coefficients
// never change.
class VeyraAdmCompensation {
 public:
  // Heartbeat (ms) after which the thermal state may settle.
  static constexpr std::uint32_t kSettleHeartbeat = 310000;
  // Distances below this get the near-range offset.
  static constexpr float kNearRange = 260.0F;

  // Copies the record and loads the correction surface from its file (a missing or unreadable
  // file leaves the surface empty: no surface correction).
  explicit VeyraAdmCompensation(const AdmParameters& parameters);

  VeyraAdmCompensation(const VeyraAdmCompensation&) = delete;
  VeyraAdmCompensation& operator=(const VeyraAdmCompensation&) = delete;

  // The compensated sample: distance, and every housekeeping value in volts (counts / 32768 * 2.5)
  // except the laser-tube temperature (counts / 32768 * 50). A raw distance that is not finite
  // gives a distance that is not finite; the sensor compensation writes it as 0 and marks it.
  AdmData Compute(const AdmData& input);

  float GetRtOffset() const;
  void SetRtOffset(const float& offset);
  // Replace the offset subtracted for the tracker's own SMR / for the six-DoF sensor; return the
  // previous value.
  float SetTrackerSmrOffset(const float& offset);
  float SetAccessoryOffset(const float& offset);

  // Thermal state, for tests and diagnostics.
  bool IsSettled() const { return settled_; }
  float LastUnsettledHours() const { return last_unsettled_hours_; }

 private:
  float ThermalCorrection(float distance, float temperature, std::uint32_t heartbeat,
                          float air_temperature, float rate);

  const AdmParameters parameters_;
  common::SplineSurface surface_;

  std::atomic<float> rt_offset_{0.0F};
  std::atomic<float> tracker_smr_offset_{0.0F};
  std::atomic<float> accessory_offset_{0.0F};

  float reference_temperature_ = 0.0F;
  bool reference_captured_ = false;
  bool settled_ = false;
  float last_unsettled_hours_ = 0.0F;
  float steady_offset_ = 0.0F;
  bool steady_offset_computed_ = false;
};

}  // namespace tovik::lt
