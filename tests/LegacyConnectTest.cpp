// Legacy connection end to end: a LaserTrackerDevice against the simulated legacy tracker, whose
// parameter files and ORB file lie on a real FTP server (models 40, 60, 70) or in the working
// directory (80 to 100). The tracker streams the raw samples of a known target, made by the
// forward model from the same calibration the files hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "ForwardModel.h"
#include "LaserTrackerDevice.h"
#include "PrmFixtures.h"
#include "StoreFiller.h"
#include "SyntheticCalibration.h"
#include "TrendHistory.h"
#include "core/ConfigurationHandler.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "link/LegacyPacket.h"
#include "link/TrackerLEDControl.h"
#include "compensation/Marl2AdmCompensation.h"
#include "compensation/Marl2SensorCompensation.h"
#include "device/TaskManager.h"
#include "sampling/DataSampler.h"
#include "legacy_tracker_sim/LegacyTrackerSim.h"
#include "sampling/OrbFileReader.h"
#include "support/DeviceFixture.h"
#include "support/FtpTestServer.h"
#include "support/LegacyDeviceFixture.h"
#include "support/TrackerLinkFixture.h"
#include "support/WaitUntil.h"

namespace tovik::lt {
namespace {

using namespace std::chrono_literals;
using tovik::testing::AssignWhenIdle;
using tovik::testing::FtpTestServer;
using tovik::testing::TaskResultLog;
using tovik::testing::WaitUntil;

// Counts the FTP server's log lines that are exactly `line`.
std::size_t CountLines(const std::string& log, const std::string& line) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < log.size()) {
    const std::size_t end = log.find('\n', pos);
    const std::string current = log.substr(pos, end == std::string::npos ? end : end - pos);
    if (current == line) ++count;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return count;
}

class LegacyConnectTest : public tovik::testing::LegacyDeviceFixture {
 protected:
  void SetUp() override {
    LegacyDeviceFixture::SetUp();
    // The text form holds the 1.5-inch birdbath at azimuth 0.
    calibration_.birdbaths[0] = {0.0, -8.0, 1600.0};
    target_.x = 1200.0;
    target_.y = 3400.0;
    target_.z = -250.0;
    target_.psd_intensity = 1500;
  }

  // The tracker sees an SMR sitting in the 1.5-inch birdbath.
  void PutSmrInBirdbath() {
    const Point at = BirdbathPoint();
    tools::SyntheticTarget smr = target_;
    smr.x = at.x;
    smr.y = at.y;
    smr.z = at.z;
    legacy_->SetSampleTemplate(tools::Marl2Sample(calibration_, {}, smr));
  }

  void StartTracker(std::uint16_t model) {
    legacy_ = std::make_unique<tools::LegacyTrackerSim>(TrackerOptions(model));
    ASSERT_TRUE(legacy_->Start());
    legacy_->SetSampleTemplate(tools::Marl2Sample(calibration_, {}, target_));
  }

  // Switches to track (the tracker holds position after its index search) and waits for a valid
  // sample from the device.
  bool ValidSample(RealTimeInfo& info) {
    EXPECT_EQ(Device().SwitchToTrack(), ErrorType::Success);
    return WaitUntil(
        [&] {
          return Device().GetRealTimeData(info) == ErrorType::Success && info.is_measurement_valid;
        },
        20s);
  }

  // Waits until the device's samples move on (a tracker that speaks again): the first packets
  // from it are enough, no keep-alive has to be answered.
  bool SamplesMoveOn(RealTimeInfo& info) {
    return WaitUntil(
        [&] {
          const auto before =
              Device().GetRealTimeData(info) == ErrorType::Success ? info.time_stamp : 0u;
          std::this_thread::sleep_for(20ms);
          return Device().GetRealTimeData(info) == ErrorType::Success &&
                 info.time_stamp != before;
        },
        10s);
  }

  std::filesystem::path InWorkingDirectory(const std::string& name) const {
    return directory_ / name;
  }

  // A model without a file server (80 to 100): its files written into the working directory and
  // ./ram/, and a sampler connected over a link of its own as the device's connect task would.
  // The link is left in `link_out`.
  std::shared_ptr<DataSampler> SamplerFromLocalFiles(
      std::uint16_t model, std::shared_ptr<CommunicationLegacy>& link_out) {
    ftp_ = std::make_unique<FtpTestServer>(kPassword);
    const std::string serial = std::to_string(kSerial);
    EXPECT_TRUE(fixtures::WriteFile(InWorkingDirectory(serial + ".prm").string(), PrmText(model)));
    EXPECT_TRUE(fixtures::WriteFile(InWorkingDirectory(serial + "_2.prm").string(), SurfaceText()));
    std::filesystem::create_directories("ram");
    EXPECT_TRUE(fixtures::WriteFile("ram/ORB_file", OrbText()));
    auto logger = tovik::testing::MakeTestLogger();
    std::shared_ptr<HardwareCommunication> hardware = tovik::testing::MakeLink(logger);
    link_out = std::make_shared<CommunicationLegacy>(logger);
    auto led = std::make_shared<TrackerLEDControl>(link_out);
    auto sampler = std::make_shared<DataSampler>(link_out, hardware, led, logger);
    EXPECT_EQ(sampler->DeviceConnectionAndInitialization("127.0.0.1", directory_.string()),
              ErrorType::Success);
    return sampler;
  }

