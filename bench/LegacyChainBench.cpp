// The legacy chain end to end: the simulated legacy tracker streams the raw samples of a known
// target (forward model, model 60), the link deframes and decodes them, DataSampler runs the Marl2
// compensation on each and calls the host's real-time callback.
//
//   flat out: samples per second at the host callback, against the raw limit of the socket in the
//             same run (LegacyLinkBench's raw figure: the feeder process, sendmmsg, into a recvfrom
//             loop that only counts). The chain is fed the simulator's encoded samples by that
//             same feeder (the simulator's own stream thread is slower than the chain).
//   paced:    1 kHz (the tracker's rate) and 10 kHz for five seconds, with each of the sampling
//             thread's hand-offs (blocking at once, spinning after each sample, spinning where the
//             next sample is due), on quiet cores and loaded ones (load:1 starts a busy process on
//             each core the program may use, as a loaded CI machine has); latency from the
//             simulator's send to the callback (median, 99th percentile, maximum), split at the
//             link reader's publication of the sample, the samples lost, and the sampling
//             thread's share of a core (its own CPU clock). Beside it, in the same run, a plain
//             receive loop (a thread blocked in recvfrom, as the link's reader) is sent datagrams
//             of the same size at the same rate from a thread of this program: its latency from
//             send to wake-up is what any reader pays, the rest is the library's. Sends are
//             stamped just before the send call (the plain loop's also when it returns), and the
//             reader's stamp is taken before it hands the sample on, so no part is negative.
//   idle:     a connected sampler whose host reads nothing (no callback, no observer), with the
//             default settings (spin:0) and with the spin where the next sample is due (spin:2),
//             fed by the feeder process at 10 Hz and 1 kHz for five seconds: the whole process's
//             CPU against the same feed into a socket nobody reads, beside the same idle
//             simulator; the difference is what the connected device costs. A plain receive
//             loop fed the same way gives the floor of any reader.
//   connect:  a model-60 connect over FTP (real FTP server in a child process), 20 times: the two
//             parameter files' download, the parse of the first, and the whole connect of the
//             sampler (identity, power cycle, downloads, parse, compensation, sampling started,
//             then the ORB file's download and the trend rebuild); median, worst, and how many
//             connects took 150 ms or less. Tables of realistic size: 3600-row encoder tables, a
//             32 x 32 surface and a 13-block ORB file.
//
// Opens UDP ports 40975, 40991 and 40993 and TCP port 21 on 127.0.0.1: run it through
// tests/support/netns-run.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ForwardModel.h"
#include "LegacyRealTimeEncoder.h"
#include "LegacyTrackerSim.h"
#include "PrmFixtures.h"
#include "StoreFiller.h"
#include "SyntheticCalibration.h"
#include "TrendHistory.h"
#include "core/ConfigurationHandler.h"
#include "core/SimpleBroadcastSocket.h"
#include "core/SimpleTCPClientSocket.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "link/TrackerLEDControl.h"
#include "params/FTPManager.h"
#include "params/PRMManager.h"
#include "sampling/DataSampler.h"
#include "support/BusyLoops.h"
#include "support/DatagramLoop.h"
#include "support/Feeder.h"
#include "support/FtpTestServer.h"
#include "support/RateCounters.h"
#include "support/ScratchFolder.h"

