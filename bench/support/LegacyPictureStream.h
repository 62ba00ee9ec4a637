// The legacy camera's picture stream in the benchmarks: the pictures the simulated camera streams,
// its settings, and the limit of taking that stream (bench/support/PlainStreamLimit.h).
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "PlainStreamLimit.h"
#include "camera_frames/SyntheticFrames.h"
#include "core/PortableSocket.h"
#include "legacy_camera_sim/LegacyCameraSim.h"

namespace tovik::bench {

// Eight numbered pictures of 1280 x 960, about 100 KB each, framed for the legacy stream.
inline const std::vector<std::vector<std::uint8_t>>& LegacyPictures() {
  static const std::vector<std::vector<std::uint8_t>> pictures = [] {
    std::vector<std::vector<std::uint8_t>> all;
    for (int i = 0; i < 8; ++i) {
      tovik::tools::SyntheticFrameSettings settings;
      settings.spots = tovik::tools::DefaultSpots();
      settings.noise_amplitude = 6;
      settings.noise_seed = static_cast<std::uint32_t>(i + 1);
      settings.frame_number = i;
      all.push_back(tovik::tools::FrameLegacyPicture(tovik::tools::MakeSyntheticJpeg(settings)));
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

// The limit, timed by the benchmark `state`: one thread reads the camera's stream of
// LegacyPictures on its own connection to address:port, cuts it at the markers and decodes each
// picture (red, green, blue, as the library), nothing else. Empty figures when it cannot run.
inline LimitFigures MeasureLegacyPlainLimit(benchmark::State& state, const char* address,
                                            std::uint16_t port) {
  tovik::common::PortableSocket listener;
  std::uint32_t ip = 0;
  tovik::common::ParseIpv4(address, &ip);
  if (!listener.OpenListening({ip, port}, 1)) {
    state.SkipWithError("cannot listen");
    return {};
  }
  tovik::tools::LegacyCameraSim camera(LegacyCameraOptions());
  tovik::common::PortableSocket connection;
  if (!camera.Start() || !camera.ConnectImageStream(address, port) ||
      !listener.Accept(connection, 5000)) {
    state.SkipWithError("the camera cannot connect");
    return {};
  }
  PlainStreamLimit limit(JCS_RGB, std::size_t{1280} * 960 * 3);
  limit.Start(connection, MarkerCutter{});
  camera.StartStreaming(LegacyPictures(), 0.0);
  const LimitFigures figures = MeasureLimit(state, limit);
  camera.Stop();
  limit.Stop();
  connection.Close();
  listener.Close();
  return figures;
}

}  // namespace tovik::bench
