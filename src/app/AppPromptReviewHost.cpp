/*
 * Joins the prompt review's coordinator, its draft presentation, the island preview and the
 * optional enrichment, and answers their questions from the application's services. A proposal
 * enters at reviewTaskProposal, goes to the coordinator, and a ready draft goes to the
 * presentation, whose ports lead to the preview; the user's decision returns through another port
 * to the coordinator. The preview is built late and may stay null without an island, so the calls
 * that need it test it first. The coordinator must exist before anything that can reach it and
 * must go last.
 */
#include "app/AppPromptReviewHost.hpp"

#include "app/AppSyntheticQA.hpp"

#include <variant>

#include "agentvoice/AnnouncementTriage.hpp"
#include "app/AppRuntimeEnvironment.hpp"
#include "base/async/Clock.hpp"
#include "base/async/SerialQueue.hpp"
#include "dictation/DictationController.hpp"
#include "foundation/Log.hpp"
#include "localgrammar/LocalStatusSpeech.hpp"
#include "outcome/OutcomeProjectionHost.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "promptreview/flow/PromptReviewCoordinator.hpp"
#include "promptreview/view/PromptDraftPresentation.hpp"
#include "promptreview/view/PromptPreviewController.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace roridud {

namespace {

// Narrows the flat authority, whose IDs are optional, to the island's variant. An interaction
// needs both of its IDs, which also makes the dereferences below valid: with a runID but no
// interactionID the result is a NewRun that keeps just the binding and the cutoff.
AgentIslandPromptHandoffAuthority islandAuthority(const PromptHandoffAuthority& authority) {
  if (authority.kind == PromptHandoffAuthority::Kind::interaction && authority.runID && authority.interactionID) {
    return {AgentIslandPromptHandoffAuthority::Interaction{authority.bindingID, *authority.runID,
                                                           *authority.interactionID,
                                                           authority.semanticOriginCutoffNanoseconds}};
  }
  return {AgentIslandPromptHandoffAuthority::NewRun{authority.bindingID, authority.semanticOriginCutoffNanoseconds}};
}

// The way back from the island's variant, used by handoffIdentity. A new run gets empty run and
// interaction IDs. An interaction that islandAuthority turned into a NewRun for want of an ID
// therefore comes back as Kind::newRun, not as the interaction it started as.
PromptHandoffAuthority promptAuthority(const AgentIslandPromptHandoffAuthority& authority) {
  if (const auto* run = std::get_if<AgentIslandPromptHandoffAuthority::NewRun>(&authority.value)) {
    return {PromptHandoffAuthority::Kind::newRun, run->bindingID, std::nullopt, std::nullopt,
            run->semanticOriginCutoffNanoseconds};
  }
  // std::get throws std::bad_variant_access when the variant holds something else, so a further
  // alternative in the island's type would need a branch of its own here.
  const auto& interaction = std::get<AgentIslandPromptHandoffAuthority::Interaction>(authority.value);
  return {PromptHandoffAuthority::Kind::interaction, interaction.bindingID, interaction.runID,
          interaction.interactionID, interaction.semanticOriginCutoffNanoseconds};
}

// The part of a new-task dispatch that leaves main. A Send's dispatch resumes here when the agent's handshake
// settles, which can be after the host, and the whole composition, are gone (a quit while an agent starts): the
// queue is never destroyed, so that resumption always has a thread to run on, and finds the coordinator gone.
SerialQueue& dispatchQueue() {
  static SerialQueue* const queue = new SerialQueue("com.internal.roridud.prompt-review");
  return *queue;
}

}  // namespace

