// Tests of the JSON PRM file: generated documents read back, each key removed or mistyped, bad
// sizes, and the write-back (round trip, unknown keys kept, atomic replacement, a full disk).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PrmFixtures.h"
#include "params/PRMManager.h"
#include "support/ScratchDirectory.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tovik::fixtures::FirstDifference;
using tovik::fixtures::JsonCarried;
using tovik::fixtures::MakeJsonPrm;
using tovik::fixtures::MakePrmValues;
using tovik::fixtures::MakeTextPrm;
using tovik::lt::DrelParameters;
using tovik::lt::ErrorType;
using tovik::lt::PrmFileForm;
using tovik::lt::PRMManager;
using tovik::lt::PrmValues;

namespace {

// Each test works in a fresh folder of its own, which is also the current directory (the text
// store writes its JSON form there); removed at the end.
class PRMManagerJsonTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (folder_ / name).string();
    tovik::fixtures::WriteFile(path, content);
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
      names.push_back(entry.path().filename().string());
    return names;
  }
  tovik::testing::ScratchDirectory scratch_{"PRMManagerJsonTest"};
  const fs::path folder_ = scratch_.Path();
  tovik::testing::CurrentDirectory current_{folder_};
};

PrmValues Truth(std::size_t rows = 4) {
  PrmValues v = MakePrmValues(11, rows);
  v.level_x.has_t_lev = true;
  v.level_x.t_lev = 0.125f;
  v.level_x.has_z_lev = true;
  v.level_x.z_lev = -0.25f;
  return v;
}

// The written file holds the original's text byte for byte before `begin` and from `end` on (the
// Drel member between them is written anew).
void ExpectKeptAround(const std::string& written, const std::string& original, std::size_t begin,
                      std::size_t end) {
  EXPECT_EQ(written.substr(0, begin), original.substr(0, begin));
  const std::size_t tail = original.size() - end;
  ASSERT_GT(written.size(), tail);
  EXPECT_EQ(written.substr(written.size() - tail), original.substr(end));
}

ErrorType ParseDoc(const json& doc, PrmValues* out = nullptr) {
  PrmValues values;
  const ErrorType result = PRMManager::ParsePrmJson(doc.dump(), values);
  if (out != nullptr) *out = values;
  return result;
}

TEST_F(PRMManagerJsonTest, ReadsEveryCarriedValueAndNothingElse) {
  for (bool level_y : {true, false}) {
    const PrmValues truth = Truth();
    const std::string path = Write("123.json", MakeJsonPrm(truth, level_y).dump(2));
    PRMManager store(nullptr);
    ASSERT_EQ(store.LoadPRMFile(path.c_str(), 60, true), ErrorType::Success);
    EXPECT_EQ(store.GetLoadedForm(), PrmFileForm::Json);
    EXPECT_EQ(FirstDifference(store.CopyValues(), JsonCarried(truth, level_y)), "");
    // What the JSON form does not carry answers its initial value.
    float photo[4] = {};
    ASSERT_EQ(store.GetPhotoFactors(photo), ErrorType::Success);
    EXPECT_EQ(photo[0], 0.0f);
    EXPECT_EQ(photo[2], truth.psd_scale_x);
    EXPECT_FALSE(store.HasThermalSection());
    bool present = true;
    float c = 0, d = 0;
    ASSERT_EQ(store.GetDRELCompSlopeValues(&present, &c, &d), ErrorType::Success);
    EXPECT_FALSE(present);
    EXPECT_EQ(c, truth.slope_c);
  }
}

TEST_F(PRMManagerJsonTest, TailsFixUpsAndHomeOffsetsAsTheFormSays) {
  PrmValues truth = Truth(3);
  truth.level_x.raw = {10, 20, 30};
  truth.level_x.tail = {0.5f, 0, 0};
  truth.home_az_offset = 1.0f;
  truth.home_el_offset = 2.0f;
  truth.thermal_rate_break_point = 0.0f;
  truth.adm_max_wait_time = -1.0f;
  const std::string path = Write("1.json", MakeJsonPrm(truth).dump());
  PRMManager store(nullptr);
  ASSERT_EQ(store.ReadPRMJson(path.c_str()), ErrorType::Success);
  EXPECT_EQ(store.GetLevelXTableTail(), 30.0f);
  EXPECT_EQ(store.CopyValues().level_x.tail, (std::array<float, 3>{0.5f, 10.0f, 30.0f}));
  float offsets[2] = {};
  ASSERT_EQ(store.GetHomeAngleOffset(offsets), ErrorType::Success);
  EXPECT_EQ(offsets[0], 2.0f);  // as written, no sign change
  EXPECT_EQ(offsets[1], 1.0f);
  EXPECT_EQ(store.GetThermalRateBreakPoint(), 0.03f);
  EXPECT_EQ(store.GetADMMaxWaitTime(), 1.0f);
}

