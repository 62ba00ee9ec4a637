// Benchmarks of the parameter files on the connect path: reading a maximal text PRM file (four
// 32000-row tables, every section) and a maximal JSON PRM file, and the JSON write-back. Each is
// compared in the same run with its raw limit: splitting the same bytes into lines (text), the
// JSON library's plain parse (JSON), and for the write-back writing and syncing the same bytes to a
// file, and replacing a file with them through a synced temporary file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "PrmFixtures.h"
#include "params/PRMManager.h"

namespace {

using tovik::lt::ErrorType;
using tovik::lt::PRMManager;
using tovik::lt::PrmValues;

const tovik::fixtures::TextPrm& MaximalText() {
  static const auto file =
      tovik::fixtures::MakeTextPrm(tovik::fixtures::MakePrmValues(1, PRMManager::kMaxTableSize));
  return file;
}

const std::string& MaximalTextContent() {
  static const std::string text = MaximalText().Text();
  return text;
}

const std::string& MaximalJsonContent() {
  static const std::string text =
      tovik::fixtures::MakeJsonPrm(tovik::fixtures::MakePrmValues(1, PRMManager::kMaxTableSize))
          .dump(2);
  return text;
}

std::string ScratchPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          ("PrmFileBench_" + std::to_string(getpid()) + "_" + name))
      .string();
}

void BM_TextPrmRead(benchmark::State& state) {
  const std::string& text = MaximalTextContent();
  for (auto _ : state) {
    PrmValues values;
    if (PRMManager::ParsePrmText(text, 60, values) != ErrorType::Success) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TextPrmRead)->Unit(benchmark::kMillisecond);

// Raw limit: find every line end of the same text.
void BM_TextPrmRawLines(benchmark::State& state) {
  const std::string& text = MaximalTextContent();
  for (auto _ : state) {
    std::size_t lines = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
      ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TextPrmRawLines)->Unit(benchmark::kMillisecond);

// The whole file reader: open, read and parse from disk into a store.
void BM_TextPrmLoadFile(benchmark::State& state) {
  const std::string path = ScratchPath("text.prm");
  tovik::fixtures::WriteFile(path, MaximalTextContent());
  for (auto _ : state) {
    PRMManager store(nullptr);
    if (store.LoadPRMFile(path.c_str(), 60, false) != ErrorType::Success) {
      state.SkipWithError("load failed");
    }
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_TextPrmLoadFile)->Unit(benchmark::kMillisecond);

void BM_JsonPrmRead(benchmark::State& state) {
  const std::string& text = MaximalJsonContent();
  for (auto _ : state) {
    PrmValues values;
    if (PRMManager::ParsePrmJson(text, values) != ErrorType::Success) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonPrmRead)->Unit(benchmark::kMillisecond);

// Raw limit: the JSON library's own parse of the same text, nothing taken from it.
void BM_JsonPrmRawParse(benchmark::State& state) {
  const std::string& text = MaximalJsonContent();
  for (auto _ : state) {
    auto document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonPrmRawParse)->Unit(benchmark::kMillisecond);

void BM_JsonPrmWriteBack(benchmark::State& state) {
  const std::string path = ScratchPath("1.json");
  tovik::fixtures::WriteFile(path, MaximalJsonContent());
  PRMManager store(nullptr);
  if (store.LoadPRMFile(path.c_str(), 60, true) != ErrorType::Success) {
    state.SkipWithError("load failed");
  }
  for (auto _ : state) {
    if (store.WritePRMJson() != ErrorType::Success) state.SkipWithError("write failed");
  }
  std::error_code ignored;
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path, ignored)) / 1e6;
  std::remove(path.c_str());
}
BENCHMARK(BM_JsonPrmWriteBack)->Unit(benchmark::kMillisecond);

// The bytes the write-back writes for the maximal file.
const std::string& WrittenBack() {
  static const std::string text = [] {
    const std::string path = ScratchPath("written.json");
    tovik::fixtures::WriteFile(path, MaximalJsonContent());
    PRMManager store(nullptr);
    std::string content;
    if (store.LoadPRMFile(path.c_str(), 60, true) == ErrorType::Success &&
        store.WritePRMJson() == ErrorType::Success) {
      std::ifstream in(path, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::remove(path.c_str());
    return content;
  }();
  return text;
}

// Raw limit: writing and syncing the write-back's bytes to a file, nothing else; the time the
// sync alone takes (this disk's share of the floor) is given as sync_ms.
void BM_JsonPrmRawWrite(benchmark::State& state) {
  const std::string path = ScratchPath("raw.json");
  const std::string& text = WrittenBack();
  if (text.empty()) {
    state.SkipWithError("the write-back wrote nothing");
    return;
  }
  std::chrono::steady_clock::duration syncing{};
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
      state.SkipWithError("cannot open");
      break;
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
    const auto sync_start = std::chrono::steady_clock::now();
    fsync(fileno(file));
    syncing += std::chrono::steady_clock::now() - sync_start;
    std::fclose(file);
  }
  std::remove(path.c_str());
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["sync_ms"] =
      state.iterations() > 0
          ? std::chrono::duration<double, std::milli>(syncing).count() / state.iterations()
          : 0.0;
}
BENCHMARK(BM_JsonPrmRawWrite)->Unit(benchmark::kMillisecond);

// Raw limit of a safe replacement: the same bytes written to a new file, synced and renamed over
// the previous one, as the write-back does, nothing else.
void BM_JsonPrmRawReplace(benchmark::State& state) {
  const std::string path = ScratchPath("replaced.json");
  const std::string temporary = path + ".tmp";
  const std::string& text = WrittenBack();
  tovik::fixtures::WriteFile(path, text);
  for (auto _ : state) {
    std::FILE* file = std::fopen(temporary.c_str(), "wbx");
    if (file == nullptr) {
      state.SkipWithError("cannot open");
      break;
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
    fsync(fileno(file));
    std::fclose(file);
    std::rename(temporary.c_str(), path.c_str());
  }
  std::remove(temporary.c_str());
  std::remove(path.c_str());
}
BENCHMARK(BM_JsonPrmRawReplace)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
