// Tests of the legacy packet codec: field encoding, CRC-16 and reassembly from received bytes.
#include "link/LegacyPacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tovik::lt::LegacyPacket;
using tovik::lt::LegacyPacketAssembler;
using Bytes = std::vector<std::uint8_t>;

// Each value is written little-endian in argument order with no padding: 1.0f becomes 00 00 80 3F
// and -2 becomes FE FF, 13 bytes in all.
TEST(LegacyPacketTest, FieldEncodingIsLittleEndian) {
  Bytes fields;
  tovik::lt::SerializeFields(fields, 1.0F, std::uint32_t{5}, std::uint8_t{1}, std::uint8_t{2},
                             std::int16_t{-2}, std::uint8_t{0x80});
  EXPECT_EQ(fields, (Bytes{0x00, 0x00, 0x80, 0x3F, 5, 0, 0, 0, 1, 2, 0xFE, 0xFF, 0x80}));

  const std::uint8_t* position = fields.data();
  std::uint32_t count = 4;
  float f = 0;
  std::uint32_t u = 0;
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  std::int16_t s = 0;
  // Reads the five fields, 12 bytes, from position and adds that count to count, so 4 becomes 16;
  // the trailing 0x80 is left unread.
  tovik::lt::DeserializeFields(position, count, f, u, a, b, s);
  EXPECT_EQ(f, 1.0F);
  EXPECT_EQ(u, 5u);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(s, -2);
  EXPECT_EQ(count, 4u + 12u);
}

TEST(LegacyPacketTest, CommandFrame) {
  // Four 0x80 bytes open the frame and four 0x81 bytes close it. CommandHeader(0x9A, 8) gives the
  // header bytes 9A 00 08 FF, and the payload is empty.
  EXPECT_EQ(LegacyPacket::Frame(LegacyPacket::CommandHeader(0x9A, 8), {}),
            (Bytes{0x80, 0x80, 0x80, 0x80, 0x9A, 0x00, 0x08, 0xFF, 0x81, 0x81, 0x81, 0x81}));
}

TEST(LegacyPacketTest, Crc16IsXmodem) {
  const auto table = tovik::lt::MakeCrcTable();
  const std::string check = "123456789";
  // 0x31C3 is the well-known XMODEM check value for "123456789".
  EXPECT_EQ(
      tovik::lt::Crc16(table, reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
      0x31C3);
  // The header is not covered, and a body without fields has the checksum 0.
  EXPECT_EQ(tovik::lt::ComputePacketChecksum(table, Bytes{0x9A, 0, 0x36, 0xFF, 0x12, 0x34}), 0);
  Bytes body = {0x9A, 0, 0x36, 0xFF, '1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0};
  EXPECT_EQ(tovik::lt::ComputePacketChecksum(table, body), 0x31C3);
  // Changing the first header byte keeps the same checksum.
  body[0] = 0x11;
  EXPECT_EQ(tovik::lt::ComputePacketChecksum(table, body), 0x31C3);
}

using Result = LegacyPacketAssembler::Result;

// One row gives the input datagram, the expected result and, for Packet only, the expected body
// without its markers.
struct Reassembly {
  std::string name;
  Bytes datagram;
  Result result;
  Bytes body;  // when a packet was found
};

// Take returns the bytes after the first run of four 0x80, up to the next run of four 0x81 or the
// next start run. Extra 0x81 bytes before the end run stay in the body, and three 0x80 bytes are
// not a start. A start with no end gives CutShort.
TEST(LegacyPacketTest, ReassemblyTable) {
  const Bytes s = {0x80, 0x80, 0x80, 0x80};
  const Bytes e = {0x81, 0x81, 0x81, 0x81};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Reassembly> cases = {
      {"plain",
       cat({s, {0x99, 0, 0x0A, 0xFF, 5, 0, 0, 0}, e}),
       Result::Packet,
       {0x99, 0, 0x0A, 0xFF, 5, 0, 0, 0}},
      {"garbage before the start", cat({{1, 2, 3}, s, {0x9A, 1}, e}), Result::Packet, {0x9A, 1}},
      {"payload 0x81 before the end marker",
       cat({s, {0x9A, 0x81}, e}),
       Result::Packet,
       {0x9A, 0x81}},
      {"three 0x81 in the payload",
       cat({s, {0x9A, 0x81, 0x81, 0x81, 7}, e}),
       Result::Packet,
       {0x9A, 0x81, 0x81, 0x81, 7}},
      {"a longer end run keeps its extra bytes",
       cat({s, {0x9A}, {0x81}, e}),
       Result::Packet,
       {0x9A, 0x81}},
      {"four 0x81 in the payload end it", cat({s, {0x9A}, e, {7, 8}, e}), Result::Packet, {0x9A}},
      {"a start run in the payload ends it",
       cat({s, {0x9A, 5}, s, {6}, e}),
       Result::Packet,
       {0x9A, 5}},
      {"stray 0x80 before the start",
       cat({{0x80, 5, 0x80, 0x80}, s, {0x9A, 2}, e}),
       Result::Packet,
       {0x9A, 2}},
      {"a longer start run", cat({{0x80, 0x80}, s, {0x9A, 2}, e}), Result::Packet, {0x9A, 2}},
      {"broken marker run then a packet",
       cat({{0x80, 0x80, 0x80, 9}, s, {0x9A, 3}, e}),
       Result::Packet,
       {0x9A, 3}},
      {"only the first packet of a datagram", cat({s, {1}, e, s, {2}, e}), Result::Packet, {1}},
      {"nothing but garbage", Bytes{1, 2, 0x80, 0x80, 0x80, 3}, Result::NoPacket, {}},
      {"empty", Bytes{}, Result::NoPacket, {}},
      {"cut short", cat({s, {0x9A, 0, 0x36, 0xFF, 1, 2}}), Result::CutShort, {}},
      {"a lone start marker", s, Result::CutShort, {}},
      {"garbage with a start marker", cat({{1, 2}, s, {3, 4, 0x81, 0x81}}), Result::CutShort, {}},
  };
  for (const auto& c : cases) {
    // Prefilled so that a Packet result must replace the body rather than append to it.
    Bytes body = {0xEE};
    const Result result = LegacyPacketAssembler::Take(c.datagram.data(), c.datagram.size(), body);
    EXPECT_EQ(result, c.result) << c.name;
    if (c.result == Result::Packet) {
      EXPECT_EQ(body, c.body) << c.name;
    }
  }
}

}  // namespace
