// The legacy camera's picture stream in the benchmarks: the pictures the simulated camera streams
// and its settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "camera_frames/SyntheticFrames.h"
#include "legacy_camera_sim/LegacyCameraSim.h"

namespace tovik::bench {

// Eight numbered JPEG pictures of 1280 x 960, about 100 KB each.
inline const std::vector<std::vector<std::uint8_t>>& LegacyRawPictures() {
  static const std::vector<std::vector<std::uint8_t>> pictures = [] {
    std::vector<std::vector<std::uint8_t>> all;
    for (int i = 0; i < 8; ++i) {
      tovik::tools::SyntheticFrameSettings settings;
      settings.spots = tovik::tools::DefaultSpots();
      settings.noise_amplitude = 6;
      settings.noise_seed = static_cast<std::uint32_t>(i + 1);
      settings.frame_number = i;
      all.push_back(tovik::tools::MakeSyntheticJpeg(settings));
    }
    return all;
  }();
  return pictures;
}

// The same pictures framed for the legacy stream.
inline const std::vector<std::vector<std::uint8_t>>& LegacyPictures() {
  static const std::vector<std::vector<std::uint8_t>> pictures = [] {
    std::vector<std::vector<std::uint8_t>> all;
    for (const auto& picture : LegacyRawPictures()) {
      all.push_back(tovik::tools::FrameLegacyPicture(picture));
    }
    return all;
  }();
  return pictures;
}

// The simulated legacy camera, out of discovery, streaming from a loopback address of its own.
inline tovik::tools::LegacyCameraSimOptions LegacyCameraOptions() {
  tovik::tools::LegacyCameraSimOptions options;
  options.join_discovery = false;
  options.own_address = "127.0.0.2";
  return options;
}

}  // namespace tovik::bench
