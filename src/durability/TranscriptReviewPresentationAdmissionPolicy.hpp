#pragma once

#include <optional>

#include "gateway/TurnReference.hpp"
#include "gateway/VoiceTurnResultIdentity.hpp"

namespace roridud {

// Whether a result held for review may be shown at all: it must be the ledger's one accepted result of the turn
// that is both the active session turn and the pending dictation's turn.
struct TranscriptReviewPresentationAdmissionPolicy {
  [[nodiscard]] static bool admits(const TurnReference& expected,
                                   const std::optional<VoiceTurnResultIdentity>& resultIdentity,
                                   const std::optional<TurnReference>& active,
                                   const std::optional<TurnReference>& pending, bool ledgerOwnsAcceptedWinner) {
    return resultIdentity && resultIdentity->turn == expected && active && *active == expected && pending &&
           *pending == expected && ledgerOwnsAcceptedWinner;
  }
};

}  // namespace roridud
