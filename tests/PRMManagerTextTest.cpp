// Tests of the text PRM file: generated files read back whole, every fault refused with the store
// left unread, the messages, counts and clamps on their bounds, model 40 against the others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "PrmFixtures.h"
#include "compensation/AngleCorrectionModel.h"
#include "params/PRMManager.h"

using tovik::fixtures::FirstDifference;
using tovik::fixtures::MakePrmValues;
using tovik::fixtures::MakeTextPrm;
using tovik::fixtures::TextPrm;
using tovik::fixtures::TextPrmOptions;
using tovik::lt::ErrorType;
using tovik::lt::PrmFileForm;
using tovik::lt::PRMManager;
using tovik::lt::PrmValues;

namespace {

// TempFile writes the text to a file named after the process id and a per-process counter, so
// files in one run never share a path, and removes the file on destruction.
class TempFile {
 public:
  explicit TempFile(const std::string& content)
      : path_(::testing::TempDir() + "PRMManagerTextTest_" + std::to_string(getpid()) + "_" +
              std::to_string(counter_++) + ".prm") {
    tovik::fixtures::WriteFile(path_, content);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const char* Path() const { return path_.c_str(); }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

struct Parsed {
  ErrorType result;
  PrmValues values;
  std::string message;
};

// Parse goes straight to the static text parser, with no file access, and returns its result,
// values and message together; the model defaults to 60.
Parsed Parse(const std::string& text, std::uint16_t model = 60) {
  Parsed p;
  p.result = PRMManager::ParsePrmText(text, model, p.values, &p.message);
  return p;
}

// Sample builds the fixture's text file from generated values with the given number of table rows,
// together with the values a read must give.
TextPrm Sample(std::uint16_t model = 60, std::size_t rows = 4) {
  TextPrmOptions options;
  options.model = model;
  return MakeTextPrm(MakePrmValues(7, rows), options);
}

struct RoundTripCase {
  std::uint16_t model;
  bool crlf;
  std::size_t rows;
};

// Gives names such as Model60_CRLF_5Rows, which both the test names and the printed parameters
// use.
std::string RoundTripName(const RoundTripCase& c) {
  return "Model" + std::to_string(c.model) + (c.crlf ? "_CRLF_" : "_LF_") +
         std::to_string(c.rows) + "Rows";
}
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << RoundTripName(c); }

class TextRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The generated text goes through a real file and LoadPRMFile, so the path, the form and every
// stored value are checked; an empty FirstDifference means no field differs.
TEST_P(TextRoundTrip, ReadsEveryValueTheFileHolds) {
  const auto& c = GetParam();
  TextPrmOptions options;
  options.model = c.model;
  options.crlf = c.crlf;
  const TextPrm file = MakeTextPrm(MakePrmValues(c.rows, c.rows), options);
  TempFile temp(file.Text());
  PRMManager store(nullptr);
  ASSERT_EQ(store.LoadPRMFile(temp.Path(), c.model, false), ErrorType::Success);
  EXPECT_TRUE(store.IsFileRead());
  EXPECT_EQ(store.GetLoadedForm(), PrmFileForm::Text);
  EXPECT_EQ(store.GetLoadedPath(), temp.Path());
  EXPECT_EQ(FirstDifference(store.CopyValues(), file.expected), "");
}

// The cases cover LF and CRLF line ends, models 40, 60 and 70, and tables from 1 to 200 rows.
INSTANTIATE_TEST_SUITE_P(Forms, TextRoundTrip,
                         ::testing::Values(RoundTripCase{60, false, 1}, RoundTripCase{60, true, 5},
                                           RoundTripCase{40, false, 3}, RoundTripCase{40, true, 2},
                                           RoundTripCase{70, false, 200}),
                         [](const auto& info) { return RoundTripName(info.param); });

TEST(PRMManagerTextTest, TruncationAnywhereBeforeTheLastRequiredLineIsRefused) {
  for (std::uint16_t model : {40, 60}) {
    const TextPrm whole = Sample(model, 3);
    // LineOf maps a step number to its line index in the generated file; step 66 is the first
    // section line, so every line before it is required.
    const int sections = whole.LineOf(66);
    ASSERT_GT(sections, 0);
    // Cutting the file at any required line, including cut 0, which leaves no lines, must be
    // refused as a format error.
    for (int cut = 0; cut < sections; ++cut) {
      TextPrm file = whole;
      file.TruncateAt(static_cast<std::size_t>(cut));
      const Parsed p = Parse(file.Text(), model);
      EXPECT_EQ(p.result, ErrorType::PRMFileIncorrectFormat) << "model " << model << " cut " << cut;
    }
    // Without its sections the file is complete.
    TextPrm file = whole;
    file.TruncateAt(static_cast<std::size_t>(sections));
    EXPECT_EQ(Parse(file.Text(), model).result, ErrorType::Success);
  }
}

TEST(PRMManagerTextTest, AFailedReadLeavesTheStoreUnread) {
  TextPrm file = Sample();
  // A failure partway through must leave the store unread with every value at its default, not
  // half filled.
  file.TruncateAt(static_cast<std::size_t>(file.LineOf(49)) + 1);  // inside the elevation table
  TempFile temp(file.Text());
  PRMManager store(nullptr);
  EXPECT_EQ(store.LoadPRMFile(temp.Path(), 60, false), ErrorType::PRMFileIncorrectFormat);
  EXPECT_FALSE(store.IsFileRead());
  EXPECT_EQ(FirstDifference(store.CopyValues(), PrmValues{}), "");
  float out[24];
  int count = 0;
  EXPECT_EQ(store.GetCalibrationFactors(out, &count), ErrorType::PRMFileNotRead);
}

// A path that cannot be opened gives PRMFileNotRead, while an empty or null path is refused as an
// invalid argument before any open is tried.
TEST(PRMManagerTextTest, UnopenableFileAndEmptyPath) {
  PRMManager store(nullptr);
  EXPECT_EQ(store.LoadPRMFile("/nonexistent/dir/1.prm", 60, false), ErrorType::PRMFileNotRead);
  EXPECT_EQ(store.LoadPRMFile("", 60, false), ErrorType::InvalidInputParameter);
  EXPECT_EQ(store.LoadPRMFile(nullptr, 60, false), ErrorType::InvalidInputParameter);
  EXPECT_FALSE(store.IsFileRead());
}

// A wrong number of values on each counted line and table line: 38 and the line's message.
struct CountCase {
  int step;
  bool add;  // one value more, else one less
  // The message is matched exactly, including the missing space before "elements" in the
  // numbered-line messages.
  const char* message;
};

std::string CountName(const CountCase& c) {
  return "Line" + std::to_string(c.step) + (c.add ? "_OneMore" : "_OneLess");
}
void PrintTo(const CountCase& c, std::ostream* os) { *os << CountName(c); }

class TextCountFault : public ::testing::TestWithParam<CountCase> {};

TEST_P(TextCountFault, IsRefusedWithItsMessage) {
  const auto& c = GetParam();
  TextPrm file = Sample();
  // The step's line gets one value more or one less, and every other line stays valid, so the
  // reported line is the first fault.
  const int line = file.LineOf(c.step);
  ASSERT_GE(line, 0);
  if (c.add) {
    file.AddValue(static_cast<std::size_t>(line));
  } else {
    file.RemoveValue(static_cast<std::size_t>(line));
  }
  const Parsed p = Parse(file.Text());
  EXPECT_EQ(p.result, ErrorType::PRMFileIncorrectFormat);
  EXPECT_EQ(p.message, c.message);
}

// Numbered lines report their line number; table rows, the Drel line and the later lines report by
// name instead.
INSTANTIATE_TEST_SUITE_P(
    Lines, TextCountFault,
    ::testing::Values(
        CountCase{7, false,
                  "Incorrect File Format. Line 7 should have 6 elements. It contains 5elements."},
        CountCase{17, true,
                  "Incorrect File Format. Line 17 should have 4 elements. It contains 5elements."},
        CountCase{31, false,
                  "Incorrect File Format. Line 31 should have 11 elements. It contains "
                  "10elements."},
        CountCase{45, true,
                  "Incorrect File Format. Line 45 should have 6 elements. It contains 7elements."},
        CountCase{47, true, "AZ Table should have 2 elements. It has 3 elements."},
        CountCase{49, false, "EL Table should have 2 elements. It has 1 elements."},
        CountCase{51, true, "Level Table should have 2 elements. It has 3 elements."},
        CountCase{54, false, "Level Beam Table should have 2 elements. It has 1 elements."},
        CountCase{56, true, "DREL Line should have 6 elements. It has 7 elements."},
        CountCase{57, false, "ADM Intensity Line should have 2 elements. It has 1 elements."},
        CountCase{58, true,
                  "Intensity Compensation Table should have 4 elements. It has 5 elements."},
        CountCase{59, true,
                  "Distance Compensation Line should have 4 elements. It has 5 elements."},
        CountCase{60, false, "ADM Angle Offset Line should have 2 elements. It has 1 elements."},
        CountCase{62, false, "User Calibration Coeff should have 4 elements. It has 3 elements."},
        CountCase{63, true, "ADM Parameter Line should have 4 elements. It has 5 elements."},
        CountCase{64, false, "BB Calibration Line should have 6 elements. It has 5 elements."},
        CountCase{65, true,
                  "Optical Reference Parameter Line should have 8 elements. It has 9 "
                  "elements."}),
    [](const auto& info) { return CountName(info.param); });

TEST(PRMManagerTextTest, FinalLevelLinesAndSectionsCheckTheirCounts) {
  struct Case {
    std::string (*edit)(TextPrm&);
    const char* message;
  };
  // The last row of each level table needs three values where the other rows need two; the
  // sections are appended after step 65 and report their counts by name.
  const Case cases[] = {
      {[](TextPrm& f) {
         // The final line of the level X table is the line before step 52.
         f.AddValue(static_cast<std::size_t>(f.LineOf(52) - 1));
         return f.Text();
       },
       "Final line of Level Table should have 3 elements. It has 4 elements."},
      {[](TextPrm& f) {
         f.RemoveValue(static_cast<std::size_t>(f.LineOf(55) - 1));
         return f.Text();
       },
       "Final line of Level Beam Table should have 3 elements. It has 2 elements."},
      {[](TextPrm& f) { return f.Text() + "[drelslope] 1 2 3\n"; },
       "DREL Slope Line should have 2 elements. It has 3 elements."},
      {[](TextPrm& f) { return f.Text() + "[thermal] 1 2 3\n"; },
       "Thermal Line should have 6 elements. It has 3 elements."},
      {[](TextPrm& f) { return f.Text() + "[bodytbb] 1 2 3 4 5 6 7\n"; },
       "BodyTBB Line should have 6 elements. It has 7 elements."},
  };
  for (const auto& c : cases) {
    TextPrm file = Sample();
    const Parsed p = Parse(c.edit(file));
    EXPECT_EQ(p.result, ErrorType::PRMFileIncorrectFormat) << c.message;
    EXPECT_EQ(p.message, c.message);
  }
}

TEST(PRMManagerTextTest, AValueThatDoesNotConvertIsRefused) {
  // One value broken on lines of each kind: a counted line, a whole-line value, a table row, a
  // count, the last required line and a section.
  for (int step : {5, 20, 25, 31, 47, 51, 54, 58, 61, 64, 65}) {
    TextPrm file = Sample();
    file.BreakValue(static_cast<std::size_t>(file.LineOf(step)), 0);
    const Parsed p = Parse(file.Text());
    EXPECT_EQ(p.result, ErrorType::PRMFileIncorrectFormat) << step;
    EXPECT_EQ(p.message, "Read File crashed at case" + std::to_string(step) +
                             ". Likely an stof error when reading in a line.");
  }
  // Values out of float range, infinities, NaN, doubled signs and a lone dot must all be refused
  // on step 16's line.
  for (const char* bad : {"1e50", "inf", "nan", "--1", "+-1", "."}) {
    TextPrm file = Sample();
    file.lines[static_cast<std::size_t>(file.LineOf(16))] = std::string("1 ") + bad;
    EXPECT_EQ(Parse(file.Text()).result, ErrorType::PRMFileIncorrectFormat) << bad;
  }
  TextPrm file = Sample();
  // Step 46 holds the AZ table's row count, so a count that is not a number gives the same
  // conversion message as a value.
  file.lines[static_cast<std::size_t>(file.LineOf(46))] = "abc";
  EXPECT_EQ(Parse(file.Text()).message,
            "Read File crashed at case46. Likely an stof error when reading in a line.");
  // A section without values.
  EXPECT_EQ(Parse(Sample().Text() + "[thermal]\n").result, ErrorType::PRMFileIncorrectFormat);
}

// Values are read as the C library's string-to-float reads them, hexadecimal ones included; a
// "0x" that is not followed by a hexadecimal number is refused rather than read as its 0.
TEST(PRMManagerTextTest, HexadecimalValues) {
  struct Case {
    const char* text;
    float value;  // NaN: refused
  };
  // A NaN in the value field marks a case that must be refused.
  const float refused = std::numeric_limits<float>::quiet_NaN();
  // "0x10z" is read as 16, so trailing characters after a hexadecimal number are accepted, while
  // "0x" with no hexadecimal digits after it is refused.
  const Case cases[] = {
      {"0x1p3", 8.0f}, {"0X10", 16.0f},  {"-0x1.8p1", -3.0f}, {"+0xAp-1", 5.0f},  {"0x10z", 16.0f},
      {"0x", refused}, {"0xg", refused}, {"0x-1", refused},   {"0xinf", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A value of a counted line (the home offsets, taken negated) and a whole-line value.
    TextPrm file = Sample();
    // Step 17's first value becomes home_az_offset negated, and step 36's whole-line value becomes
    // calibration factor 22.
    file.lines[static_cast<std::size_t>(file.LineOf(17))] = std::string(c.text) + " 0 0 0";
    file.lines[static_cast<std::size_t>(file.LineOf(36))] = c.text;
    const Parsed p = Parse(file.Text());
    if (std::isnan(c.value)) {
      EXPECT_EQ(p.result, ErrorType::PRMFileIncorrectFormat);
      // Step 17 is edited first and comes first in the file, so a refusal always names case 17.
      EXPECT_EQ(p.message,
                "Read File crashed at case17. Likely an stof error when reading in a line.");
      continue;
    }
    ASSERT_EQ(p.result, ErrorType::Success) << p.message;
    EXPECT_EQ(p.values.home_az_offset, -c.value);
    EXPECT_EQ(p.values.calibration_factors[22], c.value);
  }
}

TEST(PRMManagerTextTest, TableCountsOnTheirBounds) {
  struct Case {
    int step;
    const char* count;
    ErrorType result;
    const char* message;
  };
  // Counts of 0, negatives and 32001 are refused; the AZ, EL and Level tables answer
  // PRMFileNotRead, the Level Beam table PRMFileIncorrectFormat, and the AZ message says "bound"
  // where the others say "bounds".
  const Case cases[] = {
      {46, "0", ErrorType::PRMFileNotRead, "AZ Table out of bound"},
      {46, "-3", ErrorType::PRMFileNotRead, "AZ Table out of bound"},
      {46, "32001", ErrorType::PRMFileNotRead, "AZ Table out of bound"},
      {48, "0", ErrorType::PRMFileNotRead, "EL Table out of bounds"},
      {50, "32001", ErrorType::PRMFileNotRead, "Level Table out of bounds"},
      {53, "0", ErrorType::PRMFileIncorrectFormat, "Level Beam Table out of bounds"},
      // Beyond the integer range: as far out of bounds as any count too large or negative.
      {46, "99999999999999999999", ErrorType::PRMFileNotRead, "AZ Table out of bound"},
      {48, "-99999999999999999999", ErrorType::PRMFileNotRead, "EL Table out of bounds"},
      {50, "99999999999999999999", ErrorType::PRMFileNotRead, "Level Table out of bounds"},
      {53, "99999999999999999999", ErrorType::PRMFileIncorrectFormat,
       "Level Beam Table out of bounds"},
  };
  for (const auto& c : cases) {
    TextPrm file = Sample();
    file.lines[static_cast<std::size_t>(file.LineOf(c.step))] = c.count;
    const Parsed p = Parse(file.Text());
    EXPECT_EQ(p.result, c.result) << c.step << " " << c.count;
    EXPECT_EQ(p.message, c.message);
  }
  // 32000 rows are the most a table may hold.
  const TextPrm full = MakeTextPrm(MakePrmValues(1, 32000));
  const Parsed p = Parse(full.Text());
  ASSERT_EQ(p.result, ErrorType::Success) << p.message;
  EXPECT_EQ(p.values.az_encoder.size(), 32000u);
  EXPECT_EQ(FirstDifference(p.values, full.expected), "");
}

TEST(PRMManagerTextTest, ClampsAndReplacementsOnTheirBounds) {
  TextPrm file = Sample();
  // Step 64 carries three temperatures and then three compensations.
  file.lines[static_cast<std::size_t>(file.LineOf(64))] = "-25 20 100 0.02 0.021 0";
  std::string text = file.Text();
  text += "[drelslope] 100001 -5\n";
  text += "[BodyTBB] -30 25 90 0.01 -0.1 0.03\n";
  const Parsed p = Parse(text);
  ASSERT_EQ(p.result, ErrorType::Success) << p.message;
  // Temperatures are clamped into -20 to 80, so -25 and 100 become -20 and 80, while compensations
  // past a bound are replaced by 0 rather than clamped: 0.02 stays and 0.021 becomes 0.
  EXPECT_EQ(p.values.bb_calibration_temp, (std::array<float, 3>{-20, 20, 80}));
  EXPECT_EQ(p.values.bb_calibration_thermal_comp, (std::array<float, 3>{0.02f, 0, 0}));
  // A DREL slope c of 100001 is replaced by 0, while -5 for d is kept, and the section sets the
  // slope flag.
  EXPECT_EQ(p.values.slope_c, 0.0f);
  EXPECT_EQ(p.values.slope_d, -5.0f);
  EXPECT_TRUE(p.values.drel_slope_present);
  // The BodyTBB section, given here in mixed case, follows the same rules: -30 and 90 become -20
  // and 80, and -0.1 and 0.03 become 0.
  EXPECT_EQ(p.values.body_temperatures, (std::array<float, 3>{-20, 25, 80}));
  EXPECT_EQ(p.values.body_coefficients, (std::array<float, 3>{0.01f, 0, 0}));

  // Fix-ups of break point and wait time; the reset distance from line 31.
  TextPrm zero = Sample();
  // Step 63 holds a zero break point and a negative wait time, which the parser replaces with 0.03
  // and 1.0.
  zero.lines[static_cast<std::size_t>(zero.LineOf(63))] = "0 -1 0 0";
  const Parsed fixed = Parse(zero.Text());
  ASSERT_EQ(fixed.result, ErrorType::Success);
  EXPECT_EQ(fixed.values.thermal_rate_break_point, 0.03f);
  EXPECT_EQ(fixed.values.adm_max_wait_time, 1.0f);
  EXPECT_EQ(fixed.values.reset_distance, -fixed.values.calibration_factors[14]);
}

TEST(PRMManagerTextTest, HomeOffsetsAndBirdbathDistancesFollowTheirLines) {
  TextPrm file = Sample();
  // Both home offsets are read negated, and the getter answers elevation first, so "1 2" gives -2
  // and -1.
  file.lines[static_cast<std::size_t>(file.LineOf(17))] = "1 2 3 4";
  file.lines[static_cast<std::size_t>(file.LineOf(32))] = "90 1500";
  file.lines[static_cast<std::size_t>(file.LineOf(42))] = "0 0 0 0 10 20";
  TempFile temp(file.Text());
  PRMManager store(nullptr);
  ASSERT_EQ(store.LoadPRMFile(temp.Path(), 60, false), ErrorType::Success);
  float offsets[2] = {};
  ASSERT_EQ(store.GetHomeAngleOffset(offsets), ErrorType::Success);
  EXPECT_EQ(offsets[0], -2.0f);
  EXPECT_EQ(offsets[1], -1.0f);
  // The expected distances 1490 and 1480 are 1500 from step 32 less the 10 and 20 at the end of
  // step 42.
  EXPECT_EQ(store.GetBirdbathPosition(1).distance, 1490.0f);
  EXPECT_EQ(store.GetBirdbathPosition(2).distance, 1480.0f);
}

TEST(PRMManagerTextTest, ModelFortyHasNoOpticalLine) {
  // Model 40 reads a file without line 65.
  const TextPrm forty = Sample(40);
  // Model 40's file stops at step 64 and then goes on to its sections.
  EXPECT_EQ(Parse(forty.Text(), 40).result, ErrorType::Success);
  // A file with line 65 read as model 40: line 65 is the first section line, an unknown name,
  // so the sections end there.
  const TextPrm sixty = Sample(60);
  const Parsed as_forty = Parse(sixty.Text(), 40);
  ASSERT_EQ(as_forty.result, ErrorType::Success);
  // For model 40 no thermal section is read and all optical values stay zero.
  EXPECT_FALSE(as_forty.values.thermal_section);
  EXPECT_EQ(as_forty.values.optical_reference, (std::array<float, 8>{}));
  // Model 60 without sections but with line 65 ends right after it.
  TextPrm bare = Sample(60);
  bare.TruncateAt(static_cast<std::size_t>(bare.LineOf(66)));
  EXPECT_EQ(Parse(bare.Text(), 60).result, ErrorType::Success);
}

// Trackers of the other models may come without line 65 too: the file goes from line 64 straight
// to its sections, which are read as from a file with the line; the optical values stay zero.
class TextWithoutOpticalLine : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(TextWithoutOpticalLine, ReadsTheSameSections) {
  const TextPrm with = Sample(GetParam());
  ASSERT_GE(with.LineOf(66), 0);
  // Lines and steps are erased together so that LineOf still finds every remaining step.
  TextPrm without = with;
  const auto optical = static_cast<std::ptrdiff_t>(without.LineOf(65));
  ASSERT_GE(optical, 0);
  without.lines.erase(without.lines.begin() + optical);
  without.steps.erase(without.steps.begin() + optical);

  const Parsed full = Parse(with.Text(), GetParam());
  ASSERT_EQ(full.result, ErrorType::Success) << full.message;
  const Parsed p = Parse(without.Text(), GetParam());
  ASSERT_EQ(p.result, ErrorType::Success) << p.message;
  // The read still succeeds, but its message mentions the missing optical reference.
  EXPECT_NE(p.message.find("optical reference"), std::string::npos) << p.message;
  PrmValues expected = full.values;
  expected.optical_reference = {};
  EXPECT_EQ(FirstDifference(p.values, expected), "");
  EXPECT_TRUE(p.values.thermal_section);
  EXPECT_TRUE(p.values.drel_slope_present);

  // A file that stops after line 64 still ends early, and a bad line 65 is still refused.
  TextPrm bare = without;
  bare.TruncateAt(static_cast<std::size_t>(optical));
  EXPECT_EQ(Parse(bare.Text(), GetParam()).result, ErrorType::PRMFileIncorrectFormat);
  TextPrm short_line = with;
  short_line.RemoveValue(static_cast<std::size_t>(optical));
  EXPECT_EQ(Parse(short_line.Text(), GetParam()).result, ErrorType::PRMFileIncorrectFormat);
}

INSTANTIATE_TEST_SUITE_P(Models, TextWithoutOpticalLine, ::testing::Values(60, 80, 100),
                         [](const ::testing::TestParamInfo<std::uint16_t>& info) {
                           return "Model" + std::to_string(info.param);
                         });

TEST(PRMManagerTextTest, BlanksAndLineEndsThatAreTolerated) {
  TextPrm file = Sample();
  // Trailing blanks and tabs, runs of blanks between values, blank lines at the end and a missing
  // final line feed must all read as the unedited file does.
  file.lines[static_cast<std::size_t>(file.LineOf(20))] += " \t ";
  file.lines[static_cast<std::size_t>(file.LineOf(21))] = "  1  2\t\t3 4";
  std::string text = file.Text() + "\n\n  \n";
  const Parsed p = Parse(text);
  ASSERT_EQ(p.result, ErrorType::Success) << p.message;
  EXPECT_EQ(FirstDifference(p.values, file.expected), "");
  // No line feed after the last line.
  text = file.Text();
  text.pop_back();
  EXPECT_EQ(Parse(text).result, ErrorType::Success);
}

TEST(PRMManagerTextTest, UnknownSectionEndsTheSections) {
  TextPrmOptions options;
  options.thermal = false;
  const TextPrm file = MakeTextPrm(MakePrmValues(3, 2), options);
  // Reading of sections stops at the unknown name, so the thermal section after it is never read.
  const std::string text = file.Text() + "[unknown] 1 2\n[thermal] 1 2 3 4 5 6\n";
  const Parsed p = Parse(text);
  ASSERT_EQ(p.result, ErrorType::Success);
  EXPECT_FALSE(p.values.thermal_section);
}

TEST(PRMManagerTextTest, OverlongLineIsRefused) {
  TextPrm file = Sample();
  // Step 13's line is taken with any text, so only its length matters: one character past
  // kMaxLineLength is refused and exactly kMaxLineLength is accepted.
  file.lines[static_cast<std::size_t>(file.LineOf(13))] =
      std::string(PRMManager::kMaxLineLength + 1, 'a');
  const Parsed p = Parse(file.Text());
  EXPECT_EQ(p.result, ErrorType::PRMFileIncorrectFormat);
  file.lines[static_cast<std::size_t>(file.LineOf(13))] =
      std::string(PRMManager::kMaxLineLength, 'a');
  EXPECT_EQ(Parse(file.Text()).result, ErrorType::Success);
}

}  // namespace

// The text form holds T deviation, Z deviation and squareness in degrees, with the tracker's
// signs; the store keeps rad. A host's record sent through the Drel pair must give the very values
// the file's degrees give, so both correct a measurement alike: the same deviations, and the
// squareness of the opposite sign (the record takes it with the sign of the two-face error).
TEST(PRMManagerTextTest, DrelDegreesMatchTheDrelPair) {
  for (const char* degrees : {"0.01", "-0.0375", "1.234567", "0"}) {
    SCOPED_TRACE(degrees);
    TextPrm file = Sample();
    const auto squareness_line = static_cast<std::size_t>(file.LineOf(25));
    file.lines[squareness_line] = degrees;
    // Line 31 carries T deviation and Z deviation as its values 7 and 9.
    const auto line = static_cast<std::size_t>(file.LineOf(31));
    // The degrees go into both deviation slots, and the other values of the line stay valid.
    file.lines[line] = std::string("1 2 3 4 5 6 7 ") + degrees + " 8 " + degrees + " 9";
    const Parsed p = Parse(file.Text());
    ASSERT_EQ(p.result, ErrorType::Success) << p.message;
    tovik::lt::DrelParameters host;
    // The host record carries the deviations in degrees as the file does, with the squareness
    // negated; DrelParametersToModel turns it into what the store keeps.
    host.t_deviation = host.z_deviation = std::stof(degrees);
    host.squareness = -std::stof(degrees);
    const tovik::lt::DrelParameters model = tovik::lt::DrelParametersToModel(host);
    // Exact float equality is needed: factors 3, 6 and 23 are the slots SetDrelParameters writes
    // for squareness, T deviation and Z deviation, so either route must leave the same numbers.
    EXPECT_EQ(p.values.calibration_factors[3], model.squareness);
    EXPECT_EQ(p.values.calibration_factors[6], model.t_deviation);
    EXPECT_EQ(p.values.calibration_factors[23], model.z_deviation);
  }
}
