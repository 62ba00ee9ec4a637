// End-of-task record: construction, copying and release of its owned array.
#include "TaskResult.h"

#include <algorithm>
#include <new>
#include <utility>

namespace tovik::lt {

// success is derived from error_type rather than passed in. The values are copied into an array
// this object owns, so the caller keeps its own buffer.
TaskResult::TaskResult(TaskMode task_mode, ErrorType error_type, const float* values,
                       std::uint32_t value_count) noexcept
    : task_mode(task_mode), success(error_type == ErrorType::Success), error_type(error_type) {
  CopyValues(values, value_count);
}

TaskResult::TaskResult(const TaskResult& other) noexcept
    : task_mode(other.task_mode), success(other.success), error_type(other.error_type) {
  CopyValues(other.values, other.value_count);
}

// Takes the other's array pointer without copying and leaves the other Idle, unsuccessful and with
// no values, so its destructor frees nothing.
TaskResult::TaskResult(TaskResult&& other) noexcept
    : task_mode(std::exchange(other.task_mode, TaskMode::Idle)),
      success(std::exchange(other.success, false)),
      error_type(std::exchange(other.error_type, ErrorType::Success)),
      value_count(std::exchange(other.value_count, 0u)),
      values(std::exchange(other.values, nullptr)) {}

TaskResult& TaskResult::operator=(const TaskResult& other) noexcept {
  // Without this check, Release would free the array that CopyValues then reads from.
  if (this == &other) return *this;
  Release();
  task_mode = other.task_mode;
  success = other.success;
  error_type = other.error_type;
  CopyValues(other.values, other.value_count);
  return *this;
}

TaskResult& TaskResult::operator=(TaskResult&& other) noexcept {
  if (this == &other) return *this;
  Release();
  task_mode = std::exchange(other.task_mode, TaskMode::Idle);
  success = std::exchange(other.success, false);
  error_type = std::exchange(other.error_type, ErrorType::Success);
  value_count = std::exchange(other.value_count, 0u);
  values = std::exchange(other.values, nullptr);
  return *this;
}

TaskResult::~TaskResult() { Release(); }

// Overwrites values without freeing them, so it is called only on a fresh object or after Release.
// A null source or a zero count leaves the result with no values.
void TaskResult::CopyValues(const float* source, std::uint32_t count) noexcept {
  value_count = 0;
  values = nullptr;
  if (source == nullptr || count == 0) return;
  // A result must never throw out of a copy (observers and callbacks copy it on library threads);
  // without memory it goes on without its values.
  values = new (std::nothrow) float[count];
  if (values == nullptr) return;
  std::copy(source, source + count, values);
  value_count = count;
}

// delete[] on null does nothing, so Release may run on an empty or moved-from result.
void TaskResult::Release() noexcept {
  delete[] values;
  values = nullptr;
  value_count = 0;
}

}  // namespace tovik::lt
