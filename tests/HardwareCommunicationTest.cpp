// The protobuf link's connection and command exchange against the simulated tracker: connecting,
// aborting, replies arriving together, and a peer that breaks the stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/EnumNames.h"
#include "support/TrackerLinkFixture.h"
#include "support/WaitUntil.h"

namespace {

namespace ltc = LaserTrackerCommunication;
using tovik::lt::ErrorType;
using tovik::sim::MethodBehaviour;
using tovik::sim::StreamFault;
using Clock = std::chrono::steady_clock;

using tovik::testing::WaitUntil;

TEST(HardwareConnectionTest, FailedRealTimeConnectionLeavesNothingOpenAndConnectCanBeRepeated) {
  tovik::sim::TrackerSimulatorOptions options;
  options.realtime_port = 4003;  // 4002 refuses
  tovik::sim::TrackerSimulator half(options);
  ASSERT_TRUE(half.Start());
  auto link = tovik::testing::MakeLink(tovik::testing::MakeTestLogger());
  EXPECT_EQ(link->Connect("127.0.0.1"), ErrorType::FailedToConnectToFirmware);
  EXPECT_FALSE(link->IsConnected());
  EXPECT_TRUE(WaitUntil([&] { return !half.HasCommandClient(); }));
  half.Stop();

  tovik::sim::TrackerSimulator whole;
  ASSERT_TRUE(whole.Start());
  EXPECT_EQ(link->Connect("127.0.0.1"), ErrorType::Success);
  std::string serial;
  EXPECT_EQ(link->GetSerialNumber(serial), ErrorType::Success);
  link->Disconnect();
  link->Disconnect();  // twice: nothing
  EXPECT_EQ(link->GetSerialNumber(serial), ErrorType::CommunicationFailed);
}

// A Disconnect on another thread while Connect is about to publish the link (held there by the
// test seam) wins: that Connect fails and leaves the link closed, with no receive thread left
// behind, and the next Connect works (it used to assign over a running thread and terminate).
TEST(HardwareConnectionTest, DisconnectWhileConnectingLeavesTheLinkClosedAndReconnectWorks) {
  tovik::sim::TrackerSimulator sim;
  ASSERT_TRUE(sim.Start());
  auto link = tovik::testing::MakeLink(tovik::testing::MakeTestLogger());
  std::promise<void> paused;
  std::promise<void> resume;
  auto resumed = resume.get_future().share();
  link->SetConnectPause([&paused, resumed] {
    paused.set_value();
    resumed.wait();
  });
  auto connect = std::async(std::launch::async, [&] { return link->Connect("127.0.0.1"); });
  ASSERT_EQ(paused.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  link->SetConnectPause(nullptr);
  auto disconnect = std::async(std::launch::async, [&] { link->Disconnect(); });
  // The Disconnect must not wait for a Connect that has not published anything.
  EXPECT_EQ(disconnect.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  resume.set_value();
  EXPECT_EQ(connect.get(), ErrorType::FailedToConnectToFirmware);
  EXPECT_FALSE(link->IsConnected());
  EXPECT_TRUE(WaitUntil([&] { return !sim.HasCommandClient() && !sim.HasRealTimeClient(); }));

  ASSERT_EQ(link->Connect("127.0.0.1"), ErrorType::Success);
  std::string serial;
  EXPECT_EQ(link->GetSerialNumber(serial), ErrorType::Success);
  link->Disconnect();
  EXPECT_FALSE(link->IsConnected());
}

TEST(HardwareConnectionTest, NothingWorksBeforeConnectAndNothingHangs) {
  auto link = tovik::testing::MakeLink(nullptr);
  link->Disconnect();
  std::string text;
  const auto start = Clock::now();
  EXPECT_EQ(link->GetFirmwareVersion(text), ErrorType::CommunicationFailed);
  EXPECT_EQ(link->Home(0), ErrorType::CommunicationFailed);
  EXPECT_EQ(link->AbortProcedure(), ErrorType::CommunicationFailed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(link->Connect("no-such-host.invalid"), ErrorType::FailedToConnectToFirmware);
}

class HardwareExchangeTest : public tovik::testing::TrackerLinkFixture {};

TEST_F(HardwareExchangeTest, AbortReachesTheWaitingProcedureWhateverStartsMeanwhile) {
  // Long waits make the window between the abort request and the procedure noticing it wide:
  // an exchange starting in that window must not erase the abort.
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(400);
  limits.notification_timeouts = 30;  // 12 s before the procedure would give up on its own
  link_->SetExchangeLimits(limits);
  MethodBehaviour never;
  never.withhold_notification = true;
  sim_.SetBehaviour(ltc::Home, never);

  std::atomic<ErrorType> home{ErrorType::InternalError};
  const auto start = Clock::now();
  std::thread procedure([&] { home = link_->Home(0); });
  ASSERT_TRUE(sim_.WaitForRequests(1, std::chrono::seconds(5)));
  std::atomic<ErrorType> abort{ErrorType::InternalError};
  std::thread aborter([&] { abort = link_->AbortProcedure(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string serial;
  std::thread other([&] { EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::Success); });
  procedure.join();
  aborter.join();
  other.join();
  EXPECT_EQ(home.load(), ErrorType::TaskAborted);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(abort.load(), ErrorType::Success);
  EXPECT_EQ(sim_.RequestsFor(ltc::AbortProcedure).size(), 1u);

  // A procedure started after the abort is not aborted by it.
  sim_.ClearBehaviours();
  EXPECT_EQ(link_->Home(0), ErrorType::Success);
}

TEST_F(HardwareExchangeTest, NotificationAfterAnAbortStillEndsAborted) {
  // One long wait: the notification arrives within it, after the abort was asked for. The abort
  // is asked for 100 ms after the request; the notification's delay leaves a loaded machine
  // plenty of room for that.
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(6000);
  link_->SetExchangeLimits(limits);
  MethodBehaviour slow;
  slow.notification_delay = std::chrono::milliseconds(2500);
  sim_.SetBehaviour(ltc::VirtualLevel, slow);
  std::atomic<ErrorType> result{ErrorType::InternalError};
  std::thread procedure([&] { result = link_->VirtualLevel(); });
  ASSERT_TRUE(sim_.WaitForRequests(1, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(link_->AbortProcedure(), ErrorType::Success);
  procedure.join();
  EXPECT_EQ(result.load(), ErrorType::TaskAborted);
}

TEST_F(HardwareExchangeTest, AcknowledgementAndNotificationInOneWriteAreBothReceived) {
  MethodBehaviour together;
  together.ack_and_notification_in_one_write = true;
  for (ltc::MethodId method : {ltc::Home, ltc::VirtualLevel, ltc::SpiralSearch}) {
    sim_.SetBehaviour(method, together);
  }
  sim_.SetBehaviour(ltc::PointToCartesian, together);
  EXPECT_EQ(link_->Home(0), ErrorType::Success);
  EXPECT_EQ(link_->VirtualLevel(), ErrorType::Success);
  EXPECT_EQ(link_->SpiralSearch(1, 2, 3), ErrorType::Success);
  EXPECT_EQ(link_->PointToCartesian(100, 200, 300, true), ErrorType::Success);
}

TEST_F(HardwareExchangeTest, EmptyFrameBeforeTheReplyIsSkipped) {
  MethodBehaviour empty;
  empty.fault = StreamFault::kZeroLengthFrame;
  sim_.SetBehaviour(ltc::GetSerialNumber, empty);
  std::string serial;
  EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::Success);
  EXPECT_EQ(serial, "SIM000001");
}

// A peer that breaks the framing of the command connection: the exchange fails at once (no
// waiting out the deadline, no frame made of partial or stale bytes), the link gives the
// connection up, later exchanges fail at once, and connecting again works.
struct BrokenStreamCase {
  const char* name;
  StreamFault fault;
};

void PrintTo(const BrokenStreamCase& c, std::ostream* os) { *os << c.name; }

class BrokenCommandStreamTest : public tovik::testing::TrackerLinkFixture,
                                public ::testing::WithParamInterface<BrokenStreamCase> {};

TEST_P(BrokenCommandStreamTest, FailsAtOnceAndTheLinkCanReconnect) {
  auto limits = tovik::testing::FastLimits();
  limits.ack_timeouts = 50;  // a 5 s deadline: failing "at once" is clearly shorter
  link_->SetExchangeLimits(limits);
  MethodBehaviour broken;
  broken.fault = GetParam().fault;
  broken.once = true;
  sim_.SetBehaviour(ltc::GetSerialNumber, broken);

  std::string serial = "unchanged";
  const auto start = Clock::now();
  EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::CommunicationFailed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(serial, "unchanged");
  EXPECT_TRUE(link_->IsCommandConnectionLost());
  EXPECT_TRUE(WaitUntil([&] { return !sim_.HasCommandClient(); }));
  EXPECT_EQ(link_->GetFirmwareVersion(serial), ErrorType::CommunicationFailed);

  ASSERT_EQ(link_->Connect("127.0.0.1"), ErrorType::Success);
  EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::Success);
  EXPECT_EQ(serial, "SIM000001");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenCommandStreamTest,
    ::testing::Values(BrokenStreamCase{"OversizedLength", StreamFault::kOversizedLength},
                      BrokenStreamCase{"CloseMidFrame", StreamFault::kCloseMidFrame}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HardwareExchangeTest, UnparseableReplyFailsTheExchange) {
  MethodBehaviour garbage;
  garbage.fault = StreamFault::kGarbageFrame;
  garbage.once = true;
  sim_.SetBehaviour(ltc::Track, garbage);
  EXPECT_EQ(link_->Track(), ErrorType::CommunicationFailed);
  EXPECT_EQ(link_->Track(), ErrorType::Success);
}

TEST_F(HardwareExchangeTest, DisconnectEndsAWaitingExchangeAtOnce) {
  MethodBehaviour never;
  never.withhold_notification = true;
  sim_.SetBehaviour(ltc::Home, never);
  std::atomic<ErrorType> result{ErrorType::InternalError};
  std::thread procedure([&] { result = link_->Home(0); });
  ASSERT_TRUE(sim_.WaitForRequests(1, std::chrono::seconds(5)));
  const auto start = Clock::now();
  link_->Disconnect();
  procedure.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(result.load(), ErrorType::CommunicationFailed);
}

TEST_F(HardwareExchangeTest, ConcurrentCallersTakeTurnsOnTheLink) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string text;
        const ErrorType r =
            t % 2 == 0 ? link_->GetSerialNumber(text) : link_->GetFirmwareVersion(text);
        const std::string expected = t % 2 == 0 ? "SIM000001" : "9.9.9-sim";
        if (r != ErrorType::Success || text != expected) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sim_.Requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ErrorCodeMappingTest, FirmwareCodesBecomeTheHostCodesOfTheSameName) {
  EXPECT_EQ(tovik::lt::ToErrorType(0), ErrorType::Success);
  EXPECT_EQ(tovik::lt::ToErrorType(20), ErrorType::MeasurementNotValid);
  EXPECT_EQ(tovik::lt::ToErrorType(22), ErrorType::NoSmrAtHomePosition);
  EXPECT_EQ(tovik::lt::ToErrorType(43), ErrorType::TimedoutNotificationNotReceived);
  EXPECT_EQ(tovik::lt::ToErrorType(46), ErrorType::SeekcamWindowNotInitialized);
  // Every wire name maps to the host code of the same name.
  const auto* codes = ltc::ErrorCode_descriptor();
  for (int i = 0; i < codes->value_count(); ++i) {
    const auto* value = codes->value(i);
    EXPECT_EQ(tovik::lt::EnumName(tovik::lt::ToErrorType(value->number())), value->name());
  }
  for (int unnamed : {21, 47, -1, 1000}) {
    EXPECT_NE(tovik::lt::ToErrorType(unnamed), ErrorType::Success) << unnamed;
  }
}

}  // namespace
