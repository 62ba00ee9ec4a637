// Forward model of a tracker of known calibration: a levelled target to the raw legacy sample the
// tracker reports, written from the correction formulas on its own, in double precision, with
// iterated (not one-step) inverses.
#pragma once

#include <array>
#include <cstdint>

#include "SyntheticCalibration.h"
#include "core/RawData.h"
#include "core/WeatherStationData.h"

namespace tovik::tools {

// What the tracker's state adds to its calibration: the virtual-level matrix (M row by row,
// levelled -> tracker), the ADM's run-time offsets and trend line, the IFM reference (model 40).
struct TrackerState {
  std::array<double, 9> matrix{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  double rt_offset = 0.0;
  double tracker_smr_offset = 0.0;
  double trend_a = 0.0;
  double trend_b = 0.0;
  double reset_distance = 0.0;
  lt::WeatherStationData reference_weather;
};

// One target: levelled coordinates, the face and turn the tracker looks at it from, and the
// readings that do not follow from the geometry.
struct SyntheticTarget {
  double x = 0.0;
  double y = 1000.0;
  double z = 0.0;
  bool back_face = false;
  int turn = 0;  // the azimuth is taken + 360 * turn
  std::int16_t psd_x = 0;
  std::int16_t psd_y = 0;
  std::uint16_t psd_intensity = 1000;
  std::uint16_t adm_intensity = 20000;  // counts; 1.53 V
  std::int16_t level_x = 0;
  std::uint32_t heartbeat = 1000;
  lt::WeatherStationData weather;
};

// Angles and distance in the tracker's frame as the compensation reports them, before the
// virtual-level transform.
struct TrackerPolar {
  double az = 0.0;
  double el = 0.0;
  double distance = 0.0;
};

// The target's tracker-frame angles on its face and turn.
TrackerPolar TargetInTrackerFrame(const SyntheticTarget& target, const TrackerState& state);

// The geometric model in double precision (the compensation's Apply), and its inverse by
// fixed-point iteration.
TrackerPolar ApplyModel(const lt::DrelParameters& p, const TrackerPolar& in);
TrackerPolar InvertModel(const lt::DrelParameters& p, const TrackerPolar& out);
// The encoder error (arc-seconds) of a table at angle, by a linear scan; and the raw encoder
// angle that the table corrects to `corrected`, by iteration.
double TableError(const std::vector<std::pair<double, double>>& table, double angle);
double RawEncoderAngle(const std::vector<std::pair<double, double>>& table, double offset,
                       double corrected);
// Edlen's reciprocal refractive index of air, in double precision throughout.
double ReciprocalAirIndex(const lt::WeatherStationData& weather);

// Raw sample of a Marl2-family tracker (track mode, reference off, tracker SMR) looking at the
// target: encoder angles, PSD, raw ADM distance through the inverse distance chain, level. The
// ADM temperatures are 0, so the optical-reference parameters play no part. The TTL block, when
// `ttl` is set, sees the same target.
lt::RawData Marl2Sample(const SyntheticCalibration& calibration, const TrackerState& state,
                        const SyntheticTarget& target, bool ttl = false);
// Raw sample of a model-40 tracker: as above with the IFM reading against the reset distance and
// the weather, a raw ADM distance the ADM compensates to the same distance, and status bits 1
// (distance valid) and 2 (warmed up).
lt::RawData VeyraSample(const SyntheticCalibration& calibration, const TrackerState& state,
                        const SyntheticTarget& target, bool ttl = false);

// The ADM distance the compensated chain must report for the target (before the geometric
// model's distance term), from the target's tracker-frame distance.
double ModelInputDistance(const SyntheticCalibration& calibration, const TrackerState& state,
                          const SyntheticTarget& target);

}  // namespace tovik::tools
