// Process-wide table of the message texts of ErrorType, and the copy into a host's buffer.
#pragma once

#include <cstddef>
#include <string_view>

#include "ErrorType.h"

namespace tovik::lt {

// The texts of codes 1 to 44. The table is built once per process, on the first BuildTable or
// lookup, and never changes afterwards, so lookups need no lock and a later device object's
// BuildTable cannot disturb a lookup running at the same time.
// Thread: every member may be called from any thread.
class ErrorMessages {
 public:
  // Makes sure the table exists; later calls leave it as it is.
  static void BuildTable() noexcept;

  // The message of `error`; empty for Success, SeekcamWindowNotInitialized and any value outside
  // 0 to 45. Never changes the table.
  static std::string_view Message(ErrorType error) noexcept;

  // Writes the message of `error` and a terminating zero into `buffer`, which must hold
  // MAX_ERROR_STRING_LENGTH characters; a code without a text writes the zero alone. A text
  // longer than the buffer would be cut to fit (none is). A null buffer is left alone.
  static void CopyMessage(const ErrorType& error, char* buffer) noexcept;

  // Number of codes that have a text (44).
  static std::size_t Count() noexcept;
};

}  // namespace tovik::lt
