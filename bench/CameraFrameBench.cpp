// Camera frames of 1280 x 960 reaching a host: the firmware camera through LaserTrackerDevice
// and the legacy camera through CameraFrameProcessor, each against the floor of decoding its
// pictures alone.
//
// The simulated tracker of model 80 with its simulated camera runs in this process and streams
// one JPEG picture (about 100 KB, encoded once; its size is reported) in VideoData frames, as fast
// as the reader takes them or at a set rate; the simulated legacy camera streams eight numbered
// 1280 x 960 pictures of about 100 KB, framed by its markers. Three rounds per camera, each round
// thirty pairs of slices (bench/support/SlicedRound.h): 0.1 s of the floor, then 0.2 s of the
// library, whose camera streams for the slice and is paused after it; the frames still in flight
// are waited for and counted with the CPU they used. The floor and the library are each summed
// over their slices, so the machine's drifting speed weighs on both alike:
//   the floor             (bench/support/DecodeFloor.h) one libjpeg-turbo decompressor decodes
//                         the camera's own pictures from memory into one reused buffer, in the
//                         library's channel order (blue first for the firmware camera, red first
//                         for the legacy one): that thread's CPU per frame;
//   BM_DeviceFrames       frames reaching an observer registered on the device as ImageWithSmr
//                         (link, decoder, frame ring, video thread, publisher): the library's CPU
//                         per frame (the process's less the simulators' threads), the floor's over
//                         it (floor_to_library), minor page faults and frames per second;
//   BM_LegacyProcessorFrames  the same for an observer of a CameraFrameProcessor connected to the
//                         legacy camera (image server, decoder, frame queue, video thread,
//                         publisher).
// Each round first lets 20 frames pass, which decode into fresh pictures until the spare ones
// circulate. The legacy rounds run last, after the device is disconnected: its threads and the
// tracker simulator's would otherwise count as the legacy camera's library.
// After the device's rounds, once:
//   BM_DeviceLatency      the camera paced at 20 frames/s: the time from the camera's write of a
//                         frame's last byte to the observer's Update (median, 99th percentile);
//   BM_DeviceStalledObserver  an observer that does not return for 5 s: the process's resident
//                         memory while the frame ring fills, against the ring's bound (60 frames).
// On a machine shared with other work the frame rates follow how the scheduler shares the cores;
// the CPU per frame does not.
//
// Opens TCP ports on 127.0.0.1 and a discovery port: run it through tests/support/netns-run.sh.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ImageWithSmr.h"
#include "LaserTrackerCameraCommunication.pb.h"
#include "LaserTrackerDevice.h"
#include "Observer.h"
#include "camera/CameraFrameProcessor.h"
#include "camera_frames/SyntheticFrames.h"
#include "core/FrameCodec.h"
#include "core/PortableSocket.h"
#include "legacy_camera_sim/LegacyCameraSim.h"
#include "tracker_sim/TrackerWithCamera.h"
#include "support/DecodeFloor.h"
#include "support/LegacyPictureStream.h"
#include "support/SlicedRound.h"

namespace {

namespace tcc = TrackerCameraCommunication;
namespace lt = tovik::lt;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 960;
constexpr double kRingBoundMb = 60.0 * kWidth * kHeight * 3 / 1e6;

tovik::sim::CameraSimulatorOptions CameraOptions() {
  tovik::sim::CameraSimulatorOptions options;
  options.frame_rate_hz = 0.0;
  options.frame_width = kWidth;
  options.frame_height = kHeight;
  // Per-pixel noise gives the picture the size of a real one (about 100 KB).
  options.noise_amplitude = 12;
  return options;
}

const std::vector<tovik::sim::ScriptedSmr> kReflectors = {{-500.0f, 3000.0f, 100.0f, 0.3f, 0.5f},
                                                          {0.0f, 3000.0f, 300.0f, 0.5f, 0.4f},
                                                          {500.0f, 3000.0f, 100.0f, 0.7f, 0.5f}};

double ResidentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

// --- the library's slices ---

constexpr std::size_t kPixelBytes = static_cast<std::size_t>(kWidth) * kHeight * 3;

// Waits until `observer` has had no frame for kDrainQuiet (at most 10 s): the frames in flight
// when its stream paused. The frame count then.
template <typename Observer>
std::int64_t Drain(Observer& observer) {
  std::int64_t seen = observer.Frames();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    const std::int64_t now = observer.WaitBeyond(seen, tovik::bench::kDrainQuiet);
    if (now == seen) break;
    seen = now;
  }
  return seen;
}

