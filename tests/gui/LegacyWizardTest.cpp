// The volumetric-check wizard on the legacy link: a model-60 tracker (files on the test FTP server,
// the JSON form in the current directory) whose raw samples come from the forward model of a
// calibration with a two-face error. The host's files hold no Drel correction, so the error the
// tracker shows uncorrected is that calibration's Drel set; the wizard must get it back, write it
// to the JSON file as the calibration holds it, and the tracker must then measure both faces
// alike.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "DrelPositionPage.h"
#include "DrelResult.h"
#include "DrelWizard.h"
#include "ForwardModel.h"
#include "GuiFixture.h"
#include "PrmFixtures.h"
#include "SeekcamGui.h"
#include "StoreFiller.h"
#include "SyntheticCalibration.h"
#include "TrendHistory.h"
#include "core/ConfigurationHandler.h"
#include "legacy_tracker_sim/LegacyTrackerSim.h"
#include "params/PRMManager.h"
#include "support/FtpTestServer.h"

namespace {

namespace lt = tovik::lt;
using lt::ErrorType;
using tovik::testing::ModalAnswerer;
using tovik::testing::PumpUntil;

constexpr std::uint32_t kSerial = 5150;
constexpr double kPi = 3.14159265358979323846;
constexpr double kRadPerDeg = kPi / 180.0;

// Positions A to D: elevation (degrees), distance (mm), all at azimuth 15.
constexpr double kPlaced[4][2] = {{0.0, 800.0}, {0.0, 4000.0}, {55.0, 2500.0}, {-55.0, 2500.0}};

std::string ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LegacyWizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<tovik::testing::ScratchDirectory>("beamview-legacy");
    ASSERT_FALSE(scratch_->Path().empty());
    current_ = std::make_unique<tovik::testing::CurrentDirectory>(scratch_->Path());
    tovik::common::ConfigurationHandler::GetInstance().SetStringParameter(
        tovik::common::ConfigurationParameter::CommunicationProtocol, "Legacy");

