// Distance compensation of the Marl2 family's ADM: correction surface, target offset, drift trend
// from the internal optical reference, linear correction, RT offset, and its diagnostic file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <vector>

#include "compensation/AdmParameters.h"
#include "core/PolynomialFit.h"
#include "core/SplineSurface.h"

namespace tovik::lt {

// Compensates the raw ADM distance of one sample. The drift trend is a straight line
// distance = a + b * hours fitted over the last 13 blocks of 50 averaged optical-reference
// readings; until 13 blocks have closed (or a stored history made it ready) every distance is
// reported as 0.
//
// A block opens with the first group average collected while the optical reference is on (the
// first 95 reference samples are skipped, then every 8th closes a group) and closes on the first
// sample with the reference off; each close from the 13th on refits the line. A fit that fails or
// gives a non-finite line keeps the previous one.
//
// Thread: Compute runs on the sampling thread. One lock guards the trend state, so RebuildTrend
// (connect task) may run while samples are compensated; one guards the diagnostic file, so
// EnableDiagnosticDump (any thread) never overlaps a line being written. The RT offset and the
// two target offsets are atomic; the linear coefficients never change.
class Marl2AdmCompensation {
 public:
  static constexpr int kBlockSize = 50;
  static constexpr int kBlockCount = 13;
  static constexpr int kTrendSize = kBlockSize * kBlockCount;  // 650
  // Words of valid bits RebuildTrend needs for kTrendSize entries.
  static constexpr int kValidWords = (kTrendSize + 31) / 32;  // 21
  static constexpr int kSkippedReferenceSamples = 95;
  static constexpr int kGroupSize = 8;
  static constexpr const char* kDiagnosticFileName = "ADMDiagnosticData.dat";

  // Copies the record and loads the correction surface from its file (a missing or unreadable
  // file leaves the surface empty: no surface correction).
  explicit Marl2AdmCompensation(const AdmParameters& parameters);
  ~Marl2AdmCompensation();

  Marl2AdmCompensation(const Marl2AdmCompensation&) = delete;
  Marl2AdmCompensation& operator=(const Marl2AdmCompensation&) = delete;

  // The compensated sample. Its distance is 0 while the trend is not ready and for a raw distance
  // that is not finite (which changes nothing else); ADM and laser-tube intensity in volts
  // (counts / 32768 * 2.5), laser-tube temperature counts / 32768 * 50, the ADM temperatures and
  // the flags as given. Allocates only when a block closes with a fit.
  AdmData Compute(const AdmData& input);

  bool IsTrendReady() const { return trend_ready_.load(); }

  float GetRtOffset() const;
  void SetRtOffset(const float& offset);
  // Replace the offset subtracted for the tracker's own SMR / for the six-DoF sensor; return the
  // previous value.
  float SetTrackerSmrOffset(const float& offset);
  float SetAccessoryOffset(const float& offset);

  // Rebuilds the trend from the tracker's stored history: kTrendSize entries of times (ms),
  // ADM intensities (counts), distances and ADM temperatures, with entry i valid when bit i % 32 of
  // valid_bits[i / 32] is set; block_count 13 or more makes the trend ready. False, with the trend
  // unchanged, when a list is shorter than kTrendSize or valid_bits shorter than kValidWords.
  bool RebuildTrend(const std::vector<double>& times, const std::vector<double>& intensities,
                    const std::vector<double>& distances, const std::vector<double>& temperatures,
                    const std::vector<std::uint32_t>& valid_bits, int block_count);

  // On: opens "ADMDiagnosticData.dat" in the current directory (truncating it) with its header
  // line, and a line per computed sample follows. A second on while the file is open (or a file
  // that cannot be opened) writes nothing more until the dump is switched off and on again.
  // Off: closes the file.
  void EnableDiagnosticDump(bool on);

  // The trend line a + b * hours.
  void GetTrendLine(float& a, float& b) const;
  // Bookkeeping counters, for tests and diagnostics: blocks closed, values in the open block.
  int BlockCounter() const;
  int SamplesInBlock() const;

 private:
  struct TrendEntry {
    double distance = 0.0;
    double hours = 0.0;
    int valid = 0;
  };

  // Reduces a group average to the reference distance the trend is fitted through.
  float ReferenceDistance(double value, float temperature) const;
  // Collect and close paths of the trend bookkeeping; the trend lock is held.
  void CollectGroup(double average, float temperature, double hours);
  void CloseBlock();
  // Fits the line through the valid entries and shifts the buffer by one block.
  void FitAndShift();
  void WriteDiagnosticLine(const AdmData& input, float a, float b, float h, float o, float w,
                           float e, float result);

  const AdmParameters parameters_;
  common::SplineSurface surface_;

  std::atomic<float> rt_offset_{0.0F};
  std::atomic<float> tracker_smr_offset_{0.0F};
  std::atomic<float> accessory_offset_{0.0F};

  mutable std::mutex trend_mutex_;
  int reference_samples_ = 0;
  double group_sum_ = 0.0;
  int group_count_ = 0;
  float a_ = 0.0F;
  float b_ = 0.0F;
  std::array<TrendEntry, kTrendSize> trend_{};
  std::vector<common::SamplePair> fit_points_;  // reserved once, refilled per fit
  int samples_in_block_ = 0;
  int block_counter_ = 0;
  bool block_idle_ = true;
  std::atomic<bool> trend_ready_{false};

  std::mutex file_mutex_;
  std::atomic<bool> dump_enabled_{false};
  std::ofstream diagnostic_file_;
};

}  // namespace tovik::lt
