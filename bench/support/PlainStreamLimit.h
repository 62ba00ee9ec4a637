// The raw limit the camera benchmarks compare the library with: one thread reads a camera's
// stream from its socket, cuts each picture out of it and decodes it with libjpeg-turbo into the
// same pixel format as the library, and does nothing else. It keeps one decompressor and one pixel
// buffer for every frame, reads as much as the socket holds into one large buffer and decodes each
// picture where it lies there, so the frames per second it reaches are what reading and decoding
// alone allow.
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/PortableSocket.h"

namespace tovik::bench {

// Where a picture lies in the read buffer (or a parsed message).
struct PictureSpan {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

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

// Cuts the legacy camera's pictures out of its stream: "<Image_Begin>" and one byte before each,
// "<Image_Stoop>" and one byte after. Bytes before a begin marker are dropped.
class MarkerCutter {
 public:
  // Looks at the unread bytes; returns how many are used up (0: wait for more) and sets `picture`
  // when a whole one was found.
  std::size_t operator()(const unsigned char* data, std::size_t size, PictureSpan& picture) {
    picture = {};
    if (size < kMarker) return 0;
    const unsigned char* begin = Find(data, size, "<Image_Begin>");
    if (begin == nullptr) {
      scanned_ = 0;
      return size - (kText - 1);  // a marker may straddle the end
    }
    if (begin != data) {
      scanned_ = 0;
      return static_cast<std::size_t>(begin - data);
    }
    // The stop marker is searched for only in bytes not searched before.
    const std::size_t from = std::max(kMarker, scanned_);
    if (size < from + kText) return 0;
    const unsigned char* stop = Find(data + from, size - from, "<Image_Stoop>");
    if (stop == nullptr) {
      scanned_ = size - (kText - 1);
      return 0;
    }
    scanned_ = 0;
    picture = {data + kMarker, static_cast<std::size_t>(stop - data) - kMarker};
    return std::min(size, static_cast<std::size_t>(stop - data) + kMarker);
  }

 private:
  static constexpr std::size_t kText = 13;
  static constexpr std::size_t kMarker = kText + 1;
  static const unsigned char* Find(const unsigned char* data, std::size_t size, const char* text) {
    return static_cast<const unsigned char*>(::memmem(data, size, text, kText));
  }
  std::size_t scanned_ = 0;
};

// What the limit did up to a moment; two of them give the figures of the time between.
struct LimitSnapshot {
  std::int64_t frames = 0;
  std::int64_t thread_cpu_ns = 0;  // the reading thread's own CPU time
  std::int64_t waiting_ns = 0;     // time the reading thread spent waiting in receive
};

// The reading thread. Start it on a connected socket with the cutter of the camera's framing;
// Stop it before the socket closes.
class PlainStreamLimit {
 public:
  PlainStreamLimit(J_COLOR_SPACE order, std::size_t pixel_bytes)
      : decoder_(order), pixels_(pixel_bytes), buffer_(kBufferSize) {}
  ~PlainStreamLimit() { Stop(); }
  PlainStreamLimit(const PlainStreamLimit&) = delete;
  PlainStreamLimit& operator=(const PlainStreamLimit&) = delete;

  template <typename Cut>
  void Start(common::PortableSocket& connection, Cut cut) {
    Stop();
    connection.SetReceiveTimeout(100);
    run_.store(true);
    thread_ = std::thread([this, &connection, cut]() mutable { Run(connection, cut); });
  }

  void Stop() {
    run_.store(false);
    if (thread_.joinable()) thread_.join();
  }

  LimitSnapshot Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

  // Waits up to `limit` for more than `seen` frames; the count.
  std::int64_t WaitBeyond(std::int64_t seen,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return done_.frames > seen; });
    return done_.frames;
  }

 private:
  static constexpr std::size_t kBufferSize = 4u << 20;
  static constexpr std::size_t kLeastRead = 256u << 10;

