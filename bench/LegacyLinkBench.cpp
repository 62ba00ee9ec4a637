// Legacy link throughput against the limit of the socket, in one run on the same bytes.
//
// A feeder process sends real-time datagrams (tracker layout 54, model 60, encoded once before
// the timed part) with sendmmsg, as fast as it can, to three receivers in turn:
//   raw:     a recvfrom loop that only counts (the limit of the socket on this machine);
//   plain:   the same loop with the link's own reassembly and decoder (the parse costs);
//   library: CommunicationLegacy publishing RawData to one observer, raw-data dump off or on
//            ("dump_missing": samples received that have no line in the dump file).
// A round feeds each receiver once; the six rounds take the three in each of their six orders, so
// that the machine's drift favours none. Each slice reports datagrams per second between its
// first and last sample, the CPU its receiving thread used per sample (that thread's own clock)
// and the share of what the feeder sent that never reached it ("_loss": lost at the socket, so a
// rate above the raw loop's is no gain). The library also reports the whole process's CPU per
// sample ("library_process_cpu_us": every thread of the link, the dump's writer included, from the
// first sample until the dump has written its last line; the feeder is another process). The
// counters are medians over the rounds, with the least and greatest round beside them ("_min",
// "_max"). "feeder_bound" is 1 when a receiver kept up with the feeder (nearly nothing lost): the
// feeder, not the receiver, then set the pace and the rate is not the receiver's. At the
// tracker's rate (1 kHz) and ten times it the feeder is paced in batches of ten, and what the
// library lost and the share of a core the process and the dump's writer used are reported.
//
// Opens UDP ports on 127.0.0.1 (40975 among them): run it through tests/support/netns-run.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LegacyRealTimeEncoder.h"
#include "link/CommunicationLegacy.h"
#include "link/LegacyPacket.h"
#include "link/LegacyRealTimePacket.h"
#include "support/DatagramLoop.h"
#include "support/Feeder.h"
#include "support/RateCounters.h"
#include "support/ScratchFolder.h"
#include "support/ThreadClocks.h"

namespace {

using tovik::bench::Bytes;
using tovik::bench::DatagramFeeder;
using tovik::bench::DatagramLoop;
using tovik::bench::ReceiverTally;
using tovik::bench::ScratchFolder;
using tovik::bench::Spread;
using tovik::lt::CommunicationLegacy;
using tovik::lt::RawData;

constexpr std::uint16_t kModel = 60;
constexpr std::uint16_t kPlainPort = 40990;
constexpr std::uint64_t kFlatOutDatagrams = 300000;
constexpr int kRounds = 6;  // the three receivers in each of their orders

std::vector<Bytes> SampleDatagrams() {
  std::vector<Bytes> datagrams;
  RawData sample;
  sample.tracker.az_angle = 12345;
  sample.tracker.el_angle = -2345;
  sample.tracker.adm_distance = 3.25;
  for (std::uint32_t i = 0; i < 1024; ++i) {
    sample.tracker.heartbeat = i;
    datagrams.push_back(tovik::tools::Frame(tovik::tools::EncodeSampleBody(sample, 54, kModel)));
  }
  return datagrams;
}

// The plain receiver's work on each datagram: the link's own reassembly and decoder, and nothing
// else; true for a sample.
class PlainParse {
 public:
  PlainParse() { body_.reserve(1024); }
  bool operator()(const std::uint8_t* data, std::size_t size) {
    if (tovik::lt::LegacyPacketAssembler::Take(data, size, body_) !=
        tovik::lt::LegacyPacketAssembler::Result::Packet) {
      return false;
    }
    RawData sample;
    std::uint32_t value = 0;
    if (tovik::lt::DecodeSixDTrackerPacket(table_, body_, kModel, sample, weather_, value) !=
        tovik::lt::LegacyPacketKind::Sample) {
      return false;
    }
    benchmark::DoNotOptimize(sample.tracker.heartbeat);
    return true;
  }

 private:
  const tovik::lt::CrcTable table_ = tovik::lt::MakeCrcTable();
  std::vector<std::uint8_t> body_;
  tovik::lt::WeatherStationData weather_;
};

class Counter : public tovik::common::Observer<RawData> {
 public:
  void Update(const RawData& sample) override {
    benchmark::DoNotOptimize(sample.tracker.heartbeat);
    if (tally.count.load(std::memory_order_relaxed) == 0) {
      first_process_ns = tovik::bench::ClockNs(CLOCK_PROCESS_CPUTIME_ID);
    }
    tally.Add();
  }
  ReceiverTally tally;
  std::int64_t first_process_ns = 0;  // the whole process's CPU clock at the first sample
};

// Stands in for the tracker at connect: answers every command with the device-model reply and
// notes the link's port, where the feeder then sends.
class Responder {
 public:
  Responder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = tovik::bench::Loopback(CommunicationLegacy::kPort);
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    reply_ = tovik::tools::Frame(tovik::tools::EncodeValueBody(0x9A, 135, kModel));
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool Ok() const { return ok_; }
  std::uint16_t LinkPort() const { return link_port_.load(); }

