// ADM drift trends of known line: a stored history ready for the trend rebuild, and live blocks of
// optical-reference readings r(t) = r0 + beta * t + noise.
#include "TrendHistory.h"

#include <cstdio>

namespace tovik::tools {

namespace {

// 650 entries fill exactly 13 blocks of 50 groups, and (650 + 31) / 32 gives the 21 valid-bit
// words.
constexpr int kEntries = 650;
// Every entry has the same intensity, which is 20000 / 32768 * 2.5, about 1.526 V, so the surface
// is read at one volt value throughout.
constexpr double kIntensityCounts = 20000.0;

}  // namespace

// Each entry's distance is built backwards: take r on the line a + b * hours, undo the
// optical-reference reduction at a fixed temperature, then add the surface back. Reducing the
// stored raw distance then gives r again.
TrendHistory ReadyTrend(const SyntheticCalibration& c, double a, double b, double start_hours,
                        double spacing_hours) {
  TrendHistory h;
  const float o0 = c.optical_reference[0];
  const float o1 = c.optical_reference[1];
  const float o2 = c.optical_reference[2];
  const float o7 = c.optical_reference[7];
  // The reduction's sign follows o0. A zero o0 counts as negative.
  const double sign = o0 > 0.0F ? 1.0 : -1.0;
  const double volts = kIntensityCounts / 32768.0 * 2.5;
  // With one temperature, the temperature term is the same shift for every entry, so the line's
  // slope is kept.
  const double temperature = 1000.0;
  for (int i = 0; i < kEntries; ++i) {
    const double hours = start_hours + spacing_hours * i;
    const double r = a + b * hours;
    // r = d - o0 + (o0 + o7) * sign * o2 * (T - o1), solved for d; then the surface added back.
    const double d = r + o0 - (o0 + o7) * sign * o2 * (temperature - o1);
    double raw = d;
    // Solves raw = d + S(volts, raw) by fixed-point passes. With a constant surface c whose
    // rectangle holds d, the first pass gives d + c and the later passes keep it. For example, d =
    // 1000 and c = 0.02 give 1000.02.
    for (int k = 0; k < 4; ++k) raw = d + c.SurfaceAt(volts, raw);
    // Hours become milliseconds. The defaults start at 1 h (3,600,000 ms) with 0.01 h (36,000 ms)
    // steps.
    h.times.push_back(hours * 3600.0 * 1000.0);
    h.intensities.push_back(kIntensityCounts);
    h.distances.push_back(raw);
    h.temperatures.push_back(temperature);
  }
  // All 672 bits are set, including the 22 past the last entry.
  h.valid_bits.assign((kEntries + 31) / 32, 0xFFFFFFFFU);
  // 13 blocks of 50 groups is what OrbFileText needs to write every one of the 650 entries.
  h.block_count = 13;
  return h;
}

std::string OrbFileText(const TrendHistory& history) {
  constexpr int kRowsPerBlock = 400;
  constexpr int kRowsPerGroup = 8;
  constexpr int kGroupsPerBlock = kRowsPerBlock / kRowsPerGroup;
  std::string text;
  char line[256];
  for (int b = 0; b < history.block_count; ++b) {
    for (int row = 0; row < kRowsPerBlock; ++row) {
      // Entry j covers rows 8k to 8k+7 of block b, with j = 50 b + k. For example, block 2 row 17
      // gives j = 100 + 2 = 102.
      const auto j = static_cast<std::size_t>(b * kGroupsPerBlock + row / kRowsPerGroup);
      // An index past the history gives a zero row with flag 0. The size check comes first, so
      // valid_bits is not read for those rows.
      const bool valid =
          j < history.times.size() && ((history.valid_bits[j / 32] >> (j % 32)) & 1U) != 0;
      const double time = j < history.times.size() ? history.times[j] : 0.0;
      const double distance = j < history.distances.size() ? history.distances[j] : 0.0;
      const double intensity = j < history.intensities.size() ? history.intensities[j] : 0.0;
      const double temperature = j < history.temperatures.size() ? history.temperatures[j] : 0.0;
      // Block ids start at 100. %.17g writes a double with enough digits to read it back
      // unchanged.
      std::snprintf(line, sizeof(line), "%d %.17g %.17g %.17g %.17g %d\n", 100 + b, time, distance,
                    intensity, temperature, valid ? 1 : 0);
      text += line;
    }
  }
  return text;
}

std::vector<ReferenceReading> ReferenceBlock(double r0, double beta, double noise,
                                             std::mt19937& rng, std::uint32_t start_heartbeat,
                                             int count) {
  // The distribution needs -noise <= noise, so noise must not be negative.
  std::uniform_real_distribution<double> jitter(-noise, noise);
  std::vector<ReferenceReading> readings;
  for (int i = 0; i < count; ++i) {
    // Heartbeats are milliseconds and wrap modulo 2^32 by unsigned arithmetic.
    const std::uint32_t heartbeat = start_heartbeat + static_cast<std::uint32_t>(i);
    // A heartbeat of 3,600,000 is 1 hour, so the line's value there is r0 + beta.
    const double hours = heartbeat / 1000.0 / 3600.0;
    readings.push_back(
        ReferenceReading{heartbeat, static_cast<float>(r0 + beta * hours + jitter(rng))});
  }
  return readings;
}

}  // namespace tovik::tools
