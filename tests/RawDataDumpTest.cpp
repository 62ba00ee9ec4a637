// Tests of the legacy link's raw-data dump writer: every sample handed over is written before the
// file closes, and what a full hand-off drops is counted and logged.
#include "link/RawDataDump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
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

}  // namespace
