// Tests of the Marl2 ADM compensation: the distance chain and the reference reduction worked by
// hand, the trend's counting and fits (live and rebuilt), target offsets, non-finite readings,
// the diagnostic file, and the trend rebuild against running samples.
#include "compensation/Marl2AdmCompensation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TrendHistory.h"

using tovik::lt::AdmData;
using tovik::lt::AdmParameters;
using tovik::lt::Marl2AdmCompensation;

namespace {

constexpr std::uint16_t kCounts = 20000;  // 1.5258789 V

AdmData Sample(std::uint32_t heartbeat, float distance, bool reference, float intensity = kCounts) {
  AdmData in;
  in.heartbeat = heartbeat;
  in.distance = distance;
  in.adm_intensity = intensity;
  in.optical_reference = reference;
  return in;
}

// Feeds one live block: `count` reference readings, then one sample with the reference off.
void FeedBlock(Marl2AdmCompensation& adm,
               const std::vector<tovik::tools::ReferenceReading>& block) {
  for (const auto& reading : block) adm.Compute(Sample(reading.heartbeat, reading.distance, true));
  adm.Compute(Sample(block.back().heartbeat + 1, 5000.0F, false));
}

std::vector<tovik::tools::ReferenceReading> Flat(std::uint32_t start, int count, float value) {
  std::vector<tovik::tools::ReferenceReading> block;
  for (int i = 0; i < count; ++i) block.push_back({start + static_cast<std::uint32_t>(i), value});
  return block;
}

// 95 skipped readings, then 50 groups of 8.
constexpr int kFullBlock = 95 + 8 * 50;

}  // namespace

// One raw value through the chain: h = 5000, trend 0.3 + 0.01 t at t = 1 h, c = 0.5, k = 1e-4,
// RT offset 0.7 against an initial 0.2:
// o = 4999.69, w = o - (1e-4 o + 0.5) = 4998.690031, E = w - 0.5 = 4998.190031.
TEST(Marl2AdmCompensationTest, DistanceChainByHand) {
  AdmParameters p;
  p.linear_coefficients[0] = 0.5F;   // c
  p.linear_coefficients[1] = 1e-4F;  // k
  p.initial_rt_offset = 0.2F;
  Marl2AdmCompensation adm(p);
  const auto history = tovik::tools::ReadyTrend(tovik::tools::SyntheticCalibration{}, 0.3, 0.01);
  ASSERT_TRUE(adm.RebuildTrend(history.times, history.intensities, history.distances,
                               history.temperatures, history.valid_bits, history.block_count));
  adm.SetRtOffset(0.7F);
  const AdmData out = adm.Compute(Sample(3600000, 5000.0F, false));
  EXPECT_NEAR(out.distance, 4998.190031, 1e-3);
  EXPECT_NEAR(out.adm_intensity, 20000.0 / 32768.0 * 2.5, 1e-6);

  // Target offsets: only the tracker-SMR offset when both flags are set.
  adm.SetTrackerSmrOffset(1.0F);
  EXPECT_EQ(adm.SetAccessoryOffset(2.0F), 0.0F);
  AdmData both = Sample(3600000, 5000.0F, false);
  both.tracker_smr = true;
  both.six_dof = true;
  EXPECT_NEAR(adm.Compute(both).distance, 4998.190031 - 0.9999, 1e-3);
  AdmData six_dof = Sample(3600000, 5000.0F, false);
  six_dof.six_dof = true;
  EXPECT_NEAR(adm.Compute(six_dof).distance, 4998.190031 - 1.9998, 1e-3);
}

