// The protobuf link's account of the replies it no longer awaits: what is discarded, what the
// tracker's order proves, the requests that settle a method's debts, and a new connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "link/UnawaitedReplies.h"

namespace {

using tovik::lt::UnawaitedReplies;
using Ticket = UnawaitedReplies::Ticket;

constexpr UnawaitedReplies::Method kQuery = 7;
constexpr UnawaitedReplies::Method kWrite = 8;
constexpr UnawaitedReplies::Method kAbort = 9;

const auto kNow = UnawaitedReplies::Clock::now();

Ticket Write(UnawaitedReplies& account, UnawaitedReplies::Method method, const char* request,
             bool notified = false) {
  return account.Written(method, request, true, notified, kNow);
}

// An exchange that gave up on what it owed.
void GaveUp(UnawaitedReplies& account, UnawaitedReplies::Method method, bool ack, bool notified,
            const char* request = "r") {
  account.Ended(Write(account, method, request, notified), ack, notified);
}

TEST(UnawaitedRepliesTest, DiscardsWhatEndedExchangesOweAndTakesTheWaitingOnesOwn) {
  UnawaitedReplies account(kAbort);
  const std::uint64_t generation = account.Restart();
  GaveUp(account, kQuery, true, true);  // before both replies
  const Ticket waiting = Write(account, kQuery, "r", true);
  EXPECT_TRUE(account.Settle(kQuery, false).stale);
  EXPECT_TRUE(account.Settle(kQuery, true).stale);  // the notification of the one that gave up
  const UnawaitedReplies::Match own = account.Settle(kQuery, false);
  EXPECT_FALSE(own.stale);
  EXPECT_EQ(own.ticket, waiting);
  EXPECT_EQ(account.Settle(kQuery, true).ticket, waiting);
  EXPECT_EQ(account.Settle(kWrite, false).ticket.write, 0u);  // nothing owed: unrequested
  // An exchange of the earlier connection ending late touches nothing of the next one.
  const Ticket old = Write(account, kQuery, "r");
  account.Restart();
  account.Ended(old, true, true);
  EXPECT_EQ(old.generation, generation);
  EXPECT_EQ(account.Acknowledgements(kQuery), 0);
}

// The tracker answers in order: an acknowledgement ends those owed for every request written
// before its own, whatever their method; notifications of started procedures stay owed until an
// abort after them is shown read (its own acknowledgement, or one of a request written after it
// when the abort's was lost), or a request of their method written after them is accepted (a
// tracker still running a procedure refuses another), and past a refused abort, which stopped
// nothing. A refusal ends the notification of its request.
struct ProofCase {
  const char* name;
  bool abort_between;    // an abort is written between the procedure and the answered request
  bool abort_ack_lost;   // and its acknowledgement never comes
  bool abort_refused;    // or it comes with an error
  UnawaitedReplies::Method answered;  // the method of the request answered last
  bool answer_refused;                // which the tracker refuses
  int notifications_left;
};

void PrintTo(const ProofCase& c, std::ostream* os) { *os << c.name; }

class UnawaitedRepliesProofTest : public testing::TestWithParam<ProofCase> {};

TEST_P(UnawaitedRepliesProofTest, WhatTheOrderShowsEndsTheDebtsForGood) {
  const auto& c = GetParam();
  UnawaitedReplies account(kAbort);
  account.Restart();
  GaveUp(account, kQuery, false, true, "started");   // acknowledged, never notified
  GaveUp(account, kQuery, true, false, "dropped");   // never acknowledged
  if (c.abort_between) {
    account.Written(kAbort, "a", false, false, kNow);
    if (!c.abort_ack_lost) {
      EXPECT_TRUE(account.Settle(kAbort, false, c.abort_refused).stale);
    }
  }
  const Ticket answered = Write(account, c.answered, "w");
  EXPECT_EQ(account.Settle(c.answered, false, c.answer_refused).ticket, answered);
  EXPECT_EQ(account.Acknowledgements(kQuery), 0);
  EXPECT_EQ(account.Acknowledgements(kAbort), 0);
  EXPECT_EQ(account.Notifications(kQuery), c.notifications_left);
}

const ProofCase kProofCases[] = {
    {"NoAbort", false, false, false, kWrite, false, 1},
    {"AbortAcknowledged", true, false, false, kWrite, false, 0},
    {"AbortAcknowledgementLost", true, true, false, kWrite, false, 0},
    {"AbortRefused", true, false, true, kWrite, false, 1},
    {"AbortRefusedThenItsMethodAccepted", true, false, true, kQuery, false, 0},
    {"AbortRefusedThenItsMethodRefused", true, false, true, kQuery, true, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnawaitedRepliesProofTest, testing::ValuesIn(kProofCases),
                         [](const testing::TestParamInfo<ProofCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(UnawaitedRepliesTest, ALateRefusalEndsTheNotificationOwedForItsRequest) {
  UnawaitedReplies account(kAbort);
  account.Restart();
  GaveUp(account, kQuery, true, true);  // refused, late
  GaveUp(account, kQuery, true, true);  // accepted, late
  EXPECT_TRUE(account.Settle(kQuery, false, true).stale);
  EXPECT_EQ(account.Notifications(kQuery), 1);
  EXPECT_TRUE(account.Settle(kQuery, false, false).stale);
  EXPECT_EQ(account.Notifications(kQuery), 1);
  EXPECT_TRUE(account.Settle(kQuery, true).stale);
  EXPECT_EQ(account.Settle(kQuery, true).ticket.write, 0u);
}

// What settles a method's debts: a request of another method written after all of them, recent
// enough, and the only one of its method owed (else its answer could be an older one's).
TEST(UnawaitedRepliesTest, ARequestWrittenAfterTheDebtsSettlesThem) {
  UnawaitedReplies account(kAbort);
  account.Restart();
  const auto later = kNow + std::chrono::seconds(1);
  const Ticket before = account.Written(kWrite, "b", false, false, kNow);
  account.Ended(Write(account, kQuery, "q"), true, false);
  EXPECT_EQ(account.BarrierFor(kQuery, kNow).write, 0u);  // written before the debt
  const Ticket after = account.Written(kWrite, "a", false, false, later);
  EXPECT_EQ(account.BarrierFor(kQuery, kNow).write, 0u);  // its method owes two: ambiguous
  EXPECT_TRUE(account.Settle(kWrite, false).stale);     // "b" answered
  EXPECT_EQ(account.BarrierFor(kQuery, kNow), after);
  EXPECT_EQ(account.BarrierFor(kQuery, later + std::chrono::milliseconds(1)).write, 0u);  // old
  EXPECT_EQ(account.Settle(kWrite, false).ticket, after);
  EXPECT_FALSE(account.OwesAcknowledgement(kQuery));
  (void)before;
}

// The same request still unanswered may be awaited instead of written again, unless a request of
// the invalidating method went out after it or another of its method is owed too.
TEST(UnawaitedRepliesTest, TheSameRequestUnansweredMayBeAwaitedAgain) {
  UnawaitedReplies account(kAbort);
  account.Restart();
  account.Ended(Write(account, kQuery, "read"), true, false);
  EXPECT_TRUE(account.IsUnanswered(kQuery, "read"));
  EXPECT_EQ(account.SameUnanswered(kQuery, "other", -1).write, 0u);
  const Ticket same = account.SameUnanswered(kQuery, "read", kWrite);
  ASSERT_NE(same.write, 0u);
  account.Await(same);
  EXPECT_FALSE(account.IsUnanswered(kQuery, "read"));  // awaited again
  account.Ended(same, true, false);
  account.Ended(Write(account, kWrite, "w"), false, false);
  EXPECT_EQ(account.SameUnanswered(kQuery, "read", kWrite).write, 0u);
  account.Ended(Write(account, kQuery, "read"), true, false);
  EXPECT_EQ(account.SameUnanswered(kQuery, "read", -1).write, 0u);  // two owed
  EXPECT_TRUE(account.LastWriteUnanswered(kQuery));
  EXPECT_FALSE(account.LastWriteUnanswered(kWrite));
}

TEST(UnawaitedRepliesTest, WhatIsKeptStopsAtTheLimit) {
  UnawaitedReplies account(kAbort);
  account.Restart();
  for (int i = 0; i < 3 * UnawaitedReplies::kLimit; ++i) GaveUp(account, kWrite, true, true);
  EXPECT_EQ(account.Acknowledgements(kWrite), UnawaitedReplies::kLimit);
  EXPECT_EQ(account.Notifications(kWrite), UnawaitedReplies::kLimit);
}

}  // namespace
