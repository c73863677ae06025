#include "app/AppComposition.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "agentloop/transport/AgentLoopHTTPTransport.hpp"
#include "agentloop/transport/AgentLoopPrimaryTransport.hpp"
#include "agentloop/transport/AgentLoopWebSocketTransport.hpp"
#include "app/AppAudioPolicy.hpp"
#include "app/AppDictationRecoveryBinding.hpp"
#include "app/AppResultSurfaces.hpp"
#include "app/AppDictationSessionHost.hpp"
#include "app/AppDictationTextDelivery.hpp"
#include "app/AppPrivacyServices.hpp"
#include "app/AppReviewSurfaces.hpp"
#include "app/AppSpeechOutput.hpp"
#include "app/AppTranscriptReviewFlowHost.hpp"
#include "app/LocalStorageFailureCode.hpp"
#include "app/AppOutcomeProjection.hpp"
#include "app/AppSpokenAnswers.hpp"
#include "app/AppUnifiedVoiceTurn.hpp"
#include "audio/CaptureAudioBuffer.hpp"
#include "base/AppPaths.hpp"
#include "audio/CapturePCMIngressQueue.hpp"
#include "audio/FnKeyMonitor.hpp"
#include "audio/SpeakingIndicatorWave.hpp"
#include "audio/VoiceEngine.hpp"
#include "base/async/SequencedExecutor.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/ThreadPool.hpp"
#include "base/async/Timer.hpp"
#include "base/async/WeakPtr.hpp"
#include "delivery/AXDirectTextInserter.hpp"
#include "delivery/AXTextInsertionDeliveryVerifier.hpp"
#include "delivery/AnchoredInsertionLedger.hpp"
#include "delivery/AnchoredTextInjectionController.hpp"
#include "delivery/SecureInputActivationDebounce.hpp"
#include "delivery/SystemAXDirectTextMutationDriver.hpp"
#include "delivery/SystemTextPasteEventPoster.hpp"
#include "delivery/TextDeliveryControlLane.hpp"
#include "delivery/TextInsertionAnchorDescriptor.hpp"
#include "dictation/BoundedSessionNeighbour.hpp"
#include "dictation/DictationController.hpp"
#include "dictation/DictationHotwords.hpp"
#include "dictation/QACampaignNeighbour.hpp"
#include "dictation/VoiceEngineDictationAudio.hpp"
#include "dictation/VoiceTurnNeighbour.hpp"
#include "durability/DictationDelivery.hpp"
#include "durability/DictationRecoveryCoordinator.hpp"
#include "durability/EmergencyDictationAudio.hpp"
#include "durability/GatewayDictationRecoveryUploader.hpp"
#include "durability/TranscriptReviewController.hpp"
#include "durability/TranscriptReviewFlow.hpp"
#include "foundation/KeychainRuntimeIdentityProvider.hpp"
#include "foundation/KeychainStoreKeyProvider.hpp"
#include "foundation/Log.hpp"
#include "foundation/RuntimeIdentity.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "gateway/GatewayClient.hpp"
#include "gateway/GatewayLog.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "gateway/TurnLedger.hpp"
#include "gateway/TurnTimingRecorder.hpp"
#include "platform/AccessibilityBackend.hpp"
#include "platform/SecureInputProbe.hpp"
#include "privacy/BoundedSessionPrivacyBridges.hpp"
#include "privacy/DictationPrivacyBinding.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "privacy/PrivacyLifecycleObserver.hpp"
#include "privacy/SecureInputPrivacyBoundary.hpp"
#include "shell/AppConfig.hpp"
#include "shell/InterfaceState.hpp"
#include "speech/VoicePreferenceFilePersistence.hpp"
#include "speech/catalog/ProductionVoiceCatalogTrustAnchorLoader.hpp"
#include "response/surfaces/VoiceSelectionApplication.hpp"
#include "base/AppPaths.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "unifiedturn/PendingResponseVoices.hpp"
#include "app/AppHostControls.hpp"
#include "app/AppLocalGrammars.hpp"
#include "unifiedturn/SemanticSpeechRuntime.hpp"
#include "unifiedturn/UnifiedVoiceTurnController.hpp"
#include "unifiedturn/VoiceTurnContextRetrieval.hpp"

namespace roridud {

namespace {

constexpr std::string_view kSpeechServiceUnavailable = "Fish Audio 暂不可用";

// The audio thread's way into the dictation controller. Detaching takes the same lock the delivery holds, so once
// it returns no chunk is inside the controller and none will enter it. A chunk the ingress queue accepted raises
// the speaking indicator's level to its own: the wave follows only audio that is really being taken.
// Threading: `mutex_` guards `target_`; `deliver` runs on the audio thread, the rest on main.
class CapturedChunkRelay {
 public:
  CapturedChunkRelay(DictationController& target, std::function<void(float)> speakingLevel)
      : target_(&target), speakingLevel_(std::move(speakingLevel)) {}
  void deliver(ByteView pcm16, const CapturedPCMMetadata& metadata) {
    std::lock_guard guard(mutex_);
    if (target_ != nullptr && target_->onCapturedChunk(pcm16, metadata) && speakingLevel_) {
      speakingLevel_(SpeakingIndicatorWave::rmsLevel(pcm16));
    }
  }
  void detach() {
    std::lock_guard guard(mutex_);
    target_ = nullptr;
  }

