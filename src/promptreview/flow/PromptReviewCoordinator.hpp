#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/model/ProviderEffectAuthorization.hpp"
#include "agents/sessions/AgentSession.hpp"
#include "agents/sessions/VoiceSessionCreationPolicy.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Task.hpp"
#include "context/ContextValues.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "gateway/PromptDraft.hpp"
#include "gateway/TurnReference.hpp"
#include "promptreview/PromptTurnValues.hpp"
#include "promptreview/VoiceTaskProviderAuthority.hpp"
#include "promptreview/flow/PromptPreviewDecision.hpp"
#include "promptreview/flow/PromptReviewHost.hpp"

namespace roridud {

// Raised by the decision execution when a reviewed prompt's effect must not happen; caught by its own failure
// handling, never by a caller.
class PromptDispatchPreparationFailure : public std::exception {
 public:
  explicit PromptDispatchPreparationFailure(PromptDispatchPreparationError error) : error_(error) {}
  [[nodiscard]] PromptDispatchPreparationError error() const noexcept { return error_; }
  [[nodiscard]] const char* what() const noexcept override { return "prompt dispatch preparation refused"; }

 private:
  PromptDispatchPreparationError error_;
};

// The application side of an Agent Prompt between the task proposal and its one provider effect: preparing the
// draft for the visible review (personal context, the screen-context slot), the user's decision at the send
// boundary, its execution into exactly the reviewed session (a new task, an answer, an approval, or a created
// session), the one-shot authorization of that effect, and the revocation of every piece of pending prompt work.
// The review itself is drawn elsewhere and reached through the host.
//
// Threading: main executor only. Its tasks run there too, except the part of a new-task dispatch that binds the
// authorization, reads the sessions document and starts the dispatch, which runs on `background`. Tasks hold
// the coordinator weakly and do nothing once it is gone.
class PromptReviewCoordinator : public std::enable_shared_from_this<PromptReviewCoordinator> {
 public:
  // Interaction identifiers per binding identifier; filled by the runtime output handling, never empty sets.
  using PendingInteractionCache = std::map<std::string, std::set<std::string>>;
  using ReviewCompletion = std::function<void(const PromptPreviewDecision&)>;

  static constexpr std::string_view unifiedTaskProposalVersion = "unified-task-proposal-v1";
  static constexpr double sessionsDocumentMaximumAge = 60;
  static constexpr double handoffRuntimeTimeoutSeconds = 5.0;

  // `sharedInteractions`, when given, is the one table of waiting interactions the runtime output handling fills
  // (it must outlive the coordinator); else the coordinator keeps its own.
  [[nodiscard]] static std::shared_ptr<PromptReviewCoordinator> make(
      PromptReviewHost& host, Executor& main, Executor& background,
      PendingInteractionCache* sharedInteractions = nullptr);

  // --- Draft preparation ---
  void preparePromptDraftForVisibleReview(const PromptDraft& draft);
  // The completion the review calls with the user's decision. `snapshots` are the interaction snapshots taken
  // per binding when the review was shown.
  [[nodiscard]] ReviewCompletion makeReviewCompletion(const PromptDraft& draft, PromptTurnContext context,
                                                      std::map<std::string, PromptInteractionSnapshot> snapshots);
  void reopenPromptReview(const PromptDraft& draft, const PromptTurnContext& context, const std::string& detail,
                          const std::optional<VoiceSessionCreationIntent>& creationProposal);

  // --- Screen context ---
  void beginPromptScreenContextCapture(const TurnReference& turn,
                                       const std::optional<ScreenCaptureTargetFingerprint>& expectedTarget,
                                       bool requiresExpectedTarget);
  // Cancels the screen capture under way for a prompt, whatever its turn, and forgets its turn and slot.
  void cancelPendingPromptScreenCapture();

  // --- The send boundary ---
  void handlePromptDecision(const PromptPreviewDecision& decision, const PromptTurnContext& context,
                            const TurnReference& transportTurn,
                            const std::optional<PromptInteractionSnapshot>& expectedInteractionSnapshot,
                            const PromptDraft& reviewDraft, const VoiceTaskProviderAuthority& providerAuthority);
  void handleReviewedSessionCreation(const VoiceSessionCreationIntent& proposal, const std::string& text,
                                     const std::optional<std::string>& baseline, bool includeScreenContext,
                                     const PromptTurnContext& context, const TurnReference& transportTurn,
                                     const PromptDraft& reviewDraft, const VoiceTaskProviderAuthority& providerAuthority);
  // The untrusted context that travels with a dispatched prompt; throws PromptDispatchPreparationFailure
  // (screenContextUnavailable) when the selected screen context cannot be sent.
  [[nodiscard]] std::optional<ContextBundle> outboundPromptContext(const PromptTurnContext& context,
                                                                   bool includeScreenContext, Date now);