  tools::SyntheticTarget target_;
};

struct MeanCollector {
  std::atomic<int> results{0};
  std::atomic<int> failures{0};
  MeasurementResult last{};
  std::mutex mutex;
  static void Callback(const MeasurementResult& result, void* self) {
    auto* c = static_cast<MeanCollector*>(self);
    if (result.status != ErrorType::Success) {
      ++c->failures;
      return;
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    c->last = result;
    ++c->results;
  }
};

// The whole round of a host on a model-60 tracker: connect over FTP, compensated samples on the
// target, home, point, a dynamic measurement, disconnect removing only the downloads.
TEST_F(LegacyConnectTest, Model60ConnectHomePointMeasureDisconnect) {
  StartTracker(60);
  StartFtp();
  ASSERT_EQ(Connect(), ErrorType::Success);
  EXPECT_TRUE(Device().IsDeviceConnected());
  EXPECT_STREQ(Device().GetDeviceInformation().serial_number, std::to_string(kSerial).c_str());
  // Each file fetched once, as "root", each in a login of its own.
  const std::string log = ftp_->CommandLog();
  EXPECT_EQ(CountLines(log, "USER root"), 3u) << log;
  EXPECT_EQ(CountLines(log, "USER veyra"), 0u) << log;
  EXPECT_EQ(CountLines(log, "RETR " + std::to_string(kSerial) + ".prm"), 1u) << log;
  EXPECT_EQ(CountLines(log, "RETR " + std::to_string(kSerial) + "_2.prm"), 1u) << log;
  EXPECT_EQ(CountLines(log, "CWD ram"), 1u) << log;
  EXPECT_EQ(CountLines(log, "RETR ORB_file"), 1u) << log;
  EXPECT_TRUE(std::filesystem::exists(InWorkingDirectory(std::to_string(kSerial) + ".prm")));
  EXPECT_TRUE(std::filesystem::exists(InWorkingDirectory("ORB_File")));

  // The ORB file made the trend ready: the samples are compensated onto the target.
  RealTimeInfo info;
  ASSERT_TRUE(ValidSample(info));
  EXPECT_TRUE(info.is_warmed_up);
  EXPECT_NEAR(info.x, target_.x, 2e-3);
  EXPECT_NEAR(info.y, target_.y, 2e-3);
  EXPECT_NEAR(info.z, target_.z, 2e-3);

  PutSmrInBirdbath();
  EXPECT_EQ(RunTask(TaskMode::Home, [&] { return Device().Home(SmrSize::OnePointFiveInch, 0.0f); }),
            ErrorType::Success);
  // The RT offset taken at the birdbath (from samples all alike) keeps the distances true.
  ASSERT_TRUE(ValidSample(info));
  EXPECT_NEAR(info.distance, calibration_.birdbaths[0][2], 2e-3);
  EXPECT_NEAR(info.az, calibration_.birdbaths[0][0], 1e-4);
  EXPECT_NEAR(info.el, calibration_.birdbaths[0][1], 1e-4);

  const Vector3<float> point{500.0f, 2500.0f, 100.0f};
  EXPECT_EQ(
      RunTask(TaskMode::PointToCartesian, [&] { return Device().PointToCartesian(point, true); }),
      ErrorType::Success);

  ASSERT_EQ(Device().SwitchToTrack(), ErrorType::Success);
  legacy_->SetSampleTemplate(tools::Marl2Sample(calibration_, {}, target_));
  MeanCollector collector;
  ASSERT_EQ(Device().StartTemporalDynamicMeasurement(10, &MeanCollector::Callback, &collector),
            ErrorType::Success);
  EXPECT_TRUE(WaitUntil([&] { return collector.results.load() >= 3; }, 20s));
  EXPECT_EQ(Device().StopMeasurement(), ErrorType::Success);
  EXPECT_EQ(collector.failures.load(), 0);
  {
    // The means of the interval lie on the target (the RT offset of the home is neutral here).
    std::lock_guard<std::mutex> lock(collector.mutex);
    EXPECT_NEAR(collector.last.x, target_.x, 5e-3);
    EXPECT_NEAR(collector.last.y, target_.y, 5e-3);
    EXPECT_NEAR(collector.last.z, target_.z, 5e-3);
  }

  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  EXPECT_FALSE(Device().IsDeviceConnected());
  // Only what the connection downloaded is gone.
  EXPECT_FALSE(std::filesystem::exists(InWorkingDirectory(std::to_string(kSerial) + ".prm")));
  EXPECT_FALSE(std::filesystem::exists(InWorkingDirectory(std::to_string(kSerial) + "_2.prm")));
  EXPECT_FALSE(std::filesystem::exists(InWorkingDirectory("ORB_File")));
  // The power-off packet reaches the simulator a moment after Disconnect returns.
  EXPECT_TRUE(WaitUntil([&] { return !legacy_->PowerOn(); }));
}

// Model 70 logs in as "veyra" for every file.
TEST_F(LegacyConnectTest, Model70LogsInAsVeyra) {
  StartTracker(70);
  StartFtp();
  ASSERT_EQ(Connect(), ErrorType::Success);
  const std::string log = ftp_->CommandLog();
  EXPECT_EQ(CountLines(log, "USER veyra"), 3u) << log;
  EXPECT_EQ(CountLines(log, "USER root"), 0u) << log;
  RealTimeInfo info;
  EXPECT_TRUE(ValidSample(info));
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// Models 80 to 100 have no file server: their files lie in the working directory and ./ram/, are
// read from there, feed their compensation and stay after the disconnect. They have no ADM-IFM
// reset of their own compensation, yet Home's IFM reset still sends the tracker its start distance
// and the reset. Their samples do not come over the legacy link (it carries no tracker block for
// them), so the connection is taken up to its compensation on the sampler, and the test hands the
// sampler its raw samples as the link's publisher would.
class LocalFilesModel : public LegacyConnectTest,
                        public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(LocalFilesModel, ReadsLocalFilesKeepsThemAndIfmResetSendsTheStartDistanceAndTheReset) {
  const std::uint16_t model = GetParam();
  StartTracker(model);
  const std::string serial = std::to_string(kSerial);
  std::shared_ptr<CommunicationLegacy> link;
  auto sampler = SamplerFromLocalFiles(model, link);
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(sampler->GetPrmManager(), nullptr);
  ASSERT_NE(sampler->GetMarl2Compensation(), nullptr);
  EXPECT_EQ(sampler->GetVeyraCompensation(), nullptr);
  EXPECT_FALSE(sampler->GetMarl2Compensation()->Adm().IsTrendReady());
  ASSERT_EQ(sampler->DownloadOrbFile(directory_.string(), 13, 5200), ErrorType::Success);
  EXPECT_TRUE(sampler->GetMarl2Compensation()->Adm().IsTrendReady());
  // Models 80 to 100 have no virtual level of their own.
  float matrix[9] = {};
  sampler->GetVirtualLevelMatrix(matrix);
  EXPECT_FLOAT_EQ(matrix[0], 1.0f);

  // What the tracker streams for these models the link cannot read as tracker samples; only the
  // handed samples are wanted.
  legacy_->SetStreaming(false);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    RawData sample = tools::Marl2Sample(calibration_, {}, target_);
    sample.tracker.operation_mode = TrackerOperationMode::Track;
    for (std::uint32_t stamp = 1; !stop.load(); ++stamp) {
      sample.tracker.heartbeat = stamp;
      sampler->Update(sample);
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::size_t before = legacy_->CountCommands(154, 47);
  EXPECT_EQ(sampler->IfmReset(SmrSize::OnePointFiveInch), ErrorType::Success);
  stop.store(true);
  feeder.join();

  tools::LegacySimCommand start;
  ASSERT_TRUE(legacy_->WaitForCommand(154, 47, 10s, &start, before));
  ASSERT_GE(start.fields.size(), 4u);
  float distance = 0.0F;
  FromWireOrder(start.fields.data(), distance);
  // The 1.5-inch birdbath's distance and the file's reset distance (no thermal term here).
  PRMManager* prm = sampler->GetPrmManager();
  ASSERT_NE(prm, nullptr);
  EXPECT_NEAR(prm->GetBirdbathPosition(0).distance, calibration_.birdbaths[0][2], 1e-3);
  EXPECT_NEAR(distance, calibration_.birdbaths[0][2] + prm->GetResetDistance(), 1e-3);
  EXPECT_TRUE(legacy_->WaitForCommand(148, 8, 10s));
  EXPECT_EQ(sampler->Disconnect(), ErrorType::Success);
  link->Disconnect();
  EXPECT_TRUE(ftp_->CommandLog().empty());
  EXPECT_TRUE(std::filesystem::exists(InWorkingDirectory(serial + ".prm")));
  EXPECT_TRUE(std::filesystem::exists(InWorkingDirectory(serial + "_2.prm")));
  EXPECT_TRUE(std::filesystem::exists("ram/ORB_file"));
}

INSTANTIATE_TEST_SUITE_P(Models, LocalFilesModel, ::testing::Values(80, 90, 100));

// The RT offset of a model-60-family home collected from handed samples (model 80, whose samples
// the test hands the sampler): each way it can fail returns its error and puts the remembered RT
// offset back, so a failed home leaves the distances as they were; 375 samples of too low an ADM
// intensity are still tolerated.
struct RtOffsetCase {
  const char* name;
  ErrorType expected;
  // Changes the n-th handed sample (from 0).
  void (*change)(RawData& sample, std::uint32_t n);
};

void PrintTo(const RtOffsetCase& c, std::ostream* os) { *os << c.name; }

class RtOffsetOfTheHome : public LegacyConnectTest,
                          public ::testing::WithParamInterface<RtOffsetCase> {};

TEST_P(RtOffsetOfTheHome, EndsAsTheSamplesSayAndRestoresTheOffsetOnFailure) {
  const RtOffsetCase& c = GetParam();
  constexpr float kRemembered = 1.25F;
  calibration_.initial_rt_offset = 0.5F;  // what the collection runs against: not the remembered
  StartTracker(80);
  std::shared_ptr<CommunicationLegacy> link;
  auto sampler = SamplerFromLocalFiles(80, link);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(sampler->DownloadOrbFile(directory_.string(), 13, 5200), ErrorType::Success);
  Marl2SensorCompensation* compensation = sampler->GetMarl2Compensation();
  ASSERT_NE(compensation, nullptr);
  ASSERT_TRUE(compensation->Adm().IsTrendReady());
  compensation->SetAdmRtOffset(kRemembered);
  legacy_->SetStreaming(false);

  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    RawData sample = tools::Marl2Sample(calibration_, {}, target_);
    sample.tracker.operation_mode = TrackerOperationMode::Track;
    std::uint32_t n = 0;
    for (std::uint32_t stamp = 1; !stop.load(); ++stamp) {
      RawData handed = sample;
      handed.tracker.heartbeat = stamp;
      // The changed samples start with the collection, which first sets the file's offset.
      const bool collecting = compensation->GetAdmRtOffset() != kRemembered;
      if (collecting) c.change(handed, n++);
      sampler->Update(handed);
      // Paced so that the collection sees (nearly) every sample.
      std::this_thread::sleep_for(std::chrono::microseconds(n < 400 ? 1000 : 200));
    }
  });
  const ErrorType result = sampler->CalculateRTOffsetPlus(SmrSize::OnePointFiveInch, 0.0F);
  stop.store(true);
  feeder.join();
  EXPECT_EQ(result, c.expected);
  if (c.expected != ErrorType::Success) {
    EXPECT_EQ(compensation->GetAdmRtOffset(), kRemembered);
  } else {
    EXPECT_NE(compensation->GetAdmRtOffset(), kRemembered);
  }
  EXPECT_EQ(sampler->Disconnect(), ErrorType::Success);
  link->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtOffsetOfTheHome,
    ::testing::Values(
        // Every tenth sample with the raw status set: the values start over, the limit passes.
        RtOffsetCase{"RawStatusClearsTheValuesUntilTheTimeOut", ErrorType::TaskOperationTimeout,
                     [](RawData& s, std::uint32_t n) {
                       if (n % 10 == 9) s.tracker.optical_reference_switch = 1;
                     }},
        RtOffsetCase{"LowAdmIntensityThroughout", ErrorType::AdmLowIntensity,
                     [](RawData& s, std::uint32_t) { s.tracker.adm_intensity = 0; }},
        RtOffsetCase{"At375LowIntensitySamplesStillGoesOn", ErrorType::Success,
                     [](RawData& s, std::uint32_t n) {
                       if (n < 375) s.tracker.adm_intensity = 0;
                     }},
        // ADM distances 1 mm either side of the target in a scrambled order (whichever samples
        // the collection takes): a spread of about 1 mm.
        RtOffsetCase{"SpreadAboveTheLimit", ErrorType::HomingFailure,
                     [](RawData& s, std::uint32_t n) {
                       const bool up = (((n + 1) * 2654435761U) >> 16) & 1U;
                       s.tracker.adm_distance += up ? 1.0F : -1.0F;
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// A model the legacy link does not serve: refused before the power cycle and any download.
TEST_F(LegacyConnectTest, Model50IsRefusedBeforeThePowerCycle) {
  StartTracker(50);
  StartFtp();
  EXPECT_EQ(Connect(), ErrorType::DeviceNotSupported);
  EXPECT_EQ(legacy_->CountCommands(0x9A, 48), 0u);  // never powered on again
  EXPECT_TRUE(ftp_->CommandLog().empty());
  EXPECT_FALSE(Device().IsDeviceConnected());
}

// A second file missing on the server or a malformed first file: the error of the step, the link
// dropped, and what was downloaded removed again.
TEST_F(LegacyConnectTest, MissingOrMalformedFilesEndTheConnection) {
  StartTracker(60);
  StartFtp(nlohmann::json::object(), false);
  EXPECT_EQ(Connect(), ErrorType::FTPManagerErrorPerformingFTPCommands);
  EXPECT_FALSE(Device().IsDeviceConnected());
  EXPECT_TRUE(WaitUntil([&] { return legacy_->CountCommands(0x9A, 8) >= 1u; }));
  EXPECT_FALSE(std::filesystem::exists(InWorkingDirectory(std::to_string(kSerial) + ".prm")));

  ftp_->AddFile(std::to_string(kSerial) + "_2.prm", SurfaceText());
  ftp_->AddFile(std::to_string(kSerial) + ".prm", "not a parameter file\n");
  const ErrorType result = Connect();
  EXPECT_TRUE(result == ErrorType::PRMFileIncorrectFormat || result == ErrorType::PRMFileNotRead)
      << static_cast<int>(result);
  EXPECT_FALSE(Device().IsDeviceConnected());
  EXPECT_FALSE(std::filesystem::exists(InWorkingDirectory(std::to_string(kSerial) + ".prm")));
  EXPECT_FALSE(std::filesystem::exists(InWorkingDirectory(std::to_string(kSerial) + "_2.prm")));
}

// The JSON form in the current directory is read instead of the text file and survives the
// disconnect; volumetric-check parameters written in degrees come back in degrees after a
// reconnection, while the file holds rad and the squareness and slopes with the tracker's sign
// (the opposite of the record's).
TEST_F(LegacyConnectTest, JsonFormIsReadKeptAndWrittenBack) {
  StartTracker(60);
  StartFtp();
  const std::string json_name = std::to_string(kSerial) + ".json";
  const PrmValues values = tools::ToPrmValues(calibration_);
  ASSERT_TRUE(fixtures::WriteFile(json_name, fixtures::MakeJsonPrm(values).dump()));
  ASSERT_EQ(Connect(), ErrorType::Success);

  DrelParameters drel;
  drel.tv_distance = 0.01f;
  drel.t_deviation = 0.002f;  // degrees
  drel.z_deviation = -0.003f;
  drel.squareness = 0.004f;
  drel.slope_c = 3e-5f;
  drel.slope_d = -4e-5f;
  ASSERT_EQ(Device().SetDrelParameters(drel), ErrorType::Success);
  ASSERT_EQ(Device().WriteDrelParameters(), ErrorType::Success);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  ASSERT_TRUE(std::filesystem::exists(json_name));
  const auto document = nlohmann::json::parse(ReadAll(json_name));
  PrmValues stored;
  ASSERT_EQ(PRMManager::ParsePrmJsonDocument(document, stored), ErrorType::Success);
  EXPECT_NEAR(stored.calibration_factors[3], -0.004 * M_PI / 180.0, 1e-9);
  EXPECT_NEAR(stored.calibration_factors[6], 0.002 * M_PI / 180.0, 1e-9);
  EXPECT_FLOAT_EQ(stored.slope_c, -3e-5f);
  EXPECT_FLOAT_EQ(stored.slope_d, 4e-5f);

  // Reconnected, the compensation holds the file's values: written back once more, they are the
  // same rad values.
  ASSERT_EQ(Connect(), ErrorType::Success);
  ASSERT_EQ(Device().WriteDrelParameters(), ErrorType::Success);
  PrmValues again;
  ASSERT_EQ(PRMManager::ParsePrmJsonDocument(nlohmann::json::parse(ReadAll(json_name)), again),
            ErrorType::Success);
  EXPECT_FLOAT_EQ(again.calibration_factors[3], stored.calibration_factors[3]);
  EXPECT_FLOAT_EQ(again.calibration_factors[6], stored.calibration_factors[6]);
  EXPECT_FLOAT_EQ(again.calibration_factors[23], stored.calibration_factors[23]);
  EXPECT_FLOAT_EQ(again.slope_c, stored.slope_c);
  EXPECT_FLOAT_EQ(again.slope_d, stored.slope_d);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  EXPECT_TRUE(std::filesystem::exists(json_name));
  std::filesystem::remove(json_name);
}

// A Drel record with a value that is not finite is refused as a whole: the compensation keeps the
// last good set, so the file written afterwards holds no null and the next connection reads it.
TEST_F(LegacyConnectTest, NonFiniteDrelValueIsRefusedAndTheFileStaysReadable) {
  StartTracker(60);
  StartFtp();
  const std::string json_name = std::to_string(kSerial) + ".json";
  ASSERT_TRUE(fixtures::WriteFile(json_name,
                                  fixtures::MakeJsonPrm(tools::ToPrmValues(calibration_)).dump()));
  ASSERT_EQ(Connect(), ErrorType::Success);
  DrelParameters good;
  good.tv_distance = 0.01f;
  good.squareness = 0.004f;
  ASSERT_EQ(Device().SetDrelParameters(good), ErrorType::Success);
  const std::pair<const char*, float DrelParameters::*> fields[] = {
      {"t_offset", &DrelParameters::t_offset},
      {"z_offset", &DrelParameters::z_offset},
      {"tv_distance", &DrelParameters::tv_distance},
      {"t_deviation", &DrelParameters::t_deviation},
      {"z_deviation", &DrelParameters::z_deviation},
      {"squareness", &DrelParameters::squareness},
      {"slope_c", &DrelParameters::slope_c},
      {"slope_d", &DrelParameters::slope_d},
      {"warning_t_off", &DrelParameters::warning_t_off},
      {"warning_t_bd", &DrelParameters::warning_t_bd},
      {"warning_t_sqr", &DrelParameters::warning_t_sqr},
      {"warning_t_dist", &DrelParameters::warning_t_dist},
  };
  for (const auto& [name, field] : fields) {
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
          -std::numeric_limits<float>::infinity()}) {
      DrelParameters spoilt = good;
      spoilt.*field = bad;
      EXPECT_EQ(Device().SetDrelParameters(spoilt), ErrorType::InvalidInputParameter)
          << name << " = " << bad;
    }
  }
  ASSERT_EQ(Device().WriteDrelParameters(), ErrorType::Success);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  PrmValues stored;
  ASSERT_EQ(PRMManager::ParsePrmJsonDocument(nlohmann::json::parse(ReadAll(json_name)), stored),
            ErrorType::Success);
  EXPECT_NEAR(stored.calibration_factors[3], -0.004 * M_PI / 180.0, 1e-9);
  EXPECT_FLOAT_EQ(stored.calibration_factors[2], good.tv_distance);
  EXPECT_EQ(Connect(), ErrorType::Success);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  std::filesystem::remove(json_name);
}

// The legacy motion and check tasks through the device on a connected model-60 tracker whose
// stream shows the angles it was sent: each task ends with its result and leaves its commands on
// the tracker.
struct LegacyTaskCase {
  const char* name;
  TaskMode mode;
  std::function<ErrorType(LaserTrackerDevice&)> assign;
  std::uint8_t packet_class;  // a command the task must have sent (class, method)
  std::uint8_t method;
};

void PrintTo(const LegacyTaskCase& c, std::ostream* os) { *os << c.name; }

class LegacyDeviceTask : public LegacyConnectTest,
                         public ::testing::WithParamInterface<LegacyTaskCase> {};

TEST_P(LegacyDeviceTask, RunsToSuccessThroughTheDevice) {
  const LegacyTaskCase& c = GetParam();
  StartTracker(60);
  StartFtp();
  ASSERT_EQ(Connect(), ErrorType::Success);
  RealTimeInfo info;
  ASSERT_TRUE(ValidSample(info));
  EXPECT_EQ(RunTask(c.mode, [&] { return c.assign(Device()); }), ErrorType::Success);
  EXPECT_GT(legacy_->CountCommands(c.packet_class, c.method), 0u);
  if (c.mode == TaskMode::FrontsightBacksightVerification) {
    float az = 1.0F, el = 1.0F;
    bool passed = false;
    ASSERT_EQ(Device().GetFrontsightBacksightResults(az, el, passed), ErrorType::Success);
    // A tracker without two-face error: both faces agree.
    EXPECT_TRUE(passed) << az << " " << el;
  }
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

constexpr std::uint8_t kSixD = LegacyPacket::kClassSixDTracker;
constexpr std::uint8_t kMode = LegacyPacket::kClassOperationMode;
// GetWeatherStationData, the sampler's keep-alive request.
constexpr std::uint8_t kKeepAliveMethod = 65;

const LegacyTaskCase kLegacyTasks[] = {
    {"JogTo", TaskMode::JogTo, [](LaserTrackerDevice& d) { return d.JogTo(30.0F, 10.0F, true); },
     kSixD, 24},
    {"JogBy", TaskMode::JogBy, [](LaserTrackerDevice& d) { return d.JogBy(-5.0F, 2.0F, true); },
     kSixD, 24},
    {"PointToSpherical", TaskMode::PointToSpherical,
     [](LaserTrackerDevice& d) {
       return d.PointToSpherical(PolarVector3<float, 1>{20.0F, 5.0F, 3000.0F}, true);
     },
     kSixD, 24},
    {"PointToCartesian", TaskMode::PointToCartesian,
     [](LaserTrackerDevice& d) {
       return d.PointToCartesian(Vector3<float>{-800.0F, 2000.0F, 300.0F}, true);
     },
     kSixD, 24},
    {"SpiralSearch", TaskMode::SpiralSearch,
     [](LaserTrackerDevice& d) { return d.SpiralSearch(3000.0F, 200.0F, 60000); }, kMode, 2},
    {"FrontsightBacksight", TaskMode::FrontsightBacksightVerification,
     [](LaserTrackerDevice& d) { return d.PerformFrontsightBacksightCheck(); }, kSixD, 24},
    {"DrelMeasure", TaskMode::DrelMeasurement,
     [](LaserTrackerDevice& d) { return d.DrelMeasure(); }, kSixD, 24},
};

INSTANTIATE_TEST_SUITE_P(Model60, LegacyDeviceTask, ::testing::ValuesIn(kLegacyTasks),
                         [](const auto& info) { return std::string(info.param.name); });

// A tracker that stops answering in the middle of a task: the task ends with CommunicationFailed
// once nothing has come from it for the silence limit and a query then went unanswered, well
// before the task's own limits (a face's 5 s stall, a pointing's 30 s settling or 51 s sample
// wait), and the next task is refused with it at once; a tracker that speaks again is taken back
// at once.
struct LostTrackerCase {
  const char* name;
  TaskMode mode;
  std::function<ErrorType(LaserTrackerDevice&)> assign;
  bool after_pointing;  // lost once the tracker was sent the pointing, else at once
  std::function<void(tools::LegacyTrackerSim&)> lose;
  std::function<void(tools::LegacyTrackerSim&)> recover;  // empty: it stays lost
};

void PrintTo(const LostTrackerCase& c, std::ostream* os) { *os << c.name; }

class LegacyTrackerLost : public LegacyConnectTest,
                          public ::testing::WithParamInterface<LostTrackerCase> {};

TEST_P(LegacyTrackerLost, TaskEndsWithCommunicationFailedPromptly) {
  const LostTrackerCase& c = GetParam();
  StartTracker(60);
  StartFtp();
  ASSERT_EQ(Connect(), ErrorType::Success);
  RealTimeInfo info;
  ASSERT_TRUE(ValidSample(info));
  legacy_->ClearCommands();
  ASSERT_EQ(AssignWhenIdle([&] { return c.assign(Device()); }), ErrorType::Success);
  if (c.after_pointing) {
    ASSERT_TRUE(legacy_->WaitForCommand(LegacyPacket::kClassSixDTracker, 24, 30s));
  }
  const auto lost = std::chrono::steady_clock::now();
  c.lose(*legacy_);
  lt::TaskResult result;
  ASSERT_TRUE(results_.WaitFor(c.mode, result, 90s));
  EXPECT_EQ(result.error_type, ErrorType::CommunicationFailed);
  // The silence limit, the query's wait and the watch's look; generous on top.
  const auto took = std::chrono::steady_clock::now() - lost;
  EXPECT_LT(took, LaserTrackerDevice::kTrackerSilenceLimit + LaserTrackerDevice::kTrackerQueryWait +
                      DataSampler::kSilencePoll + 3s);
  RecordProperty(
      "loss_to_end_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_EQ(AssignWhenIdle([&] { return c.assign(Device()); }), ErrorType::Success);
  const auto refused = std::chrono::steady_clock::now();
  EXPECT_EQ(results_.ErrorOf(c.mode, 60s), ErrorType::CommunicationFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - refused, 2s);
  if (!c.recover) return;
  c.recover(*legacy_);
  ASSERT_TRUE(SamplesMoveOn(info));
  ASSERT_EQ(AssignWhenIdle([&] { return c.assign(Device()); }), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(c.mode, 60s), ErrorType::Success);
}

const LostTrackerCase kLostTrackers[] = {
    {"SilentWhileCountingFaceSamples", TaskMode::FrontsightBacksightVerification,
     [](LaserTrackerDevice& d) { return d.PerformFrontsightBacksightCheck(); }, false,
     [](tools::LegacyTrackerSim& sim) { sim.SetSilent(true); },
     [](tools::LegacyTrackerSim& sim) { sim.SetSilent(false); }},
    {"SilentWhilePointing", TaskMode::JogTo,
     [](LaserTrackerDevice& d) { return d.JogTo(30.0F, 10.0F, true); }, true,
     [](tools::LegacyTrackerSim& sim) { sim.SetSilent(true); },
     [](tools::LegacyTrackerSim& sim) { sim.SetSilent(false); }},
    {"StoppedWhilePointing", TaskMode::JogTo,
     [](LaserTrackerDevice& d) { return d.JogTo(30.0F, 10.0F, true); }, true,
     [](tools::LegacyTrackerSim& sim) { sim.Stop(); }, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Model60, LegacyTrackerLost, ::testing::ValuesIn(kLostTrackers),
                         [](const auto& info) { return std::string(info.param.name); });

// With no task running, the host's mode calls to a tracker that fell silent (nothing streamed or
// answered): CommunicationFailed once it counts as lost, within the silence limit and a query's
// wait of its last packet, then at once while it does, and Success once it speaks again. The
// camera's track mode (EnableCameraSearch) likewise. Each asks for a mode the tracker is not in.
struct SilentHostModeCase {
  const char* name;
  std::function<ErrorType(LaserTrackerDevice&)> call;
  bool from_idle;  // the tracker idles first (else it tracks)
};

void PrintTo(const SilentHostModeCase& c, std::ostream* os) { *os << c.name; }

class LegacyHostModeWhileSilent : public LegacyConnectTest,
                                  public ::testing::WithParamInterface<SilentHostModeCase> {};

TEST_P(LegacyHostModeWhileSilent, FailsWithinTheSilenceBoundThenAtOnceThenSucceeds) {
  using Clock = std::chrono::steady_clock;
  const SilentHostModeCase& c = GetParam();
  StartTracker(60);
  StartFtp();
  ASSERT_EQ(Connect(), ErrorType::Success);
  RealTimeInfo info;
  ASSERT_TRUE(ValidSample(info));
  if (c.from_idle) {
    ASSERT_EQ(Device().SwitchToIdle(), ErrorType::Success);
  }
  legacy_->SetSilent(true);
  const auto silent = Clock::now();
  EXPECT_EQ(c.call(Device()), ErrorType::CommunicationFailed);
  const auto took = Clock::now() - silent;
  EXPECT_GE(took, LaserTrackerDevice::kTrackerSilenceLimit);
  EXPECT_LT(took, LaserTrackerDevice::kTrackerSilenceLimit + LaserTrackerDevice::kTrackerQueryWait +
                      600ms);
  RecordProperty(
      "silent_to_failure_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  const auto again = Clock::now();
  EXPECT_EQ(c.call(Device()), ErrorType::CommunicationFailed);
  EXPECT_LT(Clock::now() - again, 300ms);

  legacy_->SetSilent(false);
  ASSERT_TRUE(SamplesMoveOn(info));
  EXPECT_EQ(c.call(Device()), ErrorType::Success);
}

const SilentHostModeCase kSilentHostModes[] = {
    {"SwitchToIdle", [](LaserTrackerDevice& d) { return d.SwitchToIdle(); }, false},
    {"SwitchToPosition", [](LaserTrackerDevice& d) { return d.SwitchToPosition(); }, false},
    {"SwitchToTrack", [](LaserTrackerDevice& d) { return d.SwitchToTrack(); }, true},
    {"EnableCameraSearch", [](LaserTrackerDevice& d) { return d.EnableCameraSearch(true); }, true},
};

INSTANTIATE_TEST_SUITE_P(Model60, LegacyHostModeWhileSilent, ::testing::ValuesIn(kSilentHostModes),
                         [](const auto& info) { return std::string(info.param.name); });

// A tracker that only loses one reply, or stalls for less than the silence limit, is not lost:
// the two-face check running across its next keep-alive request completes.
struct DisturbedTrackerCase {
  const char* name;
  // Run once the check has started, right after a keep-alive request: the next one comes about
  // DataSampler::kKeepAliveInterval later.
  std::function<void(tools::LegacyTrackerSim&)> disturb;
};

void PrintTo(const DisturbedTrackerCase& c, std::ostream* os) { *os << c.name; }

class LegacyTrackerDisturbed : public LegacyConnectTest,
                               public ::testing::WithParamInterface<DisturbedTrackerCase> {};

TEST_P(LegacyTrackerDisturbed, TwoFaceCheckCompletes) {
  StartTracker(60);
  // 2000 samples a face at 500 Hz: the check runs well past the next keep-alive and its wait.
  legacy_->SetStreamRate(500.0);
  StartFtp();
  ASSERT_EQ(Connect(), ErrorType::Success);
  RealTimeInfo info;
  ASSERT_TRUE(ValidSample(info));
  const std::size_t seen = legacy_->CountCommands(kSixD, kKeepAliveMethod);
  ASSERT_TRUE(legacy_->WaitForCommand(kSixD, kKeepAliveMethod, 30s, nullptr, seen));
  ASSERT_EQ(AssignWhenIdle([&] { return Device().PerformFrontsightBacksightCheck(); }),
            ErrorType::Success);
  GetParam().disturb(*legacy_);
  EXPECT_EQ(results_.ErrorOf(TaskMode::FrontsightBacksightVerification, 120s), ErrorType::Success);
  // The disturbance came while the check ran.
  EXPECT_GT(legacy_->CountCommands(kSixD, kKeepAliveMethod), seen + 1);
}

const DisturbedTrackerCase kDisturbedTrackers[] = {
    {"OneKeepAliveReplyLost",
     [](tools::LegacyTrackerSim& sim) { sim.SkipCommands(kSixD, kKeepAliveMethod, 1); }},
    {"StallAcrossKeepAlive",
     [](tools::LegacyTrackerSim& sim) {
       std::this_thread::sleep_for(DataSampler::kKeepAliveInterval - 1s);
       sim.SetSilent(true);
       std::this_thread::sleep_for(2500ms);
       sim.SetSilent(false);
     }},
};

INSTANTIATE_TEST_SUITE_P(Model60, LegacyTrackerDisturbed, ::testing::ValuesIn(kDisturbedTrackers),
                         [](const auto& info) { return std::string(info.param.name); });

// The legacy moves and operation modes have no reply. A tracker that carries out a move only in
// Position mode, as the firmware does, loses one request of a command a two-face task sends (the
// n-th of its class and method from the task's start): the task sees the effect missing, sends the
// same command again, and succeeds, leaving the tracker in Track mode.
struct TwoFaceTaskCase {
  const char* name;
  TaskMode mode;
};

struct LostCommandCase {
  const char* name;
  std::uint8_t packet_class;
  std::uint8_t method;
  int nth;  // 1: the task's first request of this class and method
};

void PrintTo(const TwoFaceTaskCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const LostCommandCase& c, std::ostream* os) { *os << c.name; }

// A connected tracker that carries out a move only in Position mode, its axes turning at the
// given rate (0: at once), tracking the target; `info` is a valid sample of it.
class FirmwareLikeTracker : public LegacyConnectTest {
 protected:
  void ConnectFirmwareLikeTracker(double servo_rate_deg_s, RealTimeInfo& info) {
    tools::LegacyTrackerSimOptions options = TrackerOptions(60);
    options.moves_need_position = true;
    options.servo_rate_deg_s = servo_rate_deg_s;
    legacy_ = std::make_unique<tools::LegacyTrackerSim>(options);
    ASSERT_TRUE(legacy_->Start());
    legacy_->SetSampleTemplate(tools::Marl2Sample(calibration_, {}, target_));
    StartFtp();
    ASSERT_EQ(Connect(), ErrorType::Success);
    ASSERT_TRUE(ValidSample(info));
  }
};

class LegacyLostCommand
    : public FirmwareLikeTracker,
      public ::testing::WithParamInterface<std::tuple<TwoFaceTaskCase, LostCommandCase>> {};

// Each two-face task sends, in order: Position, the move to back sight, Track; Position, the move
// back to front sight, Track.
constexpr int kTwoFaceModeCommands = 4;
constexpr int kTwoFaceMoves = 2;

TEST_P(LegacyLostCommand, TaskSendsItAgainAndSucceeds) {
  const auto& [task, c] = GetParam();
  RealTimeInfo info;
  ASSERT_NO_FATAL_FAILURE(ConnectFirmwareLikeTracker(0.0, info));
  const std::size_t before = legacy_->CountCommands(c.packet_class, c.method);
  legacy_->SkipCommands(c.packet_class, c.method, 1, tools::LegacyLoss::Request, c.nth - 1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunTask(task.mode,
                    [&] {
                      return task.mode == TaskMode::DrelMeasurement
                                 ? Device().DrelMeasure()
                                 : Device().PerformFrontsightBacksightCheck();
                    }),
            ErrorType::Success);
  RecordProperty("task_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count()));
  // The lost request was sent again (the tracker records it although it did not act on it).
  const std::size_t clean = c.packet_class == kMode ? kTwoFaceModeCommands : kTwoFaceMoves;
  EXPECT_GE(legacy_->CountCommands(c.packet_class, c.method) - before, clean + 1);
  EXPECT_EQ(legacy_->OperationMode(), TrackerOperationMode::Track);
  if (task.mode == TaskMode::FrontsightBacksightVerification) {
    float az = 1.0F, el = 1.0F;
    bool passed = false;
    ASSERT_EQ(Device().GetFrontsightBacksightResults(az, el, passed), ErrorType::Success);
    EXPECT_TRUE(passed) << az << " " << el;
  }
}

const TwoFaceTaskCase kTwoFaceTasks[] = {
    {"TwoFace", TaskMode::FrontsightBacksightVerification},
    {"Drel", TaskMode::DrelMeasurement},
};

const LostCommandCase kLostCommands[] = {
    {"PositionForBacksight", kMode, 2, 1},  {"MoveToBacksight", kSixD, 24, 1},
    {"TrackAtBacksight", kMode, 2, 2},      {"PositionForFrontsight", kMode, 2, 3},
    {"MoveToFrontsight", kSixD, 24, 2},     {"TrackAtFrontsight", kMode, 2, 4},
};

INSTANTIATE_TEST_SUITE_P(Model60, LegacyLostCommand,
                         ::testing::Combine(::testing::ValuesIn(kTwoFaceTasks),
                                            ::testing::ValuesIn(kLostCommands)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

// What a repeat must not touch: a move whose effect has begun but that takes longer than the
// repeat's wait, a move to where the tracker already stands (no motion to see), and a mode that
// already shows are each sent once.
struct SentOnceCase {
  const char* name;
  double servo_rate_deg_s;
  bool start_in_position;  // else the tracker tracks when the jog starts
  float az_offset;         // the jog's target from where the tracker stands
  // Samples a second while the jog runs: at 50 the stability wait's 50 samples outlast the
  // repeat's wait, so a move judged by motion alone would be sent again.
  double stream_rate_hz;
};

void PrintTo(const SentOnceCase& c, std::ostream* os) { *os << c.name; }

class LegacyCommandSentOnce : public FirmwareLikeTracker,
                              public ::testing::WithParamInterface<SentOnceCase> {};

TEST_P(LegacyCommandSentOnce, JogSendsEachCommandOnce) {
  const SentOnceCase& c = GetParam();
  RealTimeInfo info;
  ASSERT_NO_FATAL_FAILURE(ConnectFirmwareLikeTracker(c.servo_rate_deg_s, info));
  if (c.start_in_position) {
    ASSERT_EQ(Device().SwitchToPosition(), ErrorType::Success);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Device().GetRealTimeData(info) == ErrorType::Success &&
                 info.op_mode == TrackerOpMode::Position;
        },
        10s));
  }
  legacy_->SetStreamRate(c.stream_rate_hz);
  const std::size_t modes = legacy_->CountCommands(kMode, 2);
  const std::size_t moves = legacy_->CountCommands(kSixD, 24);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunTask(TaskMode::JogTo,
                    [&] { return Device().JogTo(info.az + c.az_offset, info.el, true); }),
            ErrorType::Success);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(legacy_->CountCommands(kMode, 2) - modes, 1u);
  EXPECT_EQ(legacy_->CountCommands(kSixD, 24) - moves, 1u);
  if (c.servo_rate_deg_s > 0.0) {
    // The move did outlast the repeat's wait.
    EXPECT_GT(took, 3 * LaserTrackerDevice::kLegacyCommandEffectWait);
  }
}

const SentOnceCase kSentOnce[] = {
    {"SlowMove", 4.0, false, 8.0F, 1000.0},
    {"MoveToWhereItStands", 0.0, false, 0.0F, 50.0},
    {"PositionAlreadyShowing", 0.0, true, 5.0F, 1000.0},
};

INSTANTIATE_TEST_SUITE_P(Model60, LegacyCommandSentOnce, ::testing::ValuesIn(kSentOnce),
                         [](const auto& info) { return std::string(info.param.name); });

// The virtual level on a tracker standing 20 arc-seconds off level (the level X reading, 1000
// counts an arc-second in this file, follows the azimuth about the tilt's direction): the matrix
// it installs turns the vertical by those 20 arc-seconds. A point measured in the levelled frame
// and pointed at again brings the tracker back to the encoder angles it was measured at.
TEST_F(LegacyConnectTest, VirtualLevelOfATiltedTrackerThenMeasureAndPointBack) {
  StartTracker(60);
  StartFtp();
  ASSERT_EQ(Connect(), ErrorType::Success);
  RealTimeInfo info;
  ASSERT_TRUE(ValidSample(info));
  constexpr double kTiltArcSeconds = 20.0;
  legacy_->SetTilt(kTiltArcSeconds * 1000.0, 40.0);
  // Gaps of 150 ms in the stream (a busy host, a few lost datagrams) do not end the level.
  std::atomic<bool> levelling{true};
  std::thread gaps([&] {
    while (levelling.load()) {
      std::this_thread::sleep_for(600ms);
      if (!levelling.load() || !legacy_->IsStreaming()) continue;
      legacy_->SetStreaming(false);
      std::this_thread::sleep_for(150ms);
      legacy_->SetStreaming(true);
    }
  });
  const ErrorType levelled = AssignWhenIdle([&] { return Device().PerformVirtualLevel(); });
  const ErrorType level_result =
      levelled == ErrorType::Success ? results_.ErrorOf(TaskMode::VirtualLevel, 110s) : levelled;
  levelling.store(false);
  gaps.join();
  ASSERT_EQ(levelled, ErrorType::Success);
  ASSERT_EQ(level_result, ErrorType::Success);
  float m[9] = {};
  ASSERT_EQ(Device().GetVirtualLevelMatrix(m), ErrorType::Success);
  // The image of the vertical leans by the tilt.
  const double lean = std::hypot(double{m[2]}, double{m[5]});
  EXPECT_NEAR(lean, kTiltArcSeconds / 3600.0 * M_PI / 180.0, 0.1 * kTiltArcSeconds / 206265.0);
  EXPECT_NEAR(double{m[8]}, 1.0, 1e-7);

  // Measure the still target, then point at what was measured.
  const RawData raw = tools::Marl2Sample(calibration_, {}, target_);
  legacy_->SetSampleTemplate(raw);
  Vector3<float> point{};
  float spread = -1.0F;
  ASSERT_TRUE(WaitUntil(
      [&] { return Device().GetSinglePointMeasurement(100, point, spread) == ErrorType::Success; },
      30s));
  // In the levelled frame the point is no longer the tracker-frame target.
  EXPECT_GT(std::hypot(point.x - target_.x, point.y - target_.y, point.z - target_.z), 0.05);
  const std::size_t moves = legacy_->CountCommands(LegacyPacket::kClassSixDTracker, 24);
  EXPECT_EQ(
      RunTask(TaskMode::PointToCartesian, [&] { return Device().PointToCartesian(point, true); }),
      ErrorType::Success);
  tools::LegacySimCommand move;
  ASSERT_TRUE(legacy_->WaitForCommand(LegacyPacket::kClassSixDTracker, 24, 10s, &move, moves));
  ASSERT_GE(move.fields.size(), 8u);
  float el = 0.0F;
  float az = 0.0F;
  FromWireOrder(move.fields.data(), el);
  FromWireOrder(move.fields.data() + 4, az);
  EXPECT_NEAR(az, raw.tracker.az_angle, 2e-4);
  EXPECT_NEAR(el, raw.tracker.el_angle, 2e-4);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// Model 40 (its camera add-on aside, so through the sampler the device's connect task drives):
// files over FTP, the Veyra compensation, then Home's interferometer reset and RT offset with the
// reflector in the 1.5-inch birdbath; the interferometer then counts the path to the target. A
// beam break loses the count; once the beam is back the ADM-IFM reset re-anchors it through the
// two tracker commands, and the distances are true again.
TEST_F(LegacyConnectTest, Model40HomesAndRecoversFromABeamBreak) {
  StartTracker(40);
  StartFtp();
  auto logger = tovik::testing::MakeTestLogger();
  std::shared_ptr<HardwareCommunication> hardware = tovik::testing::MakeLink(logger);
  auto link = std::make_shared<CommunicationLegacy>(logger);
  auto led = std::make_shared<TrackerLEDControl>(link);
  auto sampler = std::make_shared<DataSampler>(link, hardware, led, logger);
  tovik::testing::RealTimeCollector collector;
  ASSERT_EQ(sampler->DeviceConnectionAndInitialization("127.0.0.1", directory_.string()),
            ErrorType::Success);
  ASSERT_NE(sampler->GetVeyraCompensation(), nullptr);
  sampler->Subscribe(&collector);
  std::atomic<std::uint32_t> next_stamp{1000};
  auto sample_of = [&](const tools::SyntheticTarget& where) {
    RawData raw = tools::VeyraSample(calibration_, {}, where);
    raw.tracker.heartbeat = next_stamp += 100000;
    return raw;
  };
  // A valid sample stamped after the template of `from` went out.
  auto next_valid = [&](std::uint32_t from, RealTimeInfo& info) {
    return collector.WaitFor(
        [&](const RealTimeInfo& r) { return r.time_stamp > from && r.is_measurement_valid; }, &info,
        20s);
  };

  // Home's steps 6 and 7 at the birdbath.
  const Point at = BirdbathPoint();
  const double d = calibration_.birdbaths[0][2];
  tools::SyntheticTarget smr = target_;
  smr.x = at.x;
  smr.y = at.y;
  smr.z = at.z;
  RawData at_home = sample_of(smr);
  legacy_->SetSampleTemplate(at_home);
  RealTimeInfo info;
  // Not valid before the interferometer has been reset.
  ASSERT_TRUE(collector.WaitFor(
      [&](const RealTimeInfo& r) { return r.time_stamp > at_home.tracker.heartbeat; }, &info, 20s));
  EXPECT_FALSE(info.is_measurement_valid);
  ASSERT_EQ(sampler->IfmReset(SmrSize::OnePointFiveInch), ErrorType::Success);
  EXPECT_TRUE(legacy_->WaitForCommand(0x94, 8, 10s));
  EXPECT_NEAR(legacy_->LastInitTrackDistance(), d + sampler->GetPrmManager()->GetResetDistance(),
              1e-3);
  ASSERT_EQ(sampler->CalculateRTOffsetPro(SmrSize::OnePointFiveInch, 0.0F), ErrorType::Success);
  const RawData still = sample_of(smr);
  legacy_->SetSampleTemplate(still);
  ASSERT_TRUE(next_valid(still.tracker.heartbeat, info));
  EXPECT_NEAR(info.distance, d, 5e-3);

  // The interferometer counts the path to the target.
  const double target_distance =
      std::sqrt(target_.x * target_.x + target_.y * target_.y + target_.z * target_.z);
  const RawData moved = sample_of(target_);
  legacy_->SetSampleTemplate(moved);
  ASSERT_TRUE(next_valid(moved.tracker.heartbeat, info));
  EXPECT_NEAR(info.distance, target_distance, 5e-3);
  EXPECT_NEAR(info.x, target_.x, 5e-3);

  // The beam breaks and comes back 250 mm off; the ADM-IFM reset sets it right.
  const std::size_t resets = legacy_->CountCommands(0x94, 8);
  const std::size_t starts = legacy_->CountCommands(0x9A, 47);
  legacy_->SetBeamBroken(true, 250.0F);
  EXPECT_TRUE(
      WaitUntil([&] { return sampler->GetVeyraCompensation()->IsAdmIfmResetActive(); }, 10s));
  legacy_->SetBeamBroken(false);
  ASSERT_TRUE(legacy_->WaitForCommand(0x94, 8, 20s, nullptr, resets));
  EXPECT_TRUE(legacy_->WaitForCommand(0x9A, 47, 1s, nullptr, starts));
  const RawData after = sample_of(target_);
  legacy_->SetSampleTemplate(after);
  ASSERT_TRUE(next_valid(after.tracker.heartbeat, info));
  EXPECT_NEAR(info.distance, target_distance, 5e-3);
  EXPECT_NEAR(info.y, target_.y, 5e-3);

  sampler->Unsubscribe(&collector);
  EXPECT_EQ(sampler->Disconnect(), ErrorType::Success);
  link->Disconnect();
}

// The volumetric-check parameters round trip through the JSON form: degrees in, rad in the file
// (the squareness and slopes with the tracker's sign), and after a fresh connection reading that
// file the same record out.
TEST_F(LegacyConnectTest, DrelParametersComeBackInDegreesAfterReconnecting) {
  StartTracker(60);
  StartFtp();
  const std::string json_name = std::to_string(kSerial) + ".json";
  ASSERT_TRUE(fixtures::WriteFile(json_name,
                                  fixtures::MakeJsonPrm(tools::ToPrmValues(calibration_)).dump()));
  DrelParameters written;
  written.tv_distance = 0.015f;
  written.t_deviation = 0.0021f;  // degrees
  written.z_deviation = -0.0032f;
  written.squareness = 0.0043f;
  written.slope_c = 2.5e-5f;
  written.slope_d = -1.5e-5f;
  auto connect = [&](std::shared_ptr<DataSampler>& sampler,
                     std::shared_ptr<CommunicationLegacy>& link) {
    auto logger = tovik::testing::MakeTestLogger();
    link = std::make_shared<CommunicationLegacy>(logger);
    sampler = std::make_shared<DataSampler>(link, tovik::testing::MakeLink(logger),
                                            std::make_shared<TrackerLEDControl>(link), logger);
    return sampler->DeviceConnectionAndInitialization("127.0.0.1", directory_.string());
  };
  {
    std::shared_ptr<DataSampler> sampler;
    std::shared_ptr<CommunicationLegacy> link;
    ASSERT_EQ(connect(sampler, link), ErrorType::Success);
    ASSERT_EQ(sampler->SetDrelCalibrationParameters(written), ErrorType::Success);
    ASSERT_EQ(sampler->WriteDrelParameters(), ErrorType::Success);
    EXPECT_EQ(sampler->Disconnect(), ErrorType::Success);
    link->Disconnect();
  }
  PrmValues stored;
  ASSERT_EQ(PRMManager::ParsePrmJsonDocument(nlohmann::json::parse(ReadAll(json_name)), stored),
            ErrorType::Success);
  EXPECT_NEAR(stored.calibration_factors[3], -0.0043 * M_PI / 180.0, 1e-9);
  EXPECT_FLOAT_EQ(stored.slope_c, -2.5e-5f);

  std::shared_ptr<DataSampler> sampler;
  std::shared_ptr<CommunicationLegacy> link;
  ASSERT_EQ(connect(sampler, link), ErrorType::Success);
  DrelParameters read;
  ASSERT_EQ(sampler->GetDrelCalibrationParameters(read), ErrorType::Success);
  EXPECT_NEAR(read.t_deviation, written.t_deviation, 1e-7);
  EXPECT_NEAR(read.z_deviation, written.z_deviation, 1e-7);
  EXPECT_NEAR(read.squareness, written.squareness, 1e-7);
  EXPECT_FLOAT_EQ(read.slope_c, written.slope_c);
  EXPECT_FLOAT_EQ(read.slope_d, written.slope_d);
  EXPECT_FLOAT_EQ(read.tv_distance, written.tv_distance);
  EXPECT_EQ(sampler->Disconnect(), ErrorType::Success);
  link->Disconnect();
  std::filesystem::remove(json_name);
}

// A Disconnect while the connect task is held at one of its steps (a tracker that stops
// answering, an index search that does not end, a stalled transfer) ends the connect with
// TaskAborted within a bound, the device not connected and nothing downloaded left behind.
struct ConnectStop {
  const char* name;
  int silent_class;  // the tracker falls silent on this command (-1: it keeps answering)
  int silent_method;
  const char* stalled_file;  // an FTP transfer that hangs (nullptr: none)
  bool endless_index_search;
  // True once the connect has reached the step.
  std::function<bool(tools::LegacyTrackerSim&, FtpTestServer&)> reached;
  std::chrono::seconds bound{15};  // how soon the connect ends after the Disconnect
};

void PrintTo(const ConnectStop& c, std::ostream* os) { *os << c.name; }

class DisconnectDuringConnect : public LegacyConnectTest,
                                public ::testing::WithParamInterface<ConnectStop> {};

TEST_P(DisconnectDuringConnect, EndsAbortedAndLeavesNothingBehind) {
  const ConnectStop& c = GetParam();
  if (c.endless_index_search) index_search_time_ = std::chrono::hours(1);
  StartTracker(60);
  nlohmann::json script = nlohmann::json::object();
  if (c.stalled_file != nullptr) script["stall"] = {c.stalled_file};
  StartFtp(script);
  if (c.silent_class >= 0) {
    legacy_->SetSilentOnCommand(static_cast<std::uint8_t>(c.silent_class),
                                static_cast<std::uint8_t>(c.silent_method));
  }
  ASSERT_EQ(AssignWhenIdle(
                [&] { return Device().Connect(&TaskResultLog::Callback, &results_, "127.0.0.1"); }),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return c.reached(*legacy_, *ftp_); }, 30s));
  // The host cannot abort a connect (the device is not connected yet); Disconnect does.
  EXPECT_EQ(Device().AbortProcedure(), ErrorType::DeviceNotConnected);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect, 30s), ErrorType::TaskAborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, c.bound);
  EXPECT_FALSE(Device().IsDeviceConnected());
  const std::string serial = std::to_string(kSerial);
  EXPECT_FALSE(std::filesystem::exists(InWorkingDirectory(serial + ".prm")));
  EXPECT_FALSE(std::filesystem::exists(InWorkingDirectory(serial + "_2.prm")));
  EXPECT_FALSE(std::filesystem::exists(InWorkingDirectory("ORB_File")));
}

bool SawCommand(tools::LegacyTrackerSim& sim, std::uint8_t packet_class, std::uint8_t method) {
  return sim.CountCommands(packet_class, method) > 0;
}

bool SawTransfer(FtpTestServer& ftp, const std::string& file) {
  return CountLines(ftp.CommandLog(), "RETR " + file) > 0;
}

const ConnectStop kConnectStops[] = {
    {"DeviceModel", 0x9A, 135, nullptr, false,
     [](tools::LegacyTrackerSim& sim, FtpTestServer&) { return SawCommand(sim, 0x9A, 135); }},
    {"SerialNumber", 0x99, 5, nullptr, false,
     [](tools::LegacyTrackerSim& sim, FtpTestServer&) { return SawCommand(sim, 0x99, 5); }},
    {"FirmwareVersion", 0x99, 3, nullptr, false,
     [](tools::LegacyTrackerSim& sim, FtpTestServer&) { return SawCommand(sim, 0x99, 3); }},
    {"FirstParameterFile", -1, 0, "5150.prm", false,
     [](tools::LegacyTrackerSim&, FtpTestServer& ftp) { return SawTransfer(ftp, "5150.prm"); }},
    // Well under the transfer time-out.
    {"SecondParameterFile", -1, 0, "5150_2.prm", false,
     [](tools::LegacyTrackerSim&, FtpTestServer& ftp) { return SawTransfer(ftp, "5150_2.prm"); },
     8s},
    {"IndexSearch", -1, 0, nullptr, true,
     [](tools::LegacyTrackerSim& sim, FtpTestServer&) {
       return sim.OperationMode() == TrackerOperationMode::IndexSearch;
     }},
    {"ReferenceMap", 0xA1, 1, nullptr, false,
     [](tools::LegacyTrackerSim& sim, FtpTestServer&) { return SawCommand(sim, 0xA1, 1); }},
    {"OrbFile", -1, 0, "ORB_file", false,
     [](tools::LegacyTrackerSim&, FtpTestServer& ftp) { return SawTransfer(ftp, "ORB_file"); }},
};

INSTANTIATE_TEST_SUITE_P(Steps, DisconnectDuringConnect, ::testing::ValuesIn(kConnectStops),
                         [](const auto& info) { return std::string(info.param.name); });

// The queries of a legacy connect to model 60 (its accessory is none, so no accessory serial).
struct ConnectQuery {
  const char* name;
  std::uint8_t packet_class;
  std::uint8_t method;
};

const ConnectQuery kConnectQueries[] = {
    {"DeviceModel", 0x9A, 135},   {"SerialNumber", 0x99, 5}, {"FirmwareMajor", 0x99, 3},
    {"FirmwareMinor", 0x99, 4},   {"Accessory", 0x9A, 115},  {"ReferenceMap", 0xA1, 1},
};

void PrintTo(const ConnectQuery& q, std::ostream* os) { *os << q.name; }

std::int64_t Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// One lost request or one lost reply of any query of the connect is asked again: the connect
// succeeds.
class ConnectQueryLost
    : public LegacyConnectTest,
      public ::testing::WithParamInterface<std::tuple<ConnectQuery, tools::LegacyLoss>> {};

TEST_P(ConnectQueryLost, ConnectSucceeds) {
  const auto& [query, loss] = GetParam();
  StartTracker(60);
  StartFtp();
  legacy_->SkipCommands(query.packet_class, query.method, 1, loss);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Connect(), ErrorType::Success);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(Device().IsDeviceConnected());
  EXPECT_GE(legacy_->CountCommands(query.packet_class, query.method), 2u) << "not asked again";
  RecordProperty("connect_ms", static_cast<int>(Milliseconds(took)));
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

INSTANTIATE_TEST_SUITE_P(
    Model60, ConnectQueryLost,
    ::testing::Combine(::testing::ValuesIn(kConnectQueries),
                       ::testing::Values(tools::LegacyLoss::Request, tools::LegacyLoss::Reply)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == tools::LegacyLoss::Request ? "Request" : "Reply");
    });

// Each query of the connect with its first answer slow (1.2 s, after the query has asked again)
// or followed by a copy at that time: the connect reads the tracker's own values, and a second
// connect right after it, while the extra answer may still be on its way, reads them as well.
class ConnectQuerySlowAnswer
    : public LegacyConnectTest,
      public ::testing::WithParamInterface<std::tuple<ConnectQuery, tools::LegacyReplyFault>> {};

TEST_P(ConnectQuerySlowAnswer, ConnectReadsTheTrackersValues) {
  const auto& [query, fault] = GetParam();
  StartTracker(60);
  StartFtp();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(::testing::Message() << "connect " << round);
    if (round == 0) legacy_->DisturbReplies(query.packet_class, query.method, fault, 1200ms);
    ASSERT_EQ(Connect(), ErrorType::Success);
    const DeviceInformation information = Device().GetDeviceInformation();
    EXPECT_EQ(std::string(information.serial_number), std::to_string(kSerial));
    EXPECT_EQ(std::string(information.firmware_version), "7.12");
    EXPECT_EQ(information.accessory, 0);
    EXPECT_EQ(static_cast<int>(information.device_model), 2);  // that of models 60 and 70
    EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  }
}

INSTANTIATE_TEST_SUITE_P(Model60, ConnectQuerySlowAnswer,
                         ::testing::Combine(::testing::ValuesIn(kConnectQueries),
                                            ::testing::Values(tools::LegacyReplyFault::Late,
                                                              tools::LegacyReplyFault::Duplicate)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == tools::LegacyReplyFault::Late
                                       ? "Late"
                                       : "Duplicate");
                         });

// A tracker that falls silent for good at a query of the connect: the connect fails with
// CommunicationFailed by the silence rule, not before it and within the header's bound.
class ConnectTrackerSilent : public LegacyConnectTest,
                             public ::testing::WithParamInterface<ConnectQuery> {};

TEST_P(ConnectTrackerSilent, ConnectFailsWithCommunicationFailedByTheSilenceRule) {
  const ConnectQuery& query = GetParam();
  StartTracker(60);
  StartFtp();
  legacy_->SetSilentOnCommand(query.packet_class, query.method);
  ASSERT_EQ(AssignWhenIdle(
                [&] { return Device().Connect(&TaskResultLog::Callback, &results_, "127.0.0.1"); }),
            ErrorType::Success);
  ASSERT_TRUE(legacy_->WaitForCommand(query.packet_class, query.method, 60s));
  const auto silent = std::chrono::steady_clock::now();
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect, 60s), ErrorType::CommunicationFailed);
  const auto took = std::chrono::steady_clock::now() - silent;
  EXPECT_FALSE(Device().IsDeviceConnected());
  // Lost only after the silence limit and an unanswered query's wait; the retry's step and a
  // busy machine's delays on top.
  EXPECT_GE(Milliseconds(took),
            Milliseconds(LaserTrackerDevice::kTrackerSilenceLimit +
                         LaserTrackerDevice::kTrackerQueryWait - 200ms));
  EXPECT_LT(Milliseconds(took), Milliseconds(LaserTrackerDevice::kConnectQueryLimit + 1500ms));
  RecordProperty("silent_to_failure_ms", static_cast<int>(Milliseconds(took)));
}

