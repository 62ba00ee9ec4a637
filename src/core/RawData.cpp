// Dump line, header and name tables of the raw legacy sample.
#include "core/RawData.h"

#include <charconv>
#include <cstring>
#include <iterator>

namespace tovik::lt {

namespace {

// The names are indexed by the enum's value, so their order must follow TrackerOperationMode's
// values from 0 to 10; a new mode needs its name appended here in the same place.
constexpr const char* kOperationModeNames[] = {
    "TrackerOperationMode_Idle",          "TrackerOperationMode_Position",
    "TrackerOperationMode_Track",         "TrackerOperationMode_TrackIdle",
    "TrackerOperationMode_TachTune",      "TrackerOperationMode_IndexSearch",
    "TrackerOperationMode_ServoFirstUse", "TrackerOperationMode_Search",
    "TrackerOperationMode_AdmSearch",     "TrackerOperationMode_CameraSearch",
    "TrackerOperationMode_Preload"};

// Indexed by AccessoryKind's value, so the order must follow the enum's values from 0 to 5.
constexpr const char* kAccessoryNames[] = {"Tracker", "Lumo", "Lumo2", "KORA", "Nerit3D", "WKORA"};

// 8-bit values are numbers in the dump; streamed as characters, a byte 9 or 10 would break the
// line.
unsigned Wide(std::uint8_t value) { return value; }

}  // namespace

const char* TrackerOperationModeName(TrackerOperationMode mode) {
  const auto index = static_cast<std::size_t>(mode);
  // A received value past the table, such as mode 11, gives empty text instead of a read beyond
  // the array. Because the source is an unsigned 8-bit enum, the index cannot be negative.
  return index < std::size(kOperationModeNames) ? kOperationModeNames[index] : "";
}

const char* AccessoryKindName(AccessoryKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < std::size(kAccessoryNames) ? kAccessoryNames[index] : "";
}

// The columns are written in the order of the first block of GetRawDataHeader. system_status goes
// through Wide because the other fields are already wider than a byte.
void WriteRawTrackerData(std::ostream& os, const RawTrackerData& d) {
  os << d.heartbeat << '\t' << TrackerOperationModeName(d.operation_mode) << '\t' << d.el_angle
     << '\t' << d.az_angle << '\t' << d.psd_intensity << '\t' << d.psd_x << '\t' << d.psd_y << '\t'
     << d.laser_distance << '\t' << d.adm_thermal_rate << '\t' << d.level_x << '\t'
     << d.laser_tube_intensity << '\t' << d.adm_temperature1 << '\t' << d.adm_temperature2 << '\t'
     << d.adm_intensity << '\t' << d.laser_tube_temperature << '\t' << d.adm_distance << '\t'
     << Wide(d.system_status) << '\t' << d.optical_temperature1 << '\t' << d.optical_temperature2
     << '\t' << d.optical_reference_switch << '\t' << d.adm_frequency;
}

// The two byte columns come as separate arguments because only the wireless block has them. A KORA
// caller passes 0 for both.
void WriteRawKoraData(std::ostream& os, const RawKoraData& d, std::uint8_t pic_status,
                      std::uint8_t message_counter) {
  os << d.el_angle << '\t' << d.az_angle << '\t' << d.psd_intensity << '\t' << d.psd_x << '\t'
     << d.psd_y << '\t' << d.level1 << '\t' << d.level2 << '\t' << d.gyro_x << '\t' << d.gyro_y
     << '\t' << d.gyro_z << '\t' << d.gyro_temperature << '\t' << d.status << '\t'
     << Wide(d.ttl_counter) << '\t' << Wide(pic_status) << '\t' << Wide(message_counter);
}

void WriteDiagnosticData(std::ostream& os, const DiagnosticData& d) {
  os << Wide(d.el_r1_sine) << '\t' << Wide(d.el_r1_cos) << '\t' << Wide(d.el_r2_sine) << '\t'
     << Wide(d.el_r2_cos) << '\t' << Wide(d.az_r1_sine) << '\t' << Wide(d.az_r1_cos) << '\t'
     << Wide(d.az_r2_sine) << '\t' << Wide(d.az_r2_cos) << '\t' << d.az_diff << '\t' << d.el_diff
     << '\t' << d.az_speed << '\t' << d.el_speed << '\t' << d.camera_centroid_y << '\t'
     << d.camera_centroid_x << '\t' << d.camera_intensity;
}

// The ttl_available and diagnostic_available flags use the stream's bool format, which is 1 or 0
// unless boolalpha is set. This matches the Flag output of FormatRawDataLine.
std::ostream& operator<<(std::ostream& os, const RawData& data) {
  WriteRawTrackerData(os, data.tracker);
  const RawTtlData& t = data.ttl;
  os << '\t' << data.ttl_available << '\t' << t.heartbeat << '\t' << t.el_angle << '\t'
     << t.az_angle << '\t' << t.psd_intensity << '\t' << t.psd_x << '\t' << t.psd_y << '\t'
     << t.adm_distance << '\t' << t.trigger_counter << '\t' << AccessoryKindName(data.accessory)
     << '\t';
  // The columns show the block the sample actually carries, so a KORA sample keeps its values.
  if (data.accessory == AccessoryKind::KORA) {
    WriteRawKoraData(os, data.kora, 0, 0);
  } else {
    // Every accessory other than KORA, including Tracker and unnamed values, prints the wireless
    // block. That block is passed as its KORA base, with its own two extra bytes.
    WriteRawKoraData(os, data.wkora, data.wkora.pic_status, data.wkora.message_counter);
  }
  os << '\t' << data.diagnostic_available << '\t';
  WriteDiagnosticData(os, data.diagnostic);
  return os;
}

namespace {

// The pieces of a dump line, each the text a stream in fixed notation with 8 decimals gives. A
// float goes through double as it does in the stream, and a correctly rounded fixed conversion
// gives the same digits as the stream's.
class LineWriter {
 public:
  // The writer never checks bounds. The caller's buffer must have room for everything the chained
  // calls append.
  explicit LineWriter(char* out) : at_(out) {}
  char* End() const { return at_; }

