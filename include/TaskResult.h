// End-of-task record that the task engine hands to its observers and the host's task callback.
#pragma once

#include <cstdint>

#include "BeamhostExport.h"
#include "DeviceTypes.h"
#include "ErrorType.h"

namespace tovik::lt {

// The end of a task. Owns its array of values: copying copies the array, moving takes it over and
// leaves the source all zero (Idle, false, Success, 0, null). The task engine sends no values.
// Allocation and release happen inside the library, so a host never frees library memory itself.
// Thread: a value; observers receive their own copy in asynchronous delivery.
struct BEAMHOST_API TaskResult {
  TaskMode task_mode = TaskMode::Idle;
  bool success = false;  // true exactly when error_type is Success
  ErrorType error_type = ErrorType::Success;
  std::uint32_t value_count = 0;
  float* values = nullptr;  // value_count task-specific values; null when value_count is 0

  TaskResult() noexcept = default;
  // A result for `task_mode` ending with `error_type` (success follows from it), with a copy of
  // `value_count` values from `values` (none when either is zero/null).
  TaskResult(TaskMode task_mode, ErrorType error_type, const float* values = nullptr,
             std::uint32_t value_count = 0) noexcept;
  // When memory for the array cannot be had, the copy carries no values (count 0, null).
  TaskResult(const TaskResult& other) noexcept;
  TaskResult(TaskResult&& other) noexcept;
  TaskResult& operator=(const TaskResult& other) noexcept;
  TaskResult& operator=(TaskResult&& other) noexcept;
  ~TaskResult();

 private:
  void CopyValues(const float* source, std::uint32_t count) noexcept;
  void Release() noexcept;
};

}  // namespace tovik::lt
