// The replies the protobuf link sent for and no longer awaits, kept in the order of the requests.
#include "link/UnawaitedReplies.h"

#include <algorithm>
#include <utility>

namespace tovik::lt {

// Raising the generation makes every ticket handed out before this call fail the generation checks
// in Ended, Await and ReadPast. The write numbers start again from 1.
std::uint64_t UnawaitedReplies::Restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  acks_.clear();
  notifications_.clear();
  last_written_.clear();
  answered_at_.clear();
  writes_ = 0;
  last_write_ = 0;
  return ++generation_;
}

// This runs with the lock already held by Written. When kLimit entries of the method are owed, it
// erases the first one of that method, which is the oldest because the deque is kept oldest first.
// After the push that follows, the count is back at kLimit.
void UnawaitedReplies::MakeRoom(std::deque<Owed>& owed, Method method) {
  const auto count = std::count_if(owed.begin(), owed.end(),
                                   [method](const Owed& o) { return o.method == method; });
  if (count < kLimit) return;
  owed.erase(std::find_if(owed.begin(), owed.end(),
                          [method](const Owed& o) { return o.method == method; }));
}

// Write numbers are shared by all methods and rise by one on each call. A ticket's write is
// therefore unique within a generation, but the acknowledgement entries of one method hold a
// gapped series of them.
UnawaitedReplies::Ticket UnawaitedReplies::Written(Method method, std::string request,
                                                   bool awaited, bool notified,
                                                   Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t write = ++writes_;
  // The merge runs before the push, so a full method drops to kLimit - 1 entries and the new
  // request takes the freed place.
  MergeOldest(method);
  acks_.push_back(Owed{write, method, awaited, std::move(request), at, write, 1});
  if (notified) {
    MakeRoom(notifications_, method);
    // Notification entries keep no bytes, no time and leave last at 0. Only write, method and
    // awaited are used for them.
    notifications_.push_back(Owed{write, method, awaited, {}, {}});
  }
  last_written_[method] = write;
  last_write_ = write;
  return Ticket{generation_, write, method};
}

void UnawaitedReplies::MergeOldest(Method method) {
  const auto of_method = [method](const Owed& o) { return o.method == method; };
  // With kLimit or more entries of the method there are at least two, so both the oldest and the
  // next exist.
  if (std::count_if(acks_.begin(), acks_.end(), of_method) < kLimit) return;
  const auto oldest = std::find_if(acks_.begin(), acks_.end(), of_method);
  const auto next = std::find_if(std::next(oldest), acks_.end(), of_method);
  // Example: entries {write 3, last 3, answers 1} and {write 5, last 5, answers 1} become {write
  // 3, last 5, answers 2}. A merged entry covers every write from its write to its last.
  oldest->last = next->last;
  oldest->answers += next->answers;
  oldest->at = next->at;
  oldest->awaited = oldest->awaited || next->awaited;
  // Once the bytes of two requests differ, the entry can no longer say which of them is still
  // owed. OwesRequest then matches it for any bytes.
  oldest->mixed = oldest->mixed || next->mixed || oldest->request != next->request;
  acks_.erase(next);
}

std::deque<UnawaitedReplies::Owed>::iterator UnawaitedReplies::Find(std::deque<Owed>& owed,
                                                                    std::uint64_t write,
                                                                    Method method) {
  return std::find_if(owed.begin(), owed.end(), [write, method](const Owed& o) {
    return o.write == write && o.method == method;
  });
}

void UnawaitedReplies::Ended(const Ticket& ticket, bool ack_owed, bool notification_owed) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A ticket from an earlier connection finds nothing to end.
  if (ticket.generation != generation_) return;
  const auto ended = [&](std::deque<Owed>& owed, bool still_owed) {
    const auto entry = Find(owed, ticket.write, ticket.method);
    if (entry == owed.end()) return;
    // The answer may still arrive. The entry stays so that answer is matched and reported stale
    // rather than taken by a later exchange. When nothing more is owed, the entry goes.
    if (still_owed) {
      entry->awaited = false;
    } else {
      owed.erase(entry);
    }
  };
  ended(acks_, ack_owed);
  ended(notifications_, notification_owed);
}

void UnawaitedReplies::Await(const Ticket& ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ticket.generation != generation_) return;
  for (std::deque<Owed>* owed : {&acks_, &notifications_}) {
    const auto entry = Find(*owed, ticket.write, ticket.method);
    // For a merged entry, this only finds it when the ticket names the entry's current write, the
    // earliest its next answer may be of.
    if (entry != owed->end()) entry->awaited = true;
  }
}

