#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agentloop/model/AgentLoopShadow.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Task.hpp"
#include "base/async/UniqueFunction.hpp"
#include "base/async/WeakPtr.hpp"
#include "durability/UnifiedVoiceTurnStarting.hpp"
#include "gateway/TurnSpeculativeTranscript.hpp"
#include "gateway/VoiceTurnResultIdentity.hpp"
#include "speech/model/VoiceProfileID.hpp"
#include "unifiedturn/BoundedConversationTurnHandle.hpp"
#include "unifiedturn/UnifiedVoiceTurnOutcomeProjecting.hpp"
#include "unifiedturn/UnifiedVoiceTurnServices.hpp"
#include "voiceturn/NonblockingOptionalWorkHandoff.hpp"
#include "voiceturn/ProductionAgentTools.hpp"
#include "voiceturn/VoiceTurnOrchestrator.hpp"
#include "voiceturn/VoiceTurnPreparedFirstRound.hpp"

namespace roridud {

class AgentLoopTransporting;
class Clock;
class Executor;
class PendingResponseVoices;
class PrivacyEffectFence;
class SemanticAgentLoopResponseSession;

// The speculative first round prepared for a turn while the user still spoke, until the final transcript claims
// or discards it.
struct PendingUnifiedVoiceTurnPreparation {
  TurnReference turn;
  std::uint64_t attempt = 0;
  AgentLoopShadowRequest request;
  std::shared_ptr<NonblockingOptionalWorkHandoff<VoiceTurnPreparedFirstRound>> handoff;
};

// One admitted utterance on its way to the orchestrator.
struct AdmittedUnifiedVoiceTurn {
  TurnFinalResult result;
  TurnReference turn;
  VoiceTurnResultIdentity identity;
  std::string authoritativeText;
  std::optional<double> confidence;
  VoiceTurnCommitLane commitLane = VoiceTurnCommitLane::intent;
  PendingDictation pending;
  PrivacyEffectPermit privacyPermit;
};

// The application side of one unified voice turn: admission of a committed final result (the risk gate, the
// ordered ownership and privacy checks, the local grammars), the planning input and its local contract, the run
// of the voice turn orchestrator as a task of its own, the ownership check when it ends and the hand-over of its
// outcome to the projection; and the cancellation of the turn, of its speculative preparation, and the claim of
// that preparation. It owns the per-turn state and reaches the rest of the application through the small
// interfaces of UnifiedVoiceTurnServices.hpp.
//
// Threading: main executor. The orchestrator's run executes on `runs`; its end comes back to main through a weak
// pointer and is dropped (its early speech revoked) when the controller is gone. Teardown cancels the pending turn.
class UnifiedVoiceTurnController final : public UnifiedVoiceTurnStarting {
 public:
  static constexpr int kTurnDeadlineMilliseconds = 30'000;
  static constexpr std::size_t kMaximumArtifactBytes = 262'144;
  static constexpr std::string_view kMissingTransportLine =
      "统一回路不可用：agent_loop_transport_missing → 内容进入“最近结果”，未写入目标";
  static constexpr std::string_view kMissingTransportDetail = "统一规划暂不可用；内容已保留到“最近结果”，未写入目标";
  static constexpr std::string_view kInvalidInputDetail = "本轮规划输入未通过本地合同；内容已保留到“最近结果”";

  // Compiles the rules a final's words are read by (write intent, host controls, the explicit write forms) on the
  // calling thread. They cost most of a second on a loaded machine, which the launch spends off the main thread
  // rather than the first dictation between its final and its write. Any thread, any number of times.
  static void prepareTextRules();

  // The query of a context search for a turn under its permit; answers on any thread.
  using ContextSearch = std::function<Task<ContextEvidenceGatewayProjection>(
      std::string query, TurnReference turn, PrivacyEffectPermit permit, CancellationToken cancellation)>;
  // The semantic response session of a normal turn, with the bounded-conversation handle bound to it.
  using SemanticSessionFactory = std::function<std::shared_ptr<SemanticAgentLoopResponseSession>(
      const TurnReference& turn, const std::string& authoritativeText, PrivacyEffectPermit permit,
      const std::optional<BoundedConversationTurnHandle>& boundedHandle)>;

