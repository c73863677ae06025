// The application's composition of fn-key dictation, over the simulated desktop and the loopback gateway of
// tools/fake-gateway on a real socket: the scripted key goes down, the voice engine's synthetic capture feeds
// one second of audio, the key comes up, "turn.commit" leaves, and the gateway's final travels through the
// stream, durability's delivery and the risk gate to wherever the composition routes it. The main executor is a
// serial queue of its own, as the Qt loop is in the application.

#include <algorithm>
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "ReviewedNotesServer.hpp"
#include "app/AppPersonalMCPSources.hpp"
#include "mcp/source/MCPReviewEntryCommand.hpp"
#include "app/AppAudioPolicy.hpp"
#include "app/AppBoundedConversation.hpp"
#include "app/AppBoundedRecording.hpp"
#include "bounded/app/BoundedConversationAppController.hpp"
#include "bounded/app/BoundedRecordingAppController.hpp"
#include "bounded/bridge/BoundedConversationAppBridge.hpp"
#include "bounded/bridge/BoundedRecordingAppBridge.hpp"
#include "bounded/pill/BoundedSessionPrivacyPillController.hpp"
#include "app/AppComposition.hpp"
#include "app/AppScreenContext.hpp"
#include "app/AppSyntheticQA.hpp"
#include "screen/ScreenContextRepository.hpp"
#include "screen/ScreenContextService.hpp"
#include "app/AppHostControls.hpp"
#include "app/AppSpeechOutput.hpp"
#include "agentvoice/AgentVoiceEventMonitor.hpp"
#include "app/AppSpeakingIndicatorPort.hpp"
#include "audio/SpeakingIndicatorController.hpp"
#include "audio/VoiceEngine.hpp"
#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "delivery/PasteboardSnapshot.hpp"
#include "dictation/DictationController.hpp"
#include "durability/DictationCheckpointRecoveryQueue.hpp"
#include "durability/DictationRecoveryCoordinator.hpp"
#include "durability/EmergencyDictationAudio.hpp"
#include "durability/TranscriptReviewFlow.hpp"
#include "durability/TranscriptReviewPanel.hpp"
#include "durability/UnifiedVoiceTurnStarting.hpp"
#include "app/AppResultSurfaces.hpp"
#include "app/AppRuntimeEnvironment.hpp"
#include "foundation/AgentRunRecord.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/Log.hpp"
#include "foundation/AgentTaskRecord.hpp"
#include "foundation/AgentWorkState.hpp"
#include "foundation/SessionBindingRecord.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "foundation/VoiceConversationRecord.hpp"
#include "foundation/VoiceTurnRecord.hpp"
#include "runtime/conversation/ConversationRuntime.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "response/store/LastResponseEncryptedFilePersistence.hpp"
#include "base/SystemCalls.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "response_envelope/EnvelopeFixtures.hpp"
#include "app/AppLocalGrammars.hpp"
#include "app/AppOutcomeProjection.hpp"
#include "app/AppMemoryReviews.hpp"
#include "memoryreview/MemoryReviewTestSupport.hpp"
#include "gateway/TurnJournal.hpp"
#include "gateway/TurnJournalStorage.hpp"
#include "promptreview/personalization/SessionCorrectionHotwords.hpp"
#include "promptreview/personalization/StyleProfileJournal.hpp"
#include "response/surfaces/VoiceSelectionApplication.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/TurnLedger.hpp"
#include "gateway/support/FakeGatewayProcess.hpp"
#include "context/LocalEncryptedContextSource.hpp"
#include "foundation/ContextRecord.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "foundation/KeychainStoreKeyProvider.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "platform/CodeIdentityInspector.hpp"
#include "platform/KeyInjector.hpp"
#include "statusmenu/ScreenContextAuthorization.hpp"
#include "context/PromptContextCompiler.hpp"
#include "platform/TextRecognitionEngine.hpp"
#include "platform/WindowPixelCapture.hpp"
#include "platform/WindowServerSnapshot.hpp"
#include "platform/linux/files/InotifyDirectoryChangeWatching.hpp"
#include "response/surfaces/ResponseModeApplication.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "platform/linux/net/BeastWebSocketConnector.hpp"
#include "platform/linux/session/LogindLoginSessionSource.hpp"
#include "platform/sim/ScriptedAudioCaptureBackend.hpp"
#include "platform/sim/ScriptedAudioPlaybackBackend.hpp"
#include "platform/sim/ScriptedFnKeySource.hpp"
#include "platform/sim/ScriptedLoginSessionSource.hpp"
#include "platform/sim/ScriptedOutputRoute.hpp"
#include "platform/sim/ScriptedPermissionPort.hpp"
#include "platform/sim/SimAccessibilityBackend.hpp"
#include "platform/sim/SimPasteboard.hpp"
#include "platform/sim/SimulatedSecretStore.hpp"
#include "platform/sim/ToggledSecureInputProbe.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "shell/AppConfig.hpp"
#include "agentloop/transport/AgentLoopPrimaryTransport.hpp"
#include "shell/InterfaceState.hpp"
#include "shell/SpeakingIndicator.hpp"
#include "shell/StatusActivityDisplay.hpp"
#include "support/CpuHogProcess.hpp"
#include "support/MockLogind.hpp"
#include "support/ProcessBudget.hpp"
#include "qa/ObserverCampaignDirectory.hpp"
#include "qa/SyntheticQACampaignDirectory.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/TlsTrustForTests.hpp"
#include "speech/AppVoiceRuntime.hpp"
#include "speech/support/FakeTtsProcess.hpp"
#include "unifiedturn/UnifiedVoiceTurnController.hpp"
#include "foundation/KeychainRuntimeIdentityProvider.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "base/AppPaths.hpp"
// Qt last: its keywords are macros ("emit") that would rename members of the headers above.
#include "island/view/AgentIslandController.hpp"
#include "app/AppPromptReviewHost.hpp"
#include "promptreview/flow/PromptReviewCoordinator.hpp"
#include "promptreview/view/PromptPreviewController.hpp"
#include "promptreview/view/PromptReviewRules.hpp"

#include <QApplication>

namespace roridud {
namespace {

using namespace std::chrono_literals;
using Records = std::vector<json::Value>;

constexpr const char* kSpoken = "hello world";
constexpr const char* kFinal = "Hello world.";

class CompositionCodeIdentity final : public CodeIdentityInspector {
 public:
  bool isTrustedApplication(const std::optional<std::string>&) const override { return false; }
  std::optional<std::string> identityDigest(std::int32_t) const override { return std::nullopt; }
};

class CountingKeyInjector final : public KeyInjector {
 public:
  bool postPaste(std::int32_t) override {
    ++pastes;
    return true;
  }
  std::atomic<int> pastes{0};
};

class NoCompositionSnapshots final : public PasteboardSnapshotCapturing {
 public:
  std::variant<CapturedPasteboardSnapshot, PasteboardSnapshotCaptureFailure> capture(Pasteboard&,
                                                                                     std::uint64_t) override {
    return PasteboardSnapshotCaptureFailure{};
  }
};

// The result slip as a desktop shows it: on screen once ordered front.
class ShownSlipPanel final : public ResultSlipPanel {
 public:
  void showContent(const ResultSlipContent& /*content*/) override {}
  void moveTo(int, int) override {}
  void orderFrontWithoutActivating() override { visible = true; }
  [[nodiscard]] bool isVisible() const override { return visible; }
  void orderOutAndEmpty() override { visible = false; }
  bool visible = false;
};

class HiddenReviewPanel final : public TranscriptReviewPanel {
 public:
  explicit HiddenReviewPanel(std::vector<std::string>& shown) : shown_(shown) {}
  void showCandidates(const ASRTranscriptReviewCandidate& live,
                      const ASRTranscriptReviewCandidate& wholeRecording) override {
    shown_.push_back(live.text + " | " + wholeRecording.text);
  }
  void moveTo(int, int) override {}
  void orderFrontWithoutActivating() override { visible = true; }
  bool isVisible() const override { return visible; }
  void orderOutAndEmpty() override { visible = false; }
  bool visible = false;

 private:
  std::vector<std::string>& shown_;
};

// Stands for the unified voice turn, the next boundary after durability's delivery.
class RecordingVoiceTurn final : public UnifiedVoiceTurnStarting {
 public:
  void startUnifiedVoiceTurn(const TurnFinalResult& result) override { started.push_back(result); }
  void cancelPendingUnifiedVoiceTurnPreparation(const std::optional<TurnReference>&) override {}
  std::vector<TurnFinalResult> started;
};

// The indicator's window as the real controller drives it: what each frame would draw.
class FrameRecordingPanel final : public SpeakingIndicatorPanel {
 public:
  void applyPalette(const IndicatorPalette&) override {}
  bool needsFadeIn() const override { return !shown; }
  void placeAndFadeIn(std::chrono::milliseconds) override { shown = true; }
  void fadeOut(std::chrono::milliseconds, std::function<void()> completion) override { completion(); }
  void orderOut() override { shown = false; }
  void removeImmediately() override { shown = false; }
  void setFrameState(const SpeakingWaveFrameState& state) override {
    loudest = std::max(loudest, state.level);
  }
  bool shown = false;
  float loudest = 0;  // main queue
};

// A session manager that answers the launch's question only when the test lets it, as one on a busy bus does.
class LateLoginSessions final : public LoginSessionSource {
 public:
  void observe(Handlers handlers) override { handlers_ = std::move(handlers); }
  // On the main queue, where the real adapter's answer arrives.
  void answer(const LoginSessionRecord& record) { handlers_.initialRecord(record); }

 private:
  Handlers handlers_;
};

// The user's own session, in front and logged in; locked or not.
LoginSessionRecord ownLoginSession(bool locked) {
  return LoginSessionRecord{{"kCGSSessionOnConsoleKey", true},
                            {"kCGSessionLoginDoneKey", true},
                            {"kCGSSessionUserIDKey", static_cast<std::int64_t>(::getuid())},
                            {"CGSSessionScreenIsLocked", locked}};
}

class StatusLines final : public StatusActivityDisplay {
 public:
  void updateActivity(const std::string& title, bool isError) override {
    titles.push_back((isError ? "! " : "") + title);
  }
  std::vector<std::string> titles;
};

// The main queue as the composition sees it, with a gate: once closed, what is posted waits, in order, until it
// opens again.
class GatedMain final : public Executor {
 public:
  explicit GatedMain(SerialQueue& queue) : queue_(queue) {}
  // A job's result can reach the test, which then ends, before the thread that posted it has left post(): the
  // gate goes only once that thread is out.
  ~GatedMain() override { const std::lock_guard guard(mutex_); }
  GatedMain(const GatedMain&) = delete;
  GatedMain& operator=(const GatedMain&) = delete;
  void post(Job job) override {
    std::lock_guard guard(mutex_);
    if (closed_) {
      held_.push_back(std::move(job));
    } else {
      queue_.post(std::move(job));
    }
  }
  [[nodiscard]] bool isCurrent() const override { return queue_.isCurrent(); }
  void close() {
    std::lock_guard guard(mutex_);
    closed_ = true;
  }
  void open() {
    std::lock_guard guard(mutex_);
    closed_ = false;
    for (auto& job : held_) queue_.post(std::move(job));
    held_.clear();
  }

 private:
  SerialQueue& queue_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<Job> held_;
};

// A hold a test puts on a double's answers, as a loaded machine delays them, until it lets go.
class TestHold {
 public:
  void hold() {
    std::lock_guard guard(mutex_);
    held_ = true;
  }
  void letGo() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  [[nodiscard]] bool waiting() {
    std::lock_guard guard(mutex_);
    return waiting_;
  }
  // Returns once let go, or with `bound` once it has passed.
  void waitWhileHeld(std::optional<std::chrono::steady_clock::duration> bound = std::nullopt) {
    std::unique_lock lock(mutex_);
    waiting_ = held_;
    const auto free = [&] { return !held_; };
    if (bound) {
      changed_.wait_for(lock, *bound, free);
    } else {
      changed_.wait(lock, free);
    }
    waiting_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool waiting_ = false;
};

// The desktop's accessibility as a loaded machine answers it: while held, a read off the main queue (the gesture
// target's) waits until the test lets it go; everything else answers at once from the simulated tree.
class HeldAccessibility final : public AccessibilityBackend {
 public:
  HeldAccessibility(SimAccessibilityBackend& tree, SerialQueue& main) : tree_(tree), main_(main) {}
  void hold() { hold_.hold(); }
  void letGo() { hold_.letGo(); }
  [[nodiscard]] bool readWaiting() { return hold_.waiting(); }

  bool isTrusted() override { return tree_.isTrusted(); }
  bool requestTrust() override { return tree_.requestTrust(); }
  std::optional<AccessibilityApplication> frontmostApplication() override {
    if (!main_.isCurrent()) hold_.waitWhileHeld();
    return tree_.frontmostApplication();
  }
  AccessibilityElementRef focusedElement(std::int32_t pid) override { return tree_.focusedElement(pid); }
  std::optional<std::string> role(const AccessibilityElement& e) override { return tree_.role(e); }
  std::optional<AccessibilityTextRange> selectedTextRange(const AccessibilityElement& e) override {
    return tree_.selectedTextRange(e);
  }
  AccessibilityElementRef window(const AccessibilityElement& e) override { return tree_.window(e); }
  std::optional<std::string> document(const AccessibilityElement& e) override { return tree_.document(e); }
  std::optional<std::string> title(const AccessibilityElement& e) override { return tree_.title(e); }
  std::optional<std::int64_t> characterCount(const AccessibilityElement& e) override {
    return tree_.characterCount(e);
  }
  std::optional<std::string> stringForRange(const AccessibilityElement& e, AccessibilityTextRange range) override {
    return tree_.stringForRange(e, range);
  }
  bool setSelectedTextRange(const AccessibilityElement& e, AccessibilityTextRange range) override {
    return tree_.setSelectedTextRange(e, range);
  }
  bool isSelectedTextSettable(const AccessibilityElement& e) override { return tree_.isSelectedTextSettable(e); }
  bool replaceSelectedText(const AccessibilityElement& e, std::string_view text) override {
    return tree_.replaceSelectedText(e, text);
  }