 private:
  void Serve() {
    std::uint8_t buffer[1024];
    while (running_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in sender{};
      socklen_t length = sizeof sender;
      if (::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender),
                     &length) <= 0) {
        continue;
      }
      link_port_.store(ntohs(sender.sin_port));
      ::sendto(fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&sender), length);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  Bytes reply_;
  std::atomic<bool> running_{true};
  std::atomic<std::uint16_t> link_port_{0};
  std::thread thread_;
};

// The library under test, connected and with the model known, its dump in a scratch folder.
struct Library {
  explicit Library(bool dump) : link(std::make_shared<CommunicationLegacy>(nullptr)) {
    link->Subscribe(&counter);
    if (link->Connect("127.0.0.1") != tovik::lt::ErrorType::Success) return;
    std::uint16_t model_number = 0;
    tovik::lt::DeviceModel device_model{};
    if (link->GetDeviceModel(model_number, device_model) != tovik::lt::ErrorType::Success) return;
    const std::set<pid_t> before = tovik::bench::ThreadIds();
    link->EnableRawDataDump(dump);
    enabled_ns = tovik::bench::MonotonicNs();
    // The dump's writer is the thread that switching it on started.
    for (pid_t id : tovik::bench::ThreadIds()) {
      if (before.count(id) == 0) writer = id;
    }
    ok = true;
  }
  ~Library() {
    StopDump();
    link->Disconnect();
    link->Unsubscribe(&counter);
  }
  // Switches the dump off (its writer finishes first) and notes its file.
  void StopDump() {
    if (file_name.empty()) file_name = link->GetRawDataFileName();
    link->EnableRawDataDump(false);
  }
  // Sample lines in the dump's file (after StopDump).
  std::uint64_t DumpLines() const {
    if (file_name.empty()) return 0;
    std::ifstream in(file_name);
    std::uint64_t lines = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Raw-data dump ", 0) != 0) ++lines;
    }
    return lines > 0 ? lines - 1 : 0;  // the header
  }
  std::shared_ptr<CommunicationLegacy> link;
  Counter counter;
  pid_t writer = 0;  // the dump writer's thread id; 0 with the dump off
  std::int64_t enabled_ns = 0;
  std::string file_name;
  bool ok = false;
};

// What one receiver did with one feed.
struct Slice {
  double rate = 0;            // datagrams per second, first to last sample
  double thread_cpu_us = 0;   // the receiving thread's CPU per sample
  double process_cpu_us = 0;  // the library's: the whole process's CPU per sample
  double sent = 0, received = 0;
  double dump_lines = 0;

  void Take(const ReceiverTally& tally, std::uint64_t fed) {
    rate = tally.PerSecond();
    thread_cpu_us = tally.CpuUsPerSample();
    sent = static_cast<double>(fed);
    received = static_cast<double>(tally.count.load());
  }
  // Share of the datagrams sent that the receiver never saw.
  double Loss() const { return sent > 0 ? std::max(0.0, sent - received) / sent : 0.0; }
  bool KeptUp() const { return received >= 0.98 * sent; }
};

enum Receiver { kRaw, kPlain, kLibrary };

// Feeds one receiver flat out; false when the library cannot connect.
bool RunSlice(Receiver receiver, bool dump, DatagramFeeder& feeder, const Responder& responder,
              Slice& slice) {
  if (receiver != kLibrary) {
    auto run = [&](DatagramLoop& loop) {
      feeder.Feed(kPlainPort, kFlatOutDatagrams, 0.0);
      loop.tally.WaitQuiet();
      slice.Take(loop.tally, feeder.Sent());
    };
    if (receiver == kRaw) {
      DatagramLoop raw(kPlainPort);
      run(raw);
    } else {
      DatagramLoop plain(kPlainPort, PlainParse());
      run(plain);
    }
    return true;
  }
  Library lib(dump);
  if (!lib.ok || responder.LinkPort() == 0) return false;
  feeder.Feed(responder.LinkPort(), kFlatOutDatagrams, 0.0);
  lib.counter.tally.WaitQuiet();
  lib.StopDump();
  const std::int64_t process_ns =
      tovik::bench::ClockNs(CLOCK_PROCESS_CPUTIME_ID) - lib.counter.first_process_ns;
  slice.Take(lib.counter.tally, feeder.Sent());
  slice.process_cpu_us =
      slice.received > 1 ? static_cast<double>(process_ns) / 1000.0 / (slice.received - 1) : 0.0;
  slice.dump_lines = static_cast<double>(lib.DumpLines());
  return true;
}

