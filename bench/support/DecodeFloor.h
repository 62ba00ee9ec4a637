// The floor the camera benchmarks compare the library with: one libjpeg decompressor decoding the
// camera's own pictures from memory into one reused pixel buffer, nothing else, run in slices; and
// the CPU and page-fault accounting of the library's side (the process less the simulators'
// threads).
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/types.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>

#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "ThreadClocks.h"

namespace tovik::bench {

// One libjpeg decompressor for every picture, with the library's decoding settings (libjpeg's
// defaults) and output: three channels, blue first (JCS_EXT_BGR) for the firmware camera, red
// first (JCS_RGB) for the legacy camera.
class PlainJpegDecoder {
 public:
  explicit PlainJpegDecoder(J_COLOR_SPACE order) : order_(order) {
    std::memset(&cinfo_, 0, sizeof cinfo_);
    cinfo_.err = jpeg_std_error(&error_.base);
    error_.base.error_exit = &ErrorExit;
    error_.base.output_message = &Quiet;
    jpeg_create_decompress(&cinfo_);
  }
  ~PlainJpegDecoder() { jpeg_destroy_decompress(&cinfo_); }
  PlainJpegDecoder(const PlainJpegDecoder&) = delete;
  PlainJpegDecoder& operator=(const PlainJpegDecoder&) = delete;

  // Decodes into `pixels` (rows one after the other); false when the picture does not decode or
  // does not fit. Nothing between setjmp and libjpeg's longjmp owns a resource.
  bool Decode(const unsigned char* data, std::size_t size, std::vector<unsigned char>& pixels) {
    if (setjmp(error_.jump) != 0) {
      jpeg_abort_decompress(&cinfo_);
      return false;
    }
    jpeg_mem_src(&cinfo_, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo_, TRUE);
    cinfo_.out_color_space = order_;
    jpeg_calc_output_dimensions(&cinfo_);
    const std::size_t stride = static_cast<std::size_t>(cinfo_.output_width) * 3;
    const std::size_t height = cinfo_.output_height;
    if (cinfo_.output_components != 3 || stride * height > pixels.size()) {
      jpeg_abort_decompress(&cinfo_);
      return false;
    }
    if (rows_.size() < height) rows_.resize(height);
    for (std::size_t row = 0; row < height; ++row) rows_[row] = pixels.data() + row * stride;
    jpeg_start_decompress(&cinfo_);
    // As many rows per call as libjpeg gives.
    while (cinfo_.output_scanline < cinfo_.output_height) {
      if (jpeg_read_scanlines(&cinfo_, rows_.data() + cinfo_.output_scanline,
                              cinfo_.output_height - cinfo_.output_scanline) == 0)
        break;
    }
    jpeg_finish_decompress(&cinfo_);
    return true;
  }

 private:
  struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
  };
  static void ErrorExit(j_common_ptr common) {
    std::longjmp(reinterpret_cast<ErrorManager*>(common->err)->jump, 1);
  }
  static void Quiet(j_common_ptr) {}

  J_COLOR_SPACE order_;
  jpeg_decompress_struct cinfo_;
  ErrorManager error_;
  std::vector<JSAMPROW> rows_;
};

// Frames a library benchmark lets pass before it measures: the first ones of a run decode into
// fresh pictures (page faults) until the spare ones circulate.
constexpr int kWarmUpFrames = 20;

// Minor page faults of the whole process so far.
inline std::int64_t MinorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The simulators' threads: those that appeared between two ThreadIds() calls around their start.
struct SimulatorThreads {
  std::set<pid_t> ids;
  void Between(const std::set<pid_t>& before, const std::set<pid_t>& after) {
    for (pid_t id : after) {
      if (before.count(id) == 0) ids.insert(id);
    }
  }
  std::int64_t CpuNs() const {
    std::int64_t sum = 0;
    for (pid_t id : ids) sum += ThreadCpuNs(id);
    return sum;
  }
};

