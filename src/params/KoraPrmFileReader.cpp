// Six-DoF sensor parameter file: the record filled key by key and checked for the compensation.
#include "params/KoraPrmFileReader.h"

#include "params/AccessoryJson.h"

namespace tovik::lt {

namespace {

using namespace accessory;

// Fills one encoder calibration table from its JSON object. A missing table (null) or a non-object
// fails, as does a missing or mistyped list or size. `size` must be non-negative and no longer
// than either list, so `size` entries can be read from both; for example, Size 5 with 5 indices
// but 4 errors fails.
bool TakeIndexTable(const json* table, IndexErrorTableRecord& out) {
  if (table == nullptr || !table->is_object()) return false;
  if (!ToList(At(*table, "Index"), out.index) || !ToList(At(*table, "Error"), out.error) ||
      !ToInt(At(*table, "Size"), out.size))
    return false;
  return out.size >= 0 && static_cast<std::size_t>(out.size) <= out.index.size() &&
         static_cast<std::size_t>(out.size) <= out.error.size();
}

// Fills one tilt table. The lists must be present and typed, `bits` and `arc_sec` must be equally
// long, and there must be at least three level limits. `size` runs from 0 to the bits' length.
bool TakeTiltTable(const json* table, TiltCalibrationTable& out) {
  if (table == nullptr || !table->is_object()) return false;
  if (!ToList(At(*table, "Bits"), out.bits) || !ToList(At(*table, "ArcSec"), out.arc_sec) ||
      !ToList(At(*table, "Level_Limits_LBPArsec"), out.level_limits) ||
      !ToInt(At(*table, "Size"), out.size))
    return false;
  // The spline through the table needs equal lists with strictly increasing bits, and the level
  // limits give its two end values and its conversion factor.
  if (out.level_limits.size() < 3 || out.bits.size() != out.arc_sec.size() || out.size < 0 ||
      static_cast<std::size_t>(out.size) > out.bits.size())
    return false;
  // Written as `!(a > b)`, the test also refuses NaN neighbours and equal values: bits 0, 10, 10
  // fail at i = 2.
  for (std::size_t i = 1; i < out.bits.size(); ++i) {
    if (!(out.bits[i] > out.bits[i - 1])) return false;
  }
  // Index 2 exists because of the three-limit check above.
  out.level_limit = out.level_limits[2];
  return true;
}

// The fill function handed to LoadRecord. The `||` chain stops at the first missing or mistyped
// key, so `p` may be partly written on failure. Every key is required, including the tables. The
// closing length checks refuse a file whose keys all read but whose lists are too short; for
// example, a "DREL" of 7 values fails.
bool TakeAll(const json& doc, KoraPrmParameters& p) {
  if (!doc.is_object()) return false;
  if (!ToInt(At(doc, "Serial_Number"), p.serial_number) ||
      !ToList(At(doc, "AZ_Position_Gain"), p.az_position_gain) ||
      !ToList(At(doc, "EL_Position_Gain"), p.el_position_gain) ||
      !ToList(At(doc, "AZ_Tracking_Gain"), p.az_tracking_gain) ||
      !ToList(At(doc, "EL_Tracking_gain"), p.el_tracking_gain) ||
      !ToList(At(doc, "Digital_Damping"), p.digital_damping) ||
      !ToList(At(doc, "Angle_Offset"), p.angle_offset) ||
      !ToList(At(doc, "Transform_Vector"), p.transform_vector) ||
      !ToMatrix(At(doc, "Local_Coordiate_Transform_Matrix"), p.local_coordinate_transform) ||
      !ToMatrix(At(doc, "Machine_Coordinate_Transform_Matrix"), p.machine_coordinate_transform) ||
      !ToList(At(doc, "Thermal_Compensation_Factor"), p.thermal_compensation_factor) ||
      !ToList(At(doc, "Tilt_Sensor_Offset"), p.tilt_sensor_offset) ||
      !ToDouble(At(doc, "ADM_Offset"), p.adm_offset) ||
      !TakeIndexTable(At(doc, "AZ_Calibration_Table"), p.az_calibration) ||
      !TakeIndexTable(At(doc, "EL_Calibration_Table"), p.el_calibration) ||
      !TakeTiltTable(At(doc, "Tilt_X_Calibration_Table"), p.tilt_x_calibration) ||
      !TakeTiltTable(At(doc, "Tilt_Y_Calibration_Table"), p.tilt_y_calibration) ||
      !ToList(At(doc, "Scale_Factors"), p.scale_factors) ||
      !ToInt(At(doc, "Mounting_Mode"), p.mounting_mode) || !ToList(At(doc, "DREL"), p.drel) ||
      !ToList(At(doc, "Level_X"), p.level_x) || !ToList(At(doc, "Level_Y"), p.level_y) ||
      !ToList(At(doc, "Half_Angle"), p.half_angle) || !ToList(At(doc, "PSDX"), p.psd_x) ||
      !ToList(At(doc, "PSDY"), p.psd_y) ||
      !ToList(At(doc, "Dynamic_Parameter"), p.dynamic_parameter))
    return false;
  // The compensation and its solver index these lists up to these lengths; the solver holds
  // exactly six "DREL" values.
  return p.angle_offset.size() >= 2 && p.tilt_sensor_offset.size() >= 2 &&
         p.thermal_compensation_factor.size() >= 4 && p.drel.size() == 6 && p.level_x.size() >= 7 &&
         p.level_y.size() >= 7 && p.half_angle.size() >= 2 && p.psd_x.size() >= 3 &&
         p.psd_y.size() >= 3 && p.dynamic_parameter.size() >= 7;
}

}  // namespace

KoraPrmFileReader::KoraPrmFileReader() = default;
KoraPrmFileReader::~KoraPrmFileReader() = default;

// Load runs only after a successful Read; any read error is returned unchanged.
ErrorType KoraPrmFileReader::ReadPrmFile(const std::string& path, std::int32_t serial) {
  const ErrorType read = Read(path);
  return read == ErrorType::Success ? Load(serial) : read;
}

// `loaded_` is only ever set here and never cleared, so a failed Load after a good one leaves it
// true.
ErrorType KoraPrmFileReader::Load(std::int32_t serial) {
  const ErrorType result = LoadRecord(serial, TakeAll, parameters_);
  if (result == ErrorType::Success) loaded_ = true;
  return result;
}

// A local reader does the work, so `out` is written only when both parse and load succeed, and no
// file is touched.
ErrorType KoraPrmFileReader::ParseKoraPrm(std::string_view content, std::int32_t serial,
                                          KoraPrmParameters& out) {
  KoraPrmFileReader reader;
  ErrorType result = reader.ReadContent(content);
  if (result == ErrorType::Success) result = reader.Load(serial);
  if (result == ErrorType::Success) out = reader.parameters_;
  return result;
}

}  // namespace tovik::lt