void BM_LegacyLinkFlatOut(benchmark::State& state) {
  const bool dump = state.range(0) != 0;
  ScratchFolder folder("beamhost-bench");
  Responder responder;
  if (!responder.Ok()) {
    state.SkipWithError("cannot bind UDP 40975 (run through tests/support/netns-run.sh)");
    return;
  }
  DatagramFeeder feeder(SampleDatagrams());
  const double feeder_alone = feeder.RateAlone(kFlatOutDatagrams);
  std::vector<std::array<Slice, 3>> rounds;
  for (auto _ : state) {
    std::array<Receiver, 3> order{kRaw, kPlain, kLibrary};
    for (int round = 0; round < kRounds; ++round) {
      std::array<Slice, 3> slices;
      for (Receiver receiver : order) {
        if (!RunSlice(receiver, dump, feeder, responder, slices[receiver])) {
          state.SkipWithError("the link cannot connect");
          return;
        }
      }
      rounds.push_back(slices);
      std::next_permutation(order.begin(), order.end());
    }
  }
  const auto spread = [&](auto figure) {
    std::vector<double> values;
    for (const auto& slices : rounds) values.push_back(figure(slices));
    return Spread(values);
  };
  const char* const names[3] = {"raw", "plain", "library"};
  bool feeder_bound = false;
  for (int r = kRaw; r <= kLibrary; ++r) {
    const std::string name = names[r];
    spread([r](const auto& s) { return s[r].rate; }).Report(state, name + "_per_s");
    spread([r](const auto& s) { return s[r].thread_cpu_us; }).Report(state, name + "_cpu_us");
    spread([r](const auto& s) { return s[r].Loss(); }).Report(state, name + "_loss");
    for (const auto& slices : rounds) feeder_bound = feeder_bound || slices[r].KeptUp();
  }
  spread([](const auto& s) {
    return s[kLibrary].process_cpu_us;
  }).Report(state, "library_process_cpu_us");
  // The ratios of the rounds themselves, not those of the medians.
  spread([](const auto& s) {
    return s[kRaw].rate > 0 ? s[kLibrary].rate / s[kRaw].rate : 0.0;
  }).Report(state, "library_to_raw");
  spread([](const auto& s) {
    return s[kPlain].rate > 0 ? s[kLibrary].rate / s[kPlain].rate : 0.0;
  }).Report(state, "library_to_plain");
  state.counters["library_received"] =
      spread([](const auto& s) { return s[kLibrary].received; }).median;
  if (dump) {
    state.counters["dump_missing"] =
        spread([](const auto& s) { return s[kLibrary].received - s[kLibrary].dump_lines; }).max;
  }
  state.counters["feeder_alone_per_s"] = feeder_alone;
  state.counters["rounds"] = static_cast<double>(rounds.size());
  state.counters["feeder_bound"] = feeder_bound ? 1 : 0;
}
BENCHMARK(BM_LegacyLinkFlatOut)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("dump")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Paced at `rate` (1 kHz, the tracker's rate, and 10 kHz) for two seconds: nothing may be lost,
// dump on or off. "process_cpu_percent": the share of a core the whole process used from the first
// sample until the dump had written its last line; "writer_cpu_percent": the dump writer's share
// from switch-on until just before switch-off.
void BM_LegacyLinkPaced(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const bool dump = state.range(1) != 0;
  const auto datagrams = static_cast<std::uint64_t>(rate * 2);
  ScratchFolder folder("beamhost-bench");
  Responder responder;
  if (!responder.Ok()) {
    state.SkipWithError("cannot bind UDP 40975 (run through tests/support/netns-run.sh)");
    return;
  }
  DatagramFeeder feeder(SampleDatagrams(), 10);
  std::uint64_t lost = 0;
  double library_cpu = 0;
  double process_percent = 0;
  double writer_percent = 0;
  std::uint64_t received = 0;
  std::uint64_t dump_lines = 0;
  for (auto _ : state) {
    Library lib(dump);
    if (!lib.ok || responder.LinkPort() == 0) {
      state.SkipWithError("the link cannot connect");
      return;
    }
    feeder.Feed(responder.LinkPort(), datagrams, rate);
    lib.counter.tally.WaitQuiet();
    const std::int64_t writer_ns = lib.writer != 0 ? tovik::bench::ThreadCpuNs(lib.writer) : 0;
    const std::int64_t writer_wall_ns = tovik::bench::MonotonicNs() - lib.enabled_ns;
    lib.StopDump();
    const std::int64_t process_ns =
        tovik::bench::ClockNs(CLOCK_PROCESS_CPUTIME_ID) - lib.counter.first_process_ns;
    const std::int64_t wall_ns = tovik::bench::MonotonicNs() - lib.counter.tally.first_ns;
    received = lib.counter.tally.count.load();
    lost = feeder.Sent() - std::min(feeder.Sent(), received);
    library_cpu = lib.counter.tally.CpuUsPerSample();
    process_percent = wall_ns > 0 && received > 0 ? 100.0 * process_ns / wall_ns : 0.0;
    writer_percent = writer_wall_ns > 0 ? 100.0 * writer_ns / writer_wall_ns : 0.0;
    dump_lines = lib.DumpLines();
  }
  state.counters["library_received"] = static_cast<double>(received);
  if (dump) {
    state.counters["dump_lines"] = static_cast<double>(dump_lines);
    state.counters["writer_cpu_percent"] = writer_percent;
  }
  state.counters["sent"] = static_cast<double>(feeder.Sent());
  state.counters["library_lost"] = static_cast<double>(lost);
  state.counters["library_cpu_us"] = library_cpu;
  state.counters["process_cpu_percent"] = process_percent;
}
BENCHMARK(BM_LegacyLinkPaced)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->ArgNames({"rate", "dump"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