// One library slice: resumes the stream by `stream(true)`, sleeps `seconds`, pauses it, waits
// for the frames in flight and adds the library's usage to `tally`.
template <typename Observer, typename Stream>
bool LibrarySlice(benchmark::State& state, Observer& observer,
                  const tovik::bench::SimulatorThreads& simulators, Stream&& stream, double seconds,
                  tovik::bench::SliceTally& tally) {
  const std::int64_t before = observer.Frames();
  tovik::bench::LibraryUsage usage(simulators);
  usage.Start();
  const auto start = Clock::now();
  stream(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stream(false);
  const std::int64_t after = Drain(observer);
  usage.AddTo(tally, after - before);
  if (after == before) {
    state.SkipWithError("frames stopped");
    return false;
  }
  tally.seconds += std::chrono::duration<double>(observer.LastFrameAt() - start).count();
  return true;
}

// Lets kWarmUpFrames frames pass, then pauses the stream and lets the rest drain.
template <typename Observer, typename Stream>
bool WarmUp(Observer& observer, Stream&& stream) {
  std::int64_t seen = observer.Frames();
  const std::int64_t target = seen + tovik::bench::kWarmUpFrames;
  stream(true);
  while (seen < target) {
    const std::int64_t now = observer.WaitBeyond(seen, std::chrono::seconds(10));
    if (now == seen) break;
    seen = now;
  }
  stream(false);
  Drain(observer);
  return seen >= target;
}

// --- the device ---

// Frames an observer saw, the wrong ones among them and when the last came. The measuring thread
// sleeps until a frame comes: polling it every 200 us took about a tenth of a core, from the
// threads measured.
class FrameTally {
 public:
  void Count(Clock::time_point now, bool wrong) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++frames_;
      last_frame_at_ = now;
      if (wrong) ++wrong_;
    }
    changed_.notify_all();
  }
  // Waits until more than `seen` frames have come; the count, or `seen` after `timeout`.
  std::int64_t WaitBeyond(std::int64_t seen, Clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return frames_ > seen; });
    return frames_;
  }
  std::int64_t Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  Clock::time_point LastFrameAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_frame_at_;
  }
  std::int64_t Wrong() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wrong_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t frames_ = 0;
  std::int64_t wrong_ = 0;
  Clock::time_point last_frame_at_{};
};

// Counts frames, notes each frame's latency from the camera's write, and stalls on request.
class BenchObserver : public tovik::common::Observer<lt::ImageWithSmr> {
 public:
  explicit BenchObserver(tovik::sim::CameraSimulator& camera) : camera_(camera) {}

  void Update(const lt::ImageWithSmr& frame) override {
    const auto now = Clock::now();
    if (measure_latency_.load()) {
      // Paced far apart, the last frame written is this one.
      const auto written = camera_.LastFrameWritten();
      if (written != last_written_) {
        last_written_ = written;
        std::lock_guard<std::mutex> lock(mutex_);
        latencies_us_.push_back(std::chrono::duration<double, std::micro>(now - written).count());
      }
    }
    tally_.Count(
        now, frame.image.cols != kWidth || frame.image.rows != kHeight || frame.smr.x.size() != 3);
    if (stall_.load()) {
      std::unique_lock<std::mutex> lock(mutex_);
      stalled_.store(true);
      release_.wait_for(lock, std::chrono::seconds(10), [&] { return !stall_.load(); });
      stalled_.store(false);
    }
  }

