// A host without Qt of its own: starts the simulated model-80 tracker with its camera (a child
// program on loopback), connects, and opens beamview's camera window and volumetric-check wizard.
//
// Usage: BeamviewDemo <tracker_sim program>. Ends when the camera window has been closed.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "LaserTrackerDevice.h"
#include "SeekcamDeviceAccess.h"

namespace {

using tovik::lt::ErrorType;
using tovik::lt::TaskMode;
using tovik::lt::TaskResult;

struct ConnectEnd {
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;
  ErrorType result = ErrorType::Success;

  static void Callback(const TaskResult& task, void* self) {
    if (task.task_mode != TaskMode::Connect) return;
    auto* end = static_cast<ConnectEnd*>(self);
    std::lock_guard<std::mutex> lock(end->mutex);
    end->ended = true;
    end->result = task.error_type;
    end->done.notify_all();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: BeamviewDemo <tracker_sim program>\n");
    return 2;
  }
  // The simulated tracker and camera, on loopback only.
  const pid_t simulator = fork();
  if (simulator == 0) {
    execl(argv[1], argv[1], "--address", "127.0.0.1", "--model", "80", "--rate", "200", "--camera",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (simulator < 0) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(1));

  int status = 0;
  {
    auto device = std::make_shared<tovik::lt::LaserTrackerDevice>();
    ConnectEnd end;
    if (device->Connect(&ConnectEnd::Callback, &end, "127.0.0.1") == ErrorType::Success) {
      std::unique_lock<std::mutex> lock(end.mutex);
      end.done.wait_for(lock, std::chrono::seconds(60), [&] { return end.ended; });
    }
    if (!end.ended || end.result != ErrorType::Success) {
      std::fprintf(stderr, "BeamviewDemo: could not connect to the simulated tracker\n");
      status = 1;
    } else {
      tovik::lt::SeekcamDeviceAccess access(device, nullptr);
      access.OpenDrelCalibrationWindow();
      access.OpenSeekcamControlWindow();
      std::printf("BeamviewDemo: windows open; close the camera window to end\n");
      std::fflush(stdout);
      access.WaitForSeekcamWindowClosing();
      access.CloseDrelCalibrationWindow();
    }
    device->Disconnect();
  }
  kill(simulator, SIGTERM);
  waitpid(simulator, nullptr, 0);
  return status;
}
