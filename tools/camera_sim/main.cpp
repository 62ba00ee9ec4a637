// Command-line program that runs the simulated firmware camera until SIGINT or SIGTERM.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera_sim/CameraSimulator.h"
#include "sim_support/SimProgram.h"

namespace {

// Printed to standard error; ParseProgramArguments is handed it along with the two flag handlers
// below.
void Usage() {
  std::fprintf(stderr,
               "usage: camera_sim [--address A] [--rate HZ] [--size WxH] [--version TEXT]\n"
               "                  [--smrs N] [--no-discovery]\n"
               "Serves the firmware camera's command (4577) and video (4578) ports on a loopback\n"
               "address and answers discovery (4576) from loopback senders, until SIGINT or\n"
               "SIGTERM. --rate 0 streams as fast as the client reads. --smrs scripts N\n"
               "reflectors one metre apart for a multi-SMR run.\n");
}

}  // namespace

int main(int argc, char** argv) {
  tovik::sim::CameraSimulatorOptions options;
  std::string version;
  // Three reflectors unless --smrs says otherwise.
  int smrs = 3;
  const auto exit_code = tovik::sim::ParseProgramArguments(
      argc, argv, true, Usage,
      [&](const std::string& arg) {
        // Only --no-discovery is a flag without a value; returning false for anything else leaves
        // that flag unhandled here.
        if (arg != "--no-discovery") return false;
        options.discovery = false;
        return true;
      },
      [&](const std::string& arg, const char* value) {
        if (arg == "--address") {
          options.address = value;
        } else if (arg == "--rate") {
          // atof yields 0 for text that is not a number, and a rate of 0 streams as fast as the
          // client reads.
          options.frame_rate_hz = std::atof(value);
        } else if (arg == "--size") {
          // Both numbers must parse, so "640x" or "640" is rejected.
          return std::sscanf(value, "%dx%d", &options.frame_width, &options.frame_height) == 2;
        } else if (arg == "--version") {
          version = value;
        } else if (arg == "--smrs") {
          // A negative or non-numeric count gives 0 or less, so the loop below builds an empty
          // script.
          smrs = std::atoi(value);
        } else {
          return false;
        }
        return true;
      });
  if (exit_code) return *exit_code;
  if (!tovik::sim::IsLoopbackAddress(options.address)) {
    std::fprintf(stderr, "camera_sim: %s is not a loopback address\n", options.address.c_str());
    return 2;
  }

  tovik::sim::InstallStopSignals(true);

  tovik::sim::CameraSimulator camera(options);
  if (!version.empty()) camera.SetVersion(version);
  std::vector<tovik::sim::ScriptedSmr> script;
  for (int i = 0; i < smrs; ++i) {
    tovik::sim::ScriptedSmr smr;
    // The reflectors lie one metre apart along x, starting at -1000 mm: with three, x is -1000, 0
    // and 1000.
    smr.x = 1000.0f * static_cast<float>(i) - 1000.0f;
    smr.y = 3000.0f;
    smr.z = 200.0f;
    // u is spread evenly from 0.2 to 0.8 (three reflectors: 0.2, 0.5, 0.8); max(1, ...) keeps a
    // single reflector from dividing by zero and puts it at 0.2.
    smr.u = 0.2f + 0.6f * static_cast<float>(i) / static_cast<float>(std::max(1, smrs - 1));
    smr.v = 0.5f;
    script.push_back(smr);
  }
  camera.SetScript(script);
  if (!camera.Start()) {
    std::fprintf(stderr, "camera_sim: cannot listen on %s\n", options.address.c_str());
    return 1;
  }
  // The ready line is flushed at once, because stdout read through a pipe is fully buffered and a
  // waiting reader would not see it.
  std::printf("camera_sim ready on %s command %u video %u\n", options.address.c_str(),
              options.command_port, options.video_port);
  std::fflush(stdout);
  tovik::sim::WaitForStopSignal(std::chrono::milliseconds(50));
  camera.Stop();
  std::printf("camera_sim stopped after %llu frames\n",
              static_cast<unsigned long long>(camera.FramesSent()));
  return 0;
}
