// What the simulator programs share: their argument walk, the loopback check and the stop signals.
#include "sim_support/SimProgram.h"

#include <arpa/inet.h>

#include <csignal>
#include <thread>

namespace tovik::sim {

namespace {

// The flag is set by the handler and never cleared, so a second signal changes nothing.
volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

}  // namespace

std::optional<int> ParseProgramArguments(
    int argc, char** argv, bool accept_help, void (*usage)(),
    const std::function<bool(const std::string&)>& is_flag,
    const std::function<bool(const std::string&, const char*)>& take_value) {
  // Arguments are walked left to right, and the first bad one ends the walk.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (accept_help && (arg == "--help" || arg == "-h")) {
      usage();
      return 0;
    }
    if (is_flag && is_flag(arg)) continue;
    // A name in last place has no value and counts as bad; ++i consumes the value, so it is never
    // read as a name.
    if (i + 1 >= argc || !take_value(arg, argv[++i])) {
      usage();
      return 2;
    }
  }
  return std::nullopt;
}

bool IsLoopbackAddress(const std::string& address) {
  in_addr addr{};
  if (::inet_pton(AF_INET, address.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

void InstallStopSignals(bool ignore_broken_pipe) {
  if (ignore_broken_pipe) std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
}

bool StopRequested() { return g_stop != 0; }

void WaitForStopSignal(std::chrono::milliseconds step) {
  while (g_stop == 0) std::this_thread::sleep_for(step);
}

}  // namespace tovik::sim
