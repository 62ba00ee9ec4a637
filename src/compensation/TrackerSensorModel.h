// What both tracker compensations build from the parameter store and share: encoder tables,
// level spline, geometric model, virtual-level matrix, and the chain from corrected angles and a
// distance to levelled coordinates.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "compensation/AdmParameters.h"
#include "compensation/AngleCorrectionModel.h"
#include "compensation/EncoderCalibrationTable.h"
#include "core/CompensatedData.h"
#include "core/CubicSpline.h"
#include "core/RawData.h"

namespace tovik::lt {

class PRMManager;

// Virtual-level matrix: nine floats, the matrix M row by row (M[r][c] at 3r + c). Pointing applies
// M (levelled -> tracker); the compensations apply its transpose (tracker -> levelled).
using VirtualLevelMatrix = std::array<float, 9>;

// One measurement taken through the correction chain: levelled angles, distance and coordinates.
// A value that came out not finite is 0 and clears its flag.
struct ChainResult {
  float az = 0.0F;
  float el = 0.0F;
  float distance = 0.0F;
  float x = 0.0F;
  float y = 0.0F;
  float z = 0.0F;
  bool distance_ok = true;
  // False also when the PSD had no intensity, so the beam offset could not be applied.
  bool position_ok = true;
};

// Which target the beam is on, from the raw sample's accessory blocks (track mode only).
struct TargetEngagement {
  bool six_dof = false;      // a KORA or WKORA sensor reports state 2
  bool tracker_smr = false;  // neither a six-DoF sensor nor a Lumo2 probe with a signal above 400
};

// The parts of a tracker compensation that do not depend on the model. Both compensations own one
// and forward their shared operations to it (the two classes have no common base).
//
// Thread: the tables and the spline are immutable; the matrix and the Drel parameters are copied
// whole under locks of their own, so the task threads may change them while the sampling thread
// runs Convert.
class TrackerSensorModel {
 public:
  // Builds the tables, the level spline and the geometric model from a read store.
  // PRMFileNotRead when the store is not read; PRMFileIncorrectFormat when it holds something the
  // compensation cannot use: an encoder table empty, not finite or not strictly ascending, an
  // empty or unusable level table, or a level tail (the divisor outside the table) of 0 or not
  // finite.
  static ErrorType Create(PRMManager& prm, std::unique_ptr<TrackerSensorModel>& out);

  TrackerSensorModel(std::unique_ptr<EncoderCalibrationTable> azimuth_table,
                     std::unique_ptr<EncoderCalibrationTable> elevation_table,
                     std::unique_ptr<common::CubicSpline> level_spline,
                     std::unique_ptr<AngleCorrectionModel> angle_model);

  float CorrectAzimuth(const float& raw) const { return azimuth_table_->CorrectRawAngle(raw); }
  float CorrectElevation(const float& raw) const { return elevation_table_->CorrectRawAngle(raw); }
  float LevelX(std::int16_t raw) const { return level_spline_->Evaluate(static_cast<float>(raw)); }
  float AzimuthToEncoder(const float& az) const { return azimuth_table_->ToEncoderAngle(az); }
  float ElevationToEncoder(const float& el) const { return elevation_table_->ToEncoderAngle(el); }

  void GetDrelParameters(DrelParameters& out) const { angle_model_->GetParameters(out); }
  void SetDrelParameters(const DrelParameters& in) { angle_model_->SetParameters(in); }
  VirtualLevelMatrix GetVirtualLevelMatrix() const;
  void SetVirtualLevelMatrix(const VirtualLevelMatrix& matrix);

  // Beam offset and geometric correction of (az, el, distance), the Cartesian point, the
  // virtual-level transform, and the levelled angles of that point on the face and turn nearest
  // the corrected angles. The distance must be positive.
  ChainResult Convert(float az, float el, float distance, std::int16_t psd_x, std::int16_t psd_y,
                      std::uint16_t psd_intensity) const;

  // The engagement flags of a raw sample; both false outside track mode.
  static TargetEngagement Engagement(const RawData& raw);

  // The steps both compensations take on every sample.
  // The tracker block's copies of the raw values, its table-corrected angles and its level angle
  // (not yet checked for being finite); the optical-reference flag is the caller's.
  CompensatedTrackerData StartTrackerBlock(const RawTrackerData& raw) const;
  // The TTL block's copies of the raw values and its table-corrected angles.
  CompensatedTtlData StartTtlBlock(const RawTtlData& raw) const;
  // The ADM's input: the raw tracker block's ADM readings, the air temperature and the engagement.
  static AdmData AdmInput(const RawData& raw, bool optical_reference);
  // The ADM's compensated readings into the tracker block (the distance included).
  static void TakeAdmResult(const AdmData& adm, CompensatedTrackerData& block);
  // The chain's levelled angles and coordinates into a tracker or TTL block, its distance into
  // `distance` (the block's ADM or laser distance).
  template <class Block>
  static void TakeChain(const ChainResult& c, Block& block, float& distance) {
    block.az = c.az;
    block.el = c.el;
    distance = c.distance;
    block.x = c.x;
    block.y = c.y;
    block.z = c.z;
  }
  // Writes a value that could not be computed as 0; false when it had to.
  static bool KeepFinite(float& value);
  // The TTL block's last step: its values that could not be computed become 0, and its point is
  // marked not valid when it was not `placed` or a value had to be. The tracker block's flags are
  // left alone: a trigger point without its distance spoils nothing but itself.
  static void SettleTtlPoint(CompensatedTtlData& ttl, bool placed);

  const EncoderCalibrationTable& AzimuthTable() const { return *azimuth_table_; }
  const EncoderCalibrationTable& ElevationTable() const { return *elevation_table_; }
  const AngleCorrectionModel& AngleModel() const { return *angle_model_; }

 private:
  std::unique_ptr<EncoderCalibrationTable> azimuth_table_;
  std::unique_ptr<EncoderCalibrationTable> elevation_table_;
  std::unique_ptr<common::CubicSpline> level_spline_;
  std::unique_ptr<AngleCorrectionModel> angle_model_;
  mutable std::mutex matrix_mutex_;
  VirtualLevelMatrix matrix_{1.0F, 0.0F, 0.0F, 0.0F, 1.0F, 0.0F, 0.0F, 0.0F, 1.0F};
};

}  // namespace tovik::lt
