// Example host: connects to a tracker, homes, points and jogs it, prints samples and task results,
// then measures a single point and runs a short temporal dynamic measurement.
//
// Usage: ConnectHomePoint [--address A] [--simulator PATH] [--model N] [--legacy]
//   --address A     connect to the tracker at A instead of starting the simulated tracker
//   --legacy        a tracker of the older firmware at --address (its parameter files come from
//                   its FTP server): connect, home, point, a dynamic measurement, disconnect
//   --simulator P   the simulated tracker program (default: ../tools/tracker_sim/tracker_sim beside
//                   this program's directory)
//   --model N       model number the simulated tracker reports (default 100; 100 and 120 have no
//                   camera add-on)
//
// Without --address the program starts the simulated tracker as a child process on 127.0.0.1
// (never in this process: the simulator and the library each carry the wire schema), so nothing
// leaves the machine.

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

#include "LaserTrackerDevice.h"
#include "SimulatorProcess.h"

namespace {

using tovik::lt::ErrorType;
using tovik::lt::LaserTrackerDevice;
using tovik::lt::TaskMode;
using tovik::lt::TaskResult;

const char* TaskName(TaskMode mode) {
  static const char* const kNames[] = {"Idle",
                                       "Connect",
                                       "VirtualLevel",
                                       "Home",
                                       "PointToCartesian",
                                       "PointToSpherical",
                                       "JogTo",
                                       "JogBy",
                                       "SpiralSearch",
                                       "KoraJogTo",
                                       "KoraJogBy",
                                       "DrelMeasurement",
                                       "FrontsightBacksightVerification"};
  const auto index = static_cast<unsigned>(mode);
  return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : "?";
}

// Waits for the end of each task through the task callback.
class TaskWaiter {
 public:
  static void Callback(const TaskResult& result, void* self) {
    static_cast<TaskWaiter*>(self)->OnResult(result);
  }

  // Waits until the task of `mode` has ended; false on time-out.
  bool Wait(TaskMode mode, ErrorType& result, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!condition_.wait_for(lock, limit, [&] { return done_ && mode_ == mode; })) return false;
    done_ = false;
    result = result_;
    return true;
  }

 private:
  void OnResult(const TaskResult& result) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      mode_ = result.task_mode;
      result_ = result.error_type;
    }
    condition_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable condition_;
  bool done_ = false;
  TaskMode mode_ = TaskMode::Idle;
  ErrorType result_ = ErrorType::Success;
};

// Prints every task result as it arrives, on the library's delivery thread.
class ResultPrinter : public tovik::common::Observer<TaskResult> {
 public:
  explicit ResultPrinter(const LaserTrackerDevice& device) : device_(device) {}
  void Update(const TaskResult& result) override {
    char message[tovik::lt::MAX_ERROR_STRING_LENGTH];
    device_.GetErrorMessage(result.error_type, message);
    std::printf("  task result: %-16s success=%d code=%d %s\n", TaskName(result.task_mode),
                result.success ? 1 : 0, static_cast<int>(result.error_type), message);
    std::fflush(stdout);
  }

 private:
  const LaserTrackerDevice& device_;
};

void PrintSamples(LaserTrackerDevice& device, int count, std::chrono::milliseconds interval) {
  tovik::lt::RealTimeInfo info;
  for (int i = 0; i < count; ++i) {
    if (device.GetRealTimeData(info) == ErrorType::Success) {
      std::printf(
          "  sample %10u  az %9.4f  el %9.4f  d %10.3f  xyz (%9.3f, %9.3f, %9.3f)  mode %u\n",
          info.time_stamp, info.az, info.el, info.distance, info.x, info.y, info.z,
          static_cast<unsigned>(info.op_mode));
    }
    std::this_thread::sleep_for(interval);
  }
}

