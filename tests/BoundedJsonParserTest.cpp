// Tests of the depth-bounded JSON parsing of the parameter files: documents on and past the bound,
// the text it still refuses or takes, and a document far past the bound that is refused after its
// first levels without the rest being read.
#include "params/BoundedJsonParser.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <ostream>
#include <string>

using nlohmann::json;
using tovik::lt::BoundedJsonParser;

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

TEST(BoundedJsonParserTest, TextAfterTheFirstValueIsNotRead) {
  json out;
  ASSERT_TRUE(BoundedJsonParser::Parse(std::string_view("{\"a\": 1} trailing ]]]"), kBound, out));
  EXPECT_EQ(out, json({{"a", 1}}));
}

// Characters of a document that is nothing but opening brackets, made up as they are read, with
// the furthest position any copy reached.
class OpeningBrackets {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  OpeningBrackets(std::size_t position, std::size_t* furthest)
      : position_(position), furthest_(furthest) {}
  char operator*() const {
    if (position_ + 1 > *furthest_) *furthest_ = position_ + 1;
    return '[';
  }
  OpeningBrackets& operator++() {
    ++position_;
    return *this;
  }
  OpeningBrackets operator++(int) {
    OpeningBrackets before = *this;
    ++position_;
    return before;
  }
  bool operator==(const OpeningBrackets& other) const { return position_ == other.position_; }
  bool operator!=(const OpeningBrackets& other) const { return position_ != other.position_; }

 private:
  std::size_t position_;
  std::size_t* furthest_;
};

// A document of a MB nested past the bound is refused where its first container past the
// bound opens: nothing after it is read, so nothing of the rest is built.
TEST(BoundedJsonParserTest, DeepDocumentIsRefusedAtItsFirstLevelPastTheBound) {
  constexpr std::size_t kLength = 1u << 20;
  std::size_t furthest = 0;
  json out;
  EXPECT_FALSE(BoundedJsonParser::Parse(OpeningBrackets(0, &furthest),
                                        OpeningBrackets(kLength, &furthest), kBound, out));
  EXPECT_GT(furthest, kBound);
  EXPECT_LE(furthest, kBound + 2);
}

}  // namespace
