// Frame, checksum and reassembly of the legacy tracker link's packets.
#include "link/LegacyPacket.h"

namespace tovik::lt {

std::vector<std::uint8_t> LegacyPacket::Frame(const std::array<std::uint8_t, 4>& header,
                                              const std::vector<std::uint8_t>& fields) {
  std::vector<std::uint8_t> datagram;
  // Two markers, the header and the fields: with 10 field bytes, 4 + 4 + 4 + 10 = 22 bytes.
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
    // The index byte starts in the high half of the register; each of the eight shifts XORs in
    // 0x1021 when bit 15 was set, and the cast below keeps the low 16 bits.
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
    // The register's high byte XOR the data byte picks the table entry; the mask keeps the
    // register at 16 bits for the next index.
    crc = ((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFFU]) & 0xFFFFU;
  }
  return static_cast<std::uint16_t>(crc);
}

std::uint16_t ComputePacketChecksum(const CrcTable& table, const std::vector<std::uint8_t>& body) {
  constexpr std::size_t kChecksumLength = 2;
  // The last two body bytes are the transmitted checksum; an 8-byte body, for example, has its CRC
  // taken over bytes 4 and 5.
  if (body.size() <= LegacyPacket::kFieldsOffset + kChecksumLength) return 0;
  return Crc16(table, body.data() + LegacyPacket::kFieldsOffset,
               body.size() - LegacyPacket::kFieldsOffset - kChecksumLength);
}

namespace {

// Length of the run of bytes equal to data[position] that starts there.
std::size_t RunLength(const std::uint8_t* data, std::size_t size, std::size_t position) {
  std::size_t end = position + 1;
  while (end < size && data[end] == data[position]) ++end;
  return end - position;
}

}  // namespace

bool LegacyPacketAssembler::FindPacketStart(const std::uint8_t* datagram, std::size_t size,
                                            std::size_t& position) {
  while (position < size) {
    if (datagram[position] != LegacyPacket::kStartByte) {
      ++position;
      continue;
    }
    // A run shorter than four is skipped whole, so the search resumes behind it rather than inside
    // it.
    const std::size_t run = RunLength(datagram, size, position);
    position += run;
    if (run >= LegacyPacket::kMarkerLength) return true;
  }
  return false;
}

bool LegacyPacketAssembler::ExtractPacket(const std::uint8_t* datagram, std::size_t size,
                                          std::size_t position, std::vector<std::uint8_t>& body) {
  body.clear();
  // Starts at the class byte; lone 0x80 or 0x81 bytes and runs of up to three of them are payload.
  for (std::size_t at = position; at < size;) {
    const std::uint8_t byte = datagram[at];
    if (byte != LegacyPacket::kStartByte && byte != LegacyPacket::kEndByte) {
      ++at;
      continue;
    }
    const std::size_t run = RunLength(datagram, size, at);
    // A run of six 0x81 at offset 20 ends the body at 22, keeping two 0x81 in it; a run of four or
    // more 0x80 ends it too.
    if (run >= LegacyPacket::kMarkerLength) {
      // The extra bytes of a longer run belong to the payload; the last four end the packet.
      body.assign(datagram + position, datagram + at + run - LegacyPacket::kMarkerLength);
      return true;
    }
    at += run;
  }
  return false;
}

LegacyPacketAssembler::Result LegacyPacketAssembler::Take(const std::uint8_t* datagram,
                                                          std::size_t size,
                                                          std::vector<std::uint8_t>& body) {
  std::size_t position = 0;
  if (!FindPacketStart(datagram, size, position)) return Result::NoPacket;
  // A start marker with no end behind it gives CutShort and leaves body empty.
  return ExtractPacket(datagram, size, position, body) ? Result::Packet : Result::CutShort;
}

}  // namespace tovik::lt
