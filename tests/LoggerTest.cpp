// Tests of the device's logging set-up: file place and line format, an unwritable path, the shared
// thread pool, and a host's own spdlog use left alone.
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tovik::common::FetchLogger;
using tovik::lt::Logger;

namespace {

// Reads the whole file in binary mode, so each CR of a CRLF line ending stays in the text that the
// tests search.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Threads of this process, to see whether a logging thread exists.
int ThreadCount() {
  // On Linux each entry under /proc/self/task is one thread of this process, so the entry count is
  // the thread count; the entries themselves are not looked at.
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A thread that was joined can linger in /proc for a moment; wait (bounded) for the count.
bool WaitForThreadCount(int expected) {
  // Polls every 5 ms for an exact match, so a count above the expected one also keeps it waiting;
  // it gives false once 10 s have passed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadCount() != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The twelve names come in a fixed order; the naming test pairs them by position with its list of
// tags, so the two orders must agree.
std::vector<std::string> AllNames(const Logger& logger) {
  return {logger.GetTaskManLoggerName(),     logger.GetDataSampLoggerName(),
          logger.GetDataColLoggerName(),     logger.GetCamProcessorLoggerName(),
          logger.GetCamCommLoggerName(),     logger.GetCommLoggerName(),
          logger.GetCommLegacyLoggerName(),  logger.GetHwCommLoggerName(),
          logger.GetPRMManLoggerName(),      logger.GetFTPManagerLoggerName(),
          logger.GetAdmIfmResetLoggerName(), logger.GetSeekcamRemoteLoggerName()};
}

// Each test works in a fresh directory that is also the current directory.
class LoggerTest : public ::testing::Test {
 protected:
  // The old directory is saved before moving into the scratch one; a Logger given no directory
  // writes its file in the current directory, so that file lands inside the scratch directory.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    scratch_ = std::make_unique<tovik::testing::ScratchDirectory>("beamhost-logger");
    dir_ = scratch_->Path();
    ASSERT_FALSE(dir_.empty());
    fs::current_path(dir_);
  }
  // The working directory is restored before the scratch directory is released, so the process
  // does not stand in it while it goes.
  void TearDown() override {
    fs::current_path(old_cwd_);
    scratch_.reset();
  }
  std::unique_ptr<tovik::testing::ScratchDirectory> scratch_;
  fs::path old_cwd_;
  fs::path dir_;
};

}  // namespace

// One way of naming the log directory, and where the file must then appear.
struct PlaceCase {
  const char* name;
  const char* directory;  // relative to the test directory; null: none given
  const char* expected;   // where the file must appear, relative to the test directory
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class LoggerPlaceTest : public LoggerTest, public ::testing::WithParamInterface<PlaceCase> {};

// The Logger lives in the inner block, so it is destroyed before the file is read; the check needs
// the queued line to be written out by then. The searched text shows the level in brackets and the
// CRLF ending.
TEST_P(LoggerPlaceTest, LogFileIsCreatedWhereTheDirectorySays) {
  const PlaceCase& param = GetParam();
  {
    Logger logger(param.directory);
    auto log = FetchLogger(logger.GetTaskManLoggerName());
    ASSERT_TRUE(log);
    BEAMHOST_LOG_INFO(log, "hello");
  }
  const fs::path file = dir_ / param.expected;
  ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_NE(ReadFile(file).find("] [info] hello\r\n"), std::string::npos);
}

// Null and empty both put the file in the current directory, which SetUp made the test directory;
// a trailing separator adds no extra path part; directories that do not yet exist must be created,
// three levels deep in the last case.
INSTANTIATE_TEST_SUITE_P(
    Places, LoggerPlaceTest,
    ::testing::Values(PlaceCase{"NoDirectory", nullptr, "LaserTrackerLogging.log"},
                      PlaceCase{"EmptyDirectory", "", "LaserTrackerLogging.log"},
                      PlaceCase{"Directory", "work", "work/LaserTrackerLogging.log"},
                      PlaceCase{"TrailingSeparator", "trailing/",
                                "trailing/LaserTrackerLogging.log"},
                      PlaceCase{"MissingDirectories", "missing/deeper/still",
                                "missing/deeper/still/LaserTrackerLogging.log"}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

TEST_F(LoggerTest, LinesHaveTheDateLevelAndMessageAndEndInCrLf) {
  {
    Logger logger(dir_.c_str());
    auto log = FetchLogger(logger.GetHwCommLoggerName());
    ASSERT_TRUE(log);
    BEAMHOST_LOG_TRACE(log, "trace {}", 1);
    BEAMHOST_LOG_DEBUG(log, "debug {}", 2);
    BEAMHOST_LOG_INFO(log, "Error in connecting to ip address: {}, port number: {}", "127.0.0.1",
                      4001);
    BEAMHOST_LOG_WARN(log, "warn");
    BEAMHOST_LOG_ERROR(log, "error {:.2f}", 1.5);
  }
  const std::string text = ReadFile(dir_ / "LaserTrackerLogging.log");
  // Groups 1 and 2 are the first two date fields, checked as month and day, so the date reads
  // month-day-year; the time carries a signed hours:minutes offset, and group 5 takes the message
  // up to the line end.
  const std::regex line(
      R"(\[(\d\d)-(\d\d)-(\d{4}) \d\d:\d\d:\d\d [+-]\d\d:\d\d\] \[([a-z]+)\] ([^\r\n]*)\r\n)");
  std::vector<std::string> levels;
  std::vector<std::string> messages;
  std::size_t consumed = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    // Each match must start where the last one ended, and after the loop the last must end at the
    // text's end, so no stray text sits before, between or after lines.
    EXPECT_EQ(static_cast<std::size_t>(it->position()), consumed) << "unexpected text in " << text;
    consumed = it->position() + it->length();
    const int month = std::stoi((*it)[1]);
    const int day = std::stoi((*it)[2]);
    EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31) << it->str();
    levels.push_back((*it)[4]);
    messages.push_back((*it)[5]);
  }
  EXPECT_EQ(consumed, text.size());
  // All five levels reach the file, trace included; spdlog writes the warn level as "warning".
  EXPECT_EQ(levels, (std::vector<std::string>{"trace", "debug", "info", "warning", "error"}));
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[2], "Error in connecting to ip address: 127.0.0.1, port number: 4001");
  EXPECT_EQ(messages[4], "error 1.50");
}

TEST_F(LoggerTest, BurstBeyondTheQueueLosesNothing) {
  constexpr int kLines = 3 * static_cast<int>(Logger::kQueueSize);
  {
    Logger logger;
    auto log = FetchLogger(logger.GetDataSampLoggerName());
    ASSERT_TRUE(log);
    for (int i = 0; i < kLines; ++i) BEAMHOST_LOG_DEBUG(log, "line {}", i);
  }
  const std::string text = ReadFile(dir_ / "LaserTrackerLogging.log");
  int count = 0;
  // Counting CRLFs counts lines, since no message holds one; the search resumes two characters on,
  // past the pair just found.
  for (std::size_t pos = text.find("\r\n"); pos != std::string::npos;
       pos = text.find("\r\n", pos + 2)) {
    ++count;
  }
  EXPECT_EQ(count, kLines);
  EXPECT_NE(text.find("] [debug] line " + std::to_string(kLines - 1) + "\r\n"), std::string::npos);
}

TEST_F(LoggerTest, UnwritablePathKeepsLoggersRegisteredAndWritesNothing) {
  // A regular file where a directory should be: no privilege can create the log below it.
  std::ofstream(dir_ / "blocker") << "x";
  // The path runs through a regular file, so no directory can be made there.
  const std::string directory = (dir_ / "blocker" / "sub").string();
  Logger logger(directory.c_str());
  // Dropping the seven letters of "TaskMan" leaves the suffix that every name of this Logger
  // shares; EncComp and SeekcamShow use it too, though AllNames does not return them.
  const std::string address = std::string(logger.GetTaskManLoggerName()).substr(7);
  std::vector<std::string> names = AllNames(logger);
  names.push_back("EncComp" + address);
  names.push_back("SeekcamShow" + address);
  for (const std::string& name : names) {
    auto log = FetchLogger(name.c_str());
    ASSERT_TRUE(log) << name;
    // Each logger stays registered but is set to off with no sinks, so the error line below goes
    // nowhere, and neither the sub path nor a change to the blocker file appears.
    EXPECT_EQ(log->level(), spdlog::level::off) << name;
    EXPECT_TRUE(log->sinks().empty()) << name;
    BEAMHOST_LOG_ERROR(log, "nowhere {}", 1);
  }
  EXPECT_FALSE(fs::exists(dir_ / "blocker" / "sub"));
  EXPECT_EQ(ReadFile(dir_ / "blocker"), "x");
}

TEST_F(LoggerTest, NamesAreTagPlusAddressUniqueAndDroppedWithTheLogger) {
  std::vector<std::string> first_names;
  {
    Logger first;
    Logger second;
    first_names = AllNames(first);
    const std::vector<std::string> second_names = AllNames(second);
    const std::vector<std::string> tags = {"TaskMan", "DataSamp",   "DataCol",     "CamProcessor",
                                           "CamComm", "Comm",       "CommLegacy",  "HwComm",
                                           "PRMMan",  "FTPManager", "AdmIfmReset", "SeekcamRemote"};
    // Here too the seven letters of "TaskMan" are cut off to leave the address; every tag plus it
    // must give the matching name, and each of the second Logger's names must differ from the
    // first's.
    const std::string address = first_names[0].substr(7);
    EXPECT_FALSE(address.empty());
    for (std::size_t i = 0; i < tags.size(); ++i) {
      EXPECT_EQ(first_names[i], tags[i] + address);
      EXPECT_NE(first_names[i], second_names[i]);
      EXPECT_TRUE(FetchLogger(first_names[i].c_str()));
      EXPECT_TRUE(FetchLogger(second_names[i].c_str()));
    }
    EXPECT_TRUE(FetchLogger(("EncComp" + address).c_str()));
    EXPECT_TRUE(FetchLogger(("SeekcamShow" + address).c_str()));
  }
  // Once both Loggers are gone, none of the first one's names can be fetched, and a null name
  // gives no logger either.
  for (const std::string& name : first_names) EXPECT_FALSE(FetchLogger(name.c_str())) << name;
  EXPECT_FALSE(FetchLogger(nullptr));
}

TEST_F(LoggerTest, TwoLoggersShareOnePoolThatOutlivesTheFirst) {
  // Thread counts show the pool: the first Logger must add threads, the second none, and only the
  // last Logger's end takes one thread away.
  const int base = ThreadCount();
  auto first = std::make_unique<Logger>("first");
  // Counted after the first Logger, since a sanitizer may add a helper thread of its own then.
  const int with_pool = ThreadCount();
  ASSERT_GT(with_pool, base);
  auto second = std::make_unique<Logger>("second");
  EXPECT_EQ(ThreadCount(), with_pool) << "a second pool was started";

  BEAMHOST_LOG_INFO(FetchLogger(first->GetCommLoggerName()), "from first");
  first.reset();
  EXPECT_EQ(ThreadCount(), with_pool) << "the pool ended with the first Logger";
  BEAMHOST_LOG_INFO(FetchLogger(second->GetCommLoggerName()), "from second");
  second.reset();
  // Exactly one fewer than with_pool, because a sanitizer helper started alongside the first
  // Logger stays; joined threads can linger briefly in /proc, hence the wait.
  EXPECT_TRUE(WaitForThreadCount(with_pool - 1)) << "the pool outlived the last Logger";
  EXPECT_NE(ReadFile(dir_ / "first/LaserTrackerLogging.log").find("from first"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "second/LaserTrackerLogging.log").find("from second"),
            std::string::npos);

  // A Logger made after the last one is gone logs again through a new pool.
  {
    Logger third("third");
    // Being back at with_pool means the third Logger started one new pool thread.
    EXPECT_EQ(ThreadCount(), with_pool);
    BEAMHOST_LOG_WARN(FetchLogger(third.GetCommLoggerName()), "from third");
  }
  EXPECT_NE(ReadFile(dir_ / "third/LaserTrackerLogging.log").find("[warning] from third\r\n"),
            std::string::npos);
}

TEST_F(LoggerTest, HostsOwnSpdlogUseIsLeftAlone) {
  // The host's loggers write to files, so the test reads what their threads wrote without sharing
  // memory with them.
  auto host_sync = std::make_shared<spdlog::logger>(
      "host-sync",
      std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir_ / "sync.txt").string()));
  // The host registers a plain logger, then sets up spdlog's global thread pool (queue 64, one
  // thread) with an async logger on it, all before any Logger exists.
  spdlog::register_logger(host_sync);
  spdlog::init_thread_pool(64, 1);
  auto host_async = std::make_shared<spdlog::async_logger>(
      "host-async",
      std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir_ / "async.txt").string()),
      spdlog::thread_pool(), spdlog::async_overflow_policy::block);
  spdlog::register_logger(host_async);
  host_sync->set_pattern("%v");
  host_async->set_pattern("%v");

  // Two Logger lifetimes, to show that making and ending them neither unregisters the host's
  // loggers nor stops the pool they use.
  for (int round = 0; round < 2; ++round) {
    Logger logger;
    BEAMHOST_LOG_INFO(FetchLogger(logger.GetTaskManLoggerName()), "device line");
  }

  ASSERT_EQ(spdlog::get("host-sync"), host_sync);
  ASSERT_EQ(spdlog::get("host-async"), host_async);
  host_sync->info("still here");
  host_sync->flush();
  host_async->info("still async");
  host_async->flush();
  // The async logger's flush goes through the host's pool thread, so the file is polled for up to
  // 10 s before the check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(dir_ / "async.txt").find("still async") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(ReadFile(dir_ / "sync.txt").find("still here"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "async.txt").find("still async"), std::string::npos);
  // spdlog's registry is process-wide, so the host loggers are dropped to keep them out of later
  // tests.
  spdlog::drop("host-sync");
  spdlog::drop("host-async");
}

