// Fuzz target: legacy packet reassembly from received bytes and every real-time decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Queue.h"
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
  // Reassembly exactly as the reader runs it: datagram-sized chunks into the bounded queue, every
  // step must consume bytes or stop.
  tovik::common::Queue<unsigned char> queue(500, false, false, 0, 0);
  tovik::lt::LegacyPacketAssembler assembler(queue);
  std::vector<std::uint8_t> packet;
  bool synced = false;
  std::size_t offset = 0;
  while (offset < size) {
    const std::size_t chunk = size - offset < 256 ? size - offset : 256;
    for (std::size_t i = 0; i < chunk; ++i) queue.Push(data[offset + i]);
    offset += chunk;
    std::size_t steps = 0;
    while (!queue.Empty()) {
      if (++steps > 10000) __builtin_trap();  // a step that consumes nothing would loop here
      if (!synced) {
        const auto before = queue.Size();
        synced = assembler.FindPacketStart();
        if (!synced && (queue.Size() == before || queue.Size() <= LegacyPacket::kMarkerLength))
          break;
        continue;
      }
      if (!assembler.ExtractPacket(packet)) {
        if (packet.size() > 512) {
          packet.clear();
          synced = false;
        }
        break;
      }
      Decode(packet);
      packet.clear();
      synced = false;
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
