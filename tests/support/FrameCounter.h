// Test support: an observer of camera frames that counts them and keeps the last one.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

#include "ImageWithSmr.h"
#include "Observer.h"

namespace tovik::testing {

// Counts frames and keeps the last one; optionally runs an action from inside Update.
class FrameCounter : public tovik::common::Observer<lt::ImageWithSmr> {
 public:
  void Update(const lt::ImageWithSmr& frame) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_ = frame;
      ++count_;
    }
    if (action_ && !acted_.exchange(true)) action_();
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  lt::ImageWithSmr Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  void OnFirstFrame(std::function<void()> action) { action_ = std::move(action); }
  bool Acted() const { return acted_.load(); }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
  lt::ImageWithSmr last_;
  std::function<void()> action_;
  std::atomic<bool> acted_{false};
};

}  // namespace tovik::testing
