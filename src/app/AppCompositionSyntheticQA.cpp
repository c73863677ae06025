#include "app/AppCompositionParts.hpp"
#include "app/AppBoundedConversation.hpp"
#include "bounded/app/BoundedConversationAppController.hpp"
#include "qa/LivePerformanceRecorder.hpp"
#include "island/view/AgentIslandController.hpp"
#include "promptreview/view/PromptPreviewController.hpp"

namespace roridud {

std::unique_ptr<AppSyntheticQA> AppComposition::Parts::makeSyntheticQA() {
  if (env.syntheticQACampaign == nullptr) return nullptr;
  return std::make_unique<AppSyntheticQA>(AppSyntheticQA::Dependencies{
      *env.syntheticQACampaign,
      [this](SyntheticQACampaign::FinishReceipt receipt, double delaySeconds) {
        if (env.terminateSyntheticQA) env.terminateSyntheticQA(receipt, delaySeconds);
      },
      [this] { revokeForSyntheticQAFinalization(); },
      [this] {
        if (const auto turn = dictation->activeSessionTurn()) {
          dictation->settleSessionTurn(*turn, DictationController::Outcome::aborted, true, std::nullopt);
        } else {
          dictation->stopCaptureForBoundary();
        }
      },
      [this] { return speechOutput->answerRequests(); },
      [this] { return speechOutput->phraseRequests(); },
      [this] { return speechOutput->coordinator().syntheticSpeechLaneIsFullyDrained(); },
      syntheticQADriver(),
      syntheticQAProjection()});
}

// The turn driver reaches the features only once they exist: every member is read when the driver runs.
AppSyntheticQA::Dependencies::Driver AppComposition::Parts::syntheticQADriver() {
  AppSyntheticQA::Dependencies::Driver driver;
  driver.main = &env.main;
  driver.clock = &env.clock;
  driver.configured = [this] { return env.config != nullptr; };
  driver.fixedSpeechReady = [this] {
    return speechOutput->fixedPhrases().readiness() == FixedSpeechReadiness::ready;
  };
  driver.fixedSpeechPrewarmIdle = [this] { return speechOutput->fixedPhrases().idle(); };
  driver.prewarmAgentEntry = [this] { speechOutput->fixedPhrases().prewarmTruthfulConfirmation(true); };
  driver.ownerRuntimeExists = [this] { return runtimeEnvironment != nullptr; };
  driver.externalVoiceSurfaceStarted = [this] {
    return speechOutput->lease().isRunning() || (agentVoice != nullptr && agentVoice->started());
  };
  driver.armCapture = [this](const Bytes& pcm, int chunkMilliseconds, double realTimeFactor,
                             std::function<void(SyntheticCaptureReceipt)> completion) {
    voice->armSyntheticCapture(pcm, chunkMilliseconds, realTimeFactor, std::move(completion));
  };
  driver.engineCapturing = [this] { return voice->isCapturing(); };
  driver.disarmCapture = [this] { voice->disarmSyntheticCapture(); };
  driver.fnPermit = [this] { return fence->currentPermit(); };
  driver.fnDown = [this](std::optional<PrivacyEffectPermit> permit) { dictation->fnDown(permit); };
  driver.fnUp = [this](std::optional<PrivacyEffectPermit> permit, std::uint64_t committedAt, VoiceTurnCommitLane lane) {
    dictation->fnUp(permit, committedAt, lane);
  };
  driver.dictationCapturing = [this] { return dictation->captureMode() == VoiceCaptureMode::dictation; };
  driver.dictationStarted = [this] {
    const auto& pending = dictation->pendingManualCapture();
    const auto& turn = dictation->activeSessionTurn();
    return dictation->captureMode() == VoiceCaptureMode::dictation &&
           ((pending && pending->kind == PendingManualCapture::Kind::dictation) ||
            (turn && turn->mode == TurnMode::dictate));
  };
  driver.fnStartRejectionCode = [this]() -> std::string {
    if (ports.secureInput->isSecureEventInputEnabled()) return "fn_start_rejected_secure_input";
    if (fence->isBlocked()) return "fn_start_rejected_privacy_fence";
    if (boundary->anyCaptureBlocked()) return "fn_start_rejected_privacy_capture_blocked";
    if (boundedConversation->controller().phase() != BoundedConversationBridgePhase::idle) {
      return "fn_start_rejected_bounded_session";
    }
    if (dictation->captureMode() == VoiceCaptureMode::dictation) return "fn_start_rejected_no_turn_binding";
    return "fn_start_rejected_capture_mode";
  };
  return driver;
}

AppSyntheticQA::Dependencies::Projection AppComposition::Parts::syntheticQAProjection() {
  AppSyntheticQA::Dependencies::Projection projection;
  projection.responseMode = [this] { return audioPolicy.responseModes().snapshot(); };
  projection.environment = [this] { return responseEnvironment(); };
  projection.deliver = [this](const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan,
                              ResponseDeliveryInvocation invocation) {
    return resultSurfaces->delivery().deliver(envelope, plan, invocation);
  };
  projection.cancelSample = [](const std::string& correlationID) {
    LivePerformanceRecorder::shared().cancel(correlationID);
  };
  projection.cancelLedgerTurn = [this](const TurnReference& turn) {
    if (turnLedger.isCurrent(turn.id, turn.generation)) turnLedger.cancel();
  };
  projection.setState = [this](AppState state, std::optional<std::string> detail) {
    env.interfaceState.set(state, std::move(detail));
  };
  projection.settleTurn = [this](const TurnReference& turn, bool delivered) {
    (void)dictation->settleSessionTurn(
        turn, delivered ? DictationController::Outcome::delivered : DictationController::Outcome::aborted, true,
        std::nullopt);
  };
  projection.markResultSlipVisible = [this](const std::string& correlationID) {
    trace.mark(RuntimeTraceStage::resultSlipExplicitVisible, correlationID,
               static_cast<std::uint64_t>(env.clock.uptime().count()));
  };
  projection.beginPromptReview = [this] {
    dictation->pendingDictation.reset();
    dictation->dispatchSession(SessionArbiter::Event::promptReviewStarted());
  };
  projection.activeSessionTurn = [this] { return dictation->activeSessionTurn(); };
  projection.showTaskReview = [this](const PromptDraft& draft, std::function<void(bool)> decision,
                                     std::function<void(bool)> observation) {
    if (!syntheticQAPreview) {
      if (ports.makeAgentIsland) syntheticQAIsland = ports.makeAgentIsland();
      if (!syntheticQAIsland) return false;
      syntheticQAPreview = std::make_shared<PromptPreviewController>(*syntheticQAIsland);
    }
    // No destination and nothing to send to: the review can only be cancelled.
    syntheticQAPreview->show(draft, SessionRoute{}, VoiceSessionCreationReviewDisposition{}, std::nullopt, true,
                             [decision = std::move(decision)](const PromptPreviewDecision& made) {
                               decision(std::holds_alternative<PromptPreviewDecision::Send>(made.value));
                             });
    syntheticQAPreview->observeAndCancelSyntheticQA(0.15, {}, std::move(observation));
    return true;
  };
  return projection;
}

// The speech coordinator's callbacks reach the campaign after the features that were bound to them, so that what a
// finalization revokes has already been told of the event.
void AppComposition::Parts::bindSyntheticQASpeech() {
  AppSyntheticQA* qa = syntheticQA.get();
  if (qa == nullptr) return;
  // The slip's explicit visibility completes a shown answer's staged receipt.
  resultSurfaces->slip().onVisible = [qa](const ResultSlipExplicitVisibilityBoundary& boundary) {
    qa->resultSlipVisible(boundary);
  };
  SpeechCoordinator& coordinator = speechOutput->coordinator();
  coordinator.onQueueAttempt = [qa, next = std::move(coordinator.onQueueAttempt)](const std::string& correlationID) {
    if (next) next(correlationID);
    qa->speechQueueAttempt(correlationID);
  };
  coordinator.onFirstPlayedSample = [qa, next = std::move(coordinator.onFirstPlayedSample)](
                                        const std::string& correlationID, std::uint64_t hostTime) {
    if (next) next(correlationID, hostTime);
    qa->firstPlayedSample(correlationID);
  };
  coordinator.onOutcome = [qa, next = std::move(coordinator.onOutcome)](const SpeechAnnouncement& announcement,
                                                                        SpeechCoordinatorOutcome outcome) {
    if (next) next(announcement, outcome);
    qa->speechOutcome(announcement.correlationID, outcome);
  };
  coordinator.onPlaybackDrained = [qa, next = std::move(coordinator.onPlaybackDrained)] {
    if (next) next();
    qa->playbackDrained();
  };
}

// Once the campaign's end is claimed nothing of the turn may still happen: every projection authority, the early
// speech, the reviews, the pending speech permits and sealed write, the delivery lane's transaction, then the
// privacy fence (an effect racing this is refused by it) and all speech.
void AppComposition::Parts::revokeForSyntheticQAFinalization() {
  if (spokenAnswers) spokenAnswers->revokeSemanticSpeech(SemanticResponseStreamRevocation::cancelled);
  resultSurfaces->delivery().revokeAll();
  if (syntheticQAPreview) syntheticQAPreview->dismissSuperseded();
  if (promptReview) promptReview->coordinator().revokePendingPromptWork(std::nullopt, true, false);
  if (reviewFlow) reviewFlow->cancelPendingTranscriptReview(false, std::string());
  responseVoices.revokeAll();
  outcome->writes().pendingSealedWriteInsertion.reset();
  lane->cancelActive();
  fence->revoke();
  speechOutput->coordinator().cancelAll();
}

AppSyntheticQA* AppComposition::syntheticQA() { return parts_->syntheticQA.get(); }

}  // namespace roridud
