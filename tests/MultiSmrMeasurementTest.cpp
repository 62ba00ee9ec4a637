// The multi-SMR measurement through the device, with the firmware camera steering the tracker.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "measurement/DataCollection.h"
#include "support/CameraDeviceFixture.h"

namespace {

namespace tcc = TrackerCameraCommunication;
namespace lt = tovik::lt;
using lt::ErrorType;
using lt::MeasurementResult;
using tovik::sim::CameraMethodBehaviour;
using tovik::sim::ScriptedSmr;
using tovik::testing::Clock;
using tovik::testing::WaitUntil;

// Collects the reports of a run.
class Reports {
 public:
  static void Callback(const MeasurementResult& result, void* self) {
    auto* reports = static_cast<Reports*>(self);
    {
      std::lock_guard<std::mutex> lock(reports->mutex_);
      reports->results_.push_back(result);
    }
    reports->condition_.notify_all();
  }
  bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, limit, [&] { return results_.size() >= count; });
  }
  std::vector<MeasurementResult> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<MeasurementResult> results_;
};

const std::vector<ScriptedSmr> kTruth = {{-500.0f, 3000.0f, 100.0f, 0.25f, 0.5f},
                                         {0.0f, 3000.0f, 300.0f, 0.5f, 0.25f},
                                         {500.0f, 3000.0f, 100.0f, 0.75f, 0.5f}};

class MultiSmrTest : public tovik::testing::CameraDeviceTest {
 protected:
  void Start(std::vector<ScriptedSmr> script = kTruth) {
    StartTrackerWithCamera(80);
    Camera().SetScript(script);
    ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  }
  ErrorType Run(unsigned int count = 100) {
    return Device().StartMultiSmrMeasurement(count, &Reports::Callback, &reports_);
  }
  static void ExpectEnd(const MeasurementResult& result, ErrorType code) {
    EXPECT_EQ(result.status, code);
    EXPECT_EQ(result.x, 0.0f);
    EXPECT_EQ(result.y, 0.0f);
    EXPECT_EQ(result.z, 0.0f);
  }
  Reports reports_;
};

TEST_F(MultiSmrTest, ReportsEachReflectorAtItsPositionThenTheEnd) {
  Start();
  ASSERT_EQ(Run(), ErrorType::Success);
  EXPECT_EQ(Camera().OpMode(), tcc::MultiSMR);
  ASSERT_TRUE(reports_.WaitForCount(4));
  const auto all = reports_.All();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i].status, ErrorType::Success) << i;
    EXPECT_NEAR(all[i].x, kTruth[i].x, 0.1f) << i;
    EXPECT_NEAR(all[i].y, kTruth[i].y, 0.1f) << i;
    EXPECT_NEAR(all[i].z, kTruth[i].z, 0.1f) << i;
  }
  ExpectEnd(all[3], ErrorType::MultiSmrMeasurementFinished);
  // The engine is free again.
  EXPECT_TRUE(
      WaitUntil([&] { return Device().StopMeasurement() == ErrorType::NoMeasurementIsRunning; }));
  EXPECT_EQ(reports_.All().size(), 4u);
}

TEST_F(MultiSmrTest, ALostTargetGivesNoReportAndTheRunGoesOn) {
  auto script = kTruth;
  script[1].lost = true;
  Start(script);
  ASSERT_EQ(Run(), ErrorType::Success);
  ASSERT_TRUE(reports_.WaitForCount(3));
  const auto all = reports_.All();
  EXPECT_NEAR(all[0].x, kTruth[0].x, 0.1f);
  EXPECT_NEAR(all[1].x, kTruth[2].x, 0.1f);
  ExpectEnd(all[2], ErrorType::MultiSmrMeasurementFinished);
}

TEST_F(MultiSmrTest, AStalledStreamRetriesTheSameReflectorThenReportsDataNotUpdating) {
  Start();
  pair_->Tracker().PauseStream(true);
  // Samples already on their way arrive before the run starts, which drops them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(Run(), ErrorType::Success);
  ASSERT_TRUE(reports_.WaitForCount(1, std::chrono::seconds(40)));
  const auto all = reports_.All();
  ASSERT_EQ(all.size(), 1u);
  ExpectEnd(all[0], ErrorType::DataNotUpdating);
  // No reflector was skipped while no sample came.
  EXPECT_TRUE(Camera().RequestsFor(tcc::NextSMR).empty());
}

TEST_F(MultiSmrTest, ASilentCameraEndsTheRunWithCommunicationFailed) {
  Start();
  CameraMethodBehaviour silent;
  silent.silent = true;
  Camera().SetBehaviour(tcc::NextSMR, silent);
  ASSERT_EQ(Run(), ErrorType::Success);
  ASSERT_TRUE(reports_.WaitForCount(2));
  const auto all = reports_.All();
  EXPECT_EQ(all[0].status, ErrorType::Success);
  ExpectEnd(all[1], ErrorType::CommunicationFailed);
}

TEST_F(MultiSmrTest, AReflectorNeverReadyEndsTheRunAtTheReadinessLimit) {
  lt::DataCollection::SetSmrReadyLimit(std::chrono::milliseconds(400));
  Start();
  pair_->Tracker().UpdateState([](tovik::sim::TrackerState& s) { s.measurement_valid = false; });
  ASSERT_EQ(Run(), ErrorType::Success);
  ASSERT_TRUE(reports_.WaitForCount(1, std::chrono::seconds(10)));
  ExpectEnd(reports_.All()[0], ErrorType::TaskOperationTimeout);
  lt::DataCollection::SetSmrReadyLimit(lt::DataCollection::kSmrReadyLimit);
}

enum class Phase { kReadinessWait, kNestedRun, kNextSmrWait };

class DisconnectDuringRun : public MultiSmrTest, public ::testing::WithParamInterface<Phase> {};

// Whatever the run is doing, a disconnect ends it promptly and nothing is reported after it.
TEST_P(DisconnectDuringRun, EndsItWithoutAReport) {
  Start();
  unsigned int count = 100;
  switch (GetParam()) {
    case Phase::kReadinessWait:
      pair_->Tracker().UpdateState(
          [](tovik::sim::TrackerState& s) { s.measurement_valid = false; });
      break;
    case Phase::kNestedRun: count = 3000; break;  // 30 s of samples
    case Phase::kNextSmrWait: {
      CameraMethodBehaviour late;
      late.delay = std::chrono::milliseconds(2800);
      Camera().SetBehaviour(tcc::NextSMR, late);
      break;
    }
  }
  ASSERT_EQ(Run(count), ErrorType::Success);
  if (GetParam() == Phase::kNextSmrWait) {
    ASSERT_TRUE(WaitUntil([&] { return !Camera().RequestsFor(tcc::NextSMR).empty(); },
                          std::chrono::seconds(20)));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  const std::size_t before = reports_.All().size();
  const auto start = Clock::now();
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(reports_.All().size(), before);
}

INSTANTIATE_TEST_SUITE_P(Phases, DisconnectDuringRun,
                         ::testing::Values(Phase::kReadinessWait, Phase::kNestedRun,
                                           Phase::kNextSmrWait),
                         [](const auto& info) {
                           switch (info.param) {
                             case Phase::kReadinessWait: return std::string("readiness_wait");
                             case Phase::kNestedRun: return std::string("nested_run");
                             case Phase::kNextSmrWait: return std::string("next_smr_wait");
                           }
                           return std::string();
                         });

}  // namespace
