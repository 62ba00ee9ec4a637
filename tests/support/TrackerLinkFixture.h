// Test fixture: a simulated tracker on loopback and a HardwareCommunication connected to it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Observer.h"
#include "RealTimeInfo.h"
#include "core/Logger.h"
#include "core/SimpleBroadcastSocket.h"
#include "core/SimpleTCPClientSocket.h"
#include "link/HardwareCommunication.h"
#include "support/ScratchDirectory.h"
#include "tracker_sim/TrackerSimulator.h"

namespace tovik::testing {

// Collects the records an observer receives and lets a test wait for one that matches.
class RealTimeCollector : public common::Observer<lt::RealTimeInfo> {
 public:
  void Update(const lt::RealTimeInfo& record) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    }
    cv_.notify_all();
  }

  // Waits for a record that satisfies match (records already received count too).
  bool WaitFor(const std::function<bool(const lt::RealTimeInfo&)>& match, lt::RealTimeInfo* found,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t next = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (; next < records_.size(); ++next) {
        if (match(records_[next])) {
          if (found != nullptr) *found = records_[next];
          return true;
        }
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && next == records_.size()) {
        return false;
      }
    }
  }

  std::vector<lt::RealTimeInfo> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<lt::RealTimeInfo> records_;
};

// A logger writing into a scratch folder of its own, removed when the last holder of the logger
// lets it go.
inline std::shared_ptr<lt::Logger> MakeTestLogger() {
  auto directory = std::make_shared<ScratchDirectory>("beamhost-log");
  auto* logger = new lt::Logger(directory->Path().string().c_str());
  return std::shared_ptr<lt::Logger>(logger, [directory](lt::Logger* l) { delete l; });
}

inline std::unique_ptr<lt::HardwareCommunication> MakeLink(std::shared_ptr<lt::Logger> logger) {
  return std::make_unique<lt::HardwareCommunication>(
      std::make_shared<common::SimpleBroadcastSocket>(),
      std::make_shared<common::SimpleTCPClientSocket>(),
      std::make_shared<common::SimpleTCPClientSocket>(), std::move(logger));
}

// Short waits so time-out paths finish quickly; success paths still have generous room (the
// simulator answers in microseconds, an acknowledgement may take up to a second here).
inline lt::HardwareCommunication::ExchangeLimits FastLimits() {
  lt::HardwareCommunication::ExchangeLimits limits;
  limits.receive_wait = std::chrono::milliseconds(100);
  limits.ack_timeouts = 10;
  limits.notification_timeouts = 20;
  return limits;
}

// Limits for exchanges that are expected to be answered: the answer ends the wait, so a long
// deadline costs nothing and leaves a loaded machine (or a sanitizer build) room.
inline lt::HardwareCommunication::ExchangeLimits RoomyLimits() {
  lt::HardwareCommunication::ExchangeLimits limits;
  limits.receive_wait = std::chrono::milliseconds(100);
  limits.ack_timeouts = 100;
  limits.notification_timeouts = 200;
  return limits;
}

class TrackerLinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = MakeTestLogger();
    ASSERT_TRUE(sim_.Start()) << "cannot listen on 127.0.0.1:4001/4002";
    link_ = MakeLink(logger_);
    link_->SetExchangeLimits(FastLimits());
    ASSERT_EQ(link_->Connect("127.0.0.1"), lt::ErrorType::Success);
  }

  void TearDown() override {
    link_.reset();
    sim_.Stop();
  }

  std::shared_ptr<lt::Logger> logger_;
  sim::TrackerSimulator sim_;
  std::unique_ptr<lt::HardwareCommunication> link_;
};

}  // namespace tovik::testing
