// Tests of the FTP downloads against a real FTP server: each operation and result code, the
// password setting, wildcard trees with hostile names and passed bounds, a stalled transfer, a full
// disk, two threads, and the six-DoF and tracker parameter files end to end.
#include "params/FTPManager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "LaserTrackerDevice.h"
#include "PrmFixtures.h"
#include "core/ConfigurationHandler.h"
#include "core/Logger.h"
#include "core/SplineSurface.h"
#include "params/PRMManager.h"
#include "support/FtpTestServer.h"
#include "support/ScratchDirectory.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tovik::common::ConfigurationHandler;
using tovik::common::ConfigurationParameter;
using tovik::lt::ErrorType;
using tovik::lt::FTPManager;
using tovik::lt::LaserTrackerDevice;
using tovik::testing::FtpTestServer;

namespace {

constexpr const char* kPassword = "test-secret-4711";

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh local folder per test, removed at its end.
class FTPManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::create_directories(local_ / "target")); }
  fs::path Target() const { return local_ / "target"; }
  // Every path below the local folder, relative to it, sorted.
  std::vector<std::string> Tree() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(local_))
      names.push_back(fs::relative(entry.path(), local_).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  tovik::testing::ScratchDirectory scratch_{"FTPManagerTest"};
  const fs::path local_ = scratch_.Path();
};

TEST(FTPManagerUrlTest, AddressesAsTheServerExpectsThem) {
  struct Case {
    const char* host;
    const char* remote;
    const char* url;
  };
  const Case cases[] = {
      {"10.0.0.5", "ram/ORB_file", "ftp://10.0.0.5//ram//ORB_file"},
      {"10.0.0.5", "/abs.prm", "ftp://10.0.0.5////abs.prm"},
      {"10.0.0.5", "a file.prm", "ftp://10.0.0.5//a%20file.prm"},
      {"ftp://10.0.0.5", "x/y", "ftp://10.0.0.5//x//y"},
      {"FTPS://host", "x", "FTPS://host//x"},
      {"sftp://host", "x", "sftp://host//x"},
  };
  for (const auto& c : cases) {
    const FTPManager ftp("u", "p", c.host, nullptr);
    EXPECT_EQ(ftp.BuildUrl(c.remote), c.url);
  }
}

TEST_F(FTPManagerTest, EachOperationAndItsResult) {
  FtpTestServer server(kPassword);
  ASSERT_TRUE(server.Ready());
  server.AddFile("123.prm", "first file\n");
  server.AddFile("ram/ORB_file", std::string(100000, 'o'));
  FTPManager ftp("root", kPassword, "127.0.0.1", nullptr);
  const std::string a = (Target() / "a").string();
  const std::string b = (Target() / "b").string();
  struct Case {
    const char* name;
    std::function<ErrorType()> run;
    ErrorType result;
  };
  const Case cases[] = {
      {"one file", [&] { return ftp.DownloadFile(a, "123.prm"); }, ErrorType::Success},
      {"file in a folder", [&] { return ftp.DownloadFile(b, "ram/ORB_file"); }, ErrorType::Success},
      {"missing remote file", [&] { return ftp.DownloadFile(a + "x", "nothing.prm"); },
       ErrorType::FTPManagerErrorPerformingFTPCommands},
      {"empty local path", [&] { return ftp.DownloadFile("", "123.prm"); },
       ErrorType::FTPManagerInvalidLocalDirectory},
      {"empty remote path", [&] { return ftp.DownloadFile(a, ""); },
       ErrorType::FTPManagerInvalidRemoteDirectory},
      {"lists of different lengths",
       [&] {
         return ftp.DownloadFiles({a, b}, {"123.prm"});
       },
       ErrorType::FTPManagerRemoteAndLocalFileSizeMismatch},
      {"empty lists", [&] { return ftp.DownloadFiles({}, {}); },
       ErrorType::FTPManagerRemoteAndLocalFileSizeMismatch},
      {"wildcard without a match", [&] { return ftp.DownloadWildcard(a + "d", "Tg*.prm"); },
       ErrorType::FTPManagerErrorPerformingFTPCommands},  // the folder does not exist
      {"empty pattern", [&] { return ftp.DownloadWildcard(Target().string(), ""); },
       ErrorType::FTPManagerInvalidLocalDirectory},
      {"empty folder", [&] { return ftp.DownloadWildcard("", "*"); },
       ErrorType::FTPManagerInvalidLocalDirectory},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.result) << c.name;
  EXPECT_EQ(Read(a), "first file\n");
  EXPECT_EQ(Read(b), std::string(100000, 'o'));
  EXPECT_FALSE(fs::exists(a + "x"));  // a failed download leaves no file
  EXPECT_NE(server.CommandLog().find("USER root"), std::string::npos);

  // Nothing matching is no error and writes nothing.
  fs::create_directories(local_ / "empty");
  EXPECT_EQ(ftp.DownloadWildcard((local_ / "empty").string(), "Tg*.prm"), ErrorType::Success);
  EXPECT_TRUE(fs::is_empty(local_ / "empty"));
  // The second pair fails: the first file stays.
  fs::remove(a);
  EXPECT_EQ(ftp.DownloadFiles({a, b + "2"}, {"123.prm", "missing.prm"}),
            ErrorType::FTPManagerErrorPerformingFTPCommands);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b + "2"));
}

