// Frame, field codec, checksum and reassembly of the legacy tracker link's packets.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace tovik::lt {

// A packet on the wire: four 0x80, the header (class, sub byte, method, fourth byte), the fields
// (little-endian, no padding), a CRC-16 after the fields of real-time packets only, four 0x81.
// The receiver hands the decoders the body: the bytes between the markers, class byte first.
struct LegacyPacket {
  static constexpr std::uint8_t kStartByte = 0x80;
  static constexpr std::uint8_t kEndByte = 0x81;
  static constexpr std::size_t kMarkerLength = 4;
  static constexpr std::size_t kHeaderLength = 4;
  // Body offsets.
  static constexpr std::size_t kClassOffset = 0;
  static constexpr std::size_t kSubByteOffset = 1;
  static constexpr std::size_t kMethodOffset = 2;
  static constexpr std::size_t kFourthByteOffset = 3;
  static constexpr std::size_t kFieldsOffset = 4;

  static constexpr std::uint8_t kClassTrackerCommand = 0x94;
  static constexpr std::uint8_t kClassOperationMode = 0x96;
  static constexpr std::uint8_t kClassReply = 0x99;
  static constexpr std::uint8_t kClassSixDTracker = 0x9A;
  static constexpr std::uint8_t kClassLed = 0x9E;
  static constexpr std::uint8_t kClassScan = 0x9F;
  static constexpr std::uint8_t kClassReferenceMap = 0xA1;

  // The whole datagram for a header and already encoded fields.
  static std::vector<std::uint8_t> Frame(const std::array<std::uint8_t, 4>& header,
                                         const std::vector<std::uint8_t>& fields);
  // Header of a command built from a class and a method: class, 0, method, 0xFF.
  static std::array<std::uint8_t, 4> CommandHeader(int packet_class, int method) {
    return {static_cast<std::uint8_t>(packet_class), 0, static_cast<std::uint8_t>(method), 0xFF};
  }
};

