#include <algorithm>
#include <filesystem>

#include "app/AppCompositionParts.hpp"
#include "platform/SecretStore.hpp"
#include "response/store/LastResponseBuffer.hpp"

namespace roridud {

// The store key is an item of its own: when the identity item fails, the emergency audio is still sealed with
// it, and written in the clear only when the key itself cannot be had.
void AppComposition::Parts::makeStoreKeys() {
  if (ports.secrets == nullptr) return;
  storeKeys = std::make_shared<KeychainStoreKeyProvider>(*ports.secrets, KeychainStoreKeyProvider::kStoreService,
                                                         KeychainStoreKeyProvider::kStoreAccount);
}

Executor& AppComposition::Parts::storeOpeningLane() {
  if (env.storeOpening != nullptr) return *env.storeOpening;
  if (!ownStoreOpening) ownStoreOpening = std::make_unique<SerialQueue>("com.internal.roridud.store-open");
  return *ownStoreOpening;
}

// False when there is no keyring to open it with (the launch then finishes without a store).
bool AppComposition::Parts::openEncryptedStore() {
  // A synthetic QA run touches none of the owner's records: no identity, no store.
  if (!storeKeys || env.syntheticQACampaign != nullptr) return false;
  postStoreOpening([](Parts& self, OpenedStore opened) { self.finishStoreOpening(std::move(opened)); });
  keyringWait.start(kKeyringAnswerBound, [this] { goOnWithoutKeyring(); });
  return true;
}

void AppComposition::Parts::finishStoreOpening(OpenedStore opened) {
  keyringWait.stop();
  if (launchedWithoutStore) {
    finishStoreReopening(std::move(opened));
  } else {
    finishLaunchWithStore(std::move(opened));
  }
}

// The opening goes on beside the loop and ends as a reopening: the store is adopted when the keyring answers.
void AppComposition::Parts::goOnWithoutKeyring() {
  if (keyringAnswered->load() || launchedWithoutStore) return;
  launchedWithoutStore = true;
  keyringSilent = true;
  storeReopenRunning = true;
  keepResultsUntilKeyringAnswers();
  finishLaunchWithStore({});
}

// What a dictation or an answer gives is kept as the owner's kept results are, in memory only: without the
// keyring there is neither the owner nor the key to seal them with, and nothing is written in the clear.
void AppComposition::Parts::keepResultsUntilKeyringAnswers() {
  if (resultSurfaces->keptInMemoryUntilOwnerKnown()) return;
  resultSurfaces->keepInMemoryUntilOwnerKnown();
  outcome->ownerOpened();
  log("本机密钥环未应答；听写照常写入，结果仅保存在内存中，密钥环应答后自动加密保存");
}

void AppComposition::Parts::postStoreOpening(void (*finish)(Parts&, OpenedStore)) {
  storeOpeningLane().post([secrets = ports.secrets, keys = storeKeys, &clock = env.clock, &main = env.main,
                           recordings = env.fullProcessMode, deviceUID = ports.inputDeviceUID, log = log,
                           weak = weakFactory.weakPtr(), finish, answered = keyringAnswered] {
    auto opened = std::make_shared<OpenedStore>();
    try {
      opened->identity = KeychainRuntimeIdentityProvider(*secrets).loadOrCreate();
      answered->store(true);
      opened->store = std::make_unique<SecureLocalStore>(*keys, clock);
    } catch (...) {
      opened->failureCode = localStorageFailureCode(std::current_exception());
      opened->store.reset();
      opened->identity.reset();
    }
    // A snapshot that cannot be loaded (another owner's, an unknown schema, a broken digest) is left as it is and
    // the program carries on without correction learning.
    if (opened->store) {
      try {
        opened->corrections = std::make_shared<CorrectionLearningEngine>(
            opened->identity->ownerID,
            std::make_shared<SecureCorrectionLearningStore>(opened->identity->ownerID, *opened->store),
            CorrectionLearningEngine::Now{}, log);
      } catch (const std::exception& error) {
        opened->correctionsFailure = error.what();
      }
    }
    // Beside the store, as its key is the same keyring item's and the root folder is made owner-only here.
    if (recordings && opened->identity) {
      try {
        opened->segments = std::make_unique<BoundedRecordingEncryptedSegmentStore>(
            opened->identity->ownerID.rawValue(), AppBoundedRecording::segmentFolder(), *keys);
      } catch (...) {
        opened->segments.reset();
      }
      // The sound server's connection that names the input device is made here, not on main when a recording's
      // capture has just started and its audio waits to be drained.
      if (deviceUID) (void)deviceUID();
    }
    main.post([weak, opened, finish] {
      if (Parts* parts = weak.get()) finish(*parts, std::move(*opened));
    });
  });
}

// Everything of the launch that needs the store, then readiness: the queue is loaded here, and what an
// earlier session left is cleaned up in a job of its own, so that neither long step holds the loop for both.
void AppComposition::Parts::finishLaunchWithStore(OpenedStore opened) {
  adoptStore(opened);
  buildVoices();
  buildRuntimeEnvironment();
  openScreenContext();
  env.main.post(weakFactory.weakPtr().bind([](Parts& self) { self.cleanUpAndBecomeReady(); }));
}

void AppComposition::Parts::adoptStore(OpenedStore& opened) {
  identity = std::move(opened.identity);
  store = std::move(opened.store);
  noteStoreFailure(opened.failureCode);
  if (opened.failureCode) {
    log("本机加密身份或存储不可用；自动上屏失败关闭，Agent Prompt 已禁用（" + *opened.failureCode + "）");
    if (keyringSilent) keepResultsUntilKeyringAnswers();
    scheduleStoreReopening();
  }
  configureDictationRecovery();
  if (identity && env.fullProcessMode) {
    if (opened.segments) {
      boundedRecording->configure(identity->ownerID.rawValue(), std::move(opened.segments));
    } else {
      log("有界录音加密存储不可用；录音 session 将失败关闭");
    }
    boundedConversation->configure(identity->ownerID.rawValue());
  }
  // The kept answers are sealed with the store's key and belong to the owner: only with both.
  if (store) {
    keyringSilent = false;
    // Before the runtime, whose recovery reads what the ledger recorded and whose reports it records.
    speechDeliveries.open(*store);
    resultSurfaces->openOwner(identity->ownerID, storeKeys, AppPaths::applicationSupport() / "LastResponses",
                              lastResponseWrites, keptResultsSaves);
    // A write the disk refused, or the first one it takes again, is told at once, not at the next resave.
    if (LastResponseBuffer* kept = resultSurfaces->lastResponses()) {
      kept->setSaveObserver([weak = weakFactory.weakPtr(), &main = env.main] {
        main.post([weak] {
          if (Parts* parts = weak.get()) parts->keptResultsSaved();
        });
      });
    }
    outcome->ownerOpened();
    // The hub serves the promoted corrections and the recent screen text too: the engine and the store of
    // captures first.
    openCorrectionLearning(opened);
    buildSync();
    if (identity) screenContext->openRepository(identity->ownerID, *store);
    buildContextHub();
    keptResultsResaving.startRepeating(std::chrono::seconds(10), [this] { resaveKeptResults(); });
  }
}

void AppComposition::Parts::resaveKeptResults() {
  LastResponseBuffer* kept = resultSurfaces->lastResponses();
  if (kept == nullptr) return;
  (void)kept->saveAgainIfFailed();
  // The write runs on its own lane and is told when it ends; the disk is looked at here too, for a notice whose
  // cause went without a write (the voice's lease is renewed on its own).
  keptResultsSaved();
}

void AppComposition::Parts::keptResultsSaved() {
  LastResponseBuffer* kept = resultSurfaces->lastResponses();
  if (kept == nullptr) return;
  const std::size_t inMemoryOnly = kept->inMemoryOnly().size();
  if (inMemoryOnly != keptInMemoryOnly) {
    if (inMemoryOnly > keptInMemoryOnly) log("磁盘空间不足：最近结果仅保存在内存中，空间恢复后再写入");
    if (inMemoryOnly == 0) log("磁盘空间已恢复：仅在内存中的最近结果已写入");
    keptInMemoryOnly = inMemoryOnly;
    resultSurfaces->recent().updateRecentResultMenu();
  }
  followFullDiskOnStatusLine();
}

std::optional<std::uintmax_t> AppComposition::Parts::freeBytesForStore() {
  // The store's folder may not exist yet on a first start: the room is that of the nearest folder that does.
  std::filesystem::path folder = AppPaths::applicationSupport();
  std::error_code error;
  while (!std::filesystem::exists(folder, error) && folder.has_parent_path() && folder != folder.parent_path()) {
    folder = folder.parent_path();
  }
  const auto space = std::filesystem::space(folder, error);
  if (error) return std::nullopt;
  return space.available;
}

bool AppComposition::Parts::voiceLostToFullDisk() const {
  const VoiceOwnershipLease& lease = speechOutput->lease();
  const auto failed = lease.lastFailedRenewal();
  return !lease.isRunning() && failed && failed->diskFull();
}

std::optional<std::string> AppComposition::Parts::fullDiskWhileOpenNote() const {
  if (!store) return std::nullopt;
  const bool voiceLost = voiceLostToFullDisk();
  const auto free = freeBytesForStore();
  if (keptInMemoryOnly == 0 && !voiceLost && (!free || *free >= kRoomForTheStore)) return std::nullopt;
  std::string effects;
  if (voiceLost) effects = "回答不播报";
  if (keptInMemoryOnly > 0) effects += std::string(effects.empty() ? "" : "，") + "最近结果仅在内存中";
  if (effects.empty()) effects = "新的听写记录与结果可能无法保存";
  return "磁盘空间不足：" + effects + "；腾出空间后自动恢复";
}

// A notice that names the full disk is this program's own: the store closed, a dictation unrecorded, a result
// kept in memory only, an answer unheard.
bool AppComposition::Parts::fullDiskOnStatusLine() const {
  const std::optional<std::string>& line = env.interfaceState.idleLine();
  return env.interfaceState.state() == AppState::idle && line &&
         (line->starts_with("磁盘空间不足") || line->starts_with("磁盘已满"));
}

// A result only memory holds is said on a status line that would otherwise read "就绪"; a notice of the full disk
// goes once nothing is held for want of space any more and the disk has room again.
void AppComposition::Parts::followFullDiskOnStatusLine() {
  InterfaceState& status = env.interfaceState;
  if (keptInMemoryOnly > 0) {
    if (status.state() == AppState::idle && status.idleLine() == defaultTitle(AppState::idle)) {
      status.set(AppState::idle, std::string(kKeptInMemoryOnlyTitle));
    }
    return;
  }
  if (!fullDiskOnStatusLine() || storeClosedForWantOfSpace() || voiceLostToFullDisk()) return;
  const auto free = freeBytesForStore();
  if (free && *free >= kRoomForTheStore) status.set(AppState::idle);
}

// SQLite's "full" (13) and its I/O error (10, which a full disk gives at opening) are what freeing space mends.
bool AppComposition::Parts::storeClosedForWantOfSpace() const {
  return storeFailure && (storeFailure->ends_with("_13") || storeFailure->ends_with("_10"));
}

// A keyring that gave no answer (its calls ended unanswered, or there was none to call) may answer later; one that
// answered with a refusal (locked, a damaged item) waits for the user, who restarts.
void AppComposition::Parts::noteStoreFailure(const std::optional<std::string>& code) {
  storeFailure = code;
  if (!code) return;
  const std::string silent = "_" + std::to_string(secret_status::notAvailable);
  keyringSilent = code->ends_with(silent) && (code->starts_with("identity_keychain_") ||
                                              code->starts_with("store_key_read_") ||
                                              code->starts_with("store_key_write_"));
}

// Each check that finds no room, or attempt that fails, waits twice as long as the one before, up to a minute: a
// disk that stays full costs a statfs a minute.
// The keyring is asked again on the same steps; an attempt it leaves unanswered holds only the opening's lane.
void AppComposition::Parts::scheduleStoreReopening() {
  if (!storeClosedForWantOfSpace() && !storeClosedForWantOfKeyring()) return;
  storeReopeningDelay = std::clamp(storeReopeningDelay * 2, std::chrono::seconds(5), std::chrono::seconds(60));
  storeReopening.start(storeReopeningDelay, [this] { reopenStoreIfRoom(false); });
}

void AppComposition::Parts::reopenStoreIfRoom(bool pressed) {
  if (storeReopenRunning) return;
  if (storeClosedForWantOfKeyring()) {
    // A press does not ask a keyring that has not answered: the next check does.
    if (pressed) return;
  } else {
    if (!storeClosedForWantOfSpace()) return;
    const auto free = freeBytesForStore();
    if (!free || *free < kRoomForTheStore) {
      if (!pressed || !storeReopening.isRunning()) scheduleStoreReopening();
      return;
    }
  }
  storeReopening.stop();
  storeReopenRunning = true;
  postStoreOpening([](Parts& self, OpenedStore opened) { self.finishStoreReopening(std::move(opened)); });
}

// The store, closed since the launch for want of space or of the keyring's answer, opens now: what needs it is set
// up as the launch would have, what memory kept is written, and the tray stops saying it is closed.
void AppComposition::Parts::finishStoreReopening(OpenedStore opened) {
  storeReopenRunning = false;
  if (!opened.store) {
    if (opened.failureCode) noteStoreFailure(opened.failureCode);
    scheduleStoreReopening();
    return;
  }
  const bool keyringAnsweredNow = keyringSilent;
  adoptStore(opened);
  rebuildVoicesForOwner();
  buildRuntimeEnvironment();
  openScreenContext();
  if (memoryReviews) memoryReviews->beginBackgroundPasses();
  storeReopeningDelay = std::chrono::seconds(0);
  if (keyringAnsweredNow) {
    log("本机密钥环已应答：本机加密存储已打开，仅在内存中的最近结果已交给加密存储保存，此后的听写与回答重新持久保存");
    InterfaceState& status = env.interfaceState;
    if (status.state() == AppState::idle && status.idleLine() == kKeptUntilKeyringTitle) status.set(AppState::idle);
  } else {
    log("磁盘空间已恢复：本机加密存储已打开，此后的听写与回答重新持久保存");
  }
  // Whichever notice of the full disk shows now, the store's own or a dictation's since, it is stale.
  followFullDiskOnStatusLine();
}

void AppComposition::Parts::openCorrectionLearning(OpenedStore& opened) {
  if (!opened.corrections) {
    log(kCorrectionLearningUnavailableWarning);
    log("纠错学习不可用：" + opened.correctionsFailure);
    return;
  }
  correctionLearning = std::move(opened.corrections);
  correctionDoor = std::make_unique<AppCorrectionLearning>(*correctionLearning, insertionLedger);
  correctionDoorForReadbacks.store(correctionDoor.get());
}

void AppComposition::Parts::cleanUpAndBecomeReady() {
  // Without a configuration no turn can be delivered, and an earlier session's leftovers wait for one.
  if (env.config != nullptr && earlierVoiceSessionLeftMaterial()) {
    privacyBinding->discardPreviousTurnArtifacts(recovery->dictationRecoverySecureCleanupBlocked()
                                                     ? "launch_privacy_cleanup_boundary"
                                                     : "launch_session_boundary",
                                                 false);
  }
  ready = true;
  // The voice turn's text rules cost some tens of milliseconds of processor time to compile (ICU closes their
  // letter classes over case): no part of the start needs them, so a start that ends at once never pays, and a
  // turn before the warm-up compiles them itself.
  textRulesWarmUp = env.clock.scheduleAfter(std::chrono::seconds(2), textRulesWork,
                                            [] { UnifiedVoiceTurnController::prepareTextRules(); });
  // The fixed phrases wait for the owner's voices, which exist from now on.
  speechOutput->voicesReady();
  // Other agent processes are heard only by the user's own program, not by a test's or a QA run's, and only once
  // what they say can be kept: a request taken before the store opened could only be put off for good.
  if (env.fullProcessMode) speechOutput->startAgentVoice();
  // The memory review's recovery scan and proposal maintenance read every kept proposal: they start now, behind
  // the launch, on their own queue.
  if (memoryReviews) memoryReviews->beginBackgroundPasses();
  endStartingNoticeOnceTakingPresses();
  if (env.becameReady) env.becameReady();
}

// The store is open and the launch has heard the login session: until both, the privacy boundary would refuse a
// press without a word (capture stays blocked until the session is confirmed), so the press is refused here, said.
bool AppComposition::Parts::takesPresses() const { return ready && lifecycle->launchState().has_value(); }

void AppComposition::Parts::endStartingNoticeOnceTakingPresses() {
  if (!takesPresses()) return;
  if (startingNotice && *startingNotice == env.interfaceState.stateGeneration()) {
    // Without its store the program works, but keeps nothing past this run: "就绪" alone would hide that.
    if (storeClosedForWantOfSpace()) {
      env.interfaceState.set(AppState::idle, std::string(kStoreClosedForWantOfSpaceTitle));
    } else if (storeClosedForWantOfKeyring()) {
      env.interfaceState.set(AppState::idle, std::string(kKeptUntilKeyringTitle));
    } else if (storeFailure) {
      env.interfaceState.set(AppState::idle, "加密存储无法打开；结果只保留到本次退出（见健康状态）");
    } else {
      env.interfaceState.set(AppState::idle);
    }
  }
  startingNotice.reset();
}

// No dictation may start before the store it delivers through is open, nor before the launch knows whether the
// session may record: the press is answered, not queued.
void AppComposition::Parts::refusePressBeforeReady() {
  pressRefusedBeforeReady = true;
  log(ready ? "听写尚未就绪（登录会话尚未确认）；这次按键不开始录音"
            : "听写尚未就绪（本机加密存储仍在打开）；这次按键不开始录音");
  // An error already shown (a login session that cannot be confirmed, say) stays.
  if (env.interfaceState.state() == AppState::idle) {
    env.interfaceState.set(AppState::preparing, "正在启动，请稍后再按");
    startingNotice = env.interfaceState.stateGeneration();
  }
}

void AppComposition::Parts::buildPrivacy() {
  privacyServices.setSpeech(&speechOutput->coordinator());
  boundary = std::make_unique<PrivacyBoundaryController>(PrivacyBoundaryController::Dependencies{
      env.main, env.clock, fence, env.interfaceState, *ports.secureInput, privacyServices, boundedConversation->privacyBridges(), &ingress,
      [this] { return std::vector<TextDeliveryControlLane*>{lane.get()}; }, log});
  boundedRecording->setBoundary(boundary.get());
  boundedConversation->setBoundary(boundary.get());
  secureInput = std::make_unique<SecureInputPrivacyBoundary>(SecureInputPrivacyBoundary::Dependencies{
      env.main, env.clock, *boundary, env.interfaceState, *ports.secureInput, SecureInputActivationDebounce::shared(),
      privacyServices, *recoveryBinding, log});
  privacyBinding = std::make_unique<DictationPrivacyBinding>(*boundary, *secureInput, *ports.secureInput, *engine);
  lifecycle = std::make_unique<PrivacyLifecycleObserver>(PrivacyLifecycleObserver::Dependencies{
      *boundary, env.interfaceState, *ports.permission, boundedConversation->privacyBridges(), *ports.loginSessions, log});
  lifecycle->setLaunchRecordApplied([this] { endStartingNoticeOnceTakingPresses(); });
}

}  // namespace roridud
