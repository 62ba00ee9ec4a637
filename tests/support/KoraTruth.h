// Synthetic truth for the six-DoF sensor: a parameter file "Tg<serial>.prm" of known geometry and
// a forward model from the sensor's pose to its raw block and the tracker's TTL block, written
// from the sensor's physics on their own (not with the code they check).
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "core/CompensatedData.h"
#include "core/RawData.h"

namespace tovik::testing_support {

struct KoraGeometry {
  std::int32_t serial = 4242;
  std::array<double, 2> angle_offset{1.25, -0.75};  // degrees
  double arcsec_per_bit = 2.0;                      // linear tilt tables over +-16000 bits
  // Level axes (directions 3 and 4, degrees), offset 5 and scale 6 (arc-seconds to degrees).
  std::array<double, 7> level_x{0, 0, 0, 0.0, 1.0, 20.0, 1.0 / 3600.0};
  std::array<double, 7> level_y{0, 0, 0, 50.0, -1.0, -15.0, 1.0 / 3600.0};
  // Reflector offset from the reference point in the head frame (DREL 0, 2, 1) and the azimuth
  // of the elevation axis (DREL 5).
  Eigen::Vector3d offset{15.0, -90.0, 35.0};
  double axis_azimuth = 2.0;
  // PSD spot to incidence angle: P3 = 0.1 + 20 t, P4 = -(0.2 + 20 u).
  std::array<double, 3> psd_x{0.1, 20.0, 0.0};
  std::array<double, 3> psd_y{0.2, 20.0, 0.0};
  std::array<double, 5> az_errors{3.0, -2.0, 5.0, 1.0, 3.0};  // arc-seconds at 0, 90 .. 360
  std::array<double, 3> el_errors{2.0, -4.0, 1.0};            // at -90, 0, 90
  std::array<float, 7> dynamic{0.5f, 1.0f, 1.0f, 0.9f, 3.0f, 3.0f, 3.0f};
  std::int32_t gyro_counts = 500;  // a gyro at rest reads its bias
  std::uint16_t psd_intensity = 30000;
};

nlohmann::json MakeKoraTruthPrm(const KoraGeometry& geometry);
bool WriteKoraTruthPrm(const KoraGeometry& geometry, const std::string& folder);

struct KoraPose {
  Eigen::Matrix3d base = Eigen::Matrix3d::Identity();  // sensor base to tracker frame
  double azimuth = 0.0;                                // the sensor's encoder angles (degrees)
  double elevation = 0.0;
  Eigen::Vector3d reference = Eigen::Vector3d::Zero();
};

struct KoraSampleTruth {
  lt::RawKoraData raw;
  lt::CompensatedTtlData ttl;
  bool in_range = true;  // levels and PSD inside their tables
};

KoraSampleTruth KoraForward(const KoraGeometry& geometry, const KoraPose& pose,
                            std::uint32_t heartbeat);
// A random pose of a sensor facing the tracker, 1 to 20 m away, tilted up to 6 degrees.
KoraPose RandomKoraPose(const KoraGeometry& geometry, std::mt19937& rng);

}  // namespace tovik::testing_support
