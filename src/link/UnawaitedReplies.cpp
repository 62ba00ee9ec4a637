// The replies the protobuf link sent for and no longer awaits, counted per method.
#include "link/UnawaitedReplies.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace tovik::lt {

std::uint64_t UnawaitedReplies::Restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  methods_.clear();
  writes_ = 0;
  return ++generation_;
}

std::uint64_t UnawaitedReplies::Written(Method method, std::string request) {
  std::lock_guard<std::mutex> lock(mutex_);
  PerMethod& entry = methods_[method];
  entry.last_request = std::move(request);
  entry.last_pending = true;
  entry.awaited = true;
  entry.written = ++writes_;
  return generation_;
}

namespace {

// Beyond the limit the oldest are kept: they come first.
void Owe(std::deque<std::uint64_t>& owed, std::uint64_t written) {
  if (owed.size() < static_cast<std::size_t>(UnawaitedReplies::kLimit)) owed.push_back(written);
}

}  // namespace

void UnawaitedReplies::Ended(std::uint64_t generation, Method method, bool ack_owed,
                             bool notification_owed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_) return;
  PerMethod& entry = methods_[method];
  entry.awaited = false;
  if (ack_owed) {
    Owe(entry.acks, entry.written);
  } else {
    entry.last_pending = false;
  }
  if (notification_owed) Owe(entry.notifications, entry.written);
}

bool UnawaitedReplies::Settle(Method method, bool notification, bool refused) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = methods_.find(method);
  if (found == methods_.end()) return false;
  PerMethod& entry = found->second;
  std::deque<std::uint64_t>& owed = notification ? entry.notifications : entry.acks;
  int& in_a_row = notification ? entry.notifications_discarded : entry.acks_discarded;
  if (owed.empty() || in_a_row >= kLimit) {
    if (!owed.empty()) {
      // As many replies in a row discarded while the exchanges went on unanswered: the requests
      // still counted were dropped, not answered late, and this reply is the waiting exchange's.
      // Without this, each of those exchanges would owe its own reply anew and the count would
      // never run out. A request never answered never started either.
      if (!notification) {
        for (const std::uint64_t dropped : owed) EndNotificationOf(entry, dropped);
      }
      owed.clear();
      if (!notification && !entry.awaited) entry.last_pending = false;
    }
    in_a_row = 0;
    // An acknowledgement the waiting exchange takes as its own: the requests written before its
    // request are answered before it or never, so the acknowledgements still owed for them end.
    if (!notification && entry.awaited) EndAcknowledgementsBefore(entry.written);
    return false;
  }
  const std::uint64_t written = owed.front();
  owed.pop_front();
  ++in_a_row;
  // A refused procedure does not start: no notification follows its refusal.
  if (!notification && refused) EndNotificationOf(entry, written);
  // Replies come in the order of the requests: once every acknowledgement owed is in, so is the
  // last request's, unless an exchange has taken that one over and waits for it.
  if (!notification && entry.acks.empty() && !entry.awaited) entry.last_pending = false;
  return true;
}

void UnawaitedReplies::EndNotificationOf(PerMethod& entry, std::uint64_t written) {
  const auto notified = std::find(entry.notifications.begin(), entry.notifications.end(), written);
  if (notified != entry.notifications.end()) entry.notifications.erase(notified);
}

void UnawaitedReplies::EndAcknowledgementsBefore(std::uint64_t answered) {
  for (auto& [method, entry] : methods_) {
    // An answer taken ends every run of discards: what is still owed was written after it and is
    // late, not dropped.
    entry.acks_discarded = 0;
    // Never read, so never started: no notification comes for it either.
    while (!entry.acks.empty() && entry.acks.front() < answered) {
      EndNotificationOf(entry, entry.acks.front());
      entry.acks.pop_front();
    }
    if (entry.acks.empty() && !entry.awaited) entry.last_pending = false;
  }
}

void UnawaitedReplies::AbortAcknowledged(Method abort) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = methods_.find(abort);
  if (found == methods_.end()) return;
  // The oldest abort still owed its acknowledgement is the one answered; else the one awaited.
  const std::uint64_t answered =
      found->second.acks.empty() ? found->second.written : found->second.acks.front();
  for (auto& [method, entry] : methods_) {
    // Everything owed before the abort is settled: a run of discards starts anew after it.
    entry.acks_discarded = 0;
    entry.notifications_discarded = 0;
    while (!entry.acks.empty() && entry.acks.front() < answered) entry.acks.pop_front();
    while (!entry.notifications.empty() && entry.notifications.front() < answered) {
      entry.notifications.pop_front();
    }
    if (entry.acks.empty() && !entry.awaited) entry.last_pending = false;
  }
}

bool UnawaitedReplies::TakeOver(Method method, const std::string& request, Method invalidating,
                                std::uint64_t& generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = methods_.find(method);
  if (found == methods_.end()) return false;
  PerMethod& entry = found->second;
  if (!entry.last_pending || entry.awaited || entry.acks.empty() ||
      entry.last_request != request) {
    return false;
  }
  const auto other = methods_.find(invalidating);
  if (other != methods_.end() && other->second.written > entry.written) return false;
  // The answer is awaited again: it is no longer one to discard (the last request's is the last
  // owed).
  entry.acks.pop_back();
  entry.awaited = true;
  generation = generation_;
  return true;
}

bool UnawaitedReplies::IsUnanswered(Method method, const std::string& request) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = methods_.find(method);
  if (found == methods_.end()) return false;
  const PerMethod& entry = found->second;
  return entry.last_pending && !entry.awaited && !entry.acks.empty() &&
         entry.last_request == request;
}

int UnawaitedReplies::Acknowledgements(Method method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = methods_.find(method);
  return found == methods_.end() ? 0 : static_cast<int>(found->second.acks.size());
}

int UnawaitedReplies::Notifications(Method method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = methods_.find(method);
  return found == methods_.end() ? 0 : static_cast<int>(found->second.notifications.size());
}

}  // namespace tovik::lt
