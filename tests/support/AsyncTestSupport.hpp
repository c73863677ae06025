#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "base/async/ManualExecutor.hpp"
#include "base/async/Outcome.hpp"
#include "base/async/Task.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud::testing {

// Spawns `task` on a manual executor and runs that executor until it is idle; the outcome, if the task finished.
template <class T>
std::optional<Outcome<T>> runToIdle(ManualExecutor& executor, Task<T> task) {
  auto result = std::make_shared<std::optional<Outcome<T>>>();
  spawn<T>(executor, std::move(task), [result](Outcome<T> outcome) { result->emplace(std::move(outcome)); });
  executor.runUntilIdle();
  return std::move(*result);
}

// Spawns `task` on an executor with a thread of its own and waits, with a bound, for its outcome.
template <class T>
std::optional<Outcome<T>> runAndWait(Executor& executor, Task<T> task, std::chrono::seconds bound = processBudget) {
  auto done = std::make_shared<std::promise<Outcome<T>>>();
  auto future = done->get_future();
  spawn<T>(executor, std::move(task), [done](Outcome<T> outcome) { done->set_value(std::move(outcome)); });
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace roridud::testing
