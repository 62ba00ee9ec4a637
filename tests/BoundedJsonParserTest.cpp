// Tests of the bounded JSON parsing of the parameter files: documents on and past the depth bound
// and the width bounds, the text it still refuses or takes, and documents far past a bound that
// are refused where they pass it, without the rest being read.
#include "params/BoundedJsonParser.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <ostream>
#include <string>

using nlohmann::json;
using tovik::lt::BoundedJsonParser;
using tovik::lt::JsonBounds;

namespace {

constexpr std::size_t kBound = 4;

std::string Nested(std::size_t depth, char open, char close) {
  // `depth` containers inside the root: the innermost lies at that depth.
  std::string inner = open == '[' ? "1" : "";
  for (std::size_t i = 0; i <= depth; ++i) {
    inner = open == '[' ? "[" + inner + "]" : "{\"k\":" + (inner.empty() ? "1" : inner) + "}";
  }
  return inner;
}

struct ParseCase {
  const char* name;
  std::string text;
  bool accepted;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class BoundedJsonParserCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(BoundedJsonParserCases, AcceptsOrRefuses) {
  json out;
  EXPECT_EQ(BoundedJsonParser::Parse(GetParam().text, kBound, out), GetParam().accepted)
      << GetParam().text;
  if (GetParam().accepted) {
    EXPECT_EQ(out, json::parse(GetParam().text, nullptr, true, false));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BoundedJsonParserCases,
    ::testing::Values(ParseCase{"ArraysOnTheBound", Nested(kBound, '[', ']'), true},
                      ParseCase{"ArraysOnePast", Nested(kBound + 1, '[', ']'), false},
                      ParseCase{"ObjectsOnTheBound", Nested(kBound, '{', '}'), true},
                      ParseCase{"ObjectsOnePast", Nested(kBound + 1, '{', '}'), false},
                      ParseCase{"SiblingsOnTheBoundAgain",
                                "[" + Nested(kBound - 1, '[', ']') + "," +
                                    Nested(kBound - 1, '{', '}') + "]",
                                true},
                      ParseCase{"Scalar", "12.5", true}, ParseCase{"Empty", "", false},
                      ParseCase{"HalfAnObject", "{\"a\": [1, 2", false},
                      ParseCase{"Comment", "/* c */ {\"a\": 1}", false},
                      ParseCase{"BadLiteral", "nul", false}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The width bounds, small: eight values, four nodes (strings, arrays, objects, members), strings
// and keys of five bytes, numbers of five characters.
JsonBounds WidthBounds() {
  JsonBounds bounds;
  bounds.max_depth = kBound;
  bounds.max_values = 8;
  bounds.max_nodes = 4;
  bounds.max_string_length = 5;
  bounds.max_number_length = 5;
  return bounds;
}

class BoundedJsonParserWidthCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(BoundedJsonParserWidthCases, AcceptsOrRefuses) {
  json out;
  EXPECT_EQ(BoundedJsonParser::Parse(GetParam().text, WidthBounds(), out), GetParam().accepted)
      << GetParam().text;
  if (GetParam().accepted) {
    EXPECT_EQ(out, json::parse(GetParam().text, nullptr, true, false));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BoundedJsonParserWidthCases,
    ::testing::Values(ParseCase{"ValuesOnTheBound", "[1, 2, 3, 4, 5, 6, 7]", true},
                      ParseCase{"ValuesOnePast", "[1, 2, 3, 4, 5, 6, 7, 8]", false},
                      ParseCase{"ValuesOfNestedArraysOnePast", "[[1, 2, 3], [4, 5, 6]]", false},
                      ParseCase{"LiteralsCountAsValues", "[null, true, false, 1, 2, 3, 4, 5]",
                                false},
                      ParseCase{"NodesOnTheBound", "{\"a\": [], \"b\": 1}", true},
                      ParseCase{"NodesOnePast", "{\"a\": [], \"b\": \"\"}", false},
                      ParseCase{"MembersCountAsNodes", "{\"a\": 1, \"b\": 2, \"c\": 3, \"d\": 4}",
                                false},
                      ParseCase{"StringOnTheBound", "\"abcde\"", true},
                      ParseCase{"StringOnePast", "\"abcdef\"", false},
                      ParseCase{"KeyOnePast", "{\"abcdef\": 1}", false},
                      ParseCase{"NumberOnTheBound", "[12345, -1234, 1.234, 1e+10]", true},
                      ParseCase{"IntegerOnePast", "123456", false},
                      ParseCase{"NegativeOnePast", "[-12345]", false},
                      ParseCase{"FloatOnePast", "[1.2345]", false},
                      ParseCase{"ExponentOnePast", "{\"a\": 1e+100}", false},
                      ParseCase{"NumberAfterAnEscapedQuoteOnePast", "[\"\\\"\", 123456]",
                                false},
                      ParseCase{"DigitsInAStringAreNoNumber", "[\"12345\", 12345]", true}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(BoundedJsonParserTest, TextAfterTheFirstValueIsNotRead) {
  json out;
  ASSERT_TRUE(BoundedJsonParser::Parse(std::string_view("{\"a\": 1} trailing ]]]"), kBound, out));
  EXPECT_EQ(out, json({{"a", 1}}));
}

// Characters of a document made up as they are read (the character at each position from
// `at`), with the furthest position any copy reached.
class MadeUpText {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  MadeUpText(std::size_t position, std::size_t* furthest, char (*at)(std::size_t))
      : position_(position), furthest_(furthest), at_(at) {}
  char operator*() const {
    if (position_ + 1 > *furthest_) *furthest_ = position_ + 1;
    return at_(position_);
  }
  MadeUpText& operator++() {
    ++position_;
    return *this;
  }
  MadeUpText operator++(int) {
    MadeUpText before = *this;
    ++position_;
    return before;
  }
  bool operator==(const MadeUpText& other) const { return position_ == other.position_; }
  bool operator!=(const MadeUpText& other) const { return position_ != other.position_; }

 private:
  std::size_t position_;
  std::size_t* furthest_;
  char (*at_)(std::size_t);
};

// Nothing but opening brackets.
char OpeningBracket(std::size_t) { return '['; }
// One array of zeros: "[0,0,0,...".
char WideArray(std::size_t position) {
  if (position == 0) return '[';
  return position % 2 == 1 ? '0' : ',';
}

// An array holding one number of a MB of digits: "[7777...".
char LongNumber(std::size_t position) { return position == 0 ? '[' : '7'; }

// A document of a MB nested past the bound is refused where its first container past the
// bound opens: nothing after it is read, so nothing of the rest is built.
TEST(BoundedJsonParserTest, DeepDocumentIsRefusedAtItsFirstLevelPastTheBound) {
  constexpr std::size_t kLength = 1u << 20;
  std::size_t furthest = 0;
  json out;
  EXPECT_FALSE(BoundedJsonParser::Parse(MadeUpText(0, &furthest, OpeningBracket),
                                        MadeUpText(kLength, &furthest, OpeningBracket), kBound,
                                        out));
  EXPECT_GT(furthest, kBound);
  EXPECT_LE(furthest, kBound + 2);
}

// A MB wide array is refused at its first value past the bound on values: the ninth value (the
// eighth zero) ends the parse, and nothing after it is read or built.
TEST(BoundedJsonParserTest, WideDocumentIsRefusedAtItsFirstValuePastTheBound) {
  constexpr std::size_t kLength = 1u << 20;
  std::size_t furthest = 0;
  json out;
  EXPECT_FALSE(BoundedJsonParser::Parse(MadeUpText(0, &furthest, WideArray),
                                        MadeUpText(kLength, &furthest, WideArray), WidthBounds(),
                                        out));
  // "[" and eight "0," pairs, and the character the lexer looks at past the last number.
  EXPECT_LE(furthest, 1 + 2 * 8 + 1u);
  EXPECT_GE(furthest, 1 + 2 * 7 + 1u);
}

// A number of a MB of digits is refused at its character past the bound on its length: its text
// is neither read further nor converted.
TEST(BoundedJsonParserTest, LongNumberIsRefusedAtItsCharacterPastTheBound) {
  constexpr std::size_t kLength = 1u << 20;
  std::size_t furthest = 0;
  json out;
  EXPECT_FALSE(BoundedJsonParser::Parse(MadeUpText(0, &furthest, LongNumber),
                                        MadeUpText(kLength, &furthest, LongNumber), WidthBounds(),
                                        out));
  // "[" and six digits.
  EXPECT_EQ(furthest, 1 + WidthBounds().max_number_length + 1);
}

}  // namespace
