// One legacy real-time sample as the tracker reported it, with its dump line and header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "core/WeatherStationData.h"

namespace tovik::lt {

// Operation mode of the legacy firmware (8-bit on the wire, 32-bit in SetOperationMode).
enum class TrackerOperationMode : std::uint8_t {
  Idle = 0,
  Position = 1,
  Track = 2,
  TrackIdle = 3,
  TachTune = 4,
  IndexSearch = 5,
  ServoFirstUse = 6,
  Search = 7,
  AdmSearch = 8,
  CameraSearch = 9,
  Preload = 10,
};

// The accessory whose block a sample carries. Values outside the table are kept as received.
enum class AccessoryKind : std::uint8_t {
  Tracker = 0,
  Lumo = 1,
  Lumo2 = 2,
  KORA = 3,
  Nerit3D = 4,
  WKORA = 5,
};

// Name of a value as the dump files print it; empty text for a value without a name.
const char* TrackerOperationModeName(TrackerOperationMode mode);
const char* AccessoryKindName(AccessoryKind kind);

struct RawTrackerData {
  std::uint32_t heartbeat = 0;
  TrackerOperationMode operation_mode = TrackerOperationMode::Idle;
  float el_angle = 0.0f;
  float az_angle = 0.0f;
  std::uint16_t psd_intensity = 0;
  std::int16_t psd_x = 0;
  std::int16_t psd_y = 0;
  float laser_distance = 0.0f;
  std::int16_t adm_thermal_rate = 0;
  std::int16_t level_x = 0;
  std::uint16_t laser_tube_intensity = 0;
  std::uint16_t adm_temperature1 = 0;
  std::uint16_t adm_temperature2 = 0;
  std::uint16_t adm_intensity = 0;
  std::uint16_t laser_tube_temperature = 0;
  float adm_distance = 0.0f;
  std::uint8_t system_status = 0;
  float optical_temperature1 = 0.0f;
  float optical_temperature2 = 0.0f;
  std::uint32_t optical_reference_switch = 0;
  std::uint32_t adm_frequency = 0;
};

// Readings latched by the TTL trigger input.
struct RawTtlData {
  std::uint32_t heartbeat = 0;
  std::uint32_t trigger_counter = 0;
  std::int16_t psd_x = 0;
  std::int16_t psd_y = 0;
  std::uint16_t psd_intensity = 0;
  float el_angle = 0.0f;
  float az_angle = 0.0f;
  float adm_distance = 0.0f;
  // Not dumped; the model-40 compensation uses it.
  float laser_distance = 0.0f;
  // Not dumped. Whether the packet carried laser_distance: only the sensor's and the probe's own
  // TTL layouts do; the TTL block after the tracker block has no interferometer distance.
  bool has_laser_distance = false;
};

// Six-degree-of-freedom sensor block of the KORA accessory.
struct RawKoraData {
  std::int32_t el_angle = 0;
  std::int32_t az_angle = 0;
  std::int16_t level1 = 0;
  std::int16_t level2 = 0;
  std::int32_t gyro_x = 0;
  std::int32_t gyro_y = 0;
  std::int32_t gyro_z = 0;
  std::uint16_t gyro_temperature = 0;
  std::int16_t psd_x = 0;
  std::int16_t psd_y = 0;
  std::uint16_t psd_intensity = 0;
  std::uint16_t status = 0;
  std::uint8_t ttl_counter = 0;
};

// The wireless sensor's block: the KORA block and two more bytes.
struct RawWKoraData : RawKoraData {
  std::uint8_t pic_status = 0;
  std::uint8_t message_counter = 0;
};

// Block of the Lumo2 probe. The probe pose processing gives the values their meaning; the
// 16-bit values are kept as the wire carried them (array_a[0] and word0 are unsigned there).
struct RawProbeData {
  std::uint32_t value32 = 0;
  std::uint8_t bytes[4] = {0, 0, 0, 0};
  float floats[2] = {0.0f, 0.0f};
  std::uint16_t word0 = 0;
  std::int16_t words[3] = {0, 0, 0};
  std::uint8_t pair[2] = {0, 0};
  std::int16_t array_a[14] = {};
  std::int16_t array_b[14] = {};
  std::int16_t last_word = 0;

  std::uint16_t ArrayA0() const { return static_cast<std::uint16_t>(array_a[0]); }
};

// The probe block's values by meaning, as the pose processing reads them and the simulated tracker
// writes them; only the first of the probe's inertial units travels on the legacy link.
struct ProbeReadings {
  float raw_yaw = 0.0f;  // degrees
  float raw_pitch = 0.0f;
  std::int16_t levels[3] = {0, 0, 0};
  std::uint8_t status = 0;
  std::uint16_t signal = 0;
  std::int16_t gyro[3] = {0, 0, 0};           // 1/131 degrees per second
  std::int16_t accelerometer[3] = {0, 0, 0};  // 2^-14 g
};
ProbeReadings ReadProbeBlock(const RawProbeData& block);
// Writes the readings' fields of the block and leaves the others as they were.
void WriteProbeBlock(const ProbeReadings& readings, RawProbeData& block);

// Encoder and camera diagnostics of method-179 samples.
struct DiagnosticData {
  std::uint8_t el_r1_sine = 0;
  std::uint8_t el_r1_cos = 0;
  std::uint8_t el_r2_sine = 0;
  std::uint8_t el_r2_cos = 0;
  std::uint8_t az_r1_sine = 0;
  std::uint8_t az_r1_cos = 0;
  std::uint8_t az_r2_sine = 0;
  std::uint8_t az_r2_cos = 0;
  float el_diff = 0.0f;
  float az_diff = 0.0f;
  float az_speed = 0.0f;
  float el_speed = 0.0f;
  float camera_centroid_y = 0.0f;
  float camera_centroid_x = 0.0f;
  float camera_intensity = 0.0f;
};

// One legacy real-time sample before compensation. A plain value, copied whole.
struct RawData {
  AccessoryKind accessory = AccessoryKind::Tracker;
  bool ttl_available = false;
  bool diagnostic_available = false;
  RawTrackerData tracker;
  RawTtlData ttl;
  RawKoraData kora;
  RawWKoraData wkora;
  RawProbeData probe;
  DiagnosticData diagnostic;
  WeatherStationData weather;
};

// Block writers: the columns of one block, separated by tabs, without a leading or trailing tab.
void WriteRawTrackerData(std::ostream& os, const RawTrackerData& data);
// The fifteen six-DoF columns; a KORA block has no PIC status or message counter, which then read
// 0.
void WriteRawKoraData(std::ostream& os, const RawKoraData& data, std::uint8_t pic_status,
                      std::uint8_t message_counter);
void WriteDiagnosticData(std::ostream& os, const DiagnosticData& data);

// One raw-data dump line (62 columns), without the line end. Uses the stream's number format;
// the dump writes it in fixed notation with 8 decimals.
std::ostream& operator<<(std::ostream& os, const RawData& data);

// Room FormatRawDataLine needs: 62 columns of at most 49 characters (a float of the largest
// magnitude in fixed notation), their tabs and the line end.
constexpr std::size_t kRawDataLineMax = 62 * 49 + 62;

// Writes one raw-data dump line and its line end ('\n') at `out`, which has room for
// kRawDataLineMax characters, and returns the end. The text is that of operator<< in fixed
// notation with 8 decimals, character for character; it is made without a stream, for the dump's
// writer thread, which formats every sample of the link.
char* FormatRawDataLine(const RawData& data, char* out);

// Column-header line of the raw-data dump file, without the line end.
std::string GetRawDataHeader();

}  // namespace tovik::lt
