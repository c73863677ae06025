#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agents/process/ChildProcess.hpp"
#include "base/UniqueDescriptor.hpp"

namespace roridud {

// The threads that watch a transport's children: one per child, polling the child's output (through a
// close-on-exec duplicate of its own, so that closing the output's read end elsewhere never pulls a descriptor
// from under its poll) and the child's pidfd, until the child ends or the owner goes. Finished threads are
// joined at the next watch; the destructor ends and joins the rest.
// Threading: `watch` from any thread; the callbacks run on the child's thread. The owner declares this member
// last, so that what the callbacks use outlives every thread.
class ChildWatch {
 public:
  ChildWatch();
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // `readable(descriptor)` runs while output is ready and returns false to stop watching the output (its end);
  // `ended()` runs once, when the pidfd turns readable, and ends the thread (it drains what is left: a child
  // whose group keeps writing cannot hold its end back).
  void watch(const ChildProcess& process, int outputReadDescriptor, std::function<bool(int descriptor)> readable,
             std::function<void()> ended);

  // Whether the child has ended, from its pidfd, without reaping it.
  [[nodiscard]] static bool hasEnded(const ChildProcess& process);
  // A close-on-exec duplicate (retried on EINTR); -1 when none could be made.
  [[nodiscard]] static int duplicate(int descriptor);

 private:
  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  UniqueDescriptor stop_;
  std::mutex mutex_;
  std::vector<Watcher> watchers_;
};

}  // namespace roridud
