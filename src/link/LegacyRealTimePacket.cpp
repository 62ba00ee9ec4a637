// Decoders of the legacy tracker's class-0x9A packets, by method layout.
#include "link/LegacyRealTimePacket.h"

#include <cstdlib>

namespace tovik::lt {

namespace {

constexpr std::size_t kChecksumLength = 2;
// These are the field bytes of the blocks that SampleBodyLength adds up for the methods built from
// blocks.
constexpr std::size_t kTtlBlockLength = 26;
constexpr std::size_t kKoraBlockLength = 35;
constexpr std::size_t kWKoraBlockLength = 37;
constexpr std::size_t kProbeBlockLength = 50;
constexpr std::size_t kDiagnosticBlockLength = 36;
constexpr std::size_t kFullTrackerBlockLength = 60;
constexpr std::size_t kShortTrackerBlockLength = 44;
// Bodies with the checksum of the methods with their own layouts.
constexpr std::size_t kProbeBodyLength = 158;
// These fixed lengths hold whatever the model number and sub byte are.
constexpr std::size_t kProbeTtlBodyLength = 178;
constexpr std::size_t kKoraBodyLength = 111;
constexpr std::size_t kKoraTtlBodyLength = 137;

// Reads fields in layout order from body offset 4; the count is the next field's body offset.
struct Cursor {
  // Starting the count at 4 keeps it equal to the body offset of the next unread byte, so after
  // the last field it is the checksum's offset.
  explicit Cursor(const std::vector<std::uint8_t>& body)
      : position(body.data() + LegacyPacket::kFieldsOffset),
        count(static_cast<std::uint32_t>(LegacyPacket::kFieldsOffset)) {}

  template <typename... Outputs>
  void Read(Outputs&... outputs) {
    DeserializeFields(position, count, outputs...);
  }
  // Passes over bytes that are not stored, keeping the count in step with the position.
  void Skip(std::uint32_t bytes) {
    position += bytes;
    count += bytes;
  }

