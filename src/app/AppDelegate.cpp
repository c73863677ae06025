#include "app/AppDelegate.hpp"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "app/AppBoundedRecording.hpp"
#include "app/AppComposition.hpp"
#include "app/AppMemoryReviews.hpp"
#include "app/AppLocalGrammars.hpp"
#include "app/AppPersonalMCPSources.hpp"
#include "app/AppPromptReviewHost.hpp"
#include "promptreview/flow/PromptReviewCoordinator.hpp"
#include "app/AppResultSurfaces.hpp"
#include "app/AppAudioPolicy.hpp"
#include "app/AppHostControls.hpp"
#include "base/async/PendingWork.hpp"
#include "app/AppRuntimeEnvironment.hpp"
#include "app/AppScreenContext.hpp"
#include "app/AppObserverJourneys.hpp"
#include "app/AppObserverPreferences.hpp"
#include "app/AppSignedObserver.hpp"
#include "app/AppSpeechOutput.hpp"
#include "app/AppStatusMenu.hpp"
#include "agentvoice/RuntimeOutputSpeech.hpp"
#include "app/AppSpeakingIndicatorPort.hpp"
#include "base/FreedMemoryReturn.hpp"
#include "app/LinuxAppPorts.hpp"
#include "app/StatusMenuTrayView.hpp"
#include "statusmenu/StatusMenuController.hpp"
#include "promptreview/personalization/StyleProfileJournal.hpp"
#include "response/surfaces/VoiceSelectionApplication.hpp"
#include "audio/SpeakingIndicatorController.hpp"
#include "audio/VoiceEngine.hpp"
#include "shell/SpeakingIndicator.hpp"
#include "base/AppPaths.hpp"
#include "base/DictationKeyName.hpp"
#include "base/async/Executor.hpp"
#include "foundation/CrashMarker.hpp"
#include "foundation/Log.hpp"
#include "foundation/SingleInstanceLease.hpp"
#include "platform/SecretStore.hpp"
#include "platform/linux/session/SessionBusWatch.hpp"
#include "agents/sessions/AgentSessionRegistry.hpp"
#include "base/async/Clock.hpp"
#include "privacy/SecureInputPrivacyBoundary.hpp"
#include "qa/LivePerformanceQAExport.hpp"
#include "qa/LivePerformanceRecorder.hpp"
#include "qa/LongDictationQAResultExport.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/BoundedSessionResourceQACampaign.hpp"
#include "qa/SyntheticQACampaign.hpp"

