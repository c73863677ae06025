#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "app/AppObserverSpokenJourneys.hpp"
#include "app/AppPorts.hpp"
#include "promptreview/personalization/PromptDraftEnrichment.hpp"
#include "qa/SyntheticQACampaign.hpp"
#include "response/envelope/model/ResponseMode.hpp"
#include "speech/AppVoiceRuntime.hpp"

namespace roridud {

class AppMemoryReviews;
class AppObserverProductEvents;
class AppSyntheticQA;
class SignedAppObserverV2Campaign;
class AppObserverSpokenJourneys;

struct AppConfig;
class AgentLoopPrimaryTransport;
class AppAudioPolicy;
class AppBoundedConversation;
class AppBoundedRecording;
class AppHostControls;
class AppLocalGrammars;
class AppOutcomeProjectionHost;
class PromptEditLearning;
class SessionCorrectionHotwords;
class CorrectionLearningEngine;
class StyleProfileJournal;
class AppSpeechOutput;
class AppResultSurfaces;
class PendingWork;
class AppScreenContext;
struct ScreenContextMenuRendering;
class AppPromptReviewHost;
class AppRuntimeEnvironment;
struct StatusMenuRecentResultSnapshot;
struct StatusMenuHealthInputs;
class AnchoredInsertionLedger;
class RecentDeliveryLog;
namespace sync {
class SyncRootKeyManaging;
class SyncRuntimeController;
}  // namespace sync
class UnifiedVoiceTurnController;
class UnifiedVoiceTurnOutcomeProjecting;
class Clock;
struct TurnFinalResult;
class DictationController;
class DictationDelivery;
class DictationRecoveryCoordinator;
class Executor;
class FnKeyMonitor;
class GatewayStream;
class InterfaceState;
class LocalEncryptedContextSource;
class AppPersonalMCPSources;
class PrivacyBoundaryController;
class RuntimeTrace;
class SecureInputPrivacyBoundary;
class TextDeliveryControlLane;
class TranscriptReviewFlow;
class TurnLedger;
class VoiceSelectionApplication;
class VoiceEngine;

// Fn-key dictation as the application runs it: the dictation key, the voice engine over the capture backend, the
// gateway stream, the dictation controller, the privacy boundaries, the long dictation's durable side and the
// delivery of its final transcript, the transcript review, and the delivery lane with its text injection. Each
// controller reaches its neighbours through the small interfaces it declares; this object builds them in launch
// order, binds those interfaces with small adapters (or their "none active" answers where the neighbour is not
// part of this program), and tears them down in reverse, so that no callback outlives what it calls.
//
// Threading: built, launched and destroyed on the main executor, where every controller lives. The voice engine
// and the delivery lane run their own work on sequences of a small worker pool owned here; the audio thread
// hands captured chunks to the dictation controller, which only locks and posts.
class AppComposition {
 public:
  static constexpr std::string_view kStartingTitle = "启动中…";
  static constexpr std::string_view kStoreClosedForWantOfSpaceTitle =
      "磁盘空间不足：加密存储未能打开，腾出空间后自动打开；此前的结果只保留到本次退出";
  static constexpr std::string_view kKeptInMemoryOnlyTitle =
      "磁盘空间不足：最近结果仅保存在内存中，腾出空间后自动保存";
  static constexpr std::string_view kKeptUntilKeyringTitle =
      "本机密钥环未应答：听写照常写入，结果仅保存在内存中，密钥环应答后自动保存";
  struct Environment {
    Executor& main;
    Clock& clock;
    InterfaceState& interfaceState;
    // The loaded configuration; null when it is missing or invalid (then no gateway stream exists). Must outlive
    // the composition, or the reload that replaces it.
    const AppConfig* config = nullptr;
    // The process log unless a test listens.
    std::function<void(std::string_view)> log;
    // The normal and observer modes: the fresh gesture reads the last delivered span back.
    bool fullProcessMode = true;
    // The speaking indicator's level, 0 to 1, raised from the audio thread for every chunk that is taken; must
    // be callable from any thread and outlive the composition. Unset: no indicator follows the voice.
    std::function<void(float)> speakingLevel;
    // Where the launch opens the owner identity and the encrypted store (the keyring's round trips, or its
    // prompt to unlock). Unset: a thread of the composition's own. A given one must outlive the composition.
    Executor* storeOpening = nullptr;
    // The tray's voice section: the voices, the chosen one, and whether audio is allowed. Unset: no tray.
    std::function<void(const AppVoiceRuntime::MenuSnapshot&, bool audioAllowed)> updateMenuVoice;
    // The tray's recent-result section. Unset: no tray.
    std::function<void(const StatusMenuRecentResultSnapshot&)> updateMenuRecentResult;
    // The tray's word on whether speech has an output device. Unset: no tray.
    std::function<void(bool available)> updateMenuSpeechOutput;
    // The tray's screen-context submenu. Unset: no tray.
    std::function<void(const ScreenContextMenuRendering&)> updateMenuScreenContext;
    // The tray's count of memory reviews waiting to be reopened. Unset: no tray.
    std::function<void(int)> updateMenuDeferredMemoryReview;
    // Told of each dictation assembled from checkpoint segments, on main (the long-form QA export). Unset: none.
    std::function<void(const TurnFinalResult& merged, std::size_t checkpointCount)> longDictationAssembled;
    // The synthetic QA mode's campaign, which must outlive the composition; null in every other mode. With one,
    // the features report the synthetic turn to it, and its end calls `terminateSyntheticQA` once.
    SyntheticQACampaign* syntheticQACampaign = nullptr;
    std::function<void(SyntheticQACampaign::FinishReceipt, double delaySeconds)> terminateSyntheticQA = {};
    // The observer modes' campaign, which must outlive the composition; null in every other mode. With one, the
    // features' product events go to its trace, and a failed append calls `terminateSignedObserver`.
    SignedAppObserverV2Campaign* signedObserverCampaign = nullptr;
    std::function<void()> terminateSignedObserver = {};
    // Whether the observer driver's fixture feeds the capture now. Unset: never.
    std::function<bool()> signedObserverCaptureIsSynthetic = {};
    // The tray's health lines are read again (`statusMenuHealthInputs`): a feature's health note changed. Unset:
    // no tray.
    std::function<void()> refreshMenuHealth = {};
    // The tray's task section, told on main whenever an agent run's task line changed, so that a menu already
    // open follows it. Unset: no tray.
    std::function<void()> updateMenuTasks = {};
    // The tray's personalization line, told on main after a correction was learned from an edit (a prompt
    // review's, a read-back's) or from a correction said while speaking. Unset: no tray.
    std::function<void()> updateMenuPersonalization = {};
    // Told once, on main, when the composition has become ready: the owner's voices and the response mode are
    // both there from then on. Unset: nobody waits for it.
    std::function<void()> becameReady = {};
    // The tray's response-mode line. Unset: no tray.
    std::function<void(ResponseMode mode, bool persistenceHealthy)> updateMenuMode = {};
  };