 private:
  SimAccessibilityBackend& tree_;
  SerialQueue& main_;
  TestHold hold_;
};

// One second of a deterministic pattern: loud enough for nothing, long enough to be committed.
Bytes compositionRecording() {
  Bytes pcm(48'000);
  std::uint32_t state = 0x2468ace;
  for (auto& byte : pcm) {
    state = state * 1'103'515'245u + 12'345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return pcm;
}

// The gateway's answer to "turn.commit": a clean final, or one whose two readings disagree on a number; with
// `answered`, a clean final whose agent round the gateway's agent loop answers.
enum class GatewayFinal {
  clean, twoReadings, answered, progressQuestion, searched, task, claudeTask, recording, conversation, remembered,
  rememberedInConversation, recordedInConversation, conversedBesideRecording, endedInConversation,
  endRefusedInConversation
};
constexpr const char* kAgentQuestion = "What is two plus two?";
constexpr const char* kProgressQuestion = "agent 进展怎么样";
constexpr const char* kAgentAnswer = "Two plus two is four.";
// `searched`: the agent asks for the owner's context first, and answers in the round that carries it.
constexpr const char* kContextQuestion = "Where does my sister live?";
constexpr const char* kContextQuery = "where does my sister live";
constexpr const char* kContextFact = "My sister Ana lives in Lisbon";
// `task`: the agent proposes the spoken words as a task for Codex.
constexpr const char* kSpokenTask = "让 codex 在 roridud-demo 里加一个 README";
constexpr const char* kTaskDraft = "在 roridud-demo 里加一个 README";
// `claudeTask`: the same, for Claude Code.
constexpr const char* kSpokenClaudeTask = "让 claude 在 roridud-demo 里加一个 README";
// `recording`: the agent asks for a long recording to start.
constexpr const char* kRecordRequest = "把接下来的会议录下来";
// `conversation`: the agent asks for a hands-free conversation to start.
constexpr const char* kConverseRequest = "我们连续聊一会儿";
// Its next turn's words, answered inside the conversation.
constexpr const char* kConversationQuestion = "现在几点";
constexpr const char* kConversationAnswer = "现在是中午。";
// `remembered`: the agent proposes to remember what the user asked it to, in so many words.
constexpr const char* kRememberRequest = "记住我下周三去上海出差";
constexpr const char* kRememberedFact = "下周三去上海出差";
// ...and the next hold asks about it: the agent searches the owner's context first.
constexpr const char* kRememberedQuestion = "我下周三要去哪里出差";
// `rememberedInConversation`: a conversation starts as with `conversation`, and its next turn says the remember.
// `recordedInConversation`: a conversation starts, and every later turn (in it or after it) asks to record.
// `conversedBesideRecording`: a recording starts, and every later hold asks to converse.
// `endedInConversation`: a conversation starts, and its next turn asks to end it, naming none;
// `endRefusedInConversation` the same words, which the agent takes for the end of a recording that does not run.
constexpr const char* kEndRequest = "结束这次对话";

// `enrichment`: how the gateway answers a shown task's enrichment (a plain HTTP answer, see tools/fake-gateway);
// with none, the request is answered with nothing the client can read.
json::Value compositionScenario(GatewayFinal kind, const std::optional<json::Value>& enrichment = std::nullopt) {
  json::Value scenario = fixtures::FakeGatewayProcess::creditingScenario(96'000, 48'000);
  json::Value final{{"type", "transcript.final"},     {"turn_id", "$turn_id"},
                          {"generation", "$generation"},    {"result_id", "result-1"},
                          {"raw_text", kSpoken},            {"final_text", kFinal},
                          {"authoritative", true},          {"complete", true},
                          {"degraded", false},              {"requires_confirmation", false},
                          {"retryable", false},             {"risk_flags", json::Value::array()},
                          {"transcript_source", "streaming"}, {"transcript_confidence", 0.97}};
  if (kind == GatewayFinal::twoReadings) {
    final["raw_text"] = "pay 15";
    final["final_text"] = "pay 15";
    final["degraded"] = true;
    final["requires_confirmation"] = true;
    final["reason"] = "dangerous_atom_conflict";
    final["risk_flags"] = json::Value::array({"asr_protected_atom_conflict"});
    final["transcript_confidence"] = 0.4;
    final["transcript_review"] = json::parse(R"({"schema":"roridud.transcript-review.v1",
        "reason":"dangerous_atom_conflict","selected_source":null,
        "candidates":[{"source":"streaming","text":"pay 15","confidence":0.4},
                      {"source":"challenger","text":"pay 50","confidence":null}]})");
  }
  const bool task = kind == GatewayFinal::task || kind == GatewayFinal::claudeTask;
  const bool endedInConversation =
      kind == GatewayFinal::endedInConversation || kind == GatewayFinal::endRefusedInConversation;
  const bool conversation = kind == GatewayFinal::conversation || kind == GatewayFinal::rememberedInConversation ||
                            kind == GatewayFinal::recordedInConversation || endedInConversation;
  const bool recording = kind == GatewayFinal::recording || kind == GatewayFinal::conversedBesideRecording;
  const json::Value rememberAnswer{
      {"kind", "memory"},
      {"arguments", json::Value{{"content", kRememberedFact}, {"destination_source_id", nullptr},
                                {"intent", "remember"}, {"namespace", "travel"}, {"record_id", nullptr},
                                {"retention", "Until I delete it"}, {"scope", "personal"},
                                {"sensitivity", "personal"}}}};
  if (kind == GatewayFinal::answered || kind == GatewayFinal::progressQuestion || kind == GatewayFinal::searched ||
      task || recording || conversation || kind == GatewayFinal::remembered) {
    // The progress question has an answer too: were it sent to the agent, it would be answered.
    const char* question = kind == GatewayFinal::answered  ? kAgentQuestion
                           : kind == GatewayFinal::searched ? kContextQuestion
                           : kind == GatewayFinal::task     ? kSpokenTask
                           : kind == GatewayFinal::claudeTask ? kSpokenClaudeTask
                           : recording                          ? kRecordRequest
                           : conversation                       ? kConverseRequest
                           : kind == GatewayFinal::remembered ? kRememberRequest
                                                            : kProgressQuestion;
    final["raw_text"] = question;
    final["final_text"] = question;
    json::Value answer{{"kind", "answer"}, {"deltas", json::Value::array({kAgentAnswer})}};
    if (kind == GatewayFinal::searched) answer = {{"kind", "search"}, {"query", kContextQuery}, {"text", kAgentAnswer}};
    const json::Value record{{"kind", "record"}, {"action", "start"}};
    const json::Value converse{{"kind", "converse"}, {"action", "start"}};
    if (recording) answer = record;
    if (conversation) answer = converse;
    if (kind == GatewayFinal::remembered) answer = rememberAnswer;
    if (task) {
      answer = {{"kind", "task"},
                {"draft", kTaskDraft},
                {"target", kind == GatewayFinal::claudeTask ? "claude" : "codex"}};
    }
    scenario["agent"] = json::Value{{"scripts", json::Value{{question, answer}}}};
    if (kind == GatewayFinal::conversation) {
      scenario["agent"]["scripts"][kConversationQuestion] =
          json::Value{{"kind", "answer"}, {"conversation", true}, {"deltas", json::Value::array({kConversationAnswer})}};
    }
    if (kind == GatewayFinal::rememberedInConversation) scenario["agent"]["scripts"][kRememberRequest] = rememberAnswer;
    if (kind == GatewayFinal::recordedInConversation) scenario["agent"]["scripts"][kRecordRequest] = record;
    if (kind == GatewayFinal::conversedBesideRecording) scenario["agent"]["scripts"][kConverseRequest] = converse;
    if (endedInConversation) {
      scenario["agent"]["scripts"][kEndRequest] = json::Value{
          {"kind", kind == GatewayFinal::endRefusedInConversation ? "record" : "converse"}, {"action", "end"}};
    }
    // A shown task's enrichment goes out while the stream stays open.
    if (task) {
      scenario["concurrent"] = true;
      if (enrichment) scenario["http_routes"]["/v1/enrich"] = *enrichment;
    }
    // The agent loop rides on the stream once the welcome grants it.
    for (auto& rule : scenario["connections"][0]["rules"]) {
      if (rule.value("on", "") != "protocol.hello") continue;
      for (auto& step : rule["do"]) {
        if (step.contains("send")) step["send"]["features"] = json::Value::array({"agent_loop_v2"});
      }
    }
  }
  json::Value commit{{"on", "turn.commit"}, {"do", json::Value::array({json::Value{{"send", final}}})}};
  if (conversation || kind == GatewayFinal::conversedBesideRecording) {
    // The request that starts it once; every later turn of the conversation asks the time (or says the remember,
    // or asks to record); every later hold beside a recording asks to converse.
    const char* said = kind == GatewayFinal::conversation             ? kConversationQuestion
                       : endedInConversation                           ? kEndRequest
                       : kind == GatewayFinal::recordedInConversation  ? kRecordRequest
                       : kind == GatewayFinal::conversedBesideRecording ? kConverseRequest
                                                                        : kRememberRequest;
    commit["times"] = 1;
    scenario["connections"][0]["rules"].push_back(commit);
    final["raw_text"] = said;
    final["final_text"] = said;
    final["result_id"] = "result-2";
    commit = json::Value{{"on", "turn.commit"}, {"do", json::Value::array({json::Value{{"send", final}}})}};
  }
  if (kind == GatewayFinal::remembered) {
    // The first hold remembers, every later one asks about what was remembered.
    scenario["agent"]["scripts"][kRememberedQuestion] =
        json::Value{{"kind", "search"}, {"query", "上海 出差"}, {"text", kAgentAnswer}};
    commit["times"] = 1;
    scenario["connections"][0]["rules"].push_back(commit);
    final["raw_text"] = kRememberedQuestion;
    final["final_text"] = kRememberedQuestion;
    final["result_id"] = "result-2";
    commit = json::Value{{"on", "turn.commit"}, {"do", json::Value::array({json::Value{{"send", final}}})}};
  }
  scenario["connections"][0]["rules"].push_back(commit);
  return scenario;
}

// The composition over simulated ports, with everything it needs, on a main queue of its own.
struct ComposedDictation {
  explicit ComposedDictation(bool withVoiceTurn, const std::function<void()>& beforeLaunch = {},
                             GatewayFinal final = GatewayFinal::clean,
                             const std::function<void(ComposedDictation&)>& beforeComposing = {},
                             const std::optional<json::Value>& enrichment = std::nullopt)
      : gateway(RORIDUD_FAKE_GATEWAY, directory.path(), compositionScenario(final, enrichment), std::nullopt,
                {"--oracle", RORIDUD_AGENT_LOOP_ORACLE}) {
    if (beforeComposing) beforeComposing(*this);
    config.gatewayURL = gateway.httpURL();
    config.token = SecretString(configToken);
    config.language = "zh";
    sessions.setRecord(ownLoginSession(lockedAtLaunch));
    SimAccessibilityBackend::Node window;
    window.role = "AXWindow";
    accessibility.setNode(1, window);
    SimAccessibilityBackend::Node field;
    field.role = "AXTextArea";
    field.selectedRange = AccessibilityTextRange{0, 0};
    field.window = 1;
    field.text = u"";
    field.selectedTextSettable = true;
    accessibility.setNode(2, field);
    accessibility.setFrontmost(AccessibilityApplication{4242, "/usr/bin/editor"}, 2);
    accessibility.setTrusted(true);
    this->withVoiceTurn = withVoiceTurn;
    main.sync([&] {
      indicator = std::make_unique<SpeakingIndicatorController>(clock, main, [this] {
        auto made = std::make_unique<FrameRecordingPanel>();
        panel = made.get();
        return made;
      });
      indicatorPort = std::make_unique<AppSpeakingIndicatorPort>(*indicator);
      interfaceState = std::make_unique<InterfaceState>(main, clock);
      interfaceState->setStatusActivityDisplay(&status);
      interfaceState->setSpeakingIndicator(indicatorPort.get());
    });
    compose(beforeLaunch);
  }

  // The composition over the ports above, launched; waits for the store when `awaitReadiness` is set.
  void compose(const std::function<void()>& beforeLaunch = {}) {
    AppPorts ports;
    ports.capture = capture;
    ports.fnKey = &fnKey;
    ports.pasteboard = &pasteboard;
    ports.accessibility = accessibilityPort != nullptr ? accessibilityPort : &accessibility;
    ports.codeIdentity = &codeIdentity;
    ports.keyInjector = &keyInjector;
    ports.secureInput = &secureInput;
    ports.permission = &permission;
    if (!logindAddress.empty() && !logind) {
      logind = std::make_unique<LogindLoginSessionSource>(main, LogindLoginSessionSource::Options{logindAddress, "c1"});
    }
    ports.loginSessions = logind          ? static_cast<LoginSessionSource*>(logind.get())
                          : loginSessions ? loginSessions
                                          : &sessions;
    ports.webSockets = &connector;
    ports.http = http ? http : std::make_shared<BeastHttpClient>();
    ports.outputRouteResolver = routeResolver ? routeResolver : route;
    ports.outputRouteListener = route;
    ports.playback = playback;
    ports.directoryWatching = directoryWatching;
    ports.secrets = &secrets;
    ports.clipboardSnapshots = std::make_shared<NoCompositionSnapshots>();
    ports.sleep = [](std::chrono::nanoseconds) {};
    ports.makeTranscriptReviewPanel = [this](TranscriptReviewController&) {
      return std::make_unique<HiddenReviewPanel>(reviewsShown);
    };
    ports.transcriptReviewScreen = [] { return TranscriptReviewScreenArea{0, 0, 1280, 800}; };
    ports.makeResultSlipPanel = [](ResultSlipController&) { return std::make_unique<ShownSlipPanel>(); };
    if (withVoiceTurn) ports.unifiedVoiceTurn = &voiceTurn;
    ports.makeAgentIsland = makeIsland;
    ports.inputDeviceUID = [this] { return inputDevice; };
    ports.makePrivacyPill = makePill;
    if (withMemoryCard) {
      ports.makeMemoryCardSurface = [this]() -> std::unique_ptr<MemoryCardSurface> {
        auto made = std::make_unique<memoryreview_test::RecordingSurface>();
        memoryCard = made.get();
        return made;
      };
    }
    ports.windowServer = windowServer;
    ports.screenWindowServer = windowServer;
    ports.windowPixels = windowPixels;
    ports.textRecognition = textRecognition;
    main.sync([&] {
      AppComposition::Environment environment{gatedMain, clock, *interfaceState, &config,
                                              [this](std::string_view line) {
                                                std::lock_guard guard(mutex);
                                                logs.emplace_back(line);
                                                if (onLog) onLog(logs.back());
                                              },
                                              syntheticCampaign == nullptr,
                                              [this](float level) { indicator->submitLevel(level); }, storeOpening,
                                              [this](const AppVoiceRuntime::MenuSnapshot& voices, bool) {
                                                menuVoices.push_back(voices);
                                              },
                                              [this](const StatusMenuRecentResultSnapshot& recent) {
                                                menuRecent.push_back(recent);
                                              },
                                              {}, {}, {}, {}};
      // The synthetic QA mode is no full mode; its end is recorded instead of ending the test.
      environment.syntheticQACampaign = syntheticCampaign;
      environment.terminateSyntheticQA = [this](SyntheticQACampaign::FinishReceipt receipt, double delay) {
        syntheticTerminations.emplace_back(receipt.resultWritten, delay);
      };
      environment.signedObserverCampaign = observerCampaign;
      environment.terminateSignedObserver = [this] { ++observerTerminations; };
      environment.refreshMenuHealth = [this] { ++menuHealthRefreshes; };
      environment.updateMenuMode = [this](ResponseMode mode, bool healthy) { menuModes.emplace_back(mode, healthy); };
      composition = std::make_unique<AppComposition>(std::move(environment), std::move(ports));
      composition->voiceEngine().setPhysicalCaptureDisabled(!physicalCapture);
      if (beforeLaunch) beforeLaunch();
      composition->launch();
    });
    // The store opens off the main loop; what the tests do next needs it.
    if (awaitReadiness) {
      EXPECT_TRUE(waitOnMain([&] { return composition->isReady(); }));
      // A mock logind answers from the adapter's own thread, on a busy machine after the store has opened; a press
      // before it has is refused. Every session it holds is unlocked when a composition starts.
      if (logind) {
        EXPECT_TRUE(waitOnMain([&] { return !composition->privacyBoundary().screenLockCaptureBlocked(); }))
            << logLines();
      }
    }
  }

  // The process ends and starts again in the same home: everything in memory is gone.
  void restart() {
    main.sync([&] { composition.reset(); });
    compose();
  }

  ~ComposedDictation() {
    stopMicrophone();
    // Where the turn went, when a test waited for something that never came.
    if (::testing::Test::HasFailure()) {
      std::cerr << "log:\n" << logLines() << "sent to the gateway:";
      try {
        // A run of one type is told once with its count: a long dictation sends thousands of audio frames.
        const std::vector<std::string> types = gatewayTextTypes();
        for (auto run = types.begin(); run != types.end();) {
          const auto end = std::find_if(run, types.end(), [&](const std::string& type) { return type != *run; });
          std::cerr << ' ' << *run;
          if (end - run > 1) std::cerr << " x" << (end - run);
          run = end;
        }
      } catch (const std::exception& error) {
        std::cerr << " (records unreadable: " << error.what() << ")";
      }
      std::cerr << '\n';
    }
    // As the program's quit does: the voice turn's cancelled run comes back to main before the teardown, which
    // would otherwise find a run still suspended on an executor it ends.
    if (composition) {
      auto stopped = std::make_shared<std::promise<void>>();
      std::future<void> ended = stopped->get_future();
      main.sync([&] { composition->unifiedVoiceTurn().stop([stopped] { stopped->set_value(); }); });
      (void)ended.wait_for(testing::processBudget);
    }
    main.sync([&] {
      composition.reset();
      interfaceState.reset();
      indicatorPort.reset();
      indicator.reset();
    });
  }

  // The scripted microphone (see `scriptedPhysicalMicrophone`) delivering 20 ms of a steady tone every 20 ms,
  // each stamped as it ends, until stopped; `microphoneChunks` counts what a running capture took.
  void startMicrophone() {
    microphoneThread = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      while (!microphoneStop.load()) {
        const auto end = static_cast<std::uint64_t>(clock.uptime().count());
        if (capture->deliverCallback(capture->makeCallback(480, 0.2f, MonotonicPCMSampleInterval{end - 20'000'000, end}))) {
          ++microphoneChunks;
        }
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stopMicrophone() {
    microphoneStop = true;
    if (microphoneThread.joinable()) microphoneThread.join();
  }
  // Connected, the key held for a second of the scripted microphone and released: the hold goes to the agent.
  bool askHeldOverMicrophone() {
    if (!waitOnMain([&] { return composition->gatewayStream()->isConnected(); })) return false;
    const double pressedAt = uptimeSeconds();
    main.sync([&] { fnKey.setKey(true, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::duration<double>(pressedAt))); });
    if (!waitOnMain([&] { return composition->dictation().wsStartSent(); })) return false;
    while (uptimeSeconds() < pressedAt + 1.0) std::this_thread::sleep_for(10ms);
    release(pressedAt + 1.0);
    return true;
  }

  // Polls the main queue, with a bound, until `condition` holds there.
  bool waitOnMain(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    while (!main.sync(condition)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_lock lock(mutex);
      changed.wait_for(lock, 2ms);
    }
    return true;
  }
  double uptimeSeconds() const { return std::chrono::duration<double>(clock.uptime()).count(); }

  // Key down with the synthetic recording armed; returns the press time once "turn.start" has gone out.
  double pressAndStream() {
    main.sync([&] {
      composition->voiceEngine().armSyntheticCapture(compositionRecording(), 20, 4, [&](SyntheticCaptureReceipt) {
        std::lock_guard guard(mutex);
        fed = true;
        changed.notify_all();
      });
    });
    const double pressedAt = uptimeSeconds();
    main.sync([&] {
      // The synthetic QA mode's physical key starts nothing: its turn is pressed through the key's entry.
      if (syntheticCampaign != nullptr) {
        return composition->dictation().fnDown(composition->privacyBoundary().privacyEffectFence().currentPermit());
      }
      fnKey.setKey(true, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(pressedAt)));
    });
    EXPECT_TRUE(waitOnMain([&] { return composition->dictation().wsStartSent(); }));
    return pressedAt;
  }
  // The press time once the whole synthetic recording has been captured; nothing, at once, when the press started
  // no turn: there is nothing to capture, and waiting for it would only wait out the bound a second time.
  std::optional<double> pressAndFeed() {
    const double pressedAt = pressAndStream();
    if (!main.sync([&] { return composition->dictation().wsStartSent(); })) return std::nullopt;
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, testing::processBudget, [&] { return fed; })) return std::nullopt;
    return pressedAt;
  }
  // Connected, the key held while the whole recording is captured, then released one second after the press.
  bool speakOneSecond() {
    if (!waitOnMain([&] { return composition->gatewayStream()->isConnected(); })) return false;
    const std::optional<double> pressedAt = pressAndFeed();
    if (!pressedAt) return false;
    release(*pressedAt + 1.0);
    return true;
  }
  // The synthetic recording is fed faster than real time: the key comes up no earlier than the moment it is
  // stamped with, as a real release would, or the turn's budget would start in the future.
  void release(double at) {
    for (double left = at - uptimeSeconds(); left > 0; left = at - uptimeSeconds()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(left));
    }
    main.sync([&] {
      const auto instant = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(at));
      // The synthetic QA mode's physical key starts nothing: its turn is released through the key's entry.
      if (syntheticCampaign != nullptr) {
        DictationController& dictation = composition->dictation();
        dictation.fnUp(composition->privacyBoundary().privacyEffectFence().currentPermit(),
                       static_cast<std::uint64_t>(instant.count()), VoiceTurnCommitLane::intent);
        return;
      }
      fnKey.setKey(false, instant);
    });
  }
  // Connected, the key held for a second of recording and released: the hold's question goes to the agent.
  bool askHeldQuestion() {
    if (!waitOnMain([&] { return composition->gatewayStream()->isConnected(); })) return false;
    const std::optional<double> pressedAt = pressAndFeed();
    if (!pressedAt) return false;
    // Released no earlier than a second after the press: the agent's budget starts at the release, which must not
    // lie ahead.
    while (uptimeSeconds() < *pressedAt + 1.0) std::this_thread::sleep_for(10ms);
    release(*pressedAt + 1.0);
    return true;
  }
  // The "response_mode" of every agent request the gateway received, in order.
  [[nodiscard]] std::vector<std::string> agentRequestResponseModes() const {
    std::vector<std::string> modes;
    for (const auto& record : gateway.records()) {
      if (record.value("kind", "") != "text") continue;
      const json::Value frame = json::parse(record["text"].get<std::string>());
      if (frame.value("type", "") != "agent.request") continue;
      const std::function<void(const json::Value&)> find = [&](const json::Value& value) {
        if (value.is_object()) {
          if (const auto mode = value.find("response_mode"); mode != value.end() && mode->is_string()) {
            modes.push_back(mode->get<std::string>());
          }
          for (const auto& [key, child] : value.items()) find(child);
        } else if (value.is_array()) {
          for (const auto& child : value) find(child);
        }
      };
      find(frame);
    }
    return modes;
  }
  // The conversation identifier and context of every agent request the gateway received, in order.
  [[nodiscard]] std::vector<std::pair<std::string, json::Value>> agentRequestContexts() const {
    std::vector<std::pair<std::string, json::Value>> contexts;
    for (const auto& record : gateway.records()) {
      if (record.value("kind", "") != "text") continue;
      const json::Value frame = json::parse(record["text"].get<std::string>());
      if (frame.value("type", "") != "agent.request") continue;
      const std::function<void(const json::Value&)> find = [&](const json::Value& value) {
        if (!value.is_object()) return;
        if (const auto context = value.find("context"); context != value.end() && context->is_object() &&
                                                        context->contains("conversation_history")) {
          const auto identity = value.find("identity");
          contexts.emplace_back(identity != value.end() ? identity->value("conversation_id", "") : "", *context);
          return;
        }
        for (const auto& [key, child] : value.items()) find(child);
      };
      find(frame);
    }
    return contexts;
  }
  // What was logged so far, a line each.
  std::string logLines() {
    std::lock_guard guard(mutex);
    std::string all;
    for (const std::string& line : logs) all += line + "\n";
    return all;
  }
  // Whether a unified voice turn has ended without an answer (failed or cancelled): a wait for its answer then ends
  // at once, and the log says how it ended.
  bool turnEndedUnanswered() {
    const std::string all = logLines();
    return all.find("统一回路终态：failed") != std::string::npos || all.find("统一回路终态：cancelled") != std::string::npos;
  }
  bool logged(const std::string& line) {
    std::lock_guard guard(mutex);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  // Whether a line reads `line` as the log keeps it (redacted).
  bool loggedAsKept(const std::string& line) {
    std::lock_guard guard(mutex);
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& raw) { return Log::redact(raw) == line; });
  }
  [[nodiscard]] std::vector<std::string> gatewayTextTypes() const {
    std::vector<std::string> types;
    for (const auto& record : gateway.records()) {
      if (record.value("kind", "") == "text") types.push_back(json::parse(record["text"].get<std::string>()).value("type", ""));
      if (record.value("kind", "") == "binary") types.push_back("audio");
    }
    return types;
  }

  testing::TemporaryHome home;
  testing::TemporaryDirectory directory;
  fixtures::FakeGatewayProcess gateway;
  SystemClock& clock = SystemClock::shared();
  // Good enough for the stream; too weak a bearer token for the agent loop's HTTP leg.
  std::string configToken = "live-token";
  AppConfig config;
  std::shared_ptr<ScriptedAudioCaptureBackend> capture = std::make_shared<ScriptedAudioCaptureBackend>(clock);
  ScriptedFnKeySource fnKey;
  SimPasteboard pasteboard;
  SimAccessibilityBackend accessibility;
  AccessibilityBackend* accessibilityPort = nullptr;  // set before composing: what the composition reads instead
  CompositionCodeIdentity codeIdentity;
  CountingKeyInjector keyInjector;
  ToggledSecureInputProbe secureInput;
  ScriptedPermissionPort permission;
  ScriptedLoginSessionSource sessions;
  // Whether the login session is locked when the program starts.
  bool lockedAtLaunch = false;
  LoginSessionSource* loginSessions = nullptr;  // set before composing: read instead of `sessions`
  BeastWebSocketConnector connector;
  SimulatedSecretStore secrets;
  RecordingVoiceTurn voiceTurn;
  StatusLines status;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> logs;
  // Called with each line as it is logged, under `mutex`, on the thread that logs it.
  std::function<void(const std::string&)> onLog;
  std::vector<std::string> reviewsShown;  // main queue
  bool fed = false;
  std::vector<AppVoiceRuntime::MenuSnapshot> menuVoices;  // main queue
  std::vector<StatusMenuRecentResultSnapshot> menuRecent;  // main queue
  std::vector<std::pair<ResponseMode, bool>> menuModes;     // main queue: the tray's mode line, healthy or not
  int menuHealthRefreshes = 0;                              // main queue
  bool withVoiceTurn = false;
  // Set before composing: a Memory Card window that records what it shows (none when unset: no memory tool).
  bool withMemoryCard = false;
  memoryreview_test::RecordingSurface* memoryCard = nullptr;  // main queue
  // Set before composing: the coding agents' island (none when unset).
  std::function<std::unique_ptr<AgentIslandController>()> makeIsland;
  // Set before composing: the desktop's windows, their pixels and the text recognition (none when null).
  WindowServerSnapshot* windowServer = nullptr;
  WindowPixelCapture* windowPixels = nullptr;
  TextRecognitionEngine* textRecognition = nullptr;
  // Set before composing: where the store opens (the composition's own thread when null), and whether the
  // constructor waits until it has.
  Executor* storeOpening = nullptr;
  bool awaitReadiness = true;
  bool physicalCapture = false;  // set before composing: the scripted microphone instead of synthetic captures
  // Set before composing: the network's client (one trusting the system's authorities when null), and the default
  // output device (none when null: no route is ever acceptable).
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<ScriptedOutputRoute> route;
  // Set before composing: who answers the route's resolutions in its place (`route` itself when null).
  std::shared_ptr<AudioOutputRouteResolving> routeResolver;
  // Set before composing: the bus of a mock logind whose session "c1" is the user's, read as the program reads
  // logind (the scripted sessions when empty).
  std::string logindAddress;
  std::unique_ptr<LogindLoginSessionSource> logind;
  // Set before composing: the input device the recording binds to (none: no capture can be bound), and the
  // privacy pill's window (none when unset).
  std::optional<std::string> inputDevice = std::string("sim-microphone");
  std::function<std::unique_ptr<BoundedSessionPrivacyPillController>()> makePill;
  std::thread microphoneThread;
  std::atomic<bool> microphoneStop{false};
  std::atomic<std::int64_t> microphoneChunks{0};
  // Set before composing: the speaker the test plays itself (none when null: speech is never played).
  std::shared_ptr<ScriptedAudioPlaybackBackend> playback;
  // Set before composing: the watch of the delegated speech folder (none when null: it is read at the start only).
  DirectoryChangeWatching* directoryWatching = nullptr;
  // Set before composing: the synthetic QA mode's campaign (the normal mode when null), and each end it asked for:
  // whether its result was written, and the delay before the termination (main queue).
  SyntheticQACampaign* syntheticCampaign = nullptr;
  std::vector<std::pair<bool, double>> syntheticTerminations;
  // Set before composing: an observer mode's campaign (none when null), and how often it asked the application to
  // end (main queue).
  SignedAppObserverV2Campaign* observerCampaign = nullptr;
  int observerTerminations = 0;
  SerialQueue main{"composition-main"};
  GatedMain gatedMain{main};  // what the composition posts to main goes through it
  std::unique_ptr<SpeakingIndicatorController> indicator;
  std::unique_ptr<AppSpeakingIndicatorPort> indicatorPort;
  FrameRecordingPanel* panel = nullptr;  // the indicator's, main queue
  std::unique_ptr<InterfaceState> interfaceState;
  std::unique_ptr<AppComposition> composition;
};

// Before composing: an identity item in the keyring that cannot be read as one, unless `usable`.
std::function<void(ComposedDictation&)> identityUnless(bool usable) {
  return [usable](ComposedDictation& self) {
    if (usable) return;
    self.secrets.put(KeychainRuntimeIdentityProvider::kService, KeychainRuntimeIdentityProvider::kAccount,
                     toBytes("not an identity"));
  };
}

TEST(AppCompositionTest, KeyPressToFinalReachesTheUnifiedVoiceTurn) {
  ComposedDictation app(true);
  ASSERT_TRUE(app.speakOneSecond());
  ASSERT_TRUE(app.waitOnMain([&] { return !app.voiceTurn.started.empty(); })) << "the final reached the voice turn";

  const TurnFinalResult& started = app.main.sync([&] { return app.voiceTurn.started.front(); });
  EXPECT_EQ(started.finalText, kFinal);
  EXPECT_EQ(started.rawText, kSpoken);
  const auto types = app.gatewayTextTypes();
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types[0], "protocol.hello");
  EXPECT_EQ(types[1], "turn.start");
  EXPECT_EQ(types.back(), "turn.commit");
  EXPECT_EQ(std::count(types.begin(), types.end(), "turn.commit"), 1);
  // Nothing but the voice turn writes: no paste, no change at the target.
  EXPECT_EQ(app.keyInjector.pastes, 0);
  EXPECT_FALSE(app.pasteboard.string(Pasteboard::kPlainTextType).has_value());
}

// The process dies while the final is being written into the target: at the next launch the turn is still known,
// and whether the text arrived is marked unknown rather than forgotten or taken for done.
TEST(AppCompositionTest, AnInsertionUnderWayWhenTheProcessDiesIsAmbiguousAfterARestart) {
  ComposedDictation app(true);
  ASSERT_TRUE(app.speakOneSecond());
  ASSERT_TRUE(app.waitOnMain([&] { return !app.voiceTurn.started.empty(); }));
  const TurnReference turn = app.main.sync([&] {
    EXPECT_TRUE(app.composition->turnLedger().beginInsertion());
    return app.composition->turnLedger().current()->turn;
  });

  app.restart();
  app.main.sync([&] {
    const auto& known = app.composition->turnLedger().current();
    ASSERT_TRUE(known.has_value()) << "the ledger did not survive the restart";
    EXPECT_EQ(known->turn, turn);
    EXPECT_EQ(known->insertion, TurnLedger::InsertionState::ambiguous);
  });
  EXPECT_TRUE(std::filesystem::exists(AppPaths::applicationSupport() / "turn-ledger.json"));
}

// The tray's voice section is told the voices once the identity has been opened or has failed: with it the choice
// is kept on disk, without it in memory only, which the section shows as a setting that is not durable. A choice
// from the tray is shown there again.
TEST(AppCompositionTest, TheTraysVoicesSayWhetherTheChoiceIsDurable) {
  for (const bool withIdentity : {true, false}) {
    ComposedDictation app(true, {}, GatewayFinal::clean, [&](ComposedDictation& self) {
      identityUnless(withIdentity)(self);
      if (!withIdentity) return;
      // Durable voices need the catalog file too: without one the built-in catalog is not the durable choice.
      namespace fs = std::filesystem;
      const fs::path catalog = self.home.path() / ".config/roridud/voice-catalog.json";
      fs::create_directories(catalog.parent_path());
      fs::permissions(self.home.path() / ".config", fs::perms::owner_all);
      fs::permissions(catalog.parent_path(), fs::perms::owner_all);
      std::ofstream(catalog) << R"({"schema_version":2,"revision":4,"female_original":{"reference_id":")"
                             << VoiceProfileCatalog::builtInFemaleReferenceID
                             << R"(","certification_receipt":null},"male_primary":null})";
      fs::permissions(catalog, fs::perms::owner_read | fs::perms::owner_write);
    });
    app.main.sync([&] {
      ASSERT_EQ(app.menuVoices.size(), 1u) << "the tray is told the voices once they exist";
      EXPECT_EQ(app.menuVoices.back().persistenceHealthy, withIdentity);
      EXPECT_FALSE(app.menuVoices.back().profiles.empty());
      app.composition->voiceSelection()->selectVoiceProfile(VoiceProfileID::femaleOriginal);
      EXPECT_EQ(app.menuVoices.size(), 2u) << "and again after the choice";
    });
  }
}

// The tray's preview is the local reply of no turn, delivered at once on main: the automatic mode does not refuse
// it, a fully silent mode leaves it nothing to project and the tray says so, and a preview asked for just before
// the composition goes leaves nothing of it running afterwards (ASan).
TEST(AppCompositionTest, TheTraysPreviewIsALocalReplyThatEndsWithTheComposition) {
  // A default output device: without one the reply would have nothing to project whatever the mode. A speech
  // service named (never reached): without one the preview is refused before it is projected.
  ComposedDictation app(true, {}, GatewayFinal::clean, [](ComposedDictation& a) {
    a.route = std::make_shared<ScriptedOutputRoute>();
    a.route->setDevice("speakers");
    a.config.ttsURL = "https://127.0.0.1:9";
  });
  const auto refusals = [&] {
    return std::count_if(app.status.titles.begin(), app.status.titles.end(), [](const std::string& title) {
      return title.find(VoiceSelectionApplication::kPreviewFailedDetail) != std::string::npos;
    });
  };
  // The preview runs in a job of its own on main, and the status line it sets is drawn in the job after that.
  const auto preview = [&](std::optional<VoiceProfileID> profile) {
    app.main.sync([&] {
      app.composition->voiceSelection()->previewSelectedVoice(
          std::string(VoiceSelectionApplication::kMenuPreviewText), profile);
    });
    app.main.sync([] {});
    app.main.sync([] {});
  };
  preview(std::nullopt);
  app.main.sync([&] { EXPECT_EQ(refusals(), 0) << ::testing::PrintToString(app.status.titles); });
  // The sample sentence is no result of the user's: the recent results never list it.
  ASSERT_TRUE(app.waitOnMain([&] { return !app.composition->speechOutput().coordinator().active().has_value(); }));
  app.main.sync([&] {
    EXPECT_TRUE(std::ranges::all_of(app.menuRecent, [](const StatusMenuRecentResultSnapshot& recent) {
      return recent.envelopes.empty();
    })) << "the preview was listed among the recent results";
  });
  app.main.sync([&] { app.composition->hostControls().modeApplication().set(ResponseMode::fullySilent); });
  preview(VoiceProfileID::malePrimary);
  app.main.sync([&] { EXPECT_EQ(refusals(), 1) << ::testing::PrintToString(app.status.titles); });

  // Asked for just before the composition goes: the reply is over before the teardown begins (as a task of its
  // own it started only after it, among what was already destroyed).
  app.main.sync([&] {
    app.composition->hostControls().modeApplication().set(ResponseMode::automatic);
    app.composition->voiceSelection()->previewSelectedVoice(std::string(VoiceSelectionApplication::kMenuPreviewText),
                                                            std::nullopt);
  });
  app.main.sync([&] { app.composition.reset(); });
  app.main.sync([] {});
}

// A response mode the store cannot save leaves the program fully silent, and the status line says so.
TEST(AppCompositionTest, AResponseModeTheStoreCannotSaveIsSaidOnTheStatusLine) {
  ComposedDictation app(true, {}, GatewayFinal::clean, [](ComposedDictation&) {
    // A folder where the file belongs: no write can replace it.
    std::filesystem::create_directories(ResponseModeFilePersistence::defaultURL());
  });
  app.main.sync([&] { app.composition->hostControls().modeApplication().set(ResponseMode::automatic); });
  app.main.sync([&] {
    EXPECT_EQ(app.interfaceState->state(), AppState::error);
    EXPECT_TRUE(std::ranges::any_of(app.status.titles, [](const std::string& title) {
      return title.find(ResponseModeApplication::kSaveFailureDetail) != std::string::npos;
    })) << ::testing::PrintToString(app.status.titles);
    EXPECT_EQ(app.composition->audioPolicy().responseModes().snapshot().mode, ResponseMode::fullySilent);
  });
}

