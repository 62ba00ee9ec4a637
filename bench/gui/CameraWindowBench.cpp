// The camera window at the camera's fastest: 1280 x 960 frames from the simulated model-80
// tracker's camera (streaming as fast as the device reads) through LaserTrackerDevice and the
// facade into an open camera window, offscreen, the host's own QApplication on the main thread.
//
//   BM_FloorCopyAndPixmap  the floor of the GUI side: one copy of a 1280 x 960 frame (what the
//                          video callback keeps) plus one QImage -> QPixmap of it (what showing a
//                          frame needs at least), on the main thread;
//   BM_CameraWindow        one run of --window_seconds (default 8; 30 for the long run) after a
//                          second of warm-up: frames/s received by the facade's video callback,
//                          displayed by the window and dropped from its mailbox; the GUI thread's
//                          time per frame event, wall and own CPU (median, 99th percentile, ratio
//                          to the floor's) and its whole CPU per displayed frame (painting the view
//                          included); the peak of frames waiting for the GUI thread (sampled as
//                          it takes each frame event and after it); the resident memory at the
//                          start, at its peak and at the end of the run.
//
// Opens TCP ports on 127.0.0.1 and a discovery port: run it through tests/support/netns-run.sh.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "LaserTrackerDevice.h"
#include "SeekcamControlDialog.h"
#include "SeekcamDeviceAccess.h"
#include "SeekcamGui.h"
#include "tracker_sim/TrackerWithCamera.h"

namespace {

namespace lt = tovik::lt;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 960;
int g_window_seconds = 8;
// The floor's time and thread CPU time in this run, for the window's ratios.
double g_floor_us = 0.0;
double g_floor_cpu_us = 0.0;

double ResidentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

std::int64_t ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

std::uint64_t Waiting(const lt::FrameStatistics& s) {
  const std::uint64_t gone = s.dropped + s.displayed;
  return s.received > gone ? s.received - gone : 0;
}

// The host's application; times the frame events the watched window takes (the only events of a
// user type it receives) and samples how many frames wait for it.
class TimingApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    if (!window_ || receiver != window_ || event->type() < QEvent::User) {
      return QApplication::notify(receiver, event);
    }
    peak_waiting_ = std::max(peak_waiting_, Waiting(window_->Statistics()));
    const auto start = Clock::now();
    const std::int64_t cpu_start = ThreadCpuNs();
    const bool handled = QApplication::notify(receiver, event);
    cpu_us_.push_back(static_cast<double>(ThreadCpuNs() - cpu_start) / 1000.0);
    times_us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    peak_waiting_ = std::max(peak_waiting_, Waiting(window_->Statistics()));
    return handled;
  }

  void Watch(lt::SeekcamControlDialog* window) {
    window_ = window;
    Reset();
  }
  void Reset() {
    times_us_.clear();
    cpu_us_.clear();
    peak_waiting_ = 0;
  }
  const std::vector<double>& TimesUs() const { return times_us_; }
  const std::vector<double>& CpuUs() const { return cpu_us_; }
  std::uint64_t PeakWaiting() const { return peak_waiting_; }

 private:
  lt::SeekcamControlDialog* window_ = nullptr;
  std::vector<double> times_us_;
  std::vector<double> cpu_us_;
  std::uint64_t peak_waiting_ = 0;
};

TimingApplication* g_app = nullptr;

// Runs the application's event loop for `time`.
void RunEventLoop(std::chrono::milliseconds time) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(time.count()), &loop, &QEventLoop::quit);
  loop.exec();
}

cv::Mat NoiseFrame() {
  cv::Mat frame(kHeight, kWidth, CV_8UC3);
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
  return frame;
}

void BM_FloorCopyAndPixmap(benchmark::State& state) {
  const cv::Mat frame = NoiseFrame();
  std::int64_t done = 0;
  const auto start = Clock::now();
  const std::int64_t cpu_start = ThreadCpuNs();
  for (auto _ : state) {
    cv::Mat copy = frame.clone();
    QImage image(copy.data, copy.cols, copy.rows, static_cast<int>(copy.step),
                 QImage::Format_RGB888);
    QPixmap pixmap = QPixmap::fromImage(image);
    benchmark::DoNotOptimize(pixmap.cacheKey());
    ++done;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                    std::max<std::int64_t>(done, 1);
  g_floor_us = us;
  g_floor_cpu_us = static_cast<double>(ThreadCpuNs() - cpu_start) / 1000.0 /
                   static_cast<double>(std::max<std::int64_t>(done, 1));
  state.counters["floor_us"] = us;
  state.counters["floor_cpu_us"] = g_floor_cpu_us;
}

// The model-80 tracker with its camera streaming as fast as the device reads, and a device
// connected to it.
struct Rig {
  std::unique_ptr<tovik::sim::TrackerWithCamera> pair;
  std::shared_ptr<lt::LaserTrackerDevice> device;
  std::mutex mutex;
  std::condition_variable connected;
  bool connect_done = false;
  lt::ErrorType connect_result = lt::ErrorType::Success;

  static void OnTask(const lt::TaskResult& result, void* self) {
    auto* rig = static_cast<Rig*>(self);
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
    tovik::sim::CameraSimulatorOptions camera_options;
    camera_options.frame_rate_hz = 0.0;
    camera_options.frame_width = kWidth;
    camera_options.frame_height = kHeight;
    camera_options.noise_amplitude = 12;  // a picture of a real one's size (about 100 KB)
    pair = std::make_unique<tovik::sim::TrackerWithCamera>(tracker_options, camera_options);
    tovik::sim::TrackerState state;
    state.model_number = 80;
    pair->Tracker().SetState(state);
    pair->Camera().SetScript({{-500.0f, 3000.0f, 100.0f, 0.3f, 0.5f},
                              {0.0f, 3000.0f, 300.0f, 0.5f, 0.4f},
                              {500.0f, 3000.0f, 100.0f, 0.7f, 0.5f}});
    if (!pair->Start()) return false;
    device = std::make_shared<lt::LaserTrackerDevice>();
    if (device->Connect(&Rig::OnTask, this, "127.0.0.1") != lt::ErrorType::Success) return false;
    std::unique_lock<std::mutex> lock(mutex);
    return connected.wait_for(lock, std::chrono::seconds(60), [&] { return connect_done; }) &&
           connect_result == lt::ErrorType::Success;
  }

  void Stop() {
    if (device) device->Disconnect();
    device.reset();
    if (pair) pair->Stop();
    pair.reset();
  }
};

// Samples the resident memory every 100 ms while it lives.
class MemorySampler {
 public:
  MemorySampler() : start_mb_(ResidentMb()), peak_mb_(start_mb_) {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stop_) {
        stopping_.wait_for(lock, std::chrono::milliseconds(100));
        peak_mb_ = std::max(peak_mb_, ResidentMb());
      }
    });
  }
  ~MemorySampler() { Stop(); }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopping_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  double StartMb() const { return start_mb_; }
  double PeakMb() const { return peak_mb_; }

 private:
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_ = false;
  double start_mb_;
  double peak_mb_;
  std::thread thread_;
};

