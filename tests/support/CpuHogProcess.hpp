#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace roridud::testing {

// Keeps every processor busy while it lives: the helper program RORIDUD_CPU_HOG (its target names it among its
// helper programs), killed with this object.
class CpuHog {
 public:
  CpuHog() {
    char* const argv[] = {const_cast<char*>(RORIDUD_CPU_HOG), nullptr};
    if (::posix_spawn(&pid_, RORIDUD_CPU_HOG, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~CpuHog() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;
  [[nodiscard]] bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace roridud::testing
