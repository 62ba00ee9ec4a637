// Pictures of the camera window and the wizard's pages, grabbed to PNG files under the build folder
// (offscreen by default; under xvfb-run with QT_QPA_PLATFORM=xcb they come from the X screen).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>

#include "DrelWizard.h"
#include "GuiFixture.h"
#include "SeekcamControlDialog.h"
#include "SeekcamGui.h"

namespace {

namespace lt = tovik::lt;
using lt::ErrorType;
using tovik::testing::GuiTest;
using tovik::testing::PumpFor;
using tovik::testing::PumpUntil;

// Grabs `widget` (from the screen when the platform has one) and saves it; the picture.
QImage Grab(QWidget* widget, const QString& name) {
  QPixmap pixmap;
  if (QGuiApplication::platformName() == "xcb" && QGuiApplication::primaryScreen()) {
    pixmap = QGuiApplication::primaryScreen()->grabWindow(widget->winId());
  }
  if (pixmap.isNull()) pixmap = widget->grab();
  QDir().mkpath(BEAMVIEW_SCREENSHOT_DIR);
  pixmap.save(QString(BEAMVIEW_SCREENSHOT_DIR) + "/" + name + ".png");
  return pixmap.toImage();
}

int DistinctColours(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 7) {
    for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
  }
  return colours.size();
}

TEST_F(GuiTest, WindowsAndPagesAreGrabbedToPngFiles) {
  StartSimulators();
  ASSERT_TRUE(ConnectDevice());
  MakeFacade();
  ASSERT_EQ(facade_->OpenSeekcamControlWindow(), ErrorType::Success);
  lt::SeekcamControlDialog* window = lt::SeekcamGui::Of(*facade_)->ControlWindow();
  facade_->SeekcamWindowClosing();
  PumpFor(std::chrono::milliseconds(300));
  lt::ImageWithSmr frame;
  frame.image = cv::Mat(960, 1280, CV_8UC3, cv::Scalar(200, 60, 20));
  frame.smr.x = {0.25f, 0.75f};
  frame.smr.y = {0.5f, 0.5f};
  const auto shown = window->Statistics().displayed;
  window->OnFrame(frame);
  ASSERT_TRUE(PumpUntil([&] { return window->Statistics().displayed > shown; }));
  PumpFor(std::chrono::milliseconds(300));
  const QImage camera = Grab(window, "camera_window");
  EXPECT_GT(DistinctColours(camera), 3);
  // The frame's blue fills the video area, and its markers are yellow on screen.
  const QImage picture = window->LastPicture();
  EXPECT_EQ(picture.pixelColor(320 + 10, 480).red(), 255);
  EXPECT_EQ(picture.pixelColor(320 + 10, 480).green(), 255);
  EXPECT_EQ(picture.pixelColor(640, 700).blue(), 200);

  ASSERT_EQ(facade_->OpenDrelCalibrationWindow(), ErrorType::Success);
  lt::DrelWizard* wizard = lt::SeekcamGui::Of(*facade_)->Wizard();
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_GT(DistinctColours(Grab(wizard, "wizard_intro")), 3);
  wizard->button(QWizard::NextButton)->click();
  PumpFor(std::chrono::milliseconds(600));
  EXPECT_GT(DistinctColours(Grab(wizard, "wizard_position_a")), 3);
}

}  // namespace