  std::int64_t WaitBeyond(std::int64_t seen, Clock::duration timeout) {
    return tally_.WaitBeyond(seen, timeout);
  }
  Clock::time_point LastFrameAt() { return tally_.LastFrameAt(); }
  std::int64_t Frames() { return tally_.Frames(); }
  std::int64_t Wrong() { return tally_.Wrong(); }
  void MeasureLatency(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on) latencies_us_.clear();
    measure_latency_.store(on);
  }
  std::vector<double> Latencies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latencies_us_;
  }
  void Stall() { stall_.store(true); }
  bool IsStalled() const { return stalled_.load(); }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stall_.store(false);
    }
    release_.notify_all();
  }

 private:
  tovik::sim::CameraSimulator& camera_;
  FrameTally tally_;
  std::mutex mutex_;
  std::condition_variable release_;
  std::vector<double> latencies_us_;
  Clock::time_point last_written_{};
  std::atomic<bool> measure_latency_{false};
  std::atomic<bool> stall_{false};
  std::atomic<bool> stalled_{false};
};

// The model-80 tracker with its camera and a device connected to it, shared by the device's
// benchmarks.
struct DeviceRig {
  std::unique_ptr<tovik::sim::TrackerWithCamera> pair;
  std::unique_ptr<lt::LaserTrackerDevice> device;
  std::unique_ptr<BenchObserver> observer;
  bool ready = false;

  static void OnTask(const lt::TaskResult& result, void* self) {
    auto* rig = static_cast<DeviceRig*>(self);
    if (result.task_mode != lt::TaskMode::Connect) return;
    {
      std::lock_guard<std::mutex> lock(rig->mutex);
      rig->connect_done = true;
      rig->connect_result = result.error_type;
    }
    rig->connected.notify_all();
  }

  bool Start() {
    tovik::sim::TrackerSimulatorOptions tracker_options;
    tracker_options.stream_rate_hz = 100.0;
    pair = std::make_unique<tovik::sim::TrackerWithCamera>(tracker_options, CameraOptions());
    tovik::sim::TrackerState state;
    state.model_number = 80;
    pair->Tracker().SetState(state);
    pair->Camera().SetScript(kReflectors);
    const auto before = tovik::bench::ThreadIds();
    const bool started = pair->Start();
    simulators.Between(before, tovik::bench::ThreadIds());
    if (!started) return false;
    device = std::make_unique<lt::LaserTrackerDevice>();
    if (device->Connect(&DeviceRig::OnTask, this, "127.0.0.1") != lt::ErrorType::Success) {
      return false;
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (!connected.wait_for(lock, std::chrono::seconds(60), [&] { return connect_done; }) ||
          connect_result != lt::ErrorType::Success) {
        return false;
      }
    }
    observer = std::make_unique<BenchObserver>(pair->Camera());
    device->RegisterCameraFrameProcessorObserver(observer.get());
    ready = true;
    return true;
  }

  // The camera streams only while a device benchmark runs: frames decoded in the background would
  // take the cores the other benchmarks measure.
  void Stream(bool on) {
    if (pair) pair->Camera().PauseVideo(!on);
  }

  void Stop() {
    if (observer) {
      observer->Release();
      device->RemoveCameraFrameProcessorObserver(observer.get());
    }
    if (device) device->Disconnect();
    device.reset();
    observer.reset();
    if (pair) pair->Stop();
    pair.reset();
  }

  tovik::bench::SimulatorThreads simulators;
  std::mutex mutex;
  std::condition_variable connected;
  bool connect_done = false;
  lt::ErrorType connect_result = lt::ErrorType::Success;
};

// Pauses the rig's camera when a device benchmark ends.
struct StreamGuard {
  DeviceRig& rig;
  ~StreamGuard() { rig.Stream(false); }
};

// Built by the first device benchmark, stopped by main.
std::unique_ptr<DeviceRig> g_rig;

DeviceRig& Rig() {
  if (!g_rig) {
    g_rig = std::make_unique<DeviceRig>();
    g_rig->Start();
    g_rig->Stream(false);
  }
  return *g_rig;
}