namespace {

using namespace std::chrono_literals;
using tovik::bench::Bytes;
using tovik::bench::DatagramFeeder;
using tovik::bench::ReceiverTally;
using tovik::bench::ScratchFolder;
using tovik::lt::ErrorType;
using tovik::lt::RealTimeInfo;

constexpr std::uint16_t kModel = 60;
constexpr std::uint32_t kSerial = 5150;
constexpr std::uint16_t kRawPort = 40991;
constexpr std::uint64_t kFlatOutSamples = 200000;
constexpr std::uint16_t kPlainWakePort = 40993;

tovik::tools::SyntheticCalibration Calibration(int rows) {
  std::mt19937 rng(7);
  tovik::tools::SyntheticCalibration calibration =
      rows > 0 ? tovik::tools::RandomCalibration(rng, rows) : tovik::tools::NeutralCalibration();
  tovik::tools::AddConstantSurface(calibration, 0.0, rows > 0 ? 32 : 4);
  return calibration;
}

tovik::tools::SyntheticTarget Target() {
  tovik::tools::SyntheticTarget target;
  target.x = 1200.0;
  target.y = 3400.0;
  target.z = -250.0;
  target.psd_intensity = 1500;
  return target;
}

// Counts at the host callback and notes when each time stamp arrived, and the sampling thread's
// own CPU clock at the last call.
struct HostCallback {
  ReceiverTally tally;
  std::vector<std::int64_t> arrival_ns;  // by time stamp - first, preallocated
  std::uint32_t first = 0;
  std::atomic<std::uint64_t> valid{0};
  std::int64_t last_cpu_ns = 0;

  static void Call(const RealTimeInfo& info, void* self) {
    auto* host = static_cast<HostCallback*>(self);
    const std::int64_t now = tovik::bench::MonotonicNs();
    // Before the count, whose release publishes it to the thread that reads it afterwards.
    host->last_cpu_ns = tovik::bench::ThreadCpuNs();
    host->tally.Add();
    if (info.is_measurement_valid) host->valid.fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t index = info.time_stamp - host->first;
    if (index < host->arrival_ns.size() && host->arrival_ns[index] == 0) {
      host->arrival_ns[index] = now;
    }
    benchmark::DoNotOptimize(info.x);
  }
};

// Notes when the link's reader published each time stamp: the sample has arrived and is decoded,
// and the hand-off to the sampling thread begins. It stands between the link and the sampler and
// hands each sample on after its stamp: the link's observers are called in no promised order, and
// a stamp taken after the sampler's would let the callback come before it.
struct ReaderStamp : tovik::common::Observer<tovik::lt::RawData> {
  std::vector<std::int64_t> published_ns;  // by time stamp - first, preallocated
  std::uint32_t first = 0;
  tovik::lt::DataSampler* sampler = nullptr;

  void Update(const tovik::lt::RawData& sample) override {
    const std::int64_t now = tovik::bench::MonotonicNs();
    const std::uint32_t index = sample.tracker.heartbeat - first;
    // The last publication counts: the stream started and drained before the measured one may
    // have carried the same time stamps.
    if (index < published_ns.size()) published_ns[index] = now;
    sampler->Update(sample);
  }
};

// The chain: simulator, link, sampler with an installed Marl2 compensation (trend ready), host
// callback.
struct Chain {
  explicit Chain(double rate_hz) {
    tovik::tools::LegacyTrackerSimOptions options;
    options.model_number = kModel;
    options.serial_number = kSerial;
    options.stream_rate_hz = rate_hz;
    sim = std::make_unique<tovik::tools::LegacyTrackerSim>(options);
    if (!sim->Start()) return;
    const tovik::tools::SyntheticCalibration calibration = Calibration(0);
    sample = tovik::tools::Marl2Sample(calibration, {}, Target());
    sim->SetSampleTemplate(sample);

    legacy = std::make_shared<tovik::lt::CommunicationLegacy>(nullptr);
    hardware = std::make_shared<tovik::lt::HardwareCommunication>(
        std::make_shared<tovik::common::SimpleBroadcastSocket>(),
        std::make_shared<tovik::common::SimpleTCPClientSocket>(),
        std::make_shared<tovik::common::SimpleTCPClientSocket>(), nullptr);
    led = std::make_shared<tovik::lt::TrackerLEDControl>(legacy);
    sampler = std::make_shared<tovik::lt::DataSampler>(legacy, hardware, led, nullptr);
    if (legacy->Connect("127.0.0.1") != ErrorType::Success) return;
    std::uint16_t code = 0;
    tovik::lt::DeviceModel device_model{};
    if (legacy->GetDeviceModel(code, device_model) != ErrorType::Success) return;

    store = std::make_unique<tovik::lt::PRMManager>(nullptr);
    tovik::tools::InstallCalibration(calibration, *store);
    const std::string directory = folder.Path().string();
    if (!calibration.WriteSurfaceFile(directory + "/" + std::to_string(kSerial) + "_2.prm")) return;
    std::unique_ptr<tovik::lt::Marl2SensorCompensation> compensation;
    if (tovik::lt::Marl2SensorCompensation::Create(directory, *store, kSerial, nullptr,
                                                   compensation) != ErrorType::Success) {
      return;
    }
    const auto history = tovik::tools::ReadyTrend(calibration, 0.0, 0.0);
    if (!compensation->RebuildAdmTrend(history.times, history.intensities, history.distances,
                                       history.temperatures, history.valid_bits, 13)) {
      return;
    }
    if (sampler->InstallCompensation(std::move(compensation)) != ErrorType::Success) return;
    ok = true;
  }
  ~Chain() {
    if (sampler) {
      sampler->SetRealTimeDataCallback(nullptr, nullptr);
      sampler->Disconnect();
    }
    if (legacy) legacy->Disconnect();
    sampler.reset();
    if (sim) sim->Stop();
  }

