// Real-time throughput of the protobuf link against plain receive loops over
// the same stream.
//
// The simulated tracker streams RealTimeData over loopback as fast as the
// reader takes it. In the same run three readers take the stream in turn for
// equal windows:
//   plain:    recv of the 4-byte prefix, recv of the body (both wait-all),
//   parse: the obvious loop; buffered: large recv calls, frames cut out by
//   hand, parse: the fastest loop we know; link:     HardwareCommunication,
//   publishing RealTimeInfo to one observer.
// Counters: samples per second of each (best of three alternating 1 s windows),
// the link's ratio to the faster plain loop, and the link's heap allocations
// per sample on its receive thread after warm-up (the worst window).
//
// Opens sockets on 127.0.0.1 ports 4001 and 4002: run it through
// tests/support/netns-run.sh.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "LaserTrackerCommunication.pb.h"
#include "core/FrameCodec.h"
#include "support/PlainRealTimeLoop.h"
#include "core/SimpleBroadcastSocket.h"
#include "core/SimpleTCPClientSocket.h"
#include "link/HardwareCommunication.h"
#include "tracker_sim/TrackerSimulator.h"

namespace {

// Heap allocations made by threads that asked to be counted.
std::atomic<std::uint64_t> g_allocations{0};
thread_local bool t_count_allocations = false;

constexpr auto kWindow = std::chrono::milliseconds(1000);
constexpr auto kWarmUp = std::chrono::milliseconds(200);
constexpr int kRounds = 3;

// Runs reader on its own thread for the warm-up and the window; returns
// samples/s in the window.
template <typename Reader>
double Measure(Reader reader, std::uint64_t* allocations_in_window = nullptr) {
  std::atomic<bool> run{true};
  std::atomic<std::uint64_t> samples{0};
  std::thread thread([&] { reader(run, samples); });
  std::this_thread::sleep_for(kWarmUp);
  const std::uint64_t samples_before = samples.load();
  const std::uint64_t allocations_before = g_allocations.load();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const std::uint64_t count = samples.load() - samples_before;
  const std::uint64_t allocations = g_allocations.load() - allocations_before;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.store(false);
  thread.join();
  if (allocations_in_window != nullptr) *allocations_in_window = allocations;
  return static_cast<double>(count) / seconds;
}

void PlainLoop(std::atomic<bool>& run, std::atomic<std::uint64_t>& samples) {
  tovik::bench::PlainRealTimeLoop(tovik::lt::HardwareCommunication::kRealTimePort, run,
                                  [&samples](const LaserTrackerCommunication::RealTimeData& m) {
                                    benchmark::DoNotOptimize(m.timestamp());
                                    samples.fetch_add(1, std::memory_order_relaxed);
                                  });
}

void BufferedLoop(std::atomic<bool>& run, std::atomic<std::uint64_t>& samples) {
  const int fd = tovik::bench::ConnectRealTime(tovik::lt::HardwareCommunication::kRealTimePort);
  if (fd < 0) return;
  std::vector<std::uint8_t> buffer(1 << 16);
  std::size_t have = 0;
  while (run.load(std::memory_order_relaxed)) {
    const ssize_t got = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
    if (got <= 0) continue;
    have += static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (have - at >= 4) {
      const std::uint32_t n = tovik::common::ReadLengthPrefix(buffer.data() + at, 4);
      if (have - at < 4 + n) break;
      LaserTrackerCommunication::RealTimeData message;
      if (message.ParseFromArray(buffer.data() + at + 4, static_cast<int>(n))) {
        benchmark::DoNotOptimize(message.timestamp());
        samples.fetch_add(1, std::memory_order_relaxed);
      }
      at += 4 + n;
    }
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
  }
  ::close(fd);
}

class CountingObserver : public tovik::common::Observer<tovik::lt::RealTimeInfo> {
 public:
  explicit CountingObserver(std::atomic<std::uint64_t>& samples) : samples_(samples) {}
  void Update(const tovik::lt::RealTimeInfo& record) override {
    // Runs on the link's receive thread: from now on its allocations are
    // counted.
    t_count_allocations = true;
    benchmark::DoNotOptimize(record.time_stamp);
    samples_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t>& samples_;
};

void BM_RealTimeStream(benchmark::State& state) {
  tovik::sim::TrackerSimulatorOptions options;
  options.stream_rate_hz = 0.0;  // as fast as the reader takes it
  options.frames_per_write = static_cast<std::size_t>(state.range(0));
  tovik::sim::TrackerSimulator simulator(options);
  simulator.UpdateState([](tovik::sim::TrackerState& s) {
    s.az = 12.5f;
    s.el = 3.25f;
    s.distance = 4321.0f;
    s.op_mode = LaserTrackerCommunication::Tracking;
    s.tracking = true;
    s.level_x = 1.5f;
    s.level_y = -0.5f;
  });
  if (!simulator.Start()) {
    state.SkipWithError("the simulated tracker cannot listen on 127.0.0.1:4001/4002");
    return;
  }
  double plain = 0, buffered = 0, link = 0, allocations_per_sample = 0;
  for (auto _ : state) {
    // Rounds alternate the readers so a change of load on the machine affects
    // all alike; each reader's best window counts.
    for (int round = 0; round < kRounds; ++round) {
      plain = std::max(plain, Measure(PlainLoop));
      buffered = std::max(buffered, Measure(BufferedLoop));

      tovik::lt::HardwareCommunication hw(std::make_shared<tovik::common::SimpleBroadcastSocket>(),
                                          std::make_shared<tovik::common::SimpleTCPClientSocket>(),
                                          std::make_shared<tovik::common::SimpleTCPClientSocket>(),
                                          nullptr);
      std::uint64_t allocations = 0;
      const double rate = Measure(
          [&hw](std::atomic<bool>& run, std::atomic<std::uint64_t>& samples) {
            CountingObserver observer(samples);
            hw.Subscribe(&observer);
            if (hw.Connect("127.0.0.1") == tovik::lt::ErrorType::Success) {
              while (run.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
              hw.Disconnect();
            }
            hw.Unsubscribe(&observer);
          },
          &allocations);
      const double window_samples = rate * std::chrono::duration<double>(kWindow).count();
      allocations_per_sample =
          std::max(allocations_per_sample,
                   window_samples > 0 ? static_cast<double>(allocations) / window_samples : 0);
      link = std::max(link, rate);
    }
  }
  simulator.Stop();
  state.counters["plain_per_s"] = plain;
  state.counters["buffered_per_s"] = buffered;
  state.counters["link_per_s"] = link;
  state.counters["ratio_to_best_plain"] = link / std::max({plain, buffered, 1.0});
  state.counters["ratio_to_plain"] = link / std::max(plain, 1.0);
  state.counters["allocs_per_sample"] = allocations_per_sample;
}

BENCHMARK(BM_RealTimeStream)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

void* operator new(std::size_t size) {
  if (t_count_allocations) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
