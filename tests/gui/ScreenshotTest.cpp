// Pictures of what the operator sees along the demo's walk (the simulated tracker carries the
// reflector from A to B, C and D after each two-face measurement): the camera window with its
// reflector marks, each position page with its live reading, the result page with its verdict.
// They are grabbed to PNG files under the build folder: offscreen (from the widgets) in the normal
// run, and from the X screen when the same tests run again under xvfb-run. Each picture is
// checked; a frame of known colours checks the colours on screen as well.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QDir>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "DrelPositionPage.h"
#include "DrelResult.h"
#include "DrelWizard.h"
#include "GuiFixture.h"
#include "SeekcamControlDialog.h"
#include "SeekcamGui.h"
#include "TovikGraphicsPixmapItem.h"

namespace {

namespace lt = tovik::lt;
using lt::ErrorType;
using tovik::testing::GuiTest;
using tovik::testing::PumpFor;
using tovik::testing::PumpUntil;

bool FromXScreen() { return QGuiApplication::platformName() == "xcb"; }

QString PictureDirectory() {
  return QString(BEAMVIEW_SCREENSHOT_DIR) + (FromXScreen() ? "/xscreen" : "");
}

// Grabs `widget` (from the X screen when there is one, raised above the other windows) and, when
// a name is given, saves it; the picture.
QImage Grab(QWidget* widget, const QString& name = {}) {
  QPixmap pixmap;
  if (FromXScreen() && QGuiApplication::primaryScreen()) {
    widget->raise();
    PumpFor(std::chrono::milliseconds(300));
    pixmap = QGuiApplication::primaryScreen()->grabWindow(widget->winId());
  }
  if (pixmap.isNull()) pixmap = widget->grab();
  if (!name.isEmpty()) {
    QDir().mkpath(PictureDirectory());
    EXPECT_TRUE(pixmap.save(PictureDirectory() + "/" + name + ".png")) << name.toStdString();
  }
  return pixmap.toImage();
}

int DistinctColours(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 7) {
    for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
  }
  return colours.size();
}

// The frame: four quadrants of their own colour (blue, green, red first as the camera gives them).
const cv::Scalar kQuadrants[2][2] = {{cv::Scalar(200, 60, 20), cv::Scalar(20, 160, 40)},
                                     {cv::Scalar(30, 30, 220), cv::Scalar(150, 150, 150)}};
constexpr int kWidth = 1280;
constexpr int kHeight = 960;

lt::ImageWithSmr PatternFrame() {
  lt::ImageWithSmr frame;
  frame.image = cv::Mat(kHeight, kWidth, CV_8UC3);
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 2; ++column) {
      frame.image(cv::Rect(column * kWidth / 2, row * kHeight / 2, kWidth / 2, kHeight / 2)) =
          kQuadrants[row][column];
    }
  }
  // Reflectors in the green and the red quadrant, where their marks come out plain yellow.
  frame.smr.x = {0.75f, 0.25f};
  frame.smr.y = {0.25f, 0.75f};
  return frame;
}

// Where a pixel of the frame shows in the window's picture.
QPoint OnWindow(lt::SeekcamControlDialog* window, double x, double y) {
  QGraphicsView* view = window->VideoView();
  const QPointF scene = window->PictureItem()->mapToScene(QPointF(x, y));
  return view->viewport()->mapTo(window, view->mapFromScene(scene));
}

bool IsYellow(const QColor& c) { return c.red() > 200 && c.green() > 200 && c.blue() < 100; }

// Whether the picture shows yellow within 14 frame pixels of frame pixel (x, y).
bool YellowNear(const QImage& picture, lt::SeekcamControlDialog* window, double x, double y) {
  const QPoint centre = OnWindow(window, x, y);
  const QPoint corner = OnWindow(window, x + 14, y + 14);
  const int reach = std::max(2, corner.x() - centre.x());
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      const QPoint p = centre + QPoint(dx, dy);
      if (picture.rect().contains(p) && IsYellow(picture.pixelColor(p))) return true;
    }
  }
  return false;
}