namespace roridud {
namespace {

std::atomic<bool> toolkitOnTheBus{false};

}  // namespace

AppDelegate::Preparing AppDelegate::prepare(AppProcessMode mode) {
  auto answer = std::make_shared<std::promise<Preparation>>();
  Preparing preparing;
  preparing.preparation = answer->get_future();
  preparing.desktop = std::async(std::launch::async, [mode, answer] {
    Preparation prepared;
    // The synthetic QA turn reaches the gateway the user configured, as a person's turn does.
    if (isFullMode(mode) || mode == AppProcessMode::syntheticQA) {
      AppConfigReading reading = AppConfig::read(AppConfig::defaultFileURL(), AppConfig::kMaximumBytes);
      prepared.config = std::move(reading.config);
      prepared.configRefusal = std::move(reading.refusal);
    }
    if (!prepared.config) {
      answer->set_value(std::move(prepared));
      return;
    }
    // Named before the parts that speak of the key are composed (they are, once this preparation is taken).
    nameDictationKey(prepared.config->dictationKey.value_or(std::string()));
    // A key that cannot be watched would leave the tap failing every second as if a permission were missing.
    prepared.keyRefusal = LinuxAppPorts::dictationKeyRefusal(prepared.config->dictationKey);
    const bool keyServes = !prepared.keyRefusal;
    answer->set_value(std::move(prepared));
    if (keyServes) LinuxAppPorts::prepareAccessibility();
  });
  return preparing;
}

AppDelegate::AppDelegate(Executor& main, Clock& clock, ProcessEnvironment environment,
                         Preparing preparing, std::function<void(int)> requestExit)
    : main_(main),
      clock_(clock),
      environment_(std::move(environment)),
      processMode_(resolveAppProcessMode(environment_)),
      preparation_(std::move(preparing.preparation)),
      desktopPreparation_(std::move(preparing.desktop)),
      behindTheTray_(std::move(preparing.behindTheTray)),
      requestExit_(std::move(requestExit)),
      speakingIndicator_(std::make_unique<SpeakingIndicatorController>(
          clock, main, [] { return LinuxAppPorts::makeSpeakingIndicatorPanel(); })),
      speakingIndicatorPort_(std::make_unique<AppSpeakingIndicatorPort>(*speakingIndicator_)),
      interfaceState_(main, clock) {
  interfaceState_.setSpeakingIndicator(speakingIndicatorPort_.get());
  // Each dictation, answer or task leaves free pages in the arenas of the threads it ran on; handed back once
  // the program is idle again, a long day's use holds no more than its first hundred turns did.
  interfaceState_.setSettledObserver([] { returnFreedMemoryToSystem(); });
  const auto log = [](std::string_view line) { Log::write(line); };
  livePerformanceQAExport_ =
      LivePerformanceQAExportState::arm(environment_, AppPaths::home(), qa::runningExecutable(), log);
  longDictationQAExport_ = LongDictationQAResultExportState::arm(environment_, AppPaths::home(), log);
}

AppDelegate::~AppDelegate() {
  tearDownDictation();
  interfaceState_.setStatusActivityDisplay(nullptr);
  interfaceState_.setSpeakingIndicator(nullptr);
}

bool AppDelegate::acquireSingleInstanceLease() {
  try {
    singleInstanceLease_ = SingleInstanceLease::acquire(AppPaths::applicationSupport());
    // The data folder follows XDG_DATA_HOME but the voice lease other agent tools read follows HOME: a second
    // lock beside the lease keeps two instances with different data folders from both owning the voice.
    if (singleInstanceLease_) voiceStateLease_ = SingleInstanceLease::acquire(AppPaths::agentVoiceState());
  } catch (const std::exception&) {
    Log::write("单实例锁不可安全建立；为避免双重录音/粘贴，本实例退出");
    return false;
  }
  if (!singleInstanceLease_ || !voiceStateLease_) {
    Log::write("已有实例在运行，本实例退出");
    return false;
  }
  return true;
}

void AppDelegate::applicationDidFinishLaunching() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // Two instances would record and paste twice: nothing is built before the lease is held.
  if (!acquireSingleInstanceLease()) {
    requestTermination();
    return;
  }
  if (processMode_ == AppProcessMode::invalid) {
    requestTermination();
    return;
  }
  if (processMode_ == AppProcessMode::syntheticQA) {
    startBehindTheTray();
    launchSyntheticQA();
    return;
  }
  if (processMode_ == AppProcessMode::boundedSessionResourceQA) {
    launchBoundedSessionResourceQA();
    return;
  }
  if (isObserverMode(processMode_)) {
    // A refused launch manifest ends the process with its reason code; it never becomes the normal launch.
    signedObserver_ =
        AppSignedObserver::launch(processMode_, environment_, clock_, main_, [](std::string_view line) { Log::write(line); });
    if (!signedObserver_) {
      requestTermination();
      return;
    }
  }
  if (!isFullMode(processMode_)) {
    // Only the Agent Island visual QA mode is left, which the process entry takes before any delegate exists:
    // reaching here means it was not handed over, and refusing is the only safe answer.
    Log::write("Agent Island 视觉 QA 模式未在进程入口接管；本实例退出");
    requestTermination(69);
    return;
  }
  // The tray first, before the launch's first line (whose redaction rules may still be compiling): its icon goes up
  // as soon as the session bus has answered, and the rest is composed behind it.
  statusMenu_ = std::make_unique<StatusMenuTrayView>([this] { requestTermination(); });
  interfaceState_.setStatusActivityDisplay(statusMenu_.get());
  showTrayOnceTheBusAnswered();
  startBehindTheTray();
  Log::write("客户端启动（pid " + std::to_string(::getpid()) + "）");
  // The export measures the owner's ordinary runs: an observer run's samples would be taken for a normal one's.
  if (processMode_ == AppProcessMode::normal) {
    if (const auto samples = livePerformanceQAExport_->samplesURL()) LivePerformanceRecorder::shared().configure(*samples);
  }
  // Read before this run arms the marker again: a fault or an uncaught exception of the last run left its line.
  if (auto reason = CrashMarker::installAndHarvest()) {
    Log::write("检测到上次异常退出：" + *reason);
    lastAbnormalExitForMenu_ = std::move(reason);
  }

