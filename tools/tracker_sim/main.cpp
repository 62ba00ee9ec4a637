// Command-line program that runs the simulated tracker until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim_support/SimProgram.h"
#include "tracker_sim/TrackerSimulator.h"
#include "tracker_sim/TrackerWithCamera.h"

namespace {

// Passed to ParseProgramArguments as its usage printer; it writes only to standard error, so the
// ready line stays the only text a parent reads on standard output.
void Usage() {
  std::fprintf(stderr,
               "usage: tracker_sim [--address A] [--command-port P] [--realtime-port P]\n"
               "                   [--rate HZ] [--frames-per-write N] [--model N]\n"
               "                   [--serial TEXT] [--firmware TEXT] [--noise MM] [--seed N]\n"
               "                   [--angular-speed DEG_S] [--camera] [--drel-walk]\n"
               "Serves the tracker's command and real-time ports on a loopback address until\n"
               "SIGINT or SIGTERM. --rate 0 streams as fast as the client reads. --noise adds\n"
               "normal noise of that deviation (mm) to each sample's x, y and z; --seed fixes\n"
               "it. --angular-speed sets how fast pointing moves slew (default 180 degrees per\n"
               "second; 0 moves at once). --camera adds the firmware camera on the same address "
               "(ports 4576 to 4578,\n"
               "discovery answered to loopback senders only), with three reflectors for a\n"
               "multi-SMR run that the tracker's target follows; use it with --model 80 or 90.\n"
               "--drel-walk puts the reflector at position A of the volumetric check and carries\n"
               "it on to B, C, D after each two-face measurement.\n");
}

}  // namespace

int main(int argc, char** argv) {
  tovik::sim::TrackerSimulatorOptions options;
  tovik::sim::TrackerState state;
  bool with_camera = false;
  bool drel_walk = false;
  // The first callback takes the flags without a value and the second those with one; each returns
  // false for a flag it does not know. When the parser yields an exit code, main returns it before
  // anything is bound.
  const auto exit_code = tovik::sim::ParseProgramArguments(
      argc, argv, true, Usage,
      [&](const std::string& arg) {
        if (arg == "--camera") {
          with_camera = true;
        } else if (arg == "--drel-walk") {
          drel_walk = true;
        } else {
          return false;
        }
        return true;
      },
      [&](const std::string& arg, const char* value) {
        if (arg == "--address") {
          options.address = value;
        } else if (arg == "--command-port") {
          // atoi gives 0 for text that is not a number, and the cast wraps larger values, so 70000
          // becomes port 4464.
          options.command_port = static_cast<std::uint16_t>(std::atoi(value));
        } else if (arg == "--realtime-port") {
          options.realtime_port = static_cast<std::uint16_t>(std::atoi(value));
        } else if (arg == "--rate") {
          // A value that does not parse also gives 0, which streams as fast as the peer reads.
          options.stream_rate_hz = std::atof(value);
        } else if (arg == "--frames-per-write") {
          options.frames_per_write = static_cast<std::size_t>(std::atoi(value));
        } else if (arg == "--model") {
          state.model_number = std::atoi(value);
        } else if (arg == "--serial") {
          state.serial_number = value;
        } else if (arg == "--firmware") {
          state.firmware_version = value;
        } else if (arg == "--noise") {
          state.position_noise = static_cast<float>(std::atof(value));
        } else if (arg == "--angular-speed") {
          options.angular_speed_deg_s = std::atof(value);
        } else if (arg == "--seed") {
          // strtoul in base 10 stops at the first character that is not a digit.
          options.noise_seed = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        } else {
          return false;
        }
        return true;
      });
  if (exit_code) return *exit_code;
  // Checked after parsing and before anything binds; exit code 2 keeps a bad address apart from a
  // failed bind (1).
  if (!tovik::sim::IsLoopbackAddress(options.address)) {
    std::fprintf(stderr, "tracker_sim: %s is not a loopback address\n", options.address.c_str());
    return 2;
  }

  tovik::sim::InstallStopSignals(true);

  tovik::sim::CameraSimulatorOptions camera_options;
  camera_options.address = options.address;
  camera_options.frame_width = 1280;
  camera_options.frame_height = 960;
  // The pair is built even without --camera; then only its tracker is started, so the camera's
  // ports are never bound.
  tovik::sim::TrackerWithCamera pair(options, camera_options);
  tovik::sim::TrackerSimulator& simulator = pair.Tracker();
  // SetState replaces the whole state, so the flags parsed into it (model, serial, firmware,
  // noise) are in force from the first sample.
  simulator.SetState(state);
  if (with_camera) {
    // Three reflectors three metres out, seen left, centre and right in the picture.
    pair.Camera().SetScript({{-500.0f, 3000.0f, 100.0f, 0.3f, 0.5f},
                             {0.0f, 3000.0f, 300.0f, 0.5f, 0.4f},
                             {500.0f, 3000.0f, 100.0f, 0.7f, 0.5f}});
  }
  // Comes after SetState, which would otherwise overwrite the walk's flag and the reflector's
  // position at A.
  if (drel_walk) simulator.StartDrelWalk();
  // Starting the pair stops the tracker again when the camera cannot bind, so either way nothing
  // is left running on failure.
  const bool started = with_camera ? pair.Start() : simulator.Start();
  if (!started) {
    std::fprintf(stderr, "tracker_sim: cannot listen on %s ports %u and %u%s\n",
                 options.address.c_str(), options.command_port, options.realtime_port,
                 with_camera ? " (or the camera's)" : "");
    return 1;
  }
  // One line on standard output tells a parent process that both ports accept connections.
  std::printf("tracker_sim ready on %s command %u realtime %u%s\n", options.address.c_str(),
              options.command_port, options.realtime_port, with_camera ? " camera 4577" : "");
  std::fflush(stdout);
  tovik::sim::WaitForStopSignal(std::chrono::milliseconds(50));
  // Stop joins the stream thread, so the sample count read next no longer changes.
  pair.Stop();
  std::printf("tracker_sim stopped after %llu samples\n",
              static_cast<unsigned long long>(simulator.SamplesSent()));
  return 0;
}