// A committed mode, chosen in the tray or by a spoken control, reaches the tray's mode line with the store's health;
// one the store cannot save shows the fully silent mode it fell back to as unhealthy.
TEST(AppCompositionTest, ACommittedResponseModeReachesTheTraysModeLine) {
  const struct {
    const char* name;
    bool unwritable;
    ResponseMode chosen;
    std::pair<ResponseMode, bool> shown;
  } rows[] = {{"saved", false, ResponseMode::silent, {ResponseMode::silent, true}},
              {"not saved", true, ResponseMode::automatic, {ResponseMode::fullySilent, false}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ComposedDictation app(true, {}, GatewayFinal::clean, [&row](ComposedDictation&) {
      if (row.unwritable) std::filesystem::create_directories(ResponseModeFilePersistence::defaultURL());
    });
    app.main.sync([&] {
      app.menuModes.clear();
      app.composition->hostControls().modeApplication().set(row.chosen);
    });
    app.main.sync([&] {
      ASSERT_FALSE(app.menuModes.empty());
      EXPECT_EQ(app.menuModes.back(), row.shown);
    });
  }
}

// The session's speech ends: the "speaking" line it claimed goes back to idle once playback is idle and nothing
// holds the session, to the idle line the speech covered (a learned correction's, under its spoken status); a
// line another state owns is left alone.
TEST(AppCompositionTest, TheSpeakingLineGoesBackToIdleWhenTheSessionsSpeechEnds) {
  ComposedDictation app(true, {}, GatewayFinal::clean);
  const std::string learned = "已记住：上海 → 北京（本轮生效；独立重复后长期生效）";
  app.main.sync([&] {
    DictationController& dictation = app.composition->dictation();
    dictation.dispatchSession(SessionArbiter::Event::speakingChanged(true));
    EXPECT_EQ(app.interfaceState->state(), AppState::speaking);
    dictation.dispatchSession(SessionArbiter::Event::speakingChanged(false));
    EXPECT_EQ(app.interfaceState->state(), AppState::idle);
    app.interfaceState->set(AppState::idle, learned);
    dictation.dispatchSession(SessionArbiter::Event::speakingChanged(true));
    dictation.dispatchSession(SessionArbiter::Event::speakingChanged(false));
    EXPECT_EQ(app.interfaceState->state(), AppState::idle);
    dictation.dispatchSession(SessionArbiter::Event::speakingChanged(true));
    app.interfaceState->set(AppState::error, "kept");
    dictation.dispatchSession(SessionArbiter::Event::speakingChanged(false));
    EXPECT_EQ(app.interfaceState->state(), AppState::error);
  });
  app.main.sync([&] {
    const std::vector<std::string>& titles = app.status.titles;
    ASSERT_GE(titles.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(titles.end() - 5, titles.end()),
              (std::vector<std::string>{learned, "Voice Agent 播报中…", learned, "Voice Agent 播报中…", "! kept"}))
        << ::testing::PrintToString(titles);
  });
}

// A kept answer is sealed into the owner's file and is offered again by the tray after a restart; without the
// identity nothing is kept and the tray's section offers nothing.
TEST(AppCompositionTest, AKeptAnswerIsOfferedAgainAfterARestartOnlyWithTheOwnersStore) {
  for (const bool withIdentity : {true, false}) {
    ComposedDictation app(true, {}, GatewayFinal::clean, identityUnless(withIdentity));
    const ResponseEnvelope answer = testing::HeaderFields{}.seal("The meeting moved to Thursday.", std::nullopt,
                                                                 app.clock.wallNow());
    app.main.sync([&] {
      ASSERT_FALSE(app.menuRecent.empty()) << "the tray is told what it may offer";
      EXPECT_TRUE(app.menuRecent.back().envelopes.empty());
      LastResponseBuffer* kept = app.composition->resultSurfaces().lastResponses();
      ASSERT_EQ(kept != nullptr, withIdentity);
      if (kept != nullptr) {
        EXPECT_TRUE(kept->store(answer));
      }
    });
    app.restart();
    app.main.sync([&] {
      ASSERT_FALSE(app.menuRecent.empty());
      const auto& offered = app.menuRecent.back();
      if (withIdentity) {
        EXPECT_EQ(offered.state, StatusMenuRecentResultSnapshot::State::entries);
        ASSERT_EQ(offered.envelopes.size(), 1u);
        EXPECT_EQ(offered.envelopes[0].responseID(), answer.responseID());
      } else {
        EXPECT_TRUE(offered.envelopes.empty());
      }
    });
  }
}

// The application's one agent loop transport rides on the gateway stream's multiplexer; without an HTTP leg
// (a token the HTTP transport refuses) there is none, and the log says so.
TEST(AppCompositionTest, TheAgentLoopTransportRidesOnTheGatewayStream) {
  {
    ComposedDictation app(false, {}, GatewayFinal::clean,
                          [](ComposedDictation& a) { a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd"; });
    app.main.sync([&] {
      const auto transport = app.composition->agentLoopTransport();
      ASSERT_NE(transport, nullptr);
      EXPECT_EQ(dynamic_cast<AgentLoopFrameTransport*>(transport->webSocket().get()),
                &app.composition->gatewayStream()->agentLoopWebSocketTransport());
    });
    EXPECT_FALSE(app.logged("统一 agent.loop transport 配置失败；本轮只允许安全写入回退"));
  }
  // One composition at a time: each sets a temporary home of its own.
  ComposedDictation weak(false);
  weak.main.sync([&] { EXPECT_EQ(weak.composition->agentLoopTransport(), nullptr); });
  EXPECT_TRUE(weak.logged("统一 agent.loop transport 配置失败；本轮只允许安全写入回退"));
}

// The status menu's reload: the stream of the configuration before is closed; read again with none, there is
// neither stream nor agent loop transport and the health section says so; read again with another gateway's, both
// are made anew for it, and the next dictation's final comes from there.
TEST(AppCompositionTest, AReloadMakesTheGatewayAnewForTheConfigurationReadAgain) {
  constexpr const char* kToken = "rT7kPq2ZxW9mLb4NvC8sYd";
  testing::TemporaryDirectory otherFiles;
  fixtures::FakeGatewayProcess other(RORIDUD_FAKE_GATEWAY, otherFiles.path(), compositionScenario(GatewayFinal::clean),
                                     std::nullopt, {"--oracle", RORIDUD_AGENT_LOOP_ORACLE});
  AppConfig reloaded;
  reloaded.gatewayURL = other.httpURL();
  reloaded.token = SecretString(kToken);
  reloaded.language = "zh";
  ComposedDictation app(true, {}, GatewayFinal::clean, [&](ComposedDictation& a) { a.configToken = kToken; });
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->gatewayStream()->isConnected(); }));

  app.main.sync([&] {
    EXPECT_FALSE(app.composition->reloadConfiguration([] { return nullptr; }));
    EXPECT_EQ(app.composition->gatewayStream(), nullptr);
    EXPECT_EQ(app.composition->agentLoopTransport(), nullptr);
    EXPECT_FALSE(app.composition->statusMenuHealthInputs().gatewayConfigured);
  });
  EXPECT_TRUE(app.gateway.waitForRecords([](const std::vector<json::Value>& records) {
    return std::any_of(records.begin(), records.end(),
                       [](const json::Value& record) { return record.value("kind", "") == "closed"; });
  })) << "the stream before was never closed";

  app.main.sync([&] {
    EXPECT_TRUE(app.composition->reloadConfiguration([&] { return &reloaded; }));
    ASSERT_NE(app.composition->gatewayStream(), nullptr);
    const auto transport = app.composition->agentLoopTransport();
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(dynamic_cast<AgentLoopFrameTransport*>(transport->webSocket().get()),
              &app.composition->gatewayStream()->agentLoopWebSocketTransport());
    EXPECT_TRUE(app.composition->statusMenuHealthInputs().gatewayConfigured);
  });
  ASSERT_TRUE(app.speakOneSecond());
  ASSERT_TRUE(app.waitOnMain([&] { return !app.voiceTurn.started.empty(); })) << "no final after the reload";
  EXPECT_EQ(app.main.sync([&] { return app.voiceTurn.started.front().finalText; }), kFinal);
  const auto commits = [](const fixtures::FakeGatewayProcess& gateway) {
    std::size_t found = 0;
    for (const auto& record : gateway.records()) {
      if (record.value("kind", "") == "text" &&
          json::parse(record["text"].get<std::string>()).value("type", "") == "turn.commit") {
        ++found;
      }
    }
    return found;
  };
  EXPECT_EQ(commits(other), 1u);
  EXPECT_EQ(commits(app.gateway), 0u);
  // The composition goes before the configuration it reads.
  app.main.sync([&] { app.composition.reset(); });
}

using testing::CpuHog;

// A microphone the program drives as it drives a real one (its own start, its own timing), delivering 24 kHz mono
// samples only as the test scripts them.
void scriptedPhysicalMicrophone(ComposedDictation& composed) {
  composed.physicalCapture = true;
  ScriptedAudioCaptureBackend::AttemptScript script;
  script.format = {24'000, 1, AudioSampleFormat::int16, true};
  composed.capture->setDefaultScript(script);
}

// The privacy pill of a recording, offscreen: neither ordered in front nor grabbing the chord.
std::unique_ptr<BoundedSessionPrivacyPillController> offscreenPill() {
  return std::make_unique<BoundedSessionPrivacyPillController>(
      [] { return std::optional(privacy_pill::Rect{0, 0, 1280, 800}); }, false, false);
}

// An offscreen Qt application on the composition's main queue, for the widgets (island, pill) the composition
// makes there: made on that queue's own thread before composing (sync runs on the caller's thread), and ended
// there after the composition, since widgets and timers go on the thread they were made on.
class MainQueueQt {
 public:
  MainQueueQt() { platform_.set("QT_QPA_PLATFORM", "offscreen"); }
  void makeOn(SerialQueue& main) {
    main.post([this] { qt_ = std::make_unique<QApplication>(argc_, argv_); });
    main.sync([] {});
  }
  void endWith(ComposedDictation& app) {
    app.main.post([&] {
      app.composition.reset();
      qt_.reset();
    });
    app.main.sync([] {});
  }

 private:
  testing::ScopedEnvironment platform_;
  std::unique_ptr<QApplication> qt_;
  int argc_ = 1;
  char name_[16] = "roridud-qt-test";
  char* argv_[2] = {name_, nullptr};
};

// The recordings' sealed segment files in the data folder.
std::vector<std::filesystem::path> sealedSegments() {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(AppBoundedRecording::segmentFolder(), error)) {
    files.push_back(entry.path());
  }
  return files;
}

// A segment file: sealed ("VLMREC01" first), and without a stretch of the scripted microphone's steady tone in
// the clear.
bool sealedWithoutClearTone(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto sample = static_cast<std::int16_t>(0.2f * 32767.0f);
  std::string tone;
  for (int i = 0; i < 64; ++i) {
    tone.push_back(static_cast<char>(sample & 0xff));
    tone.push_back(static_cast<char>((sample >> 8) & 0xff));
  }
  return bytes.rfind("VLMREC01", 0) == 0 && bytes.find(tone) == std::string::npos;
}

// A held request to converse, over the scripted microphone, once the conversation's first turn listens as the
// gateway turn.
bool conversationListening(ComposedDictation& app) {
  app.startMicrophone();
  return app.askHeldOverMicrophone() && app.waitOnMain([&] {
    const BoundedConversationAppController& conversation = app.composition->boundedConversation().controller();
    const auto& turn = conversation.turn();
    return conversation.phase() == BoundedConversationBridgePhase::capturing && turn &&
           app.composition->dictation().activeSessionTurn() == BoundedConversationAppController::turnReference(*turn) &&
           app.composition->voiceEngine().isCapturing();
  });
}

// The scripted microphone and the sessions' pill offscreen, for a held request to converse.
std::function<void(ComposedDictation&)> conversingBesideAPill(MainQueueQt& qt) {
  return [&qt](ComposedDictation& a) {
    scriptedPhysicalMicrophone(a);
    a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
    qt.makeOn(a.main);
    a.makePill = offscreenPill;
  };
}

// The conversation has ended with the microphone off, no gateway turn and its pill dismissed, and the interface
// showed `title` ("! " first for an error).
void expectConversationEnded(ComposedDictation& app, const std::string& title) {
  ASSERT_TRUE(app.waitOnMain([&] {
    const auto& conversation = app.composition->boundedConversation().controller();
    return conversation.phase() == BoundedConversationBridgePhase::idle && !conversation.turn();
  })) << app.logLines();
  app.main.sync([&] {
    EXPECT_FALSE(app.composition->voiceEngine().isCapturing());
    EXPECT_FALSE(app.composition->dictation().activeSessionTurn());
    EXPECT_FALSE(app.composition->boundedRecording().pill()->currentSnapshot().has_value()) << "the pill is dismissed";
    EXPECT_NE(std::find(app.status.titles.begin(), app.status.titles.end(), title), app.status.titles.end())
        << ::testing::PrintToString(app.status.titles);
  });
}

// The listening turn has heard the user for longer than the shortest commit (0.35 s): 30 chunks of 20 ms after
// `from`, the count when it began to listen.
bool heardForACommit(ComposedDictation& app, std::int64_t from) {
  return app.waitOnMain([&] {
    return app.composition->boundedConversation().controller().observedVoice() && app.microphoneChunks.load() > from + 30;
  });
}

// A held request to record, over the scripted microphone, once the recording binds its own capture.
bool recordingBound(ComposedDictation& app) {
  app.startMicrophone();
  return app.askHeldOverMicrophone() && app.waitOnMain([&] {
    const BoundedRecordingAppController& recording = app.composition->boundedRecording().controller();
    return recording.phase() == BoundedRecordingBridgePhase::recording && recording.binding().has_value() &&
           !app.composition->dictation().activeSessionTurn();
  });
}

// A dictation held for 300 seconds of audio reaches its checkpoint while the microphone goes on delivering 20 ms
// every 20 ms, beside a program that keeps every processor busy: writing the 14.4 MB segment never holds the main
// thread for as long as the microphone's bounded ingress (one second of audio) lasts, so the capture goes on.
TEST(AppCompositionUnderLoadTest, ALongDictationsCheckpointUnderLoadKeepsTheMicrophone) {
  ComposedDictation app(true, {}, GatewayFinal::clean, scriptedPhysicalMicrophone);
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->gatewayStream()->isConnected(); }));

  // The microphone: real time while starting and for the last five seconds before the checkpoint and after it,
  // as fast as the main thread drains in between (a main-queue round trip after every 40 chunks keeps the ingress
  // far from its bound). It leaves the fast stretch itself at 295 seconds, so the load starts before the checkpoint
  // is due however late the test's thread looks.
  constexpr std::int64_t kLoadFromChunk = 295 * 50;
  std::atomic<bool> stop{false};
  std::atomic<bool> realTime{true};
  std::atomic<std::int64_t> delivered{0};
  std::thread microphone([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      // 20 ms at 24 kHz, stamped as it ends now.
      const auto end = static_cast<std::uint64_t>(app.clock.uptime().count());
      const auto chunk = app.capture->makeCallback(480, 0.05f, MonotonicPCMSampleInterval{end - 20'000'000, end});
      if (app.capture->deliverCallback(chunk)) ++delivered;
      if (!realTime.load() && delivered.load() >= kLoadFromChunk) {
        realTime = true;
        next = std::chrono::steady_clock::now();
      }
      if (realTime.load()) {
        next += 20ms;
        std::this_thread::sleep_until(next);
      } else if (delivered.load() % 40 == 0) {
        app.main.sync([] {});
        next = std::chrono::steady_clock::now();
      }
    }
  });
  const double pressedAt = app.uptimeSeconds();
  app.main.sync([&] {
    app.fnKey.setKey(true, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(pressedAt)));
  });
  const bool streaming = app.waitOnMain([&] { return app.composition->dictation().wsStartSent(); });
  // 295 seconds of audio at speed, then the load and real time for the rest of the segment and well past its
  // checkpoint.
  std::optional<CpuHog> hog;
  std::int64_t loadStartedAtChunk = 0;
  bool loaded = false;
  bool checkpointBeforeLoad = false;
  if (streaming) {
    realTime = false;
    while (!realTime.load() &&
           app.main.sync([&] { return app.composition->dictation().captureMode() == VoiceCaptureMode::dictation; })) {
      std::this_thread::sleep_for(10ms);
    }
    hog.emplace();
    loaded = hog->running();
    loadStartedAtChunk = delivered.load();
    checkpointBeforeLoad = app.main.sync([&] {
      auto& binding = app.composition->dictationRecovery();
      return binding.dictationRecovery() != nullptr &&
             (binding.dictationRecovery()->hasSegments() || binding.checkpointWriteOutstanding());
    });
  }
  const bool checkpointed = streaming && app.waitOnMain([&] {
    return app.composition->dictationRecovery().dictationRecovery() != nullptr &&
           app.composition->dictationRecovery().dictationRecovery()->hasSegments() &&
           !app.composition->dictationRecovery().checkpointWriteOutstanding();
  });
  if (checkpointed) std::this_thread::sleep_for(3s);
  const bool capturing = app.main.sync([&] { return app.composition->dictation().captureMode() == VoiceCaptureMode::dictation; });
  stop = true;
  microphone.join();
  hog.reset();

  const auto logs = [&] {
    std::lock_guard guard(app.mutex);
    std::string all;
    for (const auto& line : app.logs) all += line + "\n";
    return all;
  };
  ASSERT_TRUE(streaming) << logs();
  ASSERT_TRUE(checkpointed) << "the 300-second segment was written; chunks delivered: " << delivered.load() << "\n"
                            << logs();
  EXPECT_TRUE(loaded) << "the load ran";
  EXPECT_LT(loadStartedAtChunk, 300 * 50) << "the load began before the checkpoint was due";
  EXPECT_FALSE(checkpointBeforeLoad) << "the checkpoint began before the load; chunks delivered then: "
                                     << loadStartedAtChunk;
  EXPECT_FALSE(app.logged("采集死亡收口（pcm_ingress_overflow）")) << logs();
  EXPECT_TRUE(capturing) << "the dictation still records after its checkpoint";
}

// The focused element answers only after the user has spoken for most of a second: the microphone already runs,
// and every word captured while the target was read leaves for the gateway once the turn starts, so the hold
// reaches the voice turn instead of shrinking to its last moments and being dropped as a misfire.
TEST(AppCompositionTest, WordsSpokenWhileTheTargetIsStillReadReachTheTranscript) {
  std::unique_ptr<HeldAccessibility> held;
  ComposedDictation app(true, {}, GatewayFinal::clean, [&](ComposedDictation& composed) {
    composed.physicalCapture = true;
    ScriptedAudioCaptureBackend::AttemptScript script;
    script.format = {24'000, 1, AudioSampleFormat::int16, true};
    composed.capture->setDefaultScript(script);
    held = std::make_unique<HeldAccessibility>(composed.accessibility, composed.main);
    composed.accessibilityPort = held.get();
  });
  // A read still held when the test fails would keep the composition's teardown waiting.
  struct LetGo {
    HeldAccessibility& held;
    ~LetGo() { held.letGo(); }
  } letGo{*held};
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->gatewayStream()->isConnected(); }));
  // The microphone: 20 ms at 24 kHz every 20 ms, each stamped as it ends; `delivered` counts what the running
  // capture took.
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> delivered{0};
  std::thread microphone([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      const auto end = static_cast<std::uint64_t>(app.clock.uptime().count());
      if (app.capture->deliverCallback(
              app.capture->makeCallback(480, 0.05f, MonotonicPCMSampleInterval{end - 20'000'000, end}))) {
        ++delivered;
      }
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } join{stop, microphone};
  const auto sentAudioBytes = [&] {
    std::int64_t bytes = 0;
    for (const auto& record : app.gateway.records()) {
      if (record.value("kind", "") == "binary") bytes += record.value("size", std::int64_t{0}) - 40;
    }
    return bytes;
  };
  const auto waitFor = [&](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };

  held->hold();
  const double pressedAt = app.uptimeSeconds();
  app.main.sync([&] {
    app.fnKey.setKey(true, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(pressedAt)));
  });
  // The microphone runs while the target's read still waits; the user speaks on for 0.6 s before it answers.
  ASSERT_TRUE(app.waitOnMain([&] {
    const auto& pending = app.composition->dictation().pendingManualCapture();
    return pending && pending->startedBeforeTarget.has_value();
  })) << app.logLines();
  const std::int64_t runningFrom = delivered.load();
  ASSERT_TRUE(waitFor([&] { return delivered.load() >= runningFrom + 30; }));
  EXPECT_TRUE(held->readWaiting());
  held->letGo();
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->dictation().wsStartSent(); })) << app.logLines();
  ASSERT_TRUE(waitFor([&] { return delivered.load() >= runningFrom + 50; }));
  // The microphone goes on through the release, as a real one does; what it took before the release is the turn's.
  const std::int64_t spokenBytes = (delivered.load() - runningFrom) * 960;
  app.release(std::max(pressedAt + 1.0, app.uptimeSeconds()));
  ASSERT_TRUE(app.waitOnMain([&] { return !app.voiceTurn.started.empty(); })) << app.logLines();
  EXPECT_EQ(app.main.sync([&] { return app.voiceTurn.started.front().finalText; }), kFinal);
  stop = true;
  microphone.join();
  // One chunk of slack: the release may cut the chunk it falls in.
  EXPECT_GE(sentAudioBytes(), spokenBytes - 960)
      << "the words spoken since the microphone ran, from the first, reached the gateway";
}

// A microphone that opens but never delivers a sample: the tap's start fails while the user is still talking, and
// the tap meant to end that utterance starts no recording and sends nothing to the gateway; the press after it
// records again.
TEST(AppCompositionTest, TheTapAfterAMicrophoneThatFailedToStartStartsNothing) {
  ComposedDictation app(true, {}, GatewayFinal::clean, scriptedPhysicalMicrophone);
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->gatewayStream()->isConnected(); }));
  const auto key = [&](bool down, std::chrono::nanoseconds at) {
    app.main.sync([&] { app.fnKey.setKey(down, at); });
  };
  // Let go 0.1 s after the press, as the key's own times say however late the loop takes them.
  const auto tap = [&] {
    const auto pressed = app.clock.uptime();
    key(true, pressed);
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + (pressed + 100ms - app.clock.uptime()));
    key(false, pressed + 100ms);
  };
  const auto failureShown = [&] {
    return std::ranges::any_of(app.status.titles, [](const std::string& title) { return title.starts_with("! 麦克风"); });
  };

  tap();
  ASSERT_TRUE(app.waitOnMain(failureShown)) << app.logLines();
  const int attempts = app.capture->attemptCount();
  const std::size_t sent = app.gatewayTextTypes().size();
  tap();  // meant as "stop"
  app.main.sync([&] {
    EXPECT_FALSE(app.composition->dictation().pendingManualCapture()) << "the closing tap started a recording";
    EXPECT_FALSE(app.composition->dictation().activeSessionTurn());
    EXPECT_EQ(app.status.titles.back(), std::string("! ") + std::string(DictationController::kFailedStartAcknowledgedDetail));
  });
  EXPECT_EQ(app.capture->attemptCount(), attempts);
  EXPECT_EQ(app.gatewayTextTypes().size(), sent) << ::testing::PrintToString(app.gatewayTextTypes());

  key(true, app.clock.uptime());  // a fresh press after the failure was shown
  EXPECT_TRUE(app.waitOnMain([&] { return app.capture->attemptCount() > attempts; })) << app.logLines();
  key(false, app.clock.uptime());
}

TEST(AppCompositionTest, ALoudCaptureMovesTheWave) {
  ComposedDictation app(true);
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->gatewayStream()->isConnected(); }));
  (void)app.pressAndStream();
  // The recording is full-scale noise: every taken chunk measures 1, so the drawn level climbs well above the
  // resting wave within a few frames.
  EXPECT_TRUE(app.waitOnMain([&] { return app.panel != nullptr && app.panel->loudest > 0.5f; }))
      << "the wave never followed the voice";
  app.main.sync([&] { EXPECT_EQ(app.indicator->phase(), SpeakingIndicatorController::Phase::capturing(
                                                            SpeakingIndicatorMode::dictation)); });
}

// Without an agent loop transport the voice turn cannot be planned: the final is kept on the result slip and among
// the recent results, never written into the target, and the turn ends delivered.
TEST(AppCompositionTest, WithoutAVoiceTurnTheFinalIsKeptOnTheResultSlipAndNeverWritten) {
  ComposedDictation app(false);
  ASSERT_TRUE(app.speakOneSecond());
  ASSERT_TRUE(app.waitOnMain([&] { return !app.composition->dictation().activeSessionTurn(); })) << "the turn settles";

  EXPECT_TRUE(app.logged("统一回路不可用：agent_loop_transport_missing → 内容进入“最近结果”，未写入目标"));
  app.main.sync([&] {
    EXPECT_EQ(app.interfaceState->state(), AppState::idle);
    ASSERT_FALSE(app.status.titles.empty());
    EXPECT_NE(app.status.titles.back().find("结果需要你确认目标后再粘贴"), std::string::npos) << app.status.titles.back();
    ASSERT_FALSE(app.menuRecent.empty());
    ASSERT_EQ(app.menuRecent.back().envelopes.size(), 1u) << "the tray offers the kept final";
    EXPECT_EQ(app.menuRecent.back().envelopes.front().canonicalText(), kFinal);
  });
  EXPECT_EQ(app.keyInjector.pastes, 0);
  EXPECT_FALSE(app.pasteboard.string(Pasteboard::kPlainTextType).has_value());
}