  // Starts sampling, whose StartRTDataTransmission also starts the simulator's stream; that stream
  // is stopped again and drained, so that only what is measured reaches the callback. The start
  // command reaches the simulator on its own time: the stream is stopped once it has begun, as a
  // stop before the command would be undone by it and the stream would run on beside the feed.
  bool StartQuiet() {
    const std::uint64_t before = sim->PacketsStreamed();
    if (sampler->StartSampling() != ErrorType::Success) return false;
    if (!sim->WaitForPacketsStreamed(before + 1, 5s)) return false;
    sim->SetStreaming(false);
    std::this_thread::sleep_for(200ms);
    return sim->ClientPort() != 0;
  }

  // Streams `count` samples from the simulator with the callback set, each handed to the sampler
  // by `reader`; false when sampling cannot start. The sampling thread's share of a core, from the
  // first call to the last, goes to `cpu_share`.
  bool Run(HostCallback& host, ReaderStamp& reader, std::uint64_t count, double& cpu_share) {
    if (!StartQuiet()) return false;
    reader.sampler = sampler.get();
    legacy->Subscribe(&reader);
    legacy->Unsubscribe(sampler.get());
    sim->SetSampleTemplate(sample);  // heartbeats from the template's again
    sim->RecordSendTimes(count);
    const std::uint64_t before = sim->PacketsStreamed();
    host.first = sample.tracker.heartbeat;
    host.arrival_ns.assign(count, 0);
    sampler->SetRealTimeDataCallback(&HostCallback::Call, &host);
    sim->SetStreamLimit(count);
    sim->SetStreaming(true);
    if (!sim->WaitForPacketsStreamed(before + count, 120s)) return false;
    host.tally.WaitQuiet();
    const std::int64_t wall = host.tally.last_ns - host.tally.first_ns;
    cpu_share = wall > 0 ? static_cast<double>(host.last_cpu_ns - host.tally.first_cpu_ns) / wall
                         : 0.0;
    return true;
  }