  LineWriter& Tab() {
    *at_++ = '\t';
    return *this;
  }
  LineWriter& Text(const char* text) {
    const std::size_t length = std::strlen(text);
    std::memcpy(at_, text, length);
    at_ += length;
    return *this;
  }
  template <typename Integer>
  LineWriter& Int(Integer value) {
    // Twenty characters hold any 64-bit integer, for example "-9223372036854775808". to_chars
    // writes no terminator, and ptr points just past the last digit.
    at_ = std::to_chars(at_, at_ + kIntegerMax, value).ptr;
    return *this;
  }
  LineWriter& Float(float value) {
    // Precision 8 in fixed notation gives, for example, 1.5f as "1.50000000". The widest output is
    // the largest float: a sign, 39 integer digits, the point and 8 decimals, which makes 49
    // characters.
    at_ = std::to_chars(at_, at_ + kFloatMax, static_cast<double>(value), std::chars_format::fixed,
                        8)
              .ptr;
    return *this;
  }
  // A bool streams as '1' or '0' by default, so the character is written directly.
  LineWriter& Flag(bool value) {
    *at_++ = value ? '1' : '0';
    return *this;
  }

 private:
  static constexpr std::size_t kIntegerMax = 20;
  static constexpr std::size_t kFloatMax = 49;
  char* at_;
};

// The column order is the same as WriteRawKoraData's, so the two paths give identical text.
void FormatKora(LineWriter& w, const RawKoraData& d, std::uint8_t pic_status,
                std::uint8_t message_counter) {
  w.Int(d.el_angle).Tab().Int(d.az_angle).Tab().Int(d.psd_intensity).Tab().Int(d.psd_x).Tab();
  w.Int(d.psd_y).Tab().Int(d.level1).Tab().Int(d.level2).Tab().Int(d.gyro_x).Tab();
  w.Int(d.gyro_y).Tab().Int(d.gyro_z).Tab().Int(d.gyro_temperature).Tab().Int(d.status).Tab();
  w.Int(Wide(d.ttl_counter)).Tab().Int(Wide(pic_status)).Tab().Int(Wide(message_counter));
}

}  // namespace

// No terminating NUL is written. The line is the characters from out up to the returned pointer.
char* FormatRawDataLine(const RawData& data, char* out) {
  LineWriter w(out);
  const RawTrackerData& d = data.tracker;
  w.Int(d.heartbeat).Tab().Text(TrackerOperationModeName(d.operation_mode)).Tab();
  w.Float(d.el_angle).Tab().Float(d.az_angle).Tab().Int(d.psd_intensity).Tab();
  w.Int(d.psd_x).Tab().Int(d.psd_y).Tab().Float(d.laser_distance).Tab();
  w.Int(d.adm_thermal_rate).Tab().Int(d.level_x).Tab().Int(d.laser_tube_intensity).Tab();
  w.Int(d.adm_temperature1).Tab().Int(d.adm_temperature2).Tab().Int(d.adm_intensity).Tab();
  w.Int(d.laser_tube_temperature).Tab().Float(d.adm_distance).Tab();
  w.Int(Wide(d.system_status)).Tab().Float(d.optical_temperature1).Tab();
  w.Float(d.optical_temperature2).Tab().Int(d.optical_reference_switch).Tab();
  w.Int(d.adm_frequency);
  const RawTtlData& t = data.ttl;
  w.Tab().Flag(data.ttl_available).Tab().Int(t.heartbeat).Tab().Float(t.el_angle).Tab();
  w.Float(t.az_angle).Tab().Int(t.psd_intensity).Tab().Int(t.psd_x).Tab().Int(t.psd_y).Tab();
  w.Float(t.adm_distance).Tab().Int(t.trigger_counter).Tab();
  w.Text(AccessoryKindName(data.accessory)).Tab();
  // The block is chosen as in operator<<, so both outputs show the same columns for the same
  // sample.
  if (data.accessory == AccessoryKind::KORA) {
    FormatKora(w, data.kora, 0, 0);
  } else {
    FormatKora(w, data.wkora, data.wkora.pic_status, data.wkora.message_counter);
  }
  w.Tab().Flag(data.diagnostic_available).Tab();
  const DiagnosticData& g = data.diagnostic;
  w.Int(Wide(g.el_r1_sine)).Tab().Int(Wide(g.el_r1_cos)).Tab().Int(Wide(g.el_r2_sine)).Tab();
  w.Int(Wide(g.el_r2_cos)).Tab().Int(Wide(g.az_r1_sine)).Tab().Int(Wide(g.az_r1_cos)).Tab();
  w.Int(Wide(g.az_r2_sine)).Tab().Int(Wide(g.az_r2_cos)).Tab().Float(g.az_diff).Tab();
  w.Float(g.el_diff).Tab().Float(g.az_speed).Tab().Float(g.el_speed).Tab();
  w.Float(g.camera_centroid_y).Tab().Float(g.camera_centroid_x).Tab().Float(g.camera_intensity);
  // The newline goes after the last diagnostic column, the only place it appears, so the line has
  // no trailing tab.
  char* end = w.End();
  *end++ = '\n';
  return end;
}

// The first piece is a std::string so that the following + operators join string literals onto it.
// The column count must stay equal to what operator<< and FormatRawDataLine write, or the dump's
// columns will shift under the wrong headings.
std::string GetRawDataHeader() {
  return std::string(
             "RT Heartbeat\tOperation mode\tRT EL angle\tRT AZ angle\tRT Tracker PSD intensity\t"
             "RT Tracker PSD-X\tRT Tracker PSD-Y\tLaser Distance\tADM thermal rate\tLevel X\t"
             "Laser Tube Intensity\tADM Temperature 1\tADM Temperature 2\tADM Intensity\t"
             "Laser Tube Temperature\tRT ADM Distance\tSys status\tOptical temperature sensor 1\t"
             "optical temperature sensor 2\toptical reference switch on\tADM frequency") +
         "\t" + "Is TTL Available\t" +
         "TTL Heartbeat\tTTL EL angle\tTTL AZ angle\tTTL Tracker PSD intensity\tTTL Tracker "
         "PSD-X\tTTL Tracker PSD-Y\tTTL ADM Distance\tTrigger Counter" +
         "\t" + "Accessory\t" +
         "KORA EL angle\tKORA AZ angle\tKORA PSD intensity\tKORAPSD-X\tKORA PSD-Y\tKORA Level "
         "1\tKORA Level 2\tGyro X\tGyro Y\tGyro Z\tGyro Temperature\tKORA Status\tKORA TTL "
         "Counter\tPIC status\tMessage counter" +
         "\t" + "Is Diagnostic Data Available\t" +
         "EL R1 sine\tEL R1 cos\tEL R2 sine\tEL R2 cos\tAZ R1 sine\tAZ R1 cos\tAZ R2 sine\tAZ R2 "
         "cos\tAZ diff\tEL diff\tAZ speed\tEL speed\tSeekcam Centroid Y\tSeekcam Centroid "
         "X\tSeekcam Intensity";
}

// The block's positional fields are mapped to their meanings: floats to yaw and pitch, words to
// levels, array_a[1..3] to gyro and array_a[4..6] to accelerometer. array_a[0] is read back as
// unsigned, so a stored -1 reads as signal 65535.
ProbeReadings ReadProbeBlock(const RawProbeData& block) {
  ProbeReadings r;
  r.raw_yaw = block.floats[0];
  r.raw_pitch = block.floats[1];
  for (int i = 0; i < 3; ++i) {
    r.levels[i] = block.words[i];
    r.gyro[i] = block.array_a[1 + i];
    r.accelerometer[i] = block.array_a[4 + i];
  }
  r.status = block.pair[0];
  r.signal = block.ArrayA0();
  return r;
}

// This is the reverse of ReadProbeBlock. value32, bytes, word0, pair[1], array_a[7..13], array_b
// and last_word keep whatever the block already held.
void WriteProbeBlock(const ProbeReadings& readings, RawProbeData& block) {
  block.floats[0] = readings.raw_yaw;
  block.floats[1] = readings.raw_pitch;
  for (int i = 0; i < 3; ++i) {
    block.words[i] = readings.levels[i];
    block.array_a[1 + i] = readings.gyro[i];
    block.array_a[4 + i] = readings.accelerometer[i];
  }
  block.pair[0] = readings.status;
  // The signal goes into the signed slot that ArrayA0 reads back as unsigned.
  block.array_a[0] = static_cast<std::int16_t>(readings.signal);
}

}  // namespace tovik::lt