// A held question goes to the agent, and its answer comes back through the spoken-answer road: admitted, sealed,
// planned under the response mode with the turn's voice and permit, kept among the recent results. The simulated
// desktop has no certified voice, so the answer is shown rather than heard, and the status line says where it is.
// The owner's response mode, changed after launch, is the one the next held question's agent request carries.
TEST(AppCompositionTest, AResponseModeChangeReachesTheNextVoiceTurnsRequest) {
  ComposedDictation app(false, {}, GatewayFinal::answered,
                        [](ComposedDictation& a) { a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd"; });
  app.main.sync([&] { (void)app.composition->audioPolicy().responseModes().set(ResponseMode::silent); });
  ASSERT_TRUE(app.askHeldQuestion());
  ASSERT_TRUE(app.waitOnMain([&] { return !app.agentRequestResponseModes().empty(); })) << app.logLines();
  EXPECT_EQ(app.agentRequestResponseModes().front(), "silent");
  ASSERT_TRUE(app.waitOnMain([&] { return !app.composition->dictation().activeSessionTurn(); })) << "the turn settles";
}

TEST(AppCompositionTest, AHeldQuestionsAnswerIsPlannedKeptAndOffered) {
  ComposedDictation app(false, {}, GatewayFinal::answered,
                        [](ComposedDictation& a) { a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd"; });
  ASSERT_TRUE(app.askHeldQuestion());
  ASSERT_TRUE(app.waitOnMain([&] {
    return !app.menuRecent.empty() && !app.menuRecent.back().envelopes.empty();
  })) << "the answer is kept";
  ASSERT_TRUE(app.waitOnMain([&] { return !app.composition->dictation().activeSessionTurn(); })) << "the turn settles";
  app.main.sync([&] {
    EXPECT_EQ(app.menuRecent.back().envelopes.front().canonicalText(), kAgentAnswer);
    EXPECT_EQ(app.interfaceState->state(), AppState::idle);
    ASSERT_FALSE(app.status.titles.empty());
    EXPECT_EQ(app.status.titles.back(), "完整回答可从“最近结果”打开");
  });
  EXPECT_EQ(app.keyInjector.pastes, 0);
  EXPECT_FALSE(app.pasteboard.string(Pasteboard::kPlainTextType).has_value());
}

// A synthetic QA campaign whose reference is `reference`, loaded from a runner's directory of its own.
// A question is no write: its write intent classifies as ambiguous, which the contract must say.
struct SyntheticCampaign {
  explicit SyntheticCampaign(std::string_view reference, std::vector<std::string> expectedAtoms = {}) {
    files.manifest["fixture"]["reference_normalized_sha256"] = SyntheticQACampaign::reviewReferenceDigest(reference);
    files.manifest["fixture"]["expected_atoms"] = expectedAtoms;
    files.manifest["action_schema"]["write_effect_ambiguous"] = true;
    campaign = files.loaded();
    EXPECT_NE(campaign, nullptr);
  }
  testing::CampaignDirectory files;
  std::unique_ptr<SyntheticQACampaign> campaign;
};

// In the synthetic QA mode the production turn reports itself to the campaign where it happens: the turn's
// identity at capture preparation, the risk gate's admission of the final, the authoritative transcript, the
// orchestrator's terminal outcome, the sealed answer and its plan. Without a speech service here the answer is only
// shown: its render-only projection completes once the slip shows it on request, and the campaign ends with its
// verdict written.
TEST(AppCompositionTest, InTheSyntheticModeTheTurnReportsItselfToItsCampaign) {
  SyntheticCampaign synthetic(kAgentQuestion, {"two"});
  ASSERT_NE(synthetic.campaign, nullptr);
  ComposedDictation app(false, {}, GatewayFinal::answered, [&](ComposedDictation& a) {
    a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
    a.syntheticCampaign = synthetic.campaign.get();
  });
  ASSERT_TRUE(app.askHeldQuestion());
  const SyntheticQACampaign& qa = *synthetic.campaign;
  ASSERT_TRUE(app.waitOnMain([&] { return qa.didWriteResult; })) << "the campaign ended";
  app.main.sync([&] {
    EXPECT_EQ(qa.terminalInternalFailure, "");
    EXPECT_TRUE(qa.replyPolicyObserved);
    ASSERT_TRUE(qa.projectionReceipt.has_value());
    EXPECT_EQ(app.syntheticTerminations.size(), 1u);
    ASSERT_TRUE(qa.expectedTurnID.has_value());
    EXPECT_EQ(qa.expectedGeneration, 1u);
    EXPECT_TRUE(qa.asrFinalObserved);
    EXPECT_EQ(qa.asrAdmission, "clean_admitted");
    EXPECT_TRUE(qa.asrInitialReferenceMatch);
    EXPECT_EQ(qa.authoritativeTranscript, kAgentQuestion);
    EXPECT_EQ(qa.transcriptProtectedAtomMatches, 1);
    EXPECT_EQ(qa.orchestratorTerminalCount, 1);
    EXPECT_EQ(qa.orchestratorOutcome, "answer");
    ASSERT_TRUE(qa.sealedEnvelope.has_value());
    EXPECT_EQ(qa.sealedEnvelope->canonicalText(), kAgentAnswer);
    EXPECT_EQ(qa.sealedEnvelope->turnID(), *qa.expectedTurnID);
    EXPECT_EQ(qa.expectedRenderCorrelationID, "response_" + qa.sealedEnvelope->responseID());
    EXPECT_TRUE(qa.prohibitedEffectCounts.empty());
  });
  const SyntheticQATurnResult result = SyntheticQATurnResult::fromJson(
      json::parse(testing::readFile(synthetic.files.directory / "app-result.json")));
  EXPECT_EQ(result.projectionSurface, "result_slip");
  EXPECT_EQ(result.renderOnlyReceiptCount, 1);
  // Pressed here rather than by the campaign's driver, whose fed fixture and edges the verdict requires first.
  EXPECT_EQ(result.failureCode, "synthetic_input_boundary_incomplete");
}

// The review's choice in the synthetic mode is the campaign's: the one reading that matches its reference, chosen
// through the visible panel, and recorded before the chosen reading goes on to the voice turn.
TEST(AppCompositionTest, InTheSyntheticModeTheCampaignChoosesTheReviewedReadingOfItsReference) {
  SyntheticCampaign synthetic("pay 50");
  ASSERT_NE(synthetic.campaign, nullptr);
  ComposedDictation app(true, {}, GatewayFinal::twoReadings,
                        [&](ComposedDictation& a) { a.syntheticCampaign = synthetic.campaign.get(); });
  ASSERT_TRUE(app.speakOneSecond());
  ASSERT_TRUE(app.waitOnMain([&] { return !app.voiceTurn.started.empty(); })) << "the chosen reading went on";
  app.main.sync([&] {
    const SyntheticQACampaign& qa = *synthetic.campaign;
    EXPECT_EQ(qa.terminalInternalFailure, "");
    EXPECT_EQ(qa.asrAdmission, "review_required");
    EXPECT_EQ(qa.asrInitialSource, "streaming");
    EXPECT_FALSE(qa.asrInitialReferenceMatch);
    EXPECT_EQ(qa.transcriptReviewSelectedSource, "challenger");
    EXPECT_TRUE(qa.transcriptReviewRecovered);
    EXPECT_EQ(app.voiceTurn.started.back().finalText, "pay 50");
  });
  EXPECT_FALSE(std::filesystem::exists(AppPaths::applicationSupport() / "turn-ledger.json"))
      << "a campaign's turn is no turn of the owner's: nothing of it is left in the owner's data folder";
}

// A tray action that would read the screen is refused to a campaign: the effect is counted, the campaign ends
// once with its result written, the privacy fence is blocked, and a second refusal changes nothing.
TEST(AppCompositionTest, InTheSyntheticModeATrayScreenActionEndsTheCampaignOnce) {
  SyntheticCampaign synthetic("hello");
  ASSERT_NE(synthetic.campaign, nullptr);
  ComposedDictation app(true, {}, GatewayFinal::clean,
                        [&](ComposedDictation& a) { a.syntheticCampaign = synthetic.campaign.get(); });
  app.main.sync([&] {
    app.composition->screenContext().toggle();
    app.composition->screenContext().captureNow();
    EXPECT_EQ(app.syntheticTerminations,
              (std::vector<std::pair<bool, double>>{{true, AppSyntheticQA::kFailedTerminationDelaySeconds}}));
    EXPECT_TRUE(app.composition->privacyBoundary().privacyEffectFence().isBlocked());
    EXPECT_EQ(app.composition->screenContext().boundaryState(), PrivacyBoundaryServices::ScreenContextState::off);
  });
  const SyntheticQATurnResult result = SyntheticQATurnResult::fromJson(
      json::parse(testing::readFile(synthetic.files.directory / "app-result.json")));
  EXPECT_EQ(result.failureCode, "prohibited_effect_observed");
  EXPECT_EQ(result.screenCaptureCount, 1);
  EXPECT_EQ(result.terminalStage, "setup");
}

// The output of the held question's context search, as the request of the round after the search carries it.
std::optional<json::Value> contextSearchOutput(ComposedDictation& app) {
  for (const auto& record : app.gateway.records()) {
    if (record.value("kind", "") != "text") continue;
    const json::Value frame = json::parse(record["text"].get<std::string>());
    if (frame.value("type", "") != "agent.request") continue;
    const std::function<std::optional<json::Value>(const json::Value&)> find =
        [&](const json::Value& value) -> std::optional<json::Value> {
      if (value.is_object()) {
        if (const auto rounds = value.find("prior_rounds"); rounds != value.end() && rounds->is_array()) {
          for (const auto& round : *rounds) {
            for (const auto& result : round.value("tool_results", json::Value::array())) {
              return json::parse(result["output_json"].get<std::string>());
            }
          }
        }
        for (const auto& [key, child] : value.items()) {
          if (auto found = find(child)) return found;
        }
      }
      return std::nullopt;
    };
    if (auto found = find(frame)) return found;
  }
  return std::nullopt;
}

// The held question's search output once the round after the search carries it. The wait ends too once the turn
// has ended unanswered: a round that failed before the search (a stream cut short included) says how at once,
// instead of leaving the test to wait out its whole bound.
std::optional<json::Value> awaitContextSearchOutput(ComposedDictation& app) {
  (void)app.waitOnMain([&] { return contextSearchOutput(app).has_value() || app.turnEndedUnanswered(); });
  return contextSearchOutput(app);
}

// A fact the owner keeps in the encrypted store reaches the agent when a held question's search matches it, also
// after a privacy boundary came and went: the second round's request carries it as evidence from the local
// source, and the oracle's answer, which cites the evidence the request really carried, is accepted and kept.
TEST(AppCompositionTest, AHeldQuestionsContextSearchCarriesTheOwnersMatchingFactToTheAgent) {
  ComposedDictation app(false, {}, GatewayFinal::searched, [](ComposedDictation& a) {
    a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
    a.config.allowRemotePersonalContextEgress = true;
  });
  {
    // The program's own store, opened a second time with the keyring's key, as another process of the owner would.
    KeychainStoreKeyProvider keys(app.secrets, KeychainStoreKeyProvider::kStoreService,
                                  KeychainStoreKeyProvider::kStoreAccount);
    SecureLocalStore store(keys);
    const RuntimeIdentity identity = KeychainRuntimeIdentityProvider(app.secrets).loadOrCreate();
    const Date now = SystemClock::shared().wallNow();
    store.save(ContextRecord{StableRuntimeID<ContextRecordIDScope>("fact-sister"), identity.ownerID,
                             "local-personal", std::nullopt, "user", kContextFact, std::nullopt, now, now});
  }
  // The local source's decrypted index is built once the store is open, ahead of any question.
  const auto indexHeld = [&] {
    LocalEncryptedContextSource* local = app.composition->localContext();
    return local != nullptr && local->holdsDecryptedIndex();
  };
  ASSERT_TRUE(app.waitOnMain(indexHeld));
  // A privacy boundary raised and lifted before the question: the retrievals it revoked come back with it, and the
  // index it wiped is built again.
  app.main.sync([&] { app.sessions.sleep(); });
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->privacyBoundary().systemSleepCaptureBlocked(); }));
  app.main.sync([&] { EXPECT_FALSE(indexHeld()); });
  app.main.sync([&] { app.sessions.wake(); });
  ASSERT_TRUE(app.waitOnMain([&] { return !app.composition->privacyBoundary().systemSleepCaptureBlocked(); }));
  ASSERT_TRUE(app.waitOnMain(indexHeld));
  ASSERT_TRUE(app.askHeldQuestion());
  const std::optional<json::Value> searched = awaitContextSearchOutput(app);
  ASSERT_TRUE(searched.has_value()) << app.logLines();
  const json::Value output = *searched;
  ASSERT_EQ(output["evidence"].size(), 1U) << output.dump();
  EXPECT_EQ(output["evidence"][0]["untrusted_text"], kContextFact);
  // The local source is named to the gateway only by an opaque identifier, the same on its evidence and its line.
  const json::Value source = output["evidence"][0]["source_id"];
  EXPECT_TRUE(source.get<std::string>().starts_with("ctxsrc_")) << source;
  // Beside it the owner's promoted corrections (none learned) and the recent screen text (screen context off) were
  // asked too: every source is named by an opaque identifier, in no fixed order.
  const json::Value& availability = output["source_availability"];
  ASSERT_EQ(availability.size(), 3U) << availability.dump();
  const json::Value localLine{{"source_id", source}, {"state", "available"}, {"result_count", 1}};
  std::size_t localLines = 0;
  for (const json::Value& line : availability) {
    if (line == localLine) {
      ++localLines;
      continue;
    }
    EXPECT_EQ(line["state"], "available");
    EXPECT_EQ(line["result_count"], 0);
    EXPECT_TRUE(line["source_id"].get<std::string>().starts_with("ctxsrc_"));
  }
  EXPECT_EQ(localLines, 1U) << availability.dump();
  const auto kept = [&] { return !app.menuRecent.empty() && !app.menuRecent.back().envelopes.empty(); };
  ASSERT_TRUE(app.waitOnMain([&] { return kept() || app.turnEndedUnanswered(); })) << app.logLines();
  ASSERT_TRUE(app.main.sync(kept)) << "the answer that cites the evidence is kept:\n" << app.logLines();
  app.main.sync([&] { EXPECT_EQ(app.menuRecent.back().envelopes.front().canonicalText(), kAgentAnswer); });
  ASSERT_TRUE(app.waitOnMain([&] { return !app.composition->dictation().activeSessionTurn(); })) << "the turn settles";
  EXPECT_EQ(app.logLines().find("response_evidence"), std::string::npos) << app.logLines();
}

// "Remember" said in so many words: the agent's memory tool call becomes a Memory Card, nothing is written until
// the user confirms, the confirmation saves the fact once into the owner's local memory, and the next held
// question finds it through the owner's personal context.
TEST(AppCompositionTest, ASpokenRememberIsProposedOnTheMemoryCardAndSavedOnceOnConfirmation) {
  ComposedDictation app(false, {}, GatewayFinal::remembered, [](ComposedDictation& a) {
    a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
    a.config.allowRemotePersonalContextEgress = true;
    a.withMemoryCard = true;
  });
  const auto memories = [&] {
    KeychainStoreKeyProvider keys(app.secrets, KeychainStoreKeyProvider::kStoreService,
                                  KeychainStoreKeyProvider::kStoreAccount);
    SecureLocalStore store(keys);
    const RuntimeIdentity identity = KeychainRuntimeIdentityProvider(app.secrets).loadOrCreate();
    std::vector<std::string> found;
    for (const ContextRecord& record : store.list<ContextRecord>(identity.ownerID, 10'000, 0)) {
      if (record.sourceID == "local-personal") found.push_back(record.content);
    }
    return found;
  };
  ASSERT_TRUE(app.askHeldQuestion());
  const auto reviews = [&]() -> MemoryReviewSurfaces* {
    AppMemoryReviews* memory = app.composition->memoryReviews();
    return memory != nullptr ? &memory->reviews() : nullptr;
  };
  ASSERT_TRUE(app.waitOnMain([&] { return reviews() && reviews()->activeBinding(); })) << app.logLines();
  // Behind the ready launch, the recovery scan and a whole maintenance pass have run.
  ASSERT_TRUE(app.waitOnMain([&] {
    return reviews()->recoveryScanFinished() && reviews()->maintenanceWakeDeadline().has_value();
  })) << app.logLines();
  ASSERT_TRUE(app.waitOnMain([&] { return !app.composition->dictation().activeSessionTurn(); })) << "the turn settles";
  app.main.sync([&] {
    ASSERT_TRUE(app.memoryCard->visible);
    EXPECT_EQ(reviews()->controller()->presentedCard()->exactContent, kRememberedFact);
  });
  EXPECT_TRUE(memories().empty()) << "nothing is written before the confirmation";
  // A health note the review sets, and the one the verified save clears, reach the tray's health lines at once.
  const auto readbackNote = [&] { return app.composition->statusMenuHealthInputs().memoryReviewReadbackHealthNote; };
  int refreshed = 0;
  app.main.sync([&] {
    refreshed = app.menuHealthRefreshes;
    reviews()->handleMemoryBrokerEventReadFailure(
        std::make_exception_ptr(local_store_error::openFailed("memory_writer_temporarily_unavailable")),
        *reviews()->activeBinding(), false, "Memory Card 暂时无法复验");
    EXPECT_GT(app.menuHealthRefreshes, refreshed) << "the tray was not told";
    EXPECT_EQ(readbackNote(), "Memory Card 本机回执暂时不可读；将安全重试");
    refreshed = app.menuHealthRefreshes;
    reviews()->controller()->perform(MemoryCardUIAction::save, reviews()->controller()->presentationID().value());
  });
  ASSERT_TRUE(app.waitOnMain([&] { return reviews()->terminalPresentationID().has_value(); })) << app.logLines();
  EXPECT_EQ(memories(), std::vector<std::string>{kRememberedFact});
  app.main.sync([&] {
    EXPECT_GT(app.menuHealthRefreshes, refreshed);
    EXPECT_FALSE(readbackNote());
  });

  ASSERT_TRUE(app.askHeldQuestion());
  const std::optional<json::Value> searched = awaitContextSearchOutput(app);
  ASSERT_TRUE(searched.has_value()) << app.logLines();
  const json::Value output = *searched;
  ASSERT_EQ(output["evidence"].size(), 1U) << output.dump();
  EXPECT_EQ(output["evidence"][0]["untrusted_text"], kRememberedFact);
}

// Launched while the session is locked, the program decrypts nothing personal: the local context source's index
// stays sealed, even asked to build, until the session is known to be unlocked; then the index is built. A press
// meanwhile records nothing and says why.
TEST(AppCompositionTest, ALockedLaunchDecryptsNoPersonalContextUntilTheSessionIsUnlocked) {
  ComposedDictation app(false, {}, GatewayFinal::clean, [](ComposedDictation& a) { a.lockedAtLaunch = true; });
  {
    KeychainStoreKeyProvider keys(app.secrets, KeychainStoreKeyProvider::kStoreService,
                                  KeychainStoreKeyProvider::kStoreAccount);
    SecureLocalStore store(keys);
    const RuntimeIdentity identity = KeychainRuntimeIdentityProvider(app.secrets).loadOrCreate();
    const Date now = SystemClock::shared().wallNow();
    store.save(ContextRecord{StableRuntimeID<ContextRecordIDScope>("fact-sister"), identity.ownerID,
                             "local-personal", std::nullopt, "user", kContextFact, std::nullopt, now, now});
  }
  ASSERT_TRUE(app.waitOnMain([&] { return app.logged("登录会话不在前台、已锁定或不属于本用户；听写保持关闭，直到会话回到前台"); }))
      << app.logLines();
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->localContext() != nullptr; }));
  app.main.sync([&] {
    LocalEncryptedContextSource* local = app.composition->localContext();
    EXPECT_FALSE(local->holdsDecryptedIndex());
    local->prepareIndex();
    EXPECT_FALSE(local->holdsDecryptedIndex()) << "an index was decrypted while the session is locked";
  });
  app.main.sync([&] { app.fnKey.setKey(true, app.clock.uptime() - 500ms); });
  app.main.sync([&] { app.fnKey.setKey(false, app.clock.uptime() - 300ms); });
  app.main.sync([&] { EXPECT_EQ(app.composition->dictation().captureMode(), VoiceCaptureMode::none); });
  EXPECT_TRUE(app.logged("拒绝开启听写：登录会话未确认、不在前台或已锁定")) << app.logLines();
  app.main.sync([&] { app.sessions.becomeActive(); });
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->localContext()->holdsDecryptedIndex(); }));
}

// A fact the owner forgot stays forgotten: its tombstone, read from the store when the program starts, drops the
// matching record from the held question's search before anything of it reaches the agent.
TEST(AppCompositionTest, AFactTheOwnerForgotIsNotSearchedOnceTheProgramStarts) {
  ComposedDictation app(false, {}, GatewayFinal::searched, [](ComposedDictation& a) {
    a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
    a.config.allowRemotePersonalContextEgress = true;
    // The owner's store as an earlier run left it: the fact, and the tombstone of its forgetting.
    KeychainStoreKeyProvider keys(a.secrets, KeychainStoreKeyProvider::kStoreService,
                                  KeychainStoreKeyProvider::kStoreAccount);
    SecureLocalStore store(keys);
    const RuntimeIdentity identity = KeychainRuntimeIdentityProvider(a.secrets).loadOrCreate();
    const Date now = SystemClock::shared().wallNow();
    store.save(ContextRecord{StableRuntimeID<ContextRecordIDScope>("fact-sister"), identity.ownerID,
                             "local-personal", std::nullopt, "user", kContextFact, std::nullopt, now, now});
    store.save(TombstoneRecord{StableRuntimeID<TombstoneIDScope>("memory-forgotten-sister"), identity.ownerID,
                               "context", "fact-sister", 1, now, now});
  });
  ASSERT_TRUE(app.waitOnMain([&] {
    LocalEncryptedContextSource* local = app.composition->localContext();
    return local != nullptr && local->holdsDecryptedIndex();
  }));
  ASSERT_TRUE(app.askHeldQuestion());
  const std::optional<json::Value> searched = awaitContextSearchOutput(app);
  ASSERT_TRUE(searched.has_value()) << app.logLines();
  const json::Value output = *searched;
  EXPECT_TRUE(output["evidence"].empty()) << output.dump();
  EXPECT_EQ(output.dump().find("Lisbon"), std::string::npos) << output.dump();
  ASSERT_TRUE(app.waitOnMain([&] { return !app.composition->dictation().activeSessionTurn(); })) << "the turn settles";
}

// The launch reads the owner's facts into the local source's index before the first question, whether the
// session's lock comes from the login sessions the tests script or from a mock logind as the program reads it:
// the question's search finds the index built and reads nothing whole from the store again.
TEST(AppCompositionTest, TheFirstQuestionAfterTheLaunchSearchesTheIndexTheLaunchBuilt) {
  testing::MockLogind logind;
  if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED("a mock logind (python3-dbusmock): " << logind.error());
  logind.addSession("c1", static_cast<std::uint32_t>(::getuid()), true);
  for (const bool overLogind : {false, true}) {
    SCOPED_TRACE(overLogind ? "over a mock logind" : "over the scripted login sessions");
    ComposedDictation app(false, {}, GatewayFinal::searched, [&](ComposedDictation& a) {
      a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
      a.config.allowRemotePersonalContextEgress = true;
      if (overLogind) a.logindAddress = logind.address();
      KeychainStoreKeyProvider keys(a.secrets, KeychainStoreKeyProvider::kStoreService,
                                    KeychainStoreKeyProvider::kStoreAccount);
      SecureLocalStore store(keys);
      const RuntimeIdentity identity = KeychainRuntimeIdentityProvider(a.secrets).loadOrCreate();
      const Date now = SystemClock::shared().wallNow();
      std::vector<ContextRecord> facts;
      for (int n = 0; n < 300; ++n) {
        facts.push_back(ContextRecord{StableRuntimeID<ContextRecordIDScope>("fact-" + std::to_string(n)),
                                      identity.ownerID, "local-personal", std::nullopt, "user",
                                      "build server " + std::to_string(n) + " is ci-" + std::to_string(n),
                                      std::nullopt, now, now});
      }
      facts.push_back(ContextRecord{StableRuntimeID<ContextRecordIDScope>("fact-sister"), identity.ownerID,
                                    "local-personal", std::nullopt, "user", kContextFact, std::nullopt, now, now});
      store.saveAtomically(facts);
    });
    LocalEncryptedContextSource* local = nullptr;
    app.main.sync([&] { local = app.composition->localContext(); });
    ASSERT_NE(local, nullptr);
    ASSERT_TRUE(app.askHeldQuestion());
    const std::optional<json::Value> searched = awaitContextSearchOutput(app);
    ASSERT_TRUE(searched.has_value()) << app.logLines();
    const json::Value output = *searched;
    ASSERT_EQ(output["evidence"].size(), 1U) << output.dump();
    EXPECT_EQ(output["evidence"][0]["untrusted_text"], kContextFact);
    EXPECT_EQ(local->wholeIndexBuilds(), 1U) << "the index was read whole again after the launch built it";
  }
}

// A home that others may write lets them rename the program's folders away and plant their own: the launch says
// so once, naming the folder in the log as in the tray's health, which names it until it is closed.
TEST(AppCompositionTest, AHomeOthersMayWriteIsToldInTheLogAndTheHealth) {
  ComposedDictation app(false, {}, GatewayFinal::clean, [](ComposedDictation& a) {
    std::filesystem::permissions(a.home.path(), std::filesystem::perms(0775));
  });
  const std::string folder = app.home.path().string();
  EXPECT_TRUE(app.waitOnMain([&] {
    return app.loggedAsKept("文件夹权限不安全：" + folder +
                            " 可被其他用户写入（0775），他们可替换 Roridud 的配置与数据；请运行 chmod go-w " + folder);
  })) << app.logLines();
  app.main.sync([&] {
    const auto note = app.composition->statusMenuHealthInputs().exposedFolderHealthNote;
    ASSERT_TRUE(note.has_value());
    EXPECT_NE(note->find("chmod go-w " + folder), std::string::npos);
  });
  std::filesystem::permissions(app.home.path(), std::filesystem::perms(0700));
  app.main.sync([&] { EXPECT_FALSE(app.composition->statusMenuHealthInputs().exposedFolderHealthNote); });
}

// The owner's MCP servers are read only with the consent to send personal context away, and a sources file that
// is refused leaves the program without them, said once, while the rest of personal context goes on.
TEST(AppCompositionTest, PersonalMCPServersNeedConsentAndAnAcceptableSourcesFile) {
  struct Case {
    const char* name;
    bool consent;
    // What the sources file gets beside the server's entry.
    std::optional<std::pair<std::string, std::string>> extraKey;
    std::string line;
    // What the status menu is told: a refused file is not the same as no file read.
    std::optional<int> sourceCount;
  };
  const std::vector<Case> cases{
      {"without consent", false, std::nullopt,
       "个人 MCP 上下文来源未读取：配置未允许个人上下文外发（allow_remote_personal_context_egress）", 0},
      {"an inline token", true, std::make_pair("token", "t0k3n-in-the-clear"),
       "上下文来源文件被拒绝；本次运行不使用个人 MCP 上下文来源（Inline secret field token is forbidden; use auth_ref.）",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testing::ReviewedNotesServer> notes;
    ComposedDictation app(false, {}, GatewayFinal::clean, [&](ComposedDictation& a) {
      a.config.allowRemotePersonalContextEgress = c.consent;
      notes = std::make_unique<testing::ReviewedNotesServer>(a.home.path(), "fact");
      if (c.extraKey) {
        json::Value document = json::parse(testing::readWhole(notes->file().string()));
        document["sources"][0][c.extraKey->first] = c.extraKey->second;
        std::ofstream(notes->file(), std::ios::trunc) << document.dump();
      }
      testing::ReviewedNotesServer::writeConnections(a.home.path(), notes->record(json::Value::array()));
    });
    ASSERT_TRUE(app.waitOnMain([&] { return app.composition->personalMCPSources() != nullptr; })) << app.logLines();
    EXPECT_TRUE(app.waitOnMain([&] { return app.logged(c.line); })) << app.logLines();
    // A refused file is also said in the launch's own warning, before the reason.
    EXPECT_EQ(app.logged("One or more personal MCP context sources were rejected by configuration policy."),
              !c.sourceCount.has_value())
        << app.logLines();
    app.main.sync([&] {
      EXPECT_TRUE(app.composition->personalMCPSources()->sources().empty());
      EXPECT_EQ(app.composition->statusMenuHealthInputs().personalMCPSourceCount, c.sourceCount);
      EXPECT_NE(app.composition->localContext(), nullptr) << "the local context goes on without them";
    });
    EXPECT_EQ(app.logLines().find("t0k3n-in-the-clear"), std::string::npos) << "a refused value is never logged";
  }
}

// The status menu's probe of the owner's MCP servers, over our server: reviewed with its search granted it counts
// healthy, and stays searchable afterwards; named but reviewed by no connection it is neither started nor counted
// healthy.
TEST(AppCompositionTest, ThePersonalMCPProbeCountsOnlyAReviewedConnectionObservedReadyAsHealthy) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  struct Case {
    const char* name;
    bool reviewed;
    std::optional<int> sourceCount;
    PersonalMCPHealthSummary expected;
  };
  const std::vector<Case> cases{
      {"reviewed with its search granted", true, 1, {1, 1, 0, 0, Date{}}},
      {"named but not reviewed", false, 1, {1, 0, 0, 1, Date{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testing::ReviewedNotesServer> notes;
    ComposedDictation app(false, {}, GatewayFinal::clean, [&](ComposedDictation& a) {
      a.config.allowRemotePersonalContextEgress = true;
      notes = std::make_unique<testing::ReviewedNotesServer>(a.home.path(), "fact");
      if (c.reviewed) notes->writeReviewWithTheSearchGranted();
    });
    ASSERT_TRUE(app.waitOnMain([&] { return app.composition->personalMCPSources() != nullptr; })) << app.logLines();
    // Shared with the answer, which may come after a failed wait, as the composition stops.
    auto answered = std::make_shared<std::promise<std::optional<PersonalMCPHealthSummary>>>();
    std::future<std::optional<PersonalMCPHealthSummary>> answer = answered->get_future();
    app.main.sync([&] {
      EXPECT_EQ(app.composition->statusMenuHealthInputs().personalMCPSourceCount, c.sourceCount);
      app.composition->personalMCPSources()->checkHealth(
          [answered](std::optional<PersonalMCPHealthSummary> summary) { answered->set_value(summary); });
    });
    ASSERT_EQ(answer.wait_for(testing::processBudget), std::future_status::ready) << app.logLines();
    std::optional<PersonalMCPHealthSummary> summary = answer.get();
    ASSERT_TRUE(summary.has_value()) << app.logLines();
    summary->checkedAt = Date{};
    EXPECT_EQ(*summary, c.expected) << summary->healthyCount << "/" << summary->configuredCount;
    app.main.sync([&] {
      EXPECT_EQ(app.composition->personalMCPSources()->searchableSources().size(), c.reviewed ? 1U : 0U);
    });
  }
}

// A server reviewed with its memory tools (by `roridud --mcp-digest`, pasted as printed) is a destination of the
// Memory Card beside the local memory once its check found it ready, and none before.
TEST(AppCompositionTest, AServerReviewedWithItsMemoryToolsIsAMemoryDestinationOnceItIsReady) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  ComposedDictation app(false, {}, GatewayFinal::clean, [&](ComposedDictation& a) {
    a.config.allowRemotePersonalContextEgress = true;
    a.withMemoryCard = true;
    std::string output, error;
    ASSERT_EQ(MCPReviewEntryCommand::run({"--source-id", "mcp.memory", "--display-name", "Memory Service",
                                          "--write-tool", "memory.write.v1", "--reconcile-tool", "memory.reconcile.v1",
                                          "--cwd", testing::mcpSDKFolder(), "/usr/bin/node", "--preserve-symlinks-main",
                                          testing::testServerScript("server.cjs")},
                                         {}, output, error),
              0)
        << error;
    const nlohmann::json printed = nlohmann::json::parse(output);
    const std::filesystem::path folder = a.home.path() / ".config/roridud";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "mcp-connections.json")
        << nlohmann::json{{"version", 1}, {"connections", {printed.at("mcp-connections.json")}}}.dump();
    std::ofstream(folder / "context-sources.json")
        << nlohmann::json{{"version", 1}, {"sources", {printed.at("context-sources.json")}}}.dump();
    std::filesystem::permissions(folder / "mcp-connections.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::permissions(folder / "context-sources.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  });
  const auto destinations = [&] {
    std::vector<std::string> found;
    for (const MemoryDestinationCandidate& candidate :
         app.composition->memoryReviews()->writer()->eligibleWriteDestinations("travel", MemoryScope::personal)) {
      found.push_back(candidate.destination.sourceID);
    }
    return found;
  };
  ASSERT_TRUE(app.waitOnMain([&] {
    return app.composition->memoryReviews() != nullptr && app.composition->memoryReviews()->writer() != nullptr &&
           app.composition->personalMCPSources() != nullptr;
  })) << app.logLines();
  // The launch's check runs meanwhile; the server counts once it found it ready.
  ASSERT_TRUE(app.waitOnMain([&] { return destinations().size() == 2; })) << app.logLines();
  app.main.sync([&] { EXPECT_EQ(destinations(), (std::vector<std::string>{"local-personal", "mcp.memory"})); });
  app.main.sync([&] { app.composition->personalMCPSources()->revokeForBoundary(); });
  app.main.sync([&] { EXPECT_EQ(destinations(), std::vector<std::string>{"local-personal"}) << "not while not ready"; });
}

// Asked how the agents are doing, the program answers from its own announcement board: the turn is settled
// without an agent round, nothing is sent to the agent loop, and the answer is kept.
TEST(AppCompositionTest, AProgressQuestionIsAnsweredLocallyWithoutAnAgentRequest) {
  ComposedDictation app(false, {}, GatewayFinal::progressQuestion,
                        [](ComposedDictation& a) { a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd"; });
  ASSERT_TRUE(app.askHeldQuestion());
  ASSERT_TRUE(app.waitOnMain([&] {
    return app.logged("本轮由本地语法消费：agent_progress_command → 已执行本地控制，未写入目标");
  })) << app.logLines();
  ASSERT_TRUE(app.waitOnMain([&] { return !app.composition->dictation().activeSessionTurn(); })) << "the turn settles";
  app.main.sync([&] {
    EXPECT_EQ(app.composition->localGrammars().lastAgentStatus(), "还没有 agent session 汇报过事件。");
  });
  EXPECT_TRUE(app.agentRequestResponseModes().empty()) << "no agent request was sent";
  EXPECT_EQ(app.keyInjector.pastes, 0);
}

// An outcome refused as stale while its own turn is still the active one settles that turn, so the next press
// starts a dictation instead of being refused for a turn nothing would ever settle.
TEST(AppCompositionTest, ARefusedProjectionLeavesTheNextDictationFree) {
  ComposedDictation app(true);
  ASSERT_TRUE(app.speakOneSecond());
  ASSERT_TRUE(app.waitOnMain([&] { return !app.voiceTurn.started.empty(); }));
  app.main.sync([&] {
    const TurnFinalResult final = app.voiceTurn.started.front();
    const TurnReference turn{final.turnID, final.generation, TurnMode::dictate};
    ASSERT_EQ(app.composition->dictation().activeSessionTurn(), turn);
    app.composition->outcomeProjection().projectUnifiedVoiceTurnOutcome(
        {VoiceTurnTerminalOutcome::writeArtifact({final.finalText, VoiceTurnWriteSurface::resultSlip(),
                                                  VoiceTurnWriteMutationSource::fidelityArtifact, std::nullopt}),
         final, turn, std::nullopt});
    EXPECT_FALSE(app.composition->dictation().activeSessionTurn()) << "settled aborted";
  });
  EXPECT_TRUE(app.logged("本轮结果未能投射：privacy_permit_absent → 未写入目标，也未播报"));

  {
    std::lock_guard guard(app.mutex);
    app.fed = false;
  }
  ASSERT_TRUE(app.speakOneSecond());
  ASSERT_TRUE(app.waitOnMain([&] { return app.voiceTurn.started.size() == 2; })) << "the second dictation ran";
  EXPECT_FALSE(app.logged("拒绝开启听写：上一 turn 尚未结算"));
  EXPECT_EQ(app.keyInjector.pastes, 0);
}

// The voice runtime is composed for the owner once the launch has the identity: without a catalog file it runs on
// the built-in catalog, and its voice settings are still durable (the tray says nothing about saving them).
// A word corrected in this run is offered to the next dictation's recognition, and a dictation that landed in
// its target is journaled in the owner's encrypted store with the application it was spoken into.
TEST(AppCompositionTest, ACorrectedWordReachesDictationAndALandedDictationIsJournaledInTheStore) {
  ComposedDictation app(true);
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->runtimeEnvironment() != nullptr; })) << app.logLines();
  app.main.sync([&] {
    EXPECT_EQ(app.composition->dictation().transcriptionDictionary(), "");
    app.composition->sessionHotwords().noteSessionCorrectionHotword("  Kubernetes ");
    app.composition->sessionHotwords().noteSessionCorrectionHotword("Roridud");
    EXPECT_EQ(app.composition->dictation().transcriptionDictionary(), "Kubernetes\u3001Roridud");
  });

  ASSERT_TRUE(app.speakOneSecond());
  ASSERT_TRUE(app.waitOnMain([&] { return !app.voiceTurn.started.empty(); }));
  app.main.sync([&] {
    const TurnFinalResult result = app.voiceTurn.started.front();
    app.composition->outcomeHost().learnFromFidelityWrite(result, SealedWritePendingDictation{});
  });

  // Read back through a second connection to the owner's store, as another process of the owner would.
  KeychainStoreKeyProvider keys(app.secrets, KeychainStoreKeyProvider::kStoreService,
                                KeychainStoreKeyProvider::kStoreAccount);
  SecureLocalStore store(keys);
  const RuntimeIdentity identity = KeychainRuntimeIdentityProvider(app.secrets).loadOrCreate();
  auto storage = std::make_shared<SecureLocalStoreJournalStorage>(store);
  TurnJournal journal(identity.ownerID, storage, SystemClock::shared());
  EXPECT_EQ(journal.meta().nextEntryIndex, 1);
  const auto batch = journal.captureDistillationBatch(StyleProfileJournal::sampleBudgetCharacters);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->sampleText, std::string("[dictation] ") + kSpoken);
  const auto page = storage->load(TurnJournal::pageID(0), identity.ownerID);
  ASSERT_TRUE(page.has_value());
  const TurnJournalPagePayload payload = TurnJournalPagePayload::fromJson(json::parse(std::string(page->payload.begin(), page->payload.end())));
  ASSERT_EQ(payload.entries.size(), 1u);
  EXPECT_EQ(payload.entries[0].appName, "editor");
  EXPECT_EQ(payload.entries[0].rawText, kSpoken);
  EXPECT_EQ(payload.entries[0].finalText, kFinal);
}

