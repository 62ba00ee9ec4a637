// The ORB file reader: rows of the stored optical-reference history to the ADM trend lists.
#include "sampling/OrbFileReader.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace tovik::lt {

namespace {

// Each row must hold exactly this many numbers: the block id, the four measured values and the
// flag.
constexpr int kColumns = 6;

// Stores the message only when `why` is not null and always returns false, so callers can return
// its result directly.
bool Fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

// The next whitespace-separated token of `content` from `pos` as a double; false at the end or
// when it is not a whole number text.
bool NextNumber(std::string_view content, std::size_t& pos, double& value) {
  while (pos < content.size() && std::isspace(static_cast<unsigned char>(content[pos]))) ++pos;
  if (pos >= content.size()) return false;
  std::size_t end = pos;
  while (end < content.size() && !std::isspace(static_cast<unsigned char>(content[end]))) ++end;
  // Tokens longer than 64 characters are refused before they are copied.
  if (end - pos > 64) return false;
  const std::string token(content.substr(pos, end - pos));
  char* stop = nullptr;
  value = std::strtod(token.c_str(), &stop);
  pos = end;
  // Succeeds only when strtod used the whole token and at least one character of it; `pos` has
  // already moved past the token either way.
  return stop != nullptr && *stop == '\0' && stop != token.c_str();
}

}  // namespace

bool OrbFileReader::Parse(std::string_view content, std::uint32_t block_count,
                          std::uint32_t row_count, OrbTrend& out, std::string* why) {
  if (block_count == 0 || block_count > kMaxBlocks) {
    return Fail(why, "block count " + std::to_string(block_count) + " outside 1 to 13");
  }
  // With block_count at most 13 the product cannot overflow; for example, 2 blocks require exactly
  // 800 rows.
  if (row_count != block_count * kRowsPerBlock) {
    return Fail(why, "row count " + std::to_string(row_count) + " is not 400 per block");
  }

  struct Row {
    double values[4];  // heartbeat, distance, intensity, temperature
    bool flag;
  };
  std::vector<Row> rows(row_count);
  std::size_t pos = 0;
  std::uint32_t block = 0;
  std::uint32_t rows_in_block = 0;
  double previous_id = 0.0;
  for (std::uint32_t r = 0; r < row_count; ++r) {
    double fields[kColumns];
    for (double& field : fields) {
      if (!NextNumber(content, pos, field)) {
        return Fail(why, "row " + std::to_string(r + 1) + " is short or not numeric");
      }
      if (!std::isfinite(field)) {
        return Fail(why, "row " + std::to_string(r + 1) + " holds a value that is not finite");
      }
    }
    // A block ends where the id changes, so the block just closed must hold exactly 400 rows.
    if (r > 0 && fields[0] != previous_id) {
      if (rows_in_block != kRowsPerBlock) {
        return Fail(why, "block " + std::to_string(block + 1) + " has " +
                             std::to_string(rows_in_block) + " rows, not 400");
      }
      ++block;
      rows_in_block = 0;
      if (block >= block_count) return Fail(why, "more block changes than blocks");
    }
    previous_id = fields[0];
    ++rows_in_block;
    // The flag counts only when it is exactly 1.0; any other number is read as unusable.
    rows[r] = Row{{fields[1], fields[2], fields[3], fields[4]}, fields[5] == 1.0};
  }
  // Catches a last block that is short or too long, and too few id changes for the block count.
  if (block + 1 != block_count || rows_in_block != kRowsPerBlock) {
    return Fail(why, "the blocks do not hold 400 rows each");
  }

  OrbTrend trend;
  // The lists always have 650 entries; groups past the parsed rows stay zero and invalid.
  // valid_bits gets (650 + 31) / 32 = 21 words.
  trend.times.assign(kGroups, 0.0);
  trend.distances.assign(kGroups, 0.0);
  trend.intensities.assign(kGroups, 0.0);
  trend.temperatures.assign(kGroups, 0.0);
  trend.valid_bits.assign((kGroups + 31) / 32, 0U);
  // For example, 800 rows give 100 groups, and group j averages rows 8j to 8j + 7.
  const std::uint32_t groups = row_count / kGroupRows;
  for (std::uint32_t j = 0; j < groups; ++j) {
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::uint32_t i = 0; i < kGroupRows; ++i) {
      const Row& row = rows[j * kGroupRows + i];
      for (int c = 0; c < 4; ++c) sums[c] += row.values[c];
    }
    for (double& sum : sums) sum /= kGroupRows;
    // The inputs are finite, but their sum can still overflow to infinity, so the means are
    // checked again.
    if (!std::isfinite(sums[0]) || !std::isfinite(sums[1]) || !std::isfinite(sums[2]) ||
        !std::isfinite(sums[3])) {
      return Fail(why, "group " + std::to_string(j) + " has a mean that is not finite");
    }
    trend.times[j] = sums[0];
    trend.distances[j] = sums[1];
    trend.intensities[j] = sums[2];
    trend.temperatures[j] = sums[3];
    // Only the group's first row decides validity; for example, group 37 sets bit 5 of word 1.
    if (rows[j * kGroupRows].flag) trend.valid_bits[j / 32] |= 1U << (j % 32);
  }
  trend.block_count = static_cast<int>(block_count);
  // `out` is written only here, so a refusal leaves it as the caller passed it.
  out = std::move(trend);
  return true;
}

bool OrbFileReader::Read(const std::string& path, std::uint32_t block_count,
                         std::uint32_t row_count, OrbTrend& out, std::string* why) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail(why, "cannot open " + path);
  std::string content;
  // Asking for one byte past the limit lets gcount show that the file is larger than
  // kMaxFileBytes.
  content.resize(kMaxFileBytes + 1);
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  const auto read = static_cast<std::size_t>(file.gcount());
  if (read > kMaxFileBytes) return Fail(why, path + " is too large for an ORB file");
  content.resize(read);
  return Parse(content, block_count, row_count, out, why);
}

}  // namespace tovik::lt