    // The host's files: a perfect geometry (no Drel correction).
    files_ = tovik::tools::NeutralCalibration();
    tovik::tools::AddConstantSurface(files_, 0.0, 4);
    // The instrument: the same with a two-face error (angles in rad, as the store holds them).
    instrument_ = files_;
    instrument_.drel.t_offset = 0.08f;
    instrument_.drel.z_offset = -0.05f;
    instrument_.drel.t_deviation = static_cast<float>(0.03 * kRadPerDeg);
    instrument_.drel.z_deviation = static_cast<float>(0.006 * kRadPerDeg);
    instrument_.drel.squareness = static_cast<float>(-0.004 * kRadPerDeg);
    instrument_.drel.tv_distance = 0.009f;
    instrument_.drel.slope_c = 5e-5f;
    instrument_.drel.slope_d = 5e-5f;
  }

  void TearDown() override {
    stuck_guard_.reset();
    facade_.reset();
    if (device_) device_->Disconnect();
    device_.reset();
    if (legacy_) legacy_->Stop();
    ftp_.reset();
    tovik::common::ConfigurationHandler::GetInstance().SetStringParameter(
        tovik::common::ConfigurationParameter::CommunicationProtocol, "Auto");
    current_.reset();
    scratch_.reset();
  }

  // The tracker's raw sample of the reflector, in the face its commanded angles point to. Until
  // it tracks again after a move, the encoders hold the commanded angles.
  void Source(lt::RawData& sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    tovik::tools::SyntheticTarget target = target_;
    target.back_face = sample.tracker.el_angle > 90.0f || sample.tracker.el_angle < -90.0f;
    lt::RawData made = tovik::tools::Marl2Sample(instrument_, {}, target);
    made.tracker.heartbeat = sample.tracker.heartbeat;
    made.tracker.operation_mode = sample.tracker.operation_mode;
    if (sample.tracker.operation_mode != lt::TrackerOperationMode::Track) {
      made.tracker.az_angle = sample.tracker.az_angle;
      made.tracker.el_angle = sample.tracker.el_angle;
    }
    sample = made;
  }

  // The reflector at (15, el, distance) and the tracker locked on it in front sight.
  void PlaceReflector(double el, double distance) {
    tovik::tools::SyntheticTarget target;
    const double a = 15.0 * kRadPerDeg;
    const double e = el * kRadPerDeg;
    target.x = -distance * std::cos(e) * std::sin(a);
    target.y = distance * std::cos(e) * std::cos(a);
    target.z = distance * std::sin(e);
    target.psd_intensity = 1500;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      target_ = target;
    }
    lt::RawData front = tovik::tools::Marl2Sample(instrument_, {}, target);
    front.tracker.operation_mode = lt::TrackerOperationMode::Track;
    legacy_->SetSampleTemplate(front);
  }

  void StartAndConnect() {
    tovik::tools::LegacyTrackerSimOptions options;
    options.model_number = 60;
    options.serial_number = kSerial;
    options.reference_map_first = 13;
    options.reference_map_second = 5200;
    options.index_search_time = std::chrono::milliseconds(100);
    options.stream_rate_hz = 2000.0;  // each position passes and averages 2000 samples per face
    legacy_ = std::make_unique<tovik::tools::LegacyTrackerSim>(options);
    ASSERT_TRUE(legacy_->Start());
    PlaceReflector(kPlaced[0][0], kPlaced[0][1]);
    legacy_->SetSampleSource([this](lt::RawData& sample) { Source(sample); });

    ftp_ = std::make_unique<tovik::testing::FtpTestServer>("bramble");
    ASSERT_TRUE(ftp_->Ready());
    const lt::PrmValues values = tovik::tools::ToPrmValues(files_);
    tovik::fixtures::TextPrmOptions text;
    text.model = 60;
    ftp_->AddFile(std::to_string(kSerial) + ".prm",
                  tovik::fixtures::MakeTextPrm(values, text).Text());
    const auto surface = scratch_->Path() / "surface.tmp";
    ASSERT_TRUE(files_.WriteSurfaceFile(surface.string()));
    ftp_->AddFile(std::to_string(kSerial) + "_2.prm", ReadAll(surface.string()));
    std::filesystem::remove(surface);
    ftp_->AddFile("ram/ORB_file",
                  tovik::tools::OrbFileText(tovik::tools::ReadyTrend(files_, 0, 0)));
    // The JSON form, read instead of the text file and written back by Finish/Update.
    ASSERT_TRUE(
        tovik::fixtures::WriteFile(JsonName(), tovik::fixtures::MakeJsonPrm(values).dump()));

    device_ = std::make_shared<lt::LaserTrackerDevice>(scratch_->Path().c_str());
    ASSERT_EQ(device_->Connect(&tovik::testing::TaskEnds::Callback, &ends_, "127.0.0.1"),
              ErrorType::Success);
    lt::ErrorType error = lt::ErrorType::InternalError;
    ASSERT_TRUE(PumpUntil([&] { return ends_.Has(lt::TaskMode::Connect, &error); },
                          std::chrono::seconds(60)));
    ASSERT_EQ(error, ErrorType::Success);
    ASSERT_EQ(device_->SwitchToTrack(), ErrorType::Success);
  }

  static std::string JsonName() { return std::to_string(kSerial) + ".json"; }

  std::unique_ptr<tovik::testing::ScratchDirectory> scratch_;
  std::unique_ptr<tovik::testing::CurrentDirectory> current_;
  tovik::tools::SyntheticCalibration files_;
  tovik::tools::SyntheticCalibration instrument_;
  std::mutex mutex_;
  tovik::tools::SyntheticTarget target_;
  std::unique_ptr<tovik::tools::LegacyTrackerSim> legacy_;
  std::unique_ptr<tovik::testing::FtpTestServer> ftp_;
  std::shared_ptr<lt::LaserTrackerDevice> device_;
  std::unique_ptr<lt::SeekcamDeviceAccess> facade_;
  std::unique_ptr<tovik::testing::StuckModalGuard> stuck_guard_;
  tovik::testing::TaskEnds ends_;
};

