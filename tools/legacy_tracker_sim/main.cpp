// Command-line simulated legacy tracker: serves the legacy link until SIGINT or SIGTERM.
#include <cstdlib>
#include <iostream>
#include <string>

#include "LegacyTrackerSim.h"
#include "sim_support/SimProgram.h"

namespace {

void Usage() {
  std::cerr << "usage: legacy_tracker_sim [--address A] [--port P] [--model 40|60|70]\n"
               "                          [--serial N] [--rate HZ] [--accessory CODE]\n"
               "Binds UDP on a loopback address (default 127.0.0.1:40975). Bind 0.0.0.0 only\n"
               "inside an isolated network namespace.\n";
}

}  // namespace

int main(int argc, char** argv) {
  tovik::tools::LegacyTrackerSimOptions options;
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
        } else if (arg == "--accessory") {
          options.accessory_code = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        } else {
          return false;
        }
        return true;
      });
  if (exit_code) return *exit_code;
  tovik::sim::InstallStopSignals(false);
  tovik::tools::LegacyTrackerSim sim(options);
  if (!sim.Start()) {
    std::cerr << "cannot bind " << options.address << ":" << options.port << "\n";
    return 1;
  }
  std::cout << "simulated legacy tracker (model " << options.model_number << ") on "
            << options.address << ":" << options.port << std::endl;
  tovik::sim::WaitForStopSignal(std::chrono::milliseconds(100));
  sim.Stop();
  std::cout << "received " << sim.Commands().size() << " commands" << std::endl;
  return 0;
}
