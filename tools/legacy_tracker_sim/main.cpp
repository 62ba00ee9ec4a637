// Command-line simulated legacy tracker: serves the legacy link until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "LegacyTrackerSim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void Usage() {
  std::cerr << "usage: legacy_tracker_sim [--address A] [--port P] [--model 40|60|70]\n"
               "                          [--serial N] [--rate HZ] [--accessory CODE]\n"
               "Binds UDP on a loopback address (default 127.0.0.1:40975). Bind 0.0.0.0 only\n"
               "inside an isolated network namespace.\n";
}

}  // namespace

int main(int argc, char** argv) {
  tovik::tools::LegacyTrackerSimOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) {
      Usage();
      return 2;
    }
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
      Usage();
      return 2;
    }
    ++i;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  tovik::tools::LegacyTrackerSim sim(options);
  if (!sim.Start()) {
    std::cerr << "cannot bind " << options.address << ":" << options.port << "\n";
    return 1;
  }
  std::cout << "simulated legacy tracker (model " << options.model_number << ") on "
            << options.address << ":" << options.port << std::endl;
  while (g_stop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim.Stop();
  std::cout << "received " << sim.Commands().size() << " commands" << std::endl;
  return 0;
}