// Every required key, removed in turn, refuses the file; the optional ones do not.
TEST_F(PRMManagerJsonTest, EachKeyRemovedInTurn) {
  const json whole = MakeJsonPrm(Truth());
  std::vector<std::string> pointers;
  for (const auto& [key, value] : whole.items()) {
    pointers.push_back("/" + key);
    if (value.is_object()) {
      for (const auto& [inner, unused] : value.items()) {
        (void)unused;
        std::string escaped = inner;  // JSON pointer escapes '/' as "~1"
        for (std::size_t at = escaped.find('/'); at != std::string::npos;
             at = escaped.find('/', at + 2))
          escaped.replace(at, 1, "~1");
        pointers.push_back("/" + key + "/" + escaped);
      }
    }
  }
  ASSERT_GT(pointers.size(), 50u);
  for (const auto& pointer : pointers) {
    json doc = whole;
    const json::json_pointer where(pointer);
    doc[where.parent_pointer()].erase(where.back());
    const bool optional = pointer == "/LevelYCalibration" || pointer == "/LevelXCalibration/TLev" ||
                          pointer == "/LevelXCalibration/ZLev" ||
                          pointer.rfind("/LevelYCalibration/TLev", 0) == 0 ||
                          pointer.rfind("/LevelYCalibration/ZLev", 0) == 0;
    EXPECT_EQ(ParseDoc(doc), optional ? ErrorType::Success : ErrorType::PRMFileIncorrectFormat)
        << pointer;
  }
}

TEST_F(PRMManagerJsonTest, WrongTypesShortListsAndBadSizes) {
  struct Case {
    const char* pointer;
    json value;
  };
  const Case cases[] = {
      {"/LicenseOwner", 5},
      {"/HomeAngleOffset/Az", "1"},
      {"/HomeAngleOffset/El", true},
      {"/BirdbathPosition/0.5inchSMR", json::array({1, 2, 3})},
      {"/DRELParameters/Slope-C", nullptr},
      {"/LinearCoefficients", json::array({1.0})},
      {"/OpticalReferenceParameters", json::array({1, 2, 3, 4, 5, 6, 7})},
      {"/BBCalibrationTemp", json::array({1, "2", 3})},
      {"/AzEncoderCalibration/Size", -1},
      {"/AzEncoderCalibration/Size", 2.0},
      {"/AzEncoderCalibration/Size", 5},  // above its arrays
      {"/ElEncoderCalibration/Size", 32001},
      // A huge size is refused before anything is allocated for it.
      {"/ElEncoderCalibration/Size", 4000000000000ULL},
      {"/LevelXCalibration/Size", 0},
      {"/LevelXCalibration/RawBits", json::array({1.0})},
      {"/LevelYCalibration/Size", 9},
      {"/LevelYCalibration", json::array()},
      {"/ResetDistance", 1e39},  // outside the float range
      {"/PSDScale/x", -3.5e38},
      {"/AzEncoderCalibration/Error/1", 1e300},
      // The birdbath positions are kept in double precision but served as float.
      {"/BirdbathPosition/1.5inchSMR/Distance", 1e308},
      {"/BirdbathPosition/0.5inchSMR/Az", -3.5e38},
      {"/BirdbathPosition/7~18inchSMR/El", 1e39},
  };
  for (const auto& c : cases) {
    json doc = MakeJsonPrm(Truth());
    doc[json::json_pointer(c.pointer)] = c.value;
    EXPECT_EQ(ParseDoc(doc), ErrorType::PRMFileIncorrectFormat) << c.pointer << " " << c.value;
  }
  // A level Y table of size 0 is no table and no error.
  json doc = MakeJsonPrm(Truth());
  doc["LevelYCalibration"]["Size"] = 0;
  PrmValues values;
  EXPECT_EQ(ParseDoc(doc, &values), ErrorType::Success);
  EXPECT_EQ(values.level_y.Size(), 0u);
}

