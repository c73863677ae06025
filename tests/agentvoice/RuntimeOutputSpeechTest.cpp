// Runtime outputs of the system's own agent runs: the status line and task lines each kind sets, which outputs
// are heard and how, the progress throttle, approval lines, and the roads that refuse to speak without a ledger.
#include <gtest/gtest.h>

#include "AgentSpeechFixture.hpp"
#include "agentvoice/RuntimeOutputSpeech.hpp"
#include "speechout/SpeechOutputTestSupport.hpp"

namespace roridud {
namespace {

using testing::AgentSpeechFixture;

// The runtime's records as the test sets them; a missing record throws, as the store's read does.
class ScriptedRuntime final : public ConversationRuntimeReading {
 public:
  PendingInteractionRecord pendingInteraction(const StableRuntimeID<ProviderInteractionIDScope>& id) const override {
    for (const auto& record : interactions) {
      if (record.id == id) return record;
    }
    throw std::runtime_error("no interaction");
  }
  bool isVoiceApprovable(const StableRuntimeID<ProviderInteractionIDScope>&) const override { return approvable; }
  SpeechDeliveryRecord speechDelivery(const StableRuntimeID<SpeechDeliveryIDScope>& id) const override {
    if (!deliveriesReadable) throw std::runtime_error("store unavailable");
    return testing::deliveryRecord(id.rawValue());
  }

  std::vector<PendingInteractionRecord> interactions;
  bool approvable = false;
  bool deliveriesReadable = true;
};

struct RuntimeFixture {
  RuntimeOutput output(RuntimeOutputKind kind, std::string run = "run-1", std::string text = "The tests pass now") {
    ++serial;
    return RuntimeOutput{.id = "output-" + std::to_string(serial),
                         .ownerID = OwnerID("owner_a"),
                         .conversationID = StableRuntimeID<VoiceConversationIDScope>("conversation-1"),
                         .turnID = StableRuntimeID<VoiceTurnIDScope>("turn-1"),
                         .taskID = AgentTaskID("task-1"),
                         .runID = AgentRunID(std::move(run)),
                         .generation = 1,
                         .bindingID = SessionBindingID("binding-1"),
                         .projectTitle = "alpha",
                         .taskSummary = std::nullopt,
                         .provider = ProviderKind::codex,
                         .kind = kind,
                         .text = std::move(text),
                         .shouldSpeak = true,
                         .isRecovery = false,
                         .eventID = StableRuntimeID<AgentEventIDScope>("event-" + std::to_string(serial)),
                         .interactionSchema = std::nullopt,
                         .interactionAuthority = std::nullopt,
                         .speechDeliveryID = std::nullopt,
                         .createdAt = speech.queue.clock.wallNow(),
                         .semanticOriginNanoseconds = 0};
  }
  PendingInteractionRecord approval(std::string prompt, std::optional<std::string> actionClass) {
    const Date now = speech.queue.clock.wallNow();
    return PendingInteractionRecord::minted({.ownerID = OwnerID("owner_a"),
                                             .runID = AgentRunID("run-1"),
                                             .bindingID = SessionBindingID("binding-1"),
                                             .generation = 1,
                                             .providerRequestID = "req-42",
                                             .kind = ProviderInteractionKind::approval,
                                             .providerEventID = "evt-1",
                                             .actionClass = std::move(actionClass),
                                             .operationID = "op-1",
                                             .interactionSchema = std::nullopt,
                                             .prompt = std::move(prompt),
                                             .state = ProviderInteractionState::acknowledged,
                                             .expiresAt = now.adding(600),
                                             .createdAt = now,
                                             .updatedAt = now});
  }
  void handle(const RuntimeOutput& value) { handler.handleRuntimeOutput(value); }
  [[nodiscard]] std::string line() const { return speech.states.empty() ? "" : speech.states.back().second; }

