// Arc-second error table of one encoder axis: raw-to-true correction and its one-step inverse.
#pragma once

#include <utility>
#include <vector>

namespace tovik::lt {

// One (angle, error) row of an encoder table: the raw encoder angle in degrees and the encoder's
// error there in arc-seconds.
using EncoderCalibrationPair = std::pair<double, double>;

// Corrects one encoder axis with its calibration table, linearly interpolated between rows and
// held constant beyond the first and last row, and converts a wanted angle back to the encoder
// angle the servo must be driven to. The offset (the axis's home angle offset, or 0) is subtracted
// after the correction and added before the inverse.
//
// The rows are kept as given: lookups need strictly ascending, finite angles, which the tracker
// compensations' factories check before they build a table (IsUsableTable). An empty table gives
// NaN for every angle, and so does a NaN angle, without reading any row.
//
// Thread: immutable after construction; every member may run on several threads at once.
class EncoderCalibrationTable {
 public:
  EncoderCalibrationTable(const std::vector<EncoderCalibrationPair>& pairs, const float& offset);

  // The error in arc-seconds at angle (degrees): the first or last row's error outside the table,
  // a row's own error on an exact hit, linear interpolation in double precision between rows.
  double Interpolate(double angle) const;

  // raw - Interpolate(raw) / 3600 - offset, in double precision, narrowed to float.
  float CorrectRawAngle(const float& raw) const;

  // x = target + offset (float), then x + Interpolate(x) / 3600 in double precision, narrowed to
  // float. A one-step inverse of CorrectRawAngle: the error is looked up at the offset-adjusted
  // target, not at the encoder angle that results.
  float ToEncoderAngle(const float& target) const;

  float Offset() const { return offset_; }
  const std::vector<EncoderCalibrationPair>& Pairs() const { return pairs_; }

  // True when rows is non-empty, every angle and error is finite and the angles strictly ascend.
  static bool IsUsableTable(const std::vector<EncoderCalibrationPair>& rows);

 private:
  std::vector<EncoderCalibrationPair> table_;
  std::vector<EncoderCalibrationPair> pairs_;
  float offset_;
};

}  // namespace tovik::lt
