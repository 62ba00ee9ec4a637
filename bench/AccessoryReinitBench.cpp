// Re-initialisation after an accessory swap, over loopback: the simulated legacy tracker swaps
// between no accessory and one accessory while streaming at 1 kHz, and the sampler (with a Marl2
// compensation of a neutral tracker) detects the swap in its samples and sets the accessory up
// again. Measured per kind (wired six-DoF sensor, probe, wireless six-DoF sensor): the time from
// the first published sample of the new kind to the first one with its pose, median and worst of
// 20 swaps. The raw floor is the stream's own period (1 ms). Run through netns-run.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ForwardModel.h"
#include "LegacyTrackerSim.h"
#include "SyntheticCalibration.h"
#include "sampling/DataSampler.h"
#include "support/KoraTruth.h"
#include "support/LegacySamplerRig.h"
#include "support/ProbeTruth.h"

namespace {

using namespace tovik;
namespace ts = tovik::testing_support;
using Clock = std::chrono::steady_clock;

// Watches the published samples: the time of the first one of the awaited kind and of the first
// one of that kind with a pose.
class SwapWatcher : public common::Observer<lt::RealTimeInfo> {
 public:
  enum class Kind { None, SixDof, Probe };
  void Await(Kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    kind_ = kind;
    first_ = posed_ = Clock::time_point{};
  }
  void Update(const lt::RealTimeInfo& info) override {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    const bool of_kind = kind_ == Kind::SixDof ? info.is_six_dof_present
                         : kind_ == Kind::Probe
                             ? info.is_probe_present
                             : !info.is_six_dof_present && !info.is_probe_present;
    if (!of_kind) return;
    if (first_ == Clock::time_point{}) first_ = now;
    bool posed = true;
    if (kind_ == Kind::SixDof) {
      // A pose: tracked, measurable, and an orientation other than the no-pose identity.
      posed = info.is_six_dof_tracking && info.is_measurement_valid &&
              (info.six_dof_rotation[1] != 0.0f || info.six_dof_rotation[2] != 0.0f);
    } else if (kind_ == Kind::Probe) {
      posed = info.is_probe_valid;
    }
    if (posed && posed_ == Clock::time_point{}) posed_ = now;
  }
  bool Done(double& milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (posed_ == Clock::time_point{}) return false;
    milliseconds = std::chrono::duration<double, std::milli>(posed_ - first_).count();
    return true;
  }

 private:
  std::mutex mutex_;
  Kind kind_ = Kind::None;
  Clock::time_point first_{};
  Clock::time_point posed_{};
};

// A neutral tracker (its trend ready and flat) and the accessories' files beside its surface file.
struct Setup : bench::CalibratedTracker {
  Setup() : CalibratedTracker("accessory_reinit_bench", NeutralTracker()) {
    ts::WriteKoraTruthPrm(kora, directory.string());
    ts::WriteProbeTruthPrm(probe, directory.string());
  }
  static tools::SyntheticCalibration NeutralTracker() {
    tools::SyntheticCalibration calibration = tools::NeutralCalibration();
    tools::AddConstantSurface(calibration, 0.0, 4);
    return calibration;
  }
  lt::RawData TrackerSampleAt(const lt::CompensatedTtlData& ttl) const {
    tools::SyntheticTarget target;
    target.x = ttl.x;
    target.y = ttl.y;
    target.z = ttl.z;
    lt::RawData sample = tools::Marl2Sample(calibration, {}, target, true);
    sample.tracker.operation_mode = lt::TrackerOperationMode::Track;
    return sample;
  }
  ts::KoraGeometry kora;
  ts::ProbeGeometry probe;
};

// state.range(0): the accessory code (380 wired sensor, 400 probe, 410 wireless sensor).
void BM_AccessoryReinit(benchmark::State& state) {
  const auto code = static_cast<std::uint32_t>(state.range(0));
  Setup setup;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(setup.directory);  // the sampler reads the accessories' files here
  tools::LegacyTrackerSimOptions options;
  options.index_search_time = std::chrono::milliseconds(20);
  tools::LegacyTrackerSim sim(options);
  if (!sim.Start()) {
    std::filesystem::current_path(cwd);
    state.SkipWithError("cannot bind the simulated tracker (run through netns-run.sh)");
    return;
  }
  std::mt19937 rng(3);
  lt::RawData sample;
  if (code == 400) {
    const ts::ProbeSample s = ts::ProbeForward(setup.probe, ts::RandomProbePose(rng), 1000);
    sample = setup.TrackerSampleAt(s.ttl);
    sample.probe = s.raw;
  } else {
    const ts::KoraSampleTruth s =
        ts::KoraForward(setup.kora, ts::RandomKoraPose(setup.kora, rng), 1000);
    sample = setup.TrackerSampleAt(s.ttl);
    sample.kora = s.raw;
    static_cast<lt::RawKoraData&>(sample.wkora) = s.raw;
  }
  sim.SetSampleTemplate(sample);
  bench::LegacySamplerRig rig;
  if (!rig.Connect()) {
    std::filesystem::current_path(cwd);
    state.SkipWithError("link cannot connect");
    return;
  }
  auto& sampler = rig.sampler;
  sampler->InstallCompensation(setup.Marl2(0, 0));
  SwapWatcher watcher;
  sampler->Subscribe(&watcher);
  sampler->StartSampling();
  const auto kind = code == 400 ? SwapWatcher::Kind::Probe : SwapWatcher::Kind::SixDof;
  std::vector<double> times;
  std::uint32_t failed = 0;
  const auto wait = [&](double& ms) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!watcher.Done(ms)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  for (auto _ : state) {
    for (int swap = 0; swap < 20; ++swap) {
      double ms = 0;
      watcher.Await(SwapWatcher::Kind::None);
      sim.SetAccessory(0, 0);
      if (!wait(ms)) ++failed;
      // Let the set-up for no accessory finish before the next swap.
      while (!sampler->IsAccessoryReady())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      watcher.Await(kind);
      sim.SetAccessory(
          code, static_cast<std::uint32_t>(code == 400 ? setup.probe.serial : setup.kora.serial));
      if (wait(ms)) {
        times.push_back(ms);
      } else {
        ++failed;
      }
    }
  }
  sampler->Unsubscribe(&watcher);
  rig.Disconnect();
  std::filesystem::current_path(cwd);
  std::sort(times.begin(), times.end());
  state.counters["swaps"] = static_cast<double>(times.size());
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["median_ms"] = times.empty() ? 0.0 : times[times.size() / 2];
  state.counters["worst_ms"] = times.empty() ? 0.0 : times.back();
  state.counters["stream_period_ms"] = 1.0;
}
BENCHMARK(BM_AccessoryReinit)
    ->Arg(380)
    ->Arg(400)
    ->Arg(410)
    ->ArgName("accessory")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