// The engine takes the next task only once the task callback has returned: a host woken by that
// callback may be refused with OtherTaskOnGoing for a moment, and asks again.
template <typename Assign>
ErrorType AssignWhenIdle(Assign assign) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ErrorType result = assign();
  while (result == ErrorType::OtherTaskOnGoing && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    result = assign();
  }
  return result;
}

// Runs one task to its end, printing samples while it runs.
template <typename Assign>
bool RunTask(LaserTrackerDevice& device, TaskWaiter& waiter, TaskMode mode, Assign assign) {
  const ErrorType assigned = AssignWhenIdle(assign);
  std::printf("%s: assigned with code %d\n", TaskName(mode), static_cast<int>(assigned));
  if (assigned != ErrorType::Success) return false;
  ErrorType result = ErrorType::Success;
  PrintSamples(device, 2, std::chrono::milliseconds(50));
  if (!waiter.Wait(mode, result, std::chrono::seconds(90))) {
    std::printf("%s: no result in time\n", TaskName(mode));
    return false;
  }
  char message[tovik::lt::MAX_ERROR_STRING_LENGTH];
  device.GetErrorMessage(result, message);
  std::printf("%s: ended with code %d %s\n", TaskName(mode), static_cast<int>(result), message);
  PrintSamples(device, 2, std::chrono::milliseconds(100));
  return result == ErrorType::Success;
}

