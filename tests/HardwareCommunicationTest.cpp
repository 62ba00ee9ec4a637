// The protobuf link's connection and command exchange against the simulated tracker: connecting,
// aborting, replies arriving together, a peer that breaks the stream, and one that falls silent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/EnumNames.h"
#include "core/Logger.h"
#include "core/SilenceWatch.h"
#include "support/ScratchDirectory.h"
#include "support/TrackerLinkFixture.h"
#include "support/WaitUntil.h"

namespace {

namespace ltc = LaserTrackerCommunication;
using tovik::lt::ErrorType;
using tovik::sim::MethodBehaviour;
using tovik::sim::StreamFault;
using Clock = std::chrono::steady_clock;

using tovik::testing::WaitUntil;

// The read-only queries the link may ask to settle what another method owes.
constexpr ltc::MethodId kSettlingQueries[] = {ltc::GetEnvironment, ltc::GetFWVersion,
                                              ltc::GetSerialNumber, ltc::GetModelNumber};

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

class HardwareExchangeTest : public tovik::testing::TrackerLinkFixture {
 protected:
  // Calls of 200 ms, and each settling query asked once and left unanswered: from then on every
  // one of them owes, and stays silent.
  void LeaveEverySettlingQueryOwing() {
    auto limits = tovik::testing::FastLimits();
    limits.receive_wait = std::chrono::milliseconds(50);
    limits.ack_timeouts = 4;
    link_->SetExchangeLimits(limits);
    MethodBehaviour unanswered;
    unanswered.silent = true;
    for (const ltc::MethodId query : kSettlingQueries) sim_.SetBehaviour(query, unanswered);
    tovik::lt::WeatherStationInfo environment;
    std::string text;
    std::uint16_t model = 0;
    tovik::lt::DeviceModel device_model{};
    EXPECT_EQ(link_->GetEnvironment(environment), ErrorType::TimedoutNotificationNotReceived);
    EXPECT_EQ(link_->GetFirmwareVersion(text), ErrorType::TimedoutNotificationNotReceived);
    EXPECT_EQ(link_->GetSerialNumber(text), ErrorType::TimedoutNotificationNotReceived);
    EXPECT_EQ(link_->GetModelNumber(model, device_model),
              ErrorType::TimedoutNotificationNotReceived);
  }
};

tovik::lt::DrelParameters DrelSet(float t_offset) {
  tovik::lt::DrelParameters parameters{};
  parameters.t_offset = t_offset;
  return parameters;
}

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

// The closing device's first step: the command waiting for its acknowledgement (in one long reply
// wait) ends at once, aborted; from then a query or a mode command is not sent (a move of an
// aborted task not either, and it ends aborted), while the settings a task puts back and the
// abort are written, unawaited; the next connection works as before.
TEST_F(HardwareExchangeTest, ClosingEndsTheWaitAtOnceAndWritesOnlyTheAbortAndThePutBacks) {
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(4000);
  limits.ack_timeouts = 4;  // 16 s
  link_->SetExchangeLimits(limits);
  MethodBehaviour unanswered;
  unanswered.silent = true;
  unanswered.once = true;
  sim_.SetBehaviour(ltc::Track, unanswered);
  auto track = std::async(std::launch::async, [&] { return link_->Track(); });
  ASSERT_TRUE(sim_.WaitForRequests(1, std::chrono::seconds(5)));
  // Well inside the command's first reply wait, which it began right after writing: a wake that
  // came before a wait began would only be seen at that wait's end.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto closing = Clock::now();
  link_->BeginClosing();
  ASSERT_EQ(track.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Well before the rest of that wait (about 3 s).
  EXPECT_LT(Clock::now() - closing, std::chrono::milliseconds(1500));
  EXPECT_EQ(track.get(), ErrorType::TaskAborted);

  std::string serial;
  EXPECT_EQ(link_->Track(), ErrorType::CommunicationFailed);
  EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::CommunicationFailed);
  // A move of the task the closing device aborted stays unsent and says it was aborted.
  link_->SetProcedureAbortCheck([] { return true; });
  EXPECT_EQ(link_->Home(0), ErrorType::TaskAborted);
  link_->SetProcedureAbortCheck(nullptr);
  EXPECT_EQ(link_->SetGreenLEDBlinking(false), ErrorType::CommunicationFailed);
  EXPECT_EQ(link_->SetDrelCalibrationParameters(DrelSet(1.0f)), ErrorType::CommunicationFailed);
  EXPECT_EQ(link_->AbortProcedure(), ErrorType::CommunicationFailed);
  // Written in this order: once the abort is read, so is anything written before it.
  ASSERT_TRUE(WaitUntil([&] { return sim_.RequestsFor(ltc::AbortProcedure).size() == 1u; }));
  EXPECT_EQ(sim_.RequestsFor(ltc::Track).size(), 1u);  // the one the closing cut
  EXPECT_TRUE(sim_.RequestsFor(ltc::GetSerialNumber).empty());
  EXPECT_TRUE(sim_.RequestsFor(ltc::Home).empty());
  EXPECT_EQ(sim_.RequestsFor(ltc::SetLEDMode).size(), 1u);
  EXPECT_EQ(sim_.State().drel[0], 1.0f);

  ASSERT_EQ(link_->Connect("127.0.0.1"), ErrorType::Success);
  EXPECT_EQ(link_->Track(), ErrorType::Success);
}

// The closing device's abort: the command waiting for its acknowledgement (in one long reply
// wait) ends at once, aborted, and gives the link up; the abort is written behind it and its
// acknowledgement not awaited.
TEST_F(HardwareExchangeTest, TheClosingAbortEndsTheWaitingCommandAndIsWrittenUnawaited) {
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(4000);
  limits.ack_timeouts = 4;  // 16 s
  link_->SetExchangeLimits(limits);
  MethodBehaviour unanswered;
  unanswered.silent = true;
  unanswered.once = true;
  sim_.SetBehaviour(ltc::Track, unanswered);
  auto track = std::async(std::launch::async, [&] { return link_->Track(); });
  ASSERT_TRUE(sim_.WaitForRequests(1, std::chrono::seconds(5)));
  // Well inside the command's first reply wait (see the closing state's test).
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto asked = Clock::now();
  EXPECT_EQ(link_->WriteAbortProcedure(asked + std::chrono::seconds(5)), ErrorType::Success);
  // Well before the rest of that wait (about 3 s), the wait for the link included.
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1500));
  ASSERT_EQ(track.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(track.get(), ErrorType::TaskAborted);
  EXPECT_TRUE(WaitUntil([&] { return sim_.RequestsFor(ltc::AbortProcedure).size() == 1u; }));
}

