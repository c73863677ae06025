#pragma once

// Runs a task to its end on a serial queue of its own and hands back its outcome, waiting with a bound.

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include "base/async/SerialQueue.hpp"
#include "base/async/Task.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud::testing {

template <class T>
Outcome<T> runTask(Task<T> task, std::chrono::milliseconds bound = processBudget) {
  SerialQueue queue("test.run-task");
  auto done = std::make_shared<std::promise<Outcome<T>>>();
  auto future = done->get_future();
  spawn<T>(queue, std::move(task), [done](Outcome<T> outcome) { done->set_value(std::move(outcome)); });
  if (future.wait_for(bound) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
  return future.get();
}

// The error a task failed with, as E; nothing when it succeeded or failed with another type.
template <class E, class T>
std::optional<E> failureOf(Outcome<T> outcome) {
  if (!outcome.hasError()) return std::nullopt;
  try {
    std::rethrow_exception(outcome.error());
  } catch (const E& error) {
    return error;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace roridud::testing
