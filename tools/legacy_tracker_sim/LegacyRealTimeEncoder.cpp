// Encoders of the legacy tracker's real-time packets, written apart from the link's decoders
// (own field writer, checksum and framing) so the two ends do not share a mistake.
#include "LegacyRealTimeEncoder.h"

#include "link/LegacyRealTimePacket.h"

namespace tovik::tools {

namespace {

using Bytes = std::vector<std::uint8_t>;

// First header byte of every sample, weather and value body built here. Only EncodeValueBody takes
// its class from the caller.
constexpr std::uint8_t kSixDTrackerClass = 0x9A;
// StampChecksum starts the CRC here, so the four header bytes are never covered by it.
constexpr std::size_t kFieldsOffset = 4;  // class, sub byte, method, fourth byte
// Frame puts four start markers before the body and four end markers after it, so a datagram is 8
// bytes longer than its body.
constexpr std::size_t kMarkerLength = 4;
constexpr std::uint8_t kStartMarker = 0x80;
constexpr std::uint8_t kEndMarker = 0x81;

// Forwards to the header's PutFields, which appends each value little-endian in its own width, in
// argument order.
template <typename... Values>
void SerializeFields(Bytes& out, const Values&... values) {
  PutFields(out, values...);
}

// Length of the tracker block: models 60 and 70 always send the full block, model 40 the short
// one under sub byte 0.
std::size_t TrackerBlockLength(std::uint16_t model_number, std::uint8_t sub_byte) {
  // PutTracker only distinguishes 0, 60 and any other length. For example, model 40 with sub byte
  // 0 gives 44 (the block without its last four fields), with sub byte 1 gives 60, and an unknown
  // model gives 0.
  if (model_number == 60 || model_number == 70) return 60;
  if (model_number == 40) return sub_byte == 0 ? 44 : 60;
  return 0;
}

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR), bit by bit.
std::uint16_t Crc16Xmodem(const std::uint8_t* data, std::size_t length) {
  // Each byte is XORed into the high byte, then shifted out bit by bit. Whenever the top bit is
  // set, the polynomial is XORed in. Worked example: the single byte 0x01 starts as 0x0100,
  // reaches 0x8000 after seven shifts, and the eighth shift gives 0x1021.
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (static_cast<std::uint16_t>(data[i]) << 8));
    for (int bit = 0; bit < 8; ++bit) {
      // The cast back to 16 bits drops the bit shifted out of the top.
      crc = (crc & 0x8000U) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021U)
                                 : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

void Zeros(Bytes& out, std::size_t n) { out.insert(out.end(), n, 0); }

void PutTracker(Bytes& out, const lt::RawTrackerData& t, std::size_t length) {
  // An unknown model writes no tracker block at all, so the sample body holds the header, any
  // other blocks and the checksum.
  if (length == 0) return;
  SerializeFields(out, t.heartbeat, static_cast<std::uint8_t>(t.operation_mode), t.el_angle,
                  t.az_angle, t.psd_intensity, t.psd_x);
  // Two zero bytes sit between psd_x and psd_y in this block.
  Zeros(out, 2);
  SerializeFields(out, t.psd_y, t.laser_distance, t.adm_thermal_rate, t.level_x,
                  t.laser_tube_intensity, t.adm_temperature1, t.adm_temperature2, t.adm_intensity,
                  t.laser_tube_temperature, t.adm_distance, t.system_status);
  // Only the full block carries the optical temperatures, the reference switch and the ADM
  // frequency.
  if (length == 60) {
    SerializeFields(out, t.optical_temperature1, t.optical_temperature2, t.optical_reference_switch,
                    t.adm_frequency);
  }
}

void PutTtl(Bytes& out, const lt::RawTtlData& t) {
  SerializeFields(out, t.heartbeat, t.trigger_counter, t.psd_x, t.psd_y, t.psd_intensity,
                  t.el_angle, t.az_angle, t.adm_distance);
}

// The KORA field order is shared by the WKORA block, which appends pic_status and message_counter
// after it.
void PutKora(Bytes& out, const lt::RawKoraData& k) {
  SerializeFields(out, k.el_angle, k.az_angle, k.level1, k.level2, k.gyro_x, k.gyro_y, k.gyro_z,
                  k.gyro_temperature, k.psd_x, k.psd_y, k.psd_intensity, k.status, k.ttl_counter);
}

void PutProbe(Bytes& out, const lt::RawProbeData& p) {
  SerializeFields(out, p.value32, p.bytes[0], p.bytes[1], p.bytes[2], p.bytes[3], p.floats[0],
                  p.floats[1], p.word0, p.words[0], p.words[1], p.words[2], p.pair[0], p.pair[1]);
  // array_a goes out of index order here: elements 0 to 3, then 7 to 10, then last_word, then 4 to
  // 6. array_b is not written in this block.
  SerializeFields(out, p.array_a[0], p.array_a[1], p.array_a[2], p.array_a[3], p.array_a[7],
                  p.array_a[8], p.array_a[9], p.array_a[10], p.last_word, p.array_a[4],
                  p.array_a[5], p.array_a[6]);
}

void PutDiagnostic(Bytes& out, const lt::DiagnosticData& d) {
  SerializeFields(out, d.el_r1_sine, d.el_r1_cos, d.el_r2_sine, d.el_r2_cos, d.az_r1_sine,
                  d.az_r1_cos, d.az_r2_sine, d.az_r2_cos, d.az_speed, d.el_speed, d.az_diff,
                  d.el_diff, d.camera_centroid_y, d.camera_centroid_x, d.camera_intensity);
}

void PutAccessory(Bytes& out, const lt::RawData& s, std::uint8_t accessory) {
  // The accessory byte from the header chooses the block. Any value that is not one of these three
  // kinds adds nothing.
  switch (static_cast<lt::AccessoryKind>(accessory)) {
    case lt::AccessoryKind::Lumo2: PutProbe(out, s.probe); break;
    case lt::AccessoryKind::KORA: PutKora(out, s.kora); break;
    case lt::AccessoryKind::WKORA:
      PutKora(out, s.wkora);
      SerializeFields(out, s.wkora.pic_status, s.wkora.message_counter);
      break;
    default: break;
  }
}

// Fields 4 to 75 of the probe layouts. The PSD values go as given: the caller of method 66
// passes them in the wire's form.
void PutProbeHead(Bytes& out, const lt::RawData& s) {
  // The probe head orders the tracker fields differently from PutTracker. It carries no optical
  // temperatures and puts the operation mode and system status after the probe values.
  const lt::RawTrackerData& t = s.tracker;
  const lt::RawProbeData& p = s.probe;
  SerializeFields(out, t.heartbeat, t.el_angle, t.az_angle, t.laser_distance, t.adm_thermal_rate,
                  t.level_x, t.psd_intensity, t.psd_x, t.psd_y, t.laser_tube_intensity,
                  t.adm_temperature1, t.adm_temperature2, t.adm_intensity, t.laser_tube_temperature,
                  t.adm_distance);
  SerializeFields(out, p.value32, p.bytes[0], p.bytes[1], p.bytes[2], p.bytes[3], p.floats[0],
                  p.floats[1]);
  // Eight zero bytes between floats[1] and word0, then two more after word0. The probe's words and
  // array_a go in PutProbeArrays instead.
  Zeros(out, 8);
  SerializeFields(out, p.word0);
  Zeros(out, 2);
  SerializeFields(out, p.pair[0], p.pair[1], static_cast<std::uint8_t>(t.operation_mode),
                  t.system_status);
}

void PutProbeArrays(Bytes& out, const lt::RawProbeData& p) {
  // Here both arrays go out whole in index order, unlike PutProbe.
  for (auto v : p.array_a) SerializeFields(out, v);
  SerializeFields(out, p.last_word);
  for (auto v : p.array_b) SerializeFields(out, v);
  SerializeFields(out, p.words[0], p.words[1], p.words[2]);
}

}  // namespace

