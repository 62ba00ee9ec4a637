// Legacy camera image stream: frames through GetNextFrame, and the library's decode alone
// (DecodeLegacyFrame on one thread, pictures from memory, no network), each against the floor of
// decoding the same pictures alone (bench/support/DecodeFloor.h); and the deframer's throughput
// against a plain copy.
// Each path runs three rounds of thirty pairs of slices (bench/support/SlicedRound.h): 0.1 s of the
// floor, then 0.2 s of the library (for GetNextFrame the simulated camera streams for the slice
// and is paused after it, and the frames still in flight are taken and counted with the CPU they
// used), so the machine's drifting speed weighs on both alike. Per round: the floor's and the
// library's CPU per frame summed over their slices (the library's: the process's less the
// simulated camera's threads), the floor's over the library's, page faults and frames per second.
// Each round first lets 20 frames pass, which decode into fresh pictures until the spare ones
// circulate.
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
#include "support/SlicedRound.h"
#include "support/TestNamespace.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kServerAddress[] = "192.168.0.10";
constexpr std::uint16_t kLibraryPort = 5001;

constexpr std::size_t kPixelBytes = std::size_t{1280} * 960 * 3;

// Takes the frames still in flight after the camera paused, until none has come for kDrainQuiet
// (at most 10 s), handing each back as the camera's front end does. They are waited for rather
// than polled with GetNextFrame: the wait for the stream's end is the benchmark's, not a host's.
// The frames taken.
std::int64_t DrainFrames(cv::Mat& frame) {
  static const std::atomic<bool> go_on{true};
  const auto quiet_ms = static_cast<int>(tovik::bench::kDrainQuiet.count());
  std::int64_t frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && WaitForNextFrame(frame, quiet_ms, go_on)) {
    RecycleFrame(std::move(frame));
    ++frames;
  }
  return frames;
}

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
  camera.PauseStreaming(true);
  DrainFrames(frame);
  tovik::bench::FloorSlices floor(tovik::bench::LegacyRawPictures(), JCS_RGB, kPixelBytes);
  tovik::bench::RunSlicedRound(state, floor, [&](double seconds, tovik::bench::SliceTally& tally) {
    tovik::bench::LibraryUsage usage(simulators);
    usage.Start();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    camera.PauseStreaming(false);
    std::int64_t frames = 0;
    auto last_frame = start;
    while (std::chrono::steady_clock::now() < end) {
      if (GetNextFrame(frame)) {
        // Used: handed back, as the camera's front end does.
        RecycleFrame(std::move(frame));
        ++frames;
        last_frame = std::chrono::steady_clock::now();
      }
    }
    camera.PauseStreaming(true);
    const std::int64_t drained = DrainFrames(frame);
    // The drain ended a quiet time after its last frame.
    if (drained > 0) last_frame = std::chrono::steady_clock::now() - tovik::bench::kDrainQuiet;
    usage.AddTo(tally, frames + drained);
    if (frames + drained == 0) {
      state.SkipWithError("frames stopped");
      return false;
    }
    tally.seconds += std::chrono::duration<double>(last_frame - start).count();
    return true;
  });
  camera.Stop();
  SeekcamShowStop();
}

// The library's decode alone on this thread: the same pictures from memory through
// DecodeLegacyFrame, taken and handed back as a host does, no network and no other thread.
void BM_DecodeLegacyFrame(benchmark::State& state) {
  const auto& pictures = tovik::bench::LegacyRawPictures();
  cv::Mat frame;
  std::size_t next = 0;
  const auto decode = [&]() {
    const auto& picture = pictures[next];
    next = (next + 1) % pictures.size();
    if (!DecodeLegacyFrame(picture.data(), picture.size()) || !GetNextFrame(frame)) return false;
    RecycleFrame(std::move(frame));
    return true;
  };
  for (int i = 0; i < tovik::bench::kWarmUpFrames; ++i) {
    if (!decode()) {
      state.SkipWithError("the picture does not decode");
      return;
    }
  }
  tovik::bench::FloorSlices floor(pictures, JCS_RGB, kPixelBytes);
  tovik::bench::RunSlicedRound(state, floor, [&](double seconds, tovik::bench::SliceTally& tally) {
    if (tovik::bench::RunOnThisThread(seconds, tally, decode)) return true;
    state.SkipWithError("the picture does not decode");
    return false;
  });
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
  // Three rounds of each path, the paths' rounds interleaved, after the others.
  for (int round = 1; round <= tovik::bench::kRounds; ++round) {
    tovik::bench::RegisterRound("BM_GetNextFrame", BM_GetNextFrame, round);
    tovik::bench::RegisterRound("BM_DecodeLegacyFrame", BM_DecodeLegacyFrame, round);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
