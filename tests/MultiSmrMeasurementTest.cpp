// The multi-SMR measurement through the device, with the firmware camera steering the tracker.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "measurement/DataCollection.h"
#include "support/CameraDeviceFixture.h"
#include "support/MultiSmrRun.h"

namespace {

namespace tcc = TrackerCameraCommunication;
namespace lt = tovik::lt;
using lt::ErrorType;
using tovik::sim::CameraMethodBehaviour;
using tovik::sim::ScriptedSmr;
using tovik::testing::ExpectDisconnectEndsRunWithoutAReport;
using tovik::testing::ExpectRunEnd;
using tovik::testing::MultiSmrReports;
using tovik::testing::RunPhase;
using tovik::testing::WaitUntil;

// Three reflectors in the order their reports are checked. The tests read back only x, y and z,
// and one test sets `lost` on a copy.
const std::vector<ScriptedSmr> kTruth = {{-500.0f, 3000.0f, 100.0f, 0.25f, 0.5f},
                                         {0.0f, 3000.0f, 300.0f, 0.5f, 0.25f},
                                         {500.0f, 3000.0f, 100.0f, 0.75f, 0.5f}};

class MultiSmrTest : public tovik::testing::CameraDeviceTest {
 protected:
  // Sets the camera's script first, then connects the device, so the script is in place before any
  // run can begin.
  void Start(std::vector<ScriptedSmr> script = kTruth) {
    StartTrackerWithCamera(80);
    Camera().SetScript(script);
    ASSERT_EQ(ConnectDevice(), ErrorType::Success);
  }
  // Reports arrive through the static callback into `reports_`, which every expectation here
  // reads.
  ErrorType Run(unsigned int count = 100) {
    return Device().StartMultiSmrMeasurement(count, &MultiSmrReports::Callback, &reports_);
  }
  // The reports of the run whose first report is at `first`: every reflector at its position,
  // then the end; afterwards the engine is free again.
  void ExpectWholeRun(std::size_t first) {
    // A run gives four reports: one per reflector in script order, then the run's end. A run whose
    // reports start at 4 therefore waits for 8 in all.
    ASSERT_TRUE(reports_.WaitForCount(first + 4));
    const auto all = reports_.All();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(all[first + i].status, ErrorType::Success) << i;
      EXPECT_NEAR(all[first + i].x, kTruth[i].x, 0.1f) << i;
      EXPECT_NEAR(all[first + i].y, kTruth[i].y, 0.1f) << i;
      EXPECT_NEAR(all[first + i].z, kTruth[i].z, 0.1f) << i;
    }
    ExpectRunEnd(all[first + 3], ErrorType::MultiSmrMeasurementFinished);
    // The engine is free once a stop request answers that no measurement is running. The size
    // check after it shows that nothing was reported after the end.
    EXPECT_TRUE(
        WaitUntil([&] { return Device().StopMeasurement() == ErrorType::NoMeasurementIsRunning; }));
    EXPECT_EQ(reports_.All().size(), first + 4);
  }
  MultiSmrReports reports_;
};

TEST_F(MultiSmrTest, ReportsEachReflectorAtItsPositionThenTheEnd) {
  Start();
  ASSERT_EQ(Run(), ErrorType::Success);
  // Starting the run has put the camera into its multi-SMR mode.
  EXPECT_EQ(Camera().OpMode(), tcc::MultiSMR);
  ExpectWholeRun(0);
}

// The camera starts its walk over at each run, so a second run measures every reflector again.
TEST_F(MultiSmrTest, ASecondRunReportsEveryReflectorAgain) {
  Start();
  ASSERT_EQ(Run(), ErrorType::Success);
  ExpectWholeRun(0);
  ASSERT_EQ(Run(), ErrorType::Success);
  // The second run's reports follow the first run's four, so they start at index 4.
  ExpectWholeRun(4);
}

TEST_F(MultiSmrTest, ALostTargetGivesNoReportAndTheRunGoesOn) {
  auto script = kTruth;
  script[1].lost = true;
  Start(script);
  ASSERT_EQ(Run(), ErrorType::Success);
  // With the middle reflector lost, the run gives two positions and then its end, so report 1
  // holds the third reflector.
  ASSERT_TRUE(reports_.WaitForCount(3));
  const auto all = reports_.All();
  EXPECT_NEAR(all[0].x, kTruth[0].x, 0.1f);
  EXPECT_NEAR(all[1].x, kTruth[2].x, 0.1f);
  ExpectRunEnd(all[2], ErrorType::MultiSmrMeasurementFinished);
}

