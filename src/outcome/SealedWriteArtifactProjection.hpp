#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agentloop/model/AgentLoopTerminalReceiptProof.hpp"
#include "base/async/Clock.hpp"
#include "durability/TurnOutcomeProjecting.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "outcome/OutcomeProjectionHost.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"

namespace roridud {

class AuthorizedWriteDelivery;
class ResponseDeliveryCoordinator;
class ResponseModeStore;

// Where the caller wants a write to go: into the target the turn already holds this token for, into the target
// captured at capture start (a token issued now), or only onto the result slip.
struct SealedWriteProjectionIntent {
  struct HostAnchoredWrite {
    friend bool operator==(const HostAnchoredWrite&, const HostAnchoredWrite&) = default;
  };
  struct ResultSlip {
    friend bool operator==(const ResultSlip&, const ResultSlip&) = default;
  };
  std::variant<VoiceTurnWriteAuthorityToken, HostAnchoredWrite, ResultSlip> value;

  [[nodiscard]] static SealedWriteProjectionIntent validatedTarget(VoiceTurnWriteAuthorityToken token) {
    return {std::move(token)};
  }
  [[nodiscard]] static SealedWriteProjectionIntent hostAnchoredWrite() { return {HostAnchoredWrite{}}; }
  [[nodiscard]] static SealedWriteProjectionIntent resultSlip() { return {ResultSlip{}}; }
};

// A turn's text to be written (dictated words or agent-written text) becomes one sealed artifact answer. It may be
// written into the application that had focus at capture start only when the exact turn, its pending dictation,
// privacy permit and fence still hold, the target has not drifted, the token matches, and (for generated text)
// the target is trusted for it; then a mutation authority is issued and the sealed write is recorded for the
// insertion port. Anything else is planned for the result slip. Every path settles the turn once, here or in the
// write delivery.
// Threading: main executor only; the fence and the mode store are read under their own locks, one at a time.
class SealedWriteArtifactProjection {
 public:
  struct Dependencies {
    OutcomeProjectionHost& host;
    std::shared_ptr<PrivacyEffectFence> fence;
    std::shared_ptr<ResponseModeStore> modeStore;
    ResponseDeliveryCoordinator& coordinator;
    // Holds the one pending sealed write, which its insertion port takes.
    AuthorizedWriteDelivery& writes;
    // For a generated text whose proof does not bind it: the spoken request is shown instead.
    TurnOutcomeProjecting& resultSlip;
    std::function<ResponseEnvironment()> environment;
    const Clock& clock;
    std::function<void(std::string_view)> log;  // Log::write when empty
  };

  explicit SealedWriteArtifactProjection(Dependencies dependencies) : d_(std::move(dependencies)) {}

  // `resultSlipDetail` is the status sentence shown when the write ends on the result slip.
  void projectSealedWriteArtifact(const std::string& text, const TurnFinalResult& sourceResult,
                                  const TurnReference& expected, const SealedWriteProjectionIntent& intent,
                                  VoiceTurnWriteMutationSource mutationSource,
                                  const std::optional<AgentLoopTerminalReceiptProof>& terminalReceiptProof,
                                  const std::string& resultSlipDetail);

 private:
  using Outcome = OutcomeProjectionHost::SettlementOutcome;

  void log(std::string_view line) const;
  // The first failing admission test's reason, or none.
  [[nodiscard]] std::optional<std::string_view> admissionRefusal(const std::string& text,
                                                                 const TurnFinalResult& sourceResult,
                                                                 const TurnReference& expected) const;
  void cancelLedgerTurn(const TurnReference& expected);
  void sealFailed(const TurnReference& expected);
  // The mutation authority the intent earns, or none (the result slip).
  [[nodiscard]] std::optional<ValidatedTextMutationAuthority> mutationAuthorityFor(
      const SealedWriteProjectionIntent& intent, const ResponseEnvelope& envelope, const TurnReference& expected,
      const SealedWritePendingDictation& pending, PrivacyEffectPermit permit,
      const std::optional<VoiceTurnWriteAuthorityToken>& issued, VoiceTurnWriteMutationSource mutationSource);

  Dependencies d_;
};

}  // namespace roridud
