// Example host for a tracker with a camera: connects, watches the video (frame rate and the
// reflectors' image positions), aims by a click, switches camera modes, runs a multi-SMR
// measurement (one point per reflector the camera finds) and disconnects.
//
// Usage: CameraHost [--address A] [--simulator PATH] [--model N] [--seconds S]
//   --address A     connect to the tracker at A instead of starting the simulated tracker
//   --simulator P   the simulated tracker program (default: ../tools/tracker_sim/tracker_sim beside
//                   this program's directory)
//   --model N       model number the simulated tracker reports (default 80; 80 and 90 carry the
//                   firmware camera)
//   --seconds S     how long to watch the video (default 2)
//
// Without --address the program starts the simulated tracker with its simulated camera as a child
// process on 127.0.0.1, so nothing leaves the machine.
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "ImageWithSmr.h"
#include "LaserTrackerDevice.h"
#include "SimulatorProcess.h"

namespace {

using tovik::lt::ErrorType;
using tovik::lt::ImageWithSmr;
using tovik::lt::LaserTrackerDevice;
using tovik::lt::SeekcamOperationMode;
using tovik::lt::TaskMode;
using tovik::lt::TaskResult;

std::string Message(const LaserTrackerDevice& device, ErrorType code) {
  if (code == ErrorType::Success) return "ok";
  char message[tovik::lt::MAX_ERROR_STRING_LENGTH];
  device.GetErrorMessage(code, message);
  return "code " + std::to_string(static_cast<int>(code)) + ", " + message;
}

// Waits for the connect task's result through the task callback.
class ConnectWaiter {
 public:
  static void Callback(const TaskResult& result, void* self) {
    auto* waiter = static_cast<ConnectWaiter*>(self);
    if (result.task_mode != TaskMode::Connect) return;
    {
      std::lock_guard<std::mutex> lock(waiter->mutex_);
      waiter->done_ = true;
      waiter->result_ = result.error_type;
    }
    waiter->condition_.notify_all();
  }

  bool Wait(ErrorType& result, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!condition_.wait_for(lock, limit, [&] { return done_; })) return false;
    result = result_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool done_ = false;
  ErrorType result_ = ErrorType::Success;
};

// Counts frames and keeps what the host wants to print of the latest one. Update runs on the
// camera's video thread: it copies only the small position lists and returns at once.
class FrameWatcher : public tovik::common::Observer<ImageWithSmr> {
 public:
  void Update(const ImageWithSmr& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    width_ = frame.image.cols;
    height_ = frame.image.rows;
    smr_ = frame.smr;
  }

  unsigned long Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

  // Prints the latest frame's size and its reflectors in pixels.
  void PrintLatest() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::printf("  latest frame %d x %d, %zu reflector(s) seen\n", width_, height_, smr_.x.size());
    for (std::size_t i = 0; i < smr_.x.size() && i < smr_.y.size(); ++i) {
      std::printf("    reflector %zu at (%.3f, %.3f) of the picture = pixel (%.0f, %.0f)\n", i,
                  smr_.x[i], smr_.y[i], smr_.x[i] * width_, smr_.y[i] * height_);
    }
  }

 private:
  std::mutex mutex_;
  unsigned long frames_ = 0;
  int width_ = 0;
  int height_ = 0;
  tovik::lt::SmrPixelPosition smr_;
};

// Watches the video for a while and prints its frame rate and the reflectors of the last frame.
bool WatchVideo(FrameWatcher& watcher, double seconds) {
  const unsigned long before = watcher.Frames();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const unsigned long frames = watcher.Frames() - before;
  std::printf("video: %lu frames in %.2f s = %.1f frames/s\n", frames, elapsed, frames / elapsed);
  watcher.PrintLatest();
  return frames > 0;
}

bool Report(const LaserTrackerDevice& device, const char* what, ErrorType code) {
  std::printf("%s: %s\n", what, Message(device, code).c_str());
  return code == ErrorType::Success;
}

// What the multi-SMR measurement's callback hands to the host thread. The callback runs on the
// measurement's thread.
struct MultiSmrPoints {
  std::mutex mutex;
  std::condition_variable changed;
  int points = 0;
  bool ended = false;
  ErrorType end = ErrorType::Success;

  static void Callback(const tovik::lt::MeasurementResult& result, void* self) {
    auto* d = static_cast<MultiSmrPoints*>(self);
    std::lock_guard<std::mutex> lock(d->mutex);
    if (result.status == ErrorType::Success) {
      ++d->points;
      std::printf("  reflector %d measured at (%.4f, %.4f, %.4f) mm\n", d->points, result.x,
                  result.y, result.z);
    } else {
      // The run's last record: MultiSmrMeasurementFinished once every reflector has been visited.
      d->ended = true;
      d->end = result.status;
    }
    d->changed.notify_all();
  }
};

