// Agent-event speech on the application side: each delegated request is boarded, held, settled or sealed and
// planned like an answer; the sealed speech port (a double that takes the binding, as the application's port
// does) hands it on, and every outcome comes back to the board and the queue's claim.
#include <gtest/gtest.h>

#include "AgentSpeechFixture.hpp"

namespace roridud {
namespace {

using testing::AgentSpeechFixture;


TEST(AgentEventSpeechTest, KindsAndSupervisedReportKeysFollowTheirTables) {
  const std::pair<const char*, SpeechKind> kinds[] = {
      {"done", SpeechKind::completed},  {"Done", SpeechKind::progress},   {"complete", SpeechKind::completed},
      {"waiting", SpeechKind::question}, {"input", SpeechKind::question},  {"permission", SpeechKind::approval},
      {"error", SpeechKind::failed},     {"cancelled", SpeechKind::cancelled}, {"", SpeechKind::progress}};
  for (const auto& [raw, kind] : kinds) EXPECT_EQ(AgentEventSpeech::delegatedSpeechKind(raw), kind) << raw;

  const auto key = [](std::string provider, std::optional<std::string> event = "e") {
    return AgentEventSpeech::supervisedReportKey(provider, std::string("s"), std::move(event), std::string("r"));
  };
  EXPECT_EQ(key("Claude-Code CLI"), key("claude"));
  EXPECT_EQ(key("codex-claude"), key("claude"));  // "claude" wins over "codex"
  EXPECT_EQ(key("Open-Codex"), key("codex"));
  EXPECT_FALSE(key("codex", ""));
  EXPECT_FALSE(key("--- "));
  const auto answers = testing::delegatedVoiceOracle(
      {{{"report_key", {"My Agent-2", "s", "e", "r"}}}, {{"report_key", {"Claude-Code CLI", "s", "e", "r"}}}});
  ASSERT_TRUE(answers.is_array());
  EXPECT_EQ(*key("My Agent-2"), answers[0].get<std::string>());
  EXPECT_EQ(*key("claude"), answers[1].get<std::string>());
}

TEST(AgentEventSpeechTest, ARootCompletionIsSpokenAndItsOutcomeSettlesTheBoardAndTheClaim) {
  AgentSpeechFixture f;
  f.queue.drop(testing::request("root", "not-primary", "done"));
  f.queue.drop(testing::request("second", "not-primary", "question"));
  ::testing::internal::CaptureStderr();
  f.start();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Agent Voice 根任务完成进入物理播报队列"), std::string::npos);
  ASSERT_EQ(f.spoken.size(), 1u);
  EXPECT_EQ(f.spoken[0].correlationID, "root");
  EXPECT_EQ(f.spoken[0].priority, SpeechQueuePriority::terminal);
  EXPECT_TRUE(f.spoken[0].preserveIfInterrupted);
  EXPECT_FALSE(f.spoken[0].runID);
  EXPECT_TRUE(f.speech.pendingBindings().empty());
  EXPECT_EQ(f.disposition("root"), AnnouncementTriage::DeliveryDisposition::pending);
  ASSERT_TRUE(f.queue.monitor->activeClaim());  // the claim waits for the physical outcome

  f.speech.speechOutcome("root", SpeechCoordinatorOutcome::spoken);
  EXPECT_EQ(f.disposition("root"), AnnouncementTriage::DeliveryDisposition::spoken);
  EXPECT_EQ(f.queue.settlements.front(), (std::pair<std::string, DelegatedDeliveryResolution>{"root", DelegatedDeliveryResolution::spoken}));
  // The next request was handed off by the settlement and is a question: spoken, priority interaction.
  ASSERT_EQ(f.spoken.size(), 2u);
  EXPECT_EQ(f.spoken[1].priority, SpeechQueuePriority::interaction);
  // A queue that dropped the announcement reports it deferred, not shown.
  f.speech.speechOutcome("second", SpeechCoordinatorOutcome::dropped);
  EXPECT_EQ(f.disposition("second"), AnnouncementTriage::DeliveryDisposition::deferred);
  EXPECT_EQ(f.queue.settlements.back(), (std::pair<std::string, DelegatedDeliveryResolution>{"second", DelegatedDeliveryResolution::deferred}));
}

TEST(AgentEventSpeechTest, RoutineEventsOfOtherProjectsAreBoardedAndShownWhileFailuresAreSpoken) {
  AgentSpeechFixture f;
  for (const char* id : {"p1", "p2", "p3"}) {
    auto request = testing::request(id, "beta", "progress");
    request.version = 2;
    request.scope = DelegatedSpeechScope::background;
    f.queue.drop(request);
  }
  auto failure = testing::request("p4", "beta", "failed");
  f.queue.drop(failure);
  ::testing::internal::CaptureStderr();
  f.start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("次要 session 事件入板不播报（kind=progress）"), std::string::npos);
  EXPECT_NE(log.find("后台 session 摘要入板不播报"), std::string::npos);
  for (const char* id : {"p1", "p2", "p3"}) EXPECT_EQ(f.disposition(id), AnnouncementTriage::DeliveryDisposition::visible) << id;
  EXPECT_EQ(f.board.swallowedSinceDigest(), 0);
  ASSERT_EQ(f.spoken.size(), 1u);
  EXPECT_EQ(f.spoken[0].correlationID, "p4");
  EXPECT_EQ(f.queue.settlements.size(), 3u);
}

TEST(AgentEventSpeechTest, AnEventThatWillNotBeSpokenIsSettledDeferredOrRetriedThroughTheQueue) {
  AgentSpeechFixture f;
  f.mode = {ResponseMode::fullySilent, 1};
  f.queue.drop(testing::request("quiet", "alpha", "failed"));
  f.start();
  ASSERT_EQ(f.settledWithoutSpeech.size(), 1u);
  EXPECT_EQ(f.settledWithoutSpeech[0].correlationID, "quiet");
  EXPECT_EQ(f.settledWithoutSpeech[0].text, "");
  EXPECT_EQ(f.disposition("quiet"), AnnouncementTriage::DeliveryDisposition::deferred);
  EXPECT_EQ(f.queue.settlements.back(), (std::pair<std::string, DelegatedDeliveryResolution>{"quiet", DelegatedDeliveryResolution::deferred}));

  // A failed physical delivery goes back to the queue, and the board entry waits.
  f.mode = {ResponseMode::automatic, 2};
  f.queue.drop(testing::request("flaky", "alpha", "failed"));
  f.queue.monitor->poll();
  f.speech.speechOutcome("flaky", SpeechCoordinatorOutcome::failed);
  EXPECT_EQ(f.disposition("flaky"), AnnouncementTriage::DeliveryDisposition::pending);
  EXPECT_EQ(f.queue.monitor->pendingRetries().size(), 1u);
}

TEST(AgentEventSpeechTest, AResultSlipPlanWithNothingRetainedIsRevokedUnlessAQARunDrivesIt) {
  for (const bool synthetic : {false, true}) {
    AgentSpeechFixture f;
    f.synthetic = synthetic;
    f.retention = ResponseRetentionReceipt::unavailable;
    f.mode = {ResponseMode::fullySilent, 1};  // a failure's text goes to the slip, nothing is spoken
    f.queue.drop(testing::request("gone", "alpha", "failed"));
    f.start();
    EXPECT_EQ(f.states.empty(), synthetic);
    EXPECT_EQ(f.slip->presented.size(), 1u);
    if (!synthetic) {
      EXPECT_EQ(f.states[0], (std::pair<AppState, std::string>{AppState::error, "最近结果暂不可用；本轮未显示内容"}));
      EXPECT_EQ(f.coordinator.activeAuthorityCount(), 0u);
    }
    EXPECT_EQ(f.settledWithoutSpeech.size(), 1u);
  }
}

TEST(AgentEventSpeechTest, AReportOfAnEventThisProcessSpeaksIsHeldOrBoardedButNeverSpokenTwice) {
  AgentSpeechFixture f;
  auto supervised = testing::request("hook", "alpha", "completed");
  supervised.sessionBindingID = "binding";
  supervised.runtimeEventID = "event";
  supervised.runtimeRunID = "run";
  const auto key = *AgentEventSpeech::supervisedReportKey("codex", "binding", "event", "run");

  // Our own report of the event is still in the speech queue: the hook is held with its claim.
  f.speech.notePendingSupervisedReport("output-1", {key, "delivery-1"});
  f.queue.drop(supervised);
  f.start();
  EXPECT_TRUE(f.spoken.empty());
  EXPECT_TRUE(f.speech.pendingDelegatedHooks().contains(key));
  ASSERT_TRUE(f.queue.monitor->activeClaim());
  f.confirmedDeliveries.insert("delivery-1");
  f.speech.speechOutcome("output-1", SpeechCoordinatorOutcome::spoken);
  EXPECT_EQ(f.disposition("hook"), AnnouncementTriage::DeliveryDisposition::visible);
  EXPECT_EQ(f.queue.settlements.back(), (std::pair<std::string, DelegatedDeliveryResolution>{"hook", DelegatedDeliveryResolution::visible}));
  EXPECT_TRUE(f.speech.recentSupervisedReports().contains(key));

  // Spoken 899 s ago: board only. At 900 s it is an ordinary request again.
  f.speech.recentSupervisedReports()[key] = f.queue.now() - 899;
  auto again = supervised;
  again.id = "hook-2";
  again.text = "Another report";  // another event file of the same event
  f.queue.drop(again);
  f.queue.monitor->poll();
  EXPECT_TRUE(f.spoken.empty());
  EXPECT_EQ(f.disposition("hook-2"), AnnouncementTriage::DeliveryDisposition::visible);
  f.speech.recentSupervisedReports()[key] = f.queue.now() - 900;
  again.id = "hook-3";
  again.text = "A third report";
  f.queue.drop(again);
  f.queue.monitor->poll();
  ASSERT_EQ(f.spoken.size(), 1u);
  EXPECT_EQ(f.spoken[0].correlationID, "hook-3");
}

TEST(AgentEventSpeechTest, ARequestWithNothingSpeakableInItsLanguageStaysOnTheBoardOnly) {
  AgentSpeechFixture f;
  f.dominantLanguage = "de";  // no sentences in German, and no detail to say instead
  auto empty = testing::request("mute", "alpha", "completed");
  empty.text = "";
  f.queue.drop(empty);
  f.start();
  EXPECT_TRUE(f.spoken.empty());
  EXPECT_EQ(f.disposition("mute"), AnnouncementTriage::DeliveryDisposition::visible);
  EXPECT_EQ(f.queue.settlements.back(), (std::pair<std::string, DelegatedDeliveryResolution>{"mute", DelegatedDeliveryResolution::visible}));
}

}  // namespace
}  // namespace roridud