INSTANTIATE_TEST_SUITE_P(Model60, ConnectTrackerSilent, ::testing::ValuesIn(kConnectQueries),
                         [](const auto& info) { return std::string(info.param.name); });

// A Disconnect at any moment of a connect that discovers the tracker (by broadcast; the tracker
// hears it and does not answer) ends the discovery's wait at once: Disconnect returns within
// 200 ms and the connect ends TaskAborted.
struct DiscoveryDisconnect {
  const char* name;
  std::chrono::milliseconds moment;  // after the tracker heard the discovery request
  bool abort_first;                  // AbortProcedure just before the Disconnect
};

void PrintTo(const DiscoveryDisconnect& c, std::ostream* os) { *os << c.name; }

class DisconnectDuringDiscovery : public LegacyConnectTest,
                                  public ::testing::WithParamInterface<DiscoveryDisconnect> {};

TEST_P(DisconnectDuringDiscovery, EndsTheConnectAtOnce) {
  const DiscoveryDisconnect& c = GetParam();
  tools::LegacyTrackerSimOptions options = TrackerOptions(60);
  options.address = "0.0.0.0";
  legacy_ = std::make_unique<tools::LegacyTrackerSim>(options);
  ASSERT_TRUE(legacy_->Start());
  legacy_->SetSilent(true);
  ASSERT_EQ(AssignWhenIdle(
                [&] { return Device().Connect(&TaskResultLog::Callback, &results_, nullptr); }),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return legacy_->DiscoveryRequests() > 0; }, 10s));
  std::this_thread::sleep_for(c.moment);
  if (c.abort_first) {
    EXPECT_EQ(Device().AbortProcedure(), ErrorType::DeviceNotConnected);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(Milliseconds(took), 200);
  RecordProperty("disconnect_ms", static_cast<int>(Milliseconds(took)));
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect, 10s), ErrorType::TaskAborted);
  EXPECT_FALSE(Device().IsDeviceConnected());
}

