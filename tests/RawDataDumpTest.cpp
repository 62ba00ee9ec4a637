// Tests of the legacy link's raw-data dump writer: every sample handed over is written before the
// file closes, and what a full hand-off drops is counted and logged.
#include "link/RawDataDump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Logger.h"
#include "support/ScratchDirectory.h"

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

}  // namespace
