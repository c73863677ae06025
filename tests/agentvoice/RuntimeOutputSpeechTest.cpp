// Runtime outputs of the system's own agent runs: the status line and task lines each kind sets, which outputs
// are heard and how, the progress throttle, approval lines, and the roads that refuse to speak without a ledger.
#include <gtest/gtest.h>

#include "AgentSpeechFixture.hpp"
#include "agentvoice/ApprovalGuidance.hpp"
#include "agentvoice/RuntimeOutputSpeech.hpp"
#include "speechout/SpeechOutputTestSupport.hpp"

namespace roridud {
namespace {

using testing::AgentSpeechFixture;

// The runtime's records as the test sets them; a missing record throws, as the store's read does.
class ScriptedRuntime final : public ConversationRuntimeReading {
 public:
  // Hands out a copy of the first record whose id matches, so a test that later edits an entry in
  // `interactions` changes what the next read sees, not a record already handed out.
  PendingInteractionRecord pendingInteraction(const StableRuntimeID<ProviderInteractionIDScope>& id) const override {
    for (const auto& record : interactions) {
      if (record.id == id) return record;
    }
    throw std::runtime_error("no interaction");
  }
  // One answer for every id: the flag stands for the whole runtime, and a test flips it between
  // two outputs rather than per record.
  bool isVoiceApprovable(const StableRuntimeID<ProviderInteractionIDScope>&) const override { return approvable; }
  // Builds a record from whatever id is asked for, so while the store is readable no delivery is
  // ever missing. Clearing the flag is the one way a test makes this read fail.
  SpeechDeliveryRecord speechDelivery(const StableRuntimeID<SpeechDeliveryIDScope>& id) const override {
    if (!deliveriesReadable) throw std::runtime_error("store unavailable");
    return testing::deliveryRecord(id.rawValue());
  }

  std::vector<PendingInteractionRecord> interactions;
  bool approvable = false;
  bool deliveriesReadable = true;
};

// Member order matters here. The handler is declared last because its initialiser takes references
// into `speech` and its callbacks reach the other members through `this`, so those exist before it
// and outlive it.
struct RuntimeFixture {
  // Every output shares the owner, conversation, task and binding. By default two outputs differ
  // in their numbers and in what the caller passes, so a test that needs a second session must
  // change `bindingID` itself.
  RuntimeOutput output(RuntimeOutputKind kind, std::string run = "run-1", std::string text = "The tests pass now") {
    // Raised before use, so the first output is output-1 with event-1. Tests rely on the count:
    // the fourth output made by a fixture is output-4.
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
  // Builds an acknowledged approval for run-1 on binding-1, which are also the defaults of
  // `output`, so the two match without further setup. What varies is the prompt, the action class
  // and the schema.
  PendingInteractionRecord approval(std::string prompt, std::optional<std::string> actionClass,
                                    std::optional<ProviderInteractionSchema> schema = std::nullopt) {
    // Read once, so the creation and update times are equal and the expiry lies exactly 600 past
    // them on the scripted clock.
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
                                             .interactionSchema = std::move(schema),
                                             .prompt = std::move(prompt),
                                             .state = ProviderInteractionState::acknowledged,
                                             .expiresAt = now.adding(600),
                                             .createdAt = now,
                                             .updatedAt = now});
  }
  void handle(const RuntimeOutput& value) { handler.handleRuntimeOutput(value); }
  // The detail of the newest state the handler set, or an empty string before the first one.
  // Earlier lines stay in `speech.states`.
  [[nodiscard]] std::string line() const { return speech.states.empty() ? "" : speech.states.back().second; }

