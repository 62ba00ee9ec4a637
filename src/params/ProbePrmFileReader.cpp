// Wireless probe parameter file: the record filled from its defaults and checked for the pose.
#include "params/ProbePrmFileReader.h"

#include <string>
#include <utility>

#include "params/AccessoryJson.h"

namespace tovik::lt {

namespace {

using namespace accessory;

// Passes when `m` has at least `rows` rows and each of those first rows has at least `columns`
// entries; extra rows or columns are allowed. For example, a check for 2 by 6 accepts a 3 by 7
// matrix but refuses one whose second row has 5 entries.
bool Rows(const ProbeMatrix& m, std::size_t rows, std::size_t columns) {
  if (m.size() < rows) return false;
  for (std::size_t r = 0; r < rows; ++r) {
    if (m[r].size() < columns) return false;
  }
  return true;
}

// A missing or non-object grid fails, and so does any of x, y and z that does not convert. A
// partly filled `out` does no harm, because LoadRecord keeps the fresh record only on success.
bool TakeGrid(const json* grid, SplineSurfaceGrid& out) {
  return grid != nullptr && grid->is_object() && ToList(At(*grid, "x"), out.x) &&
         ToList(At(*grid, "y"), out.y) && ToMatrix(At(*grid, "z"), out.z);
}

// A missing key fails, an explicit JSON null counts as no offsets and leaves `out` empty, and
// anything else must be an array. Every element needs all of length, position, offset x/y/z,
// "unique id" and id, or the whole list is refused.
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

// Every refusal says what it refused: the member that is missing, of the wrong type or too short.
bool TakeAll(const json& doc, ProbePrmParameters& p, std::string& problem) {
  // Only the first failing member is recorded, so the message names the earliest problem in
  // checking order. Returning `ok` unchanged lets each check sit directly inside the && and ||
  // chains.
  const auto need = [&problem](bool ok, const std::string& member) {
    if (!ok && problem.empty()) {
      problem = "The member \"" + member + "\" is missing, not of its type or too short.";
    }
    return ok;
  };
  if (!doc.is_object()) {
    problem = "The file holds no object of members.";
    return false;
  }
  if (!need(ToInt(At(doc, "System Info"), p.serial_number), "System Info") ||
      !need(ToMatrix(At(doc, "Curve Fitting"), p.curve_fitting), "Curve Fitting") ||
      !need(ToMatrix(At(doc, "2D Correction"), p.correction_2d), "2D Correction") ||
      !need(ToList(At(doc, "Angle Range"), p.angle_range), "Angle Range") ||
      !need(ToMatrix(At(doc, "Gyro Vector"), p.gyro_vector), "Gyro Vector"))
    return false;
  // The keys run from "Level1 Calibration" to "Level6 Calibration" and fill level_calibrations[0]
  // to [5]. The first one that fails is the one named in the message.
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string key = "Level" + std::to_string(i + 1) + " Calibration";
    const json* level = At(doc, key.c_str());
    LevelCalibrationRecord& r = p.level_calibrations[i];
    // The spline through a level calibration needs equal, non-empty lists.
    if (!need(level != nullptr && ToList(At(*level, "Raw Bits"), r.raw_bits) &&
                  ToList(At(*level, "Angles"), r.angles) &&
                  ToFloat(At(*level, "Conversion Factor"), r.conversion_factor) &&
                  !r.raw_bits.empty() && r.raw_bits.size() == r.angles.size(),
              key))
      return false;
  }
  // Both columns of the yaw compensation must convert, but nothing here requires them to have
  // equal lengths.
  const json* yaw = At(doc, "Yaw Encoder Compensation");
  if (!need(yaw != nullptr && ToList(At(*yaw, "Column 1"), p.yaw_encoder_compensation.column_1) &&
                ToList(At(*yaw, "Column 2"), p.yaw_encoder_compensation.column_2),
            "Yaw Encoder Compensation") ||
      !need(ToMatrix(At(doc, "ADM Compensation"), p.adm_compensation), "ADM Compensation") ||
      !need(ToMatrix(At(doc, "Level Vectors"), p.level_vectors), "Level Vectors") ||
      !need(ToList(At(doc, "Delta F3"), p.delta_f3), "Delta F3") ||
      !need(ToList(At(doc, "Scale Factor2"), p.scale_factor_2), "Scale Factor2") ||
      !need(TakeGrid(At(doc, "Compensation Table Spline Surface Yaw"), p.yaw_spline_surface),
            "Compensation Table Spline Surface Yaw") ||
      !need(TakeGrid(At(doc, "Compensation Table Spline Surface Pitch"), p.pitch_spline_surface),
            "Compensation Table Spline Surface Pitch") ||
      !need(TakeOffsets(At(doc, "OEM Dax-Offset"), p.oem_offsets), "OEM Dax-Offset"))
    return false;
  // The estimator keeps and averages a window's worth of samples on every update: a window is
  // refused with its value, even one beyond the integer range.
  for (const auto& [key, window] :
       {std::pair<const char*, std::int32_t*>{"Moving Average Window", &p.moving_average_window},
        std::pair<const char*, std::int32_t*>{"RT Moving Average Window",
                                              &p.rt_moving_average_window}}) {
    // An absent window keeps the value the fresh record was built with. A non-numeric, non-boolean
    // value gets the generic member message. Any other refused value is quoted, for example 0
    // gives "Moving average window 0 is outside 1 to …".
    const json* v = At(doc, key);
    if (v == nullptr) continue;
    if (ToInt(v, *window) && *window >= 1 && *window <= ProbePrmFileReader::kMaxMovingAverageWindow)
      continue;
    if (!v->is_number() && !v->is_boolean()) return need(false, key);
    problem = "Moving average window " + (ToInt(v, *window) ? std::to_string(*window) : v->dump()) +
              " is outside 1 to " + std::to_string(ProbePrmFileReader::kMaxMovingAverageWindow) +
              " samples.";
    return false;
  }
  // Optional keys: present ones must still have the right type.
  const json* v = nullptr;
  // An absent optional key leaves its field as the fresh record holds it. The closing length
  // checks still test gyro_bias, the delta lists and the gyro matrices, so those checks decide
  // whether an absent key is acceptable.
  if ((v = At(doc, "Gyro Bias")) && !need(ToList(v, p.gyro_bias), "Gyro Bias")) return false;
  // When the key is absent, third_order_present keeps its default, and the closing check on the
  // third-order rows depends only on that flag.
  if ((v = At(doc, "Third Order 2D Correction"))) {
    if (!need(ToMatrix(v, p.third_order_2d_correction), "Third Order 2D Correction")) return false;
    // Probes calibrated without the third-order correction carry the key with an empty list.
    p.third_order_present = !p.third_order_2d_correction.empty();
  }
  if ((v = At(doc, "Gyro Calibration Matrix")) &&
      !need(ToMatrix(v, p.gyro_calibration_matrix), "Gyro Calibration Matrix"))
    return false;
  if ((v = At(doc, "Gyro Acc Correction Matrix")) &&
      !need(ToMatrix(v, p.gyro_acc_correction_matrix), "Gyro Acc Correction Matrix"))
    return false;
  if ((v = At(doc, "Delta Level Vectors")) &&
      !need(ToMatrix(v, p.delta_level_vectors), "Delta Level Vectors"))
    return false;
  if ((v = At(doc, "Delta Third Order 2D Correction")) &&
      !need(ToList(v, p.delta_third_order_2d_correction), "Delta Third Order 2D Correction"))
    return false;
  if ((v = At(doc, "Delta Second Order 2D Correction")) &&
      !need(ToList(v, p.delta_second_order_2d_correction), "Delta Second Order 2D Correction"))
    return false;
  // The pose processing and estimator index these lists up to these lengths.
  return need(p.curve_fitting.size() >= 2, "Curve Fitting") &&
         need(Rows(p.correction_2d, 2, 6), "2D Correction") &&
         need(!p.third_order_present || Rows(p.third_order_2d_correction, 2, 9),
              "Third Order 2D Correction") &&
         need(p.delta_second_order_2d_correction.size() >= 8, "Delta Second Order 2D Correction") &&
         need(p.angle_range.size() >= 6, "Angle Range") &&
         need(Rows(p.level_vectors, 6, 7), "Level Vectors") &&
         need(Rows(p.delta_level_vectors, 6, 4), "Delta Level Vectors") &&
         need(p.adm_compensation.size() >= 2, "ADM Compensation") &&
         need(p.gyro_bias.size() >= 3, "Gyro Bias") &&
         need(Rows(p.gyro_vector, 1, 9), "Gyro Vector") &&
         need(Rows(p.gyro_calibration_matrix, 1, 9), "Gyro Calibration Matrix") &&
         need(Rows(p.gyro_acc_correction_matrix, 1, 9), "Gyro Acc Correction Matrix");
}

}  // namespace