  // The launch asks for accessibility on a bus that answered; one that had not is asked again when it does.
  accessibilityAskedOnTheBus_ = SessionBusWatch::usable();
  launchDictation();
  if (signedObserver_ && composition_ && desktopPorts_) {
    observerJourneys_ = std::make_unique<AppObserverJourneys>(AppObserverJourneys::Dependencies{
        processMode_, *composition_, *signedObserver_, desktopPorts_->ports(), clock_, main_});
  }
  // The observer's tail: with or without a configuration, the launch lifecycle is recorded once the step is done.
  if (signedObserver_ &&
      !signedObserver_->startAfterConfiguration(
          {[this] {
             if (composition_) composition_->voiceEngine().setPhysicalCaptureDisabled(true);
           },
           [this] { requestTermination(); }, desktopPorts_ ? desktopPorts_->ports().accessibility : nullptr,
           composition_ ? std::optional(composition_->observerSpokenJourneyPorts()) : std::nullopt,
           [this](const SignedAppObserverV2DriverScheduleEntry& entry) {
             if (observerJourneys_) observerJourneys_->run(entry);
           }})) {
    requestTermination();
    return;
  }
  if (signedObserver_ && composition_) composition_->setObserverSpokenJourneys(signedObserver_->spokenJourneys());
  // The tray lives on the session bus, which is watched beside the launch (RoridudApp): it is shown once the bus
  // has answered, never waited for here.
  showTrayOnceTheBusAnswered();
}

void AppDelegate::toolkitConnectedToTheBus() { toolkitOnTheBus.store(true); }

void AppDelegate::showTrayOnceTheBusAnswered() {
  if (!statusMenu_ || quitSignalled()) return;
  // The watch says so from its own thread before the answer's job reaches main: Qt's connection is made by then.
  if (sessionBusAnswered_ || SessionBusWatch::state() == SessionBusWatch::State::answered) {
    statusMenu_->show();
  } else if (toolkitOnTheBus.load()) {
    statusMenu_->showItem();
  }
}

void AppDelegate::startBehindTheTray() {
  if (auto run = std::exchange(behindTheTray_, nullptr)) run();
}

void AppDelegate::sessionBusAnswered() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (sessionBusAnswered_) return;
  sessionBusAnswered_ = true;
  if (!statusMenu_) return;
  statusMenu_->show();
  if (quitSignalled()) return;
  if (!accessibilityAskedOnTheBus_ && composition_) composition_->switchAccessibilityOn();
}

void AppDelegate::loopFirstIdle() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (loopIdled_) return;
  loopIdled_ = true;
  // Posted: the loop was about to wait, and runs it on its next turn.
  main_.post([this] {
    if (statusMenuActions_ && !terminationRequested_ && !quitSignalled()) statusMenuActions_->refreshHealth();
  });
}

void AppDelegate::accessibilityBusAnswered() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (quitSignalled() || !composition_) return;
  composition_->switchAccessibilityOn();
}

