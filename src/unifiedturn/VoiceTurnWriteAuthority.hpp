#pragma once

#include <optional>

#include "delivery/TargetFingerprint.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"
#include "gateway/VoiceTurnWriteAuthorityToken.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {

class PrivacyEffectFence;

// What a voice turn may write, and where its text goes when the turn cannot be planned at all.
// Threading: pure functions; the fence is read under its own lock.
namespace VoiceTurnWriteAuthority {

// The write authority of `turn` for `target` under `permit`: nothing without a target, while the fence is
// blocked or at another epoch, for generation 0, an epoch of 2^53 or more, or a fingerprint with no canonical
// JSON. The digest is SHA-256 of the fingerprint's canonical JSON (sorted keys, "/" unescaped). Issuers and the
// writers that compare it at write time call the same function, so both sides hash the same bytes.
[[nodiscard]] std::optional<VoiceTurnWriteAuthorityToken> make(const TurnReference& turn,
                                                              const std::optional<TargetFingerprint>& target,
                                                              PrivacyEffectPermit permit,
                                                              const PrivacyEffectFence& fence);

// The text a turn that cannot be planned keeps: its final text, or its raw text when the final text is blank.
// Passed on untrimmed: the user's own spacing is part of what they dictated.
[[nodiscard]] const std::string& fallbackText(const TurnFinalResult& result);

// That text as a fidelity write onto the Result Slip (never into the target).
[[nodiscard]] VoiceTurnTerminalOutcome fallbackOutcome(const TurnFinalResult& result);

}  // namespace VoiceTurnWriteAuthority

}  // namespace roridud
