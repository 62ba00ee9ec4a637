// Finding where one member of a JSON document's top-level object lies in the document's text.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovik::lt {

// Offsets into the text: the member's name (its opening quote) and its value [value_begin,
// value_end).
struct JsonMemberSpan {
  std::size_t name = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

// Scans `text`, a JSON document that has already parsed, for the member `name` of its top-level
// object; strings are skipped whole (braces, brackets and quotes inside them, escapes included).
// True, `span` set, only when the text is one object followed by nothing but white space and
// exactly one of its members carries `name`. False (span unspecified) otherwise, and also when a
// member name of that object holds an escape: it could spell `name` in another way. Nested
// members of the same name do not count. Never reads past the text.
//
// Thread: any; calls share no state.
bool FindTopLevelMember(std::string_view text, std::string_view name, JsonMemberSpan& span);

}  // namespace tovik::lt