  AppComposition(Environment environment, AppPorts ports);
  ~AppComposition();
  AppComposition(const AppComposition&) = delete;
  AppComposition& operator=(const AppComposition&) = delete;

  // The launch steps that start sources: the opening of the identity and the store (on their executor), the
  // login-session probe and lifecycle observers, the secure-input poll, the gateway connection and, last, the
  // dictation key. The rest waits for the store: once it is open (or has failed, which is logged as before) the
  // long dictation's queue is loaded, what an earlier voice session left is cleaned up, and the composition is
  // ready. Until then a press of the dictation key starts nothing: it says so and its release is ignored.
  void launch();
  // The store has been opened (or has failed) and everything waiting for it is done.
  [[nodiscard]] bool isReady() const;
  // Asks again for the desktop's accessibility, off the caller's thread (a bus that has just answered); says only
  // when it was switched on.
  void switchAccessibilityOn();
  // How long the quit waits for the kept results' records to be written before the keyring goes: far above a
  // keyring read and a file's sync, and within the quit's 2 s. A keyring that does not answer loses them.
  static constexpr std::chrono::milliseconds kKeptResultsSaveBound{1000};
  // The kept results' records not yet written; any thread, and it outlives the composition.
  [[nodiscard]] std::shared_ptr<PendingWork> keptResultsSaves() const;
  // The quit, first: a dictation whose write still waits for its target is kept among the recent results (its
  // record then queued for `keptResultsSaves`); a write already on the delivery lane was kept before it started.
  void keepPendingWritesForQuit();
  // The quit, while the main loop still runs: the dictation's whole-utterance uploads and the recovery uploads
  // end as cancelled, and their tasks, with the audio they hold, come back on the loop before it stops.
  void stopUploadsForQuit();
  // The configuration read again (the status menu's reload): the stream is disconnected and a pending voice turn
  // cancelled before `load` runs; what it returns (null: none) is then the configuration every later read sees,
  // and the stream and the agent loop transport are made anew for it, the stream connecting. Without one neither
  // exists until the next reload. Returns whether a configuration is in force.
  bool reloadConfiguration(const std::function<const AppConfig*()>& load);

