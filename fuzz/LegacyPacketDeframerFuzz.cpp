// Fuzz target: the legacy camera's command packet deframer, fed in chunks of varying size.
#include <cstddef>
#include <cstdint>

#include "camera/legacy/LegacyDeframers.h"
#include "camera/legacy/SynchronizedDequeue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SynchronizedDequeue queue;
  LegacyPacketDeframer deframer;
  // Chunk sizes come from a generator seeded by the input, so the same bytes also arrive split
  // at every kind of place: inside markers, inside payloads, one byte at a time.
  std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(size);
  std::size_t offset = 0;
  while (offset < size) {
    state = state * 1664525u + 1013904223u;
    const std::size_t limit = (state >> 28) < 4 ? 16 : 4096;
    std::size_t chunk = 1 + (state >> 8) % limit;
    if (chunk > size - offset) chunk = size - offset;
    deframer.Feed(queue, data + offset, chunk);
    offset += chunk;
    if (deframer.Fill() >= LegacyPacketDeframer::kBufferSize) __builtin_trap();
    while (queue.Size() > 0) {
      TPacket packet;
      queue.Pop(packet);
      if (packet.length < 1 || packet.length > TPacket::kCapacity) __builtin_trap();
    }
  }
  return 0;
}
