// Arc-second error table of one encoder axis: raw-to-true correction and its one-step inverse.
#include "compensation/EncoderCalibrationTable.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovik::lt {

namespace {

constexpr double kArcSecondsPerDegree = 3600.0;

}  // namespace

EncoderCalibrationTable::EncoderCalibrationTable(const std::vector<EncoderCalibrationPair>& pairs,
                                                 const float& offset)
    : table_(pairs), pairs_(pairs), offset_(offset) {}

double EncoderCalibrationTable::Interpolate(double angle) const {
  // A NaN angle would fail both end tests below and send the search before the first row.
  if (table_.empty() || std::isnan(angle)) return std::numeric_limits<double>::quiet_NaN();
  if (angle >= table_.back().first) return table_.back().second;
  if (angle <= table_.front().first) return table_.front().second;
  // Strictly inside: the first row not below angle exists and is not the first row.
  const auto upper = std::lower_bound(
      table_.begin(), table_.end(), angle,
      [](const EncoderCalibrationPair& row, double value) { return row.first < value; });
  if (upper->first == angle) return upper->second;
  const auto lower = upper - 1;
  return lower->second +
         (upper->second - lower->second) * (angle - lower->first) / (upper->first - lower->first);
}

float EncoderCalibrationTable::CorrectRawAngle(const float& raw) const {
  const double value = static_cast<double>(raw) -
                       Interpolate(static_cast<double>(raw)) / kArcSecondsPerDegree -
                       static_cast<double>(offset_);
  return static_cast<float>(value);
}

float EncoderCalibrationTable::ToEncoderAngle(const float& target) const {
  const float x = target + offset_;
  const double value =
      static_cast<double>(x) + Interpolate(static_cast<double>(x)) / kArcSecondsPerDegree;
  return static_cast<float>(value);
}

bool EncoderCalibrationTable::IsUsableTable(const std::vector<EncoderCalibrationPair>& rows) {
  if (rows.empty()) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!std::isfinite(rows[i].first) || !std::isfinite(rows[i].second)) return false;
    if (i > 0 && !(rows[i].first > rows[i - 1].first)) return false;
  }
  return true;
}

}  // namespace tovik::lt
