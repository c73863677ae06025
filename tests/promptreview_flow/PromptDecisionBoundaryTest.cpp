#include <gtest/gtest.h>

#include "agents/sessions/SessionTaskDetailStore.hpp"
#include "promptreview_flow/PromptFlowHarness.hpp"

// The synchronous send boundary: which decisions it refuses, how each refusal leaves the turn, and what an
// accepted Send records before its provider task starts.
namespace roridud::promptflow_test {
namespace {

class DecisionBoundaryTest : public PromptFlowTest {
 protected:
  DecisionBoundaryTest() {
    host.environment.conversation = runtime;
    writeSessions({reviewed});
    runtime->records.emplace(waiting.id.rawValue(), waiting);
  }

  static PromptPreviewDecision sendTo(PromptReviewDestination destination, std::string text = "Fix the build") {
    return PromptPreviewDecision::send(std::move(text), std::nullopt, std::move(destination), false);
  }

  AgentSession reviewed = session("s1-reviewed-session");
  SessionBindingID binding = PromptReviewCoordinator::bindingID(reviewed, "laptop");
  PendingInteractionRecord waiting =
      record(binding.rawValue(), "req-q", ProviderInteractionKind::question, ProviderInteractionState::acknowledged,
             SystemClock::shared().wallNow().sinceReference + 3600);
};

// Each refusal shows its own status line; only a missing runtime or a changed privacy state ends the turn, Cancel
// ends it and leaves the review to close itself, and a changed session keeps the turn and shows the draft again.
TEST_F(DecisionBoundaryTest, EachRefusalEndsOrKeepsTheTurnAsItsCauseRequires) {
  const auto newTask = VoiceTaskProviderAuthority::visibleReviewSend(VoiceTaskProviderEffect::newTask());
  const auto newSession = VoiceTaskProviderAuthority::visibleReviewSend(VoiceTaskProviderEffect::newSession());
  const auto existing = PromptReviewDestination::existingSession(reviewed);
  struct Row {
    const char* name;
    std::function<void()> arrange;
    PromptPreviewDecision decision;
    VoiceTaskProviderAuthority authority;
    std::optional<PromptInteractionSnapshot> expected;
    std::optional<std::pair<AppState, std::string>> state;
    bool settledAborted;
    std::vector<std::string> previewCalls;
    std::vector<std::string> qaFailures;
    std::size_t presented;
    const char* log;
  };
  const std::vector<Row> rows = {
      {"cancel", [] {}, PromptPreviewDecision::cancel(), newTask, std::nullopt,
       std::make_pair(AppState::idle, std::string()), true, {"settled"}, {}, 0, nullptr},
      {"synthetic QA", [&] { host.syntheticQA = true; }, sendTo(existing), newTask, std::nullopt, std::nullopt, false,
       {}, {"provider_dispatch_attempted"}, 0, nullptr},
      {"review authority for a pending interaction", [] {}, sendTo(existing),
       VoiceTaskProviderAuthority::visibleReviewSend(VoiceTaskProviderEffect::pendingInteraction(
           interactionTarget(waiting))),
       std::nullopt, std::make_pair(AppState::error, std::string("Agent Prompt 未发送：review effect authority 不匹配")),
       false, {}, {}, 0, nullptr},
      {"new session without its authority", [] {},
       sendTo(PromptReviewDestination::createSession(VoiceSessionCreationIntent{})), newTask, std::nullopt,
       std::make_pair(AppState::error, std::string("Agent Prompt 未发送：create authority 不匹配")), false, {}, {}, 0,
       nullptr},
      {"existing session under new-session authority", [] {}, sendTo(existing), newSession, std::nullopt,
       std::make_pair(AppState::error, std::string("Agent Prompt 未发送：destination/effect 不匹配")), false, {}, {}, 0,
       nullptr},
      {"no runtime", [&] { host.environment.conversation.reset(); }, sendTo(existing), newTask, std::nullopt,
       std::make_pair(AppState::error, std::string("本地 Agent runtime 不可用；未发送")), true, {"settled"}, {}, 0,
       nullptr},
      // The review opened with nothing pending; a question arrived since.
      {"empty snapshot, new question", [&] { coordinator->pendingInteractions()[binding.rawValue()].insert(waiting.id.rawValue()); },
       sendTo(existing), newTask, PromptInteractionSnapshot{},
       std::make_pair(AppState::processing, std::string("Session 刚出现新的问题或审批；请按最新状态重新确认")), false, {},
       {}, 1, "已变化；保留草稿并要求重审"},
      // Last: the fence stays blocked.
      {"privacy fence blocked", [&] { host.fence.revoke(); }, sendTo(existing), newTask, std::nullopt,
       std::make_pair(AppState::error, std::string("隐私状态已变化；Agent Prompt 未发送")), true, {"settled"}, {}, 0,
       nullptr},
  };
  for (const Row& row : rows) {
    TurnReference turn;
    onMain([&] {
      host.environment.conversation = runtime;
      host.syntheticQA = false;
      host.states.clear();
      host.settlements.clear();
      host.previewCalls.clear();
      host.syntheticFailures.clear();
      host.presented.clear();
      coordinator->pendingInteractions().clear();
      turn = agentTurn();
      host.begin(turn);
      coordinator->setVisiblePromptTurn(turn);
      row.arrange();
    });
    ::testing::internal::CaptureStderr();
    onMain([&] {
      coordinator->handlePromptDecision(row.decision, PromptTurnContext{}, turn, row.expected, draftFor(turn),
                                        row.authority);
    });
    drain();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The log redacts identifiers and some words; the line is matched by its tail.
    if (row.log != nullptr) {
      EXPECT_NE(log.find(row.log), std::string::npos) << row.name << log;
    }
    onMain([&] {
      if (row.state) {
        ASSERT_FALSE(host.states.empty()) << row.name;
        EXPECT_EQ(host.states.back(), *row.state) << row.name;
      } else {
        EXPECT_TRUE(host.states.empty()) << row.name;
      }
      if (row.settledAborted) {
        ASSERT_EQ(host.settlements.size(), 1u) << row.name;
        EXPECT_EQ(host.settlements[0].second, PromptTurnSettlement::aborted) << row.name;
        EXPECT_FALSE(coordinator->visiblePromptTurn()) << row.name;
      } else {
        EXPECT_TRUE(host.settlements.empty()) << row.name;
      }
      EXPECT_EQ(host.previewCalls, row.previewCalls) << row.name;
      EXPECT_EQ(host.syntheticFailures, row.qaFailures) << row.name;
      EXPECT_EQ(host.presented.size(), row.presented) << row.name;
      EXPECT_FALSE(coordinator->pendingPromptProviderAuthorization()) << row.name;
      EXPECT_TRUE(host.handoffs.empty()) << row.name;
    });
  }
}

// A decision for a turn that is no longer the active one (another generation of the same turn) is only logged.
TEST_F(DecisionBoundaryTest, ASupersededDecisionIsOnlyLogged) {
  const TurnReference turn = agentTurn(7);
  TurnReference older = turn;
  older.generation = 6;
  ::testing::internal::CaptureStderr();
  onMain([&] {
    host.begin(turn);
    for (const PromptPreviewDecision& decision :
         {PromptPreviewDecision::cancel(), sendTo(PromptReviewDestination::existingSession(reviewed))}) {
      coordinator->handlePromptDecision(decision, PromptTurnContext{}, older, std::nullopt, draftFor(older),
                                        VoiceTaskProviderAuthority::visibleReviewSend(VoiceTaskProviderEffect::newTask()));
    }
  });
  drain();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("忽略已被取代的 Prompt 决策"), std::string::npos) << log;
  onMain([&] {
    EXPECT_EQ(host.active, turn);
    EXPECT_TRUE(host.states.empty());
    EXPECT_TRUE(host.settlements.empty());
    EXPECT_FALSE(coordinator->pendingPromptProviderAuthorization());
  });
}

// An accepted Send records the session as the primary project, keeps a speakable summary of the edited text (cut
// to 120 characters, or the safety sentence in the text's script) for the spoken status and the session's task
// detail, and says it is checking the exact session.
TEST_F(DecisionBoundaryTest, AnAcceptedSendRecordsItsSpeakableSummaryBeforeTheProviderTask) {
  struct Row {
    std::string text;
    std::string summary;
  };
  const std::vector<Row> rows = {
      {std::string(120, 'a'), std::string(120, 'a')},
      {std::string(121, 'b'), std::string(120, 'b')},
      {"\xe3\x90\x80 deploy with password=hunter2", "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。"},
      {"deploy with password=hunter2", "Sensitive or executable details are available only on the secure text surface."},
  };
  const fs::path detail = SessionTaskDetailStore::directory(AppPaths::agentVoiceState()) /
                          SessionTaskDetailStore::fileName(reviewed);
  for (const Row& row : rows) {
    onMain([&] {
      const TurnReference turn = agentTurn();
      host.begin(turn);
      host.states.clear();
      host.primaryProjects.clear();
      coordinator->handlePromptDecision(sendTo(PromptReviewDestination::existingSession(reviewed), row.text),
                                        PromptTurnContext{}, turn, std::nullopt, draftFor(turn, row.text),
                                        VoiceTaskProviderAuthority::visibleReviewSend(VoiceTaskProviderEffect::newTask()));
      EXPECT_EQ(host.speechSummary, row.summary) << row.text;
      EXPECT_EQ(host.primaryProjects, std::vector<std::string>{"Roridud"}) << row.text;
      ASSERT_FALSE(host.states.empty()) << row.text;
      EXPECT_EQ(host.states.front(), std::make_pair(AppState::processing, std::string("正在核对 Codex 精确 session…")))
          << row.text;
      EXPECT_TRUE(coordinator->pendingPromptProviderAuthorization()) << row.text;
    });
    drain();
    std::ifstream file(detail, std::ios::binary);
    const std::string stored{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_NE(stored.find(row.summary.substr(0, 20)), std::string::npos) << row.text << stored;
    EXPECT_EQ(stored.find("hunter2"), std::string::npos) << stored;
    if (row.summary.size() == 120) {
      EXPECT_EQ(stored.find(row.summary + row.summary.substr(0, 1)), std::string::npos) << stored;
    }
  }
}

}  // namespace
}  // namespace roridud::promptflow_test