TEST_F(MultiSmrTest, AStalledStreamRetriesTheSameReflectorThenReportsDataNotUpdating) {
  Start();
  // With the tracker's stream paused, no sample arrives for the first reflector.
  pair_->Tracker().PauseStream(true);
  // Samples already on their way arrive before the run starts, which drops them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(Run(), ErrorType::Success);
  // The long wait gives the run time to retry that reflector before it ends with DataNotUpdating.
  ASSERT_TRUE(reports_.WaitForCount(1, std::chrono::seconds(40)));
  const auto all = reports_.All();
  ASSERT_EQ(all.size(), 1u);
  ExpectRunEnd(all[0], ErrorType::DataNotUpdating);
  // No reflector was skipped while no sample came.
  EXPECT_TRUE(Camera().RequestsFor(tcc::NextSMR).empty());
}

TEST_F(MultiSmrTest, ASilentCameraEndsTheRunWithCommunicationFailed) {
  Start();
  CameraMethodBehaviour silent;
  silent.silent = true;
  // Only NextSMR goes unanswered, so the first reflector is still reported as a success before the
  // run ends.
  Camera().SetBehaviour(tcc::NextSMR, silent);
  ASSERT_EQ(Run(), ErrorType::Success);
  ASSERT_TRUE(reports_.WaitForCount(2));
  const auto all = reports_.All();
  EXPECT_EQ(all[0].status, ErrorType::Success);
  ExpectRunEnd(all[1], ErrorType::CommunicationFailed);
}

TEST_F(MultiSmrTest, AReflectorNeverReadyEndsTheRunAtTheReadinessLimit) {
  // The short limit lets the run end well within the 10 s wait. It is set through the class rather
  // than an instance, so it is put back to kSmrReadyLimit at the end.
  lt::DataCollection::SetSmrReadyLimit(std::chrono::milliseconds(400));
  Start();
  // With invalid measurements, no reflector ever becomes ready.
  pair_->Tracker().UpdateState([](tovik::sim::TrackerState& s) { s.measurement_valid = false; });
  ASSERT_EQ(Run(), ErrorType::Success);
  ASSERT_TRUE(reports_.WaitForCount(1, std::chrono::seconds(10)));
  ExpectRunEnd(reports_.All()[0], ErrorType::TaskOperationTimeout);
  lt::DataCollection::SetSmrReadyLimit(lt::DataCollection::kSmrReadyLimit);
}

class DisconnectDuringRun : public MultiSmrTest, public ::testing::WithParamInterface<RunPhase> {};

// Whatever the run is doing, a disconnect ends it promptly and nothing is reported after it.
TEST_P(DisconnectDuringRun, EndsItWithoutAReport) {
  Start();
  unsigned int count = 100;
  // Each phase is set up so that the run is still in it when the disconnect comes.
  switch (GetParam()) {
    case RunPhase::kReadinessWait:
      pair_->Tracker().UpdateState(
          [](tovik::sim::TrackerState& s) { s.measurement_valid = false; });
      break;
    case RunPhase::kNestedRun: count = 3000; break;  // 30 s of samples
    case RunPhase::kNextSmrWait: {
      CameraMethodBehaviour late;
      // The late answer keeps the run waiting for the camera's NextSMR reply.
      late.delay = std::chrono::milliseconds(2800);
      Camera().SetBehaviour(tcc::NextSMR, late);
      break;
    }
  }
  ASSERT_EQ(Run(count), ErrorType::Success);
  // The disconnect comes only after the run has asked for the next reflector; the other phases get
  // 600 ms to reach theirs.
  if (GetParam() == RunPhase::kNextSmrWait) {
    ASSERT_TRUE(WaitUntil([&] { return !Camera().RequestsFor(tcc::NextSMR).empty(); },
                          std::chrono::seconds(20)));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  ExpectDisconnectEndsRunWithoutAReport(Device(), reports_, std::chrono::milliseconds(300));
}

// One test per entry of kRunPhases, named by RunPhaseName.
INSTANTIATE_TEST_SUITE_P(Phases, DisconnectDuringRun,
                         ::testing::ValuesIn(tovik::testing::kRunPhases),
                         tovik::testing::RunPhaseName);

}  // namespace