  AgentSpeechFixture speech;
  ScriptedRuntime runtime;
  // When false, the handler's runtime callback returns null, which stands for a runtime that is
  // not there at all, as opposed to one whose store throws.
  bool runtimeComposed = true;
  AppState current = AppState::idle;
  int menuRefreshes = 0;
  int serial = 0;
  // The callbacks read the fixture's members at each call, so a test can change `runtimeComposed`
  // or `current` after construction and the handler sees it with its next output.
  RuntimeOutputSpeech handler{RuntimeOutputSpeech::Dependencies{
      speech.speech, speech.languages, speech.queue.clock,
      [this]() -> ConversationRuntimeReading* { return runtimeComposed ? &runtime : nullptr; },
      [this] { return current; },
      [this](AppState state, std::string detail) {
        // Updates both what the handler reads back and the recorded history. A test that assigns
        // `current` directly changes the first without adding a line to the second.
        current = state;
        speech.states.emplace_back(state, std::move(detail));
      },
      [this] { ++menuRefreshes; }}};
};

// Each row runs on a fixture of its own, so exactly one menu refresh and at most one utterance can
// be expected. Without that, speech from an earlier row would shift the index and the counts.
TEST(RuntimeOutputSpeechTest, EachKindSetsItsLineAndTaskStateAndIsHeardWithItsPriority) {
  struct Case {
    RuntimeOutputKind kind;
    std::string line;
    // No value means the kind sets its line but is not heard, as with confirming when no approval
    // is waiting.
    std::optional<SpeechQueuePriority> priority;
    bool preserve;
  };
  const Case cases[] = {
      {RuntimeOutputKind::confirming, "正在确认精确 session；尚未宣称 started", std::nullopt, false},
      {RuntimeOutputKind::started, "Agent 已确认接收，工作中…", SpeechQueuePriority::accepted, false},
      {RuntimeOutputKind::question, "精确 session 等待输入…", SpeechQueuePriority::interaction, true},
      {RuntimeOutputKind::interactionResolved, "精确 session 已收到回复，继续工作…", SpeechQueuePriority::routineProgress, false},
      {RuntimeOutputKind::interactionUncertain, "Provider 未确认这次回复；已阻止自动重试", SpeechQueuePriority::terminal, true},
      {RuntimeOutputKind::ambiguous, "Provider 结果不确定；未自动重发 · 在 Agent Island 点 Stop run 释放该会话",
       SpeechQueuePriority::terminal, true},
      {RuntimeOutputKind::deliveryUncertain, "上次语音可能已播放；已阻止重复播报", SpeechQueuePriority::terminal, true},
      {RuntimeOutputKind::failed, "本地 Agent 执行失败", SpeechQueuePriority::terminal, true},
  };
  for (const auto& [kind, line, priority, preserve] : cases) {
    RuntimeFixture f;
    f.handle(f.output(kind));
    EXPECT_EQ(f.line(), line) << static_cast<int>(kind);
    EXPECT_EQ(f.menuRefreshes, 1);
    // Asserted rather than expected because the checks below index the first utterance, which
    // would be out of range if nothing had been spoken.
    ASSERT_EQ(f.speech.spoken.size(), priority ? 1u : 0u) << static_cast<int>(kind);
    if (!priority) continue;
    EXPECT_EQ(f.speech.spoken[0].priority, *priority);
    EXPECT_EQ(f.speech.spoken[0].preserveIfInterrupted, preserve);
    EXPECT_EQ(f.speech.spoken[0].runID, AgentRunID("run-1"));
    EXPECT_FALSE(f.speech.spoken[0].delivery);
    // An uncertain run froze its session: what is heard names the stop that releases it.
    EXPECT_EQ(f.speech.spokenTexts[0].find("Stop run") != std::string::npos, kind == RuntimeOutputKind::ambiguous)
        << f.speech.spokenTexts[0];
  }
}

// The scripted clock runs through the window: the start is heard at 0, progress at 29 is shown but
// silent, progress at 30 is heard, and progress at 59 is silent again because only 29 have passed
// since the last one heard.
TEST(RuntimeOutputSpeechTest, ProgressIsHeardAtMostEveryThirtySecondsAndNeverChangesTheLineWhileSpeaking) {
  RuntimeFixture f;
  f.handle(f.output(RuntimeOutputKind::started));
  EXPECT_EQ(f.handler.taskMenuLines().at("run-1").state, StatusMenuTaskState::running);
  f.speech.queue.advance(29);
  f.handle(f.output(RuntimeOutputKind::progress));
  EXPECT_EQ(f.line(), "Agent 工作中…");
  EXPECT_EQ(f.speech.spoken.size(), 1u);  // only the start
  // Brings the clock to exactly 30, so the limit is inclusive. It also shows that the silent
  // progress at 29 did not restart the window, or this one would be refused too.
  f.speech.queue.advance(1);
  // Set directly, as if speech were playing. The next progress must leave the state history
  // untouched and still be queued to be heard.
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
  // Turns off the speech alone: the run still gets its task line, which makes two.
  quiet.shouldSpeak = false;
  f.handle(quiet);
  EXPECT_EQ(f.speech.spoken.size(), 2u);
  EXPECT_EQ(f.handler.taskMenuLines().size(), 2u);
}

// Run-1 ends while run-2 is still working, so the line speaks of other tasks and the state does
// not return to idle until run-2 ends as well.
TEST(RuntimeOutputSpeechTest, TheLastOfTwoRunsReturnsToIdleAndAnEmptyTerminalTextKeepsTheLastStatus) {
  RuntimeFixture f;
  f.handle(f.output(RuntimeOutputKind::started, "run-1"));
  f.handle(f.output(RuntimeOutputKind::started, "run-2"));
  f.handle(f.output(RuntimeOutputKind::completed, "run-1", "First done"));
  EXPECT_EQ(f.line(), "其他 Agent 任务仍在运行…");
  EXPECT_EQ(f.handler.lastAgentStatus(), "First done");
  // The fourth output of this fixture, hence the output-4 expected below. Its empty text must not
  // overwrite the status left by run-1.
  f.handle(f.output(RuntimeOutputKind::cancelled, "run-2", ""));
  EXPECT_EQ(f.current, AppState::idle);
  EXPECT_EQ(f.handler.lastAgentStatus(), "First done");
  EXPECT_TRUE(f.handler.taskMenuLines().empty());
  // The empty text cannot be sealed: nothing is heard, and the event is settled deferred.
  EXPECT_EQ(f.speech.settledWithoutSpeech.back().correlationID, "output-4");
}

TEST(RuntimeOutputSpeechTest, ApprovalLinesShowTheCommandAndThePhraseAndTheApprovalIsSpokenWithItsCode) {
  RuntimeFixture f;
  const auto withSummary = f.approval("Run once: touch approved.txt", "item/commandExecution/requestApproval");
  // A prompt that must not reach the line. Further down, its approval is shown with a general
  // sentence only, although voice approval is switched on by then.
  const auto withoutSummary = f.approval("password=hunter2", "write");
  f.runtime.interactions = {withSummary, withoutSummary};
  auto output = f.output(RuntimeOutputKind::approval, "run-1", "Codex。项目 alpha 需要精确批准。批准前请核对会话和请求的操作。");
  // The authority ties an output to its stored record: the handler finds the prompt and the
  // challenge through it, and without it the output is treated as a plain wait for input.
  output.interactionAuthority = withSummary.immutableAuthority();
  ASSERT_TRUE(output.interactionAuthority);
  // Neither by voice nor on the island: the line and the speech say so and what the user can do.
  f.handle(output);
  EXPECT_EQ(f.line(), "审批：Run once: touch approved.txt · 无法语音或在浮岛批准；可在浮岛停止该任务");
  EXPECT_EQ(f.handler.pendingInteractions().at("binding-1").size(), 1u);
  ASSERT_EQ(f.speech.spokenTexts.size(), 1u);
  EXPECT_NE(f.speech.spokenTexts[0].find("无法用语音或在浮岛上批准"), std::string::npos) << f.speech.spokenTexts[0];

  // The record stays the same and only the runtime's answer changes, so the difference in line and
  // speech comes from that answer alone.
  f.runtime.approvable = true;
  output.id = "output-approvable";
  f.handle(output);
  const std::string token = withSummary.approvalChallengeToken();
  EXPECT_EQ(f.line(), "审批：Run once: touch approved.txt · 说 approve challenge " + token);
  // Spoken with the code one character at a time, in the task's language, after the announcement itself.
  ASSERT_EQ(f.speech.spokenTexts.size(), 2u);
  const std::string& spoken = f.speech.spokenTexts[1];
  EXPECT_EQ(spoken.find("Codex。项目 alpha 需要精确批准。"), 0u) << spoken;
  EXPECT_NE(spoken.find("approve challenge，再逐个念出代码：" + ApprovalGuidance::spelledCode(token, "zh-Hans") + "。"),
            std::string::npos)
      << spoken;
  // The line shows the code whole, to be read, while the speech must carry it only in spelled
  // form. Finding the raw token here would mean it had been passed on unspelled.
  EXPECT_EQ(spoken.find(token), std::string::npos) << "the code was not spelled";

  // One the island can act on shows the exact command its schema carries, as the island does.
  const std::string prompt = "Create the requested file. Run once: touch approved.txt";
  const auto typed = f.approval(prompt, "item/commandExecution/requestApproval",
                                ProviderApprovalInteractionSchema{.prompt = prompt});
  f.runtime.interactions.push_back(typed);
  output.interactionAuthority = typed.immutableAuthority();
  output.id = "output-typed";
  f.handle(output);
  EXPECT_EQ(f.line(), "审批：Create the requested file. Run once: touch approved.txt · 说 approve challenge " +
                          typed.approvalChallengeToken());

  // Voice approval is still on, so the general line comes from the record itself and not from the
  // switch.
  output.interactionAuthority = withoutSummary.immutableAuthority();
  f.handle(output);
  EXPECT_EQ(f.line(), "审批需在原 session 查看并确认（语音审批已禁用）");
  // With no authority there is no record to look up, and the approval falls back to the same line
  // a question sets.
  output.interactionAuthority.reset();
  f.handle(output);
  EXPECT_EQ(f.line(), "精确 session 等待输入…");
  // All the approvals above belong to run-1 on binding-1, so the end of that one run clears the
  // whole map.
  f.handle(f.output(RuntimeOutputKind::completed));
  EXPECT_TRUE(f.handler.pendingInteractions().empty());
}

// Letters are put in upper case and digits become words of the language, with the separator that
// language uses. French has no words of its own here and gets the English ones: "ef7a0" gives "E,
// F, seven, A, zero".
TEST(RuntimeOutputSpeechTest, ChallengeCodesAreSpelledInTheUsersLanguage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"zh-Hans", "E、F、七、A、零"},
      {"zh-Hant", "E、F、七、A、零"},
      {"en", "E, F, seven, A, zero"},
      {"ja", "E、F、ナナ、A、ゼロ"},
      {"ko", "E, F, 칠, A, 영"},
      {"fr", "E, F, seven, A, zero"},
  };
  for (const auto& [language, spelled] : cases) {
    EXPECT_EQ(ApprovalGuidance::spelledCode("ef7a0", language), spelled) << language;
  }
  EXPECT_EQ(ApprovalGuidance::voiceApprovalSentence("3f", "en"),
            "To approve by voice, hold the key and say approve challenge, then the code: three, F.");
}

