/*
 * Each watcher thread blocks in one poll over its output duplicate, the child's pidfd and an
 * eventfd shared by all the threads. Ready output goes to `readable`, the child's end to `ended`,
 * and a write to the eventfd makes a thread leave its loop. The mutex guards only the watcher
 * list; joins happen outside it.
 */
#include "agents/process/ChildWatch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace roridud {

ChildWatch::ChildWatch() : stop_(::eventfd(0, EFD_CLOEXEC)) {}

ChildWatch::~ChildWatch() {
  // No thread reads the eventfd, so its counter stays above zero and this one write wakes every
  // watcher.
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  std::vector<Watcher> watchers;
  {
    const std::lock_guard guard(mutex_);
    watchers = std::move(watchers_);
  }
  for (Watcher& watcher : watchers) watcher.thread.join();
}

bool ChildWatch::hasEnded(const ChildProcess& process) {
  pollfd descriptor{.fd = process.pidfd(), .events = POLLIN, .revents = 0};
  // A timeout of 0 makes this a look without waiting; a failed poll (-1) counts as not ended.
  return ::poll(&descriptor, 1, 0) > 0;
}

int ChildWatch::duplicate(int descriptor) {
  int copy = -1;
  do {
    copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  } while (copy < 0 && errno == EINTR);
  return copy;
}

void ChildWatch::watch(const ChildProcess& process, int outputReadDescriptor,
                       std::function<bool(int descriptor)> readable, std::function<void()> ended) {
  const int descriptor = duplicate(outputReadDescriptor);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The thread borrows the pidfd as a bare number, so the process handle must outlive it.
  std::thread thread([descriptor, pidfd = process.pidfd(), stop = stop_.get(), finished,
                      readable = std::move(readable), ended = std::move(ended)] {
    std::array<pollfd, 3> descriptors{{{.fd = descriptor, .events = POLLIN, .revents = 0},
                                       {.fd = pidfd, .events = POLLIN, .revents = 0},
                                       {.fd = stop, .events = POLLIN, .revents = 0}}};
    for (;;) {
      const int ready = ::poll(descriptors.data(), descriptors.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Stop is tested first: if the child ended in the same wakeup, `ended` is not called.
      if (descriptors[2].revents != 0) break;
      if (descriptors[1].revents != 0) {
        ended();
        break;
      }
      // poll skips a negative descriptor, so an output at its end cannot keep waking the loop; a
      // failed duplicate (-1) is likewise ignored.
      if (descriptors[0].revents != 0 && !readable(descriptor)) descriptors[0].fd = -1;
    }
    if (descriptor >= 0) ::close(descriptor);
    // Set last, so joining a thread seen as finished waits only for its return.
    finished->store(true);
  });
  std::vector<Watcher> done;
  {
    const std::lock_guard guard(mutex_);
    for (auto entry = watchers_.begin(); entry != watchers_.end();) {
      if (entry->finished->load()) {
        done.push_back(std::move(*entry));
        entry = watchers_.erase(entry);
      } else {
        ++entry;
      }
    }
    watchers_.push_back(Watcher{std::move(thread), std::move(finished)});
  }
  for (Watcher& watcher : done) watcher.thread.join();
}

}  // namespace roridud
