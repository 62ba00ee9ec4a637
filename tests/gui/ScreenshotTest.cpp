// Pictures of the camera window and of every page of the wizard, grabbed to PNG files under the
// build folder: offscreen (from the widgets) in the normal run, and from the X screen when the
// same test runs again under xvfb-run. Each picture is checked: not blank, the frame's pattern in
// the video area, yellow markers where the frame's reflectors are.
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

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

// Grabs `widget` (from the X screen when there is one) and saves it; the picture.
QImage Grab(QWidget* widget, const QString& name) {
  QPixmap pixmap;
  if (FromXScreen() && QGuiApplication::primaryScreen()) {
    pixmap = QGuiApplication::primaryScreen()->grabWindow(widget->winId());
  }
  if (pixmap.isNull()) pixmap = widget->grab();
  QDir().mkpath(PictureDirectory());
  EXPECT_TRUE(pixmap.save(PictureDirectory() + "/" + name + ".png")) << name.toStdString();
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

TEST_F(GuiTest, WindowsAndPagesAreGrabbedToPngFiles) {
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
  const QImage camera = Grab(window, "camera_window");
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
  const auto yellow_near = [&](double x, double y) {
    const QPoint centre = OnWindow(window, x, y);
    const QPoint corner = OnWindow(window, x + 14, y + 14);
    const int reach = std::max(2, corner.x() - centre.x());
    for (int dy = -reach; dy <= reach; ++dy) {
      for (int dx = -reach; dx <= reach; ++dx) {
        const QPoint p = centre + QPoint(dx, dy);
        if (camera.rect().contains(p) && IsYellow(camera.pixelColor(p))) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(yellow_near(0.75 * kWidth, 0.25 * kHeight));
  EXPECT_TRUE(yellow_near(0.25 * kWidth, 0.75 * kHeight));
  EXPECT_FALSE(yellow_near(0.5 * kWidth + 100, 0.5 * kHeight + 100));
  // The window's own picture has them exactly where the camera put them.
  const QImage picture = window->LastPicture();
  EXPECT_TRUE(IsYellow(picture.pixelColor(960 + 10, 240)));
  EXPECT_TRUE(IsYellow(picture.pixelColor(320, 720 - 10)));

  // Every page of the wizard.
  ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  lt::DrelWizard* wizard = lt::SeekcamGui::Of(*facade_)->Wizard();
  const char* names[] = {"wizard_intro",      "wizard_position_a", "wizard_position_b",
                         "wizard_position_c", "wizard_position_d", "wizard_result"};
  for (int id = 0; id < 6; ++id) {
    SCOPED_TRACE(names[id]);
    wizard->setStartId(id);
    wizard->restart();
    ASSERT_TRUE(PumpUntil([&] { return wizard->currentId() == id; }, std::chrono::seconds(5)));
    PumpFor(std::chrono::milliseconds(400));
    const QImage page = Grab(wizard, names[id]);
    EXPECT_GE(page.width(), 200);
    EXPECT_GT(DistinctColours(page), 3);
  }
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
                              "' --gtest_filter=GuiTest.WindowsAndPagesAreGrabbedToPngFiles 2>&1";
  FILE* run = ::popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof(buffer), run)) output += buffer;
  const int status = ::pclose(run);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  for (const char* name : {"camera_window", "wizard_intro", "wizard_position_d", "wizard_result"}) {
    EXPECT_TRUE(
        std::filesystem::exists(std::string(BEAMVIEW_SCREENSHOT_DIR) + "/xscreen/" + name + ".png"))
        << name;
  }
}

}  // namespace