// A second task to a session whose run waits for an approval waits behind it: the user hears why and what frees
// it, by voice or only by stopping the waiting run.
TEST(RuntimeOutputSpeechTest, ATaskHeldBehindAWaitingApprovalSaysWhyItWaitsAndWhatTheUserCanDo) {
  for (const bool approvable : {true, false}) {
    RuntimeFixture f;
    f.runtime.approvable = approvable;
    const auto waiting = f.approval("Run once: ls; rm notes.txt", "item/commandExecution/requestApproval");
    f.runtime.interactions = {waiting};
    auto approval = f.output(RuntimeOutputKind::approval);
    approval.interactionAuthority = waiting.immutableAuthority();
    f.handle(approval);
    // The approval has already been spoken by now, so the count is kept to prove that the held
    // task adds exactly one utterance.
    const std::size_t spokenBefore = f.speech.spokenTexts.size();

    // The new run shares binding-1 with the waiting approval, and that is what holds it. Its text
    // is English, so the reason is spoken in English while the line on screen stays Chinese.
    f.handle(f.output(RuntimeOutputKind::confirming, "run-2", "Roridud. Project alpha is in progress."));
    EXPECT_EQ(f.line().find("新任务排在等待审批的任务后面 · 审批："), 0u) << f.line();
    ASSERT_EQ(f.speech.spokenTexts.size(), spokenBefore + 1);
    EXPECT_EQ(f.speech.spokenTexts.back(), ApprovalGuidance::heldBehindApprovalSentence("en", approvable));
    EXPECT_EQ(f.speech.spoken.back().runID, AgentRunID("run-2"));
    EXPECT_EQ(f.handler.taskMenuLines().at("run-2").state, StatusMenuTaskState::confirming);

    // Another session's task, or one with nothing waiting, is confirmed quietly as before.
    auto elsewhere = f.output(RuntimeOutputKind::confirming, "run-3");
    // The approval on binding-1 is still waiting. Only the different binding makes this
    // confirmation quiet, and the count below stays where the held task left it.
    elsewhere.bindingID = SessionBindingID("binding-2");
    f.handle(elsewhere);
    EXPECT_EQ(f.line(), "正在确认精确 session；尚未宣称 started");
    EXPECT_EQ(f.speech.spokenTexts.size(), spokenBefore + 1);
  }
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
  // Output from another run sets a line of its own. The approval's line must then be available
  // again word for word, challenge included.
  f.handle(f.output(RuntimeOutputKind::progress, "run-2"));
  EXPECT_EQ(f.handler.waitingApprovalLine(), shown);

  // Only the stored record changes and no output is handled, so the handler has to read the
  // record's state again when asked instead of trusting what it remembered.
  f.runtime.interactions[0].state = ProviderInteractionState::answered;
  EXPECT_EQ(f.handler.waitingApprovalLine(), std::nullopt);
  // Put back to waiting, so that the empty answer at the end can come only from the resolved
  // output and not from the record's state.
  f.runtime.interactions[0].state = ProviderInteractionState::acknowledged;
  auto resolved = f.output(RuntimeOutputKind::interactionResolved);
  resolved.interactionAuthority = waiting.immutableAuthority();
  f.handle(resolved);
  EXPECT_EQ(f.handler.waitingApprovalLine(), std::nullopt);
}

