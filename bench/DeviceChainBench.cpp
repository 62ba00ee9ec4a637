// Real-time samples through the whole device chain against the plain read-and-parse loop.
//
// A feeder process serves the real-time port (4002) with RealTimeData frames encoded once before
// the timed part (time stamps 1, 2, 3, ...); paced, it notes the moment it writes each frame in
// memory shared with this process. The simulated tracker serves the command port, so the chain
// connects as it would to a tracker. Receivers, each on the same frames:
//   plain:    the library's frame decoder and parser on one socket (the limit of parsing);
//   observer: the device's components (HardwareCommunication -> DataSampler -> task engine) as
//             LaserTrackerDevice builds them, with an observer on the sampler's publisher beside
//             the task engine: every sample that reaches the host side.
// Counters: samples per second flat out (between the first and last sample), CPU per sample of
// the receiving thread (its own clock), and, with the feeder paced at 1 kHz (the tracker's rate)
// and 10 kHz, the rate reached and the latency from the feeder's write to the receiver (median
// and 99th percentile, microseconds) and the samples lost.
//
// Opens TCP ports 4001 and 4002 on 127.0.0.1: run it through tests/support/netns-run.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LaserTrackerCommunication.pb.h"
#include "core/FrameCodec.h"
#include "device/DeviceComponents.h"
#include "device/TaskManager.h"
#include "sampling/DataSampler.h"
#include "support/Feeder.h"
#include "support/PlainRealTimeLoop.h"
#include "tracker_sim/TrackerSimulator.h"

namespace {

using tovik::bench::Bytes;
using tovik::bench::ReceiverTally;
using tovik::bench::StreamFeeder;

constexpr std::uint16_t kRealTimePort = 4002;
constexpr std::size_t kFrames = 20000;        // two seconds at 10 kHz
constexpr std::uint64_t kFlatOutRepeat = 15;  // 300000 samples flat out

std::vector<Bytes> Frames() {
  tovik::sim::TrackerState state;
  state.az = 12.5f;
  state.el = 3.25f;
  state.distance = 4321.0f;
  state.op_mode = LaserTrackerCommunication::Position;
  std::vector<Bytes> frames;
  for (std::uint32_t i = 1; i <= kFrames; ++i) {
    Bytes frame;
    tovik::common::FrameMessage(tovik::sim::TrackerSimulator::SampleFor(state, i), frame);
    frames.push_back(frame);
  }
  return frames;
}

// Counts samples and, when paced, the latency of each from the feeder's write.
class Recorder {
 public:
  Recorder(const StreamFeeder& feeder, bool paced) : feeder_(feeder), paced_(paced) {
    if (paced) latencies_us_.reserve(kFrames);
  }
  void Add(std::uint32_t stamp) {
    if (paced_ && stamp >= 1) {
      const std::int64_t sent = feeder_.SendNs(stamp - 1);
      if (sent > 0) {
        const double us = static_cast<double>(tovik::bench::MonotonicNs() - sent) / 1000.0;
        std::lock_guard<std::mutex> lock(mutex_);
        latencies_us_.push_back(us);
      }
    }
    tally.Add();
  }
  double Percentile(double p) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (latencies_us_.empty()) return 0.0;
    std::vector<double> sorted = latencies_us_;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    std::nth_element(sorted.begin(), sorted.begin() + at, sorted.end());
    return sorted[at];
  }
  ReceiverTally tally;

 private:
  const StreamFeeder& feeder_;
  bool paced_;
  std::mutex mutex_;
  std::vector<double> latencies_us_;
};

// The plain loop: the library's decoder and parser, until the feeder ends the stream.
void Plain(Recorder& recorder) {
  std::thread reader([&] {
    const int fd = tovik::bench::ConnectLoopback(kRealTimePort);
    if (fd < 0) return;
    tovik::bench::PlainRealTimeLoop(
        fd, [&](const auto& message) { recorder.Add(message.timestamp()); });
    recorder.tally.ReadCpu();
    ::close(fd);
  });
  reader.join();
}

class ChainObserver : public tovik::common::Observer<tovik::lt::RealTimeInfo> {
 public:
  explicit ChainObserver(Recorder& recorder) : recorder_(recorder) {}
  void Update(const tovik::lt::RealTimeInfo& info) override { recorder_.Add(info.time_stamp); }

