// Command-line simulated legacy tracker: serves the legacy link until SIGINT or SIGTERM.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ForwardModel.h"
#include "LegacyCameraFeed.h"
#include "LegacyTrackerSim.h"
#include "PrmFixtures.h"
#include "StoreFiller.h"
#include "SyntheticCalibration.h"
#include "TrendHistory.h"
#include "sim_support/SimProgram.h"
#include "sim_support/SimRelay.h"

namespace {

// Handed to ParseProgramArguments, which prints it and ends the program with 2 on an unknown name
// or a name with no value. Help is not accepted here, so "--help" counts as an unknown name.
void Usage() {
  std::cerr << "usage: legacy_tracker_sim [--address A] [--port P] [--model 40|60|70]\n"
               "                          [--serial N] [--rate HZ] [--accessory CODE]\n"
               "                          [--files DIR] [--camera-relay C:R]\n"
               "Binds UDP on a loopback address (default 127.0.0.1:40975). Bind 0.0.0.0 only\n"
               "inside an isolated network namespace.\n"
               "--files DIR writes the tracker's parameter files and ORB file (<serial>.prm,\n"
               "<serial>_2.prm, ram/ORB_file) into DIR, the root of its file server, and\n"
               "streams the raw samples of an SMR sitting in the 1.5-inch birdbath.\n"
               "--camera-relay C:R relays the camera modes and green LED states it receives to\n"
               "the simulated legacy camera's relay port (legacy_camera_simulator, C:R), which\n"
               "steers it to its reflectors; with --files they stand at (-500, 3000, 100),\n"
               "(0, 3200, 300) and (500, 2800, -150) mm.\n";
}

// Returns false when the file could not be opened or the write set the stream's failure state.
// Binary mode keeps the text byte for byte, with no newline translation.
bool WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// The reflectors of a multi-SMR run, in millimetres (levelled frame).
constexpr double kReflectors[][3] = {{-500.0, 3000.0, 100.0}, {0.0, 3200.0, 300.0},
                                     {500.0, 2800.0, -150.0}};

// The raw sample of an SMR at x, y, z as the model's tracker reports it.
tovik::lt::RawData SampleAt(const tovik::tools::SyntheticCalibration& calibration,
                            std::uint16_t model, double x, double y, double z,
                            std::uint32_t heartbeat) {
  // Only the position and heartbeat vary between samples; every sample gets the same intensity.
  tovik::tools::SyntheticTarget smr;
  smr.x = x;
  smr.y = y;
  smr.z = z;
  smr.psd_intensity = 1500;
  smr.heartbeat = heartbeat;
  // Model 40 takes the Veyra form of the sample. 60, 70 and any other model number take the Marl2
  // form.
  return model == 40 ? tovik::tools::VeyraSample(calibration, {}, smr)
                     : tovik::tools::Marl2Sample(calibration, {}, smr);
}

// A tracker of neutral calibration whose 1.5-inch birdbath lies at az 0, el -8 degrees, 1600 mm:
// its files in `directory`, and the raw sample of an SMR in that birdbath (track mode).
bool PrepareCalibratedTracker(const std::string& directory, std::uint32_t serial,
                              std::uint16_t model, tovik::lt::RawData& sample,
                              std::vector<tovik::lt::RawData>& reflectors) {
  namespace fs = std::filesystem;
  // This one calibration feeds all three files and every sample below, so the streamed samples
  // agree with the files the file server hands out.
  auto calibration = tovik::tools::NeutralCalibration();
  tovik::tools::AddConstantSurface(calibration, 0.0, 4);
  // The text form holds the 1.5-inch birdbath at azimuth 0.
  calibration.birdbaths[0] = {0.0, -8.0, 1600.0};
  const fs::path root(directory);
  std::error_code error;
  // A directory that cannot be made is not reported here. It shows up as a failed write of
  // ram/ORB_file below.
  fs::create_directories(root / "ram", error);
  tovik::fixtures::TextPrmOptions options;
  options.model = model;
  const std::string name = std::to_string(serial);
  // The files are written in order and the chain stops at the first failure, so a false return can
  // leave the earlier files in place.
  if (!WriteText(
          root / (name + ".prm"),
          tovik::fixtures::MakeTextPrm(tovik::tools::ToPrmValues(calibration), options).Text()) ||
      !calibration.WriteSurfaceFile((root / (name + "_2.prm")).string()) ||
      !WriteText(root / "ram" / "ORB_file",
                 tovik::tools::OrbFileText(tovik::tools::ReadyTrend(calibration, 0.0, 0.0)))) {
    return false;
  }
  constexpr double kPi = 3.14159265358979323846;
  // Converts degrees to radians for std::sin and std::cos.
  const double a = calibration.birdbaths[0][0] * kPi / 180.0;
  const double e = calibration.birdbaths[0][1] * kPi / 180.0;
  const double d = calibration.birdbaths[0][2];
  // Turns the birdbath's azimuth, elevation and distance into x, y, z. Azimuth 0 points along +y,
  // and a positive azimuth turns toward -x. With az 0, el -8 degrees and 1600 mm, this gives x =
  // 0, y ≈ 1584.4 and z ≈ -222.7 mm.
  sample = SampleAt(calibration, model, -std::cos(e) * d * std::sin(a),
                    std::cos(e) * d * std::cos(a), std::sin(e) * d, 1000);
  // The three reflector samples carry heartbeats 100000, 200000 and 300000, apart from the
  // birdbath sample's 1000.
  std::uint32_t heartbeat = 100000;
  // Samples are appended in kReflectors order, so index i of the vector is reflector i.
  // RelayToCamera looks samples up by that index.
  for (const auto& at : kReflectors) {
    reflectors.push_back(SampleAt(calibration, model, at[0], at[1], at[2], heartbeat));
    heartbeat += 100000;
  }
  return true;
}

// Passes the camera modes and green LED states on to the camera at address:port (and a greeting
// each second, so a camera started later learns where the tracker is), and streams the reflector
// the camera aims at, until the program is asked to stop.
void RelayToCamera(tovik::tools::LegacyTrackerSim& sim, tovik::sim::RelaySocket& relay,
                   const std::string& address, std::uint16_t port,
                   const std::vector<tovik::lt::RawData>& reflectors) {
  tovik::tools::LegacyCameraFeed feed(sim);
  // Starting at the clock's epoch makes the first pass send a greeting at once.
  auto greeted = std::chrono::steady_clock::time_point{};
  while (!tovik::sim::StopRequested()) {
    // Each camera mode and green LED state that Poll finds goes out as a "mode N" or "led N"
    // datagram. A failed send is dropped.
    feed.Poll([&](std::uint32_t mode) { relay.Send({"mode", mode}, address, port); },
              [&](std::uint32_t state) { relay.Send({"led", state}, address, port); });
    if (std::chrono::steady_clock::now() - greeted >= std::chrono::seconds(1)) {
      relay.Send({"hello", 0}, address, port);
      greeted = std::chrono::steady_clock::now();
    }
    // The 2 ms receive time-out paces the loop, so Poll, the greeting check and the stop check run
    // about every 2 ms when nothing arrives.
    const auto message = relay.Receive(std::chrono::milliseconds(2));
    // A value that is no reflector index (3 or more here) is ignored, whatever its verb. Without
    // --files the vector is empty, so every message is ignored.
    if (!message || message->value >= reflectors.size()) continue;
    const tovik::lt::RawData& sample = reflectors[message->value];
    // Only "aim" and "lost" change the streamed sample; "hello" and any other verb leave it as it
    // is.
    if (message->verb == "aim") sim.SetSampleTemplate(sample);
    if (message->verb == "lost") sim.SetSampleTemplate(tovik::tools::LostTargetSample(sample));
  }
}

}  // namespace