  static std::int64_t ThreadCpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }

  template <typename Cut>
  void Run(common::PortableSocket& connection, Cut& cut) {
    using Clock = std::chrono::steady_clock;
    std::size_t start = 0;  // the unread bytes are buffer_[start, held)
    std::size_t held = 0;
    Clock::duration waiting{};
    while (run_.load(std::memory_order_relaxed)) {
      if (buffer_.size() - held < kLeastRead) {
        // Room for a large read: the unread bytes move to the front (or, a picture larger than
        // the whole buffer, are dropped).
        const std::size_t unread = start > 0 ? held - start : 0;
        if (unread > 0) std::memmove(buffer_.data(), buffer_.data() + start, unread);
        start = 0;
        held = unread;
      }
      const auto wait_start = Clock::now();
      const int n = connection.Receive(buffer_.data() + held,
                                       static_cast<std::int32_t>(buffer_.size() - held), 0);
      waiting += Clock::now() - wait_start;
      if (n == 0) break;    // the camera closed the stream
      if (n < 0) continue;  // no bytes within the receive time-out
      held += static_cast<std::size_t>(n);
      for (;;) {
        PictureSpan picture;
        const std::size_t used = cut(buffer_.data() + start, held - start, picture);
        if (used == 0) break;
        start += used;
        if (picture.size > 0 && decoder_.Decode(picture.data, picture.size, pixels_)) {
          benchmark::DoNotOptimize(pixels_.data());
          {
            std::lock_guard<std::mutex> lock(mutex_);
            ++done_.frames;
            done_.thread_cpu_ns = ThreadCpuNs();
            done_.waiting_ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(waiting).count();
          }
          changed_.notify_all();
        }
      }
      if (start == held) start = held = 0;
    }
  }

  PlainJpegDecoder decoder_;
  std::vector<unsigned char> pixels_;
  std::vector<unsigned char> buffer_;
  std::atomic<bool> run_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  LimitSnapshot done_;
};

// CPU time of the whole process (every thread), in milliseconds.
inline double ProcessCpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A limit's figures, for the library's benchmark in the same run to compare with.
struct LimitFigures {
  double fps = 0;
  double cpu_ms_per_frame = 0;  // the whole process's

  // The library's frames per second and CPU per frame as ratios to the limit's. On a loaded
  // machine the frame rates follow the scheduler's share of the cores; the CPU per frame does not.
  void ReportRatios(benchmark::State& state, double library_fps,
                    double library_cpu_ms_per_frame) const {
    state.counters["to_limit"] = fps > 0 ? library_fps / fps : 0.0;
    state.counters["cpu_to_limit"] =
        cpu_ms_per_frame > 0 ? library_cpu_ms_per_frame / cpu_ms_per_frame : 0.0;
  }
};

// The timed loop of a limit benchmark: each iteration takes the next frame. Reports frames per
// second, the process's CPU per frame, the reading thread's own CPU per frame and the time it
// waited for bytes per frame (the camera not keeping up would show there, not in the decoding).
inline LimitFigures MeasureLimit(benchmark::State& state, PlainStreamLimit& limit) {
  // The first frame shows the stream has started.
  std::int64_t seen = limit.WaitBeyond(0);
  if (seen == 0) {
    state.SkipWithError("no frame decoded");
    return {};
  }
  const LimitSnapshot first = limit.Snapshot();
  seen = first.frames;
  const double cpu_start = ProcessCpuMs();
  const auto wall_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::int64_t now = limit.WaitBeyond(seen);
    if (now == seen) {
      state.SkipWithError("frames stopped");
      break;
    }
    seen = now;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double cpu_ms = ProcessCpuMs() - cpu_start;
  const LimitSnapshot last = limit.Snapshot();
  const double frames = static_cast<double>(last.frames - first.frames);
  LimitFigures figures;
  figures.fps = seconds > 0 ? frames / seconds : 0.0;
  figures.cpu_ms_per_frame = frames > 0 ? cpu_ms / frames : 0.0;
  state.counters["fps"] = figures.fps;
  state.counters["cpu_ms_per_frame"] = figures.cpu_ms_per_frame;
  state.counters["reader_cpu_ms_per_frame"] =
      frames > 0 ? static_cast<double>(last.thread_cpu_ns - first.thread_cpu_ns) / 1e6 / frames
                 : 0.0;
  state.counters["reader_wait_ms_per_frame"] =
      frames > 0 ? static_cast<double>(last.waiting_ns - first.waiting_ns) / 1e6 / frames : 0.0;
  return figures;
}

}  // namespace tovik::bench
