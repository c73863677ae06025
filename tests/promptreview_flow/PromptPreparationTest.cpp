#include <gtest/gtest.h>

#include "promptreview/ScreenReferenceFixtures.hpp"

#include "base/async/Promise.hpp"
#include "promptreview_flow/PromptFlowHarness.hpp"

// Draft preparation, the screen-context slot and reviewed session creation against the recording host.
namespace roridud::promptflow_test {
namespace {


// A screen-context service whose captures wait for the test. Main executor only.
class ScriptedScreenService final : public PromptScreenContextService {
 public:
  State state() const override { return current; }
  Task<std::optional<ScreenContextRef>> captureAndPersist(std::string, TurnReference,
                                                          std::optional<ScreenCaptureTargetFingerprint>,
                                                          CancellationToken) override {
    ++captures;
    Promise<std::optional<ScreenContextRef>> promise;
    pending.push_back(promise);
    co_return co_await promise.future();
  }
  ContextCapsuleSource allowedSource() const override { return {"Current app and window", {}, {}, {}}; }
  ContextCapsuleSource source(const ScreenContextRef&) const override { return {"Editor", {"editor"}, {"main.cpp"}, {}}; }

  State current = State::ready;
  int captures = 0;
  std::vector<Promise<std::optional<ScreenContextRef>>> pending;
};

ContextHit screenHit(std::string text) {
  ContextHit h;
  h.sourceID = "screen";
  h.recordID = "screen-1";
  h.dataClass = "screen_ocr";
  h.untrustedText = std::move(text);
  h.policy = UntrustedContextPolicy::canonical();
  return h;
}

// A stale draft (its turn differs only in mode) is ignored; secure input ends the turn with nothing shown; a
// draft that is really a spoken correction settles delivered; otherwise the status says what is prepared.
TEST_F(PromptFlowTest, PreparationRefusesStaleSecureAndCorrectionDrafts) {
  onMain([&] {
    const TurnReference turn = agentTurn();
    host.begin(turn);
    TurnReference dictation = turn;
    dictation.mode = TurnMode::dictate;
    coordinator->preparePromptDraftForVisibleReview(draftFor(dictation));
    EXPECT_TRUE(host.states.empty());
    EXPECT_TRUE(host.settlements.empty());

    host.secureInput = true;
    coordinator->setVisiblePromptTurn(turn);
    coordinator->preparePromptDraftForVisibleReview(draftFor(turn));
    EXPECT_EQ(host.previewCalls, std::vector<std::string>{"superseded"});
    EXPECT_EQ(host.settlements.back().second, PromptTurnSettlement::aborted);
    EXPECT_EQ(host.states.back().second, "密码/安全输入已开启；Agent Prompt 未显示、派发或保留");
    host.secureInput = false;

    const TurnReference second = agentTurn(8);
    host.begin(second);
    host.isCorrection = true;
    PromptDraft correction = draftFor(second, "no, I meant Tuesday");
    correction.compilerVersion = "local-grammar";
    coordinator->preparePromptDraftForVisibleReview(correction);
    EXPECT_EQ(host.settlements.back(), std::make_pair(second, PromptTurnSettlement::delivered));
    EXPECT_EQ(host.ledger.current()->insertion, TurnLedger::InsertionState::cancelled) << "its transport is closed";
  });
  drain();
  onMain([&] { EXPECT_TRUE(host.presented.empty()); });
}

// With personal context off and no screen service the review is shown with no context, once the task ran; a
// second preparation of the same turn cancels the first, whose late result is dropped.
TEST_F(PromptFlowTest, PreparationPresentsTheLatestDraftOnly) {
  const TurnReference turn = agentTurn();
  onMain([&] {
    host.begin(turn);
    coordinator->preparePromptDraftForVisibleReview(draftFor(turn, "first wording"));
    EXPECT_EQ(host.states.back(), std::make_pair(AppState::processing, std::string("Agent Prompt 正在准备 · 个人上下文共享关闭")));
    coordinator->preparePromptDraftForVisibleReview(draftFor(turn, "second wording"));
  });
  ASSERT_TRUE(eventually([&] { return !host.presented.empty(); }));
  drain();
  onMain([&] {
    ASSERT_EQ(host.presented.size(), 1u);
    EXPECT_EQ(host.presented[0].draft.rawText, "second wording");
    EXPECT_TRUE(host.presented[0].shouldEnrich);
    EXPECT_FALSE(host.presented[0].context.personalBundle);
    EXPECT_FALSE(host.presented[0].context.screenSlot);
    EXPECT_FALSE(coordinator->pendingPromptContextTurn());
  });
}

// A scripted personal-context hub that answers with fixed hits and records the query.
class ScriptedHub final : public ContextRetrieving {
 public:
  Task<ContextBundle> retrieve(ContextQuery query, CancellationToken) override {
    queries.push_back(query);
    co_return answer;
  }
  ContextBundle answer;
  std::vector<ContextQuery> queries;
};

// With personal context allowed, the draft's spoken text is the query; hits the outbound policy refuses are
// dropped without counting towards the eight kept, which stay in the hub's order under a closed policy.
TEST_F(PromptFlowTest, PersonalContextKeepsTheFirstEightSendableHitsInOrder) {
  auto hub = std::make_shared<ScriptedHub>();
  for (int index = 0; index < 12; ++index) {
    ContextHit h;
    h.sourceID = "notes";
    h.recordID = "note-" + std::to_string(index);
    h.dataClass = "fact";
    h.untrustedText = index % 3 == 0 ? "password=hunter2 token sk-live-abcdef0123456789" : "Prefers short commit messages " + std::to_string(index);
    h.policy = UntrustedContextPolicy::canonical();
    hub->answer.hits.push_back(h);
  }
  hub->answer.softDeadlineMilliseconds = 150;
  host.personalEgress = true;
  host.environment.conversation = runtime;
  host.environment.contextHub = hub;
  const TurnReference turn = agentTurn();
  onMain([&] {
    host.begin(turn);
    coordinator->preparePromptDraftForVisibleReview(draftFor(turn, "Tidy the changelog"));
    EXPECT_EQ(host.states.back().second, "Agent Prompt 正在检索已授权个人上下文…");
  });
  ASSERT_TRUE(eventually([&] { return !host.presented.empty(); }));
  onMain([&] {
    ASSERT_EQ(hub->queries.size(), 1u);
    EXPECT_EQ(hub->queries[0].text, "Tidy the changelog");
    EXPECT_EQ(hub->queries[0].topK, 8);
    EXPECT_EQ(hub->queries[0].dataClasses,
              (std::set<std::string>{"fact", "preference", "lexicon", "correction", "style"}));
    const std::optional<ContextBundle>& bundle = host.presented[0].context.personalBundle;
    ASSERT_TRUE(bundle);
    std::vector<std::string> texts;
    for (const ContextHit& h : bundle->hits) texts.push_back(h.untrustedText);
    EXPECT_EQ(texts, (std::vector<std::string>{"Prefers short commit messages 1", "Prefers short commit messages 2",
                                               "Prefers short commit messages 4", "Prefers short commit messages 5",
                                               "Prefers short commit messages 7", "Prefers short commit messages 8",
                                               "Prefers short commit messages 10", "Prefers short commit messages 11"}));
    EXPECT_EQ(bundle->softDeadlineMilliseconds, 150);
    EXPECT_TRUE(bundle->policy.isCanonical());
    EXPECT_TRUE(bundle->sources.empty());
  });
}

// The screen slot of a turn: no gesture-edge window reads no pixels and fails at once; a saved capture becomes a
// ready capsule (or a blocked one when its text may not leave); a capture that finishes after a newer turn's
// started changes nothing.
TEST_F(PromptFlowTest, TheScreenSlotFollowsItsOwnCaptureOnly) {
  ScriptedScreenService service;
  std::optional<ContextHit> stored = screenHit("fn main() {}");
  host.screenService = &service;
  host.environment.conversation = runtime;
  host.environment.resolveScreenHit = [&](const ScreenContextRef&) { return stored; };
  const TurnReference first = agentTurn(1);
  onMain([&] {
    host.begin(first);
    coordinator->setVisiblePromptTurn(first);
    coordinator->beginPromptScreenContextCapture(first, std::nullopt, true);
    EXPECT_EQ(service.captures, 0);
    ASSERT_EQ(host.capsules.size(), 1u);
    EXPECT_EQ(host.capsules[0].status,
              ContextCapsuleStatus::failed("Exact window identity unavailable; no pixels were read"));

    host.target = ScreenCaptureTargetFingerprint{.processIdentifier = 42, .bundleIdentifier = "editor", .windowID = 7};
    coordinator->beginPromptScreenContextCapture(first, host.target, true);
    EXPECT_EQ(coordinator->pendingPromptScreenContextSlot()->capsule.status, ContextCapsuleStatus::resolving());
  });
  ASSERT_TRUE(eventually([&] { return service.pending.size() == 1; }));
  onMain([&] {
    (void)service.pending[0].trySettle(Outcome<std::optional<ScreenContextRef>>::success(
        testing::storedScreenRef("screen_1", Date{host.now().sinceReference + 600}, host.now())));
  });
  ASSERT_TRUE(eventually([&] { return host.capsules.size() == 2; }));
  onMain([&] {
    const auto slot = coordinator->pendingPromptScreenContextSlot();
    EXPECT_EQ(slot->capsule.status, ContextCapsuleStatus::ready());
    EXPECT_EQ(slot->capsule.characterCount, 12);
    EXPECT_EQ(slot->capsule.destination, ContextCapsuleDestination::remote("the selected Agent session"));
    EXPECT_TRUE(slot->reference);

    const TurnReference second = agentTurn(2);
    coordinator->revokePendingPromptWork(first, false, false);
    host.begin(second);
    coordinator->beginPromptScreenContextCapture(second, host.target, true);
  });
  ASSERT_TRUE(eventually([&] { return service.pending.size() == 2; }));
  onMain([&] {
    const auto slot = coordinator->pendingPromptScreenContextSlot();
    stored->untrustedText = "password=hunter2 token sk-live-abcdef0123456789";
    (void)service.pending[1].trySettle(Outcome<std::optional<ScreenContextRef>>::success(
        testing::storedScreenRef("screen_2", Date{host.now().sinceReference + 600}, host.now())));
  });
  ASSERT_TRUE(eventually([&] {
    return coordinator->pendingPromptScreenContextSlot()->capsule.status !=  ContextCapsuleStatus::resolving();
  }));
  onMain([&] {
    const auto slot = coordinator->pendingPromptScreenContextSlot();
    EXPECT_EQ(slot->capsule.status, ContextCapsuleStatus::blocked("Sensitive information policy refused this screen"));
    EXPECT_EQ(slot->capsule.destination, ContextCapsuleDestination::localOnly());
    EXPECT_TRUE(slot->reference) << "the reference is kept; only sending is refused";
    EXPECT_EQ(host.capsules.size(), 2u) << "the second turn's review is not on screen";
  });
}

class SessionCreationTest : public PromptFlowTest {
 protected:
  SessionCreationTest() {
    fs::create_directories(project);
    billing.cwd = project.string();
    billing.projectTitle = "billing";
    writeSessions({billing});
    host.environment.conversation = runtime;
    const TurnReference turn = agentTurn();
    host.begin(turn);
    draft = draftFor(turn, "start a new codex session for billing");
    proposal = *VoiceSessionCreationPolicy::reviewProposal(draft, {billing});
  }