  [[nodiscard]] DictationController& dictation();
  [[nodiscard]] DictationDelivery& dictationDelivery();
  [[nodiscard]] DictationRecoveryCoordinator& dictationRecovery();
  [[nodiscard]] PrivacyBoundaryController& privacyBoundary();
  [[nodiscard]] SecureInputPrivacyBoundary& secureInputBoundary();
  [[nodiscard]] TranscriptReviewFlow& transcriptReview();
  [[nodiscard]] TextDeliveryControlLane& deliveryLane();
  [[nodiscard]] FnKeyMonitor& fnKeyMonitor();
  [[nodiscard]] VoiceEngine& voiceEngine();
  [[nodiscard]] AppAudioPolicy& audioPolicy();
  // The speech coordinator, its fixed phrases and the voice lease; it renders through the service "tts_url" names.
  [[nodiscard]] AppSpeechOutput& speechOutput();
  // The spoken host controls, the response mode's application among them.
  [[nodiscard]] AppHostControls& hostControls();
  [[nodiscard]] AppLocalGrammars& localGrammars();
  // Built once the identity and the store have been opened (or have failed): the voice catalog file and the
  // owner's voices kept in "VoicePreferences", or, without the identity, the built-in catalog and voices kept in
  // memory only. Null before.
  [[nodiscard]] AppVoiceRuntime* voiceRuntime();
  [[nodiscard]] VoiceSelectionApplication* voiceSelection();
  // The result slip, the response delivery over it, the kept answers (once the store is open) and the recent
  // results the tray reopens.
  [[nodiscard]] AppResultSurfaces& resultSurfaces();
  // Kept in "turn-ledger.json" in the data folder.
  [[nodiscard]] TurnLedger& turnLedger();
  // The latency milestones of this composition's turns.
  [[nodiscard]] RuntimeTrace& runtimeTrace();
  // Null without a usable gateway configuration.
  [[nodiscard]] GatewayStream* gatewayStream();
  // The application's one agent loop transport; null without a gateway stream or a usable HTTP configuration.
  [[nodiscard]] std::shared_ptr<AgentLoopPrimaryTransport> agentLoopTransport();
  [[nodiscard]] UnifiedVoiceTurnController& unifiedVoiceTurn();
  // The observer's product events (the event hook, the response projection, the text outcome); null unless an
  // observer campaign is loaded.
  [[nodiscard]] AppObserverProductEvents* observerProductEvents();
  // Where a finished voice turn's outcome goes.
  [[nodiscard]] UnifiedVoiceTurnOutcomeProjecting& outcomeProjection();
  // The owner's local personal context source, a source of the context hub; null until the store is open.
  [[nodiscard]] LocalEncryptedContextSource* localContext();
  // The owner's personal MCP servers; null until the hub is built.
  [[nodiscard]] AppPersonalMCPSources* personalMCPSources();
  // The coding agents' runtime; null until the owner's store is open, outside the full modes, and when it could
  // not be built.
  [[nodiscard]] AppRuntimeEnvironment* runtimeEnvironment();
  // The review of spoken tasks; null without the runtime environment.
  [[nodiscard]] AppPromptReviewHost* promptReview();