const DiscoveryDisconnect kDiscoveryDisconnects[] = {
    {"AtTheRequest", 0ms, false},
    {"After100ms", 100ms, false},
    {"After300ms", 300ms, false},
    {"After1000ms", 1000ms, false},
    {"After1700ms", 1700ms, false},
    {"AbortProcedureThenDisconnectAfter300ms", 300ms, true},
};

INSTANTIATE_TEST_SUITE_P(LegacyLink, DisconnectDuringDiscovery,
                         ::testing::ValuesIn(kDiscoveryDisconnects),
                         [](const auto& info) { return std::string(info.param.name); });

// The index search at connect ends badly: the tracker falls back to idle, or the search never
// ends within the limit (shortened here). The connect ends with that code and closes the link.
struct IndexSearchEnd {
  const char* name;
  bool falls_back_to_idle;
  bool endless;
  ErrorType result;
};

void PrintTo(const IndexSearchEnd& c, std::ostream* os) { *os << c.name; }

class ConnectIndexSearch : public LegacyConnectTest,
                           public ::testing::WithParamInterface<IndexSearchEnd> {
 protected:
  void TearDown() override {
    lt::TaskManager::SetIndexSearchLimit(lt::TaskManager::kIndexSearchLimit);
    LegacyConnectTest::TearDown();
  }
};

