// Entry point of every test program.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // A peer that closes a connection must show up as an error code, never kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
