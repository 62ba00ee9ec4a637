// Legacy camera image stream: frames through GetNextFrame against the floor of decoding the same
// pictures alone (bench/support/DecodeFloor.h), in interleaved rounds: the library's CPU per frame
// (the process's less the simulated camera's threads), the floor's CPU over it and page faults per
// frame; the library's decode alone (DecodeLegacyFrame on one thread, no network) against the same
// floor; and the deframer's throughput against a plain copy.
// Run it inside a test namespace: tests/support/netns-run.sh
// build/bench/bench_LegacyImageStreamBench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera/legacy/LegacyDeframers.h"
#include "camera/legacy/SeekcamShow.h"
#include "camera_frames/SyntheticFrames.h"
#include "core/PortableSocket.h"
#include "legacy_camera_sim/LegacyCameraSim.h"
#include "support/DecodeFloor.h"
#include "support/LegacyPictureStream.h"
#include "support/TestNamespace.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kServerAddress[] = "192.168.0.10";
constexpr std::uint16_t kLibraryPort = 5001;

// The floor's CPU per frame in the current round, for the library's benchmark to compare with.
double g_floor_cpu_ms = 0.0;

void BM_GetNextFrame(benchmark::State& state) {
  if (!SeekcamShowStart(kLibraryPort)) {
    state.SkipWithError("the image server cannot listen");
    return;
  }
  const auto before = tovik::bench::ThreadIds();
  tovik::tools::LegacyCameraSim camera(tovik::bench::LegacyCameraOptions());
  if (!camera.Start() || !camera.ConnectImageStream(kServerAddress, kLibraryPort)) {
    state.SkipWithError("the camera cannot connect");
    SeekcamShowStop();
    return;
  }
  camera.StartStreaming(tovik::bench::LegacyPictures(), 0.0);
  tovik::bench::SimulatorThreads simulators;
  simulators.Between(before, tovik::bench::ThreadIds());
  cv::Mat frame;
  // The first frames decode into fresh pictures until the spare ones circulate: left out.
  for (int i = 0; i < tovik::bench::kWarmUpFrames; ++i) {
    while (!GetNextFrame(frame)) {
    }
    RecycleFrame(std::move(frame));
  }
  std::int64_t frames = 0;
  tovik::bench::LibraryUsage usage(simulators);
  usage.Start();
  const auto wall_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    while (!GetNextFrame(frame)) {
    }
    // Used: handed back, as the camera's front end does.
    RecycleFrame(std::move(frame));
    ++frames;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  usage.Report(state, frames, g_floor_cpu_ms);
  camera.Stop();
  SeekcamShowStop();
  state.counters["fps"] = seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
}

// The floor: the same pictures decoded from memory by one decoder into one buffer.
void BM_LegacyDecodeFloor(benchmark::State& state) {
  g_floor_cpu_ms = tovik::bench::MeasureDecodeFloor(state, tovik::bench::LegacyRawPictures(),
                                                    JCS_RGB, std::size_t{1280} * 960 * 3);
}

// The library's decode alone on this thread: the same pictures from memory through
// DecodeLegacyFrame, taken and handed back as a host does, no network and no other thread.
void BM_DecodeLegacyFrame(benchmark::State& state) {
  const auto& pictures = tovik::bench::LegacyRawPictures();
  cv::Mat frame;
  std::size_t next = 0;
  std::int64_t frames = 0;
  const std::int64_t cpu_start = tovik::bench::ClockNs(CLOCK_THREAD_CPUTIME_ID);
  const std::int64_t faults_start = tovik::bench::MinorFaults();
  for (auto _ : state) {
    const auto& picture = pictures[next];
    next = (next + 1) % pictures.size();
    if (!DecodeLegacyFrame(picture.data(), picture.size()) || !GetNextFrame(frame)) {
      state.SkipWithError("the picture does not decode");
      return;
    }
    RecycleFrame(std::move(frame));
    ++frames;
  }
  if (frames <= 0) return;
  const double cpu_ms =
      static_cast<double>(tovik::bench::ClockNs(CLOCK_THREAD_CPUTIME_ID) - cpu_start) / 1e6 /
      static_cast<double>(frames);
  state.counters["library_cpu_ms_per_frame"] = cpu_ms;
  state.counters["faults_per_frame"] =
      static_cast<double>(tovik::bench::MinorFaults() - faults_start) / static_cast<double>(frames);
  if (g_floor_cpu_ms > 0) state.counters["floor_to_library"] = g_floor_cpu_ms / cpu_ms;
}

