// Legacy camera image stream: frames per second through GetNextFrame against a plain
// read-cut-decode loop over the same stream, and the deframer's throughput against a plain copy.
// Run it inside a test namespace: tests/support/netns-run.sh
// build/bench/bench_LegacyImageStreamBench
#include <benchmark/benchmark.h>

#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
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
#include "support/TestNamespace.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kServerAddress[] = "192.168.0.10";
constexpr std::uint16_t kLibraryPort = 5001;
constexpr std::uint16_t kPlainPort = 5011;

// Eight numbered pictures of about 100 KB, framed for the stream.
const std::vector<Bytes>& FramedPictures() {
  static const std::vector<Bytes> pictures = [] {
    std::vector<Bytes> all;
    for (int i = 0; i < 8; ++i) {
      tovik::tools::SyntheticFrameSettings settings;
      settings.spots = tovik::tools::DefaultSpots();
      settings.noise_amplitude = 6;
      settings.noise_seed = static_cast<std::uint32_t>(i + 1);
      settings.frame_number = i;
      all.push_back(tovik::tools::FrameLegacyPicture(tovik::tools::MakeSyntheticJpeg(settings)));
    }
    return all;
  }();
  return pictures;
}

tovik::tools::LegacyCameraSimOptions CameraOptions() {
  tovik::tools::LegacyCameraSimOptions options;
  options.join_discovery = false;
  options.own_address = "127.0.0.2";
  return options;
}

void BM_GetNextFrame(benchmark::State& state) {
  if (!SeekcamShowStart(kLibraryPort)) {
    state.SkipWithError("the image server cannot listen");
    return;
  }
  tovik::tools::LegacyCameraSim camera(CameraOptions());
  if (!camera.Start() || !camera.ConnectImageStream(kServerAddress, kLibraryPort)) {
    state.SkipWithError("the camera cannot connect");
    SeekcamShowStop();
    return;
  }
  camera.StartStreaming(FramedPictures(), 0.0);
  cv::Mat frame;
  std::int64_t frames = 0;
  for (auto _ : state) {
    while (!GetNextFrame(frame)) {
    }
    ++frames;
  }
  camera.Stop();
  SeekcamShowStop();
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// The limit: one thread reads the stream, cuts it at the markers and decodes each picture with
// libjpeg-turbo into a reused buffer, nothing else.
struct PlainError {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void PlainErrorExit(j_common_ptr common) {
  std::longjmp(reinterpret_cast<PlainError*>(common->err)->jump, 1);
}

bool DecodePlain(const unsigned char* data, std::size_t size, unsigned char* out,
                 std::size_t capacity) {
  jpeg_decompress_struct cinfo;
  PlainError error;
  cinfo.err = jpeg_std_error(&error.base);
  error.base.error_exit = PlainErrorExit;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  const std::size_t row = static_cast<std::size_t>(cinfo.output_width) * cinfo.output_components;
  if (row * cinfo.output_height > capacity) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW pointer = out + row * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

void PlainLoop(tovik::common::PortableSocket& listener, const std::atomic<bool>& run,
               std::atomic<std::int64_t>& decoded) {
  tovik::common::PortableSocket connection;
  while (run.load() && !listener.Accept(connection, 100)) {
  }
  connection.SetReceiveTimeout(100);
  std::vector<unsigned char> held;
  held.reserve(1 << 22);
  std::vector<unsigned char> buffer(40960);
  std::vector<unsigned char> pixels(1280 * 960 * 3);
  const unsigned char* begin = reinterpret_cast<const unsigned char*>("<Image_Begin>");
  const unsigned char* stop = reinterpret_cast<const unsigned char*>("<Image_Stoop>");
  std::size_t scanned = 0;
  while (run.load()) {
    const int n = connection.Receive(buffer.data(), 40960, 0);
    if (n <= 0) continue;
    held.insert(held.end(), buffer.begin(), buffer.begin() + n);
    for (;;) {
      const auto b = std::search(held.begin(), held.end(), begin, begin + 13);
      if (b == held.end()) break;
      const auto from = std::max(b + 14, held.begin() + static_cast<long>(scanned));
      const auto e = std::search(from, held.end(), stop, stop + 13);
      if (e == held.end()) {
        scanned = held.size() > 13 ? held.size() - 13 : 0;
        break;
      }
      if (DecodePlain(&*(b + 14), static_cast<std::size_t>(e - (b + 14)), pixels.data(),
                      pixels.size())) {
        decoded.fetch_add(1);
      }
      held.erase(held.begin(), std::min(held.end(), e + 14));
      scanned = 0;
    }
  }
}

void BM_PlainReadCutDecode(benchmark::State& state) {
  tovik::common::PortableSocket listener;
  std::uint32_t address = 0;
  tovik::common::ParseIpv4(kServerAddress, &address);
  if (!listener.OpenListening({address, kPlainPort}, 1)) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::atomic<bool> run{true};
  std::atomic<std::int64_t> decoded{0};
  std::thread reader(PlainLoop, std::ref(listener), std::cref(run), std::ref(decoded));
  tovik::tools::LegacyCameraSim camera(CameraOptions());
  if (!camera.Start() || !camera.ConnectImageStream(kServerAddress, kPlainPort)) {
    state.SkipWithError("the camera cannot connect");
    run.store(false);
    reader.join();
    return;
  }
  camera.StartStreaming(FramedPictures(), 0.0);
  std::int64_t taken = 0;
  for (auto _ : state) {
    // A short sleep, not a spin: a spinning waiter would take the reader's core on a busy machine
    // and make the limit look lower than it is.
    while (decoded.load() <= taken) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ++taken;
  }
  taken = decoded.load();
  camera.Stop();
  run.store(false);
  listener.Close();
  reader.join();
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kIsRate);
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

BENCHMARK(BM_GetNextFrame)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadCutDecode)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);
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
