// What both tracker compensations build from the parameter store and share: encoder tables,
// level spline, geometric model, virtual-level matrix, and the chain from corrected angles and a
// distance to levelled coordinates.
#include "compensation/TrackerSensorModel.h"

#include <cmath>
#include <vector>

#include "core/AngleConversion.h"
#include "params/PRMManager.h"

namespace tovik::lt {

namespace {

constexpr float kDegreeToRad = 0.017453292F;
constexpr double kQuarterTurn = 1.570796326795;
// A Lumo2 probe whose signal exceeds this is on the beam instead of the tracker's SMR.
constexpr std::uint16_t kProbeSignalThreshold = 400;
constexpr std::uint16_t kSixDofEngaged = 2;

bool Finite(float value) { return std::isfinite(value); }

}  // namespace

// The model is assigned to out only at the very end, so any failing read or check returns with out
// unchanged.
ErrorType TrackerSensorModel::Create(PRMManager& prm, std::unique_ptr<TrackerSensorModel>& out) {
  if (!prm.IsFileRead()) return ErrorType::PRMFileNotRead;

  float home_offset[2] = {0.0F, 0.0F};  // elevation, azimuth
  ErrorType result = prm.GetHomeAngleOffset(home_offset);
  if (result != ErrorType::Success) return result;
  // The PRM manager's errors are passed through as they are; only the shape and finiteness checks
  // here map to PRMFileIncorrectFormat.
  const std::vector<EncoderCalibrationPair> az_rows = prm.GetAzEncoderCalibration();
  const std::vector<EncoderCalibrationPair> el_rows = prm.GetElEncoderCalibration();
  if (!EncoderCalibrationTable::IsUsableTable(az_rows) ||
      !EncoderCalibrationTable::IsUsableTable(el_rows) || !Finite(home_offset[0]) ||
      !Finite(home_offset[1])) {
    return ErrorType::PRMFileIncorrectFormat;
  }

  const unsigned level_size = prm.GetLevelXTableSize();
  // An empty level table is refused here because front() and back() below need at least one entry.
  if (level_size == 0) return ErrorType::PRMFileIncorrectFormat;
  std::vector<float> level_raw(level_size);
  std::vector<float> level_angles(level_size);
  result = prm.GetLevelXParam(level_raw.data(), level_angles.data());
  if (result != ErrorType::Success) return result;
  const float tail = prm.GetLevelXTableTail();
  // Rejects a zero tail; a NaN passes the first test, because NaN != 0 is true, and fails
  // isfinite.
  if (!(tail != 0.0F) || !Finite(tail)) return ErrorType::PRMFileIncorrectFormat;
  auto spline = std::make_unique<common::CubicSpline>(level_raw, level_angles, level_angles.front(),
                                                      level_angles.back(), tail);
  if (!spline->IsUsable()) return ErrorType::PRMFileIncorrectFormat;

  float photo[4] = {0.0F, 0.0F, 0.0F, 0.0F};
  result = prm.GetPhotoFactors(photo);
  if (result != ErrorType::Success) return result;
  float factors[24] = {};
  int count = 0;
  result = prm.GetCalibrationFactors(factors, &count);
  if (result != ErrorType::Success) return result;
  bool slopes_present = false;
  DrelParameters drel;
  result = prm.GetDRELCompSlopeValues(&slopes_present, &drel.slope_c, &drel.slope_d);
  if (result != ErrorType::Success) return result;
  // Drel values come from fixed slots of the calibration factor array: 2, 3, 4, 5, 6 and 23. The
  // array is sized 24 so that slot 23 exists.
  drel.t_offset = factors[4];
  drel.z_offset = factors[5];
  drel.tv_distance = factors[2];
  drel.t_deviation = factors[6];
  drel.z_deviation = factors[23];
  drel.squareness = factors[3];

  // home_offset holds elevation first, so index 1 goes to the azimuth table and index 0 to the
  // elevation table. Only photo factors 2 and 3 reach the angle model.
  out = std::make_unique<TrackerSensorModel>(
      std::make_unique<EncoderCalibrationTable>(az_rows, home_offset[1]),
      std::make_unique<EncoderCalibrationTable>(el_rows, home_offset[0]), std::move(spline),
      std::make_unique<AngleCorrectionModel>(photo[2], photo[3], drel));
  return ErrorType::Success;
}

TrackerSensorModel::TrackerSensorModel(std::unique_ptr<EncoderCalibrationTable> azimuth_table,
                                       std::unique_ptr<EncoderCalibrationTable> elevation_table,
                                       std::unique_ptr<common::CubicSpline> level_spline,
                                       std::unique_ptr<AngleCorrectionModel> angle_model)
    : azimuth_table_(std::move(azimuth_table)),
      elevation_table_(std::move(elevation_table)),
      level_spline_(std::move(level_spline)),
      angle_model_(std::move(angle_model)) {}

VirtualLevelMatrix TrackerSensorModel::GetVirtualLevelMatrix() const {
  // The matrix is guarded because task threads may set it while the sampling thread converts.
  std::lock_guard<std::mutex> lock(matrix_mutex_);
  return matrix_;
}

void TrackerSensorModel::SetVirtualLevelMatrix(const VirtualLevelMatrix& matrix) {
  std::lock_guard<std::mutex> lock(matrix_mutex_);
  matrix_ = matrix;
}

ChainResult TrackerSensorModel::Convert(float az, float el, float distance, std::int16_t psd_x,
                                        std::int16_t psd_y, std::uint16_t psd_intensity) const {
  ChainResult out;
  const SphericalPoint corrected = angle_model_->ApplyWithPsdOffset(
      az, el, distance, static_cast<float>(psd_x), static_cast<float>(psd_y),
      static_cast<float>(psd_intensity));
  const float e = corrected.el * kDegreeToRad;
  const float a = corrected.az * kDegreeToRad;
  // Azimuth is shifted by a quarter turn, so azimuth 0 points along +y. For example, az 0, el 0
  // and distance 10 give q = π/2 and (≈0, 10, 0); az 90° gives q = π and (−10, ≈0, 0).
  const double q = static_cast<double>(a) + kQuarterTurn;
  const float horizontal = std::cos(e) * corrected.distance;
  const float x = static_cast<float>(std::cos(q)) * horizontal;
  const float y = static_cast<float>(std::sin(q)) * horizontal;
  const float z = std::sin(e) * corrected.distance;

  // Only the copy is done under the lock, so the arithmetic below never holds it.
  VirtualLevelMatrix m;
  {
    std::lock_guard<std::mutex> lock(matrix_mutex_);
    m = matrix_;
  }
  // The stored floats are M row by row; these sums take them column-wise, which applies M
  // transposed: the tracker's frame back to the levelled one.
  const float levelled[3] = {m[0] * x + m[3] * y + m[6] * z, m[1] * x + m[4] * y + m[7] * z,
                             m[2] * x + m[5] * y + m[8] * z};
  float spherical[3] = {0.0F, 0.0F, 0.0F};
  common::CartesianToSpherical(levelled, spherical, corrected.az, corrected.el);

  out.az = spherical[0];
  out.el = spherical[1];
  out.distance = spherical[2];
  out.x = levelled[0];
  out.y = levelled[1];
  out.z = levelled[2];
  // Position starts valid only with a nonzero PSD intensity. Any non-finite output is then zeroed
  // and clears its flag, and a bad distance also clears the position flag.
  out.position_ok = psd_intensity != 0;
  if (!KeepFinite(out.distance)) out.distance_ok = false;
  for (float* value : {&out.az, &out.el, &out.x, &out.y, &out.z}) {
    if (!KeepFinite(*value)) out.position_ok = false;
  }
  if (!out.distance_ok) out.position_ok = false;
  return out;
}

TargetEngagement TrackerSensorModel::Engagement(const RawData& raw) {
  TargetEngagement engagement;
  // Outside Track mode the engagement keeps its default values.
  if (raw.tracker.operation_mode != TrackerOperationMode::Track) return engagement;
  // Six-DoF counts only for a KORA or WKORA accessory whose status equals 2.
  engagement.six_dof =
      (raw.accessory == AccessoryKind::KORA && raw.kora.status == kSixDofEngaged) ||
      (raw.accessory == AccessoryKind::WKORA && raw.wkora.status == kSixDofEngaged);
  // A Lumo2 probe signal of exactly 400 still leaves the tracker's SMR engaged; only values above
  // 400 take it over.
  engagement.tracker_smr = !engagement.six_dof && !(raw.accessory == AccessoryKind::Lumo2 &&
                                                    raw.probe.ArrayA0() > kProbeSignalThreshold);
  return engagement;
}

CompensatedTrackerData TrackerSensorModel::StartTrackerBlock(const RawTrackerData& raw) const {
  // Only identifiers and corrected angles are set here; TakeAdmResult fills the ADM fields.
  CompensatedTrackerData t;
  t.heartbeat = raw.heartbeat;
  t.operation_mode = raw.operation_mode;
  t.psd_intensity = raw.psd_intensity;
  t.psd_x = raw.psd_x;
  t.psd_y = raw.psd_y;
  t.az = CorrectAzimuth(raw.az_angle);
  t.el = CorrectElevation(raw.el_angle);
  t.level_x = LevelX(raw.level_x);
  return t;
}

CompensatedTtlData TrackerSensorModel::StartTtlBlock(const RawTtlData& raw) const {
  CompensatedTtlData ttl;
  ttl.heartbeat = raw.heartbeat;
  ttl.trigger_counter = raw.trigger_counter;
  ttl.psd_x = raw.psd_x;
  ttl.psd_y = raw.psd_y;
  ttl.psd_intensity = raw.psd_intensity;
  ttl.az = CorrectAzimuth(raw.az_angle);
  ttl.el = CorrectElevation(raw.el_angle);
  return ttl;
}

AdmData TrackerSensorModel::AdmInput(const RawData& raw, bool optical_reference) {
  const RawTrackerData& r = raw.tracker;
  const TargetEngagement engagement = Engagement(raw);
  AdmData input;
  input.heartbeat = r.heartbeat;
  input.distance = r.adm_distance;
  // Raw integer ADM and laser readings are converted to float. Air temperature comes from the
  // weather block.
  input.adm_intensity = static_cast<float>(r.adm_intensity);
  input.adm_temperature1 = static_cast<float>(r.adm_temperature1);
  input.adm_temperature2 = static_cast<float>(r.adm_temperature2);
  input.laser_tube_intensity = static_cast<float>(r.laser_tube_intensity);
  input.laser_tube_temperature = static_cast<float>(r.laser_tube_temperature);
  input.adm_thermal_rate = static_cast<float>(r.adm_thermal_rate);
  input.air_temperature = raw.weather.temperature;
  input.optical_reference = optical_reference;
  input.tracker_smr = engagement.tracker_smr;
  input.six_dof = engagement.six_dof;
  return input;
}

void TrackerSensorModel::TakeAdmResult(const AdmData& adm, CompensatedTrackerData& block) {
  // Copies the ADM's outputs, including its distance, into the tracker block.
  block.adm_distance = adm.distance;
  block.adm_laser_intensity = adm.adm_intensity;
  block.adm_temperature1 = adm.adm_temperature1;
  block.adm_temperature2 = adm.adm_temperature2;
  block.laser_tube_intensity = adm.laser_tube_intensity;
  block.laser_tube_temperature = adm.laser_tube_temperature;
}

// Replaces a non-finite value with 0 and reports false, so callers can clear a flag while never
// passing on NaN or infinity.
bool TrackerSensorModel::KeepFinite(float& value) {
  if (Finite(value)) return true;
  value = 0.0F;
  return false;
}

void TrackerSensorModel::SettleTtlPoint(CompensatedTtlData& ttl, bool placed) {
  bool ok = placed;
  for (float* value : {&ttl.az, &ttl.el, &ttl.adm_distance, &ttl.laser_distance}) {
    // KeepFinite runs before the && so that every value is cleaned even after ok turns false. A
    // point that is not placed is still cleaned, and it is marked not valid.
    ok = KeepFinite(*value) && ok;
  }
  ttl.point_not_valid = !ok;
}

}  // namespace tovik::lt