int main(int argc, char** argv) {
  tovik::tools::LegacyTrackerSimOptions options;
  std::string files;
  std::string camera_relay;
  // Without is_flag, every argument must come with a value. The lambda returns false for a name it
  // does not know, which makes the parser print the usage and return 2.
  const auto exit_code = tovik::sim::ParseProgramArguments(
      argc, argv, false, Usage, nullptr, [&](const std::string& arg, const char* value) {
        if (arg == "--address") {
          options.address = value;
        } else if (arg == "--port") {
          // strtoul stops at the first character that is not a digit and gives 0 for text with no
          // leading digits, as strtod does for --rate.
          options.port = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--model") {
          options.model_number = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--serial") {
          options.serial_number = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--rate") {
          options.stream_rate_hz = std::strtod(value, nullptr);
        } else if (arg == "--files") {
          files = value;
        } else if (arg == "--camera-relay") {
          camera_relay = value;
        } else if (arg == "--accessory") {
          options.accessory_code = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        } else {
          return false;
        }
        return true;
      });
  // exit_code holds a value only after the usage was printed, and the program ends with it.
  if (exit_code) return *exit_code;
  std::string camera_address;
  std::uint16_t camera_port = 0;
  tovik::sim::RelaySocket relay;
  // The relay socket is opened only when --camera-relay is given. Port 0 lets the system pick a
  // free port, which the camera sees as the sender of the greetings.
  if (!camera_relay.empty()) {
    if (!tovik::sim::ParseEndpoint(camera_relay, camera_address, camera_port) ||
        !tovik::sim::IsLoopbackAddress(camera_address)) {
      std::cerr << "--camera-relay wants a loopback address and port, not " << camera_relay
                << "\n";
      return 2;
    }
    if (!relay.Open("127.0.0.1", 0)) {
      std::cerr << "cannot open the camera relay\n";
      return 1;
    }
  }
  // Broken pipes are ignored only in relay mode. In both modes, SIGINT and SIGTERM set the flag
  // that RelayToCamera and WaitForStopSignal watch.
  tovik::sim::InstallStopSignals(!camera_relay.empty());
  tovik::lt::RawData sample;
  std::vector<tovik::lt::RawData> reflectors;
  // Without --files, no sample template and no reference map are set here, and the options keep
  // their defaults.
  if (!files.empty()) {
    if (!PrepareCalibratedTracker(files, options.serial_number, options.model_number, sample,
                                  reflectors)) {
      std::cerr << "cannot write the tracker's files into " << files << "\n";
      return 1;
    }
    // The reference map the ORB file holds: 13 blocks of 400 rows.
    options.reference_map_first = 13;
    options.reference_map_second = 5200;
  }
  // The options must be final here, since the simulator is built from them.
  tovik::tools::LegacyTrackerSim sim(options);
  if (!sim.Start()) {
    std::cerr << "cannot bind " << options.address << ":" << options.port << "\n";
    return 1;
  }
  // The birdbath sample is streamed only after Start has bound the socket. In relay mode, an "aim"
  // or "lost" message later replaces it.
  if (!files.empty()) sim.SetSampleTemplate(sample);
  std::cout << "simulated legacy tracker (model " << options.model_number << ") on "
            << options.address << ":" << options.port << std::endl;
  if (!camera_relay.empty()) {
    RelayToCamera(sim, relay, camera_address, camera_port, reflectors);
  } else {
    tovik::sim::WaitForStopSignal(std::chrono::milliseconds(100));
  }
  // Stop runs in both modes once the stop signal has come, and the command count is read after it.
  sim.Stop();
  std::cout << "received " << sim.Commands().size() << " commands" << std::endl;
  return 0;
}
