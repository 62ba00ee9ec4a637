// The replies the protobuf link sent for and no longer awaits, kept in the order of the requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace tovik::lt {

// The tracker answers the requests of the command connection in the order it reads them. An
// exchange that ends before its reply came (a time-out, an abort, the tracker judged lost) leaves
// that reply to come later, where a later exchange of the same method would take it for its own.
// This account keeps the requests whose acknowledgement is still to come, in the order they were
// written, and the procedures whose notification is still to come. A reply is matched to the
// oldest of its method and type still owed (a notification only to a procedure whose
// acknowledgement is no longer owed, as the tracker notifies what it has acknowledged); one whose
// exchange no longer waits is discarded.
//
// What the order proves ends a debt for good, so that a reply that never comes is not waited for:
// - an acknowledgement matched to a request ends what was owed for every request written before
//   it (those acknowledgements came before it or never come);
// - an abort shown read and not refused (its acknowledgement without an error, or, when its own
//   never came, any acknowledgement of a request written after it) ends the notifications of the
//   procedures written before that abort (the procedures it stopped send none after it); a
//   refused abort stopped nothing, so they stay owed;
// - an acknowledgement without an error ends the notifications of the procedures of its method
//   written before its request: a tracker still running a procedure refuses another, so one
//   accepted shows them over, and what they sent came before it;
// - a refusal ends the notification of its request (a refused procedure never starts);
// - an answer matched to an entry owing several (see MergeOldest) proves only the earliest write it
//   may be of, and an entry ends only once every write it stands for is shown read.
// The oldest acknowledgement owed of a method is its request's only while no request of that
// method written before it lost its acknowledgement. The link therefore writes no request of a
// method that still owes acknowledgements before the tracker is shown to have read past them: an
// acknowledgement of another method, matched to that method's oldest request owed (an answer may
// be a later request's, never an earlier one's), ends every debt written before that request
// (PendingBarrier, OldestOwed, ReadPast).
//
// A connection starts from nothing (Restart); the generation in each ticket keeps an exchange of
// an earlier connection, ending late, from touching the new one.
//
// Thread: any (one lock).
class UnawaitedReplies {
 public:
  using Method = std::int32_t;
  using Clock = std::chrono::steady_clock;
  // Entries of requests, and of notifications, of one method kept owed at most, so a tracker that
  // never answers cannot grow the account: beyond, the oldest notification is forgotten (a barrier
  // ends it all the same), and the two oldest acknowledgements are kept as one entry owing both
  // answers (forgotten, a late answer would be taken for a later request's).
  static constexpr int kLimit = 8;

  // One request written on one connection, of method; write 0 is none. An entry owing several
  // answers is named by the earliest write its next answer may be of, a number that can be
  // another method's write: the method tells them apart.
  struct Ticket {
    std::uint64_t generation = 0;
    std::uint64_t write = 0;
    Method method = -1;
    bool operator==(const Ticket& other) const {
      return generation == other.generation && write == other.write && method == other.method;
    }
    bool operator!=(const Ticket& other) const { return !(*this == other); }
  };
  // What a reply taken from the connection answers: the request it is matched to (none for a
  // reply nothing is owed for), and whether an exchange still waits for it (stale: none does, the
  // caller discards it).
  struct Match {
    Ticket ticket;
    bool stale = false;
  };

  // abort_method: the method whose acknowledgement proves that the procedures written before it
  // stopped.
  explicit UnawaitedReplies(Method abort_method) : abort_method_(abort_method) {}

  // A new connection: nothing is owed, no request is known. Returns its generation.
  std::uint64_t Restart();
  // A request of method (its bytes) was written at `at`. awaited: an exchange waits for its
  // acknowledgement; notified: it is a procedure whose notification is owed too.
  Ticket Written(Method method, std::string request, bool awaited, bool notified,
                 Clock::time_point at);
  // The exchange of ticket ended without its acknowledgement (ack_owed) and/or without its
  // notification (notification_owed); what it no longer waits for is discarded when it comes.
  void Ended(const Ticket& ticket, bool ack_owed, bool notification_owed);
  // A reply of method (a notification, or an acknowledgement, refused when it carries an error)
  // taken from the connection: matched and settled as the class comment says.
  Match Settle(Method method, bool notification, bool refused = false);
  // An exchange waits again for the acknowledgement of the request `ticket` (a take-over).
  void Await(const Ticket& ticket);

