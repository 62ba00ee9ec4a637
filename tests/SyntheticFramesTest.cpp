// The synthetic frame generator shared by the simulated cameras: spots where drawn, frame numbers
// that survive JPEG, sizes the benchmarks rely on.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "camera_frames/SyntheticFrames.h"

namespace {

using tovik::tools::FrameSpot;
using tovik::tools::SyntheticFrameSettings;

// IMREAD_UNCHANGED keeps a grayscale JPEG at one channel and a colour one at three, which the
// channel checks rely on.
cv::Mat Decode(const std::vector<std::uint8_t>& jpeg) {
  return cv::imdecode(jpeg, cv::IMREAD_UNCHANGED);
}

// Adds a spot at quarter-pixel coordinates to the default ones. Each centroid is searched within
// the spot's radius plus 4 pixels and must land within half a pixel of where it was drawn, despite
// noise amplitude 6 and JPEG loss.
TEST(SyntheticFramesTest, SpotsAndNumberSurviveJpeg) {
  SyntheticFrameSettings settings;
  settings.spots = tovik::tools::DefaultSpots();
  settings.spots.push_back({512.25f, 333.75f, 9.0f});
  settings.frame_number = 0xA5C3F00F;
  settings.noise_amplitude = 6;
  const cv::Mat decoded = Decode(tovik::tools::MakeSyntheticJpeg(settings));
  ASSERT_EQ(decoded.cols, 1280);
  ASSERT_EQ(decoded.rows, 960);
  ASSERT_EQ(decoded.channels(), 3);
  // The encoded frame number must read back exactly after the lossy encode, not just
  // approximately.
  EXPECT_EQ(tovik::tools::ReadFrameNumber(decoded), 0xA5C3F00FLL);
  for (const FrameSpot& spot : settings.spots) {
    float x = 0.0f;
    float y = 0.0f;
    ASSERT_TRUE(tovik::tools::FindSpotCentroid(decoded, spot, spot.radius + 4.0f, &x, &y));
    EXPECT_NEAR(x, spot.x, 0.5f);
    EXPECT_NEAR(y, spot.y, 0.5f);
  }
  // OpenCV decodes to blue, green, red: the background's red level is the last channel.
  const cv::Vec3b background = decoded.at<cv::Vec3b>(50, 700);
  // The background must stay near red 200 and blue 20, each within 12 levels, after noise and
  // compression.
  EXPECT_NEAR(background[2], 200, 12);
  EXPECT_NEAR(background[0], 20, 12);
}

// Default settings draw no frame code, so the read gives -1. Setting frame_number to 0 draws a
// code that reads back as 0, so zero and none stay distinct.
TEST(SyntheticFramesTest, FramesWithoutCodeReadAsNone) {
  SyntheticFrameSettings settings;
  EXPECT_EQ(tovik::tools::ReadFrameNumber(Decode(tovik::tools::MakeSyntheticJpeg(settings))), -1);
  settings.frame_number = 0;
  EXPECT_EQ(tovik::tools::ReadFrameNumber(Decode(tovik::tools::MakeSyntheticJpeg(settings))), 0);
}

// With noise 6, the full default frame encodes to between 70000 and 160000 bytes. Without noise it
// must shrink below a quarter of the noisy size.
TEST(SyntheticFramesTest, NoiseSetsTheJpegSize) {
  SyntheticFrameSettings settings;
  settings.spots = tovik::tools::DefaultSpots();
  settings.noise_amplitude = 6;
  const std::size_t noisy = tovik::tools::MakeSyntheticJpeg(settings).size();
  EXPECT_GT(noisy, 70000U);
  EXPECT_LT(noisy, 160000U);
  settings.noise_amplitude = 0;
  EXPECT_LT(tovik::tools::MakeSyntheticJpeg(settings).size(), noisy / 4);
}

TEST(SyntheticFramesTest, GrayscaleAndProgressiveEncodings) {
  SyntheticFrameSettings settings;
  settings.width = 320;
  settings.height = 240;
  const cv::Mat frame = tovik::tools::RenderSyntheticFrame(settings);
  cv::Mat gray;
  // Channel 1 of the three-channel frame is a single-plane image, which must encode as a
  // one-channel JPEG.
  cv::extractChannel(frame, gray, 1);
  EXPECT_EQ(Decode(tovik::tools::EncodeJpeg(gray)).channels(), 1);
  const std::vector<std::uint8_t> progressive = tovik::tools::EncodeJpeg(frame, 90, true);
  ASSERT_GT(progressive.size(), 4U);
  bool has_progressive_header = false;  // start-of-frame marker FF C2
  // Checks every adjacent byte pair, stopping one short of the end so that i + 1 stays in range.
  for (std::size_t i = 0; i + 1 < progressive.size(); ++i) {
    if (progressive[i] == 0xFF && progressive[i + 1] == 0xC2) has_progressive_header = true;
  }
  EXPECT_TRUE(has_progressive_header);
  // A zero width must give an empty Mat rather than a frame.
  SyntheticFrameSettings empty;
  empty.width = 0;
  EXPECT_TRUE(tovik::tools::RenderSyntheticFrame(empty).empty());
}

}  // namespace
