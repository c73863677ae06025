#include <algorithm>

#include "corrections/CorrectionLearningContextSource.hpp"
#include "app/AppCompositionParts.hpp"
#include "app/AppBoundedConversation.hpp"
#include "app/AppHostControls.hpp"
#include "bounded/app/BoundedConversationAppController.hpp"
#include "context/ContextTombstoneIndex.hpp"
#include "context/LocalEncryptedContextSource.hpp"
#include "context/PersonalContextOutboundPolicy.hpp"
#include "screen/ScreenContextRepository.hpp"
#include "platform/SecretStore.hpp"
#include "qa/LivePerformanceRecorder.hpp"
#include "qa/SyntheticQAHostControlAdapter.hpp"
#include "speech/VoiceProfileControlPresentation.hpp"

namespace roridud {

namespace {

constexpr std::string_view kSpeechServiceUnavailable = "Fish Audio 暂不可用";

}  // namespace

void AppComposition::Parts::buildSpeechOutput() {
  speechOutput = std::make_unique<AppSpeechOutput>(AppSpeechOutput::Dependencies{
      env.main, env.clock, *voice, speechDeliveries, VoiceOwnershipLease::stateDirectory(),
      [this] { return audioPolicy.snapshot(); },
      [this](const std::string& language, const std::optional<ResolvedVoiceSnapshot>& requested) {
        return voiceRuntime ? voiceRuntime->resolveForSpeechAttempt(language, requested) : std::nullopt;
      },
      speechServiceHost(), ports.http, speechServiceKey(),
      env.fullProcessMode ? FixedSpeechPrewarmer::Locations::production()
      : env.syntheticQACampaign != nullptr
          // The campaign's own folder: a QA run never reads or writes the user's cache.
          ? FixedSpeechPrewarmer::Locations::under(env.syntheticQACampaign->isolatedFixedSpeechCacheRootURL)
          : FixedSpeechPrewarmer::Locations::none(),
      &trace, ports.languageRecognizer,
      [this] { return audioPolicy.responseModes().snapshot().mode == ResponseMode::fullySilent; },
      &LivePerformanceRecorder::shared()});
  privacyServices.setSpeechOutput(speechOutput.get());
  audioPolicy.stopAllSpeech = [this](std::function<void(AudioPolicyTransitionReceipt)> completion) {
    // A new output route also ends the early speech of the answer in flight.
    if (spokenAnswers) spokenAnswers->forbidSemanticSpeech(SemanticResponseStreamRevocation::environmentBecameUnsafe);
    speechOutput->coordinator().interruptForExplicitStop(std::move(completion));
  };
  audioPolicy.onSpeechOutputAvailability = [this](bool available) {
    if (env.updateMenuSpeechOutput) env.updateMenuSpeechOutput(available);
    // The fixed phrases render only on a known route: one that the sound server answered after the program was
    // ready (a loaded machine's first resolution, a server that started later) is where they can first be made.
    if (available && ready) speechOutput->prewarmFixedPhrases();
  };
}

// The service named by "tts_url"; without one the program runs as before and says so once.
std::optional<std::string> AppComposition::Parts::speechServiceHost() const {
  auto host = env.config != nullptr ? env.config->speechServiceHost() : std::nullopt;
  if (!host) log("未配置语音服务（tts_url）；回答只显示和保留，不朗读");
  return host;
}

// The service's key: the keyring item "agent-voice-fish" of the login name, read at each render on the secret
// store's own thread, never kept.
FishAudioStreamer::KeyReader AppComposition::Parts::speechServiceKey() const {
  if (ports.secrets == nullptr) {
    return [](CancellationToken, FishAudioStreamer::KeyArrival arrived) { arrived(std::nullopt); };
  }
  // The ports outlive the composition; the reader only borrows the secret store.
  return FishAudioStreamer::keychainKeyReader(std::shared_ptr<SecretStore>(ports.secrets, [](SecretStore*) {}));
}

void AppComposition::Parts::buildResultSurfaces() {
  resultSurfaces = std::make_unique<AppResultSurfaces>(AppResultSurfaces::Dependencies{
      fence, audioPolicy.responseModes(), [this] { return boundary->anyCaptureBlocked(); },
      [this] { return ports.secureInput->isSecureEventInputEnabled(); },
      [this] { secureInput->activateSecureInputPrivacyBoundary(); }, ports.resultSlipScreen,
      ports.makeResultSlipPanel, env.updateMenuRecentResult});
  privacyServices.setResultSurfaces(resultSurfaces.get());
  if (observerEvents) {
    resultSurfaces->delivery().onProjection = [this, events = observerEvents.get()](
                                                  const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan) {
      events->recordSignedAppObserverV2ResponseProjection(envelope, plan);
      // The driver's capture probe counts the turn completed once its projection is on the trace.
      if (observerJourneys) observerJourneys->noteTurnCompleted();
    };
  }
}

void AppComposition::Parts::buildOutcomeProjection() {
  outcome = std::make_unique<AppOutcomeProjection>(AppOutcomeProjection::Dependencies{
      {*dictation, *boundary, *privacyBinding, turnLedger, env.interfaceState, *fence, *ports.accessibility,
       *ports.codeIdentity, gestureTargetReads, env.main, env.clock},
      fence,
      *resultSurfaces,
      *lane,
      *ports.pasteboard,
      audioPolicy.responseModes(),
      *secureInput,
      [this] { return responseEnvironment(); },
      env.main,
      env.clock,
      log,
      syntheticQA.get(),
      syntheticQA.get(),
      productEvents,
      observerTextOutcome()});
  privacyServices.setOutcome(outcome.get());
  voiceTurn.setSealedWrites(&outcome->writes());
}

void AppComposition::Parts::buildSpokenAnswers() {
  spokenAnswers = std::make_unique<AppSpokenAnswers>(AppSpokenAnswers::Dependencies{
      outcome->host(), outcome->resultSlip(), resultSurfaces->delivery(), resultSurfaces->ports(),
      resultSurfaces->slip(), responseVoices, *fence, speechOutput->coordinator(), audioPolicy.responseModes(),
      env.main, env.clock, [this] { return dictation->acceptedPhysicalFnBoundaryGeneration(); },
      [this] { return static_cast<const AppVoiceRuntime*>(voiceRuntime.get()); },
      [this] { return audioPolicy.currentRoute(); }, [this] { return audioPolicy.snapshot(); },
      [this] { return boundary->systemSleepCaptureBlocked() || boundary->screenLockCaptureBlocked(); },
      [this] { return ports.secureInput->isSecureEventInputEnabled(); },
      [this] { return env.interfaceState.state(); }, log,
      [this] { return static_cast<const SemanticSpeechRuntime*>(semanticRuntime.get()); },
      [this] { return localGrammars ? &localGrammars->agentEvents() : nullptr; },
      [this](const TurnReference& turn, const std::string& snapshotID, const std::vector<std::string>& references) {
        return contextRetrieval != nullptr && contextRetrieval->authorizesContextEvidence(turn, snapshotID, references);
      },
      &LivePerformanceRecorder::shared(), [this] { return lastCommittedTurn; }, syntheticQA.get(), syntheticQA.get(),
      productEvents,
      // The lease's own rule drops what is not owned; a lease lost to a full disk is said as that.
      [this]() -> std::optional<std::string> {
        if (!voiceLostToFullDisk()) return std::nullopt;
        return std::string(AppSpokenAnswers::kUnheardDiskFull);
      },
      [this] { maybeIdleAfterSpeech(); }});
  outcome->projection().setResponseProjection(spokenAnswers.get());
  outcome->projection().setSessionTransitionProjection(spokenAnswers.get());
  speechOutput->coordinator().onOutcome = [this](const SpeechAnnouncement& announcement,
                                                 SpeechCoordinatorOutcome outcome) {
    // A render that failed says so, whatever it was for: the service, not the answer, is what went wrong. Set
    // first, so that the answer's own end of its speaking line finds it no longer speaking and leaves it. Without
    // a service nothing failed: answers are shown and kept, not heard, as the launch said.
    const bool configured = env.config != nullptr && env.config->speechServiceHost().has_value();
    if (outcome == SpeechCoordinatorOutcome::failed && configured) {
      env.interfaceState.set(AppState::error, std::string(kSpeechServiceUnavailable));
      env.interfaceState.scheduleIdle(std::chrono::seconds(3));
    }
    spokenAnswers->speechOutcome(announcement.correlationID, outcome);
  };
}

// What answers are planned under: the lock, secure input now, and the output route.
ResponseEnvironment AppComposition::Parts::responseEnvironment() const {
  ResponseEnvironment environment;
  environment.isLocked = boundary->systemSleepCaptureBlocked() || boundary->screenLockCaptureBlocked();
  environment.isSecureInputActive = ports.secureInput->isSecureEventInputEnabled();
  const ProductAudioPolicySnapshot audio = audioPolicy.snapshot();
  environment.audioRouteAcceptable = audio.audioRouteAcceptable;
  environment.audioRouteGeneration = audio.audioRouteGeneration;
  return environment;
}

// The owner's personal context: the local source over the encrypted store, asked under the hub's longest
// deadline on the context threads. Its index is built ahead of the first question once the login session is
// known to be unlocked, and again as a privacy boundary lifts, since a build of a large store takes longer than
// the deadline. Every hit of a record the owner forgot is dropped through the tombstones read from the store now;
// when they cannot be read there is no personal context at all rather than context that may bring a forgotten
// record back.
void AppComposition::Parts::buildContextHub() {
  std::shared_ptr<ContextTombstoneIndex> tombstones;
  try {
    tombstones = std::make_shared<ContextTombstoneIndex>(identity->ownerID, *store);
  } catch (const std::exception& error) {
    log(std::string("已忘记记录的墓碑无法读取；个人上下文已关闭（") + error.what() + "）");
    return;
  }
  auto local = std::make_shared<LocalEncryptedContextSource>(
      identity->ownerID, LocalEncryptedContextSource::localPersonalManifest(env.clock.wallNow()), *store, env.clock);
  std::vector<std::shared_ptr<PersonalContextSource>> sources{local};
  // The recent screen text ("Recent Screen Context"), which answers only while screen context's retrieval gate is
  // open: screen context on for a granted application and no privacy boundary since.
  if (ScreenContextRepository* screen = screenContext->repository()) sources.push_back(screen->contextSource());
  // The promoted corrections, as inert context; without the engine the hub runs without them.
  if (correctionLearning) {
    try {
      sources.push_back(std::make_shared<CorrectionLearningContextSource>(
          identity->ownerID, std::string(CorrectionLearningContextSource::kSourceID), correctionLearning,
          env.clock.wallNow()));
    } catch (const std::exception& error) {
      log(kCorrectionLearningUnavailableWarning);
      log(std::string("纠错学习的上下文来源不可用：") + error.what());
    }
  }
  // The owner's MCP servers, only with the consent a search of them needs (it sends the query away).
  personalMCP = std::make_unique<AppPersonalMCPSources>(AppPersonalMCPSources::Dependencies{
      identity->ownerID, AppPaths::home(),
      env.config != nullptr && env.config->allowRemotePersonalContextEgress == std::optional<bool>(true), env.clock,
      std::shared_ptr<SecretStore>(std::shared_ptr<SecretStore>(), ports.secrets), ports.mcpHttp, log});
  std::vector<std::shared_ptr<PersonalContextSource>> servers;
  for (const auto& source : personalMCP->sources()) {
    const std::string id = source->manifest().sourceID;
    if (std::ranges::any_of(sources, [&](const auto& kept) { return kept->manifest().sourceID == id; })) {
      log("个人 MCP 上下文来源 " + id + " 与本机来源同名；不使用");
      continue;
    }
    sources.push_back(source);
    servers.push_back(source);
  }
  // The memory review forgets through the same index the hub keeps forgotten records out by, and writes to the
  // servers the hub searches, each while its reviewed memory grant is ready.
  if (env.fullProcessMode) buildMemoryReviews(local, tombstones, std::move(servers));
  contextHub = std::make_shared<ContextHub>(identity->ownerID, std::move(sources),
                                            ContextHub::kMaximumSoftDeadlineMilliseconds, std::move(tombstones),
                                            contextWork, env.clock, personalMCP->route());
  privacyServices.setContextHub(contextHub.get());
  privacyServices.setPersonalMCPSources(personalMCP.get());
  localContext = local.get();
  auto prepareIndex = [this, weak = std::weak_ptr<LocalEncryptedContextSource>(local)] {
    contextIndexBuilds.post([weak] {
      const std::shared_ptr<LocalEncryptedContextSource> source = weak.lock();
      if (source == nullptr) return;
      try {
        source->prepareIndex();
      } catch (...) {
        // The first search builds it instead, and its failure is reported there.
      }
    });
  };
  // Nothing personal is decrypted, nor any search served, before the login session is known to be unlocked: a
  // launch while it is locked waits for the boundary to lift.
  if (boundary->anyCaptureBlocked()) {
    local->setDecryptionAllowed(false);
    contextHub->revokeActiveRetrievals();
    personalMCP->revokeForBoundary();
  } else {
    prepareIndex();
    personalMCP->checkHealth(nullptr);
  }
  privacyServices.setLocalContextSource(local.get(), std::move(prepareIndex));
}

void AppComposition::Parts::buildUnifiedVoiceTurn() {
  unifiedTurnHost = std::make_unique<AppUnifiedVoiceTurnHost>(AppUnifiedVoiceTurnHost::Dependencies{
      *dictation, turnLedger, *privacyBinding, *boundary, *secureInput, *ports.secureInput, env.interfaceState,
      resultSlip(), [this] { return env.config; }, log, audioPolicy.responseModes(), [this] { return identity.has_value(); },
      [this] { return memoryReviews != nullptr && memoryReviews->isOpen(); },
      [this](UnifiedVoiceTurnScopeState& state) {
        const BoundedConversationAppController& conversation = boundedConversation->controller();
        state.boundedConversationTurn = conversation.turn();
        state.boundedConversationHistoryTurn = conversation.historyTurn();
        state.boundedConversationHistory = conversation.history();
      }});
  contextRetrieval = std::make_shared<VoiceTurnContextRetrieval>(VoiceTurnContextRetrieval::Dependencies{
      env.main, *fence,
      [this] {
        return env.config != nullptr && env.config->allowRemotePersonalContextEgress == std::optional<bool>(true);
      },
      [this]() -> std::optional<PersonalContextEnvironment> {
        if (!identity) return std::nullopt;
        return PersonalContextEnvironment{identity->ownerID.rawValue(), contextHub,
                                          &PersonalContextOutboundPolicy::exportText};
      },
      [this](PrivacyEffectPermit permit, const TurnReference& turn) {
        return unifiedTurnHost->acceptsPrivacyEffect(permit, turn);
      },
      log});
  privacyServices.setContextRetrieval(contextRetrieval.get());
  hostControls = std::make_unique<AppHostControls>(AppHostControls::Dependencies{
      env.main, fence, *unifiedTurnHost, audioPolicy.responseModes(), speechOutput->coordinator(),
      resultSurfaces->delivery(), [this] { return resultSurfaces->lastResponses(); },
      [this]() -> std::optional<TargetFingerprint> {
        const auto pending = outcome->host().pendingDictation();
        return pending ? pending->target : std::nullopt;
      },
      *lane, *ports.pasteboard, [this] { return ports.secureInput->isSecureEventInputEnabled(); },
      [this](PrivacyEffectPermit permit) { return boundary->acceptsPrivacyEffect(permit, std::nullopt); }, log,
      *spokenAnswers, responseVoices, [this] { return dictation->acceptedPhysicalFnBoundaryGeneration(); },
      [this] { speechOutput->prewarmFixedPhrases(); }, [this] { return voiceRuntime.get(); }, env.clock,
      env.updateMenuVoice, [this] { speechOutput->voiceSelectionDidChange(); },
      [this] { return dictation->captureMode() == VoiceCaptureMode::none && !boundedSessionExists(); },
      [this] { return boundedConversation->controller().turn(); }, syntheticQA.get(), productEvents,
      observerTextOutcome(),
      [this](std::string_view detail) { env.interfaceState.set(AppState::error, std::string(detail)); },
      env.updateMenuMode, [this] { outcome->writes().pendingSealedWriteInsertion.reset(); }});
  outcome->deactivateHostControlMutation = [controls = &hostControls->controls()] {
    controls->deactivateMutationAuthority();
  };
  outcome->cancelHostControlSpeech = [controls = &hostControls->controls()] { controls->cancelSpeechObservation(); };
  outcome->projection().setHostControlContainment(
      [controls = &hostControls->controls()](const HostControlProposal& proposal, std::uint64_t generation,
                                             const TurnReference& turn, PrivacyEffectPermit permit) {
        controls->containUncertain(proposal, generation, turn, permit);
      });
  // A spoken voice choice is confirmed with the chosen voice's own sentence, from the menu as it is now.
  outcome->projection().setVoiceSelectionDetail([this](std::string_view profile,
                                                       bool session) -> std::optional<std::string> {
    if (!voiceRuntime) return std::nullopt;
    for (const AppVoiceRuntime::MenuProfile& entry : voiceRuntime->menuSnapshot().profiles) {
      if (rawValue(entry.id) != profile) continue;
      return VoiceProfileControlPresentation(entry, session ? VoiceSelectionScope::session : VoiceSelectionScope::owner)
          .selectionDetail;
    }
    return std::nullopt;
  });
  localGrammars = std::make_unique<AppLocalGrammars>(AppLocalGrammars::Dependencies{
      resultSurfaces->delivery(), speechOutput->coordinator(), speechOutput->languages(), env.clock,
      outcome->recentDeliveries(), [this] { return audioPolicy.responseModes().snapshot(); },
      [this] { return spokenAnswers->currentEnvironment(); },
      [this] { return ports.secureInput->isSecureEventInputEnabled(); },
      [this] { return dictation->activeSessionTurn(); },
      [this](const TurnReference& turn) {
        if (unifiedTurn) unifiedTurn->cancelPendingUnifiedVoiceTurnPreparation(turn);
      },
      [this](AppState state, std::string detail) {
        env.interfaceState.set(state, detail.empty() ? std::nullopt : std::optional(std::move(detail)));
      },
      log, [this](const std::string& deliveryID) { return runtimeDeliverySpoken(deliveryID); },
      [this](const std::string& word) { hotwords.noteSessionCorrectionHotword(word); },
      [this]() -> PendingInteractionReplies* { return pendingReplies.get(); },
      [this]() -> CorrectionIntegrationController* { return correctionDoor.get(); },
      &LivePerformanceRecorder::shared(), syntheticQA.get(), ports.preferences});
  unifiedTurn = std::make_unique<UnifiedVoiceTurnController>(UnifiedVoiceTurnController::Dependencies{
      env.main, voiceTurnRuns, env.clock, *fence, *unifiedTurnHost, *unifiedTurnHost, outcome->projection(),
      localGrammars->grammars(), *outcome, responseVoices,
      [this]() -> std::shared_ptr<AgentLoopTransporting> { return agentLoop; },
      [qa = syntheticQA.get()]() -> UnifiedVoiceTurnSyntheticQA* { return qa; },
      [this](const TurnReference& turn, const std::string& text, PrivacyEffectPermit permit,
             const std::optional<BoundedConversationTurnHandle>& bounded) {
        return spokenAnswers->makeSemanticSession(turn, text, permit, bounded);
      },
      [retrieval = std::weak_ptr(contextRetrieval)](std::string query, TurnReference turn, PrivacyEffectPermit permit,
                                                    CancellationToken cancellation)
          -> Task<ContextEvidenceGatewayProjection> {
        auto self = retrieval.lock();
        if (!self) throw AgentLoopProtocolError("context_search_runtime_unavailable");
        return self->retrieveUnifiedVoiceContext(std::move(query), turn, permit, std::move(cancellation));
      },
      [controls = hostControls.get(), qa = syntheticQA.get()](
          const TurnReference& turn, PrivacyEffectPermit permit) -> std::shared_ptr<HostControlApplying> {
        // The synthetic turn's controls prove their one allowed effect and change nothing of the owner's.
        if (qa != nullptr) return std::make_shared<SyntheticQAHostControlAdapter>(turn.idString(), turn.generation);
        return controls->executorFor(turn, permit);
      },
      compositionMemoryVoiceTurnReviewer()});
  // A spoken voice override is the controller's; a voice chosen for the conversation is the host controls'.
  semanticRuntime = std::make_unique<SemanticSpeechRuntime>(SemanticSpeechRuntime::Dependencies{
      *fence, env.clock, *unifiedTurnHost, [this] { return static_cast<const AppVoiceRuntime*>(voiceRuntime.get()); },
      [this] { return audioPolicy.responseModes().snapshot(); }, [this] { return audioPolicy.currentRoute(); },
      [this] { return boundary->systemSleepCaptureBlocked() || boundary->screenLockCaptureBlocked(); },
      [this] {
        const BoundedConversationAppController& conversation = boundedConversation->controller();
        BoundedConversationSpeechState state;
        state.turn = conversation.turn();
        state.phase = conversation.phase();
        state.semanticPlaybackActive = conversation.semanticPlayback().has_value();
        if (const auto& voice = hostControls->controls().sessionVoiceOverride()) {
          state.voiceProfileOverride = std::pair(voice->conversationID, voice->profileID);
        }
        return state;
      },
      [this] { return unifiedTurn->activeVoiceTurnProfileOverride(); }});
  voiceTurn.setController(unifiedTurn.get());
  voiceTurn.setHostControls(&hostControls->controls());
  voiceTurn.setIdleAfterSpeech([this] { maybeIdleAfterSpeech(); });
  voiceTurn.setResponseDeliveries(&resultSurfaces->delivery(), &responseVoices);
  privacyServices.setUnifiedVoiceTurn(unifiedTurn.get());
}

// Requests of the user's other agent processes are spoken as agent events; the queue's settlements reach the
// board, and the lease gives and takes the queue with the voice.
void AppComposition::Parts::buildDelegatedVoice() {
  AgentEventSpeech& events = localGrammars->agentEvents();
  VoiceOwnershipLease& lease = speechOutput->lease();
  agentVoice = std::make_unique<AgentVoiceEventMonitor>(
      VoiceOwnershipLease::delegatedDirectory(), 10, [&lease] { return lease.ownedEpoch(); },
      [&events](const std::string& eventID, DelegatedDeliveryResolution resolution) {
        events.delegatedSettlement(eventID, resolution);
      },
      [&events](const DelegatedSpeech& request) { events.enqueueDelegatedSpeech(request); },
      AgentVoiceEventMonitor::Dependencies{env.main, env.clock, ports.directoryWatching});
  events.setMonitor(agentVoice.get());
  speechOutput->setAgentVoiceMonitor(agentVoice.get());
}

// The full modes read the voice catalog file (signed catalogs verified against the installed anchors) and keep
// the owner's preference in a file; anything else, or a full mode whose identity failed, runs the isolated
// runtime on the built-in catalog (its voice choice in memory only, which the health flag says). The file is
// loaded on the store's opening lane, not here on main: a signed catalog's freshness record is read from the
// keyring, whose unlock prompt may stay open for as long as nobody answers it, and the runtime answers as for a
// catalog that cannot be verified until the load is in.
void AppComposition::Parts::composeVoiceRuntime() {
  if (env.fullProcessMode && identity) {
    const std::filesystem::path url = AppPaths::configuration() / "voice-catalog.json";
    std::optional<VoiceProfileCatalogFileLoader> loader;
    if (ports.secrets != nullptr) {
      // The ports outlive the composition; the loader only borrows the secret store.
      loader = VoiceProfileCatalogFileLoader::production(
          url, std::shared_ptr<SecretStore>(ports.secrets, [](SecretStore*) {}),
          ProductionVoiceCatalogTrustAnchorLoader::installedAnchorsFile());
    } else {
      loader.emplace(url, std::nullopt);
    }
    voiceRuntime = AppVoiceRuntime::awaitingCatalog(
        identity->ownerID.rawValue(),
        std::make_shared<VoicePreferenceFilePersistence>(AppVoiceRuntime::preferenceDirectory()), env.clock);
    // The job reaches the composition only weakly, and the teardown's cancel of the keyring ends a read it waits on,
    // so the lane's join never waits on a prompt.
    storeOpeningLane().post([load = AppVoiceRuntime::fileCatalogLoader(std::move(*loader), url), &main = env.main,
                             weak = weakFactory.weakPtr()] {
      auto loaded = std::make_shared<std::optional<VoiceProfileCatalog>>(AppVoiceRuntime::loadCatalog(load));
      main.post([weak, loaded] {
        if (Parts* parts = weak.get()) parts->voiceCatalogLoaded(std::move(*loaded));
      });
    });
    return;
  }
  voiceRuntime =
      AppVoiceRuntime::isolated(env.fullProcessMode ? AppProcessMode::normal : AppProcessMode::syntheticQA, env.clock);
}

// The tray and the fixed phrases follow a catalog that changed what may be spoken; before readiness the phrases
// wait for it anyway.
void AppComposition::Parts::voiceCatalogLoaded(std::optional<VoiceProfileCatalog> loaded) {
  const AppVoiceRuntime::MenuSnapshot before = voiceRuntime->menuSnapshot();
  voiceRuntime->settleCatalog(std::move(loaded));
  const AppVoiceRuntime::MenuSnapshot after = voiceRuntime->menuSnapshot();
  if (after == before) return;
  if (ready) speechOutput->voiceSelectionDidChange();
  if (env.updateMenuVoice) {
    env.updateMenuVoice(after, audioPolicy.responseModes().snapshot().mode == ResponseMode::automatic);
  }
}

void AppComposition::Parts::buildVoices() {
  composeVoiceSelection();
  // Before whatever was bound to the drain at the building (the synthetic QA campaign's receipt).
  speechOutput->coordinator().onPlaybackDrained = [this, next = std::move(speechOutput->coordinator().onPlaybackDrained)] {
    if (voiceSelection) voiceSelection->playbackDrained();
    if (next) next();
  };
  if (env.updateMenuVoice) {
    // The store calls back on the thread that set the mode; the tray is the main loop's.
    responseModeObservation = audioPolicy.responseModes().observe(
        [&main = env.main, weak = weakFactory.weakPtr()](const ResponseModeSnapshot& mode) {
          main.post(weak.bind([automatic = mode.mode == ResponseMode::automatic](Parts& self) {
            if (self.voiceRuntime) self.env.updateMenuVoice(self.voiceRuntime->menuSnapshot(), automatic);
          }));
        });
  }
  showVoices();
}

// The owner's voices exist once the store has given the owner: a store opened after the launch replaces the voices
// kept in memory only, whose settings could not be saved, with the owner's, as a launch with the store open has.
void AppComposition::Parts::rebuildVoicesForOwner() {
  composeVoiceSelection();
  showVoices();
  if (ready) speechOutput->voiceSelectionDidChange();
}

void AppComposition::Parts::showVoices() {
  if (env.updateMenuVoice) {
    env.updateMenuVoice(voiceRuntime->menuSnapshot(),
                        audioPolicy.responseModes().snapshot().mode == ResponseMode::automatic);
  }
}

void AppComposition::Parts::composeVoiceSelection() {
  // The selection goes before the runtime it holds.
  voiceSelection.reset();
  composeVoiceRuntime();
  VoiceSelectionApplication::Surfaces surfaces;
  surfaces.fence = fence;
  surfaces.acceptsPrivacyEffect = [this](PrivacyEffectPermit permit) {
    return boundary->acceptsPrivacyEffect(permit, std::nullopt);
  };
  surfaces.updateMenuVoice = env.updateMenuVoice;
  surfaces.voiceSelectionDidChange = [this] { speechOutput->voiceSelectionDidChange(); };
  // The preview (and the spoken confirmation of a choice) is the local reply of no turn, delivered at once.
  surfaces.deliverPreview = [this](const std::string& text, VoiceProfileID profile, const TurnReference& turn,
                                   PrivacyEffectPermit permit, const std::function<void(bool)>& done) {
    done(hostControls->localResponses().deliverMenuPreview(text, profile, turn, permit));
  };
  surfaces.showIdle = [this](std::string_view detail) { env.interfaceState.set(AppState::idle, std::string(detail)); };
  surfaces.showError = [this](std::string_view detail) {
    env.interfaceState.set(AppState::error, std::string(detail));
    env.interfaceState.scheduleIdle(std::chrono::seconds(3));
  };
  surfaces.idleAfterSpeech = [this] { maybeIdleAfterSpeech(); };
  surfaces.productEvents = productEvents;
  surfaces.speechServiceConfigured = env.config != nullptr && env.config->speechServiceHost().has_value();
  voiceSelection = std::make_unique<VoiceSelectionApplication>(*voiceRuntime, audioPolicy.responseModes(), env.clock,
                                                               env.main, std::move(surfaces));
}

// Speech has drained: the session leaves speaking behind, and the status line goes back to idle (to the idle line
// the speech covered) unless a capture, a turn or a bounded session still holds it, or back to the line of an
// approval that still waits.
void AppComposition::Parts::maybeIdleAfterSpeech() {
  if (!voice->playbackIdle()) return;
  dictation->dispatchSession(SessionArbiter::Event::idleAfterSpeech());
  const AppState state = env.interfaceState.state();
  if (dictation->sessionState().turn == SessionArbiter::TurnFace::idle &&
      dictation->captureMode() == VoiceCaptureMode::none && !boundedSessionExists() &&
      (state == AppState::processing || state == AppState::speaking)) {
    // An approval that still waits keeps its line: its challenge is what the user reads to approve by voice.
    std::optional<std::string> waiting =
        runtimeEnvironment ? runtimeEnvironment->outputSpeech().waitingApprovalLine() : std::nullopt;
    if (waiting) {
      env.interfaceState.set(AppState::processing, std::move(waiting));
    } else {
      // A line the speech covered ("已记住：…" under its spoken status) is shown again, not replaced by "就绪".
      env.interfaceState.set(AppState::idle, env.interfaceState.idleLine());
    }
  }
}

}  // namespace roridud
