// Means, population deviations and outlier filters over sample buffers and value lists.
#pragma once

#include <cstdint>
#include <vector>

namespace tovik::common {

// Mean of [begin, end), summed in double precision. An empty buffer leaves out unchanged.
void Mean(const float* begin, const float* end, double& out);

// Population standard deviation (divisor n) of [begin, end); 0 for an empty buffer.
void StandardDeviation(const float* begin, const float* end, double& out);

// As above, with each deviation stored and squared in single precision (the squares are summed in
// double) and a single-precision result.
void StandardDeviation(const float* begin, const float* end, float& out);

// Appends to out (not emptied first), in buffer order, every value strictly inside
// mean +/- k * sigma of [begin, end). Nothing is appended when all values are equal (sigma 0) or
// the buffer is empty.
void FilterOutliers(const float* begin, const float* end, double& k, std::vector<float>& out);

// Mean of the list; 0 for an empty list (instead of a NaN that would spread into a fit).
double Mean(const std::vector<double>& values);

// Population deviation of the list about the given mean (not one computed here); 0 for an empty
// list.
double StandardDeviation(const std::vector<double>& values, double mean);

// Threshold factor for n tested values: the tabulated entry for n up to 37, 1.96 above. Positions
// 0 to 2 exist but are never used (fewer than three values are never tested).
double OutlierThresholdFactor(int n);

// Rejects up to n * fraction of the values whose deviation from the mean stands out from the
// spread of all deviations (the spread capped at 1.0). Fewer than three values: returns at once,
// neither output touched. Otherwise keptIndices is emptied (keptValues is not: callers pass it
// empty) and receives the surviving positions ascending, keptValues their values; a fraction above
// 1.0 keeps nothing. The flag is only ever cleared, when something was rejected and the spread cap
// applied at least as often as values could be tested.
void RejectOutliers(const std::vector<double>& values, std::vector<double>& keptValues,
                    std::vector<std::int32_t>& keptIndices, double fraction, std::uint8_t& flag);

}  // namespace tovik::common