TEST(LogMacrosTest, PassTheSourceLocationAndSkipWithoutALogger) {
  std::ostringstream out;
  auto log = std::make_shared<spdlog::logger>(
      "macro-probe", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
  // File name, line, function, level and message are joined by bars, so the test can see the call
  // site that the macro passes.
  log->set_pattern("%s|%#|%!|%l|%v");
  log->set_level(spdlog::level::trace);
  // The macro call is on the next line, so this is the line it must report.
  const int line = __LINE__ + 1;
  BEAMHOST_LOG_WARN(log, "value {}", 7);
  const std::string text = out.str();
  EXPECT_NE(text.find("LoggerTest.cpp|" + std::to_string(line) + "|"), std::string::npos) << text;
  EXPECT_NE(text.find("PassTheSourceLocationAndSkipWithoutALogger"), std::string::npos) << text;
  EXPECT_NE(text.find("|warning|value 7"), std::string::npos) << text;

  tovik::common::LoggerHandle none;
  int evaluated = 0;
  // The handle holds no logger, so the macro must skip the call without evaluating ++evaluated;
  // had it been evaluated, the count would be 1.
  BEAMHOST_LOG_ERROR(none, "never {}", ++evaluated);
  EXPECT_EQ(evaluated, 0) << "arguments are not evaluated without a logger";
}