// Measures one point of 100 samples at each reflector the camera finds, until the camera has none
// left.
bool MeasureReflectors(LaserTrackerDevice& device) {
  MultiSmrPoints received;
  const ErrorType started =
      device.StartMultiSmrMeasurement(100, &MultiSmrPoints::Callback, &received);
  if (!Report(device, "multi-SMR measurement started", started)) return false;
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(received.mutex);
    ended =
        received.changed.wait_for(lock, std::chrono::seconds(60), [&] { return received.ended; });
  }
  if (!ended) {
    std::printf("multi-SMR measurement: no end in time, stopping it\n");
    device.StopMeasurement();
    return false;
  }
  std::printf("multi-SMR measurement: %d point(s), ended with %s\n", received.points,
              Message(device, received.end).c_str());
  return received.points > 0 && received.end == ErrorType::MultiSmrMeasurementFinished;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  std::string simulator = beamhost_examples::DefaultSimulatorPath();
  int model = 80;
  double seconds = 2.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--address") {
      address = argv[i + 1];
    } else if (option == "--simulator") {
      simulator = argv[i + 1];
    } else if (option == "--model") {
      model = std::atoi(argv[i + 1]);
    } else if (option == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--address A] [--simulator PATH] [--model N] [--seconds S]\n",
                   argv[0]);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s [--address A] [--simulator PATH] [--model N] [--seconds S]\n",
                 argv[0]);
    return 2;
  }
  if (!(seconds > 0.0 && seconds <= 600.0)) seconds = 2.0;

  beamhost_examples::SimulatorProcess process;
  if (address.empty()) {
    // A point of 100 samples must be collected within a second: the tracker streams at 500 Hz.
    std::string ready;
    if (!process.Start(
            simulator,
            {"--model", std::to_string(model), "--rate", "500", "--noise", "0.02", "--camera"},
            std::chrono::seconds(10), &ready)) {
      std::fprintf(stderr, "cannot start the simulated tracker %s\n", simulator.c_str());
      return 1;
    }
    std::printf("simulated tracker: %s", ready.c_str());
    address = "127.0.0.1";
  }

  int failures = 0;
  {
    LaserTrackerDevice device;
    std::printf("connecting to %s\n", address.c_str());
    ConnectWaiter waiter;
    ErrorType result = device.Connect(&ConnectWaiter::Callback, &waiter, address.c_str());
    if (result == ErrorType::Success && !waiter.Wait(result, std::chrono::seconds(90))) {
      result = ErrorType::TaskOperationTimeout;
    }
    if (!Report(device, "connect", result)) {
      device.Disconnect();
      return 1;
    }
    const tovik::lt::DeviceInformation info = device.GetDeviceInformation();
    std::printf("connected: serial %s, firmware %s, model %u, camera %s\n", info.serial_number,
                info.firmware_version, static_cast<unsigned>(info.device_model),
                info.camera_version[0] != '\0' ? info.camera_version : "(none)");

    float width = 0.0f;
    float height = 0.0f;
    if (Report(device, "display resolution", device.GetDisplayResolution(width, height))) {
      std::printf("  %.0f x %.0f pixels\n", width, height);
    } else {
      ++failures;
    }

    FrameWatcher watcher;
    device.RegisterCameraFrameProcessorObserver(&watcher);
    failures += !WatchVideo(watcher, seconds);

    // Aim at the reflector shown a little above the picture's centre (fractions of the picture).
    failures += !Report(device, "click at (0.5, 0.4)", device.UserClick(0.5f, 0.4f));
    failures += !Report(device, "reflector type: reflective target",
                        device.SetReflectorType(tovik::lt::SeekcamReflectorType::ReflectiveTarget));
    failures += !Report(device, "camera search on", device.EnableCameraSearch(true));
    const struct {
      SeekcamOperationMode mode;
      const char* name;
    } kModes[] = {{SeekcamOperationMode::SingleSmr, "mode: single SMR"},
                  {SeekcamOperationMode::ManualSelectSmr, "mode: manual SMR selection"},
                  {SeekcamOperationMode::VideoOnly, "mode: video only"}};
    for (const auto& m : kModes) {
      failures += !Report(device, m.name, device.SetSeekcamOperationMode(m.mode));
    }
    failures += !Report(device, "camera search off", device.EnableCameraSearch(false));

    failures += !MeasureReflectors(device);
    failures += !WatchVideo(watcher, 0.5);

    // An observer must be removed before it is destroyed; this waits for a delivery in progress.
    device.RemoveCameraFrameProcessorObserver(&watcher);
    std::printf("disconnecting\n");
    const auto start = std::chrono::steady_clock::now();
    device.Disconnect();
    std::printf(
        "disconnected in %.0f ms: %s\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
        device.IsDeviceConnected() ? "no" : "yes");
  }
  process.Stop();
  std::printf("%s\n", failures == 0 ? "all camera steps succeeded" : "some camera steps failed");
  return failures == 0 ? 0 : 1;
}
