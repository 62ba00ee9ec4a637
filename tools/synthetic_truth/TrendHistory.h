// ADM drift trends of known line: a stored history ready for the trend rebuild, and live blocks of
// optical-reference readings r(t) = r0 + beta * t + noise.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "SyntheticCalibration.h"

namespace tovik::tools {

// The lists the Marl2 ADM's trend rebuild takes: times (ms), ADM intensities (counts), distances,
// ADM temperatures, valid bits (21 words) and the block count.
struct TrendHistory {
  std::vector<double> times;
  std::vector<double> intensities;
  std::vector<double> distances;
  std::vector<double> temperatures;
  std::vector<std::uint32_t> valid_bits;
  int block_count = 13;
};

// 650 valid entries on the line distance = a + b * hours, one every `spacing_hours` from
// `start_hours`, with the calibration's optical-reference reduction and surface undone, so that
// the rebuild fits exactly (a, b).
TrendHistory ReadyTrend(const SyntheticCalibration& calibration, double a, double b,
                        double start_hours = 1.0, double spacing_hours = 0.01);

// The tracker's ORB file holding `history`, as the tracker records its optical-reference runs:
// block_count blocks of 400 rows, each row "block-id heartbeat-ms raw-distance intensity-counts
// temperature flag", the 8 rows of a group alike (entry 50 b + k of the history is rows 8k to
// 8k+7 of block b; flag 1 where the entry is valid). Numbers are written to full precision.
std::string OrbFileText(const TrendHistory& history);

// One raw optical-reference reading of a live block.
struct ReferenceReading {
  std::uint32_t heartbeat = 0;
  float distance = 0.0F;
};

// The readings of one live block: `count` readings 1 ms apart from `start_heartbeat`, on
// r(t) = r0 + beta * hours + uniform noise of +-noise (neutral optical-reference parameters and
// no surface at the readings' intensity, so the reduction is the identity).
std::vector<ReferenceReading> ReferenceBlock(double r0, double beta, double noise,
                                             std::mt19937& rng, std::uint32_t start_heartbeat,
                                             int count);

}  // namespace tovik::tools
