// Legacy link throughput against the limit of the socket, in one run on the same bytes.
//
// A feeder process sends real-time datagrams (tracker layout 54, model 60, encoded once before
// the timed part) with sendmmsg, as fast as it can, to three receivers in turn:
//   raw:     a recvfrom loop that only counts (the limit of the socket on this machine);
//   plain:   the same loop with the link's own reassembly and decoder (the parse costs);
//   library: CommunicationLegacy publishing RawData to one observer, raw-data dump off or on
//            ("dump_lines": sample lines in the dump file, against "library_received").
// Each reports datagrams per second between its first and last sample and the CPU its receiving
// thread used per sample (that thread's own clock). "feeder_bound" is 1 when a receiver kept up
// with the feeder (nearly nothing lost): the feeder, not the receiver, then set the pace and the
// rate is not the receiver's. At the tracker's rate (1 kHz) and ten times it the feeder is paced
// in batches of ten, and what the library lost is counted.
//
// Opens UDP ports on 127.0.0.1 (40975 among them): run it through tests/support/netns-run.sh.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <memory>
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

namespace {

using tovik::bench::Bytes;
using tovik::bench::DatagramFeeder;
using tovik::bench::DatagramLoop;
using tovik::bench::ReceiverTally;
using tovik::bench::ScratchFolder;
using tovik::lt::CommunicationLegacy;
using tovik::lt::RawData;

constexpr std::uint16_t kModel = 60;
constexpr std::uint16_t kPlainPort = 40990;
constexpr std::uint64_t kFlatOutDatagrams = 300000;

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
    tally.Add();
  }
  ReceiverTally tally;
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
    link->EnableRawDataDump(dump);
    ok = true;
  }
  ~Library() {
    CloseDump();
    link->Disconnect();
    link->Unsubscribe(&counter);
  }
  // Switches the dump off (its writer finishes first) and returns the sample lines in its file.
  std::uint64_t CloseDump() {
    const std::string name = link->GetRawDataFileName();
    link->EnableRawDataDump(false);
    if (name.empty()) return 0;
    std::ifstream in(name);
    std::uint64_t lines = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Raw-data dump fell behind", 0) != 0) ++lines;
    }
    return lines > 0 ? lines - 1 : 0;  // the header
  }
  std::shared_ptr<CommunicationLegacy> link;
  Counter counter;
  bool ok = false;
};

bool KeptUp(const ReceiverTally& tally, std::uint64_t sent) {
  return static_cast<double>(tally.count.load()) >= 0.98 * static_cast<double>(sent);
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
  tovik::bench::RateComparison measured;
  bool feeder_bound = false;
  std::uint64_t received = 0;
  std::uint64_t dump_lines = 0;
  for (auto _ : state) {
    auto measure = [&](DatagramLoop& receiver, double& rate, double& cpu) {
      feeder.Feed(kPlainPort, kFlatOutDatagrams, 0.0);
      receiver.tally.WaitQuiet();
      rate = receiver.tally.PerSecond();
      cpu = receiver.tally.CpuUsPerSample();
      feeder_bound = feeder_bound || KeptUp(receiver.tally, kFlatOutDatagrams);
    };
    {
      DatagramLoop raw(kPlainPort);
      measure(raw, measured.raw, measured.raw_cpu);
    }
    {
      DatagramLoop plain(kPlainPort, PlainParse());
      measure(plain, measured.plain, measured.plain_cpu);
    }
    {
      Library lib(dump);
      if (!lib.ok || responder.LinkPort() == 0) {
        state.SkipWithError("the link cannot connect");
        return;
      }
      feeder.Feed(responder.LinkPort(), kFlatOutDatagrams, 0.0);
      lib.counter.tally.WaitQuiet();
      measured.library = lib.counter.tally.PerSecond();
      measured.library_cpu = lib.counter.tally.CpuUsPerSample();
      feeder_bound = feeder_bound || KeptUp(lib.counter.tally, kFlatOutDatagrams);
      received = lib.counter.tally.count.load();
      dump_lines = lib.CloseDump();
    }
  }
  state.counters["feeder_alone_per_s"] = feeder_alone;
  state.counters["library_received"] = static_cast<double>(received);
  if (dump) state.counters["dump_lines"] = static_cast<double>(dump_lines);
  measured.Report(state);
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
// dump on or off.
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
    lost = datagrams - std::min(datagrams, lib.counter.tally.count.load());
    library_cpu = lib.counter.tally.CpuUsPerSample();
    received = lib.counter.tally.count.load();
    dump_lines = lib.CloseDump();
  }
  state.counters["library_received"] = static_cast<double>(received);
  if (dump) state.counters["dump_lines"] = static_cast<double>(dump_lines);
  state.counters["sent"] = static_cast<double>(datagrams);
  state.counters["library_lost"] = static_cast<double>(lost);
  state.counters["library_cpu_us"] = library_cpu;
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
