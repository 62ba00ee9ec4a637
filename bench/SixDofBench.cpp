// Six-DoF accessories: ns and allocations per sample of KoraSensorCompensation::ComputeKora with
// its solver at steady state and of ProbePoseProcessor::Process with its estimator update at steady
// state (full histories and rings, S = 25), each against a plain copy of its block, fed by samples
// of the accessories' forward models made before the timed loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "compensation/KoraSensorCompensation.h"
#include "compensation/ProbePoseProcessor.h"
#include "params/KoraPrmFileReader.h"
#include "params/ProbePrmFileReader.h"
#include "support/KoraTruth.h"
#include "support/ProbeTruth.h"

#include "support/AllocationCounter.h"

namespace {

using namespace tovik;
namespace ts = tovik::testing_support;

// 64 samples of a probe at rest; the loop renumbers their heartbeats so each one is estimated.
std::vector<ts::ProbeSample> ProbeSamples(const ts::ProbeGeometry& geometry) {
  std::mt19937 rng(12);
  const ts::ProbePose pose = ts::RandomProbePose(rng);
  std::vector<ts::ProbeSample> samples;
  for (std::uint32_t n = 0; n < 64; ++n) samples.push_back(ts::ProbeForward(geometry, pose, n + 1));
  return samples;
}

void BM_CopyProbeBlock(benchmark::State& state) {
  const ts::ProbeGeometry geometry;
  const auto samples = ProbeSamples(geometry);
  lt::CompensatedProbeData out;
  std::size_t i = 0;
  for (auto _ : state) {
    const ts::ProbeSample& s = samples[i++ & 63];
    const lt::ProbeReadings r = lt::ReadProbeBlock(s.raw);
    out.signal = r.signal;
    out.status = r.status;
    out.position[0] = s.ttl.x;
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CopyProbeBlock);

void BM_ProbePoseProcess(benchmark::State& state) {
  const ts::ProbeGeometry geometry;
  lt::ProbePrmParameters parameters;
  if (lt::ProbePrmFileReader::ParseProbePrm(ts::MakeProbeTruthPrm(geometry).dump(), geometry.serial,
                                            parameters) != lt::ErrorType::Success) {
    state.SkipWithError("generated probe file refused");
    return;
  }
  std::unique_ptr<lt::ProbePoseProcessor> processor;
  lt::ProbePoseProcessor::Create(parameters, processor);
  auto samples = ProbeSamples(geometry);
  lt::CompensatedProbeData out;
  const lt::WeatherStationData weather;
  std::uint32_t heartbeat = 1;
  // Warm-up past every ring, history and the average window.
  for (int n = 0; n < 200; ++n) {
    ts::ProbeSample& s = samples[n & 63];
    s.ttl.heartbeat = heartbeat++;
    processor->Process(s.raw, s.ttl, weather, out);
  }
  const std::uint64_t before = g_allocations.load();
  std::size_t i = 0;
  for (auto _ : state) {
    ts::ProbeSample& s = samples[i++ & 63];
    s.ttl.heartbeat = heartbeat++;
    processor->Process(s.raw, s.ttl, weather, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["allocs_per_sample"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["valid"] = out.valid ? 1 : 0;
}
BENCHMARK(BM_ProbePoseProcess);

// 64 samples of a six-DoF sensor at rest; heartbeats renumbered in the loop.
std::vector<ts::KoraSampleTruth> KoraSamples(const ts::KoraGeometry& geometry) {
  std::mt19937 rng(12);
  const ts::KoraPose pose = ts::RandomKoraPose(geometry, rng);
  std::vector<ts::KoraSampleTruth> samples;
  for (std::uint32_t n = 0; n < 64; ++n) samples.push_back(ts::KoraForward(geometry, pose, n + 1));
  return samples;
}

void BM_CopyKoraBlock(benchmark::State& state) {
  const auto samples = KoraSamples(ts::KoraGeometry{});
  lt::CompensatedKoraData out;
  std::size_t i = 0;
  for (auto _ : state) {
    const ts::KoraSampleTruth& s = samples[i++ & 63];
    out.psd_x = s.raw.psd_x;
    out.psd_y = s.raw.psd_y;
    out.psd_intensity = s.raw.psd_intensity;
    out.az = static_cast<float>(s.raw.az_angle);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CopyKoraBlock);

void BM_KoraCompute(benchmark::State& state) {
  const ts::KoraGeometry geometry;
  lt::KoraPrmParameters parameters;
  std::unique_ptr<lt::KoraSensorCompensation> compensation;
  if (lt::KoraPrmFileReader::ParseKoraPrm(ts::MakeKoraTruthPrm(geometry).dump(), geometry.serial,
                                          parameters) != lt::ErrorType::Success ||
      lt::KoraSensorCompensation::Create(parameters, compensation) != lt::ErrorType::Success) {
    state.SkipWithError("generated six-DoF file refused");
    return;
  }
  auto samples = KoraSamples(geometry);
  lt::CompensatedKoraData out;
  std::uint32_t heartbeat = 1;
  for (int n = 0; n < 600; ++n) {  // past the rings and the gyro bias
    lt::CompensatedTtlData ttl = samples[n & 63].ttl;
    ttl.heartbeat = heartbeat += 10;
    out = compensation->ComputeKora(samples[n & 63].raw, ttl, 20.0f);
  }
  const std::uint64_t before = g_allocations.load();
  std::size_t i = 0;
  for (auto _ : state) {
    lt::CompensatedTtlData ttl = samples[i & 63].ttl;
    ttl.heartbeat = heartbeat += 10;
    out = compensation->ComputeKora(samples[i++ & 63].raw, ttl, 20.0f);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(ttl);
  }
  state.counters["allocs_per_sample"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["pose"] = compensation->TrackedWithoutPose() ? 0 : 1;
}
BENCHMARK(BM_KoraCompute);

}  // namespace

BENCHMARK_MAIN();
