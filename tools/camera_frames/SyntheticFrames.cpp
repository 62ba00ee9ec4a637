// Synthetic camera frames with reflector spots at known pixel positions, and their JPEG encoding.
#include "camera_frames/SyntheticFrames.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>

namespace tovik::tools {

namespace {

// The frame-number code: two guard blocks (white, black), 32 bits (white is 1, most significant
// first) and two guard blocks (black, white), each block 16 x 16 pixels, 8 pixels from the left
// edge and 24 from the bottom. Whole blocks of pure black and white survive JPEG at any usual
// quality, and the guards tell a code from a picture that has none.
constexpr int kBlock = 16;
// kBlocks is 36, so the code spans 8 + 36 × 16 = 584 pixels of width.
constexpr int kCodeLeft = 8;
constexpr int kCodeFromBottom = 24;
constexpr int kBits = 32;
constexpr int kBlocks = kBits + 4;

bool CodeFits(int width, int height) {
  // The blocks start 24 pixels above the bottom and are 16 tall. Requiring a height of at least 32
  // keeps their top at row 8 or lower. A 1280 × 960 frame fits easily.
  return width >= kCodeLeft + kBlocks * kBlock && height >= kCodeFromBottom + 8;
}

cv::Rect BlockRect(int index, int height) {
  // Block 0 covers x 8–23, and block 35 covers x 568–583. Each block starts at row height − 24.
  return cv::Rect(kCodeLeft + index * kBlock, height - kCodeFromBottom, kBlock, kBlock);
}

std::vector<bool> CodeBlocks(std::uint32_t number) {
  // Worked example: number 5 gives white, black, then 29 zeros and 1, 0, 1, then black, white.
  std::vector<bool> blocks{true, false};
  for (int bit = kBits - 1; bit >= 0; --bit) blocks.push_back(((number >> bit) & 1U) != 0);
  blocks.push_back(false);
  blocks.push_back(true);
  return blocks;
}

double Brightness(const cv::Mat& frame, const cv::Rect& area) {
  const cv::Scalar mean = cv::mean(frame(area));
  double sum = 0.0;
  // The mean is averaged over all channels, so one-channel and three-channel frames are judged
  // alike.
  for (int c = 0; c < frame.channels(); ++c) sum += mean[c];
  return sum / frame.channels();
}

cv::Scalar Bgr(const std::array<std::uint8_t, 3>& rgb) {
  // OpenCV stores pixels as blue, green, red, so the settings' RGB triple is reversed here.
  return cv::Scalar(rgb[2], rgb[1], rgb[0]);
}

}  // namespace

std::vector<FrameSpot> DefaultSpots() {
  return {{200.0f, 150.0f, 8.0f},
          {640.0f, 480.0f, 10.0f},
          {1100.0f, 200.0f, 6.0f},
          {300.0f, 700.0f, 12.0f},
          {1000.0f, 800.0f, 7.0f}};
}

cv::Mat RenderSyntheticFrame(const SyntheticFrameSettings& settings) {
  if (settings.width <= 0 || settings.height <= 0) return cv::Mat();
  cv::Mat frame(settings.height, settings.width, CV_8UC3, Bgr(settings.background_rgb));
  if (settings.noise_amplitude > 0) {
    std::mt19937 random(settings.noise_seed);
    std::uniform_int_distribution<int> noise(-settings.noise_amplitude, settings.noise_amplitude);
    // Each row is fetched through ptr() so that row padding is skipped. Each of the three bytes
    // gets its own draw. saturate_cast clamps the results to 0–255, and the fixed seed makes the
    // output repeatable.
    for (int row = 0; row < frame.rows; ++row) {
      auto* pixel = frame.ptr<std::uint8_t>(row);
      for (int i = 0; i < frame.cols * 3; ++i) {
        pixel[i] = cv::saturate_cast<std::uint8_t>(pixel[i] + noise(random));
      }
    }
  }
  // Spots are drawn with sub-pixel centres (4 fractional bits) so their centroid is where asked.
  constexpr int kShift = 4;
  // The scale is 16. For example, a spot at x = 200.5 becomes 3208 in fixed point, and cv::circle
  // divides this back by 2^4.
  constexpr float kScale = 1 << kShift;
  for (const FrameSpot& spot : settings.spots) {
    cv::circle(frame,
               cv::Point(static_cast<int>(std::lround(spot.x * kScale)),
                         static_cast<int>(std::lround(spot.y * kScale))),
               static_cast<int>(std::lround(spot.radius * kScale)), Bgr(settings.spot_rgb),
               cv::FILLED, cv::LINE_AA, kShift);
  }
  if (settings.frame_number >= 0 && CodeFits(settings.width, settings.height)) {
    // Negative numbers turn the code off. The cast keeps the low 32 bits of larger values.
    const std::vector<bool> blocks = CodeBlocks(static_cast<std::uint32_t>(settings.frame_number));
    for (int i = 0; i < kBlocks; ++i) {
      frame(BlockRect(i, settings.height))
          .setTo(blocks[i] ? cv::Scalar::all(255) : cv::Scalar::all(0));
    }
  }
  return frame;
}

std::vector<std::uint8_t> EncodeJpeg(const cv::Mat& image, int quality, bool progressive) {
  std::vector<std::uint8_t> jpeg;
  if (image.empty()) return jpeg;
  const std::vector<int> parameters{cv::IMWRITE_JPEG_QUALITY, quality, cv::IMWRITE_JPEG_PROGRESSIVE,
                                    progressive ? 1 : 0};
  try {
    // Both a false return and an OpenCV exception give an empty result, so callers have only one
    // failure case to check.
    if (!cv::imencode(".jpg", image, jpeg, parameters)) jpeg.clear();
  } catch (const cv::Exception&) {
    jpeg.clear();
  }
  return jpeg;
}

std::vector<std::uint8_t> MakeSyntheticJpeg(const SyntheticFrameSettings& settings, int quality,
                                            bool progressive) {
  return EncodeJpeg(RenderSyntheticFrame(settings), quality, progressive);
}

std::int64_t ReadFrameNumber(const cv::Mat& frame) {
  // Frames that are not 8-bit, or are too small for the code, read as "no code" rather than as an
  // error.
  if (frame.empty() || frame.depth() != CV_8U || !CodeFits(frame.cols, frame.rows)) return -1;
  // Only the middle of each block is read, away from the ringing at its edges.
  const auto bit_at = [&frame](int index) {
    cv::Rect middle = BlockRect(index, frame.rows);
    middle.x += 4;
    middle.y += 4;
    middle.width -= 8;
    middle.height -= 8;
    const double level = Brightness(frame, middle);
    // The middle 8 × 8 area must be clearly white (mean above 200) or clearly black (below 55).
    // Anything in between gives −1, an unreadable bit.
    return level > 200.0 ? 1 : (level < 55.0 ? 0 : -1);
  };
  // All four guard blocks must match, so a frame without a code is not read as a number.
  if (bit_at(0) != 1 || bit_at(1) != 0 || bit_at(kBlocks - 2) != 0 || bit_at(kBlocks - 1) != 1) {
    return -1;
  }
  std::uint32_t number = 0;
  for (int i = 0; i < kBits; ++i) {
    const int bit = bit_at(2 + i);
    if (bit < 0) return -1;
    // Bits are read most significant first, as CodeBlocks wrote them. A uint32 always fits in the
    // int64 result.
    number = (number << 1) | static_cast<std::uint32_t>(bit);
  }
  return number;
}

bool FindSpotCentroid(const cv::Mat& frame, const FrameSpot& near, float search_radius, float* x,
                      float* y, int threshold) {
  if (frame.empty() || frame.depth() != CV_8U || x == nullptr || y == nullptr) return false;
  const int channels = frame.channels();
  // The search square is clamped to the frame, so a spot near an edge only loses the pixels that
  // lie outside the frame.
  const int left = std::max(0, static_cast<int>(std::floor(near.x - search_radius)));
  const int right = std::min(frame.cols - 1, static_cast<int>(std::ceil(near.x + search_radius)));
  const int top = std::max(0, static_cast<int>(std::floor(near.y - search_radius)));
  const int bottom = std::min(frame.rows - 1, static_cast<int>(std::ceil(near.y + search_radius)));
  double sum_x = 0.0;
  double sum_y = 0.0;
  double count = 0.0;
  for (int row = top; row <= bottom; ++row) {
    const auto* pixel = frame.ptr<std::uint8_t>(row);
    for (int col = left; col <= right; ++col) {
      const float dx = static_cast<float>(col) - near.x;
      const float dy = static_cast<float>(row) - near.y;
      // Pixel centres are at whole coordinates, so this keeps pixels whose centre lies within the
      // circle of search_radius.
      if (dx * dx + dy * dy > search_radius * search_radius) continue;
      int sum = 0;
      for (int c = 0; c < channels; ++c) sum += pixel[col * channels + c];
      // The channel sum is compared with threshold × channels, so the mean must be at least the
      // threshold.
      if (sum < threshold * channels) continue;
      sum_x += col;
      sum_y += row;
      count += 1.0;
    }
  }
  if (count == 0.0) return false;
  *x = static_cast<float>(sum_x / count);
  *y = static_cast<float>(sum_y / count);
  return true;
}

}  // namespace tovik::tools
