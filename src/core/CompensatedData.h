// One tracker sample after the model's sensor compensation, with its dump line and header.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "RealTimeInfo.h"
#include "core/RawData.h"
#include "core/WeatherStationData.h"

namespace tovik::lt {

// Name of a six-DoF operation mode as the dump prints it; empty text for a value without a name.
const char* TrackerOpModeName(TrackerOpMode mode);

struct CompensatedTrackerData {
  std::uint32_t heartbeat = 0;
  TrackerOperationMode operation_mode = TrackerOperationMode::Idle;
  float el = 0.0f;
  float az = 0.0f;
  float adm_distance = 0.0f;
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  std::uint16_t psd_intensity = 0;
  std::int16_t psd_x = 0;
  std::int16_t psd_y = 0;
  float laser_distance = 0.0f;
  float level_x = 0.0f;
  float laser_tube_intensity = 0.0f;
  float adm_temperature1 = 0.0f;
  float adm_temperature2 = 0.0f;
  float adm_laser_intensity = 0.0f;
  float laser_tube_temperature = 0.0f;
  // A compensation that has not run leaves the sample marked unusable.
  bool distance_not_valid = true;
  bool not_tracking = true;
  bool optical_reference_active = true;
  bool warmed_up = false;
  float body_temperature = 0.0f;
};

struct CompensatedTtlData {
  std::uint32_t heartbeat = 0;
  std::uint32_t trigger_counter = 0;
  std::int16_t psd_x = 0;
  std::int16_t psd_y = 0;
  std::uint16_t psd_intensity = 0;
  float el = 0.0f;
  float az = 0.0f;
  float adm_distance = 0.0f;
  float laser_distance = 0.0f;  // not dumped
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  // Not dumped. The point of this block cannot be stood behind (a block without its distance, or
  // one that could not be converted); the tracker block keeps its own flags.
  bool point_not_valid = false;
};

// Compensated six-DoF sensor block (KORA and WKORA).
struct CompensatedKoraData {
  float az = 0.0f;
  float el = 0.0f;
  float level_x = 0.0f;
  float level_y = 0.0f;
  float gyro_x = 0.0f;
  float gyro_y = 0.0f;
  float gyro_z = 0.0f;
  float pitch = 0.0f;
  float roll = 0.0f;
  float yaw = 0.0f;
  TrackerOpMode operation_mode = TrackerOpMode::Idle;
  bool level_x_out_of_range = false;
  bool level_y_out_of_range = false;
  bool el_out_of_range = false;
  std::int16_t psd_x = 0;
  std::int16_t psd_y = 0;
  std::uint16_t psd_intensity = 0;
  float orientation[9] = {};
  std::uint8_t pic_status = 0;
  std::uint8_t message_counter = 0;
};

// Probe pose block (Lumo2), written whole by the probe pose processing; not dumped.
struct CompensatedProbeData {
  float levels[3] = {};  // degrees
  float corrected_pitch = 0.0f;
  float corrected_yaw = 0.0f;
  float signal = 0.0f;
  bool valid = false;      // signal above 400 and a pose
  float angles[3] = {};    // degrees, about x, y and z
  float rotation[9] = {};  // probe frame to tracker frame, row by row
  float position[3] = {};  // the probe's reference point, tracker frame
  std::uint8_t status = 0;
};

struct CompensatedData {
  AccessoryKind accessory = AccessoryKind::Tracker;
  bool ttl_available = false;
  CompensatedTrackerData tracker;
  CompensatedTtlData ttl;
  CompensatedKoraData kora;
  CompensatedProbeData probe;
  WeatherStationData weather;
};

// Block writers: the block's columns separated by tabs, without a leading or trailing tab.
void WriteCompensatedTrackerData(std::ostream& os, const CompensatedTrackerData& data);
// Writes the three range flags as false/true and leaves the stream's flags as it found them.
void WriteCompensatedKoraData(std::ostream& os, const CompensatedKoraData& data);

// One compensated-data dump line (48 columns), without the line end.
std::ostream& operator<<(std::ostream& os, const CompensatedData& data);

// Column-header line of the compensated-data dump file (48 columns), without the line end.
std::string GetCompensatedDataHeader();

}  // namespace tovik::lt