class ScreenshotTest : public GuiTest {
 protected:
  // The demo's simulators (tracker_sim --model 80 --camera --drel-walk), in the test's process: a
  // 1280 x 960 camera with the demo's three reflectors, the reflector at A. The stream is faster
  // than the demo's and the slews quicker: the same pages, a shorter walk.
  void StartDemoSimulators() {
    tovik::sim::CameraSimulatorOptions camera_options;
    camera_options.frame_width = kWidth;
    camera_options.frame_height = kHeight;
    tovik::sim::TrackerSimulatorOptions tracker_options;
    tracker_options.stream_rate_hz = 2000.0;
    tracker_options.angular_speed_deg_s = 720.0;
    pair_ = std::make_unique<tovik::sim::TrackerWithCamera>(tracker_options, camera_options);
    tovik::sim::TrackerState state;
    state.model_number = 80;
    Tracker().SetState(state);
    Camera().SetScript({{-500.0f, 3000.0f, 100.0f, 0.3f, 0.5f},
                        {0.0f, 3000.0f, 300.0f, 0.5f, 0.4f},
                        {500.0f, 3000.0f, 100.0f, 0.7f, 0.5f}});
    Tracker().StartDrelWalk();
    ASSERT_TRUE(pair_->Start());
  }
};

// A frame of four colours with two reflectors, injected as the video callback would deliver it:
// each quadrant shows its colour on screen and each reflector its yellow mark. Not saved: no
// camera shows this frame.
TEST_F(ScreenshotTest, TheCameraWindowShowsAFramesColoursAndMarksOnScreen) {
  StartSimulators();
  ASSERT_TRUE(ConnectDevice());
  MakeFacade();
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  lt::SeekcamControlDialog* window = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  // The camera's own frames stop; the pattern below stays on screen.
  facade_->SeekcamWindowClosing();
  PumpFor(std::chrono::milliseconds(300));
  const auto shown = window->Statistics().displayed;
  window->OnFrame(PatternFrame());
  ASSERT_TRUE(PumpUntil([&] { return window->Statistics().displayed > shown; }));
  PumpFor(std::chrono::milliseconds(500));
  const QImage camera = Grab(window);
  EXPECT_GT(DistinctColours(camera), 3);

  // The pattern: each quadrant's centre shows its colour (red first on screen).
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 2; ++column) {
      SCOPED_TRACE(std::to_string(row) + "," + std::to_string(column));
      const QPoint at = OnWindow(window, (column + 0.5) * kWidth / 2, (row + 0.5) * kHeight / 2);
      ASSERT_TRUE(camera.rect().contains(at));
      const QColor seen = camera.pixelColor(at);
      const cv::Scalar& bgr = kQuadrants[row][column];
      EXPECT_NEAR(seen.red(), bgr[2], 12);
      EXPECT_NEAR(seen.green(), bgr[1], 12);
      EXPECT_NEAR(seen.blue(), bgr[0], 12);
    }
  }
  // The markers: yellow on each reflector's circle (radius 10 frame pixels), none at the centre
  // of the frame, where there is no reflector.
  EXPECT_TRUE(YellowNear(camera, window, 0.75 * kWidth, 0.25 * kHeight));
  EXPECT_TRUE(YellowNear(camera, window, 0.25 * kWidth, 0.75 * kHeight));
  EXPECT_FALSE(YellowNear(camera, window, 0.5 * kWidth + 100, 0.5 * kHeight + 100));
  // The window's own picture has them exactly where the camera put them.
  const QImage picture = window->LastPicture();
  EXPECT_TRUE(IsYellow(picture.pixelColor(960 + 10, 240)));
  EXPECT_TRUE(IsYellow(picture.pixelColor(320, 720 - 10)));
}