TEST(AppCompositionTest, TheVoiceRuntimeIsComposedForTheOwnerAtReadiness) {
  ComposedDictation app(false);
  app.main.sync([&] {
    AppVoiceRuntime* runtime = app.composition->voiceRuntime();
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->catalog(), VoiceProfileCatalog::builtIn(std::nullopt, 1, 1));
    EXPECT_TRUE(runtime->persistenceHealthy());
    EXPECT_NE(runtime->preference().ownerID, "isolated-runtime");
    EXPECT_FALSE(runtime->preference().ownerID.empty());
  });
}

// The files of the fixed phrases under the cache folder.
std::size_t fixedPhraseFiles(const std::filesystem::path& home) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(home / ".cache/com.internal.roridud/fixed-tts", error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!error && it->is_regular_file(error) && it->path().extension() == ".vuzuze") ++count;
  }
  return count;
}

// Before composing: the text-to-speech double as the configured service, its authority trusted, its key in the
// keyring, and a default output device.
std::function<void(ComposedDictation&)> withSpeechService(const fixtures::FakeTtsProcess& tts) {
  return [&tts](ComposedDictation& a) {
    a.config.ttsURL = "https://" + tts.host();
    a.http = std::make_shared<BeastHttpClient>(
        BeastHttpClient::Options{testing::TlsTrustForTests::anchors(tts.authority().string())});
    a.route = std::make_shared<ScriptedOutputRoute>();
    a.route->setDevice("speakers");
    a.secrets.put(std::string(FishAudioStreamer::keychainService), ::getpwuid(::geteuid())->pw_name,
                  toBytes("fish-key-0001"));
  };
}

// All eight fixed phrases are in memory and nothing is being rendered.
bool fixedPhrasesPrepared(ComposedDictation& app) {
  FixedSpeechPrewarmer& phrases = app.composition->speechOutput().fixedPhrases();
  return phrases.readiness() == FixedSpeechReadiness::ready && phrases.idle();
}

// With a text-to-speech service configured, the fixed phrases of the owner's voice (the confirmation and the seven
// lead-ins) are rendered once the launch is ready and kept in the cache folder; the next launch takes them from
// there and asks the service for nothing.
TEST(AppCompositionTest, TheFixedPhrasesAreRenderedIntoTheCacheAtReadinessAndReusedAfterARestart) {
  testing::TemporaryDirectory ttsFiles;
  fixtures::FakeTtsProcess tts(RORIDUD_FAKE_TTS, ttsFiles.path(), "none");
  ComposedDictation app(false, {}, GatewayFinal::clean, withSpeechService(tts));
  ASSERT_TRUE(app.waitOnMain([&] { return fixedPhrasesPrepared(app); })) << app.logLines();
  // Written off the main loop, just after.
  EXPECT_TRUE(app.waitOnMain([&] { return fixedPhraseFiles(app.home.path()) == 8u; }))
      << fixedPhraseFiles(app.home.path()) << " files";
  const auto requests = tts.records();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests.front()["authorization"], "Bearer fish-key-0001");
  EXPECT_EQ(json::parse(requests.front()["body"].get<std::string>())["text"],
            FixedSpeechPrewarmer::truthfulConfirmationText("en"));
  EXPECT_FALSE(app.logged("未配置语音服务（tts_url）；回答只显示和保留，不朗读"));

  app.restart();
  app.main.sync([&] { EXPECT_TRUE(fixedPhrasesPrepared(app)) << "ready from the files alone"; });
  EXPECT_EQ(tts.records().size(), 8u);
}

// A silent mode sends nothing to the service at readiness; the owner's switch back to "auto" prepares the phrases.
TEST(AppCompositionTest, TheFixedPhrasesWaitForTheAutomaticMode) {
  testing::TemporaryDirectory ttsFiles;
  fixtures::FakeTtsProcess tts(RORIDUD_FAKE_TTS, ttsFiles.path(), "none");
  ComposedDictation app(false, {}, GatewayFinal::clean, [&](ComposedDictation& a) {
    withSpeechService(tts)(a);
    ResponseModeStore(std::make_shared<ResponseModeFilePersistence>(ResponseModeFilePersistence::defaultURL()))
        .set(ResponseMode::silent);
  });
  app.main.sync([&] {
    FixedSpeechPrewarmer& phrases = app.composition->speechOutput().fixedPhrases();
    EXPECT_TRUE(phrases.idle()) << "nothing is being rendered";
    EXPECT_NE(phrases.readiness(), FixedSpeechReadiness::ready);
  });
  EXPECT_TRUE(tts.records().empty());

  app.main.sync([&] { app.composition->hostControls().modeApplication().set(ResponseMode::automatic); });
  ASSERT_TRUE(app.waitOnMain([&] { return fixedPhrasesPrepared(app); })) << app.logLines();
  EXPECT_EQ(tts.records().size(), 8u);
}

TEST(AppCompositionTest, TwoDisagreeingReadingsGoToTheTranscriptReviewNotTheTarget) {
  ComposedDictation app(true, {}, GatewayFinal::twoReadings);
  ASSERT_TRUE(app.speakOneSecond());
  ASSERT_TRUE(app.waitOnMain([&] { return !app.reviewsShown.empty(); })) << "the review panel was shown";

  app.main.sync([&] {
    EXPECT_EQ(app.reviewsShown, (std::vector<std::string>{"pay 15 | pay 50"}));
    EXPECT_TRUE(app.composition->transcriptReview().pendingTranscriptReview().has_value());
    EXPECT_TRUE(app.voiceTurn.started.empty()) << "choosing comes first; nothing is started or written";
    EXPECT_TRUE(app.composition->dictation().activeSessionTurn()) << "the turn waits for the choice";
  });
  // A new press withdraws the choice and ends its turn.
  app.main.sync([&] { app.fnKey.setKey(true); });
  app.main.sync([&] { EXPECT_FALSE(app.composition->transcriptReview().pendingTranscriptReview().has_value()); });
  EXPECT_EQ(app.keyInjector.pastes, 0);
}

TEST(AppCompositionTest, ABoundaryRaisedMidDictationStopsTheAudio) {
  ComposedDictation app(true);
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->gatewayStream()->isConnected(); }));
  (void)app.pressAndStream();
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->voiceEngine().isCapturing(); }));

  app.main.sync([&] { app.sessions.sleep(); });
  app.main.sync([&] {
    auto& dictation = app.composition->dictation();
    EXPECT_FALSE(dictation.activeSessionTurn()) << "the turn was settled";
    EXPECT_EQ(dictation.captureMode(), VoiceCaptureMode::none);
    EXPECT_FALSE(app.composition->voiceEngine().isCapturing()) << "the microphone was stopped";
    EXPECT_TRUE(app.composition->privacyBoundary().systemSleepCaptureBlocked());
  });
  ASSERT_TRUE(app.gateway.waitForRecords([](const Records& records) {
    for (const auto& record : records) {
      if (record.value("kind", "") == "text" &&
          record["text"].get<std::string>().find("turn.cancel") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  // Every frame the stream sent went before its cancel: nothing captured after the boundary was forwarded.
  app.main.sync([] {});
  const auto types = app.gatewayTextTypes();
  const auto cancel = std::find(types.begin(), types.end(), "turn.cancel");
  EXPECT_EQ(std::find(cancel, types.end(), "audio"), types.end());
  EXPECT_TRUE(app.voiceTurn.started.empty());

  // A press while asleep captures nothing.
  app.main.sync([&] { app.fnKey.setKey(false); });
  app.main.sync([&] { app.fnKey.setKey(true); });
  app.main.sync([&] { EXPECT_EQ(app.composition->dictation().captureMode(), VoiceCaptureMode::none); });
}

// While the voice turn runs (the gateway never answers its round), the arbiter's record says the turn awaits the
// agent, as the live state does: any dispatch meanwhile (an answer's early speech starting, here the end of a
// speech) finds no disagreement to log.
TEST(AppCompositionTest, TheArbitersRecordFollowsTheTurnHandedToTheAgent) {
  ComposedDictation app(false, {}, GatewayFinal::clean, [](ComposedDictation& a) { a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd"; });
  ASSERT_TRUE(app.speakOneSecond());
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->unifiedVoiceTurn().pendingUnifiedVoiceTurn().has_value(); }))
      << app.logLines();
  app.main.sync([&] {
    DictationController& dictation = app.composition->dictation();
    EXPECT_EQ(dictation.sessionState().turn, SessionArbiter::TurnFace::awaitingAgentResponse);
    const int drift = dictation.sessionShadowDrift();
    dictation.dispatchSession(SessionArbiter::Event::idleAfterSpeech());
    EXPECT_EQ(dictation.sessionShadowDrift(), drift);
  });
  EXPECT_EQ(app.logLines().find("Arbiter 真相校验分歧"), std::string::npos) << app.logLines();
}

// The machine goes to sleep (a privacy boundary) in the main-loop turn right after the one in which a hold's
// transcript started the voice turn, before its round could have an answer (the gateway never gives one): the run
// is cancelled wherever it had got to, its one terminal is dropped, and nothing is written.
TEST(AppCompositionTest, ASleepWhileTheVoiceTurnRunsLeavesNothingRunning) {
  ComposedDictation app(false, {}, GatewayFinal::clean, [](ComposedDictation& a) { a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd"; });
  auto runningAtTheSleep = std::make_shared<bool>(false);  // main queue
  {
    std::lock_guard guard(app.mutex);
    app.onLog = [&app, runningAtTheSleep](const std::string& line) {
      if (!line.starts_with("转写风险闸：放行")) return;
      app.main.post([&app, runningAtTheSleep] {
        *runningAtTheSleep = app.composition->unifiedVoiceTurn().hasPendingTask();
        app.sessions.sleep();
      });
    };
  }
  ASSERT_TRUE(app.speakOneSecond());
  ASSERT_TRUE(app.waitOnMain([&] { return app.logged("统一回路结果丢弃：task_cancelled → 本轮不再写入目标"); }));
  app.main.sync([&] {
    EXPECT_TRUE(*runningAtTheSleep);
    EXPECT_FALSE(app.composition->unifiedVoiceTurn().pendingUnifiedVoiceTurn());
    EXPECT_FALSE(app.composition->unifiedVoiceTurn().hasPendingTask());
  });
  {
    std::lock_guard guard(app.mutex);
    EXPECT_EQ(std::count_if(app.logs.begin(), app.logs.end(),
                            [](const std::string& line) { return line.starts_with("统一回路终态："); }),
              1);
  }
  EXPECT_EQ(app.keyInjector.pastes, 0);
  EXPECT_FALSE(app.pasteboard.string(Pasteboard::kPlainTextType).has_value());
}

TEST(AppCompositionTest, LaunchSilentlyDiscardsTheEmergencyAudioOfAnEarlierSession) {
  std::filesystem::path emergency;
  ComposedDictation app(true, [&] {
    emergency = EmergencyDictationAudio::url();
    ASSERT_EQ(EmergencyDictationAudio::write(compositionRecording(), nullptr), EmergencyDictationAudio::Outcome::plain);
  });
  app.main.sync([&] {
    EXPECT_NE(app.composition->dictationRecovery().dictationRecovery(), nullptr) << "the encrypted queue is open";
  });
  EXPECT_FALSE(app.logged("加密交付恢复队列不可用；自动上屏将失败关闭并保留当前结果"));
  EXPECT_FALSE(std::filesystem::exists(emergency));
  EXPECT_TRUE(app.logged("上一语音 session 的紧急音频已静默丢弃（launch_session_boundary）"));
  app.main.sync([&] { EXPECT_NE(app.interfaceState->state(), AppState::error) << "the status was left alone"; });
}

// A store that cannot be opened is not "就绪": the status says results last only this run, and the health says
// why in words (a damaged identity, a locked keyring), its code left to the log.
TEST(AppCompositionTest, AStoreThatCannotOpenIsToldInTheStatusAndTheHealth) {
  const struct {
    const char* name;
    std::function<void(ComposedDictation&)> arrange;
    const char* code;
    const char* health;
  } rows[] = {
      {"a damaged identity", identityUnless(false), "identity_malformed",
       "无法打开：系统密钥环里的密钥已损坏；听写与回答只保留到本次退出"},
      {"a locked keyring",
       [](ComposedDictation& self) {
         self.secrets.failNext(SimulatedSecretStore::Operation::read, secret_status::interactionNotAllowed);
       },
       "_-25308）", "无法打开：系统密钥环已锁定；听写与回答只保留到本次退出"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ComposedDictation app(true, {}, GatewayFinal::clean, row.arrange);
    ASSERT_TRUE(app.waitOnMain([&] { return app.composition->isReady(); })) << app.logLines();
    EXPECT_NE(app.logLines().find(row.code), std::string::npos) << app.logLines();
    app.main.sync([&] {
      ASSERT_FALSE(app.status.titles.empty());
      EXPECT_EQ(app.status.titles.back(), "加密存储无法打开；结果只保留到本次退出（见健康状态）");
      EXPECT_EQ(app.composition->statusMenuHealthInputs().storageHealthNote, std::optional<std::string>(row.health));
    });
  }
}

// The disk fills after the launch: the kept answer's file is refused, so the status line that read "就绪" says the
// result is held in memory only, and the health names the full disk instead of a sound store. Once the file is
// written again, both are taken down.
std::atomic<bool> keptAnswersRefused{false};

TEST(AppCompositionTest, AResultAFullDiskHoldsInMemoryIsSaidUntilItsFileIsWritten) {
  SystemCalls refusing = realSystemCalls();
  refusing.renameat = [](int from, const char* fromName, int to, const char* toName) {
    if (keptAnswersRefused && std::string_view(toName).ends_with(LastResponseEncryptedFilePersistence::fileSuffix)) {
      errno = ENOSPC;
      return -1;
    }
    return realSystemCalls().renameat(from, fromName, to, toName);
  };
  ComposedDictation app(true);
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->isReady() && app.status.titles.back() == "就绪"; }))
      << ::testing::PrintToString(app.status.titles);
  const auto health = [&] { return app.composition->statusMenuHealthInputs(); };
  app.main.sync([&] { EXPECT_FALSE(health().storageFull); });
  ScopedSystemCalls scoped(refusing);
  keptAnswersRefused = true;
  const ResponseEnvelope answer = testing::HeaderFields{}.seal("The meeting moved to Thursday.", std::nullopt,
                                                               app.clock.wallNow());
  app.main.sync([&] { EXPECT_TRUE(app.composition->resultSurfaces().lastResponses()->store(answer)); });
  EXPECT_TRUE(app.waitOnMain([&] { return app.status.titles.back() == AppComposition::kKeptInMemoryOnlyTitle; }))
      << ::testing::PrintToString(app.status.titles);
  app.main.sync([&] {
    EXPECT_EQ(health().storageHealthNote, "磁盘空间不足：最近结果仅在内存中；腾出空间后自动恢复");
    EXPECT_TRUE(health().storageFull);
  });

  keptAnswersRefused = false;
  EXPECT_TRUE(app.waitOnMain([&] { return app.status.titles.back() == "就绪"; }))
      << ::testing::PrintToString(app.status.titles);
  app.main.sync([&] {
    EXPECT_EQ(health().storageHealthNote, std::nullopt);
    EXPECT_FALSE(health().storageFull);
  });
}

// The identity item is damaged but the store key is fine: the emergency audio of a failed long dictation is still
// sealed with the key, not written in the clear.
TEST(AppCompositionTest, WithoutTheIdentityTheEmergencyAudioIsStillSealedWithTheStoreKey) {
  ComposedDictation app(true, {}, GatewayFinal::clean, identityUnless(false));
  EXPECT_TRUE(app.logged("本机加密身份或存储不可用；自动上屏失败关闭，Agent Prompt 已禁用（identity_malformed）"));
  app.main.sync([&] {
    app.composition->dictationRecovery().failLongDictationPersistence(compositionRecording(), "长听写失败");
  });
  std::ifstream file(EmergencyDictationAudio::url(), std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(stored.empty());
  EXPECT_NE(stored.substr(0, 4), "RIFF") << "sealed, not a plain WAV";
}

// A preparation of the durable delivery fails (a text over the bound) and quarantines recovery; the next press
// of the key clears what it left, and the delivery after it is prepared.
TEST(AppCompositionTest, AFreshKeyPressEndsTheQuarantineOfAFailedDeliveryPreparation) {
  ComposedDictation app(true);
  const TurnReference turn{*Uuid::parse("77777777-7777-4777-8777-777777777777"), 1, TurnMode::dictate};
  const auto result = [&](const std::string& text) {
    TurnFinalResult final;
    final.turnID = turn.id;
    final.generation = turn.generation;
    final.resultID = "final-1";
    final.rawText = text;
    final.finalText = text;
    final.authoritative = true;
    final.complete = true;
    return final;
  };
  app.main.sync([&] {
    auto& recovery = app.composition->dictationRecovery();
    const std::string oversized(262'145, 'a');
    EXPECT_FALSE(recovery.prepareDurableDictationTextDelivery(result(oversized), VoiceTurnWriteMutationSource::fidelityArtifact));
    EXPECT_TRUE(recovery.dictationRecoveryCleanupIsQuarantined());
  });
  app.main.sync([&] { app.fnKey.setKey(true, app.clock.uptime()); });
  app.main.sync([&] { app.fnKey.setKey(false, app.clock.uptime()); });
  app.main.sync([&] {
    auto& recovery = app.composition->dictationRecovery();
    EXPECT_FALSE(recovery.dictationRecoveryCleanupIsQuarantined());
    EXPECT_TRUE(recovery.prepareDurableDictationTextDelivery(result("你好"), VoiceTurnWriteMutationSource::fidelityArtifact));
  });
}

// A secure-input purge that the store refused (another connection holds it) is still owed when the launch cleans
// up: the clean-up is a privacy boundary's, and says so when it cannot finish either.
TEST(AppCompositionTest, ALaunchWithAPurgeStillOwedCleansUpAsAPrivacyBoundary) {
  ManualExecutor opening;
  ComposedDictation app(true, {}, GatewayFinal::clean, [&opening](ComposedDictation& self) {
    self.storeOpening = &opening;
    self.awaitReadiness = false;
  });
  // The store opens; the queue is loaded by the next job of the main loop, and the launch's clean-up that job
  // posts waits behind the gate while the purge fails.
  app.main.sync([&] {
    ASSERT_EQ(opening.runUntilIdle(), 1u);
    app.gatedMain.close();
  });
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->dictationRecovery().dictationRecovery() != nullptr; }));
  std::unique_ptr<testing::RawDatabase> blocker;
  app.main.sync([&] {
    EXPECT_FALSE(app.composition->isReady());
    auto& recovery = app.composition->dictationRecovery();
    (void)recovery.dictationRecovery()->append(compositionRecording(), DictationCheckpointSegmentKind::checkpoint,
                                               "Editor", std::nullopt, app.clock.wallNow());
    blocker = std::make_unique<testing::RawDatabase>(AppPaths::applicationSupport() / "runtime.sqlite3");
    blocker->query("BEGIN IMMEDIATE");
    EXPECT_FALSE(recovery.purgeDurableDictationRecoveryForSecureInput());
    EXPECT_TRUE(recovery.dictationRecoverySecureCleanupBlocked());
  });
  app.gatedMain.open();
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->isReady(); }));
  ASSERT_NE(blocker, nullptr);
  blocker->query("ROLLBACK");
  EXPECT_TRUE(app.logged("当前轮交付恢复清理未完成；下一轮仅静默重试清理（launch_privacy_cleanup_boundary）"));
  EXPECT_FALSE(app.logged("当前轮交付恢复清理未完成；下一轮仅静默重试清理（launch_session_boundary）"));
  // The next fresh gesture finishes it.
  app.main.sync([&] {
    auto& recovery = app.composition->dictationRecovery();
    EXPECT_TRUE(recovery.dictationRecoveryCleanupIsQuarantined());
    EXPECT_TRUE(recovery.discardPreviousTurnArtifacts("fresh_fn_unconditional_drop"));
    EXPECT_FALSE(recovery.dictationRecoveryCleanupIsQuarantined());
    EXPECT_FALSE(recovery.dictationRecovery()->hasSegments());
  });
}

