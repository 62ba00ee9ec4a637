// Real-time throughput of the protobuf link against the plain read-and-parse loop and the limit of
// the socket, on the same bytes, in interleaved slices so that the machine's drift falls on both.
//
// A feeder process serves the real-time port (4002) and writes RealTimeData frames (encoded once
// before the timed part, 4096 distinct samples, repeated) in large writes, as fast as the reader
// takes them; the simulated tracker serves the command port. Three receivers take the stream:
//   raw:     large recv calls that only count the bytes (the limit of the socket on this machine);
//   plain:   the same reads through the library's frame decoder and parser (FrameDecoder,
//            ParseLengthPrefixed), counting parsed samples;
//   library: HardwareCommunication publishing RealTimeInfo to one observer.
// Each slice is one receiver on one fresh feed of ~300 k samples; it counts the samples, the wall
// time and the CPU its receiving thread used (that thread's own clock) between its first and last
// sample, and the allocations of the whole program meanwhile. A round is one raw slice, then
// kPairs pairs of a plain and a library slice (the pair's order alternates, so that a steady drift
// of the machine's speed favours neither); a round's figures are sums over its slices, and its
// ratios (library / plain: samples per second; CPU per sample) are taken from those sums. The
// counters are the medians over kRounds rounds, with the ratios' least and greatest round beside
// them ("_min", "_max"). "feeder_bound" is 1 when the library came within 10 % of the raw loop (by
// the medians): the feeder and the socket, not the library, then set the pace.
//
// BM_ParsedFromMemory compares the two receivers without the socket; BM_PublishingHandshake
// measures, in that loop, what the publisher's plain handshake would cost a sample against its
// light one.
//
// Opens TCP ports 4001 and 4002 on 127.0.0.1: run it through tests/support/netns-run.sh, pinned
// to the cores it may use (the feeder and the simulated tracker inherit them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>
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
using tovik::bench::Spread;
using tovik::bench::StreamFeeder;

constexpr std::uint16_t kRealTimePort = 4002;
constexpr std::uint64_t kRepeat = 75;  // 75 x 4096 = 307200 samples per slice
constexpr int kPairs = 6;              // plain and library slices per round
constexpr int kRounds = 5;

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
};

// One receiver's slices of a round, summed: the intervals between each slice's first and last
// sample (so a slice's start-up and its wait for the end of the feed are not counted).
struct SliceSums {
  double samples = 0, wall_ns = 0, cpu_ns = 0, allocations = 0;
  double fewest = -1;  // the fewest samples a slice received; -1 before the first slice

