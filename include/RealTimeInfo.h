// One compensated real-time sample of the tracker as the host sees it, and the operation modes.
#pragma once

#include <cstdint>

namespace tovik::lt {

// Operation mode of the tracker (or of the six-degree-of-freedom sensor) as the host sees it.
enum class TrackerOpMode : std::uint16_t {
  Idle = 0,       // motors idle
  Tracking = 1,   // following the reflector
  Position = 2,   // holding or moving to commanded angles
  TrackIdle = 3,  // track mode without a locked beam
  Searching = 4,  // searching for the reflector
  Internal = 5,   // any other firmware state
};

// One real-time sample. Angles in degrees, distances and coordinates in millimetres, temperature
// in degrees Celsius, level readings in arc-seconds. A default record is all zero (false); a link
// fills what it carries and leaves the rest zero. The field order and widths are part of the
// interface. The six-DoF block is meaningful only while is_six_dof_present is true, the probe
// block only while is_probe_present is true; at most one of them is filled.
// Thread: a plain value; observers receive it by constant reference.
struct RealTimeInfo {
  std::uint32_t time_stamp = 0;  // sample counter of the tracker; changes from sample to sample
  float az = 0.0f;
  float el = 0.0f;
  float distance = 0.0f;
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  bool is_measurement_valid = false;
  bool is_warmed_up = false;
  bool is_tracking = false;  // beam locked on the reflector
  TrackerOpMode op_mode = TrackerOpMode::Idle;
  float weather_extra = 0.0f;  // last value of the weather-station block
  float temperature = 0.0f;
  std::uint32_t battery_power = 0;  // battery and power word as the tracker sends it
  float level_x = 0.0f;
  float level_y = 0.0f;

  bool is_six_dof_present = false;
  // The sensor is followed by the tracker (its own state). Its pose may still be not ready: after
  // a set-up, a swap or a break in the tracking the pose is built only once the sensor's filters
  // are filled with fresh samples and have settled. Until then the sample carries the identity
  // rotation and zero angles, its x, y, z are the reflector's (not the reference point's), and
  // is_measurement_valid is false; the six-DoF measurements skip such samples. A sample with
  // is_six_dof_tracking and is_measurement_valid both true carries a ready pose.
  bool is_six_dof_tracking = false;
  float six_dof_pitch = 0.0f;
  float six_dof_roll = 0.0f;
  float six_dof_yaw = 0.0f;
  float six_dof_az = 0.0f;  // azimuth measured by the sensor
  float six_dof_el = 0.0f;  // elevation measured by the sensor
  TrackerOpMode six_dof_op_mode = TrackerOpMode::Idle;
  float six_dof_rotation[9] = {};  // 3x3 rotation matrix, row by row

  bool is_probe_present = false;
  bool is_probe_valid = false;
  float probe_pitch = 0.0f;
  float probe_roll = 0.0f;
  float probe_yaw = 0.0f;
  float probe_rotation[9] = {};  // 3x3 rotation matrix, row by row

  float laser_tube_intensity = 0.0f;
  float adm_laser_intensity = 0.0f;
};

}  // namespace tovik::lt
