#pragma once

// The composition's parts, shared by the files that build them: AppComposition.cpp (the root: the order of the
// building, the launch and the teardown), AppCompositionDictation.cpp (dictation and delivery),
// AppCompositionAnswers.cpp (answers and speech), AppCompositionAgents.cpp (the coding agents' runtime) and
// AppCompositionPrivacy.cpp (privacy and lifecycle). The members
// stay in one struct because their declaration order is the teardown order, which crosses the roads.

#include "app/AppComposition.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "agentloop/transport/AgentLoopHTTPTransport.hpp"
#include "agentloop/transport/AgentLoopPrimaryTransport.hpp"
#include "agentloop/transport/AgentLoopWebSocketTransport.hpp"
#include "agentvoice/AgentVoiceEventMonitor.hpp"
#include "app/AppAudioPolicy.hpp"
#include "app/AppBoundedConversation.hpp"
#include "app/AppBoundedSessionGate.hpp"
#include "app/AppBoundedRecording.hpp"
#include "bounded/store/BoundedRecordingEncryptedSegmentStore.hpp"
#include "app/AppDictationRecoveryBinding.hpp"
#include "app/AppResultSurfaces.hpp"
#include "app/AppScreenContext.hpp"
#include "app/AppRuntimeEnvironment.hpp"
#include "app/AppDictationSessionHost.hpp"
#include "app/AppDictationTextDelivery.hpp"
#include "app/AppPrivacyServices.hpp"
#include "app/AppPendingInteractionReplies.hpp"
#include "app/AppPromptReviewHost.hpp"
#include "app/AppReviewSurfaces.hpp"
#include "app/AppSpeechDeliveryLedger.hpp"
#include "app/AppSpeechOutput.hpp"
#include "app/AppTranscriptReviewFlowHost.hpp"
#include "app/LocalStorageFailureCode.hpp"
#include "app/AppOutcomeProjection.hpp"
#include "app/AppPersonalMCPSources.hpp"
#include "app/AppSpokenAnswers.hpp"
#include "app/AppObserverProductEvents.hpp"
#include "app/AppSyntheticQA.hpp"
#include "app/AppUnifiedVoiceTurn.hpp"
#include "audio/CaptureAudioBuffer.hpp"
#include "base/AppPaths.hpp"
#include "base/async/PendingWork.hpp"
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
#include "corrections/CorrectionLearningEngine.hpp"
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
#include "promptreview/personalization/PromptEditLearning.hpp"
#include "app/AppCorrectionLearning.hpp"
#include "sync/SyncRootKey.hpp"
#include "sync/SyncRuntimeController.hpp"
#include "corrections/AXTextSpanReadbackInspector.hpp"
#include "outcome/SpanReadbackLearning.hpp"
#include "promptreview/personalization/SessionCorrectionHotwords.hpp"
#include "promptreview/personalization/StyleProfileJournal.hpp"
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
#include "app/AppMemoryReviews.hpp"
#include "unifiedturn/SemanticSpeechRuntime.hpp"
#include "unifiedturn/UnifiedVoiceTurnController.hpp"
#include "unifiedturn/VoiceTurnContextRetrieval.hpp"
#include "context/ContextHub.hpp"