void BM_DeviceFrames(benchmark::State& state) {
  DeviceRig& rig = Rig();
  if (!rig.ready) {
    state.SkipWithError("the device did not connect to the simulated tracker");
    return;
  }
  const StreamGuard paused_after{rig};
  const auto stream = [&rig](bool on) { rig.Stream(on); };
  rig.pair->Camera().SetFrameRate(0.0);
  BenchObserver& observer = *rig.observer;
  if (!WarmUp(observer, stream)) {
    state.SkipWithError("frames stopped");
    return;
  }
  const std::vector<std::vector<std::uint8_t>> picture = {rig.pair->Camera().CurrentPicture()};
  tovik::bench::FloorSlices floor(picture, JCS_EXT_BGR, kPixelBytes);
  const std::int64_t first = observer.Frames();
  const std::int64_t wrong_before = observer.Wrong();
  const std::uint64_t sent_before = rig.pair->Camera().FramesSent();
  tovik::bench::RunSlicedRound(state, floor, [&](double seconds, tovik::bench::SliceTally& tally) {
    return LibrarySlice(state, observer, rig.simulators, stream, seconds, tally);
  });
  state.counters["picture_KB"] = static_cast<double>(picture[0].size()) / 1000.0;
  state.counters["wrong_frames"] = static_cast<double>(observer.Wrong() - wrong_before);
  // Every frame the camera wrote reaches the observer once.
  state.counters["frames_sent"] =
      static_cast<double>(rig.pair->Camera().FramesSent() - sent_before);
  state.counters["frames_seen"] = static_cast<double>(observer.Frames() - first);
}

void BM_DeviceLatency(benchmark::State& state) {
  DeviceRig& rig = Rig();
  if (!rig.ready) {
    state.SkipWithError("the device did not connect to the simulated tracker");
    return;
  }
  rig.Stream(true);
  const StreamGuard streaming{rig};
  rig.pair->Camera().SetFrameRate(20.0);
  BenchObserver& observer = *rig.observer;
  // Frames of the flat-out stream still in the ring go first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  observer.MeasureLatency(true);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
  observer.MeasureLatency(false);
  const auto latencies = observer.Latencies();
  state.counters["frames"] = static_cast<double>(latencies.size());
  state.counters["latency_median_ms"] = Percentile(latencies, 0.5) / 1000.0;
  state.counters["latency_p99_ms"] = Percentile(latencies, 0.99) / 1000.0;
  rig.pair->Camera().SetFrameRate(0.0);
}

void BM_DeviceStalledObserver(benchmark::State& state) {
  DeviceRig& rig = Rig();
  if (!rig.ready) {
    state.SkipWithError("the device did not connect to the simulated tracker");
    return;
  }
  rig.Stream(true);
  const StreamGuard streaming{rig};
  rig.pair->Camera().SetFrameRate(0.0);
  BenchObserver& observer = *rig.observer;
  double before = 0.0;
  double peak = 0.0;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    before = ResidentMb();
    peak = before;
    observer.Stall();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!observer.IsStalled() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::uint64_t sent_before = rig.pair->Camera().FramesSent();
    while (Clock::now() < deadline) {
      peak = std::max(peak, ResidentMb());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    peak = std::max(peak, ResidentMb());
    sent = rig.pair->Camera().FramesSent() - sent_before;
    observer.Release();
  }
  state.counters["rss_before_MB"] = before;
  state.counters["rss_peak_MB"] = peak;
  state.counters["rss_growth_MB"] = peak - before;
  state.counters["ring_bound_MB"] = kRingBoundMb;
  state.counters["frames_sent_while_stalled"] = static_cast<double>(sent);
}

// --- the legacy camera ---

constexpr std::uint16_t kLegacyImagePort = 5001;

// Counts the frames a CameraFrameProcessor publishes.
class CountingObserver : public tovik::common::Observer<lt::ImageWithSmr> {
 public:
  void Update(const lt::ImageWithSmr& frame) override {
    tally_.Count(Clock::now(), frame.image.cols != kWidth || frame.image.rows != kHeight);
  }
  std::int64_t WaitBeyond(std::int64_t seen, Clock::duration timeout) {
    return tally_.WaitBeyond(seen, timeout);
  }
  std::int64_t Frames() { return tally_.Frames(); }
  Clock::time_point LastFrameAt() { return tally_.LastFrameAt(); }
  std::int64_t Wrong() { return tally_.Wrong(); }

