// Tests of finding a top-level member's value in a JSON text: strings, nesting, escapes, repeats.
#include "params/JsonMemberSpan.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using tovik::lt::FindTopLevelMember;
using tovik::lt::JsonMemberSpan;

struct SpanCase {
  const char* name;
  const char* text;
  const char* value;  // the value's text; nullptr: not found
};

// Lets gtest print a failing case by its name rather than as the struct's raw bytes.
void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

class TopLevelMember : public ::testing::TestWithParam<SpanCase> {};

TEST_P(TopLevelMember, IsFoundExactlyWhereItIs) {
  // The span holds offsets into this very string, so the test keeps its own copy to index with
  // substr.
  const std::string text = GetParam().text;
  JsonMemberSpan span;
  const bool found = FindTopLevelMember(text, "DRELParameters", span);
  if (GetParam().value == nullptr) {
    EXPECT_FALSE(found);
    return;
  }
  // ASSERT stops the test here, so the span is never read when nothing was found.
  ASSERT_TRUE(found);
  // 16 is the 14 letters of DRELParameters plus its two quotes, so span.name must point at the
  // opening quote.
  EXPECT_EQ(text.substr(span.name, 16), "\"DRELParameters\"");
  // value_end is one past the value's last character: in "plain" the name's quote is at 7 and the
  // value {"x":1} spans 24 to 31.
  EXPECT_EQ(text.substr(span.value_begin, span.value_end - span.value_begin), GetParam().value);
}

// Every nullptr row, including repeats, escaped names, trailing text, truncated input, a
// non-object root and empty text, must give no match at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, TopLevelMember,
    ::testing::Values(
        SpanCase{"plain", R"({"a":1,"DRELParameters":{"x":1},"b":2})", R"({"x":1})"},
        SpanCase{"spaced", "{\n  \"DRELParameters\" :\t{ \"x\": [ 1 ] }\n}\n", R"({ "x": [ 1 ] })"},
        SpanCase{"strings_with_braces_quotes_and_the_name",
                 R"({"s":"}\"{\\","t":"\"DRELParameters\":{","DRELParameters":[1,{"y":"]}"}],"u":"{"})",
                 R"([1,{"y":"]}"}])"},
        SpanCase{"scalar_value_at_the_end", R"({"b":"x","DRELParameters":-1.5e-3})", "-1.5e-3"},
        SpanCase{"nested_member_only", R"({"a":{"DRELParameters":{"x":1}}})", nullptr},
        SpanCase{"name_only_as_a_value", R"({"k":"DRELParameters"})", nullptr},
        SpanCase{"twice", R"({"DRELParameters":{},"DRELParameters":{}})", nullptr},
        SpanCase{"name_with_an_escape", R"({"DREL\u0050arameters":{}})", nullptr},
        SpanCase{"other_name_with_an_escape", R"({"a\n":1,"DRELParameters":{}})", nullptr},
        SpanCase{"text_after_the_object", R"({"DRELParameters":{}} {})", nullptr},
        SpanCase{"cut_short", R"({"DRELParameters":{"a":"}})", nullptr},
        SpanCase{"missing", R"({"a":{}})", nullptr},
        SpanCase{"empty_object", "{}", nullptr},
        SpanCase{"not_an_object", R"([{"DRELParameters":{}}])", nullptr},
        SpanCase{"empty_text", "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
