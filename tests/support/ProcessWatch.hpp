#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>

namespace roridud::testing {

// A process by its descriptor, which turns readable once the process has ended, whoever reaps it and whatever
// takes its number afterwards; nothing polls on a timer. Opened on a process that is already gone (or on a kernel
// without process descriptors) it watches nothing, and no wait on it ends the process's way.
class ProcessWatch {
 public:
  explicit ProcessWatch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ~ProcessWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] bool watching() const { return fd_ >= 0; }

  // True once the process has ended within `bound`. While it runs, `drain` is called each time `drained` turns
  // readable (or closes), so that a process blocked writing into a pipe this side reads can still end; once
  // `drain` returns false that descriptor is done and only the process is waited for.
  [[nodiscard]] bool endsWithin(std::chrono::milliseconds bound, int drained = -1,
                                const std::function<bool()>& drain = {}) const {
    if (fd_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool draining = drained >= 0 && drain;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entries[2] = {{fd_, POLLIN, 0}, {drained, POLLIN, 0}};
      const int ready = ::poll(entries, draining ? 2 : 1, static_cast<int>(std::max(left, std::chrono::milliseconds(0)).count()));
      if (ready < 0 && errno != EINTR) return false;
      if ((entries[0].revents & POLLIN) != 0) return true;
      if (left.count() <= 0) return false;
      if (draining && entries[1].revents != 0) draining = drain();
    }
  }

 private:
  int fd_;
};

}  // namespace roridud::testing