 private:
  FrameTally tally_;
};

void BM_LegacyProcessorFrames(benchmark::State& state) {
  // The device's threads and its simulators' (the tracker streams samples) would count as this
  // library's: the device's benchmarks are done by now.
  if (g_rig) g_rig->Stop();
  g_rig.reset();
  // The image server listens on loopback (the camera network's address otherwise); the command
  // channel finds no camera and keeps the caller's address, which does not matter for the video.
  {
    std::ofstream setting("server_setting.txt");
    setting << "-i 127.0.0.1\n";
  }
  lt::CameraFrameProcessor::LegacyTiming quick;
  quick.after_monitor = std::chrono::milliseconds(10);
  quick.after_callback = std::chrono::milliseconds(10);
  quick.after_version_query = std::chrono::milliseconds(10);
  lt::CameraFrameProcessor::SetLegacyTiming(quick);
  lt::CameraFrameProcessor processor(nullptr, nullptr, nullptr);
  std::string version;
  if (processor.ConnectAndInitializeCamera("127.0.0.7", version, true, 4711) !=
      lt::ErrorType::Success) {
    state.SkipWithError("the legacy camera did not connect");
    processor.DisconnectCamera();
    return;
  }
  CountingObserver observer;
  processor.Subscribe(&observer);
  const auto before = tovik::bench::ThreadIds();
  tovik::tools::LegacyCameraSim camera(tovik::bench::LegacyCameraOptions());
  if (!camera.Start() || !camera.ConnectImageStream("127.0.0.1", kLegacyImagePort)) {
    state.SkipWithError("the camera cannot connect");
    processor.Unsubscribe(&observer);
    processor.DisconnectCamera();
    return;
  }
  camera.StartStreaming(tovik::bench::LegacyPictures(), 0.0);
  tovik::bench::SimulatorThreads simulators;
  simulators.Between(before, tovik::bench::ThreadIds());
  const auto stream = [&camera](bool on) { camera.PauseStreaming(!on); };
  tovik::bench::FloorSlices floor(tovik::bench::LegacyRawPictures(), JCS_RGB, kPixelBytes);
  if (WarmUp(observer, stream)) {
    tovik::bench::RunSlicedRound(
        state, floor, [&](double seconds, tovik::bench::SliceTally& tally) {
          return LibrarySlice(state, observer, simulators, stream, seconds, tally);
        });
  } else {
    state.SkipWithError("frames stopped");
  }
  camera.Stop();
  processor.Unsubscribe(&observer);
  processor.DisconnectCamera();
  state.counters["wrong_frames"] = static_cast<double>(observer.Wrong());
  std::remove("server_setting.txt");
}

// The device's rounds, latency and stalled observer first; then, with the device gone, the legacy
// camera's rounds.
void RegisterRounds() {
  for (int round = 1; round <= tovik::bench::kRounds; ++round) {
    tovik::bench::RegisterRound("BM_DeviceFrames", BM_DeviceFrames, round);
  }
  benchmark::RegisterBenchmark("BM_DeviceLatency", BM_DeviceLatency)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_DeviceStalledObserver", BM_DeviceStalledObserver)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  for (int round = 1; round <= tovik::bench::kRounds; ++round) {
    tovik::bench::RegisterRound("BM_LegacyProcessorFrames", BM_LegacyProcessorFrames, round);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The device writes its log file into the current directory: a scratch folder, removed at the
  // end.
  std::string scratch =
      (std::filesystem::temp_directory_path() / "camera-frame-bench-XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr || chdir(scratch.c_str()) != 0) {
    std::cerr << "cannot make a scratch folder\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RegisterRounds();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_rig) g_rig->Stop();
  g_rig.reset();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return 0;
}
