// Tests of the configuration file rules and the string accessors of the process-wide handler.
#include "core/ConfigurationHandler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "support/ScratchDirectory.h"

namespace {

using tovik::common::ConfigurationHandler;
using tovik::common::ConfigurationParameter;
namespace fs = std::filesystem;

// This is the only parameter these tests read or write.
constexpr ConfigurationParameter kProtocol = ConfigurationParameter::CommunicationProtocol;

// A scratch directory per test, removed at the end; the handler's protocol is put back as the
// test found it, so the later cases of the program run as one process start from it too.
class ConfigurationHandlerTest : public ::testing::Test {
 protected:
  // The protocol in force is saved here and restored in TearDown, because the handler is one
  // instance per process and a change would otherwise carry into the next case.
  void SetUp() override {
    scratch_ = std::make_unique<tovik::testing::ScratchDirectory>("beamhost-config");
    directory_ = scratch_->Path();
    path_ = (directory_ / "LaserTrackerConfiguration.cfg").string();
    protocol_ = ConfigurationHandler::GetInstance().GetStringParameter(kProtocol);
  }
  void TearDown() override {
    ConfigurationHandler::GetInstance().SetStringParameter(kProtocol, protocol_);
    scratch_.reset();
  }
  // Binary mode with truncation writes the text byte for byte, so "\r\n" reaches the parser
  // unchanged and an empty string gives an empty file.
  void WriteFile(const std::string& content) {
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    file << content;
  }

