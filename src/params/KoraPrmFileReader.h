// Reader of the six-DoF sensor's parameter file "Tg<serial>.prm" and its record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "params/PrmFileReader.h"

namespace tovik::lt {

// An encoder calibration table of the sensor.
struct IndexErrorTableRecord {
  std::vector<float> index;  // "Index"
  std::vector<float> error;  // "Error"
  std::int32_t size = 0;     // "Size", at most the lists' length
};

// A tilt-sensor calibration table: strictly increasing bits and their arc seconds.
struct TiltCalibrationTable {
  std::vector<float> bits;          // "Bits"
  std::vector<float> arc_sec;       // "ArcSec"
  float level_limit = 0.0f;         // level_limits[2]
  std::vector<float> level_limits;  // "Level_Limits_LBPArsec": first, last, conversion factor
  std::int32_t size = 0;            // "Size"
};

// The six-DoF sensor's calibration, key by key.
struct KoraPrmParameters {
  std::int32_t serial_number = 0;                                 // "Serial_Number"
  std::vector<double> az_position_gain;                           // "AZ_Position_Gain"
  std::vector<double> el_position_gain;                           // "EL_Position_Gain"
  std::vector<double> az_tracking_gain;                           // "AZ_Tracking_Gain"
  std::vector<double> el_tracking_gain;                           // "EL_Tracking_gain"
  std::vector<double> digital_damping;                            // "Digital_Damping"
  std::vector<double> angle_offset;                               // "Angle_Offset", at least 2
  TiltCalibrationTable tilt_x_calibration;                        // "Tilt_X_Calibration_Table"
  TiltCalibrationTable tilt_y_calibration;                        // "Tilt_Y_Calibration_Table"
  IndexErrorTableRecord az_calibration;                           // "AZ_Calibration_Table"
  IndexErrorTableRecord el_calibration;                           // "EL_Calibration_Table"
  std::vector<float> scale_factors;                               // "Scale_Factors"
  std::vector<float> drel;                                        // "DREL", exactly 6
  std::vector<double> level_x;                                    // "Level_X", at least 7
  std::vector<double> level_y;                                    // "Level_Y", at least 7
  std::vector<double> half_angle;                                 // "Half_Angle", at least 2
  std::int32_t mounting_mode = 0;                                 // "Mounting_Mode"
  std::vector<double> psd_x;                                      // "PSDX", at least 3
  std::vector<double> psd_y;                                      // "PSDY", at least 3
  std::vector<float> dynamic_parameter;                           // "Dynamic_Parameter", at least 7
  double adm_offset = 0.0;                                        // "ADM_Offset"
  std::vector<std::vector<double>> local_coordinate_transform;    // "Local_Coordiate_..."
  std::vector<std::vector<double>> machine_coordinate_transform;  // "Machine_Coordinate_..."
  std::vector<double> thermal_compensation_factor;  // "Thermal_Compensation_Factor", at least 4
  std::vector<double> transform_vector;             // "Transform_Vector"
  std::vector<float> tilt_sensor_offset;            // "Tilt_Sensor_Offset", at least 2
};

// Reads "Tg<serial>.prm" into a KoraPrmParameters record. Load fills a fresh record and replaces
// the reader's one only when every key was read, every list is long enough for the compensation
// and the serial number is the expected one; otherwise AccessoryPrmFileWrongFormat (36) and record
// and loaded flag stay as they were.
// Thread: one thread at a time per object.
class KoraPrmFileReader : public PrmFileReader {
 public:
  KoraPrmFileReader();
  ~KoraPrmFileReader() override;

  // Read, then Load(serial).
  ErrorType ReadPrmFile(const std::string& path, std::int32_t serial);
  ErrorType Load(std::int32_t serial);
  // The record (owned by the reader; valid while it lives).
  const KoraPrmParameters* GetParameters() const { return &parameters_; }
  bool IsFileRead() const { return loaded_; }

  // In-memory form of ReadPrmFile for tests and fuzzing: parses and loads `content`.
  static ErrorType ParseKoraPrm(std::string_view content, std::int32_t serial,
                                KoraPrmParameters& out);

 private:
  KoraPrmParameters parameters_;
  bool loaded_ = false;
};

}  // namespace tovik::lt