TEST_F(FTPManagerTest, NoContactForALocalPathThatCannotBeWritten) {
  FtpTestServer server(kPassword);
  ASSERT_TRUE(server.Ready());
  server.AddFile("1.prm", "x");
  FTPManager ftp("root", kPassword, "127.0.0.1", nullptr);
  EXPECT_EQ(ftp.DownloadFile((local_ / "no" / "such" / "f").string(), "1.prm"),
            ErrorType::FTPManagerCouldNotOpenFileForWriting);
  EXPECT_EQ(ftp.DownloadWildcard((local_ / "missing").string(), "*"),
            ErrorType::FTPManagerErrorPerformingFTPCommands);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.CommandLog(), "");
}

TEST_F(FTPManagerTest, ThePasswordSettingLogsInAndIsNeverShown) {
  FtpTestServer server(kPassword);
  ASSERT_TRUE(server.Ready());
  server.AddFile("Tg1234.prm", "{}");
  auto& config = ConfigurationHandler::GetInstance();
  const std::string previous = config.GetStringParameter(ConfigurationParameter::FtpPassword);
  EXPECT_EQ(previous, "bramble");

  ::testing::internal::CaptureStderr();
  {
    // The library's own log: a failed login is logged without the password.
    auto logger = std::make_shared<tovik::lt::Logger>(local_.c_str());
    FTPManager wrong("root", "wrong-password-99", "127.0.0.1", logger);
    EXPECT_EQ(wrong.DownloadFile((Target() / "x").string(), "Tg1234.prm"),
              ErrorType::FTPManagerErrorPerformingFTPCommands);
  }
  // The default password is not the server's.
  EXPECT_EQ(LaserTrackerDevice::DownloadKoraPrmFile("127.0.0.1", Target().string()),
            ErrorType::FTPManagerErrorPerformingFTPCommands);
  // A configuration file sets it; the next download uses it.
  std::ofstream(local_ / "LaserTrackerConfiguration.cfg")
      << json{{"FtpPassword", kPassword}}.dump();
  ASSERT_TRUE(config.ReadConfiguration((local_ / "LaserTrackerConfiguration.cfg").string()));
  EXPECT_EQ(LaserTrackerDevice::DownloadKoraPrmFile("127.0.0.1", Target().string()),
            ErrorType::Success);
  config.SetStringParameter(ConfigurationParameter::FtpPassword, previous);
  const std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(Read(Target() / "Tg1234.prm"), "{}");
  const std::string log = Read(local_ / tovik::lt::Logger::kLogFileName);
  EXPECT_NE(log.find("Login denied"), std::string::npos) << log;
  for (const std::string& text : {log, errors, server.CommandLog()}) {
    EXPECT_EQ(text.find("wrong-password-99"), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
  }
  EXPECT_NE(server.CommandLog().find("USER veyra"), std::string::npos);
}

TEST_F(FTPManagerTest, WildcardFetchesMatchesAndMirrorsTrees) {
  FtpTestServer server(kPassword);
  ASSERT_TRUE(server.Ready());
  server.AddFile("Tg1.prm", "one");
  server.AddFile("Tg2.prm", "two");
  server.AddFile("other.txt", "no");
  server.AddFile("TgDir.prm/inner.prm", "inner");
  server.AddFile("tree/a.txt", "a");
  server.AddFile("tree/sub/b.txt", "b");
  FTPManager ftp("veyra", kPassword, "127.0.0.1", nullptr);
  // A pattern without a final '*' makes matching folders but does not descend.
  EXPECT_EQ(ftp.DownloadWildcard(Target().string(), "Tg*.prm"), ErrorType::Success);
  EXPECT_EQ(Tree(), (std::vector<std::string>{"target", "target/Tg1.prm", "target/Tg2.prm",
                                              "target/TgDir.prm"}));
  // "*" mirrors the whole tree; existing local folders are no error.
  fs::create_directories(local_ / "mirror" / "tree");
  EXPECT_EQ(ftp.DownloadWildcard((local_ / "mirror").string(), "*"), ErrorType::Success);
  EXPECT_EQ(Read(local_ / "mirror" / "tree" / "sub" / "b.txt"), "b");
  EXPECT_EQ(Read(local_ / "mirror" / "TgDir.prm" / "inner.prm"), "inner");
  // A trailing separator on the folder changes nothing.
  fs::create_directories(local_ / "again");
  EXPECT_EQ(ftp.DownloadWildcard((local_ / "again").string() + "/", "Tg*.prm"), ErrorType::Success);
  EXPECT_EQ(Read(local_ / "again" / "Tg2.prm"), "two");
}

TEST_F(FTPManagerTest, HostileNamesAreSkippedAndNothingLeavesTheFolder) {
  const json script = {{"extra",
                        {{"/", json::array({{{"name", "Tg/../../escape.prm"}, {"size", 5}},
                                            {{"name", "Tg\\..\\win.prm"}, {"size", 5}},
                                            {{"name", "Tg\u0007bell.prm"}, {"size", 5}},
                                            {{"name", "Tg..prm"}, {"size", 3}},
                                            {{"name", "Tg/../up"}, {"type", "dir"}}})}}}};
  FtpTestServer server(kPassword, script);
  ASSERT_TRUE(server.Ready());
  server.AddFile("Tg1.prm", "one");
  server.AddFile("Tg..prm", "two");  // dots inside a name are fine
  // A link planted in the target folder is not followed.
  fs::create_directories(local_ / "outside");
  fs::create_symlink(local_ / "outside" / "planted", Target() / "Tg9.prm");
  server.AddFile("Tg9.prm", "nine");
  FTPManager ftp("veyra", kPassword, "127.0.0.1", nullptr);
  const ErrorType result = ftp.DownloadWildcard(Target().string(), "Tg*");
  EXPECT_TRUE(result == ErrorType::FTPManagerInvalidFileName ||
              result == ErrorType::FTPManagerErrorPerformingFTPCommands)
      << static_cast<int>(result);
  EXPECT_FALSE(fs::exists(local_ / "escape.prm"));
  EXPECT_FALSE(fs::exists(local_ / "outside" / "planted"));
  EXPECT_FALSE(fs::exists(local_ / "up"));
  fs::remove(Target() / "Tg9.prm");
  server.AddFile("Tg9.prm", "nine");
  // Without the link: the valid files are fetched and the call tells about the skipped names.
  EXPECT_EQ(ftp.DownloadWildcard(Target().string(), "Tg*.prm"),
            ErrorType::FTPManagerInvalidFileName);
  EXPECT_EQ(Read(Target() / "Tg1.prm"), "one");
  EXPECT_EQ(Read(Target() / "Tg..prm"), "two");
  EXPECT_EQ(Read(Target() / "Tg9.prm"), "nine");
  for (const auto& name : Tree()) {
    EXPECT_TRUE(name.rfind("target", 0) == 0 || name.rfind("outside", 0) == 0) << name;
  }
}

TEST_F(FTPManagerTest, BoundsOfDepthCountAndSize) {
  FtpTestServer server(kPassword);
  ASSERT_TRUE(server.Ready());
  FTPManager ftp("veyra", kPassword, "127.0.0.1", nullptr);
  // Eight levels of folders are fetched, nine are not.
  std::string deep;
  for (int i = 1; i <= 8; ++i) deep += "d" + std::to_string(i) + "/";
  server.AddFile("nest/" + deep + "f.txt", "deep");
  fs::create_directories(local_ / "eight");
  EXPECT_EQ(ftp.DownloadWildcard((local_ / "eight").string(), "nest/d1/*"), ErrorType::Success);
  fs::create_directories(local_ / "nine");
  EXPECT_EQ(ftp.DownloadWildcard((local_ / "nine").string(), "nest/*"),
            ErrorType::FTPManagerErrorPerformingFTPCommands);
  // More entries than one call may take (folders: they need no transfer of their own).
  for (std::size_t i = 0; i <= FTPManager::kMaxEntries; ++i)
    fs::create_directories(server.Root() / "many" / ("d" + std::to_string(i)));
  fs::create_directories(local_ / "many");
  EXPECT_EQ(ftp.DownloadWildcard((local_ / "many").string(), "many/*"),
            ErrorType::FTPManagerErrorPerformingFTPCommands);
  // A file past the per-file bound fails and is not kept, in both forms.
  const fs::path huge = server.Root() / "huge.bin";
  std::ofstream(huge).close();
  fs::resize_file(huge, FTPManager::kMaxFileBytes + 1);
  fs::create_directories(local_ / "huge");
  EXPECT_EQ(ftp.DownloadWildcard((local_ / "huge").string(), "huge*"),
            ErrorType::FTPManagerErrorPerformingFTPCommands);
  EXPECT_FALSE(fs::exists(local_ / "huge" / "huge.bin"));
  EXPECT_EQ(ftp.DownloadFile((local_ / "huge.bin").string(), "huge.bin"),
            ErrorType::FTPManagerErrorPerformingFTPCommands);
  EXPECT_FALSE(fs::exists(local_ / "huge.bin"));
}

// A wildcard call has one deadline for all its transfers: a stalled one ends with it, well before
// the transfer's own time-out.
TEST_F(FTPManagerTest, AWildcardCallEndsByItsOwnDeadline) {
  FtpTestServer server(kPassword, json{{"stall", {"Tg2.prm"}}});
  ASSERT_TRUE(server.Ready());
  server.AddFile("Tg1.prm", "one");
  server.AddFile("Tg2.prm", "never sent");
  FTPManager ftp("root", kPassword, "127.0.0.1", nullptr);
  ftp.SetWildcardCallLimit(std::chrono::milliseconds(1500));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ftp.DownloadWildcard(Target().string(), "Tg*"),
            ErrorType::FTPManagerErrorPerformingFTPCommands);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(FTPManager::kTimeoutSeconds - 2));
  EXPECT_FALSE(fs::exists(Target() / "Tg2.prm"));
}

