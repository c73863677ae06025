#pragma once

#include <memory>
#include <string>

#include "base/async/Executor.hpp"

namespace roridud {

class ThreadPool;

namespace detail {
struct SequenceState;
}

// A serial sequence on a shared ThreadPool: the guarantees of a SerialQueue without a thread of its own. Jobs run
// one at a time, in posting order, each one seeing everything the previous one did; isCurrent() is true inside
// them, whichever worker runs them. post() is safe from any thread and never runs the job inline.
//
// Destruction drains, like a SerialQueue's: every job posted before the destructor began, and every job those
// jobs post meanwhile, runs before it returns; then nothing of the sequence runs any more, so a job's receiver may
// destroy the sequence as soon as it has the job's result. A sequence must not be destroyed from its own jobs (the
// process aborts), and it is destroyed from a job of another sequence of the same pool only when idle (waiting
// for its jobs there could leave them no free worker). No sync(): a sequence that needs an answer posts a reply.
//
// Threading: post() and isCurrent() from any thread; the pending jobs are guarded by the sequence's own mutex.
// Construction and destruction on the owner's thread; `pool` must outlive the sequence.
class SequencedExecutor final : public Executor {
 public:
  SequencedExecutor(ThreadPool& pool, std::string name);
  ~SequencedExecutor() override;

  void post(Job job) override;
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  friend class ThreadPool;
  // Runs a batch of the sequence's jobs on the calling worker; true when jobs remain (the sequence goes back to
  // the pool's ready list).
  static bool runBatch(detail::SequenceState& state);

  std::string name_;
  ThreadPool& pool_;
  std::shared_ptr<detail::SequenceState> state_;
};

}  // namespace roridud
