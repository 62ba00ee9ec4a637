// The volumetric-check wizard on the simulated model-80 tracker: positions, picks, failures, the
// result page, the write to the tracker, the dump, the report and the PDF.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextEdit>
#include <QWindow>
#include <QKeyEvent>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "DeviceCommandWorker.h"
#include "DrelPositionPage.h"
#include "DrelResult.h"
#include "DrelWizard.h"
#include "FacadeCore.h"
#include "GuiFixture.h"
#include "QtHandOffScope.h"
#include "link/HardwareCommunication.h"
#include "measurement/DataCollection.h"
#include "SeekcamControlDialog.h"
#include "SeekcamGui.h"

namespace {

namespace lt = tovik::lt;
namespace ltc = LaserTrackerCommunication;
using lt::ErrorType;
using tovik::testing::GuiTest;
using tovik::testing::ModalAnswerer;
using tovik::testing::PumpFor;
using tovik::testing::PumpUntil;
using tovik::testing::PumpWithDeletionsUntil;

std::string ReadFile(const char* name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ShowsPicture(const QPixmap& shown, const char* resource) {
  return shown.toImage().convertToFormat(QImage::Format_ARGB32) ==
         QImage(resource).convertToFormat(QImage::Format_ARGB32);
}

int CountLines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Where the walk places the reflector at A to D: elevation (degrees), distance (mm).
constexpr float kPlaced[4][2] = {
    {0.0f, 800.0f}, {0.0f, 4000.0f}, {55.0f, 2500.0f}, {-55.0f, 2500.0f}};

class WizardTest : public GuiTest {
 protected:
  void OpenWizard() {
    StartSimulators();
    // Each position lets 2000 samples pass and averages 2000 in each face: a fast stream and a
    // quick slew keep a walk through A to D short.
    Tracker().SetStreamRate(2000.0);
    Tracker().SetAngularSpeed(720.0);
    ASSERT_TRUE(ConnectDevice());
    MakeFacade();
    ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
    stuck_guard_ = std::make_unique<tovik::testing::StuckModalGuard>();
    wizard_ = lt::SeekcamGui::Of(*facade_)->Wizard();
    ASSERT_NE(wizard_, nullptr);
    ASSERT_EQ(wizard_->currentId(), 0);
  }

  // The reflector at (azimuth, elevation, distance); the tracker in tracking mode or not, and
  // locked on it (its samples valid) or not.
  void PlaceReflector(float el, float distance, bool tracking = true, bool locked = true) {
    Tracker().UpdateState([&](tovik::sim::TrackerState& s) {
      s.target_az = 15.0f;
      s.target_el = el;
      s.target_distance = distance;
      s.az = 15.0f;
      s.el = el;
      s.distance = distance;
      s.tracking = locked;
      s.lock_on_after_point = true;  // the reflector stays put while the tracker turns
      s.op_mode = tracking ? ltc::Tracking : ltc::Position;
    });
  }

  void Next() { wizard_->button(QWizard::NextButton)->click(); }
  void Pick() { wizard_->button(QWizard::CustomButton1)->click(); }
  // "Finish/Update" on the result page; waits for the write's end, while which the button is
  // disabled, and what follows it.
  void WriteResult() {
    QAbstractButton* write = wizard_->button(QWizard::CustomButton1);
    write->click();
    EXPECT_TRUE(PumpUntil([&] { return write->isEnabled(); }, std::chrono::seconds(30)));
  }
  lt::DrelPositionPage* Page(int index) { return wizard_->PositionPage(index); }
  bool PickOffered(int index) {
    return PumpUntil([&] { return Page(index)->PickOffered(); }, std::chrono::seconds(5));
  }
  bool PickWithdrawn(int index) {
    return PumpUntil([&] { return !Page(index)->PickOffered(); }, std::chrono::seconds(5));
  }
  // Waits for the page after `index` as long as a measurement may run before the page gives it
  // up itself (a loaded machine counts the samples slowly), and a few ticks more for its verdict.
  bool MeasuredAndMovedOn(int index) {
    const auto limit = lt::DrelPositionPage::MeasurementTimeout() + std::chrono::seconds(5);
    return PumpUntil([&] { return wizard_->currentId() == index + 2; },
                     std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }

  // Walks A to D on the tracker and waits for the result page.
  void MeasureAllPositions() {
    Next();
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(wizard_->currentId(), i + 1);
      PlaceReflector(kPlaced[i][0], kPlaced[i][1]);
      ASSERT_TRUE(PickOffered(i)) << i;
      Pick();
      ASSERT_TRUE(MeasuredAndMovedOn(i)) << i;
    }
  }

  // Goes to the result page over four plausible records, so that the result is valid and
  // "Finish/Update" is offered. ShowResultPageNow only starts it: a box it brings up may end the
  // wizard.
  void ShowResultPageNow() {
    wizard_->Records() = {{15.01f, 0.01f, 800.0f, 15.0f, 0.0f, 800.1f},
                          {15.005f, 0.002f, 4000.0f, 15.0f, 0.0f, 4000.1f},
                          {15.02f, 55.0f, 2500.0f, 15.0f, 55.0f, 2500.0f},
                          {15.0f, -55.0f, 2500.0f, 15.02f, -55.0f, 2500.0f}};
    wizard_->setStartId(5);
    wizard_->restart();
  }
  void ShowValidResult() {
    ShowResultPageNow();
    ASSERT_TRUE(PumpUntil([&] { return wizard_->currentId() == 5; }));
    ASSERT_TRUE(wizard_->ResultPage()->IsValid());
  }

  void TearDown() override {
    stuck_guard_.reset();
    GuiTest::TearDown();
  }

  lt::DrelWizard* wizard_ = nullptr;
  std::unique_ptr<tovik::testing::StuckModalGuard> stuck_guard_;
};

TEST_F(WizardTest, PositionChecksFollowTheBoundariesAndTheTrackingState) {
  OpenWizard();
  // The reflector is at B when page A shows: "Pick" is not offered, not even before the page's
  // first tick (a click then would measure at B).
  PlaceReflector(0.0f, 4000.0f);
  ASSERT_TRUE(PumpUntil([&] {
    lt::RealTimeInfo sample;
    return device_->GetRealTimeData(sample) == ErrorType::Success && sample.distance > 3000.0f;
  }));
  Next();
  ASSERT_EQ(wizard_->currentId(), 1);
  EXPECT_FALSE(Page(0)->PickOffered());
  struct Case {
    float el, distance;
    bool tracking;
    bool offered;
    const char* picture;
    bool locked = true;
  };
  const Case a_cases[] = {
      {0.0f, 999.0f, true, true, ":/drel/drel_boxgreen"},
      {0.0f, 1000.0f, true, false, ":/drel/drel_boxred"},  // strict distance test
      {0.5f, 800.0f, true, true, ":/drel/drel_boxgreen"},  // inclusive elevation band
      {-0.5f, 800.0f, true, true, ":/drel/drel_boxgreen"},
      {0.6f, 800.0f, true, false, ":/drel/drel_arrowdown"},
      {-0.6f, 800.0f, true, false, ":/drel/drel_arrowup"},
      {0.0f, 800.0f, false, false, ":/drel/drel_boxred"},  // not tracking: never offered
      {3.0f, 800.0f, false, false, ":/drel/drel_arrowdown"},
      // Not locked on: the samples are not valid, so the page keeps the picture it shows.
      {-3.0f, 800.0f, true, false, ":/drel/drel_arrowdown", false},
  };
  for (const Case& c : a_cases) {
    PlaceReflector(c.el, c.distance, c.tracking, c.locked);
    SCOPED_TRACE(std::to_string(c.el) + " " + std::to_string(c.distance));
    if (c.offered) {
      EXPECT_TRUE(PickOffered(0));
    } else {
      EXPECT_TRUE(PickWithdrawn(0));
    }
    EXPECT_TRUE(
        PumpUntil([&] { return Page(0)->StatusPicture() == c.picture; }, std::chrono::seconds(5)))
        << Page(0)->StatusPicture().toStdString();
  }
  EXPECT_TRUE(Page(0)->DistanceText().contains("800.00"));
  EXPECT_FALSE(wizard_->button(QWizard::NextButton)->isEnabled());
}

TEST_F(WizardTest, AReadingWithoutNewSamplesIsShownAsNotCurrent) {
  OpenWizard();
  Next();
  PlaceReflector(0.0f, 800.0f);
  ASSERT_TRUE(PickOffered(0));
  // The page's clock stands still unless the test moves it.
  auto now = std::chrono::steady_clock::now();
  Page(0)->SetClock([&now] { return now; });
  PumpFor(std::chrono::milliseconds(400));
  ASSERT_FALSE(Page(0)->IsStale());
  // The tracker is lost: the device keeps its last sample, whose stamp no longer moves.
  Tracker().PauseStream(true);
  std::uint32_t stamp = 1;
  ASSERT_TRUE(PumpUntil([&] {
    lt::RealTimeInfo a, b;
    device_->GetRealTimeData(a);
    PumpFor(std::chrono::milliseconds(150));
    device_->GetRealTimeData(b);
    stamp = b.time_stamp;
    return a.time_stamp == b.time_stamp;
  }));
  now += std::chrono::milliseconds(900);
  PumpFor(std::chrono::milliseconds(400));
  EXPECT_FALSE(Page(0)->IsStale()) << "within the second";
  EXPECT_TRUE(Page(0)->PickOffered());
  // On a loaded machine the page may take in the last sample only after the first step, so the
  // clock keeps moving until the page calls the reading stale.
  ASSERT_TRUE(PumpUntil(
      [&] {
        now += std::chrono::milliseconds(100);
        return Page(0)->IsStale();
      },
      std::chrono::seconds(5)));
  EXPECT_TRUE(PickWithdrawn(0));
  EXPECT_EQ(Page(0)->StatusPicture(), ":/drel/drel_stale");
  EXPECT_TRUE(Page(0)->DistanceText().contains("800.00"));  // kept, greyed
  lt::RealTimeInfo held;
  device_->GetRealTimeData(held);
  EXPECT_EQ(held.time_stamp, stamp) << "no sample came in while the page was stale";
  // Samples return: live again.
  Tracker().PauseStream(false);
  EXPECT_TRUE(PickOffered(0));
  EXPECT_FALSE(Page(0)->IsStale());
  EXPECT_TRUE(PumpUntil([&] { return Page(0)->StatusPicture() == ":/drel/drel_boxgreen"; }))
      << Page(0)->StatusPicture().toStdString();
}

TEST_F(WizardTest, ARefusedPickShowsOneBoxAndAFailedTaskReturnsToChecking) {
  OpenWizard();
  Next();
  PlaceReflector(0.0f, 800.0f);
  ASSERT_TRUE(PickOffered(0));
  // Refused: another task runs (a home that is never notified).
  tovik::sim::MethodBehaviour withheld;
  withheld.withhold_notification = true;
  Tracker().SetBehaviour(ltc::Home, withheld);
  ASSERT_EQ(device_->Home(lt::SmrSize::OnePointFiveInch, 0.0f), ErrorType::Success);
  {
    ModalAnswerer answers;
    answers.AnswerBox(QMessageBox::Ok);
    Pick();
    // The assignment's refusal comes back from the wizard's worker.
    ASSERT_TRUE(PumpUntil([&] { return !answers.Boxes().empty(); }));
    ASSERT_EQ(answers.Boxes().size(), 1u);
    EXPECT_EQ(answers.Boxes()[0].title, "TOVIK Laser Tracker DREL Calibration");
    // What failed heads the box; the code's line, its name, message text and number under it,
    // not behind "Show Details" alone.
    EXPECT_EQ(answers.Boxes()[0].text, "The measurement at position A could not be started.");
    char message[lt::MAX_ERROR_STRING_LENGTH] = {};
    facade_->GetErrorMessage(ErrorType::OtherTaskOnGoing, message);
    EXPECT_TRUE(QString::fromUtf8(message).startsWith("Other task is already running."));
    EXPECT_EQ(answers.Boxes()[0].informative,
              QString("DREL measurement error: (OtherTaskOnGoing)\nOtherTaskOnGoing: %1 (error 1)")
                  .arg(QString::fromUtf8(message)));
    EXPECT_FALSE(Page(0)->IsMeasuring());
  }
  ASSERT_EQ(device_->AbortProcedure(), ErrorType::Success);
  ASSERT_TRUE(PumpUntil([&] { return ends_.Has(lt::TaskMode::Home); }));
  Tracker().ClearBehaviours();

  // The measurement task fails (the tracker refuses to read its set): the box names the code and
  // the page checks again, "Pick" back.
  tovik::sim::MethodBehaviour refused;
  refused.ack_error = 18;
  refused.once = true;
  Tracker().SetBehaviour(ltc::GetDrelCalibrationParameters, refused);
  ASSERT_TRUE(PickOffered(0));
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::Ok);
  Pick();
  EXPECT_TRUE(Page(0)->IsMeasuring());
  ASSERT_TRUE(PumpUntil([&] { return !answers.Boxes().empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(answers.Boxes()[0].text, "The measurement at position A failed.");
  EXPECT_TRUE(answers.Boxes()[0].informative.startsWith(
      "DREL measurement error: (Unsupported)\nUnsupported: "))
      << answers.Boxes()[0].informative.toStdString();
  EXPECT_FALSE(Page(0)->IsMeasuring());
  EXPECT_EQ(wizard_->currentId(), 1);
  EXPECT_TRUE(PickOffered(0));
}

TEST_F(WizardTest, OtherModeResultsAreIgnoredAndAHungMeasurementTimesOut) {
  OpenWizard();
  Next();
  PlaceReflector(0.0f, 800.0f);
  ASSERT_TRUE(PickOffered(0));
  // The page's clock stands still unless the test moves it, so however slowly the machine pumps
  // events, the page gives up only when the test says the time is over.
  const auto now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  Page(0)->SetClock([now] { return *now; });
  // The measurement never ends: the first turn is acknowledged but never notified.
  tovik::sim::MethodBehaviour hang;
  hang.withhold_notification = true;
  Tracker().SetBehaviour(ltc::PointToSpherical, hang);
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::Ok);
  Pick();
  ASSERT_TRUE(Page(0)->IsMeasuring());
  // A result of another task mode does not end the wait.
  Page(0)->OnTaskResult(lt::TaskResult(lt::TaskMode::Home, ErrorType::Success));
  *now += lt::DrelPositionPage::MeasurementTimeout() - std::chrono::seconds(1);
  PumpFor(std::chrono::milliseconds(500));
  EXPECT_TRUE(Page(0)->IsMeasuring());
  EXPECT_TRUE(answers.Boxes().empty());
  *now += std::chrono::seconds(1);
  ASSERT_TRUE(PumpUntil([&] { return !answers.Boxes().empty(); }));
  EXPECT_EQ(answers.Boxes()[0].text,
            QString("The measurement at position A did not end within %1 s and was aborted.")
                .arg(std::chrono::duration_cast<std::chrono::seconds>(
                         lt::DrelPositionPage::MeasurementTimeout())
                         .count()));
  EXPECT_TRUE(answers.Boxes()[0].informative.startsWith(
      "DREL measurement error: (TaskOperationTimeout)\nTaskOperationTimeout: "));
  EXPECT_FALSE(Page(0)->IsMeasuring());
  EXPECT_TRUE(PumpUntil([&] { return !Tracker().RequestsFor(ltc::AbortProcedure).empty(); }));
}

TEST_F(WizardTest, AbortOnAShowsTheIntroductionAndCancels) {
  OpenWizard();
  Next();
  ASSERT_EQ(wizard_->currentId(), 1);
  Tracker().ClearRequests();
  wizard_->button(QWizard::BackButton)->click();
  EXPECT_FALSE(wizard_->isVisible());
  EXPECT_EQ(wizard_->result(), QDialog::Rejected);
  EXPECT_TRUE(PumpUntil([&] { return !Tracker().RequestsFor(ltc::AbortProcedure).empty(); }));
}

TEST_F(WizardTest, AbortOnBCancelsAfterAborting) {
  OpenWizard();
  Next();
  PlaceReflector(0.0f, 800.0f);
  ASSERT_TRUE(PickOffered(0));
  Pick();
  ASSERT_TRUE(MeasuredAndMovedOn(0));
  Tracker().ClearRequests();
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::Yes);  // A is measured: ending the check is asked first
  wizard_->button(QWizard::BackButton)->click();
  EXPECT_TRUE(PumpUntil([&] { return !wizard_->isVisible(); }));
  EXPECT_TRUE(PumpUntil([&] { return !Tracker().RequestsFor(ltc::AbortProcedure).empty(); }));
  EXPECT_GE(Tracker().RequestsFor(ltc::AbortProcedure).size(), 1u);
}

// Opening the wizard again ends the one shown as closing it does: the measurement it started is
// aborted, and the tracker does not go on turning for a wizard that is gone.
TEST_F(WizardTest, ReopenedWhileMeasuringTheOldWizardAbortsItsMeasurement) {
  OpenWizard();
  Next();
  PlaceReflector(kPlaced[0][0], kPlaced[0][1]);
  ASSERT_TRUE(PickOffered(0));
  ends_.Clear();
  Tracker().ClearRequests();
  const QPointer<lt::DrelWizard> old = wizard_;
  Pick();
  PumpFor(std::chrono::milliseconds(300));
  ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  wizard_ = lt::SeekcamGui::Of(*facade_)->Wizard();
  ASSERT_NE(wizard_, nullptr);
  EXPECT_TRUE(PumpWithDeletionsUntil([&] { return !old; }));
  EXPECT_EQ(wizard_->currentId(), 0);
  ErrorType end = ErrorType::Success;
  const auto limit = lt::DrelPositionPage::MeasurementTimeout() + std::chrono::seconds(5);
  ASSERT_TRUE(PumpUntil([&] { return ends_.Has(lt::TaskMode::DrelMeasurement, &end); },
                        std::chrono::duration_cast<std::chrono::milliseconds>(limit)));
  EXPECT_EQ(end, ErrorType::TaskAborted) << lt::ErrorTypeName(end);
  EXPECT_FALSE(Tracker().RequestsFor(ltc::AbortProcedure).empty());
  const std::size_t turns = Tracker().RequestsFor(ltc::PointToSpherical).size();
  PumpFor(std::chrono::seconds(1));
  EXPECT_EQ(Tracker().RequestsFor(ltc::PointToSpherical).size(), turns);
  EXPECT_EQ(wizard_->currentId(), 0);
}

TEST_F(WizardTest, EndToEndWritesTheResultDumpReportAndPdf) {
  OpenWizard();
  MeasureAllPositions();
  ASSERT_EQ(wizard_->currentId(), 5);
  lt::DrelResult* result = wizard_->ResultPage();
  // The page's parameters are those of the four records the positions stored.
  const lt::DrelParameters p = result->Parameters();
  std::array<lt::DrelMeasurement, 4> records{};
  for (std::size_t i = 0; i < 4; ++i) records[i] = wizard_->Records()[i];
  const lt::DrelParameters expected = lt::ComputeDrel(records).parameters;
  EXPECT_EQ(p.t_offset, expected.t_offset);
  EXPECT_EQ(p.squareness, expected.squareness);
  // The four records on failure: which position holds another's values.
  EXPECT_TRUE(lt::IsUsable(p)) << [&] {
    std::string text;
    for (const auto& r : records) {
      for (float v : {r.frontsight_az, r.frontsight_el, r.frontsight_distance, r.backsight_az,
                      r.backsight_el, r.backsight_distance})
        text += std::to_string(v) + " ";
      text += "\n";
    }
    return text;
  }();
  // A perfect tracker: each position's faces are its own point (both halves at one position).
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(records[i].frontsight_el, kPlaced[i][0], 1e-3);
    EXPECT_NEAR(records[i].backsight_el, kPlaced[i][0], 1e-3);
    EXPECT_NEAR(records[i].frontsight_distance, kPlaced[i][1], 0.01);
    EXPECT_NEAR(records[i].backsight_distance, kPlaced[i][1], 0.01);
    EXPECT_NEAR(records[i].backsight_az, records[i].frontsight_az, 1e-3);
  }
  EXPECT_EQ(result->Verdict(), "The DREL is good. You can safely apply the result to PRM files.");
  EXPECT_TRUE(
      ShowsPicture(result->pixmap(QWizard::WatermarkPixmap), ":/drel/drel_datacollectionfinish"));
  const std::string dump = ReadFile("DrelDataDump.log");
  EXPECT_EQ(CountLines(dump), 1 + 1 + 12 + 1 + 10);
  EXPECT_EQ(dump.substr(0, 53), std::string(52, '-') + "\n");
  EXPECT_NE(dump.find("position: 4\n"), std::string::npos);
  EXPECT_NE(dump.find("Slope D: "), std::string::npos);

  // Finish/Update: written to the tracker; the report saved as HTML and PDF, with the operator's
  // notes (markup characters shown as typed).
  result->Notes()->setPlainText("SMR 1.5\" <b>&\"\nsecond line");
  const auto writes = Tracker().State().calibration_writes;
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::Yes);
  answers.AnswerFileDialog(QDir::current().absoluteFilePath("report.pdf"));
  // The saved files follow the user's umask, the PDF too.
  const mode_t umask_before = ::umask(022);
  WriteResult();
  ::umask(umask_before);
  EXPECT_EQ(Tracker().State().calibration_writes, writes + 1);
  EXPECT_EQ(Tracker().State().drel[0], p.t_offset);  // wire order: T offset first
  EXPECT_EQ(Tracker().State().drel[4], p.squareness);
  EXPECT_EQ(answers.FileDialogs(), 1);
  ASSERT_EQ(answers.Proposed().size(), 1u);
  EXPECT_TRUE(answers.Proposed()[0].contains("DRELReport_"));
  const std::string html = ReadFile("DRELReport.html");
  EXPECT_NE(html.find("Operation : Full DREL"), std::string::npos);
  EXPECT_NE(html.find("PRM file was updated with full DREL result"), std::string::npos);
  EXPECT_NE(html.find("SMR 1.5&quot; &lt;b&gt;&amp;&quot;<br>second line"), std::string::npos)
      << html;
  EXPECT_EQ(html.find("<b>&"), std::string::npos);
  EXPECT_LT(html.find("T-V Distance(mm)"), html.find("second line"));
  const std::string dump_after = ReadFile("DrelDataDump.log");
  EXPECT_EQ(dump_after.substr(dump.size()), "Notes: SMR 1.5\" <b>&\"\nNotes: second line\n");
  const std::string pdf = ReadFile("report.pdf");
  EXPECT_EQ(pdf.substr(0, 4), "%PDF");
  namespace fs = std::filesystem;
  const fs::perms readable = fs::perms::owner_read | fs::perms::owner_write |
                             fs::perms::group_read | fs::perms::others_read;
  EXPECT_EQ(fs::status("report.pdf").permissions(), readable);
  EXPECT_EQ(fs::status("DRELReport.html").permissions(), readable);
  // The PDF's text is searchable: "Offset" is laid out as six glyphs, with no "ff" ligature.
  QTextDocument printed;
  result->MakeReportDocument(printed);
  printed.size();  // lays the document out
  const QTextBlock row = printed.find("T-Axis Offset(mm)").block();
  ASSERT_TRUE(row.isValid());
  const int at = static_cast<int>(row.text().indexOf("Offset"));
  int glyphs = 0;
  for (const QGlyphRun& run : row.layout()->glyphRuns(at, 6)) {
    glyphs += static_cast<int>(run.glyphIndexes().size());
  }
  EXPECT_EQ(glyphs, 6);
  EXPECT_FALSE(wizard_->isVisible());
}