// A listed name longer than the local file system takes is skipped; the others are fetched.
TEST_F(FTPManagerTest, ANameTooLongForTheLocalFileSystemIsSkipped) {
  const std::string long_name = "Tg" + std::string(300, 'x') + ".prm";
  const json script = {{"extra", {{"/", json::array({{{"name", long_name}, {"size", 5}}})}}}};
  FtpTestServer server(kPassword, script);
  ASSERT_TRUE(server.Ready());
  server.AddFile("Tg1.prm", "one");
  server.AddFile("Tg9.prm", "nine");
  FTPManager ftp("root", kPassword, "127.0.0.1", nullptr);
  EXPECT_EQ(ftp.DownloadWildcard(Target().string(), "Tg*.prm"),
            ErrorType::FTPManagerInvalidFileName);
  EXPECT_EQ(Read(Target() / "Tg1.prm"), "one");
  EXPECT_EQ(Read(Target() / "Tg9.prm"), "nine");
}

TEST_F(FTPManagerTest, AStalledTransferTimesOutAndLeavesNoFile) {
  FtpTestServer server(kPassword, json{{"stall", {"stall.prm"}}});
  ASSERT_TRUE(server.Ready());
  server.AddFile("stall.prm", "never sent");
  FTPManager ftp("root", kPassword, "127.0.0.1", nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ftp.DownloadFile((Target() / "stall.prm").string(), "stall.prm"),
            ErrorType::FTPManagerErrorPerformingFTPCommands);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(FTPManager::kTimeoutSeconds - 1));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_FALSE(fs::exists(Target() / "stall.prm"));
}

