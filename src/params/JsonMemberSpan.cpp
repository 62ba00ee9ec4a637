// Finding where one member of a JSON document's top-level object lies in the document's text.
#include "params/JsonMemberSpan.h"

namespace tovik::lt {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at;
}

// Past the string whose opening quote is at `at`; kNone when it does not end. `escaped` is set
// when it holds an escape.
std::size_t SkipString(std::string_view text, std::size_t at, bool& escaped) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      escaped = true;
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return kNone;
}

// The bytes that matter inside an array or object: quotes and brackets.
struct StructuralBytes {
  bool of[256] = {};
  constexpr StructuralBytes() {
    for (const char c : {'"', '{', '}', '[', ']'}) of[static_cast<unsigned char>(c)] = true;
  }
};
constexpr StructuralBytes kStructural;

// Past the value that starts at `at`; kNone when it does not end.
std::size_t SkipValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return kNone;
  bool escaped = false;
  if (text[at] == '"') return SkipString(text, at, escaped);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    while (at < text.size()) {
      // Large tables of numbers make most of a file: their bytes are passed over in a tight loop.
      while (at < text.size() && !kStructural.of[bytes[at]]) ++at;
      if (at == text.size()) break;
      const char c = text[at];
      if (c == '"') {
        at = SkipString(text, at, escaped);
        if (at == kNone) return kNone;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return at + 1;
      }
      ++at;
    }
    return kNone;
  }
  // A number, true, false or null runs up to the next delimiter.
  const std::size_t start = at;
  while (at < text.size() && !IsSpace(text[at]) && text[at] != ',' && text[at] != '}' &&
         text[at] != ']') {
    ++at;
  }
  return at > start ? at : kNone;
}

}  // namespace

bool FindTopLevelMember(std::string_view text, std::string_view name, JsonMemberSpan& span) {
  std::size_t at = SkipSpace(text, 0);
  if (at >= text.size() || text[at] != '{') return false;
  at = SkipSpace(text, at + 1);
  std::size_t found = 0;
  if (at < text.size() && text[at] == '}') {
    ++at;
  } else {
    for (;;) {
      if (at >= text.size() || text[at] != '"') return false;
      bool escaped = false;
      const std::size_t key = at;
      const std::size_t key_end = SkipString(text, at, escaped);
      if (key_end == kNone || escaped) return false;
      at = SkipSpace(text, key_end);
      if (at >= text.size() || text[at] != ':') return false;
      const std::size_t value = SkipSpace(text, at + 1);
      const std::size_t value_end = SkipValue(text, value);
      if (value_end == kNone) return false;
      if (text.substr(key + 1, key_end - key - 2) == name) {
        ++found;
        span = {key, value, value_end};
      }
      at = SkipSpace(text, value_end);
      if (at >= text.size()) return false;
      if (text[at] == '}') {
        ++at;
        break;
      }
      if (text[at] != ',') return false;
      at = SkipSpace(text, at + 1);
    }
  }
  return found == 1 && SkipSpace(text, at) == text.size();
}

}  // namespace tovik::lt
