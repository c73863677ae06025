/*
 * Drives the handling of a prompt decision through ports that note effects in one event list.
 * Coordinator holds the state those ports answer from, and a case alters it before the call to
 * reach one branch. The first test compares the complete list, so both the effects and their order
 * count, and it requires that no provider task starts. The second follows accepted sends to the
 * request they start, and the third checks the summary meant for speech.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "promptreview/PromptDecisionHandling.hpp"

namespace roridud {
namespace {

using Handling = PromptDecisionHandling;

// The identifier is the same on each call, so decisionTurn(2) differs from decisionTurn(1) in
// generation alone, which is enough to make a decision superseded.
TurnReference decisionTurn(std::uint32_t generation) {
  return TurnReference{Uuid(Uuid::ByteArray{3}), generation, TurnMode::agent};
}

AgentSession decisionSession() {
  AgentSession s;
  s.source = AgentSource::codex;
  s.sessionID = "0123456789abcdef";
  s.projectTitle = "voice-app";
  return s;
}

// Fields not set here keep their defaults, so two calls with the same kind give equal targets and
// the expected operations can be built afresh.
VoiceTaskInteractionTarget decisionTarget(ProviderInteractionKind kind) {
  VoiceTaskInteractionTarget t;
  t.bindingID = SessionBindingID("codex", "0123456789abcdef", "device-1");
  t.runID = AgentRunID("run-1");
  t.kind = kind;
  return t;
}

// The coordinator as the boundary sees it, recording every effect.
struct Coordinator {
  std::optional<TurnReference> active = decisionTurn(1);
  bool syntheticQA = false;
  std::optional<std::string> device = "device-1";
  PrivacyEffectFence fence;
  bool permitAccepted = true;
  PromptInteractionSnapshot currentSnapshot;
  std::vector<std::string> events;
  std::optional<PromptProviderTaskRequest> task;

  // The ports capture this and the address of fence, so the Coordinator must outlive the returned
  // object and stay where it is.
  Handling handling() {
    Handling::Ports ports;
    ports.activeSessionTurn = [this] { return active; };
    // Both asks and reports: with syntheticQA set it records the failure and returns true, which
    // ends the handling.
    ports.failSyntheticQAProviderDispatch = [this] {
      if (syntheticQA) events.push_back("qa failed provider_dispatch_attempted");
      return syntheticQA;
    };
    ports.runtimeDeviceID = [this] { return device; };
    ports.privacyEffectFence = &fence;
    ports.acceptsPrivacyEffect = [this](PrivacyEffectPermit, const TurnReference&) { return permitAccepted; };
    // names is indexed by the value of kind, so its order must follow StateKind. An absent detail
    // becomes an empty string, which leaves the trailing space in "state idle ".
    ports.setState = [this](Handling::StateKind kind, std::optional<std::string> detail) {
      const char* names[] = {"idle", "processing", "error"};
      events.push_back(std::string("state ") + names[static_cast<int>(kind)] + " " + detail.value_or(""));
    };
    ports.log = [this](const std::string& line) { events.push_back("log " + line); };
    ports.revokePendingPromptWork = [this](const TurnReference&, bool, bool) { events.push_back("revoke"); };
    ports.settleAborted = [this](const TurnReference&) { events.push_back("aborted"); };
    ports.handleReviewedSessionCreation = [this](ReviewedSessionCreationRequest) { events.push_back("create"); };
    ports.notePrimaryProject = [](const std::string&) {};
    ports.speechLanguage = [](const std::string&) { return std::string("en"); };
    ports.promptInteractionSnapshot = [this](const SessionBindingID&) { return currentSnapshot; };
    ports.reopenPromptReview = [this](const PromptDraft&, const PromptTurnContext&) { events.push_back("reopen"); };
    ports.writeSessionTaskDetail = [this](const std::string& summary, const AgentSession&) {
      events.push_back("detail " + summary);
    };
    // Copies the turn's generation into the authorization, which lets the accepted sends check
    // that it belongs to their turn.
    ports.installManualPromptProviderAuthorization = [](const TurnReference& turn) {
      return std::make_shared<ProviderEffectAuthorization>(Uuid(Uuid::ByteArray{9}), turn.generation);
    };
    ports.startPromptProviderTask = [this](PromptProviderTaskRequest request) { task = std::move(request); };
    return Handling(std::move(ports));
  }
};

PromptPreviewDecision sendToSession(std::string text = "Fix the build") {
  return PromptPreviewDecision::send(std::move(text), std::nullopt,
                                     PromptReviewDestination::existingSession(decisionSession()), false);
}

const auto newTask = VoiceTaskProviderAuthority::visibleReviewSend(VoiceTaskProviderEffect::newTask());
const auto newSession = VoiceTaskProviderAuthority::visibleReviewSend(VoiceTaskProviderEffect::newSession());

// The events reveal the order of the checks. A superseded turn, a cancel, the synthetic QA stop
// and the authority checks come before the dispatch log; the runtime, privacy and snapshot checks
// come after it, so those refusals begin with that log line.
TEST(PromptDecisionHandlingTest, RefusalsStopBeforeAnyProviderEffectAndNeverReroute) {
  VoiceSessionCreationIntent intent;
  intent.project.projectTitle = "voice-app";
  const auto createDecision = PromptPreviewDecision::send("Create it", std::nullopt,
                                                         PromptReviewDestination::createSession(intent), false);
  PromptDraft draft;
  draft.rawText = "fix the build";
  // The new session row is no refusal: matching create authority passes the request to its own
  // port, and still no provider task starts. A failed runtime or privacy check revokes and aborts
  // the turn, while a changed snapshot does neither: with a draft the review reopens, without one
  // it ends in an error.
  const struct {
    const char* name;
    std::function<void(Coordinator&)> arrange;
    PromptPreviewDecision decision;
    VoiceTaskProviderAuthority authority;
    std::optional<PromptInteractionSnapshot> expected;
    std::optional<PromptDraft> draft;
    std::vector<std::string> events;
  } cases[] = {
      {"superseded", [](Coordinator& c) { c.active = decisionTurn(2); }, sendToSession(), newTask, {}, {},
       {"log 忽略已被取代的 Prompt 决策"}},
      {"cancel", [](Coordinator&) {}, PromptPreviewDecision::cancel(), newTask, {}, {},
       {"log Agent Prompt dispatch cancelled", "revoke", "aborted", "state idle "}},
      {"synthetic QA", [](Coordinator& c) { c.syntheticQA = true; }, sendToSession(), newTask, {}, {},
       {"qa failed provider_dispatch_attempted"}},
      {"review answering an interaction", [](Coordinator&) {}, sendToSession(),
       VoiceTaskProviderAuthority::visibleReviewSend(
           VoiceTaskProviderEffect::pendingInteraction(decisionTarget(ProviderInteractionKind::question))),
       {}, {}, {"state error Agent Prompt 未发送：review effect authority 不匹配"}},
      {"new session without create authority", [](Coordinator&) {}, createDecision, newTask, {}, {},
       {"state error Agent Prompt 未发送：create authority 不匹配"}},
      {"new session", [](Coordinator&) {}, createDecision, newSession, {}, {}, {"create"}},
      {"existing session with create authority", [](Coordinator&) {}, sendToSession(), newSession, {}, {},
       {"state error Agent Prompt 未发送：destination/effect 不匹配"}},
      {"no runtime", [](Coordinator& c) { c.device.reset(); }, sendToSession(), newTask, {}, {},
       {"log Agent Prompt dispatching to Codex session 01234567", "state error 本地 Agent runtime 不可用；未发送",
        "revoke", "aborted"}},
      {"privacy blocked", [](Coordinator& c) { c.fence.revoke(); }, sendToSession(), newTask, {}, {},
       {"log Agent Prompt dispatching to Codex session 01234567", "state error 隐私状态已变化；Agent Prompt 未发送",
        "revoke", "aborted"}},
      {"permit refused", [](Coordinator& c) { c.permitAccepted = false; }, sendToSession(), newTask, {}, {},
       {"log Agent Prompt dispatching to Codex session 01234567", "state error 隐私状态已变化；Agent Prompt 未发送",
        "revoke", "aborted"}},
      {"snapshot changed, no draft", [](Coordinator& c) { c.currentSnapshot.entries = {"approval-1"}; },
       sendToSession(), newTask, PromptInteractionSnapshot{}, {},
       {"log Agent Prompt dispatching to Codex session 01234567",
        "log Agent Island Review 打开后 session interaction 已变化；保留草稿并要求重审",
        "state error Session 状态已变化；未发送"}},
      {"snapshot changed, draft", [](Coordinator& c) { c.currentSnapshot.entries = {"approval-1"}; },
       sendToSession(), newTask, PromptInteractionSnapshot{}, draft,
       {"log Agent Prompt dispatching to Codex session 01234567",
        "log Agent Island Review 打开后 session interaction 已变化；保留草稿并要求重审",
        "state processing Session 刚出现新的问题或审批；请按最新状态重新确认", "reopen"}},
  };
  for (const auto& c : cases) {
    Coordinator coordinator;
    c.arrange(coordinator);
    coordinator.handling().handlePromptDecision(c.decision, {}, decisionTurn(1), c.expected, c.draft, c.authority);
    EXPECT_EQ(coordinator.events, c.events) << c.name;
    EXPECT_FALSE(coordinator.task) << c.name;
  }
}

TEST(PromptDecisionHandlingTest, AnAcceptedSendStartsOneTaskBoundToTheExactSession) {
  const struct {
    VoiceTaskProviderAuthority authority;
    VoiceTaskProviderOperation operation;
  } cases[] = {
      {newTask, {VoiceTaskProviderOperation::DispatchNewTask{}}},
      {VoiceTaskProviderAuthority::requestBoundInteraction(decisionTarget(ProviderInteractionKind::approval)),
       {VoiceTaskProviderOperation::ApprovePending{decisionTarget(ProviderInteractionKind::approval)}}},
      {VoiceTaskProviderAuthority::requestBoundInteraction(decisionTarget(ProviderInteractionKind::question)),
       {VoiceTaskProviderOperation::AnswerPending{decisionTarget(ProviderInteractionKind::question)}}},
  };
  for (const auto& c : cases) {
    Coordinator coordinator;
    // Named, not a temporary, as the summary is read from it after the decision.
    auto handling = coordinator.handling();
    // The expected snapshot equals the untouched currentSnapshot, so the comparison passes and the
    // send goes on.
    handling.handlePromptDecision(sendToSession(" Fix the build "), {}, decisionTurn(1), PromptInteractionSnapshot{},
                                  std::nullopt, c.authority);
    ASSERT_TRUE(coordinator.task);
    EXPECT_EQ(coordinator.task->operation, c.operation);
    // Joins the session's source and ID with the device the runtimeDeviceID port returned; the new
    // task row carries no target it could come from.
    EXPECT_EQ(coordinator.task->bindingID, SessionBindingID("codex", "0123456789abcdef", "device-1"));
    // The provider gets the text with its outer spaces, while the speech summary below is trimmed.
    EXPECT_EQ(coordinator.task->text, " Fix the build ");
    EXPECT_EQ(coordinator.task->authorization->logicalGeneration(), 1u);
    EXPECT_EQ(coordinator.events.back(), "state processing 正在核对 Codex 精确 session…");
    EXPECT_EQ(handling.pendingSpeechSummary(), "Fix the build");
  }
}

TEST(PromptDecisionHandlingTest, TheSpokenSummaryIsSanitizedAndCutAt120Characters) {
  EXPECT_EQ(Handling::spokenSummary(std::string(120, 'a')), std::string(120, 'a'));
  // The cut adds no ellipsis: 121 letters give the first 120.
  EXPECT_EQ(Handling::spokenSummary(std::string(121, 'a')), std::string(120, 'a'));
  // A short text that holds a command is replaced as a whole, so not even its harmless words are
  // spoken.
  EXPECT_EQ(Handling::spokenSummary("run rm -rf /tmp/build now"),
            "Sensitive or executable details are available only on the secure text surface.");
  // No language is passed in, so the notice's language has to come from the text: the added
  // leading character turns it to Chinese.
  EXPECT_EQ(Handling::spokenSummary("\xe3\x90\x80 run rm -rf /tmp/build now"),
            "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。");
}

}  // namespace
}  // namespace roridud