// What one side of a comparison did over its slices of a round.
struct SliceTally {
  std::int64_t cpu_ns = 0;
  std::int64_t frames = 0;
  std::int64_t faults = 0;
  // Wall time from the start of each slice to its last frame.
  double seconds = 0.0;

  double CpuMsPerFrame() const {
    return frames > 0 ? static_cast<double>(cpu_ns) / 1e6 / static_cast<double>(frames) : 0.0;
  }
  double FaultsPerFrame() const {
    return frames > 0 ? static_cast<double>(faults) / static_cast<double>(frames) : 0.0;
  }
};

// What the library's side of the process used between Start and AddTo: CPU (the process's less
// the simulators' threads) and minor page faults (the whole process's).
class LibraryUsage {
 public:
  explicit LibraryUsage(const SimulatorThreads& simulators) : simulators_(simulators) {}
  void Start() {
    process_ns_ = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
    simulator_ns_ = simulators_.CpuNs();
    faults_ = MinorFaults();
  }
  // Adds the CPU and faults since Start, and `frames`, to `tally`.
  void AddTo(SliceTally& tally, std::int64_t frames) const {
    tally.cpu_ns +=
        (ClockNs(CLOCK_PROCESS_CPUTIME_ID) - process_ns_) - (simulators_.CpuNs() - simulator_ns_);
    tally.faults += MinorFaults() - faults_;
    tally.frames += frames;
  }

 private:
  const SimulatorThreads& simulators_;
  std::int64_t process_ns_ = 0;
  std::int64_t simulator_ns_ = 0;
  std::int64_t faults_ = 0;
};

// Calls `step` (one frame; false: it failed) on this thread for `seconds` of wall time and adds
// this thread's CPU, the process's faults, the frames and the time to `tally`. False when a step
// failed.
template <typename Step>
bool RunOnThisThread(double seconds, SliceTally& tally, Step&& step) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  const std::int64_t cpu_start = ClockNs(CLOCK_THREAD_CPUTIME_ID);
  const std::int64_t faults_start = MinorFaults();
  std::int64_t frames = 0;
  auto now = start;
  while (now < end) {
    if (!step()) return false;
    ++frames;
    now = std::chrono::steady_clock::now();
  }
  tally.cpu_ns += ClockNs(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
  tally.faults += MinorFaults() - faults_start;
  tally.frames += frames;
  tally.seconds += std::chrono::duration<double>(now - start).count();
  return true;
}

// The floor's side of a round: one decoder and one buffer of `pixel_bytes` for all its slices,
// decoding `pictures` in turn on the calling thread.
class FloorSlices {
 public:
  FloorSlices(const std::vector<std::vector<std::uint8_t>>& pictures, J_COLOR_SPACE order,
              std::size_t pixel_bytes)
      : pictures_(pictures), decoder_(order), pixels_(pixel_bytes) {
    // One decode first, so the buffer's pages and libjpeg's pools are in place.
    ready_ =
        !pictures_.empty() && decoder_.Decode(pictures_[0].data(), pictures_[0].size(), pixels_);
  }
  // False when the first picture did not decode.
  bool Ready() const { return ready_; }

  // Decodes for `seconds` (RunOnThisThread); false when a picture does not decode.
  bool Run(double seconds, SliceTally& tally) {
    return RunOnThisThread(seconds, tally, [this] {
      const auto& picture = pictures_[next_];
      next_ = (next_ + 1) % pictures_.size();
      if (!decoder_.Decode(picture.data(), picture.size(), pixels_)) return false;
      benchmark::DoNotOptimize(pixels_.data());
      return true;
    });
  }

 private:
  const std::vector<std::vector<std::uint8_t>>& pictures_;
  PlainJpegDecoder decoder_;
  std::vector<unsigned char> pixels_;
  std::size_t next_ = 0;
  bool ready_ = false;
};

}  // namespace tovik::bench