// A stream of large pictures (about 1 MB each) fed in reads of 40,960 bytes.
const Bytes& LargePictureStream() {
  static const Bytes stream = [] {
    Bytes all;
    for (int i = 0; i < 16; ++i) {
      Bytes picture(1000000 + i * 1000);
      for (std::size_t k = 0; k < picture.size(); ++k) {
        picture[k] = static_cast<std::uint8_t>((k * 131 + i) & 0xFF);
      }
      picture[0] = 0xFF;  // keep marker-like '<' bytes in the data too
      const Bytes framed = tovik::tools::FrameLegacyPicture(picture);
      all.insert(all.end(), framed.begin(), framed.end());
    }
    return all;
  }();
  return stream;
}

void CountPicture(const unsigned char*, std::size_t, void* context) {
  ++*static_cast<std::int64_t*>(context);
}

void BM_ImageDeframer(benchmark::State& state) {
  const Bytes& stream = LargePictureStream();
  LegacyImageDeframer deframer;
  std::int64_t pictures = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += 40960) {
      deframer.Feed(stream.data() + at, std::min<std::size_t>(40960, stream.size() - at),
                    &CountPicture, &pictures);
    }
  }
  if (pictures != static_cast<std::int64_t>(state.iterations()) * 16) {
    state.SkipWithError("pictures lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

// The limit: copying the same reads into a buffer, which any deframer does at least.
void BM_PlainCopy(benchmark::State& state) {
  const Bytes& stream = LargePictureStream();
  Bytes held(LegacyImageDeframer::kBufferSize);
  for (auto _ : state) {
    std::size_t fill = 0;
    for (std::size_t at = 0; at < stream.size(); at += 40960) {
      const std::size_t n = std::min<std::size_t>(40960, stream.size() - at);
      if (fill + n > held.size()) fill = 0;
      std::memcpy(held.data() + fill, stream.data() + at, n);
      fill += n;
    }
    benchmark::DoNotOptimize(held.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

// Three rounds of floor and library, interleaved.
BENCHMARK(BM_LegacyDecodeFloor)->Name("BM_LegacyDecodeFloor/round:1")->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetNextFrame)->Name("BM_GetNextFrame/round:1")->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LegacyDecodeFloor)->Name("BM_LegacyDecodeFloor/round:2")->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetNextFrame)->Name("BM_GetNextFrame/round:2")->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LegacyDecodeFloor)->Name("BM_LegacyDecodeFloor/round:3")->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetNextFrame)->Name("BM_GetNextFrame/round:3")->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageDeframer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The server listens on the camera network's address, which exists only inside a test
  // namespace; the helper refuses anywhere else.
  if (!tovik::test::AddLoopbackAddress(kServerAddress)) {
    std::cerr << "run me through tests/support/netns-run.sh\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  // Three rounds of the floor and the library's decode alone, interleaved, after the others.
  for (int round = 1; round <= 3; ++round) {
    const std::string suffix = "/decode_alone:" + std::to_string(round);
    benchmark::RegisterBenchmark(("BM_LegacyDecodeFloor" + suffix).c_str(), BM_LegacyDecodeFloor)
        ->MinTime(2.0)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_DecodeLegacyFrame" + suffix).c_str(), BM_DecodeLegacyFrame)
        ->MinTime(2.0)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