  ScratchFolder folder{"beamhost-chain"};
  std::unique_ptr<tovik::tools::LegacyTrackerSim> sim;
  tovik::lt::RawData sample;
  std::shared_ptr<tovik::lt::CommunicationLegacy> legacy;
  std::shared_ptr<tovik::lt::HardwareCommunication> hardware;
  std::shared_ptr<tovik::lt::TrackerLEDControl> led;
  std::shared_ptr<tovik::lt::DataSampler> sampler;
  std::unique_ptr<tovik::lt::PRMManager> store;
  bool ok = false;
};

// The simulator's samples of the target, encoded once with its own encoder (heartbeats 1 to 1024,
// cycled), for the feeder process.
std::vector<Bytes> ChainDatagrams(const tovik::lt::RawData& sample) {
  std::vector<Bytes> datagrams;
  tovik::lt::RawData numbered = sample;
  for (std::uint32_t i = 0; i < 1024; ++i) {
    numbered.tracker.heartbeat = i + 1;
    datagrams.push_back(tovik::tools::Frame(tovik::tools::EncodeSampleBody(numbered, 54, kModel)));
  }
  return datagrams;
}

// Flat out, the simulator's own stream thread would set the pace (it encodes each packet under
// its lock), so the chain is fed the simulator's encoded samples by the feeder process instead,
// at the link's port; the simulator answers the link's queries. The raw limit is the same feeder
// into a counting loop.
void BM_LegacyChainFlatOut(benchmark::State& state) {
  double raw = 0;
  double feeder_alone = 0;
  double chain = 0;
  double cpu = 0;
  std::uint64_t lost = 0;
  std::uint64_t invalid = 0;
  for (auto _ : state) {
    Chain c(1000.0);
    if (!c.ok) {
      state.SkipWithError("the chain cannot be set up (run through tests/support/netns-run.sh)");
      return;
    }
    DatagramFeeder feeder(ChainDatagrams(c.sample));
    feeder_alone = feeder.RateAlone(kFlatOutSamples);
    raw = tovik::bench::RawLinkRate(feeder, kRawPort, kFlatOutSamples);
    HostCallback host;
    host.first = 1;
    host.arrival_ns.assign(1024, 0);
    if (!c.StartQuiet()) {
      state.SkipWithError("the chain did not start");
      return;
    }
    c.sampler->SetRealTimeDataCallback(&HostCallback::Call, &host);
    feeder.Feed(c.sim->ClientPort(), kFlatOutSamples, 0.0);
    host.tally.WaitQuiet();
    chain = host.tally.PerSecond();
    cpu = host.tally.CpuUsPerSample();
    lost = kFlatOutSamples - std::min(kFlatOutSamples, host.tally.count.load());
    invalid = host.tally.count.load() - host.valid.load();
  }
  state.counters["raw_link_per_s"] = raw;
  state.counters["feeder_alone_per_s"] = feeder_alone;
  state.counters["chain_per_s"] = chain;
  state.counters["chain_to_raw"] = raw > 0 ? chain / raw : 0;
  state.counters["chain_cpu_us"] = cpu;
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["not_valid"] = static_cast<double>(invalid);
}
BENCHMARK(BM_LegacyChainFlatOut)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Median, 99th percentile and maximum of `values` (sorted here), under `name`.
void ReportSpread(benchmark::State& state, const std::string& name, std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    return values.empty() ? 0.0
                          : values[std::min(values.size() - 1,
                                            static_cast<std::size_t>(q * values.size()))];
  };
  state.counters[name + "_median_us"] = at(0.5);
  state.counters[name + "_p99_us"] = at(0.99);
  state.counters[name + "_max_us"] = values.empty() ? 0.0 : values.back();
}

// A plain receive loop's wake-up: a thread of this program sends a datagram of the chain's size
// every period to a DatagramLoop (blocking recvfrom), numbered in its last four bytes; the loop
// notes when each arrived.
class PlainWakeUp {
 public:
  PlainWakeUp(Bytes datagram, std::uint64_t count, std::chrono::nanoseconds period)
      : datagram_(std::move(datagram)),
        calling_ns_(count, 0),
        sent_ns_(count, 0),
        woken_ns_(count, 0),
        loop_(kPlainWakePort, [this](const std::uint8_t* data, std::size_t size) {
          const std::int64_t now = tovik::bench::MonotonicNs();
          const std::uint32_t index = Number(data, size);
          if (index < woken_ns_.size()) woken_ns_[index] = now;
          return true;
        }) {
    sender_ = std::thread([this, period] { Send(period); });
  }
  ~PlainWakeUp() { Join(); }
  PlainWakeUp(const PlainWakeUp&) = delete;
  PlainWakeUp& operator=(const PlainWakeUp&) = delete;

