// The replies the protobuf link sent for and no longer awaits, counted per method.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace tovik::lt {

// The tracker answers the requests of the command connection in the order it reads them. An
// exchange that ends before its reply came (a time-out, an abort, the tracker judged lost) leaves
// that reply to come later, where a later exchange of the same method would take it for its own.
// This account counts, per method, the acknowledgements and the notifications still to come for
// exchanges that no longer wait for them; as many replies of that method and type are discarded
// (Settle) before one is taken by a new exchange. Each count stops at kLimit, so a tracker that
// never answers cannot grow it; at most that many of its later replies are discarded.
//
// An abort's acknowledgement settles what was owed for the requests written before it: their
// acknowledgements came before it or never come, and the procedures it ended send no notification
// after it (AbortAcknowledged).
//
// It also keeps the last request written of each method, so that a request the same as one still
// unanswered can wait for that one's answer instead of being written again (TakeOver), and a
// request written while the tracker cannot read can be written once rather than once per try
// (IsUnanswered).
//
// A connection starts from nothing (Restart); the generation it returns keeps an exchange of an
// earlier connection, ending late, from counting into the new one.
//
// Thread: any (one lock).
class UnawaitedReplies {
 public:
  using Method = std::int32_t;
  static constexpr int kLimit = 8;

  // A new connection: nothing is owed, no request is known. Returns its generation.
  std::uint64_t Restart();
  // A request of method (its bytes) was written and its exchange now waits for the
  // acknowledgement. Returns the generation of the connection it went on.
  std::uint64_t Written(Method method, std::string request);
  // The exchange that wrote (or took over) the last request of method in generation ended:
  // without its acknowledgement (ack_owed) and/or without the notification it was to have
  // (notification_owed); those replies are counted to be discarded. Not owing the
  // acknowledgement means it came: the last request is answered.
  void Ended(std::uint64_t generation, Method method, bool ack_owed, bool notification_owed);
  // A reply of method (a notification, or an acknowledgement, refused when it carries an error)
  // taken from the connection: true when it belongs to an exchange that no longer waits, which is
  // then counted off; the caller discards it. A refusal so discarded also ends the notification
  // owed for its request. An acknowledgement the waiting exchange takes ends those owed for
  // requests of any method written before its request (they are answered in order), and the
  // notifications owed for those requests. After kLimit replies of one kind discarded in a row,
  // the next one settles what is still counted for that kind and is not discarded: the requests it
  // was counted for were never answered. An acknowledgement taken (of any method) ends the row of
  // acknowledgements, an abort's acknowledgement both rows: what is owed after them is late.
  bool Settle(Method method, bool notification, bool refused = false);
  // An acknowledgement of an abort (method abort) was taken, before it is settled: the replies
  // owed for the requests written before that abort are owed no more.
  void AbortAcknowledged(Method abort);
  // When the last request written of method is `request`, its acknowledgement still to come and
  // no exchange waiting for it, and no request of `invalidating` was written after it (a read
  // must not take an answer given before a write; -1: none), the calling exchange takes that
  // answer over (its generation in generation) instead of writing the same request again: true.
  bool TakeOver(Method method, const std::string& request, Method invalidating,
                std::uint64_t& generation);
  // True when the last request written of method is `request` and its acknowledgement is still to
  // come for an exchange that no longer waits.
  bool IsUnanswered(Method method, const std::string& request) const;

  // The counts (for logs and tests).
  int Acknowledgements(Method method) const;
  int Notifications(Method method) const;

 private:
  struct PerMethod {
    // The replies to discard, by when (in writes on this connection) their requests went out,
    // oldest first.
    std::deque<std::uint64_t> acks;
    std::deque<std::uint64_t> notifications;
    std::string last_request;
    bool last_pending = false;  // the last request's acknowledgement has not come
    bool awaited = false;       // an exchange waits for it
    std::uint64_t written = 0;  // when (in writes on this connection) it was written
    // Replies discarded since one of that kind was last taken by its exchange.
    int acks_discarded = 0;
    int notifications_discarded = 0;
  };

  // Drops the acknowledgements owed for requests written before `answered`, and the notifications
  // owed for the same requests (the lock held).
  void EndAcknowledgementsBefore(std::uint64_t answered);
  // Drops the notification owed for the request written at `written`, if any.
  static void EndNotificationOf(PerMethod& entry, std::uint64_t written);

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t writes_ = 0;
  std::map<Method, PerMethod> methods_;
};

}  // namespace tovik::lt