// r = g - o0 + (o0 + o7) sgn(o0) o2 (T - o1): o0 = 2, o1 = 100, o2 = 0.001, o7 = 3, g = 1000,
// T = 300 gives 999.0; with o0 = -2 the sign turns, 1002 - 0.2 = 1001.8.
TEST(Marl2AdmCompensationTest, ReferenceReductionByHand) {
  for (const auto& [o0, expected] : {std::pair<float, double>{2.0F, 999.0}, {-2.0F, 1001.8}}) {
    AdmParameters p;
    p.optical_reference[0] = o0;
    p.optical_reference[1] = 100.0F;
    p.optical_reference[2] = 0.001F;
    p.optical_reference[4] = 3.0F;
    Marl2AdmCompensation adm(p);
    std::vector<double> times;
    for (int i = 0; i < 650; ++i) times.push_back(3600000.0 + 60000.0 * i);
    ASSERT_TRUE(adm.RebuildTrend(times, std::vector<double>(650, kCounts),
                                 std::vector<double>(650, 1000.0), std::vector<double>(650, 300.0),
                                 std::vector<std::uint32_t>(21, 0xFFFFFFFFU), 13));
    float a = 0.0F;
    float b = 0.0F;
    adm.GetTrendLine(a, b);
    EXPECT_NEAR(a, expected, 1e-3);
    EXPECT_NEAR(b, 0.0, 1e-6);
  }
}

// The first 95 reference readings are skipped, the 96th closes a group of one, then groups of 8;
// a 51st group in a block is dropped; twelve closed blocks are not ready, the 13th makes the
// trend ready and fits it.
TEST(Marl2AdmCompensationTest, TrendCounting) {
  Marl2AdmCompensation adm(AdmParameters{});
  std::uint32_t hb = 1000;
  for (int i = 0; i < 95; ++i) adm.Compute(Sample(hb++, 1000.0F, true));
  EXPECT_EQ(adm.SamplesInBlock(), 0);
  adm.Compute(Sample(hb++, 1000.0F, true));
  EXPECT_EQ(adm.SamplesInBlock(), 1);
  for (int i = 0; i < 7; ++i) adm.Compute(Sample(hb++, 1000.0F, true));
  EXPECT_EQ(adm.SamplesInBlock(), 1);
  adm.Compute(Sample(hb++, 1000.0F, true));
  EXPECT_EQ(adm.SamplesInBlock(), 2);
  for (int i = 0; i < 8 * 49; ++i) adm.Compute(Sample(hb++, 1000.0F, true));
  EXPECT_EQ(adm.SamplesInBlock(), 51);
  adm.Compute(Sample(hb++, 1000.0F, false));
  EXPECT_EQ(adm.BlockCounter(), 1);
  EXPECT_EQ(adm.SamplesInBlock(), 0);
  // A sample without the reference while no block is open changes nothing.
  adm.Compute(Sample(hb++, 1000.0F, false));
  EXPECT_EQ(adm.BlockCounter(), 1);

  for (int block = 1; block < 12; ++block) {
    hb += 600000;
    FeedBlock(adm, Flat(hb, kFullBlock + 8, 1000.0F));  // a 51st group too
    hb += kFullBlock + 10;
  }
  EXPECT_EQ(adm.BlockCounter(), 12);
  EXPECT_FALSE(adm.IsTrendReady());
  EXPECT_EQ(adm.Compute(Sample(hb, 1000.0F, false)).distance, 0.0F);
  hb += 600000;
  FeedBlock(adm, Flat(hb, kFullBlock + 8, 1000.0F));
  hb += kFullBlock + 10;
  EXPECT_TRUE(adm.IsTrendReady());
  float a = 0.0F;
  float b = 0.0F;
  adm.GetTrendLine(a, b);
  EXPECT_NEAR(a, 1000.0, 1e-3);
  EXPECT_NEAR(b, 0.0, 1e-5);
  EXPECT_NEAR(adm.Compute(Sample(hb, 1234.5F, false)).distance, 234.5, 1e-3);
}

