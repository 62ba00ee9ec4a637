// Test support for multi-SMR runs through the device, on either camera: the reports of a run, the
// check of its end report, and a disconnect met in each phase of a run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LaserTrackerDevice.h"
#include "MeasurementTypes.h"

namespace tovik::testing {

// Collects the reports of a measurement run.
class MultiSmrReports {
 public:
  static void Callback(const lt::MeasurementResult& result, void* self) {
    auto* reports = static_cast<MultiSmrReports*>(self);
    // Notified under the lock: a waiter that saw the last report may destroy this object as soon as
    // the lock is free, so the callback must not touch it after that.
    std::lock_guard<std::mutex> lock(reports->mutex_);
    reports->results_.push_back(result);
    reports->condition_.notify_all();
  }
  bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(40)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, limit, [&] { return results_.size() >= count; });
  }
  std::vector<lt::MeasurementResult> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<lt::MeasurementResult> results_;
};

// The last report of a run carries its end code and no position.
inline void ExpectRunEnd(const lt::MeasurementResult& result, lt::ErrorType code) {
  EXPECT_EQ(result.status, code);
  EXPECT_EQ(result.x, 0.0f);
  EXPECT_EQ(result.y, 0.0f);
  EXPECT_EQ(result.z, 0.0f);
}

// Where a run is when a disconnect meets it: waiting for the reflector to be ready, collecting a
// reflector's samples, or waiting for the camera's step to the next reflector.
enum class RunPhase { kReadinessWait, kNestedRun, kNextSmrWait };

inline constexpr RunPhase kRunPhases[] = {RunPhase::kReadinessWait, RunPhase::kNestedRun,
                                          RunPhase::kNextSmrWait};

inline std::string RunPhaseText(RunPhase phase) {
  switch (phase) {
    case RunPhase::kReadinessWait: return "readiness_wait";
    case RunPhase::kNestedRun: return "nested_run";
    case RunPhase::kNextSmrWait: return "next_smr_wait";
  }
  return std::string();
}
inline std::string RunPhaseName(const ::testing::TestParamInfo<RunPhase>& info) {
  return RunPhaseText(info.param);
}
inline void PrintTo(RunPhase phase, std::ostream* os) { *os << RunPhaseText(phase); }

// A disconnect during a run ends it promptly, and nothing is reported after it (looked at once
// `settle` has passed).
inline void ExpectDisconnectEndsRunWithoutAReport(lt::LaserTrackerDevice& device,
                                                  MultiSmrReports& reports,
                                                  std::chrono::milliseconds settle) {
  const std::size_t before = reports.All().size();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device.Disconnect(), lt::ErrorType::Success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::this_thread::sleep_for(settle);
  EXPECT_EQ(reports.All().size(), before);
}

}  // namespace tovik::testing
