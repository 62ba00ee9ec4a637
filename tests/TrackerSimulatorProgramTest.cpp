// The simulated tracker as a separate process: started from the command line, stopped by a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProgram.h"
#include "support/TrackerLinkFixture.h"

namespace {

using tovik::lt::ErrorType;

// A run of the simulated tracker program with these arguments.
class Program : public tovik::testing::ChildProgram {
 public:
  explicit Program(std::vector<std::string> args)
      : ChildProgram(ProgramPath(), std::move(args)) {}
  static std::string ProgramPath() {
    return tovik::testing::ToolProgramPath("tracker_sim/tracker_sim");
  }
};

TEST(TrackerSimulatorProgramTest, ServesTheLinkUntilTerminated) {
  // Each signal gets a fresh program and a full link session, so each exit status is checked after
  // real serving and not on an idle process.
  for (int signal : {SIGTERM, SIGINT}) {
    Program program({"--address", "127.0.0.1", "--rate", "200", "--serial", "PROC-42"});
    ASSERT_TRUE(program.Started()) << Program::ProgramPath();
    // Connecting only after the "ready" output keeps Connect from racing the program's start-up.
    ASSERT_TRUE(program.WaitForOutput("ready", std::chrono::seconds(60)));

    auto link = tovik::testing::MakeLink(nullptr);
    tovik::testing::RealTimeCollector collector;
    link->Subscribe(&collector);
    ASSERT_EQ(link->Connect("127.0.0.1"), ErrorType::Success);
    std::string serial;
    EXPECT_EQ(link->GetSerialNumber(serial), ErrorType::Success);
    EXPECT_EQ(serial, "PROC-42");
    // The predicate accepts any sample: this only shows the real-time stream is flowing.
    EXPECT_TRUE(collector.WaitFor([](const tovik::lt::RealTimeInfo&) { return true; }, nullptr,
                                  std::chrono::seconds(30)));
    link->Disconnect();
    link->Unsubscribe(&collector);

    // Either signal must end the program with status 0 within the time given.
    EXPECT_EQ(program.StopWith(signal, std::chrono::seconds(60)), 0) << signal;
  }
}

TEST(TrackerSimulatorProgramTest, RefusesAnAddressOffLoopback) {
  Program program({"--address", "10.1.2.3"});
  ASSERT_TRUE(program.Started());
  // A non-loopback address makes the program exit on its own with status 2, without any signal.
  EXPECT_EQ(program.Wait(std::chrono::seconds(60)), 2);
}

}  // namespace
