#pragma once

#include <sys/types.h>
#include <time.h>

#include <fstream>
#include <limits>
#include <string>

namespace roridud::bench {

// Processor time of a whole process, in nanoseconds: the kernel's CPU clock of the process, which keeps the time
// of threads that have ended. Summing /proc/<pid>/task/*/schedstat loses an ended thread's time, so a reading taken
// after a thread ended could be lower than one taken before, and an idle share came out negative; reading one way
// and falling back to the other when the clock cannot be read mixes the two within one difference. A clock that
// cannot be read is NaN, which a difference keeps and a report shows as such.
inline double processorNanoseconds(pid_t pid) {
  clockid_t clock{};
  timespec now{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// A "Vm..." line of /proc/<pid>/status, in kB.
inline long statusKilobytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace roridud::bench
