#include "app/AppComposition.hpp"

#include "app/AppCompositionParts.hpp"
#include "foundation/Log.hpp"
#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"
#include "platform/linux/session/SessionBusWatch.hpp"

namespace roridud {

// The reverse of the launch: sources first, then every callback into what is about to go.
void AppComposition::Parts::tearDown() {
  weakFactory.invalidateWeakPtrs();
  // Its lane goes with the parts.
  textRulesWarmUp.cancel();
  // What the user was still being asked to remember is cancelled in the store while the store is here.
  endMemoryReviews();
  // The kept results' last records read the store's key: a dictation whose write still waited on its target is
  // kept only by them. Bounded, since the keyring may not answer.
  const bool saved = keptResultsSaves->settleBy(std::chrono::steady_clock::now() + kKeptResultsSaveBound);
  // A result the quit could not save is said: the next start will not offer it. Its record is written whole under
  // a temporary name or not at all, so nothing half written is left. Those kept in memory until the keyring answers
  // have neither the owner's file nor its key; a write the disk refused is the disk's, unless the quit let the
  // keyring go (here, or on the signal's thread before main ran the quit) while the write still waited on it.
  LastResponseBuffer* kept = resultSurfaces ? resultSurfaces->lastResponses() : nullptr;
  const bool heldForKeyring =
      kept != nullptr && resultSurfaces->keptInMemoryUntilOwnerKnown() && !kept->recent().empty();
  const bool refused = kept != nullptr && !kept->inMemoryOnly().empty();
  if (!saved || heldForKeyring || (refused && keptResultsSaves->outlasted())) {
    log("退出时最近结果未能保存（本机密钥环未及时应答）；下次启动不会提供它，未留下写了一半的文件");
  } else if (refused) {
    log("退出时最近结果未能保存（磁盘空间不足）；下次启动不会提供它，未留下写了一半的文件");
  }
  // The store's opening (or any render's key) may wait on a keyring prompt nobody answers; quitting ends it.
  if (ports.secrets != nullptr) ports.secrets->cancelForShutdown();
  // The monitor's events reach it only weakly, but the tap (the X reader thread) is its to end.
  fnKeyMonitor.reset();
  ports.fnKey->discardTap();
  secureInputAttention.stop();
  storeReopening.stop();
  keyringWait.stop();
  keptResultsResaving.stop();
  // No tick or pill stop asks the recording's bridge any more, and its lane's work ends while all it reaches is here.
  boundedConversation->stop();
  boundedRecording->stop();
  boundedSessions->stop();
  // Screen context lets go of the review before it goes, and its tasks of everything here.
  privacyServices.setScreenContext(nullptr);
  screenContext->stop();
  // The review's pending work ends before the runtime it dispatches into; the runtime's outputs stop reaching the
  // island and the speech before either goes.
  pendingReplies.reset();
  reviewSurfaces.setPromptReview(nullptr);
  privacyServices.setPromptReview(nullptr);
  voiceTurn.setPromptReview(nullptr);
  promptReview.reset();
  runtimeEnvironment.reset();
  secureInput->stopSecureInputMonitor();
  if (stream) {
    stream->onEvent = nullptr;
    stream->disconnect();
  }
  // Capture stops before the controller goes; a chunk already on its way meets the detached relay.
  (void)engine->cancelCapturePreparation();
  if (dictation->captureMode() != VoiceCaptureMode::none) dictation->stopCaptureForBoundary();
  chunkRelay->detach();
  // Once capture has ended (a playback stop also revokes capture): the route, then every announcement, then the
  // lease, so that nothing speaks on a route no longer watched and other agents' speech is handed back only
  // once this process is silent.
  audioPolicy.stop();
  audioPolicy.stopAllSpeech = nullptr;
  audioPolicy.onSpeechOutputAvailability = nullptr;
  privacyServices.setSpeech(nullptr);
  privacyServices.setSpeechOutput(nullptr);
  // The queue's claims go back to the folder before the lease that made them is let go.
  agentVoice->stop();
  speechOutput->setAgentVoiceMonitor(nullptr);
  localGrammars->agentEvents().setMonitor(nullptr);
  speechOutput->coordinator().onSpeakingChange = nullptr;
  speechOutput->stop();
  reviewSurfaces.setTranscriptReview(nullptr);
  privacyServices.setTranscriptReview(nullptr);
  // No voice turn outlives the composition: its task is cancelled and its late end finds nothing.
  voiceTurn.setController(nullptr);
  voiceTurn.setHostControls(nullptr);
  voiceTurn.setIdleAfterSpeech(nullptr);
  voiceTurn.setResponseDeliveries(nullptr, nullptr);
  privacyServices.setUnifiedVoiceTurn(nullptr);
  privacyServices.setContextRetrieval(nullptr);
  privacyServices.setContextHub(nullptr);
  privacyServices.setLocalContextSource(nullptr);
  // A search still running ends now, while the store it reads is here; then the MCP servers' check and children.
  if (contextHub) contextHub->revokeActiveRetrievals();
  privacyServices.setPersonalMCPSources(nullptr);
  if (personalMCP) personalMCP->stop();
  unifiedTurn->cancelPendingUnifiedVoiceTurn(std::nullopt);
  // A local reply still awaiting its speech ends here, while everything it and its host control touch exists;
  // then every host control still awaiting a receipt, the clipboard, the lane or the answer's speech.
  hostControls->localResponses().stop();
  hostControls->controls().stop();
  unifiedTurnHost->setDelivery(nullptr);
  unifiedTurnHost->setTranscriptReview(nullptr);
  recoveryBinding->setDelivery(nullptr);
  recoveryBinding->setRecovery(nullptr);
  outcome->host().setRecovery(nullptr);
  outcome->host().onFidelityWrite = nullptr;
  // The read-back learning goes on its own queue, between its jobs, with its timer.
  voiceTurn.readBackLatestSpan = nullptr;
  correctionReadbacks.sync([this] { spanReadback.reset(); });
  speechOutput->coordinator().onOutcome = nullptr;
  speechOutput->coordinator().onQueueAttempt = nullptr;
  speechOutput->coordinator().onFirstPlayedSample = nullptr;
  speechOutput->coordinator().onPlaybackDrained = nullptr;
  responseModeObservation.reset();
  outcome->projection().setResponseProjection(nullptr);
  outcome->projection().setSessionTransitionProjection(nullptr);
  outcome->projection().setHostControlContainment(nullptr);
  outcome->projection().setVoiceSelectionDetail(nullptr);
  outcome->deactivateHostControlMutation = nullptr;
  outcome->cancelHostControlSpeech = nullptr;
  privacyServices.setOutcome(nullptr);
  voiceTurn.setSealedWrites(nullptr);
  privacyServices.setResultSurfaces(nullptr);
  env.interfaceState.setPendingCaptureProbe(nullptr);
  lifecycle->setDictation(nullptr);
  secureInput->setDictation(nullptr);
  boundary->setDictation(nullptr);
  privacyBinding->setDictation(nullptr);
  // A paste under way on the delivery queue reaches the verifier, the inserters and the clipboard's snapshot, which
  // the parts let go of before the queue's thread ends: it ends first (its waits end at its deadline), and what
  // still waits behind it may no longer change any target.
  lane->stop();
  deliveryQueue.sync([] {});
}

AppComposition::AppComposition(Environment environment, AppPorts ports)
    : parts_(std::make_unique<Parts>(std::move(environment), std::move(ports))) {
  Parts& p = *parts_;
  p.makeStoreKeys();
  p.buildVoiceEngine();
  p.buildSpeechOutput();
  p.buildGatewayStream();
  p.buildTextDelivery();
  p.recoveryBinding = std::make_unique<AppDictationRecoveryBinding>(p.env.clock);
  p.buildBoundedRecording();
  p.buildBoundedConversation();
  p.buildPrivacy();
  p.buildScreenContext();
  p.buildDictation();
  p.buildResultSurfaces();
  p.buildOutcomeProjection();
  p.buildSpokenAnswers();
  p.bindBoundedRecording();
  p.bindBoundedConversation();
  p.buildDictationSessionHost();
  p.buildUnifiedVoiceTurn();
  p.buildDelegatedVoice();
  p.buildDurability();
  p.buildTranscriptReview();
  p.buildPersonalization();
  p.bindDictationStream();
  p.bindSyntheticQASpeech();
  p.bindObserverJourneyEvents();
  p.bindObserverSpeech();
  p.bindObserverResultSlip();
  p.buildFnKeyMonitor();
}

AppComposition::~AppComposition() { parts_->tearDown(); }

void AppComposition::launch() {
  Parts& p = *parts_;
  // Nothing can be dictated until the store is open: the tray says the program is starting, not "就绪", and gives
  // way to idle once it is ready (an error shown by then stays).
  if (p.env.interfaceState.state() == AppState::idle) {
    p.env.interfaceState.set(AppState::idle, std::string(kStartingTitle));
    p.startingNotice = p.env.interfaceState.stateGeneration();
  }
  // First, so that the keyring's round trips overlap the steps below.
  const bool opening = p.openEncryptedStore();
  // The folder lies on the way to the program's own (the user's home or above it) and is no personal content; the
  // advice is of no use without it.
  if (const auto exposed = AppPaths::exposedFolder()) p.log("文件夹权限不安全：" + AppPaths::describe(*exposed, Log::named));
  // It installs the session observers itself; the port takes them once.
  p.lifecycle->initializePrivacyLifecycle();
  // Without the desktop's accessibility switched on, many applications expose no focused text element, and no
  // dictation could ever be written into them.
  p.switchAccessibilityOn(true);
  p.secureInput->startSecureInputMonitor();
  // Nothing can be spoken before the route's first resolution, nor before the lease's first renewal below: the
  // watch (the sound library's loading with its codecs, the server's connection, that resolution) starts once the
  // launch has returned to the loop, since beside the launch it held the launch up by more than it took.
  p.env.main.post(p.weakFactory.weakPtr().bind([](Parts& self) { self.audioPolicy.start(); }));
  // Speech stays held until the lease's first renewal confirms this process speaks for the user's agents. A
  // synthetic QA run speaks for no one: it takes no lease, and its campaign fails when one runs.
  if (p.env.syntheticQACampaign == nullptr) p.speechOutput->start();
  if (p.stream) (void)p.stream->openConnection();
  // The synthetic QA turn presses the key's entry itself; the physical key starts nothing in that run.
  if (p.env.syntheticQACampaign == nullptr) p.fnKeyMonitor->start();
  if (!opening) p.finishLaunchWithStore({});
}

void AppComposition::Parts::switchAccessibilityOn(bool sayWhenItCannot) {
  accessibilitySwitch.post([this, sayWhenItCannot] {
    if (ports.accessibility->requestTrust()) {
      log("辅助功能已授权");
    } else if (sayWhenItCannot && !AtspiAccessibilityBackend::quitting() && SessionBusWatch::usable() &&
               SessionBusWatch::state(SessionBusWatch::Bus::accessibility) != SessionBusWatch::State::waiting) {
      // Nothing prompts on Linux and nothing switches it on later by itself: say what is missing. (A session bus
      // or accessibility bus not answering yet is said once, with what waits for it, and asked again when it
      // answers.)
      log("辅助功能未能开启（会话总线上没有 AT-SPI 辅助功能服务）；听写结果无法写入其他应用");
    }
  });
}

void AppComposition::switchAccessibilityOn() { parts_->switchAccessibilityOn(false); }

bool AppComposition::isReady() const { return parts_->ready; }
std::shared_ptr<PendingWork> AppComposition::keptResultsSaves() const { return parts_->keptResultsSaves; }
void AppComposition::keepPendingWritesForQuit() {
  if (parts_->outcome) (void)parts_->outcome->sealedWrites().keepWritesAwaitingTheirTarget();
}

void AppComposition::stopUploadsForQuit() {
  if (parts_->dictation) parts_->dictation->stopUploadsForQuit();
  parts_->uploader.cancel();
}

DictationController& AppComposition::dictation() { return *parts_->dictation; }
DictationDelivery& AppComposition::dictationDelivery() { return *parts_->delivery; }
DictationRecoveryCoordinator& AppComposition::dictationRecovery() { return *parts_->recovery; }
PrivacyBoundaryController& AppComposition::privacyBoundary() { return *parts_->boundary; }
SecureInputPrivacyBoundary& AppComposition::secureInputBoundary() { return *parts_->secureInput; }
TranscriptReviewFlow& AppComposition::transcriptReview() { return *parts_->reviewFlow; }
TextDeliveryControlLane& AppComposition::deliveryLane() { return *parts_->lane; }
FnKeyMonitor& AppComposition::fnKeyMonitor() { return *parts_->fnKeyMonitor; }
VoiceEngine& AppComposition::voiceEngine() { return *parts_->voice; }
GatewayStream* AppComposition::gatewayStream() { return parts_->stream.get(); }
TurnLedger& AppComposition::turnLedger() { return parts_->turnLedger; }
LocalEncryptedContextSource* AppComposition::localContext() { return parts_->localContext; }
AppPersonalMCPSources* AppComposition::personalMCPSources() { return parts_->personalMCP.get(); }
AppRuntimeEnvironment* AppComposition::runtimeEnvironment() { return parts_->runtimeEnvironment.get(); }
AppPromptReviewHost* AppComposition::promptReview() { return parts_->promptReview.get(); }
RuntimeTrace& AppComposition::runtimeTrace() { return parts_->trace; }
AppBoundedRecording& AppComposition::boundedRecording() { return *parts_->boundedRecording; }
AppBoundedConversation& AppComposition::boundedConversation() { return *parts_->boundedConversation; }
AppAudioPolicy& AppComposition::audioPolicy() { return parts_->audioPolicy; }
AppSpeechOutput& AppComposition::speechOutput() { return *parts_->speechOutput; }
AppHostControls& AppComposition::hostControls() { return *parts_->hostControls; }
AppLocalGrammars& AppComposition::localGrammars() { return *parts_->localGrammars; }
AppVoiceRuntime* AppComposition::voiceRuntime() { return parts_->voiceRuntime.get(); }
VoiceSelectionApplication* AppComposition::voiceSelection() { return parts_->voiceSelection.get(); }
AppResultSurfaces& AppComposition::resultSurfaces() { return *parts_->resultSurfaces; }
std::shared_ptr<AgentLoopPrimaryTransport> AppComposition::agentLoopTransport() { return parts_->agentLoop; }
UnifiedVoiceTurnController& AppComposition::unifiedVoiceTurn() { return *parts_->unifiedTurn; }
UnifiedVoiceTurnOutcomeProjecting& AppComposition::outcomeProjection() { return parts_->outcome->projection(); }

}  // namespace roridud
