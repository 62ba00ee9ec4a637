// The tracker's ORB file (its stored optical-reference history) read into the ADM trend lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::lt {

// The lists Marl2SensorCompensation::RebuildAdmTrend takes, one entry per group of 8 rows.
struct OrbTrend {
  std::vector<double> times;         // ms, the tracker's heartbeat
  std::vector<double> intensities;   // ADM intensity, counts
  std::vector<double> distances;     // raw ADM distance of the optical reference, mm
  std::vector<double> temperatures;  // ADM temperature
  std::vector<std::uint32_t> valid_bits;
  int block_count = 0;
};

// Reads the ORB file: `row_count` rows of six whitespace-separated numbers each,
//   block id, heartbeat (ms), raw ADM distance (mm), ADM intensity (counts), ADM temperature, flag
// (flag 1: a usable reference reading), the blocks of `block_count` reference runs one after the
// other, 400 rows each. The rows the tracker recorded are the optical-reference readings of its
// live sessions, so the file maps onto the trend lists the way the live collect path fills them:
// every 8 rows of a block make one group (row 8k to 8k+7 of block b is group 50 b + k); the group's
// time, distance, intensity and temperature are the means of its rows and it is valid when its
// first row's flag is 1. The compensation then applies its surface and reference reduction to the
// means, as it does to the live group averages.
//
// Refused (false, `why` says why, `out` untouched): a block count above 13 or 0, a row count other
// than 400 x block count, a block of another length than 400 rows, more block changes than blocks,
// a row that is short or not numeric, a value that is not finite. Never throws.
class OrbFileReader {
 public:
  static constexpr std::uint32_t kMaxBlocks = 13;
  static constexpr std::uint32_t kRowsPerBlock = 400;
  static constexpr std::uint32_t kGroupRows = 8;
  static constexpr std::uint32_t kGroups = kMaxBlocks * kRowsPerBlock / kGroupRows;  // 650

  static bool Parse(std::string_view content, std::uint32_t block_count, std::uint32_t row_count,
                    OrbTrend& out, std::string* why = nullptr);
  // Parse on a whole file; a file that cannot be opened or is over kMaxFileBytes is refused.
  static bool Read(const std::string& path, std::uint32_t block_count, std::uint32_t row_count,
                   OrbTrend& out, std::string* why = nullptr);
  static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
};

}  // namespace tovik::lt
