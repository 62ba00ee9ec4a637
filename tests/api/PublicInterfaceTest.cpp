// A host of the installed interface: connects to the simulated tracker (started as a child
// program), homes it, reads samples and disconnects, using only include/ and the shared library.
//
// Usage: PublicInterfaceTest <tracker_sim program>. Exits 0 when every step behaved.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

int g_failures = 0;

void Check(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++g_failures;
}

// The ends of the tasks, as the task callback reports them.
class TaskEnds {
 public:
  static void Callback(const TaskResult& result, void* self) {
    auto* ends = static_cast<TaskEnds*>(self);
    std::lock_guard<std::mutex> lock(ends->mutex_);
    ends->ended_ = true;
    ends->mode_ = result.task_mode;
    ends->result_ = result.error_type;
    ends->condition_.notify_all();
  }

  // The end of the task of `mode`; TaskOperationTimeout when none comes within the limit.
  ErrorType Wait(TaskMode mode) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!condition_.wait_for(lock, std::chrono::seconds(90),
                             [&] { return ended_ && mode_ == mode; })) {
      return ErrorType::TaskOperationTimeout;
    }
    ended_ = false;
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool ended_ = false;
  TaskMode mode_ = TaskMode::Idle;
  ErrorType result_ = ErrorType::Success;
};

// The engine takes the next task only once the task callback has returned, so a host woken by that
// callback may be refused for a moment: it asks again, as a host on a busy machine must.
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

// Counts the results an observer receives on its delivery thread.
class ResultCounter : public tovik::common::Observer<TaskResult> {
 public:
  void Update(const TaskResult&) override { count_.fetch_add(1); }
  std::atomic<int> count_{0};
};

void RunHost(const std::string& directory) {
  LaserTrackerDevice device(directory.c_str());
  char version[8] = {};
  device.GetSdkVersionNumber(version);
  Check(std::strcmp(version, "7.7.0.0") == 0, "the version text comes from the project version");
  Check(std::strcmp(tovik::lt::ErrorTypeName(ErrorType::DeviceNotConnected),
                    "DeviceNotConnected") == 0,
        "a result code's name comes from the library");

  tovik::lt::RealTimeInfo info;
  Check(device.GetRealTimeData(info) == ErrorType::DeviceNotConnected, "samples need a connection");

  TaskEnds ends;
  Check(device.Connect(&TaskEnds::Callback, &ends, "127.0.0.1") == ErrorType::Success,
        "connect is assigned");
  Check(ends.Wait(TaskMode::Connect) == ErrorType::Success, "connect ends with Success");
  Check(device.IsDeviceConnected(), "the device is connected");
  Check(device.GetDeviceInformation().serial_number[0] != '\0',
        "the device information carries the tracker's serial number");

  ResultCounter counter;
  Check(device.RegisterTaskResultObserver(&counter) == ErrorType::Success,
        "a task-result observer is registered");
  Check(AssignWhenIdle([&] { return device.Home(tovik::lt::SmrSize::OnePointFiveInch, 0.0f); }) ==
            ErrorType::Success,
        "home is assigned");
  Check(ends.Wait(TaskMode::Home) == ErrorType::Success, "home ends with Success");
  // The observer runs on its own thread and may get the result after the callback.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (counter.count_.load() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Check(counter.count_.load() >= 1, "the observer receives the task result");
  Check(device.RemoveTaskResultObserver(&counter) == ErrorType::Success, "the observer is removed");

  std::uint32_t first = 0;
  bool sampled = device.GetRealTimeData(info) == ErrorType::Success;
  first = info.time_stamp;
  bool moved_on = false;
  const auto sample_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sampled && !moved_on && std::chrono::steady_clock::now() < sample_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sampled = device.GetRealTimeData(info) == ErrorType::Success;
    moved_on = info.time_stamp != first;
  }
  Check(sampled && moved_on, "samples arrive and move on");

  Check(device.Disconnect() == ErrorType::Success, "disconnect");
  Check(!device.IsDeviceConnected(), "the device is no longer connected");
  Check(device.Home(tovik::lt::SmrSize::OnePointFiveInch, 0.0f) == ErrorType::DeviceNotConnected,
        "a task after disconnecting needs a connection");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <tracker_sim program>\n", argv[0]);
    return 2;
  }
  beamhost_examples::SimulatorProcess simulator;
  if (!simulator.Start(argv[1], {"--model", "100", "--rate", "500"}, std::chrono::seconds(20))) {
    std::fprintf(stderr, "cannot start the simulated tracker %s\n", argv[1]);
    return 1;
  }
  // The device writes its log file into its directory: a temporary one, removed afterwards.
  std::error_code ignored;
  std::string pattern =
      (std::filesystem::temp_directory_path(ignored) / "beamhost-api-XXXXXX").string();
  const char* directory = mkdtemp(pattern.data());
  if (directory == nullptr) return 1;
  RunHost(directory);
  simulator.Stop();
  std::filesystem::remove_all(directory, ignored);
  std::printf("%s\n", g_failures == 0 ? "public interface: every step behaved"
                                      : "public interface: some steps failed");
  return g_failures == 0 ? 0 : 1;
}
