// Fuzz target: legacy packet reassembly from received bytes and every real-time decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/LegacyPacket.h"
#include "link/LegacyRealTimePacket.h"

namespace {

using tovik::lt::LegacyPacket;

const tovik::lt::CrcTable& Table() {
  static const tovik::lt::CrcTable table = tovik::lt::MakeCrcTable();
  return table;
}

void Decode(const std::vector<std::uint8_t>& body) {
  static const std::uint16_t kModels[] = {40, 60, 70, 80};
  for (const std::uint16_t model : kModels) {
    tovik::lt::RawData sample;
    tovik::lt::WeatherStationData weather;
    std::uint32_t value = 0;
    tovik::lt::DecodeSixDTrackerPacket(Table(), body, model, sample, weather, value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Reassembly exactly as the reader runs it: the input cut into datagrams of up to 256 bytes,
  // each taken on its own.
  std::vector<std::uint8_t> packet;
  for (std::size_t offset = 0; offset < size; offset += 256) {
    const std::size_t chunk = size - offset < 256 ? size - offset : 256;
    if (tovik::lt::LegacyPacketAssembler::Take(data + offset, chunk, packet) ==
        tovik::lt::LegacyPacketAssembler::Result::Packet) {
      if (packet.size() > chunk) __builtin_trap();
      Decode(packet);
    }
  }

  // Every decoder on the input taken as a body of each method, with and without a correct CRC.
  static const std::uint8_t kMethods[] = {54, 57, 59, 60, 64, 66, 111, 115, 135, 164, 167, 179};
  if (size >= 2) {
    for (const std::uint8_t method : kMethods) {
      std::vector<std::uint8_t> body(data, data + size);
      body[0] = LegacyPacket::kClassSixDTracker;
      if (body.size() > LegacyPacket::kMethodOffset) body[LegacyPacket::kMethodOffset] = method;
      Decode(body);
      if (body.size() >= LegacyPacket::kFieldsOffset + 2) {
        const std::uint16_t crc = tovik::lt::ComputePacketChecksum(Table(), body);
        body[body.size() - 2] = static_cast<std::uint8_t>(crc);
        body[body.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
        Decode(body);
      }
    }
  }
  return 0;
}
