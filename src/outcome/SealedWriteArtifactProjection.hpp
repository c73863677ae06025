#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agentloop/model/AgentLoopTerminalReceiptProof.hpp"
#include "base/async/Clock.hpp"
#include "base/async/WeakPtr.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "durability/TurnOutcomeProjecting.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "outcome/OutcomeProjectionHost.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "unifiedturn/SyntheticQAProjections.hpp"
#include "unifiedturn/UnifiedVoiceTurnServices.hpp"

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
    // The synthetic QA campaign, told of the sealed artifact and its plan; null outside that process mode.
    UnifiedVoiceTurnSyntheticQA* syntheticQA = nullptr;
    // The synthetic QA mode's render-only road: the artifact is only shown on the result slip, its receipt staged
    // and reopened explicitly, and a write off that road ends the campaign. Null in every other mode.
    SyntheticQAProjections* syntheticQAProjections = nullptr;
  };

  explicit SealedWriteArtifactProjection(Dependencies dependencies) : d_(std::move(dependencies)) {}

  // The status sentence when the application with the focus did not answer the target's reading in time.
  static constexpr std::string_view kTargetDidNotAnswerDetail = "原输入目标没有响应；结果保留在 Roridud";

  // `resultSlipDetail` is the status sentence shown when the write ends on the result slip. A write into a target
  // first reads the focused target off the main thread (OutcomeProjectionHost::captureTarget) and goes on when
  // the reading is back: the admission is then checked again, since the turn may have moved meanwhile.
  void projectSealedWriteArtifact(const std::string& text, const TurnFinalResult& sourceResult,
                                  const TurnReference& expected, const SealedWriteProjectionIntent& intent,
                                  VoiceTurnWriteMutationSource mutationSource,
                                  const std::optional<AgentLoopTerminalReceiptProof>& terminalReceiptProof,
                                  const std::string& resultSlipDetail);
  // The quit: a write still waiting for its target's reading (a stopped accessibility bus keeps that for as long
  // as it stays stopped) is kept among the recent results as a write the target did not answer, so that the next
  // start offers its words; whether any was waiting. The admission is checked as the reading's return would.
  bool keepWritesAwaitingTheirTarget();

 private:
  using Outcome = OutcomeProjectionHost::SettlementOutcome;

  // One call's arguments, carried across the target's reading.
  struct Request {
    std::string text;
    TurnFinalResult sourceResult;
    TurnReference expected;
    SealedWriteProjectionIntent intent;
    VoiceTurnWriteMutationSource mutationSource;
    std::optional<AgentLoopTerminalReceiptProof> terminalReceiptProof;
    std::string resultSlipDetail;
  };

  // False, with the turn settled, when the admission refuses.
  bool admit(const Request& request);
  // `fresh` is the focused target read for a write into a target; none for the result slip.
  void project(const Request& request, const std::optional<TargetReading>& fresh);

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
      const std::optional<VoiceTurnWriteAuthorityToken>& issued, VoiceTurnWriteMutationSource mutationSource,
      const std::optional<TargetFingerprint>& fresh);

  Dependencies d_;
  // The writes whose target's reading is out, by reading: the quit keeps them, a reading's return takes its own.
  std::map<std::uint64_t, Request> awaitingTarget_;
  std::uint64_t nextReading_ = 0;
  WeakPtrFactory<SealedWriteArtifactProjection> weakFactory_{this};
};

}  // namespace roridud