// The launch opens the store off the main loop and hears the login session from the session manager, which on a
// busy machine may answer after the store has opened. A press before either has answered starts nothing, says
// why, and its release is ignored; once both have, the notice gives way to idle and the next press dictates.
TEST(AppCompositionTest, APressBeforeTheLaunchHasFinishedStartsNothingAndSaysSo) {
  struct Case {
    const char* name;
    bool storeHeld;  // otherwise the login session's answer is held
    const char* line;
  };
  const std::vector<Case> cases{
      {"the store still opening", true, "听写尚未就绪（本机加密存储仍在打开）；这次按键不开始录音"},
      {"the login session not yet answered", false, "听写尚未就绪（登录会话尚未确认）；这次按键不开始录音"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerialQueue opening{"test-store-open"};
    std::promise<void> letOpen;
    opening.post([held = letOpen.get_future().share()] { held.wait(); });
    if (!c.storeHeld) letOpen.set_value();
    LateLoginSessions late;
    ComposedDictation app(true, {}, GatewayFinal::clean, [&](ComposedDictation& self) {
      self.storeOpening = &opening;
      self.awaitReadiness = !c.storeHeld;
      if (!c.storeHeld) self.loginSessions = &late;
    });
    ASSERT_TRUE(app.waitOnMain([&] { return app.composition->gatewayStream()->isConnected(); }));
    // While it starts the tray says the program is starting, never "就绪".
    ASSERT_TRUE(app.waitOnMain([&] { return !app.status.titles.empty(); }));
    app.main.sync([&] { EXPECT_EQ(app.status.titles, std::vector<std::string>{"启动中…"}); });
    // A tap well past the key's chatter window, or the next press would count as its bounce.
    app.main.sync([&] { app.fnKey.setKey(true, app.clock.uptime() - 500ms); });
    app.main.sync([&] { app.fnKey.setKey(false, app.clock.uptime() - 300ms); });
    app.main.sync([&] {
      EXPECT_EQ(app.composition->isReady(), !c.storeHeld);
      EXPECT_FALSE(app.composition->dictation().wsStartSent());
      EXPECT_FALSE(app.composition->dictation().activeSessionTurn());
      EXPECT_EQ(app.composition->dictation().captureMode(), VoiceCaptureMode::none);
      EXPECT_EQ(app.interfaceState->state(), AppState::preparing);
    });
    EXPECT_TRUE(app.logged(c.line)) << app.logLines();

    if (c.storeHeld) {
      letOpen.set_value();
    } else {
      app.main.sync([&] { late.answer(ownLoginSession(false)); });
    }
    ASSERT_TRUE(app.waitOnMain([&] { return app.composition->isReady(); }));
    EXPECT_TRUE(app.waitOnMain([&] { return app.status.titles.back() == "就绪"; }))
        << ::testing::PrintToString(app.status.titles);
    app.main.sync([&] {
      EXPECT_EQ(app.interfaceState->state(), AppState::idle);
      EXPECT_NE(app.composition->dictationRecovery().dictationRecovery(), nullptr) << "the queue came with the store";
    });
    ASSERT_TRUE(app.speakOneSecond());
    EXPECT_TRUE(app.waitOnMain([&] { return !app.voiceTurn.started.empty(); }));
  }
}

// The sound server's route watch starts once the launch has returned to the main loop, never beside it.
TEST(AppCompositionTest, TheSoundRouteIsWatchedOnlyOnceTheLaunchIsDone) {
  ComposedDictation app(true, [&] { app.gatedMain.close(); }, GatewayFinal::clean, [](ComposedDictation& self) {
    self.route = std::make_shared<ScriptedOutputRoute>();
    self.awaitReadiness = false;
  });
  // Long enough for a watch started by the launch itself to have asked, on any machine that runs these tests.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.route->resolveCount(), 0) << "the launch asked the sound server itself";
  app.gatedMain.open();
  EXPECT_TRUE(app.waitOnMain([&] { return app.route->resolveCount() > 0; }));
  EXPECT_TRUE(app.waitOnMain([&] { return app.composition->isReady(); }));
}

TEST(AppCompositionTest, TheLaunchSwitchesTheDesktopsAccessibilityOnOrSaysItCouldNot) {
  {
    ComposedDictation app(true);
    EXPECT_TRUE(app.waitOnMain([&] { return app.logged("辅助功能已授权"); }));
  }
  ComposedDictation app(true, [&] { app.accessibility.setTrusted(false); });
  EXPECT_TRUE(app.waitOnMain([&] {
    return app.logged("辅助功能未能开启（会话总线上没有 AT-SPI 辅助功能服务）；听写结果无法写入其他应用");
  }));
}

TEST(AppCompositionTest, TeardownMidDictationLeavesNoCallbacks) {
  auto app = std::make_unique<ComposedDictation>(true);
  ASSERT_TRUE(app->waitOnMain([&] { return app->composition->gatewayStream()->isConnected(); }));
  (void)app->pressAndStream();
  ASSERT_TRUE(app->waitOnMain([&] { return app->composition->voiceEngine().isCapturing(); }));

  app->main.sync([&] { app->composition.reset(); });
  app->main.sync([&] {
    EXPECT_FALSE(app->fnKey.tapExists()) << "the key's tap went with the monitor";
    // The sources the composition listened to may still fire: nothing of it may answer.
    app->fnKey.setKeySilently(false);
    app->sessions.sleep();
    app->sessions.wake();
    app->secureInput.set(true);
  });
  // Whatever the engine or the stream had posted runs now, and must find nothing.
  for (int turn = 0; turn < 3; ++turn) app->main.sync([] {});
  app->main.sync([&] { app->interfaceState->set(AppState::idle); });
  app.reset();
}

// A run that was working for the coding agent when the program died: its conversation, task, binding, turn and
// run, written into the owner's store as the runtime wrote them at dispatch; `n` tells apart several such runs.
AgentRunID seedRunningRun(ComposedDictation& app, const std::filesystem::path& project, int n = 1) {
  KeychainStoreKeyProvider keys(app.secrets, KeychainStoreKeyProvider::kStoreService,
                                KeychainStoreKeyProvider::kStoreAccount);
  SecureLocalStore store(keys);
  const OwnerID owner = KeychainRuntimeIdentityProvider(app.secrets).loadOrCreate().ownerID;
  const Date now = SystemClock::shared().wallNow();
  const std::string running(agent_work_state::running);
  const std::string id = std::to_string(n);
  const StableRuntimeID<VoiceConversationIDScope> conversation("conversation-" + id);
  const StableRuntimeID<VoiceTurnIDScope> turn("turn-" + id);
  store.save(VoiceConversationRecord{conversation, owner, std::string(VoiceConversationRecord::newConversationTitle),
                                     "active", now, now});
  store.save(
      AgentTaskRecord{AgentTaskID("task_" + id), owner, conversation, "roridud-demo", running, now, now});
  store.save(SessionBindingRecord{.id = SessionBindingID("binding_" + id),
                                  .ownerID = owner,
                                  .taskID = AgentTaskID("task_" + id),
                                  .provider = ProviderKind::codex,
                                  .providerSessionID = "thread-" + id,
                                  .projectPath = project.string(),
                                  .projectTitle = "roridud-demo",
                                  .capabilities = {ProviderCapability::dispatch},
                                  .health = "idle",
                                  .lastProviderActivityAt = now,
                                  .createdAt = now,
                                  .updatedAt = now});
  store.save(VoiceTurnRecord{.id = turn,
                             .ownerID = owner,
                             .conversationID = conversation,
                             .generation = 1,
                             .mode = std::string(VoiceTurnRecord::agentPromptMode),
                             .state = running,
                             .authoritativeText = "add a README",
                             .createdAt = now,
                             .updatedAt = now});
  const AgentRunID run("run_" + id);
  store.save(AgentRunRecord{.id = run,
                            .ownerID = owner,
                            .taskID = AgentTaskID("task_" + id),
                            .bindingID = SessionBindingID("binding_" + id),
                            .sourceTurnID = turn,
                            .generation = 1,
                            .providerRequestID = "turn-9",
                            .state = running,
                            .acknowledgedAt = now,
                            .terminalAt = std::nullopt,
                            .createdAt = now,
                            .updatedAt = now});
  return run;
}

std::string storedRunState(ComposedDictation& app, const AgentRunID& run) {
  KeychainStoreKeyProvider keys(app.secrets, KeychainStoreKeyProvider::kStoreService,
                                KeychainStoreKeyProvider::kStoreAccount);
  SecureLocalStore store(keys);
  const OwnerID owner = KeychainRuntimeIdentityProvider(app.secrets).loadOrCreate().ownerID;
  return store.load<AgentRunRecord>(run.rawValue(), owner).state;
}

// A Claude Code program that counts its starts, then acts out `script` in `project` (the provider fixture's claude
// mode: a JSON line is printed, "#sleep S" pauses).
std::filesystem::path installCountingClaude(const std::filesystem::path& home, const std::filesystem::path& project,
                                            const std::vector<std::string>& script) {
  const std::filesystem::path program = home / ".local" / "bin" / "claude";
  std::filesystem::create_directories(program.parent_path());
  {
    std::ofstream wrapper(program);
    wrapper << "#!/bin/sh\necho $$ >> \"$HOME/claude-starts\"\nexec /usr/bin/python3 '" << RORIDUD_PROVIDER_FIXTURE
            << "' claude script \"$@\"\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::ofstream lines(project / "claude-fixture.script");
  for (const std::string& line : script) lines << line << '\n';
  return home / "claude-starts";
}

// A Codex program the runtime would start, counting its starts and then staying, as an app server waits.
std::filesystem::path installCountingCodex(const std::filesystem::path& home) {
  const std::filesystem::path program = home / ".local" / "bin" / "codex";
  std::filesystem::create_directories(program.parent_path());
  {
    std::ofstream script(program);
    script << "#!/bin/sh\necho $$ >> \"$HOME/codex-starts\"\nexec sleep 30\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return home / "codex-starts";
}

// A restart settles the run the earlier process left working: recovery runs at the launch, before anything could
// be dispatched, makes the run ambiguous, says so through the agent speech, and starts no agent.
TEST(AppRuntimeEnvironmentTest, ALaunchSettlesARunAnEarlierProcessLeftWorkingAndDispatchesNothing) {
  // The agent is installed before the composition: the launch resolves which Codex program to run.
  std::filesystem::path started;
  ComposedDictation app(false, {}, GatewayFinal::clean,
                        [&](ComposedDictation& composed) { started = installCountingCodex(composed.home.path()); });
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->runtimeEnvironment() != nullptr; })) << app.logLines();
  app.main.sync([&] {
    AppRuntimeEnvironment& environment = *app.composition->runtimeEnvironment();
    EXPECT_EQ(environment.codexProgram(), app.home.path() / ".local" / "bin" / "codex");
    EXPECT_EQ(environment.island(), nullptr) << "no island without a display";
  });
  const AgentRunID run = seedRunningRun(app, app.home.path());
  app.restart();

  ASSERT_TRUE(app.waitOnMain([&] {
    AppRuntimeEnvironment* environment = app.composition->runtimeEnvironment();
    return environment != nullptr && !environment->outputSpeech().lastAgentStatus().empty();
  })) << app.logLines();
  EXPECT_EQ(storedRunState(app, run), agent_work_state::ambiguous);
  app.main.sync([&] {
    RuntimeOutputSpeech& speech = app.composition->runtimeEnvironment()->outputSpeech();
    EXPECT_TRUE(speech.activeRuntimeRuns().empty());
    EXPECT_TRUE(speech.taskMenuLines().empty());
  });
  // A second launch settles nothing again: only the notice nobody heard (no speech service here) is offered again.
  app.restart();
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->runtimeEnvironment() != nullptr; }));
  app.main.sync([&] {
    for (const RuntimeOutput& output : app.composition->runtimeEnvironment()->conversation()->recover()) {
      EXPECT_TRUE(output.id.starts_with("recovery-speech:")) << output.id;
    }
  });
  EXPECT_EQ(storedRunState(app, run), agent_work_state::ambiguous);
  EXPECT_FALSE(std::filesystem::exists(started)) << "recovery started the agent";
}

// The owner's voice reports as the store keeps them.
std::vector<SpeechDeliveryRecord> storedVoiceReports(ComposedDictation& app) {
  KeychainStoreKeyProvider keys(app.secrets, KeychainStoreKeyProvider::kStoreService,
                                KeychainStoreKeyProvider::kStoreAccount);
  SecureLocalStore store(keys);
  const OwnerID owner = KeychainRuntimeIdentityProvider(app.secrets).loadOrCreate().ownerID;
  return store.list<SpeechDeliveryRecord>(owner, 100, 0);
}

// The text-to-speech requests for `text` so far.
std::size_t renderRequestsFor(const fixtures::FakeTtsProcess& tts, const std::string& text) {
  std::size_t count = 0;
  for (const json::Value& request : tts.records()) {
    if (json::parse(request["body"].get<std::string>()).value("text", "") == text) ++count;
  }
  return count;
}

