/*
 * Admits a settlement by comparing turns, then uses a set to detect repeats and a queue to choose
 * which key to forget.
 */
#include "dictation/SessionTurnSettlementGate.hpp"

namespace roridud {

std::string SessionTurnSettlementGate::key(const TurnReference& turn) {
  return turn.idString() + ":" + std::to_string(turn.generation) + ":" + std::string(rawValue(turn.mode));
}

std::optional<SessionArbiter::Event> SessionTurnSettlementGate::terminalEvent(
    const TurnReference& expected, const std::optional<TurnReference>& current, Outcome outcome) {
  // Checked before the insertion, so a stale result does not use up the turn's one settlement.
  if (!current || *current != expected) return std::nullopt;
  std::string settledKey = key(expected);
  if (!settled_.insert(settledKey).second) return std::nullopt;
  order_.push_back(std::move(settledKey));
  // With capacity 2, settling A, B, C forgets A.
  if (order_.size() > capacity_) {
    settled_.erase(order_.front());
    order_.pop_front();
  }
  return outcome == Outcome::delivered ? SessionArbiter::Event::turnDelivered() : SessionArbiter::Event::turnAborted();
}

}  // namespace roridud
