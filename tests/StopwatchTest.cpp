// Tests of the polled time-out timer.
#include "core/Stopwatch.h"

#include <gtest/gtest.h>

#include <thread>

using tovik::common::StopwatchMs;
using tovik::common::StopwatchS;

// IsElapsed gives true once per start. Here, 6 ms past a 5 ms limit, the first call after the
// sleep is true, and the watch then stays quiet until Start runs again.
TEST(StopwatchTest, ElapsesOncePerStart) {
  StopwatchMs watch(5.0, true);
  EXPECT_FALSE(watch.IsElapsed());
  std::this_thread::sleep_for(std::chrono::milliseconds(6));
  EXPECT_TRUE(watch.IsElapsed());
  EXPECT_FALSE(watch.IsElapsed());  // stopped until started again
  watch.Start();
  EXPECT_FALSE(watch.IsElapsed());
  std::this_thread::sleep_for(std::chrono::milliseconds(6));
  EXPECT_TRUE(watch.IsElapsed());
}

// Start on a watch that is already running keeps the first start. Here that is 6 + 6 = 12 ms past
// the 10 ms limit. A watch restarted at Start would have counted only 6 ms.
TEST(StopwatchTest, StartDoesNotMoveARunningStart) {
  StopwatchMs watch(10.0, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(6));
  watch.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(6));
  EXPECT_TRUE(watch.IsElapsed());
}

TEST(StopwatchTest, NotRunningNeverElapsesAndSecondsUnitCounts) {
  // Built with false, the watch is not running, so even a zero limit never elapses.
  StopwatchMs idle(0.0, false);
  EXPECT_FALSE(idle.IsElapsed());
  // StopwatchS counts seconds: 0.005 s is 5 ms, so the 6 ms sleep passes it.
  StopwatchS seconds(0.005, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(6));
  EXPECT_TRUE(seconds.IsElapsed());
}
