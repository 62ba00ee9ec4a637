// A real FTP server for the download tests: starts, waits for and stops the Python script.
#include "support/FtpTestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tovik::testing {

namespace fs = std::filesystem;

namespace {

// Joined with the process id, it gives each server in one test process its own folder name.
int counter = 0;

}  // namespace

FtpTestServer::FtpTestServer(const std::string& password, const nlohmann::json& script) {
  base_ = fs::temp_directory_path() /
          ("FtpTestServer_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
  // Clears anything left in the folder by an earlier process that had the same pid and counter.
  fs::remove_all(base_);
  root_ = base_ / "root";
  log_ = base_ / "commands.log";
  fs::create_directories(root_);
  const fs::path script_path = base_ / "script.json";
  std::ofstream(script_path) << script.dump();

  int out[2];
  // If the pipe fails, pid_ stays -1 and ready_ stays false, so Ready() reports failure and the
  // destructor only removes the folder.
  if (pipe(out) != 0) return;
  pid_ = fork();
  // In the child, standard output goes into the pipe so the parent can read the ready line, and
  // the password reaches the script through the environment. _exit(127) ends a child whose exec
  // failed without running the parent's exit handlers.
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("FTP_TEST_PASSWORD", password.c_str(), 1);
    execl("/usr/bin/python3", "python3", BEAMHOST_FTP_SERVER_SCRIPT, root_.c_str(), "21",
          log_.c_str(), script_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // With its own write end closed, the parent's read returns 0 once the child exits, which ends
  // the wait early instead of running to the deadline.
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  // Python and the library take a moment to start on a loaded machine: a generous deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string seen;
  while (!ready_ && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Polling in 200 ms slices lets the loop check the deadline even when the script prints
    // nothing.
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    // The search runs over all text read so far, so the ready line is found even when it arrives
    // split across reads.
    ready_ = seen.find("READY\n") != std::string::npos;
  }
  close(out[0]);
}

FtpTestServer::~FtpTestServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // This gives SIGTERM up to 100 checks, 50 ms apart (about 5 s), before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A server stalled on purpose may not get to its signal handler soon.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  std::error_code error;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(base_, error);
}

void FtpTestServer::AddFile(const std::string& relative, const std::string& content) const {
  const fs::path path = root_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string FtpTestServer::CommandLog() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tovik::testing