 private:
  Recorder& recorder_;
};

void OnTask(const tovik::lt::TaskResult&, void*) {}

// The device's components with an observer on the sampler; false when they cannot connect.
bool Chain(Recorder& recorder) {
  auto components = tovik::lt::DeviceComponents::Build(nullptr, nullptr);
  ChainObserver observer(recorder);
  components.task_manager->SetTaskResultCallback(&OnTask, nullptr);
  components.data_sampler->Subscribe(&observer);
  components.task_manager->AssignTask(tovik::lt::TaskMode::Connect,
                                      tovik::lt::IpAddress{"127.0.0.1", ""});
  const auto deadline = tovik::bench::Clock::now() + std::chrono::seconds(10);
  while (!components.task_manager->IsConnected() && tovik::bench::Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool connected = components.task_manager->IsConnected();
  while (connected && recorder.tally.count.load() == 0 && tovik::bench::Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (connected) recorder.tally.WaitQuiet(std::chrono::milliseconds(500));
  components.data_sampler->Unsubscribe(&observer);
  components.task_manager->Disconnect();
  return connected;
}

struct Figures {
  double rate = 0, cpu_us = 0, p50 = 0, p99 = 0, lost = 0;
};

void BM_DeviceChain(benchmark::State& state) {
  tovik::sim::TrackerSimulatorOptions options;
  options.realtime_port = 4003;  // the feeder serves the real-time port instead
  tovik::sim::TrackerSimulator simulator(options);
  tovik::sim::TrackerState tracker;
  tracker.model_number = 100;
  simulator.SetState(tracker);
  if (!simulator.Start()) {
    state.SkipWithError("cannot listen on the tracker ports (run through netns-run.sh)");
    return;
  }
  StreamFeeder feeder(Frames());
  // Flat out, then paced at 1 kHz and 10 kHz; for the plain loop and for the chain.
  const double rates[] = {0.0, 1000.0, 10000.0};
  Figures plain[3], chain[3];
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      const bool paced = rates[i] > 0;
      const std::uint64_t repeat = paced ? 1 : kFlatOutRepeat;
      const double sent = static_cast<double>(kFrames * repeat);
      {
        Recorder recorder(feeder, paced);
        if (!feeder.Start(kRealTimePort, repeat, rates[i])) {
          state.SkipWithError("cannot listen on 4002");
          return;
        }
        Plain(recorder);
        feeder.Wait();
        plain[i] = {recorder.tally.PerSecond(), recorder.tally.CpuUsPerSample(),
                    recorder.Percentile(0.5), recorder.Percentile(0.99),
                    sent - static_cast<double>(recorder.tally.count.load())};
      }
      {
        Recorder recorder(feeder, paced);
        feeder.Start(kRealTimePort, repeat, rates[i], true);
        if (!Chain(recorder)) {
          state.SkipWithError("the chain cannot connect");
          return;
        }
        feeder.Stop();
        chain[i] = {recorder.tally.PerSecond(), recorder.tally.CpuUsPerSample(),
                    recorder.Percentile(0.5), recorder.Percentile(0.99),
                    sent - static_cast<double>(recorder.tally.count.load())};
      }
    }
  }
  simulator.Stop();
  state.counters["plain_per_s"] = plain[0].rate;
  state.counters["plain_cpu_us"] = plain[0].cpu_us;
  state.counters["observer_per_s"] = chain[0].rate;
  state.counters["observer_cpu_us"] = chain[0].cpu_us;
  state.counters["observer_to_plain"] = plain[0].rate > 0 ? chain[0].rate / plain[0].rate : 0;
  const char* names[] = {"", "1k", "10k"};
  for (int i = 1; i < 3; ++i) {
    const std::string at = std::string("_at_") + names[i];
    state.counters["plain_p50_us" + at] = plain[i].p50;
    state.counters["plain_p99_us" + at] = plain[i].p99;
    state.counters["observer_per_s" + at] = chain[i].rate;
    state.counters["observer_p50_us" + at] = chain[i].p50;
    state.counters["observer_p99_us" + at] = chain[i].p99;
    state.counters["observer_lost" + at] = chain[i].lost;
  }
}

BENCHMARK(BM_DeviceChain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