void AppDelegate::launchDictation() {
  Preparation prepared = preparation_.get();
  config_ = std::move(prepared.config);
  // The tray was drawn while the configuration was read.
  statusMenu_->controller().renameDictationKey();
  showTrayOnceTheBusAnswered();
  if (!config_) {
    // Everything but the gateway stream is composed: the recent results, the voices and their tray actions work,
    // and the error stays on the status line.
    sayConfigurationUnused(prepared.configRefusal);
    composeDictation();
    return;
  }
  if (const auto& keyRefusal = prepared.keyRefusal) {
    sayConfigurationUnused(keyRefusal);
    return;
  }
  interfaceState_.set(AppState::idle);
  composeDictation();
}

void AppDelegate::buildDesktopPorts() {
  desktopPorts_ = std::make_unique<LinuxAppPorts>(
      clock_, main_, config_ ? config_->dictationKey.value_or(std::string()) : std::string());
  const std::lock_guard guard(keyringMutex_);
  keyring_ = desktopPorts_->secretStore();
  // A quit signal may have come while the ports were built.
  if (keyringReleased_ && keyring_) keyring_->cancelForShutdown();
}

std::function<void(const TurnFinalResult&, std::size_t)> AppDelegate::longDictationExport() {
  return [exporting = longDictationQAExport_.get(), &clock = clock_](const TurnFinalResult& merged,
                                                                      std::size_t checkpointCount) {
    (void)exporting->exportAssembly(merged, checkpointCount, clock.wallNow(),
                                    [](std::string_view line) { Log::write(line); });
  };
}

