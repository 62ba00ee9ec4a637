// The facade and the camera window on the simulated model-80 tracker and camera, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QPointer>
#include <QStyle>
#include <QTest>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "DrelPositionPage.h"
#include "DrelWizard.h"
#include "GuiFixture.h"
#include "SeekcamControlDialog.h"
#include "SeekcamGui.h"
#include "TovikGraphicsPixmapItem.h"

namespace {

namespace lt = tovik::lt;
namespace ltc = LaserTrackerCommunication;
namespace tcc = TrackerCameraCommunication;
using lt::ErrorType;
using lt::SeekcamOperationMode;
using tovik::testing::Clock;
using tovik::testing::GuiTest;
using tovik::testing::ModalAnswerer;
using tovik::testing::PumpFor;
using tovik::testing::PumpUntil;
using tovik::testing::PumpWithDeletionsUntil;

class WindowTest : public GuiTest {
 protected:
  // Connected device (the one connected already, if any), facade, window open and showing frames.
  void OpenWindow(double frame_rate = 30.0) {
    if (!device_) {
      StartSimulators(frame_rate);
      ASSERT_TRUE(ConnectDevice());
    }
    MakeFacade();
    ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
    window_ = lt::SeekcamGui::Of(*facade_)->ControlWindow();
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return window_->Statistics().displayed >= 2; }));
  }

  template <typename T>
  T* Child(const char* name) {
    T* child = window_->findChild<T*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
  }

  // Clicks the control and waits for the end of the device call it starts: the controls are
  // disabled while one runs.
  // The window may go meanwhile (a host closing it or destroying the facade under the call's
  // box): then there is nothing more to wait for.
  void Click(const char* name) {
    const QPointer<lt::SeekcamControlDialog> window = window_;
    Child<QAbstractButton>(name)->click();
    EXPECT_TRUE(PumpUntil([&] { return !window || Child<QWidget>("enableSeekcam")->isEnabled(); },
                          std::chrono::seconds(30)))
        << name;
  }

  // Sends a press or move with the left button to the picture item at frame pixel (x, y).
  void ItemEvent(QEvent::Type type, double x, double y) {
    lt::SeekcamControlDialog* window = window_;
    QGraphicsSceneMouseEvent event(type);
    event.setPos(QPointF(x, y));
    event.setScenePos(window->PictureItem()->mapToScene(QPointF(x, y)));
    event.setButtons(Qt::LeftButton);
    event.setButton(type == QEvent::GraphicsSceneMousePress ? Qt::LeftButton : Qt::NoButton);
    window->PictureItem()->scene()->sendEvent(window->PictureItem(), &event);
  }

  std::vector<ltc::BasicCommands> Jogs() { return Tracker().RequestsFor(ltc::PointToSpherical); }

  lt::SeekcamControlDialog* window_ = nullptr;
};

TEST_F(GuiTest, HostWithoutQtGetsAnApplicationAndWaitFollowsTheWindow) {
  StartSimulators();
  ASSERT_TRUE(ConnectDevice());
  MakeFacade();
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  // Nothing open yet: nothing to wait for.
  EXPECT_EQ(facade_->WaitForSeekcamWindowClosing(), ErrorType::SeekcamWindowNotInitialized);
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  ASSERT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  EXPECT_EQ(QApplication::style()->objectName(), "fusion");
  lt::SeekcamControlDialog* window = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "SeekcamControl");
  // Opening again reuses the window and applies the stored mode.
  facade_->UpdateUi(SeekcamOperationMode::ManualSelectSmr);
  EXPECT_TRUE(window->findChild<QRadioButton*>("manualSMR")->isChecked());
  facade_->UpdateUi(SeekcamOperationMode::TrackCalibration);  // no button of its own: unchanged
  EXPECT_TRUE(window->findChild<QRadioButton*>("manualSMR")->isChecked());
  facade_->UpdateUi(SeekcamOperationMode::MultiSmr);
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->ControlWindow(), window);
  EXPECT_TRUE(window->findChild<QRadioButton*>("multiSMR")->isChecked());
  ASSERT_TRUE(PumpUntil([&] { return window->Statistics().displayed >= 3; }));

  // The user confirms closing while the host waits; Wait returns about 1.5 s later.
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::Yes);
  QTimer::singleShot(300, window, [window] { window->close(); });
  const auto start = Clock::now();
  EXPECT_EQ(facade_->WaitForSeekcamWindowClosing(), ErrorType::Success);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1700));
  EXPECT_LT(waited, std::chrono::seconds(20));
  ASSERT_EQ(answers.Boxes().size(), 1u);
  EXPECT_EQ(answers.Boxes()[0].text, "Are you sure you want to exit?");
  EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->ControlWindow(), nullptr);
  EXPECT_EQ(facade_->WaitForSeekcamWindowClosing(), ErrorType::SeekcamWindowNotInitialized);
}

TEST_F(GuiTest, HostWithItsOwnApplicationKeepsItAndItsStyle) {
  int argc = 1;
  char name[] = "host";
  char* argv[] = {name, nullptr};
  auto application = std::make_unique<QApplication>(argc, argv);
  QApplication::setStyle("windows");
  const QStringList paths = QCoreApplication::libraryPaths();
  StartSimulators();
  ASSERT_TRUE(ConnectDevice());
  facade_ = std::make_unique<lt::SeekcamDeviceAccess>(device_, "/nonexistent/qt/plugins");
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  EXPECT_EQ(QCoreApplication::instance(), application.get());
  EXPECT_EQ(QApplication::style()->objectName(), "windows");
  EXPECT_EQ(QCoreApplication::libraryPaths(), paths);
  lt::SeekcamControlDialog* window = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  ASSERT_TRUE(PumpUntil([&] { return window->Statistics().displayed >= 2; }));
  ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);

  // The host's application goes first while frames keep coming: beamview's windows go with it
  // and nothing is touched afterwards.
  application.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->ControlWindow(), nullptr);
  EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->Wizard(), nullptr);
  EXPECT_EQ(facade_->CloseSeekcamControlWindow(), ErrorType::Success);
  facade_.reset();
}

// A host waits for the camera window on a thread of its own while its application's thread
// closes the window: the waiter returns once, with Success, and the window is gone. The waiter
// never touches the window, which the application's thread deletes meanwhile.
enum class ClosedBy { kUser, kHost };

void PrintTo(ClosedBy by, std::ostream* os) { *os << (by == ClosedBy::kUser ? "User" : "Host"); }

class WaitElsewhereTest : public GuiTest, public ::testing::WithParamInterface<ClosedBy> {};

TEST_P(WaitElsewhereTest, ReturnsWhenTheApplicationThreadClosesTheWindow) {
  int argc = 1;
  char name[] = "host";
  char* argv[] = {name, nullptr};
  auto application = std::make_unique<QApplication>(argc, argv);
  facade_ = std::make_unique<lt::SeekcamDeviceAccess>(nullptr, nullptr);
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  lt::SeekcamControlDialog* window = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  ASSERT_NE(window, nullptr);

  std::atomic<bool> returned{false};
  ErrorType waited = ErrorType::InternalError;
  std::thread waiter([&] {
    waited = facade_->WaitForSeekcamWindowClosing();
    returned = true;
  });
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load());
  ModalAnswerer answers;
  if (GetParam() == ClosedBy::kUser) {
    answers.AnswerBox(QMessageBox::Yes);
    window->close();
    EXPECT_TRUE(window->IsClosed());
  } else {
    // The window goes whatever the user answers.
    answers.AnswerBox(QMessageBox::No);
    EXPECT_EQ(facade_->CloseSeekcamControlWindow(), ErrorType::Success);
  }
  EXPECT_TRUE(PumpUntil([&] { return returned.load(); }));
  waiter.join();
  EXPECT_EQ(waited, ErrorType::Success);
  EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->ControlWindow(), nullptr);
  EXPECT_EQ(facade_->WaitForSeekcamWindowClosing(), ErrorType::SeekcamWindowNotInitialized);
  facade_.reset();
}

INSTANTIATE_TEST_SUITE_P(ClosedBy, WaitElsewhereTest,
                         ::testing::Values(ClosedBy::kUser, ClosedBy::kHost), [](const auto& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

// A host may make a new application after its first one went: the windows go with each.
TEST_F(GuiTest, EachOfTwoHostApplicationsTakesTheWindowsWithIt) {
  StartSimulators();
  ASSERT_TRUE(ConnectDevice());
  for (int round = 0; round < 2; ++round) {
    int argc = 1;
    char name[] = "host";
    char* argv[] = {name, nullptr};
    auto application = std::make_unique<QApplication>(argc, argv);
    facade_ = std::make_unique<lt::SeekcamDeviceAccess>(device_, nullptr);
    ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success) << round;
    ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success) << round;
    application.reset();
    EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->ControlWindow(), nullptr) << round;
    EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->Wizard(), nullptr) << round;
    facade_.reset();
  }
}

TEST_F(GuiTest, WithoutADeviceForwardersRefuseAndWindowsOpenUnsubscribed) {
  facade_ = std::make_unique<lt::SeekcamDeviceAccess>(nullptr, nullptr);
  lt::RealTimeInfo info;
  float width = 1.0f, height = 1.0f;
  EXPECT_EQ(facade_->GetRealTimeData(info), ErrorType::DeviceNotConnected);
  EXPECT_EQ(facade_->GetVideoResolution(width, height), ErrorType::DeviceNotConnected);
  EXPECT_EQ(facade_->JogTo(1.0f, 2.0f), ErrorType::DeviceNotConnected);
  EXPECT_EQ(facade_->DrelMeasure(), ErrorType::DeviceNotConnected);
  EXPECT_EQ(facade_->UserClick(0.5f, 0.5f), ErrorType::DeviceNotConnected);
  EXPECT_EQ(facade_->AbortProcedure(), ErrorType::DeviceNotConnected);
  char message[lt::MAX_ERROR_STRING_LENGTH] = "x";
  facade_->GetErrorMessage(ErrorType::DeviceNotConnected, message);
  EXPECT_STREQ(message, "");
  EXPECT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  EXPECT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::No);  // the close question: the window stays, then is deleted
  EXPECT_EQ(facade_->CloseSeekcamControlWindow(), ErrorType::Success);
  EXPECT_EQ(facade_->CloseDrelCalibrationWindow(), ErrorType::Success);
  EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->ControlWindow(), nullptr);
  EXPECT_EQ(facade_->WaitForSeekcamWindowClosing(), ErrorType::SeekcamWindowNotInitialized);
}

TEST_F(GuiTest, AWindowOpenedBeforeConnectingSubscribesAtTheNextOpen) {
  StartSimulators();
  device_ = std::make_shared<lt::LaserTrackerDevice>(scratch_->Path().c_str());
  MakeFacade();
  int frames = 0;
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  lt::SeekcamControlDialog* window = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  ASSERT_TRUE(ConnectDevice());
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(window->Statistics().received, 0u);
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  EXPECT_TRUE(PumpUntil([&] { return window->Statistics().displayed >= 2; }));
  (void)frames;
}

