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
#include <memory>
#include <string>
#include <thread>

#include "ForwardModel.h"
#include "LaserTrackerDevice.h"
#include "PrmFixtures.h"
#include "StoreFiller.h"
#include "SyntheticCalibration.h"
#include "TrendHistory.h"
#include "core/ConfigurationHandler.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "link/TrackerLEDControl.h"
#include "sampling/DataSampler.h"
#include "legacy_tracker_sim/LegacyTrackerSim.h"
#include "sampling/OrbFileReader.h"
#include "support/DeviceFixture.h"
#include "support/FtpTestServer.h"
#include "support/TrackerLinkFixture.h"
#include "support/WaitUntil.h"

namespace tovik::lt {
namespace {

using namespace std::chrono_literals;
using tovik::testing::AssignWhenIdle;
using tovik::testing::FtpTestServer;
using tovik::testing::TaskResultLog;
using tovik::testing::WaitUntil;

constexpr std::uint32_t kSerial = 5150;
constexpr const char* kPassword = "bramble";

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

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LegacyConnectTest : public tovik::testing::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    common::ConfigurationHandler::GetInstance().SetStringParameter(
        common::ConfigurationParameter::CommunicationProtocol, "Legacy");
    // The JSON form and the ORB file of models 80 to 100 are taken from the current directory:
    // each test process works in a folder of its own.
    cwd_ = std::filesystem::current_path();
    current_ = std::make_unique<tovik::testing::ScratchDirectory>("beamhost-cwd");
    std::filesystem::current_path(current_->Path());

    calibration_ = tools::NeutralCalibration();
    tools::AddConstantSurface(calibration_, 0.0, 4);
    // The text form holds the 1.5-inch birdbath at azimuth 0.
    calibration_.birdbaths[0] = {0.0, -8.0, 1600.0};
    target_.x = 1200.0;
    target_.y = 3400.0;
    target_.z = -250.0;
    target_.psd_intensity = 1500;
  }

  void TearDown() override {
    device_.reset();
    if (legacy_) legacy_->Stop();
    ftp_.reset();
    std::filesystem::current_path(cwd_);
    current_.reset();
    DeviceFixture::TearDown();
  }

  std::string PrmText(std::uint16_t model) const {
    PrmValues values = tools::ToPrmValues(calibration_);
    fixtures::TextPrmOptions options;
    options.model = model;
    return fixtures::MakeTextPrm(values, options).Text();
  }

  std::string SurfaceText() const {
    const auto path = current_->Path() / "surface.tmp";
    EXPECT_TRUE(calibration_.WriteSurfaceFile(path.string()));
    std::string text = ReadAll(path);
    std::filesystem::remove(path);
    return text;
  }

  std::string OrbText() const { return tools::OrbFileText(tools::ReadyTrend(calibration_, 0, 0)); }

  // The FTP server with the tracker's three files in its root.
  void StartFtp(const nlohmann::json& script = nlohmann::json::object(), bool with_surface = true) {
    ftp_ = std::make_unique<FtpTestServer>(kPassword, script);
    ASSERT_TRUE(ftp_->Ready());
    ftp_->AddFile(std::to_string(kSerial) + ".prm", PrmText(model_));
    if (with_surface) ftp_->AddFile(std::to_string(kSerial) + "_2.prm", SurfaceText());
    ftp_->AddFile("ram/ORB_file", OrbText());
  }

  // The tracker sees an SMR sitting in the 1.5-inch birdbath.
  void PutSmrInBirdbath() {
    const double a = calibration_.birdbaths[0][0] * M_PI / 180.0;
    const double e = calibration_.birdbaths[0][1] * M_PI / 180.0;
    const double d = calibration_.birdbaths[0][2];
    tools::SyntheticTarget smr = target_;
    smr.x = -std::cos(e) * d * std::sin(a);
    smr.y = std::cos(e) * d * std::cos(a);
    smr.z = std::sin(e) * d;
    legacy_->SetSampleTemplate(tools::Marl2Sample(calibration_, {}, smr));
  }

  void StartTracker(std::uint16_t model) {
    model_ = model;
    tools::LegacyTrackerSimOptions options;
    options.model_number = model;
    options.serial_number = kSerial;
    options.reference_map_first = 13;
    options.reference_map_second = 5200;
    options.index_search_time = 100ms;
    legacy_ = std::make_unique<tools::LegacyTrackerSim>(options);
    ASSERT_TRUE(legacy_->Start());
    legacy_->SetSampleTemplate(tools::Marl2Sample(calibration_, {}, target_));
  }

  ErrorType Connect() {
    const ErrorType assigned = AssignWhenIdle(
        [&] { return Device().Connect(&TaskResultLog::Callback, &results_, "127.0.0.1"); });
    if (assigned != ErrorType::Success) return assigned;
    return results_.ErrorOf(TaskMode::Connect, 60s);
  }

