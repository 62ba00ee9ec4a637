// Command-line simulated legacy camera: answers the discovery, takes the library's commands and
// streams synthetic pictures to its image server until SIGINT or SIGTERM.
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "camera_frames/SyntheticFrames.h"
#include "legacy_camera_sim/LegacyCameraSim.h"
#include "sim_support/SimProgram.h"

namespace {

void Usage() {
  std::cerr << "usage: legacy_camera_simulator [--address A] [--serial N] [--port P]\n"
               "                               [--image-server A:P] [--fps F]\n"
               "Answers the multicast discovery (225.0.0.37:12345) from A (default 127.0.0.2),\n"
               "takes commands on A:P and streams 1280 x 960 pictures to the image server.\n"
               "It joins a multicast group: run it only inside an isolated network namespace\n"
               "(tests/support/netns-run.sh).\n";
}

}  // namespace

int main(int argc, char** argv) {
  tovik::tools::LegacyCameraSimOptions options;
  std::string image_server;
  double fps = 10.0;
  const auto exit_code = tovik::sim::ParseProgramArguments(
      argc, argv, false, Usage, nullptr, [&](const std::string& arg, const char* value) {
        if (arg == "--address") {
          options.own_address = value;
        } else if (arg == "--serial") {
          options.serial_number = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--port") {
          options.command_port = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--image-server") {
          image_server = value;
        } else if (arg == "--fps") {
          fps = std::strtod(value, nullptr);
        } else {
          return false;
        }
        return true;
      });
  if (exit_code) return *exit_code;
  tovik::sim::InstallStopSignals(false);
  tovik::tools::LegacyCameraSim sim(options);
  if (!sim.Start()) {
    std::cerr << "cannot bind the discovery port or " << options.own_address << ":"
              << options.command_port << "\n";
    return 1;
  }
  std::cout << "simulated legacy camera (serial " << options.serial_number << ") on "
            << options.own_address << ":" << options.command_port << std::endl;
  bool streaming = image_server.empty();
  std::uint32_t number = 0;
  while (!tovik::sim::StopRequested()) {
    if (!streaming) {
      const auto colon = image_server.rfind(':');
      const std::string host = image_server.substr(0, colon);
      const auto port = static_cast<std::uint16_t>(
          colon == std::string::npos ? 5001
                                     : std::strtoul(image_server.c_str() + colon + 1, nullptr, 10));
      if (sim.ConnectImageStream(host, port)) {
        std::vector<std::vector<std::uint8_t>> pictures;
        for (int k = 0; k < 8; ++k) {
          tovik::tools::SyntheticFrameSettings settings;
          settings.spots = tovik::tools::DefaultSpots();
          settings.noise_amplitude = 6;
          settings.frame_number = number++;
          pictures.push_back(
              tovik::tools::FrameLegacyPicture(tovik::tools::MakeSyntheticJpeg(settings)));
        }
        sim.StartStreaming(std::move(pictures), fps);
        streaming = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  sim.Stop();
  return 0;
}
