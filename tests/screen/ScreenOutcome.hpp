#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "base/async/ManualExecutor.hpp"
#include "base/async/Outcome.hpp"
#include "screen/ScreenContextVocabulary.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud::testing {

// The screen context's error an outcome ended with; nothing for a value, no outcome yet or another error.
template <class Value>
std::optional<ScreenContextError> screenFailureOf(const std::optional<Outcome<Value>>& outcome) {
  if (!outcome || !outcome->hasError()) return std::nullopt;
  try {
    std::rethrow_exception(outcome->error());
  } catch (const ScreenContextFailure& error) {
    return error.code();
  } catch (...) {
    return std::nullopt;
  }
}

// Runs `main` until `outcome` arrives, within the budget; whether it did.
template <class Value>
bool awaitOutcomeOn(ManualExecutor& main, const std::optional<Outcome<Value>>& outcome) {
  const auto end = std::chrono::steady_clock::now() + processBudget;
  while (!outcome && std::chrono::steady_clock::now() < end) {
    if (!main.runOne()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return outcome.has_value();
}

}  // namespace roridud::testing