TEST_F(LegacyWizardTest, TheTwoFaceErrorComesBackAndOnceWrittenIsCorrected) {
  StartAndConnect();
  if (HasFatalFailure()) return;
  facade_ = std::make_unique<lt::SeekcamDeviceAccess>(device_, nullptr);
  ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  stuck_guard_ = std::make_unique<tovik::testing::StuckModalGuard>();
  lt::DrelWizard* wizard = lt::SeekcamGui::Of(*facade_)->Wizard();
  ASSERT_NE(wizard, nullptr);
  wizard->button(QWizard::NextButton)->click();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(wizard->currentId(), i + 1);
    PlaceReflector(kPlaced[i][0], kPlaced[i][1]);
    ASSERT_EQ(device_->SwitchToTrack(), ErrorType::Success);
    ASSERT_TRUE(PumpUntil([&] { return wizard->PositionPage(i)->PickOffered(); },
                          std::chrono::seconds(20)));
    wizard->button(QWizard::CustomButton1)->click();
    ASSERT_TRUE(PumpUntil([&] { return wizard->currentId() == i + 2; }, std::chrono::seconds(120)));
  }
  const lt::DrelParameters p = wizard->ResultPage()->Parameters();
  // The calibration's set as a two-face error, the wizard's terms. Its raw readings undo the
  // compensation, which takes deg(T deviation / cos + T offset / (d cos) - tan * k) off the
  // azimuth, k = slope * el + squareness: so the front-face azimuth reads (deg(T offset / d) +
  // T deviation - k sin el) / cos el too high, where the wizard's formulas see Q(el) sin el with
  // Q = squareness + slope * el. Hence Q = -k, and the record's squareness and slopes are the
  // calibration's with the opposite sign. Tolerances: the single-precision formulas and the
  // measured (not true) distances in them, as on the other link.
  const lt::DrelParameters& t = instrument_.drel;
  EXPECT_NEAR(p.t_offset, t.t_offset, 0.01);
  EXPECT_NEAR(p.z_offset, t.z_offset, 0.01);
  EXPECT_NEAR(p.t_deviation, t.t_deviation / kRadPerDeg, 2e-5);
  EXPECT_NEAR(p.z_deviation, t.z_deviation / kRadPerDeg, 2e-5);
  EXPECT_NEAR(p.tv_distance, t.tv_distance, 1e-3);
  EXPECT_NEAR(p.squareness, -t.squareness / kRadPerDeg, 1e-4);
  EXPECT_NEAR(p.slope_c, -t.slope_c, 5e-6);
  EXPECT_NEAR(p.slope_d, -t.slope_d, 5e-6);

  // Finish/Update: the set in force and the JSON file, which holds it as the calibration does
  // (rad, the calibration's signs).
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::No);
  wizard->button(QWizard::CustomButton1)->click();
  // The write runs beside the GUI thread; the wizard closes at its end.
  ASSERT_TRUE(PumpUntil([&] { return !wizard->isVisible(); }, std::chrono::seconds(30)));
  lt::PrmValues stored;
  ASSERT_EQ(
      lt::PRMManager::ParsePrmJsonDocument(nlohmann::json::parse(ReadAll(JsonName())), stored),
      ErrorType::Success);
  EXPECT_NEAR(stored.calibration_factors[4], t.t_offset, 0.01);
  EXPECT_NEAR(stored.calibration_factors[5], t.z_offset, 0.01);
  EXPECT_NEAR(stored.calibration_factors[2], t.tv_distance, 1e-3);
  EXPECT_NEAR(stored.calibration_factors[6], t.t_deviation, 2e-5 * kRadPerDeg);
  EXPECT_NEAR(stored.calibration_factors[23], t.z_deviation, 2e-5 * kRadPerDeg);
  EXPECT_NEAR(stored.calibration_factors[3], t.squareness, 1e-4 * kRadPerDeg);
  EXPECT_NEAR(stored.slope_c, t.slope_c, 5e-6);
  EXPECT_NEAR(stored.slope_d, t.slope_d, 5e-6);
  std::filesystem::remove(JsonName());

  // The same instrument, now corrected by what was written, measures C and D alike in both faces.
  // Had the squareness and slopes gone in the wrong way round, the faces would differ by twice
  // the uncorrected difference: about 0.007 degrees in azimuth at C and 0.04 at D.
  for (const int i : {2, 3}) {
    SCOPED_TRACE(i);
    PlaceReflector(kPlaced[i][0], kPlaced[i][1]);
    ASSERT_EQ(device_->SwitchToTrack(), ErrorType::Success);
    ends_.Clear();
    ASSERT_TRUE(
        PumpUntil([&] { return device_->PerformFrontsightBacksightCheck() == ErrorType::Success; },
                  std::chrono::seconds(20)));
    ErrorType checked = ErrorType::InternalError;
    ASSERT_TRUE(PumpUntil(
        [&] { return ends_.Has(lt::TaskMode::FrontsightBacksightVerification, &checked); },
        std::chrono::seconds(120)));
    ASSERT_EQ(checked, ErrorType::Success);
    float az_difference = 1.0F;
    float el_difference = 1.0F;
    bool passed = false;
    ASSERT_EQ(device_->GetFrontsightBacksightResults(az_difference, el_difference, passed),
              ErrorType::Success);
    // What is left: the recovered set's own error (1e-4 degrees of squareness, times tan 55).
    EXPECT_LT(az_difference, 5e-4F);
    EXPECT_LT(el_difference, 2e-4F);
    EXPECT_TRUE(passed);
  }
}

}  // namespace
