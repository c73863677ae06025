#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/SignedAppObserverV2ProductEvents.hpp"
#include "promptreview/flow/PromptReviewHost.hpp"
#include "promptreview/personalization/PromptDraftEnrichment.hpp"

namespace roridud {

class AnnouncementTriage;
class AppSyntheticQA;

class AppRuntimeEnvironment;
class Clock;
class DictationController;
class OutcomeProjectionHost;
class PrivacyBoundaryController;
class PromptDraftPresentation;
class PromptPreviewController;
class PromptReviewCoordinator;
class SpeechLanguagePolicy;
class LocalStatusSpeech;

// Prompt review as this program composes it: a voice turn's task proposal is shown on the Agent Island as an
// editable review (the island never takes focus), and its Send becomes exactly one effect through the runtime
// environment's conversation runtime into the reviewed session. The session turn, its settlement and the privacy
// boundary are the dictation controller's. The screen context of a review is the window dictation found in front at
// the key press, read through the composition's one screen-context service. A shown draft is enriched once through
// the gateway while the user reads it (the editor keeps the user's own edits); a sent prompt is journaled and its
// edits learnt through the composition's personalization.
// Threading: main executor only; the coordinator's off-main dispatch runs on a queue of the host's own.
class AppPromptReviewHost final : public PromptReviewHost {
 public:
  struct Dependencies {
    Executor& main;
    const Clock& clock;
    // Must outlive the host.
    AppRuntimeEnvironment& environment;
    DictationController& dictation;
    OutcomeProjectionHost& turns;
    PrivacyBoundaryController& privacy;
    std::shared_ptr<PrivacyEffectFence> fence;
    std::function<bool()> secureEventInput;
    const SpeechLanguagePolicy& languages;
    std::function<void(AppState, std::string detail)> setState;
    // Where a review's failures are spoken, as the application's own status sentences; must outlive the host.
    LocalStatusSpeech& status;
    std::function<void(std::string_view)> log;
    // The composition's journal and prompt-edit learning; absent: a sent prompt is neither journaled nor learnt.
    std::function<void(const std::string& mode, const std::string& raw, const std::string& final)> journalTurn;
    std::function<void(const PromptDraft&, const std::optional<std::string>& baseline, const std::string& edited)>
        learnFromPreviewEdit;
    // The composition's enrichment of a shown draft, made once for this host and its coordinator and reporting to
    // the review; absent: a draft is shown as it was proposed.
    std::function<std::shared_ptr<PromptDraftEnrichment>(PromptReviewHost&, PromptReviewCoordinator&,
                                                         PromptDraftEnrichment::Review)>
        makeEnrichment;
    // The loaded configuration's switch for personal context leaving the device; absent: it never does.
    std::function<bool()> allowsRemotePersonalContextEgress;
    // The composition's screen-context capture, once it exists; absent or null: a review reads no screen.
    std::function<PromptScreenContextService*()> screenContext;
    // The stored text of a saved capture, or none once it no longer resolves exactly; absent: no screen context
    // can be sent.
    std::function<std::optional<ContextHit>(const ScreenContextRef&)> resolveScreenHit;
    // The synthetic QA campaign, to which every retrieval, capture and dispatch is refused; null outside that mode.
    AppSyntheticQA* syntheticQA = nullptr;
    // Told on main once a review was shown; absent: nothing is.
    std::function<void()> reviewShown = {};
    // The observer's product events (a draft ready for review, the review visible); empty outside the observer
    // modes.
    SignedAppObserverV2ProductEvents productEvents = {};
    // The agents' announcement board: the project a reviewed prompt is sent to becomes one of its primary
    // projects, so that project's reports are heard in the primary-only mode. Null: none becomes primary.
    AnnouncementTriage* announcements = nullptr;
  };

  explicit AppPromptReviewHost(Dependencies dependencies);
  ~AppPromptReviewHost() override;
  AppPromptReviewHost(const AppPromptReviewHost&) = delete;
  AppPromptReviewHost& operator=(const AppPromptReviewHost&) = delete;

