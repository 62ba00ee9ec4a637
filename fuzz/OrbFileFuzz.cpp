// Fuzz target: ORB files as a tracker's FTP server may serve them. The first byte picks the block
// count the reference map reported (0 to 15) and the second whether the row count is 400 per
// block or taken from the third byte; the rest is the file. A file read without error must give
// 650 finite entries of each list and 21 words of valid bits.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sampling/OrbFileReader.h"

using tovik::lt::OrbFileReader;
using tovik::lt::OrbTrend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint32_t blocks = data[0] % 16U;
  const std::uint32_t rows = (data[1] & 1U) != 0 ? blocks * 400U : data[2] * 25U;
  const std::string_view content(reinterpret_cast<const char*>(data + 3), size - 3);
  OrbTrend trend;
  std::string why;
  if (!OrbFileReader::Parse(content, blocks, rows, trend, &why)) {
    // A refused file always says why and leaves the lists alone.
    if (why.empty() || !trend.times.empty()) std::abort();
    return 0;
  }
  if (trend.times.size() != 650 || trend.distances.size() != 650 ||
      trend.intensities.size() != 650 || trend.temperatures.size() != 650 ||
      trend.valid_bits.size() != 21 || trend.block_count < 1 || trend.block_count > 13) {
    std::abort();
  }
  for (std::size_t i = 0; i < 650; ++i) {
    if (!std::isfinite(trend.times[i]) || !std::isfinite(trend.distances[i]) ||
        !std::isfinite(trend.intensities[i]) || !std::isfinite(trend.temperatures[i])) {
      std::abort();
    }
  }
  return 0;
}
