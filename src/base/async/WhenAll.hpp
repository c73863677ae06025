#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/Promise.hpp"
#include "base/async/Task.hpp"

namespace roridud {

namespace detail {

template <class T>
// Threading: written by completions on the awaiting task's executor; `remaining` is atomic.
struct WhenAllState {
  explicit WhenAllState(std::size_t count) : outcomes(count), remaining(count) {}
  std::vector<std::optional<Outcome<T>>> outcomes;
  std::atomic<std::size_t> remaining;
  Promise<void> allDone;
};

// Starts every task on this task's executor (or the executor it is bound to) and waits for all of them; returns
// the outcomes in the order of `tasks`.
template <class T>
Task<std::vector<std::optional<Outcome<T>>>> awaitAll(std::vector<Task<T>> tasks) {
  Executor& executor = co_await currentExecutor();
  if (tasks.empty()) co_return std::vector<std::optional<Outcome<T>>>{};
  auto state = std::make_shared<WhenAllState<T>>(tasks.size());
  Future<void> allDone = state->allDone.future();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    spawn<T>(executor, std::move(tasks[i]), [state, i](Outcome<T> outcome) {
      state->outcomes[i].emplace(std::move(outcome));
      if (state->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) state->allDone.resolve();
    });
  }
  co_await std::move(allDone);
  co_return std::move(state->outcomes);
}

}  // namespace detail

// Runs the tasks concurrently (interleaved at their awaits when they share an executor) and waits for every one,
// even when one fails, so that no task outlives the call. Yields the values in the order of `tasks`; if any
// failed, rethrows the error of the first failed task in that order.
template <class T>
Task<std::vector<T>> whenAll(std::vector<Task<T>> tasks) {
  auto outcomes = co_await detail::awaitAll<T>(std::move(tasks));
  for (auto& outcome : outcomes) {
    if (outcome->hasError()) std::rethrow_exception(outcome->error());
  }
  std::vector<T> values;
  values.reserve(outcomes.size());
  for (auto& outcome : outcomes) values.push_back(std::move(*outcome).value());
  co_return values;
}

inline Task<void> whenAll(std::vector<Task<void>> tasks) {
  auto outcomes = co_await detail::awaitAll<void>(std::move(tasks));
  for (auto& outcome : outcomes) {
    if (outcome->hasError()) std::rethrow_exception(outcome->error());
  }
}

}  // namespace roridud