// Live blocks of r(t) = r0 + beta t + noise: after 13 blocks the line is (r0, beta).
TEST(Marl2AdmCompensationTest, LiveTrendRecoversTheLine) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const double r0 = 1500.25;
  const double beta = 0.02;
  Marl2AdmCompensation adm(AdmParameters{});
  std::uint32_t hb = 600000;
  for (int block = 0; block < 15; ++block) {
    FeedBlock(adm, tovik::tools::ReferenceBlock(r0, beta, 0.003, rng, hb, kFullBlock));
    hb += 900000;  // a block every 15 minutes
  }
  float a = 0.0F;
  float b = 0.0F;
  adm.GetTrendLine(a, b);
  EXPECT_NEAR(a, r0, 2e-3);
  EXPECT_NEAR(b, beta, 2e-3);
  // Distances are now against the line: at t, raw r(t) + 10 reads 10.
  const double hours = hb / 3600000.0;
  EXPECT_NEAR(adm.Compute(Sample(hb, static_cast<float>(r0 + beta * hours + 10.0), false)).distance,
              10.0, 5e-3);
}

// A history with block count 13 makes the distances valid at once; 12 fits but is not ready; too
// short lists are refused with the trend unchanged.
TEST(Marl2AdmCompensationTest, RebuildTrend) {
  const auto history = tovik::tools::ReadyTrend(tovik::tools::SyntheticCalibration{}, 2.0, 0.5);
  Marl2AdmCompensation twelve(AdmParameters{});
  ASSERT_TRUE(twelve.RebuildTrend(history.times, history.intensities, history.distances,
                                  history.temperatures, history.valid_bits, 12));
  EXPECT_FALSE(twelve.IsTrendReady());

  Marl2AdmCompensation adm(AdmParameters{});
  ASSERT_TRUE(adm.RebuildTrend(history.times, history.intensities, history.distances,
                               history.temperatures, history.valid_bits, 13));
  EXPECT_TRUE(adm.IsTrendReady());
  float a = 0.0F;
  float b = 0.0F;
  adm.GetTrendLine(a, b);
  EXPECT_NEAR(a, 2.0, 1e-4);
  EXPECT_NEAR(b, 0.5, 1e-5);

  auto shorter = history;
  shorter.times.pop_back();
  EXPECT_FALSE(adm.RebuildTrend(shorter.times, shorter.intensities, shorter.distances,
                                shorter.temperatures, shorter.valid_bits, 13));
  auto fewer_words = history;
  fewer_words.valid_bits.pop_back();
  EXPECT_FALSE(adm.RebuildTrend(fewer_words.times, fewer_words.intensities, fewer_words.distances,
                                fewer_words.temperatures, fewer_words.valid_bits, 13));
  float a2 = 0.0F;
  float b2 = 0.0F;
  adm.GetTrendLine(a2, b2);
  EXPECT_EQ(a2, a);
  EXPECT_EQ(b2, b);
}

// A fit that fails (no valid entry) or gives a line that is not finite keeps the previous line.
TEST(Marl2AdmCompensationTest, FailedOrNonFiniteFitKeepsTheLine) {
  const auto history = tovik::tools::ReadyTrend(tovik::tools::SyntheticCalibration{}, 2.0, 0.5);
  Marl2AdmCompensation adm(AdmParameters{});
  ASSERT_TRUE(adm.RebuildTrend(history.times, history.intensities, history.distances,
                               history.temperatures, history.valid_bits, 13));
  auto none_valid = history;
  none_valid.valid_bits.assign(21, 0U);
  auto infinite = history;
  for (double& d : infinite.distances) d = std::numeric_limits<double>::infinity();
  auto nan = history;
  nan.distances[17] = std::numeric_limits<double>::quiet_NaN();
  for (const auto* h : {&none_valid, &infinite, &nan}) {
    ASSERT_TRUE(adm.RebuildTrend(h->times, h->intensities, h->distances, h->temperatures,
                                 h->valid_bits, 13));
    float a = 0.0F;
    float b = 0.0F;
    adm.GetTrendLine(a, b);
    EXPECT_TRUE(std::isfinite(a) && std::isfinite(b));
    EXPECT_NEAR(a, 2.0, 1e-3);
    EXPECT_NEAR(b, 0.5, 1e-4);
  }
}