 private:
  std::mutex mutex_;
  DictationController* target_;
  const std::function<void(float)> speakingLevel_;
};

std::optional<GatewayClientConfig> compositionClientConfig(const AppConfig* config) {
  if (config == nullptr) return std::nullopt;
  return GatewayClientConfig::load(config->gatewayURL, config->token.copy(), config->dictionary);
}

}  // namespace

// Members in launch order: each is built from those above it and destroyed before them.
struct AppComposition::Parts {
  Environment env;
  AppPorts ports;
  std::function<void(std::string_view)> log;

  // Where the engine and the delivery lane run their work: short jobs share a small pool; the two that block (the
  // stop's wait for the microphone callbacks to drain, up to 0.5 s, and a paste's restore wait and read-back)
  // have a thread each, so that they never hold up the capture lane.
  ThreadPool workers{"roridud-workers", 2};
  SequencedExecutor audioControl{workers, "com.internal.roridud.audio-control"};
  SequencedExecutor audioTimeouts{workers, "com.internal.roridud.audio-control-timeouts"};
  SequencedExecutor converterBuilds{workers, "com.internal.roridud.input-converter-build"};
  SequencedExecutor syntheticCapture{workers, "com.internal.roridud.synthetic-capture"};
  SequencedExecutor playbackControl{workers, "com.internal.roridud.playback-control"};
  // The paste waits on the delivery queue for its clipboard restore; its timer must fire elsewhere.
  SequencedExecutor deliveryTimers{workers, "com.internal.roridud.delivery-timers"};
  // The unified voice turn's orchestrator runs here, off the main executor; it outlives the turn controller.
  SequencedExecutor voiceTurnRuns{workers, "com.internal.roridud.voice-turn"};
  SerialQueue stopDrainWaits{"com.internal.roridud.capture-stop-drain"};
  // The gesture's target is read over the accessibility bus, whose calls may each wait 0.4 s on the focused
  // application: a thread of its own, never the main loop nor the pool's short jobs.
  SerialQueue gestureTargetReads{"com.internal.roridud.gesture-target"};
  SerialQueue deliveryQueue{"com.internal.roridud.text-delivery"};
  // A checkpoint's minutes of audio go into the encrypted store here, so that the main executor keeps draining
  // the microphone's bounded ingress while they are written. Declared before the coordinator, which waits for it.
  SerialQueue checkpointWrites{"com.internal.roridud.checkpoint-writes"};
  // A whole-utterance upload's body (up to 14.4 MB, copied twice) is built here, for the same reason.
  SequencedExecutor uploadBodies{workers, "com.internal.roridud.upload-bodies"};

  // The owner identity and the encrypted store; absent when either could not be had. They are opened off the
  // main loop at the launch (the keyring answers over D-Bus, or waits for the user to unlock it), by a job that
  // shares the key provider, so that a job still running after the composition is gone touches nothing of it.
  std::optional<RuntimeIdentity> identity;
  std::shared_ptr<KeychainStoreKeyProvider> storeKeys;
  std::unique_ptr<SecureLocalStore> store;
  // Joined before the key provider goes (declared after it).
  std::unique_ptr<SerialQueue> ownStoreOpening;
  bool ready = false;
  // A press refused because the store is not open yet: its release (or combination) is ignored too.
  bool pressRefusedBeforeReady = false;
  // The state generation of the "starting" notice such a press showed, restored to idle at readiness unless
  // something else was shown since.
  std::optional<std::uint64_t> startingNotice;