std::vector<std::uint8_t> EncodeSampleBody(const lt::RawData& s, std::uint8_t method,
                                           std::uint16_t model_number, std::uint8_t sub_byte,
                                           std::uint8_t accessory_byte) {
  // The accessory byte is written into the header for every method, even those whose layout has no
  // accessory block.
  Bytes out = {kSixDTrackerClass, sub_byte, method, accessory_byte};
  // Computed once for the tracker-block methods. The Kora layouts ignore it and always write the
  // full 60-byte block.
  const std::size_t tracker = TrackerBlockLength(model_number, sub_byte);
  const lt::RawTrackerData& t = s.tracker;
  switch (static_cast<lt::LegacyRealTimeMethod>(method)) {
    case lt::LegacyRealTimeMethod::Tracker: PutTracker(out, t, tracker); break;
    case lt::LegacyRealTimeMethod::TrackerAccessory:
      PutTracker(out, t, tracker);
      PutAccessory(out, s, accessory_byte);
      break;
    case lt::LegacyRealTimeMethod::TrackerAccessoryTtl:
      PutTracker(out, t, tracker);
      PutAccessory(out, s, accessory_byte);
      PutTtl(out, s.ttl);
      break;
    case lt::LegacyRealTimeMethod::TrackerTtl:
      PutTracker(out, t, tracker);
      PutTtl(out, s.ttl);
      break;
    case lt::LegacyRealTimeMethod::TrackerDiagnostic:
      PutTracker(out, t, tracker);
      PutDiagnostic(out, s.diagnostic);
      break;
    case lt::LegacyRealTimeMethod::Probe:
      // The probe head carries no optical fields, so method 66 writes them after it, before the
      // arrays.
      PutProbeHead(out, s);
      SerializeFields(out, t.optical_temperature1, t.optical_temperature2,
                      t.optical_reference_switch, t.adm_frequency);
      PutProbeArrays(out, s.probe);
      break;
    case lt::LegacyRealTimeMethod::ProbeTtl:
      PutProbeHead(out, s);
      PutProbeArrays(out, s.probe);
      // ProbeTtl carries only four TTL values, then four zero bytes, and ends with the optical
      // fields instead of placing them before the arrays.
      SerializeFields(out, s.ttl.heartbeat, s.ttl.laser_distance, s.ttl.el_angle, s.ttl.az_angle);
      Zeros(out, 4);
      SerializeFields(out, t.optical_temperature1, t.optical_temperature2,
                      t.optical_reference_switch, t.adm_frequency);
      break;
    case lt::LegacyRealTimeMethod::Kora:
    case lt::LegacyRealTimeMethod::KoraTtl: {
      // Kora samples carry the full tracker block whatever the model and sub byte.
      PutTracker(out, t, 60);
      const lt::RawKoraData& k = s.kora;
      SerializeFields(out, k.el_angle, k.az_angle, k.level1, k.level2, k.gyro_x, k.gyro_y, k.gyro_z,
                      k.gyro_temperature);
      // Ten zero bytes sit between gyro_temperature and the KORA PSD values.
      Zeros(out, 10);
      SerializeFields(out, k.psd_x, k.psd_y, k.psd_intensity, k.status, k.ttl_counter);
      // The TTL tail of method 179 has its own order: heartbeat, distance and angles, four zero
      // bytes, then the PSD values. It differs from PutTtl.
      if (method == static_cast<std::uint8_t>(lt::LegacyRealTimeMethod::KoraTtl)) {
        SerializeFields(out, s.ttl.heartbeat, s.ttl.laser_distance, s.ttl.el_angle, s.ttl.az_angle);
        Zeros(out, 4);
        SerializeFields(out, s.ttl.psd_intensity, s.ttl.psd_x, s.ttl.psd_y);
      }
      break;
    }
    // An unknown method returns before any checksum space is added, so the result has no header
    // either.
    default: return {};
  }
  // Two placeholder bytes are appended, which StampChecksum overwrites with the CRC of everything
  // between the header and them.
  Zeros(out, 2);
  StampChecksum(out);
  return out;
}

