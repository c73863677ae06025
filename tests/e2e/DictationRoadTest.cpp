// Road A in process: the application's composition over the desktop's real adapters, the dictation key tapped
// through XTest, the voice synthetic. A clean final is written into the Qt test editor once and nothing else
// changes; each variant ends with nothing written and the status line saying why.

#include <pwd.h>
#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ComposedApplication.hpp"
#include "corrections/CorrectionLearningEngine.hpp"
#include "delivery/CorrectionDigest.hpp"
#include "foundation/KeychainStoreKeyProvider.hpp"
#include "platform/SecretStore.hpp"
#include "platform/linux/session/LibsecretSecretStore.hpp"
#include "platform/linux/x11/X11Pasteboard.hpp"

namespace roridud::e2e {
namespace {

// The desktop's keyring, whose reads of the store key can be held: a slow keyring, as a busy machine has one.
class HeldStoreKey final : public SecretStore {
 public:
  void wrap(SecretStore* keyring) { keyring_ = keyring; }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Whether a read of the store key waited while it was held.
  bool waited() {
    std::lock_guard lock(mutex_);
    return waited_;
  }

  SecretReadResult read(std::string_view service, std::string_view account) override {
    if (service == KeychainStoreKeyProvider::kStoreService) {
      std::unique_lock lock(mutex_);
      waited_ = waited_ || held_;
      changed_.wait(lock, [&] { return !held_; });
    }
    return keyring_->read(service, account);
  }
  // The other items are read as the desktop's keyring reads them, off the caller's thread.
  void readInBackground(std::string_view service, std::string_view account, CancellationToken unwanted,
                        ReadCompletion done) override {
    if (service == KeychainStoreKeyProvider::kStoreService) {
      SecretStore::readInBackground(service, account, std::move(unwanted), std::move(done));
    } else {
      keyring_->readInBackground(service, account, std::move(unwanted), std::move(done));
    }
  }
  std::int32_t add(std::string_view service, std::string_view account, ByteView data,
                   const SecretItemAttributes& attributes) override {
    return keyring_->add(service, account, data, attributes);
  }
  std::int32_t remove(std::string_view service, std::string_view account) override {
    return keyring_->remove(service, account);
  }
  SecretListResult list(std::string_view service) override { return keyring_->list(service); }
  void cancelForShutdown() override { keyring_->cancelForShutdown(); }

 private:
  SecretStore* keyring_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool waited_ = false;
};


// Whether `titles` shows each of `expected` in that order (others between them), the last one last.
::testing::AssertionResult inOrder(const std::vector<std::string>& titles, const std::vector<std::string>& expected) {
  auto at = titles.begin();
  for (const std::string& title : expected) {
    at = std::find(at, titles.end(), title);
    if (at == titles.end()) {
      return ::testing::AssertionFailure() << "no \"" << title << "\" in order in " << ::testing::PrintToString(titles);
    }
    ++at;
  }
  if (at != titles.end()) {
    return ::testing::AssertionFailure() << "the status went on after \"" << expected.back() << "\"";
  }
  return ::testing::AssertionSuccess();
}

class DictationRoadTest : public EndToEndTest {
 protected:
  // The gateway for `final`, the editor with `field` focused, the clipboard holding kClipboard, and the
  // application ready.
  void start(const json::Value& final, const std::string& field = "line") {
    startWith(gatewayScenario(final), field);
  }
  void startWith(const json::Value& scenario, const std::string& field = "line") {
    gateway_ = desktop().startGateway(gatewayFiles_.path(), scenario);
    // Made once the desktop runs: it connects to its display.
    clipboard_ = std::make_unique<X11Pasteboard>();
    ASSERT_GE(clipboard_->clearContents(), 0);
    ASSERT_TRUE(clipboard_->setString(kClipboard, Pasteboard::kPlainTextType));
    editor_ = startEditor(field);
    app_ = std::make_unique<ComposedApplication>(desktop(), *gateway_, home_.path(), runtime_.path(), std::nullopt,
                                                 [&](AppPorts& ports) {
                                                   keyring_.wrap(ports.secrets);
                                                   ports.secrets = &keyring_;
                                                 });
    ASSERT_TRUE(app_->waitUntilReady()) << app_->logLines();
  }

  void TearDown() override {
    keyring_.release();
    endReportingFailure(app_);
  }

  void tap() {
    ASSERT_TRUE(testing::sendKeyEvents(desktop().display().c_str(), testing::kControlRKeysym,
                                       {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}}));
  }