// A disk that fills up (the file size limit in a child) fails the transfer and removes the file
// being written; a completed one stays.
TEST_F(FTPManagerTest, AFullDiskFailsTheTransfer) {
  FtpTestServer server(kPassword);
  ASSERT_TRUE(server.Ready());
  server.AddFile("Tga.prm", "small");
  server.AddFile("Tgb.prm", std::string(200000, 'b'));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{65536, 65536};
    setrlimit(RLIMIT_FSIZE, &limit);
    FTPManager ftp("root", kPassword, "127.0.0.1", nullptr);
    int code = 0;
    if (ftp.DownloadFile((local_ / "b").string(), "Tgb.prm") !=
        ErrorType::FTPManagerErrorPerformingFTPCommands)
      code |= 1;
    if (ftp.DownloadWildcard(Target().string(), "Tg*.prm") !=
        ErrorType::FTPManagerErrorPerformingFTPCommands)
      code |= 2;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(local_ / "b"));
  EXPECT_EQ(Read(Target() / "Tga.prm"), "small");
  EXPECT_FALSE(fs::exists(Target() / "Tgb.prm"));
}

TEST_F(FTPManagerTest, TwoDownloadsOnTwoThreads) {
  FtpTestServer server(kPassword);
  ASSERT_TRUE(server.Ready());
  server.AddFile("one.bin", std::string(300000, '1'));
  server.AddFile("two.bin", std::string(300000, '2'));
  ErrorType first = ErrorType::InternalError, second = ErrorType::InternalError;
  std::thread a([&] {
    FTPManager ftp("root", kPassword, "127.0.0.1", nullptr);
    first = ftp.DownloadFile((Target() / "one.bin").string(), "one.bin");
  });
  std::thread b([&] {
    FTPManager ftp("veyra", kPassword, "127.0.0.1", nullptr);
    second = ftp.DownloadFile((Target() / "two.bin").string(), "two.bin");
  });
  a.join();
  b.join();
  EXPECT_EQ(first, ErrorType::Success);
  EXPECT_EQ(second, ErrorType::Success);
  EXPECT_EQ(Read(Target() / "one.bin"), std::string(300000, '1'));
  EXPECT_EQ(Read(Target() / "two.bin"), std::string(300000, '2'));
}