std::vector<std::uint8_t> EncodeWeatherBody(const lt::WeatherStationData& w,
                                            std::uint16_t model_number) {
  // Weather bodies get no checksum space, and StampChecksum is not called on them.
  Bytes out = {kSixDTrackerClass, 0, static_cast<std::uint8_t>(lt::LegacyRealTimeMethod::Weather),
               0xFF};
  SerializeFields(out, w.pressure, w.temperature, w.humidity, w.spare1, w.spare2, w.spare3);
  // Model 40 omits spare4 entirely.
  if (model_number != 40) SerializeFields(out, w.spare4);
  return out;
}

std::vector<std::uint8_t> EncodeValueBody(std::uint8_t packet_class, std::uint8_t method,
                                          std::uint32_t value) {
  // One little-endian word after the header, with no checksum bytes.
  Bytes out = {packet_class, 0, method, 0xFF};
  SerializeFields(out, value);
  return out;
}

void StampChecksum(std::vector<std::uint8_t>& body) {
  // A body shorter than header plus checksum is left as it is.
  if (body.size() < kFieldsOffset + 2) return;
  // Covers the bytes after the header up to the checksum. For example, a 10-byte body has its
  // bytes 4 to 7 summed, and the CRC goes into bytes 8 and 9.
  const std::uint16_t crc =
      Crc16Xmodem(body.data() + kFieldsOffset, body.size() - kFieldsOffset - 2);
  // The CRC is stored low byte first, the same little-endian order as the fields.
  body[body.size() - 2] = static_cast<std::uint8_t>(crc);
  body[body.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> datagram;
  // Reserves for the body plus both marker runs, so the three inserts need no reallocation.
  datagram.reserve(body.size() + 2 * kMarkerLength);
  datagram.insert(datagram.end(), kMarkerLength, kStartMarker);
  datagram.insert(datagram.end(), body.begin(), body.end());
  datagram.insert(datagram.end(), kMarkerLength, kEndMarker);
  return datagram;
}

}  // namespace tovik::tools