TEST_P(ConnectIndexSearch, EndsTheConnectWithItsCodeAndClosesTheLink) {
  const IndexSearchEnd& c = GetParam();
  if (c.endless) index_search_time_ = std::chrono::hours(1);
  lt::TaskManager::SetIndexSearchLimit(1500ms);
  StartTracker(60);
  StartFtp();
  legacy_->SetIndexSearchFails(c.falls_back_to_idle);
  EXPECT_EQ(Connect(), c.result);
  EXPECT_FALSE(Device().IsDeviceConnected());
  // The failed connect sent the tracker its disconnect packet.
  EXPECT_TRUE(WaitUntil([&] { return legacy_->CountCommands(0x9A, 8) >= 1u; }));
  EXPECT_EQ(Device().Home(lt::SmrSize::OnePointFiveInch, 0.0f), ErrorType::DeviceNotConnected);
}

const IndexSearchEnd kIndexSearchEnds[] = {
    {"TrackerFallsBackToIdle", true, false, ErrorType::IndexSearchFailed},
    {"SearchOutlastsTheLimit", false, true, ErrorType::DataNotUpdating},
};

INSTANTIATE_TEST_SUITE_P(LegacyLink, ConnectIndexSearch, ::testing::ValuesIn(kIndexSearchEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// The connect's commands without a reply: the stream start, the index search's operation mode and
// the power-on (whose effect shows only at the search's end: a search without motor power falls
// back to Idle). A connect whose index search would outlast a shortened limit fails quickly when
// one of them is not sent again.
struct ConnectCommand {
  const char* name;
  std::uint8_t packet_class;
  std::uint8_t method;
};

void PrintTo(const ConnectCommand& c, std::ostream* os) { *os << c.name; }

constexpr std::uint8_t kStreamStartMethod = 0x37;
constexpr std::uint8_t kPowerOnMethod = 48;

const ConnectCommand kConnectCommands[] = {
    {"StreamStart", kSixD, kStreamStartMethod},
    {"IndexSearchMode", kMode, 2},
    {"PowerOn", kSixD, kPowerOnMethod},
};

class ConnectCommandTest : public LegacyConnectTest {
 protected:
  void SetUp() override {
    LegacyConnectTest::SetUp();
    lt::TaskManager::SetIndexSearchLimit(15s);
  }
  void TearDown() override {
    lt::TaskManager::SetIndexSearchLimit(lt::TaskManager::kIndexSearchLimit);
    LegacyConnectTest::TearDown();
  }

  // A tracker that carries out a move only in Position mode, as the firmware does.
  void StartFirmwareLikeTracker() {
    tools::LegacyTrackerSimOptions options = TrackerOptions(60);
    options.moves_need_position = true;
    legacy_ = std::make_unique<tools::LegacyTrackerSim>(options);
    ASSERT_TRUE(legacy_->Start());
    legacy_->SetSampleTemplate(tools::Marl2Sample(calibration_, {}, target_));
    StartFtp();
  }
};

// One of them lost on the way: it is sent again, the connect succeeds and the tracker is ready for
// a two-face check.
class ConnectCommandLost : public ConnectCommandTest,
                           public ::testing::WithParamInterface<ConnectCommand> {};

TEST_P(ConnectCommandLost, ConnectAndATwoFaceCheckSucceed) {
  const ConnectCommand& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartFirmwareLikeTracker());
  legacy_->SkipCommands(c.packet_class, c.method, 1);
  const auto start = std::chrono::steady_clock::now();
  const ErrorType connected = Connect();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(connected, ErrorType::Success) << Milliseconds(took) << " ms";
  RecordProperty("connect_ms", static_cast<int>(Milliseconds(took)));
  EXPECT_GE(legacy_->CountCommands(c.packet_class, c.method), 2u) << "not sent again";
  RealTimeInfo info;
  ASSERT_TRUE(ValidSample(info));
  EXPECT_EQ(RunTask(TaskMode::FrontsightBacksightVerification,
                    [&] { return Device().PerformFrontsightBacksightCheck(); }),
            ErrorType::Success);
  float az = 1.0F, el = 1.0F;
  bool passed = false;
  ASSERT_EQ(Device().GetFrontsightBacksightResults(az, el, passed), ErrorType::Success);
  EXPECT_TRUE(passed) << az << " " << el;
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

INSTANTIATE_TEST_SUITE_P(Model60, ConnectCommandLost, ::testing::ValuesIn(kConnectCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// The connect's power-off has no reply either, and needs no repeat: the power-on follows at once,
// so a lost one leaves the motors as a received one would. The connect succeeds with one sent.
TEST_F(ConnectCommandTest, LostPowerOffNeedsNoRepeat) {
  constexpr std::uint8_t kPowerOffMethod = 49;
  ASSERT_NO_FATAL_FAILURE(StartFirmwareLikeTracker());
  legacy_->SkipCommands(kSixD, kPowerOffMethod, 1);
  ASSERT_EQ(Connect(), ErrorType::Success);
  EXPECT_EQ(legacy_->CountCommands(kSixD, kPowerOffMethod), 1u);
  EXPECT_TRUE(legacy_->PowerOn());
  EXPECT_EQ(legacy_->OperationMode(), TrackerOperationMode::Position);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// What a repeat must not touch: on a clean connect each command is sent once, also when the
// stream is so slow that each effect shows only a few hundred milliseconds after its command
// (within kLegacyCommandEffectWait).
class ConnectCommandSentOnce : public ConnectCommandTest,
                               public ::testing::WithParamInterface<double> {};

TEST_P(ConnectCommandSentOnce, EachCommandOnce) {
  ASSERT_NO_FATAL_FAILURE(StartFirmwareLikeTracker());
  legacy_->SetStreamRate(GetParam());
  ASSERT_EQ(Connect(), ErrorType::Success);
  for (const ConnectCommand& c : kConnectCommands) {
    EXPECT_EQ(legacy_->CountCommands(c.packet_class, c.method), 1u) << c.name;
  }
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

INSTANTIATE_TEST_SUITE_P(Model60, ConnectCommandSentOnce, ::testing::Values(1000.0, 5.0),
                         [](const auto& info) {
                           return info.param >= 1000.0 ? std::string("FullRate")
                                                       : std::string("FiveSamplesASecond");
                         });

// A tracker that falls silent for good at the index search's command or while the search runs
// (it never ends here): the connect ends with CommunicationFailed by the silence rule, as at its
// queries, not with DataNotUpdating at the index-search limit.
class ConnectSilentAtIndexSearch : public ConnectCommandTest,
                                   public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectSilentAtIndexSearch, EndsWithCommunicationFailedByTheSilenceRule) {
  const bool at_command = GetParam();
  index_search_time_ = std::chrono::hours(1);
  lt::TaskManager::SetIndexSearchLimit(20s);
  StartTracker(60);
  StartFtp();
  if (at_command) legacy_->SetSilentOnCommand(kMode, 2);
  ASSERT_EQ(AssignWhenIdle(
                [&] { return Device().Connect(&TaskResultLog::Callback, &results_, "127.0.0.1"); }),
            ErrorType::Success);
  ASSERT_TRUE(legacy_->WaitForCommand(kMode, 2, 60s));
  if (!at_command) {
    // The search runs and streams for a while before the tracker falls silent.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(legacy_->OperationMode(), TrackerOperationMode::IndexSearch);
    legacy_->SetSilent(true);
  }
  const auto silent = std::chrono::steady_clock::now();
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect, 60s), ErrorType::CommunicationFailed);
  const auto took = std::chrono::steady_clock::now() - silent;
  EXPECT_FALSE(Device().IsDeviceConnected());
  EXPECT_GE(Milliseconds(took),
            Milliseconds(LaserTrackerDevice::kTrackerSilenceLimit +
                         LaserTrackerDevice::kTrackerQueryWait - 200ms));
  EXPECT_LT(Milliseconds(took), 7500);
  RecordProperty("silent_to_failure_ms", static_cast<int>(Milliseconds(took)));
}

INSTANTIATE_TEST_SUITE_P(Model60, ConnectSilentAtIndexSearch, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? std::string("FromItsCommand")
                                             : std::string("WhileItRuns");
                         });

// The host's operation-mode calls have no reply either: one lost on the way is sent again, and the
// call returns with the mode showing; a mode that shows at once is sent once.
struct HostModeCall {
  const char* name;
  bool from_position;  // else from Track
  ErrorType (LaserTrackerDevice::*call)();
  TrackerOpMode shows;
  bool lost;
};

void PrintTo(const HostModeCall& c, std::ostream* os) { *os << c.name; }

class HostModeCallTest : public FirmwareLikeTracker,
                         public ::testing::WithParamInterface<HostModeCall> {};

TEST_P(HostModeCallTest, ReturnsWithTheModeShowing) {
  const HostModeCall& c = GetParam();
  RealTimeInfo info;
  ASSERT_NO_FATAL_FAILURE(ConnectFirmwareLikeTracker(0.0, info));
  if (c.from_position) {
    ASSERT_EQ(Device().SwitchToPosition(), ErrorType::Success);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Device().GetRealTimeData(info) == ErrorType::Success &&
                 info.op_mode == TrackerOpMode::Position;
        },
        10s));
  }
  const std::size_t before = legacy_->CountCommands(kMode, 2);
  if (c.lost) legacy_->SkipCommands(kMode, 2, 1);
  EXPECT_EQ((Device().*c.call)(), ErrorType::Success);
  ASSERT_EQ(Device().GetRealTimeData(info), ErrorType::Success);
  EXPECT_EQ(info.op_mode, c.shows) << static_cast<int>(info.op_mode);
  // Nothing is sent after the call has returned; the last send may still be on its way.
  const std::size_t sends = c.lost ? 2u : 1u;
  EXPECT_TRUE(WaitUntil([&] { return legacy_->CountCommands(kMode, 2) - before >= sends; }, 2s));
  EXPECT_EQ(legacy_->CountCommands(kMode, 2) - before, sends);
}

