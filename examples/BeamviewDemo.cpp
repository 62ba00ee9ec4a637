// A host without Qt of its own: starts the simulated model-80 tracker with its camera (a child
// program on loopback), connects, and opens beamview's camera window and volumetric-check wizard.
// The simulated reflector starts at position A of the check and is carried on to B, C and D after
// each two-face measurement, so a person can click through the wizard.
//
// Usage: BeamviewDemo <tracker_sim program> [--seconds N]. Ends when the camera window has been
// closed; with --seconds, after N seconds at the latest (the simulator stopped, the process leaving
// without closing the windows), for runs under a virtual X server that nobody watches.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LaserTrackerDevice.h"
#include "SeekcamDeviceAccess.h"
#include "SimulatorProcess.h"

namespace {

using tovik::lt::ErrorType;
using tovik::lt::TaskMode;
using tovik::lt::TaskResult;

// How long the simulator may take to say it listens.
constexpr auto kSimulatorReadyLimit = std::chrono::seconds(30);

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
  int seconds = 0;
  if (argc == 4 && std::strcmp(argv[2], "--seconds") == 0) seconds = std::atoi(argv[3]);
  if ((argc != 2 && argc != 4) || (argc == 4 && seconds <= 0)) {
    std::fprintf(stderr, "usage: BeamviewDemo <tracker_sim program> [--seconds N]\n");
    return 2;
  }
  // The simulated tracker and camera, on loopback only; the device connects once the simulator
  // says it listens. 1000 samples/s: each position of the check lets 2000 samples pass and
  // averages 2000 per face.
  beamhost_examples::SimulatorProcess simulator;
  std::string ready;
  if (!simulator.Start(argv[1], {"--model", "80", "--rate", "1000", "--camera", "--drel-walk"},
                       kSimulatorReadyLimit, &ready)) {
    std::fprintf(stderr, "BeamviewDemo: the simulated tracker %s did not become ready\n", argv[1]);
    return 1;
  }
  std::printf("BeamviewDemo: %s", ready.c_str());
  std::fflush(stdout);
  // Stopped once, by whichever ends the run first: the window's close or the time limit.
  std::mutex stopping;
  const auto stop_simulator = [&] {
    std::lock_guard<std::mutex> lock(stopping);
    simulator.Stop();
  };

  int status = 0;
  {
    auto device = std::make_shared<tovik::lt::LaserTrackerDevice>();
    ConnectEnd end;
    if (device->Connect(&ConnectEnd::Callback, &end, "127.0.0.1") == ErrorType::Success) {
      std::unique_lock<std::mutex> lock(end.mutex);
      end.done.wait_for(lock, std::chrono::seconds(60), [&] { return end.ended; });
    }
    if (!end.ended || end.result != ErrorType::Success) {
      std::fprintf(stderr, "BeamviewDemo: could not connect to the simulated tracker (%d)\n",
                   end.ended ? static_cast<int>(end.result) : -1);
      status = 1;
    } else {
      if (seconds > 0) {
        // Nobody is there to confirm closing the camera window: the run ends here by itself.
        std::thread([seconds, device, &stop_simulator] {
          std::this_thread::sleep_for(std::chrono::seconds(seconds));
          std::printf("BeamviewDemo: %d s are over; ending\n", seconds);
          std::fflush(stdout);
          device->Disconnect();
          stop_simulator();
          std::_Exit(0);
        }).detach();
      }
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
  stop_simulator();
  return status;
}
