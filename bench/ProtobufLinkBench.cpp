// Real-time throughput of the protobuf link against the limit of the socket, in one run on the
// same bytes.
//
// A feeder process serves the real-time port (4002) and writes RealTimeData frames (encoded once
// before the timed part, 4096 distinct samples, repeated) in large writes, as fast as the reader
// takes them; the simulated tracker serves the command port. Three receivers take the stream in
// turn:
//   raw:     large recv calls that only count the bytes (the limit of the socket on this machine);
//   plain:   the same reads through the library's frame decoder and parser (FrameDecoder,
//            ParseLengthPrefixed), counting parsed samples;
//   library: HardwareCommunication publishing RealTimeInfo to one observer.
// Each reports samples per second between its first and last sample and the CPU its receiving
// thread used per sample (that thread's own clock), and the allocations of the whole program
// between a receiver's first and last sample, per sample. "feeder_bound" is 1 when the library came
// within 10 % of the raw loop: the feeder and the socket, not the library, then set the pace.
//
// Opens TCP ports 4001 and 4002 on 127.0.0.1: run it through tests/support/netns-run.sh.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "LaserTrackerCommunication.pb.h"
#include "core/FrameCodec.h"
#include "core/SimpleBroadcastSocket.h"
#include "core/SimpleTCPClientSocket.h"
#include "link/HardwareCommunication.h"
#include "support/AllocationCounter.h"
#include "support/Feeder.h"
#include "support/PlainRealTimeLoop.h"
#include "support/RateCounters.h"
#include "tracker_sim/TrackerSimulator.h"

namespace {

using tovik::bench::Bytes;
using tovik::bench::ReceiverTally;
using tovik::bench::StreamFeeder;

constexpr std::uint16_t kRealTimePort = 4002;
constexpr std::uint64_t kRepeat = 75;  // 75 x 4096 = 307200 samples per receiver

std::vector<Bytes> Frames() {
  tovik::sim::TrackerState state;
  state.az = 12.5f;
  state.el = 3.25f;
  state.distance = 4321.0f;
  state.op_mode = LaserTrackerCommunication::Tracking;
  state.tracking = true;
  std::vector<Bytes> frames;
  for (std::uint32_t i = 1; i <= 4096; ++i) {
    Bytes frame;
    tovik::common::FrameMessage(tovik::sim::TrackerSimulator::SampleFor(state, i), frame);
    frames.push_back(frame);
  }
  return frames;
}

// Reads the stream on its own thread until the feeder closes it.
template <typename Loop>
void RunLoop(ReceiverTally& tally, Loop loop) {
  std::thread reader([&] {
    const int fd = tovik::bench::ConnectLoopback(kRealTimePort);
    if (fd < 0) return;
    loop(fd);
    tally.ReadCpu();
    ::close(fd);
  });
  reader.join();
}

void Raw(ReceiverTally& tally, double bytes_per_sample) {
  RunLoop(tally, [&](int fd) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    double pending = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      pending += static_cast<double>(n) / bytes_per_sample;
      const auto whole = static_cast<std::uint64_t>(pending);
      if (whole > 0) {
        tally.Add(whole);
        pending -= static_cast<double>(whole);
      }
    }
  });
}

// The program's allocations from a receiver's first sample to its last.
struct AllocationTally {
  std::uint64_t first = 0, last = 0;

  void Add(const ReceiverTally& tally) {
    last = g_allocations.load(std::memory_order_relaxed);
    if (tally.count.load(std::memory_order_relaxed) == 1) first = last;
  }
  double PerSample(const ReceiverTally& tally) const {
    const std::uint64_t n = tally.count.load();
    return n > 1 ? static_cast<double>(last - first) / static_cast<double>(n - 1) : 0.0;
  }
};

void Plain(ReceiverTally& tally, AllocationTally& allocations) {
  RunLoop(tally, [&](int fd) {
    tovik::bench::PlainRealTimeLoop(fd, [&](const auto& message) {
      benchmark::DoNotOptimize(message.timestamp());
      tally.Add();
      allocations.Add(tally);
    });
  });
}

class CountingObserver : public tovik::common::Observer<tovik::lt::RealTimeInfo> {
 public:
  void Update(const tovik::lt::RealTimeInfo& record) override {
    benchmark::DoNotOptimize(record.time_stamp);
    tally.Add();
    allocations.Add(tally);
  }
  ReceiverTally tally;
  AllocationTally allocations;
};

void BM_RealTimeStream(benchmark::State& state) {
  tovik::sim::TrackerSimulatorOptions options;
  options.realtime_port = 4003;  // the feeder serves the real-time port instead
  tovik::sim::TrackerSimulator simulator(options);
  if (!simulator.Start()) {
    state.SkipWithError("the simulated tracker cannot listen (run through netns-run.sh)");
    return;
  }
  StreamFeeder feeder(Frames());
  const double bytes_per_sample = static_cast<double>(feeder.Size()) / feeder.Frames();
  const double sent = static_cast<double>(feeder.Frames() * kRepeat);
  tovik::bench::RateComparison measured;
  double library_received = 0;
  double plain_allocations = 0;
  double library_allocations = 0;
  for (auto _ : state) {
    {
      ReceiverTally tally;
      if (!feeder.Start(kRealTimePort, kRepeat, 0)) {
        state.SkipWithError("cannot listen on 4002");
        return;
      }
      Raw(tally, bytes_per_sample);
      feeder.Wait();
      measured.raw = tally.PerSecond();
      measured.raw_cpu = tally.CpuUsPerSample();
    }
    {
      ReceiverTally tally;
      AllocationTally allocations;
      feeder.Start(kRealTimePort, kRepeat, 0);
      Plain(tally, allocations);
      plain_allocations = allocations.PerSample(tally);
      feeder.Wait();
      measured.plain = tally.PerSecond();
      measured.plain_cpu = tally.CpuUsPerSample();
    }
    {
      feeder.Start(kRealTimePort, kRepeat, 0, true);
      tovik::lt::HardwareCommunication link(
          std::make_shared<tovik::common::SimpleBroadcastSocket>(),
          std::make_shared<tovik::common::SimpleTCPClientSocket>(),
          std::make_shared<tovik::common::SimpleTCPClientSocket>(), nullptr);
      CountingObserver observer;
      link.Subscribe(&observer);
      if (link.Connect("127.0.0.1") != tovik::lt::ErrorType::Success) {
        state.SkipWithError("the link cannot connect");
        return;
      }
      observer.tally.WaitQuiet();
      measured.library = observer.tally.PerSecond();
      measured.library_cpu = observer.tally.CpuUsPerSample();
      library_received = static_cast<double>(observer.tally.count.load());
      library_allocations = observer.allocations.PerSample(observer.tally);
      link.Disconnect();
      link.Unsubscribe(&observer);
      feeder.Wait();
    }
  }
  simulator.Stop();
  measured.Report(state);
  state.counters["library_received"] = library_received;
  state.counters["plain_allocations_per_sample"] = plain_allocations;
  state.counters["library_allocations_per_sample"] = library_allocations;
  state.counters["sent"] = sent;
  state.counters["feeder_bound"] =
      measured.raw > 0 && measured.library >= 0.9 * measured.raw ? 1 : 0;
}

BENCHMARK(BM_RealTimeStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
