// Command-line simulated legacy tracker: serves the legacy link until SIGINT or SIGTERM.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "ForwardModel.h"
#include "LegacyTrackerSim.h"
#include "PrmFixtures.h"
#include "StoreFiller.h"
#include "SyntheticCalibration.h"
#include "TrendHistory.h"
#include "sim_support/SimProgram.h"

namespace {

void Usage() {
  std::cerr << "usage: legacy_tracker_sim [--address A] [--port P] [--model 40|60|70]\n"
               "                          [--serial N] [--rate HZ] [--accessory CODE]\n"
               "                          [--files DIR]\n"
               "Binds UDP on a loopback address (default 127.0.0.1:40975). Bind 0.0.0.0 only\n"
               "inside an isolated network namespace.\n"
               "--files DIR writes the tracker's parameter files and ORB file (<serial>.prm,\n"
               "<serial>_2.prm, ram/ORB_file) into DIR, the root of its file server, and\n"
               "streams the raw samples of an SMR sitting in the 1.5-inch birdbath.\n";
}

bool WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// A tracker of neutral calibration whose 1.5-inch birdbath lies at az 0, el -8 degrees, 1600 mm:
// its files in `directory`, and the raw sample of an SMR in that birdbath (track mode).
bool PrepareCalibratedTracker(const std::string& directory, std::uint32_t serial,
                              std::uint16_t model, tovik::lt::RawData& sample) {
  namespace fs = std::filesystem;
  auto calibration = tovik::tools::NeutralCalibration();
  tovik::tools::AddConstantSurface(calibration, 0.0, 4);
  // The text form holds the 1.5-inch birdbath at azimuth 0.
  calibration.birdbaths[0] = {0.0, -8.0, 1600.0};
  const fs::path root(directory);
  std::error_code error;
  fs::create_directories(root / "ram", error);
  tovik::fixtures::TextPrmOptions options;
  options.model = model;
  const std::string name = std::to_string(serial);
  if (!WriteText(
          root / (name + ".prm"),
          tovik::fixtures::MakeTextPrm(tovik::tools::ToPrmValues(calibration), options).Text()) ||
      !calibration.WriteSurfaceFile((root / (name + "_2.prm")).string()) ||
      !WriteText(root / "ram" / "ORB_file",
                 tovik::tools::OrbFileText(tovik::tools::ReadyTrend(calibration, 0.0, 0.0)))) {
    return false;
  }
  constexpr double kPi = 3.14159265358979323846;
  const double a = calibration.birdbaths[0][0] * kPi / 180.0;
  const double e = calibration.birdbaths[0][1] * kPi / 180.0;
  const double d = calibration.birdbaths[0][2];
  tovik::tools::SyntheticTarget smr;
  smr.x = -std::cos(e) * d * std::sin(a);
  smr.y = std::cos(e) * d * std::cos(a);
  smr.z = std::sin(e) * d;
  smr.psd_intensity = 1500;
  sample = tovik::tools::Marl2Sample(calibration, {}, smr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tovik::tools::LegacyTrackerSimOptions options;
  std::string files;
  const auto exit_code = tovik::sim::ParseProgramArguments(
      argc, argv, false, Usage, nullptr, [&](const std::string& arg, const char* value) {
        if (arg == "--address") {
          options.address = value;
        } else if (arg == "--port") {
          options.port = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--model") {
          options.model_number = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--serial") {
          options.serial_number = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--rate") {
          options.stream_rate_hz = std::strtod(value, nullptr);
        } else if (arg == "--files") {
          files = value;
        } else if (arg == "--accessory") {
          options.accessory_code = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        } else {
          return false;
        }
        return true;
      });
  if (exit_code) return *exit_code;
  tovik::sim::InstallStopSignals(false);
  tovik::lt::RawData sample;
  if (!files.empty()) {
    if (!PrepareCalibratedTracker(files, options.serial_number, options.model_number, sample)) {
      std::cerr << "cannot write the tracker's files into " << files << "\n";
      return 1;
    }
    // The reference map the ORB file holds: 13 blocks of 400 rows.
    options.reference_map_first = 13;
    options.reference_map_second = 5200;
  }
  tovik::tools::LegacyTrackerSim sim(options);
  if (!sim.Start()) {
    std::cerr << "cannot bind " << options.address << ":" << options.port << "\n";
    return 1;
  }
  if (!files.empty()) sim.SetSampleTemplate(sample);
  std::cout << "simulated legacy tracker (model " << options.model_number << ") on "
            << options.address << ":" << options.port << std::endl;
  tovik::sim::WaitForStopSignal(std::chrono::milliseconds(100));
  sim.Stop();
  std::cout << "received " << sim.Commands().size() << " commands" << std::endl;
  return 0;
}
