#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/ProviderEffectAuthorization.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/PromptDraft.hpp"
#include "gateway/TurnReference.hpp"
#include "promptreview/PromptReviewDecision.hpp"
#include "promptreview/PromptTurnValues.hpp"
#include "promptreview/VoiceTaskProviderAuthority.hpp"

namespace roridud {

// Everything the prompt provider task needs to perform the one provider effect of a reviewed decision.
struct PromptProviderTaskRequest {
  TurnReference turn;
  std::optional<PromptInteractionSnapshot> expectedInteractionSnapshot;
  SessionBindingID bindingID;
  VoiceTaskProviderOperation operation;
  PromptTurnContext context;
  bool includeScreenContext = false;
  std::string text;
  VoiceTaskProviderAuthority authority;
  std::shared_ptr<ProviderEffectAuthorization> authorization;
  PrivacyEffectPermit privacyPermit;
  AgentSession destination;
  bool carriesApprovalChallengeToken = false;
  std::optional<PromptDraft> draft;
  std::optional<std::string> baseline;
  std::string speechLanguage;
};

// What reviewed session creation is handed.
struct ReviewedSessionCreationRequest {
  VoiceSessionCreationIntent proposal;
  std::string text;
  std::optional<std::string> baseline;
  bool includeScreenContext = false;
  PromptTurnContext context;
  TurnReference turn;
  std::optional<PromptDraft> draft;
  VoiceTaskProviderAuthority authority;
};

// The synchronous send boundary of a reviewed Agent Prompt: it re-checks on the main thread everything that may
// have moved since the review was shown and turns one decision into at most one provider operation, or refuses
// with a status line. It never reroutes: a refused decision causes no provider effect and never falls back to
// another session. The coordinator's state and services are its ports. Main thread only.
class PromptDecisionHandling {
 public:
  enum class StateKind { idle, processing, error };

  struct Ports {
    std::function<std::optional<TurnReference>()> activeSessionTurn;
    // Notes the prohibited provider dispatch and fails a running synthetic QA run; false when none runs.
    std::function<bool()> failSyntheticQAProviderDispatch;
    // The runtime environment's device identifier; absent when the local agent runtime could not be built.
    std::function<std::optional<std::string>()> runtimeDeviceID;
    PrivacyEffectFence* privacyEffectFence = nullptr;
    std::function<bool(PrivacyEffectPermit, const TurnReference&)> acceptsPrivacyEffect;
    std::function<void(StateKind, std::optional<std::string>)> setState;
    std::function<void(const std::string&)> log;
    std::function<void(const TurnReference&, bool dismissVisiblePreview, bool preserveHandoffUntilRuntime)>
        revokePendingPromptWork;
    // Settles the turn aborted, telling the session arbiter, with no preserved capture buffer generation.
    std::function<void(const TurnReference&)> settleAborted;
    std::function<void(ReviewedSessionCreationRequest)> handleReviewedSessionCreation;
    std::function<void(const std::string& projectTitle)> notePrimaryProject;
    // The concrete speech language of a text with no explicit language.
    std::function<std::string(const std::string&)> speechLanguage;
    std::function<PromptInteractionSnapshot(const SessionBindingID&)> promptInteractionSnapshot;
    // Reopens the review with the draft and the same context, later on the main thread.
    std::function<void(const PromptDraft&, const PromptTurnContext&)> reopenPromptReview;
    std::function<void(const std::string& summary, const AgentSession&)> writeSessionTaskDetail;
    std::function<std::shared_ptr<ProviderEffectAuthorization>(const TurnReference&)>
        installManualPromptProviderAuthorization;
    // Starts the prompt provider task; the previous task's handle is released by the coordinator.
    std::function<void(PromptProviderTaskRequest)> startPromptProviderTask;
  };

  explicit PromptDecisionHandling(Ports ports) : ports_(std::move(ports)) {}

  void handlePromptDecision(const PromptPreviewDecision& decision, const PromptTurnContext& context,
                            const TurnReference& transportTurn,
                            const std::optional<PromptInteractionSnapshot>& expectedInteractionSnapshot,
                            const std::optional<PromptDraft>& reviewDraft,
                            const VoiceTaskProviderAuthority& providerAuthority);

  // The spoken summary kept for the session's task detail; empty until a Send set one.
  [[nodiscard]] const std::string& pendingSpeechSummary() const { return pendingSpeechSummary_; }

  // The sanitized spoken form of an edited text, or the safety sentence; cut to 120 characters and trimmed.
  [[nodiscard]] static std::string spokenSummary(const std::string& editedText);

 private:
  void refuse(const TurnReference& turn, const std::string& message);

  Ports ports_;
  std::string pendingSpeechSummary_;
};

}  // namespace roridud
