// A loaded machine on demand: one busy child process pinned to each core the benchmark may run on.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace tovik::bench {

// Starts, for each core in the calling thread's affinity mask (run the benchmark under
// `taskset -c A,B`), a child process that spins on that core at normal priority, as a shell's
// `while :; do :; done` would; the destructor kills and reaps them. The children only spin, so
// forking them beside the program's threads is safe.
class BusyLoops {
 public:
  explicit BusyLoops(bool on) {
    if (!on) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      const pid_t child = ::fork();
      if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        for (volatile unsigned spin = 0;; spin = spin + 1) {
        }
      }
      if (child > 0) children_.push_back(child);
    }
  }
  ~BusyLoops() {
    for (const pid_t child : children_) ::kill(child, SIGKILL);
    for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  std::size_t Count() const { return children_.size(); }

 private:
  std::vector<pid_t> children_;
};

}  // namespace tovik::bench
