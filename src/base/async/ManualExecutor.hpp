#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "base/async/Executor.hpp"

namespace roridud {

// An executor that runs jobs only when the test says so, on the test's thread. post() is safe from any thread.
// Jobs still pending at destruction are dropped without running.
// Threading: post() from any thread, runOne()/runUntilIdle() from the test's thread; one std::mutex guards the jobs.
class ManualExecutor final : public Executor {
 public:
  ManualExecutor() = default;
  ~ManualExecutor() override;

  void post(Job job) override;

  // Runs the oldest pending job; false when there was none.
  bool runOne();
  // Runs jobs, including those posted meanwhile, until none is pending; returns how many ran.
  std::size_t runUntilIdle();
  [[nodiscard]] std::size_t pendingCount() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Job> jobs_;
};

}  // namespace roridud