// An abort ends a command's wait for its acknowledgement at once, not only a procedure's wait for
// its notification; a command begun after it is not touched by it.
TEST_F(HardwareExchangeTest, AbortEndsACommandWaitingForItsAcknowledgement) {
  link_->SetExchangeLimits(tovik::testing::RoomyLimits());  // 10 s for the acknowledgement
  MethodBehaviour unanswered;
  unanswered.silent = true;
  unanswered.once = true;
  sim_.SetBehaviour(ltc::Track, unanswered);
  auto track = std::async(std::launch::async, [&] { return link_->Track(); });
  ASSERT_TRUE(sim_.WaitForRequests(1, std::chrono::seconds(5)));
  const auto aborted = Clock::now();
  EXPECT_EQ(link_->AbortProcedure(), ErrorType::Success);
  ASSERT_EQ(track.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto took = Clock::now() - aborted;
  EXPECT_EQ(track.get(), ErrorType::TaskAborted);
  // The wait itself is cut at once; the rest is the abort's own exchange on a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(sim_.RequestsFor(ltc::AbortProcedure).size(), 1u);
  EXPECT_EQ(link_->Track(), ErrorType::Success);
}

// An exchange that gave up before its reply came, followed at once by another of the same
// method: the late reply of the first must not be taken for the second's, also when it comes
// after the second's request went out. The first is answered 1 s after its request, the second
// 1.5 s after its own, so the first's reply comes between the second's request and its answer.
struct LateReplyCase {
  const char* name;
  ltc::MethodId method;
  MethodBehaviour first;   // the reply the first exchange gives up on
  MethodBehaviour second;  // the second's own answer
  ErrorType second_result;
  bool reconnect;  // the link connects anew between the two
};

void PrintTo(const LateReplyCase& c, std::ostream* os) { *os << c.name; }

ErrorType CallMethod(tovik::lt::HardwareCommunication& link, ltc::MethodId method) {
  std::string text;
  return method == ltc::VirtualLevel ? link.VirtualLevel() : link.GetSerialNumber(text);
}

std::vector<LateReplyCase> LateReplyCases() {
  constexpr auto kFirst = std::chrono::milliseconds(1000);
  constexpr auto kSecond = std::chrono::milliseconds(1500);
  LateReplyCase acknowledgement{"Acknowledgement", ltc::GetSerialNumber, {}, {},
                                ErrorType::Unsupported, false};
  acknowledgement.first.ack_delay = kFirst;
  acknowledgement.second.ack_delay = kSecond;
  acknowledgement.second.ack_error = 18;  // Unsupported
  LateReplyCase notification{"Notification", ltc::VirtualLevel, {}, {},
                             ErrorType::LevelAngleOutOfRange, false};
  notification.first.notification_delay = kFirst;
  notification.second.notification_delay = kSecond;
  notification.second.notification_error = 19;  // LevelAngleOutOfRange
  // A new connection owes nothing: the second takes its own answer at once.
  LateReplyCase reconnect{"AcknowledgementBeforeAReconnect", ltc::GetSerialNumber, {}, {},
                          ErrorType::Success, true};
  reconnect.first.ack_delay = kFirst;
  return {acknowledgement, notification, reconnect};
}

class LateReply : public tovik::testing::TrackerLinkFixture,
                  public ::testing::WithParamInterface<LateReplyCase> {};

TEST_P(LateReply, IsNotTakenByTheNextExchangeOfItsMethod) {
  const auto& c = GetParam();
  auto limits = tovik::testing::FastLimits();
  limits.ack_timeouts = 4;           // the first gives up after 400 ms
  limits.notification_timeouts = 4;  // likewise
  link_->SetExchangeLimits(limits);
  MethodBehaviour first = c.first;
  first.once = true;
  sim_.SetBehaviour(c.method, first);
  EXPECT_EQ(CallMethod(*link_, c.method), ErrorType::TimedoutNotificationNotReceived);
  if (c.reconnect) {
    ASSERT_EQ(link_->Connect("127.0.0.1"), ErrorType::Success);
  }
  sim_.SetBehaviour(c.method, c.second);
  link_->SetExchangeLimits(tovik::testing::RoomyLimits());
  const auto start = Clock::now();
  EXPECT_EQ(CallMethod(*link_, c.method), c.second_result);
  // Its own answer, not the end of its wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(sim_.RequestsFor(c.method).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, LateReply, ::testing::ValuesIn(LateReplyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A procedure whose acknowledgement comes after its exchange gave up, refusing it: a refused
// procedure does not start, so no notification is owed for it, and the next exchange of the
// method takes its own notification. The refusal either is already queued when the next request
// goes out or comes while the next exchange waits (its own acknowledgement comes after it, as the
// tracker answers in order: delayed as long, it is due after the refusal however late either was
// read).
struct LateRefusalCase {
  const char* name;
  std::chrono::milliseconds pause_before_next;  // lets the refusal arrive before the next request
  std::chrono::milliseconds next_ack_delay;
};

void PrintTo(const LateRefusalCase& c, std::ostream* os) { *os << c.name; }

const LateRefusalCase kLateRefusalCases[] = {
    {"QueuedBeforeTheNextRequest", std::chrono::milliseconds(1000), std::chrono::milliseconds(700)},
    {"ArrivingDuringTheNextExchange", std::chrono::milliseconds(0), std::chrono::milliseconds(700)},
};

class LateRefusal : public tovik::testing::TrackerLinkFixture,
                    public ::testing::WithParamInterface<LateRefusalCase> {};

TEST_P(LateRefusal, OwesNoNotificationToTheNextExchange) {
  const auto& c = GetParam();
  auto limits = tovik::testing::FastLimits();
  limits.ack_timeouts = 4;  // the first gives up after 400 ms
  link_->SetExchangeLimits(limits);
  MethodBehaviour refused;
  refused.ack_delay = std::chrono::milliseconds(700);
  refused.ack_error = 19;  // LevelAngleOutOfRange: refused, never notified
  refused.once = true;
  sim_.SetBehaviour(ltc::VirtualLevel, refused);
  EXPECT_EQ(link_->VirtualLevel(), ErrorType::TimedoutNotificationNotReceived);
  std::this_thread::sleep_for(c.pause_before_next);
  MethodBehaviour next;
  next.ack_delay = c.next_ack_delay;
  sim_.SetBehaviour(ltc::VirtualLevel, next);
  limits.ack_timeouts = 30;           // 3 s
  limits.notification_timeouts = 30;  // 3 s: the answer comes within a second
  link_->SetExchangeLimits(limits);
  EXPECT_EQ(link_->VirtualLevel(), ErrorType::Success);
  EXPECT_EQ(sim_.RequestsFor(ltc::VirtualLevel).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, LateRefusal, ::testing::ValuesIn(kLateRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A tracker that stops answering one method, then answers it again: the requests it never
// answered are settled by the answer to a query written after them, so the first call of that
// method once it answers again succeeds with its own answer instead of discarding it for theirs.
TEST_F(HardwareExchangeTest, AMethodAnsweredAgainSucceedsAtOnce) {
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(50);
  limits.ack_timeouts = 4;  // 200 ms a call
  link_->SetExchangeLimits(limits);
  MethodBehaviour unanswered;
  unanswered.silent = true;
  sim_.SetBehaviour(ltc::GetSerialNumber, unanswered);
  std::string serial;
  for (int i = 0; i < tovik::lt::HardwareCommunication::kUnawaitedReplyLimit + 2; ++i) {
    EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::TimedoutNotificationNotReceived);
  }
  sim_.ClearBehaviours();
  EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::Success);
  EXPECT_EQ(serial, sim_.State().serial_number);
  EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::Success);
}

// One lost acknowledgement of a method (the level matrix, or the Drel set's read, which waits one
// reply wait) and one of each of the four read-only queries that settle what a method owes, in
// either order: each costs its own call, and no more. The tracker answers again: that method and
// the weather are each asked and answered with their own answer (the tracker's state changes
// between calls, so another call's answer shows), the link asking a query again where none owes
// nothing.
struct QueriesOweCase {
  const char* name;
  ltc::MethodId method;
  bool method_lost_first;  // else the queries' acknowledgements are lost first
  bool weather_asked_first;
  // Queries asked to settle: one when a query's debt came after the one to settle, else one to
  // end the oldest debt and one whose answer ends the rest.
  std::size_t settling_queries;
};

void PrintTo(const QueriesOweCase& c, std::ostream* os) { *os << c.name; }

const QueriesOweCase kQueriesOweCases[] = {
    {"MatrixLostFirst", ltc::GetVirtualLevelMatrix, true, false, 1},
    {"MatrixLostFirstWeatherAskedFirst", ltc::GetVirtualLevelMatrix, true, true, 1},
    {"QueriesLostFirst", ltc::GetVirtualLevelMatrix, false, false, 2},
    {"DrelReadLostFirst", ltc::GetDrelCalibrationParameters, true, false, 1},
    {"QueriesLostBeforeADrelRead", ltc::GetDrelCalibrationParameters, false, false, 2},
};

class QueriesOwe : public tovik::testing::TrackerLinkFixture,
                   public ::testing::WithParamInterface<QueriesOweCase> {};

TEST_P(QueriesOwe, EachLostReplyCostsItsCallAndNoMethodIsShutOut) {
  const auto& c = GetParam();
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(200);  // a lost Drel read waits one
  limits.ack_timeouts = 3;                               // 600 ms a lost query
  link_->SetExchangeLimits(limits);
  std::vector<ltc::MethodId> lost(std::begin(kSettlingQueries), std::end(kSettlingQueries));
  lost.insert(c.method_lost_first ? lost.begin() : lost.end(), c.method);
  const auto call = [&](ltc::MethodId method, float marker) {
    sim_.UpdateState([marker](tovik::sim::TrackerState& s) {
      s.level_matrix[0] = marker;
      s.temperature = marker;
      s.drel[0] = marker;
    });
    std::vector<float> matrix;
    tovik::lt::DrelParameters drel{};
    tovik::lt::WeatherStationInfo weather;
    std::string text;
    std::uint16_t model = 0;
    tovik::lt::DeviceModel device_model{};
    ErrorType result = ErrorType::InternalError;
    float answer = marker;
    switch (method) {
      case ltc::GetVirtualLevelMatrix:
        result = link_->GetVirtualLevelMatrix(matrix);
        if (!matrix.empty()) answer = matrix[0];
        break;
      case ltc::GetDrelCalibrationParameters:
        result = link_->GetDrelCalibrationParameters(drel);
        answer = drel.t_offset;
        break;
      case ltc::GetEnvironment:
        result = link_->GetEnvironment(weather);
        answer = weather.temperature;
        break;
      case ltc::GetFWVersion: return link_->GetFirmwareVersion(text);
      case ltc::GetSerialNumber: return link_->GetSerialNumber(text);
      default: return link_->GetModelNumber(model, device_model);
    }
    return result == ErrorType::Success && answer != marker ? ErrorType::InternalError : result;
  };
  MethodBehaviour silent;
  silent.silent = true;
  silent.once = true;
  float marker = 100.0f;
  for (const ltc::MethodId method : lost) {
    sim_.SetBehaviour(method, silent);
    // A Drel exchange ends CommunicationFailed when its one reply wait passes.
    EXPECT_NE(call(method, ++marker), ErrorType::Success) << ltc::MethodId_Name(method);
  }
  sim_.ClearRequests();
  const ltc::MethodId first = c.weather_asked_first ? ltc::GetEnvironment : c.method;
  const ltc::MethodId second = c.weather_asked_first ? c.method : ltc::GetEnvironment;
  EXPECT_EQ(call(first, ++marker), ErrorType::Success) << ltc::MethodId_Name(first);
  EXPECT_EQ(call(second, ++marker), ErrorType::Success) << ltc::MethodId_Name(second);
  EXPECT_EQ(call(c.method, ++marker), ErrorType::Success);
  EXPECT_EQ(call(ltc::GetEnvironment, ++marker), ErrorType::Success);
  // Only the first call needs queries; the answer to the first request then ends every debt.
  std::string written;
  for (const auto& request : sim_.Requests()) written += " " + ltc::MethodId_Name(request.method());
  EXPECT_EQ(sim_.RequestsFor(c.method).size(), 2u) << written;
  EXPECT_EQ(sim_.Requests().size(), 4u + c.settling_queries) << written;
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, QueriesOwe, ::testing::ValuesIn(kQueriesOweCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A tracker that reads but answers none of the four read-only queries, nor aborts: what a method
// owes cannot be settled, yet the tracker gets no flood and nothing is shut out for good. An abort
// that owes asks a query again and, that query unanswered, goes out all the same, unawaited (its
// acknowledgement could not be told from the earlier abort's); a query that owes then waits for
// that abort's answer, written within the acknowledgement wait, and writes nothing. Once the
// tracker answers again, so does the next call.
TEST_F(HardwareExchangeTest, AnAbortIsWrittenWhenWhatItOwesCannotBeSettled) {
  LeaveEverySettlingQueryOwing();
  MethodBehaviour unanswered;
  unanswered.silent = true;
  sim_.SetBehaviour(ltc::AbortProcedure, unanswered);  // an answer would settle the queries
  std::string text;
  EXPECT_EQ(link_->AbortProcedure(), ErrorType::TimedoutNotificationNotReceived);

  EXPECT_EQ(link_->AbortProcedure(), ErrorType::TimedoutNotificationNotReceived);
  EXPECT_EQ(link_->GetSerialNumber(text), ErrorType::TimedoutNotificationNotReceived);
  ASSERT_TRUE(sim_.WaitForRequests(7, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a stray write would be in
  const auto requests = sim_.Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[5].method(), ltc::GetEnvironment);  // the query whose debt is oldest, again
  EXPECT_EQ(requests[6].method(), ltc::AbortProcedure);

  sim_.ClearBehaviours();
  EXPECT_EQ(link_->GetSerialNumber(text), ErrorType::Success);
  EXPECT_EQ(text, sim_.State().serial_number);
}

// The tracker answers in the order it reads: once a request written later is answered, an
// earlier one still unanswered never will be (nor, never started, notified), and its method's
// next exchange takes its own answer instead of discarding it as the dropped request's.
struct DroppedRequestCase {
  const char* name;
  ltc::MethodId method;
};

void PrintTo(const DroppedRequestCase& c, std::ostream* os) { *os << c.name; }

const DroppedRequestCase kDroppedRequestCases[] = {
    {"Query", ltc::GetSerialNumber},
    {"NotifiedProcedure", ltc::VirtualLevel},
};

class DroppedRequest : public tovik::testing::TrackerLinkFixture,
                       public ::testing::WithParamInterface<DroppedRequestCase> {};

TEST_P(DroppedRequest, CostsNothingOnceALaterRequestIsAnswered) {
  const auto& c = GetParam();
  auto limits = tovik::testing::FastLimits();
  limits.ack_timeouts = 4;  // 400 ms, far beyond an answer on loopback
  link_->SetExchangeLimits(limits);
  MethodBehaviour dropped;
  dropped.silent = true;
  dropped.once = true;
  sim_.SetBehaviour(c.method, dropped);
  EXPECT_EQ(CallMethod(*link_, c.method), ErrorType::TimedoutNotificationNotReceived);
  EXPECT_EQ(link_->Track(), ErrorType::Success);
  EXPECT_EQ(CallMethod(*link_, c.method), ErrorType::Success);
  EXPECT_EQ(sim_.RequestsFor(c.method).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, DroppedRequest, ::testing::ValuesIn(kDroppedRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A tracker that answers one method later than the link waits, other exchanges answered between:
// each late refusal is discarded as its own call's. More of them than kUnawaitedReplyLimit must not
// make the link take the last late refusal as the answer of the next call, which the tracker
// accepts.
TEST_F(HardwareExchangeTest, LateRefusalsBetweenAnsweredExchangesStayTheirOwnCalls) {
  constexpr int kLimit = tovik::lt::HardwareCommunication::kUnawaitedReplyLimit;
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(50);
  limits.ack_timeouts = 4;  // 200 ms a call
  link_->SetExchangeLimits(limits);
  MethodBehaviour late;
  late.ack_delay = std::chrono::milliseconds(300);
  late.ack_error = 18;  // Unsupported
  sim_.SetBehaviour(ltc::GetSerialNumber, late);
  std::string serial;
  std::string version;
  for (int i = 0; i < kLimit; ++i) {
    EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::TimedoutNotificationNotReceived);
    // Its refusal is in, well before the next answer, which the tracker gives only after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(link_->GetFirmwareVersion(version), ErrorType::Success);
  }
  EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::TimedoutNotificationNotReceived);
  // Accepted, as late: its answer comes after the refusal still owed.
  MethodBehaviour accepted;
  accepted.ack_delay = std::chrono::milliseconds(300);
  sim_.SetBehaviour(ltc::GetSerialNumber, accepted);
  limits.ack_timeouts = 30;  // 1.5 s
  link_->SetExchangeLimits(limits);
  EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::Success);
  EXPECT_EQ(serial, sim_.State().serial_number);
}

// A procedure acknowledged and never notified costs the call that waited for it and no more: the
// link aborts it (it may still be running) and what the abort shows read ends the notification
// owed, also when the abort's own acknowledgement never comes.
struct NeverNotifiedCase {
  const char* name;
  ltc::MethodId method;
  bool abort_acknowledgement_lost;
};

void PrintTo(const NeverNotifiedCase& c, std::ostream* os) { *os << c.name; }

const NeverNotifiedCase kNeverNotifiedCases[] = {
    {"VirtualLevel", ltc::VirtualLevel, false},
    {"Home", ltc::Home, false},
    {"VirtualLevelAbortAcknowledgementLost", ltc::VirtualLevel, true},
    {"HomeAbortAcknowledgementLost", ltc::Home, true},
};

class NeverNotified : public tovik::testing::TrackerLinkFixture,
                      public ::testing::WithParamInterface<NeverNotifiedCase> {};

TEST_P(NeverNotified, CostsOnlyTheCallThatWaitedForIt) {
  const auto& c = GetParam();
  sim_.SetAngularSpeed(0.0);
  MethodBehaviour withheld;
  withheld.withhold_notification = true;
  withheld.once = true;
  sim_.SetBehaviour(c.method, withheld);
  if (c.abort_acknowledgement_lost) {
    MethodBehaviour lost;
    lost.silent = true;
    lost.once = true;
    sim_.SetBehaviour(ltc::AbortProcedure, lost);
  }
  const auto call = [&] {
    return c.method == ltc::Home ? link_->Home(0) : link_->VirtualLevel();
  };
  EXPECT_EQ(call(), ErrorType::TimedoutNotificationNotReceived);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(), ErrorType::Success) << "call " << i + 2;
  EXPECT_EQ(sim_.RequestsFor(ltc::AbortProcedure).size(), 1u);
  EXPECT_EQ(sim_.RequestsFor(c.method).size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, NeverNotified, ::testing::ValuesIn(kNeverNotifiedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A procedure acknowledged and never notified, which the link aborts; the tracker accepts that
// abort, refuses it once, or refuses every abort (error 7, as a tracker with nothing running may
// answer). Whatever it answers, the missing notification costs the call that waited for it and at
// most one more: the later calls of the method, each acknowledged and notified within 20 ms, take
// their own notifications instead of having them discarded as the first one's.
struct RefusedAbortCase {
  const char* name;
  bool refused;
  bool once;
};

void PrintTo(const RefusedAbortCase& c, std::ostream* os) { *os << c.name; }

const RefusedAbortCase kRefusedAbortCases[] = {
    {"Accepted", false, false},
    {"RefusedOnce", true, true},
    {"RefusedAlways", true, false},
};

class AbortOfAProcedureLeftRunning : public tovik::testing::TrackerLinkFixture,
                                     public ::testing::WithParamInterface<RefusedAbortCase> {};

TEST_P(AbortOfAProcedureLeftRunning, CostsAtMostOneMoreCallWhateverTheTrackerAnswers) {
  const auto& c = GetParam();
  constexpr int kLaterCalls = 12;
  MethodBehaviour withheld;
  withheld.withhold_notification = true;
  withheld.once = true;
  sim_.SetBehaviour(ltc::VirtualLevel, withheld);
  if (c.refused) {
    MethodBehaviour refused;
    refused.ack_error = 7;  // NoMeasurementIsRunning
    refused.once = c.once;
    sim_.SetBehaviour(ltc::AbortProcedure, refused);
  }
  EXPECT_EQ(link_->VirtualLevel(), ErrorType::TimedoutNotificationNotReceived);
  int failed = 0;
  std::string failures;
  for (int i = 0; i < kLaterCalls; ++i) {
    const ErrorType result = link_->VirtualLevel();
    if (result != ErrorType::Success) {
      ++failed;
      failures +=
          " call " + std::to_string(i + 1) + ": " + std::string(tovik::lt::EnumName(result)) + ";";
    }
  }
  EXPECT_LE(failed, 1) << failures;
  EXPECT_EQ(sim_.RequestsFor(ltc::VirtualLevel).size(), static_cast<std::size_t>(kLaterCalls + 1));
  RecordProperty("later_calls_failed", failed);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, AbortOfAProcedureLeftRunning,
                         ::testing::ValuesIn(kRefusedAbortCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A SpiralSearch is awaited for as long as its time limit lets it run, and its report margin
// more, never less than the usual notification wait: a report inside that wait ends it with its own
// result and nothing aborted; without one it ends TimedoutNotificationNotReceived past the wait
// (not before) and the link stops the search.
struct SearchWaitCase {
  const char* name;
  int notification_timeouts;  // the usual wait, in 100 ms reply waits
  float time_limit_ms;
  std::optional<std::chrono::milliseconds> report;  // when the tracker reports; none: never
  ErrorType result;
  std::chrono::milliseconds wait;  // how long the link waits for the report
};

void PrintTo(const SearchWaitCase& c, std::ostream* os) { *os << c.name; }

const SearchWaitCase kSearchWaitCases[] = {
    // The usual 2 s wait would have cut it.
    {"ReportPastTheUsualWaitWithinTheLimit", 20, 3000.0f, std::chrono::milliseconds(2500),
     ErrorType::Success, std::chrono::milliseconds(8000)},
    {"NeverReported", 20, 1000.0f, std::nullopt, ErrorType::TimedoutNotificationNotReceived,
     std::chrono::milliseconds(6000)},
    // A short limit keeps the usual wait (8 s here), longer than the limit and the margin.
    {"ShortLimitKeepsTheUsualWait", 80, 1.0f, std::chrono::milliseconds(6500), ErrorType::Success,
     std::chrono::milliseconds(8000)},
};

class SearchWait : public tovik::testing::TrackerLinkFixture,
                   public ::testing::WithParamInterface<SearchWaitCase> {};

TEST_P(SearchWait, LastsAsLongAsTheSearchMay) {
  const auto& c = GetParam();
  static_assert(tovik::lt::HardwareCommunication::kSpiralSearchReportMargin ==
                std::chrono::milliseconds(5000));
  auto limits = tovik::testing::FastLimits();
  limits.notification_timeouts = c.notification_timeouts;
  link_->SetExchangeLimits(limits);
  MethodBehaviour search;
  if (c.report) {
    search.notification_delay = *c.report;
  } else {
    search.withhold_notification = true;
  }
  sim_.SetBehaviour(ltc::SpiralSearch, search);
  const auto start = Clock::now();
  EXPECT_EQ(link_->SpiralSearch(2000.0f, 50.0f, c.time_limit_ms), c.result);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (c.report) {
    EXPECT_GE(took, c.report->count());
    EXPECT_LT(took, c.wait.count());
    EXPECT_TRUE(sim_.RequestsFor(ltc::AbortProcedure).empty());
  } else {
    EXPECT_GE(took, c.wait.count());
    EXPECT_LT(took, (c.wait + std::chrono::seconds(2)).count());
    EXPECT_TRUE(WaitUntil([&] { return sim_.RequestsFor(ltc::AbortProcedure).size() == 1u; }));
  }
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, SearchWait, ::testing::ValuesIn(kSearchWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The tracker notifies only a procedure it has acknowledged: a notification that comes while a
// procedure still awaits its acknowledgement (here a copy of the previous one's) is not its own,
// and taking it would leave the procedure's own notification unclaimed and the call failed.
TEST_F(HardwareExchangeTest, ANotificationBeforeTheAcknowledgementIsNotTheProceduresOwn) {
  ASSERT_EQ(link_->VirtualLevel(), ErrorType::Success);
  MethodBehaviour slow;
  slow.ack_delay = std::chrono::milliseconds(300);
  sim_.SetBehaviour(ltc::VirtualLevel, slow);
  sim_.ClearRequests();
  std::thread copy([&] {
    ASSERT_TRUE(sim_.WaitForRequests(1, std::chrono::seconds(5)));
    ltc::Response notification;
    notification.set_response_type(ltc::notif);
    notification.set_method(ltc::VirtualLevel);
    sim_.SendResponse(notification);
  });
  EXPECT_EQ(link_->VirtualLevel(), ErrorType::Success);
  copy.join();
}

// One acknowledgement that never comes: the next calls of its method each succeed with their own
// answer (the tracker's state changes between them, so an answer to another call shows). A
// request the same as the unanswered one is written again; another is written at once.
struct LostAcknowledgementCase {
  const char* name;
  ltc::MethodId method;
  // Call number i (0: the one whose acknowledgement is lost); true when it got its own answer.
  std::function<bool(tovik::lt::HardwareCommunication&, tovik::sim::TrackerSimulator&, int)> call;
};

void PrintTo(const LostAcknowledgementCase& c, std::ostream* os) { *os << c.name; }

const LostAcknowledgementCase kLostAcknowledgementCases[] = {
    {"Query", ltc::GetVirtualLevelMatrix,
     [](tovik::lt::HardwareCommunication& link, tovik::sim::TrackerSimulator& sim, int i) {
       sim.UpdateState([i](tovik::sim::TrackerState& s) { s.level_matrix[0] = 10.0f + i; });
       std::vector<float> matrix;
       return link.GetVirtualLevelMatrix(matrix) == ErrorType::Success &&
              matrix.at(0) == 10.0f + i;
     }},
    {"ModeCall", ltc::Track,
     [](tovik::lt::HardwareCommunication& link, tovik::sim::TrackerSimulator&, int) {
       return link.Track() == ErrorType::Success;
     }},
    {"DrelWriteSameSet", ltc::SetDrelCalibrationParameters,
     [](tovik::lt::HardwareCommunication& link, tovik::sim::TrackerSimulator& sim, int) {
       sim.UpdateState([](tovik::sim::TrackerState& s) { s.drel[0] = 0.0f; });
       return link.SetDrelCalibrationParameters(DrelSet(1.0f)) == ErrorType::Success &&
              sim.State().drel[0] == 1.0f;
     }},
    {"DrelWriteAnotherSet", ltc::SetDrelCalibrationParameters,
     [](tovik::lt::HardwareCommunication& link, tovik::sim::TrackerSimulator& sim, int i) {
       return link.SetDrelCalibrationParameters(DrelSet(1.0f + i)) == ErrorType::Success &&
              sim.State().drel[0] == 1.0f + i;
     }},
    {"Abort", ltc::AbortProcedure,
     [](tovik::lt::HardwareCommunication& link, tovik::sim::TrackerSimulator&, int) {
       return link.AbortProcedure() == ErrorType::Success;
     }},
};

class LostAcknowledgement : public tovik::testing::TrackerLinkFixture,
                            public ::testing::WithParamInterface<LostAcknowledgementCase> {};

TEST_P(LostAcknowledgement, CostsOnlyItsOwnCall) {
  const auto& c = GetParam();
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(500);  // the Drel exchanges wait once
  limits.ack_timeouts = 2;
  link_->SetExchangeLimits(limits);
  MethodBehaviour lost;
  lost.silent = true;
  lost.once = true;
  sim_.SetBehaviour(c.method, lost);
  EXPECT_FALSE(c.call(*link_, sim_, 0));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(c.call(*link_, sim_, i)) << "call " << i;
  EXPECT_EQ(sim_.RequestsFor(c.method).size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, LostAcknowledgement,
                         ::testing::ValuesIn(kLostAcknowledgementCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A Drel read answered late, then a Drel write answered late behind it: the read asked again is
// not taken over by the first one, whose answer shows the set from before the write; it is
// written anew behind the write and reads the set the write left.
TEST_F(HardwareExchangeTest, ADrelReadAskedAgainAfterAWriteReadsWhatTheWriteLeft) {
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(200);  // the Drel exchanges wait once
  link_->SetExchangeLimits(limits);
  MethodBehaviour late;
  late.ack_delay = std::chrono::milliseconds(1000);
  late.once = true;
  sim_.SetBehaviour(ltc::GetDrelCalibrationParameters, late);  // the write's answer comes after
  tovik::lt::DrelParameters read{};
  EXPECT_EQ(link_->GetDrelCalibrationParameters(read), ErrorType::CommunicationFailed);
  EXPECT_EQ(link_->SetDrelCalibrationParameters(DrelSet(2.0f)), ErrorType::CommunicationFailed);
  limits.receive_wait = std::chrono::milliseconds(3000);  // room for the late answers
  link_->SetExchangeLimits(limits);
  ASSERT_EQ(link_->GetDrelCalibrationParameters(read), ErrorType::Success);
  EXPECT_EQ(read.t_offset, 2.0f);
  EXPECT_EQ(sim_.RequestsFor(ltc::GetDrelCalibrationParameters).size(), 2u);
}

// A tracker that reads nothing for a while (frozen, shorter than the silence bound), asked by a
// method that owes: the same request asked again and again is written once, the retries waiting
// for the query that settles it, so the thawed tracker reads it once, not once per call; a
// different request (the measurement indication switched off again, another Drel set), and an
// abort, are not held back by that debt: each goes out right behind its query, and the thawed
// tracker reads it. After the thaw the method's next call takes its own answer.
struct OwingWhileFrozenCase {
  const char* name;
  ltc::MethodId method;
  // Call number i of the method.
  std::function<ErrorType(tovik::lt::HardwareCommunication&, int)> call;
  int calls;           // while frozen
  ErrorType each;      // what each of them ends with
  std::size_t reads;   // what the thawed tracker reads of them
  std::function<bool(const tovik::sim::TrackerState&)> left;  // the state they leave
};

void PrintTo(const OwingWhileFrozenCase& c, std::ostream* os) { *os << c.name; }

const OwingWhileFrozenCase kOwingWhileFrozenCases[] = {
    {"SameRequest", ltc::Track,
     [](tovik::lt::HardwareCommunication& link, int) { return link.Track(); }, 3,
     ErrorType::TimedoutNotificationNotReceived, 1,
     [](const tovik::sim::TrackerState&) { return true; }},
    {"AnotherLedCommand", ltc::SetLEDMode,
     [](tovik::lt::HardwareCommunication& link, int i) { return link.SetGreenLEDBlinking(i == 0); },
     2, ErrorType::TimedoutNotificationNotReceived, 2,
     [](const tovik::sim::TrackerState& s) { return s.led_mode == 0; }},
    {"AnotherDrelSet", ltc::SetDrelCalibrationParameters,
     [](tovik::lt::HardwareCommunication& link, int i) {
       return link.SetDrelCalibrationParameters(DrelSet(1.0f + i));
     },
     2, ErrorType::CommunicationFailed, 2,
     [](const tovik::sim::TrackerState& s) { return s.drel[0] == 2.0f; }},
    {"Abort", ltc::AbortProcedure,
     [](tovik::lt::HardwareCommunication& link, int) { return link.AbortProcedure(); }, 2,
     ErrorType::TimedoutNotificationNotReceived, 2,
     [](const tovik::sim::TrackerState&) { return true; }},
};

class OwingWhileFrozen : public tovik::testing::TrackerLinkFixture,
                         public ::testing::WithParamInterface<OwingWhileFrozenCase> {};

TEST_P(OwingWhileFrozen, TheSameRequestIsWrittenOnceAnotherAndAnAbortRightBehindTheirQuery) {
  const auto& c = GetParam();
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(50);
  limits.ack_timeouts = 6;  // 300 ms a call: they end well before the silence verdict
  link_->SetExchangeLimits(limits);
  sim_.Freeze(true);
  for (int i = 0; i < c.calls; ++i) EXPECT_EQ(c.call(*link_, i), c.each) << "call " << i;
  ASSERT_FALSE(link_->IsPeerLost());
  sim_.Freeze(false);
  link_->SetExchangeLimits(tovik::testing::RoomyLimits());
  // Answered once the tracker has read everything written before it.
  std::string serial;
  ASSERT_EQ(link_->GetSerialNumber(serial), ErrorType::Success);
  EXPECT_EQ(sim_.RequestsFor(c.method).size(), c.reads);
  EXPECT_TRUE(c.left(sim_.State()));
  EXPECT_EQ(c.call(*link_, c.calls), ErrorType::Success);
  EXPECT_EQ(sim_.RequestsFor(c.method).size(), c.reads + 1);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, OwingWhileFrozen,
                         ::testing::ValuesIn(kOwingWhileFrozenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Acknowledgements that each come after their call stopped waiting: a call fails or gets its own
// answer, never the one of the call before; once the tracker answers in time again, the next call
// gets its own.
TEST_F(HardwareExchangeTest, LateAcknowledgementsAreNeverAnotherCallsAnswer) {
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(50);
  limits.ack_timeouts = 6;  // 300 ms a call
  link_->SetExchangeLimits(limits);
  MethodBehaviour late;
  late.ack_delay = std::chrono::milliseconds(400);
  sim_.SetBehaviour(ltc::GetVirtualLevelMatrix, late);
  const auto call = [&](float marker) {
    sim_.UpdateState([marker](tovik::sim::TrackerState& s) { s.level_matrix[0] = marker; });
    std::vector<float> matrix;
    const ErrorType result = link_->GetVirtualLevelMatrix(matrix);
    return result != ErrorType::Success || (matrix.size() == 9 && matrix[0] == marker);
  };
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(call(100.0f + i)) << "call " << i;
  sim_.ClearBehaviours();
  link_->SetExchangeLimits(tovik::testing::RoomyLimits());  // the last late answer is still due
  sim_.UpdateState([](tovik::sim::TrackerState& s) { s.level_matrix[0] = 7.0f; });
  std::vector<float> matrix;
  ASSERT_EQ(link_->GetVirtualLevelMatrix(matrix), ErrorType::Success);
  EXPECT_EQ(matrix[0], 7.0f);
}

// A tracker that holds back its answers for a while (the first held back holds back all those read
// after it) and never answers the settling queries meanwhile, while calls of a method that owes go
// on: each call asks a query, until one has been asked as often as the link keeps account of (by
// the settling, or by the probe of a silent tracker). When the held answers come, the last call,
// whose own request the tracker refuses, gets that refusal: no earlier call's answer is taken for
// it, as it was when the account forgot a query whose answer was still to come and took that
// answer for a later query's.
struct HeldAnswersCase {
  const char* name;
  int calls;             // calls of the method while the answers are held
  bool probed;           // then the tracker falls silent and is probed
  bool every_query_full;  // every query owes as many as kept before the last two of those calls
};

void PrintTo(const HeldAnswersCase& c, std::ostream* os) { *os << c.name; }

// The first call of the method owes nothing; the next three each ask one of the other queries
// once; each later one asks GetEnvironment, the query owing from longest ago, again.
constexpr int kCallsToFillTheQuery = tovik::lt::HardwareCommunication::kUnawaitedReplyLimit + 3;

const HeldAnswersCase kHeldAnswersCases[] = {
    {"AskedAgainBySettling", kCallsToFillTheQuery + 1, false, false},
    {"AskedAgainByTheProbe", kCallsToFillTheQuery, true, false},
    // Every query asked as often as the link keeps account of: a call still asks the one owing
    // from longest ago again.
    {"EveryQueryAskedAsOftenAsKept", 4 * tovik::lt::HardwareCommunication::kUnawaitedReplyLimit + 2,
     false, true},
};

class HeldAnswers : public tovik::testing::TrackerLinkFixture,
                    public ::testing::WithParamInterface<HeldAnswersCase> {};

TEST_P(HeldAnswers, NoCallTakesAnEarlierCallsAnswer) {
  const auto& c = GetParam();
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(50);
  limits.ack_timeouts = 4;  // 200 ms a call
  link_->SetExchangeLimits(limits);
  MethodBehaviour held;
  held.ack_delay = std::chrono::seconds(12);
  held.once = true;
  sim_.SetBehaviour(ltc::GetEnvironment, held);
  const auto release = Clock::now() + held.ack_delay;  // or a little later
  tovik::lt::WeatherStationInfo weather;
  EXPECT_EQ(link_->GetEnvironment(weather), ErrorType::TimedoutNotificationNotReceived);
  MethodBehaviour silent;
  silent.silent = true;
  for (const ltc::MethodId query : kSettlingQueries) {
    sim_.SetBehaviour(query, silent);
  }
  float marker = 100.0f;
  const auto call = [&] {
    const std::vector<float> matrix = {++marker, 0, 0, 0, 1, 0, 0, 0, 1};
    return link_->SetVirtualLevelMatrix(matrix);
  };
  std::size_t written_before_the_last_two = 0;
  for (int i = 0; i < c.calls; ++i) {
    // The last two come once the queries asked before are past their wait (a query still to be
    // answered would be awaited instead of asking one), and the tracker has read what was written.
    if (i >= c.calls - 2) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (i == c.calls - 2) written_before_the_last_two = sim_.Requests().size();
    EXPECT_EQ(call(), ErrorType::TimedoutNotificationNotReceived) << "call " << i + 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a stray write would be in
  if (c.every_query_full) {
    // Each call writes at most a query and its own request.
    EXPECT_LE(sim_.Requests().size(), written_before_the_last_two + 4);
  }
  // Writes stay bounded: each query at most as often as kept (until every query owes that many),
  // nothing but the queries, the method and an abort.
  std::size_t written = sim_.RequestsFor(ltc::SetVirtualLevelMatrix).size() +
                        sim_.RequestsFor(ltc::AbortProcedure).size();
  for (const ltc::MethodId query : kSettlingQueries) {
    EXPECT_LE(sim_.RequestsFor(query).size(),
              static_cast<std::size_t>(tovik::lt::HardwareCommunication::kUnawaitedReplyLimit +
                                       (c.every_query_full ? 2 : 0)))
        << ltc::MethodId_Name(query);
    written += sim_.RequestsFor(query).size();
  }
  EXPECT_EQ(sim_.Requests().size(), written);
  if (c.probed) {
    sim_.PauseStream(true);
    std::this_thread::sleep_for(tovik::common::kPeerSilenceLimit + std::chrono::milliseconds(200));
    EXPECT_TRUE(link_->ProbeSilentPeer());  // nothing arrives: judged lost
    sim_.PauseStream(false);
    ASSERT_TRUE(WaitUntil([&] { return !link_->IsPeerLost(); }));
  }
  ASSERT_LT(Clock::now(), release - std::chrono::seconds(1)) << "the answers came too early";
  MethodBehaviour refused;
  refused.ack_error = 14;  // InvalidInputParameter
  refused.once = true;
  sim_.SetBehaviour(ltc::SetVirtualLevelMatrix, refused);
  link_->SetExchangeLimits(tovik::testing::RoomyLimits());  // past the held answers
  EXPECT_EQ(call(), ErrorType::InvalidInputParameter);
  EXPECT_GE(Clock::now(), release);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, HeldAnswers, ::testing::ValuesIn(kHeldAnswersCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The settling queries' answers lost (not held: they never come) until every query has been
// asked as often as the link keeps account of, then the tracker answers again: the method that
// owes, and a query that owes, are asked and succeed; they are not left failing unsent because
// every query owes answers that will never come.
TEST_F(HardwareExchangeTest, QueriesLostAsOftenAsKeptLeaveNoMethodUnasked) {
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(50);
  limits.ack_timeouts = 4;  // 200 ms a call
  link_->SetExchangeLimits(limits);
  const ltc::MethodId queries[] = {ltc::GetEnvironment, ltc::GetFWVersion, ltc::GetSerialNumber,
                                   ltc::GetModelNumber};
  MethodBehaviour silent;
  silent.silent = true;
  for (const ltc::MethodId query : queries) sim_.SetBehaviour(query, silent);
  MethodBehaviour lost_once = silent;
  lost_once.once = true;
  sim_.SetBehaviour(ltc::GetVirtualLevelMatrix, lost_once);
  std::vector<float> matrix;
  EXPECT_EQ(link_->GetVirtualLevelMatrix(matrix), ErrorType::TimedoutNotificationNotReceived);
  const auto every_query_asked_as_often_as_kept = [&] {
    for (const ltc::MethodId query : queries) {
      if (sim_.RequestsFor(query).size() <
          static_cast<std::size_t>(tovik::lt::HardwareCommunication::kUnawaitedReplyLimit)) {
        return false;
      }
    }
    return true;
  };
  // Each call asks one query (or awaits one still within its wait) and ends without an answer.
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (!every_query_asked_as_often_as_kept() && Clock::now() < give_up) {
    EXPECT_EQ(link_->GetVirtualLevelMatrix(matrix), ErrorType::TimedoutNotificationNotReceived);
  }
  ASSERT_TRUE(every_query_asked_as_often_as_kept());
  sim_.ClearBehaviours();
  limits.ack_timeouts = 20;  // 1 s, room for an answer on a loaded machine
  link_->SetExchangeLimits(limits);
  // Past the last query's wait, so that its answer, which never comes, is not awaited instead.
  std::this_thread::sleep_for(limits.receive_wait * limits.ack_timeouts +
                              std::chrono::milliseconds(100));
  EXPECT_EQ(link_->GetVirtualLevelMatrix(matrix), ErrorType::Success);
  EXPECT_EQ(matrix.size(), 9u);
  tovik::lt::WeatherStationInfo weather;
  EXPECT_EQ(link_->GetEnvironment(weather), ErrorType::Success);
}

// A call made while a SpiralSearch runs waits for the link as long as the search may hold it,
// longer than the usual exchange (here 1 s for the acknowledgement and 2 s for a notification),
// and is answered once the search reports.
TEST_F(HardwareExchangeTest, ACallWaitsForTheLinkWhileALongSearchRuns) {
  MethodBehaviour search;
  search.notification_delay = std::chrono::seconds(9);
  sim_.SetBehaviour(ltc::SpiralSearch, search);
  auto searching =
      std::async(std::launch::async, [&] { return link_->SpiralSearch(2000.0f, 50.0f, 10000.0f); });
  ASSERT_TRUE(sim_.WaitForRequests(1, std::chrono::seconds(5)));
  std::string serial;
  EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::Success);
  EXPECT_EQ(serial, sim_.State().serial_number);
  EXPECT_EQ(searching.get(), ErrorType::Success);
}

// An abort whose method still owes an acknowledgement (that of an abort the tracker read without
// answering, which stopped nothing) goes out right behind the query whose answer will settle that,
// not after the answer: a tracker slow to answer reads it at once and stops its move.
TEST_F(HardwareExchangeTest, AnAbortGoesOutRightBehindTheQueryThatSettlesItsDebt) {
  auto limits = tovik::testing::RoomyLimits();
  limits.ack_timeouts = 30;  // 3 s
  link_->SetExchangeLimits(limits);
  sim_.SetAngularSpeed(5.0);  // 90 degrees: 18 s
  sim_.UpdateState([](tovik::sim::TrackerState& s) { s.az = 90.0f; });
  auto home = std::async(std::launch::async, [&] { return link_->Home(0); });
  ASSERT_TRUE(WaitUntil([&] { return sim_.IsMoving(); }));
  MethodBehaviour lost;
  lost.silent = true;
  lost.once = true;
  sim_.SetBehaviour(ltc::AbortProcedure, lost);
  EXPECT_EQ(link_->AbortProcedure(), ErrorType::TimedoutNotificationNotReceived);
  EXPECT_EQ(home.get(), ErrorType::TaskAborted);
  ASSERT_TRUE(sim_.IsMoving());
  MethodBehaviour slow;
  slow.ack_delay = std::chrono::seconds(2);
  slow.once = true;
  sim_.SetBehaviour(ltc::GetEnvironment, slow);
  auto abort = std::async(std::launch::async, [&] { return link_->AbortProcedure(); });
  EXPECT_TRUE(WaitUntil([&] { return !sim_.IsMoving(); }, std::chrono::seconds(1)));
  EXPECT_EQ(abort.get(), ErrorType::Success);
}

// What the last connection learnt of its answers is not carried into the next: there, a query
// written for a Drel read whose own answer was lost, and not answered yet, is awaited by the next
// read instead of another query being asked.
TEST_F(HardwareExchangeTest, ANewConnectionAwaitsItsOwnQueryStillToBeAnswered) {
  tovik::lt::WeatherStationInfo weather;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(link_->GetEnvironment(weather), ErrorType::Success);
  ASSERT_EQ(link_->Connect("127.0.0.1"), ErrorType::Success);
  MethodBehaviour lost;
  lost.silent = true;
  lost.once = true;
  sim_.SetBehaviour(ltc::GetDrelCalibrationParameters, lost);
  tovik::lt::DrelParameters drel{};
  EXPECT_EQ(link_->GetDrelCalibrationParameters(drel), ErrorType::CommunicationFailed);
  MethodBehaviour slow;
  slow.ack_delay = std::chrono::milliseconds(600);  // past a Drel read's one reply wait
  slow.once = true;
  sim_.SetBehaviour(ltc::GetEnvironment, slow);
  sim_.ClearRequests();
  EXPECT_EQ(link_->GetDrelCalibrationParameters(drel), ErrorType::CommunicationFailed);
  EXPECT_EQ(link_->GetDrelCalibrationParameters(drel), ErrorType::CommunicationFailed);
  EXPECT_TRUE(
      WaitUntil([&] { return link_->GetDrelCalibrationParameters(drel) == ErrorType::Success; },
                std::chrono::seconds(3)));
  // One query asked in all (the tracker has read everything up to the read it answered).
  EXPECT_EQ(sim_.Requests().size(), sim_.RequestsFor(ltc::GetDrelCalibrationParameters).size() + 1);
}

// The late answer of an earlier call, coming while a call waits for the settling query's answer
// (every query owing from before that call, so none settles at once), shows the tracker read past
// every debt before it: the call goes on at once, though the query's answer never comes.
TEST_F(HardwareExchangeTest, ALateAnswerOfAnEarlierCallEndsTheSettlingWait) {
  LeaveEverySettlingQueryOwing();
  MethodBehaviour late;
  late.ack_delay = std::chrono::milliseconds(700);
  late.once = true;
  sim_.SetBehaviour(ltc::GetVirtualLevelMatrix, late);
  std::vector<float> matrix;
  EXPECT_EQ(link_->GetVirtualLevelMatrix(matrix), ErrorType::TimedoutNotificationNotReceived);
  link_->SetExchangeLimits(tovik::testing::RoomyLimits());
  sim_.UpdateState([](tovik::sim::TrackerState& s) { s.level_matrix[0] = 7.0f; });
  const auto start = Clock::now();
  ASSERT_EQ(link_->GetVirtualLevelMatrix(matrix), ErrorType::Success);
  EXPECT_EQ(matrix.at(0), 7.0f);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

// The probe of a silent tracker asks GetEnvironment while an earlier one is still to be answered;
// that earlier answer comes first and ends the probe's wait. The probe's own answer, coming after,
// is still owed to the probe: the next weather call gets its own reading, not the probe's older
// one.
TEST_F(HardwareExchangeTest, TheProbesLateAnswerIsNotTheNextCallsAnswer) {
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(50);
  limits.ack_timeouts = 4;  // 200 ms a call
  link_->SetExchangeLimits(limits);
  MethodBehaviour late;
  late.ack_delay = std::chrono::seconds(4);
  late.once = true;
  sim_.SetBehaviour(ltc::GetEnvironment, late);
  sim_.PauseStream(true);
  const auto paused = Clock::now();
  tovik::lt::WeatherStationInfo weather;
  EXPECT_EQ(link_->GetEnvironment(weather), ErrorType::TimedoutNotificationNotReceived);
  MethodBehaviour probe_answer;
  probe_answer.ack_delay = std::chrono::milliseconds(1500);  // after the earlier answer
  probe_answer.once = true;
  sim_.SetBehaviour(ltc::GetEnvironment, probe_answer);
  sim_.UpdateState([](tovik::sim::TrackerState& s) { s.temperature = 11.0f; });
  std::this_thread::sleep_until(paused + tovik::common::kPeerSilenceLimit +
                                std::chrono::milliseconds(200));
  EXPECT_FALSE(link_->ProbeSilentPeer());
  ASSERT_EQ(sim_.RequestsFor(ltc::GetEnvironment).size(), 2u);
  sim_.PauseStream(false);
  sim_.UpdateState([](tovik::sim::TrackerState& s) { s.temperature = 33.0f; });
  link_->SetExchangeLimits(tovik::testing::RoomyLimits());
  ASSERT_EQ(link_->GetEnvironment(weather), ErrorType::Success);
  EXPECT_EQ(weather.temperature, 33.0f);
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

// --- a tracker that falls silent ---

// The link with the firmware's exchange limits (about 8 s for an acknowledgement), watched as the
// task engine watches it (ProbeSilentPeer every 100 ms), its log in a folder of the test's own.
class SilenceVerdictTest : public ::testing::Test {
 protected:
  // The verdict comes the silence limit and the query's wait after the last arrival; a waiting
  // command ends right after it.
  static constexpr auto kVerdictBound = tovik::common::kPeerSilenceLimit +
                                        tovik::lt::HardwareCommunication::kPeerProbeWait +
                                        std::chrono::milliseconds(300);

  void SetUp() override {
    ASSERT_FALSE(scratch_.Path().empty());
    logger_ = std::make_shared<tovik::lt::Logger>(scratch_.Path().string().c_str());
    ASSERT_TRUE(sim_.Start());
    link_ = tovik::testing::MakeLink(logger_);
    ASSERT_EQ(link_->Connect("127.0.0.1"), ErrorType::Success);
  }

  void TearDown() override {
    StopWatch();
    link_.reset();
    logger_.reset();
    sim_.Stop();
  }

  void StartWatch() {
    watch_ = std::thread([this] {
      while (!stop_watch_.load()) {
        link_->ProbeSilentPeer();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }

  void StopWatch() {
    stop_watch_.store(true);
    if (watch_.joinable()) watch_.join();
  }

  // The moment the simulator froze itself on a request.
  Clock::time_point FrozenAt() {
    EXPECT_TRUE(WaitUntil([&] { return sim_.FrozenSince().has_value(); }));
    return sim_.FrozenSince().value_or(Clock::now());
  }

  // Lines of the log that hold text. The log is whole only once the link and the logger are
  // gone, so this ends them.
  std::size_t CountLogLines(const std::string& text) {
    StopWatch();
    link_.reset();
    logger_.reset();
    std::ifstream in(scratch_.Path() / tovik::lt::Logger::kLogFileName);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  tovik::testing::ScratchDirectory scratch_{"beamhost-verdict"};
  std::shared_ptr<tovik::lt::Logger> logger_;
  tovik::sim::TrackerSimulator sim_;
  std::unique_ptr<tovik::lt::HardwareCommunication> link_;
  std::thread watch_;
  std::atomic<bool> stop_watch_{false};
};

// A command's acknowledgement held up: by a tracker that is slow but streams, by a freeze shorter
// than the silence limit, and by one that lasts, which the verdict ends.
struct HeldAcknowledgementCase {
  const char* name;
  MethodBehaviour behaviour;       // of Track
  std::chrono::milliseconds thaw;  // a freeze ends this long after it began; 0: it lasts
  ErrorType result;
};

void PrintTo(const HeldAcknowledgementCase& c, std::ostream* os) { *os << c.name; }

HeldAcknowledgementCase LateButStreaming() {
  HeldAcknowledgementCase c{"LateButStreaming", {}, std::chrono::milliseconds(0),
                            ErrorType::Success};
  c.behaviour.ack_delay = std::chrono::milliseconds(5500);
  return c;
}

HeldAcknowledgementCase FrozenBriefly() {
  HeldAcknowledgementCase c{"FrozenBriefly", {}, std::chrono::milliseconds(2500),
                            ErrorType::Success};
  c.behaviour.freeze = true;
  return c;
}

HeldAcknowledgementCase Frozen() {
  HeldAcknowledgementCase c{"Frozen", {}, std::chrono::milliseconds(0),
                            ErrorType::CommunicationFailed};
  c.behaviour.freeze = true;
  return c;
}

class HeldAcknowledgement : public SilenceVerdictTest,
                            public ::testing::WithParamInterface<HeldAcknowledgementCase> {};

TEST_P(HeldAcknowledgement, TheCommandEndsAsTheVerdictSaysWithOneLogLine) {
  const auto& c = GetParam();
  StartWatch();
  MethodBehaviour behaviour = c.behaviour;
  behaviour.once = true;
  sim_.SetBehaviour(ltc::Track, behaviour);
  const auto start = Clock::now();
  auto track = std::async(std::launch::async, [&] { return link_->Track(); });
  Clock::time_point frozen = start;
  if (c.behaviour.freeze) {
    frozen = FrozenAt();
    if (c.thaw.count() > 0) {
      std::this_thread::sleep_until(frozen + c.thaw);
      sim_.Freeze(false);
    }
  }
  ASSERT_EQ(track.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto end = Clock::now();
  EXPECT_EQ(track.get(), c.result);
  if (c.result == ErrorType::CommunicationFailed) {
    // Not before the silence rule says so, and right after it has.
    EXPECT_GT(end - frozen, tovik::common::kPeerSilenceLimit +
                                tovik::lt::HardwareCommunication::kPeerProbeWait -
                                std::chrono::milliseconds(200));
    EXPECT_LT(end - frozen, kVerdictBound);
    EXPECT_TRUE(link_->IsPeerLost());
    EXPECT_EQ(CountLogLines("No acknowledgement of Track"), 1u);
  } else {
    EXPECT_GE(end - start, c.behaviour.ack_delay);
    EXPECT_FALSE(link_->IsPeerLost());
  }
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, HeldAcknowledgement,
                         ::testing::Values(LateButStreaming(), FrozenBriefly(), Frozen()),
                         [](const auto& info) { return std::string(info.param.name); });

// While the verdict stands a command fails at once without being sent; once anything has come
// from the tracker again, no command fails for the old verdict, also one racing the moment.
TEST_F(SilenceVerdictTest, CommandsFailUnsentWhileTheTrackerIsLostAndNoneOnceItSpeaks) {
  StartWatch();
  sim_.Freeze(true);
  ASSERT_TRUE(WaitUntil([&] { return link_->IsPeerLost(); }));
  const auto start = Clock::now();
  std::string serial;
  EXPECT_EQ(link_->Track(), ErrorType::CommunicationFailed);
  EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::CommunicationFailed);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

  std::atomic<int> after_arrival{0};
  std::atomic<int> failed_after_arrival{0};
  std::thread commander([&] {
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (after_arrival.load() < 20 && Clock::now() < give_up) {
      const bool heard = !link_->IsPeerLost();
      std::string text;
      const ErrorType result = link_->GetSerialNumber(text);
      if (heard) {
        after_arrival.fetch_add(1);
        if (result != ErrorType::Success) failed_after_arrival.fetch_add(1);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sim_.Freeze(false);
  commander.join();
  EXPECT_EQ(after_arrival.load(), 20);
  EXPECT_EQ(failed_after_arrival.load(), 0);
  // The commands refused while it was lost never reached it (it reads what was sent meanwhile).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(sim_.RequestsFor(ltc::Track).empty());
}

// A move under way when the tracker freezes, an abort asked for while it is judged lost, then the
// thaw: the abort was written all the same (it returns CommunicationFailed, unacknowledged), so the
// tracker reads it as it comes back and stands still at once instead of finishing the move. The
// move's notification and the abort's acknowledgement belong to no exchange: the next move takes
// its own.
TEST_F(SilenceVerdictTest, AnAbortWhileTheTrackerIsLostStopsTheMoveAtTheThaw) {
  // 60 degrees at 5 degrees a second: the move would go on for about 6 s after the thaw.
  sim_.SetAngularSpeed(5.0);
  StartWatch();
  auto move = std::async(std::launch::async,
                         [&] { return link_->PointToSpherical(60.0f, 0.0f, 1000.0f, true, 0, 0); });
  ASSERT_TRUE(WaitUntil([&] { return sim_.IsMoving(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sim_.Freeze(true);
  ASSERT_TRUE(WaitUntil([&] { return link_->IsPeerLost(); }));
  ASSERT_EQ(move.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(move.get(), ErrorType::CommunicationFailed);
  EXPECT_EQ(link_->AbortProcedure(), ErrorType::CommunicationFailed);
  ASSERT_TRUE(sim_.IsMoving());
  const auto thawed = Clock::now();
  sim_.Freeze(false);
  // Well below the rest of the move; what it allows is a loaded machine's scheduling.
  constexpr auto kStandStillBound = std::chrono::seconds(1);
  EXPECT_TRUE(WaitUntil([&] { return !sim_.IsMoving(); }, std::chrono::seconds(10)));
  EXPECT_LT(Clock::now() - thawed, kStandStillBound);
  EXPECT_EQ(sim_.RequestsFor(ltc::AbortProcedure).size(), 1u);
  RecordProperty("thaw_to_standstill_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      Clock::now() - thawed)
                                      .count()));
  ASSERT_TRUE(WaitUntil([&] { return !link_->IsPeerLost(); }));
  sim_.SetAngularSpeed(0.0);
  auto limits = link_->GetExchangeLimits();
  limits.notification_timeouts = 50;  // 4 s
  StopWatch();
  link_->SetExchangeLimits(limits);
  EXPECT_EQ(link_->PointToSpherical(10.0f, 0.0f, 1000.0f, true, 0, 0), ErrorType::Success);
}

// A setting put back while the tracker is judged lost is written then, unawaited; after the thaw
// the tracker answers it late (1 s), just after the next write of the same method went out. That
// write, refused by the tracker (code 5, answered 1.5 s after it), is reported refused: the late
// acknowledgement of the put-back is discarded, not taken for its answer.
struct PutBackCase {
  const char* name;
  ltc::MethodId method;
  std::function<ErrorType(tovik::lt::HardwareCommunication&, bool)> write;  // two different values
};

void PrintTo(const PutBackCase& c, std::ostream* os) { *os << c.name; }

const PutBackCase kPutBackCases[] = {
    {"DrelWrite", ltc::SetDrelCalibrationParameters,
     [](tovik::lt::HardwareCommunication& link, bool second) {
       tovik::lt::DrelParameters parameters{};
       parameters.t_offset = second ? 2.0f : 1.0f;
       return link.SetDrelCalibrationParameters(parameters);
     }},
    {"LedCommand", ltc::SetLEDMode,
     [](tovik::lt::HardwareCommunication& link, bool second) {
       return link.SetGreenLEDBlinking(second);
     }},
};

class PutBackAfterTheThaw : public SilenceVerdictTest,
                            public ::testing::WithParamInterface<PutBackCase> {};

TEST_P(PutBackAfterTheThaw, TheNextWriteReportsItsOwnRefusal) {
  const auto& c = GetParam();
  // A reply wait long enough for the refusal, which comes after the put-back's late answer (the
  // Drel write waits for one such wait only).
  auto limits = link_->GetExchangeLimits();
  limits.receive_wait = std::chrono::milliseconds(3000);
  limits.ack_timeouts = 2;
  link_->SetExchangeLimits(limits);
  StartWatch();
  sim_.Freeze(true);
  ASSERT_TRUE(WaitUntil([&] { return link_->IsPeerLost(); }));
  EXPECT_EQ(c.write(*link_, false), ErrorType::CommunicationFailed);
  MethodBehaviour late;
  late.ack_delay = std::chrono::milliseconds(1000);
  late.once = true;
  sim_.SetBehaviour(c.method, late);
  sim_.Freeze(false);
  ASSERT_TRUE(WaitUntil([&] { return sim_.RequestsFor(c.method).size() == 1u; }));
  ASSERT_TRUE(WaitUntil([&] { return !link_->IsPeerLost(); }));
  MethodBehaviour refused;
  refused.ack_error = 5;  // DataNotUpdating
  refused.ack_delay = std::chrono::milliseconds(1500);  // after the put-back's answer
  sim_.SetBehaviour(c.method, refused);
  EXPECT_EQ(c.write(*link_, true), ErrorType::DataNotUpdating);
  EXPECT_EQ(sim_.RequestsFor(c.method).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, PutBackAfterTheThaw, ::testing::ValuesIn(kPutBackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// While the tracker is judged lost a put-back is written once, not once per call: the same
// request again adds nothing for a tracker that has not read the first; another one is written.
TEST_F(SilenceVerdictTest, APutBackIsWrittenOnceWhileTheTrackerIsLost) {
  StartWatch();
  sim_.Freeze(true);
  ASSERT_TRUE(WaitUntil([&] { return link_->IsPeerLost(); }));
  tovik::lt::DrelParameters saved{};
  saved.t_offset = 1.0f;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(link_->SetDrelCalibrationParameters(saved), ErrorType::CommunicationFailed);
    EXPECT_EQ(link_->SetGreenLEDBlinking(false), ErrorType::CommunicationFailed);
  }
  EXPECT_EQ(link_->SetGreenLEDBlinking(true), ErrorType::CommunicationFailed);
  sim_.Freeze(false);
  ASSERT_TRUE(WaitUntil([&] { return sim_.RequestsFor(ltc::SetLEDMode).size() >= 2u; }));
  ASSERT_TRUE(WaitUntil([&] { return !link_->IsPeerLost(); }));
  // Everything written meanwhile has been read once a command written after it is answered.
  std::string serial;
  EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::Success);
  EXPECT_EQ(sim_.RequestsFor(ltc::SetDrelCalibrationParameters).size(), 1u);
  EXPECT_EQ(sim_.RequestsFor(ltc::SetLEDMode).size(), 2u);
  EXPECT_EQ(sim_.State().drel[0], 1.0f);
  EXPECT_EQ(sim_.State().led_mode, 1);
}

// A tracker whose stream stalls while it still answers commands, an earlier query's answer lost:
// the probe asks it again instead of waiting on that lost answer, so the tracker, which answers,
// is not judged lost.
TEST_F(SilenceVerdictTest, AnAnsweringTrackerIsAskedAgainPastAnEarlierQueryLeftUnanswered) {
  auto limits = link_->GetExchangeLimits();
  limits.ack_timeouts = 5;  // 400 ms
  link_->SetExchangeLimits(limits);
  MethodBehaviour lost;
  lost.silent = true;
  lost.once = true;
  sim_.SetBehaviour(ltc::GetEnvironment, lost);
  tovik::lt::WeatherStationInfo weather;
  EXPECT_EQ(link_->GetEnvironment(weather), ErrorType::TimedoutNotificationNotReceived);
  sim_.PauseStream(true);
  const auto paused = Clock::now();
  StartWatch();
  std::this_thread::sleep_until(paused + kVerdictBound + std::chrono::seconds(1));
  EXPECT_FALSE(link_->IsPeerLost());
  EXPECT_GE(sim_.RequestsFor(ltc::GetEnvironment).size(), 2u);
  std::string serial;
  EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::Success);
}

// The watch's probe of a tracker that froze with the probe's own query still unanswered (asked
// by a command that gave up on it, within the acknowledgement deadline the link now keeps)
// writes no second one: the first is asked already, and the tracker that comes back reads it
// once.
TEST_F(SilenceVerdictTest, AProbeAsksNothingMoreWhileItsQueryIsUnanswered) {
  auto limits = link_->GetExchangeLimits();
  limits.receive_wait = std::chrono::milliseconds(50);
  limits.ack_timeouts = 6;  // 300 ms
  link_->SetExchangeLimits(limits);
  sim_.Freeze(true);
  tovik::lt::WeatherStationInfo environment;
  EXPECT_EQ(link_->GetEnvironment(environment), ErrorType::TimedoutNotificationNotReceived);
  link_->SetExchangeLimits(tovik::testing::RoomyLimits());
  StartWatch();
  ASSERT_TRUE(WaitUntil([&] { return link_->IsPeerLost(); }));
  StopWatch();
  sim_.Freeze(false);
  ASSERT_TRUE(WaitUntil([&] { return !link_->IsPeerLost(); }));
  std::string serial;
  ASSERT_EQ(link_->GetSerialNumber(serial), ErrorType::Success);
  EXPECT_EQ(sim_.RequestsFor(ltc::GetEnvironment).size(), 1u);
}

// A tracker that freezes while no task runs (nobody probes it): the command waiting on it applies
// the silence rule itself and ends CommunicationFailed within the limit and the query's wait of
// the freeze, the next one at once; after the thaw commands work again.
struct FrozenWithoutATaskCase {
  const char* name;
  std::function<ErrorType(tovik::lt::HardwareCommunication&)> call;
};

void PrintTo(const FrozenWithoutATaskCase& c, std::ostream* os) { *os << c.name; }

const FrozenWithoutATaskCase kFrozenWithoutATaskCases[] = {
    {"Query",
     [](tovik::lt::HardwareCommunication& link) {
       std::vector<float> matrix;
       return link.GetVirtualLevelMatrix(matrix);
     }},
    {"Abort", [](tovik::lt::HardwareCommunication& link) { return link.AbortProcedure(); }},
};

class FrozenWithoutATask : public SilenceVerdictTest,
                           public ::testing::WithParamInterface<FrozenWithoutATaskCase> {};

TEST_P(FrozenWithoutATask, TheCommandEndsWithinTheSilenceBound) {
  const auto& c = GetParam();
  constexpr auto kBound = std::chrono::milliseconds(5600);
  static_assert(tovik::common::kPeerSilenceLimit + tovik::lt::HardwareCommunication::kPeerProbeWait <
                kBound);
  sim_.Freeze(true);
  const auto frozen = FrozenAt();
  EXPECT_EQ(c.call(*link_), ErrorType::CommunicationFailed);
  EXPECT_LT(Clock::now() - frozen, kBound);
  EXPECT_TRUE(link_->IsPeerLost());
  const auto again = Clock::now();
  EXPECT_EQ(c.call(*link_), ErrorType::CommunicationFailed);
  EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(500));
  sim_.Freeze(false);
  ASSERT_TRUE(WaitUntil([&] { return !link_->IsPeerLost(); }));
  EXPECT_EQ(c.call(*link_), ErrorType::Success);
}

INSTANTIATE_TEST_SUITE_P(ProtobufLink, FrozenWithoutATask,
                         ::testing::ValuesIn(kFrozenWithoutATaskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A tracker silent for longer than the silence bound while nobody asked it anything: the next
// command is its query and gets the query's whole wait from its writing; the tracker that comes
// back within it answers, and the command succeeds.
TEST_F(SilenceVerdictTest, ACommandToATrackerSilentWhileNobodyAskedGetsTheQuerysWait) {
  sim_.Freeze(true);
  const auto frozen = FrozenAt();
  std::this_thread::sleep_until(frozen + tovik::common::kPeerSilenceLimit +
                                tovik::lt::HardwareCommunication::kPeerProbeWait +
                                std::chrono::milliseconds(500));
  ASSERT_FALSE(link_->IsPeerLost());
  auto track = std::async(std::launch::async, [&] { return link_->Track(); });
  // Well inside the query's wait: without it the command would be judged lost at once.
  std::this_thread::sleep_for(tovik::lt::HardwareCommunication::kPeerProbeWait / 2);
  sim_.Freeze(false);
  ASSERT_EQ(track.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(track.get(), ErrorType::Success);
  EXPECT_FALSE(link_->IsPeerLost());
}

// A command that waits in vain for a frozen tracker (no verdict here: nobody asks it) logs its
// end once, not every slice of its wait.
TEST_F(SilenceVerdictTest, ACommandThatTimesOutLogsOneLine) {
  auto limits = link_->GetExchangeLimits();
  limits.ack_timeouts = 25;  // 2 s
  link_->SetExchangeLimits(limits);
  sim_.Freeze(true);
  EXPECT_EQ(link_->Track(), ErrorType::TimedoutNotificationNotReceived);
  sim_.Freeze(false);
  EXPECT_EQ(CountLogLines("No acknowledgement of Track within"), 1u);
  EXPECT_EQ(CountLogLines("timedout"), 0u);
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