  // Dictation's shared state.
  std::shared_ptr<PrivacyEffectFence> fence = std::make_shared<PrivacyEffectFence>();
  // On disk, so that an insertion under way when the process died is known as ambiguous at the next launch.
  TurnLedger turnLedger{AppPaths::applicationSupport() / "turn-ledger.json"};
  CaptureAudioBuffer captureBuffer;
  CapturePCMIngressQueue ingress{96, 48'000};
  RuntimeTrace trace{env.clock};

  // The response mode and the output route: what speech may do.
  AppAudioPolicy audioPolicy{{env.main, ports.outputRouteResolver, ports.outputRouteListener,
                              env.fullProcessMode ? std::optional(AppPaths::applicationSupport() / "response-mode.json")
                                                  : std::nullopt,
                              log}};

  // The voice engine.
  std::shared_ptr<VoiceEngine> voice;
  std::unique_ptr<VoiceEngineDictationAudio> engine;

  // The gateway.
  std::shared_ptr<GatewayStream> stream;
  // The stream's agent loop multiplexer, and the one agent loop transport over it and HTTP; null without one.
  std::shared_ptr<AgentLoopWebSocketTransport> agentLoopWebSocket;
  std::shared_ptr<AgentLoopPrimaryTransport> agentLoop;
  GatewayDictationRecoveryUploader uploader{[config = env.config] { return compositionClientConfig(config); },
                                            ports.http};

  // Text delivery.
  AnchoredInsertionLedger insertionLedger;
  AXTextInsertionAnchorInspector anchorInspector{*ports.accessibility, *ports.codeIdentity};
  SystemAXDirectTextMutationDriver mutationDriver{*ports.accessibility, *ports.codeIdentity, env.clock, ports.sleep};
  AXDirectTextInserter directInserter{mutationDriver, [this] { return ports.accessibility->isTrusted(); },
                                      [this] { return ports.secureInput->isSecureEventInputEnabled(); }};
  SystemTextPasteEventPoster pastePoster{*ports.keyInjector};
  AXTextInsertionDeliveryVerifier deliveryVerifier{*ports.accessibility, *ports.codeIdentity, env.clock, ports.sleep};
  std::shared_ptr<AnchoredTextInjectionController> injector;
  std::unique_ptr<TextDeliveryControlLane> lane;

  // Speech output and the voice ownership lease that holds it; dictation opens the microphone through it.
  std::unique_ptr<AppSpeechOutput> speechOutput;

  // Neighbours of dictation; those of later subsystems answer "none active".
  AppVoiceTurnNeighbour voiceTurn{*fence};
  BoundedSessionNeighbour bounded;
  QACampaignNeighbour qa;
  DictationHotwords hotwords;
  AppReviewSurfaces reviewSurfaces;
  std::unique_ptr<AppDictationTextDelivery> textDelivery;
  std::unique_ptr<AppDictationRecoveryBinding> recoveryBinding;

  // The privacy boundaries.
  AppPrivacyServices privacyServices;
  BoundedSessionPrivacyBridges boundedBridges;
  std::unique_ptr<PrivacyBoundaryController> boundary;
  std::unique_ptr<SecureInputPrivacyBoundary> secureInput;
  std::unique_ptr<DictationPrivacyBinding> privacyBinding;
  std::unique_ptr<PrivacyLifecycleObserver> lifecycle;

  // Fn-key dictation.
  std::unique_ptr<DictationController> dictation;
  std::unique_ptr<CapturedChunkRelay> chunkRelay;

  // Where answers are shown, and the tray's way back to them.
  std::unique_ptr<AppResultSurfaces> resultSurfaces;
  // Where a finished turn goes: the outcome projection, the sealed write through the lane, the result slip.
  std::unique_ptr<AppOutcomeProjection> outcome;
  // A voice turn's answer: planned with its voice and audio permit, delivered, spoken through the speech output.
  std::unique_ptr<AppSpokenAnswers> spokenAnswers;

  // Durability and the fate of the final transcript.
  std::unique_ptr<AppDictationSessionHost> sessionHost;
  // The unified voice turn: its host over dictation and privacy, and the controller.
  std::unique_ptr<AppUnifiedVoiceTurnHost> unifiedTurnHost;
  // The progress question and the application's status sentences; built with the unified voice turn.
  std::unique_ptr<AppLocalGrammars> localGrammars;
  PendingResponseVoices responseVoices;
  // Before the controller, whose runs search through it, so that it goes after it.
  std::shared_ptr<VoiceTurnContextRetrieval> contextRetrieval;
  std::unique_ptr<UnifiedVoiceTurnController> unifiedTurn;
  std::unique_ptr<SemanticSpeechRuntime> semanticRuntime;
  // Spoken host controls: the response mode, the explicit stop and the last answer.
  std::unique_ptr<AppHostControls> hostControls;
  std::unique_ptr<DictationRecoveryCoordinator> recovery;
  std::unique_ptr<DictationDelivery> delivery;

  // The transcript review.
  std::unique_ptr<TranscriptReviewController> reviewController;
  std::unique_ptr<AppTranscriptReviewFlowHost> reviewHost;
  std::unique_ptr<TranscriptReviewFlow> reviewFlow;

  // The owner's voices and their choice from the tray; built with the store.
  std::unique_ptr<AppVoiceRuntime> voiceRuntime;
  std::unique_ptr<VoiceSelectionApplication> voiceSelection;

  // The dictation key, last: nothing may press before everything above exists.
  std::unique_ptr<FnKeyMonitor> fnKeyMonitor;

  // While a dictation could start or runs, the secure-input probe also looks at its own steady pace, besides
  // following the desktop's focus events: a press makes it attentive, and a check once a second lets it rest once
  // the key is up and no capture runs or is being prepared.
  bool dictationKeyDown = false;
  Timer secureInputAttention{env.clock, env.main};
  WeakPtrFactory<Parts> weakFactory{this};

  Parts(Environment environment, AppPorts appPorts)
      : env(std::move(environment)), ports(std::move(appPorts)), log(env.log ? env.log : [](std::string_view line) {
          Log::write(std::string(line));
        }) {}

  [[nodiscard]] UnifiedVoiceTurnStarting& unifiedVoiceTurn() const {
    return ports.unifiedVoiceTurn != nullptr ? *ports.unifiedVoiceTurn : *unifiedTurn;
  }
  [[nodiscard]] TurnOutcomeProjecting& resultSlip() const { return outcome->resultSlip(); }

  // The store key is an item of its own: when the identity item fails, the emergency audio is still sealed with
  // it, and written in the clear only when the key itself cannot be had.
  void makeStoreKeys() {
    if (ports.secrets == nullptr) return;
    storeKeys = std::make_shared<KeychainStoreKeyProvider>(*ports.secrets, KeychainStoreKeyProvider::kStoreService,
                                                           KeychainStoreKeyProvider::kStoreAccount);
  }

  struct OpenedStore {
    std::optional<RuntimeIdentity> identity;
    std::unique_ptr<SecureLocalStore> store;
    std::optional<std::string> failureCode;
  };

  // False when there is no keyring to open it with (the launch then finishes without a store).
  bool openEncryptedStore() {
    if (!storeKeys) return false;
    Executor* opening = env.storeOpening;
    if (opening == nullptr) {
      ownStoreOpening = std::make_unique<SerialQueue>("com.internal.roridud.store-open");
      opening = ownStoreOpening.get();
    }
    opening->post([secrets = ports.secrets, keys = storeKeys, &clock = env.clock, &main = env.main,
                   weak = weakFactory.weakPtr()] {
      auto opened = std::make_shared<OpenedStore>();
      try {
        opened->identity = KeychainRuntimeIdentityProvider(*secrets).loadOrCreate();
        opened->store = std::make_unique<SecureLocalStore>(*keys, clock);
      } catch (...) {
        opened->failureCode = localStorageFailureCode(std::current_exception());
        opened->store.reset();
        opened->identity.reset();
      }
      main.post([weak, opened] {
        if (Parts* parts = weak.get()) parts->finishLaunchWithStore(std::move(*opened));
      });
    });
    return true;
  }

  // Everything of the launch that needs the store, then readiness: the queue is loaded here, and what an
  // earlier session left is cleaned up in a job of its own, so that neither long step holds the loop for both.
  void finishLaunchWithStore(OpenedStore opened) {
    identity = std::move(opened.identity);
    store = std::move(opened.store);
    if (opened.failureCode) {
      log("本机加密身份或存储不可用；自动上屏失败关闭，Agent Prompt 已禁用（" + *opened.failureCode + "）");
    }
    configureDictationRecovery();
    // The kept answers are sealed with the store's key and belong to the owner: only with both.
    if (store) {
      resultSurfaces->openOwner(identity->ownerID, storeKeys, AppPaths::applicationSupport() / "LastResponses");
      outcome->ownerOpened();
    }
    buildVoices();
    env.main.post(weakFactory.weakPtr().bind([](Parts& self) { self.cleanUpAndBecomeReady(); }));
  }

  void buildResultSurfaces() {
    resultSurfaces = std::make_unique<AppResultSurfaces>(AppResultSurfaces::Dependencies{
        fence, audioPolicy.responseModes(), [this] { return boundary->anyCaptureBlocked(); },
        [this] { return ports.secureInput->isSecureEventInputEnabled(); },
        [this] { secureInput->activateSecureInputPrivacyBoundary(); }, ports.resultSlipScreen,
        ports.makeResultSlipPanel, env.updateMenuRecentResult});
    privacyServices.setResultSurfaces(resultSurfaces.get());
  }

  void buildOutcomeProjection() {
    outcome = std::make_unique<AppOutcomeProjection>(AppOutcomeProjection::Dependencies{
        {*dictation, *boundary, *privacyBinding, turnLedger, env.interfaceState, *fence, *ports.accessibility,
         *ports.codeIdentity},
        fence,
        *resultSurfaces,
        *lane,
        *ports.pasteboard,
        audioPolicy.responseModes(),
        *secureInput,
        [this] { return responseEnvironment(); },
        env.main,
        env.clock,
        log});
    privacyServices.setOutcome(outcome.get());
    buildSpokenAnswers();
  }

  void buildSpokenAnswers() {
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
        [this] { return localGrammars ? &localGrammars->agentEvents() : nullptr; }});
    outcome->projection().setResponseProjection(spokenAnswers.get());
    outcome->projection().setSessionTransitionProjection(spokenAnswers.get());
    speechOutput->coordinator().onOutcome = [this](const SpeechAnnouncement& announcement,
                                                   SpeechCoordinatorOutcome outcome) {
      // A render that failed says so, whatever it was for: the service, not the answer, is what went wrong. Set
      // first, so that the answer's own end of its speaking line finds it no longer speaking and leaves it.
      if (outcome == SpeechCoordinatorOutcome::failed) {
        env.interfaceState.set(AppState::error, std::string(kSpeechServiceUnavailable));
        env.interfaceState.scheduleIdle(std::chrono::seconds(3));
      }
      spokenAnswers->speechOutcome(announcement.correlationID, outcome);
    };
  }