  struct Dependencies {
    Executor& main;
    // Where the orchestrator's run and its bounded steps execute, off the main executor.
    Executor& runs;
    Clock& clock;
    const PrivacyEffectFence& fence;
    UnifiedVoiceTurnHost& host;
    UnifiedVoiceTurnReviewSurfaces& review;
    UnifiedVoiceTurnOutcomeProjecting& projection;
    UnifiedVoiceTurnLocalGrammars& grammars;
    UnifiedVoiceTurnResponseAuthorities& responseAuthorities;
    PendingResponseVoices& responseVoices;
    // The application's agent loop transport now; null when it could not be configured.
    std::function<std::shared_ptr<AgentLoopTransporting>()> transport;
    // The synthetic voice-turn QA campaign; null (or unset) outside that mode.
    std::function<UnifiedVoiceTurnSyntheticQA*()> syntheticQA;
    // Unset: no turn has early speech.
    SemanticSessionFactory makeSemanticSession;
    // Unset: every search is refused ("context_search_not_authorized").
    ContextSearch searchContext;
    // The host-control executor of a turn under its permit; unset: every spoken control is refused
    // ("host_control_executor_unavailable").
    std::function<std::shared_ptr<HostControlApplying>(const TurnReference& turn, PrivacyEffectPermit permit)>
        makeHostControlExecutor;
    // Reads "propose_memory_mutation" calls into reviews; null: every memory proposal is refused.
    std::shared_ptr<const MemoryVoiceTurnReviewing> memoryReview;
  };

  explicit UnifiedVoiceTurnController(Dependencies dependencies);
  ~UnifiedVoiceTurnController() override;
  UnifiedVoiceTurnController(const UnifiedVoiceTurnController&) = delete;
  UnifiedVoiceTurnController& operator=(const UnifiedVoiceTurnController&) = delete;

  // ---- UnifiedVoiceTurnStarting ----
  void startUnifiedVoiceTurn(const TurnFinalResult& result) override;
  void cancelPendingUnifiedVoiceTurnPreparation(const std::optional<TurnReference>& expected) override;

  // ---- Cancellation ----
  // Ends the pending turn (of `expected` only, or of any turn when absent): its preparation, host-control
  // authority and observation, early speech and its projection task, profile override, response voices and
  // permits, and its task, whose late outcome the ownership check then drops.
  void cancelPendingUnifiedVoiceTurn(const std::optional<TurnReference>& expected);
  // The quit: admits no further turn, cancels the pending one and calls `ended` on main once every spawned run has
  // come back there, so that no frame of a run is left suspended on an executor the quit is about to stop.
  void stop(UniqueFunction<void()> ended);
  // A new press while the agent still plans: the pending turn's words go to the result slip under `detail`, which
  // settles its session turn; false when no turn was pending.
  bool keepPendingUnifiedVoiceTurnOnResultSlip(const std::string& detail);
  // The prepared first round of `expected` when it still agrees with the planning input; nothing otherwise.
  [[nodiscard]] std::optional<VoiceTurnPreparedFirstRound> claimPendingUnifiedVoiceTurnPreparation(
      const VoiceTurnOrchestratorInput& input, const TurnReference& expected);
  // The speculative preparation's side installs the round it started (replacing, and cancelling, any earlier one).
  void setPendingUnifiedVoiceTurnPreparation(PendingUnifiedVoiceTurnPreparation preparation);

  // ---- Speculative first round ----
  // Prepares the first agent round from a speculative transcript of the turn being committed as an intent, in
  // the background, when nothing about the turn forbids it; a newer attempt of the same turn replaces an older
  // one. A refused transcript cancels that turn's preparation; any other reason to decline leaves no trace.
  void beginUnifiedVoiceTurnPreparation(const TurnSpeculativeTranscript& transcript);
  // The shadow request for `transcript`. Throws AgentLoopProtocolError: "agent_context_invalid",
  // "agent_shadow_transcript_invalid", "agent_shadow_transcript_binding_invalid", "agent_identity_invalid",
  // "agent_shadow_request_invalid" or "agent_shadow_request_too_large".
  [[nodiscard]] AgentLoopShadowRequest makeUnifiedVoiceTurnShadowRequest(const TurnSpeculativeTranscript& transcript,
                                                                        const TurnReference& expected,
                                                                        const PendingDictation& pending,
                                                                        std::uint64_t privacyEpoch) const;