// A raw distance of NaN or +-inf gives distance 0 and touches no trend bookkeeping.
TEST(Marl2AdmCompensationTest, NonFiniteRawDistance) {
  Marl2AdmCompensation adm(AdmParameters{});
  std::uint32_t hb = 1000;
  for (const float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity()}) {
    for (int i = 0; i < 200; ++i) {
      const AdmData out = adm.Compute(Sample(hb++, bad, true));
      EXPECT_EQ(out.distance, 0.0F);
    }
  }
  EXPECT_EQ(adm.SamplesInBlock(), 0);
  adm.Compute(Sample(hb++, 1.0F, false));
  EXPECT_EQ(adm.BlockCounter(), 0);
}

// The diagnostic file: header, 14 columns per sample, a second enable without a disable stops the
// lines until the dump is switched off and on.
TEST(Marl2AdmCompensationTest, DiagnosticFile) {
  const auto directory =
      std::filesystem::temp_directory_path() / ("adm_diagnostic_" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(directory);
  {
    AdmParameters p;
    p.linear_coefficients[0] = 0.5F;
    Marl2AdmCompensation adm(p);
    adm.SetRtOffset(0.25F);
    adm.EnableDiagnosticDump(true);
    AdmData in = Sample(7200, 3000.0F, false);
    in.adm_temperature1 = 1234.0F;
    adm.Compute(in);
    adm.EnableDiagnosticDump(true);  // second enable: nothing more is written
    adm.Compute(in);
    adm.EnableDiagnosticDump(false);
    adm.EnableDiagnosticDump(true);
    adm.Compute(in);
    adm.EnableDiagnosticDump(false);
  }
  std::ifstream file(Marl2AdmCompensation::kDiagnosticFileName);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(directory);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].rfind("Heartbeat\tTemperature\tOptical ref coeff[0]", 0), 0U);
  std::istringstream columns(lines[1]);
  std::vector<double> values;
  for (double v; columns >> v;) values.push_back(v);
  ASSERT_EQ(values.size(), 14U);
  EXPECT_EQ(values[0], 7200);
  EXPECT_EQ(values[1], 1234);
  EXPECT_EQ(values[5], 0);         // reference flag
  EXPECT_EQ(values[6], 3000);      // raw
  EXPECT_EQ(values[8], 3000);      // after the (empty) surface
  EXPECT_EQ(values[9], 3000);      // after the (zero) trend
  EXPECT_EQ(values[10], 2999.5);   // after the linear correction
  EXPECT_EQ(values[11], 2999.25);  // after the RT offset
  EXPECT_EQ(values[12], 0);        // trend not ready
  EXPECT_EQ(values[13], 0.25);
}

// The trend rebuild runs on the connect task while the sampling thread compensates; the thread
// sanitizer build checks that the two never touch the trend state at once.
TEST(Marl2AdmCompensationTest, RebuildTrendBesideCompute) {
  const auto history = tovik::tools::ReadyTrend(tovik::tools::SyntheticCalibration{}, 2.0, 0.5);
  Marl2AdmCompensation adm(AdmParameters{});
  std::atomic<bool> run{true};
  std::thread sampler([&] {
    std::uint32_t hb = 1000;
    while (run.load()) {
      for (int i = 0; i < kFullBlock; ++i) adm.Compute(Sample(hb++, 1000.0F, true));
      adm.Compute(Sample(hb++, 1000.0F, false));
    }
  });
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(adm.RebuildTrend(history.times, history.intensities, history.distances,
                                 history.temperatures, history.valid_bits, 13));
  }
  run.store(false);
  sampler.join();
  EXPECT_TRUE(adm.IsTrendReady());
}
