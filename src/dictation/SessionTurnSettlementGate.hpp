#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

#include "dictation/SessionArbiter.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

// Lets each voice turn be settled exactly once, and only while it is the session's current turn, and turns the
// settlement into the arbiter event that closes the turn. Remembers the last `capacity` settled turns, oldest
// forgotten first, so a late result of a turn settled long ago could settle it again only after `capacity` later
// settlements.
// Threading: a plain value of the dictation controller, on the main executor.
class SessionTurnSettlementGate {
 public:
  enum class Outcome { delivered, aborted };

  static constexpr std::size_t kCoordinatorCapacity = 512;

  explicit SessionTurnSettlementGate(std::size_t capacity = kCoordinatorCapacity) : capacity_(capacity) {}

  // "<lowercase uuid>:<generation>:<dictate|agent>".
  [[nodiscard]] static std::string key(const TurnReference& turn);

  // The event closing `expected`, which is now settled; nothing (and nothing changed) when `current` is not
  // `expected` or `expected` was settled before.
  [[nodiscard]] std::optional<SessionArbiter::Event> terminalEvent(const TurnReference& expected,
                                                                   const std::optional<TurnReference>& current,
                                                                   Outcome outcome);

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::size_t size() const noexcept { return order_.size(); }
  [[nodiscard]] bool contains(const TurnReference& turn) const { return settled_.contains(key(turn)); }

 private:
  std::size_t capacity_;
  std::unordered_set<std::string> settled_;
  std::deque<std::string> order_;  // the keys of `settled_`, oldest first
};

}  // namespace roridud