TEST_F(GuiTest, ForwardersReachTheSimulatorsAsTheyRecordThem) {
  StartSimulators();
  ASSERT_TRUE(ConnectDevice());
  MakeFacade();
  Tracker().ClearRequests();
  ASSERT_EQ(facade_->JogTo(10.0f, 20.0f), ErrorType::Success);
  ASSERT_TRUE(PumpUntil([&] { return !Tracker().RequestsFor(ltc::PointToSpherical).empty(); }));
  const auto jogs = Tracker().RequestsFor(ltc::PointToSpherical);
  ASSERT_EQ(jogs.size(), 1u);
  ASSERT_GE(jogs[0].parameter_float_size(), 3);
  EXPECT_EQ(jogs[0].parameter_float(0), 10.0f);
  EXPECT_EQ(jogs[0].parameter_float(1), 20.0f);
  EXPECT_EQ(jogs[0].parameter_float(2), 1000.0f);
  // The simulated tracker takes its time to turn; the engine takes the next task after this one.
  ASSERT_TRUE(PumpUntil([&] { return ends_.Has(lt::TaskMode::PointToSpherical); }));

  ASSERT_EQ(facade_->Home(lt::SmrSize::HalfInch), ErrorType::Success);
  EXPECT_TRUE(PumpUntil([&] { return ends_.Has(lt::TaskMode::Home); }));
  EXPECT_EQ(Tracker().RequestsFor(ltc::Home).size(), 1u);

  float width = 0.0f, height = 0.0f;
  EXPECT_EQ(facade_->GetVideoResolution(width, height), ErrorType::Success);
  EXPECT_EQ(width, static_cast<float>(Camera().Options().frame_width));
  EXPECT_EQ(height, static_cast<float>(Camera().Options().frame_height));
  Camera().ClearRequests();
  EXPECT_EQ(facade_->UserClick(0.25f, 0.75f), ErrorType::Success);
  const auto clicks = Camera().RequestsFor(tcc::UserClick);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].parameters(0), 0.25f);
  EXPECT_EQ(clicks[0].parameters(1), 0.75f);
  EXPECT_EQ(facade_->SetSeekcamOperationMode(SeekcamOperationMode::SingleSmr), ErrorType::Success);
  EXPECT_EQ(Camera().OpMode(), tcc::SingleSMR);

  lt::DrelParameters parameters;
  parameters.t_offset = 0.125f;
  parameters.squareness = -0.5f;
  EXPECT_EQ(facade_->SetDrelParameters(parameters), ErrorType::Success);
  EXPECT_EQ(Tracker().State().drel[0], 0.125f);
  const auto writes = Tracker().State().calibration_writes;
  EXPECT_EQ(facade_->WriteDrelParameters(), ErrorType::Success);
  EXPECT_EQ(Tracker().State().calibration_writes, writes + 1);

  char message[lt::MAX_ERROR_STRING_LENGTH] = {};
  facade_->GetErrorMessage(ErrorType::DeviceNotConnected, message);
  EXPECT_GT(std::strlen(message), 0u);

  // Callbacks: replaced, emptied, and not called once Remove has returned.
  std::atomic<int> frames{0};
  ASSERT_EQ(device_->RegisterCameraFrameProcessorObserver(facade_.get()), ErrorType::Success);
  facade_->RegisterVideoStreamCallbackFunction([&](const lt::ImageWithSmr&) { ++frames; });
  ASSERT_TRUE(PumpUntil([&] { return frames.load() >= 2; }));
  facade_->RemoveVideoStreamCallbackFunction();
  const int after = frames.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(frames.load(), after);
  // The facade unsubscribes itself when it goes; frames keep flowing to nobody.
  facade_.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST_F(WindowTest, ModeButtonsReachTheCameraAndRefusalsShowTheErrorBox) {
  OpenWindow();
  EXPECT_EQ(window_->findChild<QRadioButton*>("ifcTrackCalibration")->isVisible(), false);
  EXPECT_EQ(window_->findChild<QWidget*>("reflectorType")->isVisible(), false);
  Click("singleSMR");
  EXPECT_EQ(Camera().OpMode(), tcc::SingleSMR);
  Click("manualSMR");
  EXPECT_EQ(Camera().OpMode(), tcc::ManualSMR);
  Click("idleMode");
  EXPECT_EQ(Camera().OpMode(), tcc::Idle);

  tovik::sim::CameraMethodBehaviour refuse;
  refuse.refuse = true;
  Camera().SetBehaviour(tcc::SetOpMode, refuse);
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::Ok);
  Click("singleSMR");
  ASSERT_EQ(answers.Boxes().size(), 1u);
  EXPECT_EQ(answers.Boxes()[0].title, "SeekcamControl Error");
  // What failed, in words, heads the box; under it the code's line, name, message and number.
  EXPECT_EQ(answers.Boxes()[0].text, "The camera could not be switched to Single SMR.");
  char message[lt::MAX_ERROR_STRING_LENGTH] = {};
  facade_->GetErrorMessage(ErrorType::CommunicationFailed, message);
  ASSERT_GT(std::strlen(message), 0u);
  EXPECT_EQ(answers.Boxes()[0].informative,
            QString("The Device has thrown an error: (13)\nCommunicationFailed: %1 (error 13)")
                .arg(QString::fromUtf8(message)));
  EXPECT_EQ(answers.Boxes()[0].detail, QString::fromUtf8(message));
  EXPECT_EQ(answers.Unexpected(), 0);

  // Enable Jog: mode buttons off, jog buttons on; Enable Seekcam Controls reverses it.
  Camera().ClearBehaviours();
  Click("enableJog");
  EXPECT_FALSE(Child<QWidget>("singleSMR")->isEnabled());
  EXPECT_TRUE(Child<QWidget>("jogup")->isEnabled());
  Click("enableSeekcam");
  EXPECT_TRUE(Child<QWidget>("singleSMR")->isEnabled());
  EXPECT_FALSE(Child<QWidget>("jogvalue")->isEnabled());
}

// A refused mode change leaves the camera in its mode, and the buttons show that mode again: the
// one the window last set, or the one the host reported.
struct RefusedModeCase {
  const char* name;
  SeekcamOperationMode before;  // set through its button, or reported by the host
  bool reported_by_host;
  const char* refused;  // the button clicked while the camera refuses
  const char* shown;    // the button checked afterwards
};

void PrintTo(const RefusedModeCase& c, std::ostream* out) { *out << c.name; }

class RefusedModeTest : public WindowTest, public ::testing::WithParamInterface<RefusedModeCase> {};

