// Tests of the LED controls against the simulated legacy tracker: repeat rules, packing, failures.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "LegacyTrackerSim.h"
#include "link/CommunicationLegacy.h"
#include "link/KoraLEDControl.h"
#include "link/TrackerLEDControl.h"

namespace {

using namespace std::chrono_literals;
using tovik::lt::CommunicationLegacy;
using tovik::lt::ErrorType;
using tovik::lt::KoraLEDControl;
using tovik::lt::TrackerLEDControl;
using tovik::tools::LegacyTrackerSim;

class LedControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    link_ = std::make_shared<CommunicationLegacy>(nullptr);
  }
  void Connect() { ASSERT_EQ(link_->Connect("127.0.0.1"), ErrorType::Success); }
  // The LED commands the tracker got, after a marker command that shows all earlier ones arrived.
  std::vector<std::uint8_t> SentStates(std::uint8_t method) {
    const std::size_t markers = sim_.CountCommands(0x9A, 48);
    link_->TckPowerEnable();
    EXPECT_TRUE(sim_.WaitForCommand(0x9A, 48, 2s, nullptr, markers));
    std::vector<std::uint8_t> states;
    for (const auto& c : sim_.Commands()) {
      if (c.packet_class == 0x9E && c.method == method) states.push_back(c.fields.at(0));
    }
    return states;
  }
  void TearDown() override { link_->Disconnect(); }

  LegacyTrackerSim sim_;
  std::shared_ptr<CommunicationLegacy> link_;
};

TEST_F(LedControlTest, GreenLedRepeatRules) {
  struct Case {
    std::vector<std::uint8_t> requests;
    std::vector<std::uint8_t> sent;
  };
  const Case cases[] = {
      {{1, 1, 1, 1, 1, 1}, {1, 1, 1}},
      {{1, 2, 1}, {1, 2, 1}},
      {{0}, {0}},  // the initial state asked for counts as a repetition
      {{0, 0, 0}, {0, 0}},
      {{2, 2, 3, 3, 3, 3}, {2, 2, 3, 3, 3}},
  };
  Connect();
  for (const Case& c : cases) {
    sim_.ClearCommands();
    TrackerLEDControl control(link_);
    for (const auto state : c.requests) EXPECT_EQ(control.SetLedState(state), ErrorType::Success);
    EXPECT_EQ(SentStates(1), c.sent);
  }
}

TEST_F(LedControlTest, GreenLedFailedChangeIsRetriedAsAChange) {
  TrackerLEDControl control(link_);
  EXPECT_EQ(control.SetLedState(1), ErrorType::CommunicationFailed);  // link not connected yet
  Connect();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(control.SetLedState(1), ErrorType::Success);
  EXPECT_EQ(SentStates(1), (std::vector<std::uint8_t>{1, 1, 1}));
}

TEST_F(LedControlTest, SensorLedsArePackedAndSentOnChange) {
  struct Case {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> requests;
    std::vector<std::uint8_t> sent;
  };
  const Case cases[] = {
      {{{1, 4}}, {0x13}},
      {{{2, 2}}, {0x00}},
      {{{3, 1}}, {0x21}},
      {{{1, 4}, {1, 4}, {1, 4}}, {0x13}},
      {{{1, 4}, {1, 1}}, {0x13, 0x11}},
      {{{0, 0}}, {}},
      {{{2, 0}}, {0x00}},
  };
  Connect();
  for (const Case& c : cases) {
    sim_.ClearCommands();
    KoraLEDControl control(link_);
    for (const auto& [first, second] : c.requests)
      EXPECT_EQ(control.SetLedStates(first, second), ErrorType::Success);
    EXPECT_EQ(SentStates(3), c.sent);
  }
}

TEST_F(LedControlTest, SensorLedsFailedSendIsRetried) {
  KoraLEDControl control(link_);
  EXPECT_EQ(control.SetLedStates(1, 4), ErrorType::CommunicationFailed);
  Connect();
  EXPECT_EQ(control.SetLedStates(1, 4), ErrorType::Success);
  EXPECT_EQ(SentStates(3), (std::vector<std::uint8_t>{0x13}));
}

// Sampling thread, task runner and host threads use the controls at once; their state is locked
// (the thread sanitizer build shows a race otherwise), and the repeat rule holds per state.
TEST_F(LedControlTest, ConcurrentCallersAreSerialised) {
  Connect();
  TrackerLEDControl green(link_);
  KoraLEDControl sensor(link_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        green.SetLedState(static_cast<std::uint8_t>(1 + (i / 50 + t) % 2));
        sensor.SetLedStates(static_cast<std::uint8_t>(1 + (i / 50 + t) % 2), 4);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  green.SetLedState(3);
  EXPECT_EQ(SentStates(1).back(), 3);
}

}  // namespace