  // What answers are planned under: the lock, secure input now, and the output route.
  [[nodiscard]] ResponseEnvironment responseEnvironment() const {
    ResponseEnvironment environment;
    environment.isLocked = boundary->systemSleepCaptureBlocked() || boundary->screenLockCaptureBlocked();
    environment.isSecureInputActive = ports.secureInput->isSecureEventInputEnabled();
    const ProductAudioPolicySnapshot audio = audioPolicy.snapshot();
    environment.audioRouteAcceptable = audio.audioRouteAcceptable;
    environment.audioRouteGeneration = audio.audioRouteGeneration;
    return environment;
  }

  // The full modes read the voice catalog file (signed catalogs verified against the installed anchors) and keep
  // the owner's preference in a file; anything else, or a full mode whose identity failed, runs the isolated
  // runtime on the built-in catalog (its voice choice in memory only, which the health flag says).
  void composeVoiceRuntime() {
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
      voiceRuntime = AppVoiceRuntime::production(
          identity->ownerID.rawValue(), AppVoiceRuntime::fileCatalogLoader(std::move(*loader), url),
          std::make_shared<VoicePreferenceFilePersistence>(AppVoiceRuntime::preferenceDirectory()), env.clock);
      return;
    }
    voiceRuntime =
        AppVoiceRuntime::isolated(env.fullProcessMode ? AppProcessMode::normal : AppProcessMode::syntheticQA, env.clock);
  }

  void buildVoices() {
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
    voiceSelection = std::make_unique<VoiceSelectionApplication>(*voiceRuntime, audioPolicy.responseModes(), env.clock,
                                                                 env.main, std::move(surfaces));
    speechOutput->coordinator().onPlaybackDrained = [this] { voiceSelection->playbackDrained(); };
    if (env.updateMenuVoice) {
      env.updateMenuVoice(voiceRuntime->menuSnapshot(),
                          audioPolicy.responseModes().snapshot().mode == ResponseMode::automatic);
    }
  }

  // Speech has drained: the session leaves speaking behind, and the status line goes back to idle unless a capture
  // or a turn still holds it (no bounded conversation or recording session exists in this program).
  void maybeIdleAfterSpeech() {
    if (!voice->playbackIdle()) return;
    dictation->dispatchSession(SessionArbiter::Event::idleAfterSpeech());
    const AppState state = env.interfaceState.state();
    if (dictation->sessionState().turn == SessionArbiter::TurnFace::idle &&
        dictation->captureMode() == VoiceCaptureMode::none &&
        (state == AppState::processing || state == AppState::speaking)) {
      env.interfaceState.set(AppState::idle);
    }
  }

  void cleanUpAndBecomeReady() {
    if (earlierVoiceSessionLeftMaterial()) {
      privacyBinding->discardPreviousTurnArtifacts(recovery->dictationRecoverySecureCleanupBlocked()
                                                       ? "launch_privacy_cleanup_boundary"
                                                       : "launch_session_boundary",
                                                   false);
    }
    ready = true;
    // The fixed phrases wait for the owner's voices, which exist from now on.
    speechOutput->voicesReady();
    if (startingNotice && *startingNotice == env.interfaceState.stateGeneration()) {
      env.interfaceState.set(AppState::idle);
    }
    startingNotice.reset();
  }

  // No dictation may start before the store it delivers through is open: the press is answered, not queued.
  void refusePressBeforeReady() {
    pressRefusedBeforeReady = true;
    log("听写尚未就绪（本机加密存储仍在打开）；这次按键不开始录音");
    // An error already shown (a login session that cannot be confirmed, say) stays.
    if (env.interfaceState.state() == AppState::idle) {
      env.interfaceState.set(AppState::preparing, "正在启动，请稍后再按");
      startingNotice = env.interfaceState.stateGeneration();
    }
  }

  void configureDictationRecovery() {
    if (!store) return;
    try {
      recovery->configureDictationRecovery(identity->ownerID, *store);
    } catch (...) {
      log("加密交付恢复队列不可用；自动上屏将失败关闭并保留当前结果");
    }
  }

  void buildVoiceEngine() {
    VoiceEngine::Options options;
    if (ports.playback) {
      options.playbackBackend = ports.playback;
      options.playbackLaneQueue = &playbackControl;
    }
    voice = VoiceEngine::make(VoiceEngine::kApplicationCaptureByteLimit, ports.capture,
                              {env.clock, env.main, audioControl, audioTimeouts, converterBuilds, syntheticCapture,
                               stopDrainWaits, &trace},
                              std::move(options));
    engine = std::make_unique<VoiceEngineDictationAudio>(voice);
    speechOutput = std::make_unique<AppSpeechOutput>(AppSpeechOutput::Dependencies{
        env.main, env.clock, *voice, workers, VoiceOwnershipLease::stateDirectory(),
        [this] { return audioPolicy.snapshot(); },
        [this](const std::string& language, const std::optional<ResolvedVoiceSnapshot>& requested) {
          return voiceRuntime ? voiceRuntime->resolveForSpeechAttempt(language, requested) : std::nullopt;
        },
        speechServiceHost(), ports.http, speechServiceKey(),
        env.fullProcessMode ? FixedSpeechPrewarmer::Locations::production() : FixedSpeechPrewarmer::Locations::none(),
        &trace});
    audioPolicy.stopAllSpeech = [this](std::function<void(AudioPolicyTransitionReceipt)> completion) {
      // A new output route also ends the early speech of the answer in flight.
      if (spokenAnswers) spokenAnswers->revokeSemanticSpeech(SemanticResponseStreamRevocation::environmentBecameUnsafe);
      speechOutput->coordinator().interruptForExplicitStop(std::move(completion));
    };
  }

  // The service named by "tts_url"; without one the program runs as before and says so once.
  [[nodiscard]] std::optional<std::string> speechServiceHost() const {
    auto host = env.config != nullptr ? env.config->speechServiceHost() : std::nullopt;
    if (!host) log("未配置语音服务（tts_url）；回答只显示和保留，不朗读");
    return host;
  }

  // The service's key: the keyring item "agent-voice-fish" of the login name, read at each render, never kept.
  [[nodiscard]] FishAudioStreamer::KeyProvider speechServiceKey() const {
    if (ports.secrets == nullptr) return [] { return std::optional<SecretBytes>(); };
    // The ports outlive the composition; the provider only borrows the secret store.
    return FishAudioStreamer::keychainKeyProvider(std::shared_ptr<SecretStore>(ports.secrets, [](SecretStore*) {}));
  }

  void buildGatewayStream() {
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
                                      agentLoopWebSocket = AgentLoopWebSocketTransport::make(std::move(sender));
                                      return agentLoopWebSocket;
                                    },
                                    trace, GatewayLog::process()});
    buildAgentLoopTransport();
  }

  // The WebSocket leg is the stream's own multiplexer; the HTTP leg negotiates nothing and assumes agent_loop_v2.
  void buildAgentLoopTransport() {
    (void)stream->agentLoopWebSocketTransport();
    try {
      auto http = std::make_shared<AgentLoopHTTPTransport>(
          *env.config, AgentLoopNegotiatedFeatures{AgentLoopNegotiatedFeature::agentLoopV2}, ports.http);
      agentLoop = std::make_shared<AgentLoopPrimaryTransport>(agentLoopWebSocket, std::move(http));
    } catch (const AgentLoopTransportError&) {
      log("统一 agent.loop transport 配置失败；本轮只允许安全写入回退");
    }
  }

  void buildTextDelivery() {
    AnchoredTextInjectionController::Dependencies d;
    d.inspector = &anchorInspector;
    d.directInserter = &directInserter;
    d.poster = &pastePoster;
    d.ledger = &insertionLedger;
    d.deliveryVerifier = &deliveryVerifier;
    d.accessibilityTrusted = [this] { return ports.accessibility->isTrusted(); };
    d.snapshotCapturer = ports.clipboardSnapshots.get();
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
                                                              gestureTargetReads, env.main);
  }

  void buildPrivacy() {
    boundary = std::make_unique<PrivacyBoundaryController>(PrivacyBoundaryController::Dependencies{
        env.main, env.clock, fence, env.interfaceState, *ports.secureInput, privacyServices, boundedBridges, &ingress,
        [this] { return std::vector<TextDeliveryControlLane*>{lane.get()}; }, log});
    secureInput = std::make_unique<SecureInputPrivacyBoundary>(SecureInputPrivacyBoundary::Dependencies{
        env.main, env.clock, *boundary, env.interfaceState, *ports.secureInput, SecureInputActivationDebounce::shared(),
        privacyServices, *recoveryBinding, log});
    privacyBinding = std::make_unique<DictationPrivacyBinding>(*boundary, *secureInput, *ports.secureInput, *engine);
    lifecycle = std::make_unique<PrivacyLifecycleObserver>(PrivacyLifecycleObserver::Dependencies{
        *boundary, env.interfaceState, *ports.permission, boundedBridges, *ports.loginSessions, log});
  }

  void buildDictation() {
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
          if (auto config = compositionClientConfig(env.config); config && ports.http) {
            GatewayClient(std::move(*config), ports.http).warmup();
          }
        },
        speechOutput->dictation(),
        voiceTurn,
        reviewSurfaces,
        *recoveryBinding,
        bounded,
        qa,
        *textDelivery,
        hotwords,
        log,
        env.fullProcessMode,
        ports.http,
        [](const TurnReference& turn, std::string mode, double audioSeconds, std::uint64_t committedAt) {
          TurnTimingRecorder::shared().beginTurn(turn.id, turn.generation, std::move(mode), audioSeconds, committedAt);
        },
        &uploadBodies});
    privacyBinding->setDictation(dictation.get());
    boundary->setDictation(privacyBinding.get());
    secureInput->setDictation(privacyBinding.get());
    lifecycle->setDictation(privacyBinding.get());
    env.interfaceState.setPendingCaptureProbe([this] { return dictation->pendingCapturePresentation(); });

    chunkRelay = std::make_unique<CapturedChunkRelay>(*dictation, env.speakingLevel);
    voice->onChunkWithMetadata = [relay = chunkRelay.get()](ByteView pcm16, const CapturedPCMMetadata& metadata) {
      relay->deliver(pcm16, metadata);
    };
    engine->bindCaptureEvents(*dictation);
  }

  void buildUnifiedVoiceTurn() {
    unifiedTurnHost = std::make_unique<AppUnifiedVoiceTurnHost>(AppUnifiedVoiceTurnHost::Dependencies{
        *dictation, turnLedger, *privacyBinding, *boundary, *secureInput, *ports.secureInput, env.interfaceState,
        resultSlip(), env.config, log, audioPolicy.responseModes(), [this] { return identity.has_value(); }});
    contextRetrieval = std::make_shared<VoiceTurnContextRetrieval>(VoiceTurnContextRetrieval::Dependencies{
        env.main, *fence,
        [config = env.config] {
          return config != nullptr && config->allowRemotePersonalContextEgress == std::optional<bool>(true);
        },
        [this]() -> std::optional<PersonalContextEnvironment> {
          if (!identity) return std::nullopt;
          // No context hub is active in this program.
          return PersonalContextEnvironment{identity->ownerID.rawValue(), nullptr, {}};
        },
        [this](PrivacyEffectPermit permit, const TurnReference& turn) {
          return unifiedTurnHost->acceptsPrivacyEffect(permit, turn);
        }});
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
        // No bounded session exists in this program yet: only a dictation can be under way.
        [this] { return dictation->captureMode() == VoiceCaptureMode::none; }});
    outcome->deactivateHostControlMutation = [controls = &hostControls->controls()] {
      controls->deactivateMutationAuthority();
    };
    outcome->cancelHostControlSpeech = [controls = &hostControls->controls()] { controls->cancelSpeechObservation(); };
    outcome->projection().setHostControlContainment(
        [controls = &hostControls->controls()](const HostControlProposal& proposal, std::uint64_t generation,
                                               const TurnReference& turn, PrivacyEffectPermit permit) {
          controls->containUncertain(proposal, generation, turn, permit);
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
        log});
    unifiedTurn = std::make_unique<UnifiedVoiceTurnController>(UnifiedVoiceTurnController::Dependencies{
        env.main, voiceTurnRuns, env.clock, *fence, *unifiedTurnHost, *unifiedTurnHost, outcome->projection(),
        localGrammars->grammars(), *outcome, responseVoices,
        [this]() -> std::shared_ptr<AgentLoopTransporting> { return agentLoop; }, {},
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
        [controls = hostControls.get()](const TurnReference& turn, PrivacyEffectPermit permit) {
          return controls->executorFor(turn, permit);
        }});
    // No bounded conversation exists yet, and a spoken voice override is the controller's.
    semanticRuntime = std::make_unique<SemanticSpeechRuntime>(SemanticSpeechRuntime::Dependencies{
        *fence, env.clock, *unifiedTurnHost, [this] { return static_cast<const AppVoiceRuntime*>(voiceRuntime.get()); },
        [this] { return audioPolicy.responseModes().snapshot(); }, [this] { return audioPolicy.currentRoute(); },
        [this] { return boundary->systemSleepCaptureBlocked() || boundary->screenLockCaptureBlocked(); },
        [] { return BoundedConversationSpeechState{}; },
        [this] { return unifiedTurn->activeVoiceTurnProfileOverride(); }});
    voiceTurn.setController(unifiedTurn.get());
    voiceTurn.setHostControls(&hostControls->controls());
    voiceTurn.setIdleAfterSpeech([this] { maybeIdleAfterSpeech(); });
    privacyServices.setUnifiedVoiceTurn(unifiedTurn.get());
  }

  void buildDurability() {
    sessionHost = std::make_unique<AppDictationSessionHost>(AppDictationSessionHost::Dependencies{
        *dictation, turnLedger, env.interfaceState, [this] { return stream.get(); }, TurnTimingRecorder::shared(),
        log});
    buildUnifiedVoiceTurn();
    recovery = std::make_unique<DictationRecoveryCoordinator>(DictationRecoveryCoordinator::Services{
        .host = *sessionHost,
        .unifiedVoiceTurn = unifiedVoiceTurn(),
        .projection = resultSlip(),
        .uploader = uploader,
        .clock = env.clock,
        .mainExecutor = env.main,
        .storeKeys = storeKeys.get(),
        .log = log,
        .checkpointWriter = &checkpointWrites,
        .uploadBodies = &uploadBodies,
    });
    recoveryBinding->setRecovery(recovery.get());
    outcome->host().setRecovery(recovery.get());
  }

  void buildTranscriptReview() {
    reviewController = std::make_unique<TranscriptReviewController>(ports.transcriptReviewScreen, true,
                                                                    ports.makeTranscriptReviewPanel);
    reviewHost = std::make_unique<AppTranscriptReviewFlowHost>(AppTranscriptReviewFlowHost::Dependencies{
        *dictation, turnLedger, *boundary, *ports.secureInput, env.interfaceState, unifiedVoiceTurn()});
    reviewFlow = std::make_unique<TranscriptReviewFlow>(*reviewHost, *reviewController, env.clock, env.main);
    reviewSurfaces.setTranscriptReview(reviewFlow.get());
    privacyServices.setTranscriptReview(reviewFlow.get());
    delivery = std::make_unique<DictationDelivery>(DictationDelivery::Services{
        *sessionHost, *recovery, unifiedVoiceTurn(), resultSlip(), *reviewFlow, nullptr});
    recoveryBinding->setDelivery(delivery.get());
    unifiedTurnHost->setDelivery(delivery.get());
    unifiedTurnHost->setTranscriptReview(reviewFlow.get());
  }

  // Every event of the stream goes to the dictation, which holds the delivery through its recovery neighbour.
  void bindDictationStream() {
    if (!stream) return;
    stream->onEvent = [weak = dictation->weakPtr()](const GatewayStreamEvent& event) {
      if (DictationController* self = weak.get()) self->handleStreamEvent(event);
    };
  }

  void buildFnKeyMonitor() {
    fnKeyMonitor = std::make_unique<FnKeyMonitor>(*ports.fnKey, env.clock, env.main, log);
    fnKeyMonitor->privacyPermitProvider = [this] { return boundary->currentPermit(); };
    fnKeyMonitor->onFnPress = [this](double at, std::optional<PrivacyEffectPermit> permit) {
      if (!ready) {
        refusePressBeforeReady();
        return;
      }
      pressRefusedBeforeReady = false;
      dictationKeyDown = true;
      attendToSecureInput();
      dictation->handlePhysicalFnPress(at, permit);
    };
    fnKeyMonitor->onFnRelease = [this](double at, FnKeyMonitor::ReleaseOrigin origin,
                                       std::optional<PrivacyEffectPermit> permit) {
      if (std::exchange(pressRefusedBeforeReady, false)) return;
      dictationKeyDown = false;
      dictation->handlePhysicalFnRelease(at, origin, permit);
    };
    fnKeyMonitor->isLatchedCaptureActive = [this] { return dictation->isLatchedCaptureActive(); };
    fnKeyMonitor->onLatchedCaptureControlLost = [this](double at) { dictation->handleLatchedFnCaptureControlLoss(at); };
    fnKeyMonitor->onFnCombined = [this](double at) {
      if (!pressRefusedBeforeReady) dictation->handlePhysicalFnCombination(at);
    };
  }

  void attendToSecureInput() {
    ports.secureInput->setAttentive(true);
    if (secureInputAttention.isRunning()) return;
    secureInputAttention.startRepeating(std::chrono::seconds(1), [this] {
      if (dictationKeyDown || dictation->captureMode() != VoiceCaptureMode::none || dictation->pendingManualCapture()) {
        return;
      }
      ports.secureInput->setAttentive(false);
      secureInputAttention.stop();
    });
  }

  // What an earlier voice session left: queued segments, a delivery intent, or the emergency audio file.
  [[nodiscard]] bool earlierVoiceSessionLeftMaterial() const {
    if (auto* queue = recovery->dictationRecovery()) {
      if (queue->hasSegments()) return true;
      std::lock_guard guard(queue->lock());
      if (queue->deliveryIntentUnlocked()) return true;
    }
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(EmergencyDictationAudio::url(), error));
  }

  // The reverse of the launch: sources first, then every callback into what is about to go.
  void tearDown() {
    weakFactory.invalidateWeakPtrs();
    // The monitor's events reach it only weakly, but the tap (the X reader thread) is its to end.
    fnKeyMonitor.reset();
    ports.fnKey->discardTap();
    secureInputAttention.stop();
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
    speechOutput->stop();
    reviewSurfaces.setTranscriptReview(nullptr);
    privacyServices.setTranscriptReview(nullptr);
    // No voice turn outlives the composition: its task is cancelled and its late end finds nothing.
    voiceTurn.setController(nullptr);
    voiceTurn.setHostControls(nullptr);
    voiceTurn.setIdleAfterSpeech(nullptr);
    privacyServices.setUnifiedVoiceTurn(nullptr);
    privacyServices.setContextRetrieval(nullptr);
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
    speechOutput->coordinator().onOutcome = nullptr;
    speechOutput->coordinator().onPlaybackDrained = nullptr;
    outcome->projection().setResponseProjection(nullptr);
    outcome->projection().setSessionTransitionProjection(nullptr);
    outcome->projection().setHostControlContainment(nullptr);
    outcome->deactivateHostControlMutation = nullptr;
    outcome->cancelHostControlSpeech = nullptr;
    privacyServices.setOutcome(nullptr);
    privacyServices.setResultSurfaces(nullptr);
    env.interfaceState.setPendingCaptureProbe(nullptr);
    lifecycle->setDictation(nullptr);
    secureInput->setDictation(nullptr);
    boundary->setDictation(nullptr);
    privacyBinding->setDictation(nullptr);
  }
};

