// Test support: the measurement engine on its own, fed through a DataSampler with no link by a
// thread that publishes samples as the link would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "measurement/DataCollection.h"
#include "sampling/DataSampler.h"

namespace tovik::testing {

class EngineFeedFixture : public ::testing::Test {
 protected:
  // base: the sample every published one starts from; pace: the pause after each sample, zero
  // for as fast as the sampler takes them.
  EngineFeedFixture(const lt::RealTimeInfo& base, std::chrono::microseconds pace)
      : base_(base), pace_(pace) {}

  void SetUp() override {
    sampler_ = std::make_shared<lt::DataSampler>(nullptr, nullptr, nullptr, nullptr);
    engine_ = std::make_unique<lt::DataCollection>(sampler_, nullptr, nullptr);
  }

  void TearDown() override {
    StopFeed();
    engine_.reset();
  }

  // Starts publishing; `make` fills the n-th sample (time stamps count from 1) after the base.
  void Feed(std::function<void(std::uint32_t, lt::RealTimeInfo&)> make) {
    feeder_ = std::thread([this, make = std::move(make)] {
      for (std::uint32_t n = 1; !stop_feed_.load(); ++n) {
        lt::RealTimeInfo info = base_;
        info.time_stamp = n;
        make(n, info);
        sampler_->Update(info);
        if (pace_.count() > 0) {
          std::this_thread::sleep_for(pace_);
        } else if (n % 64 == 0) {
          std::this_thread::yield();
        }
      }
    });
  }

  // Ends the publishing; Feed may start it again.
  void StopFeed() {
    stop_feed_.store(true);
    if (feeder_.joinable()) feeder_.join();
    stop_feed_.store(false);
  }

  bool EngineIdle() {
    return engine_->StopDataCollection() == lt::ErrorType::NoMeasurementIsRunning;
  }

  // A tracked, valid sample.
  static lt::RealTimeInfo TrackedSample() {
    lt::RealTimeInfo info;
    info.is_tracking = true;
    info.is_measurement_valid = true;
    return info;
  }

  std::shared_ptr<lt::DataSampler> sampler_;
  std::unique_ptr<lt::DataCollection> engine_;

 private:
  const lt::RealTimeInfo base_;
  const std::chrono::microseconds pace_;
  std::thread feeder_;
  std::atomic<bool> stop_feed_{false};
};

}  // namespace tovik::testing