  AgentSpeechFixture speech;
  ScriptedRuntime runtime;
  bool runtimeComposed = true;
  AppState current = AppState::idle;
  int menuRefreshes = 0;
  int serial = 0;
  RuntimeOutputSpeech handler{RuntimeOutputSpeech::Dependencies{
      speech.speech, speech.languages, speech.queue.clock,
      [this]() -> ConversationRuntimeReading* { return runtimeComposed ? &runtime : nullptr; },
      [this] { return current; },
      [this](AppState state, std::string detail) {
        current = state;
        speech.states.emplace_back(state, std::move(detail));
      },
      [this] { ++menuRefreshes; }}};
};

TEST(RuntimeOutputSpeechTest, EachKindSetsItsLineAndTaskStateAndIsHeardWithItsPriority) {
  struct Case {
    RuntimeOutputKind kind;
    std::string line;
    std::optional<SpeechQueuePriority> priority;
    bool preserve;
  };
  const Case cases[] = {
      {RuntimeOutputKind::confirming, "正在确认精确 session；尚未宣称 started", std::nullopt, false},
      {RuntimeOutputKind::started, "Agent 已确认接收，工作中…", SpeechQueuePriority::accepted, false},
      {RuntimeOutputKind::question, "精确 session 等待输入…", SpeechQueuePriority::interaction, true},
      {RuntimeOutputKind::interactionResolved, "精确 session 已收到回复，继续工作…", SpeechQueuePriority::routineProgress, false},
      {RuntimeOutputKind::interactionUncertain, "Provider 未确认这次回复；已阻止自动重试", SpeechQueuePriority::terminal, true},
      {RuntimeOutputKind::ambiguous, "Provider 结果不确定；未自动重发", SpeechQueuePriority::terminal, true},
      {RuntimeOutputKind::deliveryUncertain, "上次语音可能已播放；已阻止重复播报", SpeechQueuePriority::terminal, true},
      {RuntimeOutputKind::failed, "本地 Agent 执行失败", SpeechQueuePriority::terminal, true},
  };
  for (const auto& [kind, line, priority, preserve] : cases) {
    RuntimeFixture f;
    f.handle(f.output(kind));
    EXPECT_EQ(f.line(), line) << static_cast<int>(kind);
    EXPECT_EQ(f.menuRefreshes, 1);
    ASSERT_EQ(f.speech.spoken.size(), priority ? 1u : 0u) << static_cast<int>(kind);
    if (!priority) continue;
    EXPECT_EQ(f.speech.spoken[0].priority, *priority);
    EXPECT_EQ(f.speech.spoken[0].preserveIfInterrupted, preserve);
    EXPECT_EQ(f.speech.spoken[0].runID, AgentRunID("run-1"));
    EXPECT_FALSE(f.speech.spoken[0].delivery);
  }
}

TEST(RuntimeOutputSpeechTest, ProgressIsHeardAtMostEveryThirtySecondsAndNeverChangesTheLineWhileSpeaking) {
  RuntimeFixture f;
  f.handle(f.output(RuntimeOutputKind::started));
  EXPECT_EQ(f.handler.taskMenuLines().at("run-1").state, StatusMenuTaskState::running);
  f.speech.queue.advance(29);
  f.handle(f.output(RuntimeOutputKind::progress));
  EXPECT_EQ(f.line(), "Agent 工作中…");
  EXPECT_EQ(f.speech.spoken.size(), 1u);  // only the start
  f.speech.queue.advance(1);
  f.current = AppState::speaking;
  const auto states = f.speech.states.size();
  f.handle(f.output(RuntimeOutputKind::progress));
  EXPECT_EQ(f.speech.states.size(), states);
  ASSERT_EQ(f.speech.spoken.size(), 2u);
  EXPECT_EQ(f.speech.spoken[1].priority, SpeechQueuePriority::routineProgress);
  f.speech.queue.advance(29);
  f.handle(f.output(RuntimeOutputKind::progress));
  EXPECT_EQ(f.speech.spoken.size(), 2u);  // the window restarted
  auto quiet = f.output(RuntimeOutputKind::started, "run-2");
  quiet.shouldSpeak = false;
  f.handle(quiet);
  EXPECT_EQ(f.speech.spoken.size(), 2u);
  EXPECT_EQ(f.handler.taskMenuLines().size(), 2u);
}

TEST(RuntimeOutputSpeechTest, TheLastOfTwoRunsReturnsToIdleAndAnEmptyTerminalTextKeepsTheLastStatus) {
  RuntimeFixture f;
  f.handle(f.output(RuntimeOutputKind::started, "run-1"));
  f.handle(f.output(RuntimeOutputKind::started, "run-2"));
  f.handle(f.output(RuntimeOutputKind::completed, "run-1", "First done"));
  EXPECT_EQ(f.line(), "其他 Agent 任务仍在运行…");
  EXPECT_EQ(f.handler.lastAgentStatus(), "First done");
  f.handle(f.output(RuntimeOutputKind::cancelled, "run-2", ""));
  EXPECT_EQ(f.current, AppState::idle);
  EXPECT_EQ(f.handler.lastAgentStatus(), "First done");
  EXPECT_TRUE(f.handler.taskMenuLines().empty());
  // The empty text cannot be sealed: nothing is heard, and the event is settled deferred.
  EXPECT_EQ(f.speech.settledWithoutSpeech.back().correlationID, "output-4");
}

TEST(RuntimeOutputSpeechTest, ApprovalLinesNameTheActionOrSayWhyVoiceApprovalIsOff) {
  RuntimeFixture f;
  const auto withSummary = f.approval("Allow the agent to update the project dependencies now", "rm -rf /tmp/x");
  const auto withoutSummary = f.approval("ok", "write");
  f.runtime.interactions = {withSummary, withoutSummary};
  auto output = f.output(RuntimeOutputKind::approval);
  output.interactionAuthority = withSummary.immutableAuthority();
  ASSERT_TRUE(output.interactionAuthority);
  f.handle(output);
  // The raw shell command becomes the safety sentence, cut to 36 characters and trimmed.
  EXPECT_EQ(f.line(), "审批 Sensitive or executable details are · request req-42 · 请在 provider session 内确认（该 provider 不支持语音审批）");
  EXPECT_EQ(f.handler.pendingInteractions().at("binding-1").size(), 1u);
  f.runtime.approvable = true;
  f.handle(output);
  EXPECT_NE(f.line().find(" · 说 approve challenge " + withSummary.approvalChallengeToken()), std::string::npos);
  output.interactionAuthority = withoutSummary.immutableAuthority();
  f.handle(output);
  EXPECT_EQ(f.line(), "审批需在原 session 查看并确认（语音审批已禁用）");
  output.interactionAuthority.reset();
  f.handle(output);
  EXPECT_EQ(f.line(), "精确 session 等待输入…");
  f.handle(f.output(RuntimeOutputKind::completed));
  EXPECT_TRUE(f.handler.pendingInteractions().empty());
}

// When something else took the line over (the approval's own announcement), the approval still waiting gives it
// back with its challenge; an answered or resolved approval gives nothing.
TEST(RuntimeOutputSpeechTest, TheLineOfAWaitingApprovalOutlastsWhatTookItOver) {
  RuntimeFixture f;
  f.runtime.approvable = true;
  const auto waiting = f.approval("Allow the agent to update the project dependencies now", "write");
  f.runtime.interactions = {waiting};
  auto output = f.output(RuntimeOutputKind::approval);
  output.interactionAuthority = waiting.immutableAuthority();
  f.handle(output);
  const std::string shown = f.line();
  ASSERT_NE(shown.find("approve challenge " + waiting.approvalChallengeToken()), std::string::npos);
  f.handle(f.output(RuntimeOutputKind::progress, "run-2"));
  EXPECT_EQ(f.handler.waitingApprovalLine(), shown);

  f.runtime.interactions[0].state = ProviderInteractionState::answered;
  EXPECT_EQ(f.handler.waitingApprovalLine(), std::nullopt);
  f.runtime.interactions[0].state = ProviderInteractionState::acknowledged;
  auto resolved = f.output(RuntimeOutputKind::interactionResolved);
  resolved.interactionAuthority = waiting.immutableAuthority();
  f.handle(resolved);
  EXPECT_EQ(f.handler.waitingApprovalLine(), std::nullopt);
}

TEST(RuntimeOutputSpeechTest, AnOutputTiedToADeliveryRecordIsHeardOnlyWithItsLedgerAndRemembersItsReport) {
  RuntimeFixture f;
  auto output = f.output(RuntimeOutputKind::completed);
  output.speechDeliveryID = StableRuntimeID<SpeechDeliveryIDScope>("delivery-1");
  f.runtimeComposed = false;
  f.handle(output);
  EXPECT_EQ(f.line(), "终态已保存，但 runtime 已不可用");
  f.runtimeComposed = true;
  f.runtime.deliveriesReadable = false;
  ::testing::internal::CaptureStderr();
  f.handle(output);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("持久化语音回执无法读取；拒绝无账本终态播报"), std::string::npos);
  EXPECT_EQ(f.line(), "终态已保存，但语音播报等待恢复");
  EXPECT_TRUE(f.speech.spoken.empty());