  void Add(const ReceiverTally& tally, const AllocationTally* allocations = nullptr) {
    const std::uint64_t n = tally.count.load();
    fewest = fewest < 0 ? static_cast<double>(n) : std::min(fewest, static_cast<double>(n));
    if (n < 2 || tally.last_ns <= tally.first_ns || tally.last_cpu_ns <= tally.first_cpu_ns) {
      return;
    }
    samples += static_cast<double>(n - 1);
    wall_ns += static_cast<double>(tally.last_ns - tally.first_ns);
    cpu_ns += static_cast<double>(tally.last_cpu_ns - tally.first_cpu_ns);
    if (allocations != nullptr) {
      this->allocations += static_cast<double>(allocations->last - allocations->first);
    }
  }
  double PerSecond() const { return wall_ns > 0 ? samples * 1e9 / wall_ns : 0.0; }
  double CpuUsPerSample() const { return samples > 0 ? cpu_ns / 1000.0 / samples : 0.0; }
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

// A protobuf link on plain sockets, without a logger.
std::unique_ptr<tovik::lt::HardwareCommunication> MakeLink() {
  return std::make_unique<tovik::lt::HardwareCommunication>(
      std::make_shared<tovik::common::SimpleBroadcastSocket>(),
      std::make_shared<tovik::common::SimpleTCPClientSocket>(),
      std::make_shared<tovik::common::SimpleTCPClientSocket>(), nullptr);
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

enum class Slice { kRaw, kPlain, kLibrary };

// Feeds one slice to one receiver and adds what it saw to `sums`; false (with the reason in
// `error`) when the feed or the link cannot start.
bool RunSlice(Slice slice, StreamFeeder& feeder, double bytes_per_sample, SliceSums& sums,
              const char*& error) {
  if (!feeder.Start(kRealTimePort, kRepeat, 0, slice == Slice::kLibrary)) {
    error = "cannot listen on 4002";
    return false;
  }
  if (slice == Slice::kRaw) {
    ReceiverTally tally;
    Raw(tally, bytes_per_sample);
    feeder.Wait();
    sums.Add(tally);
    return true;
  }
  if (slice == Slice::kPlain) {
    ReceiverTally tally;
    AllocationTally allocations;
    Plain(tally, allocations);
    feeder.Wait();
    sums.Add(tally, &allocations);
    return true;
  }
  const std::unique_ptr<tovik::lt::HardwareCommunication> link = MakeLink();
  CountingObserver observer;
  link->Subscribe(&observer);
  if (link->Connect("127.0.0.1") != tovik::lt::ErrorType::Success) {
    feeder.Stop();
    error = "the link cannot connect";
    return false;
  }
  observer.tally.WaitQuiet();
  sums.Add(observer.tally, &observer.allocations);
  link->Disconnect();
  link->Unsubscribe(&observer);
  feeder.Wait();
  return true;
}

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
  std::vector<SliceSums> raw, plain, library;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      SliceSums raw_round, plain_round, library_round;
      const char* error = nullptr;
      bool ok = RunSlice(Slice::kRaw, feeder, bytes_per_sample, raw_round, error);
      for (int pair = 0; ok && pair < kPairs; ++pair) {
        const bool plain_first = pair % 2 == 0;
        ok = RunSlice(plain_first ? Slice::kPlain : Slice::kLibrary, feeder, bytes_per_sample,
                      plain_first ? plain_round : library_round, error) &&
             RunSlice(plain_first ? Slice::kLibrary : Slice::kPlain, feeder, bytes_per_sample,
                      plain_first ? library_round : plain_round, error);
      }
      if (!ok) {
        state.SkipWithError(error);
        return;
      }
      raw.push_back(raw_round);
      plain.push_back(plain_round);
      library.push_back(library_round);
    }
  }
  simulator.Stop();

  std::vector<double> rate_ratio, cpu_ratio;
  SliceSums plain_all, library_all;
  double library_fewest = -1;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    rate_ratio.push_back(plain[i].PerSecond() > 0 ? library[i].PerSecond() / plain[i].PerSecond()
                                                  : 0.0);
    cpu_ratio.push_back(plain[i].CpuUsPerSample() > 0
                            ? library[i].CpuUsPerSample() / plain[i].CpuUsPerSample()
                            : 0.0);
    plain_all.samples += plain[i].samples;
    plain_all.allocations += plain[i].allocations;
    library_all.samples += library[i].samples;
    library_all.allocations += library[i].allocations;
    if (library_fewest < 0 || library[i].fewest < library_fewest)
      library_fewest = library[i].fewest;
  }
  const auto median = [](const std::vector<SliceSums>& rounds, auto figure) {
    std::vector<double> values;
    for (const SliceSums& round : rounds) values.push_back((round.*figure)());
    return Spread(values);
  };
  tovik::bench::RateComparison measured;
  measured.raw = median(raw, &SliceSums::PerSecond).median;
  measured.plain = median(plain, &SliceSums::PerSecond).median;
  measured.library = median(library, &SliceSums::PerSecond).median;
  measured.raw_cpu = median(raw, &SliceSums::CpuUsPerSample).median;
  measured.plain_cpu = median(plain, &SliceSums::CpuUsPerSample).median;
  measured.library_cpu = median(library, &SliceSums::CpuUsPerSample).median;
  measured.Report(state);
  // The ratios of the rounds themselves, not those of the medians above.
  const Spread rate(rate_ratio), cpu(cpu_ratio);
  rate.Report(state, "library_to_plain");
  cpu.Report(state, "library_cpu_to_plain");
  state.counters["rounds"] = static_cast<double>(plain.size());
  // Per slice: the library's fewest against what the feeder sent.
  state.counters["library_received"] = library_fewest;
  state.counters["plain_allocations_per_sample"] =
      plain_all.samples > 0 ? plain_all.allocations / plain_all.samples : 0.0;
  state.counters["library_allocations_per_sample"] =
      library_all.samples > 0 ? library_all.allocations / library_all.samples : 0.0;
  state.counters["sent"] = static_cast<double>(feeder.Frames() * kRepeat);
  state.counters["feeder_bound"] =
      measured.raw > 0 && measured.library >= 0.9 * measured.raw ? 1 : 0;
}

