// Test fixture: a LaserTrackerDevice and the simulated protobuf tracker on loopback.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LaserTrackerDevice.h"
#include "core/ConfigurationHandler.h"
#include "support/ScratchDirectory.h"
#include "tracker_sim/TrackerSimulator.h"

namespace tovik::testing {

// Records every task result handed to the task callback and lets a test wait for one.
class TaskResultLog {
 public:
  static void Callback(const lt::TaskResult& result, void* self) {
    static_cast<TaskResultLog*>(self)->Add(result);
  }

  void Add(const lt::TaskResult& result) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(result);
    }
    condition_.notify_all();
  }

  // Waits for the next not yet taken result of `mode`; false on time-out.
  bool WaitFor(lt::TaskMode mode, lt::TaskResult& found,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ok = condition_.wait_for(lock, limit, [&] {
      for (std::size_t i = taken_; i < results_.size(); ++i) {
        if (results_[i].task_mode == mode) return true;
      }
      return false;
    });
    if (!ok) return false;
    for (std::size_t i = taken_; i < results_.size(); ++i) {
      if (results_[i].task_mode == mode) {
        found = results_[i];
        taken_ = i + 1;
        return true;
      }
    }
    return false;
  }

  // The error of the next result of `mode`, or InternalError when none came in time.
  lt::ErrorType ErrorOf(lt::TaskMode mode,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    lt::TaskResult result;
    if (!WaitFor(mode, result, limit)) return lt::ErrorType::InternalError;
    EXPECT_EQ(result.success, result.error_type == lt::ErrorType::Success);
    EXPECT_EQ(result.value_count, 0u);
    EXPECT_EQ(result.values, nullptr);
    return result.error_type;
  }

  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<lt::TaskResult> results_;
  std::size_t taken_ = 0;
};

// Assigns a task once the engine has taken back the previous one. The engine refuses every
// assignment with OtherTaskOnGoing until a task's callback has returned, and a test that has just
// been handed that task's result (inside the callback) can meet the moment between the two.
inline lt::ErrorType AssignWhenIdle(const std::function<lt::ErrorType()>& assign,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const lt::ErrorType result = assign();
    if (result != lt::ErrorType::OtherTaskOnGoing || std::chrono::steady_clock::now() >= give_up) {
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline std::size_t CountEntries(const char* directory) {
  std::size_t count = 0;
  if (DIR* dir = opendir(directory)) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

inline std::size_t ThreadCount() { return CountEntries("/proc/self/task"); }
// One descriptor is the directory stream of the count itself; it is the same for every count.
inline std::size_t DescriptorCount() { return CountEntries("/proc/self/fd"); }

// A device in a scratch directory and a simulated tracker of the given model on 127.0.0.1.
class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<ScratchDirectory>("beamhost-device");
    directory_ = scratch_->Path();
    common::ConfigurationHandler::GetInstance().SetStringParameter(
        common::ConfigurationParameter::CommunicationProtocol, "Auto");
    ASSERT_FALSE(directory_.empty()) << scratch_->Error();
  }

  void TearDown() override {
    device_.reset();
    // The device's own log goes with the scratch folder: a failure on a loaded machine, which
    // rarely repeats, keeps what the device did in the test's output.
    if (HasFailure()) PrintDeviceLog();
    if (simulator_) simulator_->Stop();
    common::ConfigurationHandler::GetInstance().SetStringParameter(
        common::ConfigurationParameter::CommunicationProtocol, "Auto");
    scratch_.reset();
  }

  void StartSimulator(int model) {
    // The tasks' tests need the moves' ends, not their pace: a half turn takes 50 ms here.
    sim::TrackerSimulatorOptions options;
    options.angular_speed_deg_s = 3600.0;
    simulator_ = std::make_unique<sim::TrackerSimulator>(options);
    sim::TrackerState state;
    state.model_number = model;
    state.serial_number = "SIM4242";
    state.firmware_version = "3.1.4";
    state.op_mode = LaserTrackerCommunication::Position;
    state.az = 10.0f;
    state.el = 20.0f;
    simulator_->SetState(state);
    ASSERT_TRUE(simulator_->Start());
  }

  lt::LaserTrackerDevice& Device() {
    if (!device_) device_ = std::make_unique<lt::LaserTrackerDevice>(directory_.c_str());
    return *device_;
  }

  // Connects to the simulator and waits for the connect task's end.
  lt::ErrorType ConnectDevice() {
    const lt::ErrorType assigned = AssignWhenIdle(
        [&] { return Device().Connect(&TaskResultLog::Callback, &results_, "127.0.0.1"); });
    if (assigned != lt::ErrorType::Success) return assigned;
    return results_.ErrorOf(lt::TaskMode::Connect);
  }

  // Assigns a task once the engine is idle and waits for its end.
  lt::ErrorType RunTask(lt::TaskMode mode, const std::function<lt::ErrorType()>& assign) {
    const lt::ErrorType assigned = AssignWhenIdle(assign);
    if (assigned != lt::ErrorType::Success) return assigned;
    return results_.ErrorOf(mode, std::chrono::seconds(60));
  }

  // The whole of the device's log file (complete once the device is gone).
  std::string DeviceLogText() const {
    std::ifstream in(directory_ / "LaserTrackerLogging.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Lines of the device's log that hold `text`.
  std::size_t CountLogLines(const std::string& text) const {
    std::istringstream in(DeviceLogText());
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  // The last lines of the device's log file (the device is gone, so the file is complete).
  void PrintDeviceLog(std::size_t max_lines = 400) const {
    if (directory_.empty()) return;
    std::ifstream in(directory_ / "LaserTrackerLogging.log");
    if (!in) return;
    std::deque<std::string> lines;
    std::size_t total = 0;
    for (std::string line; std::getline(in, line); ++total) {
      lines.push_back(std::move(line));
      if (lines.size() > max_lines) lines.pop_front();
    }
    std::cout << "---- device log, last " << lines.size() << " of " << total << " lines ----\n";
    for (const std::string& line : lines) std::cout << line << '\n';
    std::cout << "---- end of device log ----" << std::endl;
  }

  std::unique_ptr<ScratchDirectory> scratch_;
  std::filesystem::path directory_;
  std::unique_ptr<sim::TrackerSimulator> simulator_;
  std::unique_ptr<lt::LaserTrackerDevice> device_;
  TaskResultLog results_;
};

}  // namespace tovik::testing
