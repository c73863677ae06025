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
    // Nothing but the standard streams goes with it: a connection the application in this process has open at
    // the spawn would otherwise stay open in the hog after the application closed it, and a peer that waits for
    // the connection's end (a TLS server's shutdown) would wait for as long as the hog runs.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return;
    if (::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) != 0 ||
        ::posix_spawn(&pid_, RORIDUD_CPU_HOG, &actions, nullptr, argv, environ) != 0) {
      pid_ = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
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
