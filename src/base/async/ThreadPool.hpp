#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace roridud {

class SequencedExecutor;

namespace detail {
struct SequenceState;
}

// A few worker threads shared by many SequencedExecutors, so that each object with a sequence of its own (a
// store, a recognizer, a delivery lane) does not cost an OS thread. The pool has no executor interface of its
// own: work goes through a sequence, which keeps its order.
//
// Workers take ready sequences in turn, first come first served, and run a bounded batch of one sequence's jobs
// before passing to the next, so that a busy sequence cannot starve the others. A job that blocks holds its
// worker: keep jobs short, and size the pool for the blocking work it carries (file and store access).
//
// Every sequence of a pool must be destroyed before the pool (the process aborts otherwise); the pool must not
// be destroyed from one of its own workers.
//
// Threading: the ready list and the stopping flag are guarded by one std::mutex (taken after a sequence's own
// mutex, never before); the pool is built and destroyed on one thread.
class ThreadPool {
 public:
  // `name` labels the workers ("name-N", cut to Linux's 15 bytes); at least one thread runs.
  ThreadPool(std::string name, std::size_t threadCount);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  [[nodiscard]] std::size_t threadCount() const;

 private:
  friend class SequencedExecutor;
  // Puts a sequence with pending jobs on the ready list. Called with the sequence's mutex held.
  void schedule(std::shared_ptr<detail::SequenceState> sequence);
  void sequenceAdded();
  void sequenceRemoved();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