TEST_F(PRMManagerJsonTest, NotJsonAndUnopenableFiles) {
  PRMManager store(nullptr);
  EXPECT_EQ(store.LoadPRMFile("/nonexistent/1.json", 60, true), ErrorType::InvalidInputParameter);
  EXPECT_EQ(store.LoadPRMFile("", 60, true), ErrorType::InvalidInputParameter);
  for (const char* text : {"", "{", "[1, 2]", "{\"a\": 1} x", "nul", "\"text\""}) {
    const std::string path = Write("bad.json", text);
    EXPECT_EQ(store.LoadPRMFile(path.c_str(), 60, true), ErrorType::PRMFileIncorrectFormat) << text;
  }
  EXPECT_FALSE(store.IsFileRead());
  // Text after a complete document is not read.
  const std::string path = Write("trailing.json", MakeJsonPrm(Truth()).dump() + " trailing");
  EXPECT_EQ(store.LoadPRMFile(path.c_str(), 60, true), ErrorType::Success);
  // A deeply nested document is no PRM file.
  std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(ParseDoc(json::parse(MakeJsonPrm(Truth()).dump())), ErrorType::Success);
  PrmValues values;
  EXPECT_EQ(PRMManager::ParsePrmJson(deep, values), ErrorType::PRMFileIncorrectFormat);
}

// Nesting is bound while the text is parsed: a key nested on the bound is read past, one level
// more refuses the file, and so does a file of many MB of brackets (under the size cap).
TEST_F(PRMManagerJsonTest, NestingPastTheDepthBoundIsRefused) {
  const std::size_t bound = PRMManager::kMaxJsonDepth;
  json doc = MakeJsonPrm(Truth());
  for (const std::size_t depth : {bound, bound + 1}) {
    // The innermost array lies at `depth` below the root object.
    doc["VendorNote"] = json::parse(std::string(depth, '[') + std::string(depth, ']'));
    PrmValues values;
    EXPECT_EQ(PRMManager::ParsePrmJson(doc.dump(), values),
              depth <= bound ? ErrorType::Success : ErrorType::PRMFileIncorrectFormat)
        << depth;
  }
  const std::string many_mb = "{\"x\": " + std::string(4u << 20, '[');
  ASSERT_LT(many_mb.size(), PRMManager::kMaxJsonFileSize);
  PrmValues values;
  EXPECT_EQ(PRMManager::ParsePrmJson(many_mb, values), ErrorType::PRMFileIncorrectFormat);
}

// Hostile shapes of a wide file, each a key the store does not know in an otherwise sound file:
// each passes one width bound and is refused (38) with the store left unread; a file one byte over
// the size bound is refused before it is read (its text after the document would not be read).
struct WideFileCase {
  const char* name;
  std::string (*value)();  // the unknown key's value
  std::size_t size = 0;    // the file's size when above its text's (padded with zero bytes)
};
void PrintTo(const WideFileCase& c, std::ostream* os) { *os << c.name; }

