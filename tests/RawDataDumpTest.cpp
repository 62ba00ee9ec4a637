// Tests of the legacy link's raw-data dump writer: every sample handed over is written before the
// file closes, what a full hand-off drops or a full disk refuses is counted and logged, and an idle
// writer sleeps.
#include "link/RawDataDump.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Logger.h"
#include "support/ScratchDirectory.h"
#include "support/WaitUntil.h"

namespace {

using tovik::lt::RawData;
using tovik::lt::RawDataDump;
using tovik::testing::CurrentDirectory;
using tovik::testing::ScratchDirectory;

std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    }
    ::closedir(tasks);
  }
  return ids;
}

// Times the thread went to sleep of its own accord (waits and sleeps), from /proc.
long VoluntarySwitches(const std::string& thread) {
  std::ifstream in("/proc/self/task/" + thread + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

TEST(RawDataDumpTest, EverySampleHandedOverIsWrittenBeforeTheFileCloses) {
  const ScratchDirectory scratch("beamhost-dump");
  const CurrentDirectory current(scratch.Path());
  RawDataDump dump(nullptr);
  RawData sample;
  dump.Add(sample);  // off: nothing
  dump.Enable(true);
  ASSERT_TRUE(dump.IsOn());
  const std::string name = dump.FileName();
  for (std::uint32_t i = 0; i < 5000; ++i) {
    sample.tracker.heartbeat = i;
    dump.Add(sample);
  }
  dump.Enable(false);
  dump.Add(sample);  // off again: nothing
  EXPECT_EQ(dump.Dropped(), 0u);
  const auto lines = Lines(scratch.Path() / name);
  ASSERT_EQ(lines.size(), 5001u);
  EXPECT_EQ(lines[0], tovik::lt::GetRawDataHeader());
  for (std::uint32_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(lines[i + 1].substr(0, lines[i + 1].find('\t')), std::to_string(i));
  }
}

// Every legacy link has a dump; only one that is switched on holds the ring (megabytes), and it
// keeps it for the next time.
TEST(RawDataDumpTest, TheRingIsAllocatedWhenTheDumpFirstStarts) {
  const ScratchDirectory scratch("beamhost-dump");
  const CurrentDirectory current(scratch.Path());
  RawDataDump dump(nullptr);
  EXPECT_EQ(dump.RingCapacity(), 0u);
  dump.Add(RawData());  // off: nothing, and no ring is needed for it
  EXPECT_EQ(dump.RingCapacity(), 0u);
  dump.Enable(true);
  ASSERT_TRUE(dump.IsOn());
  EXPECT_EQ(dump.RingCapacity(), RawDataDump::kRingCapacity);
  dump.Add(RawData());
  dump.Enable(false);
  EXPECT_EQ(dump.RingCapacity(), RawDataDump::kRingCapacity);
  dump.Enable(true);
  dump.Add(RawData());
  dump.Enable(false);
  EXPECT_EQ(dump.RingCapacity(), RawDataDump::kRingCapacity);
  EXPECT_EQ(dump.Dropped(), 0u);
}

TEST(RawDataDumpTest, SamplesAFullHandOffCannotTakeAreCountedAndLogged) {
  const ScratchDirectory scratch("beamhost-dump");
  const CurrentDirectory current(scratch.Path());
  {
    auto logger = std::make_shared<tovik::lt::Logger>(scratch.Path().string().c_str());
    RawDataDump dump(logger, 0);  // no room: every sample is dropped
    dump.Enable(true);
    for (int i = 0; i < 7; ++i) dump.Add(RawData{});
    EXPECT_EQ(dump.Dropped(), 7u);
    dump.Enable(false);
  }
  std::ifstream in(scratch.Path() / "LaserTrackerLogging.log");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The writer may report part of them first; the last report has the total.
  EXPECT_NE(text.find("Raw-data dump fell behind: "), std::string::npos) << text;
  EXPECT_NE(text.find("samples not written (7 in total)"), std::string::npos) << text;
}

// A writer made slow (held before its first write) while the reader hands over more samples than
// the ring holds: the samples beyond the ring are dropped and counted, every sample in the ring is
// still written, in order, and the file's last line and the log say how many are missing.
TEST(RawDataDumpTest, SlowWriterDropsCountsAndSaysSoInTheFile) {
  const ScratchDirectory scratch("beamhost-dump");
  const CurrentDirectory current(scratch.Path());
  constexpr std::size_t kRing = 64;
  constexpr std::uint32_t kHandedOver = 1000;
  std::string name;
  {
    auto logger = std::make_shared<tovik::lt::Logger>(scratch.Path().string().c_str());
    RawDataDump dump(logger, kRing);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    dump.SetWriterPause([&] {
      held.store(true);
      released.wait();
    });
    dump.Enable(true);
    name = dump.FileName();
    RawData sample;
    sample.tracker.heartbeat = 0;
    dump.Add(sample);
    // The writer has taken the first sample and waits before writing it; the ring then takes
    // kRing more.
    while (!held.load()) std::this_thread::yield();
    for (std::uint32_t i = 1; i < kHandedOver; ++i) {
      sample.tracker.heartbeat = i;
      dump.Add(sample);
    }
    EXPECT_EQ(dump.Dropped(), kHandedOver - 1 - kRing);
    release.set_value();
    dump.Enable(false);
  }
  const auto lines = Lines(scratch.Path() / name);
  ASSERT_EQ(lines.size(), 1 + 1 + kRing + 1);
  for (std::uint32_t i = 0; i <= kRing; ++i) {
    ASSERT_EQ(lines[i + 1].substr(0, lines[i + 1].find('\t')), std::to_string(i));
  }
  const std::string missing = std::to_string(kHandedOver - 1 - kRing);
  EXPECT_EQ(lines.back(), "Raw-data dump fell behind: " + missing + " samples not written");
  std::ifstream in(scratch.Path() / "LaserTrackerLogging.log");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("samples not written (" + missing + " in total)"), std::string::npos) << text;
}

// Without a sample missing the file holds only the header and the lines, each as the record's
// stream line in fixed notation with 8 decimals.
TEST(RawDataDumpTest, FileTextIsTheHeaderAndTheStreamLines) {
  const ScratchDirectory scratch("beamhost-dump");
  const CurrentDirectory current(scratch.Path());
  RawDataDump dump(nullptr);
  dump.Enable(true);
  const std::string name = dump.FileName();
  std::ostringstream expected;
  expected << tovik::lt::GetRawDataHeader() << '\n' << std::fixed;
  expected.precision(8);
  RawData sample;
  sample.accessory = tovik::lt::AccessoryKind::KORA;
  sample.kora.gyro_x = -12345;
  for (std::uint32_t i = 0; i < 300; ++i) {
    sample.tracker.heartbeat = i;
    sample.tracker.el_angle = 0.37f * static_cast<float>(i) - 40.0f;
    sample.diagnostic.az_speed = 1e-7f * static_cast<float>(i);
    sample.ttl_available = i % 2 == 0;
    dump.Add(sample);
    expected << sample << '\n';
  }
  dump.Enable(false);
  std::ifstream in(scratch.Path() / name);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, expected.str());
}

