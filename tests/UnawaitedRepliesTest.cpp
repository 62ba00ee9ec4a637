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

// What settles a method's debts: the answer of a request of another method, matched to the oldest
// request of that method owed (the answer may be a later one's, never an earlier one's), shows the
// tracker read past that one and ends every debt written before it; it proves when that one came
// after them all. A request is awaited again only while its answer is still to come: written
// recently, after the last answer of its method came (that one may have been its own).
TEST(UnawaitedRepliesTest, AnAnswerShowsTheTrackerReadPastTheRequestItIsMatchedTo) {
  UnawaitedReplies account(kAbort);
  account.Restart();
  const auto later = kNow + std::chrono::seconds(1);
  const Ticket before = account.Written(kWrite, "b", false, false, kNow);
  const Ticket debt = Write(account, kQuery, "q");
  account.Ended(debt, true, false);
  EXPECT_EQ(account.LastOwed(kQuery), debt);
  UnawaitedReplies::Barrier barrier = account.PendingBarrier(kQuery, kNow);
  EXPECT_EQ(barrier.awaited, before);  // written before the debt: its answer only advances
  EXPECT_FALSE(barrier.proves);
  const Ticket after = account.Written(kWrite, "a", false, false, later);
  barrier = account.PendingBarrier(kQuery, kNow);
  EXPECT_EQ(barrier.awaited, before);  // its answer too is matched to the earlier one first
  EXPECT_FALSE(barrier.proves);
  // Both too old.
  EXPECT_EQ(account.PendingBarrier(kQuery, later + std::chrono::milliseconds(1)).awaited.write, 0u);
  EXPECT_TRUE(account.Settle(kWrite, false).stale);  // "b"'s answer, or "a"'s taken for it
  EXPECT_TRUE(account.ReadPast(before));
  EXPECT_FALSE(account.ReadPast(debt));
  EXPECT_FALSE(account.ReadPast(after));
  // "a"'s answer may have come: it is awaited no more.
  EXPECT_EQ(account.PendingBarrier(kQuery, kNow).awaited.write, 0u);
  EXPECT_FALSE(account.Pending(kWrite, kNow));
  EXPECT_EQ(account.OldestOwed(kWrite), after);
  // Asked again, its answer is matched to "a", written after the debt: it proves.
  account.Written(kWrite, "c", false, false, later);
  EXPECT_TRUE(account.Pending(kWrite, kNow));
  barrier = account.PendingBarrier(kQuery, kNow);
  EXPECT_EQ(barrier.awaited, after);
  EXPECT_TRUE(barrier.proves);
  EXPECT_EQ(account.Settle(kWrite, false).ticket, after);
  EXPECT_TRUE(account.ReadPast(debt));
  EXPECT_FALSE(account.OwesAcknowledgement(kQuery));
  EXPECT_EQ(account.LastOwed(kQuery).write, 0u);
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

// Past the limit, two requests share an entry: each is still owed until its answer may have come
// (the link writes the same request again only once it owes nothing).
TEST(UnawaitedRepliesTest, ARequestSharingAnEntryIsStillOwed) {
  UnawaitedReplies account(kAbort);
  account.Restart();
  const std::string requests[] = {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"};
  for (const std::string& request : requests) {
    account.Ended(Write(account, kWrite, request.c_str()), true, false);
  }
  for (const std::string& request : requests) {
    EXPECT_TRUE(account.OwesRequest(kWrite, request)) << request;
  }
}

TEST(UnawaitedRepliesTest, WhatIsKeptStopsAtTheLimit) {
  UnawaitedReplies account(kAbort);
  account.Restart();
  for (int i = 0; i < 3 * UnawaitedReplies::kLimit; ++i) GaveUp(account, kWrite, true, true);
  EXPECT_EQ(account.Acknowledgements(kWrite), UnawaitedReplies::kLimit);
  EXPECT_EQ(account.Notifications(kWrite), UnawaitedReplies::kLimit);
}

}  // namespace