void BM_CameraWindow(benchmark::State& state) {
  Rig rig;
  if (!rig.Start()) {
    state.SkipWithError("cannot connect to the simulated tracker");
    rig.Stop();
    return;
  }
  auto facade = std::make_unique<lt::SeekcamDeviceAccess>(rig.device, nullptr);
  if (facade->OpenSeekcamControlWindow() != lt::ErrorType::Success) {
    state.SkipWithError("the camera window does not open");
    facade.reset();
    rig.Stop();
    return;
  }
  lt::SeekcamControlDialog* window = lt::SeekcamGui::Of(*facade)->ControlWindow();
  g_app->Watch(window);
  RunEventLoop(std::chrono::seconds(1));  // warm-up: the first frames, the view's first layout

  for (auto _ : state) {
    const lt::FrameStatistics before = window->Statistics();
    g_app->Reset();
    MemorySampler memory;
    const std::int64_t cpu_start = ThreadCpuNs();
    const auto start = Clock::now();
    RunEventLoop(std::chrono::seconds(g_window_seconds));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double gui_cpu_ms = static_cast<double>(ThreadCpuNs() - cpu_start) / 1e6;
    memory.Stop();
    const double end_mb = ResidentMb();
    const lt::FrameStatistics after = window->Statistics();

    const auto received = static_cast<double>(after.received - before.received);
    const auto displayed = static_cast<double>(after.displayed - before.displayed);
    const auto dropped = static_cast<double>(after.dropped - before.dropped);
    state.counters["seconds"] = seconds;
    state.counters["received_per_s"] = received / seconds;
    state.counters["displayed_per_s"] = displayed / seconds;
    state.counters["dropped_per_s"] = dropped / seconds;
    const double median = Percentile(g_app->TimesUs(), 0.5);
    state.counters["gui_median_us"] = median;
    state.counters["gui_p99_us"] = Percentile(g_app->TimesUs(), 0.99);
    state.counters["gui_median_to_floor"] = g_floor_us > 0 ? median / g_floor_us : 0.0;
    // The same in the GUI thread's own CPU time, which other work on the core does not stretch.
    const double cpu_median = Percentile(g_app->CpuUs(), 0.5);
    state.counters["gui_cpu_median_us"] = cpu_median;
    state.counters["gui_cpu_p99_us"] = Percentile(g_app->CpuUs(), 0.99);
    state.counters["gui_cpu_median_to_floor"] =
        g_floor_cpu_us > 0 ? cpu_median / g_floor_cpu_us : 0.0;
    state.counters["gui_cpu_per_shown_us"] = displayed > 0 ? gui_cpu_ms * 1000.0 / displayed : 0.0;
    state.counters["peak_waiting"] = static_cast<double>(g_app->PeakWaiting());
    state.counters["rss_start_MB"] = memory.StartMb();
    state.counters["rss_peak_MB"] = std::max(memory.PeakMb(), end_mb);
    state.counters["rss_end_MB"] = end_mb;
    state.counters["rss_growth_MB"] = end_mb - memory.StartMb();
  }

  g_app->Watch(nullptr);
  // The facade deletes its window without asking (closing it would ask the user).
  facade.reset();
  rig.Stop();
}

BENCHMARK(BM_FloorCopyAndPixmap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CameraWindow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The run's length: --window_seconds=N (taken out before the library reads its own options).
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    constexpr const char* kOption = "--window_seconds=";
    if (std::strncmp(argv[i], kOption, std::strlen(kOption)) == 0) {
      g_window_seconds = std::max(1, std::atoi(argv[i] + std::strlen(kOption)));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt's runtime folder in the build folder, as the tests keep it.
  ::mkdir(BEAMVIEW_BENCH_RUNTIME_DIR, 0700);
  ::setenv("XDG_RUNTIME_DIR", BEAMVIEW_BENCH_RUNTIME_DIR, 0);
  TimingApplication app(argc, argv);
  g_app = &app;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_app = nullptr;
  return 0;
}
