// Accessories on the legacy link end to end: a LaserTrackerDevice against the simulated legacy
// tracker carrying a six-DoF sensor (wired or wireless) or a probe, whose raw blocks come from the
// forward models of a known sensor and probe, with the tracker's files on a real FTP server and
// the accessories' files in the working directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ForwardModel.h"
#include "LaserTrackerDevice.h"
#include "MeasurementTypes.h"
#include "PrmFixtures.h"
#include "StoreFiller.h"
#include "SyntheticCalibration.h"
#include "TrendHistory.h"
#include "core/ConfigurationHandler.h"
#include "device/TaskManager.h"
#include "legacy_tracker_sim/LegacyTrackerSim.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "link/LegacyPacket.h"
#include "link/TrackerLEDControl.h"
#include "sampling/DataSampler.h"
#include "support/DeviceFixture.h"
#include "support/FtpTestServer.h"
#include "support/KoraTruth.h"
#include "support/LegacyDeviceFixture.h"
#include "support/ProbeTruth.h"
#include "support/TrackerLinkFixture.h"
#include "support/WaitUntil.h"

namespace tovik::lt {
namespace {

using namespace std::chrono_literals;
using tovik::testing::AssignWhenIdle;
using tovik::testing::FtpTestServer;
using tovik::testing::TaskResultLog;
using tovik::testing::WaitUntil;
namespace truth = tovik::testing_support;

// DetectAccessory answers on the wire.
constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kKora = 380;
constexpr std::uint32_t kProbe = 400;
constexpr std::uint32_t kWkora = 410;
// Commands of the set-ups (class 0x9A unless said).
constexpr std::uint8_t kStopTrigger = 143;
constexpr std::uint8_t kStartTrigger = 142;
constexpr std::uint8_t kSearch = 115;
constexpr std::uint8_t kPowerOn = 48;
constexpr std::uint8_t kKoraIndexSearch = 116;

Eigen::Matrix3d Matrix(const float (&m)[9]) {
  Eigen::Matrix3d r;
  for (int i = 0; i < 9; ++i) r(i / 3, i % 3) = m[i];
  return r;
}

class AccessoryDeviceTest : public tovik::testing::LegacyDeviceFixture {
 protected:
  void SetUp() override {
    LegacyDeviceFixture::SetUp();
    seed_ = truth::PropertySeed();
    rng_.seed(seed_);
  }

  // The FTP server with the tracker's files and the six-DoF sensor's file.
  void StartFtp() {
    LegacyDeviceFixture::StartFtp();
    if (HasFatalFailure()) return;
    const auto kora_folder = current_->Path() / "kora";
    std::filesystem::create_directories(kora_folder);
    ASSERT_TRUE(truth::WriteKoraTruthPrm(kora_, kora_folder.string()));
    ftp_->AddFile(KoraFile(), ReadAll(kora_folder / KoraFile()));
    std::filesystem::remove_all(kora_folder);
  }

  // The sensor's ADM offset as its generated file holds it.
  double KoraAdmOffset() const {
    return truth::MakeKoraTruthPrm(kora_)["ADM_Offset"].get<double>();
  }

  std::string KoraFile() const { return "Tg" + std::to_string(kora_.serial) + ".prm"; }
  std::string ProbeFile() const { return std::to_string(probe_.serial) + "-Lumo.prm"; }

  // The host fetches the sensor's files; the probe's file is put in place by hand.
  void PlaceAccessoryFiles() {
    ASSERT_EQ(LaserTrackerDevice::DownloadKoraPrmFile("127.0.0.1", directory_.string()),
              ErrorType::Success);
    ASSERT_TRUE(std::filesystem::exists(directory_ / KoraFile()));
    ASSERT_TRUE(truth::WriteProbeTruthPrm(probe_, directory_.string()));
  }

  void StartTracker(std::uint32_t accessory, std::uint32_t accessory_serial,
                    tools::LegacyAccessoryLayout layout = tools::LegacyAccessoryLayout::Combined,
                    std::uint16_t model = 60) {
    legacy_ = std::make_unique<tools::LegacyTrackerSim>(TrackerOptions(model));
    legacy_->SetAccessoryLayout(layout);
    legacy_->SetAccessory(accessory, accessory_serial);
    ASSERT_TRUE(legacy_->Start());
    tools::SyntheticTarget target;
    target.x = 1200.0;
    target.y = 3400.0;
    target.z = -250.0;
    legacy_->SetSampleTemplate(model == 40 ? tools::VeyraSample(calibration_, {}, target, true)
                                           : tools::Marl2Sample(calibration_, {}, target, true));
  }

  // The tracker's raw sample of a reflector at the compensated TTL point, with its TTL block; the
  // reflector's own ADM offset (the six-DoF sensor's) lengthens the raw distance.
  lt::RawData TrackerSampleAt(const CompensatedTtlData& ttl, double adm_offset = 0.0) const {
    tools::SyntheticTarget target;
    target.x = ttl.x;
    target.y = ttl.y;
    target.z = ttl.z;
    tools::TrackerState state;
    state.tracker_smr_offset = adm_offset;
    lt::RawData sample = model_ == 40 ? tools::VeyraSample(calibration_, state, target, true)
                                      : tools::Marl2Sample(calibration_, state, target, true);
    sample.tracker.operation_mode = TrackerOperationMode::Track;
    return sample;
  }

  // The stream shows the sensor at rest in `pose` (both the wired and the wireless block).
  void ShowKora(const truth::KoraPose& pose) { ShowKora(kora_, pose); }
  void ShowKora(const truth::KoraGeometry& sensor, const truth::KoraPose& pose) {
    const truth::KoraSampleTruth s = truth::KoraForward(sensor, pose, 1000);
    lt::RawData sample = TrackerSampleAt(s.ttl, KoraAdmOffset());
    sample.kora = s.raw;
    static_cast<RawKoraData&>(sample.wkora) = s.raw;
    legacy_->SetSampleTemplate(sample);
  }

  void ShowProbe(const truth::ProbePose& pose, truth::ProbeSample* out = nullptr) {
    const truth::ProbeSample s = truth::ProbeForward(probe_, pose, 1000);
    lt::RawData sample = TrackerSampleAt(s.ttl);
    sample.probe = s.raw;
    legacy_->SetSampleTemplate(sample);
    if (out) *out = s;
  }

  // Waits for a sample whose six-DoF pose lies within the tolerances of the truth; the
  // orientation's and the point's errors of the last sample seen are left in the arguments.
  bool SettledKoraSample(const truth::KoraPose& pose, RealTimeInfo& info, double& angle_error,
                         double& point_error) {
    angle_error = point_error = 1e9;
    return WaitUntil(
        [&] {
          if (Device().GetRealTimeData(info) != ErrorType::Success) return false;
          if (!info.is_six_dof_present || !info.is_measurement_valid) return false;
          angle_error = truth::RotationDifference(Matrix(info.six_dof_rotation), pose.base);
          point_error = (Eigen::Vector3d(info.x, info.y, info.z) - pose.reference).norm();
          return angle_error < 0.005 && point_error < 0.02;
        },
        30s);
  }

  bool SettledProbeSample(const truth::ProbePose& pose, RealTimeInfo& info, double& angle_error) {
    angle_error = 1e9;
    return WaitUntil(
        [&] {
          if (Device().GetRealTimeData(info) != ErrorType::Success) return false;
          if (!info.is_probe_present || !info.is_probe_valid) return false;
          angle_error = truth::RotationDifference(Matrix(info.probe_rotation), pose.rotation);
          return angle_error < 0.01;
        },
        30s);
  }

  // Class-0x9A commands of the set-ups, and the scan states, in the order received.
  std::vector<std::string> SetupCommands() const {
    std::vector<std::string> names;
    for (const auto& c : legacy_->Commands()) {
      if (c.packet_class == 0x9A) {
        switch (c.method) {
          case kStopTrigger: names.push_back("stop-trigger"); break;
          case kStartTrigger: names.push_back("start-trigger"); break;
          case kSearch: names.push_back("search"); break;
          case kPowerOn: names.push_back("power-on"); break;
          case kKoraIndexSearch: names.push_back("kora-index-search"); break;
          default: break;
        }
      } else if (c.packet_class == 0x99 && c.method == 16) {
        names.push_back("accessory-serial");
      } else if (c.packet_class == LegacyPacket::kClassScan) {
        names.push_back("scan-" + std::to_string(c.method));
      }
    }
    return names;
  }