  // --- The provider effect's authorization ---
  std::shared_ptr<ProviderEffectAuthorization> installManualPromptProviderAuthorization(const TurnReference& turn);
  void cancelManualPromptProviderEffect(const TurnReference& expected,
                                        const std::shared_ptr<ProviderEffectAuthorization>& authorization);
  void finishManualPromptProviderEffect(const TurnReference& expected,
                                        const std::shared_ptr<ProviderEffectAuthorization>& authorization);
  void closeSettledPromptTransport(const TurnReference& expected);
  void abortFailedSessionEffect(TurnMode mode);

  // --- Revocation and the pending-interaction cache ---
  void revokePendingPromptWork(const std::optional<TurnReference>& turn, bool dismissVisiblePreview,
                               bool preserveHandoffUntilRuntime);
  void prunePendingInteractions(const SessionBindingID& binding);
  [[nodiscard]] bool sessionsContainPendingInteractions(const std::vector<AgentSession>& sessions);
  [[nodiscard]] PromptInteractionSnapshot promptInteractionSnapshot(const SessionBindingID& binding);
  [[nodiscard]] PendingInteractionCache& pendingInteractions() { return pendingInteractions_; }
  [[nodiscard]] static SessionBindingID bindingID(const AgentSession& session, const std::string& deviceID);

  // --- State the presentation and the enrichment share ---
  void setVisiblePromptTurn(std::optional<TurnReference> turn) { visiblePromptTurn_ = std::move(turn); }
  [[nodiscard]] const std::optional<TurnReference>& visiblePromptTurn() const { return visiblePromptTurn_; }
  // Starts the enrichment slot of a turn; its token is cancelled when the turn's prompt work is revoked.
  [[nodiscard]] CancellationToken beginEnrichment(const TurnReference& turn);
  // Empties the enrichment slot once its enrichment of `turn` has ended; a slot of another turn stays.
  void finishEnrichment(const TurnReference& turn);
  // Cancels the enrichment under way, whatever its turn, and empties its slot; the review keeps what it shows.
  void cancelPendingEnrichment();

  // Read by tests and the status surfaces.
  [[nodiscard]] const std::optional<TurnReference>& pendingPromptContextTurn() const { return contextTurn_; }
  [[nodiscard]] const std::optional<TurnReference>& pendingPromptScreenCaptureTurn() const { return captureTurn_; }
  [[nodiscard]] const std::shared_ptr<PromptScreenContextSlot>& pendingPromptScreenContextSlot() const {
    return captureSlot_;
  }
  [[nodiscard]] const std::optional<TurnReference>& pendingPromptEnrichmentTurn() const { return enrichmentTurn_; }
  [[nodiscard]] const std::optional<TurnReference>& pendingPromptProviderTurn() const { return providerTurn_; }
  [[nodiscard]] const std::shared_ptr<ProviderEffectAuthorization>& pendingPromptProviderAuthorization() const {
    return providerAuthorization_;
  }
  [[nodiscard]] bool hasPendingPromptProviderTask() const { return providerTask_ != nullptr; }

  // Everything a decision's execution fixed at the send boundary.
  struct ExecutionRequest {
    PrivacyEffectPermit permit;
    TurnReference transportTurn;
    std::optional<PromptInteractionSnapshot> expectedSnapshot;
    SessionBindingID bindingID;
    VoiceTaskProviderOperation operation;
    PromptTurnContext context;
    bool includeScreenContext = false;
    std::string text;
    std::optional<std::string> baseline;
    PromptDraft reviewDraft;
    VoiceTaskProviderAuthority providerAuthority;
    std::shared_ptr<ProviderEffectAuthorization> authorization;
    AgentSession destination;
    bool approvalChallengePresent = false;
    std::string language;
  };
  struct CreationRequest {
    PrivacyEffectPermit permit;
    TurnReference transportTurn;
    VoiceSessionCreationIntent intent;
    PromptTurnContext context;
    bool includeScreenContext = false;
    std::string text;
    VoiceTaskProviderAuthority providerAuthority;
    std::shared_ptr<ProviderEffectAuthorization> authorization;
    PromptDraft reviewDraft;
    std::optional<std::string> baseline;
    std::string spokenProjectLabel;
    std::string language;
  };

  // "Claude Code" or "Codex".
  [[nodiscard]] static std::string providerName(AgentSource source) {
    return source == AgentSource::claude ? "Claude Code" : "Codex";
  }
  [[noreturn]] static void refuse(PromptDispatchPreparationError error) {
    throw PromptDispatchPreparationFailure(error);
  }

  // A text as it may be spoken: canonical and safe, else the safety sentence; cut to `limit` characters.
  [[nodiscard]] static std::string speakableText(const std::string& text, std::size_t limit);

