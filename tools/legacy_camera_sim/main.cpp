// Command-line simulated legacy camera: a whole camera for the library, steered by its tracker
// (legacy_tracker_sim --camera-relay) over a loopback relay, until SIGINT or SIGTERM.
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "camera_frames/SyntheticFrames.h"
#include "legacy_camera_sim/LegacyCameraPeer.h"
#include "sim_support/SimProgram.h"
#include "sim_support/SimRelay.h"

namespace {

void Usage() {
  std::cerr
      << "usage: legacy_camera_simulator [--address A] [--serial N] [--port P] [--host H]\n"
         "                               [--version TEXT] [--fps F] [--reflectors N]\n"
         "                               [--relay-port R] [--image-server A:P]\n"
         "Answers the multicast discovery (225.0.0.37:12345) from A (default 127.0.0.2) with\n"
         "the tracker serial number N, takes the library's commands on A:P (default 5002),\n"
         "connects to its command reader on H (default 127.0.0.1) at the same port, answers the\n"
         "version query (default 4641) and runs multi-SMR runs over the reflectors (default 3).\n"
         "Its tracker relays camera modes and LED states to A:R (default 5003; see\n"
         "legacy_tracker_sim --camera-relay) and is told which reflector to hold; in video mode\n"
         "the camera streams 1280 x 960 pictures to the image server on H:5001.\n"
         "--image-server A:P streams there at once, without a tracker.\n"
         "It joins a multicast group: run it only inside an isolated network namespace\n"
         "(tests/support/netns-run.sh).\n";
}

// Where the tracker's relay messages come from, and so where the camera's aims go.
class TrackerEndpoint {
 public:
  // Called for every relay message, so the latest sender is where aims go.
  void Heard(const std::string& address, std::uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    address_ = address;
    port_ = port;
  }
  // A port of zero means nothing has been heard yet, and the caller should not send.
  bool Known(std::string& address, std::uint16_t& port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    address = address_;
    port = port_;
    return port_ != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::string address_;
  std::uint16_t port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  tovik::tools::LegacyCameraPeerOptions options;
  std::string image_server;
  int reflectors = 3;
  unsigned long relay_port = 5003;
  options.frame_rate_hz = 10.0;
  // Returns an exit code when the program should end, such as after usage or a rejected option.
  // The callback returns false for unknown options or out-of-range values.
  const auto exit_code = tovik::sim::ParseProgramArguments(
      argc, argv, true, Usage, nullptr, [&](const std::string& arg, const char* value) {
        if (arg == "--address") {
          options.camera.own_address = value;
        } else if (arg == "--serial") {
          options.camera.serial_number =
              static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--port") {
          options.camera.command_port =
              static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--host") {
          options.host_address = value;
        } else if (arg == "--version") {
          options.version = value;
        } else if (arg == "--image-server") {
          image_server = value;
        } else if (arg == "--fps") {
          options.frame_rate_hz = std::strtod(value, nullptr);
        } else if (arg == "--reflectors") {
          reflectors = std::atoi(value);
          return reflectors >= 0 && reflectors <= 1000;
        } else if (arg == "--relay-port") {
          relay_port = std::strtoul(value, nullptr, 10);
          // The 1 to 65535 check makes the later cast to a 16-bit port exact.
          return relay_port > 0 && relay_port <= 65535;
        } else {
          return false;
        }
        return true;
      });
  if (exit_code) return *exit_code;
  // Both the camera's address and the host must be loopback; either failing ends with exit code 2.
  for (const std::string* address : {&options.camera.own_address, &options.host_address}) {
    if (!tovik::sim::IsLoopbackAddress(*address)) {
      std::cerr << *address << " is not a loopback address\n";
      return 2;
    }
  }
  tovik::sim::InstallStopSignals(true);

  tovik::sim::RelaySocket relay;
  // The relay is bound before the camera starts, so a taken relay port ends the program before
  // discovery is joined.
  if (!relay.Open(options.camera.own_address, static_cast<std::uint16_t>(relay_port))) {
    std::cerr << "cannot bind the relay port " << options.camera.own_address << ":" << relay_port
              << "\n";
    return 1;
  }
  TrackerEndpoint tracker;
  tovik::tools::LegacyCameraPeer peer(options);
  // One entry per reflector, all initially false.
  peer.SetReflectors(std::vector<bool>(static_cast<std::size_t>(reflectors), false));
  peer.OnAim([&](std::size_t reflector, bool lost) {
    std::string address;
    std::uint16_t port = 0;
    // Aims produced before any tracker message has arrived are dropped.
    if (!tracker.Known(address, port)) return;
    relay.Send({lost ? "lost" : "aim", static_cast<std::uint32_t>(reflector)}, address, port);
  });
  if (!peer.Start()) {
    std::cerr << "cannot bind the discovery port or " << options.camera.own_address << ":"
              << options.camera.command_port << "\n";
    return 1;
  }
  std::cout << "simulated legacy camera (serial " << options.camera.serial_number << ") on "
            << options.camera.own_address << ":" << options.camera.command_port << ", relay "
            << relay_port << std::endl;

  std::string stream_host;
  std::uint16_t stream_port = 0;
  // A malformed --image-server value silently disables the direct stream.
  bool stream_at_once =
      !image_server.empty() && tovik::sim::ParseEndpoint(image_server, stream_host, stream_port);
  std::uint32_t number = 0;
  while (!tovik::sim::StopRequested()) {
    std::string address;
    std::uint16_t port = 0;
    // The 100 ms receive timeout bounds how long a stop signal goes unnoticed. Any message records
    // its sender, but only "mode" and "led" steer the camera.
    if (const auto message = relay.Receive(std::chrono::milliseconds(100), &address, &port)) {
      tracker.Heard(address, port);
      if (message->verb == "mode") peer.RelayCameraMode(message->value);
      if (message->verb == "led") peer.RelayGreenLed(message->value);
    }
    // The connection is retried on every pass, roughly every 100 ms, until it succeeds. Streaming
    // then starts once.
    if (stream_at_once && peer.Camera().ConnectImageStream(stream_host, stream_port)) {
      std::vector<std::vector<std::uint8_t>> pictures;
      // Eight pictures with consecutive frame numbers, repeated in turn by the stream.
      for (int k = 0; k < 8; ++k) {
        tovik::tools::SyntheticFrameSettings settings;
        settings.spots = tovik::tools::DefaultSpots();
        settings.noise_amplitude = 6;
        settings.frame_number = number++;
        pictures.push_back(
            tovik::tools::FrameLegacyPicture(tovik::tools::MakeSyntheticJpeg(settings)));
      }
      // Paced at --fps, default 10, which is one picture every 100 ms.
      peer.Camera().StartStreaming(std::move(pictures), options.frame_rate_hz);
      stream_at_once = false;
    }
  }
  peer.Stop();
  return 0;
}
