// Reply slot of the legacy link: holds one answer from the reader thread for the query waiting on
// it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace tovik::lt {

// The answers of one kind of reply, for the query that asked them. An answer carries nothing that
// names its request, so the slot tells answers apart by counting: the tracker answers requests in
// the order they came. A query opens an exchange (which empties the slot) and counts each try
// before it is sent; an answer is kept only while the open exchange has a try left unanswered
// (with none open there is no try). The tries an exchange leaves unanswered when it ends are owed
// answers: the next answers, up to that count and until `late_limit` after its last try, are
// dropped, so a late answer to an ended query, whichever query shares the slot, is not taken by
// the next one.
// An answer nobody asked for and an answer beyond the tries (a duplicate) are dropped. Reset
// empties everything (a new connection owes nothing) and ends the open exchange.
//
// Thread: Fulfil on the reader thread, the exchange on the query's thread, Reset from any; all
// serialise on the slot's lock. At most one exchange per slot at a time: a second one ends the
// first.
template <typename T>
class LegacyReplySlot {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Wait { Answer, Nothing, Ended };

  // One query's hold on the slot, from its first try to its end.
  class Exchange {
   public:
    Exchange(LegacyReplySlot& slot, std::chrono::milliseconds late_limit)
        : slot_(slot), late_limit_(late_limit), ticket_(slot.Open()) {}
    ~Exchange() { slot_.Close(ticket_, late_limit_); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Counts a try; called before its request is sent, as its answer may come before the send
    // returns.
    void Asking() { slot_.Asking(ticket_, 1); }
    // The try just counted was not sent.
    void NotAsked() { slot_.Asking(ticket_, -1); }
    // Waits up to `timeout` for this exchange's answer and takes it. Ended: the slot was reset
    // (the link closed) or another exchange opened.
    Wait Take(T& value, std::chrono::milliseconds timeout) {
      return slot_.Take(ticket_, value, timeout);
    }

   private:
    LegacyReplySlot& slot_;
    const std::chrono::milliseconds late_limit_;
    const std::uint64_t ticket_;
  };

  // Reader thread: offers an answer. False when it is dropped (owed to an ended exchange, asked
  // by nobody, beyond the open exchange's tries, or one is already waiting to be taken).
  bool Fulfil(const T& value, std::atomic<std::uint64_t>* handled = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted under the slot's lock: a query that takes this answer, or opens after it was
      // dropped, already sees it counted.
      if (handled != nullptr) ++*handled;
      ForgetExpired();
      if (!owed_.empty()) {
        if (--owed_.front().count == 0) owed_.pop_front();
        return false;
      }
      if (answers_ >= tries_) return false;
      ++answers_;
      if (value_.has_value()) return false;
      value_ = value;
    }
    ready_.notify_all();
    return true;
  }

  // Empties the slot, forgets every owed answer and ends the open exchange, whose Take then
  // reports Ended (the link closes or opens anew).
  void Reset() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_.reset();
      owed_.clear();
      ticket_ = 0;
      tries_ = 0;
      answers_ = 0;
    }
    ready_.notify_all();
  }

 private:
  struct Owed {
    int count;
    Clock::time_point until;
  };

  std::uint64_t Open() {
    std::uint64_t ticket = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_.reset();
      ticket = ++last_ticket_;
      ticket_ = ticket;
      tries_ = 0;
      answers_ = 0;
    }
    ready_.notify_all();  // an exchange still waiting has ended
    return ticket;
  }

  void Asking(std::uint64_t ticket, int change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ticket != ticket_) return;
    tries_ = std::max(0, tries_ + change);
    if (change > 0) last_try_ = Clock::now();
  }

  Wait Take(std::uint64_t ticket, T& value, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return value_.has_value() || ticket_ != ticket; });
    if (ticket_ != ticket) return Wait::Ended;
    if (!value_.has_value()) return Wait::Nothing;
    value = *value_;
    value_.reset();
    return Wait::Answer;
  }

  void Close(std::uint64_t ticket, std::chrono::milliseconds late_limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ticket != ticket_) return;
    ticket_ = 0;
    ForgetExpired();
    if (tries_ > answers_) owed_.push_back({tries_ - answers_, last_try_ + late_limit});
    // An answer that came as the query stopped looking stays until the next exchange opens, which
    // empties the slot; no answer is kept meanwhile, as no try is unanswered.
    tries_ = 0;
    answers_ = 0;
  }

  // Owed answers past their limit count as lost. Lock held.
  void ForgetExpired() {
    const auto now = Clock::now();
    owed_.erase(std::remove_if(owed_.begin(), owed_.end(),
                               [&](const Owed& owed) { return owed.until < now; }),
                owed_.end());
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
  std::uint64_t last_ticket_ = 0;
  std::uint64_t ticket_ = 0;  // the open exchange; 0: none
  int tries_ = 0;             // of the open exchange; 0 while none is open
  int answers_ = 0;           // to the open exchange's tries, taken or not
  Clock::time_point last_try_{};
  std::deque<Owed> owed_;  // answers owed to ended exchanges, oldest first
};

}  // namespace tovik::lt