 private:
  struct TaskHandle {
    CancellationSource source;
  };

  PromptReviewCoordinator(PromptReviewHost& host, Executor& main, Executor& background,
                          PendingInteractionCache* sharedInteractions)
      : host_(host),
        main_(main),
        background_(background),
        pendingInteractions_(sharedInteractions != nullptr ? *sharedInteractions : ownInteractions_) {}

  // The conversation runtime of the host's environment; null while none is composed.
  [[nodiscard]] static std::shared_ptr<PromptReviewRuntime> conversationRuntime(PromptReviewHost& host);
  // The same, for work that cannot go on without one: "persistenceUnavailable" when none is composed.
  [[nodiscard]] static std::shared_ptr<PromptReviewRuntime> requireConversationRuntime(PromptReviewHost& host);

  [[nodiscard]] std::optional<PrivacyEffectPermit> readPermit();
  [[nodiscard]] bool personalContextAllowed() const;
  [[nodiscard]] bool isActive(const TurnReference& turn) const;
  [[nodiscard]] bool isLedgerCurrent(const TurnReference& turn);
  [[nodiscard]] bool interactionIsLive(PromptReviewRuntime& runtime, const std::string& id, Date now) const;
  // Spawns `make(token)` on the main executor; the handle cancels it.
  template <class Make>
  std::shared_ptr<TaskHandle> start(Make make) {
    auto handle = std::make_shared<TaskHandle>();
    spawn(main_, make(handle->source.token()));
    return handle;
  }

  static Task<void> preparation(std::weak_ptr<PromptReviewCoordinator> weak, CancellationToken cancellation,
                                PromptDraft draft, PrivacyEffectPermit permit);
  static Task<PromptTurnContext> retrievePromptContext(std::weak_ptr<PromptReviewCoordinator> weak,
                                                       CancellationToken cancellation, PromptDraft draft,
                                                       PrivacyEffectPermit permit);
  static Task<void> screenCapture(std::weak_ptr<PromptReviewCoordinator> weak, CancellationToken cancellation,
                                  TurnReference turn, std::optional<ScreenCaptureTargetFingerprint> target,
                                  std::shared_ptr<PromptScreenContextSlot> slot);
  static Task<void> decisionExecution(std::weak_ptr<PromptReviewCoordinator> weak, CancellationToken cancellation,
                                      std::shared_ptr<ExecutionRequest> request);
  static Task<void> dispatchOffMain(std::shared_ptr<PromptReviewRuntime> runtime, AgentSessionRegistry* registry,
                                    CancellationToken cancellation, std::shared_ptr<ExecutionRequest> request,
                                    std::string prompt);
  static Task<void> answerOrApprove(std::weak_ptr<PromptReviewCoordinator> weak, CancellationToken cancellation,
                                    std::shared_ptr<ExecutionRequest> request,
                                    std::vector<PendingInteractionRecord> records);
  static Task<void> sessionCreation(std::weak_ptr<PromptReviewCoordinator> weak, CancellationToken cancellation,
                                    std::shared_ptr<CreationRequest> request);

  void succeed(const ExecutionRequest& request, bool logUnsettled);
  // After a refused answer or approval: cancels the authorization (which interrupts the run) only when the reply
  // may have reached the provider; one refused before that is let go, leaving the question answerable.
  void releaseRefusedInteractionEffect(const ExecutionRequest& request);
  // `reportedByRuntime`: the runtime already reported the failed start as its run's end.
  void failExecution(const ExecutionRequest& request, std::exception_ptr error, bool cancelled,
                     bool reportedByRuntime);
  void failCreation(const CreationRequest& request, std::exception_ptr error, bool cancelled);
  void beginHandoffNow(const PromptHandoffAuthority& authority, AgentSource source, const std::string& projectTitle);

  PromptReviewHost& host_;
  Executor& main_;
  Executor& background_;

  std::shared_ptr<TaskHandle> contextTask_;
  std::optional<TurnReference> contextTurn_;
  std::shared_ptr<TaskHandle> captureTask_;
  std::optional<TurnReference> captureTurn_;
  std::shared_ptr<PromptScreenContextSlot> captureSlot_;
  std::shared_ptr<TaskHandle> enrichmentTask_;
  std::optional<TurnReference> enrichmentTurn_;
  std::shared_ptr<TaskHandle> providerTask_;
  std::optional<TurnReference> providerTurn_;
  std::shared_ptr<ProviderEffectAuthorization> providerAuthorization_;
  std::optional<TurnReference> visiblePromptTurn_;
  PendingInteractionCache ownInteractions_;
  PendingInteractionCache& pendingInteractions_;
};

}  // namespace roridud
