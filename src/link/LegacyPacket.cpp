// Frame, checksum and reassembly of the legacy tracker link's packets.
#include "link/LegacyPacket.h"

namespace tovik::lt {

std::vector<std::uint8_t> LegacyPacket::Frame(const std::array<std::uint8_t, 4>& header,
                                              const std::vector<std::uint8_t>& fields) {
  std::vector<std::uint8_t> datagram;
  datagram.reserve(2 * kMarkerLength + kHeaderLength + fields.size());
  datagram.insert(datagram.end(), kMarkerLength, kStartByte);
  datagram.insert(datagram.end(), header.begin(), header.end());
  datagram.insert(datagram.end(), fields.begin(), fields.end());
  datagram.insert(datagram.end(), kMarkerLength, kEndByte);
  return datagram;
}

CrcTable MakeCrcTable() {
  CrcTable table{};
  for (unsigned i = 0; i < table.size(); ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000U) != 0 ? (crc << 1) ^ 0x1021U : crc << 1;
    }
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}

std::uint16_t Crc16(const CrcTable& table, const std::uint8_t* data, std::size_t length) {
  unsigned crc = 0;
  for (std::size_t i = 0; i < length; ++i) {
    crc = ((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFFU]) & 0xFFFFU;
  }
  return static_cast<std::uint16_t>(crc);
}

std::uint16_t ComputePacketChecksum(const CrcTable& table, const std::vector<std::uint8_t>& body) {
  constexpr std::size_t kChecksumLength = 2;
  if (body.size() <= LegacyPacket::kFieldsOffset + kChecksumLength) return 0;
  return Crc16(table, body.data() + LegacyPacket::kFieldsOffset,
               body.size() - LegacyPacket::kFieldsOffset - kChecksumLength);
}

bool LegacyPacketAssembler::FindPacketStart() {
  const auto size = static_cast<std::size_t>(queue_.Size());
  if (size <= LegacyPacket::kMarkerLength) return false;
  std::size_t run = 0;
  while (run < size && queue_.At(static_cast<std::int32_t>(run)) == LegacyPacket::kStartByte) ++run;
  unsigned char byte = 0;
  if (run >= LegacyPacket::kMarkerLength) {
    // No class byte is 0x80, so a longer run is stray bytes before the marker: the packet starts
    // behind the whole run. A run that fills the queue keeps its last four for the next bytes.
    const std::size_t drop = run < size ? run : run - LegacyPacket::kMarkerLength;
    for (std::size_t i = 0; i < drop; ++i) queue_.Pop(byte);
    return run < size;
  }
  // More than four bytes are queued and they do not begin with a marker, so the front byte
  // starts none even when it is 0x80: drop it, then everything up to the next candidate.
  queue_.Pop(byte);
  while (!queue_.Empty() && queue_.At(0) != LegacyPacket::kStartByte) queue_.Pop(byte);
  return false;
}

bool LegacyPacketAssembler::ExtractPacket(std::vector<std::uint8_t>& packet) {
  unsigned char byte = 0;
  while (!queue_.Empty()) {
    const unsigned char front = queue_.At(0);
    const auto size = static_cast<std::size_t>(queue_.Size());
    if ((front == LegacyPacket::kStartByte || front == LegacyPacket::kEndByte) && size > 1) {
      std::size_t run = 1;
      while (run < size && queue_.At(static_cast<std::int32_t>(run)) == front) ++run;
      if (run >= LegacyPacket::kMarkerLength) {
        // The extra bytes of a longer run belong to the payload; the last four end the packet.
        for (std::size_t i = 0; i < run - LegacyPacket::kMarkerLength; ++i) {
          queue_.Pop(byte);
          packet.push_back(byte);
        }
        for (std::size_t i = 0; i < LegacyPacket::kMarkerLength; ++i) queue_.Pop(byte);
        return true;
      }
    }
    queue_.Pop(byte);
    packet.push_back(byte);
  }
  return false;
}

}  // namespace tovik::lt
