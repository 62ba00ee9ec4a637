// Legacy link throughput: real-time packets the link publishes as RawData against a plain
// recvfrom loop over the same datagrams, with the raw dump off and on; and loss at the tracker's
// rate. Run it through tests/support/netns-run.sh: the simulated tracker binds UDP 40975.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "LegacyTrackerSim.h"
#include "link/CommunicationLegacy.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovik::lt::CommunicationLegacy;
using tovik::lt::RawData;
using tovik::tools::LegacyTrackerSim;
using tovik::tools::LegacyTrackerSimOptions;

constexpr std::uint16_t kMirrorPort = 40990;

class Counter : public tovik::common::Observer<RawData> {
 public:
  void Update(const RawData& sample) override {
    count.fetch_add(1, std::memory_order_relaxed);
    last = Clock::now();
    heartbeat_sum += sample.tracker.heartbeat;
  }
  std::atomic<std::uint64_t> count{0};
  Clock::time_point last{};
  std::uint64_t heartbeat_sum = 0;
};

// The limit: a plain receiver that only counts the datagrams it gets.
struct PlainReceiver {
  explicit PlainReceiver(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    thread = std::thread([this] {
      char buffer[1024];
      while (running.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (::recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr) > 0) {
          count.fetch_add(1, std::memory_order_relaxed);
          last = Clock::now();
        }
      }
    });
  }
  ~PlainReceiver() {
    running.store(false);
    thread.join();
    ::close(fd);
  }
  int fd = -1;
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> count{0};
  Clock::time_point last{};
  std::thread thread;
};

// Streams `packets` real-time packets at `rate` (0: as fast as the simulator can send) to the
// link and to the plain receiver; returns when both have been quiet for 200 ms.
void RunStream(benchmark::State& state, double rate, std::uint64_t packets, bool dump) {
  const auto directory = std::filesystem::temp_directory_path() / "legacy_link_bench";
  std::filesystem::create_directories(directory);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(directory);

  LegacyTrackerSimOptions options;
  options.stream_rate_hz = rate;
  LegacyTrackerSim sim(options);
  if (!sim.Start()) {
    state.SkipWithError("cannot bind the simulated tracker (run through netns-run.sh)");
    return;
  }
  sim.AddStreamMirror("127.0.0.1", kMirrorPort);
  auto link = std::make_shared<CommunicationLegacy>(nullptr);
  Counter counter;
  link->Subscribe(&counter);
  if (link->Connect("127.0.0.1") != tovik::lt::ErrorType::Success) {
    state.SkipWithError("link cannot connect");
    return;
  }
  // The model number chooses the sample layout, as at the sampler's initialisation.
  std::uint16_t model_number = 0;
  tovik::lt::DeviceModel device_model{};
  link->GetDeviceModel(model_number, device_model);
  link->EnableRawDataDump(dump);
  double link_rate = 0;
  double plain_rate = 0;
  std::uint64_t link_total = 0;
  std::uint64_t plain_total = 0;
  std::uint64_t sent_total = 0;
  for (auto _ : state) {
    PlainReceiver plain(kMirrorPort);
    counter.count.store(0);
    const std::uint64_t sent_before = sim.PacketsStreamed();
    sim.SetStreamLimit(packets);
    const auto start = Clock::now();
    link->StartRTDataTransmission();
    sim.WaitForPacketsStreamed(sent_before + packets, std::chrono::seconds(60));
    std::uint64_t seen = 0;
    do {
      seen = counter.count.load() + plain.count.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (seen != counter.count.load() + plain.count.load());
    const double link_seconds = std::chrono::duration<double>(counter.last - start).count();
    const double plain_seconds = std::chrono::duration<double>(plain.last - start).count();
    link_rate += link_seconds > 0 ? static_cast<double>(counter.count.load()) / link_seconds : 0;
    plain_rate += plain_seconds > 0 ? static_cast<double>(plain.count.load()) / plain_seconds : 0;
    link_total += counter.count.load();
    plain_total += plain.count.load();
    sent_total += packets;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["link_pkt_per_s"] = link_rate / iterations;
  state.counters["plain_pkt_per_s"] = plain_rate / iterations;
  state.counters["ratio"] =
      plain_total > 0 ? static_cast<double>(link_total) / static_cast<double>(plain_total) : 0;
  state.counters["sent"] = static_cast<double>(sent_total);
  state.counters["link_lost"] = static_cast<double>(sent_total - link_total);
  state.counters["plain_lost"] = static_cast<double>(sent_total - plain_total);
  link->EnableRawDataDump(false);
  link->Disconnect();
  link->Unsubscribe(&counter);
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(directory);
}

void BM_LegacyLinkFlatOut(benchmark::State& state) {
  RunStream(state, 0, 50000, state.range(0) != 0);
}
BENCHMARK(BM_LegacyLinkFlatOut)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("dump")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The tracker's own rate (1 kHz): nothing may be lost, dump on or off.
void BM_LegacyLinkTrackerRate(benchmark::State& state) {
  RunStream(state, 1000, 3000, state.range(0) != 0);
}
BENCHMARK(BM_LegacyLinkTrackerRate)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("dump")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