void UnawaitedReplies::EndNotificationsBefore(std::uint64_t write, Method method) {
  notifications_.erase(std::remove_if(notifications_.begin(), notifications_.end(),
                                      [write, method](const Owed& o) {
                                        // A negative method ends the notifications of every
                                        // method. The caller must hold the lock.
                                        return o.write < write &&
                                               (method < 0 || o.method == method);
                                      }),
                       notifications_.end());
}

UnawaitedReplies::Match UnawaitedReplies::Settle(Method method, bool notification, bool refused) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<Owed>& owed = notification ? notifications_ : acks_;
  // A procedure is notified only after its acknowledgement: a notification while that is still
  // owed is not its own (a copy, or one the host did not ask for).
  const auto found = std::find_if(owed.begin(), owed.end(), [&](const Owed& o) {
    // A notification skips any procedure whose write still lies inside an owed acknowledgement
    // range of its method. It matches the oldest one whose acknowledgement has been settled.
    return o.method == method &&
           (!notification || std::none_of(acks_.begin(), acks_.end(), [&o](const Owed& a) {
             return a.method == o.method && a.write <= o.write && o.write <= a.last;
           }));
  });
  // An empty Match has ticket write 0, so nothing was owed for this reply.
  if (found == owed.end()) return {};
  // The copy keeps the entry's answers and awaited as they were before the changes below. The
  // later steps use those values.
  Owed matched = *found;
  if (!notification && found->answers > 1) {
    // An entry owing several answers: this one may be of any of its writes, so it proves only the
    // first read; the next is of a later write, the entry's last answer of its last write.
    --found->answers;
    // Example: {write 3, last 5, answers 2} becomes {write 5, answers 1}, and the match names
    // write 3. With {write 3, last 9, answers 3} the result is {write 4, answers 2}.
    found->write = found->answers == 1 ? found->last : found->write + 1;
    matched.last = matched.write;
  }
  if (notification) {
    owed.erase(found);
  } else {
    // Records the write count at this moment. StillToCome treats only entries whose last is above
    // it as answers still to come for this method.
    answered_at_[method] = writes_;
    // Every request written before it was answered before it or never will be; an abort among
    // them was read, so what it stopped sends nothing more either (one refused stopped nothing,
    // but its refusal, when it came, was matched and took it off the account). An entry owing
    // several answers stays while one of its writes came after it.
    acks_.erase(std::remove_if(acks_.begin(), acks_.end(),
                               [&](const Owed& o) {
                                 // The matched entry itself has last >= matched.write, so it
                                 // survives this sweep. It is removed only by the next step.
                                 if (o.last >= matched.write) return false;
                                 // An abort entry dropped here counts as read. It ends the
                                 // notifications of every method written before its last write.
                                 if (o.method == abort_method_) EndNotificationsBefore(o.last);
                                 return true;
                               }),
                acks_.end());
    // Only a single-answer match ends its entry. A merged one stays with its reduced count.
    if (matched.answers == 1) acks_.erase(Find(acks_, matched.write, method));
    if (method == abort_method_ && !refused) EndNotificationsBefore(matched.write);
    // A tracker still running a procedure refuses another: one of its method accepted shows every
    // earlier one over, and their notifications, sent before this acknowledgement, are in.
    if (!refused) EndNotificationsBefore(matched.write, method);
    // A refused procedure does not start: no notification follows its refusal.
    if (refused) {
      // Only the refused request's own notification goes. Those of earlier procedures stay owed.
      const auto entry = Find(notifications_, matched.write, method);
      if (entry != notifications_.end()) notifications_.erase(entry);
    }
  }
  // Stale when no exchange awaits the matched request, so the caller drops the reply.
  return Match{Ticket{generation_, matched.write, method}, !matched.awaited};
}

bool UnawaitedReplies::OwesAcknowledgement(Method method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(acks_.begin(), acks_.end(),
                     [method](const Owed& o) { return o.method == method; });
}

bool UnawaitedReplies::HasRoom(Method method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::count_if(acks_.begin(), acks_.end(),
                       [method](const Owed& o) { return o.method == method; }) < kLimit;
}

bool UnawaitedReplies::OwesRequest(Method method, const std::string& request) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(acks_.begin(), acks_.end(), [&](const Owed& o) {
    // A mixed entry matches any bytes, since it may still owe a request of these.
    return o.method == method && (o.mixed || o.request == request);
  });
}

UnawaitedReplies::Ticket UnawaitedReplies::OldestOwed(Method method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = std::find_if(acks_.begin(), acks_.end(),
                                  [method](const Owed& o) { return o.method == method; });
  // For a merged entry this is the earliest write its next answer may be of, not its first write.
  return found == acks_.end() ? Ticket{} : Ticket{generation_, found->write, method};
}

