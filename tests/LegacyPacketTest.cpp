// Tests of the legacy packet codec: field encoding, CRC-16 and reassembly from received bytes.
#include "link/LegacyPacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tovik::common::Queue;
using tovik::lt::LegacyPacket;
using tovik::lt::LegacyPacketAssembler;
using Bytes = std::vector<std::uint8_t>;

TEST(LegacyPacketTest, FieldEncodingIsLittleEndian) {
  Bytes fields;
  tovik::lt::SerializeFields(fields, 1.0f, std::uint32_t{5}, std::uint8_t{1}, std::uint8_t{2},
                             std::int16_t{-2}, std::uint8_t{0x80});
  EXPECT_EQ(fields, (Bytes{0x00, 0x00, 0x80, 0x3F, 5, 0, 0, 0, 1, 2, 0xFE, 0xFF, 0x80}));

  const std::uint8_t* position = fields.data();
  std::uint32_t count = 4;
  float f = 0;
  std::uint32_t u = 0;
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  std::int16_t s = 0;
  tovik::lt::DeserializeFields(position, count, f, u, a, b, s);
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(u, 5u);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(s, -2);
  EXPECT_EQ(count, 4u + 12u);
}

TEST(LegacyPacketTest, CommandFrame) {
  EXPECT_EQ(LegacyPacket::Frame(LegacyPacket::CommandHeader(0x9A, 8), {}),
            (Bytes{0x80, 0x80, 0x80, 0x80, 0x9A, 0x00, 0x08, 0xFF, 0x81, 0x81, 0x81, 0x81}));
}

TEST(LegacyPacketTest, Crc16IsXmodem) {
  const auto table = tovik::lt::MakeCrcTable();
  const std::string check = "123456789";
  EXPECT_EQ(
      tovik::lt::Crc16(table, reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
      0x31C3);
  // The header is not covered, and a body without fields has the checksum 0.
  EXPECT_EQ(tovik::lt::ComputePacketChecksum(table, Bytes{0x9A, 0, 0x36, 0xFF, 0x12, 0x34}), 0);
  Bytes body = {0x9A, 0, 0x36, 0xFF, '1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0};
  EXPECT_EQ(tovik::lt::ComputePacketChecksum(table, body), 0x31C3);
  body[0] = 0x11;
  EXPECT_EQ(tovik::lt::ComputePacketChecksum(table, body), 0x31C3);
}

struct Reassembly {
  std::string name;
  Bytes received;
  std::vector<Bytes> packets;  // bodies found, in order
};

std::vector<Bytes> Reassemble(const Bytes& received) {
  Queue<unsigned char> queue(500, false, true, 100, 100);
  for (auto byte : received) queue.Push(byte);
  LegacyPacketAssembler assembler(queue);
  std::vector<Bytes> packets;
  Bytes packet;
  bool synced = false;
  // Every call either finds something or consumes bytes; bound the loop to prove it.
  for (int step = 0; step < 2000 && !queue.Empty(); ++step) {
    if (!synced) {
      synced = assembler.FindPacketStart();
      if (!synced && queue.Size() <= 4) break;
      continue;
    }
    if (assembler.ExtractPacket(packet)) {
      packets.push_back(packet);
      packet.clear();
      synced = false;
    }
  }
  return packets;
}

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
       {{0x99, 0, 0x0A, 0xFF, 5, 0, 0, 0}}},
      {"garbage before the start", cat({{1, 2, 3}, s, {0x9A, 1}, e}), {{0x9A, 1}}},
      {"payload 0x81 before the end marker", cat({s, {0x9A, 0x81}, e}), {{0x9A, 0x81}}},
      {"three 0x81 in the payload",
       cat({s, {0x9A, 0x81, 0x81, 0x81, 7}, e}),
       {{0x9A, 0x81, 0x81, 0x81, 7}}},
      {"four 0x81 in the payload end it", cat({s, {0x9A}, e, {7, 8}, e}), {{0x9A}}},
      {"stray 0x80 before the start", cat({{0x80, 5, 0x80, 0x80}, s, {0x9A, 2}, e}), {{0x9A, 2}}},
      {"broken marker run then a packet",
       cat({{0x80, 0x80, 0x80, 9}, s, {0x9A, 3}, e}),
       {{0x9A, 3}}},
      {"two packets", cat({s, {1}, e, s, {2}, e}), {{1}, {2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Reassemble(c.received), c.packets) << c.name;
}

// A lone 0x80 followed by other bytes must not stall the search for a start.
TEST(LegacyPacketTest, StrayStartByteDoesNotStallTheSearch) {
  Queue<unsigned char> queue(500, false, true, 100, 100);
  for (std::uint8_t byte : Bytes{0x80, 1, 2, 3, 4, 5, 6}) queue.Push(byte);
  LegacyPacketAssembler assembler(queue);
  EXPECT_FALSE(assembler.FindPacketStart());
  EXPECT_LT(queue.Size(), 7u);
  for (int i = 0; i < 10 && queue.Size() > 4; ++i) assembler.FindPacketStart();
  EXPECT_LE(queue.Size(), 4u);
}

}  // namespace
