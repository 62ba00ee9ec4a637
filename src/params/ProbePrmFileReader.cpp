// Wireless probe parameter file: the record filled from its defaults and checked for the pose.
#include "params/ProbePrmFileReader.h"

#include "params/AccessoryJson.h"

namespace tovik::lt {

namespace {

using namespace accessory;

bool Rows(const ProbeMatrix& m, std::size_t rows, std::size_t columns) {
  if (m.size() < rows) return false;
  for (std::size_t r = 0; r < rows; ++r) {
    if (m[r].size() < columns) return false;
  }
  return true;
}

bool TakeGrid(const json* grid, SplineSurfaceGrid& out) {
  return grid != nullptr && grid->is_object() && ToList(At(*grid, "x"), out.x) &&
         ToList(At(*grid, "y"), out.y) && ToMatrix(At(*grid, "z"), out.z);
}

bool TakeOffsets(const json* value, std::vector<OemOffsetRecord>& out) {
  if (value == nullptr) return false;
  if (value->is_null()) return true;
  if (!value->is_array()) return false;
  for (const auto& element : *value) {
    OemOffsetRecord r;
    const json* offset = At(element, "offset");
    if (!ToFloat(At(element, "length"), r.length) || !ToInt(At(element, "position"), r.position) ||
        offset == nullptr || !ToFloat(At(*offset, "x"), r.offset_x) ||
        !ToFloat(At(*offset, "y"), r.offset_y) || !ToFloat(At(*offset, "z"), r.offset_z) ||
        !ToInt(At(element, "unique id"), r.unique_id) || !ToString(At(element, "id"), r.id))
      return false;
    out.push_back(std::move(r));
  }
  return true;
}

bool TakeAll(const json& doc, ProbePrmParameters& p, std::string& problem) {
  if (!doc.is_object()) return false;
  if (!ToInt(At(doc, "System Info"), p.serial_number) ||
      !ToMatrix(At(doc, "Curve Fitting"), p.curve_fitting) ||
      !ToMatrix(At(doc, "2D Correction"), p.correction_2d) ||
      !ToList(At(doc, "Angle Range"), p.angle_range) ||
      !ToMatrix(At(doc, "Gyro Vector"), p.gyro_vector))
    return false;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string key = "Level" + std::to_string(i + 1) + " Calibration";
    const json* level = At(doc, key.c_str());
    LevelCalibrationRecord& r = p.level_calibrations[i];
    if (level == nullptr || !ToList(At(*level, "Raw Bits"), r.raw_bits) ||
        !ToList(At(*level, "Angles"), r.angles) ||
        !ToFloat(At(*level, "Conversion Factor"), r.conversion_factor))
      return false;
    // The spline through a level calibration needs equal, non-empty lists.
    if (r.raw_bits.empty() || r.raw_bits.size() != r.angles.size()) return false;
  }
  const json* yaw = At(doc, "Yaw Encoder Compensation");
  if (yaw == nullptr || !ToList(At(*yaw, "Column 1"), p.yaw_encoder_compensation.column_1) ||
      !ToList(At(*yaw, "Column 2"), p.yaw_encoder_compensation.column_2) ||
      !ToMatrix(At(doc, "ADM Compensation"), p.adm_compensation) ||
      !ToMatrix(At(doc, "Level Vectors"), p.level_vectors) ||
      !ToList(At(doc, "Delta F3"), p.delta_f3) ||
      !ToList(At(doc, "Scale Factor2"), p.scale_factor_2) ||
      !TakeGrid(At(doc, "Compensation Table Spline Surface Yaw"), p.yaw_spline_surface) ||
      !TakeGrid(At(doc, "Compensation Table Spline Surface Pitch"), p.pitch_spline_surface) ||
      !TakeOffsets(At(doc, "OEM Dax-Offset"), p.oem_offsets))
    return false;
  // Optional keys: present ones must still have the right type.
  const json* v = nullptr;
  if ((v = At(doc, "Moving Average Window")) && !ToInt(v, p.moving_average_window)) return false;
  if ((v = At(doc, "RT Moving Average Window")) && !ToInt(v, p.rt_moving_average_window))
    return false;
  if ((v = At(doc, "Gyro Bias")) && !ToList(v, p.gyro_bias)) return false;
  if ((v = At(doc, "Third Order 2D Correction"))) {
    if (!ToMatrix(v, p.third_order_2d_correction)) return false;
    // Probes calibrated without the third-order correction carry the key with an empty list.
    p.third_order_present = !p.third_order_2d_correction.empty();
  }
  if ((v = At(doc, "Gyro Calibration Matrix")) && !ToMatrix(v, p.gyro_calibration_matrix))
    return false;
  if ((v = At(doc, "Gyro Acc Correction Matrix")) && !ToMatrix(v, p.gyro_acc_correction_matrix))
    return false;
  if ((v = At(doc, "Delta Level Vectors")) && !ToMatrix(v, p.delta_level_vectors)) return false;
  if ((v = At(doc, "Delta Third Order 2D Correction")) &&
      !ToList(v, p.delta_third_order_2d_correction))
    return false;
  if ((v = At(doc, "Delta Second Order 2D Correction")) &&
      !ToList(v, p.delta_second_order_2d_correction))
    return false;
  // The estimator keeps and averages a window's worth of samples on every update.
  for (const std::int32_t window : {p.moving_average_window, p.rt_moving_average_window}) {
    if (window < 1 || window > ProbePrmFileReader::kMaxMovingAverageWindow) {
      problem = "Moving average window " + std::to_string(window) + " is outside 1 to " +
                std::to_string(ProbePrmFileReader::kMaxMovingAverageWindow) + " samples.";
      return false;
    }
  }
  // The pose processing and estimator index these lists up to these lengths.
  return p.curve_fitting.size() >= 2 && Rows(p.correction_2d, 2, 6) &&
         (!p.third_order_present || Rows(p.third_order_2d_correction, 2, 9)) &&
         p.delta_second_order_2d_correction.size() >= 8 && p.angle_range.size() >= 6 &&
         Rows(p.level_vectors, 6, 7) && Rows(p.delta_level_vectors, 6, 4) &&
         p.adm_compensation.size() >= 2 && p.gyro_bias.size() >= 3 && Rows(p.gyro_vector, 1, 9) &&
         Rows(p.gyro_calibration_matrix, 1, 9) && Rows(p.gyro_acc_correction_matrix, 1, 9);
}

}  // namespace

ProbePrmFileReader::ProbePrmFileReader() = default;
ProbePrmFileReader::~ProbePrmFileReader() = default;

ErrorType ProbePrmFileReader::ReadPrmFile(const std::string& path, std::int32_t serial) {
  const ErrorType read = Read(path);
  return read == ErrorType::Success ? Load(serial) : read;
}

ErrorType ProbePrmFileReader::Load(std::int32_t serial) {
  problem_.clear();
  const auto take = [this](const json& doc, ProbePrmParameters& p) {
    return TakeAll(doc, p, problem_);
  };
  const ErrorType result = LoadRecord(serial, take, parameters_);
  if (result == ErrorType::Success) loaded_ = true;
  return result;
}

ErrorType ProbePrmFileReader::ParseProbePrm(std::string_view content, std::int32_t serial,
                                            ProbePrmParameters& out) {
  ProbePrmFileReader reader;
  ErrorType result = reader.ReadContent(content);
  if (result == ErrorType::Success) result = reader.Load(serial);
  if (result == ErrorType::Success) out = reader.parameters_;
  return result;
}

}  // namespace tovik::lt
