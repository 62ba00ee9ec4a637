// Synthetic camera frames with reflector spots at known pixel positions, and their JPEG encoding.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace tovik::tools {

// One reflector spot: a filled disc centred at (x, y) in pixels (0, 0 is the top-left pixel's
// centre), drawn in the spot colour.
struct FrameSpot {
  float x = 0.0f;
  float y = 0.0f;
  float radius = 6.0f;
};

// What a synthetic frame shows. The defaults give a 1280 x 960 frame whose background has clearly
// different red and blue levels, so a decoder's channel order can be checked.
struct SyntheticFrameSettings {
  int width = 1280;
  int height = 960;
  std::vector<FrameSpot> spots;
  std::array<std::uint8_t, 3> background_rgb{200, 60, 20};  // red, green, blue
  std::array<std::uint8_t, 3> spot_rgb{255, 255, 255};
  // Per-pixel, per-channel noise drawn uniformly from [-noise_amplitude, noise_amplitude] with a
  // fixed seed (same settings, same pixels). It makes the JPEG larger: amplitude 6 at quality 90
  // gives about 100 KB for 1280 x 960. Spots and the frame-number code are drawn over it, clean.
  int noise_amplitude = 0;
  std::uint32_t noise_seed = 1;
  // When 0 or more, the number's low 32 bits are drawn as a code of black and white blocks along
  // the bottom-left edge (see ReadFrameNumber); needs a frame at least 600 x 40 pixels.
  std::int64_t frame_number = -1;
};

// A few spots spread over a 1280 x 960 frame, well apart and away from the frame-number code.
std::vector<FrameSpot> DefaultSpots();

// Draws the frame; the result is 8-bit, three channels, in OpenCV's blue, green, red order.
// An empty matrix when the size is not positive.
cv::Mat RenderSyntheticFrame(const SyntheticFrameSettings& settings);

// JPEG encoding with OpenCV (baseline, or progressive when asked). The input is 8-bit with one
// channel (a grayscale JPEG) or three in blue, green, red order. Empty when encoding fails.
std::vector<std::uint8_t> EncodeJpeg(const cv::Mat& image, int quality = 90,
                                     bool progressive = false);

// RenderSyntheticFrame and EncodeJpeg in one call.
std::vector<std::uint8_t> MakeSyntheticJpeg(const SyntheticFrameSettings& settings,
                                            int quality = 90, bool progressive = false);

// Reads the frame-number code back from a decoded frame (8-bit, one or three channels in either
// order: the code is black and white). -1 when the frame carries no readable code.
std::int64_t ReadFrameNumber(const cv::Mat& frame);

// Centroid of the pixels brighter than `threshold` (mean of the channels) within `search_radius`
// of `near`: where a decoded frame shows the spot drawn there. False when no pixel is that bright.
bool FindSpotCentroid(const cv::Mat& frame, const FrameSpot& near, float search_radius, float* x,
                      float* y, int threshold = 200);

}  // namespace tovik::tools