TEST_F(WizardTest, ATrackerWithATwoFaceErrorGetsItsTrueSetBack) {
  OpenWizard();
  // The instrument's own set (wire order); the set in force is zero, so the error is the true set.
  const std::array<float, 12> truth = {0.08f, -0.05f, 0.03f, 0.006f, -0.004f, 0.009f,
                                       5e-5f, 5e-5f,  0.0f,  0.0f,   0.0f,    0.0f};
  Tracker().UpdateState([&](tovik::sim::TrackerState& s) {
    s.geometric_error = true;
    s.true_drel = truth;
  });
  MeasureAllPositions();
  ASSERT_EQ(wizard_->currentId(), 5);
  const lt::DrelParameters p = wizard_->ResultPage()->Parameters();
  // Tolerances: the single-precision formulas and the measured (not true) distances in them.
  EXPECT_NEAR(p.t_offset, truth[0], 0.01);
  EXPECT_NEAR(p.z_offset, truth[1], 0.01);
  EXPECT_NEAR(p.t_deviation, truth[2], 2e-5);
  EXPECT_NEAR(p.z_deviation, truth[3], 2e-5);
  EXPECT_NEAR(p.squareness, truth[4], 1e-4);
  EXPECT_NEAR(p.tv_distance, truth[5], 1e-3);
  EXPECT_NEAR(p.slope_c, truth[6], 5e-6);
  EXPECT_NEAR(p.slope_d, truth[6], 5e-6);
  // Finish/Update writes them to the simulated tracker's store.
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::No);
  WriteResult();
  EXPECT_EQ(Tracker().State().drel[0], p.t_offset);
  EXPECT_EQ(Tracker().State().drel[4], p.squareness);
  EXPECT_EQ(Tracker().State().drel[5], p.tv_distance);
  EXPECT_EQ(Tracker().State().calibration_writes, 1u);
}