  // Tap, the voice, `beforeSecondTap`, tap: the turn is committed, unless `committed` is false (something ended
  // the turn before the second tap).
  void dictate(const std::function<void()>& beforeSecondTap = {}, bool committed = true) {
    app_->armVoice(syntheticVoice());
    ASSERT_NO_FATAL_FAILURE(tap());
    ASSERT_TRUE(app_->waitOnMain([&] { return app_->composition->dictation().wsStartSent(); }));
    ASSERT_TRUE(app_->waitUntilFed());
    if (beforeSecondTap) {
      ASSERT_NO_FATAL_FAILURE(beforeSecondTap());
    }
    ASSERT_NO_FATAL_FAILURE(tap());
    if (!committed) return;
    ASSERT_TRUE(gateway_->waitForRecords([&](const auto&) { return count(*gateway_, "text", "turn.commit") == 1; }))
        << "the turn was never committed";
  }

  // The turn has settled and the status line is idle again.
  bool settledIdle() {
    return app_->waitOnMain([&] {
      return !app_->composition->dictation().activeSessionTurn() &&
             app_->interfaceState->state() == AppState::idle;
    });
  }

  HeldStoreKey keyring_;  // outlives the application, which reads through it
  std::unique_ptr<fixtures::FakeGatewayProcess> gateway_;
  std::unique_ptr<X11Pasteboard> clipboard_;
  std::unique_ptr<testing::ChildProgram> editor_;
  std::unique_ptr<ComposedApplication> app_;
};

TEST_F(DictationRoadTest, AConfidentFinalIsWrittenOnceAndNothingElseChanges) {
  ASSERT_NO_FATAL_FAILURE(start(transcriptFinal(kDictated, 0.92)));
  ASSERT_NO_FATAL_FAILURE(dictate());

  EXPECT_EQ(desktop().focusedText(editor_->pid(), kDictated), kDictated);
  EXPECT_TRUE(widgetHolds(*editor_, kDictated)) << editor_->errorOutput();
  EXPECT_TRUE(settledIdle());
  EXPECT_EQ(clipboard_->string(Pasteboard::kPlainTextType), kClipboard);
  EXPECT_EQ(count(*gateway_, "text", "turn.start"), 1U);
  EXPECT_TRUE(audioFramesIntact(*gateway_));
  EXPECT_EQ(count(*gateway_, "text", "agent.request"), 0U);
  EXPECT_EQ(count(*gateway_, "http", "agent/loop"), 0U);
  app_->main.sync([&] {
    const auto& ledger = app_->composition->turnLedger().current();
    ASSERT_TRUE(ledger.has_value());
    EXPECT_EQ(ledger->insertion, TurnLedger::InsertionState::inserted);
    const auto* recovery = app_->composition->dictationRecovery().dictationRecovery();
    ASSERT_NE(recovery, nullptr);
    EXPECT_FALSE(recovery->hasSegments());
    EXPECT_FALSE(recovery->activeSessionID().has_value());
  });
  EXPECT_TRUE(inOrder(app_->titles(), {"持续录音中 · 再按一次 右 Ctrl 结束", "转写中…", "正在写入文字…", "就绪"}));
  EXPECT_NE(app_->logLines().find("已上屏 24 字"), std::string::npos);
}

// The first dictation after the launch while the main loop is held busy for longer than the microphone's hand-over
// holds (a loaded machine's first tap): every byte the user said reaches the gateway and the final lands; the
// capture is not ended for audio main took late.
TEST_F(DictationRoadTest, AMainLoopHeldBusyDuringTheFirstCaptureLosesNoneOfTheVoice) {
  ASSERT_NO_FATAL_FAILURE(start(transcriptFinal(kDictated, 0.92)));
  Bytes voice;
  for (int second = 0; second < 8; ++second) {
    const Bytes piece = syntheticVoice();
    voice.insert(voice.end(), piece.begin(), piece.end());
  }
  app_->armVoice(voice);
  ASSERT_NO_FATAL_FAILURE(tap());
  ASSERT_TRUE(app_->waitOnMain([&] { return app_->composition->dictation().activeSessionTurn().has_value(); }))
      << app_->logLines();
  // Four times faster than speech, the eight seconds come within two while main is held for three.
  app_->main.post([] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
  ASSERT_TRUE(app_->waitUntilFed());
  ASSERT_NO_FATAL_FAILURE(tap());
  ASSERT_TRUE(gateway_->waitForRecords([&](const auto&) { return count(*gateway_, "text", "turn.commit") == 1; }))
      << "the turn was never committed";

  EXPECT_EQ(desktop().focusedText(editor_->pid(), kDictated), kDictated);
  EXPECT_TRUE(audioFramesIntact(*gateway_));
  std::size_t sent = 0;
  for (const json::Value& record : gateway_->records()) {
    if (record.value("kind", "") == "binary") sent += record.value("size", std::size_t{0}) - TurnAudioFrame::headerBytes;
  }
  EXPECT_EQ(sent, voice.size());
  EXPECT_EQ(app_->logLines().find("pcm_ingress_overflow"), std::string::npos);
  EXPECT_TRUE(settledIdle());
}

// The spellings correction learning keeps reach the recognizer with the dictation request, the promoted before
// the candidates, beside the configured dictionary.
TEST_F(DictationRoadTest, LearnedSpellingsTravelWithTheDictationRequest) {
  ASSERT_NO_FATAL_FAILURE(start(transcriptFinal(kDictated, 0.92)));
  CorrectionLearningEngine* learning = nullptr;
  ASSERT_TRUE(app_->waitOnMain([&] { return (learning = app_->composition->correctionLearning()) != nullptr; }))
      << app_->logLines();
  const auto correct = [&](int index, const std::string& cue, const std::string& value) {
    const std::string command = "not " + cue + ", it should be " + value;
    const std::string id = std::to_string(index);
    ExplicitPriorTurnAttribution spoken{
        .receipt = {.receiptID = "receipt-" + id,
                    .correctionOfTurnID = VoiceTurnID("turn-" + id),
                    .commandHash = CorrectionDigest::privateParts({CorrectionDigest::kTextLabel, command}),
                    .semanticGuardPassed = true,
                    .recordedAt = Date::fromSinceReference(index)},
        .spokenCommand = command};
    const auto result = learning->registerObservation({.signalID = "signal-" + id,
                                                       .sourceTurnID = VoiceTurnID("turn-" + id),
                                                       .kind = CorrectionMemoryKind::lexicon,
                                                       .scope = {},
                                                       .cue = cue,
                                                       .preferredValue = value,
                                                       .attribution = spoken,
                                                       .occurredAt = SystemClock::shared().wallNow()});
    return std::holds_alternative<CorrectionRegistrationResult::Accepted>(result.value);
  };
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(correct(i, "rory dude", "Roridud"));
  ASSERT_TRUE(correct(4, "cube et ease", "Kubernetes"));
  app_->main.sync([&] { app_->config().dictionary = std::vector<std::string>{"\u8BCD\u5178", "roridud"}; });

  ASSERT_NO_FATAL_FAILURE(dictate());
  std::optional<std::string> dictionary;
  for (const json::Value& record : gateway_->records()) {
    if (record.value("kind", "") != "text") continue;
    const auto frame = json::parse(record["text"].get<std::string>());
    if (frame.value("type", "") == "turn.start") dictionary = frame.value("dictionary", "");
  }
  EXPECT_EQ(dictionary, "Roridud\u3001Kubernetes\u3001\u8BCD\u5178");
  EXPECT_TRUE(settledIdle());
}

// The answer kept for the recent results is sealed with the store key, and a busy keyring answers late: the final
// is in the editor while that read still waits, and is offered among the recent results once it is answered.
TEST_F(DictationRoadTest, TheFinalIsWrittenWhileTheKeptAnswerStillWaitsForTheKeyring) {
  ASSERT_NO_FATAL_FAILURE(start(transcriptFinal(kDictated, 0.92)));
  keyring_.hold();
  ASSERT_NO_FATAL_FAILURE(dictate());

  EXPECT_EQ(desktop().focusedText(editor_->pid(), kDictated), kDictated);
  EXPECT_TRUE(eventually([&] { return keyring_.waited(); })) << "the answer was never kept";
  keyring_.release();
  EXPECT_TRUE(settledIdle());
  EXPECT_TRUE(app_->waitOnMain([&] {
    return std::find(app_->recentTexts.begin(), app_->recentTexts.end(), kDictated) != app_->recentTexts.end();
  }));
  const auto keptFile = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      if (entry.path().extension() == ".response-buffer") return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(keptFile)) << "the kept answer was never written";
}

// A final that says where its text came from neither on the stream nor in the whole-utterance upload the
// client falls back to once the stream's final was refused.
json::Value finalsWithoutSource() {
  json::Value final = transcriptFinal(kDictated, 0.92);
  final.erase("transcript_source");
  json::Value scenario = gatewayScenario(final);
  scenario["concurrent"] = true;
  final.erase("type");
  final["text"] = kDictated;
  scenario["http_routes"]["/v1/dictate"] = json::Value{{"json", final}};
  return scenario;
}

struct Unwritten {
  const char* name;
  std::function<json::Value()> scenario;
  const char* field;
  // Done while the turn records, before the second tap.
  std::function<void(testing::ChildProgram& editor)> meanwhile;
  // What the status line says; whether it is idle again afterwards (a password field keeps its warning up while
  // it has the focus).
  std::vector<std::string> status;
  bool idleAfter = true;
  // A boundary that ends the turn while it records, seen in the log before the second tap: that tap commits
  // nothing, since there is no turn left to commit.
  const char* endedBy = nullptr;
};

// Each ends with nothing written into any field, the turn settled with no audio kept for recovery, and the
// status line saying why.
TEST_F(DictationRoadTest, AFinalThatMayNotBeWrittenLeavesTheEditorAlone) {
  const auto moveFocus = [](testing::ChildProgram& editor) {
    editor.signal(SIGUSR1);
    ASSERT_TRUE(editor.waitForLine("moved", testing::processBudget)) << editor.errorOutput();
  };
  const Unwritten cases[] = {
      {"confidence 0.6", [] { return gatewayScenario(transcriptFinal(kDictated, 0.6)); }, "line", {},
       {"结果需要你确认目标后再粘贴"}},
      {"no transcript source", finalsWithoutSource, "line", {}, {"! 转写失败：网关返回了无效或不匹配的响应"}},
      // The editor's focus goes from the text area to the line, and from the line to the password field.
      // Seen at the write, the moved target keeps the result; seen while the turn is planned, the result has no
      // surface (this rig has no result slip window) and is dropped. Either way nothing is written.
      {"focus moved to another field", [] { return gatewayScenario(transcriptFinal(kDictated, 0.92)); }, "area",
       moveFocus,
       {"原输入目标权限已变化；结果保留在 Roridud", "! 本轮结果没有可用的呈现面，未写入目标"}},
      {"a password field focused", [] { return gatewayScenario(transcriptFinal(kDictated, 0.92)); }, "line",
       moveFocus,
       {"! 密码/安全输入已开启；录音、上下文、屏幕读取、播报和本轮恢复数据已停止"}, false,
       "隐私/系统边界触发：reason=secureInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startWith(c.scenario(), c.field));
    ASSERT_NO_FATAL_FAILURE(dictate(
        [&] {
          if (c.meanwhile) c.meanwhile(*editor_);
          // Which comes first, the watcher seeing the password field or the tap, is the machine's to decide; the
          // road waits for the watcher, as a user looking at the warning would.
          if (c.endedBy) {
            ASSERT_TRUE(eventually([&] { return app_->loggedAt(c.endedBy).has_value(); })) << app_->logLines();
          }
        },
        c.endedBy == nullptr));
    EXPECT_TRUE(app_->waitOnMain([&] {
      return std::ranges::any_of(app_->status.titles,
                                 [&](const std::string& t) {
                                   return std::ranges::any_of(c.status, [&](const std::string& status) {
                                     return t.find(status) != std::string::npos;
                                   });
                                 });
    })) << [&] {
      std::string all;
      for (const auto& title : app_->titles()) all += "\n  " + title;
      return all;
    }() << '\n' << app_->logLines();
    if (c.idleAfter) {
      EXPECT_TRUE(settledIdle());
    } else {
      EXPECT_TRUE(app_->waitOnMain([&] { return !app_->composition->dictation().activeSessionTurn(); }));
    }
    EXPECT_TRUE(widgetHolds(*editor_, ""));
    app_->main.sync([&] { EXPECT_FALSE(app_->composition->dictationRecovery().dictationRecovery()->hasSegments()); });
    EXPECT_EQ(clipboard_->string(Pasteboard::kPlainTextType), kClipboard);
    if (c.endedBy) {
      EXPECT_EQ(count(*gateway_, "text", "turn.commit"), 0U);
    }
    app_.reset();
    editor_.reset();
    gateway_.reset();
  }
}


// Every file under `root` that holds `text` byte for byte.
std::vector<fs::path> filesHolding(const fs::path& root, const std::string& text) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error || !it->is_regular_file(error)) continue;
    if (testing::readWholeFile(it->path()).find(text) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// The keyring is locked when the application starts: with no owner identity there is no encrypted store, so the
// final is written once without a durable intent, nothing of it is kept, and the next launch in the same home,
// with the store open, finds nothing to deliver again.
TEST_F(DictationRoadTest, WithTheKeyringLockedAtLaunchTheFinalIsWrittenOnceAndNotKept) {
  ASSERT_TRUE(desktop().lockKeyring());
  struct Unlocks {
    ~Unlocks() {
      if (!done) {
        EXPECT_TRUE(EndToEndDesktop::shared().unlockKeyring()) << "the keyring stays locked";
      }
    }
    bool done = false;
  } unlocks;
  // A second connection for the launch after the restart.
  json::Value scenario = gatewayScenario(transcriptFinal(kDictated, 0.92));
  scenario["connections"].push_back(scenario["connections"][0]);
  scenario["concurrent"] = true;
  ASSERT_NO_FATAL_FAILURE(startWith(scenario));
  EXPECT_TRUE(app_->waitOnMain([&] { return app_->composition->dictationRecovery().dictationRecovery() == nullptr; }));
  EXPECT_NE(app_->logLines().find("本机加密身份或存储不可用；自动上屏失败关闭，Agent Prompt 已禁用（identity_keychain_"),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(dictate());

  EXPECT_EQ(desktop().focusedText(editor_->pid(), kDictated), kDictated);
  EXPECT_TRUE(widgetHolds(*editor_, kDictated)) << editor_->errorOutput();
  EXPECT_TRUE(settledIdle());
  EXPECT_EQ(clipboard_->string(Pasteboard::kPlainTextType), kClipboard);
  EXPECT_NE(app_->logLines().find("持久交付意图不可用；当前轮改为一次性、不跨会话自动上屏"), std::string::npos);
  EXPECT_TRUE(inOrder(app_->titles(), {"转写中…", "正在写入文字…", "就绪"}));
  app_.reset();
  EXPECT_EQ(filesHolding(home_.path(), kDictated), std::vector<fs::path>{});

  ASSERT_TRUE(desktop().unlockKeyring());
  unlocks.done = true;
  app_ = std::make_unique<ComposedApplication>(desktop(), *gateway_, home_.path(), runtime_.path());
  ASSERT_TRUE(app_->waitUntilReady()) << app_->logLines();
  ASSERT_TRUE(app_->waitOnMain([&] { return app_->composition->dictationRecovery().dictationRecovery() != nullptr; }));
  app_->main.sync([&] {
    auto* queue = app_->composition->dictationRecovery().dictationRecovery();
    EXPECT_FALSE(queue->hasSegments());
    std::lock_guard lock(queue->lock());
    EXPECT_FALSE(queue->deliveryIntentUnlocked().has_value());
  });
  EXPECT_TRUE(widgetHolds(*editor_, kDictated));
  EXPECT_EQ(desktop().focusedText(editor_->pid(), kDictated), kDictated);
}

// Quitting while a read waits on a locked keyring leaves the user's keyring daemon as it was. The read's unlock
// prompt is never dismissed on the way out: gnome-keyring aborts when a prompt is dismissed while its prompter is
// still opening, and with it goes the login collection until the user logs in again. Released at a spread of
// moments after the read began, as a quit may come at any of them.
TEST_F(DictationRoadTest, ReleasingTheKeyringWhileAReadWaitsOnItsUnlockLeavesTheDaemonRunning) {
  const std::optional<pid_t> daemon = testing::secretServiceOwner();
  ASSERT_TRUE(daemon.has_value());
  ASSERT_TRUE(desktop().lockKeyring());
  for (const int delay : {0, 5, 10, 20, 30, 50, 80, 120}) {
    SCOPED_TRACE(delay);
    auto keyring = std::make_unique<LibsecretSecretStore>(home_.path() / "released-secret-store.lock");
    std::thread reader([&] {
      EXPECT_NE(keyring->read("agent-voice-fish", ::getpwuid(::geteuid())->pw_name).status, secret_status::success);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    keyring->cancelForShutdown();
    reader.join();
    keyring.reset();
  }
  // The daemon that owned the service still does, and its login collection still unlocks with its password.
  EXPECT_TRUE(desktop().unlockKeyring());
  EXPECT_EQ(testing::secretServiceOwner(), daemon);
}

}  // namespace
}  // namespace roridud::e2e
