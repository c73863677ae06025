#include "base/async/SequencedExecutor.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "base/async/ThreadPool.hpp"

namespace roridud {

namespace detail {

// Shared by the sequence and the worker running it, so that the worker may finish its bookkeeping after the last
// job even when the job's receiver destroys the sequence at once.
// Threading: `mutex` guards the jobs and the scheduled flag; `executor` is read by the worker running it.
struct SequenceState {
  explicit SequenceState(SequencedExecutor& e) : executor(e) {}

  SequencedExecutor& executor;  // outlives every job: destruction waits until the sequence is idle
  std::mutex mutex;
  std::condition_variable idle;  // the destructor waits on it
  std::deque<Job> jobs;
  bool scheduled = false;  // on the pool's ready list or running there
};

}  // namespace detail

namespace {
// Jobs one worker runs from one sequence before passing to the next ready sequence.
constexpr std::size_t sequenceBatchLimit = 32;
}  // namespace

SequencedExecutor::SequencedExecutor(ThreadPool& pool, std::string name)
    : name_(std::move(name)), pool_(pool), state_(std::make_shared<detail::SequenceState>(*this)) {
  pool_.sequenceAdded();
}

SequencedExecutor::~SequencedExecutor() {
  if (isCurrent()) {
    std::fprintf(stderr, "SequencedExecutor \"%s\" destroyed from its own job\n", name_.c_str());
    std::abort();
  }
  {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return !state_->scheduled; });
  }
  pool_.sequenceRemoved();
}

void SequencedExecutor::post(Job job) {
  std::lock_guard lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  if (state_->scheduled) return;  // the worker running it, or the ready list, will come to this job
  state_->scheduled = true;
  // Under the sequence's lock: the sequence cannot be found idle, hence destroyed, before the pool has it.
  pool_.schedule(state_);
}

bool SequencedExecutor::runBatch(detail::SequenceState& state) {
  RunScope scope(state.executor);
  for (std::size_t ran = 0;; ++ran) {
    Job job;
    {
      std::lock_guard lock(state.mutex);
      if (state.jobs.empty()) {
        state.scheduled = false;
        // Under the lock, as the last touch of the executor: its destructor may return as soon as it sees this.
        state.idle.notify_all();
        return false;
      }
      if (ran == sequenceBatchLimit) return true;
      job = std::move(state.jobs.front());
      state.jobs.pop_front();
    }
    job();
    job = nullptr;  // what the job captured goes before the next job starts
  }
}

}  // namespace roridud