namespace roridud {

class AgentIslandController;
class PromptPreviewController;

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

std::optional<GatewayClientConfig> compositionClientConfig(const AppConfig* config);
// Reads the memory tool's calls of a voice turn into reviews.
std::shared_ptr<const MemoryVoiceTurnReviewing> compositionMemoryVoiceTurnReviewer();

// Members in launch order: each is built from those above it and destroyed before them.
struct AppComposition::Parts {
  Environment env;
  AppPorts ports;
  std::function<void(std::string_view)> log;
  // The turn the user last committed (the key's release) and when, by the uptime clock: a spoken reply's
  // first-talk sample is measured from it, when the reply answers that very turn.
  std::optional<std::pair<TurnReference, std::uint64_t>> lastCommittedTurn;
  // The observer campaign's product events, first so that every feature can hold its hook; its reads of the
  // response mode and the speech coordinator find them once built. Null outside the observer modes, where every
  // feature's hook is empty.
  std::unique_ptr<AppObserverProductEvents> observerEvents = makeObserverProductEvents();
  SignedAppObserverV2ProductEvents productEvents{observerEvents.get()};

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
  // Switching the desktop's accessibility on waits on the session bus, up to 2 s a step (ended by the quit): a
  // bus that answered once and then stopped must not hold the main loop with it.
  SerialQueue accessibilitySwitch{"com.internal.roridud.accessibility-switch"};
  // The gesture's target is read over the accessibility bus, whose calls may each wait 0.4 s on the focused
  // application: a thread of its own, never the main loop nor the pool's short jobs.
  SerialQueue gestureTargetReads{"com.internal.roridud.gesture-target"};
  SerialQueue correctionReadbacks{"com.internal.roridud.correction-readback"};
  SerialQueue deliveryQueue{"com.internal.roridud.text-delivery"};
  // A checkpoint's minutes of audio go into the encrypted store here, so that the main executor keeps draining
  // the microphone's bounded ingress while they are written. Declared before the coordinator, which waits for it.
  SerialQueue checkpointWrites{"com.internal.roridud.checkpoint-writes"};
  // The kept answers' record is written here: its keyring read and file sync must not hold up the write of the
  // dictation it keeps. Its jobs share the persistence, not the buffer, and run out when it goes.
  SerialQueue lastResponseWrites{"com.internal.roridud.last-response-writes"};
  // The records queued there and not yet written: the quit waits for them (bounded) before the keyring goes, or
  // the words of a write still pending at the quit are lost with their record.
  const std::shared_ptr<PendingWork> keptResultsSaves = std::make_shared<PendingWork>();
  // A whole-utterance upload's body (up to 14.4 MB, copied twice) is built here, for the same reason.
  SequencedExecutor uploadBodies{workers, "com.internal.roridud.upload-bodies"};

  // The owner identity and the encrypted store; absent when either could not be had. They are opened off the
  // main loop at the launch (the keyring answers over D-Bus, or waits for the user to unlock it), by a job that
  // shares the key provider, so that a job still running after the composition is gone touches nothing of it.
  std::optional<RuntimeIdentity> identity;
  std::shared_ptr<KeychainStoreKeyProvider> storeKeys;
  std::unique_ptr<SecureLocalStore> store;
  // Why the store could not be opened (a failure code such as "store_sqlite_13"); nothing while it is open or not
  // yet tried.
  std::optional<std::string> storeFailure;
  // A store a full disk kept closed is opened again once there is room: at the next press, or when a check of the
  // free space, less frequent after each attempt that failed, finds some.
  Timer storeReopening{env.clock, env.main};
  std::chrono::seconds storeReopeningDelay{0};
  bool storeReopenRunning = false;
  // A keyring that does not answer (its daemon hung, a session bus that stopped) holds the store's opening for as
  // long as its calls wait: past this the launch goes on without the store, dictation works, and what it gives is
  // kept in memory until the keyring answers and the store opens. A keyring that answers does so in milliseconds.
  static constexpr std::chrono::seconds kKeyringAnswerBound{5};
  Timer keyringWait{env.clock, env.main};
  // Set by the opening's job once the keyring has given the identity: past that, the opening waits on the store
  // itself, which the launch waits for as always.
  std::shared_ptr<std::atomic<bool>> keyringAnswered = std::make_shared<std::atomic<bool>>(false);
  // The launch went on while its store's opening still waited on the keyring; that opening ends as a reopening.
  bool launchedWithoutStore = false;
  // The keyring has not answered (the launch went on without it, or an opening failed for want of its answer): the
  // store is opened again until it does.
  bool keyringSilent = false;
  // A kept result whose file a full disk refused is written again while space is short, and the tray says which
  // only memory holds until one write succeeds.
  Timer keptResultsResaving{env.clock, env.main};
  std::size_t keptInMemoryOnly = 0;
  // A store's first pages, its journal and the kept answers' first record: less free space than this is a full
  // disk.
  static constexpr std::uintmax_t kRoomForTheStore = 1U << 20;
  // The owner's learned corrections, kept in the store; null without a store or when they could not be loaded.
  std::shared_ptr<CorrectionLearningEngine> correctionLearning;
  // Joined before the key provider goes (declared after it); the voice catalog's load runs there after the store's
  // opening.
  std::unique_ptr<SerialQueue> ownStoreOpening;
  // Builds the local context's index off the main loop, once the store is open and as a privacy boundary lifts.
  // After the store, so that a build still running ends while the store is here; before the hub, whose going
  // turns the builds not begun yet into nothing (they hold its local source weakly).
  // Personal-context work takes as long as the store is large: an index build, a search past its deadline. It has
  // threads of its own, so that it never holds up the short jobs of the audio lanes.
  ThreadPool contextWork{"roridud-context", 2};
  SequencedExecutor contextIndexBuilds{contextWork, "com.internal.roridud.context-index"};
  // The voice turn's text rules compiled a moment after the launch is ready (see cleanUpAndBecomeReady).
  SequencedExecutor textRulesWork{contextWork, "com.internal.roridud.text-rules"};
  TimerHandle textRulesWarmUp;
  bool ready = false;
  // A press refused because the store is not open yet, or the launch has not yet heard whether the login session
  // may record: its release (or combination) is ignored too.
  bool pressRefusedBeforeReady = false;
  // The state generation of the "starting" notice such a press showed, restored to idle once the store is open and
  // the session has answered, unless something else was shown since.
  std::optional<std::uint64_t> startingNotice;