  // True while an acknowledgement is owed for a request of method.
  bool OwesAcknowledgement(Method method) const;
  // True while a request of method written now gets an entry of its own (fewer than kLimit
  // entries owed); otherwise it shares one with earlier requests, whose answers then prove less,
  // so a writer that may ask another method or wait instead prefers a method with room.
  bool HasRoom(Method method) const;
  // The oldest request of method still owed an acknowledgement, the one the next acknowledgement
  // of method is matched to; write 0: none.
  Ticket OldestOwed(Method method) const;
  // The last request of method still owed an acknowledgement; write 0: none.
  Ticket LastOwed(Method method) const;
  // True once the tracker has read past the request of ticket: its acknowledgement was matched,
  // or that of a request written after it (what was owed before that one came or never comes).
  bool ReadPast(const Ticket& ticket) const;
  // A request whose answer, still to come, settles something of what method owes: of another
  // method, written at or after `fresh_since`, and written after the last acknowledgement of its
  // method came (an earlier one may have been its own, taken for an older request's). Its answer
  // is matched to the oldest request of its method owed, which `awaited` names; `proves` when
  // that one was written after every request method owes, so that its answer ends them all
  // (preferred). Write 0: none.
  struct Barrier {
    Ticket awaited;
    bool proves = false;
  };
  Barrier PendingBarrier(Method method, Clock::time_point fresh_since) const;
  // True while a request of method written at or after `fresh_since` is unanswered and its answer
  // still to come (written after the last acknowledgement of method came).
  bool Pending(Method method, Clock::time_point fresh_since) const;
  // When the only request of method owed is `request`, no exchange waits for it and no request of
  // `invalidating` was written after it (a read must not take an answer given before a write; -1:
  // none): its ticket, which the caller may await instead of writing the same request again.
  Ticket SameUnanswered(Method method, const std::string& request, Method invalidating) const;
  // True while an acknowledgement is owed, or may be, for a request of method with these bytes
  // (an entry counting requests of several bytes may owe any of them).
  bool OwesRequest(Method method, const std::string& request) const;
  // True when the last request written of method is `request` and its acknowledgement is still to
  // come for an exchange that no longer waits.
  bool IsUnanswered(Method method, const std::string& request) const;
  // True when the last request written on the connection is of method and still unanswered for
  // an exchange that no longer waits.
  bool LastWriteUnanswered(Method method) const;

  // The counts owed (for logs and tests).
  int Acknowledgements(Method method) const;
  int Notifications(Method method) const;

 private:
  struct Owed {
    std::uint64_t write = 0;
    Method method = 0;
    bool awaited = false;
    std::string request;     // acknowledgements only
    Clock::time_point at{};  // acknowledgements only (of the last write counted in it)
    // Acknowledgements only: the answers this entry stands for (more than one once the account
    // ran out of room, see MergeOldest), of writes of method up to `last`; `write` is the earliest
    // the next of them may be of (the last one's is `last`).
    std::uint64_t last = 0;
    int answers = 1;
    // Acknowledgements only: the entry counts requests of other bytes than `request` too, any of
    // which may still be owed.
    bool mixed = false;
  };

  static std::deque<Owed>::iterator Find(std::deque<Owed>& owed, std::uint64_t write,
                                         Method method);
  // Drops the oldest notification of method when it has kLimit owed.
  static void MakeRoom(std::deque<Owed>& owed, Method method);
  // With kLimit acknowledgements of method owed, counts its two oldest as one entry owing both
  // answers: an answer matched to it proves only its first write read, and the entry ends once
  // both answers came or a request written after the last is shown read (the lock held).
  void MergeOldest(Method method);
  // True when the answer to o, written at or after fresh_since, is still to come: no
  // acknowledgement of its method came since it was written (the lock held).
  bool StillToCome(const Owed& o, Clock::time_point fresh_since) const;
  // Ends the notifications owed for procedures written before `write`, of `method` only when it is
  // not negative (the lock held).
  void EndNotificationsBefore(std::uint64_t write, Method method = -1);

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t writes_ = 0;
  std::uint64_t last_write_ = 0;
  std::map<Method, std::uint64_t> last_written_;  // the last write of each method
  // The writes made when the last acknowledgement of each method came.
  std::map<Method, std::uint64_t> answered_at_;
  std::deque<Owed> acks_;           // oldest first
  std::deque<Owed> notifications_;  // oldest first
  const Method abort_method_;
};

}  // namespace tovik::lt