// Builds in order of dependence: the runtime ports, the coordinator, the presentation, then the
// enrichment, which is handed the coordinator by reference. The lambdas capture this and look at
// preview_ and enrichment_ when called, so both may still be null here. They also tie the host to
// its address.
AppPromptReviewHost::AppPromptReviewHost(Dependencies dependencies) : d_(std::move(dependencies)) {
  AppRuntimeEnvironment& environment = d_.environment;
  // The lambda binds the Clock itself rather than the host, so a copy of the shared adapter that
  // outlasts the host can still tell the time as long as the clock lives.
  runtime_.conversation = std::make_shared<ConversationRuntimePromptAdapter>(
      environment.conversation(), environment.identity().deviceID, [&clock = d_.clock] { return clock.wallNow(); });
  runtime_.contextHub = environment.contextHub();
  runtime_.resolveScreenHit = d_.resolveScreenHit;
  // The table the runtime's output speech keeps: what the review snapshots is what the runtime last said waits.
  coordinator_ = PromptReviewCoordinator::make(*this, d_.main, dispatchQueue(), &environment.pendingInteractions());

  PromptDraftPresentation::Ports ports;
  ports.activeSessionTurn = [this] { return activeSessionTurn(); };
  // Either source alone blocks capture. Both are asked again at each call, so a block that begins
  // during a review is seen.
  ports.captureBlocked = [this] { return d_.privacy.anyCaptureBlocked() || secureEventInputEnabled(); };
  ports.ledgerIsCurrent = [this](const TurnReference& turn) { return turnLedger().isCurrent(turn.id, turn.generation); };
  ports.loadValidatedSessions = [this]() -> std::optional<std::vector<AgentSession>> {
    // An exception here becomes an empty optional, which stays distinct from a document that was
    // read and lists no sessions, an empty vector.
    try {
      return sessionRegistry().loadValidated(PromptReviewCoordinator::sessionsDocumentMaximumAge, now());
    } catch (const std::exception& error) {
      log(std::string("Agent 会话文档不可用：") + error.what());
      return std::nullopt;
    }
  };
  ports.speechLanguage = [this](const std::string& text) { return speechLanguage(text); };
  ports.setProcessing = [this](const std::string& detail) { d_.setState(AppState::processing, detail); };
  ports.setVisiblePromptTurn = [this](const TurnReference& turn) { coordinator_->setVisiblePromptTurn(turn); };
  ports.sessionsContainPendingInteractions = [this](const std::vector<AgentSession>& sessions) {
    return coordinator_->sessionsContainPendingInteractions(sessions);
  };
  ports.runtimeDeviceID = [this]() -> std::optional<std::string> { return d_.environment.identity().deviceID; };
  ports.prunePendingInteractions = [this](const SessionBindingID& binding) {
    coordinator_->prunePendingInteractions(binding);
  };
  ports.promptInteractionSnapshot = [this](const SessionBindingID& binding) {
    return coordinator_->promptInteractionSnapshot(binding);
  };
  ports.log = [this](const std::string& line) { log(line); };
  ports.showReview = [this](const PromptDraft& draft, const SessionRoute& route,
                            const VoiceSessionCreationReviewDisposition& disposition,
                            const std::optional<ContextCapsuleSnapshot>& capsule,
                            PromptDraftPresentation::DecisionCallback decided) {
    // Without a preview the draft is dropped: the decision callback is never called, no product
    // event is recorded and reviewShown stays silent.
    if (!preview_) return;
    if (d_.productEvents.loaded()) {
      SignedAppObserverV2Attributes planned;
      planned.outcome = "act";
      planned.responseSurface = "review";
      d_.productEvents.record(SignedAppObserverV2EventName::turnPlan, std::nullopt, planned);
    }
    // Stands between the two events so that the plan is recorded before the review appears and its
    // visibility only after show has returned.
    preview_->show(draft, route, disposition, capsule, false, std::move(decided));
    if (d_.productEvents.loaded()) {
      SignedAppObserverV2Attributes shown;
      shown.success = true;
      shown.visible = true;
      d_.productEvents.record(SignedAppObserverV2EventName::islandReviewVisible, std::nullopt, shown);
    }
    if (d_.reviewShown) d_.reviewShown();
  };
  ports.enrichVisiblePromptDraft = [this](const PromptDraft& draft, const PromptTurnContext& context) {
    if (enrichment_) enrichment_->enrichVisiblePromptDraft(draft, context.personalBundle);
  };
  ports.handlePromptDecision = [this](const PromptPreviewDecision& decision, const PromptTurnContext& context,
                                      const TurnReference& turn,
                                      const std::optional<PromptInteractionSnapshot>& expected,
                                      const std::optional<PromptDraft>& draft,
                                      const VoiceTaskProviderAuthority& authority) {
    // The coordinator takes the draft by reference, so a decision that arrives without one ends
    // here, whatever was decided.
    if (!draft) return;
    coordinator_->handlePromptDecision(decision, context, turn, expected, *draft, authority);
  };
  presentation_ = std::make_unique<PromptDraftPresentation>(std::move(ports));

  if (d_.makeEnrichment) {
    // The answer can come after the review is gone or replaced: without a preview it reaches nothing, and the
    // preview itself refuses a turn it no longer shows.
    PromptDraftEnrichment::Review review;
    review.noteEnrichmentPending = [this] {
      if (preview_) preview_->noteEnrichmentPending();
    };
    review.applyEnrichedText = [this](const std::string& text, const TurnReference& turn) {
      return preview_ != nullptr && preview_->applyEnrichedText(text, turn);
    };
    review.noteEnrichmentSettled = [this](const TurnReference& turn) {
      if (preview_) preview_->noteEnrichmentSettled(turn);
    };
    // The factory runs while this constructor is still at work: the coordinator and the
    // presentation are ready, but enrichment_ is null until it returns.
    enrichment_ = d_.makeEnrichment(*this, *coordinator_, std::move(review));
  }
}