  // ---- State, for the application's other parts ----
  [[nodiscard]] const std::optional<VoiceTurnResultIdentity>& pendingUnifiedVoiceTurn() const { return pendingTurn_; }
  [[nodiscard]] bool hasPendingTask() const { return pendingTask_.has_value(); }
  [[nodiscard]] bool hasPendingPreparation() const { return pendingPreparation_.has_value(); }
  // Whether the pending preparation has finished, so that a claim now would find its round.
  [[nodiscard]] bool pendingPreparationFinished() const {
    return pendingPreparation_ && pendingPreparation_->handoff && pendingPreparation_->handoff->hasPublished();
  }
  // Its round still streams after its plan was accepted: a claim now cancels it and the turn asks on its own.
  [[nodiscard]] bool pendingPreparationStreamsBehindItsPlan() const {
    return pendingPreparation_ && pendingPreparation_->handoff &&
           pendingPreparation_->handoff->streamsBehindProtectedRoute();
  }
  [[nodiscard]] const std::shared_ptr<SemanticAgentLoopResponseSession>& activeSemanticResponseSession() const {
    return activeSemanticSession_;
  }
  [[nodiscard]] const std::optional<std::pair<TurnReference, VoiceProfileID>>& activeVoiceTurnProfileOverride() const {
    return activeProfileOverride_;
  }
  void clearVoiceTurnProfileOverride(const TurnReference& turn);

  // ---- Steps, public for the benchmark and the tests ----
  // The explicit write body of a fidelity command ("请写下：…", "type: …"), or nothing.
  [[nodiscard]] static std::optional<std::string> explicitWriteBody(std::string_view authoritativeText);
  // The orchestrator that will run an admitted turn (transport, gate, executors, session, budget).
  [[nodiscard]] std::shared_ptr<VoiceTurnOrchestrator> makeOrchestrator(
      const std::shared_ptr<AgentLoopTransporting>& transport, const TurnReference& turn, PrivacyEffectPermit permit,
      std::shared_ptr<SemanticAgentLoopResponseSession> session) const;

 private:
  struct RunCapture;

  [[nodiscard]] UnifiedVoiceTurnSyntheticQA* syntheticQA() const;
  [[nodiscard]] std::optional<AdmittedUnifiedVoiceTurn> admit(const TurnFinalResult& result);
  bool tryLocalGrammars(const AdmittedUnifiedVoiceTurn& turn);
  void run(AdmittedUnifiedVoiceTurn turn);
  void finishRun(const RunCapture& capture, VoiceTurnTerminalOutcome outcome);
  void fallBack(const AdmittedUnifiedVoiceTurn& turn, std::string_view detail);

  Dependencies deps_;
  std::optional<PendingUnifiedVoiceTurnPreparation> pendingPreparation_;
  std::optional<VoiceTurnResultIdentity> pendingTurn_;
  // What the pending turn asked, kept while it runs so that a new press can still leave it on the result slip.
  struct PendingWords {
    std::string text;
    TurnFinalResult result;
    TurnReference turn;
  };
  std::optional<PendingWords> pendingWords_;
  // The cancellation of the running task; its outcome arrives through `weakFactory_`.
  std::optional<CancellationSource> pendingTask_;
  // Runs spawned whose end has not reached main yet, and what `stop` waits to call once there are none.
  std::size_t runsInFlight_ = 0;
  bool stopped_ = false;
  UniqueFunction<void()> onRunsEnded_;
  std::shared_ptr<SemanticAgentLoopResponseSession> activeSemanticSession_;
  std::optional<std::pair<TurnReference, VoiceProfileID>> activeProfileOverride_;
  // Expires with the controller; tool callbacks on other threads test it before they call back.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
  WeakPtrFactory<UnifiedVoiceTurnController> weakFactory_{this};
};

}  // namespace roridud
