// Fuzz target: the legacy camera's image stream parser with its JPEG decoder, fed in chunks of
// varying size, and the decoder on the whole input as one picture.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "camera/legacy/JpegMemoryDecoder.h"
#include "camera/legacy/SeekcamShow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(size);
  std::size_t offset = 0;
  while (offset < size) {
    state = state * 1664525u + 1013904223u;
    const std::size_t limit = (state >> 28) < 4 ? 32 : 40960;
    std::size_t chunk = 1 + (state >> 8) % limit;
    if (chunk > size - offset) chunk = size - offset;
    ImageDeframer(data + offset, chunk);
    offset += chunk;
  }
  static std::vector<unsigned char> output(1280 * 960 * 3);
  std::size_t capacity = output.size();
  int width = 0;
  int height = 0;
  if (JpegMemoryDecoder(data, size, output.data(), &capacity, &width, &height)) {
    if (capacity > output.size() || static_cast<std::size_t>(width) * height * 3 != capacity) {
      __builtin_trap();
    }
  }
  return 0;
}
