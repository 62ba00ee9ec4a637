// Sensor compensations: ns and allocations per sample of each Compensate (with and without TTL,
// 5000-row tables, a 20 x 20 surface hit in its last cell, trend ready) against a plain copy of
// the sample; the trend refit at a block close and the reset's 300-sample window step apart; and
// the sampling thread's throughput through the simulated legacy tracker, compensation off and on.
// Run it through tests/support/netns-run.sh: the simulated tracker binds UDP 40975.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "ForwardModel.h"
#include "LegacyTrackerSim.h"
#include "SyntheticCalibration.h"
#include "compensation/AdmIfmReset.h"
#include "compensation/IfmResetCommands.h"
#include "compensation/Marl2SensorCompensation.h"
#include "compensation/VeyraSensorCompensation.h"
#include "sampling/DataSampler.h"

#include "support/AllocationCounter.h"
#include "support/LegacySamplerRig.h"

namespace {

using namespace tovik;
using Clock = std::chrono::steady_clock;

constexpr int kTableRows = 5000;

class NoCommands : public lt::IfmResetCommands {
 public:
  lt::ErrorType SetInitTrackDistance(float) override { return lt::ErrorType::Success; }
  lt::ErrorType ResetLaserDistance() override { return lt::ErrorType::Success; }
};

// A random tracker with 5000-row tables and a 20 x 20 surface over (0 to 2.5 V, 0 to 60 m).
tools::SyntheticCalibration RandomTracker() {
  std::mt19937 rng(7);
  tools::SyntheticCalibration calibration = tools::RandomCalibration(rng, kTableRows);
  tools::AddConstantSurface(calibration, 0.25, 20);
  return calibration;
}

struct Setup : bench::CalibratedTracker {
  Setup() : CalibratedTracker("compensation_bench", RandomTracker()) {
    // In the surface's last cell: 2.45 V and 58.5 m.
    target.y = 58500.0;
    target.z = 400.0;
    target.adm_intensity = 32112;
    target.psd_x = 120;
    target.psd_y = -60;
    target.heartbeat = 3600000;
  }
  std::unique_ptr<lt::Marl2SensorCompensation> Marl2() const {
    return CalibratedTracker::Marl2(0.1, 0.01);
  }
  std::unique_ptr<lt::VeyraSensorCompensation> Veyra(lt::IfmResetCommands* commands) {
    std::unique_ptr<lt::VeyraSensorCompensation> c;
    lt::VeyraSensorCompensation::Create(directory.string(), *store, bench::kRigSerial, commands,
                                        nullptr, c);
    c->SetIfmReference(1000.0F, lt::WeatherStationData{});
    c->ClearIfmResetNeeded();
    return c;
  }
  tools::SyntheticTarget target;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

template <typename Compensation>
void RunCompensate(benchmark::State& state, Compensation& compensation, const lt::RawData& raw) {
  lt::CompensatedData out;
  for (int i = 0; i < 1000; ++i) compensation.Compensate(raw, out);  // warm-up
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    compensation.Compensate(raw, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["allocs_per_sample"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["valid"] = out.tracker.not_tracking ? 0 : 1;
}

// The limit: the sampler's own work on a sample without a compensation, a copy into the record.
void BM_CopySample(benchmark::State& state) {
  const lt::RawData raw =
      tools::Marl2Sample(Shared().calibration, {}, Shared().target, state.range(0) != 0);
  lt::CompensatedData out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw);
    out.accessory = raw.accessory;
    out.ttl_available = raw.ttl_available;
    out.weather = raw.weather;
    out.tracker.heartbeat = raw.tracker.heartbeat;
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CopySample)->Arg(0)->Arg(1)->ArgName("ttl");

void BM_Marl2Compensate(benchmark::State& state) {
  tools::TrackerState truth;
  truth.trend_a = 0.1;
  truth.trend_b = 0.01;
  const lt::RawData raw =
      tools::Marl2Sample(Shared().calibration, truth, Shared().target, state.range(0) != 0);
  auto compensation = Shared().Marl2();
  RunCompensate(state, *compensation, raw);
}
BENCHMARK(BM_Marl2Compensate)->Arg(0)->Arg(1)->ArgName("ttl");

void BM_VeyraCompensate(benchmark::State& state) {
  tools::TrackerState truth;
  truth.reset_distance = 1000.0;
  const lt::RawData raw =
      tools::VeyraSample(Shared().calibration, truth, Shared().target, state.range(0) != 0);
  NoCommands commands;
  auto compensation = Shared().Veyra(&commands);
  RunCompensate(state, *compensation, raw);
}
BENCHMARK(BM_VeyraCompensate)->Arg(0)->Arg(1)->ArgName("ttl");

// A block close with its 650-point refit: each iteration opens a block (96 reference samples,
// untimed) and times the sample that closes it.
void BM_Marl2BlockClose(benchmark::State& state) {
  auto compensation = Shared().Marl2();
  lt::RawData reference = tools::Marl2Sample(Shared().calibration, {}, Shared().target);
  reference.tracker.optical_reference_switch = 1;
  lt::RawData closing = tools::Marl2Sample(Shared().calibration, {}, Shared().target);
  lt::CompensatedData out;
  std::uint32_t heartbeat = 3600000;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 96; ++i) {
      reference.tracker.heartbeat = heartbeat++;
      compensation->Compensate(reference, out);
    }
    closing.tracker.heartbeat = heartbeat++;
    const std::uint64_t before = g_allocations.load();
    state.ResumeTiming();
    compensation->Compensate(closing, out);
    allocations += g_allocations.load() - before;
  }
  state.counters["allocs_per_close"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Marl2BlockClose)->Unit(benchmark::kMicrosecond);

// The reset's window step: each iteration fills a window of 299 samples (untimed) and times the
// 300th, which evaluates it. The IFM drifts, so the window fails and the reset goes on.
void BM_AdmIfmResetWindow(benchmark::State& state) {
  NoCommands commands;
  auto compensation = Shared().Veyra(&commands);
  lt::AdmIfmReset reset(*compensation, nullptr);
  reset.Start();
  bool needed = true;
  const lt::TrackerOperationMode track = lt::TrackerOperationMode::Track;
  float adm = 5000.0F;
  reset.Reset(adm, adm, 1.0F, false, track, needed);  // restart
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < lt::AdmIfmReset::kWindowSize - 1; ++i) {
      const float ifm = adm + 0.002F * static_cast<float>(i);
      reset.Reset(adm, ifm, 1.0F, false, track, needed);
    }
    const std::uint64_t before = g_allocations.load();
    state.ResumeTiming();
    reset.Reset(adm, adm + 0.6F, 1.0F, false, track, needed);
    allocations += g_allocations.load() - before;
  }
  state.counters["allocs_per_window"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AdmIfmResetWindow)->Unit(benchmark::kMicrosecond);

// --- the sampling thread ---

class RawCounter : public common::Observer<lt::RawData> {
 public:
  void Update(const lt::RawData&) override {
    count.fetch_add(1, std::memory_order_relaxed);
    last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> count{0};
  std::atomic<Clock::rep> last{0};
};

class InfoCounter : public common::Observer<lt::RealTimeInfo> {
 public:
  void Update(const lt::RealTimeInfo& info) override {
    count.fetch_add(1, std::memory_order_relaxed);
    if (info.is_measurement_valid) valid.fetch_add(1, std::memory_order_relaxed);
    last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> valid{0};
  std::atomic<Clock::rep> last{0};
};

double Seconds(Clock::rep end, Clock::time_point start) {
  return std::chrono::duration<double>(Clock::time_point(Clock::duration(end)) - start).count();
}

// Streams `packets` Marl2 samples at `rate` (0: flat out) through the legacy link into the
// sampler, with the Marl2 compensation installed or not; counts the samples the link published
// and those the sampler published, until both have been quiet for 200 ms.
void RunSampling(benchmark::State& state, double rate, std::uint64_t packets) {
  const bool compensate = state.range(0) != 0;
  tools::LegacyTrackerSimOptions options;
  options.stream_rate_hz = rate;
  tools::LegacyTrackerSim sim(options);
  if (!sim.Start()) {
    state.SkipWithError("cannot bind the simulated tracker (run through netns-run.sh)");
    return;
  }
  tools::TrackerState truth;
  truth.trend_a = 0.1;
  truth.trend_b = 0.01;
  sim.SetSampleTemplate(tools::Marl2Sample(Shared().calibration, truth, Shared().target));
  bench::LegacySamplerRig rig;
  if (!rig.Connect()) {
    state.SkipWithError("link cannot connect");
    return;
  }
  auto& legacy = rig.legacy;
  auto& sampler = rig.sampler;
  sampler->SetAutoLedIndication(false);
  if (compensate) sampler->InstallCompensation(Shared().Marl2());
  RawCounter raw_counter;
  InfoCounter info_counter;
  legacy->Subscribe(&raw_counter);
  sampler->Subscribe(&info_counter);
  double link_rate = 0;
  double sampler_rate = 0;
  std::uint64_t link_total = 0;
  std::uint64_t sampler_total = 0;
  std::uint64_t valid_total = 0;
  std::uint64_t sent_total = 0;
  for (auto _ : state) {
    raw_counter.count.store(0);
    info_counter.count.store(0);
    info_counter.valid.store(0);
    const std::uint64_t sent_before = sim.PacketsStreamed();
    sim.SetStreamLimit(packets);
    const auto start = Clock::now();
    sampler->StartSampling();
    sim.WaitForPacketsStreamed(sent_before + packets, std::chrono::seconds(60));
    std::uint64_t seen = 0;
    do {
      seen = raw_counter.count.load() + info_counter.count.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (seen != raw_counter.count.load() + info_counter.count.load());
    sampler->StopSampling();
    const double link_seconds = Seconds(raw_counter.last.load(), start);
    const double sampler_seconds = Seconds(info_counter.last.load(), start);
    link_rate += link_seconds > 0 ? raw_counter.count.load() / link_seconds : 0;
    sampler_rate += sampler_seconds > 0 ? info_counter.count.load() / sampler_seconds : 0;
    link_total += raw_counter.count.load();
    sampler_total += info_counter.count.load();
    valid_total += info_counter.valid.load();
    sent_total += packets;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["link_samples_per_s"] = link_rate / iterations;
  state.counters["published_per_s"] = sampler_rate / iterations;
  state.counters["published_vs_link"] =
      link_total > 0 ? static_cast<double>(sampler_total) / static_cast<double>(link_total) : 0;
  state.counters["sent"] = static_cast<double>(sent_total);
  state.counters["link_lost"] = static_cast<double>(sent_total - link_total);
  state.counters["sampler_lost"] = static_cast<double>(link_total - sampler_total);
  state.counters["valid"] = static_cast<double>(valid_total);
  sampler->Unsubscribe(&info_counter);
  legacy->Unsubscribe(&raw_counter);
  rig.Disconnect();
}

void BM_SamplingFlatOut(benchmark::State& state) { RunSampling(state, 0, 50000); }
BENCHMARK(BM_SamplingFlatOut)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("compensation")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The tracker's own rate (1 kHz): nothing may be lost, compensation on or off.
void BM_SamplingTrackerRate(benchmark::State& state) { RunSampling(state, 1000, 3000); }
BENCHMARK(BM_SamplingTrackerRate)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("compensation")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