std::string Repeated(const std::string& item, std::size_t count) {
  std::string text = "[";
  text.reserve(count * (item.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += item;
  }
  return text + "]";
}

const WideFileCase kWideFiles[] = {
    {"WideArray", [] { return Repeated("0", PRMManager::kMaxJsonValues); }},
    {"WideObject",
     [] {
       std::string text = "{";
       for (std::size_t i = 0; i < PRMManager::kMaxJsonNodes; ++i) {
         text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
       }
       return text + "}";
     }},
    // No array is wide, but together they hold too many values.
    {"WideAcrossNestedArrays",
     [] {
       const std::size_t arrays = 64;
       return Repeated(Repeated("0", PRMManager::kMaxJsonValues / arrays), arrays);
     }},
    {"ManySmallArrays", [] { return Repeated("[0]", PRMManager::kMaxJsonNodes); }},
    {"ManyStrings", [] { return Repeated("\"\"", PRMManager::kMaxJsonNodes); }},
    {"LongString",
     [] { return "\"" + std::string(PRMManager::kMaxJsonStringLength + 1, 'a') + "\""; }},
    {"LongKey",
     [] { return "{\"" + std::string(PRMManager::kMaxJsonStringLength + 1, 'a') + "\": 0}"; }},
    {"OverSizeFile", [] { return std::string("0"); }, PRMManager::kMaxJsonFileSize + 1},
    // An integer past the bound is past a double's range as well, which the store refuses too;
    // the bound refuses it before it is converted.
    {"LongInteger", [] { return std::string(PRMManager::kMaxJsonNumberLength + 1, '7'); }},
    {"LongFloat", [] { return "-0." + std::string(PRMManager::kMaxJsonNumberLength - 2, '3'); }},
    {"LongExponent", [] { return "1e" + std::string(PRMManager::kMaxJsonNumberLength - 1, '0'); }},
    // Far past it: a number of 15 MB digits, under the size cap.
    {"IntegerOfManyMB", [] { return std::string(15u << 20, '9'); }},
};

class PRMManagerJsonWideFileTest : public PRMManagerJsonTest,
                                   public ::testing::WithParamInterface<WideFileCase> {};

TEST_P(PRMManagerJsonWideFileTest, IsRefused) {
  std::string text = MakeJsonPrm(Truth()).dump();
  ASSERT_EQ(text.back(), '}');
  text.pop_back();
  text += ",\"VendorNote\":" + GetParam().value() + "}";
  const std::string path = Write("1.json", text);
  if (GetParam().size > 0) {
    ASSERT_GT(GetParam().size, text.size());
    fs::resize_file(path, GetParam().size);
  }
  PRMManager store(nullptr);
  EXPECT_EQ(store.LoadPRMFile(path.c_str(), 60, true), ErrorType::PRMFileIncorrectFormat);
  EXPECT_FALSE(store.IsFileRead());
}

INSTANTIATE_TEST_SUITE_P(Shapes, PRMManagerJsonWideFileTest, ::testing::ValuesIn(kWideFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// The largest file the form allows reads: four tables of the most rows, every number of the
// longest text a float widened to double gives, indented by four, with keys the store does not
// know; and so does the file its write-back makes of it.
TEST_F(PRMManagerJsonTest, LargestFileTheFormAllowsReads) {
  const std::size_t rows = PRMManager::kMaxTableSize;
  json doc = MakeJsonPrm(Truth(rows));
  std::size_t numbers = 0;
  for (const auto& [table, arrays] :
       {std::pair<const char*, std::pair<const char*, const char*>>{"AzEncoderCalibration",
                                                                     {"Index", "Error"}},
        {"ElEncoderCalibration", {"Index", "Error"}},
        {"LevelXCalibration", {"RawBits", "Angles"}},
        {"LevelYCalibration", {"RawBits", "Angles"}}}) {
    for (const char* name : {arrays.first, arrays.second}) {
      json& array = doc[table][name];
      ASSERT_EQ(array.size(), rows) << table << " " << name;
      for (std::size_t i = 0; i < rows; ++i) {
        // -1.0000001e-05f widened prints as 23 characters.
        array[i] = static_cast<double>(-(1.0f + static_cast<float>(i) * 1e-7f) * 1e-5f);
      }
      numbers += rows;
    }
  }
  doc["VendorNote"] = {{"written by", "calibration bench"}, {"checks", json::array({1, 2, 3})}};
  const std::string text = doc.dump(4);
  EXPECT_EQ(numbers, 8 * rows);
  EXPECT_GT(text.size(), 9'000'000u);
  const std::string path = Write("1.json", text);
  PRMManager store(nullptr);
  ASSERT_EQ(store.LoadPRMFile(path.c_str(), 60, true), ErrorType::Success);
  EXPECT_EQ(store.CopyValues().level_y.Size(), rows);
  ASSERT_EQ(store.WritePRMJson(), ErrorType::Success);
  PRMManager again(nullptr);
  EXPECT_EQ(again.LoadPRMFile(path.c_str(), 60, true), ErrorType::Success);
  EXPECT_EQ(FirstDifference(again.CopyValues(), store.CopyValues()), "");
}

// Tables of 3000 rows make a file of several write chunks.
TEST_F(PRMManagerJsonTest, ReadSetDrelWriteReadGivesTheSameParameters) {
  json doc = MakeJsonPrm(Truth(3000));
  doc["VendorNote"] = {{"kept", true}};  // a key the store does not know
  doc["LevelXCalibration"]["Extra"] = 3;
  const std::string path = Write("4711.json", doc.dump(4));
  PRMManager store(nullptr);
  ASSERT_EQ(store.LoadPRMFile(path.c_str(), 60, true), ErrorType::Success);
  DrelParameters drel;
  drel.tv_distance = 101.5f;
  drel.squareness = 0.0012f;  // rad
  drel.t_offset = 0.02f;
  drel.z_offset = -0.03f;
  drel.t_deviation = 0.0004f;
  drel.z_deviation = -0.0005f;
  drel.slope_c = 0.25f;
  drel.slope_d = -0.75f;
  ASSERT_EQ(store.SetDrelParameters(drel), ErrorType::Success);
  const PrmValues expected = store.CopyValues();
  ASSERT_EQ(store.WritePRMJson(), ErrorType::Success);
  const std::string first = Read(path);  // back into the file it was read from
  const json written = json::parse(first);
  EXPECT_EQ(written["VendorNote"]["kept"], true);
  EXPECT_EQ(written["LevelXCalibration"]["Extra"], 3);
  EXPECT_EQ(written["DRELParameters"]["Slope-C"], 0.25);
  // The file's own text is kept byte for byte around the Drel values, which are written anew.
  const std::string original = doc.dump(4);
  const std::size_t drel_at = original.find("\"DRELParameters\"");
  const std::size_t drel_end = original.find("\n    }", drel_at) + 6;
  ASSERT_NO_FATAL_FAILURE(ExpectKeptAround(first, original, drel_at, drel_end));

  PRMManager again(nullptr);
  ASSERT_EQ(again.LoadPRMFile(path.c_str(), 60, true), ErrorType::Success);
  EXPECT_EQ(FirstDifference(again.CopyValues(), expected), "");
  ASSERT_EQ(again.WritePRMJson(), ErrorType::Success);
  EXPECT_EQ(Read(path), first);
  ASSERT_EQ(store.WritePRMJson(), ErrorType::Success);
  EXPECT_EQ(Read(path), first);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(Names(), std::vector<std::string>{"4711.json"});
}

// The values a whole-document write-back of `store` would give when read back.
PrmValues FullRewriteValues(const PRMManager& store, const json& kept) {
  json full;
  PrmValues values;
  EXPECT_EQ(PRMManager::BuildPrmJson(store.CopyValues(), &kept, full), ErrorType::Success);
  EXPECT_EQ(PRMManager::ParsePrmJsonDocument(full, values), ErrorType::Success);
  return values;
}

DrelParameters SomeDrel() {
  DrelParameters drel;
  drel.tv_distance = 99.25f;
  drel.squareness = -0.0007f;
  drel.slope_c = 1.5f;
  drel.slope_d = -2.5f;
  return drel;
}

// Only the Drel values' text is written anew, found by a real scan: strings holding braces,
// quotes and the member's name, a nested member of that name and compact text do not mislead it.
// Read back, the file gives what a whole-document write-back gives.
TEST_F(PRMManagerJsonTest, WriteBackReplacesOnlyTheDrelTextAndReadsAsAFullRewrite) {
  json doc = MakeJsonPrm(Truth(40));
  doc["A-Note"] = "\"DRELParameters\":{\"Checked\" { [";  // scanned before the real member
  doc["LicenseOwner"] = "ACME {\"DRELParameters\": {}} } [";
  doc["Vendor"] = {{"DRELParameters", {{"Slope-C", 7}}}, {"Note", "}\\\"{"}};
  doc["DRELParameters"]["Checked"] = "by \"QA\" {ok}";  // a member the store does not know
  const std::string original = doc.dump();  // compact: one line
  const std::string path = Write("31.json", original);
  PRMManager store(nullptr);
  ASSERT_EQ(store.LoadPRMFile(path.c_str(), 60, true), ErrorType::Success);
  ASSERT_EQ(store.SetDrelParameters(SomeDrel()), ErrorType::Success);
  ASSERT_EQ(store.WritePRMJson(), ErrorType::Success);
  const std::string written = Read(path);

  const std::string key = "\"DRELParameters\":{\"Checked\"";
  const std::size_t at = original.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = original.find('}', original.find("Z-Offset", at)) + 1;
  ASSERT_NO_FATAL_FAILURE(ExpectKeptAround(written, original, at, end));
  const json back = json::parse(written);
  EXPECT_EQ(back["DRELParameters"]["Checked"], "by \"QA\" {ok}");
  EXPECT_EQ(back["Vendor"], doc["Vendor"]);
  EXPECT_EQ(back["LicenseOwner"], doc["LicenseOwner"]);
  PrmValues values;
  ASSERT_EQ(PRMManager::ParsePrmJson(written, values), ErrorType::Success);
  EXPECT_EQ(values.slope_c, 1.5f);
  EXPECT_EQ(FirstDifference(values, FullRewriteValues(store, doc)), "");
}

// Where the scan cannot find the member exactly once (here its name written with an escape, which
// the reader takes as the same name), the whole document is written, as before; a document without
// the member gets it.
TEST_F(PRMManagerJsonTest, WriteBackWithoutAPlainDrelMemberWritesTheWholeDocument) {
  json doc = MakeJsonPrm(Truth(40));
  std::string text = doc.dump(4);
  const std::size_t name = text.find("\"DRELParameters\"");
  text.replace(name, 16, "\"DREL\\u0050arameters\"");
  const std::string path = Write("32.json", text);
  PRMManager store(nullptr);
  ASSERT_EQ(store.LoadPRMFile(path.c_str(), 60, true), ErrorType::Success);
  ASSERT_EQ(store.SetDrelParameters(SomeDrel()), ErrorType::Success);
  ASSERT_EQ(store.WritePRMJson(), ErrorType::Success);
  const std::string written = Read(path);
  EXPECT_EQ(written, json::parse(written).dump(2));
  PrmValues values;
  ASSERT_EQ(PRMManager::ParsePrmJson(written, values), ErrorType::Success);
  EXPECT_EQ(FirstDifference(values, FullRewriteValues(store, doc)), "");

  json without = doc;
  without.erase("DRELParameters");
  const std::string bare = Write("33.json", without.dump());
  PRMManager installed(nullptr);
  installed.InstallValues(store.CopyValues(), bare, PrmFileForm::Json,
                          std::make_shared<const json>(without),
                          std::make_shared<const std::string>(without.dump()));
  ASSERT_EQ(installed.WritePRMJson(), ErrorType::Success);
  const std::string whole = Read(bare);
  EXPECT_EQ(whole, json::parse(whole).dump(2));
  EXPECT_EQ(json::parse(whole)["DRELParameters"]["Slope-D"], -2.5);
}

// The writer starts from the kept document without copying its tables first: the tables'
// members it does not know survive, its arrays replace the file's, a table that is not an object
// is rebuilt, and a level Y table the store holds no rows for keeps the file's arrays.
TEST_F(PRMManagerJsonTest, WriterKeepsUnknownTableMembersAndReplacesTheArrays) {
  const char* const kTables[4] = {"AzEncoderCalibration", "ElEncoderCalibration",
                                  "LevelXCalibration", "LevelYCalibration"};
  const auto arrays = [](const json& table) {
    json a = json::object();
    for (const char* key : {"Size", "Index", "Error", "RawBits", "Angles"}) {
      if (table.contains(key)) a[key] = table[key];
    }
    return a;
  };
  PrmValues values = Truth();
  json kept = MakeJsonPrm(MakePrmValues(99, 6));  // other tables than the store's
  for (const char* table : kTables) kept[table]["Note"] = table;
  json fresh;
  ASSERT_EQ(PRMManager::BuildPrmJson(values, nullptr, fresh), ErrorType::Success);
  json built;
  ASSERT_EQ(PRMManager::BuildPrmJson(values, &kept, built), ErrorType::Success);
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(built[table]["Note"], table);
    EXPECT_EQ(arrays(built[table]), arrays(fresh[table]));
  }

  kept["ElEncoderCalibration"] = json::array({1, 2});
  values.level_y = {};
  ASSERT_EQ(PRMManager::BuildPrmJson(values, &kept, built), ErrorType::Success);
  EXPECT_EQ(built["ElEncoderCalibration"], fresh["ElEncoderCalibration"]);
  EXPECT_EQ(built["LevelYCalibration"]["Size"], 0);
  EXPECT_EQ(built["LevelYCalibration"]["RawBits"], kept["LevelYCalibration"]["RawBits"]);
  EXPECT_EQ(built["LevelYCalibration"]["Note"], "LevelYCalibration");
}

TEST_F(PRMManagerJsonTest, TextStoreIsWrittenAsJsonBesideTheProcessWithAnglesInRad) {
  const auto text = MakeTextPrm(MakePrmValues(5, 3));
  fs::create_directories(folder_ / "work");
  const std::string path = Write("work/555.prm", text.Text());
  PRMManager store(nullptr);
  ASSERT_EQ(store.LoadPRMFile(path.c_str(), 60, false), ErrorType::Success);
  ASSERT_EQ(store.WritePRMJson(), ErrorType::Success);
  // The stem with ".json", in the current directory, not beside the text file.
  ASSERT_TRUE(fs::exists(folder_ / "555.json"));
  const json written = json::parse(Read((folder_ / "555.json").string()));
  EXPECT_FLOAT_EQ(written["DRELParameters"]["Squareness"].get<float>(),
                  text.expected.calibration_factors[3]);
  EXPECT_FLOAT_EQ(written["DRELParameters"]["T-Deviation"].get<float>(),
                  text.expected.calibration_factors[6]);
  EXPECT_LT(std::fabs(written["DRELParameters"]["T-Deviation"].get<double>()), 0.02);
  // The level Y table goes along.
  EXPECT_EQ(written["LevelYCalibration"]["Size"], 3);
  PRMManager back(nullptr);
  ASSERT_EQ(back.LoadPRMFile("555.json", 60, true), ErrorType::Success);
  EXPECT_EQ(back.CopyValues().calibration_factors[23], text.expected.calibration_factors[23]);
}

// Header texts of a text file are bytes as they stand; those that are not UTF-8 are written
// replaced, not refused.
TEST_F(PRMManagerJsonTest, HeaderBytesThatAreNotUtf8AreWrittenReplaced) {
  PRMManager store(nullptr);
  PrmValues v = Truth();
  v.licence_owner = "Caf\xE9 M\xFCller";
  store.InstallValues(v, (folder_ / "12.prm").string(), PrmFileForm::Text);
  ASSERT_EQ(store.WritePRMJson(), ErrorType::Success);
  EXPECT_EQ(json::parse(Read((folder_ / "12.json").string()))["LicenseOwner"],
            "Caf\uFFFD M\uFFFDller");
}

TEST_F(PRMManagerJsonTest, WriterWithoutLevelTableWritesNothing) {
  PRMManager store(nullptr);
  PrmValues v = Truth();
  v.level_x = {};
  store.InstallValues(v, (folder_ / "9.prm").string(), PrmFileForm::Text);
  EXPECT_EQ(store.WritePRMJson(), ErrorType::PRMFileIncorrectFormat);
  EXPECT_TRUE(Names().empty());
}

// A write that fails (here: the file size limit, as on a full disk) keeps the old file, removes
// the temporary one and answers 35. Run in a child, whose size limit does not touch the test.
TEST_F(PRMManagerJsonTest, AFailedWriteKeepsTheOldFile) {
  const std::string path = Write("77.json", MakeJsonPrm(Truth(2000)).dump());
  const std::string before = Read(path);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    PRMManager store(nullptr);
    if (store.LoadPRMFile(path.c_str(), 60, true) != ErrorType::Success) _exit(2);
    DrelParameters drel;
    drel.slope_c = 1.0f;
    store.SetDrelParameters(drel);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(store.WritePRMJson() == ErrorType::FTPManagerCouldNotOpenFileForWriting ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(path), before);
  EXPECT_EQ(Names(), std::vector<std::string>{"77.json"});
}

TEST_F(PRMManagerJsonTest, AnUnwritableFolderAnswers35) {
  PRMManager store(nullptr);
  store.InstallValues(Truth(), "/nonexistent-folder/5.json", PrmFileForm::Json);
  EXPECT_EQ(store.WritePRMJson(), ErrorType::FTPManagerCouldNotOpenFileForWriting);
}

// Write-backs from several threads while the Drel values change: each file is one whole write
// (run under the thread sanitizer to see the locks at work).
TEST_F(PRMManagerJsonTest, ConcurrentWriteBacksLeaveOneWholeFile) {
  const std::string path = Write("88.json", MakeJsonPrm(Truth(50)).dump());
  PRMManager store(nullptr);
  ASSERT_EQ(store.LoadPRMFile(path.c_str(), 60, true), ErrorType::Success);
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&store, w] {
      for (int i = 0; i < 10; ++i) {
        DrelParameters drel;
        drel.slope_c = static_cast<float>(w * 100 + i);
        drel.slope_d = -drel.slope_c;
        store.SetDrelParameters(drel);
        EXPECT_EQ(store.WritePRMJson(), ErrorType::Success);
      }
    });
  }
  for (auto& t : writers) t.join();
  PrmValues values;
  ASSERT_EQ(PRMManager::ParsePrmJson(Read(path), values), ErrorType::Success);
  EXPECT_EQ(values.slope_c, -values.slope_d);
  EXPECT_EQ(Names(), std::vector<std::string>{"88.json"});
}

}  // namespace