  std::unique_ptr<tovik::testing::ScratchDirectory> scratch_;
  fs::path directory_;
  std::string path_;
  std::string protocol_;
};

// ctest runs every case in a process of its own, so this is the handler's first use.
TEST_F(ConfigurationHandlerTest, DefaultIsAutoAndMissingFileChangesNothing) {
  auto& handler = ConfigurationHandler::GetInstance();
  EXPECT_EQ(handler.GetStringParameter(kProtocol), "Auto");
  // A missing path and a path naming a directory both return false and leave the default in place.
  EXPECT_FALSE(handler.ReadConfiguration(path_));
  EXPECT_FALSE(handler.ReadConfiguration(directory_.string()));
  EXPECT_EQ(handler.GetStringParameter(kProtocol), "Auto");
  EXPECT_EQ(&handler, &ConfigurationHandler::GetInstance());
}

// One row of the read table: the value set beforehand, the file text if there is any, the expected
// return of ReadConfiguration and the value expected afterwards.
struct ReadCase {
  const char* name;
  const char* before;               // value in force when the file is read
  std::optional<std::string> file;  // none: no file at all
  bool result;
  const char* after;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ConfigurationReadTest : public ConfigurationHandlerTest,
                              public ::testing::WithParamInterface<ReadCase> {};

// The file is written only when the row has text, so the NoFile row reads a path that does not
// exist.
TEST_P(ConfigurationReadTest, ReadRules) {
  const ReadCase& c = GetParam();
  auto& handler = ConfigurationHandler::GetInstance();
  handler.SetStringParameter(kProtocol, c.before);
  if (c.file) WriteFile(*c.file);
  EXPECT_EQ(handler.ReadConfiguration(path_), c.result);
  EXPECT_EQ(handler.GetStringParameter(kProtocol), c.after);
}

// The rows show these rules: a string member is stored verbatim under an exact, case-sensitive
// key, and other members are ignored; a wrong-typed member, text or a second value after the JSON,
// comments, an empty or truncated file, and a top-level string, number or non-empty array all
// return false and keep the value; a top-level null or empty array returns true and keeps it. The
// last lambda names each case by its name field, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigurationReadTest,
    ::testing::Values(
        ReadCase{"NoFile", "Protobuf", std::nullopt, false, "Protobuf"},
        ReadCase{"Legacy", "Auto", R"({"CommunicationProtocol": "Legacy"})", true, "Legacy"},
        ReadCase{"AnyTextIsStored", "Auto", R"({"CommunicationProtocol": "Carrier pigeon"})", true,
                 "Carrier pigeon"},
        ReadCase{"NameIsCaseSensitive", "Auto", R"({"communicationprotocol": "Legacy"})", true,
                 "Auto"},
        ReadCase{"EmptyObjectKeepsValue", "Legacy", "{}", true, "Legacy"},
        ReadCase{"UnrelatedMemberIgnored", "Auto",
                 R"({"Zeta": 1, "CommunicationProtocol": "Protobuf", "Alpha": [1, 2]})", true,
                 "Protobuf"},
        ReadCase{"NumberDoesNotFit", "Legacy", R"({"CommunicationProtocol": 5})", false, "Legacy"},
        ReadCase{"BooleanDoesNotFit", "Legacy", R"({"CommunicationProtocol": true})", false,
                 "Legacy"},
        ReadCase{"NullMemberDoesNotFit", "Legacy", R"({"CommunicationProtocol": null})", false,
                 "Legacy"},
        ReadCase{"TextAfterValue", "Auto", R"({"CommunicationProtocol": "Legacy"} x)", false,
                 "Auto"},
        ReadCase{"SecondValueAfterValue", "Auto", R"({"CommunicationProtocol": "Legacy"} {})",
                 false, "Auto"},
        ReadCase{"WhiteSpaceAfterValue", "Auto", "{\"CommunicationProtocol\": \"Legacy\"}\r\n\t ",
                 true, "Legacy"},
        ReadCase{"CommentsNotAllowed", "Auto", "// link\n{\"CommunicationProtocol\": \"Legacy\"}",
                 false, "Auto"},
        ReadCase{"EmptyFile", "Protobuf", "", false, "Protobuf"},
        ReadCase{"Truncated", "Protobuf", R"({"CommunicationProtocol": "Leg)", false, "Protobuf"},
        ReadCase{"TopLevelNull", "Protobuf", "null", true, "Protobuf"},
        ReadCase{"TopLevelEmptyArray", "Protobuf", "[]", true, "Protobuf"},
        ReadCase{"TopLevelArray", "Protobuf", R"([{"CommunicationProtocol": "Legacy"}])", false,
                 "Protobuf"},
        ReadCase{"TopLevelString", "Protobuf", R"("Legacy")", false, "Protobuf"},
        ReadCase{"TopLevelNumber", "Protobuf", "4", false, "Protobuf"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// A value set after a read survives a later file that lacks the key, so a read changes only the
// members it finds.
TEST_F(ConfigurationHandlerTest, StoredValueOutlivesLaterReads) {
  auto& handler = ConfigurationHandler::GetInstance();
  WriteFile(R"({"CommunicationProtocol": "Protobuf"})");
  ASSERT_TRUE(handler.ReadConfiguration(path_));
  handler.SetStringParameter(kProtocol, "Legacy");  // as Connect with a device model does
  WriteFile(R"({"SomethingElse": "x"})");           // another device's file without the key
  EXPECT_TRUE(handler.ReadConfiguration(path_));
  EXPECT_EQ(handler.GetStringParameter(kProtocol), "Legacy");
  // Setting a value writes nothing to the file.
  std::ifstream file(path_);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, R"({"SomethingElse": "x"})");
}

TEST_F(ConfigurationHandlerTest, UnknownParameterIsRefusedWithoutBeingAdded) {
  auto& handler = ConfigurationHandler::GetInstance();
  // 77 is outside the parameters the handler knows.
  const auto unknown = static_cast<ConfigurationParameter>(77);
  // A debug build stops on the assertion; a release build must neither crash nor add the key.
  EXPECT_DEBUG_DEATH(handler.SetStringParameter(unknown, "x"), "ParameterTypename::String");
  EXPECT_DEBUG_DEATH(
      {
        const std::string value = handler.GetStringParameter(unknown);
        EXPECT_TRUE(value.empty());
      },
      "ParameterTypename::String");
  // Neither call disturbed the known parameter, which still holds its default.
  EXPECT_EQ(handler.GetStringParameter(kProtocol), "Auto");
}

TEST_F(ConfigurationHandlerTest, ConcurrentReadsAndWritesAreSerialised) {
  auto& handler = ConfigurationHandler::GetInstance();
  WriteFile(R"({"CommunicationProtocol": "Legacy"})");
  // The reader keeps loading Legacy from the file while the writer sets Protobuf and the main
  // thread reads; any value other than those two or the default, such as a torn string, fails.
  // ReadConfiguration's result is ignored because only the stored value is checked.
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) handler.ReadConfiguration(path_);
  });
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) handler.SetStringParameter(kProtocol, "Protobuf");
  });
  for (int i = 0; i < 200; ++i) {
    const std::string value = handler.GetStringParameter(kProtocol);
    ASSERT_TRUE(value == "Auto" || value == "Legacy" || value == "Protobuf") << value;
  }
  reader.join();
  writer.join();
}

}  // namespace