  // Personalization: the words corrected in this run (dictation's session hot-words), the turn journal with the
  // style profile (the status menu's profile item, and "agent" entries for sent prompts), the learning from a
  // reviewed prompt's edits, and the enrichment of a shown prompt draft for a review host and its coordinator.
  [[nodiscard]] SessionCorrectionHotwords& sessionHotwords();
  // The owner's learned corrections; null until the store is open, and when they could not be loaded.
  [[nodiscard]] CorrectionLearningEngine* correctionLearning();
  [[nodiscard]] StyleProfileJournal& styleProfile();
  [[nodiscard]] PromptEditLearning& promptEditLearning();
  [[nodiscard]] std::shared_ptr<PromptDraftEnrichment> makePromptDraftEnrichment(
      PromptReviewHost& host, PromptReviewCoordinator& coordinator, PromptDraftEnrichment::Review review);
  // The receipts of this run's insertions, whose later edits correction learning trusts.
  [[nodiscard]] AnchoredInsertionLedger& insertionLedger();
  [[nodiscard]] RecentDeliveryLog& recentDeliveries();
  // What the status menu's health section reads of the composition, asked of the desktop now (the microphone's
  // permission, the accessibility bus, the dictation key's watch); the exact sessions are the menu's own read.
  // Without `askTheSoundServer` the microphone is left unknown: asking waits on the sound server on this thread.
  [[nodiscard]] StatusMenuHealthInputs statusMenuHealthInputs(bool askTheSoundServer = true);
  // Folder sync and its pairing key; null until the store is open, and without it.
  [[nodiscard]] sync::SyncRuntimeController* syncRuntime();
  [[nodiscard]] sync::SyncRootKeyManaging* syncPairing();
  // The clipboard and the helper that captures it whole before a secret is put there.
  [[nodiscard]] Pasteboard& pasteboard();
  [[nodiscard]] PasteboardSnapshotCapturing& clipboardSnapshots();
  // Screen context: the service over the frontmost window, its store of captures (once the owner's store is
  // open), the owner's grant and the tray's submenu.
  [[nodiscard]] AppScreenContext& screenContext();
  // Bounded recordings: their controller, bridge (once the owner's store is open, full modes) and privacy pill.
  [[nodiscard]] AppBoundedRecording& boundedRecording();
  [[nodiscard]] AppBoundedConversation& boundedConversation();
  // Where a verbatim dictation's write is reported once it landed.
  [[nodiscard]] AppOutcomeProjectionHost& outcomeHost();
  // The memory review; null until the owner's store is open, outside the full modes, and when it could not be built.
  [[nodiscard]] AppMemoryReviews* memoryReviews();
  // The synthetic QA campaign's face to the features; null outside that process mode.
  [[nodiscard]] AppSyntheticQA* syntheticQA();
  // The observer driver's spoken journeys: the production paths they drive, and where the features report what
  // moves their probes on (null: nowhere, as outside the observer modes). A set one must outlive the composition
  // or be unset first.
  [[nodiscard]] AppObserverSpokenJourneys::Ports observerSpokenJourneyPorts();
  void setObserverSpokenJourneys(AppObserverSpokenJourneys* journeys);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace roridud
