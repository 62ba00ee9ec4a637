// Fuzz target: the accessory step of the sampling thread (six-DoF sensor wired and wireless, probe)
// on arbitrary raw accessory blocks and TTL blocks, with valid parameter files. Each record of the
// input starts from the forward model's sample of a fixed pose and overwrites a stretch of one of
// its blocks with the record's bytes, so the processing meets good runs, garbage and their
// transitions. Nothing may crash, and no sample that claims a pose may hold a non-finite value;
// the probe's output is never non-finite at all.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <type_traits>

#include "compensation/KoraSensorCompensation.h"
#include "compensation/ProbePoseProcessor.h"
#include "params/KoraPrmFileReader.h"
#include "params/ProbePrmFileReader.h"
#include "support/KoraTruth.h"
#include "support/ProbeTruth.h"

namespace {

namespace lt = tovik::lt;
namespace truth = tovik::testing_support;

struct Fixture {
  truth::KoraGeometry kora;
  truth::ProbeGeometry probe;
  lt::KoraPrmParameters kora_parameters;
  lt::ProbePrmParameters probe_parameters;
  truth::KoraPose kora_pose;
  truth::ProbePose probe_pose;

  Fixture() {
    if (lt::KoraPrmFileReader::ParseKoraPrm(truth::MakeKoraTruthPrm(kora).dump(), kora.serial,
                                            kora_parameters) != lt::ErrorType::Success ||
        lt::ProbePrmFileReader::ParseProbePrm(truth::MakeProbeTruthPrm(probe).dump(), probe.serial,
                                              probe_parameters) != lt::ErrorType::Success) {
      std::abort();
    }
    std::mt19937 rng(7);
    kora_pose = truth::RandomKoraPose(kora, rng);
    probe_pose = truth::RandomProbePose(rng);
  }
};

const Fixture& Shared() {
  static const Fixture fixture;
  return fixture;
}

template <typename T>
void Overwrite(T& block, std::uint8_t offset, const std::uint8_t* bytes, std::size_t length) {
  static_assert(std::is_trivially_copyable_v<T>);
  auto* target = reinterpret_cast<unsigned char*>(&block);
  const std::size_t start = offset % sizeof(T);
  std::memcpy(target + start, bytes, std::min(length, sizeof(T) - start));
}

bool Finite(const float* values, int count) {
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

void CheckKora(const lt::KoraSensorCompensation& compensation, const lt::RawKoraData& raw,
               float distance_in, const lt::CompensatedKoraData& out,
               const lt::CompensatedTtlData& ttl) {
  const bool claims_pose =
      raw.status == 2 && distance_in > 0.0f && !compensation.TrackedWithoutPose();
  if (!claims_pose) return;
  const float values[] = {out.pitch, out.roll, out.yaw, out.level_x, out.level_y,     ttl.x,
                          ttl.y,     ttl.z,    ttl.az,  ttl.el,      ttl.adm_distance};
  if (!Finite(out.orientation, 9) || !Finite(values, 11)) std::abort();
}

void CheckProbe(const lt::CompensatedProbeData& out) {
  if (!Finite(out.levels, 3) || !Finite(out.angles, 3) || !Finite(out.rotation, 9) ||
      !Finite(out.position, 3))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = Shared();
  std::unique_ptr<lt::KoraSensorCompensation> kora;
  std::unique_ptr<lt::ProbePoseProcessor> probe;
  if (lt::KoraSensorCompensation::Create(f.kora_parameters, kora) != lt::ErrorType::Success ||
      lt::ProbePoseProcessor::Create(f.probe_parameters, probe) != lt::ErrorType::Success) {
    std::abort();
  }
  std::uint32_t heartbeat = 1000;
  std::size_t i = 0;
  while (i + 3 <= size) {
    const std::uint8_t selector = data[i];
    const std::uint8_t offset = data[i + 1];
    const std::size_t length = std::min<std::size_t>(data[i + 2] % 24U, size - i - 3);
    const std::uint8_t* bytes = data + i + 3;
    i += 3 + length;
    // Several good samples between records let the filters settle into a pose.
    const int repeats = 1 + (selector >> 5);
    for (int r = 0; r < repeats; ++r, heartbeat += 10) {
      const bool garbled = r == 0;
      switch (selector % 4) {
        case 0:
        case 1: {
          truth::KoraSampleTruth s = truth::KoraForward(f.kora, f.kora_pose, heartbeat);
          lt::RawWKoraData raw;
          static_cast<lt::RawKoraData&>(raw) = s.raw;
          lt::CompensatedTtlData ttl = s.ttl;
          if (garbled && (selector & 4U) != 0) Overwrite(raw, offset, bytes, length);
          if (garbled && (selector & 8U) != 0) Overwrite(ttl, offset, bytes, length);
          const float distance = ttl.adm_distance;
          const lt::CompensatedKoraData out = selector % 4 == 0
                                                  ? kora->ComputeKora(raw, ttl, 20.0f)
                                                  : kora->ComputeWkora(raw, ttl, 20.0f);
          CheckKora(*kora, raw, distance, out, ttl);
          break;
        }
        case 2: {
          truth::ProbeSample s = truth::ProbeForward(f.probe, f.probe_pose, heartbeat);
          if (garbled && (selector & 4U) != 0) Overwrite(s.raw, offset, bytes, length);
          if (garbled && (selector & 8U) != 0) Overwrite(s.ttl, offset, bytes, length);
          lt::CompensatedProbeData out;
          probe->Process(s.raw, s.ttl, lt::WeatherStationData{}, out);
          CheckProbe(out);
          break;
        }
        default:
          // A gap in the heartbeats (a lost stretch of samples, or a wrap).
          heartbeat += static_cast<std::uint32_t>(offset) * 1000U;
          break;
      }
    }
  }
  return 0;
}
