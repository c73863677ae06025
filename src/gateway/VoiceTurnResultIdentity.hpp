#pragma once

#include <optional>
#include <string>

#include "base/CanonicalEquality.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

struct TurnFinalResult;

// Proof that a final result is usable at all: later actions (review buttons, a pending voice turn, a QA
// verdict) bind to exactly this pair.
struct VoiceTurnResultIdentity {
  TurnReference turn;
  std::string resultID;

  // Present only for an authoritative, complete result of a generation above 0 whose identifier has 1 to 256
  // UTF-8 bytes. The mode is always dictate: a final result carries none, and every consumer builds its
  // identity this same way.
  [[nodiscard]] static std::optional<VoiceTurnResultIdentity> make(const TurnFinalResult& result);

  // The identifier is equal when canonically equivalent.
  friend bool operator==(const VoiceTurnResultIdentity& a, const VoiceTurnResultIdentity& b) {
    return a.turn == b.turn && sameText(a.resultID, b.resultID);
  }
};

}  // namespace roridud
