// Legacy camera image stream: frames per second through GetNextFrame against the plain
// read-cut-decode loop of bench/support/PlainStreamLimit.h over the same stream (the limit, run
// first; the library's ratio to it is given), and the deframer's throughput against a plain copy.
// Run it inside a test namespace: tests/support/netns-run.sh
// build/bench/bench_LegacyImageStreamBench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "camera/legacy/LegacyDeframers.h"
#include "camera/legacy/SeekcamShow.h"
#include "camera_frames/SyntheticFrames.h"
#include "core/PortableSocket.h"
#include "legacy_camera_sim/LegacyCameraSim.h"
#include "support/LegacyPictureStream.h"
#include "support/PlainStreamLimit.h"
#include "support/TestNamespace.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kServerAddress[] = "192.168.0.10";
constexpr std::uint16_t kLibraryPort = 5001;
constexpr std::uint16_t kPlainPort = 5011;

// The limit's figures in this run, for the library's benchmark to compare with.
tovik::bench::LimitFigures g_plain;

void BM_GetNextFrame(benchmark::State& state) {
  if (!SeekcamShowStart(kLibraryPort)) {
    state.SkipWithError("the image server cannot listen");
    return;
  }
  tovik::tools::LegacyCameraSim camera(tovik::bench::LegacyCameraOptions());
  if (!camera.Start() || !camera.ConnectImageStream(kServerAddress, kLibraryPort)) {
    state.SkipWithError("the camera cannot connect");
    SeekcamShowStop();
    return;
  }
  camera.StartStreaming(tovik::bench::LegacyPictures(), 0.0);
  cv::Mat frame;
  std::int64_t frames = 0;
  const double cpu_start = tovik::bench::ProcessCpuMs();
  const auto wall_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    while (!GetNextFrame(frame)) {
    }
    ++frames;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double cpu_ms = tovik::bench::ProcessCpuMs() - cpu_start;
  camera.Stop();
  SeekcamShowStop();
  const double fps = seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
  const double cpu_ms_per_frame = frames > 0 ? cpu_ms / static_cast<double>(frames) : 0.0;
  state.counters["fps"] = fps;
  state.counters["cpu_ms_per_frame"] = cpu_ms_per_frame;
  g_plain.ReportRatios(state, fps, cpu_ms_per_frame);
}

// The limit: one thread reads the same stream, cuts it at the markers and decodes each picture.
void BM_PlainReadCutDecode(benchmark::State& state) {
  g_plain = tovik::bench::MeasureLegacyPlainLimit(state, kServerAddress, kPlainPort);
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

BENCHMARK(BM_PlainReadCutDecode)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetNextFrame)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);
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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