ProbePrmFileReader::ProbePrmFileReader() = default;
ProbePrmFileReader::~ProbePrmFileReader() = default;

// When Read fails, problem_ is set from its code; ReadContent reports both an oversized file and
// unparsable text as the wrong-format code. On success, Load writes its own problem_.
ErrorType ProbePrmFileReader::ReadPrmFile(const std::string& path, std::int32_t serial) {
  const ErrorType read = Read(path);
  if (read == ErrorType::Success) return Load(serial);
  problem_ = read == ErrorType::AccessoryPrmFileNotFound
                 ? "The file cannot be opened."
                 : "The file is not a JSON document of at most its size and depth.";
  return read;
}

// problem_ is cleared first so that `need` can record this load's first problem. The serial is
// checked inside `take` to produce a specific message, and LoadRecord checks it again. parameters_
// is replaced only on success, and a failed load leaves loaded_ as it was.
ErrorType ProbePrmFileReader::Load(std::int32_t serial) {
  problem_.clear();
  const auto take = [this, serial](const json& doc, ProbePrmParameters& p) {
    if (!TakeAll(doc, p, problem_)) return false;
    if (p.serial_number != serial) {
      problem_ = "The file is the probe " + std::to_string(p.serial_number) + "'s, not the probe " +
                 std::to_string(serial) + "'s.";
      return false;
    }
    return true;
  };
  const ErrorType result = LoadRecord(serial, take, parameters_);
  if (result == ErrorType::Success) {
    loaded_ = true;
  } else if (problem_.empty()) {
    problem_ = "The file's members cannot be taken as a probe record.";
  }
  return result;
}

// A local reader is used, so no other reader's document, path or record changes. `out` receives a
// copy of the record only when both the parse and the load succeed.
ErrorType ProbePrmFileReader::ParseProbePrm(std::string_view content, std::int32_t serial,
                                            ProbePrmParameters& out) {
  ProbePrmFileReader reader;
  ErrorType result = reader.ReadContent(content);
  if (result == ErrorType::Success) result = reader.Load(serial);
  if (result == ErrorType::Success) out = reader.parameters_;
  return result;
}

}  // namespace tovik::lt
