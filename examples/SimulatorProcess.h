// The simulated tracker as a child program, for host programs that use only the public interface.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <string>
#include <vector>

namespace beamhost_examples {

// Started on 127.0.0.1 (never in the host's process: the simulator and the library each carry the
// wire schema); stopped with SIGTERM.
class SimulatorProcess {
 public:
  SimulatorProcess() = default;
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;
  ~SimulatorProcess() { Stop(); }

  // Runs `program --address 127.0.0.1` followed by `options` and waits up to `limit` for the line
  // it prints once both of its ports accept connections; that line goes to `ready_line`. False
  // when the program cannot start or never becomes ready.
  bool Start(const std::string& program, const std::vector<std::string>& options,
             std::chrono::seconds limit, std::string* ready_line = nullptr) {
    // The argument list is built before the fork: the child only calls what is safe after it.
    std::vector<std::string> arguments{program, "--address", "127.0.0.1"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      return false;
    }
    if (pid_ == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    std::string line;
    pollfd descriptor{pipe_fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (poll(&descriptor, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    if (ready_line != nullptr) *ready_line = line;
    return line.find("ready") != std::string::npos;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// tracker_sim beside this program in a build tree (examples/ and tools/tracker_sim/ side by side).
inline std::string DefaultSimulatorPath() {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "tracker_sim";
  std::string path(self, static_cast<std::size_t>(n));
  path = path.substr(0, path.find_last_of('/'));
  return path + "/../tools/tracker_sim/tracker_sim";
}

}  // namespace beamhost_examples