// The output played on a thread of its own while this lives, as a sound server plays it: a look into the store (a
// keyring exchange and a decryption) can take longer than the player's stall watchdog on a loaded machine.
class PlayingSpeaker {
 public:
  explicit PlayingSpeaker(ComposedDictation& app)
      : output_([this, &app] {
          while (playing_) {
            (void)app.playback->renderAudibleSample(static_cast<std::uint64_t>(app.clock.uptime().count()));
            (void)app.playback->playBackOldest();
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  PlayingSpeaker(const PlayingSpeaker&) = delete;
  PlayingSpeaker& operator=(const PlayingSpeaker&) = delete;
  ~PlayingSpeaker() {
    playing_ = false;
    output_.join();
  }

 private:
  std::atomic<bool> playing_{true};
  std::thread output_;
};

// Every voice report's delivery is recorded through the store's ledger: the notice of a run an earlier process left
// working, cut off by a quit before it played, is offered again once at the next start; heard there in full, it is
// never spoken again, however often the program starts.
TEST(AppRuntimeEnvironmentTest, AVoiceReportHeardIsNeverSpokenAgainAndOneCutOffByAQuitIsOfferedOnce) {
  testing::TemporaryDirectory ttsFiles;
  fixtures::FakeTtsProcess tts(RORIDUD_FAKE_TTS, ttsFiles.path(), "none");
  ComposedDictation app(false, {}, GatewayFinal::clean, [&](ComposedDictation& a) {
    withSpeechService(tts)(a);
    a.playback = std::make_shared<ScriptedAudioPlaybackBackend>(a.clock);
  });
  installCountingCodex(app.home.path());
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->runtimeEnvironment() != nullptr; })) << app.logLines();
  seedRunningRun(app, app.home.path());
  const auto report = [&]() -> std::optional<SpeechDeliveryRecord> {
    const std::vector<SpeechDeliveryRecord> reports = storedVoiceReports(app);
    if (reports.size() != 1) return std::nullopt;
    return reports.front();
  };
  // The restart settles the run and queues its notice; the quit comes while it is being rendered, before a sample
  // played.
  app.restart();
  const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
  while ((!report() || report()->attempts.empty()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(report() && !report()->attempts.empty()) << "no attempt recorded\n" << app.logLines();
  const std::string notice = report()->text;
  EXPECT_NE(report()->state, SpeechDeliveryState::spoken);
  // The attempt is recorded just before its render is asked for: the quit comes once it was.
  while (renderRequestsFor(tts, notice) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(renderRequestsFor(tts, notice), 1U) << app.logLines();
  app.restart();

  // Offered again, and heard in full this time: a budget of its own, since the first wait may have used most of
  // its own on a loaded machine.
  const auto spoken = [&] { return report() && report()->state == SpeechDeliveryState::spoken; };
  std::optional<PlayingSpeaker> speaker(std::in_place, app);
  const auto heardBy = std::chrono::steady_clock::now() + testing::processBudget;
  while (!spoken() && std::chrono::steady_clock::now() < heardBy) std::this_thread::sleep_for(20ms);
  speaker.reset();
  ASSERT_TRUE(spoken()) << app.logLines();
  const std::size_t rendered = renderRequestsFor(tts, notice);
  EXPECT_GE(rendered, 2U) << "the notice cut off by the quit was not offered again";
  const std::size_t attempts = report()->attempts.size();

  for (int start = 0; start < 2; ++start) {
    app.restart();
    ASSERT_TRUE(app.waitOnMain([&] { return app.composition->runtimeEnvironment() != nullptr; })) << app.logLines();
    app.main.sync([] {});
  }
  EXPECT_TRUE(spoken());
  EXPECT_EQ(renderRequestsFor(tts, notice), rendered) << "a report heard in full was spoken again";
  EXPECT_EQ(report()->attempts.size(), attempts);
}

// A route whose resolutions wait until the test lets them go, as a sound server slowed by a loaded machine answers
// only once the store has opened.
class HeldOutputRoute final : public AudioOutputRouteResolving {
 public:
  explicit HeldOutputRoute(std::shared_ptr<ScriptedOutputRoute> route) : route_(std::move(route)) {}
  void hold() { hold_.hold(); }
  void letGo() { hold_.letGo(); }
  AudioOutputRouteResolution resolve() override {
    // Bounded, so that a test failing before it lets go still tears the composition down.
    hold_.waitWhileHeld(testing::processBudget);
    return route_->resolve();
  }

 private:
  std::shared_ptr<ScriptedOutputRoute> route_;
  TestHold hold_;
};

// Beside a program that keeps every processor busy, the store may open before this process owns the voice or knows
// its output route: the notice of the run the last quit left working is still heard at every start, also when the
// route's first answer comes only once the recovery has settled that run.
TEST(AppCompositionUnderLoadTest, EveryStartBesideAProcessorHogSpeaksTheNoticeOfTheRunTheLastQuitLeft) {
  testing::TemporaryDirectory ttsFiles;
  fixtures::FakeTtsProcess tts(RORIDUD_FAKE_TTS, ttsFiles.path(), "none");
  std::shared_ptr<HeldOutputRoute> held;
  ComposedDictation app(false, {}, GatewayFinal::clean, [&](ComposedDictation& a) {
    withSpeechService(tts)(a);
    a.playback = std::make_shared<ScriptedAudioPlaybackBackend>(a.clock);
    held = std::make_shared<HeldOutputRoute>(a.route);
    a.routeResolver = held;
  });
  installCountingCodex(app.home.path());
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->runtimeEnvironment() != nullptr; })) << app.logLines();
  const PlayingSpeaker speaker(app);
  CpuHog hog;
  ASSERT_TRUE(hog.running());
  constexpr int kStarts = 10;
  std::vector<int> unheard;
  for (int start = 1; start <= kStarts; ++start) {
    seedRunningRun(app, app.home.path(), start);
    const bool routeLate = start % 2 == 1;
    if (routeLate) held->hold();
    app.awaitReadiness = !routeLate;
    app.restart();
    if (routeLate) {
      const AgentRunID run("run_" + std::to_string(start));
      const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
      bool settled = false;
      while (!settled && std::chrono::steady_clock::now() < bound) {
        settled = app.main.sync([&] { return app.composition->runtimeEnvironment() != nullptr; }) &&
                  storedRunState(app, run) == agent_work_state::ambiguous;
        if (!settled) std::this_thread::sleep_for(20ms);
      }
      held->letGo();
      ASSERT_TRUE(settled) << app.logLines();
      EXPECT_TRUE(app.waitOnMain([&] { return app.composition->isReady(); }));
    }
    const auto heard = [&] {
      // One notice a start; one left unheard would be offered again at the next.
      const std::vector<SpeechDeliveryRecord> reports = storedVoiceReports(app);
      return std::count_if(reports.begin(), reports.end(), [](const SpeechDeliveryRecord& report) {
               return report.state == SpeechDeliveryState::spoken;
             }) == start;
    };
    const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
    while (!heard() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(20ms);
    if (!heard()) unheard.push_back(start);
  }
  EXPECT_TRUE(unheard.empty()) << "starts whose notice was not heard: " << ::testing::PrintToString(unheard)
                               << "\n" << app.logLines();
}

// The island the composition tests show: drawn offscreen, never presented to a window server.
std::unique_ptr<AgentIslandController> offscreenIsland() {
  AgentIslandController::Providers providers;
  providers.windowServerPresentationEnabled = false;
  return std::make_unique<AgentIslandController>(AgentIslandModel(AgentIslandModel::Configuration{}),
                                                 std::move(providers));
}

// The island and the agent speech hear the same runtime: a settled run reaches both, and the table of waiting
// interactions the speech keeps is the environment's one table; both stop hearing when the composition goes.
TEST(AppRuntimeIslandTest, ARuntimeOutputReachesTheIslandAndTheSpeechThroughOneEnvironment) {
  MainQueueQt qt;
  ComposedDictation app(false, {}, GatewayFinal::clean, [&](ComposedDictation& a) {
    qt.makeOn(a.main);
    a.makeIsland = offscreenIsland;
  });
  ASSERT_TRUE(app.waitOnMain([&] { return app.composition->runtimeEnvironment() != nullptr; })) << app.logLines();
  const AgentRunID run = seedRunningRun(app, app.home.path());
  app.restart();
  ASSERT_TRUE(app.waitOnMain([&] {
    AppRuntimeEnvironment* environment = app.composition->runtimeEnvironment();
    return environment != nullptr && environment->island() != nullptr &&
           environment->island()->model().runs.contains(run) &&
           !environment->outputSpeech().lastAgentStatus().empty();
  })) << app.logLines();
  app.main.sync([&] {
    AppRuntimeEnvironment& environment = *app.composition->runtimeEnvironment();
    EXPECT_EQ(&environment.outputSpeech().pendingInteractions(), &environment.pendingInteractions());
  });
  qt.endWith(app);
}

// The sessions document another agent tool publishes, listing one idle Codex thread (or Claude Code session) in
// `project`.
void publishCodexSession(const std::filesystem::path& home, const std::filesystem::path& project,
                         const std::string& source = "codex") {
  const std::filesystem::path document = home / AppRuntimeEnvironment::sessionsDocument;
  std::filesystem::create_directories(document.parent_path());
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const json::Value session{{"source", source},            {"session_id", "019a0000-0000-7000-8000-000000000001"},
                            {"cwd", project.string()},     {"project_title", "roridud-demo"},
                            {"status", "idle"},            {"last_activity", now},
                            {"pending_request_id", ""},    {"pending_action", ""}};
  {
    std::ofstream file(document, std::ios::trunc);
    file << json::write(json::Value{{"version", 1}, {"generated_at", now}, {"sessions", json::Value::array({session})}});
  }
  std::filesystem::permissions(document, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::size_t lineCount(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// A composition with an island, a Codex program that counts its starts and one idle Codex session in
// "roridud-demo", over the task scenario (with the gateway's enrichment answer, when given). The island's widgets
// and timers go on the thread they were made on, however the test ends.
struct ReviewingComposition {
  // `claudeScript`: the session is Claude Code's, run by the provider fixture acting out these lines.
  // `adjust`: changes the composition's surroundings before it is composed.
  explicit ReviewingComposition(const std::optional<json::Value>& enrichment = std::nullopt,
                                const std::optional<std::vector<std::string>>& claudeScript = std::nullopt,
                                const std::function<void(ComposedDictation&)>& adjust = {})
      : app(false, {}, claudeScript ? GatewayFinal::claudeTask : GatewayFinal::task, [&, this](ComposedDictation& a) {
          if (adjust) adjust(a);
          platform.set("QT_QPA_PLATFORM", "offscreen");
          a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
          const std::filesystem::path project = a.home.path() / "roridud-demo";
          std::filesystem::create_directories(project);
          if (claudeScript) {
            starts = installCountingClaude(a.home.path(), project, *claudeScript);
            publishCodexSession(a.home.path(), project, "claude");
          } else {
            starts = installCountingCodex(a.home.path());
            codexListedAfterLaunch = true;
          }
          a.main.post([this] { qt = std::make_unique<QApplication>(argc, argv); });
          a.main.sync([] {});
          a.makeIsland = offscreenIsland;
        }, enrichment) {}
  ~ReviewingComposition() {
    app.main.post([this] {
      app.composition.reset();
      qt.reset();
    });
    app.main.sync([] {});
  }
  ReviewingComposition(const ReviewingComposition&) = delete;
  ReviewingComposition& operator=(const ReviewingComposition&) = delete;

  // Says the task and waits until its review is on the island; main queue only afterwards.
  PromptPreviewController* reviewSpokenTask() {
    if (!app.waitOnMain([&] { return app.composition->promptReview() != nullptr; })) return nullptr;
    // Listed once the runtime is up: a Codex session listed at its start has its agent started then, and here the
    // Send is to start the stand-in.
    if (codexListedAfterLaunch) publishCodexSession(app.home.path(), app.home.path() / "roridud-demo");
    if (!app.askHeldQuestion()) return nullptr;
    PromptPreviewController* shown = nullptr;
    app.waitOnMain([&] {
      PromptPreviewController* preview = app.composition->promptReview()->preview();
      if (preview != nullptr && preview->reviewPresented() && preview->hasCompletion()) shown = preview;
      return shown != nullptr;
    });
    return shown;
  }

  testing::ScopedEnvironment platform;
  std::unique_ptr<QApplication> qt;
  int argc = 1;
  char name[32] = "roridud-prompt-review-test";
  char* argv[2] = {name, nullptr};
  std::filesystem::path starts;
  bool codexListedAfterLaunch = false;
  ComposedDictation app;
};

// A task said with the key held is reviewed on the island, never sent before Send, and Send reaches the reviewed
// Codex session's program exactly once; a second Send on the same review does nothing.
TEST(AppPromptReviewTest, ASpokenTaskIsReviewedOnTheIslandAndSendStartsTheReviewedSessionOnce) {
  ReviewingComposition review;
  ComposedDictation& app = review.app;
  const std::filesystem::path& starts = review.starts;
  ASSERT_NE(review.reviewSpokenTask(), nullptr) << app.logLines();
  app.main.sync([&] {
    PromptPreviewController& preview = *app.composition->promptReview()->preview();
    EXPECT_NE(preview.editor()->toPlainText().toStdString().find("README"), std::string::npos);
    ASSERT_TRUE(preview.selectedDestinationIndex().has_value());
    const PromptReviewDestination& destination = preview.destinations().at(*preview.selectedDestinationIndex());
    const AgentSession* session = PromptReviewRules::session(destination);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->projectTitle, "roridud-demo");
    EXPECT_EQ(&app.composition->promptReview()->coordinator().pendingInteractions(),
              &app.composition->runtimeEnvironment()->pendingInteractions());
  });
  EXPECT_FALSE(std::filesystem::exists(starts)) << "the agent started before Send";

  // On the main queue's own thread, where the island's widgets live (sync runs on the caller's thread).
  app.main.post([&] { app.composition->promptReview()->preview()->sendButton()->performClick(); });
  app.main.sync([] {});
  ASSERT_TRUE(app.waitOnMain([&] { return lineCount(starts) >= 1; })) << app.logLines();
  app.main.post([&] {
    PromptPreviewController& preview = *app.composition->promptReview()->preview();
    EXPECT_TRUE(preview.reviewCommitting() || preview.handoffIdentity().has_value());
    preview.sendButton()->performClick();
  });
  app.main.sync([] {});
  EXPECT_EQ(lineCount(starts), 1U) << app.logLines();
  EXPECT_NE(app.logLines().find("进入 Agent Island 可编辑 review"), std::string::npos);
  // The stand-in never answers the handshake: the dispatch is refused at its deadline, and nothing is rerouted.
  // Awaited here, so that no handshake is still in flight when the composition goes.
  EXPECT_TRUE(app.waitOnMain([&] {
    return app.logLines().find("The exact session dispatch was rejected") != std::string::npos;
  })) << app.logLines();
  // The failure is said, not only logged: its status sentence about the project reaches the answers' delivery (and,
  // with no voice here, is kept among the recent results).
  EXPECT_TRUE(app.waitOnMain([&] {
    return std::ranges::any_of(app.menuRecent, [](const StatusMenuRecentResultSnapshot& recent) {
      return std::ranges::any_of(recent.envelopes, [](const auto& envelope) {
        return envelope.canonicalText().find("roridud-demo") != std::string::npos;
      });
    });
  })) << app.logLines();
}

// A text editor's one window in front, as the window server and the capture layer both describe it, with the
// words its recognition reads; counts the windows whose pixels were read (on the recognition's worker).
struct TextEditorInFront final : WindowServerSnapshot, WindowPixelCapture, TextRecognitionEngine {
  static constexpr std::int32_t process = 4242;
  std::optional<FrontmostApplication> frontmostApplication() override {
    return FrontmostApplication{process, std::string("org.gnome.TextEditor"), 7};
  }
  std::optional<std::vector<WindowListEntry>> onScreenWindows() override {
    return std::vector<WindowListEntry>{{process, 0, 7}};
  }
  std::vector<CapturableWindow> capturableWindows() override {
    return {{7, process, "org.gnome.TextEditor", "gnome-text-editor", "deploy-notes.txt", 800, 600}};
  }
  GrayImage captureWindow(std::uint32_t, int width, int height) override {
    ++read;
    GrayImage image{width, height, {}};
    image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    return image;
  }
  void prepare() override {}
  bool prepareSome() override { return false; }
  RecognizedLines recognizeLines(const GrayImage&, const std::atomic<bool>&, std::chrono::steady_clock::time_point,
                                 const ReadSoFar&) override {
    return {{"Rollback plan for quokka-ledger-42", "restart the marmot queue"}, true};
  }
  std::atomic<int> read{0};
};

// A task said over a text editor reads that editor's window through the composed screen-context service only when
// the owner granted that application: the review's capsule is the capture's, and what its Send would carry is the
// recognized words in the untrusted-context block. Granted to another application, no pixels are read and the
// review can send no screen context.
TEST(AppPromptReviewTest, ATaskSaidOverAGrantedWindowCarriesItsRecognizedWordsAndOnlyThen) {
  for (const std::string granted : {"org.gnome.TextEditor", "org.gnome.Calculator"}) {
    SCOPED_TRACE(granted);
    const bool expectRead = granted == "org.gnome.TextEditor";
    TextEditorInFront desktop;
    ReviewingComposition review(std::nullopt, std::nullopt, [&](ComposedDictation& a) {
      a.windowServer = &desktop;
      a.windowPixels = &desktop;
      a.textRecognition = &desktop;
      ScreenContextAuthorizationFile::write({granted, std::nullopt, std::nullopt},
                                            ScreenContextAuthorizationFile::path(a.home.path()));
    });
    ComposedDictation& app = review.app;
    ASSERT_NE(review.reviewSpokenTask(), nullptr) << app.logLines();
    ASSERT_TRUE(app.waitOnMain([&] {
      return app.composition->screenContext().service().state() == ScreenContextState::ready;
    })) << app.logLines();
    PromptReviewCoordinator& coordinator = app.composition->promptReview()->coordinator();
    if (!expectRead) {
      app.main.sync([&] {
        const auto& slot = coordinator.pendingPromptScreenContextSlot();
        EXPECT_TRUE(slot == nullptr || !slot->reference);
        EXPECT_FALSE(app.composition->promptReview()->preview()->includeScreenContextSelection());
      });
      EXPECT_EQ(desktop.read.load(), 0);
      continue;
    }
    // The recognition runs on its worker's thread: its outcome is awaited, never assumed.
    ASSERT_TRUE(app.waitOnMain([&] {
      const auto& slot = coordinator.pendingPromptScreenContextSlot();
      return slot != nullptr && slot->reference && slot->capsule.status == ContextCapsuleStatus::ready();
    })) << app.logLines();
    EXPECT_EQ(desktop.read.load(), 1);
    app.main.sync([&] {
      PromptPreviewController& preview = *app.composition->promptReview()->preview();
      EXPECT_TRUE(preview.includeScreenContextSelection());
      EXPECT_NE(preview.contextSourceLabel()->text().toStdString().find("gnome-text-editor"), std::string::npos);
      const auto bundle = coordinator.outboundPromptContext(
          PromptTurnContext{std::nullopt, coordinator.pendingPromptScreenContextSlot()}, true,
          app.composition->promptReview()->now());
      const std::string prompt = PromptContextCompiler::compile("看一下部署说明", bundle);
      EXPECT_NE(prompt.find("quokka-ledger-42"), std::string::npos) << prompt;
      EXPECT_NE(prompt.find(PromptContextCompiler::blockOpening), std::string::npos) << prompt;
    });
  }
}

// Quitting while a Send's agent is still starting: the handshake settles after the review and the whole
// composition are gone, and that late settlement finds nothing freed to run on (AddressSanitizer watches the
// rest of the process); the agent the Send started does not outlive its handshake.
TEST(AppPromptReviewTest, QuittingWhileASendsAgentStartsLeavesNothingBehind) {
  ReviewingComposition review;
  ComposedDictation& app = review.app;
  ASSERT_NE(review.reviewSpokenTask(), nullptr) << app.logLines();
  app.main.post([&] { app.composition->promptReview()->preview()->sendButton()->performClick(); });
  ASSERT_TRUE(app.waitOnMain([&] { return lineCount(review.starts) >= 1; })) << app.logLines();
  pid_t agent = 0;
  std::ifstream(review.starts) >> agent;
  ASSERT_GT(agent, 0);
  // The island's widgets go on the thread they were made on.
  app.main.post([&] { app.composition.reset(); });
  app.main.sync([] {});

  // The stand-in never answers, so the handshake ends at its deadline, by which the agent is ended too.
  const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
  const auto gone = [agent] {
    std::ifstream stat("/proc/" + std::to_string(agent) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone()) << "the agent outlived its handshake";
  // The process composes again, as a restart does, while anything the first composition left would still settle.
  app.compose();
  EXPECT_TRUE(app.waitOnMain([&] { return app.composition->promptReview() != nullptr; })) << app.logLines();
}

// Whether no process of the group `leader` led is left (a zombie leader waits only for its reaping).
bool processGroupGone(pid_t leader) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // After the command's closing parenthesis: state, parent, process group.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    pid_t group = 0;
    rest >> state >> parent >> group;
    if (group == leader && state != "Z") return false;
  }
  return true;
}

// The state of every run the owner's store keeps.
std::vector<std::string> storedRunStates(ComposedDictation& app) {
  std::vector<std::string> states;
  KeychainStoreKeyProvider keys(app.secrets, KeychainStoreKeyProvider::kStoreService,
                                KeychainStoreKeyProvider::kStoreAccount);
  SecureLocalStore store(keys);
  const OwnerID owner = KeychainRuntimeIdentityProvider(app.secrets).loadOrCreate().ownerID;
  for (const AgentRunRecord& run : store.list<AgentRunRecord>(owner, 100, 0)) states.push_back(run.state);
  return states;
}

bool storesRunIn(ComposedDictation& app, std::string_view state) {
  const std::vector<std::string> states = storedRunStates(app);
  return std::find(states.begin(), states.end(), std::string(state)) != states.end();
}

// Quitting at each step of a Send to Claude Code whose agent answers late: while it starts (before it accepted the
// prompt), while it works, and once it finished. Each quit stops admitting work, ends the agent's process group,
// records what that settled and closes the runtime before the store goes (AddressSanitizer watches every late
// answer); the next start composes the runtime over the same store and settles whatever was left.
TEST(AppPromptReviewTest, QuittingAtEachStepOfASendToALateAgentLeavesNothingRunningOrHalfWritten) {
  const std::string init = R"({"type":"system","subtype":"init","session_id":"$SESSION"})";
  const std::string text = R"({"type":"assistant","session_id":"$SESSION","message":{"role":"assistant","content":)"
                           R"([{"type":"text","text":"Done.\nRORIDUD_VOICE_SUMMARY: Added the README."}]}})";
  const std::string result = R"({"type":"result","subtype":"success","is_error":false,"session_id":"$SESSION",)"
                             R"("result":"Done.\nRORIDUD_VOICE_SUMMARY: Added the README."})";
  struct Step {
    const char* name;
    std::vector<std::string> script;
    // When the quit comes, on the main queue.
    std::function<bool(ComposedDictation&)> reached;
  };
  const auto runStates = storedRunStates;
  const std::vector<Step> steps{
      {"while the agent starts", {"#sleep 30", init}, {}},
      {"while the agent works", {init, "#sleep 30", result}, [&](ComposedDictation& app) {
         const auto states = runStates(app);
         return std::find(states.begin(), states.end(), std::string(agent_work_state::running)) != states.end();
       }},
      {"once the agent finished", {init, text, result, "#exit 0"}, [&](ComposedDictation& app) {
         const auto states = runStates(app);
         return std::find(states.begin(), states.end(), std::string(agent_work_state::completed)) != states.end();
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ReviewingComposition review(std::nullopt, step.script);
    ComposedDictation& app = review.app;
    ASSERT_NE(review.reviewSpokenTask(), nullptr) << app.logLines();
    app.main.post([&] { app.composition->promptReview()->preview()->sendButton()->performClick(); });
    ASSERT_TRUE(app.waitOnMain([&] { return lineCount(review.starts) >= 1; })) << app.logLines();
    pid_t agent = 0;
    std::ifstream(review.starts) >> agent;
    ASSERT_GT(agent, 0);
    if (step.reached) {
      const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
      while (!step.reached(app) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(step.reached(app)) << app.logLines();
    }
    // The island's widgets go on the thread they were made on.
    app.main.post([&] { app.composition.reset(); });
    app.main.sync([] {});
    EXPECT_TRUE(processGroupGone(agent)) << "the agent outlived the quit";
    for (const std::string& state : runStates(app)) {
      EXPECT_TRUE(state == agent_work_state::queued || state == agent_work_state::running ||
                  isTerminalWorkState(state))
          << state;
    }
    // The next start settles what the quit left: nothing is left working.
    app.compose();
    ASSERT_TRUE(app.waitOnMain([&] { return app.composition->runtimeEnvironment() != nullptr; })) << app.logLines();
    for (const std::string& state : runStates(app)) EXPECT_TRUE(isTerminalWorkState(state)) << state;
    EXPECT_FALSE(app.logged(std::string(AppRuntimeEnvironment::failureLine))) << app.logLines();
  }
}

// Another agent process's request in the delegated speech queue of this home, as its hook writes it: aside, then
// renamed into place.
void queueDelegatedRequest(const std::string& id, const std::string& kind = "completed",
                           const std::string& project = "alpha", const std::string& text = "The build finished") {
  namespace fs = std::filesystem;
  const fs::path folder = VoiceOwnershipLease::delegatedDirectory();
  fs::create_directories(folder);
  for (const fs::path& owned : {folder.parent_path(), folder}) fs::permissions(owned, fs::perms::owner_all);
  const fs::path aside = folder / ("." + id + ".tmp");
  std::ofstream(aside) << json::write(json::Value{{"version", 1},      {"id", id},          {"kind", kind},
                                                  {"source", "codex"}, {"project", project}, {"text", text}});
  fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(aside, folder / (id + ".json"));
}

// Sending a reviewed prompt to a project makes it one of the owner's primary projects: in the default primary-only
// mode another agent's routine progress for that project is then spoken, while one for a project never sent to
// stays on the board unspoken.
TEST(AppPromptReviewTest, SendingAReviewedPromptMakesItsProjectsProgressHeard) {
  testing::TemporaryDirectory ttsFiles;
  fixtures::FakeTtsProcess tts(RORIDUD_FAKE_TTS, ttsFiles.path(), "none");
  InotifyDirectoryChangeWatching watching;
  ReviewingComposition review(std::nullopt, std::nullopt, [&](ComposedDictation& a) {
    withSpeechService(tts)(a);
    a.playback = std::make_shared<ScriptedAudioPlaybackBackend>(a.clock);
    a.directoryWatching = &watching;
  });
  ComposedDictation& app = review.app;
  const auto rendered = [&](const std::string& words) {
    return std::ranges::any_of(tts.records(), [&](const json::Value& request) {
      return json::parse(request["body"].get<std::string>()).value("text", "").find(words) != std::string::npos;
    });
  };
  ASSERT_NE(review.reviewSpokenTask(), nullptr) << app.logLines();
  app.main.post([&] { app.composition->promptReview()->preview()->sendButton()->performClick(); });
  ASSERT_TRUE(app.waitOnMain([&] { return lineCount(review.starts) >= 1; })) << app.logLines();

  PlayingSpeaker speaker(app);
  queueDelegatedRequest("elsewhere-progress", "progress", "alpha", "Indexing the alpha tree");
  queueDelegatedRequest("demo-progress", "progress", "roridud-demo", "Halfway through the README");
  EXPECT_TRUE(app.waitOnMain([&] { return rendered("Halfway through the README"); })) << app.logLines();
  EXPECT_FALSE(rendered("Indexing the alpha tree"));
  // The stand-in never answers its handshake: awaited, so that none is in flight when the composition goes.
  EXPECT_TRUE(app.waitOnMain([&] {
    return app.logLines().find("The exact session dispatch was rejected") != std::string::npos;
  })) << app.logLines();
}

// The one privacy boundary, on the composition the program runs, with the session's lock read from a mock logind
// as the program reads it: for every feature that holds personal data, pending work or a live process, the lock
// has its effect. Each row brings one feature into the state the lock must end, locks the session, and waits for
// the effect. A feature that lands adds its row here.
TEST(AppPrivacyBoundaryTest, AScreenLockEndsWhatEveryFeatureHolds) {
  testing::MockLogind logind;
  if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED("a mock logind (python3-dbusmock): " << logind.error());
  logind.addSession("c1", static_cast<std::uint32_t>(::getuid()), true);
  testing::TemporaryDirectory ttsFiles;
  fixtures::FakeTtsProcess tts(RORIDUD_FAKE_TTS, ttsFiles.path(), "none");
  const auto overLogind = [&](ComposedDictation& a) { a.logindAddress = logind.address(); };
  const auto speaking = [&](ComposedDictation& a) {
    overLogind(a);
    withSpeechService(tts)(a);
    a.playback = std::make_shared<ScriptedAudioPlaybackBackend>(a.clock);
  };
  const auto keptOffered = [](ComposedDictation& app) {
    return !app.menuRecent.empty() && !app.menuRecent.back().envelopes.empty();
  };
  const auto awaitSettledTurn = [](ComposedDictation& app) {
    return app.waitOnMain([&] { return !app.composition->dictation().activeSessionTurn(); });
  };
  // The MCP row's server, kept until the end.
  std::unique_ptr<testing::ReviewedNotesServer> notes;
  // The Memory Card row's proposal.
  std::optional<MemoryProposalID> proposal;
  // The observer campaign row's launch and campaign, which outlive its composition.
  std::unique_ptr<testing::ObserverLaunch> observerLaunch;
  std::unique_ptr<SignedAppObserverV2Campaign> observer;
  const auto recordingStarted = [](ComposedDictation& app) {
    const std::int64_t bound = app.microphoneChunks.load();
    return recordingBound(app) && app.waitOnMain([&] { return app.microphoneChunks.load() > bound + 10; });
  };
  struct Row {
    const char* feature;
    bool withVoiceTurn;
    GatewayFinal final;
    std::function<void(ComposedDictation&)> surroundings;
    // Brings the feature into the state the lock must end; false when it could not.
    std::function<bool(ComposedDictation&)> arrange;
    // The lock's effect, on the main queue.
    std::function<bool(ComposedDictation&)> ended;
  };
  const std::vector<Row> rows{
      {"speech: what plays stops", false, GatewayFinal::clean, speaking,
       [](ComposedDictation& app) {
         app.main.sync([&] {
           app.composition->voiceSelection()->previewSelectedVoice(
               std::string(VoiceSelectionApplication::kMenuPreviewText), std::nullopt);
         });
         return app.waitOnMain([&] { return app.composition->speechOutput().coordinator().active().has_value(); });
       },
       [](ComposedDictation& app) { return !app.composition->speechOutput().coordinator().active().has_value(); }},
      {"delegated voice: the request being spoken stops and its claim is let go", false, GatewayFinal::clean,
       [&](ComposedDictation& a) {
         speaking(a);
         queueDelegatedRequest("build-done");
       },
       [](ComposedDictation& app) {
         return app.waitOnMain([&] {
           const AgentVoiceEventMonitor* queue = app.composition->speechOutput().agentVoiceMonitor();
           return queue->activeClaim().has_value() && app.composition->speechOutput().coordinator().active().has_value();
         });
       },
       [](ComposedDictation& app) {
         return !app.composition->speechOutput().agentVoiceMonitor()->activeClaim().has_value() &&
                !app.composition->speechOutput().coordinator().active().has_value();
       }},
      {"kept answers: none from before the lock is offered", false, GatewayFinal::answered,
       [&](ComposedDictation& a) {
         overLogind(a);
         a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
       },
       [&](ComposedDictation& app) {
         return app.askHeldQuestion() && app.waitOnMain([&] { return keptOffered(app); }) && awaitSettledTurn(app);
       },
       [&](ComposedDictation& app) { return !keptOffered(app); }},
      {"result slip: its answer is withdrawn", false, GatewayFinal::clean, overLogind,
       [&](ComposedDictation& app) {
         return app.speakOneSecond() && awaitSettledTurn(app) &&
                app.waitOnMain([&] { return app.composition->resultSurfaces().delivery().activeAuthorityCount() > 0; });
       },
       [&](ComposedDictation& app) {
         return app.composition->resultSurfaces().delivery().activeAuthorityCount() == 0 && !keptOffered(app);
       }},
      {"dictation: the microphone stops and the turn ends", true, GatewayFinal::clean, overLogind,
       [](ComposedDictation& app) {
         if (!app.waitOnMain([&] { return app.composition->gatewayStream()->isConnected(); })) return false;
         (void)app.pressAndStream();
         return app.waitOnMain([&] { return app.composition->voiceEngine().isCapturing(); });
       },
       [](ComposedDictation& app) {
         return !app.composition->voiceEngine().isCapturing() && !app.composition->dictation().activeSessionTurn();
       }},
      {"transcript review: the choice is withdrawn", true, GatewayFinal::twoReadings, overLogind,
       [](ComposedDictation& app) {
         return app.speakOneSecond() && app.waitOnMain([&] {
           return app.composition->transcriptReview().pendingTranscriptReview().has_value();
         });
       },
       [](ComposedDictation& app) { return !app.composition->transcriptReview().pendingTranscriptReview().has_value(); }},
      {"bounded recording: the last segment is sealed and the session ends at once", false, GatewayFinal::recording,
       [&](ComposedDictation& a) {
         overLogind(a);
         scriptedPhysicalMicrophone(a);
         a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
       },
       recordingStarted,
       [](ComposedDictation& app) {
         const auto& recording = app.composition->boundedRecording().controller();
         return !recording.sessionID() && !recording.binding() && !app.composition->voiceEngine().isCapturing() &&
                sealedSegments().size() == 1 && sealedWithoutClearTone(sealedSegments().front());
       }},
      // The observer campaign's trace is told what the lock ended, with the lock as the reason, and goes on.
      {"observer campaign: the recording's end is recorded with the lock as its reason", false,
       GatewayFinal::recording,
       [&](ComposedDictation& a) {
         overLogind(a);
         scriptedPhysicalMicrophone(a);
         a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
         observerLaunch = std::make_unique<testing::ObserverLaunch>();
         observer = observerLaunch->loaded();
         ASSERT_NE(observer, nullptr);
         observer->recordLaunchLifecycle();
         a.observerCampaign = observer.get();
       },
       recordingStarted,
       [&](ComposedDictation& app) {
         if (app.composition->boundedRecording().controller().sessionID() || app.observerTerminations != 0) {
           return false;
         }
         for (const json::Value& line : observerLaunch->traceLines()) {
           if (line["event"] != "session.stopped") continue;
           return line["attributes"] == json::Value({{"reason", "screen_locked"},
                                                     {"session_kind", "recording"},
                                                     {"success", true}});
         }
         return false;
       }},
      {"bounded conversation: the turn's capture stops and the session ends", false, GatewayFinal::conversation,
       [&](ComposedDictation& a) {
         overLogind(a);
         scriptedPhysicalMicrophone(a);
         a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
       },
       [](ComposedDictation& app) { return conversationListening(app); },
       [](ComposedDictation& app) {
         const auto& conversation = app.composition->boundedConversation().controller();
         return conversation.phase() == BoundedConversationBridgePhase::idle && !conversation.turn() &&
                !app.composition->voiceEngine().isCapturing() && !app.composition->dictation().activeSessionTurn();
       }},
      {"Memory Card: the pending card is hidden and its proposal cancelled", false, GatewayFinal::remembered,
       [&](ComposedDictation& a) {
         overLogind(a);
         a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
         a.withMemoryCard = true;
       },
       [&](ComposedDictation& app) {
         return app.askHeldQuestion() && awaitSettledTurn(app) && app.waitOnMain([&] {
           AppMemoryReviews* memory = app.composition->memoryReviews();
           if (memory == nullptr || !memory->reviews().activeBinding() || !app.memoryCard->visible) return false;
           proposal = memory->reviews().activeBinding()->proposalID;
           return true;
         });
       },
       [&](ComposedDictation& app) {
         AppMemoryReviews& memory = *app.composition->memoryReviews();
         // The cancel's outcome comes back from the store's queue; the binding goes only once it is read back.
         return !app.memoryCard->visible && !memory.reviews().activeBinding() &&
                memory.writer()->card(*proposal).state == MemoryCardState::cancelled;
       }},
      {"personal context: the decrypted index is wiped", false, GatewayFinal::clean, overLogind,
       [](ComposedDictation& app) {
         return app.waitOnMain([&] {
           return app.composition->localContext() != nullptr && app.composition->localContext()->holdsDecryptedIndex();
         });
       },
       [](ComposedDictation& app) { return !app.composition->localContext()->holdsDecryptedIndex(); }},
      // Our MCP server, reviewed with its search granted, started by the composition and found the reviewed
      // connection: its search authority.
      {"personal MCP servers: no search is authorized", false, GatewayFinal::clean,
       [&](ComposedDictation& a) {
         overLogind(a);
         a.config.allowRemotePersonalContextEgress = true;
         notes = std::make_unique<testing::ReviewedNotesServer>(a.home.path(), "fact");
         notes->writeReviewWithTheSearchGranted();
       },
       [](ComposedDictation& app) {
         return app.waitOnMain([&] {
           AppPersonalMCPSources* mcp = app.composition->personalMCPSources();
           return mcp != nullptr && mcp->searchableSources() == std::vector<std::string>{"mcp.notes"};
         });
       },
       [](ComposedDictation& app) { return app.composition->personalMCPSources()->searchableSources().empty(); }},
      {"screen context: paused, with its stored captures' gate closed", false, GatewayFinal::clean, overLogind,
       [](ComposedDictation& app) {
         return app.waitOnMain([&] { return app.composition->screenContext().repository() != nullptr; }) &&
                app.main.sync([&] {
                  AppScreenContext& screen = app.composition->screenContext();
                  if (!screen.service().enable(ScreenContextPolicy::forAuthorizedApplication("org.gnome.TextEditor"))) {
                    return false;
                  }
                  screen.openRetrievalGate();
                  return screen.repository()->retrievalGate().enabled;
                });
       },
       [](ComposedDictation& app) {
         AppScreenContext& screen = app.composition->screenContext();
         return screen.service().state() == ScreenContextState::paused && !screen.repository()->retrievalGate().enabled;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.feature);
    ComposedDictation app(row.withVoiceTurn, {}, row.final, row.surroundings);
    ASSERT_TRUE(row.arrange(app)) << app.logLines();
    logind.setLockedHint("c1", true);
    EXPECT_TRUE(app.waitOnMain([&] { return app.composition->privacyBoundary().screenLockCaptureBlocked(); }))
        << app.logLines();
    EXPECT_TRUE(app.waitOnMain([&] { return row.ended(app); })) << app.logLines();
    logind.setLockedHint("c1", false);
    ASSERT_TRUE(app.waitOnMain([&] { return !app.composition->privacyBoundary().screenLockCaptureBlocked(); }));
  }

  // The coding agents, over a spoken task whose review is on the island, for Claude Code acting out `script`.
  testing::TemporaryDirectory gate;
  const std::filesystem::path finish = gate.path() / "finish";
  const std::string init = R"({"type":"system","subtype":"init","session_id":"$SESSION"})";
  const std::string result = R"({"type":"result","subtype":"success","is_error":false,"session_id":"$SESSION",)"
                             R"("result":"Done.\nRORIDUD_VOICE_SUMMARY: Added the README."})";
  pid_t agent = 0;
  const auto send = [&](ReviewingComposition& review) {
    ComposedDictation& app = review.app;
    app.main.post([&] { app.composition->promptReview()->preview()->sendButton()->performClick(); });
    if (!app.waitOnMain([&] { return lineCount(review.starts) >= 1; })) return false;
    std::ifstream(review.starts) >> agent;
    return agent > 0;
  };
  const auto speech = [](ReviewingComposition& review) -> SpeechCoordinator& {
    return review.app.composition->speechOutput().coordinator();
  };
  struct AgentRow {
    const char* feature;
    std::vector<std::string> script;
    std::function<void(ComposedDictation&)> surroundings;
    // From the shown review, brings the feature into the state the lock must end; false when it could not.
    std::function<bool(ReviewingComposition&)> arrange;
    // The lock's effect, on the main queue.
    std::function<bool(ReviewingComposition&)> ended;
  };
  const std::vector<AgentRow> agentRows{
      {"prompt review and the island: the review is withdrawn from the island", {"#sleep 30", init}, overLogind,
       [](ReviewingComposition&) { return true; },
       [](ReviewingComposition& review) {
         PromptPreviewController* preview = review.app.composition->promptReview()->preview();
         return (preview == nullptr || !preview->reviewPresented()) && !std::filesystem::exists(review.starts);
       }},
      {"agent runtime and providers: a Send in flight is withdrawn and its agent ended", {"#sleep 30", init},
       overLogind, send,
       [&](ReviewingComposition& review) {
         PromptPreviewController* preview = review.app.composition->promptReview()->preview();
         return processGroupGone(agent) && !preview->handoffIdentity().has_value() && !preview->reviewPresented();
       }},
      // A run the user sent is the user's work: the lock leaves it and its agent to finish, and nothing of it is
      // spoken while the session is locked.
      {"agent runtime and providers: a working run finishes with its agent, unheard while locked",
       {init, "#until " + finish.string(), result, "#exit 0"}, speaking,
       [&](ReviewingComposition& review) {
         return send(review) && review.app.waitOnMain([&] {
           return storesRunIn(review.app, agent_work_state::running) && !processGroupGone(agent);
         });
       },
       [&](ReviewingComposition& review) {
         // The agent is let finish while the session is locked.
         if (!std::filesystem::exists(finish)) std::ofstream{finish};
         return storesRunIn(review.app, agent_work_state::completed) && processGroupGone(agent) &&
                !speech(review).active().has_value() && renderRequestsFor(tts, "Added the README.") == 0;
       }},
  };
  for (const AgentRow& row : agentRows) {
    SCOPED_TRACE(row.feature);
    std::filesystem::remove(finish);
    agent = 0;
    ReviewingComposition review(std::nullopt, row.script, row.surroundings);
    ComposedDictation& app = review.app;
    ASSERT_NE(review.reviewSpokenTask(), nullptr) << app.logLines();
    ASSERT_TRUE(row.arrange(review)) << app.logLines();
    logind.setLockedHint("c1", true);
    EXPECT_TRUE(app.waitOnMain([&] { return app.composition->privacyBoundary().screenLockCaptureBlocked(); }))
        << app.logLines();
    EXPECT_TRUE(app.waitOnMain([&] { return row.ended(review); })) << app.logLines();
    logind.setLockedHint("c1", false);
    ASSERT_TRUE(app.waitOnMain([&] { return !app.composition->privacyBoundary().screenLockCaptureBlocked(); }));
  }
}

// The enrichment requests the gateway received.
std::vector<json::Value> enrichmentRequests(const fixtures::FakeGatewayProcess& gateway) {
  std::vector<json::Value> bodies;
  for (const json::Value& record : gateway.records()) {
    if (record.value("kind", "") != "http" || record.value("target", "") != "/v1/enrich") continue;
    bodies.push_back(json::parse(ByteView(*base64::decode(record["body_base64"].get<std::string>()))));
  }
  return bodies;
}

// A shown task is enriched once while the user reads it: the answer replaces the untouched draft, an edit made
// while the request was out is kept, and a failing gateway leaves the draft; the pending line goes in each case.
// The gateway holds its answer until the test lets it go, so the edit is made while the request is surely out.
TEST(AppPromptEnrichmentTest, AShownTaskIsEnrichedUnlessTheUserEditedIt) {
  constexpr const char* kEnriched = "在 roridud-demo 仓库根目录新建 README.md，写明项目用途与构建步骤";
  constexpr const char* kEdited = "在 roridud-demo 里加一个简短的 README";
  const json::Value answered{{"json", {{"enriched", kEnriched}}}};
  const json::Value failing{{"status", 503}, {"reason", "Service Unavailable"}, {"json", {{"error", "busy"}}}};
  struct Case {
    const char* name;
    json::Value answer;
    bool editWhileOut;
    bool replaced;  // the editor then holds the enriched text, and the line says so
  };
  for (const Case& c : {Case{"answered", answered, false, true}, Case{"edited while out", answered, true, false},
                        Case{"gateway failing", failing, false, false}}) {
    SCOPED_TRACE(c.name);
    testing::TemporaryDirectory gate;
    const std::filesystem::path release = gate.path() / "answer";
    json::Value answer = c.answer;
    answer["after_file"] = release.string();
    ReviewingComposition review(answer);
    ComposedDictation& app = review.app;
    ASSERT_NE(review.reviewSpokenTask(), nullptr) << app.logLines();
    ASSERT_TRUE(app.gateway.waitForRecords(
        [&](const std::vector<json::Value>&) { return !enrichmentRequests(app.gateway).empty(); }))
        << app.logLines();
    const json::Value request = enrichmentRequests(app.gateway).front();
    EXPECT_EQ(request.value("mode", ""), "agent_prompt");
    EXPECT_NE(request.value("prompt", "").find("README"), std::string::npos);
    // Personal context may not leave the device unless the configuration says so.
    EXPECT_EQ(request.value("context", json::Value::array()), json::Value::array());

    std::string shown;
    app.main.post([&] {
      PromptPreviewController& preview = *app.composition->promptReview()->preview();
      EXPECT_TRUE(preview.enrichLabel()->text().startsWith("ENRICHING"));
      if (c.editWhileOut) preview.editor()->setPlainText(QString::fromUtf8(kEdited));
      shown = preview.editor()->toPlainText().toStdString();
    });
    app.main.sync([] {});
    std::ofstream{release};
    ASSERT_TRUE(app.waitOnMain([&] {
      return !app.composition->promptReview()->preview()->enrichLabel()->text().startsWith("ENRICHING");
    })) << app.logLines();
    app.main.sync([&] {
      PromptPreviewController& preview = *app.composition->promptReview()->preview();
      EXPECT_EQ(preview.editor()->toPlainText().toStdString(), c.replaced ? std::string(kEnriched) : shown);
      EXPECT_EQ(preview.enrichLabel()->text().startsWith("ENRICHED"), c.replaced);
    });
    EXPECT_EQ(app.logLines().find("Agent Prompt enrichment 已应用") != std::string::npos, c.replaced);
    EXPECT_EQ(enrichmentRequests(app.gateway).size(), 1U);
    EXPECT_FALSE(std::filesystem::exists(review.starts)) << "enrichment sent the prompt to the agent";
  }
}

// A held request to record becomes a bounded recording: the source turn is settled, the pill shows the session
// recording, the microphone's audio is sealed into the encrypted segment store at each checkpoint while the capture
// goes on into the next segment, and the pill's stop seals the last segment and ends the session. Nothing of the
// audio is on disk in the clear.
TEST(AppBoundedRecordingTest, AHeldRequestToRecordKeepsSealedSegmentsUntilThePillStopsIt) {
  MainQueueQt qt;
  ComposedDictation app(false, {}, GatewayFinal::recording, [&](ComposedDictation& a) {
    scriptedPhysicalMicrophone(a);
    a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
    qt.makeOn(a.main);
    a.makePill = offscreenPill;
    // What the tray's preview needs to be heard at all, so that only the recording can refuse it.
    a.route = std::make_shared<ScriptedOutputRoute>();
    a.route->setDevice("speakers");
    a.config.ttsURL = "https://127.0.0.1:9";
  });
  ASSERT_TRUE(recordingBound(app)) << app.logLines();
  // The recording's microphone is the user's: the tray's sample sentence is not spoken over it.
  app.main.sync([&] {
    app.composition->voiceSelection()->previewSelectedVoice(std::string(VoiceSelectionApplication::kMenuPreviewText),
                                                            std::nullopt);
  });
  ASSERT_TRUE(app.waitOnMain([&] {
    return std::ranges::any_of(app.status.titles, [](const std::string& title) {
      return title.find(VoiceSelectionApplication::kPreviewFailedDetail) != std::string::npos;
    });
  })) << ::testing::PrintToString(app.status.titles);
  BoundedRecordingSegmentHandle first;
  app.main.post([&] {
    AppBoundedRecording& recording = app.composition->boundedRecording();
    first = *recording.controller().segment();
    const BoundedSessionArbiter::PrivacyPillProjection shown{
        BoundedSessionArbiter::SessionID{first.sessionID.lowercaseString()}, BoundedSessionArbiter::SessionKind::recording,
        BoundedSessionArbiter::PrivacyPillStatus::recording, true, true, false, false, true};
    const auto expected = privacy_pill::renderSnapshot(shown, ResponseMode::automatic, false);
    ASSERT_NE(recording.pill(), nullptr);
    const auto snapshot = recording.pill()->currentSnapshot();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->sessionID, expected.sessionID);
    EXPECT_EQ(snapshot->statusTitle, expected.statusTitle);
    EXPECT_EQ(snapshot->microphoneTitle, expected.microphoneTitle);
    EXPECT_TRUE(snapshot->stopEnabled);
  });
  app.main.sync([] {});
  EXPECT_TRUE(sealedSegments().empty());

  // The capture limit's checkpoint, once the segment holds audio.
  const std::int64_t before = app.microphoneChunks.load();
  ASSERT_TRUE(app.waitOnMain([&] { return app.microphoneChunks.load() > before + 10; }));
  app.main.post([&] { EXPECT_TRUE(app.composition->dictation().captureAudioGeneration().has_value()); });
  app.main.post([&] { app.composition->boundedRecording().controller().checkpoint(); });
  ASSERT_TRUE(app.waitOnMain([&] {
    const auto& recording = app.composition->boundedRecording().controller();
    return recording.segment() && recording.segment()->segmentID != first.segmentID && recording.binding() &&
           recording.phase() == BoundedRecordingBridgePhase::recording;
  })) << app.logLines();
  EXPECT_EQ(sealedSegments().size(), 1U);
  app.main.sync([&] { EXPECT_TRUE(app.composition->voiceEngine().isCapturing()) << "the capture went on"; });

  // The pill's stop.
  const std::int64_t running = app.microphoneChunks.load();
  ASSERT_TRUE(app.waitOnMain([&] { return app.microphoneChunks.load() > running + 10; }));
  app.main.post([&] {
    app.composition->boundedRecording().pill()->requestStop(BoundedSessionPrivacyPillController::Source::visibleButton);
  });
  ASSERT_TRUE(app.waitOnMain([&] {
    const auto& recording = app.composition->boundedRecording().controller();
    return !recording.sessionID() && recording.phase() == BoundedRecordingBridgePhase::idle;
  })) << app.logLines();
  app.main.sync([&] {
    EXPECT_FALSE(app.composition->voiceEngine().isCapturing());
    EXPECT_FALSE(app.composition->boundedRecording().pill()->currentSnapshot().has_value()) << "the pill is dismissed";
    ASSERT_FALSE(app.status.titles.empty());
    EXPECT_NE(std::find(app.status.titles.begin(), app.status.titles.end(), "录音已结束 · 已写入本地加密分段"),
              app.status.titles.end());
  });
  const auto files = sealedSegments();
  EXPECT_EQ(files.size(), 2U);
  for (const auto& file : files) EXPECT_TRUE(sealedWithoutClearTone(file)) << file;
  app.stopMicrophone();
  qt.endWith(app);
}

// A conversation's turn runs through: the key commits what the microphone heard, the gateway's transcript becomes a
// voice turn answered inside the conversation, the answer is spoken, its first sample and its end are reported to
// the bridge, and the next turn listens by itself with the exchange in its history.
TEST(AppBoundedConversationTest, ATurnIsCommittedAnsweredAloudAndTheNextTurnListens) {
  testing::TemporaryDirectory ttsFiles;
  fixtures::FakeTtsProcess tts(RORIDUD_FAKE_TTS, ttsFiles.path(), "none");
  ComposedDictation app(false, {}, GatewayFinal::conversation, [&](ComposedDictation& a) {
    scriptedPhysicalMicrophone(a);
    a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
    withSpeechService(tts)(a);
    a.playback = std::make_shared<ScriptedAudioPlaybackBackend>(a.clock);
  });
  PlayingSpeaker speaker(app);
  ASSERT_TRUE(conversationListening(app)) << app.logLines();
  const auto& conversation = app.composition->boundedConversation().controller();
  ASSERT_TRUE(heardForACommit(app, app.microphoneChunks.load())) << app.logLines();
  const double pressedAt = app.uptimeSeconds();
  app.main.sync([&] {
    app.fnKey.setKey(true, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(pressedAt)));
  });
  app.release(pressedAt + 0.1);
  ASSERT_TRUE(app.waitOnMain([&] {
    return conversation.phase() == BoundedConversationBridgePhase::capturing && conversation.turn() &&
           conversation.turn()->generation == 2 && app.composition->voiceEngine().isCapturing();
  })) << app.logLines();
  app.main.sync([&] {
    EXPECT_EQ(conversation.history().size(), 2u);
    EXPECT_EQ(conversation.historyTurn(), conversation.turn());
    EXPECT_EQ(app.composition->dictation().activeSessionTurn(),
              BoundedConversationAppController::turnReference(*conversation.turn()));
    EXPECT_NE(std::find(app.status.titles.begin(), app.status.titles.end(), "连续对话正在理解…"), app.status.titles.end());
  });

  // The next turn's question goes to the agent with the exchange before it, under the conversation's identifier.
  ASSERT_TRUE(heardForACommit(app, app.microphoneChunks.load())) << app.logLines();
  const double againAt = app.uptimeSeconds();
  app.main.sync([&] {
    app.fnKey.setKey(true, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(againAt)));
  });
  app.release(againAt + 0.1);
  ASSERT_TRUE(app.waitOnMain([&] { return app.agentRequestContexts().size() >= 3; })) << app.logLines();
  const auto requests = app.agentRequestContexts();
  const json::Value& second = requests.back().second;
  ASSERT_EQ(second["conversation_history"].size(), 2U) << second.dump();
  EXPECT_EQ(second["conversation_history"][0].value("text", ""), kConversationQuestion);
  EXPECT_EQ(second["conversation_history"][1].value("text", ""), kConversationAnswer);
  EXPECT_TRUE(requests[requests.size() - 2].second["conversation_history"].empty()) << "the first turn had none";
  EXPECT_EQ(requests.back().first, requests[requests.size() - 2].first) << "one conversation identifier";
  app.stopMicrophone();
}

// A conversation's turn asks to end it, naming no conversation: it ends once, the turn settled, and the user is never
// told it was refused. A request of the turn that is refused (the end of a recording that does not run) goes to the
// slip, and the conversation listens on.
TEST(AppBoundedConversationTest, AnEndNamingNoneEndsTheConversationAndARefusedOneKeepsItListening) {
  const struct {
    const char* name;
    GatewayFinal final;
    bool ends;
  } rows[] = {{"naming none", GatewayFinal::endedInConversation, true},
              {"refused", GatewayFinal::endRefusedInConversation, false}};
  constexpr const char* kRefused = "会话指令未通过当前精确会话身份；未执行";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MainQueueQt qt;
    ComposedDictation app(false, {}, row.final, conversingBesideAPill(qt));
    ASSERT_TRUE(conversationListening(app)) << app.logLines();
    const auto& conversation = app.composition->boundedConversation().controller();
    ASSERT_TRUE(heardForACommit(app, app.microphoneChunks.load())) << app.logLines();
    const double pressedAt = app.uptimeSeconds();
    app.main.sync([&] {
      app.fnKey.setKey(true,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(pressedAt)));
    });
    app.release(pressedAt + 0.1);
    const auto shown = [&](const std::string& title) {
      return std::find(app.status.titles.begin(), app.status.titles.end(), title) != app.status.titles.end();
    };
    if (row.ends) {
      ASSERT_NO_FATAL_FAILURE(expectConversationEnded(app, "连续对话已结束"));
      app.main.sync([&] { EXPECT_FALSE(shown(kRefused)) << ::testing::PrintToString(app.status.titles); });
    } else {
      ASSERT_TRUE(app.waitOnMain([&] {
        return conversation.phase() == BoundedConversationBridgePhase::capturing && conversation.turn() &&
               conversation.turn()->generation == 2 && app.composition->voiceEngine().isCapturing();
      })) << app.logLines() << ::testing::PrintToString(app.status.titles);
      app.main.sync([&] {
        EXPECT_FALSE(shown("连续对话已结束")) << ::testing::PrintToString(app.status.titles);
        EXPECT_TRUE(shown(kRefused)) << ::testing::PrintToString(app.status.titles);
        EXPECT_EQ(app.composition->dictation().activeSessionTurn(),
                  BoundedConversationAppController::turnReference(*conversation.turn()));
      });
    }
    app.stopMicrophone();
    qt.endWith(app);
  }
}

// A held request to converse becomes a bounded conversation: the source turn is settled, the first turn listens on
// the microphone as the gateway turn with its audio streamed, the one pill shows the conversation listening, and
// its stop ends the session, the microphone and the pill.
TEST(AppBoundedConversationTest, AHeldRequestToConverseListensUntilThePillStopsIt) {
  MainQueueQt qt;
  ComposedDictation app(false, {}, GatewayFinal::conversation, conversingBesideAPill(qt));
  ASSERT_TRUE(conversationListening(app)) << app.logLines();
  Uuid session{Uuid::ByteArray{}};
  app.main.sync([&] {
    auto& composition = *app.composition;
    session = composition.boundedConversation().controller().turn()->conversationID;
    EXPECT_TRUE(composition.dictation().wsStartSent()) << "the turn's audio streams to the gateway";
    ASSERT_NE(composition.boundedRecording().pill(), nullptr);
    const auto snapshot = composition.boundedRecording().pill()->currentSnapshot();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->sessionID.rawValue, session.lowercaseString());
    EXPECT_TRUE(snapshot->stopEnabled);
    EXPECT_NE(std::find(app.status.titles.begin(), app.status.titles.end(), "连续对话正在听 · 右 Ctrl 可提交或抢话"),
              app.status.titles.end());
  });
  app.main.post([&] {
    app.composition->boundedRecording().pill()->requestStop(BoundedSessionPrivacyPillController::Source::visibleButton);
  });
  ASSERT_NO_FATAL_FAILURE(expectConversationEnded(app, "连续对话已结束"));
  app.stopMicrophone();
  qt.endWith(app);
}

