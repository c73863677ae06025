#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "agents/sessions/AgentSessionRegistry.hpp"
#include "agents/sessions/VoiceSessionCreationPolicy.hpp"
#include "base/Date.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/PromptDraft.hpp"
#include "gateway/TurnLedger.hpp"
#include "gateway/TurnReference.hpp"
#include "promptreview/ContextCapsuleSnapshot.hpp"
#include "promptreview/PromptTurnValues.hpp"
#include "promptreview/ScreenCaptureTarget.hpp"
#include "promptreview/flow/PromptReviewRuntime.hpp"
#include "shell/AppState.hpp"

namespace roridud {

// Which turn-ending outcome a prompt turn is settled with.
enum class PromptTurnSettlement : std::uint8_t { delivered, aborted };

// The island handoff of a sent prompt: a new run of a binding, or the answer or approval of one interaction.
struct PromptHandoffAuthority {
  enum class Kind : std::uint8_t { newRun, interaction };
  Kind kind = Kind::newRun;
  SessionBindingID bindingID;
  std::optional<AgentRunID> runID;
  std::optional<StableRuntimeID<ProviderInteractionIDScope>> interactionID;
  std::uint64_t semanticOriginCutoffNanoseconds = 0;
  friend bool operator==(const PromptHandoffAuthority&, const PromptHandoffAuthority&) = default;
};

// The screen-context service as prompt review uses it. Absent while the service is not composed: the prompt then
// has no screen context.
class PromptScreenContextService {
 public:
  enum class State : std::uint8_t { off, ready, capturing, paused, unavailable };
  virtual ~PromptScreenContextService() = default;
  [[nodiscard]] virtual State state() const = 0;
  // Captures the expected window and saves it; nothing when the capture is refused, fails, is cancelled before
  // the save or comes too late (the service reports why).
  virtual Task<std::optional<ScreenContextRef>> captureAndPersist(std::string purpose, TurnReference expectedTurn,
                                                                  std::optional<ScreenCaptureTargetFingerprint> target,
                                                                  CancellationToken cancellation) = 0;
  // The source the user allowed, for capsules without a saved capture.
  [[nodiscard]] virtual ContextCapsuleSource allowedSource() const = 0;
  // The source of a saved capture.
  [[nodiscard]] virtual ContextCapsuleSource source(const ScreenContextRef& reference) const = 0;
};

// What the prompt review coordinator uses of the application: the session turn and its one settlement, the
// privacy fence, the status line and spoken failures, the review presentation on the island, the learning that
// follows a sent prompt and the runtime environment once it is composed. The application implements it; tests
// use a recording double.
// Threading: main executor only.
class PromptReviewHost {
 public:
  virtual ~PromptReviewHost() = default;

  // --- Turn and privacy ---
  [[nodiscard]] virtual std::optional<TurnReference> activeSessionTurn() const = 0;
  // Only for a failed session effect with no turn, so that the arbiter still hears the turn end.
  virtual void setActiveSessionTurn(const TurnReference& turn) = 0;
  [[nodiscard]] virtual PrivacyEffectFence& privacyEffectFence() = 0;
  // The fence at the permit's epoch, no sleep, screen-lock or secure-input block, and the turn (when given) is
  // the active session turn.
  [[nodiscard]] virtual bool acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                                  const std::optional<TurnReference>& turn) const = 0;
  // The system's secure event input.
  [[nodiscard]] virtual bool secureEventInputEnabled() const = 0;
  // Settles `expected` once, notifying the session arbiter; false for a settled or older turn. An aborted
  // settlement revokes the turn's prompt work itself.
  virtual bool settleSessionTurn(const TurnReference& expected, PromptTurnSettlement outcome) = 0;
  virtual TurnLedger& turnLedger() = 0;
  [[nodiscard]] virtual std::optional<ScreenCaptureTargetFingerprint> screenTargetAtStart() const = 0;
  // Clears the physical fn gesture and its permit, for a dictation effect that failed.
  virtual void resetPhysicalFnGesture() = 0;

  // --- Configuration and services ---
  // `allow_remote_personal_context_egress` of a loaded configuration; false without one.
  [[nodiscard]] virtual bool allowsRemotePersonalContextEgress() const = 0;
  [[nodiscard]] virtual PromptRuntimeEnvironment* runtimeEnvironment() = 0;
  [[nodiscard]] virtual AgentSessionRegistry& sessionRegistry() = 0;
  [[nodiscard]] virtual PromptScreenContextService* screenContextService() = 0;
  [[nodiscard]] virtual VoiceSessionCreationPolicy::DirectoryValidator directoryValidator() const {
    return VoiceSessionCreationPolicy::existingAbsoluteDirectory;
  }
  [[nodiscard]] virtual Date now() const = 0;
  [[nodiscard]] virtual std::chrono::nanoseconds uptime() const = 0;
  // The concrete speech language of a text.
  [[nodiscard]] virtual std::string speechLanguage(const std::string& text) const = 0;

  // --- Synthetic QA ---
  [[nodiscard]] virtual bool syntheticQAActive() const = 0;
  // Records the prohibited effect (when given) and fails the campaign with `code`.
  virtual void failSyntheticQA(const std::string& code, const std::optional<std::string>& prohibitedEffect) = 0;

  // --- Surfaces ---
  virtual void setState(AppState state, const std::string& detail) = 0;
  // A local status sentence, kind failed, source "Roridud".
  virtual void speakFailure(const std::string& project, const std::string& detail, const std::string& language) = 0;
  virtual void setPendingSpeechSummary(const std::string& summary) = 0;
  [[nodiscard]] virtual std::string pendingSpeechSummary() const = 0;
  virtual void notePrimaryProject(const std::string& projectTitle, Date at) = 0;
  // The spoken-correction grammar; true when the utterance was a correction and was handled.
  virtual bool handleNaturalVoiceCorrection(const std::string& utterance, bool requireExplicitIntent,
                                            const std::string& resultID) = 0;

  // --- The review on the island ---
  // Shows the draft (the context's screen slot gives its capsule) and, when asked, starts its enrichment.
  virtual void presentPromptDraftReady(const PromptDraft& draft, const PromptTurnContext& context, bool shouldEnrich,
                                       const std::optional<VoiceSessionCreationIntent>& creationProposalOverride) = 0;
  virtual void beginHandoff(const PromptHandoffAuthority& authority, const std::string& destination) = 0;
  // The handoff the review recorded, if any.
  [[nodiscard]] virtual std::optional<PromptHandoffAuthority> handoffIdentity() const = 0;
  virtual void settleHandoffAwaitingRuntime(double timeoutSeconds) = 0;
  virtual void dismissSuperseded() = 0;
  virtual void dismissSettledHandoff() = 0;
  virtual bool updateContextCapsule(const ContextCapsuleSnapshot& capsule, const TurnReference& turn, Date now) = 0;

  // --- Afterwards ---
  virtual void learnFromPreviewEdit(const PromptDraft& draft, const std::optional<std::string>& baseline,
                                    const std::string& edited) = 0;
  virtual void journalTurn(const std::string& mode, const std::string& raw, const std::string& final) = 0;
};

}  // namespace roridud
