#pragma once

#include <mutex>
#include <thread>

namespace roridud {

class Executor;

// Asserts that an object is touched only on its own sequence: the executor (serial queue, pooled sequence, main
// loop, a test's manual executor) whose jobs own it, or, for an object used outside any executor, one thread.
//
// The checks are compiled in where RORIDUD_SEQUENCE_CHECKS is defined (the asan and tsan presets) and cost
// nothing elsewhere: there the checker is an empty class, so declare it `[[no_unique_address]]` and check with
// the macro, which then expands to nothing:
//
//   class Recorder {                         // Threading: lives on the main executor.
//     void add(Sample s) { RORIDUD_CHECK_SEQUENCE(sequence_); ... }
//     [[no_unique_address]] SequenceChecker sequence_;
//   };
//
// A default-constructed checker binds at its first check. Inside a job, to that job's executor and the calling
// thread: later checks pass inside a job of that executor, on whatever thread runs it, and outside any job on
// that same thread (a test driving a manual executor; the building thread destroying the object after its
// loop). Outside any job, to the calling thread alone: later checks pass on that thread, whatever it runs. One bound to an executor at construction passes only inside that executor's jobs.
// detach() unbinds it (an object built on one sequence and handed over to another). A failed check prints where
// and aborts.
//
// Threading: checks may come from any thread (that is the point); the binding is guarded by a mutex.
class SequenceChecker {
 public:
#if defined(RORIDUD_SEQUENCE_CHECKS)
  static constexpr bool enabled = true;

  SequenceChecker() = default;
  explicit SequenceChecker(const Executor& executor) : executor_(&executor) {}
  SequenceChecker(const SequenceChecker&) = delete;
  SequenceChecker& operator=(const SequenceChecker&) = delete;

  [[nodiscard]] bool calledOnValidSequence() const;
  void detach();

 private:
  mutable std::mutex mutex_;
  mutable const Executor* executor_ = nullptr;
  mutable std::thread::id thread_;
#else
  static constexpr bool enabled = false;

  SequenceChecker() = default;
  explicit SequenceChecker(const Executor&) {}
  SequenceChecker(const SequenceChecker&) = delete;
  SequenceChecker& operator=(const SequenceChecker&) = delete;

  [[nodiscard]] bool calledOnValidSequence() const { return true; }
  void detach() {}
#endif
};

namespace detail {
[[noreturn]] void sequenceCheckFailed(const char* file, int line);
}

}  // namespace roridud

#if defined(RORIDUD_SEQUENCE_CHECKS)
#define RORIDUD_CHECK_SEQUENCE(checker)                                                            \
  do {                                                                                             \
    if (!(checker).calledOnValidSequence()) ::roridud::detail::sequenceCheckFailed(__FILE__, __LINE__); \
  } while (false)
#else
#define RORIDUD_CHECK_SEQUENCE(checker) \
  do {                                  \
  } while (false)
#endif
