#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace roridud::bench {

// Processor time of every thread of a process, in nanoseconds (the scheduler's own account, finer than the
// 10 ms ticks of /proc/<pid>/stat).
inline double processorNanoseconds(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    double onCpu = 0;
    if (in >> onCpu) total += onCpu;
  }
  return total;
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