void AppDelegate::composeDictation() {
  try {
    buildDesktopPorts();
    showTrayOnceTheBusAnswered();
    AppComposition::Environment environment{
        main_, clock_, interfaceState_, config_ ? &*config_ : nullptr, {}, true,
        [indicator = speakingIndicator_.get()](float level) { indicator->submitLevel(level); }, nullptr,
        [menu = statusMenu_.get()](const AppVoiceRuntime::MenuSnapshot& voices, bool audioAllowed) {
          menu->updateVoice(voices, audioAllowed);
        },
        [menu = statusMenu_.get()](const StatusMenuRecentResultSnapshot& recent) { menu->updateRecentResult(recent); },
        [menu = statusMenu_.get()](bool available) { menu->updateSpeechOutput(available); },
        [menu = statusMenu_.get()](const ScreenContextMenuRendering& screen) { screen.apply(menu->controller()); },
        [menu = statusMenu_.get()](int count) { menu->controller().updateDeferredMemoryReview(count); },
        longDictationExport()};
    if (signedObserver_) {
      environment.signedObserverCampaign = &signedObserver_->campaign();
      // Posted: the failed append is inside a feature's step, which the termination must not run under.
      environment.terminateSignedObserver = [this] { main_.post([this] { requestTermination(); }); };
      environment.signedObserverCaptureIsSynthetic = [this] {
        return signedObserver_ != nullptr && signedObserver_->capturesSynthetically();
      };
    }
    environment.refreshMenuHealth = [this] {
      if (statusMenuActions_) statusMenuActions_->refreshHealth();
    };
    environment.updateMenuMode = [menu = statusMenu_.get()](ResponseMode mode, bool persistenceHealthy) {
      menu->controller().updateResponseMode(mode, persistenceHealthy);
    };
    environment.updateMenuTasks = [this] {
      if (statusMenuActions_) statusMenuActions_->updateTasksMenu();
    };
    environment.updateMenuPersonalization = [this] {
      if (statusMenuActions_) statusMenuActions_->updatePersonalizationMenu();
    };
    // What an observer run killed midway left journaled is put back once both preferences exist: the owner's
    // voices come with the store, after the launch.
    environment.becameReady = [this] { recoverObserverPreferences(); };
    composition_ = std::make_unique<AppComposition>(std::move(environment), desktopPorts_->ports());
    showTrayOnceTheBusAnswered();
    {
      const std::lock_guard guard(keyringMutex_);
      keptResultsSaves_ = composition_->keptResultsSaves();
    }
    StatusMenuController& menu = statusMenu_->controller();
    statusMenuActions_ = std::make_unique<AppStatusMenu>(AppStatusMenu::Dependencies{
        menu,
        main_,
        interfaceState_,
        composition_->audioPolicy().responseModes(),
        composition_->hostControls().modeApplication(),
        [this] {
          // Until the loop first idles the sound server is not asked: nothing a start needs waits on it there.
          StatusMenuHealthInputs inputs = composition_->statusMenuHealthInputs(loopIdled_);
          inputs.lastAbnormalExit = lastAbnormalExitForMenu_;
          inputs.gatewayRefused = configurationRefused_;
          return inputs;
        },
        [this](AppPersonalMCPSources::HealthAnswer answer) {
          if (AppPersonalMCPSources* sources = composition_->personalMCPSources()) {
            sources->checkHealth(std::move(answer));
          } else {
            answer(std::nullopt);
          }
        },
        [](std::string_view line) { Log::write(line); },
        [this] { composition_->resultSurfaces().recent().updateRecentResultMenu(); },
        [&clock = clock_] {
          return AgentSessionRegistry(AppPaths::agentVoiceState() / "sessions.json",
                                      AgentSessionRegistry::defaultMaximumBytes)
              .loadValidated(AgentSessionRegistry::defaultMaximumAgeSeconds, clock.wallNow());
        },
        [this] { return composition_->correctionLearning(); },
        composition_->sessionHotwords(),
        composition_->insertionLedger(),
        composition_->recentDeliveries(),
        [this](std::string text, std::function<void(ExplicitClipboardCopyOutcome)> done) {
          composition_->hostControls().clipboard().copy(std::move(text), std::nullopt, [] { return true; },
                                                        std::move(done));
        },
        [this] { composition_->secureInputBoundary().activateSecureInputPrivacyBoundary(); },
        [this]() -> std::optional<std::string> {
          // What the agents' outputs said last, else the last progress answer given aloud.
          if (AppRuntimeEnvironment* agents = composition_->runtimeEnvironment();
              agents != nullptr && !agents->outputSpeech().lastAgentStatus().empty()) {
            return agents->outputSpeech().lastAgentStatus();
          }
          return composition_->localGrammars().lastAgentStatus();
        },
        [this] {
          AppRuntimeEnvironment* agents = composition_->runtimeEnvironment();
          return agents != nullptr ? agents->outputSpeech().taskMenuLines()
                                   : std::map<std::string, StatusMenuTaskLine>{};
        },
        [this]() -> AgentIslandController* {
          AppRuntimeEnvironment* agents = composition_->runtimeEnvironment();
          return agents != nullptr ? agents->island() : nullptr;
        },
        &AppStatusMenu::openWithDesktop,
        AppPaths::home(),
        [this] { return composition_->syncRuntime(); },
        [this] { return composition_->syncPairing(); },
        std::shared_ptr<Pasteboard>(&composition_->pasteboard(), [](Pasteboard*) {}),
        [this]() -> PasteboardSnapshotCapturing& { return composition_->clipboardSnapshots(); },
        clock_,
        // The application in front as the menu opens is the one a switch-on authorizes.
        [this] {
          AppScreenContext& screen = composition_->screenContext();
          screen.rememberExternalApplication();
          screen.updateMenu();
        },
        &composition_->localGrammars().announcements(),
        AppStatusMenu::Elsewhere{
            // The voice section answers once the store has been opened; before that a click has nothing to
            // choose.
            [this](VoiceProfileID profile) {
              if (auto* voices = composition_->voiceSelection()) voices->selectVoiceProfile(profile);
            },
            [this] {
              if (auto* voices = composition_->voiceSelection()) {
                voices->previewSelectedVoice(std::string(VoiceSelectionApplication::kMenuPreviewText), std::nullopt);
              }
            },
            [this](const std::optional<std::string>& responseID) {
              composition_->resultSurfaces().recent().showRecentResult(responseID);
            },
            [this](const std::optional<std::string>& responseID) {
              composition_->resultSurfaces().recent().copyRecentResult(responseID);
            },
            [this] { composition_->styleProfile().showStyleProfile(statusMenu_->styleProfileWindow()); },
            [this] { composition_->screenContext().toggle(); },
            [this] { composition_->screenContext().captureNow(); },
            [this] {
              // After the menu's action has returned and the menu is gone: the card takes the keyboard, which the
              // menu still holds while its action runs.
              main_.post([this] {
                if (composition_ == nullptr) return;
                if (AppMemoryReviews* memory = composition_->memoryReviews()) {
                  memory->reviews().showNextDeferredMemoryReview();
                }
              });
            },
            [this] { reloadConfig(); }}});
    showTrayOnceTheBusAnswered();
    composition_->launch();
  } catch (const std::exception& error) {
    Log::write(std::string("语音听写无法启动：") + error.what());
    tearDownDictation();
    interfaceState_.set(AppState::error, "语音听写无法启动");
  }
}

