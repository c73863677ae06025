/*
 * Decides how a turn's text becomes a write, and how much agent time is left. Both write routes,
 * the user's own words after the agent gave no usable text and the text the agent did give, first
 * check the text and then pick a surface: the validated target if the caller permits it and
 * usableWriteAuthority returns a token, otherwise the result slip. The fallback route also asks
 * for a confident transcript and a fidelity intent before it uses the target. Nothing is kept
 * between calls, so an outcome depends on the arguments and, for the budget, on one clock reading.
 */
#include "voiceturn/VoiceTurnOrchestrator.hpp"

#include <cmath>

#include "base/Bytes.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "foundation/Log.hpp"
#include "voiceturn/VoiceTurnWriteMutationAdmissionPolicy.hpp"

namespace roridud {

namespace {

// 256 KiB (256 × 1024), the limit both write routes pass to the artifact text check.
constexpr std::size_t kMaximumArtifactBytes = 262'144;
constexpr double kSufficientConfidence = 0.75;

// Trimmed at both ends and compatibility-composed, so that full-width forms and surrounding space do not make a
// repetition of the transcript look new.
std::string comparable(std::string_view text) { return text::nfkc(text::trimmed(text)); }

}  // namespace

bool isSufficientVoiceTurnConfidence(std::optional<double> confidence) {
  // The finite test is there for infinity, which would pass the comparison; NaN fails it anyway.
  // Exactly 0.75 is enough, 0.74 is not.
  return confidence && std::isfinite(*confidence) && *confidence >= kSufficientConfidence;
}

VoiceTurnAgentBudgetDecision VoiceTurnOrchestrator::remainingAgentBudget(const VoiceTurnOrchestratorInput& input,
                                                                         std::uint64_t startedAtNanoseconds) const {
  // `clock` is dereferenced only when no reading function is set. The start time has to come from
  // the same source, or the two readings cannot be compared.
  const std::uint64_t now = monotonicNowNanoseconds
                                ? monotonicNowNanoseconds()
                                : static_cast<std::uint64_t>(clock->uptime().count());
  return agentBudgetPolicy.decision(input.deadlineMilliseconds, startedAtNanoseconds, now);
}

std::optional<VoiceTurnWriteAuthorityToken> VoiceTurnOrchestrator::usableWriteAuthority(
    const VoiceTurnOrchestratorInput& input) {
  // A missing token and one that belongs to another turn look the same to callers: both write
  // routes then downgrade to the result slip instead of failing. A token of generation 4 offered
  // to a turn of generation 5 is such a case.
  if (!input.writeAuthority) return std::nullopt;
  const VoiceTurnWriteAuthorityToken& token = *input.writeAuthority;
  // The token is dropped, never corrected: an upper-case identifier in the token is never usable.
  if (token.turnID != text::lowercased(input.turnID) || token.generation != input.generation ||
      token.privacyEpoch != input.context.privacyEpoch()) {
    return std::nullopt;
  }
  return token;
}

VoiceTurnTerminalOutcome VoiceTurnOrchestrator::fallbackBeforeAuthoritativePlan(const VoiceTurnOrchestratorInput& input,
                                                                                bool mayFallbackToWrite,
                                                                                std::string_view failureCode) const {
  // Generated text is sorted out here because fallbackWrite would fail it with a code of its own,
  // and the caller's `failureCode` would be lost.
  if (input.writeIntentKind != VoiceTurnWriteIntentKind::generatedArtifact && mayFallbackToWrite) {
    // Passing false keeps the text off the focused target, however confident the transcript and
    // whatever authority the input carries.
    VoiceTurnTerminalOutcome kept = fallbackWrite(input, false, failureCode);
    // Marks the kept words as unanswered and says why; fallbackWrite itself does not fill this
    // field.
    if (auto* artifact = std::get_if<VoiceTurnWriteArtifact>(&kept.value)) {
      artifact->unansweredBecause = std::string(failureCode);
    }
    return kept;
  }
  return VoiceTurnTerminalOutcome::failed(std::string(failureCode));
}

VoiceTurnTerminalOutcome VoiceTurnOrchestrator::fallbackWrite(const VoiceTurnOrchestratorInput& input,
                                                              bool permitsValidatedTarget,
                                                              std::string_view reason) const {
  if (input.writeIntentKind == VoiceTurnWriteIntentKind::generatedArtifact) {
    return VoiceTurnTerminalOutcome::failed("agent_write_generation_unavailable");
  }
  const std::optional<std::string>& artifact = input.speculativeWriteArtifact;
  // With an absent, blank or refused artifact the transcript itself is kept, and only on the
  // result slip: intent, confidence and authority are not consulted. An artifact of two spaces
  // beside the transcript "buy milk" yields "buy milk" on the slip.
  if (!artifact || text::trimmed(*artifact).empty() ||
      !VoiceTurnWriteMutationAdmissionPolicy::isSafeArtifactText(*artifact, kMaximumArtifactBytes)) {
    return VoiceTurnTerminalOutcome::writeArtifact({input.authoritativeTranscript.text(),
                                                    VoiceTurnWriteSurface::resultSlip(),
                                                    VoiceTurnWriteMutationSource::fidelityArtifact, std::nullopt});
  }

  const std::optional<VoiceTurnWriteAuthorityToken> authority = usableWriteAuthority(input);
  const bool assured = isSufficientVoiceTurnConfidence(input.transcriptConfidence);
  const bool fidelity = input.writeIntentKind == VoiceTurnWriteIntentKind::fidelityArtifact;
  if (permitsValidatedTarget && assured && fidelity && authority) {
    Log::write("写入目标已授权（回退路径）：" + std::string(reason));
    return VoiceTurnTerminalOutcome::writeArtifact({*artifact, VoiceTurnWriteSurface::validatedTarget(*authority),
                                                    VoiceTurnWriteMutationSource::fidelityArtifact, std::nullopt});
  }
  // Names only the first condition that failed, in this order: a denied lane with a confidence of
  // 0.5 is logged as the lane's refusal. The last case needs no test, since the other three
  // conditions hold by then.
  const char* downgrade = !permitsValidatedTarget ? "lane_denies_validated_target"
                          : !assured              ? "transcript_assurance_low"
                          : !fidelity             ? "write_intent_not_fidelity"
                                                  : "write_authority_missing";
  Log::write("写入降级为 Result Slip（回退路径）：" + std::string(reason) + " · " + downgrade);
  return VoiceTurnTerminalOutcome::writeArtifact({*artifact, VoiceTurnWriteSurface::resultSlip(),
                                                  VoiceTurnWriteMutationSource::fidelityArtifact, std::nullopt});
}

VoiceTurnTerminalOutcome VoiceTurnOrchestrator::writeArtifact(
    std::string_view text, const VoiceTurnOrchestratorInput& input, VoiceTurnWriteIntentKind requiredKind,
    bool mayUseValidatedTarget, std::optional<AgentLoopTerminalReceiptProof> terminalReceiptProof) const {
  const auto invalid = [] { return VoiceTurnTerminalOutcome::failed("agent_write_artifact_invalid"); };
  const std::string& transcript = input.authoritativeTranscript.text();
  // Both sides of the comparison are normalized, so "ＡＢＣ " in answer to the transcript "ABC" is a
  // repetition and is refused.
  if (text::trimmed(text).empty() ||
      !VoiceTurnWriteMutationAdmissionPolicy::isSafeArtifactText(text, kMaximumArtifactBytes) ||
      comparable(text) == comparable(transcript)) {
    return invalid();
  }
  const bool generated = requiredKind == VoiceTurnWriteIntentKind::generatedArtifact;
  if (generated) {
    // The proof's presence is tested before it is dereferenced, so the order of these tests
    // matters. The digest covers the text as received, not a trimmed form: one added space breaks
    // the match.
    if (!VoiceTurnWriteMutationAdmissionPolicy::generatedArtifactIsDistinct(text, transcript) ||
        input.writeIntentKind != VoiceTurnWriteIntentKind::generatedArtifact || !terminalReceiptProof ||
        !terminalReceiptProof->isSelfConsistent() ||
        terminalReceiptProof->canonicalTextSHA256 != crypto::sha256Hex(text) ||
        terminalReceiptProof->spokenSummarySHA256) {
      return invalid();
    }
  } else if (input.writeIntentKind != requiredKind) {
    // For kinds other than generated the proof is not examined; it travels with the artifact as
    // given.
    return invalid();
  }

  const VoiceTurnWriteMutationSource source =
      generated ? VoiceTurnWriteMutationSource::generatedArtifact : VoiceTurnWriteMutationSource::fidelityArtifact;
  const std::optional<VoiceTurnWriteAuthorityToken> authority = usableWriteAuthority(input);
  // Unlike fallbackWrite, this does not look at the transcript's confidence; a caller that wants
  // it to count must include it in `mayUseValidatedTarget`.
  if (mayUseValidatedTarget && authority) {
    Log::write("写入目标已授权（规划路径）");
    return VoiceTurnTerminalOutcome::writeArtifact({std::string(text), VoiceTurnWriteSurface::validatedTarget(*authority),
                                                    source, std::move(terminalReceiptProof)});
  }
  Log::write(std::string("写入降级为 Result Slip（规划路径）：") +
             (!mayUseValidatedTarget ? "plan_not_validated" : "write_authority_missing"));
  return VoiceTurnTerminalOutcome::writeArtifact(
      {std::string(text), VoiceTurnWriteSurface::resultSlip(), source, std::move(terminalReceiptProof)});
}

}  // namespace roridud
