// Turns the six-DoF sensor's raw block (wired KORA or wireless WKORA) into its compensated block:
// encoder angles, levels, gyro rates, operation mode and, while the tracker follows the sensor,
// its orientation and reference point (which replaces the TTL block's coordinates).
#pragma once

#include <cstdint>
#include <memory>

#include "ErrorType.h"
#include "compensation/EncoderCalibrationTable.h"
#include "compensation/KoraOrientationSolver.h"
#include "core/CompensatedData.h"
#include "core/CubicSpline.h"
#include "core/RawData.h"
#include "params/KoraPrmFileReader.h"

namespace tovik::lt {

// One instance per six-DoF set-up.
//
// Thread: ComputeKora and ComputeWkora on the sampling thread only; AzimuthToEncoder and
// ElevationToEncoder read only immutable tables and may run on a task thread meanwhile.
class KoraSensorCompensation {
 public:
  // AccessoryPrmFileWrongFormat (out untouched) for a record the compensation cannot use: lists
  // shorter than read (fewer than 7 dynamic parameters, a "DREL" list other than 6 values), lags
  // outside 0 to 50, a tilt table the spline refuses or a zero conversion factor, an encoder table
  // that is empty, not finite or not strictly ascending, values that are not finite.
  static ErrorType Create(const KoraPrmParameters& parameters,
                          std::unique_ptr<KoraSensorCompensation>& out);

  // The wired sensor: its block, the compensated TTL block of the same instant (its coordinates,
  // angles and distance become the reference point's when the solver has a pose) and the air
  // temperature.
  CompensatedKoraData ComputeKora(const RawKoraData& raw, CompensatedTtlData& ttl,
                                  float air_temperature);
  // The wireless sensor: as ComputeKora, with its PIC status and message counter.
  CompensatedKoraData ComputeWkora(const RawWKoraData& raw, CompensatedTtlData& ttl,
                                   float air_temperature);

  // Target angles (degrees) to the sensor's encoder angles.
  float AzimuthToEncoder(float azimuth) const;
  float ElevationToEncoder(float elevation) const;

  // True when the last sample was tracked (status 2) but has no pose: no positive TTL distance,
  // or the solver gave none (yet). The TTL block then still holds the reflector, not the
  // reference point, and must not be measured.
  bool TrackedWithoutPose() const { return tracked_without_pose_; }

  KoraOrientationSolver& Solver() { return solver_; }

  // The TTL block's distance the tracker's compensation placed its point with: the ADM distance,
  // or the interferometer's laser distance (model 40). The sensor is solved only while that
  // distance is positive, and it is the distance recomputed for the reference point.
  enum class TtlDistance { Adm, Laser };
  void SetTtlDistance(TtlDistance distance) { ttl_distance_ = distance; }

 private:
  explicit KoraSensorCompensation(const KoraPrmParameters& parameters);

  struct LevelTracking {
    bool in_range = false;
    std::uint32_t start = 0;
    float seconds = 0.0f;
  };

  KoraPrmParameters parameters_;
  common::CubicSpline tilt_x_;
  common::CubicSpline tilt_y_;
  EncoderCalibrationTable azimuth_table_;
  EncoderCalibrationTable elevation_table_;
  KoraOrientationSolver solver_;
  LevelTracking tracking_x_;
  LevelTracking tracking_y_;
  bool tracked_without_pose_ = false;
  TtlDistance ttl_distance_ = TtlDistance::Adm;
};

}  // namespace tovik::lt