// A writer with nothing to write sleeps until a block's worth is waiting, the switch-off or its
// longest wait; it does not wake to look at an empty ring. Lines handed over still reach the file
// without a switch-off.
TEST(RawDataDumpTest, AnIdleWriterSleeps) {
  const ScratchDirectory scratch("beamhost-dump");
  const CurrentDirectory current(scratch.Path());
  RawDataDump dump(nullptr);
  const std::set<std::string> before = ThreadIds();
  dump.Enable(true);
  std::string writer;
  for (const std::string& id : ThreadIds()) {
    if (before.count(id) == 0) writer = id;
  }
  ASSERT_FALSE(writer.empty());
  const long start = VoluntarySwitches(writer);
  constexpr int kLongestWaits = 5;
  std::this_thread::sleep_for(kLongestWaits * RawDataDump::kWriterMaxWait);
  // Each longest wait ends in one wake; a loaded machine only makes them fewer.
  EXPECT_LE(VoluntarySwitches(writer) - start, 4 * kLongestWaits);
  dump.Add(RawData{});
  EXPECT_TRUE(tovik::testing::WaitUntil(
      [&] { return Lines(scratch.Path() / dump.FileName()).size() == 2; }));
  dump.Enable(false);
}

// A disk that fills up (the file size limit in a child, whose limit does not touch the test) while
// the dump writes two files in turn. Each file keeps its header, if it fits, and whole lines only;
// the lines that did not fit are counted and the file ends with their count where there is room;
// the failure is logged once per file and the count when the file closes. The log goes to
// standard output (a pipe, which the limit does not touch).
struct FullDiskCase {
  const char* name;
  bool header_fits;  // the limit falls half a line after kWholeLines lines, else inside the header
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint32_t kWholeLines = 10;
constexpr std::uint32_t kHandedOver = 1000;

class RawDataDumpFullDiskTest : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(RawDataDumpFullDiskTest, CountsAndLogsTheLinesNotWritten) {
  const ScratchDirectory scratch("beamhost-dump");
  const CurrentDirectory current(scratch.Path());
  RawData sample;
  sample.tracker.heartbeat = kHandedOver;  // every line the same length
  std::vector<char> line(tovik::lt::kRawDataLineMax);
  const std::size_t line_size =
      static_cast<std::size_t>(tovik::lt::FormatRawDataLine(sample, line.data()) - line.data());
  const std::size_t header_size = tovik::lt::GetRawDataHeader().size() + 1;
  const std::uint32_t whole = GetParam().header_fits ? kWholeLines : 0;
  const std::size_t limit = GetParam().header_fits
                                ? header_size + kWholeLines * line_size + line_size / 2
                                : header_size / 2;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit size{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &size);
    int code = 0;
    {
      auto logger = std::make_shared<tovik::lt::Logger>(nullptr, true);
      RawDataDump dump(logger);
      for (int file = 0; file < 2; ++file) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a name of its own
        dump.Enable(true);
        for (std::uint32_t i = 0; i < kHandedOver; ++i) {
          sample.tracker.heartbeat = kHandedOver + i;
          dump.Add(sample);
        }
        dump.Enable(false);
        if (dump.NotWritten() != kHandedOver - whole || dump.Dropped() != 0) code = 1;
      }
    }
    std::fflush(stdout);
    _exit(code);
  }
  ::close(out[1]);
  std::string log;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) log.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.Path())) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 2u);
  const std::string count =
      "Raw-data dump could not write: " + std::to_string(kHandedOver - whole) +
      " samples not written";
  for (const auto& file : files) {
    std::vector<std::string> expected;
    if (GetParam().header_fits) expected.push_back(tovik::lt::GetRawDataHeader());
    for (std::uint32_t i = 0; i < whole; ++i) {
      sample.tracker.heartbeat = kHandedOver + i;
      const char* const end = tovik::lt::FormatRawDataLine(sample, line.data());
      expected.emplace_back(static_cast<const char*>(line.data()), end - 1);
    }
    expected.push_back(count);
    EXPECT_EQ(Lines(file), expected) << file;
  }
  EXPECT_EQ(Occurrences(log, "Raw-data dump cannot write to RawData_"), 2u) << log;
  EXPECT_EQ(Occurrences(log, count + " to RawData_"), 2u) << log;
}

INSTANTIATE_TEST_SUITE_P(Limits, RawDataDumpFullDiskTest,
                         ::testing::Values(FullDiskCase{"InsideALine", true},
                                           FullDiskCase{"InsideTheHeader", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