  std::size_t Searches() const { return legacy_->CountCommands(0x9A, kSearch); }

  // Model 40: the home with the tracker's reflector in its 1.5-inch birdbath (no accessory on).
  void HomeInTheBirdbath() {
    const Point at = BirdbathPoint();
    CompensatedTtlData birdbath{};
    birdbath.x = static_cast<float>(at.x);
    birdbath.y = static_cast<float>(at.y);
    birdbath.z = static_cast<float>(at.z);
    legacy_->SetSampleTemplate(TrackerSampleAt(birdbath));
    ASSERT_EQ(
        RunTask(TaskMode::Home, [&] { return Device().Home(SmrSize::OnePointFiveInch, 0.0f); }),
        ErrorType::Success);
  }

  truth::KoraGeometry kora_;
  truth::ProbeGeometry probe_;
  unsigned seed_ = 0;
  std::mt19937 rng_;
};

// The commands after the connection's own, from the first "stop-trigger" of the set-up on.
std::vector<std::string> FromLastSetup(const std::vector<std::string>& names) {
  for (std::size_t i = names.size(); i-- > 0;) {
    if (names[i] == "stop-trigger" && i + 1 < names.size() && names[i + 1] == "search") {
      return {names.begin() + static_cast<std::ptrdiff_t>(i), names.end()};
    }
  }
  return {};
}

struct Collector6D {
  std::atomic<int> results{0};
  std::atomic<int> failures{0};
  std::mutex mutex;
  MeasurementResult6D last{};
  static void Callback(const MeasurementResult6D& result, void* self) {
    auto* c = static_cast<Collector6D*>(self);
    if (result.status != ErrorType::Success) {
      ++c->failures;
      return;
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    c->last = result;
    ++c->results;
  }
};

class SixDofLayoutTest : public AccessoryDeviceTest,
                         public ::testing::WithParamInterface<tools::LegacyAccessoryLayout> {};

// The wired sensor over each of its layouts: the set-up's commands in order, the pose of random
// static poses in the samples, a single six-DoF point, a dynamic six-DoF run with the LED held
// at 3, and the sensor's jog round trip.
TEST_P(SixDofLayoutTest, SetUpPoseMeasurementsAndJog) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed_);
  StartFtp();
  PlaceAccessoryFiles();
  StartTracker(kKora, static_cast<std::uint32_t>(kora_.serial), GetParam());
  truth::KoraPose pose = truth::RandomKoraPose(kora_, rng_);
  ShowKora(pose);
  ASSERT_EQ(Connect(), ErrorType::Success);
  EXPECT_EQ(Device().GetDeviceInformation().accessory, 1);
  const std::vector<std::string> expected = {"stop-trigger",  "search",   "accessory-serial",
                                             "start-trigger", "power-on", "kora-index-search"};
  EXPECT_EQ(FromLastSetup(SetupCommands()), expected);

  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      pose = truth::RandomKoraPose(kora_, rng_);
      ShowKora(pose);
    }
    RealTimeInfo info;
    double angle_error = 0;
    double point_error = 0;
    ASSERT_TRUE(SettledKoraSample(pose, info, angle_error, point_error))
        << "round " << round << ": " << angle_error << " deg, " << point_error << " mm at "
        << pose.reference.norm() << " mm";
    EXPECT_TRUE(info.is_six_dof_tracking);
    EXPECT_TRUE(Device().IsBeamLockedOnAcc());
    EXPECT_NEAR(std::remainder(info.six_dof_az - pose.azimuth, 360.0), 0.0, 1e-3);
    EXPECT_NEAR(info.six_dof_el, pose.elevation, 1e-3);
  }

  Vector3<float> point{};
  RotationAngles<float, 1> angles{};
  float spread = -1.0f;
  ASSERT_EQ(Device().Get6DSinglePointMeasurement(100, point, angles, spread), ErrorType::Success);
  RealTimeInfo info;
  ASSERT_EQ(Device().GetRealTimeData(info), ErrorType::Success);
  EXPECT_NEAR(point.x, pose.reference.x(), 0.02);
  EXPECT_NEAR(point.y, pose.reference.y(), 0.02);
  EXPECT_NEAR(point.z, pose.reference.z(), 0.02);
  EXPECT_NEAR(angles.pitch, info.six_dof_pitch, 0.005);
  EXPECT_NEAR(angles.roll, info.six_dof_roll, 0.005);
  EXPECT_NEAR(angles.yaw, info.six_dof_yaw, 0.005);
  // The LED follows the tracking again once the point is taken.
  EXPECT_TRUE(WaitUntil([&] { return legacy_->GreenLedState() == 1; }));

  Collector6D collector;
  ASSERT_EQ(Device().Start6DDynamicMeasurement(20, &Collector6D::Callback, &collector),
            ErrorType::Success);
  // While the measurement runs the LED shows 3, every sample long.
  int led_samples = 0;
  bool led_held = true;
  const auto until = std::chrono::steady_clock::now() + 500ms;
  EXPECT_TRUE(WaitUntil([&] { return legacy_->GreenLedState() == 3; }));
  while (std::chrono::steady_clock::now() < until) {
    led_held = led_held && legacy_->GreenLedState() == 3;
    ++led_samples;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(led_held) << led_samples << " last " << legacy_->GreenLedState() << " results "
                        << collector.results.load() << " failures " << collector.failures.load();
  EXPECT_TRUE(WaitUntil([&] { return collector.results.load() >= 5; }, 20s));
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
  EXPECT_EQ(collector.failures.load(), 0);
  {
    std::lock_guard<std::mutex> lock(collector.mutex);
    EXPECT_NEAR(collector.last.x, pose.reference.x(), 0.02);
    EXPECT_NEAR(collector.last.y, pose.reference.y(), 0.02);
    EXPECT_NEAR(collector.last.z, pose.reference.z(), 0.02);
  }

  // The jog turns the sensor (not the tracker) to the asked angles through its encoder tables,
  // and on by a step.
  ASSERT_EQ(RunTask(TaskMode::KoraJogTo, [&] { return Device().KoraJogTo(10.0f, 5.0f, true); }),
            ErrorType::Success);
  ASSERT_EQ(Device().GetRealTimeData(info), ErrorType::Success);
  EXPECT_NEAR(info.six_dof_az, 10.0f, 2e-3);
  EXPECT_NEAR(info.six_dof_el, 5.0f, 2e-3);
  EXPECT_EQ(legacy_->CountCommands(0x9A, 24), 0u);  // no tracker move
  ASSERT_EQ(RunTask(TaskMode::KoraJogBy, [&] { return Device().KoraJogBy(-2.5f, 1.5f, true); }),
            ErrorType::Success);
  ASSERT_EQ(Device().GetRealTimeData(info), ErrorType::Success);
  EXPECT_NEAR(info.six_dof_az, 7.5f, 2e-3);
  EXPECT_NEAR(info.six_dof_el, 6.5f, 2e-3);

  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  // The sensor's file is the host's own: it stays.
  EXPECT_TRUE(std::filesystem::exists(directory_ / KoraFile()));
}

INSTANTIATE_TEST_SUITE_P(Layouts, SixDofLayoutTest,
                         ::testing::Values(tools::LegacyAccessoryLayout::Combined,
                                           tools::LegacyAccessoryLayout::Own),
                         [](const auto& info) {
                           return info.param == tools::LegacyAccessoryLayout::Combined
                                      ? std::string("TrackerAndSensorBlocks")
                                      : std::string("SensorLayout");
                         });

