// Entry point of every test program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
  // A peer that closes a connection must show up as an error code, never kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
#ifdef BEAMHOST_TEST_RUNTIME_DIR
  // Qt's runtime folder goes to the build folder: the run's temporary root must stay empty.
  ::mkdir(BEAMHOST_TEST_RUNTIME_DIR, 0700);
  ::setenv("XDG_RUNTIME_DIR", BEAMHOST_TEST_RUNTIME_DIR, 0);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
