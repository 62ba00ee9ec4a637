// The clocks a benchmark reads another thread's or the whole process's CPU time with, and the ids
// of the process's threads (Linux).
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <set>

namespace tovik::bench {

inline std::int64_t ClockNs(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The ids of the process's threads now.
inline std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    ::closedir(tasks);
  }
  return ids;
}

// CPU time of one thread of this process, from its id (Linux's per-thread CPU clock); 0 once the
// thread has ended.
inline std::int64_t ThreadCpuNs(pid_t thread) {
  // A clock that fails (the thread has ended) leaves the time at 0.
  return ClockNs(static_cast<clockid_t>((~static_cast<unsigned>(thread) << 3) | 6u));
}

}  // namespace tovik::bench