TEST_P(RefusedModeTest, ShowsTheModeTheCameraIsIn) {
  const RefusedModeCase& c = GetParam();
  OpenWindow();
  if (c.reported_by_host) {
    facade_->UpdateUi(c.before);
  } else {
    Click(c.shown);
    ASSERT_TRUE(Child<QRadioButton>(c.shown)->isChecked());
  }
  tovik::sim::CameraMethodBehaviour refuse;
  refuse.refuse = true;
  Camera().SetBehaviour(tcc::SetOpMode, refuse);
  // The box is answered here, after the buttons under it have been looked at.
  std::vector<QString> titles;
  bool shown_under_the_box = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    shown_under_the_box = Child<QRadioButton>(c.shown)->isChecked();
    titles.push_back(box->windowTitle());
    box->button(QMessageBox::Ok)->click();
  });
  watch.start(5);
  Click(c.refused);
  ASSERT_TRUE(PumpUntil([&] { return !titles.empty(); }, std::chrono::seconds(30)));
  PumpFor(std::chrono::milliseconds(100));
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0], "SeekcamControl Error");
  EXPECT_TRUE(Child<QRadioButton>(c.shown)->isChecked());
  EXPECT_FALSE(Child<QRadioButton>(c.refused)->isChecked());
  EXPECT_TRUE(shown_under_the_box);
  // The next refusal returns to the same mode.
  Click(c.refused);
  ASSERT_TRUE(PumpUntil([&] { return titles.size() == 2; }, std::chrono::seconds(30)));
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(Child<QRadioButton>(c.shown)->isChecked());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RefusedModeTest,
    ::testing::Values(RefusedModeCase{"SingleAfterManual", SeekcamOperationMode::ManualSelectSmr,
                                      false, "singleSMR", "manualSMR"},
                      RefusedModeCase{"ManualAfterSingle", SeekcamOperationMode::SingleSmr, false,
                                      "manualSMR", "singleSMR"},
                      RefusedModeCase{"VideoOnlyAfterSingle", SeekcamOperationMode::SingleSmr,
                                      false, "idleMode", "singleSMR"},
                      RefusedModeCase{"MultipleAfterManual", SeekcamOperationMode::ManualSelectSmr,
                                      false, "multiSMR", "manualSMR"},
                      RefusedModeCase{"SingleAfterTheHostReportedManual",
                                      SeekcamOperationMode::ManualSelectSmr, true, "singleSMR",
                                      "manualSMR"}),
    [](const ::testing::TestParamInfo<RefusedModeCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(WindowTest, AManualClickAtFramePixel80x60ReachesTheCameraAsAQuarter) {
  OpenWindow();
  Click("manualSMR");
  Camera().ClearRequests();
  QGraphicsView* view = window_->VideoView();
  // The simulator's frames are 320 x 240, the size the camera reports for clicks.
  const QPoint at = view->mapFromScene(window_->PictureItem()->mapToScene(QPointF(80, 60)));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
  ASSERT_TRUE(PumpUntil([&] { return !Camera().RequestsFor(tcc::UserClick).empty(); }));
  const auto clicks = Camera().RequestsFor(tcc::UserClick);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_NEAR(clicks[0].parameters(0), 0.25f, 0.01f);
  EXPECT_NEAR(clicks[0].parameters(1), 0.25f, 0.01f);

  // Outside the picture: nothing.
  Camera().ClearRequests();
  ItemEvent(QEvent::GraphicsSceneMousePress, -1.0, 10.0);
  ItemEvent(QEvent::GraphicsSceneMousePress, 10.0, 241.0);
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(Camera().RequestsFor(tcc::UserClick).empty());
}

// A click the camera does not take ends in the window's box, as every control's call does; the
// next click is sent again. So does a click the window cannot turn into fractions of the frame
// because the camera did not tell its size when the window opened: the size is asked for again.
struct RefusedClickCase {
  const char* name;
  tcc::MethodId refused;  // refused by the camera until the box has been answered
  bool before_open;       // refused from before the window opens
};

void PrintTo(const RefusedClickCase& c, std::ostream* out) { *out << c.name; }

class RefusedClickTest : public WindowTest,
                         public ::testing::WithParamInterface<RefusedClickCase> {};

TEST_P(RefusedClickTest, ShowsItsBoxAndTheNextClickIsSent) {
  const RefusedClickCase& c = GetParam();
  tovik::sim::CameraMethodBehaviour refuse;
  refuse.refuse = true;
  if (c.before_open) {
    StartSimulators();
    ASSERT_TRUE(ConnectDevice());
    Camera().SetBehaviour(c.refused, refuse);
  }
  OpenWindow();
  Click("manualSMR");
  Camera().SetBehaviour(c.refused, refuse);
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::Ok);
  ItemEvent(QEvent::GraphicsSceneMousePress, 80.0, 60.0);
  ASSERT_TRUE(PumpUntil([&] { return !answers.Boxes().empty(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(PumpUntil([&] { return Child<QWidget>("enableSeekcam")->isEnabled(); }));
  ASSERT_EQ(answers.Boxes().size(), 1u);
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_EQ(answers.Boxes()[0].title, "SeekcamControl Error");
  EXPECT_EQ(answers.Boxes()[0].text, "The camera could not take the click on the picture.");
  char message[lt::MAX_ERROR_STRING_LENGTH] = {};
  facade_->GetErrorMessage(ErrorType::CommunicationFailed, message);
  EXPECT_EQ(answers.Boxes()[0].informative,
            QString("The Device has thrown an error: (13)\nCommunicationFailed: %1 (error 13)")
                .arg(QString::fromUtf8(message)));
  Camera().ClearBehaviours();
  Camera().ClearRequests();
  ItemEvent(QEvent::GraphicsSceneMousePress, 80.0, 60.0);
  ASSERT_TRUE(PumpUntil([&] { return !Camera().RequestsFor(tcc::UserClick).empty(); }));
  // The simulator's frames are 320 x 240: the pixel is a quarter of the frame both ways.
  const auto clicks = Camera().RequestsFor(tcc::UserClick);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_NEAR(clicks[0].parameters(0), 0.25f, 0.01f);
  EXPECT_NEAR(clicks[0].parameters(1), 0.25f, 0.01f);
  PumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(answers.Boxes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Clicks, RefusedClickTest,
    ::testing::Values(RefusedClickCase{"TheCameraRefusesTheClick", tcc::UserClick, false},
                      RefusedClickCase{"TheFrameSizeWasNotRead", tcc::GetDisplayResolution,
                                       true}),
    [](const ::testing::TestParamInfo<RefusedClickCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(WindowTest, JogButtonsStepFromTheTrackerSAngles) {
  OpenWindow();
  Click("enableJog");
  struct Case {
    const char* button;
    float az, el;
  };
  // The tracker sits at azimuth 10, elevation 20; the step is 5.
  for (const Case& c : {Case{"jogup", 10.0f, 25.0f}, Case{"jogdown", 10.0f, 15.0f},
                        Case{"jogleft", 15.0f, 20.0f}, Case{"jogright", 5.0f, 20.0f}}) {
    Tracker().UpdateState([](tovik::sim::TrackerState& s) {
      s.az = 10.0f;
      s.el = 20.0f;
    });
    PumpFor(std::chrono::milliseconds(100));
    Tracker().ClearRequests();
    Click(c.button);
    ASSERT_TRUE(PumpUntil([&] { return !Jogs().empty(); })) << c.button;
    PumpFor(std::chrono::milliseconds(100));
    const auto jogs = Jogs();
    ASSERT_EQ(jogs.size(), 1u) << c.button;
    EXPECT_NEAR(jogs[0].parameter_float(0), c.az, 1e-3) << c.button;
    EXPECT_NEAR(jogs[0].parameter_float(1), c.el, 1e-3) << c.button;
  }
}

TEST(DragSteps, FollowTheDeadZoneShorteningAndQuantisation) {
  struct Case {
    float x, y;  // drag end; the press is at (400, 300)
    bool sends;
    float az, el;
  };
  const double w = 1280.0, h = 960.0;
  const Case cases[] = {
      {402.0f, 300.0f, false, 0.0f, 0.0f},  // 2 px: nothing
      {390.0f, 300.0f, true, 0.0f, 0.0f},   // 10 px: a jog by (0, 0)
      {65.0f, 300.0f, true, static_cast<float>(320.0 / 640.0 * 4.5833335), 0.0f},  // unquantised
      {300.0f, 300.0f, true, 0.5f, 0.0f},                                          // 0.61 -> 0.5
      {500.0f, 300.0f, true, -0.5f, 0.0f},  // right: negative
      {400.0f, 100.0f, true, 0.0f, 1.0f},   // up: 185 px -> 1.51 -> 1.0
  };
  for (const Case& c : cases) {
    float az = 99.0f, el = 99.0f;
    const bool sends = lt::SeekcamControlDialog::DragSteps(400.0f, 300.0f, c.x, c.y, w, h, az, el);
    EXPECT_EQ(sends, c.sends) << c.x << "," << c.y;
    if (!sends) continue;
    EXPECT_NEAR(az, c.az, 1e-4) << c.x << "," << c.y;
    EXPECT_NEAR(el, c.el, 1e-4) << c.x << "," << c.y;
  }
  // Exactly 0, 0 is "no position" and sends nothing.
  float az = 0.0f, el = 0.0f;
  EXPECT_FALSE(lt::SeekcamControlDialog::DragSteps(400.0f, 300.0f, 0.0f, 0.0f, w, h, az, el));
}

TEST(DragSteps, QuantiseTheBoundariesAsSpecified) {
  // Steps chosen through the picture width: a drag of dx pixels on a 2 x 4.5833335-wide picture
  // gives dx - 15 as the azimuth step.
  const double w = 2.0 * 4.5833335;
  struct Case {
    float step, expected;
  };
  for (const Case& c : {Case{1.0f, 1.0f}, Case{-1.0f, -0.5f}, Case{-2.0f, -1.0f}, Case{2.0f, 2.0f},
                        Case{0.1f, 0.0f}, Case{1.5f, 1.0f}, Case{-3.0f, -3.0f}}) {
    const float dx = c.step >= 0.0f ? c.step + 15.0f : c.step - 15.0f;
    float az = 0.0f, el = 0.0f;
    ASSERT_TRUE(
        lt::SeekcamControlDialog::DragSteps(100.0f, 50.0f, 100.0f - dx, 50.0f, w, 960.0, az, el));
    EXPECT_NEAR(az, c.expected, 1e-5) << c.step;
  }
}

TEST_F(WindowTest, DraggingWithJogEnabledSendsTheQuantisedStep) {
  OpenWindow();
  Click("enableJog");
  Tracker().UpdateState([](tovik::sim::TrackerState& s) {
    s.az = 10.0f;
    s.el = 20.0f;
  });
  PumpFor(std::chrono::milliseconds(100));
  Tracker().ClearRequests();
  // On the 320-wide frame a drag of 115 px left (shortened to 100) gives 100/160 x 4.58 = 2.86.
  ItemEvent(QEvent::GraphicsSceneMousePress, 200.0, 120.0);
  EXPECT_TRUE(Jogs().empty());
  ItemEvent(QEvent::GraphicsSceneMouseMove, 201.0, 120.0);
  EXPECT_TRUE(Jogs().empty());
  PumpFor(std::chrono::milliseconds(200));
  EXPECT_TRUE(Jogs().empty());
  ItemEvent(QEvent::GraphicsSceneMouseMove, 85.0, 120.0);
  ASSERT_TRUE(PumpUntil([&] { return !Jogs().empty(); }));
  PumpFor(std::chrono::milliseconds(100));
  const auto jogs = Jogs();
  ASSERT_EQ(jogs.size(), 1u);
  EXPECT_NEAR(jogs[0].parameter_float(0), 10.0f + 100.0f / 160.0f * 4.5833335f, 1e-3);
  EXPECT_NEAR(jogs[0].parameter_float(1), 20.0f, 1e-3);
}

// A jog that fails shows the error box, whether the device refuses it at once or its task ends
// in failure later; by button and by dragging.
enum class JogFault { TrackerRefuses, TrackerGone, DeviceDisconnected };
struct JogFailureCase {
  const char* name;
  JogFault fault;
  bool drag;
  int code;  // the error number the box names; -1: whatever the lost link gives
  const char* action;  // the box's headline
};

void PrintTo(const JogFailureCase& c, std::ostream* out) { *out << c.name; }

class JogFailureTest : public WindowTest, public ::testing::WithParamInterface<JogFailureCase> {};

TEST_P(JogFailureTest, ShowsTheErrorBox) {
  const JogFailureCase& c = GetParam();
  OpenWindow();
  Click("enableJog");
  switch (c.fault) {
    case JogFault::TrackerRefuses: {
      tovik::sim::MethodBehaviour refused;
      refused.ack_error = 18;
      Tracker().SetBehaviour(ltc::PointToSpherical, refused);
      break;
    }
    case JogFault::TrackerGone: Tracker().Stop(); break;
    case JogFault::DeviceDisconnected: device_->Disconnect(); break;
  }
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::Ok);
  if (c.drag) {
    ItemEvent(QEvent::GraphicsSceneMousePress, 200.0, 120.0);
    ItemEvent(QEvent::GraphicsSceneMouseMove, 85.0, 120.0);
  } else {
    Click("jogup");
  }
  ASSERT_TRUE(PumpUntil([&] { return !answers.Boxes().empty(); }, std::chrono::seconds(60)));
  PumpFor(std::chrono::milliseconds(300));
  ASSERT_EQ(answers.Boxes().size(), 1u);
  EXPECT_EQ(answers.Unexpected(), 0);
  EXPECT_EQ(answers.Boxes()[0].title, "SeekcamControl Error");
  EXPECT_EQ(answers.Boxes()[0].text, c.action);
  if (c.code >= 0) {
    EXPECT_TRUE(answers.Boxes()[0].informative.startsWith(
        QString("The Device has thrown an error: (%1)\n%2: ")
            .arg(c.code)
            .arg(lt::ErrorTypeName(static_cast<ErrorType>(c.code)))))
        << answers.Boxes()[0].informative.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, JogFailureTest,
    ::testing::Values(JogFailureCase{"RefusedByTheTracker", JogFault::TrackerRefuses, false, 18,
                                     "The tracker did not carry out the jog."},
                      JogFailureCase{"DraggedAndRefusedByTheTracker", JogFault::TrackerRefuses,
                                     true, 18, "The tracker did not carry out the jog."},
                      JogFailureCase{"TrackerGone", JogFault::TrackerGone, false, -1,
                                     "The tracker did not carry out the jog."},
                      JogFailureCase{"DeviceDisconnected", JogFault::DeviceDisconnected, false,
                                     static_cast<int>(ErrorType::DeviceNotConnected),
                                     "The jog up could not be sent: the tracker's angles could not "
                                     "be read."}),
    [](const ::testing::TestParamInfo<JogFailureCase>& info) {
      return std::string(info.param.name);
    });

// The ends of the host's own turns are not the window's to report.
TEST_F(WindowTest, AFailedTurnOfTheHostShowsNoBox) {
  OpenWindow();
  tovik::sim::MethodBehaviour refused;
  refused.ack_error = 18;
  Tracker().SetBehaviour(ltc::PointToSpherical, refused);
  ModalAnswerer answers;
  ASSERT_EQ(facade_->JogTo(12.0f, 20.0f), ErrorType::Success);
  ASSERT_TRUE(PumpUntil([&] { return ends_.Has(lt::TaskMode::PointToSpherical); }));
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(answers.Boxes().empty());
  EXPECT_EQ(answers.Unexpected(), 0);
}

TEST_F(WindowTest, MultiSmrResultsShowAsNumberedLinesAndTheFinishNamesTheCount) {
  OpenWindow();
  lt::MeasurementResult point;
  point.x = 1.0f;
  point.y = 2.0f;
  point.z = 3.0f;
  auto token = lt::MultiSmrToken::Make();
  lt::SeekcamControlDialog::OnMultiSmrResult(point, token.get());
  EXPECT_EQ(token->status, "P1:  1.000,  2.000,  3.000");
  point = {ErrorType::Success, 4.5f, -6.25f, 7.125f};
  lt::SeekcamControlDialog::OnMultiSmrResult(point, token.get());
  EXPECT_EQ(token->status, "P2:  4.500, -6.250,  7.125");
  lt::SeekcamControlDialog::OnMultiSmrResult({ErrorType::TargetNotTracking, 0, 0, 0}, token.get());
  EXPECT_EQ(token->status, "P2:  4.500, -6.250,  7.125");
  lt::SeekcamControlDialog::OnMultiSmrResult({ErrorType::MultiSmrMeasurementFinished, 0, 0, 0},
                                             token.get());
  EXPECT_EQ(token->status, "MultiSMR measurement finished. 2 SMRs measured");
  token->valid = false;
  lt::SeekcamControlDialog::OnMultiSmrResult(point, token.get());
  EXPECT_EQ(token->counter, 2u);

  // A real run through the window: the status line counts the points as they come.
  Click("multiSMR");
  ASSERT_TRUE(PumpUntil([&] { return window_->PointCounter() >= 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(window_->StatusText().rfind("P", 0), 0u);
  // Starting again while it runs stops it and starts over from 0.
  Click("multiSMR");
  EXPECT_LE(window_->PointCounter(), 1u);
  Click("idleMode");
}

TEST_F(WindowTest, ClosingAnsweredNoKeepsTheWindowAndYesUnsubscribes) {
  OpenWindow();
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::No);
  window_->close();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(window_->IsClosed());
  answers.AnswerBox(QMessageBox::Yes);
  window_->close();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(window_->IsClosed());
  EXPECT_EQ(window_->PictureItem(), nullptr);
  const auto received = window_->Statistics().received;
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(window_->Statistics().received, received);
  // Opened again, it subscribes and shows frames again.
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  EXPECT_TRUE(PumpUntil([&] { return window_->Statistics().displayed > received; }));
}

TEST_F(WindowTest, SaveWritesTheLatestFrameAndReportsWhatFails) {
  StartSimulators();
  ASSERT_TRUE(ConnectDevice());
  MakeFacade();
  // Held video first: nothing received yet, nothing written.
  Camera().PauseVideo(true);
  PumpFor(std::chrono::milliseconds(200));
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  window_ = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  {
    ModalAnswerer answers;
    answers.AnswerFileDialog("early.png");
    answers.AnswerBox(QMessageBox::Ok);
    Click("saveImage");
    ASSERT_EQ(answers.Boxes().size(), 1u);
    EXPECT_EQ(answers.Boxes()[0].text, "No video frame has been received yet.");
    EXPECT_FALSE(QFile::exists("early.png"));
  }
  Camera().PauseVideo(false);
  ASSERT_TRUE(PumpUntil([&] { return window_->Statistics().displayed >= 2; }));
  struct Case {
    QString typed;
    QString written;
  };
  for (const Case& c :
       {Case{"shot", "shot.png"}, Case{"shot2.png", "shot2.png"}, Case{"shot3.jpg", "shot3.jpg"}}) {
    PumpFor(std::chrono::milliseconds(300));  // the previous dialog is gone
    ModalAnswerer answers;
    answers.AnswerFileDialog(c.typed);
    Click("saveImage");
    EXPECT_EQ(answers.Unexpected(), 0) << c.typed.toStdString();
    for (const auto& box : answers.Boxes()) ADD_FAILURE() << box.text.toStdString();
    ASSERT_TRUE(QFile::exists(c.written)) << c.written.toStdString();
    const cv::Mat read = cv::imread(c.written.toStdString());
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.cols, 320);
    // The simulator's background is blue 200, green 60, red 20: saved blue first as received.
    EXPECT_NEAR(read.at<cv::Vec3b>(4, 4)[0], 200, 20);
    EXPECT_NEAR(read.at<cv::Vec3b>(4, 4)[2], 20, 20);
  }
  // Cancelled: nothing written, no box.
  {
    PumpFor(std::chrono::milliseconds(300));
    ModalAnswerer answers;
    answers.AnswerFileDialog("");
    Click("saveImage");
    EXPECT_EQ(answers.FileDialogs(), 1);
    EXPECT_TRUE(answers.Boxes().empty());
  }
}

TEST_F(WindowTest, MarkersOnlyForValidReflectorsAndColoursAsOnScreen) {
  OpenWindow();
  // Frames injected as the video callback would deliver them; the camera's own stop first.
  facade_->SeekcamWindowClosing();
  PumpFor(std::chrono::milliseconds(200));
  const auto shown = window_->Statistics().displayed;
  lt::ImageWithSmr frame;
  frame.image = cv::Mat(960, 1280, CV_8UC3, cv::Scalar(200, 60, 20));
  // Valid at (0.5, 0.5) and (1.0, 1.0); a NaN, one just beyond the right edge (its circle would
  // reach into the picture) and an x without a y mark nothing.
  frame.smr.x = {0.5f, 1.0f, std::numeric_limits<float>::quiet_NaN(), 1.005f, 0.1f};
  frame.smr.y = {0.5f, 1.0f, 0.5f, 0.25f};
  window_->OnFrame(frame);
  ASSERT_TRUE(PumpUntil([&] { return window_->Statistics().displayed > shown; }));
  const QImage picture = window_->LastPicture();
  ASSERT_EQ(picture.width(), 1280);
  // On screen: background red 20, green 60, blue 200; circles yellow (red and green saturated).
  const QColor background = picture.pixelColor(300, 700);
  EXPECT_EQ(background.red(), 20);
  EXPECT_EQ(background.blue(), 200);
  const QColor ring = picture.pixelColor(650, 480);
  EXPECT_EQ(ring.red(), 255);
  EXPECT_EQ(ring.green(), 255);
  EXPECT_EQ(ring.blue(), 0);
  EXPECT_EQ(picture.pixelColor(1274, 952).green(), 255);  // the clipped circle at the corner
  EXPECT_EQ(picture.pixelColor(1277, 240).green(), 60);   // nothing for 1.005
  EXPECT_EQ(picture.pixelColor(138, 480).green(), 60);    // nothing for the x without a y

  // Pixel for pixel the picture of a noisy frame is the frame red first with each circle drawn
  // over it: a yellow ring three pixels wide with a dark edge on both sides (the whole-frame
  // rendering, done here on its own).
  lt::ImageWithSmr noisy;
  noisy.image = cv::Mat(960, 1280, CV_8UC3);
  cv::randu(noisy.image, cv::Scalar::all(0), cv::Scalar::all(256));
  noisy.smr.x = {0.0f, 0.3f, 0.999f, 0.5f};
  noisy.smr.y = {0.0f, 0.6f, 0.5f, 1.0f};
  cv::Mat expected;
  cv::cvtColor(noisy.image, expected, cv::COLOR_BGR2RGB);
  for (std::size_t i = 0; i < noisy.smr.x.size(); ++i) {
    const cv::Point centre(static_cast<int>(1280.0f * noisy.smr.x[i]),
                           static_cast<int>(960.0f * noisy.smr.y[i]));
    cv::circle(expected, centre, 10, cv::Scalar(0, 0, 0), 5, cv::LINE_8);
    cv::circle(expected, centre, 10, cv::Scalar(255, 255, 0), 3, cv::LINE_8);
  }
  window_->OnFrame(noisy);
  ASSERT_TRUE(PumpUntil([&] { return window_->Statistics().displayed > shown + 1; }));
  const QImage drawn = window_->LastPicture().convertToFormat(QImage::Format_RGB888);
  int differing = 0;
  for (int y = 0; y < 960; ++y) {
    differing += std::memcmp(drawn.constScanLine(y), expected.ptr(y), 1280 * 3) != 0;
  }
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(cv::norm(window_->LastFrame(), noisy.image, cv::NORM_INF), 0.0);

  // A legacy camera's frame (red first) shows and saves with the same colours.
  window_->SetFramesRedFirst(true);
  lt::ImageWithSmr legacy;
  legacy.image = cv::Mat(960, 1280, CV_8UC3, cv::Scalar(20, 60, 200));
  window_->OnFrame(legacy);
  ASSERT_TRUE(PumpUntil([&] { return window_->Statistics().displayed > shown + 2; }));
  EXPECT_EQ(window_->LastFrame().at<cv::Vec3b>(4, 4)[0], 200);
  EXPECT_EQ(window_->LastPicture().pixelColor(4, 4).blue(), 200);
  EXPECT_EQ(window_->LastPicture().pixelColor(4, 4).red(), 20);
}

// A reflector's mark on pictures where an added yellow would not show: a saturated spot larger
// than the circle, a yellow spot, white and black. The ring is plain yellow on every one of its
// pixels, with a dark edge just inside and outside it.
struct MarkCase {
  const char* name;
  cv::Scalar background;  // blue, green, red, as the camera gives them
  cv::Scalar spot;
  int spot_radius;  // 0: no spot
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

const MarkCase kMarkCases[] = {
    {"SaturatedSpotLargerThanTheCircle", {200, 60, 20}, {255, 255, 255}, 16},
    {"YellowSpotLargerThanTheCircle", {200, 60, 20}, {0, 255, 255}, 14},
    {"WhitePicture", {255, 255, 255}, {255, 255, 255}, 0},
    {"BlackPicture", {0, 0, 0}, {0, 0, 0}, 0},
};

class MarkTest : public GuiTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(MarkTest, TheRingIsYellowWithADarkEdge) {
  const MarkCase& c = GetParam();
  MakeFacade();  // no device: the only frame is the one below
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  lt::SeekcamControlDialog* window = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  ASSERT_NE(window, nullptr);
  const cv::Point centre(640, 480);
  lt::ImageWithSmr frame;
  frame.image = cv::Mat(960, 1280, CV_8UC3, c.background);
  if (c.spot_radius > 0) cv::circle(frame.image, centre, c.spot_radius, c.spot, cv::FILLED);
  frame.smr.x = {0.5f};
  frame.smr.y = {0.5f};
  window->OnFrame(frame);
  ASSERT_TRUE(PumpUntil([&] { return window->Statistics().displayed >= 1; }));
  const QImage picture = window->LastPicture();
  ASSERT_EQ(picture.width(), 1280);

  // Every pixel on the circle of radius 10 is yellow.
  cv::Mat ring = cv::Mat::zeros(960, 1280, CV_8UC1);
  cv::circle(ring, centre, 10, cv::Scalar(255), 1, cv::LINE_8);
  int pixels = 0;
  int yellow = 0;
  const QColor kYellow(255, 255, 0);
  for (int y = centre.y - 12; y <= centre.y + 12; ++y) {
    for (int x = centre.x - 12; x <= centre.x + 12; ++x) {
      if (ring.at<std::uint8_t>(y, x) == 0) continue;
      ++pixels;
      yellow += picture.pixelColor(x, y) == kYellow;
    }
  }
  EXPECT_GT(pixels, 40);
  EXPECT_EQ(yellow, pixels);
  // Outward from the centre in each direction: a dark pixel, the yellow ring through radius 10,
  // a dark pixel.
  const auto dark = [](const QColor& c) { return c.red() + c.green() + c.blue() < 100; };
  for (const QPoint& step : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
    SCOPED_TRACE(std::to_string(step.x()) + "," + std::to_string(step.y()));
    const auto at = [&](int r) {
      return picture.pixelColor(QPoint(centre.x, centre.y) + step * r);
    };
    int first = 10;
    int last = 10;
    while (first > 0 && at(first - 1) == kYellow) --first;
    while (last < 16 && at(last + 1) == kYellow) ++last;
    EXPECT_GE(last - first + 1, 2);  // wide enough to survive the view's scaling
    EXPECT_TRUE(dark(at(first - 1)));
    EXPECT_TRUE(dark(at(last + 1)));
  }
  facade_.reset();
}

INSTANTIATE_TEST_SUITE_P(Pictures, MarkTest, ::testing::ValuesIn(kMarkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A device call that waits for a frozen tracker (a mode change waits for the tracker's
// acknowledgement of Track) runs beside the window: the click returns within a frame, the
// controls that would start another command are disabled until its end, and then enabled again.
struct WaitingCommandCase {
  const char* name;
  const char* button;  // clicked with the tracker frozen
  std::vector<const char*> enabled_after;
};

void PrintTo(const WaitingCommandCase& c, std::ostream* out) { *out << c.name; }

class WaitingCommandTest : public WindowTest,
                           public ::testing::WithParamInterface<WaitingCommandCase> {};

// Far shorter than the tracker's acknowledgement wait (seconds), and long enough for a busy
// 2-core machine that holds the GUI thread back by a few scheduler slices.
constexpr std::chrono::milliseconds kFrameBound{500};

TEST_P(WaitingCommandTest, LeavesTheGuiThreadFreeAndTheControlsDisabledUntilItsEnd) {
  const WaitingCommandCase& c = GetParam();
  OpenWindow();
  ModalAnswerer answers;
  Tracker().Freeze(true);
  // The simulator takes the freeze at its next look at the connection.
  PumpFor(std::chrono::milliseconds(300));
  tovik::testing::GuiThreadWatch watch;
  const auto clicked = Clock::now();
  Child<QAbstractButton>(c.button)->click();
  const auto click_took = Clock::now() - clicked;
  EXPECT_LT(click_took, kFrameBound)
      << "the click held the GUI thread "
      << std::chrono::duration_cast<std::chrono::milliseconds>(click_took).count() << " ms";
  // Pictures go on being drawn while the command waits.
  const auto before = window_->Statistics().displayed;
  PumpFor(std::chrono::milliseconds(1000));
  EXPECT_GT(window_->Statistics().displayed, before);
  for (const char* name : {"idleMode", "singleSMR", "multiSMR", "manualSMR", "enableSeekcam",
                           "enableJog", "jogup", "jogdown", "jogleft", "jogright"}) {
    EXPECT_FALSE(Child<QWidget>(name)->isEnabled()) << name << " while the command waits";
  }
  Tracker().Freeze(false);
  ASSERT_TRUE(PumpUntil([&] { return Child<QWidget>("enableSeekcam")->isEnabled(); },
                        std::chrono::seconds(30)));
  for (const char* name : c.enabled_after) {
    EXPECT_TRUE(Child<QWidget>(name)->isEnabled()) << name << " after the end";
  }
  EXPECT_LT(watch.Longest().count(), kFrameBound.count()) << "ms the GUI thread was held";
  EXPECT_TRUE(answers.Boxes().empty());
  EXPECT_EQ(answers.Unexpected(), 0);
  RecordProperty("click_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  click_took)
                                                  .count()));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, WaitingCommandTest,
    ::testing::Values(
        WaitingCommandCase{"SingleSmr", "singleSMR", {"idleMode", "enableJog"}},
        WaitingCommandCase{"ManualSelect", "manualSMR", {"singleSMR", "enableJog"}},
        WaitingCommandCase{"MultipleSmr", "multiSMR", {"singleSMR", "enableJog"}},
        WaitingCommandCase{"EnableJog", "enableJog", {"jogup", "enableSeekcam"}}),
    [](const ::testing::TestParamInfo<WaitingCommandCase>& info) {
      return std::string(info.param.name);
    });

// The host reports another mode while "Enable Jog"'s switch to video only waits for a frozen
// tracker: jogging ends, but the mode buttons stay off until the call has ended, as every control
// that would start a call does (a click meanwhile would start nothing and leave its button
// checked for a mode the camera is not in).
TEST_F(WindowTest, AModeReportedWhileJoggingStartsKeepsTheModeButtonsOffUntilTheCallsEnd) {
  OpenWindow();
  ModalAnswerer answers;
  Tracker().Freeze(true);
  PumpFor(std::chrono::milliseconds(300));
  Child<QAbstractButton>("enableJog")->click();
  PumpFor(std::chrono::milliseconds(200));
  ASSERT_FALSE(Child<QWidget>("enableSeekcam")->isEnabled()) << "the switch has not waited";
  facade_->UpdateUi(SeekcamOperationMode::SingleSmr);
  EXPECT_TRUE(Child<QAbstractButton>("singleSMR")->isChecked());
  for (const char* name : {"idleMode", "singleSMR", "multiSMR", "manualSMR", "jogup"}) {
    EXPECT_FALSE(Child<QWidget>(name)->isEnabled()) << name << " while the switch waits";
  }
  Tracker().Freeze(false);
  ASSERT_TRUE(PumpUntil([&] { return Child<QWidget>("enableSeekcam")->isEnabled(); },
                        std::chrono::seconds(30)));
  for (const char* name : {"idleMode", "singleSMR", "multiSMR", "manualSMR"}) {
    EXPECT_TRUE(Child<QWidget>(name)->isEnabled()) << name << " after the end";
  }
  for (const char* name : {"jogup", "jogdown", "jogleft", "jogright"}) {
    EXPECT_FALSE(Child<QWidget>(name)->isEnabled()) << name << " after the end";
  }
  EXPECT_TRUE(Child<QAbstractButton>("enableSeekcam")->isChecked());
  EXPECT_EQ(answers.Unexpected(), 0);
}

// The host closes the window, or lets the facade go, while a mode change waits for a frozen
// tracker (which speaks again meanwhile): the close leaves the call to the worker, the facade's
// going waits for it, and its end reaches no window.
class CloseWhileWaitingTest : public WindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseWhileWaitingTest, HandsTheCallsEndToNobody) {
  const bool facade_goes = GetParam();
  OpenWindow();
  ModalAnswerer answers;
  Tracker().Freeze(true);
  PumpFor(std::chrono::milliseconds(300));
  // Refused by the camera once the tracker has answered: a box, were the end handed to a window.
  tovik::sim::CameraMethodBehaviour refuse;
  refuse.refuse = true;
  Camera().SetBehaviour(tcc::SetOpMode, refuse);
  Child<QAbstractButton>("singleSMR")->click();
  std::thread thaw([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Tracker().Freeze(false);
  });
  if (facade_goes) {
    facade_.reset();
  } else {
    answers.AnswerBox(QMessageBox::Yes);  // the window asks before it closes
    EXPECT_EQ(facade_->CloseSeekcamControlWindow(), ErrorType::Success);
    EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->ControlWindow(), nullptr);
  }
  thaw.join();
  PumpFor(std::chrono::milliseconds(300));
  for (const auto& box : answers.Boxes()) {
    EXPECT_NE(box.title.toStdString(), "SeekcamControl Error") << box.text.toStdString();
  }
  EXPECT_EQ(answers.Unexpected(), 0);
}

INSTANTIATE_TEST_SUITE_P(Closing, CloseWhileWaitingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FacadeGoes" : "HostCloses");
                         });

// Lets the facade go on a thread of its own, as a host may, and times its destructor.
class FacadeGoing {
 public:
  explicit FacadeGoing(std::unique_ptr<lt::SeekcamDeviceAccess>& facade) {
    host_.thread = std::thread([this, &facade] {
      const auto start = Clock::now();
      facade.reset();
      ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      gone_ = true;
    });
  }
  bool Gone() const { return gone_.load(); }
  long long Milliseconds() const { return ms_.load(); }

 private:
  std::atomic<bool> gone_{false};
  std::atomic<long long> ms_{-1};
  tovik::testing::JoinedThread host_;  // last: joined before the rest goes
};

// A host thread lets the facade go while the application's thread is busy for longer than any
// hand-over wait: the destructor does not wait for that thread, and the windows left on screen
// until it comes back share what they use, so the operator's clicks in them (a jog reads the
// tracker's angles, a mode change, the position page's check of the sample) and their closing
// reach nothing freed (AddressSanitizer reports any such read), and nothing hangs.
TEST_F(WindowTest, WindowsLeftByAFacadeGoneUnderABusyGuiThreadUseNothingFreed) {
  OpenWindow();
  ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  const QPointer<lt::DrelWizard> wizard = lt::SeekcamGui::Of(*facade_)->Wizard();
  ASSERT_NE(wizard, nullptr);
  wizard->button(QWizard::NextButton)->click();  // position A, which reads the tracker's sample
  ASSERT_EQ(wizard->currentId(), 1);
  Click("enableJog");
  ASSERT_TRUE(Child<QWidget>("jogup")->isEnabled());
  const QPointer<lt::SeekcamControlDialog> window = window_;
  window_ = nullptr;

  FacadeGoing going(facade_);
  // Busy past both hand-over waits the destructor once made (5 s each).
  std::this_thread::sleep_for(std::chrono::seconds(11));
  ASSERT_TRUE(going.Gone()) << "the facade's destructor waited for the busy application's thread";
  // It waited neither for the application's thread nor for a device call (none ran).
  EXPECT_LT(going.Milliseconds(), 2000);

  // The operator's clicks, queued while the application's thread was busy, come first.
  if (window) window->findChild<QAbstractButton*>("jogup")->click();
  if (window) window->findChild<QAbstractButton*>("idleMode")->click();
  if (wizard) wizard->PositionPage(0)->UpdatePositionCheck();
  PumpFor(std::chrono::milliseconds(300));  // the page ticks too
  // Then the operator closes what is left.
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::Yes);  // the camera window's exit question
  if (window) window->close();
  if (wizard) wizard->close();
  EXPECT_TRUE(PumpWithDeletionsUntil([&] { return !window && !wizard; },
                                     std::chrono::seconds(20)));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A host thread lets the facade go while a multi-SMR run of the camera window waits for the
// camera's step to the next reflector, which the camera leaves unanswered: the application's
// thread goes on handling events (the run is stopped on the destructor's thread, not on it), and
// the destructor waits for one deadline at most, also while a window call made of two waits is
// under way ("Video Only": the run's stop, then the mode change, which the camera leaves
// unanswered too; the mode change is refused at once once the facade has gone), and while the
// wizard beside it has its procedure aborted on the tracker that hangs.
struct FacadeGoesCase {
  const char* name;
  bool video_only_under_way;
  bool wizard_open;
};

void PrintTo(const FacadeGoesCase& c, std::ostream* out) { *out << c.name; }

class FacadeGoesDuringARunTest : public WindowTest,
                                 public ::testing::WithParamInterface<FacadeGoesCase> {};

// The longest single wait of a device call here: a command to a tracker that has gone silent
// fails at most about the two loss bounds after its last packet, and the device's stop of a
// measurement waits at most 5 s for it. With a margin for a busy 2-core machine, still well short
// of two such waits.
constexpr std::chrono::milliseconds kOneDeadline =
    lt::LaserTrackerDevice::kTrackerSilenceLimit + lt::LaserTrackerDevice::kTrackerQueryWait;
constexpr std::chrono::milliseconds kDeadlineMargin{1500};

TEST_P(FacadeGoesDuringARunTest, HoldsNeitherTheGuiThreadNorTheDestructorPastOneDeadline) {
  const FacadeGoesCase& c = GetParam();
  OpenWindow();
  if (c.wizard_open) {
    ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  }
  ModalAnswerer answers;
  Click("multiSMR");
  ASSERT_TRUE(PumpUntil([&] { return window_->PointCounter() >= 1; }, std::chrono::seconds(60)));
  tovik::sim::CameraMethodBehaviour silent;
  silent.silent = true;
  const std::size_t steps = Camera().RequestsFor(tcc::NextSMR).size();
  Camera().SetBehaviour(tcc::NextSMR, silent);
  // The run now waits for the camera's answer to its next step.
  ASSERT_TRUE(PumpUntil([&] { return Camera().RequestsFor(tcc::NextSMR).size() > steps; },
                        std::chrono::seconds(30)));
  if (c.video_only_under_way) {
    // The mode change then waits for the tracker's acknowledgement, which does not come.
    Tracker().Freeze(true);
    PumpFor(std::chrono::milliseconds(300));
    Child<QAbstractButton>("idleMode")->click();
    PumpFor(std::chrono::milliseconds(200));
  }
  const QPointer<lt::SeekcamControlDialog> window = window_;
  window_ = nullptr;
  tovik::testing::GuiThreadWatch watch;
  FacadeGoing going(facade_);
  ASSERT_TRUE(PumpWithDeletionsUntil([&] { return going.Gone() && !window; },
                                     std::chrono::seconds(40)));
  EXPECT_LT(watch.Longest().count(), kFrameBound.count()) << "ms the GUI thread was held";
  EXPECT_LT(going.Milliseconds(), (kOneDeadline + kDeadlineMargin).count())
      << "ms the destructor waited";
  RecordProperty("destroy_ms", static_cast<int>(going.Milliseconds()));
  RecordProperty("gui_held_ms", static_cast<int>(watch.Longest().count()));
  for (const auto& box : answers.Boxes()) {
    EXPECT_NE(box.title.toStdString(), "SeekcamControl Error") << box.text.toStdString();
  }
  EXPECT_EQ(answers.Unexpected(), 0);
  Tracker().Freeze(false);
}

INSTANTIATE_TEST_SUITE_P(
    Going, FacadeGoesDuringARunTest,
    ::testing::Values(FacadeGoesCase{"RunWaitsForTheNextReflector", false, false},
                      FacadeGoesCase{"VideoOnlyUnderWay", true, false},
                      FacadeGoesCase{"VideoOnlyUnderWayBesideTheWizard", true, true}),
    [](const ::testing::TestParamInfo<FacadeGoesCase>& info) {
      return std::string(info.param.name);
    });

// From inside one of its callbacks, the host destroys the facade ("the check ended: close the
// GUI"), or closes one of its windows, both open: nothing waits for the delivery it runs in
// (which ended the process, or hung the camera's video thread or the GUI thread), what was ended
// goes, the rest stays usable, and nothing freed is used afterwards (AddressSanitizer reports any
// such use).
enum class EndingCallback { kTaskStatus, kJogEnd, kVideo };
enum class Ended { kFacade, kCameraWindow, kWizard };
struct EndedInCallbackCase {
  const char* name;
  EndingCallback callback;
  Ended ended;
};

void PrintTo(const EndedInCallbackCase& c, std::ostream* out) { *out << c.name; }

void PrintTo(EndingCallback callback, std::ostream* out) {
  *out << (callback == EndingCallback::kTaskStatus ? "TaskStatus"
           : callback == EndingCallback::kJogEnd   ? "JogEnd"
                                                   : "Video");
}

// Names a case by the callback it turns on.
std::string CallbackName(const ::testing::TestParamInfo<EndingCallback>& info) {
  std::ostringstream name;
  PrintTo(info.param, &name);
  return name.str();
}

class EndedInACallbackTest : public WindowTest,
                             public ::testing::WithParamInterface<EndedInCallbackCase> {};

TEST_P(EndedInACallbackTest, WaitsNotForItselfAndWhatWasEndedGoes) {
  const EndedInCallbackCase& c = GetParam();
  OpenWindow();
  ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  const QPointer<lt::DrelWizard> wizard = lt::SeekcamGui::Of(*facade_)->Wizard();
  ASSERT_TRUE(wizard);
  const QPointer<lt::SeekcamControlDialog> window = window_;
  window_ = nullptr;
  ModalAnswerer answers;
  if (c.ended == Ended::kCameraWindow) answers.AnswerBox(QMessageBox::Yes);  // its exit question
  // Destroyed inside the callback, the facade is the callback's.
  lt::SeekcamDeviceAccess* facade = c.ended == Ended::kFacade ? facade_.release() : facade_.get();
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  const auto end = [&c, facade, &calls, &returned] {
    // Once: a later delivery may have begun beside this one.
    if (calls++ != 0) return;
    switch (c.ended) {
      case Ended::kFacade: delete facade; break;
      case Ended::kCameraWindow:
        EXPECT_EQ(facade->CloseSeekcamControlWindow(), ErrorType::Success);
        break;
      case Ended::kWizard:
        EXPECT_EQ(facade->CloseDrelCalibrationWindow(), ErrorType::Success);
        break;
    }
    returned = true;
  };
  // Registered after the camera window's own callbacks, which they replace.
  switch (c.callback) {
    case EndingCallback::kTaskStatus:
      facade->RegisterTaskStatusCallbackFunction([end](const lt::TaskResult&) { end(); });
      break;
    case EndingCallback::kJogEnd:
      facade->RegisterJogEndCallbackFunction([end](const lt::TaskResult&) { end(); });
      break;
    case EndingCallback::kVideo:
      facade->RegisterVideoStreamCallbackFunction([end](const lt::ImageWithSmr&) { end(); });
      break;
  }
  // A turn of the host's own, whose end reaches the task callbacks (the jog-end one too).
  if (c.callback != EndingCallback::kVideo) {
    lt::PolarVector3<float, 1> target;
    target.az = 12.0f;
    target.el = 21.0f;
    target.distance = 1000.0f;
    ASSERT_EQ(device_->PointToSpherical(target, false), ErrorType::Success);
  }
  const bool facade_ends = c.ended == Ended::kFacade;
  const bool window_ends = c.ended != Ended::kWizard;
  const bool wizard_ends = c.ended != Ended::kCameraWindow;
  if (!PumpWithDeletionsUntil(
          [&] {
            return returned.load() && window.isNull() == window_ends &&
                   wizard.isNull() == wizard_ends;
          },
          std::chrono::seconds(30))) {
    ADD_FAILURE() << "the callback has not returned (" << calls.load()
                  << " calls), or the windows are not as it left them";
    std::_Exit(1);  // the thread waiting for itself cannot be joined
  }
  PumpWithDeletionsUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(window.isNull(), window_ends);
  EXPECT_EQ(wizard.isNull(), wizard_ends);
  EXPECT_EQ(answers.Unexpected(), 0);
  // The device serves the facade's new windows, or a new facade's.
  if (facade_ends) MakeFacade();
  if (window_ends) {
    ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
    window_ = lt::SeekcamGui::Of(*facade_)->ControlWindow();
    EXPECT_TRUE(PumpUntil([&] { return window_->Statistics().displayed >= 2; }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, EndedInACallbackTest,
    ::testing::Values(
        EndedInCallbackCase{"FacadeInTaskStatus", EndingCallback::kTaskStatus, Ended::kFacade},
        EndedInCallbackCase{"FacadeInJogEnd", EndingCallback::kJogEnd, Ended::kFacade},
        EndedInCallbackCase{"FacadeInVideo", EndingCallback::kVideo, Ended::kFacade},
        EndedInCallbackCase{"CameraWindowInTaskStatus", EndingCallback::kTaskStatus,
                            Ended::kCameraWindow},
        EndedInCallbackCase{"CameraWindowInVideo", EndingCallback::kVideo, Ended::kCameraWindow},
        EndedInCallbackCase{"WizardInTaskStatus", EndingCallback::kTaskStatus, Ended::kWizard},
        EndedInCallbackCase{"WizardInVideo", EndingCallback::kVideo, Ended::kWizard}),
    [](const ::testing::TestParamInfo<EndedInCallbackCase>& info) {
      return std::string(info.param.name);
    });

// From inside its own task-status callback the host replaces the facade: destroys it, makes a new
// one (which the allocator puts at the old one's address), opens the new one's camera window and
// starts a jog, and the callback goes on for 300 ms. The jog's end, which comes meanwhile, reaches
// the new facade once the old callback has returned.
TEST_F(WindowTest, AFacadeReplacedInItsOwnTaskCallbackGetsTheEndOfItsJog) {
  OpenWindow();
  window_ = nullptr;
  lt::SeekcamDeviceAccess* const old_facade = facade_.release();
  std::mutex mutex;
  std::vector<lt::TaskResult> new_ends;  // the results the new facade's callback has had
  lt::SeekcamDeviceAccess* replacement = nullptr;
  bool same_address = false;
  ErrorType jog = ErrorType::InternalError;
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  const auto record = [&](const lt::TaskResult& result) {
    std::lock_guard<std::mutex> lock(mutex);
    new_ends.push_back(result);
  };
  old_facade->RegisterTaskStatusCallbackFunction(
      [&, old_facade, device = device_](const lt::TaskResult&) {
        if (calls++ != 0) return;
        const void* const address = old_facade;
        delete old_facade;
        auto* facade = new lt::SeekcamDeviceAccess(device, nullptr);
        facade->RegisterTaskStatusCallbackFunction(record);
        facade->OpenSeekcamControlWindow();
        // The device is claimed until the host's task callback has returned.
        ErrorType started = ErrorType::OtherTaskOnGoing;
        const auto give_up = Clock::now() + std::chrono::seconds(20);
        while ((started = facade->JogTo(13.0f, 21.0f)) == ErrorType::OtherTaskOnGoing &&
               Clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        {
          std::lock_guard<std::mutex> lock(mutex);
          replacement = facade;
          same_address = facade == address;
          jog = started;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        returned = true;
      });
  lt::PolarVector3<float, 1> target;
  target.az = 12.0f;
  target.el = 21.0f;
  target.distance = 1000.0f;
  ASSERT_EQ(device_->PointToSpherical(target, false), ErrorType::Success);
  const auto jog_end_seen = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(new_ends.begin(), new_ends.end(), [](const lt::TaskResult& result) {
      return result.task_mode == lt::TaskMode::PointToSpherical;
    });
  };
  const bool seen = PumpWithDeletionsUntil([&] { return returned.load() && jog_end_seen(); },
                                           std::chrono::seconds(30));
  if (!returned.load()) {
    ADD_FAILURE() << "the old facade's callback has not returned";
    std::_Exit(1);  // the waiting thread cannot be joined
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    facade_.reset(replacement);
    EXPECT_EQ(jog, ErrorType::Success);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Else a sanitizer's allocator keeps the freed block back.
    EXPECT_TRUE(same_address) << "the new facade is not at the old one's address: not tried";
#endif
    EXPECT_TRUE(seen) << "the new facade's callback never had its jog's end (" << new_ends.size()
                      << " results)";
  }
  // Its callback uses this test's data.
  if (facade_) facade_->RemoveTaskStatusCallbackFunction();
}

// The operator closes the camera window (Yes to the exit question) while one of the host's
// callbacks destroys the facade: the window's closing waits on the GUI thread for the delivery
// under way as it takes the facade's frames and task results off the device, and the destructor
// runs in that very delivery. Neither waits for the other: the callback returns, the window goes,
// and a new facade opens a window that shows pictures. (The callback takes a while, so that the
// close reaches the window meanwhile; a prompt one meets the close at times.)
class EndedWhileTheWindowClosesTest : public WindowTest,
                                      public ::testing::WithParamInterface<EndingCallback> {};

TEST_P(EndedWhileTheWindowClosesTest, NeitherWaitsForTheOther) {
  OpenWindow();
  const QPointer<lt::SeekcamControlDialog> window = window_;
  window_ = nullptr;
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::Yes);
  lt::SeekcamDeviceAccess* facade = facade_.release();
  std::atomic<int> calls{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  const auto end = [facade, &calls, &entered, &returned] {
    if (calls++ != 0) return;
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    delete facade;
    returned = true;
  };
  if (GetParam() == EndingCallback::kVideo) {
    facade->RegisterVideoStreamCallbackFunction([end](const lt::ImageWithSmr&) { end(); });
  } else {
    facade->RegisterTaskStatusCallbackFunction([end](const lt::TaskResult&) { end(); });
    lt::PolarVector3<float, 1> target;
    target.az = 12.0f;
    target.el = 21.0f;
    target.distance = 1000.0f;
    ASSERT_EQ(device_->PointToSpherical(target, false), ErrorType::Success);
  }
  ASSERT_TRUE(PumpUntil([&] { return entered.load(); }));
  // The GUI thread itself may be the one held: a watch of its own ends the test then.
  std::mutex watch_mutex;
  std::condition_variable watch_done;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(watch_mutex);
    if (!watch_done.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
      std::printf("the window's closing and the facade's destructor wait for each other\n");
      std::fflush(stdout);
      std::_Exit(1);
    }
  });
  window->close();
  const bool ended = PumpWithDeletionsUntil([&] { return returned.load() && !window; },
                                            std::chrono::seconds(20));
  {
    std::lock_guard<std::mutex> lock(watch_mutex);
    done = true;
  }
  watch_done.notify_all();
  watchdog.join();
  ASSERT_TRUE(ended) << calls.load() << " calls, returned " << returned.load();
  EXPECT_EQ(answers.Boxes().size(), 1u);
  EXPECT_EQ(answers.Unexpected(), 0);
  MakeFacade();
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  window_ = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  EXPECT_TRUE(PumpUntil([&] { return window_->Statistics().displayed >= 2; }));
}

INSTANTIATE_TEST_SUITE_P(Callbacks, EndedWhileTheWindowClosesTest,
                         ::testing::Values(EndingCallback::kVideo, EndingCallback::kTaskStatus),
                         CallbackName);

// From inside its own callback the host replaces that callback, and the new one empties its place
// as it is first called: neither waits for the callback it is called from, and the deliveries go
// on reaching the callbacks as they were replaced.
class ReplacedFromItselfTest : public WindowTest,
                               public ::testing::WithParamInterface<EndingCallback> {};

TEST_P(ReplacedFromItselfTest, WaitsNotForItself) {
  OpenWindow();
  lt::SeekcamDeviceAccess* facade = facade_.get();
  const bool video = GetParam() == EndingCallback::kVideo;
  std::atomic<int> first_calls{0};
  std::atomic<int> second_calls{0};
  std::atomic<bool> emptied{false};
  const auto second = [facade, video, &second_calls, &emptied] {
    if (second_calls++ != 0) return;
    if (video) {
      facade->RemoveVideoStreamCallbackFunction();
    } else {
      facade->RemoveTaskStatusCallbackFunction();
    }
    emptied = true;
  };
  const auto first = [facade, video, second, &first_calls] {
    if (first_calls++ != 0) return;
    if (video) {
      facade->RegisterVideoStreamCallbackFunction([second](const lt::ImageWithSmr&) { second(); });
    } else {
      facade->RegisterTaskStatusCallbackFunction([second](const lt::TaskResult&) { second(); });
    }
  };
  if (video) {
    facade->RegisterVideoStreamCallbackFunction([first](const lt::ImageWithSmr&) { first(); });
  } else {
    facade->RegisterTaskStatusCallbackFunction([first](const lt::TaskResult&) { first(); });
  }
  lt::PolarVector3<float, 1> target;
  target.az = 12.0f;
  target.el = 21.0f;
  target.distance = 1000.0f;
  for (int turn = 0; !video && turn < 2; ++turn) {
    ASSERT_TRUE(PumpUntil([&] { return first_calls.load() + second_calls.load() >= turn; }));
    target.az += 1.0f;
    ASSERT_TRUE(
        PumpUntil([&] { return device_->PointToSpherical(target, false) == ErrorType::Success; }));
  }
  if (!PumpUntil([&] { return emptied.load(); }, std::chrono::seconds(30))) {
    ADD_FAILURE() << "a callback waits for itself (" << first_calls.load() << " and "
                  << second_calls.load() << " calls)";
    std::_Exit(1);  // the waiting thread cannot be joined
  }
  const int seconds = second_calls.load();
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(first_calls.load(), 1);
  EXPECT_EQ(second_calls.load(), seconds);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ReplacedFromItselfTest,
                         ::testing::Values(EndingCallback::kVideo, EndingCallback::kTaskStatus),
                         CallbackName);

// One of the host's callbacks destroys the facade while the other, on its own thread, replaces
// the first one: the replacement does not wait for a callback that is ending the facade, nor the
// destructor for ever for the callback that replaces, and both return. (Each callback waits until
// the other one runs, so that they overlap.)
class EndedWhileReplacedTest : public WindowTest,
                               public ::testing::WithParamInterface<EndingCallback> {};

TEST_P(EndedWhileReplacedTest, NeitherWaitsForTheOther) {
  OpenWindow();
  window_ = nullptr;
  lt::SeekcamDeviceAccess* facade = facade_.release();
  const bool video_ends = GetParam() == EndingCallback::kVideo;
  std::atomic<bool> ending{false};
  std::atomic<bool> replacing{false};
  std::atomic<int> ending_calls{0};
  std::atomic<int> replacing_calls{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> replaced{false};
  const auto wait_for = [](const std::atomic<bool>& flag) {
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (!flag && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const auto end = [&, facade] {
    if (ending_calls++ != 0) return;
    ending = true;
    wait_for(replacing);
    delete facade;
    ended = true;
  };
  const auto replace = [&, facade] {
    if (replacing_calls++ != 0) return;
    replacing = true;
    wait_for(ending);
    // The destructor has begun meanwhile, and waits for this callback's delivery.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (video_ends) {
      facade->RegisterVideoStreamCallbackFunction([](const lt::ImageWithSmr&) {});
    } else {
      facade->RegisterTaskStatusCallbackFunction([](const lt::TaskResult&) {});
    }
    replaced = true;
  };
  if (video_ends) {
    facade->RegisterVideoStreamCallbackFunction([end](const lt::ImageWithSmr&) { end(); });
    facade->RegisterTaskStatusCallbackFunction([replace](const lt::TaskResult&) { replace(); });
  } else {
    facade->RegisterTaskStatusCallbackFunction([end](const lt::TaskResult&) { end(); });
    facade->RegisterVideoStreamCallbackFunction([replace](const lt::ImageWithSmr&) { replace(); });
  }
  lt::PolarVector3<float, 1> target;
  target.az = 12.0f;
  target.el = 21.0f;
  target.distance = 1000.0f;
  ASSERT_EQ(device_->PointToSpherical(target, false), ErrorType::Success);
  if (!PumpWithDeletionsUntil([&] { return ended.load() && replaced.load(); },
                              std::chrono::seconds(30))) {
    ADD_FAILURE() << "the callbacks wait for each other (ended " << ended.load() << ", replaced "
                  << replaced.load() << ")";
    std::_Exit(1);  // the waiting threads cannot be joined
  }
  MakeFacade();
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  window_ = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  EXPECT_TRUE(PumpUntil([&] { return window_->Statistics().displayed >= 2; }));
}

INSTANTIATE_TEST_SUITE_P(Callbacks, EndedWhileReplacedTest,
                         ::testing::Values(EndingCallback::kVideo, EndingCallback::kTaskStatus),
                         [](const ::testing::TestParamInfo<EndingCallback>& info) {
                           return "In" + CallbackName(info);
                         });

// The host's task-status callback empties the video callback's place while the video callback,
// on the camera's thread, replaces the task-status one: each would wait for the other's call to
// end. Neither waits for a callback that waits for its own caller, so both return, and a facade
// destroyed meanwhile on a host thread (which waits for both callbacks) goes. (The task-status
// callback waits until the video callback runs, so that they overlap.)
class ReplacedByEachOtherTest : public WindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReplacedByEachOtherTest, NeitherWaitsForTheOther) {
  const bool facade_goes = GetParam();
  OpenWindow();
  window_ = nullptr;
  lt::SeekcamDeviceAccess* facade = facade_.get();
  std::atomic<int> task_calls{0};
  std::atomic<int> video_calls{0};
  std::atomic<bool> task_entered{false};
  std::atomic<bool> video_entered{false};
  std::atomic<bool> task_returned{false};
  std::atomic<bool> video_returned{false};
  facade->RegisterTaskStatusCallbackFunction([&, facade](const lt::TaskResult&) {
    if (task_calls++ != 0) return;
    task_entered = true;
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (!video_entered && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    facade->RemoveVideoStreamCallbackFunction();
    task_returned = true;
  });
  lt::PolarVector3<float, 1> target;
  target.az = 12.0f;
  target.el = 21.0f;
  target.distance = 1000.0f;
  ASSERT_EQ(device_->PointToSpherical(target, false), ErrorType::Success);
  ASSERT_TRUE(PumpUntil([&] { return task_entered.load(); }, std::chrono::seconds(20)));
  // The task-status callback runs: the next frame's callback replaces it.
  facade->RegisterVideoStreamCallbackFunction([&, facade](const lt::ImageWithSmr&) {
    if (video_calls++ != 0) return;
    video_entered = true;
    facade->RegisterTaskStatusCallbackFunction([](const lt::TaskResult&) {});
    video_returned = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return video_entered.load(); }, std::chrono::seconds(20)));
  std::atomic<bool> gone{!facade_goes};
  tovik::testing::JoinedThread host;
  if (facade_goes) {
    host.thread = std::thread([&] {
      facade_.reset();
      gone = true;
    });
  }
  if (!PumpWithDeletionsUntil(
          [&] { return task_returned.load() && video_returned.load() && gone.load(); },
          std::chrono::seconds(30))) {
    ADD_FAILURE() << "the callbacks wait for each other (task " << task_returned.load()
                  << ", video " << video_returned.load() << ", facade gone " << gone.load()
                  << ")";
    std::_Exit(1);  // the waiting threads cannot be joined
  }
  if (facade_goes) MakeFacade();
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  window_ = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  EXPECT_TRUE(PumpUntil([&] { return window_->Statistics().displayed >= 2; }));
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ReplacedByEachOtherTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TheFacadeGoesMeanwhile"
                                                         : "TheFacadeStays");
                         });

// The host closes the camera window while its multi-SMR start waits for a camera that answers
// the mode change after 2 s, and opens a new one whose multi-SMR run the operator starts at once:
// the new start waits, off the GUI thread, for the old start and the stop of the old window's
// closing, and that stop does not end the new run, which measures the reflectors to the end.
TEST_F(WindowTest, AClosedWindowsStopDoesNotEndTheNextWindowsRun) {
  OpenWindow();
  ModalAnswerer answers;
  tovik::sim::CameraMethodBehaviour slow;
  slow.delay = std::chrono::seconds(2);
  slow.once = true;
  Camera().SetBehaviour(tcc::SetOpMode, slow);
  Camera().ClearRequests();
  Child<QAbstractButton>("multiSMR")->click();
  ASSERT_TRUE(PumpUntil([&] { return !Camera().RequestsFor(tcc::SetOpMode).empty(); }));
  const auto asked = Clock::now();
  answers.AnswerBox(QMessageBox::Yes);  // the old window asks before it closes
  ASSERT_EQ(facade_->CloseSeekcamControlWindow(), ErrorType::Success);
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  window_ = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  ASSERT_NE(window_, nullptr);
  tovik::testing::GuiThreadWatch watch;
  Child<QAbstractButton>("multiSMR")->click();
  // Started while the old start still waited: the old stop was still to come.
  EXPECT_LT(Clock::now() - asked, slow.delay);
  const auto finished = [&] {
    return window_->StatusText().rfind("MultiSMR measurement finished", 0) == 0;
  };
  ASSERT_TRUE(PumpUntil(finished, std::chrono::seconds(60))) << window_->StatusText();
  EXPECT_EQ(window_->PointCounter(), 3u);
  EXPECT_LT(watch.Longest().count(), kFrameBound.count()) << "ms the GUI thread was held";
  ASSERT_EQ(answers.Boxes().size(), 1u);
  EXPECT_EQ(answers.Unexpected(), 0);
  Click("idleMode");
}

// When pictures stop (the tracker or the camera gone), the window says so over the last picture
// until pictures come again.
TEST_F(WindowTest, AStalePictureIsNotedOverItUntilPicturesComeAgain) {
  OpenWindow();
  window_->SetStaleInterval(std::chrono::milliseconds(1000));
  const auto flowing = window_->Statistics().displayed;
  ASSERT_TRUE(PumpUntil([&] { return window_->Statistics().displayed > flowing; }));
  EXPECT_FALSE(window_->StaleNoticeShown());

  facade_->SeekcamWindowClosing();  // no more frames reach the window
  ASSERT_TRUE(PumpUntil([&] { return window_->StaleNoticeShown(); }));
  EXPECT_EQ(window_->StaleNoticeText(), "No new picture from the camera");
  auto* notice = Child<QLabel>("staleNotice");
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  const QRect over = QRect(notice->mapTo(window_->VideoView(), QPoint(0, 0)), notice->size());
  EXPECT_TRUE(window_->VideoView()->rect().contains(over));
  EXPECT_FALSE(window_->PictureItem()->pixmap().isNull());  // the last picture stays

  const auto stale = window_->Statistics().displayed;
  lt::ImageWithSmr frame;
  frame.image = cv::Mat(960, 1280, CV_8UC3, cv::Scalar(200, 60, 20));
  window_->OnFrame(frame);
  ASSERT_TRUE(PumpUntil([&] { return window_->Statistics().displayed > stale; }));
  EXPECT_FALSE(window_->StaleNoticeShown());
}

TEST_F(WindowTest, AFloodWhileTheGuiThreadDoesNotPumpLeavesOnePendingFrameTheLatest) {
  OpenWindow();
  facade_->SeekcamWindowClosing();
  PumpFor(std::chrono::milliseconds(200));
  const lt::FrameStatistics before = window_->Statistics();
  lt::SeekcamControlDialog* window = window_;
  std::thread flood([window] {
    for (int i = 1; i <= 200; ++i) {
      lt::ImageWithSmr frame;
      frame.image = cv::Mat(48, 64, CV_8UC3, cv::Scalar(i, i, i));
      window->OnFrame(frame);
    }
  });
  flood.join();
  const lt::FrameStatistics flooded = window_->Statistics();
  EXPECT_EQ(flooded.received - before.received, 200u);
  EXPECT_EQ(flooded.dropped - before.dropped, 199u);
  EXPECT_EQ(flooded.displayed, before.displayed);
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(window_->Statistics().displayed, before.displayed + 1);
  EXPECT_EQ(window_->LastFrame().at<cv::Vec3b>(0, 0)[0], 200);
}

}  // namespace

namespace {

// What goes away while the camera floods frames, a multi-SMR run delivers points and a Drel
// measurement runs with the wizard open.
enum class Closed { kWindow, kWizard, kFacade, kApplication };

void PrintTo(Closed closed, std::ostream* os) {
  const char* names[] = {"Window", "Wizard", "Facade", "Application"};
  *os << names[static_cast<int>(closed)];
}

class ClosingTest : public WindowTest, public ::testing::WithParamInterface<Closed> {};

TEST_P(ClosingTest, WhileFramesFloodAndRunsDeliver) {
  std::unique_ptr<QApplication> application;
  int argc = 1;
  char name[] = "host";
  char* argv[] = {name, nullptr};
  if (GetParam() == Closed::kApplication) application = std::make_unique<QApplication>(argc, argv);
  OpenWindow(0.0);  // the camera as fast as the device reads
  if (HasFatalFailure()) return;
  // A box nobody expected (a refused start of the multi-SMR run, say) fails the case with its
  // text instead of holding the case in the box's own event loop until the run is killed.
  auto stuck_guard = std::make_unique<tovik::testing::StuckModalGuard>();
  Tracker().SetStreamRate(2000.0);
  Tracker().SetAngularSpeed(720.0);
  Tracker().UpdateState([](tovik::sim::TrackerState& s) { s.lock_on_after_point = true; });
  ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  Click("multiSMR");
  ASSERT_TRUE(PumpUntil([&] { return window_->PointCounter() >= 1; }, std::chrono::seconds(60)));
  ASSERT_EQ(facade_->DrelMeasure(), ErrorType::Success);
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_GT(window_->Statistics().displayed, 2u);
  std::uint64_t closed_at = 0;

  switch (GetParam()) {
    case Closed::kWindow: {
      ModalAnswerer answers;
      answers.AnswerBox(QMessageBox::Yes);
      window_->close();
      EXPECT_TRUE(window_->IsClosed());
      closed_at = window_->Statistics().displayed;
      break;
    }
    case Closed::kWizard:
      EXPECT_EQ(facade_->CloseDrelCalibrationWindow(), ErrorType::Success);
      EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->Wizard(), nullptr);
      break;
    case Closed::kFacade: facade_.reset(); break;
    case Closed::kApplication:
      stuck_guard.reset();  // its timer goes before the application that runs it
      application.reset();
      EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->ControlWindow(), nullptr);
      EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->Wizard(), nullptr);
      break;
  }
  // Frames, points and the measurement's results keep arriving for a while.
  if (QCoreApplication::instance()) {
    PumpFor(std::chrono::milliseconds(1500));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  // A closed window shows nothing more.
  if (GetParam() == Closed::kWindow) {
    EXPECT_EQ(window_->Statistics().displayed, closed_at);
  }
  facade_.reset();
  device_->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Everything, ClosingTest,
                         ::testing::Values(Closed::kWindow, Closed::kWizard, Closed::kFacade,
                                           Closed::kApplication),
                         [](const auto& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

}  // namespace

namespace {

// The host closes the camera window while one of its boxes or dialogs waits for the user: the box
// goes with the window, and nothing is freed beneath the box's own event loop (a box deleted there
// is reported by AddressSanitizer or aborts the process).
enum class WindowBox {
  ModeError,             // a refused mode change
  DragJogError,          // a refused jog, with the drag on the picture beneath the box
  TrackCalibrationWarning,
  SaveDialog,            // the snapshot's file name
  SaveError,             // the snapshot could not be written
  ExitQuestion,          // "Are you sure you want to exit?"
};
struct HostCloseCase {
  const char* name;
  WindowBox box;
  bool facade_goes;  // the host lets the facade go instead of closing the window
};

void PrintTo(const HostCloseCase& c, std::ostream* out) { *out << c.name; }

class HostCloseUnderABoxTest : public WindowTest,
                               public ::testing::WithParamInterface<HostCloseCase> {
 protected:
  static bool IsTheBox(WindowBox box, QWidget* modal) {
    auto* message = qobject_cast<QMessageBox*>(modal);
    const QString text = message ? message->text() : QString();
    switch (box) {
      case WindowBox::ModeError:
      case WindowBox::DragJogError:
        return message && message->windowTitle() == "SeekcamControl Error";
      case WindowBox::TrackCalibrationWarning: return text.contains("Track calibration");
      case WindowBox::SaveDialog: return qobject_cast<QFileDialog*>(modal) != nullptr;
      case WindowBox::SaveError: return text.startsWith("The image could not be saved");
      case WindowBox::ExitQuestion: return text == "Are you sure you want to exit?";
    }
    return false;
  }
};

TEST_P(HostCloseUnderABoxTest, TakesTheBoxWithTheWindow) {
  const HostCloseCase& c = GetParam();
  OpenWindow();
  const QPointer<lt::SeekcamControlDialog> old = window_;
  tovik::testing::HostCallUnderBox host(
      [&](QWidget* modal) { return IsTheBox(c.box, modal); },
      [&] {
        if (!c.facade_goes) return facade_->CloseSeekcamControlWindow();
        facade_.reset();
        return ErrorType::Success;
      },
      [](QWidget* modal) {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
          // In a directory that does not exist: the picture cannot be written.
          tovik::testing::AcceptFileDialog(dialog,
                                           QDir::current().absoluteFilePath("missing/shot.png"));
        }
      });
  switch (c.box) {
    case WindowBox::ModeError: {
      tovik::sim::CameraMethodBehaviour refuse;
      refuse.refuse = true;
      Camera().SetBehaviour(tcc::SetOpMode, refuse);
      Click("singleSMR");  // the box runs in here
      break;
    }
    case WindowBox::DragJogError:
      Click("enableJog");
      device_->Disconnect();
      ItemEvent(QEvent::GraphicsSceneMousePress, 200.0, 120.0);
      ItemEvent(QEvent::GraphicsSceneMouseMove, 85.0, 120.0);  // the box runs in here
      break;
    case WindowBox::TrackCalibrationWarning: Click("ifcTrackCalibration"); break;
    case WindowBox::SaveDialog:
    case WindowBox::SaveError: Click("saveImage"); break;
    case WindowBox::ExitQuestion: window_->close(); break;
  }
  // The window may be gone from here on.
  window_ = nullptr;
  ASSERT_TRUE(PumpWithDeletionsUntil([&] { return host.Called() && !old; }))
      << "box seen " << host.BoxSeen() << ", call returned " << host.Called();
  host.Join();
  EXPECT_EQ(host.Result(), ErrorType::Success);
  if (c.facade_goes) {
    // The window went after the facade; frames, jogs' ends and the camera reach nothing of it.
    EXPECT_EQ(facade_, nullptr);
    PumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    return;
  }
  EXPECT_EQ(lt::SeekcamGui::Of(*facade_)->ControlWindow(), nullptr);
  // Frames keep coming from the camera, to nobody.
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // Opened again, the window is a new one and shows pictures.
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  lt::SeekcamControlDialog* again = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, HostCloseUnderABoxTest,
    ::testing::Values(
        HostCloseCase{"ModeError", WindowBox::ModeError, false},
        HostCloseCase{"DragJogError", WindowBox::DragJogError, false},
        HostCloseCase{"TrackCalibrationWarning", WindowBox::TrackCalibrationWarning, false},
        HostCloseCase{"SaveDialog", WindowBox::SaveDialog, false},
        HostCloseCase{"SaveError", WindowBox::SaveError, false},
        HostCloseCase{"ExitQuestion", WindowBox::ExitQuestion, false},
        // The facade's destructor under each box: the window lets go of the facade at once and
        // goes once its box has returned.
        HostCloseCase{"FacadeGoesUnderTheModeError", WindowBox::ModeError, true},
        HostCloseCase{"FacadeGoesUnderTheDragJogError", WindowBox::DragJogError, true},
        HostCloseCase{"FacadeGoesUnderTheTrackCalibrationWarning",
                      WindowBox::TrackCalibrationWarning, true},
        HostCloseCase{"FacadeGoesUnderTheSaveDialog", WindowBox::SaveDialog, true},
        HostCloseCase{"FacadeGoesUnderTheSaveError", WindowBox::SaveError, true},
        HostCloseCase{"FacadeGoesUnderTheExitQuestion", WindowBox::ExitQuestion, true}),
    [](const ::testing::TestParamInfo<HostCloseCase>& info) {
      return std::string(info.param.name);
    });

// Every mode change, whichever control starts it, shows its refusal and leaves the buttons on the
// mode the camera is in: "Enable Jog" (which switches the camera to video only), the track
// calibration, and a multi-SMR start that the measurement engine refuses after the camera has
// switched.
enum class Starter { EnableJog, TrackCalibration, MultipleWhileAPointIsMeasured };
struct ModeStarterCase {
  const char* name;
  const char* before;  // the mode button clicked first
  Starter starter;
  const char* shown;                 // the button checked afterwards
  tcc::SeekcamOpMode camera;         // the camera's mode afterwards
  ErrorType refusal;                 // the code the box names
  const char* action;                // the box's headline
};

void PrintTo(const ModeStarterCase& c, std::ostream* out) { *out << c.name; }

class ModeStarterTest : public WindowTest,
                        public ::testing::WithParamInterface<ModeStarterCase> {};

TEST_P(ModeStarterTest, ShowsTheRefusalAndTheModeTheCameraIsIn) {
  const ModeStarterCase& c = GetParam();
  OpenWindow();
  Click(c.before);
  ASSERT_TRUE(Child<QRadioButton>(c.before)->isChecked());
  tovik::testing::JoinedThread point;
  if (c.starter == Starter::MultipleWhileAPointIsMeasured) {
    // A single point runs to its end whatever stops the others: with the samples held it waits
    // far longer than the window retries its start.
    Tracker().PauseStream(true);
    point.thread = std::thread([this] {
      tovik::lt::Vector3<float> at;
      float spread = 0.0f;
      device_->GetSinglePointMeasurement(3000, at, spread);
    });
    // Stopping a single point leaves it running: Success once it runs.
    ASSERT_TRUE(PumpUntil([&] { return device_->StopMeasurement() == ErrorType::Success; }));
  } else {
    tovik::sim::CameraMethodBehaviour refuse;
    refuse.refuse = true;
    Camera().SetBehaviour(tcc::SetOpMode, refuse);
  }
  // The boxes are answered here, each after the buttons under it have been looked at.
  std::vector<QString> errors;
  QString informative;
  bool shown_under_the_box = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    if (box->text().contains("Track calibration")) {
      box->button(QMessageBox::Ok)->click();  // the warning before it starts
      return;
    }
    shown_under_the_box = Child<QRadioButton>(c.shown)->isChecked();
    errors.push_back(box->windowTitle() + ": " + box->text());
    informative = box->informativeText();
    box->button(QMessageBox::Ok)->click();
  });
  watch.start(5);
  switch (c.starter) {
    case Starter::EnableJog: Click("enableJog"); break;
    case Starter::TrackCalibration: Click("ifcTrackCalibration"); break;
    case Starter::MultipleWhileAPointIsMeasured: Click("multiSMR"); break;
  }
  ASSERT_TRUE(PumpUntil([&] { return !errors.empty(); }, std::chrono::seconds(30)));
  PumpFor(std::chrono::milliseconds(100));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], QString("SeekcamControl Error: %1").arg(c.action));
  EXPECT_TRUE(informative.startsWith(QString("The Device has thrown an error: (%1)\n%2: ")
                                         .arg(static_cast<int>(c.refusal))
                                         .arg(lt::ErrorTypeName(c.refusal))))
      << informative.toStdString();
  EXPECT_TRUE(shown_under_the_box);
  EXPECT_TRUE(Child<QRadioButton>(c.shown)->isChecked());
  EXPECT_EQ(Camera().OpMode(), c.camera);
  if (c.starter == Starter::EnableJog) {
    // The camera did not take the mode that jogs: no jog control is on, and the camera's
    // controls are back.
    for (const char* name : {"jogup", "jogdown", "jogleft", "jogright", "jogvalue"}) {
      EXPECT_FALSE(Child<QWidget>(name)->isEnabled()) << name;
    }
    EXPECT_FALSE(Child<QRadioButton>("enableJog")->isChecked());
    EXPECT_TRUE(Child<QRadioButton>("enableSeekcam")->isChecked());
    EXPECT_TRUE(Child<QWidget>("singleSMR")->isEnabled());
    // A jog up clicked now sends nothing.
    Tracker().ClearRequests();
    Child<QAbstractButton>("jogup")->click();
    PumpFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(Jogs().empty());
  }
  // Ends the point at once.
  device_->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Starters, ModeStarterTest,
    ::testing::Values(
        ModeStarterCase{"EnableJogInSingle", "singleSMR", Starter::EnableJog, "singleSMR",
                        tcc::SingleSMR, ErrorType::CommunicationFailed,
                        "The camera could not be switched to Video Only for jogging."},
        ModeStarterCase{"EnableJogInManual", "manualSMR", Starter::EnableJog, "manualSMR",
                        tcc::ManualSMR, ErrorType::CommunicationFailed,
                        "The camera could not be switched to Video Only for jogging."},
        ModeStarterCase{"TrackCalibrationInSingle", "singleSMR", Starter::TrackCalibration,
                        "singleSMR", tcc::SingleSMR, ErrorType::CommunicationFailed,
                        "The camera could not be switched to Track Calibration."},
        ModeStarterCase{"MultipleWhileAPointIsMeasured", "singleSMR",
                        Starter::MultipleWhileAPointIsMeasured, "multiSMR", tcc::MultiSMR,
                        ErrorType::OtherMeasurementRunning,
                        "The Multiple SMR measurement could not be started."}),
    [](const ::testing::TestParamInfo<ModeStarterCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace

namespace {

// A window that goes removes only the callbacks it registered itself: the host closes and reopens
// the camera window on the application's thread while the old one's exit question is open, and
// the old window, deleted once its question has returned, leaves the new one's pictures alone.
TEST_F(WindowTest, ReopenedUnderTheExitQuestionTheNewWindowKeepsItsPictures) {
  OpenWindow();
  const QPointer<lt::SeekcamControlDialog> old = window_;
  QPointer<lt::SeekcamControlDialog> again;
  bool reopened = false;
  QTimer host;
  QObject::connect(&host, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (reopened || !box || box->text() != "Are you sure you want to exit?") return;
    reopened = true;
    EXPECT_EQ(facade_->CloseSeekcamControlWindow(), ErrorType::Success);
    EXPECT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
    again = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  });
  host.start(10);
  window_->close();  // the question runs in here
  window_ = nullptr;
  ASSERT_TRUE(PumpWithDeletionsUntil([&] { return reopened && !old; }));
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again.data(), old.data());
  const auto shown = again->Statistics().displayed;
  const auto gone = Clock::now();
  EXPECT_TRUE(PumpUntil([&] { return again->Statistics().displayed >= shown + 2; },
                        std::chrono::seconds(1)))
      << "pictures shown in the new window since the old one went: "
      << again->Statistics().displayed - shown;
  EXPECT_FALSE(again->StaleNoticeShown());
  RecordProperty("first_pictures_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      Clock::now() - gone)
                                      .count()));
}

// The owners of the facade's three callbacks: a removal by an owner empties a callback only while
// it is that owner's; the host's removal empties it whoever registered it.
TEST(FacadeCallbacks, AnOwnersRemovalLeavesANewerOwnersCallback) {
  lt::SeekcamDeviceAccess facade(nullptr, nullptr);
  int old_frames = 0;
  int new_frames = 0;
  int old_tasks = 0;
  int new_tasks = 0;
  int old_jogs = 0;
  int new_jogs = 0;
  const int older = 0;
  const int newer = 0;
  facade.RegisterVideoStreamCallbackFunction([&](const lt::ImageWithSmr&) { ++old_frames; },
                                             &older);
  facade.RegisterTaskStatusCallbackFunction([&](const lt::TaskResult&) { ++old_tasks; }, &older);
  facade.RegisterJogEndCallbackFunction([&](const lt::TaskResult&) { ++old_jogs; }, &older);
  facade.RegisterVideoStreamCallbackFunction([&](const lt::ImageWithSmr&) { ++new_frames; },
                                             &newer);
  facade.RegisterTaskStatusCallbackFunction([&](const lt::TaskResult&) { ++new_tasks; }, &newer);
  facade.RegisterJogEndCallbackFunction([&](const lt::TaskResult&) { ++new_jogs; }, &newer);
  facade.RemoveVideoStreamCallbackFunction(&older);
  facade.RemoveTaskStatusCallbackFunction(&older);
  facade.RemoveJogEndCallbackFunction(&older);
  lt::TaskResult jog;
  jog.task_mode = lt::TaskMode::PointToSpherical;
  facade.Update(lt::ImageWithSmr{});
  facade.Update(jog);
  EXPECT_EQ(new_frames, 1);
  EXPECT_EQ(new_tasks, 1);
  EXPECT_EQ(new_jogs, 1);
  EXPECT_EQ(old_frames + old_tasks + old_jogs, 0);
  // The owner's own removal, and the host's whoever registered.
  facade.RemoveVideoStreamCallbackFunction(&newer);
  facade.RemoveTaskStatusCallbackFunction();
  facade.RemoveJogEndCallbackFunction();
  facade.Update(lt::ImageWithSmr{});
  facade.Update(jog);
  EXPECT_EQ(new_frames + new_tasks + new_jogs, 3);
}

// With the tracker and its camera gone, every control of the camera window that calls the device
// ends in its box within a second of the click, however long ago they went.
struct DeadTrackerCase {
  const char* name;
  const char* control;  // clicked; "drag" drags on the picture, "picture" clicks on it
  const char* before;   // clicked before the tracker went (nullptr: nothing)
};

void PrintTo(const DeadTrackerCase& c, std::ostream* out) { *out << c.name; }

class DeadTrackerTest : public WindowTest, public ::testing::WithParamInterface<DeadTrackerCase> {};

// The bound of the test: the box within this of the click.
constexpr std::chrono::milliseconds kBoxAfterTheClick{1000};

TEST_P(DeadTrackerTest, EachControlShowsItsBoxWithinASecond) {
  const DeadTrackerCase& c = GetParam();
  OpenWindow();
  if (c.before) Click(c.before);
  pair_->Stop();  // the tracker and the camera go, their connections closed
  // Long enough for the device to count the tracker lost (its silence limit and query wait).
  const auto lost_after = lt::LaserTrackerDevice::kTrackerSilenceLimit +
                          lt::LaserTrackerDevice::kTrackerQueryWait + std::chrono::seconds(1);
  PumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(lost_after));
  ModalAnswerer answers;
  answers.AnswerBox(QMessageBox::Ok);
  const auto clicked = Clock::now();
  if (std::string(c.control) == "drag") {
    ItemEvent(QEvent::GraphicsSceneMousePress, 200.0, 120.0);
    ItemEvent(QEvent::GraphicsSceneMouseMove, 85.0, 120.0);
  } else if (std::string(c.control) == "picture") {
    ItemEvent(QEvent::GraphicsSceneMousePress, 80.0, 60.0);
  } else {
    Child<QAbstractButton>(c.control)->click();
  }
  ASSERT_TRUE(PumpUntil([&] { return !answers.Boxes().empty(); }, std::chrono::seconds(30)));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked);
  EXPECT_LT(took.count(), kBoxAfterTheClick.count())
      << "ms from the click to the box: " << answers.Boxes()[0].text.toStdString();
  EXPECT_EQ(answers.Boxes()[0].title, "SeekcamControl Error");
  RecordProperty("box_ms", static_cast<int>(took.count()));
}

INSTANTIATE_TEST_SUITE_P(
    Controls, DeadTrackerTest,
    ::testing::Values(DeadTrackerCase{"VideoOnly", "idleMode", nullptr},
                      DeadTrackerCase{"SingleSmr", "singleSMR", nullptr},
                      DeadTrackerCase{"MultipleSmr", "multiSMR", nullptr},
                      DeadTrackerCase{"ManualSelect", "manualSMR", nullptr},
                      DeadTrackerCase{"EnableJog", "enableJog", nullptr},
                      DeadTrackerCase{"JogUp", "jogup", "enableJog"},
                      DeadTrackerCase{"JogRight", "jogright", "enableJog"},
                      DeadTrackerCase{"Drag", "drag", "enableJog"},
                      DeadTrackerCase{"ClickOnThePicture", "picture", "manualSMR"}),
    [](const ::testing::TestParamInfo<DeadTrackerCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace

namespace {

// The camera window's exit question says when the wizard holds measured positions (the demo
// closes the wizard with the camera window), also while the wizard's own question is open; its
// default keeps both windows.
enum class WizardWork { None, MeasuredPosition, MeasuredPositionAndItsQuestion };
struct ExitQuestionCase {
  const char* name;
  WizardWork work;
};

void PrintTo(const ExitQuestionCase& c, std::ostream* out) { *out << c.name; }

class ExitQuestionTest : public WindowTest,
                         public ::testing::WithParamInterface<ExitQuestionCase> {};

TEST_P(ExitQuestionTest, SaysWhatTheWizardHolds) {
  const ExitQuestionCase& c = GetParam();
  OpenWindow();
  ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  lt::DrelWizard* wizard = lt::SeekcamGui::Of(*facade_)->Wizard();
  ASSERT_NE(wizard, nullptr);
  wizard->button(QWizard::NextButton)->click();
  ASSERT_EQ(wizard->currentId(), 1);
  if (c.work != WizardWork::None) wizard->StoreRecord(0, lt::DrelMeasurement{});
  if (c.work == WizardWork::MeasuredPositionAndItsQuestion) {
    QTest::keyClick(wizard, Qt::Key_Escape);  // the wizard asks, without a loop of its own
    ASSERT_NE(wizard->findChild<QMessageBox*>(), nullptr);
  }
  QString informative;
  QMessageBox::StandardButton default_button = QMessageBox::NoButton;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box->text() != "Are you sure you want to exit?") return;
    informative = box->informativeText();
    default_button = box->standardButton(box->defaultButton());
    box->button(QMessageBox::No)->click();
  });
  watch.start(10);
  window_->close();
  EXPECT_EQ(default_button, QMessageBox::No);
  if (c.work == WizardWork::None) {
    EXPECT_TRUE(informative.isEmpty()) << informative.toStdString();
  } else {
    EXPECT_EQ(informative.toStdString(),
              "The Full DREL check holds measured positions. If the program closes the check "
              "with this window, they are discarded.");
  }
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(wizard->isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Wizard, ExitQuestionTest,
    ::testing::Values(
        ExitQuestionCase{"NothingMeasured", WizardWork::None},
        ExitQuestionCase{"APositionMeasured", WizardWork::MeasuredPosition},
        ExitQuestionCase{"WithTheWizardsQuestionOpen", WizardWork::MeasuredPositionAndItsQuestion}),
    [](const ::testing::TestParamInfo<ExitQuestionCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
