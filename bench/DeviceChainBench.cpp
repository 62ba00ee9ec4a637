// Real-time samples through the whole device chain against the plain read-and-parse loop.
//
// A streamer of this program serves the real-time port (4002) and writes RealTimeData frames with
// consecutive time stamps, noting the moment each is written to the socket; the simulated tracker
// serves the command port (4001) so that a LaserTrackerDevice connects as it would to a tracker.
// In the same run, for equal windows:
//   plain:   recv of the prefix, recv of the body, parse (the protobuf link's plain loop);
//   host:    a LaserTrackerDevice (HardwareCommunication -> DataSampler -> task engine) and a
//            host thread polling GetRealTimeData, counting each new sample once (what a host
//            sees; samples that arrive between two polls are not seen);
//   chain:   the same components with an observer on the sampler's publisher beside the task
//            engine (every sample that reaches the engine).
// Counters: samples per second with the streamer writing as fast as the reader takes it; the
// latency from the socket write to the reader (median and 99th percentile, microseconds) with the
// streamer paced at 2000 samples per second so that queueing in the socket does not dominate.
//
// Opens sockets on 127.0.0.1 ports 4001, 4002 and 4003: run it through tests/support/netns-run.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "LaserTrackerCommunication.pb.h"
#include "LaserTrackerDevice.h"
#include "camera/CameraFirmwareCommunication.h"
#include "camera/CameraFrameProcessor.h"
#include "core/FrameCodec.h"
#include "core/SimpleBroadcastSocket.h"
#include "core/SimpleTCPClientSocket.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "device/TaskManager.h"
#include "link/TrackerLEDControl.h"
#include "measurement/DataCollection.h"
#include "sampling/DataSampler.h"
#include "support/PlainRealTimeLoop.h"
#include "tracker_sim/TrackerSimulator.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kRealTimePort = 4002;
constexpr auto kWarmUp = std::chrono::milliseconds(300);
constexpr auto kWindow = std::chrono::milliseconds(1500);
// Time for the reader to take what queued in the socket at full speed before latencies count.
constexpr auto kDrain = std::chrono::milliseconds(1500);
constexpr std::size_t kSendTimes = 1 << 22;  // ring of write moments, indexed by time stamp

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Serves the real-time port: one client at a time, frames with time stamps 1, 2, 3, ...
class Streamer {
 public:
  Streamer() : send_ns_(kSendTimes) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kRealTimePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          ::listen(listen_fd_, 4) == 0;
    tovik::sim::TrackerState state;
    state.az = 12.5f;
    state.el = 3.25f;
    state.distance = 4321.0f;
    state.op_mode = LaserTrackerCommunication::Position;
    sample_ = tovik::sim::TrackerSimulator::SampleFor(state, 1);
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }

  ~Streamer() {
    stop_.store(true);
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (thread_.joinable()) thread_.join();
  }

  bool Ok() const { return ok_; }
  // 0: as fast as the reader takes it.
  void SetRate(double hz) { rate_hz_.store(hz); }
  std::int64_t SendNs(std::uint32_t stamp) const {
    return send_ns_[stamp % kSendTimes].load(std::memory_order_acquire);
  }

 private:
  void Serve() {
    while (!stop_.load()) {
      const int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) return;
      int yes = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
      Stream(client);
      ::close(client);
    }
  }

  void Stream(int client) {
    std::vector<std::uint8_t> frame;
    auto next = Clock::now();
    while (!stop_.load()) {
      sample_.set_timestamp(++stamp_);
      const std::size_t size = sample_.ByteSizeLong();
      frame.resize(4 + size);
      tovik::common::WriteLengthPrefix(static_cast<std::uint32_t>(size), frame.data());
      sample_.SerializeToArray(frame.data() + 4, static_cast<int>(size));
      const double rate = rate_hz_.load();
      if (rate > 0.0) {
        next += std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
        std::this_thread::sleep_until(next);
      } else {
        next = Clock::now();
      }
      send_ns_[stamp_ % kSendTimes].store(NowNs(), std::memory_order_release);
      if (::send(client, frame.data(), frame.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(frame.size())) {
        return;  // the reader went away
      }
    }
  }

  int listen_fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<double> rate_hz_{0.0};
  std::uint32_t stamp_ = 0;
  LaserTrackerCommunication::RealTimeData sample_;
  std::vector<std::atomic<std::int64_t>> send_ns_;
  std::thread thread_;
};