// The same output is tried three times: with no runtime, with a store that throws, and with a
// readable one. The first two set a line and stay silent, and neither uses the output up, since
// the third is heard.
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
  // Covers both refusals: neither the missing runtime nor the unreadable record let anything
  // through to speech.
  EXPECT_TRUE(f.speech.spoken.empty());

  f.runtime.deliveriesReadable = true;
  f.handle(output);
  ASSERT_EQ(f.speech.spoken.size(), 1u);
  EXPECT_TRUE(f.speech.spoken[0].deliveryAlreadyPersisted);
  // The report's key is made from the provider, the binding, the event and the run, not from the
  // output's id. The id is only where the pending report is filed until it is settled.
  const auto key = *AgentEventSpeech::supervisedReportKey("codex", "binding-1", output.eventID->rawValue(), "run-1");
  EXPECT_EQ(f.speech.speech.pendingSupervisedReports().at(output.id).dedupKey, key);

  // Generation 0 cannot be sealed: the persisted record is settled without speech, deferred.
  output.generation = 0;
  // A new id, so that the settlement checked below can be told apart from the output already
  // spoken.
  output.id = "output-zero";
  ::testing::internal::CaptureStderr();
  f.handle(output);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Agent event envelope 无法密封"), std::string::npos);
  EXPECT_EQ(f.speech.settledWithoutSpeech.back().correlationID, "output-zero");
  EXPECT_TRUE(f.speech.settledWithoutSpeech.back().deliveryAlreadyPersisted);
}

// Pruning depends on both count and age. With 64 entries, even those aged 900 stay. The 65th
// triggers it, and then all 64 old ones go while the one aged 899 is kept, which puts the age
// limit at 900.
TEST(RuntimeOutputSpeechTest, RecentReportsArePrunedOnlyPastSixtyFourEntries) {
  RuntimeFixture f;
  // A reference to the live map, not a copy: the entries added here are the ones the handler
  // prunes, and the sizes checked below show its work.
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