  // Dictation's shared state.
  std::shared_ptr<PrivacyEffectFence> fence = std::make_shared<PrivacyEffectFence>();
  // On disk, so that an insertion under way when the process died is known as ambiguous at the next launch.
  // The ledger's new turns, accepted results and cancellations are written here, off the key's press and release.
  // A synthetic campaign's one turn is no turn of the owner's: its ledger lives in memory, and the owner's file
  // is neither read nor written.
  SerialQueue turnLedgerWrites{"com.internal.roridud.turn-ledger-writes"};
  TurnLedger turnLedger{
      env.fullProcessMode ? std::optional(AppPaths::applicationSupport() / "turn-ledger.json") : std::nullopt,
      &turnLedgerWrites};
  CaptureAudioBuffer captureBuffer;
  CapturePCMIngressQueue ingress{96, 48'000};
  RuntimeTrace trace{env.clock};

  // The response mode and the output route: what speech may do.
  AppAudioPolicy audioPolicy{{env.main, ports.outputRouteResolver, ports.outputRouteListener,
                              env.fullProcessMode ? std::optional(AppPaths::applicationSupport() / "response-mode.json")
                                                  : std::nullopt,
                              log, productEvents}};

  // The voice engine.
  std::shared_ptr<VoiceEngine> voice;
  std::unique_ptr<VoiceEngineDictationAudio> engine;

  // The gateway.
  std::shared_ptr<GatewayStream> stream;
  // The stream's agent loop multiplexer, and the one agent loop transport over it and HTTP; null without one.
  std::shared_ptr<AgentLoopWebSocketTransport> agentLoopWebSocket;
  std::shared_ptr<AgentLoopPrimaryTransport> agentLoop;
  GatewayDictationRecoveryUploader uploader{[this] { return compositionClientConfig(env.config); },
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

  // Every spoken delivery's record, in the store while it is open; before the speech output that reports to it.
  AppSpeechDeliveryLedger speechDeliveries;
  // Speech output and the voice ownership lease that holds it; dictation opens the microphone through it.
  std::unique_ptr<AppSpeechOutput> speechOutput;

  // The synthetic QA campaign's face to the features, in that mode only; the features below report to it, and it
  // reaches what they hold only once finalization revokes it.
  std::unique_ptr<AppSyntheticQA> syntheticQA = makeSyntheticQA();
  // The synthetic task review's Agent Island and its cancel-only prompt review, made when a review is shown; they
  // go before the campaign their decisions report to. Shared only so that the Qt types stay out of this header.
  // The observer driver's spoken journeys, told of the features' reports; null outside the observer modes.
  AppObserverSpokenJourneys* observerJourneys = nullptr;
  std::shared_ptr<AgentIslandController> syntheticQAIsland;
  std::shared_ptr<PromptPreviewController> syntheticQAPreview;
  // The one gate both bounded session kinds pass, and their shared pill: built before either.
  std::unique_ptr<AppBoundedSessionGate> boundedSessions;
  // Bounded recordings: dictation's and the privacy boundary's neighbour, over the encrypted segment store once
  // the owner is known. Before both, which hold it; its lane ends first in the teardown.
  std::unique_ptr<AppBoundedRecording> boundedRecording;
  // Bounded conversations: built after the recording, whose faces it carries beside its own.
  std::unique_ptr<AppBoundedConversation> boundedConversation;
  // Neighbours of dictation; those of later subsystems answer "none active".
  AppVoiceTurnNeighbour voiceTurn{*fence};
  // The words corrected in this run, offered to the next dictations.
  SessionCorrectionHotwords hotwords;
  AppReviewSurfaces reviewSurfaces;
  std::unique_ptr<AppDictationTextDelivery> textDelivery;
  std::unique_ptr<AppDictationRecoveryBinding> recoveryBinding;

  // The privacy boundaries.
  AppPrivacyServices privacyServices{syntheticQA.get()};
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
  // The delegated agent voice's queue: other agent processes' requests, spoken as agent events while this process
  // holds the voice lease. After the agent events it hands requests to, so that it goes before them.
  std::unique_ptr<AgentVoiceEventMonitor> agentVoice;
  PendingResponseVoices responseVoices;
  // The owner's personal MCP servers, read as the hub is built; before the hub that searches them, so that it
  // goes first. Their health check and their servers' children end with them (at the latest).
  std::unique_ptr<AppPersonalMCPSources> personalMCP;
  // The personal context hub over the local source; built once the store is open, and gone before it.
  std::shared_ptr<ContextHub> contextHub;
  // The hub's local source (the hub owns it).
  LocalEncryptedContextSource* localContext = nullptr;
  // Before the controller, whose runs search through it, so that it goes after it.
  std::shared_ptr<VoiceTurnContextRetrieval> contextRetrieval;
  std::unique_ptr<UnifiedVoiceTurnController> unifiedTurn;
  std::unique_ptr<SemanticSpeechRuntime> semanticRuntime;
  // The local agent runtime: built once the owner's store is open (full modes), over the hub and the agent-event
  // speech; absent when it could not be built. After the hub and the speech it uses, so that it goes first.
  std::unique_ptr<AppRuntimeEnvironment> runtimeEnvironment;
  // The memory review (the Memory Card, its coordinator over the owner's store, recovery and maintenance); after
  // the store, the hub's local memory and the turn it settles, so that it goes first.
  std::unique_ptr<AppMemoryReviews> memoryReviews;
  // The turn journal and its style profile, and the learning from reviewed prompts' edits. The journal is opened
  // over the store for the runtime's owner on first use: after the store, so that it goes first.
  std::shared_ptr<StyleProfileJournal> styleProfile;
  std::unique_ptr<PromptEditLearning> promptEditLearning;
  // Correction learning's door, built with the engine (null without one); after the ledger and the engine it
  // holds, so that it goes first. The read-back's worker reads it through the atomic.
  std::unique_ptr<AppCorrectionLearning> correctionDoor;
  // Folder sync of the owner's corrections, built with the store; after the engine, so that it goes first.
  std::unique_ptr<sync::KeychainSyncFolderBookmarkStore> syncBookmarks;
  std::unique_ptr<sync::KeychainSyncRootKeyProvider> syncRootKey;
  std::unique_ptr<sync::SyncRuntimeController> syncController;
  std::atomic<AppCorrectionLearning*> correctionDoorForReadbacks{nullptr};
  AXTextSpanReadbackInspector spanInspector{*ports.accessibility};
  // The self-corrections of a dictation and the read-back of its inserted span, 30 seconds later: accessibility
  // calls that may each wait 0.4 s, and the mining after them, on a queue of their own, never the main loop.
  // Every call of the learning object is made on that queue; it is let go there before the composition ends.
  std::unique_ptr<SpanReadbackLearning> spanReadback;
  // The review of a spoken task and its one dispatch, over the runtime environment; after it, so that it goes first.
  std::unique_ptr<AppPromptReviewHost> promptReview;
  // Spoken answers and approvals of the sessions' waiting interactions, through the review's send boundary.
  std::unique_ptr<AppPendingInteractionReplies> pendingReplies;
  // Spoken host controls: the response mode, the explicit stop and the last answer.
  std::unique_ptr<AppHostControls> hostControls;
  // Screen context: the service, its store of captures and the owner's grant; after the review and the store it
  // reaches, so that it goes first.
  std::unique_ptr<AppScreenContext> screenContext;
  std::unique_ptr<DictationRecoveryCoordinator> recovery;
  std::unique_ptr<DictationDelivery> delivery;

  // The transcript review.
  std::unique_ptr<TranscriptReviewController> reviewController;
  std::unique_ptr<AppTranscriptReviewFlowHost> reviewHost;
  std::unique_ptr<TranscriptReviewFlow> reviewFlow;

  // The owner's voices and their choice from the tray; built with the store.
  std::unique_ptr<AppVoiceRuntime> voiceRuntime;
  std::unique_ptr<VoiceSelectionApplication> voiceSelection;
  // Keeps the tray's voice section in step with the response mode, however it changed (a spoken control too).
  std::unique_ptr<ResponseModeObservation> responseModeObservation;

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

  // The synthetic QA mode's campaign face (AppCompositionSyntheticQA.cpp): made with the parts when the
  // environment names a campaign, bound to the speech coordinator's callbacks once everything is built.
  [[nodiscard]] std::unique_ptr<AppSyntheticQA> makeSyntheticQA();
  [[nodiscard]] std::unique_ptr<AppObserverProductEvents> makeObserverProductEvents();
  // A text delivery's lane outcome as the observer's text receipt; unset outside the observer modes.
  [[nodiscard]] std::function<void(const TextDeliveryLaneOutcome&)> observerTextOutcome();
  // The first played sample of speech as the observer's render event, before the coordinator's other listeners.
  void bindObserverSpeech();
  // The result slip's becoming visible as the observer's slip event.
  void bindObserverResultSlip();
  [[nodiscard]] AppSyntheticQA::Dependencies::Driver syntheticQADriver();
  [[nodiscard]] AppSyntheticQA::Dependencies::Projection syntheticQAProjection();
  void bindSyntheticQASpeech();
  // The speech coordinator's first played sample reaches the observer's barge probe after every other listener.
  void bindObserverJourneyEvents();
  void revokeForSyntheticQAFinalization();

  [[nodiscard]] UnifiedVoiceTurnStarting& unifiedVoiceTurn() const {
    return ports.unifiedVoiceTurn != nullptr ? *ports.unifiedVoiceTurn : *unifiedTurn;
  }
  [[nodiscard]] TurnOutcomeProjecting& resultSlip() const { return outcome->resultSlip(); }

  // The launch's warning when correction learning cannot be built; the program's own line with the cause follows.
  static constexpr std::string_view kCorrectionLearningUnavailableWarning =
      "Local correction learning is unavailable; other runtime lanes remain active.";

  struct OpenedStore {
    std::optional<RuntimeIdentity> identity;
    std::unique_ptr<SecureLocalStore> store;
    std::optional<std::string> failureCode;
    // The owner's bounded recording segments, opened with the identity (full modes); absent when they could not be.
    std::unique_ptr<BoundedRecordingEncryptedSegmentStore> segments;
    // Correction learning over the store, loaded beside it: with a year of corrections its load takes a few hundred
    // milliseconds, which on main held key presses and tray openings. Absent, with the reason, when it cannot load.
    std::shared_ptr<CorrectionLearningEngine> corrections;
    std::string correctionsFailure;
  };

  // Asks the session bus to switch the desktop's accessibility on, on its own thread, and logs the answer (a refusal
  // only when `sayWhenItCannot`).
  void switchAccessibilityOn(bool sayWhenItCannot);

  // Privacy and lifecycle (AppCompositionPrivacy.cpp): the store, readiness, the privacy boundaries.
  void makeStoreKeys();
  bool openEncryptedStore();
  // Where the store is opened and, after it, the voice catalog loaded: the keyring's round trips, or its prompt.
  Executor& storeOpeningLane();
  void finishLaunchWithStore(OpenedStore opened);
  // The launch's opening ended: the launch finishes with it, or, when it went on without the store, it reopens.
  void finishStoreOpening(OpenedStore opened);
  // The keyring has not answered within its bound: the launch finishes without the store.
  void goOnWithoutKeyring();
  // Results are kept in memory until the keyring answers, said once.
  void keepResultsUntilKeyringAnswers();
  // The opening's job on the store lane; its result goes to `finish` on main.
  void postStoreOpening(void (*finish)(Parts&, OpenedStore));
  // What needs the store, set up with what the opening gave (nothing of it when it failed).
  void adoptStore(OpenedStore& opened);
  // A store closed for want of space: whether to try again, the next check, the attempt and its result.
  [[nodiscard]] bool storeClosedForWantOfSpace() const;
  [[nodiscard]] bool storeClosedForWantOfKeyring() const { return keyringSilent && !store; }
  void noteStoreFailure(const std::optional<std::string>& code);
  void scheduleStoreReopening();
  void reopenStoreIfRoom(bool pressed);
  void finishStoreReopening(OpenedStore opened);
  void resaveKeptResults();
  // A write of the kept results ended (on main): the tray's count of those only memory holds, and the status line.
  void keptResultsSaved();
  // The free bytes where the store is kept; nothing when the system does not say.
  [[nodiscard]] static std::optional<std::uintmax_t> freeBytesForStore();
  [[nodiscard]] bool voiceLostToFullDisk() const;
  // With the store open: what the full disk stops while it lasts, for the health; nothing while there is room.
  [[nodiscard]] std::optional<std::string> fullDiskWhileOpenNote() const;
  [[nodiscard]] bool fullDiskOnStatusLine() const;
  void followFullDiskOnStatusLine();
  void openCorrectionLearning(OpenedStore& opened);
  void buildSync();
  void cleanUpAndBecomeReady();
  [[nodiscard]] bool takesPresses() const;
  void endStartingNoticeOnceTakingPresses();
  void refusePressBeforeReady();
  void buildPrivacy();
  // Screen context (AppCompositionScreenContext.cpp).
  void buildScreenContext();
  void openScreenContext();
  void buildBoundedRecording();
  void bindBoundedRecording();
  void buildBoundedConversation();
  void bindBoundedConversation();
  // A bounded conversation turn or a bounded recording exists: what the menu's preview and the idle line after
  // speech must leave alone, beside dictation's own capture and turn.
  [[nodiscard]] bool boundedSessionExists();

  // Dictation and delivery (AppCompositionDictation.cpp): the engine, the gateway, the lane, the controller,
  // durability, the transcript review, the dictation key.
  void buildVoiceEngine();
  void buildGatewayStream();
  void buildAgentLoopTransport();
  void buildTextDelivery();
  void buildDictation();
  void bindDictationStream();
  void buildDictationSessionHost();
  void buildDurability();
  void configureDictationRecovery();
  void buildTranscriptReview();
  void buildFnKeyMonitor();
  void attendToSecureInput();
  [[nodiscard]] bool earlierVoiceSessionLeftMaterial() const;

  // Answers and speech (AppCompositionAnswers.cpp): speech output, the result surfaces, the outcome projection,
  // the unified voice turn, the owner's voices.
  void buildSpeechOutput();
  [[nodiscard]] std::optional<std::string> speechServiceHost() const;
  [[nodiscard]] FishAudioStreamer::KeyReader speechServiceKey() const;
  void buildResultSurfaces();
  void buildOutcomeProjection();
  void buildSpokenAnswers();
  [[nodiscard]] ResponseEnvironment responseEnvironment() const;
  void buildUnifiedVoiceTurn();
  void buildContextHub();
  // The memory review (AppCompositionMemory.cpp), over the store, the hub's local memory and the owner's MCP
  // servers (`servers`, whose grants `personalMCP` gives).
  void buildMemoryReviews(std::shared_ptr<LocalEncryptedContextSource> local,
                          std::shared_ptr<ContextTombstoneIndex> tombstones,
                          std::vector<std::shared_ptr<PersonalContextSource>> servers);
  void endMemoryReviews();
  void buildDelegatedVoice();
  // The coding agents (AppCompositionAgents.cpp).
  void buildRuntimeEnvironment();
  void buildPromptReview();
  [[nodiscard]] bool runtimeDeliverySpoken(const std::string& deliveryID) const;
  void composeVoiceRuntime();
  void voiceCatalogLoaded(std::optional<VoiceProfileCatalog> loaded);
  void buildVoices();
  void composeVoiceSelection();
  void rebuildVoicesForOwner();
  void showVoices();
  void maybeIdleAfterSpeech();
  // Personalization (AppCompositionPersonalization.cpp): the journal, the style profile, prompt edit learning and
  // the enrichment of a review host's shown drafts.
  void buildPersonalization();
  void buildSpanReadbackLearning();
  void readBackLatestDictation();
  // Whether no capture runs now, asked from the read-back's queue: the main loop answers within a bound, and a
  // main loop that does not answer in time counts as busy.
  [[nodiscard]] bool captureIdleFromWorker();
  std::shared_ptr<PromptDraftEnrichment> makePromptDraftEnrichment(PromptReviewHost& host,
                                                                   PromptReviewCoordinator& coordinator,
                                                                   PromptDraftEnrichment::Review review);

  // The reverse of the launch (AppComposition.cpp).
  void tearDown();
};

}  // namespace roridud