AppPromptReviewHost::~AppPromptReviewHost() {
  // The coordinator's tasks hold it weakly: once it is gone here, nothing of a review reaches back into the host.
  // The enrichment's task holds it weakly: once it is gone, an answer still on its way reaches nothing.
  enrichment_.reset();
  // The presentation's ports dereference coordinator_ without a test, so it has to go while the
  // coordinator is still there.
  presentation_.reset();
  // reset() empties the pointer before it destroys the object, so a callback fired during the
  // teardown finds preview_ null and does nothing.
  preview_.reset();
  coordinator_.reset();
}

std::optional<ScreenCaptureTargetFingerprint> AppPromptReviewHost::screenTargetAtStart() const {
  const std::optional<GestureWindowFingerprint>& window = d_.dictation.screenTargetAtStart();
  if (!window) return std::nullopt;
  return ScreenCaptureTargetFingerprint{window->processIdentifier, window->bundleIdentifier, window->windowID};
}

bool AppPromptReviewHost::available() const { return d_.environment.island() != nullptr; }

void AppPromptReviewHost::reviewTaskProposal(const PromptDraft& draft) {
  // The review's scene is built inside the island's panel when it is first needed, on the thread of its widgets.
  if (!preview_ && d_.environment.island() != nullptr) {
    preview_ = std::make_unique<PromptPreviewController>(*d_.environment.island(),
                                                         [&clock = d_.clock] { return clock.wallNow(); });
  }
  // Comes after the preview is built, because showReview discards a draft that finds none. Without
  // an island the coordinator is still given the draft.
  coordinator_->preparePromptDraftForVisibleReview(draft);
}

std::optional<TurnReference> AppPromptReviewHost::activeSessionTurn() const { return d_.turns.activeSessionTurn(); }

// Writes go to the dictation controller while activeSessionTurn reads from d_.turns, so the two
// dependencies must agree on which turn is current.
void AppPromptReviewHost::setActiveSessionTurn(const TurnReference& turn) { d_.dictation.setActiveSessionTurn(turn); }

bool AppPromptReviewHost::acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                               const std::optional<TurnReference>& turn) const {
  return d_.turns.acceptsPrivacyEffect(permit, turn);
}

// A missing callback counts as secure input being off.
bool AppPromptReviewHost::secureEventInputEnabled() const {
  return d_.secureEventInput && d_.secureEventInput();
}

bool AppPromptReviewHost::settleSessionTurn(const TurnReference& expected, PromptTurnSettlement outcome) {
  const bool settled = d_.turns.settleSessionTurn(expected, outcome == PromptTurnSettlement::delivered
                                                                ? OutcomeProjectionHost::SettlementOutcome::delivered
                                                                : OutcomeProjectionHost::SettlementOutcome::aborted);
  // Pending work is withdrawn only if the turn really was settled by this call, and only for an
  // abort. The flags dismiss the visible preview and do not keep a handoff waiting for the
  // runtime. After a delivery the review is left alone.
  if (settled && outcome == PromptTurnSettlement::aborted) coordinator_->revokePendingPromptWork(expected, true, false);
  return settled;
}