// Counts samples and keeps the latency of each from its socket write.
class Tally {
 public:
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = 0;
    latencies_us_.clear();
  }
  // Latencies count only for samples written from now on: samples queued in the socket while
  // the streamer ran at full speed would measure the queue, not the chain.
  void StartLatencies() { cutoff_ns_.store(NowNs()); }
  void Add(const Streamer& streamer, std::uint32_t stamp) {
    const std::int64_t sent = streamer.SendNs(stamp);
    const double us = static_cast<double>(NowNs() - sent) / 1000.0;
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (sent >= cutoff_ns_.load() && latencies_us_.size() < 1000000) latencies_us_.push_back(us);
  }
  std::uint64_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  double Percentile(double p) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (latencies_us_.empty()) return 0.0;
    std::vector<double> sorted = latencies_us_;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    std::nth_element(sorted.begin(), sorted.begin() + at, sorted.end());
    return sorted[at];
  }

 private:
  std::mutex mutex_;
  std::atomic<std::int64_t> cutoff_ns_{INT64_MAX};
  std::uint64_t count_ = 0;
  std::vector<double> latencies_us_;
};

// Samples per second counted in one window after the warm-up.
double Rate(Tally& tally) {
  std::this_thread::sleep_for(kWarmUp);
  tally.Reset();
  const auto start = Clock::now();
  std::this_thread::sleep_for(kWindow);
  const std::uint64_t count = tally.Count();
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The plain loop of the protobuf link: prefix, body, parse.
void PlainLoop(const Streamer& streamer, Tally& tally, const std::atomic<bool>& run) {
  tovik::bench::PlainRealTimeLoop(kRealTimePort, run,
                                  [&](const LaserTrackerCommunication::RealTimeData& m) {
                                    tally.Add(streamer, m.timestamp());
                                  });
}

class ChainObserver : public tovik::common::Observer<tovik::lt::RealTimeInfo> {
 public:
  ChainObserver(const Streamer& streamer, Tally& tally) : streamer_(streamer), tally_(tally) {}
  void Update(const tovik::lt::RealTimeInfo& info) override {
    tally_.Add(streamer_, info.time_stamp);
  }

 private:
  const Streamer& streamer_;
  Tally& tally_;
};

void OnTask(const tovik::lt::TaskResult&, void*) {}

void BM_DeviceChain(benchmark::State& state) {
  Streamer streamer;
  tovik::sim::TrackerSimulatorOptions options;
  options.realtime_port = 4003;  // the streamer serves the real-time port instead
  tovik::sim::TrackerSimulator simulator(options);
  tovik::sim::TrackerState tracker;
  tracker.model_number = 100;
  simulator.SetState(tracker);
  if (!streamer.Ok() || !simulator.Start()) {
    state.SkipWithError("cannot listen on the tracker ports");
    return;
  }

  double plain_rate = 0, plain_p50 = 0, plain_p99 = 0;
  double chain_rate = 0, chain_p50 = 0, chain_p99 = 0;
  double host_rate = 0, host_p50 = 0, host_p99 = 0;
  for (auto _ : state) {
    // Plain loop.
    {
      Tally tally;
      std::atomic<bool> run{true};
      streamer.SetRate(0.0);
      std::thread reader([&] { PlainLoop(streamer, tally, run); });
      plain_rate = Rate(tally);
      streamer.SetRate(2000.0);
      std::this_thread::sleep_for(kDrain);
      tally.StartLatencies();
      Rate(tally);
      plain_p50 = tally.Percentile(0.5);
      plain_p99 = tally.Percentile(0.99);
      run.store(false);
      reader.join();
    }
    // Whole chain.
    {
      auto device = std::make_unique<tovik::lt::LaserTrackerDevice>();
      streamer.SetRate(0.0);
      if (device->Connect(&OnTask, nullptr, "127.0.0.1") != tovik::lt::ErrorType::Success) {
        state.SkipWithError("connect refused");
        return;
      }
      const auto connect_deadline = Clock::now() + std::chrono::seconds(10);
      while (!device->IsDeviceConnected() && Clock::now() < connect_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!device->IsDeviceConnected()) {
        state.SkipWithError("not connected");
        return;
      }
      // The host side: a thread polling the latest sample, counting each new one once.
      Tally host;
      std::atomic<bool> run{true};
      std::thread poller([&] {
        std::uint32_t last = 0;
        tovik::lt::RealTimeInfo info;
        while (run.load(std::memory_order_relaxed)) {
          device->GetRealTimeData(info);
          if (info.time_stamp != last && info.time_stamp != 0) {
            last = info.time_stamp;
            host.Add(streamer, last);
          }
          // A host polls; it does not hold the engine's sample lock in a tight loop.
          std::this_thread::yield();
        }
      });
      host_rate = Rate(host);
      streamer.SetRate(2000.0);
      std::this_thread::sleep_for(kDrain);
      host.StartLatencies();
      Rate(host);
      host_p50 = host.Percentile(0.5);
      host_p99 = host.Percentile(0.99);
      run.store(false);
      poller.join();
      device->Disconnect();
      device.reset();
    }
    // Chain to an observer beside the task engine, on the sampler's publisher.
    {
      streamer.SetRate(0.0);
      Tally tally;
      ChainObserver observer(streamer, tally);
      auto hardware = std::make_shared<tovik::lt::HardwareCommunication>(
          std::make_shared<tovik::common::SimpleBroadcastSocket>(),
          std::make_shared<tovik::common::SimpleTCPClientSocket>(),
          std::make_shared<tovik::common::SimpleTCPClientSocket>(), nullptr);
      auto camera = std::make_shared<tovik::lt::CameraFrameProcessor>(
          std::make_shared<tovik::lt::CameraFirmwareCommunication>(nullptr, nullptr, nullptr,
                                                                   nullptr),
          nullptr, nullptr);
      auto legacy = std::make_shared<tovik::lt::CommunicationLegacy>(nullptr);
      auto led = std::make_shared<tovik::lt::TrackerLEDControl>(legacy);
      auto sampler = std::make_shared<tovik::lt::DataSampler>(legacy, hardware, led, nullptr);
      auto collection = std::make_shared<tovik::lt::DataCollection>(sampler, camera, nullptr);
      tovik::lt::TaskManager engine(hardware, legacy, sampler, camera, led, collection, nullptr,
                                    nullptr);
      engine.SetTaskResultCallback(&OnTask, nullptr);
      engine.AssignTask(tovik::lt::TaskMode::Connect, tovik::lt::IpAddress{"127.0.0.1", ""});
      const auto connect_deadline = Clock::now() + std::chrono::seconds(10);
      while (!engine.IsConnected() && Clock::now() < connect_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      sampler->Subscribe(&observer);
      chain_rate = Rate(tally);
      streamer.SetRate(2000.0);
      std::this_thread::sleep_for(kDrain);
      tally.StartLatencies();
      Rate(tally);
      chain_p50 = tally.Percentile(0.5);
      chain_p99 = tally.Percentile(0.99);
      sampler->Unsubscribe(&observer);
      engine.Disconnect();
    }
  }
  state.counters["plain_samples_per_s"] = plain_rate;
  state.counters["plain_latency_p50_us"] = plain_p50;
  state.counters["plain_latency_p99_us"] = plain_p99;
  state.counters["host_samples_per_s"] = host_rate;
  state.counters["host_latency_p50_us"] = host_p50;
  state.counters["host_latency_p99_us"] = host_p99;
  state.counters["host_to_plain_ratio"] = plain_rate > 0 ? host_rate / plain_rate : 0.0;
  state.counters["chain_samples_per_s"] = chain_rate;
  state.counters["chain_latency_p50_us"] = chain_p50;
  state.counters["chain_latency_p99_us"] = chain_p99;
  state.counters["chain_to_plain_ratio"] = plain_rate > 0 ? chain_rate / plain_rate : 0.0;
  simulator.Stop();
}

BENCHMARK(BM_DeviceChain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
