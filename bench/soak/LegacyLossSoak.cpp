// Soak of the legacy link under random loss: two-face checks and Drel measurements, one after the
// other, through the device against the simulated legacy tracker (model 60, moves carried out only
// in Position mode, axes turning at 90 degrees a second), which loses each datagram it receives
// and each one it sends with a set probability once the device is connected. Prints each task's
// end and code, then the count of tasks that did not succeed.
//
// A program of its own, not part of the test suite. It binds loopback ports and its simulator
// answers broadcasts: run it only through tests/support/netns-run.sh, from the build's tests
// folder, e.g.
//   ../../tests/support/netns-run.sh ../bench/soak_LegacyLossSoak
// Bounded: BEAMHOST_SOAK_SECONDS (default 600) of tasks, each waited for at most 120 s; the loss
// fraction BEAMHOST_SOAK_LOSS (default 0.01) and the generator's seed BEAMHOST_SOAK_SEED
// (default 1).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "ForwardModel.h"
#include "core/EnumNames.h"
#include "link/LegacyPacket.h"
#include "support/LegacyDeviceFixture.h"
#include "support/WaitUntil.h"

namespace tovik::lt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double EnvNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtod(text, nullptr) : fallback;
}

class LegacyLossSoak : public tovik::testing::LegacyDeviceFixture {};

TEST_F(LegacyLossSoak, TwoFaceChecksAndDrelMeasurements) {
  const auto duration = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(EnvNumber("BEAMHOST_SOAK_SECONDS", 600.0)));
  const double loss = EnvNumber("BEAMHOST_SOAK_LOSS", 0.01);
  const auto seed = static_cast<std::uint32_t>(EnvNumber("BEAMHOST_SOAK_SEED", 1.0));

  calibration_.birdbaths[0] = {0.0, -8.0, 1600.0};
  tools::SyntheticTarget target;
  target.x = 1200.0;
  target.y = 3400.0;
  target.z = -250.0;
  target.psd_intensity = 1500;
  tools::LegacyTrackerSimOptions options = TrackerOptions(60);
  options.moves_need_position = true;
  options.servo_rate_deg_s = 90.0;
  legacy_ = std::make_unique<tools::LegacyTrackerSim>(options);
  ASSERT_TRUE(legacy_->Start());
  legacy_->SetSampleTemplate(tools::Marl2Sample(calibration_, {}, target));
  StartFtp();
  ASSERT_EQ(Connect(), ErrorType::Success);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  RealTimeInfo info;
  ASSERT_TRUE(tovik::testing::WaitUntil(
      [&] {
        return Device().GetRealTimeData(info) == ErrorType::Success && info.is_measurement_valid;
      },
      20s));

  legacy_->SetRandomLoss(loss, seed);
  const std::size_t moves_before = legacy_->CountCommands(LegacyPacket::kClassSixDTracker, 24);
  const std::size_t modes_before = legacy_->CountCommands(LegacyPacket::kClassOperationMode, 2);
  const auto start = Clock::now();
  const auto end = start + duration;
  std::map<ErrorType, int> codes;
  int tasks = 0;
  int failed = 0;
  while (Clock::now() < end) {
    const bool drel = tasks % 2 == 1;
    const TaskMode mode = drel ? TaskMode::DrelMeasurement : TaskMode::FrontsightBacksightVerification;
    const auto task_start = Clock::now();
    ErrorType result = tovik::testing::AssignWhenIdle([&] {
      return drel ? Device().DrelMeasure() : Device().PerformFrontsightBacksightCheck();
    });
    if (result == ErrorType::Success) result = results_.ErrorOf(mode, 120s);
    ++tasks;
    ++codes[result];
    if (result != ErrorType::Success) ++failed;
    std::cout << "task " << tasks << " " << (drel ? "drel" : "two-face") << " at "
              << std::chrono::duration_cast<std::chrono::seconds>(task_start - start).count()
              << " s: " << fmt::format("{}", result) << " ("
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - task_start)
                     .count()
              << " ms)" << std::endl;
  }
  const std::size_t moves = legacy_->CountCommands(LegacyPacket::kClassSixDTracker, 24) -
                            moves_before;
  const std::size_t modes = legacy_->CountCommands(LegacyPacket::kClassOperationMode, 2) -
                            modes_before;
  std::cout << "loss " << loss << " both ways, seed " << seed << ", "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()
            << " s: " << tasks << " tasks, " << failed << " not succeeded; datagrams lost "
            << legacy_->DatagramsLost() << "; moves lost "
            << legacy_->CommandsLost(LegacyPacket::kClassSixDTracker, 24) << ", received " << moves
            << " (" << 2 * tasks << " without repeats); mode commands lost "
            << legacy_->CommandsLost(LegacyPacket::kClassOperationMode, 2) << ", received "
            << modes << " (" << 4 * tasks << " without repeats)" << std::endl;
  for (const auto& [code, count] : codes) {
    std::cout << "  " << fmt::format("{}", code) << ": " << count << std::endl;
  }
  legacy_->SetRandomLoss(0.0, seed);
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace tovik::lt
