#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/sessions/AgentSession.hpp"
#include "agents/sessions/AgentSessionRouter.hpp"
#include "agents/sessions/VoiceSessionCreationPolicy.hpp"
#include "gateway/PromptDraft.hpp"
#include "gateway/TurnReference.hpp"
#include "promptreview/VoiceTaskProviderAuthority.hpp"
#include "promptreview/flow/PromptPreviewDecision.hpp"
#include "promptreview/PromptTurnValues.hpp"

namespace roridud {

// Shows a finished Agent Prompt draft for review once its context is ready: re-checks that the turn is still
// current and no privacy block is active, decides the destinations (the routed sessions, or one proposed new
// session), records every session's pending-interaction snapshot so the send boundary can see changes, opens the
// review with a decision callback and, for a prompt that creates nothing, starts enrichment. Main thread only.
class PromptDraftPresentation {
 public:
  using DecisionCallback = std::function<void(const PromptPreviewDecision&)>;

  struct Ports {
    std::function<std::optional<TurnReference>()> activeSessionTurn;
    // Sleep, screen lock or secure input blocks capture; or the system's secure event input is on.
    std::function<bool()> captureBlocked;
    std::function<bool(const TurnReference&)> ledgerIsCurrent;
    // The validated sessions no older than 60 seconds; absent when the registry cannot be loaded.
    std::function<std::optional<std::vector<AgentSession>>()> loadValidatedSessions;
    VoiceSessionCreationPolicy::DirectoryValidator directoryValidator = VoiceSessionCreationPolicy::existingAbsoluteDirectory;
    std::function<std::string(const std::string&)> speechLanguage;
    std::function<void(const std::string&)> setProcessing;
    std::function<void(const TurnReference&)> setVisiblePromptTurn;
    std::function<bool(const std::vector<AgentSession>&)> sessionsContainPendingInteractions;
    std::function<std::optional<std::string>()> runtimeDeviceID;
    std::function<void(const SessionBindingID&)> prunePendingInteractions;
    std::function<PromptInteractionSnapshot(const SessionBindingID&)> promptInteractionSnapshot;
    std::function<void(const std::string&)> log;
    std::function<void(const PromptDraft&, const SessionRoute&, const VoiceSessionCreationReviewDisposition&,
                       const std::optional<ContextCapsuleSnapshot>&, DecisionCallback)>
        showReview;
    std::function<void(const PromptDraft&, const PromptTurnContext&)> enrichVisiblePromptDraft;
    // The send boundary, handed each decision for a turn still current.
    std::function<void(const PromptPreviewDecision&, const PromptTurnContext&, const TurnReference&,
                       const std::optional<PromptInteractionSnapshot>&, const std::optional<PromptDraft>&,
                       const VoiceTaskProviderAuthority&)>
        handlePromptDecision;
  };

  explicit PromptDraftPresentation(Ports ports) : ports_(std::move(ports)) {}

  void presentPromptDraftReady(const PromptDraft& draft, const PromptTurnContext& context, bool shouldEnrich,
                               const std::optional<VoiceSessionCreationIntent>& creationProposalOverride);

  [[nodiscard]] const std::string& pendingSpeechSummary() const { return pendingSpeechSummary_; }

  // Whether the raw text asks for a new session, by the three request patterns.
  [[nodiscard]] static bool requestsSessionCreation(const std::string& rawText);
  // The sanitized draft summary, or the safety sentence in `language`; cut to 200 characters and trimmed.
  [[nodiscard]] static std::string spokenSummary(const std::string& speechSummary, const std::string& language);

 private:
  Ports ports_;
  std::string pendingSpeechSummary_;
};

}  // namespace roridud