  // Whether a review can be shown at all (an island exists).
  [[nodiscard]] bool available() const;
  // Starts the visible review of a voice turn's task proposal; nothing is sent here.
  void reviewTaskProposal(const PromptDraft& draft);

  [[nodiscard]] PromptReviewCoordinator& coordinator() { return *coordinator_; }
  // Null without an island, and until the first review.
  [[nodiscard]] PromptPreviewController* preview() { return preview_.get(); }

  // --- PromptReviewHost ---
  [[nodiscard]] std::optional<TurnReference> activeSessionTurn() const override;
  void setActiveSessionTurn(const TurnReference& turn) override;
  [[nodiscard]] PrivacyEffectFence& privacyEffectFence() override { return *d_.fence; }
  [[nodiscard]] bool acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                          const std::optional<TurnReference>& turn) const override;
  [[nodiscard]] bool secureEventInputEnabled() const override;
  bool settleSessionTurn(const TurnReference& expected, PromptTurnSettlement outcome) override;
  TurnLedger& turnLedger() override;
  [[nodiscard]] std::optional<ScreenCaptureTargetFingerprint> screenTargetAtStart() const override;
  void resetPhysicalFnGesture() override;
  [[nodiscard]] bool allowsRemotePersonalContextEgress() const override {
    return d_.allowsRemotePersonalContextEgress && d_.allowsRemotePersonalContextEgress();
  }
  [[nodiscard]] PromptRuntimeEnvironment* runtimeEnvironment() override { return &runtime_; }
  [[nodiscard]] AgentSessionRegistry& sessionRegistry() override;
  [[nodiscard]] PromptScreenContextService* screenContextService() override {
    return d_.screenContext ? d_.screenContext() : nullptr;
  }
  [[nodiscard]] Date now() const override;
  [[nodiscard]] std::chrono::nanoseconds uptime() const override;
  [[nodiscard]] std::string speechLanguage(const std::string& text) const override;
  [[nodiscard]] bool syntheticQAActive() const override { return d_.syntheticQA != nullptr; }
  void failSyntheticQA(const std::string& code, const std::optional<std::string>& prohibitedEffect) override;
  void setState(AppState state, const std::string& detail) override { d_.setState(state, detail); }
  void speakFailure(const std::string& project, const std::string& detail, const std::string& language) override;
  void setPendingSpeechSummary(const std::string& summary) override { speechSummary_ = summary; }
  [[nodiscard]] std::string pendingSpeechSummary() const override { return speechSummary_; }
  void notePrimaryProject(const std::string& projectTitle, Date at) override;
  bool handleNaturalVoiceCorrection(const std::string&, bool, const std::string&) override { return false; }
  void presentPromptDraftReady(const PromptDraft& draft, const PromptTurnContext& context, bool shouldEnrich,
                               const std::optional<VoiceSessionCreationIntent>& creationProposalOverride) override;
  void beginHandoff(const PromptHandoffAuthority& authority, const std::string& destination) override;
  [[nodiscard]] std::optional<PromptHandoffAuthority> handoffIdentity() const override;
  void settleHandoffAwaitingRuntime(double timeoutSeconds) override;
  void dismissSuperseded() override;
  void dismissSettledHandoff() override;
  bool updateContextCapsule(const ContextCapsuleSnapshot& capsule, const TurnReference& turn, Date now) override;
  void learnFromPreviewEdit(const PromptDraft& draft, const std::optional<std::string>& baseline,
                            const std::string& edited) override {
    if (d_.learnFromPreviewEdit) d_.learnFromPreviewEdit(draft, baseline, edited);
  }
  void journalTurn(const std::string& mode, const std::string& raw, const std::string& final) override {
    if (d_.journalTurn) d_.journalTurn(mode, raw, final);
  }

 private:
  void log(std::string_view line) const;

  Dependencies d_;
  PromptRuntimeEnvironment runtime_;
  std::string speechSummary_;
  std::shared_ptr<PromptReviewCoordinator> coordinator_;
  std::unique_ptr<PromptPreviewController> preview_;
  std::unique_ptr<PromptDraftPresentation> presentation_;
  std::shared_ptr<PromptDraftEnrichment> enrichment_;
};

}  // namespace roridud