// Switches to track and waits until the stream shows it.
bool Track(LaserTrackerDevice& device) {
  const ErrorType track = device.SwitchToTrack();
  std::printf("SwitchToTrack: code %d\n", static_cast<int>(track));
  if (track != ErrorType::Success) return false;
  // The switch shows in the stream a moment later; a sample that is not tracking ends a point.
  tovik::lt::RealTimeInfo info;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (device.GetRealTimeData(info) == ErrorType::Success && !info.is_tracking &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return info.is_tracking;
}

// Locks onto the target and averages 1000 samples into one point.
bool MeasurePoint(LaserTrackerDevice& device) {
  if (!Track(device)) return false;
  tovik::lt::Vector3<float> point;
  float spread = 0.0f;
  const ErrorType result = device.GetSinglePointMeasurement(1000, point, spread);
  char message[tovik::lt::MAX_ERROR_STRING_LENGTH];
  device.GetErrorMessage(result, message);
  if (result != ErrorType::Success) {
    std::printf("single point: failed with code %d %s\n", static_cast<int>(result), message);
    return false;
  }
  std::printf("single point of 1000 samples: (%.4f, %.4f, %.4f) mm, spread %.4f mm\n", point.x,
              point.y, point.z, spread);
  return true;
}

// What the dynamic measurement's callback hands to the host thread. The callback runs on the
// measurement's thread; StopMeasurement on the host thread returns only after its last call, so
// this may be destroyed once that has returned.
struct DynamicPoints {
  std::mutex mutex;
  std::condition_variable changed;
  int points = 0;
  int errors = 0;

  static void Callback(const tovik::lt::MeasurementResult& result, void* self) {
    auto* d = static_cast<DynamicPoints*>(self);
    if (result.status == ErrorType::Success) {
      std::printf("  dynamic point: (%.4f, %.4f, %.4f) mm\n", result.x, result.y, result.z);
    } else {
      std::printf("  dynamic record: code %d\n", static_cast<int>(result.status));
    }
    {
      std::lock_guard<std::mutex> lock(d->mutex);
      (result.status == ErrorType::Success ? d->points : d->errors) += 1;
    }
    d->changed.notify_all();
  }
};

// One mean point per 50 time stamps of the tracker, until three have come; then stops.
bool MeasureDynamic(LaserTrackerDevice& device) {
  DynamicPoints received;
  const ErrorType started =
      device.StartTemporalDynamicMeasurement(50, &DynamicPoints::Callback, &received);
  std::printf("temporal dynamic measurement: started with code %d\n", static_cast<int>(started));
  if (started != ErrorType::Success) return false;
  bool enough = false;
  {
    std::unique_lock<std::mutex> lock(received.mutex);
    enough = received.changed.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return received.points >= 3; });
  }
  const ErrorType stopped = device.StopMeasurement();
  std::printf("temporal dynamic measurement: stopped with code %d\n", static_cast<int>(stopped));
  return enough && stopped == ErrorType::Success;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  std::string simulator = beamhost_examples::DefaultSimulatorPath();
  int model = 100;
  bool legacy = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--legacy") {
      legacy = true;
    } else if (i + 1 < argc && option == "--address") {
      address = argv[++i];
    } else if (i + 1 < argc && option == "--simulator") {
      simulator = argv[++i];
    } else if (i + 1 < argc && option == "--model") {
      model = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--address A] [--simulator PATH] [--model N] [--legacy]\n",
                   argv[0]);
      return 2;
    }
  }
  if (legacy && address.empty()) {
    std::fprintf(stderr, "--legacy needs the tracker's --address\n");
    return 2;
  }

  beamhost_examples::SimulatorProcess process;
  if (address.empty()) {
    // A single point needs at least 100 valid samples a second; the noise gives it a spread.
    std::string ready;
    if (!process.Start(simulator,
                       {"--model", std::to_string(model), "--rate", "500", "--noise", "0.02"},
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
    char version[8] = {};
    device.GetSdkVersionNumber(version);
    std::printf("beamhost %s, connecting to %s\n", version, address.c_str());

    TaskWaiter waiter;
    ResultPrinter printer(device);
    // The model picks the link: VeyraPlus is a tracker of the older firmware.
    const ErrorType assigned =
        legacy ? device.Connect(tovik::lt::DeviceModel::VeyraPlus, &TaskWaiter::Callback, &waiter,
                                address.c_str(), nullptr)
               : device.Connect(&TaskWaiter::Callback, &waiter, address.c_str());
    if (!RunTask(device, waiter, TaskMode::Connect, [assigned] { return assigned; })) {
      std::fprintf(stderr, "connection failed\n");
      device.Disconnect();
      return 1;
    }
    device.RegisterTaskResultObserver(&printer);
    const tovik::lt::DeviceInformation info = device.GetDeviceInformation();
    std::printf("connected: serial %s, firmware %s, model %u\n", info.serial_number,
                info.firmware_version, static_cast<unsigned>(info.device_model));

    failures += !RunTask(device, waiter, TaskMode::Home,
                         [&] { return device.Home(tovik::lt::SmrSize::OnePointFiveInch, 0.0f); });
    if (legacy) {
      failures += !RunTask(device, waiter, TaskMode::PointToCartesian, [&] {
        return device.PointToCartesian({-500.0f, 2000.0f, 300.0f}, true);
      });
      failures += !Track(device);
      failures += !MeasureDynamic(device);
    }
    if (!legacy)
      failures += !RunTask(device, waiter, TaskMode::PointToSpherical, [&] {
        return device.PointToSpherical({30.0f, 10.0f, 3000.0f}, true);
      });
    if (!legacy) {
      failures += !RunTask(device, waiter, TaskMode::PointToCartesian, [&] {
        return device.PointToCartesian({-500.0f, 2000.0f, 300.0f}, true);
      });
      failures += !RunTask(device, waiter, TaskMode::JogTo,
                           [&] { return device.JogTo(-45.0f, 5.0f, true); });
      failures += !RunTask(device, waiter, TaskMode::JogBy,
                           [&] { return device.JogBy(10.0f, -2.5f, true); });
      failures += !MeasurePoint(device);
      failures += !MeasureDynamic(device);
    }

    // Observers must be removed before they are destroyed; this waits for a running delivery.
    device.RemoveTaskResultObserver(&printer);
    std::printf("disconnecting\n");
    device.Disconnect();
    std::printf("disconnected: %s\n", device.IsDeviceConnected() ? "no" : "yes");
  }
  process.Stop();
  std::printf("%s\n", failures == 0 ? "all tasks succeeded" : "some tasks failed");
  return failures == 0 ? 0 : 1;
}