const HostModeCall kHostModeCalls[] = {
    {"LostSwitchToTrack", true, &LaserTrackerDevice::SwitchToTrack, TrackerOpMode::Tracking, true},
    {"LostSwitchToPosition", false, &LaserTrackerDevice::SwitchToPosition,
     TrackerOpMode::Position, true},
    {"LostSwitchToIdle", false, &LaserTrackerDevice::SwitchToIdle, TrackerOpMode::Idle, true},
    {"SwitchToTrackWhileTracking", false, &LaserTrackerDevice::SwitchToTrack,
     TrackerOpMode::Tracking, false},
    {"SwitchToPosition", false, &LaserTrackerDevice::SwitchToPosition, TrackerOpMode::Position,
     false},
};

INSTANTIATE_TEST_SUITE_P(Model60, HostModeCallTest, ::testing::ValuesIn(kHostModeCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// The host's mode calls on a link that loses a tenth of its datagrams both ways: each call returns
// Success with its mode showing, and no call sends more than kLegacyCommandTries times.
TEST_F(FirmwareLikeTracker, HostModeCallsUnderTenPercentLoss) {
  RealTimeInfo info;
  ASSERT_NO_FATAL_FAILURE(ConnectFirmwareLikeTracker(0.0, info));
  legacy_->SetRandomLoss(0.1, 20261216);
  struct Step {
    const char* name;
    ErrorType (LaserTrackerDevice::*call)();
    TrackerOpMode shows;
  };
  const Step steps[] = {
      {"Position", &LaserTrackerDevice::SwitchToPosition, TrackerOpMode::Position},
      {"Track", &LaserTrackerDevice::SwitchToTrack, TrackerOpMode::Tracking},
      {"Idle", &LaserTrackerDevice::SwitchToIdle, TrackerOpMode::Idle},
  };
  for (int round = 0; round < 10; ++round) {
    for (const Step& step : steps) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " " << step.name);
      const std::size_t before = legacy_->CountCommands(kMode, 2);
      EXPECT_EQ((Device().*step.call)(), ErrorType::Success);
      ASSERT_EQ(Device().GetRealTimeData(info), ErrorType::Success);
      EXPECT_EQ(info.op_mode, step.shows) << static_cast<int>(info.op_mode);
      EXPECT_LE(legacy_->CountCommands(kMode, 2) - before,
                static_cast<std::size_t>(LaserTrackerDevice::kLegacyCommandTries));
    }
  }
  legacy_->SetRandomLoss(0.0, 0);
  RecordProperty("datagrams_lost", static_cast<int>(legacy_->DatagramsLost()));
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// Home assigned the moment the connect reports success, run to its end: it ends as a Home a
// while later would. At 1 kHz it succeeds; a 100 Hz stream cannot give the RT offset's 500
// samples within its second, so there it ends with TaskOperationTimeout, never with a warm-up or
// a link failure, and never hangs.
struct HomeRightAfterConnectCase {
  const char* name;
  double stream_rate_hz;
  ErrorType expected;
};

void PrintTo(const HomeRightAfterConnectCase& c, std::ostream* os) { *os << c.name; }

class HomeRightAfterConnect : public LegacyConnectTest,
                              public ::testing::WithParamInterface<HomeRightAfterConnectCase> {};

TEST_P(HomeRightAfterConnect, EndsAsAtAnyTime) {
  tools::LegacyTrackerSimOptions options = TrackerOptions(60);
  options.stream_rate_hz = GetParam().stream_rate_hz;
  legacy_ = std::make_unique<tools::LegacyTrackerSim>(options);
  ASSERT_TRUE(legacy_->Start());
  PutSmrInBirdbath();
  StartFtp();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    ASSERT_EQ(Connect(), ErrorType::Success);
    EXPECT_EQ(
        RunTask(TaskMode::Home, [&] { return Device().Home(SmrSize::OnePointFiveInch, 0.0f); }),
        GetParam().expected);
    EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  }
}