AppComposition::AppComposition(Environment environment, AppPorts ports)
    : parts_(std::make_unique<Parts>(std::move(environment), std::move(ports))) {
  Parts& p = *parts_;
  p.makeStoreKeys();
  p.buildVoiceEngine();
  p.buildGatewayStream();
  p.buildTextDelivery();
  p.recoveryBinding = std::make_unique<AppDictationRecoveryBinding>(p.env.clock);
  p.buildPrivacy();
  p.buildDictation();
  p.buildResultSurfaces();
  p.buildOutcomeProjection();
  p.buildDurability();
  p.buildTranscriptReview();
  p.bindDictationStream();
  p.buildFnKeyMonitor();
}

AppComposition::~AppComposition() { parts_->tearDown(); }

void AppComposition::launch() {
  Parts& p = *parts_;
  // First, so that the keyring's round trips overlap the steps below.
  const bool opening = p.openEncryptedStore();
  // It installs the session observers itself; the port takes them once.
  p.lifecycle->initializePrivacyLifecycle();
  // Without the desktop's accessibility switched on, many applications expose no focused text element, and no
  // dictation could ever be written into them.
  if (p.ports.accessibility->requestTrust()) {
    p.log("辅助功能已授权");
  } else {
    // Nothing prompts on Linux and nothing switches it on later by itself: say what is missing.
    p.log("辅助功能未能开启（会话总线上没有 AT-SPI 辅助功能服务）；听写结果无法写入其他应用");
  }
  p.secureInput->startSecureInputMonitor();
  // Nothing can be spoken before the route's first resolution, nor before the lease's first renewal below: the
  // watch (the sound library's loading with its codecs, the server's connection, that resolution) starts once the
  // launch has returned to the loop, since beside the launch it held the launch up by more than it took.
  p.env.main.post(p.weakFactory.weakPtr().bind([](Parts& self) { self.audioPolicy.start(); }));
  // Speech stays held until the lease's first renewal confirms this process speaks for the user's agents.
  p.speechOutput->start();
  if (p.stream) (void)p.stream->openConnection();
  p.fnKeyMonitor->start();
  if (!opening) p.finishLaunchWithStore({});
}

bool AppComposition::isReady() const { return parts_->ready; }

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
RuntimeTrace& AppComposition::runtimeTrace() { return parts_->trace; }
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