UnawaitedReplies::Ticket UnawaitedReplies::LastOwed(Method method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = std::find_if(acks_.rbegin(), acks_.rend(),
                                  [method](const Owed& o) { return o.method == method; });
  // Uses last, so a merged entry is named by the newest write it covers.
  return found == acks_.rend() ? Ticket{} : Ticket{generation_, found->last, method};
}

bool UnawaitedReplies::ReadPast(const Ticket& ticket) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Write 0 names no request, and a ticket of an earlier generation proves nothing about this
  // connection.
  if (ticket.generation != generation_ || ticket.write == 0) return false;
  return std::none_of(acks_.begin(), acks_.end(), [&ticket](const Owed& o) {
    // A merged entry whose write has moved past the ticket's write already counts that write as
    // read.
    return o.method == ticket.method && o.write <= ticket.write && ticket.write <= o.last;
  });
}

bool UnawaitedReplies::StillToCome(const Owed& o, Clock::time_point fresh_since) const {
  const auto answered = answered_at_.find(o.method);
  // answered_at_ holds the write count when the method was last acknowledged. An entry whose last
  // is at or below it may already have had its answer taken for an older request.
  return o.at >= fresh_since && (answered == answered_at_.end() || o.last > answered->second);
}

UnawaitedReplies::Barrier UnawaitedReplies::PendingBarrier(Method method,
                                                           Clock::time_point fresh_since) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t last_debt = 0;
  for (const Owed& o : acks_) {
    // Entries are in write order, so after the loop this is the highest write the method owes.
    if (o.method == method) last_debt = o.last;
  }
  if (last_debt == 0) return {};
  Barrier found;
  for (const Owed& o : acks_) {
    // Entries of the method itself cannot serve as a barrier, and neither can stale ones.
    if (o.method == method || !StillToCome(o, fresh_since)) continue;
    // This always finds an entry, since o itself has o.method.
    const Owed& oldest = *std::find_if(
        acks_.begin(), acks_.end(), [&o](const Owed& other) { return other.method == o.method; });
    const Ticket ticket{generation_, oldest.write, oldest.method};
    // Example: the method owes up to write 12. If another method's oldest owed is write 14, its
    // answer ends all twelve, so it is returned at once. If it is 10, it is only remembered.
    if (oldest.write > last_debt) return Barrier{ticket, true};
    // The first non-proving candidate found is kept, and a later proving one still wins.
    if (found.awaited.write == 0) found.awaited = ticket;
  }
  return found;
}

bool UnawaitedReplies::Pending(Method method, Clock::time_point fresh_since) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(acks_.begin(), acks_.end(), [&](const Owed& o) {
    return o.method == method && StillToCome(o, fresh_since);
  });
}

UnawaitedReplies::Ticket UnawaitedReplies::SameUnanswered(Method method,
                                                          const std::string& request,
                                                          Method invalidating) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Owed* only = nullptr;
  for (const Owed& o : acks_) {
    if (o.method != method) continue;
    // A second entry of the method means the caller cannot tell which request an answer belongs
    // to.
    if (only != nullptr) return {};
    only = &o;
  }
  // A merged entry has answers above 1, and an awaited one belongs to a live exchange. Neither is
  // offered for reuse.
  if (only == nullptr || only->awaited || only->answers > 1 || only->request != request) return {};
  const auto other = last_written_.find(invalidating);
  // An invalidating method never written has no entry here, so it never blocks reuse.
  if (other != last_written_.end() && other->second > only->write) return {};
  return Ticket{generation_, only->write, method};
}

bool UnawaitedReplies::IsUnanswered(Method method, const std::string& request) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto last = last_written_.find(method);
  if (last == last_written_.end()) return false;
  return std::any_of(acks_.begin(), acks_.end(), [&](const Owed& o) {
    // Only a single-answer entry ending at the method's latest write counts. A merged entry is
    // excluded even when its last matches.
    return o.last == last->second && o.answers == 1 && !o.awaited && o.request == request;
  });
}

bool UnawaitedReplies::LastWriteUnanswered(Method method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(acks_.begin(), acks_.end(), [&](const Owed& o) {
    // last_write_ spans all methods, so this is false as soon as any other request is written
    // after it.
    return o.last == last_write_ && o.method == method && !o.awaited;
  });
}

int UnawaitedReplies::Acknowledgements(Method method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts entries, not answers: a merged entry owing several counts once.
  return static_cast<int>(std::count_if(acks_.begin(), acks_.end(),
                                        [method](const Owed& o) { return o.method == method; }));
}

int UnawaitedReplies::Notifications(Method method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(notifications_.begin(), notifications_.end(),
                                        [method](const Owed& o) { return o.method == method; }));
}

}  // namespace tovik::lt