TEST_F(WizardTest, ReportCellsAndAFailedWriteThatMayBeRetried) {
  OpenWizard();
  MeasureAllPositions();
  lt::DrelResult* result = wizard_->ResultPage();
  ASSERT_TRUE(result->IsValid()) << result->Parameters().t_offset;
  // A failed write: the box, the page stays and builds no report.
  tovik::sim::MethodBehaviour refused;
  refused.ack_error = 18;
  refused.once = true;
  Tracker().SetBehaviour(ltc::WriteCalibrationParameters, refused);
  {
    ModalAnswerer answers;
    answers.AnswerBox(QMessageBox::Ok);
    WriteResult();
    ASSERT_EQ(answers.Boxes().size(), 1u);
    // The tracker's refusal (Unsupported), not some other failure on the way.
    EXPECT_EQ(answers.Boxes()[0].text, "The result could not be written to the tracker.");
    EXPECT_EQ(answers.Boxes()[0].informative,
              "DREL write error: (Unsupported)\nUnsupported: This operation is unsupported. "
              "(error 18)");
    EXPECT_TRUE(result->Report().isEmpty());
    EXPECT_TRUE(wizard_->isVisible());
  }
  // Retried, with the tracker acknowledging the set late (as a busy tracker or host does): No to
  // saving closes the wizard; nothing saved, the report cells as specified.
  tovik::sim::MethodBehaviour late;
  late.ack_delay = std::chrono::milliseconds(150);
  late.once = true;
  Tracker().SetBehaviour(ltc::SetDrelCalibrationParameters, late);
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::No);
  WriteResult();
  EXPECT_FALSE(QFile::exists("DRELReport.html"));
  EXPECT_FALSE(wizard_->isVisible());
  EXPECT_TRUE(result->Report().contains("<tr><th>T-Axis Beam Deviation(deg)</th><td>"));
  EXPECT_TRUE(result->Report().contains("<table border=\"1\">"));
}

TEST_F(WizardTest, UnwritableFilesWarnAndTheSequenceGoesOn) {
  OpenWizard();
  std::filesystem::create_directory("DrelDataDump.log");
  std::filesystem::create_directory("DRELReport.html");
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::Ok);  // the dump
  MeasureAllPositions();
  EXPECT_EQ(wizard_->currentId(), 5);
  ASSERT_GE(answers.Boxes().size(), 1u);
  EXPECT_TRUE(answers.Boxes()[0].text.contains("DrelDataDump.log"))
      << answers.Boxes()[0].text.toStdString() << " / " << answers.Boxes()[0].detail.toStdString();
  answers.AnswerBox(QMessageBox::Yes);
  answers.AnswerFileDialog("");        // cancelled: no PDF
  answers.AnswerBox(QMessageBox::Ok);  // the report file
  WriteResult();
  EXPECT_EQ(answers.Boxes().size(), 3u);
  EXPECT_TRUE(answers.Boxes().back().text.contains("DRELReport.html"));
  EXPECT_TRUE(std::filesystem::is_directory("DRELReport.html"));
  EXPECT_FALSE(wizard_->isVisible());
}

// A measurement fails as the tracker goes quiet: while the operator has not yet read the box, the
// page behind it keeps checking and marks its last reading as not current.
TEST_F(WizardTest, BehindTheErrorBoxTheReadingTurnsNotCurrent) {
  OpenWizard();
  Next();
  PlaceReflector(0.0f, 800.0f);
  ASSERT_TRUE(PickOffered(0));
  // The page's clock stands still unless the test moves it.
  auto now = std::chrono::steady_clock::now();
  Page(0)->SetClock([&] { return now; });
  tovik::sim::MethodBehaviour refused;
  refused.ack_error = 18;
  refused.once = true;
  Tracker().SetBehaviour(ltc::GetDrelCalibrationParameters, refused);
  bool box_seen = false;
  bool stale_behind_box = false;
  QString box_text;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    if (!box_seen) {
      box_seen = true;
      box_text = box->text();
      Tracker().PauseStream(true);
    }
    now += std::chrono::milliseconds(100);
    stale_behind_box = Page(0)->IsStale() && Page(0)->StatusPicture() == ":/drel/drel_stale" &&
                       !Page(0)->PickOffered();
    if (stale_behind_box || std::chrono::steady_clock::now() > give_up) {
      box->button(QMessageBox::Ok)->click();
    }
  });
  watch.start(20);
  Pick();
  ASSERT_TRUE(PumpUntil([&] { return box_seen && !QApplication::activeModalWidget(); },
                        std::chrono::seconds(60)));
  EXPECT_EQ(box_text, "The measurement at position A failed.");
  EXPECT_TRUE(stale_behind_box);
  EXPECT_FALSE(Page(0)->IsMeasuring());
  EXPECT_TRUE(Page(0)->IsStale());
  Tracker().PauseStream(false);
}

// Far shorter than the tracker's acknowledgement wait (seconds), and long enough for a busy
// 2-core machine that holds the GUI thread back by a few scheduler slices.
constexpr std::chrono::milliseconds kFrameBound{500};

// The camera window and the wizard share the GUI thread: a mode change that waits for a frozen
// tracker runs beside both, and the position page marks its reading not current as it would
// without the camera window.
TEST_F(WizardTest, WhileACameraModeChangeWaitsThePageMarksItsReadingNotCurrent) {
  OpenWizard();
  Next();
  PlaceReflector(0.0f, 800.0f);
  ASSERT_TRUE(PickOffered(0));
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  QWidget* camera = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  ASSERT_NE(camera, nullptr);
  auto* single = camera->findChild<QAbstractButton*>("singleSMR");
  auto* enable_seekcam = camera->findChild<QWidget*>("enableSeekcam");
  ASSERT_TRUE(single && enable_seekcam);
  ModalAnswerer answers;
  Tracker().Freeze(true);
  const auto frozen = std::chrono::steady_clock::now();
  // The simulator takes the freeze at its next look at the connection.
  PumpFor(std::chrono::milliseconds(300));
  tovik::testing::GuiThreadWatch watch;
  const auto clicked = std::chrono::steady_clock::now();
  single->click();
  const auto click_took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - clicked);
  EXPECT_LT(click_took, kFrameBound) << "the click held the GUI thread " << click_took.count()
                                     << " ms";
  ASSERT_TRUE(PumpUntil([&] { return Page(0)->IsStale(); }, std::chrono::seconds(20)));
  const auto stale_after = std::chrono::steady_clock::now() - frozen;
  // The second of kStaleAfter, the page's tick and a busy machine's delay.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(stale_after).count(),
            (lt::DrelPositionPage::kStaleAfter + std::chrono::milliseconds(1500)).count())
      << "ms from the freeze until the reading was marked not current";
  EXPECT_FALSE(enable_seekcam->isEnabled()) << "the mode change no longer waits";
  EXPECT_TRUE(PickWithdrawn(0));
  EXPECT_EQ(Page(0)->StatusPicture(), ":/drel/drel_stale");
  EXPECT_LT(watch.Longest().count(), kFrameBound.count()) << "ms the GUI thread was held";
  Tracker().Freeze(false);
  ASSERT_TRUE(PumpUntil([&] { return enable_seekcam->isEnabled(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(PickOffered(0));
  EXPECT_TRUE(answers.Boxes().empty());
  RecordProperty("stale_after_ms",
                 static_cast<int>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(stale_after).count()));
}

// "Abort" asks the tracker to abort, which waits for its acknowledgement: with the tracker frozen
// the wizard still closes within a frame, the abort reaches the tracker when it speaks again, and
// a host's Close meanwhile neither waits for the call nor calls back into the wizard.
TEST_F(WizardTest, AnAbortWaitingForAFrozenTrackerLeavesTheGuiThreadFree) {
  OpenWizard();
  Next();
  ASSERT_EQ(wizard_->currentId(), 1);
  Tracker().Freeze(true);
  PumpFor(std::chrono::milliseconds(300));
  Tracker().ClearRequests();
  tovik::testing::GuiThreadWatch watch;
  const auto clicked = std::chrono::steady_clock::now();
  wizard_->button(QWizard::BackButton)->click();
  const auto click_took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - clicked);
  EXPECT_LT(click_took, kFrameBound) << "the abort held the GUI thread " << click_took.count()
                                     << " ms";
  EXPECT_FALSE(wizard_->isVisible());
  PumpFor(std::chrono::milliseconds(500));
  EXPECT_LT(watch.Longest().count(), kFrameBound.count()) << "ms the GUI thread was held";
  // The host closes the wizard while the abort still waits; the tracker speaks again meanwhile.
  std::thread thaw([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Tracker().Freeze(false);
  });
  EXPECT_EQ(facade_->CloseDrelCalibrationWindow(), ErrorType::Success);
  thaw.join();
  EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->Wizard(), nullptr);
  EXPECT_TRUE(Tracker().WaitForRequests(1, std::chrono::seconds(20)));
  EXPECT_FALSE(Tracker().RequestsFor(ltc::AbortProcedure).empty());
  PumpFor(std::chrono::milliseconds(200));
}