// Conversions between host values and their little-endian wire bytes, whatever the host order.
inline void FromWireOrder(const std::uint8_t* bytes, std::uint8_t& value) { value = bytes[0]; }
inline void FromWireOrder(const std::uint8_t* bytes, std::int8_t& value) {
  value = static_cast<std::int8_t>(bytes[0]);
}
inline void FromWireOrder(const std::uint8_t* bytes, bool& value) { value = bytes[0] != 0; }
inline void FromWireOrder(const std::uint8_t* bytes, std::uint16_t& value) {
  value = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline void FromWireOrder(const std::uint8_t* bytes, std::int16_t& value) {
  std::uint16_t raw = 0;
  FromWireOrder(bytes, raw);
  value = static_cast<std::int16_t>(raw);
}
inline void FromWireOrder(const std::uint8_t* bytes, std::uint32_t& value) {
  value = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
          (static_cast<std::uint32_t>(bytes[2]) << 16) |
          (static_cast<std::uint32_t>(bytes[3]) << 24);
}
inline void FromWireOrder(const std::uint8_t* bytes, std::int32_t& value) {
  std::uint32_t raw = 0;
  FromWireOrder(bytes, raw);
  value = static_cast<std::int32_t>(raw);
}
inline void FromWireOrder(const std::uint8_t* bytes, float& value) {
  std::uint32_t raw = 0;
  FromWireOrder(bytes, raw);
  std::memcpy(&value, &raw, sizeof value);
}
// Enumerations are read through their underlying integer.
template <typename E, typename = std::enable_if_t<std::is_enum_v<E>>>
inline void FromWireOrder(const std::uint8_t* bytes, E& value) {
  std::underlying_type_t<E> raw{};
  FromWireOrder(bytes, raw);
  value = static_cast<E>(raw);
}

inline void ToWireOrder(std::uint32_t value, std::uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void ToWireOrder(float value, std::uint8_t* bytes) {
  std::uint32_t raw = 0;
  std::memcpy(&raw, &value, sizeof raw);
  ToWireOrder(raw, bytes);
}

// Appends each value to the fields in its wire encoding (1, 2 or 4 bytes). Enumerations go on
// the wire as 32-bit values.
inline void SerializeField(std::vector<std::uint8_t>& out, std::uint8_t value) {
  out.push_back(value);
}
inline void SerializeField(std::vector<std::uint8_t>& out, std::int8_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
}
inline void SerializeField(std::vector<std::uint8_t>& out, bool value) {
  out.push_back(value ? 1 : 0);
}
inline void SerializeField(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
inline void SerializeField(std::vector<std::uint8_t>& out, std::int16_t value) {
  SerializeField(out, static_cast<std::uint16_t>(value));
}
inline void SerializeField(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t bytes[4];
  ToWireOrder(value, bytes);
  out.insert(out.end(), bytes, bytes + 4);
}
inline void SerializeField(std::vector<std::uint8_t>& out, std::int32_t value) {
  SerializeField(out, static_cast<std::uint32_t>(value));
}
inline void SerializeField(std::vector<std::uint8_t>& out, float value) {
  std::uint8_t bytes[4];
  ToWireOrder(value, bytes);
  out.insert(out.end(), bytes, bytes + 4);
}
template <typename E, typename = std::enable_if_t<std::is_enum_v<E>>>
inline void SerializeField(std::vector<std::uint8_t>& out, E value) {
  SerializeField(out, static_cast<std::uint32_t>(value));
}

template <typename... Values>
void SerializeFields(std::vector<std::uint8_t>& out, const Values&... values) {
  (SerializeField(out, values), ...);
}

// Reads each output in turn at `position`, advancing it and adding each width to `count`.
// Checks no bounds: the caller has checked that the body holds the whole layout.
template <typename T>
constexpr std::uint32_t WireWidth() {
  if constexpr (std::is_enum_v<T>) {
    return sizeof(std::underlying_type_t<T>);
  } else {
    return sizeof(T);
  }
}

template <typename... Outputs>
void DeserializeFields(const std::uint8_t*& position, std::uint32_t& count, Outputs&... outputs) {
  auto read_one = [&](auto& output) {
    FromWireOrder(position, output);
    constexpr std::uint32_t width = WireWidth<std::remove_reference_t<decltype(output)>>();
    position += width;
    count += width;
  };
  (read_one(outputs), ...);
}

// CRC-16 with polynomial 0x1021, initial value 0, no reflection, no final XOR.
using CrcTable = std::array<std::uint16_t, 256>;
CrcTable MakeCrcTable();
std::uint16_t Crc16(const CrcTable& table, const std::uint8_t* data, std::size_t length);
// The checksum of a real-time body: the fields, from body offset 4 up to the last two bytes.
// A body of 6 bytes or fewer has no fields and yields 0.
std::uint16_t ComputePacketChecksum(const CrcTable& table, const std::vector<std::uint8_t>& body);

// Finds the packet body in one received datagram. Each datagram is a packet boundary: a packet
// that its datagram does not close is given up rather than carried into the next datagram, whose
// start marker would otherwise be taken for its end. Works on the datagram in place: no byte is
// queued or copied before the body is found.
class LegacyPacketAssembler {
 public:
  enum class Result {
    Packet,    // `body` holds the bytes between the markers, class byte first
    NoPacket,  // no start marker in the datagram
    CutShort,  // a start marker without an end marker behind it in the datagram
  };

  // The body of the datagram's first packet; bytes behind its end marker are not a packet.
  static Result Take(const std::uint8_t* datagram, std::size_t size,
                     std::vector<std::uint8_t>& body);
  // Moves `position` behind the first run of four or more 0x80 at or after it; true when found.
  // No class byte is 0x80, so a longer run is stray bytes before the marker.
  static bool FindPacketStart(const std::uint8_t* datagram, std::size_t size,
                              std::size_t& position);
  // Copies payload bytes from `position` into `body` up to a run of four or more equal 0x80 or
  // 0x81 bytes; a longer run keeps its extra bytes in the payload. True when the packet ended.
  static bool ExtractPacket(const std::uint8_t* datagram, std::size_t size, std::size_t position,
                            std::vector<std::uint8_t>& body);
};

}  // namespace tovik::lt