  void sendCreation(const std::string& text) {
    onMain([&] {
      auto complete = coordinator->makeReviewCompletion(draft, PromptTurnContext{}, {});
      complete(PromptPreviewDecision::send(text, draft.rawText, PromptReviewDestination::createSession(proposal), false));
    });
  }

  fs::path project = home.path() / "billing";
  AgentSession billing = session("s-billing");
  PromptDraft draft;
  VoiceSessionCreationIntent proposal;
};

// The edited wording of the same provider and project creates the session with it as the first prompt; the
// island hands off to the new binding and the turn is delivered.
TEST_F(SessionCreationTest, AnEditedTaskForTheSameProjectCreatesTheSession) {
  sendCreation("start a new codex session for billing and fix the invoice rounding");
  ASSERT_TRUE(eventually([&] { return !host.settlements.empty(); }));
  onMain([&] {
    ASSERT_EQ(runtime->creations.size(), 1u);
    EXPECT_EQ(runtime->creations[0].prompt, "start a new codex session for billing and fix the invoice rounding");
    EXPECT_EQ(runtime->creations[0].profile.profileID, "voice-default-codex");
    EXPECT_EQ(runtime->creations[0].project.devicePath, project.string());
    EXPECT_EQ(host.settlements[0].second, PromptTurnSettlement::delivered);
    EXPECT_EQ(host.handoffs.at(0).first.bindingID, SessionBindingID("binding_new"));
    EXPECT_EQ(host.primaryProjects, std::vector<std::string>{"billing"});
  });
}

// Naming another project keeps the draft and creates nothing; a failure after the session was created is
// spoken with the project label and ends the turn, without rerouting.
TEST_F(SessionCreationTest, NothingIsCreatedForAnotherTargetAndAFailedFirstDispatchIsReported) {
  sendCreation("start a new claude session for billing");
  drain();
  onMain([&] {
    EXPECT_TRUE(runtime->creations.empty());
    EXPECT_TRUE(host.settlements.empty());
    EXPECT_EQ(host.states.back(), std::make_pair(AppState::processing,
                                                 std::string("编辑后的创建目标与原 review 不再一致；没有创建任何 session")));
  });
  ASSERT_TRUE(eventually([&] { return host.presented.size() == 1; })) << "the review is shown again";

  runtime->firstDispatchFails = true;
  sendCreation("start a new codex session for billing");
  ASSERT_TRUE(eventually([&] { return !host.settlements.empty(); }));
  onMain([&] {
    EXPECT_EQ(host.settlements[0].second, PromptTurnSettlement::aborted);
    EXPECT_EQ(host.states.back().second, "新 session 未确认创建或未接收任务；没有改投旧 session");
    ASSERT_EQ(host.spoken.size(), 1u);
    EXPECT_EQ(host.spoken[0], std::make_pair(std::string("billing"),
                                             std::string("The exact new session was not confirmed. Nothing was rerouted.")));
    EXPECT_TRUE(runtime->dispatches.empty());
  });
}

}  // namespace
}  // namespace roridud::promptflow_test
