// Benchmarks of refusing hostile parameter files on the connect and accessory set-up paths: a
// tracker JSON file of 60 MB nested arrays (under its 64 MB cap), a six-DoF sensor file of 15 MB
// nested arrays (under its 16 MB cap) and a 200 MB accessory file (over the cap). Each refusal is
// compared in the same run with reading a valid file of the same kind, the cost a connect pays
// anyway.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "PrmFixtures.h"
#include "params/KoraPrmFileReader.h"
#include "params/PRMManager.h"
#include "params/PrmFileReader.h"

namespace {

using tovik::lt::ErrorType;
using tovik::lt::KoraPrmFileReader;
using tovik::lt::KoraPrmParameters;
using tovik::lt::PRMManager;
using tovik::lt::PrmFileReader;
using tovik::lt::PrmValues;

std::string ScratchPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          ("HostileParameterFileBench_" + std::to_string(getpid()) + "_" + name))
      .string();
}

void BM_PrmJsonRefuseNested60MB(benchmark::State& state) {
  static const std::string text = "{\"x\": " + std::string(60u << 20, '[');
  for (auto _ : state) {
    PrmValues values;
    if (PRMManager::ParsePrmJson(text, values) != ErrorType::PRMFileIncorrectFormat) {
      state.SkipWithError("not refused");
    }
  }
}
BENCHMARK(BM_PrmJsonRefuseNested60MB)->Unit(benchmark::kMillisecond);

// What a connect pays anyway: a valid tracker JSON file with four 32000-row tables.
void BM_PrmJsonReadMaximal(benchmark::State& state) {
  static const std::string text =
      tovik::fixtures::MakeJsonPrm(tovik::fixtures::MakePrmValues(1, PRMManager::kMaxTableSize))
          .dump(2);
  for (auto _ : state) {
    PrmValues values;
    if (PRMManager::ParsePrmJson(text, values) != ErrorType::Success) {
      state.SkipWithError("read failed");
    }
  }
}
BENCHMARK(BM_PrmJsonReadMaximal)->Unit(benchmark::kMillisecond);

void BM_SixDofFileRefuseNested15MB(benchmark::State& state) {
  const std::string path = ScratchPath("Tg1.prm");
  tovik::fixtures::WriteFile(path, std::string(15u << 20, '['));
  for (auto _ : state) {
    KoraPrmFileReader reader;
    if (reader.ReadPrmFile(path, 1) != ErrorType::AccessoryPrmFileWrongFormat) {
      state.SkipWithError("not refused");
    }
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_SixDofFileRefuseNested15MB)->Unit(benchmark::kMillisecond);

void BM_SixDofFileRead(benchmark::State& state) {
  const std::string path = ScratchPath("Tg1234.prm");
  tovik::fixtures::WriteFile(path, tovik::fixtures::MakeKoraPrm(1234, 7).dump(2));
  for (auto _ : state) {
    KoraPrmFileReader reader;
    if (reader.ReadPrmFile(path, 1234) != ErrorType::Success) state.SkipWithError("read failed");
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_SixDofFileRead)->Unit(benchmark::kMillisecond);

// A sparse 200 MB file: only the cap plus one byte of it is read.
void BM_AccessoryFileRefuseOversize200MB(benchmark::State& state) {
  const std::string path = ScratchPath("big.prm");
  std::filesystem::path file(path);
  tovik::fixtures::WriteFile(path, "");
  std::filesystem::resize_file(file, 200u << 20);
  for (auto _ : state) {
    PrmFileReader reader;
    if (reader.Read(path) != ErrorType::AccessoryPrmFileWrongFormat) {
      state.SkipWithError("not refused");
    }
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_AccessoryFileRefuseOversize200MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