const HomeRightAfterConnectCase kHomeRightAfterConnect[] = {
    {"Stream1kHz", 1000.0, ErrorType::Success},
    {"Stream100Hz", 100.0, ErrorType::TaskOperationTimeout},
};

INSTANTIATE_TEST_SUITE_P(Model60, HomeRightAfterConnect,
                         ::testing::ValuesIn(kHomeRightAfterConnect),
                         [](const auto& info) { return std::string(info.param.name); });

// A task assigned the moment the connect reports success reads the state the connect left. The
// trend rebuilt from the ORB file at the connect's end is what makes the tracker warmed up, while
// the sample being compensated during the rebuild still shows it cold: Home, whose first step is
// the warm-up test, must never see that sample. The slower the stream, the longer it would stay
// the latest. Home is let run until it switches to Position (its warm-up test passed), then the
// disconnect ends it, and the next round connects again.
struct HomeAtOnceCase {
  const char* name;
  double stream_rate_hz;
};

void PrintTo(const HomeAtOnceCase& c, std::ostream* os) { *os << c.name; }

class HomeAtOnceAfterConnect : public LegacyConnectTest,
                               public ::testing::WithParamInterface<HomeAtOnceCase> {};

TEST_P(HomeAtOnceAfterConnect, FindsTheTrackerWarmedUp) {
  constexpr int kRounds = 20;
  tools::LegacyTrackerSimOptions options = TrackerOptions(60);
  options.stream_rate_hz = GetParam().stream_rate_hz;
  legacy_ = std::make_unique<tools::LegacyTrackerSim>(options);
  ASSERT_TRUE(legacy_->Start());
  PutSmrInBirdbath();
  StartFtp();
  int not_warmed_up = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(Connect(), ErrorType::Success) << "round " << round;
    const std::size_t modes = legacy_->CountCommands(kMode, 2);
    ASSERT_EQ(AssignWhenIdle([&] { return Device().Home(SmrSize::OnePointFiveInch, 0.0f); }),
              ErrorType::Success);
    lt::TaskResult home;
    bool ended = false;
    EXPECT_TRUE(WaitUntil(
        [&] {
          ended = results_.WaitFor(TaskMode::Home, home, 0ms);
          return ended || legacy_->CountCommands(kMode, 2) > modes;
        },
        20s));
    EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
    if (!ended) {
      ASSERT_TRUE(results_.WaitFor(TaskMode::Home, home, 20s)) << "round " << round;
    }
    if (home.error_type == ErrorType::TrackerNotWarmedUp) ++not_warmed_up;
    EXPECT_NE(home.error_type, ErrorType::TrackerNotWarmedUp) << "round " << round;
  }
  RecordProperty("not_warmed_up", not_warmed_up);
  EXPECT_EQ(not_warmed_up, 0) << "of " << kRounds;
}