void AppDelegate::recoverObserverPreferences() {
  if (auto preferences = observerPreferences()) {
    if (const auto line = preferences->recoverAtLaunch(AppObserverPreferences::recoveryDirectory(), clock_.wallNow())) {
      Log::write(*line);
    }
  }
}

std::optional<AppObserverPreferences> AppDelegate::observerPreferences() {
  if (!composition_) return std::nullopt;
  return AppObserverPreferences({&composition_->audioPolicy().responseModes(), composition_->voiceRuntime(),
                                 [this](const ResponseModeSnapshot& committed) {
                                   if (composition_) composition_->hostControls().modeApplication().apply(committed);
                                 },
                                 [this] {
                                   if (composition_) composition_->speechOutput().voiceSelectionDidChange();
                                 },
                                 [this](const AppVoiceRuntime::MenuSnapshot& voices, bool audioAllowed) {
                                   if (statusMenu_) statusMenu_->updateVoice(voices, audioAllowed);
                                 },
                                 [&clock = clock_] { return clock.wallNow(); }});
}

void AppDelegate::reloadConfig() {
  if (!composition_) return;
  std::optional<std::string> refusal;
  const bool configured = composition_->reloadConfiguration([this, &refusal]() -> const AppConfig* {
    AppConfigReading reading = AppConfig::read(AppConfig::defaultFileURL(), AppConfig::kMaximumBytes);
    config_ = std::move(reading.config);
    refusal = std::move(reading.refusal);
    return config_ ? &*config_ : nullptr;
  });
  if (configured) {
    configurationRefused_ = false;
    // The key watch and every text that names the key were made for the launch's key: a new one waits for the
    // next start, and idle says so until then.
    const std::string key = readableKeyName(config_->dictationKey.value_or(std::string(kDefaultDictationKeysym)));
    std::optional<std::string> keyNote;
    if (key != dictationKeyName()) {
      keyNote = "听写键改为 " + key + " 需要重启 Roridud（现在仍是 " + dictationKeyName() + "）";
      Log::write("Gateway 配置已重新加载；" + *keyNote);
    }
    interfaceState_.setIdleTitle(keyNote);
    interfaceState_.set(AppState::idle);
  } else {
    sayConfigurationUnused(refusal);
  }
}

void AppDelegate::sayConfigurationUnused(const std::optional<std::string>& refusal) {
  // Idle says what a press of the key would meet: nothing can be dictated without a gateway.
  configurationRefused_ = refusal.has_value();
  if (refusal) {
    Log::write("配置被拒绝，听写未启动：" + *refusal);
    const std::string said = "配置被拒绝：" + *refusal;
    interfaceState_.setIdleTitle(said);
    interfaceState_.set(AppState::error, said);
  } else {
    Log::write("配置缺失，请运行 make install");
    interfaceState_.setIdleTitle(std::string(kUnconfiguredIdleTitle));
    interfaceState_.set(AppState::error, "配置缺失，请运行 make install");
  }
}

void AppDelegate::tearDownDictation() {
  // Unbinds every entry of the menu before the composition they reach goes.
  statusMenuActions_.reset();
  observerJourneys_.reset();
  composition_.reset();
  desktopPorts_.reset();
  const std::lock_guard guard(keyringMutex_);
  keyring_.reset();
}