  f.runtime.deliveriesReadable = true;
  f.handle(output);
  ASSERT_EQ(f.speech.spoken.size(), 1u);
  EXPECT_TRUE(f.speech.spoken[0].deliveryAlreadyPersisted);
  const auto key = *AgentEventSpeech::supervisedReportKey("codex", "binding-1", output.eventID->rawValue(), "run-1");
  EXPECT_EQ(f.speech.speech.pendingSupervisedReports().at(output.id).dedupKey, key);

  // Generation 0 cannot be sealed: the persisted record is settled without speech, deferred.
  output.generation = 0;
  output.id = "output-zero";
  ::testing::internal::CaptureStderr();
  f.handle(output);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Agent event envelope 无法密封"), std::string::npos);
  EXPECT_EQ(f.speech.settledWithoutSpeech.back().correlationID, "output-zero");
  EXPECT_TRUE(f.speech.settledWithoutSpeech.back().deliveryAlreadyPersisted);
}

TEST(RuntimeOutputSpeechTest, RecentReportsArePrunedOnlyPastSixtyFourEntries) {
  RuntimeFixture f;
  auto& recent = f.speech.speech.recentSupervisedReports();
  for (int index = 0; index < 64; ++index) recent["stale-" + std::to_string(index)] = f.speech.queue.now() - 900;
  f.handle(f.output(RuntimeOutputKind::confirming));
  EXPECT_EQ(recent.size(), 64u);
  recent["fresh"] = f.speech.queue.now() - 899;
  f.handle(f.output(RuntimeOutputKind::confirming));
  EXPECT_EQ(recent.size(), 1u);
  EXPECT_TRUE(recent.contains("fresh"));
}

}  // namespace
}  // namespace roridud
