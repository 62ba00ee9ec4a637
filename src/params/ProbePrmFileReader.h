// Reader of the wireless probe's parameter file "<serial>-Lumo.prm" and its record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "params/PrmFileReader.h"

namespace tovik::lt {

using ProbeMatrix = std::vector<std::vector<double>>;

// One level sensor's calibration: equal, non-empty lists.
struct LevelCalibrationRecord {
  std::vector<float> raw_bits;     // "Raw Bits"
  std::vector<float> angles;       // "Angles"
  float conversion_factor = 0.0f;  // "Conversion Factor"
};

struct YawEncoderTable {
  std::vector<double> column_1{0,       3,       33,      63,      93,     123, 153, 183.883,
                               213.894, 243.845, 273.792, 303.741, 333.79, 360};  // "Column 1"
  std::vector<double> column_2 = std::vector<double>(14, 0.0);                    // "Column 2"
};

// A spline surface as the file stores it.
struct SplineSurfaceGrid {
  std::vector<double> x;  // "x"
  std::vector<double> y;  // "y"
  ProbeMatrix z;          // "z"
};

// One element of "OEM Dax-Offset".
struct OemOffsetRecord {
  std::int32_t position = 0;   // "position"
  float length = 0.0f;         // "length"
  float offset_x = 0.0f;       // "offset" "x"
  float offset_y = 0.0f;       // "offset" "y"
  float offset_z = 0.0f;       // "offset" "z"
  std::string id;              // "id"
  std::int32_t unique_id = 0;  // "unique id"
};

// The probe's calibration; fields the file may leave out hold these defaults.
struct ProbePrmParameters {
  std::int32_t serial_number = -1;        // "System Info"
  ProbeMatrix correction_2d;              // "2D Correction", >= 2 rows of 6
  ProbeMatrix third_order_2d_correction;  // "Third Order 2D Correction" (optional)
  std::vector<double> angle_range{36, -36, 36, -36, 35, -35};               // "Angle Range", >= 6
  ProbeMatrix gyro_vector = ProbeMatrix(4, {0, 0, -1, -1, 0, 0, 0, 1, 0});  // "Gyro Vector"
  std::array<LevelCalibrationRecord, 6> level_calibrations;  // "Level<i> Calibration", i 1..6
  YawEncoderTable yaw_encoder_compensation;                  // "Yaw Encoder Compensation"
  ProbeMatrix adm_compensation;                              // "ADM Compensation", >= 2 rows
  ProbeMatrix level_vectors;                                 // "Level Vectors", >= 6 rows of 7
  std::vector<double> delta_f3{1, 1, 1, 1, 1, 1};            // "Delta F3"
  SplineSurfaceGrid yaw_spline_surface;        // "Compensation Table Spline Surface Yaw"
  SplineSurfaceGrid pitch_spline_surface;      // "Compensation Table Spline Surface Pitch"
  ProbeMatrix curve_fitting;                   // "Curve Fitting", >= 2 rows
  std::vector<double> scale_factor_2;          // "Scale Factor2"
  std::int32_t moving_average_window = 25;     // "Moving Average Window" (optional)
  std::int32_t rt_moving_average_window = 25;  // "RT Moving Average Window" (optional)
  std::vector<OemOffsetRecord> oem_offsets;    // "OEM Dax-Offset"
  std::vector<double> gyro_bias{0, 0, 0};      // "Gyro Bias" (optional), >= 3
  bool third_order_present = false;  // "Third Order 2D Correction" is in the file and not empty
  ProbeMatrix delta_level_vectors = ProbeMatrix(6, {0, 0, 0, 1});   // optional, >= 6 rows of 4
  std::vector<double> delta_third_order_2d_correction{0, 0, 0, 0};  // optional
  std::vector<double> delta_second_order_2d_correction =
      std::vector<double>(8, 0.0);  // optional, >= 8
  ProbeMatrix gyro_calibration_matrix =
      ProbeMatrix(4, {1, 0, 0, 0, 1, 0, 0, 0, 1});  // "Gyro Calibration Matrix" (optional)
  ProbeMatrix gyro_acc_correction_matrix =
      ProbeMatrix(4, std::vector<double>(9, 0.0));  // "Gyro Acc Correction Matrix" (optional)
};

// Reads "<serial>-Lumo.prm" into a ProbePrmParameters record. Load fills a fresh record from the
// defaults and replaces the reader's one only when every required key was read, every list is long
// enough for the pose processing, both moving-average windows lie in 1 to kMaxMovingAverageWindow
// and the serial number is the expected one; otherwise
// AccessoryPrmFileWrongFormat (36) and record and loaded flag stay as they were.
// Thread: one thread at a time per object.
class ProbePrmFileReader : public PrmFileReader {
 public:
  ProbePrmFileReader();
  ~ProbePrmFileReader() override;

  // Read, then Load(serial).
  ErrorType ReadPrmFile(const std::string& path, std::int32_t serial);
  ErrorType Load(std::int32_t serial);
  // The record (the defaults before a successful load; owned by the reader).
  const ProbePrmParameters* GetParameters() const { return &parameters_; }
  bool IsFileRead() const { return loaded_; }
  // Why the last ReadPrmFile or Load refused the file (the member missing, of the wrong type or
  // too short, a window outside its bound with its value, another probe's file); empty after a
  // successful one.
  const std::string& Problem() const { return problem_; }

  // Largest moving-average window (samples) a file may set, for either window: the estimator
  // keeps and averages that many positions and orientations on every sample.
  static constexpr std::int32_t kMaxMovingAverageWindow = 4096;

  // In-memory form of ReadPrmFile for tests and fuzzing.
  static ErrorType ParseProbePrm(std::string_view content, std::int32_t serial,
                                 ProbePrmParameters& out);

 private:
  ProbePrmParameters parameters_;
  bool loaded_ = false;
  std::string problem_;
};

}  // namespace tovik::lt