// The same two receivers without the socket: the frames are parsed from memory, so the figures
// hold only what the library adds over the plain parse (the record's fill, the level means, the
// publication and the observer call), free of the socket's and the feeder's noise. Plain and
// library alternate in slices of kInMemoryRepeat passes over the frames; a round is kPairs pairs.
constexpr int kInMemoryRepeat = 25;  // 25 x 4096 = 102400 samples per slice

// The frames of Frames() back to back, as the stream carries them.
Bytes StreamInMemory() {
  Bytes stream;
  for (const Bytes& frame : Frames()) stream.insert(stream.end(), frame.begin(), frame.end());
  return stream;
}

// Walks the frames of the stream kInMemoryRepeat times, as the plain loop's decoder hands them
// out.
template <typename OnFrame>
void ForEachFrame(const Bytes& stream, OnFrame&& on_frame) {
  for (int pass = 0; pass < kInMemoryRepeat; ++pass) {
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t size =
          tovik::common::kFramePrefixSize +
          tovik::common::ReadLengthPrefix(stream.data() + at, stream.size() - at);
      on_frame(stream.data() + at, size);
      at += size;
    }
  }
}

void BM_ParsedFromMemory(benchmark::State& state) {
  const Bytes stream = StreamInMemory();
  const auto for_each_frame = [&stream](auto&& on_frame) { ForEachFrame(stream, on_frame); };
  const std::unique_ptr<tovik::lt::HardwareCommunication> link = MakeLink();
  CountingObserver observer;
  link->Subscribe(&observer);
  LaserTrackerCommunication::RealTimeData message;
  std::vector<double> plain_us, library_us, cpu_ratio;
  for (auto _ : state) {
    // This thread publishes the stream, as the link's receive thread does.
    const tovik::lt::HardwareCommunication::PublishingThread publishing(*link);
    for (int round = 0; round < kRounds; ++round) {
      double plain_ns = 0, library_ns = 0, plain_n = 0, library_n = 0;
      for (int slice = 0; slice < 2 * kPairs; ++slice) {
        // The pair's order alternates, as in the stream benchmark.
        const bool plain = (slice % 2 == 0) == (slice / 2 % 2 == 0);
        ReceiverTally tally;
        AllocationTally allocations;
        const std::uint64_t before = observer.tally.count.load();
        const std::int64_t start = tovik::bench::ThreadCpuNs();
        if (plain) {
          for_each_frame([&](const std::uint8_t* frame, std::size_t size) {
            if (tovik::common::ParseLengthPrefixed(message, frame, size)) {
              benchmark::DoNotOptimize(message.timestamp());
              tally.Add();
              allocations.Add(tally);
            }
          });
        } else {
          for_each_frame([&](const std::uint8_t* frame, std::size_t size) {
            if (tovik::common::ParseLengthPrefixed(message, frame, size)) {
              link->ProcessRealTimeData(message);
            }
          });
        }
        const double ns = static_cast<double>(tovik::bench::ThreadCpuNs() - start);
        if (plain) {
          plain_ns += ns;
          plain_n += static_cast<double>(tally.count.load());
        } else {
          library_ns += ns;
          library_n += static_cast<double>(observer.tally.count.load() - before);
        }
      }
      plain_us.push_back(plain_n > 0 ? plain_ns / 1000.0 / plain_n : 0.0);
      library_us.push_back(library_n > 0 ? library_ns / 1000.0 / library_n : 0.0);
      cpu_ratio.push_back(plain_us.back() > 0 ? library_us.back() / plain_us.back() : 0.0);
    }
  }
  link->Unsubscribe(&observer);
  state.counters["plain_cpu_us"] = Spread(plain_us).median;
  state.counters["library_cpu_us"] = Spread(library_us).median;
  Spread(cpu_ratio).Report(state, "library_cpu_to_plain");
}

