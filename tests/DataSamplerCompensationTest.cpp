// The sampler's compensation seam over the legacy link: a simulated tracker streams the raw
// samples of a known target, the installed compensation turns them into the published position,
// and the model-40 reset's two tracker commands go out from the sampling thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "LegacyTrackerSim.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "link/TrackerLEDControl.h"
#include "sampling/DataSampler.h"
#include "support/CompensationFixture.h"
#include "support/TrackerLinkFixture.h"

namespace tovik::lt {
namespace {

using namespace std::chrono_literals;
using tools::LegacyTrackerSim;
using tools::LegacyTrackerSimOptions;
using tovik::testing::RealTimeCollector;
using tovik::testing_support::CompensationDirectory;
using tovik::testing_support::FilledStore;
using tovik::testing_support::kSerial;

// Builds the whole link stack against one simulated tracker per test, with calibration_ and
// directory_ shared by the samples and the parameter store.
class DataSamplerCompensationTest : public ::testing::Test {
 protected:
  // ASSERT in this helper only returns from the helper, so callers run on after a failed start.
  void Start(std::uint16_t model, const RawData& sample) {
    logger_ = tovik::testing::MakeTestLogger();
    hardware_ = tovik::testing::MakeLink(logger_);
    legacy_ = std::make_shared<CommunicationLegacy>(logger_);
    led_ = std::make_shared<TrackerLEDControl>(legacy_);
    sampler_ = std::make_shared<DataSampler>(legacy_, hardware_, led_, logger_);
    LegacyTrackerSimOptions options;
    options.model_number = model;
    options.stream_rate_hz = 500.0;
    sim_ = std::make_unique<LegacyTrackerSim>(options);
    ASSERT_TRUE(sim_->Start());
    // The simulator streams copies of this template until a new one is set.
    sim_->SetSampleTemplate(sample);
    ASSERT_EQ(legacy_->Connect("127.0.0.1"), ErrorType::Success);
    std::uint16_t code = 0;
    DeviceModel device_model{};
    ASSERT_EQ(legacy_->GetDeviceModel(code, device_model), ErrorType::Success);
    // The store is built from the same calibration that synthesised the raw sample, so the
    // compensation can recover the target.
    store_ = FilledStore(calibration_, directory_);
  }

  // Each step is guarded because Start may have stopped early. Unsubscribing first leaves the
  // sampler no pointer to collector_, the last member and the first destroyed.
  void TearDown() override {
    if (sampler_) {
      sampler_->Unsubscribe(&collector_);
      sampler_->Disconnect();
    }
    if (legacy_) legacy_->Disconnect();
    sampler_.reset();
    // The simulator stops only after both links have let it go.
    if (sim_) sim_->Stop();
  }

  tools::SyntheticCalibration calibration_ = tools::NeutralCalibration();
  CompensationDirectory directory_;
  std::unique_ptr<PRMManager> store_;
  std::shared_ptr<Logger> logger_;
  std::unique_ptr<LegacyTrackerSim> sim_;
  std::shared_ptr<HardwareCommunication> hardware_;
  std::shared_ptr<CommunicationLegacy> legacy_;
  std::shared_ptr<TrackerLEDControl> led_;
  std::shared_ptr<DataSampler> sampler_;
  RealTimeCollector collector_;
};

TEST_F(DataSamplerCompensationTest, PublishesTheCompensatedPosition) {
  tools::SyntheticTarget target;
  target.x = 1200.0;
  target.y = 3400.0;
  target.z = -250.0;
  // Model 60 streams the raw sample of a tracker seeing the target.
  Start(60, tools::Marl2Sample(calibration_, {}, target));
  std::unique_ptr<Marl2SensorCompensation> compensation;
  ASSERT_EQ(
      Marl2SensorCompensation::Create(directory_.Path(), *store_, kSerial, logger_, compensation),
      ErrorType::Success);
  const auto history = tools::ReadyTrend(calibration_, 0.0, 0.0);
  ASSERT_TRUE(compensation->RebuildAdmTrend(history.times, history.intensities, history.distances,
                                            history.temperatures, history.valid_bits, 13));
  // Installed before StartSampling; once sampling runs, an install is refused.
  ASSERT_EQ(sampler_->InstallCompensation(std::move(compensation)), ErrorType::Success);
  sampler_->Subscribe(&collector_);
  ASSERT_EQ(sampler_->StartSampling(), ErrorType::Success);

  RealTimeInfo info;
  ASSERT_TRUE(
      collector_.WaitFor([](const RealTimeInfo& r) { return r.is_measurement_valid; }, &info, 10s));
  // The published coordinates come from the compensation and must match the target within 2e-3.
  EXPECT_NEAR(info.x, target.x, 2e-3);
  EXPECT_NEAR(info.y, target.y, 2e-3);
  EXPECT_NEAR(info.z, target.z, 2e-3);
  ASSERT_NE(sampler_->GetMarl2Compensation(), nullptr);

  // While the sampling thread runs, the compensation stays as it is.
  std::unique_ptr<VeyraSensorCompensation> other;
  ASSERT_EQ(VeyraSensorCompensation::Create(directory_.Path(), *store_, kSerial, sampler_.get(),
                                            logger_, other),
            ErrorType::Success);
  // While sampling runs the install is refused, the Marl2 compensation stays, and no Veyra
  // compensation appears.
  EXPECT_EQ(sampler_->InstallCompensation(std::move(other)), ErrorType::OtherTaskOnGoing);
  EXPECT_NE(sampler_->GetMarl2Compensation(), nullptr);
  EXPECT_EQ(sampler_->GetVeyraCompensation(), nullptr);
}

// A model-40 tracker losing the beam away from the birdbaths: once the samples are usable again
// the reset restarts the IFM through the sampler's two commands, sent from the sampling thread.
TEST_F(DataSamplerCompensationTest, ResetCommandsReachTheTracker) {
  tools::SyntheticTarget target;
  target.y = 4000.0;
  RawData lost = tools::VeyraSample(calibration_, {}, target);
  // Streamed with this status, the samples leave the reset waiting.
  lost.tracker.system_status = 0x04;
  Start(40, lost);
  std::unique_ptr<VeyraSensorCompensation> compensation;
  ASSERT_EQ(VeyraSensorCompensation::Create(directory_.Path(), *store_, kSerial, sampler_.get(),
                                            logger_, compensation),
            ErrorType::Success);
  ASSERT_EQ(sampler_->InstallCompensation(std::move(compensation)), ErrorType::Success);
  sampler_->Subscribe(&collector_);
  ASSERT_EQ(sampler_->StartSampling(), ErrorType::Success);
  ASSERT_TRUE(collector_.WaitFor([](const RealTimeInfo&) { return true; }, nullptr, 10s));
  ASSERT_TRUE(sampler_->GetVeyraCompensation() != nullptr);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls every 5 ms, for at most 10 s, until the compensation has started its reset.
  while (!sampler_->GetVeyraCompensation()->IsAdmIfmResetActive() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(sampler_->GetVeyraCompensation()->IsAdmIfmResetActive());

  RawData usable = lost;
  usable.tracker.system_status = 0x06;
  // The new status makes the samples usable again, so the reset goes on to send its commands.
  sim_->SetSampleTemplate(usable);
  tools::LegacySimCommand init;
  // Waits for the class 154, method 47 command first, then for the class 148, method 8 command.
  ASSERT_TRUE(sim_->WaitForCommand(154, 47, 10s, &init));
  EXPECT_TRUE(sim_->WaitForCommand(148, 8, 10s));
}

}  // namespace
}  // namespace tovik::lt