// The tracker's two parameter files, fetched as "root" the way the legacy connection does, and
// read: the text form into a store, the surface into its grid.
TEST_F(FTPManagerTest, ATrackersTwoParameterFilesFetchedAndRead) {
  FtpTestServer server(kPassword);
  ASSERT_TRUE(server.Ready());
  const auto text = tovik::fixtures::MakeTextPrm(tovik::fixtures::MakePrmValues(3, 50));
  server.AddFile("10234.prm", text.Text());
  server.AddFile("10234_2.prm", tovik::fixtures::MakeSurfacePrm(4, 3, 9));
  FTPManager ftp("root", kPassword, "127.0.0.1", nullptr);
  const std::vector<std::string> local = {(Target() / "10234.prm").string(),
                                          (Target() / "10234_2.prm").string()};
  ASSERT_EQ(ftp.DownloadFiles(local, {"10234.prm", "10234_2.prm"}), ErrorType::Success);
  tovik::lt::PRMManager store(nullptr);
  ASSERT_EQ(store.LoadPRMFile(local[0].c_str(), 60, false), ErrorType::Success);
  EXPECT_EQ(tovik::fixtures::FirstDifference(store.CopyValues(), text.expected), "");
  tovik::common::SplineSurface surface;
  EXPECT_TRUE(surface.LoadFromFile(local[1].c_str()));
  EXPECT_EQ(surface.Nu(), 4);
  EXPECT_NE(server.CommandLog().find("USER root"), std::string::npos);
}

// Each file of a session is fetched on a control connection of its own (a reused one now and then
// stalled a second before the next file's data connection), still in passive mode.
TEST_F(FTPManagerTest, EachFileOfASessionLogsInAfreshInPassiveMode) {
  FtpTestServer server(kPassword);
  ASSERT_TRUE(server.Ready());
  server.AddFile("1.prm", "one\n");
  server.AddFile("1_2.prm", "two\n");
  FTPManager ftp("root", kPassword, "127.0.0.1", nullptr);
  ASSERT_EQ(ftp.DownloadFiles({(Target() / "1.prm").string(), (Target() / "1_2.prm").string()},
                              {"1.prm", "1_2.prm"}),
            ErrorType::Success);
  EXPECT_EQ(Read(Target() / "1_2.prm"), "two\n");
  const std::string log = server.CommandLog();
  auto count = [&](const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = log.find(word); at != std::string::npos; at = log.find(word, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("USER root"), 2u) << log;
  EXPECT_EQ(count("PORT") + count("EPRT"), 0u) << log;
  EXPECT_EQ(count("PASV") + count("EPSV"), 2u) << log;
}

}  // namespace