// Once a position is measured, Escape, the close box and "Abort" ask before they end the check;
// the question's default and its Escape keep it. Before that they end it at once.
enum class EndBy { Escape, CloseBox, Abort };
enum class Answer { None, Yes, No, EscapeKey, ReturnKey, Ok };  // to the question
struct EndCase {
  const char* name;
  bool measured;  // position A measured (the wizard on B), or the wizard still on A
  EndBy by;
  Answer answer;
  bool ends;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

// Has `answers` give `answer` to the next question.
void Expect(ModalAnswerer& answers, Answer answer) {
  switch (answer) {
    case Answer::None: break;
    case Answer::Yes: answers.AnswerBox(QMessageBox::Yes); break;
    case Answer::No: answers.AnswerBox(QMessageBox::No); break;
    case Answer::EscapeKey: answers.AnswerBoxByKey(Qt::Key_Escape); break;
    case Answer::ReturnKey: answers.AnswerBoxByKey(Qt::Key_Return); break;
    case Answer::Ok: answers.AnswerBox(QMessageBox::Ok); break;
  }
}

class EndTheCheckTest : public WizardTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndTheCheckTest, AsksOnlyWhenMeasurementsWouldBeLost) {
  const EndCase& c = GetParam();
  OpenWizard();
  Next();
  if (c.measured) {
    PlaceReflector(kPlaced[0][0], kPlaced[0][1]);
    ASSERT_TRUE(PickOffered(0));
    Pick();
    ASSERT_TRUE(PumpUntil([&] { return wizard_->currentId() == 2; }, std::chrono::seconds(90)));
  }
  const int page = wizard_->currentId();
  const lt::DrelMeasurement measured = wizard_->Records()[0];
  Tracker().ClearRequests();
  ModalAnswerer answers;
  Expect(answers, c.answer);
  switch (c.by) {
    case EndBy::Escape: QTest::keyClick(wizard_, Qt::Key_Escape); break;
    // The window system's close, as from the title bar.
    case EndBy::CloseBox: wizard_->windowHandle()->close(); break;
    case EndBy::Abort: wizard_->button(QWizard::BackButton)->click(); break;
  }
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(answers.Boxes().size(), c.measured ? 1u : 0u);
  EXPECT_EQ(answers.Unexpected(), 0);
  if (!answers.Boxes().empty()) {
    EXPECT_EQ(answers.Boxes()[0].title, "TOVIK Laser Tracker DREL Calibration");
    EXPECT_TRUE(answers.Boxes()[0].text.contains("discarded"))
        << answers.Boxes()[0].text.toStdString();
  }
  if (c.ends) {
    EXPECT_FALSE(wizard_->isVisible());
    // The abort goes through the wizard's worker: a loaded machine may take a while.
    EXPECT_TRUE(PumpUntil([&] { return !Tracker().RequestsFor(ltc::AbortProcedure).empty(); }));
    return;
  }
  EXPECT_TRUE(wizard_->isVisible());
  EXPECT_EQ(wizard_->currentId(), page);
  EXPECT_TRUE(Tracker().RequestsFor(ltc::AbortProcedure).empty());
  EXPECT_EQ(wizard_->Records()[0].frontsight_distance, measured.frontsight_distance);
  // The check goes on where it was: B is measured next.
  PlaceReflector(kPlaced[1][0], kPlaced[1][1]);
  EXPECT_TRUE(PickOffered(1));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, EndTheCheckTest,
    ::testing::Values(
        EndCase{"EscapeBeforeAnyMeasurement", false, EndBy::Escape, Answer::None, true},
        EndCase{"CloseBoxBeforeAnyMeasurement", false, EndBy::CloseBox, Answer::None, true},
        EndCase{"EscapeThenEscape", true, EndBy::Escape, Answer::EscapeKey, false},
        EndCase{"EscapeThenReturn", true, EndBy::Escape, Answer::ReturnKey, false},
        EndCase{"EscapeThenYes", true, EndBy::Escape, Answer::Yes, true},
        EndCase{"CloseBoxThenNo", true, EndBy::CloseBox, Answer::No, false},
        EndCase{"CloseBoxThenYes", true, EndBy::CloseBox, Answer::Yes, true},
        EndCase{"AbortThenNo", true, EndBy::Abort, Answer::No, false},
        EndCase{"AbortThenYes", true, EndBy::Abort, Answer::Yes, true}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// Enter never moves the tracker: on the result page (whose Finish button reads "Cancel" and homes
// the tracker) and on a position page with "Pick" offered, with the key on the page or on a
// button that holds the focus.
struct EnterCase {
  const char* name;
  int page;                     // 1 (position A) or 5 (the result)
  QWizard::WizardButton focus;  // the button the key goes to; NButtons: the wizard itself
  Qt::Key key;
};

void PrintTo(const EnterCase& c, std::ostream* out) { *out << c.name; }

class EnterKeyTest : public WizardTest, public ::testing::WithParamInterface<EnterCase> {};

TEST_P(EnterKeyTest, EnterDoesNotMoveOrWriteToTheTracker) {
  const EnterCase& c = GetParam();
  OpenWizard();
  if (c.page == 1) {
    Next();
    PlaceReflector(0.0f, 800.0f);
    ASSERT_TRUE(PickOffered(0));
  } else {
    ASSERT_NO_FATAL_FAILURE(ShowValidResult());
  }
  PumpFor(std::chrono::milliseconds(300));
  for (const auto which : {QWizard::FinishButton, QWizard::CustomButton1, QWizard::BackButton,
                           QWizard::CancelButton}) {
    auto* push = qobject_cast<QPushButton*>(wizard_->button(which));
    ASSERT_NE(push, nullptr);
    EXPECT_FALSE(push->isDefault() || push->autoDefault()) << which;
  }
  Tracker().ClearRequests();
  QWidget* target = wizard_;
  if (c.focus != QWizard::NButtons) {
    target = wizard_->button(c.focus);
    ASSERT_TRUE(target->isVisible());
    target->setFocus();
  }
  QTest::keyClick(target, c.key);
  PumpFor(std::chrono::milliseconds(500));
  EXPECT_TRUE(wizard_->isVisible());
  EXPECT_EQ(wizard_->currentId(), c.page);
  EXPECT_FALSE(Page(0)->IsMeasuring());
  for (const auto method : {ltc::Home, ltc::AbortProcedure, ltc::PointToSpherical,
                            ltc::SetDrelCalibrationParameters, ltc::WriteCalibrationParameters}) {
    EXPECT_TRUE(Tracker().RequestsFor(method).empty()) << static_cast<int>(method);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, EnterKeyTest,
    ::testing::Values(EnterCase{"ResultPageReturn", 5, QWizard::NButtons, Qt::Key_Return},
                      EnterCase{"ResultPageEnter", 5, QWizard::NButtons, Qt::Key_Enter},
                      EnterCase{"ResultPageOnCancel", 5, QWizard::FinishButton, Qt::Key_Return},
                      EnterCase{"ResultPageOnUpdate", 5, QWizard::CustomButton1, Qt::Key_Return},
                      EnterCase{"PositionPageReturn", 1, QWizard::NButtons, Qt::Key_Return},
                      EnterCase{"PositionPageOnPick", 1, QWizard::CustomButton1, Qt::Key_Return},
                      EnterCase{"PositionPageOnAbort", 1, QWizard::BackButton, Qt::Key_Return}),
    [](const ::testing::TestParamInfo<EnterCase>& info) { return std::string(info.param.name); });

// On the result page Escape and the close box ask while the result is not written to the tracker
// (the question's default and its Escape keep the page, and the result can still be written);
// the page's own "Cancel", which homes the tracker, ends the check at once as it always did.
enum class ResultEndBy { Escape, CloseBox, CancelButton };
struct ResultEndCase {
  const char* name;
  ResultEndBy by;
  Answer answer;  // to the question
  bool asks;
  bool ends;
};

void PrintTo(const ResultEndCase& c, std::ostream* out) { *out << c.name; }

class ResultEndTest : public WizardTest, public ::testing::WithParamInterface<ResultEndCase> {};

TEST_P(ResultEndTest, AsksWhileTheResultIsNotWritten) {
  const ResultEndCase& c = GetParam();
  OpenWizard();
  ASSERT_NO_FATAL_FAILURE(ShowValidResult());
  const lt::DrelParameters computed = wizard_->ResultPage()->Parameters();
  Tracker().ClearRequests();
  ModalAnswerer answers;
  Expect(answers, c.answer);
  switch (c.by) {
    case ResultEndBy::Escape: QTest::keyClick(wizard_, Qt::Key_Escape); break;
    case ResultEndBy::CloseBox: wizard_->windowHandle()->close(); break;
    case ResultEndBy::CancelButton: wizard_->button(QWizard::FinishButton)->click(); break;
  }
  PumpFor(std::chrono::milliseconds(300));
  ASSERT_EQ(answers.Boxes().size(), c.asks ? 1u : 0u);
  EXPECT_EQ(answers.Unexpected(), 0);
  if (c.asks) {
    EXPECT_EQ(answers.Boxes()[0].title, "TOVIK Laser Tracker DREL Calibration");
    EXPECT_EQ(answers.Boxes()[0].text,
              "The result has not been written to the tracker and will be discarded. Do you "
              "want to end the Full DREL check?");
  }
  if (c.ends) {
    EXPECT_FALSE(wizard_->isVisible());
    EXPECT_EQ(Tracker().State().calibration_writes, 0u);
    return;
  }
  EXPECT_TRUE(wizard_->isVisible());
  EXPECT_EQ(wizard_->currentId(), 5);
  for (const auto method : {ltc::Home, ltc::AbortProcedure, ltc::SetDrelCalibrationParameters,
                            ltc::WriteCalibrationParameters}) {
    EXPECT_TRUE(Tracker().RequestsFor(method).empty()) << static_cast<int>(method);
  }
  // The result kept is the one written.
  answers.AnswerBox(QMessageBox::No);  // to saving the report
  wizard_->button(QWizard::CustomButton1)->click();
  // The write runs on the wizard's worker; the wizard closes after its end.
  EXPECT_TRUE(PumpUntil([&] { return !wizard_->isVisible(); }, std::chrono::seconds(30)));
  EXPECT_EQ(Tracker().State().calibration_writes, 1u);
  EXPECT_EQ(Tracker().State().drel[0], computed.t_offset);
  EXPECT_FALSE(wizard_->isVisible());
  EXPECT_EQ(answers.Unexpected(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ResultEndTest,
    ::testing::Values(
        ResultEndCase{"EscapeThenNo", ResultEndBy::Escape, Answer::No, true, false},
        ResultEndCase{"EscapeThenEscape", ResultEndBy::Escape, Answer::EscapeKey, true, false},
        ResultEndCase{"EscapeThenReturn", ResultEndBy::Escape, Answer::ReturnKey, true, false},
        ResultEndCase{"EscapeThenYes", ResultEndBy::Escape, Answer::Yes, true, true},
        ResultEndCase{"CloseBoxThenNo", ResultEndBy::CloseBox, Answer::No, true, false},
        ResultEndCase{"CloseBoxThenYes", ResultEndBy::CloseBox, Answer::Yes, true, true},
        ResultEndCase{"CancelDoesNotAsk", ResultEndBy::CancelButton, Answer::None, false, true}),
    [](const ::testing::TestParamInfo<ResultEndCase>& info) {
      return std::string(info.param.name);
    });

// How long a window goes without showing anything new, watched from a thread of its own (a held
// GUI thread cannot time itself): `count` is sampled every 10 ms, and `poke`, when given, runs
// there every 100 ms first (a key posted as a keyboard would post it).
class StillWatch {
 public:
  explicit StillWatch(std::function<std::uint64_t()> count, std::function<void()> poke = {})
      : count_(std::move(count)), poke_(std::move(poke)) {
    thread_ = std::thread([this] { Watch(); });
  }
  ~StillWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The longest stretch without a change, counting one still going on.
  std::chrono::milliseconds Longest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(longest_, tovik::testing::Clock::now() - changed_));
  }

 private:
  void Watch() {
    std::uint64_t last = count_();
    auto poked = tovik::testing::Clock::now() - std::chrono::seconds(1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      changed_ = tovik::testing::Clock::now();
    }
    while (!stop_) {
      const auto now = tovik::testing::Clock::now();
      if (poke_ && now - poked >= std::chrono::milliseconds(100)) {
        poke_();
        poked = now;
      }
      const std::uint64_t value = count_();
      if (value != last) {
        last = value;
        std::lock_guard<std::mutex> lock(mutex_);
        longest_ = std::max(longest_, now - changed_);
        changed_ = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::function<std::uint64_t()> count_;
  std::function<void()> poke_;
  mutable std::mutex mutex_;
  tovik::testing::Clock::duration longest_{};
  tovik::testing::Clock::time_point changed_ = tovik::testing::Clock::now();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A window closes while calls wait for a frozen tracker: the operator closes the camera window
// under a waiting multi-SMR start (the wizard on its result page beside it), or the host closes
// the wizard after a step back on A, or with four calls queued (the camera window beside it).
// The close never holds the GUI thread; the other window goes on drawing; the calls given are
// made once the tracker speaks again (the abort reaches it, the stop follows the start).
enum class CloseWay { CameraWindowByTheOperator, WizardByTheHostAfterAStepBack, WizardByTheHostWithFourCallsQueued };
struct CloseWayCase {
  const char* name;
  CloseWay way;
};

void PrintTo(const CloseWayCase& c, std::ostream* out) { *out << c.name; }

class CloseWhileCallsWaitTest : public WizardTest,
                                public ::testing::WithParamInterface<CloseWayCase> {
 protected:
  // The host closes the wizard from a thread of its own while this thread runs the events; how
  // long the call took.
  std::chrono::milliseconds HostClosesTheWizard() {
    std::atomic<bool> done{false};
    std::atomic<ErrorType> result{ErrorType::InternalError};
    const auto start = tovik::testing::Clock::now();
    tovik::testing::JoinedThread host;
    host.thread = std::thread([&] {
      result = facade_->CloseDrelCalibrationWindow();
      done = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }, std::chrono::seconds(60)));
    const auto took = tovik::testing::Clock::now() - start;
    host.thread.join();
    EXPECT_EQ(result.load(), ErrorType::Success);
    EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->Wizard(), nullptr);
    return std::chrono::duration_cast<std::chrono::milliseconds>(took);
  }
};

TEST_P(CloseWhileCallsWaitTest, HoldsNoWindowAndTheCallsReachTheTrackerAfterTheThaw) {
  namespace tcc = TrackerCameraCommunication;
  const CloseWayCase& c = GetParam();
  const bool camera_closes = c.way == CloseWay::CameraWindowByTheOperator;
  OpenWizard();
  if (camera_closes) {
    ASSERT_NO_FATAL_FAILURE(ShowValidResult());
  } else {
    Next();
    ASSERT_EQ(wizard_->currentId(), 1);
  }
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  QPointer<lt::SeekcamControlDialog> camera = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  ASSERT_TRUE(camera);
  ASSERT_TRUE(PumpUntil([&] { return camera->Statistics().displayed >= 2; }));
  ModalAnswerer answers;
  Tracker().Freeze(true);
  // The simulator takes the freeze at its next look at the connection.
  PumpFor(std::chrono::milliseconds(300));
  Tracker().ClearRequests();
  Camera().ClearRequests();

  // The window that stays: keys typed into the wizard's notes, or the camera window's pictures.
  std::atomic<std::uint64_t> keys{0};
  std::unique_ptr<StillWatch> other;
  if (camera_closes) {
    QTextEdit* notes = wizard_->ResultPage()->Notes();
    QObject::connect(notes, &QTextEdit::textChanged, [&keys] { ++keys; });
    other = std::make_unique<StillWatch>([&keys] { return keys.load(); },
                                         [notes] {
                                           const lt::QtHandOffScope posting;
                                           QCoreApplication::postEvent(
                                               notes, new QKeyEvent(QEvent::KeyPress, Qt::Key_X,
                                                                    Qt::NoModifier, "x"));
                                         });
  } else {
    const lt::SeekcamControlDialog* window = camera;
    other = std::make_unique<StillWatch>([window] { return window->Statistics().displayed; });
  }
  tovik::testing::GuiThreadWatch watch;
  std::chrono::milliseconds close_took{};
  switch (c.way) {
    case CloseWay::CameraWindowByTheOperator: {
      camera->findChild<QAbstractButton*>("multiSMR")->click();
      PumpFor(std::chrono::milliseconds(300));
      answers.AnswerBox(QMessageBox::Yes);  // "Are you sure you want to exit?"
      QTimer::singleShot(100, camera, [camera] { camera->windowHandle()->close(); });
      // As the demo does: it waits for the close on the application's thread, then the window
      // is deleted.
      const auto start = tovik::testing::Clock::now();
      EXPECT_EQ(facade_->WaitForSeekcamWindowClosing(), ErrorType::Success);
      close_took = std::chrono::duration_cast<std::chrono::milliseconds>(
          tovik::testing::Clock::now() - start);
      EXPECT_TRUE(camera.isNull());
      EXPECT_TRUE(wizard_->isVisible());
      break;
    }
    case CloseWay::WizardByTheHostAfterAStepBack:
      wizard_->button(QWizard::BackButton)->click();
      EXPECT_FALSE(wizard_->isVisible());
      PumpFor(std::chrono::milliseconds(300));
      close_took = HostClosesTheWizard();
      break;
    case CloseWay::WizardByTheHostWithFourCallsQueued:
      for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(wizard_->Commands()->Run(
            [facade = facade_.get()] { return facade->AbortProcedure(); }))
            << i;
      }
      PumpFor(std::chrono::milliseconds(300));
      close_took = HostClosesTheWizard();
      break;
  }
  wizard_ = lt::SeekcamGui::Of(*facade_)->Wizard();
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_LT(watch.Longest().count(), kFrameBound.count()) << "ms the GUI thread was held";
  // Pictures and keys pass through more threads than the GUI thread's: a wider margin.
  EXPECT_LT(other->Longest().count(), (kFrameBound + std::chrono::seconds(1)).count())
      << "ms the other window showed nothing new";
  other->Stop();
  RecordProperty("close_ms", static_cast<int>(close_took.count()));
  RecordProperty("held_ms", static_cast<int>(watch.Longest().count()));

  Tracker().Freeze(false);
  if (camera_closes) {
    // The start goes on once the tracker answers, and the stop the close asked for follows it:
    // no measurement is left running for a window that is gone.
    EXPECT_TRUE(PumpUntil([&] { return !Camera().RequestsFor(tcc::SetOpMode).empty(); },
                          std::chrono::seconds(20)));
    PumpFor(std::chrono::seconds(2));
    EXPECT_EQ(device_->StopMeasurement(), ErrorType::NoMeasurementIsRunning);
  } else {
    // The abort of the close, behind the calls queued before it.
    const std::size_t aborts = c.way == CloseWay::WizardByTheHostWithFourCallsQueued ? 5u : 1u;
    EXPECT_TRUE(PumpUntil([&] { return Tracker().RequestsFor(ltc::AbortProcedure).size() >= aborts; },
                          std::chrono::seconds(30)))
        << Tracker().RequestsFor(ltc::AbortProcedure).size() << " aborts";
  }
  // No box but the camera window's question before it closes: no end reached a window.
  ASSERT_EQ(answers.Boxes().size(), camera_closes ? 1u : 0u);
  if (camera_closes) {
    EXPECT_EQ(answers.Boxes()[0].text, "Are you sure you want to exit?");
  }
  EXPECT_EQ(answers.Unexpected(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Closing, CloseWhileCallsWaitTest,
    ::testing::Values(
        CloseWayCase{"CameraWindowByTheOperator", CloseWay::CameraWindowByTheOperator},
        CloseWayCase{"WizardByTheHostAfterAStepBack", CloseWay::WizardByTheHostAfterAStepBack},
        CloseWayCase{"WizardByTheHostWithFourCallsQueued",
                     CloseWay::WizardByTheHostWithFourCallsQueued}),
    [](const ::testing::TestParamInfo<CloseWayCase>& info) { return std::string(info.param.name); });

// The facade goes while its wizard's worker holds calls and the tracker is frozen: the call under
// way is waited for (one deadline at most), the calls behind it are not made (they would use the
// facade that is gone), and nothing crashes.
TEST_F(WizardTest, TheFacadeGoingWaitsForTheCallUnderWayAndDropsTheRest) {
  OpenWizard();
  Next();
  Tracker().Freeze(true);
  PumpFor(std::chrono::milliseconds(300));
  std::atomic<int> made{0};
  lt::SeekcamDeviceAccess* facade = facade_.get();
  ASSERT_TRUE(wizard_->Commands()->Run([facade] { return facade->AbortProcedure(); }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(wizard_->Commands()->Run([facade, &made] {
      ++made;
      return facade->AbortProcedure();
    }));
  }
  PumpFor(std::chrono::milliseconds(300));
  wizard_ = nullptr;
  const auto start = tovik::testing::Clock::now();
  facade_.reset();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      tovik::testing::Clock::now() - start);
  EXPECT_EQ(made.load(), 0);
  // The abort under way ends at the latest with its acknowledgement's deadline; a loaded machine
  // adds to the windows' teardown.
  const lt::HardwareCommunication::ExchangeLimits limits;
  const auto one_call = limits.receive_wait * limits.ack_timeouts + std::chrono::seconds(4);
  EXPECT_LT(took.count(), one_call.count()) << "ms the facade's destructor took";
  RecordProperty("destructor_ms", static_cast<int>(took.count()));
  Tracker().Freeze(false);
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(made.load(), 0);
}

// Index of the first request of `method` in `requests` at or after `from`; the size when none.
std::size_t FirstRequest(const std::vector<ltc::BasicCommands>& requests, int method,
                         std::size_t from = 0) {
  for (std::size_t i = from; i < requests.size(); ++i) {
    if (requests[i].method() == method) return i;
  }
  return requests.size();
}

// The wizard goes (replaced by a new one, or closed and opened again) while "Finish/Update"'s
// write waits for a tracker that acknowledges it after 3 s, and the new wizard picks A at once:
// the abort of the closing reaches the tracker after the write and before the new measurement,
// which it therefore does not end; the new wizard's call waits for it on its worker, not on the
// GUI thread.
enum class Successor { kReplaced, kClosedThenOpened };
struct SuccessorCase {
  const char* name;
  Successor successor;
};

void PrintTo(const SuccessorCase& c, std::ostream* out) { *out << c.name; }

class ClosingAbortTest : public WizardTest, public ::testing::WithParamInterface<SuccessorCase> {};

TEST_P(ClosingAbortTest, ReachesTheTrackerBeforeTheNextWizardsMeasurement) {
  OpenWizard();
  ASSERT_NO_FATAL_FAILURE(ShowValidResult());
  constexpr auto kAckDelay = std::chrono::seconds(3);
  tovik::sim::MethodBehaviour slow;
  slow.ack_delay = kAckDelay;
  slow.once = true;
  Tracker().SetBehaviour(ltc::WriteCalibrationParameters, slow);
  Tracker().ClearRequests();
  ModalAnswerer answers;
  wizard_->button(QWizard::CustomButton1)->click();
  ASSERT_TRUE(PumpUntil(
      [&] { return !Tracker().RequestsFor(ltc::WriteCalibrationParameters).empty(); }));
  const auto written = tovik::testing::Clock::now();
  const QPointer<lt::DrelWizard> old = wizard_;
  if (GetParam().successor == Successor::kClosedThenOpened) {
    ASSERT_EQ(facade_->CloseDrelCalibrationWindow(), ErrorType::Success);
  }
  ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  wizard_ = lt::SeekcamGui::Of(*facade_)->Wizard();
  ASSERT_NE(wizard_, nullptr);
  Next();
  PlaceReflector(kPlaced[0][0], kPlaced[0][1]);
  ASSERT_TRUE(PickOffered(0));
  tovik::testing::GuiThreadWatch watch;
  Pick();
  // Picked while the old wizard's write still waited: its abort was still to come.
  EXPECT_LT(tovik::testing::Clock::now() - written, kAckDelay);
  ASSERT_TRUE(MeasuredAndMovedOn(0)) << answers.Boxes().size() << " boxes, the first: "
                                     << (answers.Boxes().empty()
                                             ? std::string()
                                             : answers.Boxes()[0].text.toStdString());
  EXPECT_LT(watch.Longest().count(), kFrameBound.count()) << "ms the GUI thread was held";
  EXPECT_TRUE(PumpWithDeletionsUntil([&] { return !old; }));
  // The write, then the old wizard's abort, then the new measurement (it reads the tracker's
  // parameters first).
  const auto requests = Tracker().Requests();
  const std::size_t write = FirstRequest(requests, ltc::WriteCalibrationParameters);
  const std::size_t abort = FirstRequest(requests, ltc::AbortProcedure);
  const std::size_t measure = FirstRequest(requests, ltc::GetDrelCalibrationParameters);
  ASSERT_LT(measure, requests.size());
  EXPECT_LT(write, abort);
  EXPECT_LT(abort, measure);
  EXPECT_EQ(FirstRequest(requests, ltc::AbortProcedure, abort + 1), requests.size())
      << "an abort after the old wizard's";
  EXPECT_TRUE(answers.Boxes().empty());
  EXPECT_EQ(answers.Unexpected(), 0);
}

// The wizard goes (replaced, or closed and opened again) while it measures at A, the tracker
// acknowledging the restore of its parameters late, and the new wizard picks A at once: the old
// measurement has ended before the new one is asked for, so the new one is not refused as another
// task under way, and the old one's end (aborted) is not taken for the new one's. The new call
// waits on its worker, not on the GUI thread.
TEST_P(ClosingAbortTest, LetsTheNextWizardMeasureWhileTheOldMeasurementEnds) {
  OpenWizard();
  Next();
  PlaceReflector(kPlaced[0][0], kPlaced[0][1]);
  ASSERT_TRUE(PickOffered(0));
  ends_.Clear();
  Tracker().ClearRequests();
  Pick();
  ASSERT_TRUE(PumpUntil(
      [&] { return !Tracker().RequestsFor(ltc::SetDrelCalibrationParameters).empty(); }));
  ASSERT_FALSE(ends_.Has(lt::TaskMode::DrelMeasurement));
  tovik::sim::MethodBehaviour late;
  late.ack_delay = std::chrono::milliseconds(1500);
  Tracker().SetBehaviour(ltc::SetDrelCalibrationParameters, late);
  ModalAnswerer answers;
  const QPointer<lt::DrelWizard> old = wizard_;
  if (GetParam().successor == Successor::kClosedThenOpened) {
    ASSERT_EQ(facade_->CloseDrelCalibrationWindow(), ErrorType::Success);
  }
  ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  wizard_ = lt::SeekcamGui::Of(*facade_)->Wizard();
  ASSERT_NE(wizard_, nullptr);
  Next();
  ASSERT_TRUE(PickOffered(0));
  tovik::testing::GuiThreadWatch watch;
  Pick();
  Tracker().SetBehaviour(ltc::SetDrelCalibrationParameters, {});
  EXPECT_TRUE(MeasuredAndMovedOn(0)) << answers.Boxes().size() << " boxes, the first: "
                                     << (answers.Boxes().empty()
                                             ? std::string()
                                             : answers.Boxes()[0].text.toStdString() + " " +
                                                   answers.Boxes()[0].informative.toStdString());
  EXPECT_LT(watch.Longest().count(), kFrameBound.count()) << "ms the GUI thread was held";
  EXPECT_TRUE(PumpWithDeletionsUntil([&] { return !old; }));
  EXPECT_EQ(answers.Unexpected(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Successors, ClosingAbortTest,
    ::testing::Values(SuccessorCase{"Replaced", Successor::kReplaced},
                      SuccessorCase{"ClosedThenOpened", Successor::kClosedThenOpened}),
    [](const ::testing::TestParamInfo<SuccessorCase>& info) {
      return std::string(info.param.name);
    });

// The wizard is closed while "Finish/Update"'s write waits for a tracker that acknowledges it, and
// then the closing abort, late but each within its acknowledgement deadline, and a new wizard picks
// A at once: its call waits kClosingWorkWait for that closing work, and since the abort is still
// under way then, the measurement is not asked for at all (its start fails TaskOperationTimeout).
TEST_F(WizardTest, ACallStillWaitingForAClosedWizardsWorkAfterTheBoundIsNotMade) {
  OpenWizard();
  ASSERT_NO_FATAL_FAILURE(ShowValidResult());
  // Each within the 8 s the link waits for an acknowledgement; the two together past the bound.
  constexpr auto kAckDelay = std::chrono::seconds(7);
  tovik::sim::MethodBehaviour slow;
  slow.ack_delay = kAckDelay;
  slow.once = true;
  Tracker().SetBehaviour(ltc::WriteCalibrationParameters, slow);
  Tracker().SetBehaviour(ltc::AbortProcedure, slow);
  Tracker().ClearRequests();
  ModalAnswerer answers;
  wizard_->button(QWizard::CustomButton1)->click();
  ASSERT_TRUE(
      PumpUntil([&] { return !Tracker().RequestsFor(ltc::WriteCalibrationParameters).empty(); }));
  const auto written = tovik::testing::Clock::now();
  ASSERT_EQ(facade_->CloseDrelCalibrationWindow(), ErrorType::Success);
  ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  wizard_ = lt::SeekcamGui::Of(*facade_)->Wizard();
  ASSERT_NE(wizard_, nullptr);
  Next();
  PlaceReflector(kPlaced[0][0], kPlaced[0][1]);
  ASSERT_TRUE(PickOffered(0));
  answers.AnswerBox(QMessageBox::Ok);
  const auto picked = tovik::testing::Clock::now();
  Pick();
  ASSERT_TRUE(PumpUntil([&] { return !answers.Boxes().empty(); }, std::chrono::seconds(30)))
      << "the measurement was made";
  const auto refused = tovik::testing::Clock::now();
  const auto ms = [](auto duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  };
  // Refused while the abort still waited for its acknowledgement, and never sent.
  EXPECT_GE(ms(refused - picked), lt::kClosingWorkWait.count());
  EXPECT_LT(ms(refused - written), ms(2 * kAckDelay));
  EXPECT_EQ(Tracker().RequestsFor(ltc::AbortProcedure).size(), 1u);
  EXPECT_TRUE(Tracker().RequestsFor(ltc::GetDrelCalibrationParameters).empty());
  EXPECT_EQ(answers.Boxes()[0].text.toStdString(),
            "The measurement at position A could not be started.");
  EXPECT_TRUE(answers.Boxes()[0].informative.startsWith(
      "DREL measurement error: (TaskOperationTimeout)\nTaskOperationTimeout: "))
      << answers.Boxes()[0].informative.toStdString();
  EXPECT_EQ(answers.Unexpected(), 0);
}

// The facade goes while its wizard measures at A: on the GUI thread, or on a host thread while
// the GUI thread is busy (0 or 1 s). Its going ends the wizard as closing it does: the tracker gets
// the abort, the measurement ends TaskAborted, and a new facade's wizard on the same device
// measures A at once, also when the aborted measurement's restore of the tracker's parameters, or
// the abort itself, is acknowledged late. The destructor waits for neither the GUI thread nor more
// than the abort and that end.
struct FacadeGoesCase {
  const char* name;
  bool host_thread;
  std::chrono::milliseconds gui_busy;
  bool slow_restore = false;
  // The tracker acknowledges the going's abort this late (0: at once).
  std::chrono::milliseconds abort_ack_delay{0};
};

void PrintTo(const FacadeGoesCase& c, std::ostream* out) { *out << c.name; }

class FacadeGoesWhileMeasuringTest : public WizardTest,
                                     public ::testing::WithParamInterface<FacadeGoesCase> {};

TEST_P(FacadeGoesWhileMeasuringTest, AbortsTheMeasurementAndANewFacadeMeasures) {
  const FacadeGoesCase& c = GetParam();
  OpenWizard();
  Next();
  PlaceReflector(kPlaced[0][0], kPlaced[0][1]);
  ASSERT_TRUE(PickOffered(0));
  ends_.Clear();
  Tracker().ClearRequests();
  Pick();
  // Under way: the measurement has read the tracker's parameters.
  ASSERT_TRUE(PumpUntil(
      [&] { return !Tracker().RequestsFor(ltc::GetDrelCalibrationParameters).empty(); }));
  ASSERT_FALSE(ends_.Has(lt::TaskMode::DrelMeasurement));
  if (c.slow_restore) {
    ASSERT_TRUE(PumpUntil(
        [&] { return !Tracker().RequestsFor(ltc::SetDrelCalibrationParameters).empty(); }));
    tovik::sim::MethodBehaviour late;
    late.ack_delay = std::chrono::milliseconds(1500);
    Tracker().SetBehaviour(ltc::SetDrelCalibrationParameters, late);
  }
  if (c.abort_ack_delay.count() > 0) {
    tovik::sim::MethodBehaviour late;
    late.ack_delay = c.abort_ack_delay;
    Tracker().SetBehaviour(ltc::AbortProcedure, late);
  }
  const QPointer<lt::DrelWizard> old = wizard_;
  wizard_ = nullptr;
  if (c.host_thread) {
    std::atomic<bool> gone{false};
    tovik::testing::JoinedThread host;
    host.thread = std::thread([&] {
      facade_.reset();
      gone = true;
    });
    std::this_thread::sleep_for(c.gui_busy);
    // Without the GUI thread: the destructor does not wait for it.
    const auto limit = tovik::testing::Clock::now() + std::chrono::seconds(20);
    while (!gone && tovik::testing::Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone.load()) << "the facade's destructor waited for the GUI thread";
  } else {
    facade_.reset();
  }
  EXPECT_TRUE(PumpWithDeletionsUntil([&] { return !old; }, std::chrono::seconds(20)));
  EXPECT_FALSE(Tracker().RequestsFor(ltc::AbortProcedure).empty());

  ModalAnswerer answers;
  MakeFacade();
  ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  wizard_ = lt::SeekcamGui::Of(*facade_)->Wizard();
  ASSERT_NE(wizard_, nullptr);
  Next();
  ASSERT_TRUE(PickOffered(0));
  Pick();
  if (c.slow_restore) Tracker().SetBehaviour(ltc::SetDrelCalibrationParameters, {});
  Tracker().SetBehaviour(ltc::AbortProcedure, {});
  ErrorType end = ErrorType::Success;
  ASSERT_TRUE(PumpUntil([&] { return ends_.Has(lt::TaskMode::DrelMeasurement, &end); }));
  EXPECT_EQ(end, ErrorType::TaskAborted) << lt::ErrorTypeName(end);
  EXPECT_TRUE(MeasuredAndMovedOn(0)) << answers.Boxes().size() << " boxes, the first: "
                                     << (answers.Boxes().empty()
                                             ? std::string()
                                             : answers.Boxes()[0].text.toStdString());
  EXPECT_EQ(answers.Unexpected(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Going, FacadeGoesWhileMeasuringTest,
    ::testing::Values(
        FacadeGoesCase{"OnTheGuiThread", false, std::chrono::milliseconds(0)},
        FacadeGoesCase{"OnAHostThread", true, std::chrono::milliseconds(0)},
        FacadeGoesCase{"OnAHostThreadTheGuiThreadBusy1s", true, std::chrono::milliseconds(1000)},
        FacadeGoesCase{"OnTheGuiThreadRestoreAckedLate", false, std::chrono::milliseconds(0), true},
        FacadeGoesCase{"OnAHostThreadRestoreAckedLate", true, std::chrono::milliseconds(0), true},
        FacadeGoesCase{"OnAHostThreadTheGuiThreadBusy1sAbortAckedAfter3s", true,
                       std::chrono::milliseconds(1000), false, std::chrono::milliseconds(3000)}),
    [](const ::testing::TestParamInfo<FacadeGoesCase>& info) {
      return std::string(info.param.name);
    });

// The facade goes with the tracker frozen while its wizard measures at A and a multi-SMR run it
// started is left going, collecting its point: the wizard's abort waits for the tracker's lost
// verdict and the run's stop for the run's end, which the frozen samples hold back. Their waits
// overlap: the destructor, on the GUI thread or on a host thread, holds its stated bound, and both
// the abort and the stop are made (the tracker gets the abort; the run ends without the point it
// was collecting and without moving the camera on).
struct FacadeGoesBesideARunCase {
  const char* name;
  bool host_thread;
};

void PrintTo(const FacadeGoesBesideARunCase& c, std::ostream* out) { *out << c.name; }

class FacadeGoesBesideARunTest : public WizardTest,
                                 public ::testing::WithParamInterface<FacadeGoesBesideARunCase> {
 protected:
  static void CountRecord(const lt::MeasurementResult&, void* records) {
    ++*static_cast<std::atomic<int>*>(records);
  }
};

// The destructor's bound: one device call's deadline (a command to a frozen tracker ends about
// kTrackerSilenceLimit + kTrackerQueryWait after its last packet, a run's stop waits at most
// kStopWaitLimit), or kAbortedMeasurementEndWait from the abort when that is longer. The margin is
// for a busy 2-core machine; the abort's and the stop's waits one after the other go well past it.
constexpr std::chrono::milliseconds kGoingBound =
    std::max(
        {lt::LaserTrackerDevice::kTrackerSilenceLimit + lt::LaserTrackerDevice::kTrackerQueryWait,
         lt::DataCollection::kStopWaitLimit, lt::kAbortedMeasurementEndWait}) +
    std::chrono::milliseconds(1500);

TEST_P(FacadeGoesBesideARunTest, OverlapsTheAbortAndTheStopWithinOneDeadline) {
  namespace tcc = TrackerCameraCommunication;
  OpenWizard();
  Next();
  PlaceReflector(kPlaced[0][0], kPlaced[0][1]);
  ASSERT_TRUE(PickOffered(0));
  Tracker().ClearRequests();
  Pick();
  ASSERT_TRUE(
      PumpUntil([&] { return !Tracker().RequestsFor(ltc::GetDrelCalibrationParameters).empty(); }));
  // A slow stream keeps the wizard's measurement waiting for its samples and the run collecting
  // its first point (3000 samples) for seconds.
  Tracker().SetStreamRate(250.0);
  std::atomic<int> records{0};
  ASSERT_EQ(facade_->StartMultiSmrMeasurement(3000, &CountRecord, &records), ErrorType::Success);
  PumpFor(std::chrono::milliseconds(1000));
  ASSERT_EQ(records.load(), 0);
  Tracker().Freeze(true);
  // The simulator takes the freeze at its next look at the connection.
  PumpFor(std::chrono::milliseconds(300));
  Tracker().ClearRequests();
  const std::size_t steps = Camera().RequestsFor(tcc::NextSMR).size();

  const QPointer<lt::DrelWizard> old = wizard_;
  wizard_ = nullptr;
  std::atomic<long long> took_ms{-1};
  const auto destroy = [&] {
    const auto start = tovik::testing::Clock::now();
    facade_.reset();
    took_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(tovik::testing::Clock::now() - start)
            .count();
  };
  if (GetParam().host_thread) {
    tovik::testing::JoinedThread host;
    host.thread = std::thread(destroy);
    EXPECT_TRUE(PumpUntil([&] { return took_ms.load() >= 0; }, std::chrono::seconds(30)));
  } else {
    destroy();
  }
  EXPECT_GE(took_ms.load(), 0);
  EXPECT_LT(took_ms.load(), kGoingBound.count()) << "ms the destructor waited";
  RecordProperty("destroy_ms", static_cast<int>(took_ms.load()));
  EXPECT_TRUE(PumpWithDeletionsUntil([&] { return !old; }, std::chrono::seconds(20)));

  Tracker().Freeze(false);
  Tracker().SetStreamRate(2000.0);
  EXPECT_TRUE(PumpUntil([&] { return !Tracker().RequestsFor(ltc::AbortProcedure).empty(); }))
      << "the abort did not reach the tracker";
  // The engine takes a new measurement once the run has ended (a start probes it without stopping
  // the run, as a stop would). A run not stopped would, with the samples flowing again, report the
  // point it was collecting and move the camera on before it ended.
  ErrorType probe = ErrorType::InternalError;
  EXPECT_TRUE(PumpUntil(
      [&] {
        probe = device_->StartTemporalDynamicMeasurement(
            1000, [](const lt::MeasurementResult&, void*) {}, nullptr);
        return probe != ErrorType::OtherMeasurementRunning;
      },
      std::chrono::seconds(40)));
  EXPECT_EQ(probe, ErrorType::Success) << lt::ErrorTypeName(probe);
  EXPECT_EQ(device_->StopMeasurement(), ErrorType::Success);
  EXPECT_EQ(records.load(), 0) << "the run reported after its stop";
  EXPECT_EQ(Camera().RequestsFor(tcc::NextSMR).size(), steps)
      << "the run moved the camera on after its stop";
}

INSTANTIATE_TEST_SUITE_P(Going, FacadeGoesBesideARunTest,
                         ::testing::Values(FacadeGoesBesideARunCase{"OnTheGuiThread", false},
                                           FacadeGoesBesideARunCase{"OnAHostThread", true}),
                         [](const ::testing::TestParamInfo<FacadeGoesBesideARunCase>& info) {
                           return std::string(info.param.name);
                         });

// Escape or the close box while "Finish/Update"'s write waits: a write that has not started
// (another call runs before it) is held while the question is open and is sent only if the
// operator keeps the check; a write under way is not offered for discarding: a notice says that
// it is being written, and the wizard stays until the write's end.
enum class WriteStage { Waiting, UnderWay };
struct DiscardCase {
  const char* name;
  WriteStage stage;
  ResultEndBy by;
  Answer answer;  // to the first box
  bool written;
};

void PrintTo(const DiscardCase& c, std::ostream* out) { *out << c.name; }

class DiscardWhileWritingTest : public WizardTest,
                                public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(DiscardWhileWritingTest, NoBoxSaysWhatIsNotSoAndADiscardedWriteIsNotSent) {
  const DiscardCase& c = GetParam();
  OpenWizard();
  ASSERT_NO_FATAL_FAILURE(ShowValidResult());
  const lt::DrelParameters computed = wizard_->ResultPage()->Parameters();
  const auto writes_before = Tracker().State().calibration_writes;
  std::atomic<bool> gate_open{false};
  if (c.stage == WriteStage::Waiting) {
    // A call that runs before the write until the test lets it end.
    ASSERT_TRUE(wizard_->Commands()->Run([&gate_open] {
      const auto limit = tovik::testing::Clock::now() + std::chrono::seconds(60);
      while (!gate_open && tovik::testing::Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return ErrorType::Success;
    }));
  } else {
    // The tracker hangs as the write's first request reaches it: from then on the write is under
    // way, however long a loaded machine takes to start it.
    tovik::sim::MethodBehaviour hang;
    hang.freeze = true;
    hang.once = true;
    Tracker().SetBehaviour(ltc::SetDrelCalibrationParameters, hang);
  }
  Tracker().ClearRequests();
  ModalAnswerer answers;
  Expect(answers, c.answer);
  answers.AnswerBox(QMessageBox::No);  // to saving the report, after a write
  wizard_->button(QWizard::CustomButton1)->click();
  if (c.stage == WriteStage::Waiting) {
    // The write waits behind the call before it.
    PumpFor(std::chrono::milliseconds(300));
  } else {
    ASSERT_TRUE(PumpUntil([&] { return Tracker().FrozenSince().has_value(); }));
  }
  switch (c.by) {
    case ResultEndBy::Escape: QTest::keyClick(wizard_, Qt::Key_Escape); break;
    case ResultEndBy::CloseBox: wizard_->windowHandle()->close(); break;
    case ResultEndBy::CancelButton: break;
  }
  ASSERT_TRUE(PumpUntil([&] { return !answers.Boxes().empty(); }, std::chrono::seconds(10)));
  PumpFor(std::chrono::milliseconds(300));
  if (c.stage == WriteStage::Waiting) {
    EXPECT_EQ(answers.Boxes()[0].text.toStdString(),
              "The result has not been written to the tracker and will be discarded. Do you "
              "want to end the Full DREL check?");
  } else {
    EXPECT_EQ(answers.Boxes()[0].text.toStdString(),
              "The result is being written to the tracker. Wait for the write to end.");
    EXPECT_TRUE(wizard_->isVisible());
  }
  gate_open = true;
  Tracker().Freeze(false);
  if (c.written) {
    // The write, its question about the report, then the close and its abort.
    EXPECT_TRUE(PumpUntil([&] { return !wizard_->isVisible(); }, std::chrono::seconds(30)));
    EXPECT_EQ(Tracker().State().calibration_writes, writes_before + 1);
    EXPECT_EQ(Tracker().State().drel[0], computed.t_offset);
    ASSERT_EQ(answers.Boxes().size(), 2u);
    EXPECT_TRUE(answers.Boxes()[1].text.startsWith("Do you want to save the report"));
    EXPECT_TRUE(PumpUntil([&] { return !Tracker().RequestsFor(ltc::AbortProcedure).empty(); }));
    // Nothing ended the check before the write.
    bool written = false;
    for (const auto& request : Tracker().Requests()) {
      if (request.method() == ltc::WriteCalibrationParameters) written = true;
      if (request.method() == ltc::AbortProcedure) {
        EXPECT_TRUE(written) << "an abort before the write";
      }
    }
  } else {
    EXPECT_FALSE(wizard_->isVisible());
    // The abort of the end comes where the write stood: once it is in, the write would have
    // been too.
    EXPECT_TRUE(PumpUntil([&] { return !Tracker().RequestsFor(ltc::AbortProcedure).empty(); },
                          std::chrono::seconds(30)));
    PumpFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(Tracker().RequestsFor(ltc::SetDrelCalibrationParameters).empty());
    EXPECT_EQ(Tracker().State().calibration_writes, writes_before);
    EXPECT_EQ(answers.Boxes().size(), 1u);
  }
  EXPECT_EQ(answers.Unexpected(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, DiscardWhileWritingTest,
    ::testing::Values(
        DiscardCase{"WaitingEscapeThenYes", WriteStage::Waiting, ResultEndBy::Escape, Answer::Yes,
                    false},
        DiscardCase{"WaitingCloseBoxThenYes", WriteStage::Waiting, ResultEndBy::CloseBox,
                    Answer::Yes, false},
        DiscardCase{"WaitingEscapeThenNo", WriteStage::Waiting, ResultEndBy::Escape, Answer::No,
                    true},
        DiscardCase{"UnderWayEscape", WriteStage::UnderWay, ResultEndBy::Escape, Answer::Ok, true},
        DiscardCase{"UnderWayCloseBox", WriteStage::UnderWay, ResultEndBy::CloseBox, Answer::Ok,
                    true}),
    [](const ::testing::TestParamInfo<DiscardCase>& info) { return std::string(info.param.name); });

// The host closes or reopens the wizard while one of its boxes or dialogs waits for the operator:
// the box goes with the wizard, and nothing is freed beneath the box's own event loop (a box
// deleted there is reported by AddressSanitizer or aborts the process).
enum class WizardBox {
  PositionError,  // a measurement failed
  EndQuestion,    // Escape on the result page, shown without a loop of its own
  DumpWarning,    // the dump could not be written as the result page was shown
  WriteError,     // the tracker refused the result
  SaveQuestion,   // whether to save the report
  SaveDialog,     // the report's file name
  PdfWarning,     // the PDF could not be written
};
enum class HostCall { Close, Reopen, FacadeGoes };
struct HostCallCase {
  const char* name;
  WizardBox box;
  HostCall call;
};

void PrintTo(const HostCallCase& c, std::ostream* out) { *out << c.name; }

class HostCallUnderABoxTest : public WizardTest,
                              public ::testing::WithParamInterface<HostCallCase> {
 protected:
  // True for the box or dialog the case waits for.
  static bool IsTheBox(WizardBox box, QWidget* modal) {
    auto* message = qobject_cast<QMessageBox*>(modal);
    const QString text = message ? message->text() : QString();
    switch (box) {
      case WizardBox::PositionError: return text.startsWith("The measurement at position");
      case WizardBox::EndQuestion: return text.contains("not been written");
      case WizardBox::DumpWarning: return text.contains("DrelDataDump.log");
      case WizardBox::WriteError: return text == "The result could not be written to the tracker.";
      case WizardBox::SaveQuestion: return text.startsWith("Do you want to save the report");
      case WizardBox::SaveDialog: return qobject_cast<QFileDialog*>(modal) != nullptr;
      case WizardBox::PdfWarning: return text.contains("report.pdf could not be written");
    }
    return false;
  }
};

TEST_P(HostCallUnderABoxTest, TakesTheBoxWithTheWizard) {
  const HostCallCase& c = GetParam();
  OpenWizard();
  const QPointer<lt::DrelWizard> old = wizard_;
  tovik::testing::HostCallUnderBox host(
      [&](QWidget* modal) { return IsTheBox(c.box, modal); },
      [&] {
        switch (c.call) {
          case HostCall::Close: return facade_->CloseDrelCalibrationWindow();
          case HostCall::Reopen: return facade_->OpenDrelCalibrationWindow();
          case HostCall::FacadeGoes: break;
        }
        facade_.reset();
        return ErrorType::Success;
      },
      [](QWidget* modal) {
        if (auto* message = qobject_cast<QMessageBox*>(modal)) {
          if (message->text().startsWith("Do you want to save the report")) {
            message->button(QMessageBox::Yes)->click();
          }
        } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
          // In a directory that does not exist: the PDF cannot be written.
          tovik::testing::AcceptFileDialog(dialog,
                                           QDir::current().absoluteFilePath("missing/report.pdf"));
        }
      });
  switch (c.box) {
    case WizardBox::PositionError: {
      Next();
      PlaceReflector(kPlaced[0][0], kPlaced[0][1]);
      ASSERT_TRUE(PickOffered(0));
      tovik::sim::MethodBehaviour refused;
      refused.ack_error = 18;
      refused.once = true;
      Tracker().SetBehaviour(ltc::GetDrelCalibrationParameters, refused);
      Pick();
      break;
    }
    case WizardBox::EndQuestion:
      ASSERT_NO_FATAL_FAILURE(ShowValidResult());
      QTest::keyClick(wizard_, Qt::Key_Escape);
      break;
    case WizardBox::DumpWarning:
      std::filesystem::create_directory("DrelDataDump.log");
      ShowResultPageNow();  // the box runs in here
      break;
    case WizardBox::WriteError: {
      ASSERT_NO_FATAL_FAILURE(ShowValidResult());
      tovik::sim::MethodBehaviour refused;
      refused.ack_error = 18;
      Tracker().SetBehaviour(ltc::WriteCalibrationParameters, refused);
      wizard_->button(QWizard::CustomButton1)->click();  // the box runs in here
      break;
    }
    case WizardBox::SaveQuestion:
    case WizardBox::SaveDialog:
    case WizardBox::PdfWarning:
      ASSERT_NO_FATAL_FAILURE(ShowValidResult());
      wizard_->button(QWizard::CustomButton1)->click();  // the boxes run in here
      break;
  }
  // The wizard may be gone from here on.
  wizard_ = nullptr;
  ASSERT_TRUE(PumpWithDeletionsUntil([&] { return host.Called() && !old; }))
      << "box seen " << host.BoxSeen() << ", call returned " << host.Called();
  host.Join();
  EXPECT_EQ(host.Result(), ErrorType::Success);
  PumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  if (c.call == HostCall::FacadeGoes) {
    // The wizard went after the facade, its pages' ticks and calls with it.
    EXPECT_EQ(facade_, nullptr);
    return;
  }
  lt::DrelWizard* now = lt::SeekcamGui::Of(*facade_)->Wizard();
  if (c.call == HostCall::Close) {
    EXPECT_EQ(now, nullptr);
    return;
  }
  // The new wizard starts afresh and works: it goes to position A.
  ASSERT_NE(now, nullptr);
  EXPECT_TRUE(now->isVisible());
  EXPECT_EQ(now->currentId(), 0);
  now->button(QWizard::NextButton)->click();
  EXPECT_EQ(now->currentId(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, HostCallUnderABoxTest,
    ::testing::Values(
        HostCallCase{"CloseUnderThePositionError", WizardBox::PositionError, HostCall::Close},
        HostCallCase{"ReopenUnderThePositionError", WizardBox::PositionError, HostCall::Reopen},
        HostCallCase{"CloseUnderTheEndQuestion", WizardBox::EndQuestion, HostCall::Close},
        HostCallCase{"ReopenUnderTheEndQuestion", WizardBox::EndQuestion, HostCall::Reopen},
        HostCallCase{"CloseUnderTheDumpWarning", WizardBox::DumpWarning, HostCall::Close},
        HostCallCase{"ReopenUnderTheDumpWarning", WizardBox::DumpWarning, HostCall::Reopen},
        HostCallCase{"CloseUnderTheWriteError", WizardBox::WriteError, HostCall::Close},
        HostCallCase{"ReopenUnderTheWriteError", WizardBox::WriteError, HostCall::Reopen},
        HostCallCase{"CloseUnderTheSaveQuestion", WizardBox::SaveQuestion, HostCall::Close},
        HostCallCase{"ReopenUnderTheSaveQuestion", WizardBox::SaveQuestion, HostCall::Reopen},
        HostCallCase{"CloseUnderTheSaveDialog", WizardBox::SaveDialog, HostCall::Close},
        HostCallCase{"ReopenUnderTheSaveDialog", WizardBox::SaveDialog, HostCall::Reopen},
        HostCallCase{"CloseUnderThePdfWarning", WizardBox::PdfWarning, HostCall::Close},
        HostCallCase{"ReopenUnderThePdfWarning", WizardBox::PdfWarning, HostCall::Reopen},
        // The facade's destructor under each box: the wizard lets go of the facade at once and
        // goes once its box has returned.
        HostCallCase{"FacadeGoesUnderThePositionError", WizardBox::PositionError,
                     HostCall::FacadeGoes},
        HostCallCase{"FacadeGoesUnderTheEndQuestion", WizardBox::EndQuestion, HostCall::FacadeGoes},
        HostCallCase{"FacadeGoesUnderTheDumpWarning", WizardBox::DumpWarning, HostCall::FacadeGoes},
        HostCallCase{"FacadeGoesUnderTheWriteError", WizardBox::WriteError, HostCall::FacadeGoes},
        HostCallCase{"FacadeGoesUnderTheSaveQuestion", WizardBox::SaveQuestion,
                     HostCall::FacadeGoes},
        HostCallCase{"FacadeGoesUnderTheSaveDialog", WizardBox::SaveDialog, HostCall::FacadeGoes},
        HostCallCase{"FacadeGoesUnderThePdfWarning", WizardBox::PdfWarning,
                     HostCall::FacadeGoes}),
    [](const ::testing::TestParamInfo<HostCallCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace

namespace {

TEST(DrelResultPage, ANonFiniteResultIsNotOfferedForWritingButIsDumped) {
  tovik::testing::ScratchDirectory scratch("beamview");
  tovik::testing::CurrentDirectory here(scratch.Path());
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  lt::SeekcamDeviceAccess facade(nullptr, nullptr);
  {
    // No position measured: every record zero, so the offsets divide zero by zero.
    lt::DrelWizard wizard(lt::SeekcamGui::CoreOf(facade), nullptr);
    wizard.setStartId(5);
    wizard.restart();
    wizard.show();
    PumpFor(std::chrono::milliseconds(200));
    lt::DrelResult* result = wizard.ResultPage();
    EXPECT_FALSE(result->IsValid());
    EXPECT_EQ(result->Verdict(), "The DREL result is not valid. Repeat the check.");
    EXPECT_TRUE(ShowsPicture(result->pixmap(QWizard::WatermarkPixmap),
                             ":/drel/drel_datacollectioninvalid"));
    EXPECT_FALSE(wizard.testOption(QWizard::HaveCustomButton1));
    wizard.button(QWizard::CustomButton1)->click();  // hidden; even a click writes nothing
    EXPECT_TRUE(result->Report().isEmpty());
    EXPECT_EQ(CountLines(ReadFile("DrelDataDump.log")), 25);
    wizard.hide();
  }
}

}  // namespace

namespace {

// The side strips: drawn whole (nothing runs into the strip's right or bottom edge), and each
// position's sketch has its beam at the elevation the page checks for.
struct Strip {
  const char* name;
  bool sketch;
  double elevation;
};

void PrintTo(const Strip& strip, std::ostream* out) { *out << strip.name; }

class StripPicture : public ::testing::TestWithParam<Strip> {};

TEST_P(StripPicture, IsWholeAndShowsTheRequiredElevation) {
  const Strip& strip = GetParam();
  const QImage image =
      QImage(QString(":/drel/") + strip.name).convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(image.size(), QSize(167, 500));
  const QRgb background = image.pixel(image.width() - 1, 0);
  for (int y = 0; y < image.height(); ++y) {
    ASSERT_EQ(image.pixel(image.width() - 1, y), background) << "right edge, row " << y;
  }
  for (int x = 8; x < image.width(); ++x) {
    ASSERT_EQ(image.pixel(x, image.height() - 1), background) << "bottom edge, column " << x;
  }
  if (!strip.sketch) return;
  // The beam and the reflector are the strip's red pixels below its text: their principal axis
  // is the beam's direction.
  double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (int y = 250; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() < 180 || c.green() > 80 || c.blue() > 80) continue;
      n += 1;
      sx += x;
      sy += y;
      sxx += double(x) * x;
      syy += double(y) * y;
      sxy += double(x) * y;
    }
  }
  ASSERT_GT(n, 50);
  const double vx = sxx / n - (sx / n) * (sx / n);
  const double vy = syy / n - (sy / n) * (sy / n);
  const double cxy = sxy / n - (sx / n) * (sy / n);
  // Image rows grow downwards: an upward beam has a negative slope in image coordinates.
  const double axis = 0.5 * std::atan2(2 * cxy, vx - vy) * 180.0 / 3.141592653589793;
  EXPECT_NEAR(-axis, strip.elevation, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Drel, StripPicture,
                         ::testing::Values(Strip{"drel_0", false, 0.0}, Strip{"drel_a", true, 0.0},
                                           Strip{"drel_b", true, 0.0}, Strip{"drel_c", true, 55.0},
                                           Strip{"drel_d", true, -55.0},
                                           Strip{"drel_datacollectionfinish", false, 0.0},
                                           Strip{"drel_datacollectioninvalid", false, 0.0}),
                         [](const ::testing::TestParamInfo<Strip>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