// The two handshakes a claimed publisher may make with the holder of its gate on each sample, as
// Publisher writes them: the light one (a plain store of the busy mark, a compiler-only fence, the
// load of the closed path; sound only with a process-wide fence on the gate holder's side) and
// the plain one (a sequentially consistent exchange of the busy mark and load of the closed path;
// sound by the language's rules alone). The closed path is never set here, as in a stream.
struct Handshake {
  std::atomic<bool> busy{false};
  std::atomic<bool> closed{false};

  void Light() {
    busy.store(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (closed.load(std::memory_order_acquire)) benchmark::DoNotOptimize(this);
    busy.store(false, std::memory_order_release);
  }
  void Plain() {
    busy.exchange(true, std::memory_order_seq_cst);
    if (closed.load(std::memory_order_seq_cst)) benchmark::DoNotOptimize(this);
    busy.store(false, std::memory_order_release);
  }
};

// What the plain handshake costs a sample at the flat-out rate: the in-memory library loop of
// BM_ParsedFromMemory (parse, then ProcessRealTimeData, which publishes on this claiming thread)
// alone, with one more light handshake per sample, and with one more plain one, in interleaved
// slices of kInMemoryRepeat passes (a triple's order rotates, so that a drift of the machine's
// speed favours none); this thread's own clock. A round is kTriples triples; its figures come from
// the sums over its slices: "library_cpu_us" (alone), "light_extra_ns" and "plain_extra_ns"
// (what each added per sample) and "plain_over_light_percent" (what the plain handshake costs
// beyond the light one, in per cent of the library's sample alone). Medians over kHandshakeRounds
// rounds with their least and greatest round.
constexpr int kTriples = 12;
constexpr int kHandshakeRounds = 7;

void BM_PublishingHandshake(benchmark::State& state) {
  const Bytes stream = StreamInMemory();
  const std::unique_ptr<tovik::lt::HardwareCommunication> link = MakeLink();
  CountingObserver observer;
  link->Subscribe(&observer);
  LaserTrackerCommunication::RealTimeData message;
  Handshake handshake;
  // 0: the library alone; 1: with a light handshake more; 2: with a plain one more.
  const auto run_slice = [&](int kind) {
    ForEachFrame(stream, [&](const std::uint8_t* frame, std::size_t size) {
      if (tovik::common::ParseLengthPrefixed(message, frame, size)) {
        link->ProcessRealTimeData(message);
        if (kind == 1) handshake.Light();
        if (kind == 2) handshake.Plain();
      }
    });
  };
  std::vector<double> alone_us, light_ns, plain_ns, plain_over_light;
  for (auto _ : state) {
    const tovik::lt::HardwareCommunication::PublishingThread publishing(*link);
    for (int round = 0; round < kHandshakeRounds; ++round) {
      std::array<double, 3> ns{}, samples{};
      for (int slice = 0; slice < 3 * kTriples; ++slice) {
        const int kind = (slice + slice / 3) % 3;
        const std::uint64_t before = observer.tally.count.load();
        const std::int64_t start = tovik::bench::ThreadCpuNs();
        run_slice(kind);
        ns[kind] += static_cast<double>(tovik::bench::ThreadCpuNs() - start);
        samples[kind] += static_cast<double>(observer.tally.count.load() - before);
      }
      std::array<double, 3> per_sample{};
      for (int kind = 0; kind < 3; ++kind) {
        per_sample[kind] = samples[kind] > 0 ? ns[kind] / samples[kind] : 0.0;
      }
      alone_us.push_back(per_sample[0] / 1000.0);
      light_ns.push_back(per_sample[1] - per_sample[0]);
      plain_ns.push_back(per_sample[2] - per_sample[0]);
      plain_over_light.push_back(
          per_sample[0] > 0 ? 100.0 * (per_sample[2] - per_sample[1]) / per_sample[0] : 0.0);
    }
  }
  link->Unsubscribe(&observer);
  Spread(alone_us).Report(state, "library_cpu_us");
  Spread(light_ns).Report(state, "light_extra_ns");
  Spread(plain_ns).Report(state, "plain_extra_ns");
  Spread(plain_over_light).Report(state, "plain_over_light_percent");
}

BENCHMARK(BM_RealTimeStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParsedFromMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PublishingHandshake)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