  const std::uint8_t* position;
  std::uint32_t count;
};

// An unknown accessory byte gives 0: the body is then expected without an accessory block, and
// ReadAccessoryBlock reads none.
std::size_t AccessoryBlockLength(std::uint8_t accessory) {
  switch (static_cast<AccessoryKind>(accessory)) {
    case AccessoryKind::Lumo2: return kProbeBlockLength;
    case AccessoryKind::KORA: return kKoraBlockLength;
    case AccessoryKind::WKORA: return kWKoraBlockLength;
    default: return 0;
  }
}

void ReadTrackerBlock(Cursor& c, RawTrackerData& t, std::size_t length) {
  // Length 0 (an unknown model) reads nothing; 44 stops after system_status, and 60 adds the last
  // four fields.
  if (length == 0) return;
  c.Read(t.heartbeat, t.operation_mode, t.el_angle, t.az_angle, t.psd_intensity, t.psd_x);
  // The two bytes between psd_x and psd_y are not stored.
  c.Skip(2);
  c.Read(t.psd_y, t.laser_distance, t.adm_thermal_rate, t.level_x, t.laser_tube_intensity,
         t.adm_temperature1, t.adm_temperature2, t.adm_intensity, t.laser_tube_temperature,
         t.adm_distance, t.system_status);
  if (length == kFullTrackerBlockLength) {
    c.Read(t.optical_temperature1, t.optical_temperature2, t.optical_reference_switch,
           t.adm_frequency);
  }
}

void ReadTtlBlock(Cursor& c, RawTtlData& t) {
  c.Read(t.heartbeat, t.trigger_counter, t.psd_x, t.psd_y, t.psd_intensity, t.el_angle, t.az_angle,
         t.adm_distance);
}

void ReadKoraBlock(Cursor& c, RawKoraData& k) {
  c.Read(k.el_angle, k.az_angle, k.level1, k.level2, k.gyro_x, k.gyro_y, k.gyro_z,
         k.gyro_temperature, k.psd_x, k.psd_y, k.psd_intensity, k.status, k.ttl_counter);
}

void ReadProbeBlock(Cursor& c, RawProbeData& p) {
  c.Read(p.value32, p.bytes[0], p.bytes[1], p.bytes[2], p.bytes[3], p.floats[0], p.floats[1],
         p.word0, p.words[0], p.words[1], p.words[2], p.pair[0], p.pair[1]);
  // The array arrives out of index order: 0 to 3, then 7 to 10, then last_word, then 4 to 6.
  c.Read(p.array_a[0], p.array_a[1], p.array_a[2], p.array_a[3]);
  c.Read(p.array_a[7], p.array_a[8], p.array_a[9], p.array_a[10]);
  c.Read(p.last_word);
  c.Read(p.array_a[4], p.array_a[5], p.array_a[6]);
}

void ReadDiagnosticBlock(Cursor& c, DiagnosticData& d) {
  c.Read(d.el_r1_sine, d.el_r1_cos, d.el_r2_sine, d.el_r2_cos, d.az_r1_sine, d.az_r1_cos,
         d.az_r2_sine, d.az_r2_cos, d.az_speed, d.el_speed, d.az_diff, d.el_diff,
         d.camera_centroid_y, d.camera_centroid_x, d.camera_intensity);
}

template <std::size_t N>
void ReadArray(Cursor& c, std::int16_t (&values)[N]) {
  for (auto& value : values) c.Read(value);
}

// The firmware sends some intensities signed and some PSD X values mirrored; the stored values
// are the magnitude and the negation of the 16-bit signed value (-32768 stays -32768).
std::uint16_t Magnitude(std::int16_t value) {
  // The value goes through int, so -32768 becomes 32768 and fits the unsigned result; -5 gives 5.
  return static_cast<std::uint16_t>(std::abs(static_cast<int>(value)));
}
std::int16_t Negation(std::int16_t value) {
  // The value is negated in int and wrapped through 16 bits: 100 gives -100, and -32768 gives
  // 32768, which wraps back to -32768.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(-static_cast<int>(value)));
}

// Fields 4 to 43 of the probe layouts (methods 60 and 66): the tracker's values.
void ReadProbeLayoutHead(Cursor& c, RawData& s, std::int16_t& psd_intensity_raw) {
  RawTrackerData& t = s.tracker;
  // The intensity is read as signed into the caller's variable, so each layout chooses how to
  // store it.
  c.Read(t.heartbeat, t.el_angle, t.az_angle, t.laser_distance, t.adm_thermal_rate, t.level_x,
         psd_intensity_raw, t.psd_x, t.psd_y, t.laser_tube_intensity, t.adm_temperature1,
         t.adm_temperature2, t.adm_intensity, t.laser_tube_temperature, t.adm_distance);
  RawProbeData& p = s.probe;
  c.Read(p.value32, p.bytes[0], p.bytes[1], p.bytes[2], p.bytes[3], p.floats[0], p.floats[1]);
  // The eight bytes after floats[1] and the two after word0 are not stored.
  c.Skip(8);
  c.Read(p.word0);
  c.Skip(2);
  c.Read(p.pair[0], p.pair[1], t.operation_mode, t.system_status);
}

void ReadProbeArrays(Cursor& c, RawProbeData& p) {
  ReadArray(c, p.array_a);
  c.Read(p.last_word);
  ReadArray(c, p.array_b);
  c.Read(p.words[0], p.words[1], p.words[2]);
}

void ReadProbeSample(Cursor& c, RawData& s) {
  std::int16_t psd_intensity = 0;
  ReadProbeLayoutHead(c, s, psd_intensity);
  // Method 60 keeps the raw bits: -1 is stored as 65535, where method 66 stores its magnitude, 1.
  s.tracker.psd_intensity = static_cast<std::uint16_t>(psd_intensity);
  RawTrackerData& t = s.tracker;
  c.Read(t.optical_temperature1, t.optical_temperature2, t.optical_reference_switch,
         t.adm_frequency);
  ReadProbeArrays(c, s.probe);
  s.accessory = AccessoryKind::Lumo2;
}

void ReadProbeTtlSample(Cursor& c, RawData& s) {
  std::int16_t psd_intensity = 0;
  ReadProbeLayoutHead(c, s, psd_intensity);
  RawTrackerData& t = s.tracker;
  RawTtlData& ttl = s.ttl;
  t.psd_intensity = Magnitude(psd_intensity);
  t.psd_x = Negation(t.psd_x);
  // The TTL copies are taken after the correction above, so they carry the magnitude and the
  // negated X.
  ttl.psd_intensity = t.psd_intensity;
  ttl.psd_x = t.psd_x;
  ttl.psd_y = t.psd_y;
  ReadProbeArrays(c, s.probe);
  // In this layout the TTL values follow the probe arrays, then come four unstored bytes and the
  // tracker's last four fields.
  c.Read(ttl.heartbeat, ttl.laser_distance, ttl.el_angle, ttl.az_angle);
  ttl.has_laser_distance = true;
  c.Skip(4);
  c.Read(t.optical_temperature1, t.optical_temperature2, t.optical_reference_switch,
         t.adm_frequency);
  s.accessory = AccessoryKind::Lumo2;
  s.ttl_available = true;
}

void ReadKoraSample(Cursor& c, RawData& s, bool with_ttl) {
  // Both KORA layouts carry the full 60-byte tracker block, whatever the model.
  ReadTrackerBlock(c, s.tracker, kFullTrackerBlockLength);
  RawKoraData& k = s.kora;
  c.Read(k.el_angle, k.az_angle, k.level1, k.level2, k.gyro_x, k.gyro_y, k.gyro_z,
         k.gyro_temperature);
  // The ten bytes after the gyro temperature are not stored.
  c.Skip(10);
  c.Read(k.psd_x, k.psd_y, k.psd_intensity, k.status, k.ttl_counter);
  s.accessory = AccessoryKind::KORA;
  // Method 167 ends here; method 164 goes on with the TTL values.
  if (!with_ttl) return;
  RawTtlData& ttl = s.ttl;
  c.Read(ttl.heartbeat, ttl.laser_distance, ttl.el_angle, ttl.az_angle);
  ttl.has_laser_distance = true;
  c.Skip(4);
  std::int16_t psd_intensity = 0;
  // The TTL intensity and X get the same correction as in the probe TTL layout: magnitude and
  // negation.
  c.Read(psd_intensity, ttl.psd_x, ttl.psd_y);
  ttl.psd_intensity = Magnitude(psd_intensity);
  ttl.psd_x = Negation(ttl.psd_x);
  // No ADM distance is read for the TTL here, so it takes the tracker block's value.
  ttl.adm_distance = s.tracker.adm_distance;
  s.ttl_available = true;
}

void ReadAccessoryBlock(Cursor& c, RawData& s, std::uint8_t accessory) {
  // Marks which accessory the sample holds; an unknown accessory byte reads nothing and leaves
  // accessory unchanged.
  switch (static_cast<AccessoryKind>(accessory)) {
    case AccessoryKind::Lumo2:
      ReadProbeBlock(c, s.probe);
      s.accessory = AccessoryKind::Lumo2;
      break;
    case AccessoryKind::KORA:
      ReadKoraBlock(c, s.kora);
      s.accessory = AccessoryKind::KORA;
      break;
    case AccessoryKind::WKORA:
      ReadKoraBlock(c, s.wkora);
      // A WKORA block is the KORA block followed by these two fields, 37 bytes against 35.
      c.Read(s.wkora.pic_status, s.wkora.message_counter);
      s.accessory = AccessoryKind::WKORA;
      break;
    default: break;
  }
}

}  // namespace

std::size_t TrackerBlockLength(std::uint16_t model_number, std::uint8_t sub_byte) {
  if (model_number == 60 || model_number == 70) return kFullTrackerBlockLength;
  // Model 40 with sub byte 0 gives 44; with sub byte 1 it gives 60.
  if (model_number == 40) return sub_byte == 0 ? kShortTrackerBlockLength : kFullTrackerBlockLength;
  return 0;
}

std::size_t SampleBodyLength(std::uint8_t method, std::uint16_t model_number, std::uint8_t sub_byte,
                             std::uint8_t accessory) {
  // Method 59, model 60, accessory KORA: 4 + 60 + 35 + 26 + 2 = 127 bytes. Method 54 with an
  // unknown model expects 6 bytes and reads no tracker field.
  const std::size_t head = LegacyPacket::kFieldsOffset + TrackerBlockLength(model_number, sub_byte);
  switch (static_cast<LegacyRealTimeMethod>(method)) {
    case LegacyRealTimeMethod::Tracker: return head + kChecksumLength;
    case LegacyRealTimeMethod::TrackerAccessory:
      return head + AccessoryBlockLength(accessory) + kChecksumLength;
    case LegacyRealTimeMethod::TrackerAccessoryTtl:
      return head + AccessoryBlockLength(accessory) + kTtlBlockLength + kChecksumLength;
    case LegacyRealTimeMethod::TrackerTtl: return head + kTtlBlockLength + kChecksumLength;
    case LegacyRealTimeMethod::TrackerDiagnostic:
      return head + kDiagnosticBlockLength + kChecksumLength;
    // The probe and KORA methods have fixed lengths that ignore the model, sub byte and accessory.
    case LegacyRealTimeMethod::Probe: return kProbeBodyLength;
    case LegacyRealTimeMethod::ProbeTtl: return kProbeTtlBodyLength;
    case LegacyRealTimeMethod::KoraTtl: return kKoraTtlBodyLength;
    case LegacyRealTimeMethod::Kora: return kKoraBodyLength;
    default: return 0;
  }
}

LegacyPacketKind DecodeSixDTrackerPacket(const CrcTable& crc_table,
                                         const std::vector<std::uint8_t>& body,
                                         std::uint16_t model_number, RawData& sample,
                                         WeatherStationData& weather, std::uint32_t& reply_value) {
  // The header takes four bytes; a body of another class is not decoded here.
  if (body.size() < LegacyPacket::kFieldsOffset ||
      body[LegacyPacket::kClassOffset] != LegacyPacket::kClassSixDTracker) {
    return LegacyPacketKind::Ignored;
  }
  const std::uint8_t sub_byte = body[LegacyPacket::kSubByteOffset];
  const std::uint8_t method = body[LegacyPacket::kMethodOffset];
  // The fourth header byte names the accessory for methods 57 and 59.
  const std::uint8_t accessory = body[LegacyPacket::kFourthByteOffset];
  Cursor cursor(body);

  switch (static_cast<LegacyRealTimeMethod>(method)) {
    case LegacyRealTimeMethod::Weather: {
      // Model 40 sends one spare value less.
      const bool has_spare4 = model_number != 40;
      // The check allows seven values in 28 field bytes, or six values in 24.
      if (body.size() < LegacyPacket::kFieldsOffset + (has_spare4 ? 28U : 24U)) {
        return LegacyPacketKind::TooShort;
      }
      // Reads into a copy and stores the values whole; a model-40 packet keeps the previous
      // spare4.
      WeatherStationData values = weather;
      cursor.Read(values.pressure, values.temperature, values.humidity, values.spare1,
                  values.spare2, values.spare3);
      if (has_spare4) cursor.Read(values.spare4);
      weather = values;
      return LegacyPacketKind::Weather;
    }
    case LegacyRealTimeMethod::AccessoryReply:
    case LegacyRealTimeMethod::DeviceModelReply:
      // Both replies are one 32-bit value at offset 4, told apart by their method.
      if (body.size() < LegacyPacket::kFieldsOffset + 4) return LegacyPacketKind::TooShort;
      cursor.Read(reply_value);
      return method == static_cast<std::uint8_t>(LegacyRealTimeMethod::AccessoryReply)
                 ? LegacyPacketKind::AccessoryReply
                 : LegacyPacketKind::DeviceModelReply;
    default: break;
  }

  // Only a method with no sample layout gives 0 here, so unknown methods are ignored rather than
  // reported as too short.
  const std::size_t length = SampleBodyLength(method, model_number, sub_byte, accessory);
  if (length == 0) return LegacyPacketKind::Ignored;
  // The CRC spans offset 4 up to the body's last two bytes, while the transmitted value is read
  // right behind the last field; these are the same two bytes only when the body ends right behind
  // them.
  if (body.size() < length) return LegacyPacketKind::TooShort;

  // Decoding into a local means `sample` is written only once the checksum matches.
  RawData decoded;
  const std::size_t tracker_length = TrackerBlockLength(model_number, sub_byte);
  switch (static_cast<LegacyRealTimeMethod>(method)) {
    case LegacyRealTimeMethod::Tracker:
      ReadTrackerBlock(cursor, decoded.tracker, tracker_length);
      break;
    case LegacyRealTimeMethod::TrackerAccessory:
      ReadTrackerBlock(cursor, decoded.tracker, tracker_length);
      ReadAccessoryBlock(cursor, decoded, accessory);
      break;
    case LegacyRealTimeMethod::TrackerAccessoryTtl:
      ReadTrackerBlock(cursor, decoded.tracker, tracker_length);
      ReadAccessoryBlock(cursor, decoded, accessory);
      ReadTtlBlock(cursor, decoded.ttl);
      // Methods 59 and 111 read a TTL block and flag it here; the probe and KORA TTL readers flag
      // their own.
      decoded.ttl_available = true;
      break;
    case LegacyRealTimeMethod::TrackerTtl:
      ReadTrackerBlock(cursor, decoded.tracker, tracker_length);
      ReadTtlBlock(cursor, decoded.ttl);
      decoded.ttl_available = true;
      break;
    case LegacyRealTimeMethod::TrackerDiagnostic:
      ReadTrackerBlock(cursor, decoded.tracker, tracker_length);
      ReadDiagnosticBlock(cursor, decoded.diagnostic);
      decoded.diagnostic_available = true;
      break;
    case LegacyRealTimeMethod::Probe: ReadProbeSample(cursor, decoded); break;
    case LegacyRealTimeMethod::ProbeTtl: ReadProbeTtlSample(cursor, decoded); break;
    case LegacyRealTimeMethod::KoraTtl: ReadKoraSample(cursor, decoded, true); break;
    case LegacyRealTimeMethod::Kora: ReadKoraSample(cursor, decoded, false); break;
    default: return LegacyPacketKind::Ignored;
  }

  std::uint16_t transmitted = 0;
  // cursor.count is the offset behind the last field read, where the two checksum bytes sit,
  // little-endian.
  FromWireOrder(body.data() + cursor.count, transmitted);
  if (transmitted != ComputePacketChecksum(crc_table, body))
    return LegacyPacketKind::ChecksumFailed;
  // Each sample carries the weather values held at the time it was decoded.
  decoded.weather = weather;
  sample = decoded;
  return LegacyPacketKind::Sample;
}

}  // namespace tovik::lt
