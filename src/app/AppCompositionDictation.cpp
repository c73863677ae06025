/*
 * Builds the dictation path from the microphone to the inserted text: voice engine, gateway
 * stream, delivery lane, controller, recovery, transcript review and the key that drives them. The
 * steps depend on order, since many dereference parts that an earlier step must have made. Where
 * two parts need each other, the one built first receives the later one through a setter. Parts
 * that may be absent, such as the stream, are passed as getters and read at the time of use.
 * Events from the key enter the controller, captured audio reaches it through the relay, and
 * stream events come back to it.
 */
#include "app/AppCompositionParts.hpp"

namespace roridud {

// Gives nothing without a configuration. Otherwise it loads anew at each call, so callers that
// reach it through a lambda work from the configuration env.config points to at that moment.
std::optional<GatewayClientConfig> compositionClientConfig(const AppConfig* config) {
  if (config == nullptr) return std::nullopt;
  return GatewayClientConfig::load(config->gatewayURL, config->token.copy(), config->dictionary);
}

void AppComposition::Parts::buildVoiceEngine() {
  VoiceEngine::Options options;
  // The playback queue is set only together with a playback backend; without one both options keep
  // their defaults.
  if (ports.playback) {
    options.playbackBackend = ports.playback;
    options.playbackLaneQueue = &playbackControl;
  }
  voice = VoiceEngine::make(VoiceEngine::kApplicationCaptureByteLimit, ports.capture,
                            {env.clock, env.main, audioControl, audioTimeouts, converterBuilds, syntheticCapture,
                             stopDrainWaits, &trace},
                            std::move(options));
  // Dictation and both bounded session kinds take this adapter by reference, so the engine has to
  // be built before any of them.
  engine = std::make_unique<VoiceEngineDictationAudio>(voice);
}

void AppComposition::Parts::buildGatewayStream() {
  // Without a configuration, or with one the stream refuses below, stream and agentLoop both stay
  // null. The getters handed to dictation then return null and bindDictationStream does nothing.
  if (env.config == nullptr) return;
  auto streamConfig = GatewayStreamConfig::load(env.config->gatewayURL, env.config->token.copy());
  if (!streamConfig) {
    log("网关配置不可用；听写流未建立");
    return;
  }
  stream = GatewayStream::make(
      std::move(*streamConfig),
      GatewayStream::Dependencies{env.main, env.clock, *ports.webSockets,
                                  [this](AgentLoopFrameSender sender) {
                                    // Kept as a member besides being returned, because
                                    // buildAgentLoopTransport passes that member to the primary
                                    // transport as its WebSocket leg.
                                    agentLoopWebSocket = AgentLoopWebSocketTransport::make(std::move(sender));
                                    return agentLoopWebSocket;
                                  },
                                  trace, GatewayLog::process()});
  buildAgentLoopTransport();
}

// The WebSocket leg is the stream's own multiplexer; the HTTP leg negotiates nothing and assumes agent_loop_v2.
void AppComposition::Parts::buildAgentLoopTransport() {
  (void)stream->agentLoopWebSocketTransport();
  try {
    // buildGatewayStream calls this after its own null check, which is what allows env.config to
    // be dereferenced here.
    auto http = std::make_shared<AgentLoopHTTPTransport>(
        *env.config, AgentLoopNegotiatedFeatures{AgentLoopNegotiatedFeature::agentLoopV2}, ports.http);
    agentLoop = std::make_shared<AgentLoopPrimaryTransport>(agentLoopWebSocket, std::move(http));
  } catch (const AgentLoopTransportError&) {
    // The throw skips the assignment, so agentLoop stays null while the stream itself remains in
    // use. Exceptions of other types are not caught here.
    log("统一 agent.loop transport 配置失败；本轮只允许安全写入回退");
  }
}

void AppComposition::Parts::buildTextDelivery() {
  // The controller receives plain pointers to members of Parts. They are declared above the
  // injector and the lane, so they outlive both; moving one below them would break that.
  AnchoredTextInjectionController::Dependencies d;
  d.inspector = &anchorInspector;
  d.directInserter = &directInserter;
  d.poster = &pastePoster;
  d.ledger = &insertionLedger;
  d.deliveryVerifier = &deliveryVerifier;
  d.accessibilityTrusted = [this] { return ports.accessibility->isTrusted(); };
  d.snapshotCapturer = ports.clipboardSnapshots.get();
  // Both validators take a new fingerprint when called instead of reusing a stored one, so a
  // target that changed in the meantime can be noticed. Before the paste the test is matches,
  // after it matchesElement.
  d.targetValidator = [this](const TargetFingerprint& target) {
    return target.matches(TargetFingerprint::capture(*ports.accessibility, *ports.codeIdentity));
  };
  d.postPasteTargetValidator = [this](const TargetFingerprint& target) {
    return target.matchesElement(TargetFingerprint::capture(*ports.accessibility, *ports.codeIdentity));
  };
  d.pasteboard = ports.pasteboard;
  d.secureInputActive = [this] { return ports.secureInput->isSecureEventInputEnabled(); };
  d.clock = &env.clock;
  d.timerExecutor = &deliveryTimers;
  injector = std::make_shared<AnchoredTextInjectionController>(std::move(d));
  lane = std::make_unique<TextDeliveryControlLane>(
      injector, ports.clipboardSnapshots, deliveryQueue, env.main, env.clock,
      [this] { return ports.secureInput->isSecureEventInputEnabled(); },
      TextDeliveryControlLane::defaultVerifiedMultilineTarget(*ports.accessibility, *ports.codeIdentity));
  textDelivery = std::make_unique<AppDictationTextDelivery>(*ports.accessibility, *ports.codeIdentity, *lane,
                                                            gestureTargetReads, env.main, ports.windowServer);
}

void AppComposition::Parts::buildDictation() {
  // Most of these parts are dereferenced right here, so the privacy binding, engine, speech
  // output, recovery binding, bounded conversation and text delivery must exist already. The
  // stream and the configuration come through getters and may be null.
  dictation = std::make_unique<DictationController>(DictationController::Dependencies{
      env.main,
      env.clock,
      env.interfaceState,
      *fence,
      *privacyBinding,
      *engine,
      captureBuffer,
      ingress,
      turnLedger,
      [this] { return stream.get(); },
      [this] { return env.config; },
      [this] {
        // Warming up is optional: with no usable configuration or no HTTP port the call simply
        // does nothing.
        if (auto config = compositionClientConfig(env.config); config && ports.http) {
          GatewayClient(std::move(*config), ports.http).warmup();
        }
      },
      speechOutput->dictation(),
      voiceTurn,
      reviewSurfaces,
      *recoveryBinding,
      boundedConversation->dictationNeighbour(),
      syntheticQA.get(),
      *textDelivery,
      hotwords,
      log,
      env.fullProcessMode,
      ports.http,
      [this](const TurnReference& turn, std::string mode, double audioSeconds, std::uint64_t committedAt) {
        // Replaces the turn committed before, so only the latest one is remembered. The timing
        // recorder gets the same commit time, which keeps both measurements on one starting point.
        lastCommittedTurn.emplace(turn, committedAt);
        TurnTimingRecorder::shared().beginTurn(turn.id, turn.generation, std::move(mode), audioSeconds, committedAt);
      },
      &uploadBodies,
      productEvents,
      [events = observerEvents.get()] {
        return events != nullptr ? events->captureSourceClass() : std::nullopt;
      }});
  // Closes the cycle: these parts were made before the controller and learn of it only now. The
  // boundary, the secure-input watch and the lifecycle observer get the privacy binding instead,
  // and reach dictation through it.
  privacyBinding->setDictation(dictation.get());
  boundedRecording->setDictation(dictation.get());
  boundedConversation->setDictation(dictation.get());
  boundary->setDictation(privacyBinding.get());
  secureInput->setDictation(privacyBinding.get());
  lifecycle->setDictation(privacyBinding.get());
  env.interfaceState.setPendingCaptureProbe([this] { return dictation->pendingCapturePresentation(); });

  chunkRelay = std::make_unique<CapturedChunkRelay>(*dictation, env.speakingLevel);
  // The relay is captured as a raw pointer, so this callback must not run once chunkRelay is
  // destroyed. Its detach() cuts off the controller only.
  voice->onChunkWithMetadata = [relay = chunkRelay.get()](ByteView pcm16, const CapturedPCMMetadata& metadata) {
    relay->deliver(pcm16, metadata);
  };
  engine->bindCaptureEvents(*dictation);
  // The arbiter's speech face and the status line follow what is heard, whoever speaks (an answer, a status
  // sentence, another agent's request); without it every drain during an answer read as drift.
  speechOutput->coordinator().onSpeakingChange = [weak = dictation->weakPtr()](bool speaking) {
    // The weak pointer makes a speaking change that arrives after the controller is gone fall away
    // without effect.
    if (DictationController* self = weak.get()) self->dispatchSession(SessionArbiter::Event::speakingChanged(speaking));
  };
}

// Every event of the stream goes to the dictation, which holds the delivery through its recovery neighbour.
void AppComposition::Parts::bindDictationStream() {
  if (!stream) return;
  stream->onEvent = [weak = dictation->weakPtr()](const GatewayStreamEvent& event) {
    if (DictationController* self = weak.get()) self->handleStreamEvent(event);
  };
}

void AppComposition::Parts::buildDictationSessionHost() {
  sessionHost = std::make_unique<AppDictationSessionHost>(AppDictationSessionHost::Dependencies{
      *dictation, turnLedger, env.interfaceState, [this] { return stream.get(); }, TurnTimingRecorder::shared(),
      log});
}

void AppComposition::Parts::buildDurability() {
  // unifiedVoiceTurn() dereferences the port's replacement or unifiedTurn, and resultSlip() goes
  // through outcome, so one of the former and the latter must be built before this runs.
  recovery = std::make_unique<DictationRecoveryCoordinator>(DictationRecoveryCoordinator::Services{
      .host = *sessionHost,
      .unifiedVoiceTurn = unifiedVoiceTurn(),
      .projection = resultSlip(),
      .uploader = uploader,
      .clock = env.clock,
      .mainExecutor = env.main,
      .storeKeys = storeKeys.get(),
      .syntheticQA = syntheticQA.get(),
      .log = log,
      .checkpointWriter = &checkpointWrites,
      .uploadBodies = &uploadBodies,
      .longDictationAssembled = env.longDictationAssembled,
  });
  recoveryBinding->setRecovery(recovery.get());
  outcome->host().setRecovery(recovery.get());
}

void AppComposition::Parts::configureDictationRecovery() {
  if (!store) return;
  try {
    // The identity is dereferenced on the strength of the store check alone, so a store must never
    // be set without its identity.
    recovery->configureDictationRecovery(identity->ownerID, *store);
  } catch (...) {
    log("加密交付恢复队列不可用；自动上屏将失败关闭并保留当前结果");
  }
}

void AppComposition::Parts::buildTranscriptReview() {
  reviewController = std::make_unique<TranscriptReviewController>(ports.transcriptReviewScreen, true,
                                                                  ports.makeTranscriptReviewPanel);
  reviewHost = std::make_unique<AppTranscriptReviewFlowHost>(AppTranscriptReviewFlowHost::Dependencies{
      *dictation, turnLedger, *boundary, *ports.secureInput, env.interfaceState, unifiedVoiceTurn(),
      syntheticQA.get()});
  // The flow works on references to the host and the controller made just above, and the delivery
  // below takes the flow in turn; this order cannot be changed.
  reviewFlow = std::make_unique<TranscriptReviewFlow>(*reviewHost, *reviewController, env.clock, env.main);
  reviewSurfaces.setTranscriptReview(reviewFlow.get());
  privacyServices.setTranscriptReview(reviewFlow.get());
  delivery = std::make_unique<DictationDelivery>(DictationDelivery::Services{
      *sessionHost, *recovery, unifiedVoiceTurn(), resultSlip(), *reviewFlow, syntheticQA.get()});
  recoveryBinding->setDelivery(delivery.get());
  unifiedTurnHost->setDelivery(delivery.get());
  unifiedTurnHost->setTranscriptReview(reviewFlow.get());
}

void AppComposition::Parts::buildFnKeyMonitor() {
  fnKeyMonitor = std::make_unique<FnKeyMonitor>(*ports.fnKey, env.clock, env.main, log);
  fnKeyMonitor->privacyPermitProvider = [this] { return boundary->currentPermit(); };
  fnKeyMonitor->onFnPress = [this](double at, std::optional<PrivacyEffectPermit> permit) {
    if (!takesPresses()) {
      refusePressBeforeReady();
      return;
    }
    // Both flags are set before the calls below: with dictationKeyDown already true, a tick of the
    // attention timer cannot put the probe to rest under a held key.
    pressRefusedBeforeReady = false;
    dictationKeyDown = true;
    // Opened while the turn records, the store holds what it delivers.
    reopenStoreIfRoom(true);
    attendToSecureInput();
    dictation->handlePhysicalFnPress(at, permit);
  };
  fnKeyMonitor->onFnRelease = [this](double at, FnKeyMonitor::ReleaseOrigin origin,
                                     std::optional<PrivacyEffectPermit> permit) {
    // Reads and clears the flag in one step. If a press was refused and the store opens while the
    // key is still held, this release is swallowed, so dictation sees no release without its
    // press; the next press starts normally.
    if (std::exchange(pressRefusedBeforeReady, false)) return;
    dictationKeyDown = false;
    dictation->handlePhysicalFnRelease(at, origin, permit);
  };
  fnKeyMonitor->isLatchedCaptureActive = [this] { return dictation->isLatchedCaptureActive(); };
  fnKeyMonitor->onLatchedCaptureControlLost = [this](double at) { dictation->handleLatchedFnCaptureControlLoss(at); };
  fnKeyMonitor->onFnCombined = [this](double at) {
    // Tests the flag without clearing it, because the release of the same press is still to come
    // and must be ignored too.
    if (!pressRefusedBeforeReady) dictation->handlePhysicalFnCombination(at);
  };
}

void AppComposition::Parts::attendToSecureInput() {
  ports.secureInput->setAttentive(true);
  // A press during an earlier watch keeps the running timer, so repeated presses do not push its
  // next check back.
  if (secureInputAttention.isRunning()) return;
  secureInputAttention.startRepeating(std::chrono::seconds(1), [this] {
    // All three must be over before the probe rests. With the timer started at 0 s, the key
    // released at 2.3 s and the capture ended at 2.8 s, the tick at 2 s returns here and the one
    // at 3 s stops the watch.
    if (dictationKeyDown || dictation->captureMode() != VoiceCaptureMode::none || dictation->pendingManualCapture()) {
      return;
    }
    ports.secureInput->setAttentive(false);
    secureInputAttention.stop();
  });
}

// What an earlier voice session left: queued segments, a delivery intent, or the emergency audio file.
bool AppComposition::Parts::earlierVoiceSessionLeftMaterial() const {
  // The recovery coordinator must exist, though its queue may be null. deliveryIntentUnlocked
  // leaves the locking to its caller, hence the guard, which is released before the file is looked
  // up.
  if (auto* queue = recovery->dictationRecovery()) {
    if (queue->hasSegments()) return true;
    std::lock_guard guard(queue->lock());
    if (queue->deliveryIntentUnlocked()) return true;
  }
  std::error_code error;
  // symlink_status does not follow links, so even a link whose target is gone counts as material
  // left behind. The error_code overload keeps a failed lookup from throwing.
  return std::filesystem::exists(std::filesystem::symlink_status(EmergencyDictationAudio::url(), error));
}

}  // namespace roridud
