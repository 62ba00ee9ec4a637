// The simulated tracker as a separate process: started from the command line, stopped by a signal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/TrackerLinkFixture.h"

extern char** environ;

namespace {

using tovik::lt::ErrorType;
using Clock = std::chrono::steady_clock;

// The program is built beside the tests: <build>/tools/tracker_sim/tracker_sim.
std::string ProgramPath() {
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path().parent_path() / "tools" / "tracker_sim" / "tracker_sim").string();
}

class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), ProgramPath());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  bool Started() const { return pid_ > 0; }

  // Reads standard output until a line containing text, or the time-out.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[256];
      const ssize_t n = ::read(out_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends the signal and waits for the exit; the exit code, or -1 when it did not end in time.
  int StopWith(int signal, std::chrono::milliseconds timeout) {
    ::kill(pid_, signal);
    return Wait(timeout);
  }

  int Wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

TEST(TrackerSimulatorProgramTest, ServesTheLinkUntilTerminated) {
  for (int signal : {SIGTERM, SIGINT}) {
    Program program({"--address", "127.0.0.1", "--rate", "200", "--serial", "PROC-42"});
    ASSERT_TRUE(program.Started()) << ProgramPath();
    ASSERT_TRUE(program.WaitForOutput("ready", std::chrono::seconds(60)));

    auto link = tovik::testing::MakeLink(nullptr);
    tovik::testing::RealTimeCollector collector;
    link->Subscribe(&collector);
    ASSERT_EQ(link->Connect("127.0.0.1"), ErrorType::Success);
    std::string serial;
    EXPECT_EQ(link->GetSerialNumber(serial), ErrorType::Success);
    EXPECT_EQ(serial, "PROC-42");
    EXPECT_TRUE(collector.WaitFor([](const tovik::lt::RealTimeInfo&) { return true; }, nullptr,
                                  std::chrono::seconds(30)));
    link->Disconnect();
    link->Unsubscribe(&collector);

    EXPECT_EQ(program.StopWith(signal, std::chrono::seconds(60)), 0) << signal;
  }
}

TEST(TrackerSimulatorProgramTest, RefusesAnAddressOffLoopback) {
  Program program({"--address", "10.1.2.3"});
  ASSERT_TRUE(program.Started());
  EXPECT_EQ(program.Wait(std::chrono::seconds(60)), 2);
}

}  // namespace