// The microphone stops giving audio while a conversation's turn listens: the capture dies. The conversation stops
// with it (microphone off, pill gone) and says it was stopped, instead of showing a turn that listens to nothing
// until the user gives up. (The main thread held up for seconds meanwhile is no death: the capture buffer keeps
// what the ingress cannot.)
TEST(AppBoundedConversationTest, ACaptureDeathWhileATurnListensStopsTheConversation) {
  MainQueueQt qt;
  ComposedDictation app(false, {}, GatewayFinal::conversation, conversingBesideAPill(qt));
  ASSERT_TRUE(conversationListening(app)) << app.logLines();
  // Two seconds of audio (a hundred chunks of 20 ms) while the main thread drains none of it, then silence.
  const std::int64_t from = app.microphoneChunks.load();
  app.main.sync([&] {
    const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
    while (app.microphoneChunks.load() < from + 100 && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_FALSE(app.logged("采集死亡收口（pcm_ingress_overflow）")) << app.logLines();
  app.stopMicrophone();
  ASSERT_TRUE(app.waitOnMain([&] { return app.logLines().find("采集死亡收口（") != std::string::npos; }))
      << app.logLines();
  ASSERT_NO_FATAL_FAILURE(expectConversationEnded(app, "! 连续对话已安全停止"));
  qt.endWith(app);
}

// The memory review beside the bounded sessions. While a recording or a conversation runs, in any phase but idle,
// no Memory Card may come up on its own: the suppression the hold's key press set stays; once the session has
// ended its last result lets the surface be looked at again, and what waits may be offered. A remember said inside
// a conversation is the conversation's own turn: its card is shown, the turn settled, and the conversation stops.
TEST(AppMemoryReviewBoundedSessionsTest, ACardWaitsForTheSessionToEndOrEndsTheConversationWhoseTurnItIs) {
  using Control = BoundedSessionArbiter::ExplicitSessionControl;
  const auto conversationEnded = [](ComposedDictation& app) {
    const auto& conversation = app.composition->boundedConversation().controller();
    return conversation.phase() == BoundedConversationBridgePhase::idle && !conversation.turn();
  };
  struct Case {
    const char* name;
    GatewayFinal final;
    std::function<bool(ComposedDictation&)> start;
    // Asked on main, again now and then while the bridge is busy with something else: the session's end.
    std::function<void(ComposedDictation&)> stop;
    std::function<bool(ComposedDictation&)> ended;
    bool cardForTheTurn = false;
  };
  const std::vector<Case> cases{
      {"bounded recording", GatewayFinal::recording, recordingBound,
       [](ComposedDictation& app) {
         app.composition->boundedRecording().controller().stopExplicitly(Control::privacyPillStop);
       },
       [](ComposedDictation& app) {
         const auto& recording = app.composition->boundedRecording().controller();
         return !recording.sessionID() && recording.phase() == BoundedRecordingBridgePhase::idle;
       }},
      {"bounded conversation", GatewayFinal::conversation, conversationListening,
       [](ComposedDictation& app) {
         auto& conversation = app.composition->boundedConversation().controller();
         if (conversation.turn()) conversation.stopFromPill(conversation.turn()->conversationID.lowercaseString());
       },
       conversationEnded},
      {"a remember said inside a conversation", GatewayFinal::rememberedInConversation, conversationListening,
       [](ComposedDictation&) {}, conversationEnded, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComposedDictation app(false, {}, c.final, [](ComposedDictation& a) {
      scriptedPhysicalMicrophone(a);
      a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
      a.withMemoryCard = true;
    });
    ASSERT_NE(app.composition->memoryReviews(), nullptr);
    MemoryReviewSurfaces& reviews = app.composition->memoryReviews()->reviews();
    ASSERT_TRUE(c.start(app)) << app.logLines();
    if (c.cardForTheTurn) {
      // The key commits the turn once the microphone has heard the user for longer than the shortest commit.
      ASSERT_TRUE(heardForACommit(app, app.microphoneChunks.load())) << app.logLines();
      const double pressedAt = app.uptimeSeconds();
      app.main.sync([&] {
        app.fnKey.setKey(true, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::duration<double>(pressedAt)));
      });
      app.release(pressedAt + 0.1);
      ASSERT_TRUE(app.waitOnMain([&] { return reviews.activeBinding().has_value(); })) << app.logLines();
      ASSERT_TRUE(app.waitOnMain([&] { return c.ended(app); })) << "the conversation stops\n" << app.logLines();
      app.main.sync([&] {
        EXPECT_TRUE(app.memoryCard->visible);
        EXPECT_EQ(reviews.controller()->presentedCard()->exactContent, kRememberedFact);
        EXPECT_FALSE(app.composition->dictation().activeSessionTurn()) << "the card settled the turn";
        EXPECT_FALSE(app.composition->voiceEngine().isCapturing());
      });
    } else {
      app.main.sync([&] {
        EXPECT_FALSE(reviews.memoryReviewSurfaceHasNoCompetingInteraction()) << "the session keeps the card away";
        EXPECT_TRUE(reviews.autoPresentationSuppressed());
      });
      int polls = 0;
      ASSERT_TRUE(app.waitOnMain([&] {
        if (c.ended(app)) return true;
        if (polls++ % 100 == 0) c.stop(app);
        return false;
      })) << app.logLines();
      EXPECT_TRUE(app.waitOnMain([&] {
        return reviews.memoryReviewSurfaceHasNoCompetingInteraction() && !reviews.autoPresentationSuppressed();
      })) << "the ended session lets the surface be looked at again\n" << app.logLines();
    }
    app.stopMicrophone();
  }
}

// While a conversation holds its turn the recording takes neither the microphone nor a session: its bridge's
// request to present one is refused and nothing is shown.
TEST(AppBoundedRecordingTest, NoRecordingIsPresentedWhileAConversationListens) {
  ComposedDictation app(false, {}, GatewayFinal::conversation, [](ComposedDictation& a) {
    scriptedPhysicalMicrophone(a);
    a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
  });
  ASSERT_TRUE(conversationListening(app)) << app.logLines();
  std::optional<std::optional<BoundedRecordingAppEffectReceipt>> answered;
  app.main.sync([&] {
    BoundedRecordingAppController& recording = app.composition->boundedRecording().controller();
    const BoundedRecordingAppEffect::PresentSession present{
        BoundedRecordingSessionPresentation{Uuid::random(), recording.authority()}};
    recording.applyEffect(BoundedRecordingAppEffectRequest{Uuid::random(), recording.authority(), {present}},
                          [&](std::optional<BoundedRecordingAppEffectReceipt> receipt) { answered = receipt; });
  });
  ASSERT_TRUE(app.waitOnMain([&] { return answered.has_value(); }));
  app.main.sync([&] {
    EXPECT_FALSE(answered->has_value()) << "the presentation is refused";
    EXPECT_FALSE(app.composition->boundedRecording().controller().sessionID());
  });
  app.stopMicrophone();
}


// The recording binds its own capture on the microphone already running.
bool recordingBoundAgain(ComposedDictation& app) {
  return app.askHeldOverMicrophone() && app.waitOnMain([&] {
    const BoundedRecordingAppController& recording = app.composition->boundedRecording().controller();
    return recording.phase() == BoundedRecordingBridgePhase::recording && recording.binding().has_value();
  });
}

// The key pressed and let go at once: inside a conversation it commits the turn heard, beside a recording it
// pauses it.
void tapKey(ComposedDictation& app) {
  const double pressedAt = app.uptimeSeconds();
  app.main.sync([&] {
    app.fnKey.setKey(true, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(pressedAt)));
  });
  app.release(pressedAt + 0.1);
}

bool titled(ComposedDictation& app, std::string_view title) {
  return app.main.sync([&] { return std::ranges::find(app.status.titles, title) != app.status.titles.end(); });
}

// Only one bounded session runs at a time, and a start of the other kind is refused before its bridge is asked.
// A recording asked for inside a conversation is refused, the conversation listens on, and recording is left sound:
// once the conversation has ended, the next request to record records. A conversation asked for beside a paused recording is refused, the
// recording stays paused and the one pill stays the recording's, whichever kind ticks.
TEST(AppBoundedSessionGateTest, AStartOfOneKindIsRefusedWhileTheOtherHoldsItsSession) {
  {
    SCOPED_TRACE("a recording asked for inside a conversation");
    MainQueueQt qt;
    ComposedDictation app(false, {}, GatewayFinal::recordedInConversation, conversingBesideAPill(qt));
    ASSERT_TRUE(conversationListening(app)) << app.logLines();
    const auto& conversation = app.composition->boundedConversation().controller();
    ASSERT_TRUE(heardForACommit(app, app.microphoneChunks.load())) << app.logLines();
    tapKey(app);
    // The turn's request to record is refused to the slip, and the conversation listens for its next turn.
    ASSERT_TRUE(app.waitOnMain([&] {
      return app.agentRequestContexts().size() >= 2 && conversation.phase() == BoundedConversationBridgePhase::capturing &&
             conversation.turn() && conversation.turn()->generation == 2;
    })) << app.logLines();
    app.main.sync([&] {
      EXPECT_FALSE(app.composition->boundedRecording().controller().sessionID()) << "no recording beside it";
    });
    EXPECT_TRUE(titled(app, "会话指令未通过当前精确会话身份；未执行")) << ::testing::PrintToString(app.status.titles);
    app.main.post([&] {
      app.composition->boundedRecording().pill()->requestStop(BoundedSessionPrivacyPillController::Source::visibleButton);
    });
    ASSERT_NO_FATAL_FAILURE(expectConversationEnded(app, "连续对话已结束"));
    ASSERT_TRUE(recordingBoundAgain(app)) << "recording was left poisoned\n" << app.logLines();
    EXPECT_EQ(app.logLines().find("有界录音 fail-closed"), std::string::npos) << app.logLines();
    app.stopMicrophone();
    qt.endWith(app);
  }
  {
    SCOPED_TRACE("a conversation asked for beside a paused recording");
    MainQueueQt qt;
    ComposedDictation app(false, {}, GatewayFinal::conversedBesideRecording, [&](ComposedDictation& a) {
      scriptedPhysicalMicrophone(a);
      a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
      qt.makeOn(a.main);
      a.makePill = offscreenPill;
    });
    ASSERT_TRUE(recordingBound(app)) << app.logLines();
    const auto& recording = app.composition->boundedRecording().controller();
    const auto& conversation = app.composition->boundedConversation().controller();
    tapKey(app);
    ASSERT_TRUE(app.waitOnMain([&] { return recording.phase() == BoundedRecordingBridgePhase::paused; }))
        << app.logLines();
    const std::size_t asked = app.agentRequestContexts().size();
    ASSERT_TRUE(app.askHeldOverMicrophone());
    ASSERT_TRUE(app.waitOnMain([&] {
      return app.agentRequestContexts().size() > asked && !app.composition->dictation().activeSessionTurn();
    })) << app.logLines();
    // Both kinds tick, twice each: the pill stays the paused recording's.
    for (int round = 0; round < 2; ++round) {
      app.main.sync([&] {
        app.composition->boundedConversation().controller().tick();
        app.composition->boundedRecording().controller().tick();
      });
    }
    // A tick asked of each bridge after them is answered once theirs were taken.
    std::atomic<int> answered{0};
    app.main.sync([&] {
      app.composition->boundedConversation().controller().callBridge(
          [](BoundedConversationAppBridge& bridge) { return bridge.tick(); }, [&](const auto&) { ++answered; });
      app.composition->boundedRecording().controller().callBridge(
          [](BoundedRecordingAppBridge& bridge) { return bridge.tick(); }, [&](const auto&) { ++answered; });
    });
    ASSERT_TRUE(app.waitOnMain([&] { return answered.load() == 2; })) << app.logLines();
    app.main.sync([&] {
      EXPECT_EQ(conversation.phase(), BoundedConversationBridgePhase::idle);
      EXPECT_FALSE(conversation.turn());
      EXPECT_EQ(recording.phase(), BoundedRecordingBridgePhase::paused);
      const auto snapshot = app.composition->boundedRecording().pill()->currentSnapshot();
      ASSERT_TRUE(snapshot.has_value());
      EXPECT_EQ(snapshot->sessionID.rawValue, recording.sessionID()->lowercaseString());
      EXPECT_EQ(snapshot->kindTitle, privacy_pill::kindTitle(BoundedSessionArbiter::SessionKind::recording));
    });
    app.stopMicrophone();
    qt.endWith(app);
  }
}

// The quit with an observer campaign loaded: the recording's closeout reaches the trace as the recording's stop,
// and the teardown after it writes nothing more there and asks nothing of the application.
TEST(AppBoundedRecordingTest, TheQuitsCloseOutReachesAnObserverTraceAndTheTeardownWritesNoMore) {
  testing::ObserverLaunch launch;
  auto observer = launch.loaded();
  ASSERT_NE(observer, nullptr);
  observer->recordLaunchLifecycle();
  std::size_t linesAtQuit = 0;
  {
    ComposedDictation app(false, {}, GatewayFinal::recording, [&](ComposedDictation& a) {
      scriptedPhysicalMicrophone(a);
      a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
      a.observerCampaign = observer.get();
    });
    ASSERT_TRUE(recordingBound(app)) << app.logLines();
    std::atomic<bool> closedOut{false};
    app.main.sync([&] {
      EXPECT_TRUE(app.composition->boundedRecording().closeOutForQuit([&] { closedOut = true; }));
    });
    ASSERT_TRUE(app.waitOnMain([&] { return closedOut.load(); })) << app.logLines();
    app.main.sync([&] {
      const auto lines = launch.traceLines();
      linesAtQuit = lines.size();
      std::vector<std::string> events;
      for (const json::Value& line : lines) events.push_back(line["event"].get<std::string>());
      // The fn turn that asked for the recording, then the recording.
      EXPECT_EQ(events, (std::vector<std::string>{"qa.ready", "capture.requested", "capture.started", "gesture.action",
                                                  "capture.admission_closed", "capture.graph_retired",
                                                  "capture.callbacks_drained", "session.started",
                                                  "session.stopped"}));
      EXPECT_EQ(lines.back()["attributes"],
                json::Value({{"reason", "explicit_stop"}, {"session_kind", "recording"}, {"success", true}}));
      EXPECT_EQ(app.observerTerminations, 0);
    });
    app.stopMicrophone();
  }
  EXPECT_EQ(launch.traceLines().size(), linesAtQuit) << "the teardown wrote into the trace";
}

// A stop that finds the recording already ended by a stop before it (the pill's stop, then the quit's closeout at
// once) is no failure: the recording ends once, said so, with nothing logged as failed.
TEST(AppBoundedRecordingTest, AStopOvertakenByAnotherStopIsNoFailure) {
  MainQueueQt qt;
  ComposedDictation app(false, {}, GatewayFinal::recording, [&](ComposedDictation& a) {
    scriptedPhysicalMicrophone(a);
    a.configToken = "rT7kPq2ZxW9mLb4NvC8sYd";
    qt.makeOn(a.main);
    a.makePill = offscreenPill;
  });
  ASSERT_TRUE(recordingBound(app)) << app.logLines();
  std::atomic<bool> closedOut{false};
  app.main.sync([&] {
    app.composition->boundedRecording().pill()->requestStop(BoundedSessionPrivacyPillStopRequest::Source::visibleButton);
    EXPECT_TRUE(app.composition->boundedRecording().closeOutForQuit([&] { closedOut = true; }));
  });
  ASSERT_TRUE(app.waitOnMain([&] {
    const auto& recording = app.composition->boundedRecording().controller();
    return closedOut.load() && !recording.sessionID() && recording.phase() == BoundedRecordingBridgePhase::idle;
  })) << app.logLines();
  EXPECT_TRUE(titled(app, "录音已结束 · 已写入本地加密分段")) << ::testing::PrintToString(app.status.titles);
  EXPECT_FALSE(titled(app, "! 录音未启动：麦克风未取得物理就绪回执，请重试"))
      << ::testing::PrintToString(app.status.titles);
  EXPECT_EQ(app.logLines().find("有界录音 fail-closed"), std::string::npos) << app.logLines();
  app.stopMicrophone();
  qt.endWith(app);
}

}  // namespace
}  // namespace roridud
