// Benchmarks of refusing hostile parameter files on the connect and accessory set-up paths: tracker
// JSON files read from disk (a 60 MB one-array file over the size cap, and wide arrays, a wide
// object, nested arrays and one long number just under it), a six-DoF sensor file of 15 MB nested arrays (under its
// 16 MB cap) and a 200 MB accessory file (over the cap). Each refusal is compared in the same run
// with reading a valid file of the same kind, the cost a connect pays anyway. The tracker files'
// benchmarks also give the most memory a read takes above the process's own (`extra_MB`: the peak
// resident size of a child that reads the file once, less its size before the read).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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

std::string ScratchPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          ("HostileParameterFileBench_" + std::to_string(getpid()) + "_" + name))
      .string();
}

// Megabytes the process holds resident now.
double ResidentMB() {
  long pages = 0;
  long resident = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The most memory one read of the file at `path` takes above the process's own: a child reads
// it once and reports its peak resident size less its size before the read. -1 when no child
// could run.
double ExtraMemoryMB(const std::string& path) {
  int report[2];
  if (pipe(report) != 0) return -1.0;
  const pid_t child = fork();
  if (child < 0) return -1.0;
  if (child == 0) {
    close(report[0]);
    // Memory the parent freed but kept would be reused unseen: give it back first.
    malloc_trim(0);
    const double before = ResidentMB();
    {
      PRMManager store(nullptr);
      (void)store.LoadPRMFile(path.c_str(), 60, true);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double extra = static_cast<double>(usage.ru_maxrss) / 1024.0 - before;
    const bool sent = write(report[1], &extra, sizeof extra) == sizeof extra;
    _exit(sent ? 0 : 1);
  }
  close(report[1]);
  double extra = -1.0;
  if (read(report[0], &extra, sizeof extra) != sizeof extra) extra = -1.0;
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return extra;
}

// A tracker JSON file on disk of `size` bytes at most: `head`, then item(0), item(1) and so on as
// long as they fit (separated by commas), then `tail`.
std::string WriteWideFile(const char* name, std::size_t size, const std::string& head,
                          const std::function<std::string(std::size_t)>& item,
                          const std::string& tail) {
  const std::string path = ScratchPath(name);
  std::string text = head;
  text.reserve(size);
  for (std::size_t i = 0;; ++i) {
    const std::string next = item(i);
    if (text.size() + next.size() + 1 + tail.size() > size) break;
    if (i > 0) text += ',';
    text += next;
  }
  text += tail;
  tovik::fixtures::WriteFile(path, text);
  return path;
}

std::string Zero(std::size_t) { return "0"; }

void RefuseFile(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    PRMManager store(nullptr);
    if (store.LoadPRMFile(path.c_str(), 60, true) != ErrorType::PRMFileIncorrectFormat) {
      state.SkipWithError("not refused");
    }
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  state.counters["extra_MB"] = ExtraMemoryMB(path);
  std::remove(path.c_str());
}

// One array of 30 million zeros: over the size cap, refused before it is read.
void BM_PrmJsonRefuseWideArray60MB(benchmark::State& state) {
  RefuseFile(state, WriteWideFile("wide60.json", 60u << 20, "{\"x\": [", Zero, "]}"));
}
BENCHMARK(BM_PrmJsonRefuseWideArray60MB)->Unit(benchmark::kMillisecond);

// Just under the cap: one array of 8 million zeros, refused at its value past the bound.
void BM_PrmJsonRefuseWideArrayUnderCap(benchmark::State& state) {
  RefuseFile(state, WriteWideFile("wide.json", PRMManager::kMaxJsonFileSize, "{\"x\": [", Zero,
                                  "]}"));
}
BENCHMARK(BM_PrmJsonRefuseWideArrayUnderCap)->Unit(benchmark::kMillisecond);

// Just under the cap: an object of 1.4 million members, refused at its member past the bound.
void BM_PrmJsonRefuseWideObjectUnderCap(benchmark::State& state) {
  RefuseFile(state, WriteWideFile(
                        "object.json", PRMManager::kMaxJsonFileSize, "{\"x\": {",
                        [](std::size_t i) { return "\"" + std::to_string(i) + "\": 0"; }, "}}"));
}
BENCHMARK(BM_PrmJsonRefuseWideObjectUnderCap)->Unit(benchmark::kMillisecond);

// Just under the cap: nested arrays, none past the depth, stopped by the count of arrays.
void BM_PrmJsonRefuseNestedWideUnderCap(benchmark::State& state) {
  RefuseFile(state, WriteWideFile("nested.json", PRMManager::kMaxJsonFileSize, "{\"x\": [",
                                  [](std::size_t) { return std::string("[[0]]"); }, "]}"));
}
BENCHMARK(BM_PrmJsonRefuseNestedWideUnderCap)->Unit(benchmark::kMillisecond);

// Just under the cap: nothing but opening brackets, refused past the depth bound.
void BM_PrmJsonRefuseDeepUnderCap(benchmark::State& state) {
  const std::string path = ScratchPath("deep.json");
  tovik::fixtures::WriteFile(path,
                             "{\"x\": " + std::string(PRMManager::kMaxJsonFileSize - 6, '['));
  RefuseFile(state, path);
}
BENCHMARK(BM_PrmJsonRefuseDeepUnderCap)->Unit(benchmark::kMillisecond);

// Just under the cap: one integer of 16 million digits, refused at its character past the bound
// on a number's length.
void BM_PrmJsonRefuseLongIntegerUnderCap(benchmark::State& state) {
  const std::string path = ScratchPath("integer.json");
  tovik::fixtures::WriteFile(path,
                             "{\"x\": " + std::string(PRMManager::kMaxJsonFileSize - 7, '9') + "}");
  RefuseFile(state, path);
}
BENCHMARK(BM_PrmJsonRefuseLongIntegerUnderCap)->Unit(benchmark::kMillisecond);

// The same as a float: "0." and 16 million digits.
void BM_PrmJsonRefuseLongFloatUnderCap(benchmark::State& state) {
  const std::string path = ScratchPath("float.json");
  tovik::fixtures::WriteFile(
      path, "{\"x\": 0." + std::string(PRMManager::kMaxJsonFileSize - 9, '9') + "}");
  RefuseFile(state, path);
}
BENCHMARK(BM_PrmJsonRefuseLongFloatUnderCap)->Unit(benchmark::kMillisecond);

// What a connect pays anyway: a valid tracker JSON file with four 32000-row tables.
void BM_PrmJsonReadMaximal(benchmark::State& state) {
  const std::string path = ScratchPath("maximal.json");
  tovik::fixtures::WriteFile(
      path,
      tovik::fixtures::MakeJsonPrm(tovik::fixtures::MakePrmValues(1, PRMManager::kMaxTableSize))
          .dump(2));
  for (auto _ : state) {
    PRMManager store(nullptr);
    if (store.LoadPRMFile(path.c_str(), 60, true) != ErrorType::Success) {
      state.SkipWithError("read failed");
    }
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  state.counters["extra_MB"] = ExtraMemoryMB(path);
  std::remove(path.c_str());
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