  // Waits until every datagram has been sent; the latencies in microseconds of those received,
  // from the send call (or, `after_send`, from its return) to the wake-up.
  std::vector<double> Latencies(bool after_send) {
    Join();
    std::this_thread::sleep_for(50ms);  // the last datagram's wake-up
    const std::vector<std::int64_t>& from = after_send ? sent_ns_ : calling_ns_;
    std::vector<double> latency_us;
    for (std::size_t i = 0; i < from.size(); ++i) {
      if (from[i] != 0 && woken_ns_[i] != 0) {
        latency_us.push_back(static_cast<double>(woken_ns_[i] - from[i]) / 1000.0);
      }
    }
    return latency_us;
  }

 private:
  static std::uint32_t Number(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return UINT32_MAX;
    std::uint32_t number = 0;
    std::memcpy(&number, data + size - 4, 4);
    return number;
  }

  void Send(std::chrono::nanoseconds period) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = tovik::bench::Loopback(kPlainWakePort);
    Bytes datagram = datagram_;
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (std::uint32_t i = 0; i < sent_ns_.size(); ++i) {
      next.tv_nsec += period.count();
      while (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      std::memcpy(datagram.data() + datagram.size() - 4, &i, 4);
      // Stamped before the send, and when it returns, as the simulator stamps its own sends.
      calling_ns_[i] = tovik::bench::MonotonicNs();
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
      sent_ns_[i] = tovik::bench::MonotonicNs();
    }
    ::close(fd);
  }

  void Join() {
    if (sender_.joinable()) sender_.join();
  }

  Bytes datagram_;
  std::vector<std::int64_t> calling_ns_;  // before the send call
  std::vector<std::int64_t> sent_ns_;     // after it
  std::vector<std::int64_t> woken_ns_;
  tovik::bench::DatagramLoop loop_;
  std::thread sender_;
};

