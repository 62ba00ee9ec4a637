// The requests a simulated peer received, kept for the tests to look at.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace tovik::sim {

// Requests a simulated peer keeps, the newest ones at the most.
constexpr std::size_t kMaxRecordedRequests = 4096;

// Received requests, oldest first; past kMaxRecordedRequests the oldest go. Message is a protobuf
// request with a method().
//
// Thread: every member from any thread.
template <typename Message>
class RequestLog {
 public:
  void Record(const Message& request) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      if (requests_.size() > kMaxRecordedRequests) requests_.pop_front();
    }
    changed_.notify_all();
  }
  std::vector<Message> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {requests_.begin(), requests_.end()};
  }
  template <typename Method>
  std::vector<Message> For(Method method) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Message> out;
    for (const auto& r : requests_) {
      if (r.method() == method) out.push_back(r);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }
  // Waits until `count` requests are kept; false at the time-out.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Message> requests_;
};

}  // namespace tovik::sim
