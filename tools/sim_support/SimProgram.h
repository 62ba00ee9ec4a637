// What the simulator programs share: their argument walk, the loopback check and the stop signals.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tovik::sim {

// Arguments of a simulator program: bare flags (is_flag true for them) and "--name value" pairs
// (take_value false for an unknown name or a bad value). With accept_help, "--help" and "-h" print
// the usage and end the program with 0. Returns the exit code when the program is to end (after
// printing the usage), nothing when it is to run.
std::optional<int> ParseProgramArguments(
    int argc, char** argv, bool accept_help, void (*usage)(),
    const std::function<bool(const std::string&)>& is_flag,
    const std::function<bool(const std::string&, const char*)>& take_value);

// True for an IPv4 address in 127.0.0.0/8: a simulator is a test peer and never offers itself on
// a real network.
bool IsLoopbackAddress(const std::string& address);

// SIGINT and SIGTERM ask the program to stop; with ignore_broken_pipe a vanished peer is a failed
// send, not the end of the program.
void InstallStopSignals(bool ignore_broken_pipe);
bool StopRequested();
// Returns once SIGINT or SIGTERM has come, looking every step.
void WaitForStopSignal(std::chrono::milliseconds step);

}  // namespace tovik::sim
