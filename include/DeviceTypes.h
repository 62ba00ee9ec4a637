// Enumerations, value templates, records and callback types of the device interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ErrorType.h"
#include "RealTimeInfo.h"

namespace tovik::lt {

struct TaskResult;           // TaskResult.h
struct MeasurementResult;    // result of one measured point
struct MeasurementResult6D;  // result of one six-degree-of-freedom measurement

// Kinds of task the task engine runs, one at a time.
enum class TaskMode : std::uint16_t {
  Idle = 0,
  Connect = 1,
  VirtualLevel = 2,
  Home = 3,
  PointToCartesian = 4,
  PointToSpherical = 5,
  JogTo = 6,
  JogBy = 7,
  SpiralSearch = 8,
  KoraJogTo = 9,
  KoraJogBy = 10,
  DrelMeasurement = 11,
  FrontsightBacksightVerification = 12,
};

// Public model family, set at connection from the tracker's model code.
enum class DeviceModel : std::uint16_t {
  OldDevice = 0,
  VeyraPro = 1,
  VeyraPlus = 2,
  Zarn = 3,
  VeyraCore2 = 4,
};

// Model code the tracker reports; chooses the compensation, the camera and model commands.
enum class DeviceModelNumber : std::uint16_t {
  OldDevice = 1,
  MarlPlus = 10,
  Wexa = 20,
  WexaPlus = 30,
  Veyra = 40,
  Newest = 50,
  Marl2 = 60,
  Marl2Nano = 70,
  Zarn = 80,
  VeyraCore2 = 90,
  VeyraPlus2 = 100,
  Quell = 120,
};

// Reflector given to Home; indexes the birdbath positions of the parameter file.
enum class SmrSize : std::uint8_t {
  OnePointFiveInch = 0,  // 1.5-inch SMR
  HalfInch = 1,          // 0.5-inch SMR
  SevenEighthsInch = 2,  // 7/8-inch SMR
};

// Operation mode of the camera add-on.
enum class SeekcamOperationMode : std::uint8_t {
  VideoOnly = 0,
  SingleSmr = 1,
  MultiSmr = 2,
  ManualSelectSmr = 3,
  TrackCalibration = 4,
};

// Kind of target the camera looks for.
enum class SeekcamReflectorType : std::uint8_t {
  ReflectiveTarget = 0,
  NormalTarget = 1,
};

// Cartesian position; Vector3<float> is in the units of RealTimeInfo (millimetres).
template <typename T>
class Vector3 {
 public:
  T x{};
  T y{};
  T z{};
};

// Spherical coordinates: azimuth and elevation in degrees, distance in millimetres. The interface
// only uses N = 1.
template <typename T, int N>
struct PolarVector3 {
  T az{};
  T el{};
  T distance{};
};

// Orientation of the six-degree-of-freedom sensor in degrees. The interface only uses N = 1.
template <typename T, int N>
struct RotationAngles {
  T pitch{};
  T roll{};
  T yaw{};
};

// Length in characters of each text field of DeviceInformation, terminating zero included.
inline constexpr std::size_t kDeviceTextLength = 255;

// What GetDeviceInformation returns; zero-filled while no device is connected. Each text is
// zero-terminated: its last character is always zero.
struct DeviceInformation {
  char serial_number[kDeviceTextLength] = {};
  char firmware_version[kDeviceTextLength] = {};
  char camera_version[kDeviceTextLength] = {};  // empty when the model has no camera
  DeviceModel device_model = DeviceModel::OldDevice;
  // Connected accessory: 0 none, 1 six-DoF sensor, 2 probe, 3 wireless six-DoF sensor (legacy
  // link only; detected at connection and again when the accessory is swapped while connected).
  std::uint16_t accessory = 0;
};

// Weather-station values.
struct WeatherStationInfo {
  float temperature = 20.0f;  // degrees Celsius
  float pressure = 760.0f;
  float humidity = 50.0f;  // percent
};

// Result of the volumetric check: eight parameters, then four warning values.
struct DrelParameters {
  float t_offset = 0.0f;
  float z_offset = 0.0f;
  float tv_distance = 0.0f;
  float t_deviation = 0.0f;
  float z_deviation = 0.0f;
  float squareness = 0.0f;
  float slope_c = 0.0f;
  float slope_d = 0.0f;
  float warning_t_off = 0.0f;
  float warning_t_bd = 0.0f;
  float warning_t_sqr = 0.0f;
  float warning_t_dist = 0.0f;
};

// One front-sight/back-sight pair of a volumetric-check position; degrees and millimetres.
struct DrelMeasurement {
  float frontsight_az = 0.0f;
  float frontsight_el = 0.0f;
  float frontsight_distance = 0.0f;
  float backsight_az = 0.0f;
  float backsight_el = 0.0f;
  float backsight_distance = 0.0f;
};

// Callbacks of the host. The void* is the host's own pointer, handed back unchanged. An exception
// thrown by a callback is caught where the library calls it.
// Thread: TaskResultCallback on the task engine's worker after the task-result observers;
// RealTimeDataCallback on the legacy link's sampling thread, once per sample; the measurement
// callbacks on the running measurement's thread. Each must return promptly.
using TaskResultCallback = void (*)(const TaskResult&, void*);
using RealTimeDataCallback = void (*)(const RealTimeInfo&, void*);
using MeasurementResultCallback = void (*)(const MeasurementResult&, void*);
using MeasurementResult6DCallback = void (*)(const MeasurementResult6D&, void*);

}  // namespace tovik::lt