const HomeAtOnceCase kHomeAtOnceRates[] = {
    {"Stream1kHz", 1000.0},
    {"Stream100Hz", 100.0},
};

INSTANTIATE_TEST_SUITE_P(Model60, HomeAtOnceAfterConnect, ::testing::ValuesIn(kHomeAtOnceRates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyConnectTest, DownloadKoraPrmFileNeedsAnExistingDirectory) {
  ftp_ = std::make_unique<FtpTestServer>(kPassword);
  ASSERT_TRUE(ftp_->Ready());
  ftp_->AddFile("Tg77.prm", "{}");
  ftp_->AddFile("other.prm", "{}");
  EXPECT_EQ(LaserTrackerDevice::DownloadKoraPrmFile("127.0.0.1", directory_.string()),
            ErrorType::Success);
  EXPECT_TRUE(std::filesystem::exists(directory_ / "Tg77.prm"));
  EXPECT_FALSE(std::filesystem::exists(directory_ / "other.prm"));
  EXPECT_EQ(LaserTrackerDevice::DownloadKoraPrmFile("127.0.0.1", (directory_ / "none").string()),
            ErrorType::FTPManagerErrorPerformingFTPCommands);
}

// --- the ORB file reader ---

std::string OrbRows(const std::vector<int>& block_lengths, double distance = 500.0) {
  std::string text;
  int id = 1;
  int row = 0;
  for (int length : block_lengths) {
    for (int i = 0; i < length; ++i, ++row) {
      text += std::to_string(id) + " " + std::to_string(1000 + row) + " " +
              std::to_string(distance + row * 0.001) + " 20000 25 1\n";
    }
    ++id;
  }
  return text;
}

TEST(OrbFileReaderTest, GroupsOfEightRowsMakeTheTrendEntries) {
  const std::string text = OrbRows(std::vector<int>(13, 400));
  OrbTrend trend;
  ASSERT_TRUE(OrbFileReader::Parse(text, 13, 5200, trend));
  ASSERT_EQ(trend.times.size(), 650u);
  EXPECT_EQ(trend.block_count, 13);
  for (std::uint32_t word : trend.valid_bits) EXPECT_EQ(word, word);  // all 650 present below
  for (int j = 0; j < 650; ++j) {
    EXPECT_TRUE((trend.valid_bits[j / 32] >> (j % 32)) & 1U) << j;
  }
  // Group 57 is rows 456 to 463: the means of their columns.
  EXPECT_DOUBLE_EQ(trend.times[57], 1000 + 459.5);
  EXPECT_NEAR(trend.distances[57], 500.0 + 459.5 * 0.001, 1e-9);
  EXPECT_DOUBLE_EQ(trend.intensities[57], 20000.0);
  EXPECT_DOUBLE_EQ(trend.temperatures[57], 25.0);
}

struct RefusedOrb {
  const char* name;
  std::string text;
  std::uint32_t blocks;
  std::uint32_t rows;
};

void PrintTo(const RefusedOrb& c, std::ostream* os) { *os << c.name; }

class OrbFileRefusalTest : public ::testing::TestWithParam<RefusedOrb> {};

TEST_P(OrbFileRefusalTest, IsRefusedWithTheTrendUntouched) {
  OrbTrend trend;
  trend.block_count = -7;
  std::string why;
  EXPECT_FALSE(
      OrbFileReader::Parse(GetParam().text, GetParam().blocks, GetParam().rows, trend, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(trend.block_count, -7);
  EXPECT_TRUE(trend.times.empty());
}

std::string WithValue(std::string text, const std::string& value) {
  const std::size_t line = text.find('\n', 100);
  const std::size_t space = text.find(' ', line + 1);
  text.replace(space + 1, text.find(' ', space + 1) - space - 1, value);
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrbFileRefusalTest,
    ::testing::Values(RefusedOrb{"FourteenBlocks", OrbRows(std::vector<int>(14, 400)), 14, 5600},
                      RefusedOrb{"NoBlocks", "", 0, 0},
                      RefusedOrb{"RowCountNotPerBlock", OrbRows({400, 400}), 2, 799},
                      RefusedOrb{"ShortBlockShiftsTheRest", OrbRows({399, 401}), 2, 800},
                      RefusedOrb{"MoreBlockChangesThanBlocks", OrbRows({400, 200, 200}), 2, 800},
                      RefusedOrb{"TruncatedFile", OrbRows({400, 300}), 2, 800},
                      RefusedOrb{"NotANumber", WithValue(OrbRows({400}), "abc"), 1, 400},
                      RefusedOrb{"NotFinite", WithValue(OrbRows({400}), "nan"), 1, 400},
                      RefusedOrb{"Infinite", WithValue(OrbRows({400}), "1e400"), 1, 400}),
    [](const ::testing::TestParamInfo<RefusedOrb>& info) { return info.param.name; });

// The trend property: a live session collects 13 optical-reference blocks through the ADM's own
// collect path while a recorder writes the reference readings the tracker streamed into an ORB
// file (block id, heartbeat ms, raw distance, intensity counts, temperature, flag; the last 400
// readings of each block). A fresh compensation rebuilt from that file through the reader gives
// the live session's trend line and the same distances. The readings drift and carry noise, alike
// within each run of 8 (as the tracker's reference settles per group).
TEST(OrbTrendProperty, LiveSessionAndItsOrbFileGiveEqualDistances) {
  AdmParameters parameters;
  parameters.optical_reference[0] = 250.0F;  // o0: the reference path, mm
  parameters.optical_reference[1] = 20.0F;   // o1: its temperature
  parameters.optical_reference[2] = 1.2e-5F;
  parameters.optical_reference[4] = 0.5F;  // o7
  parameters.linear_coefficients[0] = 0.01F;
  parameters.linear_coefficients[1] = 2e-6F;
  parameters.initial_rt_offset = 0.1F;
  Marl2AdmCompensation live(parameters);

  constexpr int kReadings = 488;  // 95 skipped, then 50 groups (the first of one reading)
  constexpr int kRecorded = 400;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> noise(-0.002, 0.002);
  std::ostringstream orb;
  orb.precision(17);
  for (int block = 0; block < 13; ++block) {
    const std::uint32_t start = 3600000U + static_cast<std::uint32_t>(block) * 600000U;
    const float temperature = 20.5F + 0.1F * static_cast<float>(block);
    double reading = 0.0;
    for (int n = 1; n <= kReadings; ++n) {
      AdmData sample;
      sample.heartbeat = start + static_cast<std::uint32_t>(n);
      const double hours = sample.heartbeat / 3600000.0;
      if ((n - 1) % 8 == 0) reading = 250.003 + 0.004 * hours + noise(rng);
      sample.distance = static_cast<float>(reading);
      sample.adm_intensity = 18000.0F;
      sample.adm_temperature1 = temperature;
      sample.optical_reference = true;
      live.Compute(sample);
      if (n > kReadings - kRecorded) {
        orb << block + 1 << ' ' << sample.heartbeat << ' ' << double{sample.distance} << ' '
            << double{sample.adm_intensity} << ' ' << double{temperature} << " 1\n";
      }
    }
    AdmData off;
    off.heartbeat = start + kReadings + 1;
    off.distance = 3000.0F;
    off.adm_intensity = 18000.0F;
    live.Compute(off);  // the reference off closes the block
  }
  ASSERT_TRUE(live.IsTrendReady());

  OrbTrend trend;
  ASSERT_TRUE(OrbFileReader::Parse(orb.str(), 13, 5200, trend));
  Marl2AdmCompensation rebuilt(parameters);
  ASSERT_TRUE(rebuilt.RebuildTrend(trend.times, trend.intensities, trend.distances,
                                   trend.temperatures, trend.valid_bits, trend.block_count));
  float a_live = 0, b_live = 0, a_rebuilt = 0, b_rebuilt = 0;
  live.GetTrendLine(a_live, b_live);
  rebuilt.GetTrendLine(a_rebuilt, b_rebuilt);
  EXPECT_NEAR(a_rebuilt, a_live, 1e-5);
  EXPECT_NEAR(b_rebuilt, b_live, 1e-6);
  EXPECT_NE(b_live, 0.0F);  // the drift was seen

  for (const float distance : {800.0F, 4321.5F, 25000.0F}) {
    AdmData target;
    target.heartbeat = 3600000U + 13U * 600000U + 5000U;
    target.distance = distance;
    target.adm_intensity = 15000.0F;
    target.adm_temperature1 = 21.0F;
    const float expected = live.Compute(target).distance;
    EXPECT_NE(expected, 0.0F);
    EXPECT_NEAR(rebuilt.Compute(target).distance, expected, 2e-5 + 1e-7 * distance) << distance;
  }
}

}  // namespace
}  // namespace tovik::lt