TurnLedger& AppPromptReviewHost::turnLedger() { return d_.turns.turnLedger(); }

void AppPromptReviewHost::resetPhysicalFnGesture() { d_.dictation.resetFnGesture(); }

AgentSessionRegistry& AppPromptReviewHost::sessionRegistry() { return d_.environment.sessionRegistry(); }

Date AppPromptReviewHost::now() const { return d_.clock.wallNow(); }

std::chrono::nanoseconds AppPromptReviewHost::uptime() const { return d_.clock.uptime(); }

std::string AppPromptReviewHost::speechLanguage(const std::string& text) const {
  // Text for which the policy names no concrete language is treated as Chinese, so callers always
  // get a usable tag.
  return d_.languages.concreteLanguage(text, std::nullopt).value_or("zh-CN");
}

void AppPromptReviewHost::failSyntheticQA(const std::string& code, const std::optional<std::string>& prohibitedEffect) {
  if (d_.syntheticQA == nullptr) {
    log("Prompt review synthetic QA failure outside a campaign: " + code);
    return;
  }
  // Noted before the failure, so that the campaign already knows the effect when fail runs.
  // Outside a campaign the effect is not even logged, only the code.
  if (prohibitedEffect) d_.syntheticQA->noteProhibitedEffect(*prohibitedEffect);
  d_.syntheticQA->fail(code);
}

void AppPromptReviewHost::speakFailure(const std::string& project, const std::string& detail,
                                       const std::string& language) {
  // With project "demo" and detail "offline" the line ends in "demo：offline"; with an empty
  // project it ends in "offline" alone, without the separator.
  log("Prompt review: " + (project.empty() ? detail : project + "：" + detail));
  // The status speech screens and seals the sentence itself, and speaks it in the request's language.
  d_.status.speakStatus(SpeechKind::failed, "Roridud", project, detail,
                        language.empty() ? std::nullopt : std::optional(language));
}

void AppPromptReviewHost::notePrimaryProject(const std::string& projectTitle, Date at) {
  log("Agent Prompt 目标项目：" + projectTitle);
  if (d_.announcements != nullptr) d_.announcements->notePrimaryProject(projectTitle, at);
}

void AppPromptReviewHost::presentPromptDraftReady(
    const PromptDraft& draft, const PromptTurnContext& context, bool shouldEnrich,
    const std::optional<VoiceSessionCreationIntent>& creationProposalOverride) {
  presentation_->presentPromptDraftReady(draft, context, shouldEnrich, creationProposalOverride);
  // Read only after the presentation has handled the draft, and it replaces whatever
  // setPendingSpeechSummary stored before.
  speechSummary_ = presentation_->pendingSpeechSummary();
}

void AppPromptReviewHost::beginHandoff(const PromptHandoffAuthority& authority, const std::string& destination) {
  if (preview_) preview_->beginHandoff(islandAuthority(authority), destination, true);
}

std::optional<PromptHandoffAuthority> AppPromptReviewHost::handoffIdentity() const {
  // Empty both without a preview and when the preview has no handoff, so a caller cannot tell the
  // two apart.
  if (!preview_ || !preview_->handoffIdentity()) return std::nullopt;
  return promptAuthority(preview_->handoffIdentity()->authority);
}

void AppPromptReviewHost::settleHandoffAwaitingRuntime(double timeoutSeconds) {
  if (preview_) preview_->settleHandoffAwaitingRuntime(timeoutSeconds);
}

void AppPromptReviewHost::dismissSuperseded() {
  if (preview_) preview_->dismissSuperseded();
}

void AppPromptReviewHost::dismissSettledHandoff() {
  if (preview_) preview_->dismissSettledHandoff();
}

bool AppPromptReviewHost::updateContextCapsule(const ContextCapsuleSnapshot& capsule, const TurnReference& turn,
                                               Date at) {
  // False also when there is no preview to update.
  return preview_ && preview_->updateContextCapsule(capsule, turn, at);
}

// Callers often pass a temporary string, so a sink that keeps the line beyond the call has to copy
// it.
void AppPromptReviewHost::log(std::string_view line) const {
  if (d_.log) {
    d_.log(line);
  } else {
    Log::write(std::string(line));
  }
}

}  // namespace roridud
