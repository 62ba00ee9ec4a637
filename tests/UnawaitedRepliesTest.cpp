// The protobuf link's account of the replies it no longer awaits: what is discarded, the bound, the
// take-over of an unanswered request, and a new connection.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "link/UnawaitedReplies.h"

namespace {

using tovik::lt::UnawaitedReplies;

constexpr UnawaitedReplies::Method kQuery = 7;
constexpr UnawaitedReplies::Method kWrite = 8;
constexpr UnawaitedReplies::Method kAbort = 9;

TEST(UnawaitedRepliesTest, DiscardsWhatEndedExchangesOweAndNothingMore) {
  UnawaitedReplies account;
  const std::uint64_t generation = account.Restart();
  // Gave up before both replies; then before the notification only; then answered.
  account.Ended(account.Written(kQuery, "a"), kQuery, true, true);
  account.Ended(account.Written(kQuery, "a"), kQuery, false, true);
  account.Ended(account.Written(kQuery, "a"), kQuery, false, false);
  EXPECT_EQ(account.Acknowledgements(kQuery), 1);
  EXPECT_EQ(account.Notifications(kQuery), 2);
  EXPECT_FALSE(account.Settle(kWrite, false));  // another method owes nothing
  EXPECT_TRUE(account.Settle(kQuery, false));
  EXPECT_FALSE(account.Settle(kQuery, false));  // the next acknowledgement is an exchange's own
  EXPECT_TRUE(account.Settle(kQuery, true));
  EXPECT_TRUE(account.Settle(kQuery, true));
  EXPECT_FALSE(account.Settle(kQuery, true));
  // An exchange of the earlier connection ending late counts nothing into the next one.
  account.Written(kQuery, "a");
  account.Restart();
  account.Ended(generation, kQuery, true, true);
  EXPECT_EQ(account.Acknowledgements(kQuery), 0);
  EXPECT_EQ(account.Notifications(kQuery), 0);
}

TEST(UnawaitedRepliesTest, CountsStopAtTheLimit) {
  UnawaitedReplies account;
  account.Restart();
  for (int i = 0; i < 3 * UnawaitedReplies::kLimit; ++i) {
    account.Ended(account.Written(kWrite, "w"), kWrite, true, true);
  }
  EXPECT_EQ(account.Acknowledgements(kWrite), UnawaitedReplies::kLimit);
  EXPECT_EQ(account.Notifications(kWrite), UnawaitedReplies::kLimit);
  int discarded = 0;
  while (account.Settle(kWrite, false)) ++discarded;
  EXPECT_EQ(discarded, UnawaitedReplies::kLimit);
}

TEST(UnawaitedRepliesTest, AnAbortsAcknowledgementEndsWhatWasOwedBeforeIt) {
  UnawaitedReplies account;
  account.Restart();
  account.Ended(account.Written(kQuery, "move"), kQuery, false, true);
  account.Ended(account.Written(kWrite, "before"), kWrite, true, false);
  account.Ended(account.Written(kAbort, "abort"), kAbort, true, false);
  account.Ended(account.Written(kWrite, "after"), kWrite, true, false);
  account.AbortAcknowledged(kAbort);
  EXPECT_EQ(account.Notifications(kQuery), 0);
  // The write after the abort is still answered after it.
  EXPECT_EQ(account.Acknowledgements(kWrite), 1);
  EXPECT_TRUE(account.IsUnanswered(kWrite, "after"));
  EXPECT_TRUE(account.Settle(kAbort, false));
  EXPECT_FALSE(account.Settle(kAbort, false));
}

TEST(UnawaitedRepliesTest, TheSameRequestUnansweredIsTakenOverNotWrittenAgain) {
  UnawaitedReplies account;
  account.Restart();
  std::uint64_t generation = 0;
  account.Ended(account.Written(kWrite, "off"), kWrite, true, false);
  account.Ended(account.Written(kWrite, "on"), kWrite, true, false);
  EXPECT_TRUE(account.IsUnanswered(kWrite, "on"));
  EXPECT_FALSE(account.IsUnanswered(kWrite, "off"));  // not the last one
  EXPECT_FALSE(account.TakeOver(kWrite, "off", -1, generation));
  ASSERT_TRUE(account.TakeOver(kWrite, "on", -1, generation));
  // The first write's answer is still discarded, the second's is the taking exchange's.
  EXPECT_TRUE(account.Settle(kWrite, false));
  EXPECT_FALSE(account.Settle(kWrite, false));
  EXPECT_FALSE(account.IsUnanswered(kWrite, "on"));  // awaited again, not owed
  account.Ended(generation, kWrite, false, false);
  EXPECT_FALSE(account.TakeOver(kWrite, "on", -1, generation));  // answered

  // A read is not taken over across a write sent after it.
  account.Ended(account.Written(kQuery, "read"), kQuery, true, false);
  EXPECT_TRUE(account.TakeOver(kQuery, "read", kWrite, generation));
  account.Ended(generation, kQuery, true, false);
  account.Ended(account.Written(kWrite, "on"), kWrite, false, false);
  EXPECT_FALSE(account.TakeOver(kQuery, "read", kWrite, generation));
  // Once every answer owed is in, the last request counts as answered.
  EXPECT_TRUE(account.Settle(kQuery, false));
  EXPECT_FALSE(account.IsUnanswered(kQuery, "read"));
}

// A refusal that comes after its exchange stopped waiting ends the notification owed for its
// request (a refused procedure never starts); the notification of another request stays owed.
TEST(UnawaitedRepliesTest, ALateRefusalEndsTheNotificationOwedForItsRequest) {
  UnawaitedReplies account;
  account.Restart();
  account.Ended(account.Written(kQuery, "a"), kQuery, true, true);  // refused, late
  account.Ended(account.Written(kQuery, "a"), kQuery, true, true);  // accepted, late
  EXPECT_TRUE(account.Settle(kQuery, false, true));
  EXPECT_EQ(account.Notifications(kQuery), 1);
  EXPECT_TRUE(account.Settle(kQuery, false, false));
  EXPECT_EQ(account.Notifications(kQuery), 1);
  EXPECT_TRUE(account.Settle(kQuery, true));
  EXPECT_FALSE(account.Settle(kQuery, true));
}

// Requests the tracker dropped: each later exchange discards one answer as an earlier request's
// and, unanswered, owes its own. After kLimit such discards in a row the next answer is taken,
// so the count runs out instead of staying full for good.
TEST(UnawaitedRepliesTest, AfterTheLimitOfDiscardsInARowTheNextReplyIsTaken) {
  UnawaitedReplies account;
  account.Restart();
  for (int i = 0; i < UnawaitedReplies::kLimit; ++i) {
    account.Ended(account.Written(kQuery, "q"), kQuery, true, false);
  }
  for (int i = 0; i < UnawaitedReplies::kLimit; ++i) {
    const std::uint64_t generation = account.Written(kQuery, "q");
    EXPECT_TRUE(account.Settle(kQuery, false));
    account.Ended(generation, kQuery, true, true);
  }
  const std::uint64_t generation = account.Written(kQuery, "q");
  EXPECT_FALSE(account.Settle(kQuery, false));
  account.Ended(generation, kQuery, false, false);
  EXPECT_EQ(account.Acknowledgements(kQuery), 0);
  // Never answered, those requests never started: no notification is owed for them either.
  EXPECT_EQ(account.Notifications(kQuery), 0);
  // A reply taken starts the run anew: what is owed afterwards is discarded again.
  account.Ended(account.Written(kQuery, "q"), kQuery, true, false);
  EXPECT_TRUE(account.Settle(kQuery, false));
}

// The acknowledgement an exchange takes as its own ends those owed for requests written before
// it, of any method, and their notifications (never read, never started); the notification of a
// procedure that was acknowledged stays (it ends after later acknowledgements), and so does an
// acknowledgement owed for a request written after it.
TEST(UnawaitedRepliesTest, AnAcknowledgementTakenEndsThoseOwedForEarlierRequests) {
  UnawaitedReplies account;
  account.Restart();
  account.Ended(account.Written(kQuery, "started"), kQuery, false, true);
  account.Ended(account.Written(kQuery, "dropped"), kQuery, true, true);
  const std::uint64_t generation = account.Written(kWrite, "answered");
  EXPECT_FALSE(account.Settle(kWrite, false));  // the waiting exchange's own
  account.Ended(generation, kWrite, false, false);
  EXPECT_EQ(account.Acknowledgements(kQuery), 0);
  EXPECT_EQ(account.Notifications(kQuery), 1);
  account.Ended(account.Written(kQuery, "later"), kQuery, true, false);
  EXPECT_FALSE(account.Settle(kAbort, false));  // no exchange of that method waits: ends nothing
  EXPECT_EQ(account.Acknowledgements(kQuery), 1);
}

// A write the tracker answers later than its exchange waits, with something settled between the
// late answers: each is discarded as its own write's. What settles the account between them
// breaks the run of discards, so the write's late refusal is never taken as the next write's.
struct RunBreakCase {
  const char* name;
  void (*between)(UnawaitedReplies& account);
};

void PrintTo(const RunBreakCase& c, std::ostream* os) { *os << c.name; }

class UnawaitedRepliesRunBreakTest : public testing::TestWithParam<RunBreakCase> {};

TEST_P(UnawaitedRepliesRunBreakTest, ALateRefusalIsNotTakenAsTheNextWritesAnswer) {
  UnawaitedReplies account;
  account.Restart();
  for (int i = 0; i < UnawaitedReplies::kLimit; ++i) {
    account.Ended(account.Written(kWrite, "w"), kWrite, true, false);
    GetParam().between(account);
  }
  account.Ended(account.Written(kWrite, "w"), kWrite, true, false);
  account.Written(kWrite, "w");
  EXPECT_TRUE(account.Settle(kWrite, false, true));  // the earlier write's refusal
  EXPECT_FALSE(account.Settle(kWrite, false));       // the waiting write's own answer
}

const RunBreakCase kRunBreakCases[] = {
    // A query is answered while it waits; the late answer came during its wait.
    {"AnotherExchangeAnswered",
     [](UnawaitedReplies& account) {
       const std::uint64_t generation = account.Written(kQuery, "q");
       EXPECT_TRUE(account.Settle(kWrite, false));
       EXPECT_FALSE(account.Settle(kQuery, false));
       account.Ended(generation, kQuery, false, false);
     }},
    // An abort gave up on its acknowledgement, which comes after the late answer.
    {"LateAbortAcknowledged",
     [](UnawaitedReplies& account) {
       account.Ended(account.Written(kAbort, "a"), kAbort, true, false);
       EXPECT_TRUE(account.Settle(kWrite, false));
       account.AbortAcknowledged(kAbort);
       EXPECT_TRUE(account.Settle(kAbort, false));
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnawaitedRepliesRunBreakTest, testing::ValuesIn(kRunBreakCases),
                         [](const testing::TestParamInfo<RunBreakCase>& info) {
                           return std::string(info.param.name);
                         });

// Procedures that end later than their exchanges wait: each late notification is discarded as its
// own procedure's. An abort's acknowledgement settles everything owed before it, so the run of
// discards starts anew: a procedure started after it whose notification is late does not hand it
// to the next procedure, which would then be told it ended while it still runs.
TEST(UnawaitedRepliesTest, AnAbortsAcknowledgementEndsTheRunOfDiscardedNotifications) {
  UnawaitedReplies account;
  account.Restart();
  for (int i = 0; i < UnawaitedReplies::kLimit; ++i) {
    account.Ended(account.Written(kQuery, "move"), kQuery, false, true);
    EXPECT_TRUE(account.Settle(kQuery, true));
  }
  const std::uint64_t generation = account.Written(kAbort, "abort");
  account.AbortAcknowledged(kAbort);
  EXPECT_FALSE(account.Settle(kAbort, false));
  account.Ended(generation, kAbort, false, false);
  account.Ended(account.Written(kQuery, "move"), kQuery, false, true);
  account.Written(kQuery, "move");
  EXPECT_FALSE(account.Settle(kQuery, false));  // the running procedure's acknowledgement
  EXPECT_TRUE(account.Settle(kQuery, true));    // the earlier procedure's late end
  EXPECT_FALSE(account.Settle(kQuery, true));   // its own
}

}  // namespace