// The probe: its set-up commands in order and its pose in the samples.
TEST_F(AccessoryDeviceTest, ProbeSetUpAndPose) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed_);
  StartFtp();
  PlaceAccessoryFiles();
  StartTracker(kProbe, static_cast<std::uint32_t>(probe_.serial));
  truth::ProbePose pose = truth::RandomProbePose(rng_);
  ShowProbe(pose);
  ASSERT_EQ(Connect(), ErrorType::Success);
  EXPECT_EQ(Device().GetDeviceInformation().accessory, 2);
  const std::vector<std::string> expected = {"stop-trigger", "search",        "accessory-serial",
                                             "scan-9",       "start-trigger", "scan-10",
                                             "scan-11"};
  EXPECT_EQ(FromLastSetup(SetupCommands()), expected);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      pose = truth::RandomProbePose(rng_);
      ShowProbe(pose);
    }
    RealTimeInfo info;
    double angle_error = 0;
    ASSERT_TRUE(SettledProbeSample(pose, info, angle_error))
        << "round " << round << ": " << angle_error << " deg";
    const Eigen::Vector3d angles = truth::ProbeTruthAngles(pose.rotation);
    EXPECT_NEAR(info.probe_pitch, angles(0), 0.01);
    EXPECT_NEAR(info.probe_roll, angles(1), 0.01);
    EXPECT_NEAR(info.probe_yaw, angles(2), 0.01);
    EXPECT_FALSE(info.is_six_dof_present);
  }
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// Swaps while connected: none -> sensor -> probe -> wireless sensor -> none, one set-up each, the
// accessory word following, each accessory's pose in the samples.
TEST_F(AccessoryDeviceTest, SwapsSetUpOncePerChange) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed_);
  StartFtp();
  PlaceAccessoryFiles();
  StartTracker(kNone, 0);
  ASSERT_EQ(Connect(), ErrorType::Success);
  EXPECT_EQ(Device().GetDeviceInformation().accessory, 0);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  std::size_t searches = Searches();
  EXPECT_EQ(searches, 1u);

  const auto settle_searches = [&](std::size_t expected, const char* step) {
    EXPECT_TRUE(WaitUntil([&] { return Searches() >= expected; })) << step;
    std::this_thread::sleep_for(300ms);  // no second set-up follows
    EXPECT_EQ(Searches(), expected) << step;
  };

  const truth::KoraPose kora_pose = truth::RandomKoraPose(kora_, rng_);
  ShowKora(kora_pose);
  legacy_->SetAccessory(kKora, static_cast<std::uint32_t>(kora_.serial));
  RealTimeInfo info;
  double angle_error = 0;
  double point_error = 0;
  EXPECT_TRUE(SettledKoraSample(kora_pose, info, angle_error, point_error))
      << angle_error << " deg, " << point_error << " mm";
  EXPECT_EQ(Device().GetDeviceInformation().accessory, 1);
  EXPECT_TRUE(Device().IsBeamLockedOnAcc());
  settle_searches(++searches, "sensor");

  const truth::ProbePose probe_pose = truth::RandomProbePose(rng_);
  ShowProbe(probe_pose);
  legacy_->SetAccessory(kProbe, static_cast<std::uint32_t>(probe_.serial));
  EXPECT_TRUE(SettledProbeSample(probe_pose, info, angle_error)) << angle_error << " deg";
  EXPECT_EQ(Device().GetDeviceInformation().accessory, 2);
  EXPECT_FALSE(Device().IsBeamLockedOnAcc());
  settle_searches(++searches, "probe");

  const truth::KoraPose wkora_pose = truth::RandomKoraPose(kora_, rng_);
  ShowKora(wkora_pose);
  legacy_->SetAccessory(kWkora, static_cast<std::uint32_t>(kora_.serial));
  EXPECT_TRUE(SettledKoraSample(wkora_pose, info, angle_error, point_error))
      << angle_error << " deg, " << point_error << " mm";
  EXPECT_EQ(Device().GetDeviceInformation().accessory, 3);
  settle_searches(++searches, "wireless sensor");
  // The wireless sensor needs no index search.
  EXPECT_EQ(legacy_->CountCommands(0x9A, kKoraIndexSearch), 1u);

  legacy_->SetAccessory(kNone, 0);
  EXPECT_TRUE(WaitUntil([&] {
    return Device().GetDeviceInformation().accessory == 0 &&
           Device().GetRealTimeData(info) == ErrorType::Success && !info.is_six_dof_present &&
           !info.is_probe_present && info.is_measurement_valid;
  }));
  settle_searches(++searches, "none");
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// A stream whose accessory kind the search contradicts (the samples carry a sensor block, the
// tracker answers none): one set-up for the change, not one per sample; the samples pass without
// accessory processing and stay measurable.
TEST_F(AccessoryDeviceTest, SearchContradictingTheStreamSetsUpOnce) {
  StartFtp();
  PlaceAccessoryFiles();
  StartTracker(kNone, 0);
  ASSERT_EQ(Connect(), ErrorType::Success);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  const std::size_t searches = Searches();
  legacy_->SetStreamLayout(57, static_cast<std::uint8_t>(AccessoryKind::KORA));
  EXPECT_TRUE(WaitUntil([&] { return Searches() >= searches + 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Searches(), searches + 1);
  EXPECT_EQ(Device().GetDeviceInformation().accessory, 0);
  RealTimeInfo info;
  EXPECT_TRUE(WaitUntil([&] {
    return Device().GetRealTimeData(info) == ErrorType::Success && info.is_six_dof_present &&
           info.is_measurement_valid;
  }));
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// A sensor whose file is missing: at connection the connection ends (link closed, the tracker's
// downloads removed, the host's own files kept); at a swap only the accessory stays not ready,
// the connection and its samples go on, and the next change sets up again.
TEST_F(AccessoryDeviceTest, MissingSensorFileAtConnectionAndAtSwap) {
  StartFtp();
  const auto user_file = directory_ / "notes.txt";
  ASSERT_TRUE(fixtures::WriteFile(user_file.string(), "mine\n"));
  StartTracker(kKora, 777);
  EXPECT_EQ(Connect(), ErrorType::AccessoryPrmFileNotFound);
  EXPECT_FALSE(Device().IsDeviceConnected());
  EXPECT_TRUE(WaitUntil([&] { return legacy_->CountCommands(0x9A, 8) >= 1u; }));
  EXPECT_FALSE(std::filesystem::exists(directory_ / (std::to_string(kSerial) + ".prm")));
  EXPECT_FALSE(std::filesystem::exists(directory_ / (std::to_string(kSerial) + "_2.prm")));
  EXPECT_TRUE(std::filesystem::exists(user_file));

  PlaceAccessoryFiles();
  legacy_->SetAccessory(kNone, 0);
  ASSERT_EQ(Connect(), ErrorType::Success);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  const truth::KoraPose pose = truth::RandomKoraPose(kora_, rng_);
  ShowKora(pose);
  const std::size_t searches = Searches();
  legacy_->SetAccessory(kKora, 777);
  EXPECT_TRUE(WaitUntil([&] { return Searches() == searches + 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Searches(), searches + 1);  // a failed set-up is not retried sample after sample
  EXPECT_TRUE(Device().IsDeviceConnected());
  EXPECT_EQ(Device().GetDeviceInformation().accessory, 1);
  RealTimeInfo info;
  std::uint32_t stamp = 0;
  ASSERT_EQ(Device().GetRealTimeData(info), ErrorType::Success);
  stamp = info.time_stamp;
  EXPECT_TRUE(WaitUntil([&] {
    return Device().GetRealTimeData(info) == ErrorType::Success && info.time_stamp != stamp;
  }));
  EXPECT_TRUE(std::filesystem::exists(directory_ / (std::to_string(kSerial) + ".prm")));

  // The next change sets up again: through none to the sensor whose file is there.
  legacy_->SetAccessory(kNone, 0);
  EXPECT_TRUE(WaitUntil([&] { return Searches() == searches + 2; }));
  legacy_->SetAccessory(kKora, static_cast<std::uint32_t>(kora_.serial));
  double angle_error = 0;
  double point_error = 0;
  EXPECT_TRUE(SettledKoraSample(pose, info, angle_error, point_error))
      << angle_error << " deg, " << point_error << " mm";
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// Whether the wired sensor's tracking is affected: a PSD spot brighter than 30000, or the sensor
// tracked while the tracker is not in track mode or the trigger block's distance is under 200 mm;
// the wireless sensor never is.
TEST_F(AccessoryDeviceTest, KoraTrackingAffected) {
  StartFtp();
  PlaceAccessoryFiles();
  StartTracker(kKora, static_cast<std::uint32_t>(kora_.serial));
  const truth::KoraPose pose = truth::RandomKoraPose(kora_, rng_);
  const truth::KoraSampleTruth s = truth::KoraForward(kora_, pose, 1000);
  lt::RawData tracked = TrackerSampleAt(s.ttl, KoraAdmOffset());
  tracked.kora = s.raw;
  static_cast<RawKoraData&>(tracked.wkora) = s.raw;
  legacy_->SetSampleTemplate(tracked);
  ASSERT_EQ(Connect(), ErrorType::Success);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  struct Step {
    const char* name;
    void (*change)(lt::RawData&);
    bool affected;
  };
  const Step steps[] = {
      {"tracked", [](lt::RawData&) {}, false},
      {"PSD intensity 30001",
       [](lt::RawData& r) { r.kora.psd_intensity = r.wkora.psd_intensity = 30001; }, true},
      {"PSD intensity 30000",
       [](lt::RawData& r) { r.kora.psd_intensity = r.wkora.psd_intensity = 30000; }, false},
      {"tracker idle",
       [](lt::RawData& r) { r.tracker.operation_mode = TrackerOperationMode::Idle; }, true},
      {"tracker idle, sensor not tracked",
       [](lt::RawData& r) {
         r.tracker.operation_mode = TrackerOperationMode::Idle;
         r.kora.status = r.wkora.status = 1;
       },
       false},
      // A distance that leaves no pose to replace it: the block keeps it.
      {"trigger-block distance under 200 mm", [](lt::RawData& r) { r.ttl.adm_distance = -500.0f; },
       true},
  };
  const auto run = [&](bool wireless) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      lt::RawData sample = tracked;
      sample.kora.status = sample.wkora.status = 2;
      step.change(sample);
      // Applied last, over the sensor state the tracker derives from its own mode.
      legacy_->SetSampleSource([change = step.change](lt::RawData& r) { change(r); });
      // The state of the sample must have reached the sampler before the answer counts.
      RealTimeInfo info;
      ASSERT_TRUE(WaitUntil([&] {
        return Device().GetRealTimeData(info) == ErrorType::Success && info.is_six_dof_present &&
               info.is_tracking == (sample.tracker.operation_mode == TrackerOperationMode::Track) &&
               info.is_six_dof_tracking == (sample.kora.status == 2);
      }));
      const bool expected = step.affected && !wireless;
      EXPECT_TRUE(WaitUntil([&] { return Device().IsKORATrackingAffected() == expected; }));
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(Device().IsKORATrackingAffected(), expected);
    }
  };
  run(false);
  legacy_->SetAccessory(kWkora, static_cast<std::uint32_t>(kora_.serial));
  ASSERT_TRUE(WaitUntil([&] { return Device().GetDeviceInformation().accessory == 3; }));
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  run(true);
  legacy_->SetSampleSource(nullptr);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// A tracked sensor for which the solver has no pose (its levels far outside their tables from
// the start): the sample is not valid for measuring, until a pose comes.
TEST_F(AccessoryDeviceTest, TrackedSensorWithoutPoseIsNotMeasurable) {
  StartFtp();
  PlaceAccessoryFiles();
  StartTracker(kKora, static_cast<std::uint32_t>(kora_.serial));
  const truth::KoraPose pose = truth::RandomKoraPose(kora_, rng_);
  truth::KoraSampleTruth s = truth::KoraForward(kora_, pose, 1000);
  lt::RawData sample = TrackerSampleAt(s.ttl, KoraAdmOffset());
  sample.kora = s.raw;
  sample.kora.level1 = 30000;
  sample.kora.level2 = -30000;
  legacy_->SetSampleTemplate(sample);
  ASSERT_EQ(Connect(), ErrorType::Success);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  RealTimeInfo info;
  ASSERT_TRUE(WaitUntil([&] {
    return Device().GetRealTimeData(info) == ErrorType::Success && info.is_six_dof_tracking &&
           info.is_tracking;
  }));
  int tracked = 0;
  int valid = 0;
  const auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    if (Device().GetRealTimeData(info) == ErrorType::Success && info.is_six_dof_tracking) {
      ++tracked;
      if (info.is_measurement_valid) ++valid;
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GT(tracked, 0);
  EXPECT_EQ(valid, 0);
  ShowKora(pose);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  double angle_error = 0;
  double point_error = 0;
  EXPECT_TRUE(SettledKoraSample(pose, info, angle_error, point_error))
      << angle_error << " deg, " << point_error << " mm";
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// Disconnect and destruction while a set-up waits for a tracker that does not answer: both end
// within about one command time-out.
TEST_F(AccessoryDeviceTest, DisconnectAndDestructionDuringASetUp) {
  StartFtp();
  PlaceAccessoryFiles();
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destruction" : "disconnect");
    StartTracker(kNone, 0);
    ASSERT_EQ(Connect(), ErrorType::Success);
    const std::size_t searches = Searches();
    legacy_->SetReplyMode(tools::LegacyReplyMode::Silent);
    legacy_->SetAccessory(kKora, static_cast<std::uint32_t>(kora_.serial));
    ASSERT_TRUE(WaitUntil([&] { return Searches() > searches; }));
    const auto start = std::chrono::steady_clock::now();
    if (destroy) {
      device_.reset();
    } else {
      EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
      EXPECT_FALSE(Device().IsDeviceConnected());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    legacy_->Stop();
    legacy_.reset();
    device_.reset();
  }
}

// Set-up replies that come late (within the link's wait) still set the sensor up; a tracker that
// does not answer the set-up at all leaves the accessory not ready and nothing else: the
// connection and its samples go on, and the next change sets up again once it answers.
TEST_F(AccessoryDeviceTest, SlowSetUpRepliesSetUpAndSilentOnesEndCleanly) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed_);
  StartFtp();
  PlaceAccessoryFiles();
  StartTracker(kNone, 0);
  ASSERT_EQ(Connect(), ErrorType::Success);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  const truth::KoraPose pose = truth::RandomKoraPose(kora_, rng_);
  ShowKora(pose);

  std::size_t searches = Searches();
  legacy_->SetReplyMode(tools::LegacyReplyMode::Late, 400ms);
  legacy_->SetAccessory(kKora, static_cast<std::uint32_t>(kora_.serial));
  RealTimeInfo info;
  double angle_error = 0;
  double point_error = 0;
  EXPECT_TRUE(SettledKoraSample(pose, info, angle_error, point_error))
      << angle_error << " deg, " << point_error << " mm";
  EXPECT_EQ(Searches(), searches + 1);
  EXPECT_EQ(legacy_->CountCommands(0x9A, kKoraIndexSearch), 1u);
  legacy_->SetReplyMode(tools::LegacyReplyMode::Normal);

  // Through none (a set-up of its own) to the sensor again, now unanswered.
  legacy_->SetAccessory(kNone, 0);
  ASSERT_TRUE(WaitUntil([&] { return Searches() == searches + 2; }));
  ASSERT_TRUE(WaitUntil([&] {
    return Device().GetRealTimeData(info) == ErrorType::Success && !info.is_six_dof_present;
  }));
  searches = Searches();
  legacy_->SetReplyMode(tools::LegacyReplyMode::Silent);
  legacy_->SetAccessory(kKora, static_cast<std::uint32_t>(kora_.serial));
  ASSERT_TRUE(WaitUntil([&] { return Searches() == searches + 1; }));
  // The search is asked again until the query's limit (the stream goes on, so the tracker is not
  // lost) and the set-up ends there.
  std::this_thread::sleep_for(LaserTrackerDevice::kConnectQueryLimit + 1s);
  EXPECT_TRUE(Device().IsDeviceConnected());
  EXPECT_GT(Searches(), searches + 1);
  const std::size_t asked = Searches();
  std::this_thread::sleep_for(LaserTrackerDevice::kConnectQueryRetry + 500ms);
  EXPECT_EQ(Searches(), asked) << "still searching";
  EXPECT_EQ(legacy_->CountCommands(0x99, 16), 1u);  // no serial asked after the failed search
  ASSERT_EQ(Device().GetRealTimeData(info), ErrorType::Success);
  const std::uint32_t stamp = info.time_stamp;
  EXPECT_TRUE(WaitUntil([&] {
    return Device().GetRealTimeData(info) == ErrorType::Success && info.time_stamp != stamp;
  })) << "the samples stopped";

  legacy_->SetReplyMode(tools::LegacyReplyMode::Normal);
  legacy_->SetAccessory(kNone, 0);
  ASSERT_TRUE(WaitUntil([&] { return Searches() == asked + 1; }));
  legacy_->SetAccessory(kKora, static_cast<std::uint32_t>(kora_.serial));
  EXPECT_TRUE(SettledKoraSample(pose, info, angle_error, point_error))
      << angle_error << " deg, " << point_error << " mm";
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// The sensor's serial-number answer (which comes in the reply the tracker's serial number comes
// in) duplicated, or late after the query asked again: the next connect on the same device reads
// the tracker's own serial number, loads the tracker's files and succeeds.
class SensorSerialAnswerLeftOver : public AccessoryDeviceTest,
                                   public ::testing::WithParamInterface<tools::LegacyReplyFault> {};

TEST_P(SensorSerialAnswerLeftOver, NextConnectReadsTheTrackersOwnSerial) {
  const bool late = GetParam() == tools::LegacyReplyFault::Late;
  StartFtp();
  PlaceAccessoryFiles();
  StartTracker(kKora, static_cast<std::uint32_t>(kora_.serial));
  legacy_->DisturbReplies(0x99, 16, GetParam(), late ? 1500ms : 300ms);
  ASSERT_EQ(Connect(), ErrorType::Success);
  EXPECT_EQ(Device().GetDeviceInformation().accessory, 1);
  EXPECT_EQ(legacy_->CountCommands(0x99, 16), late ? 2u : 1u);
  ASSERT_TRUE(WaitUntil([&] { return legacy_->RepliesPending() == 0; }, 10s));
  // The extra answer has left; the link reads the tracker's datagrams in order, so a stream
  // packet sent after it reaching the samples shows the link has dealt with it.
  legacy_->RecordSendTimes(1);
  ASSERT_TRUE(WaitUntil([&] { return !legacy_->SendTimes().empty(); }));
  const std::uint32_t sent_after = legacy_->SendTimes()[0].first;
  RealTimeInfo info;
  ASSERT_TRUE(WaitUntil([&] {
    return Device().GetRealTimeData(info) == ErrorType::Success && info.time_stamp >= sent_after;
  })) << "the extra answer did not reach the link";
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);

  ASSERT_EQ(Connect(), ErrorType::Success);
  EXPECT_EQ(std::string(Device().GetDeviceInformation().serial_number), std::to_string(kSerial));
  EXPECT_EQ(Device().GetDeviceInformation().accessory, 1);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

INSTANTIATE_TEST_SUITE_P(Replies, SensorSerialAnswerLeftOver,
                         ::testing::Values(tools::LegacyReplyFault::Duplicate,
                                           tools::LegacyReplyFault::Late),
                         [](const auto& info) {
                           return std::string(
                               info.param == tools::LegacyReplyFault::Late ? "Late" : "Duplicate");
                         });

// Jogs on the task thread while the sensor is set up again and again (its compensation replaced
// each time): every jog ends with an answer, none uses a compensation being replaced (the
// sanitizer builds see it), and the sensor jogs as before once the swaps end.
TEST_F(AccessoryDeviceTest, JogsWhileTheSensorIsSetUpAgain) {
  StartFtp();
  PlaceAccessoryFiles();
  StartTracker(kKora, static_cast<std::uint32_t>(kora_.serial));
  ShowKora(truth::RandomKoraPose(kora_, rng_));
  ASSERT_EQ(Connect(), ErrorType::Success);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      legacy_->SetAccessory(i % 2 == 0 ? kWkora : kKora, static_cast<std::uint32_t>(kora_.serial));
      std::this_thread::sleep_for(30ms);
    }
  });
  int jogged = 0;
  int refused = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    const ErrorType result = RunTask(TaskMode::KoraJogTo, [&] {
      return Device().KoraJogTo(jogged % 2 ? 4.0f : -4.0f, 2.0f, false);
    });
    if (result == ErrorType::Success) {
      ++jogged;
    } else {
      // Between a swap and its set-up's end there is no sensor to jog.
      EXPECT_EQ(result, ErrorType::Unsupported);
      ++refused;
    }
  }
  stop.store(true);
  swapper.join();
  EXPECT_GT(jogged + refused, 5);
  const std::size_t reinitialisations = Searches();
  EXPECT_GT(reinitialisations, 5u);
  legacy_->SetAccessory(kKora, static_cast<std::uint32_t>(kora_.serial));
  ASSERT_TRUE(WaitUntil([&] {
    return RunTask(TaskMode::KoraJogTo, [&] { return Device().KoraJogTo(10.0f, 5.0f, true); }) ==
           ErrorType::Success;
  }));
  RealTimeInfo info;
  ASSERT_EQ(Device().GetRealTimeData(info), ErrorType::Success);
  EXPECT_NEAR(info.six_dof_az, 10.0f, 2e-3);
  EXPECT_NEAR(info.six_dof_el, 5.0f, 2e-3);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// Model 40 answers the accessory search through its model-number reply: the sensor is set up at
// connection with the usual commands. It places its points with the interferometer, so the sensor
// streams in its own layout, whose TTL part carries the interferometer's distance; once the home
// has started the count in the birdbath, the samples carry the sensor's settled pose, with the
// reference point's coordinates and distance.
TEST_F(AccessoryDeviceTest, Model40SetsUpTheSensorAndGivesItsPose) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed_);
  StartTracker(kKora, static_cast<std::uint32_t>(kora_.serial), tools::LegacyAccessoryLayout::Own,
               40);
  StartFtp();
  PlaceAccessoryFiles();
  const truth::KoraPose pose = truth::RandomKoraPose(kora_, rng_);
  ShowKora(pose);
  ASSERT_EQ(Connect(), ErrorType::Success);
  EXPECT_EQ(Device().GetDeviceInformation().accessory, 1);
  const std::vector<std::string> expected = {"stop-trigger",  "search",   "accessory-serial",
                                             "start-trigger", "power-on", "kora-index-search"};
  EXPECT_EQ(FromLastSetup(SetupCommands()), expected);
  EXPECT_EQ(legacy_->CountCommands(0x9A, kSearch), 1u);

  // The home, with the sensor taken off and the tracker's reflector in its 1.5-inch birdbath;
  // then the sensor back on (set up again).
  legacy_->SetAccessory(kNone, 0);
  ASSERT_TRUE(
      WaitUntil([&] { return Searches() == 2 && Device().GetDeviceInformation().accessory == 0; }));
  HomeInTheBirdbath();
  legacy_->SetAccessory(kKora, static_cast<std::uint32_t>(kora_.serial));
  ShowKora(pose);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  RealTimeInfo info;
  double angle_error = 0;
  double point_error = 0;
  ASSERT_TRUE(SettledKoraSample(pose, info, angle_error, point_error))
      << angle_error << " deg, " << point_error << " mm at " << pose.reference.norm() << " mm";
  EXPECT_TRUE(info.is_six_dof_tracking);
  EXPECT_NEAR(info.distance, pose.reference.norm(), 0.02);
  EXPECT_NEAR(std::remainder(info.six_dof_az - pose.azimuth, 360.0), 0.0, 1e-3);
  EXPECT_NEAR(info.six_dof_el, pose.elevation, 1e-3);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// The orientation and reference-point errors of every pose the host is told is ready (tracked
// and valid), and how many of those came.
struct PoseRecorder {
  std::mutex mutex;
  Eigen::Matrix3d truth = Eigen::Matrix3d::Identity();
  Eigen::Vector3d reference = Eigen::Vector3d::Zero();
  std::size_t count = 0;
  double worst_angle = 0.0;
  double worst_point = 0.0;
  static void Callback(const RealTimeInfo& info, void* self) {
    auto* r = static_cast<PoseRecorder*>(self);
    if (!info.is_six_dof_present || !info.is_six_dof_tracking || !info.is_measurement_valid) return;
    std::lock_guard<std::mutex> lock(r->mutex);
    ++r->count;
    r->worst_angle = std::max(r->worst_angle,
                              truth::RotationDifference(Matrix(info.six_dof_rotation), r->truth));
    r->worst_point =
        std::max(r->worst_point, (Eigen::Vector3d(info.x, info.y, info.z) - r->reference).norm());
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }
  // Every ready pose within the tolerances of the settled pose.
  void ExpectAllRight(const char* step) {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_LT(worst_angle, 0.005) << step << ": of " << count << " ready poses";
    EXPECT_LT(worst_point, 0.02) << step << ": of " << count << " ready poses";
    count = 0;
    worst_angle = worst_point = 0.0;
  }
};

// Model 40 places its points with the interferometer. The TTL block that follows the tracker and
// sensor blocks (the wired sensor's combined layout, and the wireless sensor, which has no other)
// carries no interferometer distance, so its point is not valid (rather than a point at the home's
// distance). The samples then stand on the tracker block's own reading: valid, with the sensor's
// pose built from it, and the tracker's LED shows tracking all along.
class Model40CombinedLayout : public AccessoryDeviceTest,
                              public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(Model40CombinedLayout, SamplesStandOnTheTrackerBlockWhenTheTtlPointIsNotValid) {
  StartTracker(kNone, 0, tools::LegacyAccessoryLayout::Combined, 40);
  StartFtp();
  PlaceAccessoryFiles();
  ASSERT_EQ(Connect(), ErrorType::Success);
  HomeInTheBirdbath();
  const truth::KoraPose pose = truth::RandomKoraPose(kora_, rng_);
  ShowKora(pose);
  legacy_->SetAccessory(GetParam(), static_cast<std::uint32_t>(kora_.serial));
  ASSERT_TRUE(
      WaitUntil([&] { return Searches() == 2 && Device().GetDeviceInformation().accessory != 0; }));
  PoseRecorder recorder;
  recorder.truth = pose.base;
  recorder.reference = pose.reference;
  Device().SetRealTimeDataCallback(&PoseRecorder::Callback, &recorder);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  RealTimeInfo info;
  double angle_error = 0;
  double point_error = 0;
  ASSERT_TRUE(SettledKoraSample(pose, info, angle_error, point_error))
      << angle_error << " deg, " << point_error << " mm at " << pose.reference.norm() << " mm";
  // The samples carry the trigger block (method 59).
  EXPECT_TRUE(legacy_->TriggerOn());
  EXPECT_TRUE(info.is_six_dof_tracking);
  EXPECT_EQ(legacy_->GreenLedState(), 1);
  std::this_thread::sleep_for(1s);  // the gyro bias is learnt from the first 400 samples
  recorder.ExpectAllRight("model 40");
  Device().SetRealTimeDataCallback(nullptr, nullptr);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

INSTANTIATE_TEST_SUITE_P(Sensors, Model40CombinedLayout, ::testing::Values(kKora, kWkora),
                         [](const auto& info) {
                           return info.param == kKora ? std::string("WiredSensor")
                                                      : std::string("WirelessSensor");
                         });

// The samples a host is given while the probe is on: how many, how many valid, the worst distance
// of a valid one's point from the reflector, and how many carried a probe pose.
struct ProbeSampleRecorder {
  std::mutex mutex;
  Eigen::Vector3d reflector = Eigen::Vector3d::Zero();
  std::size_t seen = 0;
  std::size_t valid = 0;
  std::size_t with_pose = 0;
  double worst_point = 0.0;
  Eigen::Vector3d last_point = Eigen::Vector3d::Zero();
  static void Callback(const RealTimeInfo& info, void* self) {
    auto* r = static_cast<ProbeSampleRecorder*>(self);
    if (!info.is_probe_present || !info.is_tracking) return;
    std::lock_guard<std::mutex> lock(r->mutex);
    ++r->seen;
    r->last_point = Eigen::Vector3d(info.x, info.y, info.z);
    if (info.is_probe_valid) ++r->with_pose;
    if (!info.is_measurement_valid) return;
    ++r->valid;
    r->worst_point = std::max(r->worst_point, (r->last_point - r->reflector).norm());
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    seen = valid = with_pose = 0;
    worst_point = 0.0;
  }
  std::size_t Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

// The probe on a Marl2 tracker over its two pairs of layouts: the tracker block followed by the
// probe's block (method 57, 59 with the trigger block), and the probe's own layouts (60, 66), whose
// trigger block carries no ADM distance. A sample's point is the trigger's when the trigger block
// has its distance, else the tracker block's: either way the samples of a tracked reflector are
// valid and at the reflector, and the tracker's LED shows tracking all along. The probe's pose
// needs the trigger's own distance, so the probe's own layouts give none.
struct Marl2ProbeLayoutCase {
  const char* name;
  tools::LegacyAccessoryLayout layout;
  bool probe_pose;
};
void PrintTo(const Marl2ProbeLayoutCase& c, std::ostream* os) { *os << c.name; }

class Marl2ProbeLayout : public AccessoryDeviceTest,
                         public ::testing::WithParamInterface<Marl2ProbeLayoutCase> {};

TEST_P(Marl2ProbeLayout, SamplesFollowTheTrackerBlock) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed_);
  StartFtp();
  PlaceAccessoryFiles();
  StartTracker(kProbe, static_cast<std::uint32_t>(probe_.serial), GetParam().layout, 60);
  const truth::ProbePose pose = truth::RandomProbePose(rng_);
  truth::ProbeSample shown;
  ShowProbe(pose, &shown);
  ASSERT_EQ(Connect(), ErrorType::Success);
  EXPECT_EQ(Device().GetDeviceInformation().accessory, 2);
  ProbeSampleRecorder recorder;
  recorder.reflector = Eigen::Vector3d(shown.ttl.x, shown.ttl.y, shown.ttl.z);
  Device().SetRealTimeDataCallback(&ProbeSampleRecorder::Callback, &recorder);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  // The probe's set-up starts the trigger: the samples carry the trigger block.
  ASSERT_TRUE(legacy_->TriggerOn());
  ASSERT_TRUE(WaitUntil([&] { return recorder.Seen() > 0; }));
  if (GetParam().probe_pose) {
    RealTimeInfo info;
    double angle_error = 0;
    EXPECT_TRUE(SettledProbeSample(pose, info, angle_error)) << angle_error << " deg";
  }
  // The LED command of the first tracked samples may still be on its way.
  EXPECT_TRUE(WaitUntil([&] { return legacy_->GreenLedState() == 1; }))
      << "LED " << legacy_->GreenLedState();
  recorder.Clear();
  int led_polls = 0;
  int led_tracking = 0;
  const auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until || recorder.Seen() < 50) {
    ++led_polls;
    if (legacy_->GreenLedState() == 1) ++led_tracking;
    std::this_thread::sleep_for(2ms);
    if (std::chrono::steady_clock::now() > until + 20s) break;
  }
  Device().SetRealTimeDataCallback(nullptr, nullptr);
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_GE(recorder.seen, 50u);
    EXPECT_EQ(recorder.valid, recorder.seen)
        << "the last at (" << recorder.last_point.transpose() << "), the reflector at ("
        << recorder.reflector.transpose() << ")";
    EXPECT_LT(recorder.worst_point, 0.02) << "of " << recorder.valid << " valid samples";
    if (GetParam().probe_pose) {
      EXPECT_EQ(recorder.with_pose, recorder.seen);
    } else {
      EXPECT_EQ(recorder.with_pose, 0u);
    }
  }
  EXPECT_EQ(led_tracking, led_polls);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

INSTANTIATE_TEST_SUITE_P(
    Probe, Marl2ProbeLayout,
    ::testing::Values(
        Marl2ProbeLayoutCase{"TrackerAndProbeBlocks", tools::LegacyAccessoryLayout::Combined, true},
        Marl2ProbeLayoutCase{"ProbeLayout", tools::LegacyAccessoryLayout::Own, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What the sensor's solver learns (its filters, its gyro bias) belongs to the device and the
// sensor: the same sensor set up again goes on from it, so its poses are ready once its rings
// have filled (not after the hundred samples that filters starting afresh need);
// another sensor, whose gyros at rest read another bias, starts afresh and settles on its own pose
// (with the first sensor's bias it would sit off by degrees). At the first set-up and after each
// swap, every pose the host is told is ready is right.
TEST_F(AccessoryDeviceTest, SolverStateIsKeptForTheSameSensorOnly) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed_);
  StartFtp();
  PlaceAccessoryFiles();
  truth::KoraGeometry other = kora_;
  other.serial = kora_.serial + 1;
  other.gyro_counts = 1000000;
  ASSERT_TRUE(truth::WriteKoraTruthPrm(other, directory_.string()));
  StartTracker(kKora, static_cast<std::uint32_t>(kora_.serial));
  const truth::KoraPose pose = truth::RandomKoraPose(kora_, rng_);
  ShowKora(pose);
  ASSERT_EQ(Connect(), ErrorType::Success);
  PoseRecorder recorder;
  recorder.truth = pose.base;
  recorder.reference = pose.reference;
  Device().SetRealTimeDataCallback(&PoseRecorder::Callback, &recorder);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  RealTimeInfo info;
  double angle_error = 0;
  double point_error = 0;
  ASSERT_TRUE(SettledKoraSample(pose, info, angle_error, point_error))
      << angle_error << " deg, " << point_error << " mm";
  std::this_thread::sleep_for(1s);  // the gyro bias is learnt from the first 400 samples
  recorder.ExpectAllRight("first set-up");

  const auto swap_to = [&](std::uint32_t code, std::int32_t serial, std::size_t searches) {
    legacy_->SetAccessory(code, static_cast<std::uint32_t>(serial));
    const std::uint16_t word = code == kNone ? 0 : 1;
    return WaitUntil([&] {
      return Searches() == searches && Device().GetDeviceInformation().accessory == word;
    });
  };
  ASSERT_TRUE(swap_to(kNone, 0, 2));
  ASSERT_TRUE(swap_to(kKora, kora_.serial, 3));
  // The sensor's rings fill again over its first samples; its filters go on.
  ASSERT_TRUE(WaitUntil([&] { return recorder.Count() >= 200; }));
  recorder.ExpectAllRight("same sensor again");

  ASSERT_TRUE(swap_to(kNone, 0, 4));
  ShowKora(other, pose);
  ASSERT_TRUE(swap_to(kKora, other.serial, 5));
  EXPECT_TRUE(SettledKoraSample(pose, info, angle_error, point_error))
      << angle_error << " deg, " << point_error << " mm";
  ASSERT_TRUE(WaitUntil([&] { return recorder.Count() >= 200; }));
  recorder.ExpectAllRight("another sensor");
  Device().SetRealTimeDataCallback(nullptr, nullptr);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// Model 90 reads the tracker's and the accessories' files from the working directory: each
// accessory is set up at connection with its commands in order, and every file stays. The
// device's connect waits for the index search in samples, which the legacy link carries for no
// model from 80 on, so the sampler connects here as the device's connect task calls it.
class Model90Accessory : public AccessoryDeviceTest,
                         public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(Model90Accessory, SetsUpFromLocalFiles) {
  const std::uint32_t code = GetParam();
  StartTracker(code, static_cast<std::uint32_t>(code == kProbe ? probe_.serial : kora_.serial),
               tools::LegacyAccessoryLayout::Combined, 90);
  ftp_ = std::make_unique<FtpTestServer>(kPassword);
  const std::string serial = std::to_string(kSerial);
  const std::vector<std::filesystem::path> files = {
      directory_ / (serial + ".prm"), directory_ / (serial + "_2.prm"), directory_ / KoraFile(),
      directory_ / ProbeFile(), "ram/ORB_file"};
  ASSERT_TRUE(fixtures::WriteFile(files[0].string(), PrmText(90)));
  ASSERT_TRUE(fixtures::WriteFile(files[1].string(), SurfaceText()));
  ASSERT_TRUE(truth::WriteKoraTruthPrm(kora_, directory_.string()));
  ASSERT_TRUE(truth::WriteProbeTruthPrm(probe_, directory_.string()));
  std::filesystem::create_directories("ram");
  ASSERT_TRUE(fixtures::WriteFile(files[4].string(), OrbText()));

  auto logger = tovik::testing::MakeTestLogger();
  std::shared_ptr<HardwareCommunication> hardware = tovik::testing::MakeLink(logger);
  auto link = std::make_shared<CommunicationLegacy>(logger);
  auto led = std::make_shared<TrackerLEDControl>(link);
  DataSampler sampler(link, hardware, led, logger);
  ASSERT_EQ(sampler.DeviceConnectionAndInitialization("127.0.0.1", directory_.string()),
            ErrorType::Success);
  EXPECT_TRUE(sampler.IsAccessoryReady());
  std::vector<std::string> expected;
  if (code == kKora) {
    EXPECT_EQ(sampler.GetDeviceInformation().accessory, 1);
    EXPECT_EQ(sampler.GetCurrentAccessory(), AccessoryKind::KORA);
    expected = {"stop-trigger",  "search",   "accessory-serial",
                "start-trigger", "power-on", "kora-index-search"};
  } else if (code == kProbe) {
    EXPECT_EQ(sampler.GetDeviceInformation().accessory, 2);
    EXPECT_EQ(sampler.GetCurrentAccessory(), AccessoryKind::Lumo2);
    expected = {"stop-trigger",  "search",  "accessory-serial", "scan-9",
                "start-trigger", "scan-10", "scan-11"};
  } else {
    EXPECT_EQ(sampler.GetDeviceInformation().accessory, 3);
    EXPECT_EQ(sampler.GetCurrentAccessory(), AccessoryKind::WKORA);
    expected = {"stop-trigger", "search", "accessory-serial", "start-trigger"};
  }
  // The last command may need no answer: the tracker may note it a moment after the set-up.
  EXPECT_TRUE(WaitUntil([&] { return FromLastSetup(SetupCommands()) == expected; }))
      << ::testing::PrintToString(FromLastSetup(SetupCommands()));
  EXPECT_EQ(sampler.Disconnect(), ErrorType::Success);
  link->Disconnect();
  EXPECT_TRUE(ftp_->CommandLog().empty());
  for (const auto& file : files) EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

INSTANTIATE_TEST_SUITE_P(Accessories, Model90Accessory, ::testing::Values(kKora, kProbe, kWkora),
                         [](const auto& info) {
                           return info.param == kKora    ? std::string("Sensor")
                                  : info.param == kProbe ? std::string("Probe")
                                                         : std::string("WirelessSensor");
                         });

// The wired sensor's index search at the connect has no reply, and the sensor shows it only at its
// end. Lost on the way, it is sent again once the tracker's own search has ended without it, and
// the connect succeeds well within the search's limit; a search that only takes its time (as long
// as the tracker's, begun before it) is sent once, and a repeat is given that time before the next;
// a tracker that falls silent while the repeat is awaited ends the connect by the silence rule.
std::int64_t Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

struct SensorSearchCase {
  const char* name;
  int lost;                               // sensor search commands lost in a row
  std::chrono::milliseconds search_time;  // the tracker's and the sensor's
  bool silent_after_repeat;
  ErrorType expected;
  std::size_t sends;
};

void PrintTo(const SensorSearchCase& c, std::ostream* os) { *os << c.name; }

class ConnectSensorIndexSearch : public AccessoryDeviceTest,
                                 public ::testing::WithParamInterface<SensorSearchCase> {
 protected:
  void TearDown() override {
    TaskManager::SetIndexSearchLimit(TaskManager::kIndexSearchLimit);
    AccessoryDeviceTest::TearDown();
  }
};

TEST_P(ConnectSensorIndexSearch, IsSentAgainUnderTheCommandRule) {
  const SensorSearchCase& c = GetParam();
  // A connect that waits for the sensor to the limit fails here with DataNotUpdating.
  TaskManager::SetIndexSearchLimit(15s);
  index_search_time_ = c.search_time;
  StartFtp();
  PlaceAccessoryFiles();
  StartTracker(kKora, static_cast<std::uint32_t>(kora_.serial));
  if (c.lost > 0) legacy_->SkipCommands(0x9A, kKoraIndexSearch, c.lost);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(AssignWhenIdle(
                [&] { return Device().Connect(&TaskResultLog::Callback, &results_, "127.0.0.1"); }),
            ErrorType::Success);
  auto silent = start;
  if (c.silent_after_repeat) {
    ASSERT_TRUE(legacy_->WaitForCommand(0x9A, kKoraIndexSearch, 20s, nullptr, 1))
        << "the sensor's search was not sent again";
    legacy_->SetSilent(true);
    silent = std::chrono::steady_clock::now();
  }
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect, 60s), c.expected);
  const auto end = std::chrono::steady_clock::now();
  RecordProperty("connect_ms", static_cast<int>(Milliseconds(end - start)));
  EXPECT_EQ(legacy_->CountCommands(0x9A, kKoraIndexSearch), c.sends);
  if (c.silent_after_repeat) {
    EXPECT_FALSE(Device().IsDeviceConnected());
    EXPECT_LT(Milliseconds(end - silent), 7500);
    return;
  }
  EXPECT_LT(Milliseconds(end - start), 10000);
  RealTimeInfo info;
  ASSERT_EQ(Device().GetRealTimeData(info), ErrorType::Success);
  EXPECT_TRUE(info.is_six_dof_present);
  EXPECT_EQ(info.six_dof_op_mode, TrackerOpMode::Position);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

const SensorSearchCase kSensorSearches[] = {
    {"LostOnce", 1, 100ms, false, ErrorType::Success, 2},
    {"LostUpToTheLastTry", LaserTrackerDevice::kLegacyCommandTries - 1, 100ms, false,
     ErrorType::Success, LaserTrackerDevice::kLegacyCommandTries},
    {"SlowSearchSentOnce", 0, 1500ms, false, ErrorType::Success, 1},
    {"SlowSearchLostOnce", 1, 1500ms, false, ErrorType::Success, 2},
    // Nothing shows the search in the silence: the repeats run to their last try before the
    // silence rule ends the connect.
    {"SilentWhileTheRepeatIsAwaited", 1, 100ms, true, ErrorType::CommunicationFailed,
     LaserTrackerDevice::kLegacyCommandTries},
};

INSTANTIATE_TEST_SUITE_P(Model60, ConnectSensorIndexSearch, ::testing::ValuesIn(kSensorSearches),
                         [](const auto& info) { return std::string(info.param.name); });

// The trigger start of each accessory's set-up at the connect has no reply; its effect is the
// stream's trigger layout. Lost on the way, it is sent again: the accessory's pose comes as on a
// clean connect. Sent once when nothing is lost.
struct TriggerStartCase {
  const char* name;
  std::uint32_t accessory;
  int lost;
};

void PrintTo(const TriggerStartCase& c, std::ostream* os) { *os << c.name; }

class ConnectTriggerStart : public AccessoryDeviceTest,
                            public ::testing::WithParamInterface<TriggerStartCase> {};

TEST_P(ConnectTriggerStart, IsSentAgainUntilTheStreamShowsIt) {
  const TriggerStartCase& c = GetParam();
  SCOPED_TRACE(::testing::Message() << "seed " << seed_);
  StartFtp();
  PlaceAccessoryFiles();
  const bool probe = c.accessory == kProbe;
  StartTracker(c.accessory, static_cast<std::uint32_t>(probe ? probe_.serial : kora_.serial));
  truth::KoraPose kora_pose{};
  truth::ProbePose probe_pose{};
  if (probe) {
    probe_pose = truth::RandomProbePose(rng_);
    ShowProbe(probe_pose);
  } else {
    kora_pose = truth::RandomKoraPose(kora_, rng_);
    ShowKora(kora_pose);
  }
  if (c.lost > 0) legacy_->SkipCommands(0x9A, kStartTrigger, c.lost);
  ASSERT_EQ(Connect(), ErrorType::Success);
  EXPECT_TRUE(legacy_->TriggerOn());
  EXPECT_EQ(legacy_->CountCommands(0x9A, kStartTrigger), static_cast<std::size_t>(c.lost) + 1);
  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  RealTimeInfo info;
  double angle_error = 0;
  double point_error = 0;
  if (probe) {
    EXPECT_TRUE(SettledProbeSample(probe_pose, info, angle_error)) << angle_error << " deg";
  } else {
    EXPECT_TRUE(SettledKoraSample(kora_pose, info, angle_error, point_error))
        << angle_error << " deg, " << point_error << " mm";
  }
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

const TriggerStartCase kTriggerStarts[] = {
    {"SensorLostOnce", kKora, 1},
    {"SensorLostUpToTheLastTry", kKora, LaserTrackerDevice::kLegacyCommandTries - 1},
    {"WirelessSensorLostOnce", kWkora, 1},
    {"ProbeLostOnce", kProbe, 1},
    {"SensorNotLost", kKora, 0},
    {"ProbeNotLost", kProbe, 0},
};

INSTANTIATE_TEST_SUITE_P(Model60, ConnectTriggerStart, ::testing::ValuesIn(kTriggerStarts),
                         [](const auto& info) { return std::string(info.param.name); });

// The trigger start's repeats at the connect wait for the stream: a tracker that falls silent at
// the trigger start ends the connect by the silence rule, and a Disconnect while the repeats wait
// ends it aborted, each within a bound.
struct TriggerWaitCase {
  const char* name;
  bool disconnect;
  ErrorType expected;
  std::chrono::milliseconds bound;
};

void PrintTo(const TriggerWaitCase& c, std::ostream* os) { *os << c.name; }

class ConnectTriggerWait : public AccessoryDeviceTest,
                           public ::testing::WithParamInterface<TriggerWaitCase> {};

TEST_P(ConnectTriggerWait, EndsWithinItsBound) {
  const TriggerWaitCase& c = GetParam();
  StartFtp();
  PlaceAccessoryFiles();
  StartTracker(kKora, static_cast<std::uint32_t>(kora_.serial));
  if (c.disconnect) {
    legacy_->SkipCommands(0x9A, kStartTrigger, LaserTrackerDevice::kLegacyCommandTries);
  } else {
    legacy_->SetSilentOnCommand(0x9A, kStartTrigger);
  }
  ASSERT_EQ(AssignWhenIdle(
                [&] { return Device().Connect(&TaskResultLog::Callback, &results_, "127.0.0.1"); }),
            ErrorType::Success);
  ASSERT_TRUE(legacy_->WaitForCommand(0x9A, kStartTrigger, 20s, nullptr, 0));
  const auto start = std::chrono::steady_clock::now();
  if (c.disconnect) {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  }
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect, 30s), c.expected);
  const auto took = std::chrono::steady_clock::now() - start;
  RecordProperty("end_ms", static_cast<int>(Milliseconds(took)));
  EXPECT_LT(took, c.bound);
  EXPECT_FALSE(Device().IsDeviceConnected());
}

const TriggerWaitCase kTriggerWaits[] = {
    {"SilentAtTheTriggerStart", false, ErrorType::CommunicationFailed, 7500ms},
    {"DisconnectWhileARepeatWaits", true, ErrorType::TaskAborted, 1000ms},
};

INSTANTIATE_TEST_SUITE_P(Model60, ConnectTriggerWait, ::testing::ValuesIn(kTriggerWaits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovik::lt