void AppDelegate::releaseKeyringForQuit() {
  quitSignalled_.store(true);
  std::shared_ptr<SecretStore> keyring;
  std::shared_ptr<PendingWork> saves;
  {
    const std::lock_guard guard(keyringMutex_);
    if (std::exchange(keyringReleased_, true)) return;
    keyring = keyring_;
    saves = keptResultsSaves_;
    // Main has not run the quit yet: what it keeps there is waited for too.
    if (saves && !pendingWritesKept_) quitKeeping_ = PendingWork::begin(saves);
  }
  // Outside the lock: main may be about to take it to let the ports go, and these copies keep both meanwhile. A
  // dictation whose write waits on a target that stopped answering is kept only by its record, which reads the
  // store's key: the keyring goes once that is written, or after the bound when the keyring is what waits.
  if (saves) (void)saves->settleBy(std::chrono::steady_clock::now() + AppComposition::kKeptResultsSaveBound);
  if (keyring) keyring->cancelForShutdown();
}

void AppDelegate::requestTermination(int status) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (terminationRequested_) return;
  terminationRequested_ = true;
  if (composition_) composition_->keepPendingWritesForQuit();
  {
    const std::lock_guard guard(keyringMutex_);
    pendingWritesKept_ = true;
    quitKeeping_.end();
  }
  auto exit = [exit = requestExit_, status, done = std::make_shared<bool>(false)] {
    if (!std::exchange(*done, true)) exit(status);
  };
  if (!composition_) {
    main_.post(exit);
    return;
  }
  // A voice turn's run resumes its frames on this loop (a context search, the answer's way back): the loop runs on
  // until the cancelled run has ended there, so that the teardown finds none suspended on an executor it stops.
  auto proceed = [this, exit] {
    // A shown draft's enrichment waits on the gateway for as long as the gateway takes: cancelled here, its task
    // comes back on this loop before the exit below runs, and lets go of the HTTP client and its network thread,
    // which the teardown then ends. Left to the teardown, it outlived the loop that was to resume it.
    if (AppPromptReviewHost* review = composition_->promptReview()) review->coordinator().cancelPendingEnrichment();
    // So do a dictation's uploads, which wait on the gateway as long: left to the teardown, each stayed suspended
    // with up to 14.4 MB of audio after the loop had stopped.
    composition_->stopUploadsForQuit();
    quitBound_.start(std::chrono::seconds(1), exit);
    composition_->unifiedVoiceTurn().stop([&main = main_, exit] { main.post(exit); });
  };
  // A running recording's last segment is sealed before the process may end.
  if (composition_->boundedRecording().closeOutForQuit(proceed)) return;
  proceed();
}

void AppDelegate::applicationWillTerminate() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // First: the samples' window closes now, before the teardown's own speech settles; the rows already finished
  // are in the file before it is digested.
  LivePerformanceRecorder::shared().drain();
  // Only a normal run's provenance: samples an earlier run left in the folder are no evidence of this one.
  if (processMode_ == AppProcessMode::normal) {
    (void)livePerformanceQAExport_->finish(::getpid(), LivePerformanceRecorder::nowNanoseconds(),
                                           [](std::string_view line) { Log::write(line); });
  }
  // A campaign still running ends as terminated: its final receipt and result say so.
  if (boundedSessionResourceQA_) boundedSessionResourceQA_->finish("terminated_before_completion");
  // No text write of a journey is left waiting on the composition that goes below.
  observerJourneys_.reset();
  if (signedObserver_) {
    auto preferences = observerPreferences();
    signedObserver_->stop(preferences ? &*preferences : nullptr);
    if (composition_) composition_->setObserverSpokenJourneys(nullptr);
  }
  tearDownDictation();
  interfaceState_.setStatusActivityDisplay(nullptr);
  statusMenu_.reset();
  singleInstanceLease_.reset();
}

}  // namespace roridud
