// Shared set-up of the tracker compensation tests: a store filled with a synthetic calibration,
// its surface file in a temporary directory, and helpers on random targets and rotations.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "ForwardModel.h"
#include "StoreFiller.h"
#include "SyntheticCalibration.h"
#include "TrendHistory.h"
#include "core/CompensatedData.h"
#include "core/RawData.h"
#include "params/PRMManager.h"

namespace tovik::testing_support {

// A temporary working directory for one test (the surface file lives there); removed at the end.
class CompensationDirectory {
 public:
  CompensationDirectory() {
    path_ = std::filesystem::temp_directory_path() /
            ("compensation_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~CompensationDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

constexpr int kSerial = 4711;

// Position tolerance of a single-precision chain: angles carry about 1e-6 rad of rounding
// (azimuths up to 540 degrees), coordinates 2 ulp of their size.
inline double Tolerance(double distance) { return 3e-6 * distance + 2e-3; }

// A read store holding the calibration, with its surface written beside it.
inline std::unique_ptr<lt::PRMManager> FilledStore(const tools::SyntheticCalibration& calibration,
                                                   const CompensationDirectory& directory) {
  auto store = std::make_unique<lt::PRMManager>(nullptr);
  tools::InstallCalibration(calibration, *store);
  EXPECT_TRUE(
      calibration.WriteSurfaceFile(directory.Path() + "/" + std::to_string(kSerial) + "_2.prm"));
  return store;
}

// A rotation by small random angles about the three axes: a virtual level that is not symmetric.
inline std::array<double, 9> RandomTilt(std::mt19937& rng, double max_rad) {
  std::uniform_real_distribution<double> angle(-max_rad, max_rad);
  const double a = angle(rng), b = angle(rng), c = angle(rng);
  const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b),
               cc = std::cos(c), sc = std::sin(c);
  // Rz(c) * Ry(b) * Rx(a), row by row.
  return {cc * cb,
          cc * sb * sa - sc * ca,
          cc * sb * ca + sc * sa,
          sc * cb,
          sc * sb * sa + cc * ca,
          sc * sb * ca - cc * sa,
          -sb,
          cb * sa,
          cb * ca};
}

inline std::array<float, 9> ToFloats(const std::array<double, 9>& m) {
  std::array<float, 9> f{};
  for (int i = 0; i < 9; ++i) f[i] = static_cast<float>(m[i]);
  return f;
}

// A random target: any azimuth, elevation -40 to 80 degrees, 300 mm to 40 m, either face.
inline tools::SyntheticTarget RandomTarget(std::mt19937& rng) {
  std::uniform_real_distribution<double> az(-180.0, 180.0);
  std::uniform_real_distribution<double> el(-40.0, 80.0);
  std::uniform_real_distribution<double> log_d(std::log(300.0), std::log(40000.0));
  std::uniform_int_distribution<int> psd(-400, 400);
  std::bernoulli_distribution face(0.5);
  const double a = az(rng) * 3.141592653589793 / 180.0;
  const double e = el(rng) * 3.141592653589793 / 180.0;
  const double d = std::exp(log_d(rng));
  tools::SyntheticTarget t;
  t.x = -std::cos(e) * d * std::sin(a);
  t.y = std::cos(e) * d * std::cos(a);
  t.z = std::sin(e) * d;
  t.back_face = face(rng);
  t.psd_x = static_cast<std::int16_t>(psd(rng));
  t.psd_y = static_cast<std::int16_t>(psd(rng));
  t.psd_intensity = 1500;
  return t;
}

// The target at (x, y, z) mm, front face, with the forward model's default PSD and weather.
inline tools::SyntheticTarget Target(double x, double y, double z) {
  tools::SyntheticTarget t;
  t.x = x;
  t.y = y;
  t.z = z;
  return t;
}

// Sets the state's virtual-level matrix, RT offset and tracker-SMR offset on a compensation of
// either kind.
template <class Compensation>
void ApplyState(Compensation& compensation, const tools::TrackerState& state) {
  std::array<float, 9> m{};
  for (int i = 0; i < 9; ++i) m[i] = static_cast<float>(state.matrix[i]);
  compensation.SetVirtualLevelMatrix(m);
  compensation.SetAdmRtOffset(static_cast<float>(state.rt_offset));
  compensation.SetTrackerSmrAdmOffset(static_cast<float>(state.tracker_smr_offset));
}

// One raw sample through a compensation of either kind, with the blocks the sampler fills itself
// (accessory kind, TTL flag, weather) set as the sampler sets them.
template <class Compensation>
lt::CompensatedData Compensated(Compensation& compensation, const lt::RawData& raw) {
  lt::CompensatedData out;
  out.accessory = raw.accessory;
  out.ttl_available = raw.ttl_available;
  out.weather = raw.weather;
  compensation.Compensate(raw, out);
  return out;
}

}  // namespace tovik::testing_support