  ErrorType RunTask(TaskMode mode, const std::function<ErrorType()>& assign) {
    const ErrorType assigned = AssignWhenIdle(assign);
    if (assigned != ErrorType::Success) return assigned;
    return results_.ErrorOf(mode, 60s);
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

  std::filesystem::path InWorkingDirectory(const std::string& name) const {
    return directory_ / name;
  }

  std::filesystem::path cwd_;
  std::unique_ptr<tovik::testing::ScratchDirectory> current_;
  tools::SyntheticCalibration calibration_;
  tools::SyntheticTarget target_;
  std::uint16_t model_ = 60;
  std::unique_ptr<FtpTestServer> ftp_;
  std::unique_ptr<tools::LegacyTrackerSim> legacy_;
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
  // Each file fetched once, as "root" (the PRM files in one login, the ORB file in another).
  const std::string log = ftp_->CommandLog();
  EXPECT_EQ(CountLines(log, "USER root"), 2u) << log;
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
  EXPECT_EQ(CountLines(log, "USER veyra"), 2u) << log;
  EXPECT_EQ(CountLines(log, "USER root"), 0u) << log;
  RealTimeInfo info;
  EXPECT_TRUE(ValidSample(info));
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
}

// Model 100 has no file server: its files lie in the working directory and ./ram/, are read from
// there, feed its compensation and stay after the disconnect. (The legacy link carries no tracker
// block for this model, so the connection is taken up to its compensation on the sampler.)
TEST_F(LegacyConnectTest, Model100ReadsLocalFilesAndKeepsThem) {
  StartTracker(100);
  ftp_ = std::make_unique<FtpTestServer>(kPassword);
  const std::string serial = std::to_string(kSerial);
  ASSERT_TRUE(fixtures::WriteFile(InWorkingDirectory(serial + ".prm").string(), PrmText(100)));
  ASSERT_TRUE(fixtures::WriteFile(InWorkingDirectory(serial + "_2.prm").string(), SurfaceText()));
  std::filesystem::create_directories("ram");
  ASSERT_TRUE(fixtures::WriteFile("ram/ORB_file", OrbText()));

  auto logger = tovik::testing::MakeTestLogger();
  std::shared_ptr<HardwareCommunication> hardware = tovik::testing::MakeLink(logger);
  auto link = std::make_shared<CommunicationLegacy>(logger);
  auto led = std::make_shared<TrackerLEDControl>(link);
  DataSampler sampler(link, hardware, led, logger);
  ASSERT_EQ(sampler.DeviceConnectionAndInitialization("127.0.0.1", directory_.string()),
            ErrorType::Success);
  ASSERT_NE(sampler.GetPrmManager(), nullptr);
  ASSERT_NE(sampler.GetMarl2Compensation(), nullptr);
  EXPECT_FALSE(sampler.GetMarl2Compensation()->Adm().IsTrendReady());
  EXPECT_EQ(sampler.DownloadOrbFile(directory_.string(), 13, 5200), ErrorType::Success);
  EXPECT_TRUE(sampler.GetMarl2Compensation()->Adm().IsTrendReady());
  // Models 80 to 100 have no virtual level of their own.
  float matrix[9] = {};
  sampler.GetVirtualLevelMatrix(matrix);
  EXPECT_FLOAT_EQ(matrix[0], 1.0f);
  EXPECT_EQ(sampler.Disconnect(), ErrorType::Success);
  link->Disconnect();
  EXPECT_TRUE(ftp_->CommandLog().empty());
  EXPECT_TRUE(std::filesystem::exists(InWorkingDirectory(serial + ".prm")));
  EXPECT_TRUE(std::filesystem::exists(InWorkingDirectory(serial + "_2.prm")));
  EXPECT_TRUE(std::filesystem::exists("ram/ORB_file"));
}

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
// reconnection, while the file holds rad.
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
  ASSERT_EQ(Device().SetDrelParameters(drel), ErrorType::Success);
  ASSERT_EQ(Device().WriteDrelParameters(), ErrorType::Success);
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  ASSERT_TRUE(std::filesystem::exists(json_name));
  const auto document = nlohmann::json::parse(ReadAll(json_name));
  PrmValues stored;
  ASSERT_EQ(PRMManager::ParsePrmJsonDocument(document, stored), ErrorType::Success);
  EXPECT_NEAR(stored.calibration_factors[3], 0.004 * M_PI / 180.0, 1e-9);
  EXPECT_NEAR(stored.calibration_factors[6], 0.002 * M_PI / 180.0, 1e-9);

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
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  EXPECT_TRUE(std::filesystem::exists(json_name));
  std::filesystem::remove(json_name);
}

// A disconnect while a file transfer hangs aborts the connect promptly with TaskAborted, the link
// closed and the downloads removed.
TEST_F(LegacyConnectTest, AbortDuringADownload) {
  StartTracker(60);
  StartFtp(nlohmann::json{{"stall", {std::to_string(kSerial) + "_2.prm"}}});
  ASSERT_EQ(AssignWhenIdle(
                [&] { return Device().Connect(&TaskResultLog::Callback, &results_, "127.0.0.1"); }),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return CountLines(ftp_->CommandLog(), "RETR " + std::to_string(kSerial) + "_2.prm") > 0;
      },
      20s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Device().Disconnect(), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect, 30s), ErrorType::TaskAborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // well under the transfer time-out
  EXPECT_FALSE(Device().IsDeviceConnected());
  EXPECT_FALSE(std::filesystem::exists(InWorkingDirectory(std::to_string(kSerial) + ".prm")));
  EXPECT_FALSE(std::filesystem::exists(InWorkingDirectory(std::to_string(kSerial) + "_2.prm")));
}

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

}  // namespace
}  // namespace tovik::lt