// Besides the whole latency from the simulator's send to the callback, the part up to the
// reader's publication (the socket's wake-up of the reader and the decode, what a plain receive
// loop would see) and the part after it (the hand-off to the sampling thread, the compensation
// and the callback). The second argument is the sampling thread's hand-off (0 blocks at once, 1
// spins after each sample, 2 spins where the next sample is due), so that the spin and its CPU
// cost (the sampling thread's share of a core) are measured against the plain hand-off; the third
// starts a busy process on each core the program may use. Run the cases interleaved in rounds,
// the machine's speed drifts.
void BM_LegacyChainPaced(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto spin = static_cast<tovik::lt::DataSampler::HandOffSpin>(state.range(1));
  const tovik::bench::BusyLoops load(state.range(2) != 0);
  double cpu_share = 0;
  std::uint64_t taken_spinning = 0;
  const auto count = static_cast<std::uint64_t>(rate * 5);
  std::vector<double> latency_us;
  std::vector<double> to_reader_us;
  std::vector<double> handoff_us;
  std::vector<double> plain_us;
  std::vector<double> plain_after_send_us;
  std::uint64_t lost = 0;
  std::uint64_t invalid = 0;
  for (auto _ : state) {
    Chain c(rate);
    if (!c.ok) {
      state.SkipWithError("the chain cannot be set up (run through tests/support/netns-run.sh)");
      return;
    }
    c.sampler->SetHandOffSpin(spin);
    HostCallback host;
    ReaderStamp reader;
    reader.first = c.sample.tracker.heartbeat;
    reader.published_ns.assign(count, 0);
    PlainWakeUp plain(ChainDatagrams(c.sample).front(), count,
                      std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate)));
    const std::uint64_t spinning_before = c.sampler->SamplesTakenSpinning();
    const bool ran = c.Run(host, reader, count, cpu_share);
    taken_spinning = c.sampler->SamplesTakenSpinning() - spinning_before;
    c.legacy->Unsubscribe(&reader);
    plain_us = plain.Latencies(false);
    plain_after_send_us = plain.Latencies(true);
    if (!ran) {
      state.SkipWithError("the chain did not run");
      return;
    }
    latency_us.clear();
    to_reader_us.clear();
    handoff_us.clear();
    for (const auto& [heartbeat, sent] : c.sim->SendTimes()) {
      const std::uint32_t index = heartbeat - host.first;
      if (index >= host.arrival_ns.size() || host.arrival_ns[index] == 0) continue;
      const std::int64_t sent_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count();
      latency_us.push_back(static_cast<double>(host.arrival_ns[index] - sent_ns) / 1000.0);
      const std::int64_t published = reader.published_ns[index];
      if (published == 0) continue;
      to_reader_us.push_back(static_cast<double>(published - sent_ns) / 1000.0);
      handoff_us.push_back(static_cast<double>(host.arrival_ns[index] - published) / 1000.0);
    }
    lost = count - std::min(count, host.tally.count.load());
    invalid = host.tally.count.load() - host.valid.load();
  }
  state.counters["sent"] = static_cast<double>(count);
  state.counters["busy_loops"] = static_cast<double>(load.Count());
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["sampling_cpu_percent"] = 100.0 * cpu_share;
  state.counters["taken_spinning_percent"] = 100.0 * static_cast<double>(taken_spinning) / count;
  state.counters["not_valid"] = static_cast<double>(invalid);
  ReportSpread(state, "latency", latency_us);
  ReportSpread(state, "to_reader", to_reader_us);
  ReportSpread(state, "reader_to_callback", handoff_us);
  state.counters["plain_received"] = static_cast<double>(plain_us.size());
  ReportSpread(state, "plain_wakeup", plain_us);
  ReportSpread(state, "plain_wakeup_after_send", plain_after_send_us);
}
BENCHMARK(BM_LegacyChainPaced)
    ->ArgsProduct({{1000, 10000}, {0, 1, 2}, {0, 1}})
    ->ArgNames({"rate", "spin", "load"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// CPU time of the whole process (every thread), in nanoseconds; the feeder is a child process of
// its own and is not counted.
std::int64_t ProcessCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The process's share of a core while the feeder sends `count` datagrams at `rate` to `port`.
double ProcessShareWhileFed(DatagramFeeder& feeder, std::uint16_t port, std::uint64_t count,
                            double rate) {
  const std::int64_t cpu = ProcessCpuNs();
  const std::int64_t wall = tovik::bench::MonotonicNs();
  feeder.Feed(port, count, rate);
  const std::int64_t elapsed = tovik::bench::MonotonicNs() - wall;
  return elapsed > 0 ? static_cast<double>(ProcessCpuNs() - cpu) / elapsed : 0.0;
}

// What a connected device costs while its host reads nothing: the sampler connected and sampling,
// no callback and no observer, the second argument its hand-off (0, the default, blocks; 2 spins
// where the next sample is due). First the same feed into a socket nobody reads, beside the same
// simulator (idle, as in the chain: its stream is stopped and the feeder sends in its place), then
// into a plain receive loop (a thread blocked in recvfrom that only counts, its 20 ms time-out
// included): the floor any reader of the stream pays on this machine; then the chain.
void BM_LegacyChainIdle(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto spin = static_cast<tovik::lt::DataSampler::HandOffSpin>(state.range(1));
  const auto count = static_cast<std::uint64_t>(rate * 5);
  double alone = 0;
  double plain = 0;
  double with_device = 0;
  for (auto _ : state) {
    tovik::lt::RawData sample;
    {
      tovik::tools::LegacyTrackerSimOptions options;
      options.model_number = kModel;
      options.serial_number = kSerial;
      options.stream_rate_hz = rate;
      tovik::tools::LegacyTrackerSim sim(options);
      if (!sim.Start()) {
        state.SkipWithError("cannot bind UDP 40975 (run through tests/support/netns-run.sh)");
        return;
      }
      sample = tovik::tools::Marl2Sample(Calibration(0), {}, Target());
      DatagramFeeder feeder(ChainDatagrams(sample), 1);
      const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in local = tovik::bench::Loopback(0);
      socklen_t length = sizeof local;
      ::bind(sink, reinterpret_cast<sockaddr*>(&local), sizeof local);
      ::getsockname(sink, reinterpret_cast<sockaddr*>(&local), &length);
      alone = ProcessShareWhileFed(feeder, ntohs(local.sin_port), count, rate);
      ::close(sink);
      tovik::bench::DatagramLoop loop(kPlainWakePort);
      plain = ProcessShareWhileFed(feeder, kPlainWakePort, count, rate);
    }
    Chain c(rate);
    if (!c.ok) {
      state.SkipWithError("the chain cannot be set up (run through tests/support/netns-run.sh)");
      return;
    }
    c.sampler->SetHandOffSpin(spin);
    if (!c.StartQuiet()) {
      state.SkipWithError("the chain did not start");
      return;
    }
    DatagramFeeder feeder(ChainDatagrams(c.sample), 1);
    with_device = ProcessShareWhileFed(feeder, c.sim->ClientPort(), count, rate);
  }
  state.counters["feeder_alone_cpu_percent"] = 100.0 * alone;
  state.counters["with_device_cpu_percent"] = 100.0 * with_device;
  state.counters["device_cpu_percent"] = 100.0 * (with_device - alone);
  state.counters["plain_reader_cpu_percent"] = 100.0 * (plain - alone);
}
BENCHMARK(BM_LegacyChainIdle)
    ->ArgsProduct({{10, 1000}, {0, 2}})
    ->ArgNames({"rate", "spin"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- model-60 connect over FTP ---

constexpr const char* kPassword = "bench";

struct ConnectFiles {
  std::string prm;
  std::string surface;
  std::string orb;
};

const ConnectFiles& Files() {
  static const ConnectFiles files = [] {
    const tovik::tools::SyntheticCalibration calibration = Calibration(3600);
    ConnectFiles f;
    tovik::fixtures::TextPrmOptions options;
    options.model = kModel;
    f.prm = tovik::fixtures::MakeTextPrm(tovik::tools::ToPrmValues(calibration), options).Text();
    const auto path = std::filesystem::temp_directory_path() /
                      ("beamhost-chain-surface-" + std::to_string(::getpid()));
    calibration.WriteSurfaceFile(path.string());
    std::ifstream in(path);
    f.surface.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    f.orb = tovik::tools::OrbFileText(tovik::tools::ReadyTrend(calibration, 0.0, 0.0));
    return f;
  }();
  return files;
}

void BM_LegacyConnectModel60(benchmark::State& state) {
  ScratchFolder folder{"beamhost-chain"};
  tovik::testing::FtpTestServer ftp(kPassword);
  if (!ftp.Ready()) {
    state.SkipWithError("the FTP server did not start (python3-pyftpdlib; netns-run.sh)");
    return;
  }
  const ConnectFiles& files = Files();
  const std::string serial = std::to_string(kSerial);
  ftp.AddFile(serial + ".prm", files.prm);
  ftp.AddFile(serial + "_2.prm", files.surface);
  ftp.AddFile("ram/ORB_file", files.orb);
  auto& configuration = tovik::common::ConfigurationHandler::GetInstance();
  configuration.SetStringParameter(tovik::common::ConfigurationParameter::CommunicationProtocol,
                                   "Legacy");
  configuration.SetStringParameter(tovik::common::ConfigurationParameter::FtpPassword, kPassword);

  tovik::tools::LegacyTrackerSimOptions options;
  options.model_number = kModel;
  options.serial_number = kSerial;
  options.reference_map_first = 13;
  options.reference_map_second = 5200;
  tovik::tools::LegacyTrackerSim sim(options);
  if (!sim.Start()) {
    state.SkipWithError("cannot bind UDP 40975 (run through tests/support/netns-run.sh)");
    return;
  }

  const std::string directory = folder.Path().string();
  std::vector<double> download_ms, parse_ms, connect_ms;
  for (auto _ : state) {
    // The two parameter files, as the connect fetches them.
    const auto t0 = std::chrono::steady_clock::now();
    bool downloaded = false;
    {
      tovik::lt::FTPManager ftp_client("root", kPassword, "127.0.0.1", nullptr);
      downloaded = ftp_client.DownloadFiles(
                       {directory + "/" + serial + ".prm", directory + "/" + serial + "_2.prm"},
                       {serial + ".prm", serial + "_2.prm"}) == ErrorType::Success;
    }
    const auto t1 = std::chrono::steady_clock::now();
    tovik::lt::PRMManager store(nullptr);
    const bool parsed = store.LoadPRMFile((directory + "/" + serial + ".prm").c_str(), kModel,
                                          false) == ErrorType::Success;
    const auto t2 = std::chrono::steady_clock::now();
    std::filesystem::remove(directory + "/" + serial + ".prm");
    std::filesystem::remove(directory + "/" + serial + "_2.prm");
    if (!downloaded || !parsed) {
      state.SkipWithError("download or parse failed");
      return;
    }

    // The whole connect of the sampler.
    auto legacy = std::make_shared<tovik::lt::CommunicationLegacy>(nullptr);
    auto hardware = std::make_shared<tovik::lt::HardwareCommunication>(
        std::make_shared<tovik::common::SimpleBroadcastSocket>(),
        std::make_shared<tovik::common::SimpleTCPClientSocket>(),
        std::make_shared<tovik::common::SimpleTCPClientSocket>(), nullptr);
    auto led = std::make_shared<tovik::lt::TrackerLEDControl>(legacy);
    auto sampler = std::make_shared<tovik::lt::DataSampler>(legacy, hardware, led, nullptr);
    const auto t3 = std::chrono::steady_clock::now();
    ErrorType connected = sampler->DeviceConnectionAndInitialization("127.0.0.1", directory);
    if (connected == ErrorType::Success) connected = sampler->DownloadOrbFile(directory, 13, 5200);
    const bool trend_ready = connected == ErrorType::Success && sampler->GetMarl2Compensation() &&
                             sampler->GetMarl2Compensation()->Adm().IsTrendReady();
    const auto t4 = std::chrono::steady_clock::now();
    sampler->Disconnect();
    legacy->Disconnect();
    if (!trend_ready) {
      state.SkipWithError("the connect failed");
      return;
    }
    auto ms = [](auto a, auto b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    download_ms.push_back(ms(t0, t1));
    parse_ms.push_back(ms(t1, t2));
    connect_ms.push_back(ms(t3, t4));
  }
  state.counters["prm_bytes"] = static_cast<double>(files.prm.size());
  // Median and largest of the rounds: a round now and then waits out one of the link's reply
  // deadlines on this loaded machine.
  auto report = [&](const char* name, std::vector<double> values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    state.counters[std::string(name) + "_median_ms"] = values[values.size() / 2];
    state.counters[std::string(name) + "_max_ms"] = values.back();
  };
  report("download", download_ms);
  report("parse", parse_ms);
  report("connect_total", connect_ms);
  // The goal: every connect of the run within 150 ms (a stalled file alone took a second).
  state.counters["connects_within_150ms"] = static_cast<double>(
      std::count_if(connect_ms.begin(), connect_ms.end(), [](double ms) { return ms <= 150.0; }));
  state.counters["connects"] = static_cast<double>(connect_ms.size());
}
BENCHMARK(BM_LegacyConnectModel60)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
