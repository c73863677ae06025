/*
 * Builds the token that ties a voice turn's write to one turn, one privacy epoch and one target,
 * and the outcome for a turn that has no plan. `make` tests target and fence first, then hashes
 * the target's canonical JSON and validates the finished token; each of these refusals is an empty
 * optional. No state is kept between calls.
 */
#include "unifiedturn/VoiceTurnWriteAuthority.hpp"

#include <string>

#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "foundation/PrivacyEffectFence.hpp"

namespace roridud::VoiceTurnWriteAuthority {

namespace {

// Epochs travel as JSON numbers, which stay exact only below 2^53.
constexpr std::uint64_t kExactEpochLimit = 1ULL << 53;

}  // namespace

std::optional<VoiceTurnWriteAuthorityToken> make(const TurnReference& turn,
                                                 const std::optional<TargetFingerprint>& target,
                                                 PrivacyEffectPermit permit, const PrivacyEffectFence& fence) {
  if (!target) return std::nullopt;
  if (!fence.acceptedEpoch(permit)) return std::nullopt;
  std::string encoded;
  try {
    encoded = target->canonicalJson();
  } catch (...) {
    return std::nullopt;
  }
  VoiceTurnWriteAuthorityToken token{turn.idString(), turn.generation, permit.epoch,
                                     crypto::sha256Hex(std::string_view(encoded))};
  // Epoch 9007199254740991 still passes, while 9007199254740992 (2^53) is refused.
  if (!AgentLoopValidation::isUUID(token.turnID) || token.generation == 0 || token.privacyEpoch >= kExactEpochLimit ||
      !AgentLoopValidation::isSHA256(token.targetDigest)) {
    return std::nullopt;
  }
  return token;
}

const std::string& fallbackText(const TurnFinalResult& result) {
  // The reference points into `result`, so it must not outlive it. Final text "  " with raw text
  // "hi" gives "hi".
  return text::trimmed(result.finalText).empty() ? result.rawText : result.finalText;
}

VoiceTurnTerminalOutcome fallbackOutcome(const TurnFinalResult& result) {
  return VoiceTurnTerminalOutcome::writeArtifact(VoiceTurnWriteArtifact{
      fallbackText(result), VoiceTurnWriteSurface::resultSlip(), VoiceTurnWriteMutationSource::fidelityArtifact,
      std::nullopt});
}

}  // namespace roridud::VoiceTurnWriteAuthority
