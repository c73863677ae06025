#pragma once

#include <utility>

#include "base/async/Outcome.hpp"
#include "base/async/Promise.hpp"

namespace roridud {

// A one-shot race: whichever party resolves first decides the outcome, later resolutions do nothing, and the one
// waiter gets that outcome (at once when it is already decided).
//
// Threading: `resolve` from any thread; `value` is awaited by one task.
template <class T>
class CodexAsyncRace {
 public:
  CodexAsyncRace() : future_(promise_.future()) {}

  // True for the resolution that won.
  bool resolve(Outcome<T> outcome) { return promise_.trySettle(std::move(outcome)); }
  [[nodiscard]] bool isResolved() const { return promise_.isSettled(); }
  [[nodiscard]] Future<T> value() { return std::move(future_); }

 private:
  Promise<T> promise_;
  Future<T> future_;
};

}  // namespace roridud