// The demo's walk, pictured as the operator sees it.
TEST_F(ScreenshotTest, WindowsAndPagesAlongTheDemoWalk) {
  StartDemoSimulators();
  ASSERT_TRUE(ConnectDevice());
  MakeFacade();
  tovik::testing::StuckModalGuard stuck_guard;

  // The camera window on the camera's own frames: each reflector a small white dot inside its
  // yellow circle, and no notice of a stale picture while frames come.
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  lt::SeekcamControlDialog* window = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return window->Statistics().displayed >= 3; }));
  const QImage camera = Grab(window, "camera_window");
  EXPECT_FALSE(window->StaleNoticeShown());
  EXPECT_GT(DistinctColours(camera), 3);
  for (const auto& at : {QPointF(0.3, 0.5), QPointF(0.5, 0.4), QPointF(0.7, 0.5)}) {
    SCOPED_TRACE(std::to_string(at.x()) + "," + std::to_string(at.y()));
    const double x = at.x() * kWidth;
    const double y = at.y() * kHeight;
    EXPECT_TRUE(YellowNear(camera, window, x, y));
    const QColor dot = camera.pixelColor(OnWindow(window, x, y));
    EXPECT_GT(dot.red() + dot.green() + dot.blue(), 600);  // the reflector, white
  }
  EXPECT_FALSE(YellowNear(camera, window, 0.5 * kWidth, 0.75 * kHeight));

  // The operator jogs up and back down in the camera window: the reflector that follows the beam
  // keeps its distance, so position A is still where the reflector is.
  const auto sample_el_near = [&](float el) {
    return PumpUntil([&] {
      lt::RealTimeInfo sample;
      return device_->GetRealTimeData(sample) == ErrorType::Success && sample.is_tracking &&
             std::abs(sample.el - el) < 0.01f;
    });
  };
  window->findChild<QAbstractButton*>("enableJog")->click();
  // The buttons are enabled again once the camera has taken Video Only.
  auto* jog_up = window->findChild<QAbstractButton*>("jogup");
  ASSERT_TRUE(PumpUntil([&] { return jog_up->isEnabled(); }));
  jog_up->click();
  ASSERT_TRUE(sample_el_near(5.0f));
  // The jog's send ends on the window's worker: until then the jog buttons are off and a click
  // does nothing.
  auto* jog_down = window->findChild<QAbstractButton*>("jogdown");
  ASSERT_TRUE(PumpUntil([&] { return jog_down->isEnabled(); }));
  jog_down->click();
  ASSERT_TRUE(sample_el_near(0.0f));
  EXPECT_NEAR(Tracker().State().distance, 800.0f, 1e-3);

  // The wizard: the introduction, then each position with its live reading once the reflector
  // is there ("Pick" offered), measured in both faces, after which the walk carries the reflector
  // on; then the result of the four measurements.
  ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  lt::DrelWizard* wizard = lt::SeekcamGui::Of(*facade_)->Wizard();
  ASSERT_NE(wizard, nullptr);
  PumpFor(std::chrono::milliseconds(400));
  EXPECT_GT(DistinctColours(Grab(wizard, "wizard_intro")), 3);
  wizard->button(QWizard::NextButton)->click();
  const char* names[] = {"wizard_position_a", "wizard_position_b", "wizard_position_c",
                         "wizard_position_d"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(wizard->currentId(), i + 1);
    lt::DrelPositionPage* page = wizard->PositionPage(i);
    ASSERT_TRUE(PumpUntil([&] { return page->PickOffered(); }, std::chrono::seconds(30)));
    PumpFor(std::chrono::milliseconds(400));
    const QImage picture = Grab(wizard, names[i]);
    EXPECT_GT(DistinctColours(picture), 3);
    EXPECT_FALSE(page->DistanceText().isEmpty());
    EXPECT_FALSE(page->ElevationText().isEmpty());
    wizard->button(QWizard::CustomButton1)->click();  // "Pick"
    ASSERT_TRUE(PumpUntil([&] { return wizard->currentId() == i + 2; }, std::chrono::seconds(90)));
  }
  lt::DrelResult* result = wizard->ResultPage();
  PumpFor(std::chrono::milliseconds(400));
  const QImage verdict = Grab(wizard, "wizard_result");
  EXPECT_GT(DistinctColours(verdict), 3);
  // A perfect simulated tracker: the check passes.
  EXPECT_TRUE(result->IsValid());
  EXPECT_FALSE(result->Verdict().isEmpty());
  wizard->hide();
}

// The path of this test program.
std::string Self() {
  char path[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

std::string InPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// The picture test again under a virtual X server (in this test's network namespace): the
// pictures come from the X screen, and land in the "xscreen" folder beside the offscreen ones.
TEST(ScreenshotsUnderXvfb, WindowsAndPagesFromTheXScreen) {
  if (std::getenv("BEAMVIEW_UNDER_XVFB")) GTEST_SKIP() << "this run is the one under xvfb-run";
  const std::string xvfb_run = InPath("xvfb-run");
  if (xvfb_run.empty()) {
    GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps.sh installs xvfb and xauth); "
                    "the pictures were taken offscreen only";
  }
  const std::string command = "BEAMVIEW_UNDER_XVFB=1 QT_QPA_PLATFORM=xcb '" + xvfb_run +
                              "' -a -s '-screen 0 1600x1200x24' '" + Self() +
                              "' --gtest_filter='ScreenshotTest.*' 2>&1";
  FILE* run = ::popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof(buffer), run)) output += buffer;
  const int status = ::pclose(run);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
  for (const char* name : {"camera_window", "wizard_intro", "wizard_position_a",
                           "wizard_position_d", "wizard_result"}) {
    EXPECT_TRUE(
        std::filesystem::exists(std::string(BEAMVIEW_SCREENSHOT_DIR) + "/xscreen/" + name + ".png"))
        << name;
  }
}

}  // namespace
