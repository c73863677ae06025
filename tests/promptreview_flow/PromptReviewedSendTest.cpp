#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/session/LogindLoginSessionSource.hpp"
#include "promptreview_flow/PromptFlowHarness.hpp"
#include "runtime_conversation/ConversationHarness.hpp"
#include "support/MockLogind.hpp"
#include "support/SkipUnlessStarted.hpp"

// A reviewed send, a new session's first prompt and spoken replies through the real conversation runtime (real
// store, session fabric and run supervisor) with a scripted provider, the real sessions document in a temporary
// home, and a screen lock from a mock logind.
namespace roridud::promptflow_test {
namespace {

using conversation_test::ConversationWorld;

class ReviewedSendTest : public PromptFlowTest {
 protected:
  ReviewedSendTest() {
    host.environment.conversation = std::make_shared<ConversationRuntimePromptAdapter>(
        world->runtime, "laptop", [] { return SystemClock::shared().wallNow(); });
    host.begin(turn);
  }
  ~ReviewedSendTest() override {
    main.sync([&] { host.environment.conversation.reset(); });
    drain();
  }

  // The user's Send of the reviewed draft into `destination`, with the snapshot taken when the review opened.
  void send(const AgentSession& destination, std::string text = "Fix the failing build") {
    onMain([&] {
      const SessionBindingID binding = PromptReviewCoordinator::bindingID(destination, "laptop");
      const PromptInteractionSnapshot opened = coordinator->promptInteractionSnapshot(binding);
      auto complete = coordinator->makeReviewCompletion(draftFor(turn), PromptTurnContext{},
                                                        {{binding.rawValue(), opened}});
      complete(PromptPreviewDecision::send(text, std::string("Fix the build"),
                                           PromptReviewDestination::existingSession(destination), false));
    });
  }

  // The provider accepts its first dispatch, and the turn settles. The world ends only once the runtime has
  // consumed the acceptance (the run's started output), so that nothing of the run is still under way on another
  // thread. The state queue is not held meanwhile: the dispatch's own continuation takes it after the start, on the
  // thread that also delivers the acceptance, and a hold then kept the acceptance from ever arriving.
  void acceptFirstDispatch() {
    ASSERT_TRUE(eventually([&] { return world->codex->dispatchCount() == 1; }));
    world->codex->dispatchNumber(0)->accept();
    const AgentRunID runID = world->codex->dispatchNumber(0)->request.runID;
    ASSERT_TRUE(eventually([&] { return !world->outputsOf(runID, RuntimeOutputKind::started).empty(); }));
    ASSERT_TRUE(eventually([&] { return !host.settlements.empty(); }));
    drain();
  }

  std::unique_ptr<ConversationWorld> world = std::make_unique<ConversationWorld>(home.path());
  TurnReference turn = agentTurn();
};

// The prompt goes once, to exactly the binding the review showed, under the authorization installed at Send;
// the runtime's acknowledgement then settles the turn delivered and keeps the island handoff for the run.
TEST_F(ReviewedSendTest, AReviewedSendDispatchesOnceToTheExactBinding) {
  const AgentSession reviewed = session("s-reviewed");
  writeSessions({session("s-other"), reviewed});
  send(reviewed);
  acceptFirstDispatch();

  EXPECT_EQ(world->codex->dispatchCount(), 1u);
  const ProviderDispatchRequest& request = world->codex->dispatchNumber(0)->request;
  EXPECT_EQ(request.binding.id, PromptReviewCoordinator::bindingID(reviewed, "laptop"));
  EXPECT_EQ(request.binding.providerSessionID, "s-reviewed");
  EXPECT_EQ(request.prompt, "Fix the failing build");
  onMain([&] {
    EXPECT_EQ(host.settlements.front().second, PromptTurnSettlement::delivered);
    ASSERT_EQ(host.handoffs.size(), 1u);
    EXPECT_EQ(host.handoffs[0].first.kind, PromptHandoffAuthority::Kind::newRun);
    EXPECT_EQ(host.handoffs[0].first.bindingID, request.binding.id);
    EXPECT_EQ(host.handoffs[0].second, "Codex · Roridud");
    EXPECT_EQ(host.learned, std::vector<std::string>{"Fix the failing build"});
    EXPECT_EQ(host.journaled, std::vector<std::string>{"agent:Fix the failing build"});
    EXPECT_FALSE(coordinator->pendingPromptProviderTurn());
    EXPECT_TRUE(host.spoken.empty());
  });
}

// The sessions document was rewritten between review and Send (the session's status, its project, a second entry
// for it, or the session gone): nothing is dispatched anywhere, the rejection is shown and spoken, the turn ends.
TEST_F(ReviewedSendTest, ASessionThatChangedSinceTheReviewRefusesTheSend) {
  const AgentSession reviewed = session("s-reviewed");
  struct Row {
    const char* name;
    std::function<std::vector<AgentSession>()> document;
  };
  const std::vector<Row> rows = {
      {"status changed",
       [&] {
         AgentSession changed = reviewed;
         changed.status = "waiting_input";
         return std::vector<AgentSession>{changed};
       }},
      {"listed twice", [&] { return std::vector<AgentSession>{reviewed, reviewed}; }},
      {"gone", [&] { return std::vector<AgentSession>{session("s-other")}; }},
  };
  for (const Row& row : rows) {
    onMain([&] {
      turn = agentTurn();
      host.begin(turn);
      host.settlements.clear();
      host.spoken.clear();
    });
    writeSessions(row.document());
    ::testing::internal::CaptureStderr();
    send(reviewed);
    ASSERT_TRUE(eventually([&] { return !host.settlements.empty(); })) << row.name;
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The log redacts the word "dispatch" itself.
    EXPECT_NE(log.find("被拒绝；未降级到猜测路由"), std::string::npos) << row.name << log;
    onMain([&] {
      EXPECT_EQ(host.settlements.front().second, PromptTurnSettlement::aborted) << row.name;
      EXPECT_EQ(host.states.back(), std::make_pair(AppState::error, std::string("Agent Prompt 未发送：session/审批校验失败")))
          << row.name;
      ASSERT_EQ(host.spoken.size(), 1u) << row.name;
      EXPECT_EQ(host.spoken[0].second, "The exact session dispatch was rejected. Nothing was rerouted.") << row.name;
      EXPECT_FALSE(coordinator->pendingPromptProviderAuthorization()) << row.name;
    });
  }
  drain();
  EXPECT_EQ(world->codex->dispatchCount(), 0u);
}

// A task for a session an uncertain run froze: the runtime's report of the refused run is the one heard (the send
// adds no second report of its own), and it, like the uncertain run's, says how the session is released.
TEST_F(ReviewedSendTest, ATaskAFrozenSessionRefusesIsReportedOnceWithHowToGoOn) {
  const AgentSession reviewed = session("s-reviewed");
  writeSessions({reviewed});
  send(reviewed);
  acceptFirstDispatch();
  const auto first = world->codex->dispatchNumber(0);
  first->sink(world->event(*first, AgentEventKind::transportUncertain, "lost-1", "The connection was lost."));
  ASSERT_TRUE(eventually([&] { return !world->outputsOf(first->request.runID, RuntimeOutputKind::ambiguous).empty(); }));

  onMain([&] {
    turn = agentTurn();
    host.begin(turn);
    host.settlements.clear();
    host.spoken.clear();
  });
  send(reviewed);
  ASSERT_TRUE(eventually([&] { return !host.settlements.empty(); }));
  const auto refusedRuns = [&] {
    std::vector<RuntimeOutput> refused;
    for (const RuntimeOutput& output : world->log.all()) {
      if (output.kind == RuntimeOutputKind::failed && output.runID != first->request.runID) refused.push_back(output);
    }
    return refused;
  };
  // The runtime reports the refused run from its own lane, which the settlement on main does not wait for.
  ASSERT_TRUE(eventually([&] { return !refusedRuns().empty(); })) << "the refused run was never reported";
  // A second report would come the same way: what the runtime's lanes still held is done before counting.
  world->tasks.sync([] {});
  world->outputs.sync([] {});
  drain();
  EXPECT_EQ(world->codex->dispatchCount(), 1u);
  const std::vector<RuntimeOutput> refused = refusedRuns();
  ASSERT_EQ(refused.size(), 1u);
  const RuntimeOutput uncertain = world->outputsOf(first->request.runID, RuntimeOutputKind::ambiguous).front();
  for (const RuntimeOutput* report : std::vector<const RuntimeOutput*>{&uncertain, &refused.front()}) {
    EXPECT_TRUE(report->shouldSpeak);
    EXPECT_NE(report->text.find("press Stop run on the Agent Island to release it."), std::string::npos) << report->text;
  }
  onMain([&] {
    EXPECT_EQ(host.settlements.front().second, PromptTurnSettlement::aborted);
    EXPECT_EQ(host.states.back(), std::make_pair(AppState::error, std::string("Agent Prompt 未发送：session/审批校验失败")));
    EXPECT_TRUE(host.spoken.empty()) << host.spoken.front().second;
  });
}

// The screen locks while the review is open: the privacy boundary revokes the turn's prompt work and closes the
// review, and the Send that still arrives afterwards sends nothing.
TEST_F(ReviewedSendTest, AScreenLockDuringTheReviewRevokesThePendingWorkAndNothingIsSent) {
  testing::MockLogind logind;
  if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(logind.error());
  logind.addSession("c1", static_cast<std::uint32_t>(::getuid()), true);
  const AgentSession reviewed = session("s-reviewed");
  writeSessions({reviewed});

  bool observing = false;
  LogindLoginSessionSource source(main, {logind.address(), "c1"});
  LoginSessionSource::Handlers handlers;
  handlers.initialRecord = [&](const std::optional<LoginSessionRecord>&) { observing = true; };
  handlers.sessionDidResignActive = [&] {
    host.fence.revoke();
    coordinator->revokePendingPromptWork(std::nullopt, true, false);
  };
  source.observe(std::move(handlers));
  ASSERT_TRUE(eventually([&] { return observing; }));

  onMain([&] {
    coordinator->setVisiblePromptTurn(turn);
    (void)coordinator->beginEnrichment(turn);
  });
  logind.setLockedHint("c1", true);
  ASSERT_TRUE(eventually([&] { return host.fence.isBlocked(); }));
  onMain([&] {
    EXPECT_EQ(host.previewCalls, std::vector<std::string>{"superseded"});
    EXPECT_FALSE(coordinator->visiblePromptTurn());
    EXPECT_FALSE(coordinator->pendingPromptEnrichmentTurn());
  });

  send(reviewed);
  drain();
  EXPECT_EQ(world->codex->dispatchCount(), 0u);
  onMain([&] {
    EXPECT_FALSE(coordinator->pendingPromptProviderAuthorization());
    EXPECT_TRUE(host.handoffs.empty());
    EXPECT_TRUE(host.spoken.empty());
  });
}

// The runtime stamps its records on the world's clock; the review reads the same one, so that what the provider
// asks is still pending when the user replies.
class RuntimeInteractionTest : public ReviewedSendTest {
 protected:
  RuntimeInteractionTest() {
    host.fixedNow = Date{1000};
    host.environment.conversation =
        std::make_shared<ConversationRuntimePromptAdapter>(world->runtime, "laptop", [] { return Date{1000}; });
  }
};

// A spoken answer to the provider's question, and a spoken approval of its approval by challenge, each reach the
// provider exactly once through the runtime and leave the interaction answered; the turn is delivered.
TEST_F(RuntimeInteractionTest, SpokenRepliesToTheProvidersInteractionsReachItOnce) {
  struct Row {
    AgentEventKind kind;
    const char* session;
    std::function<std::string(const PendingInteractionRecord&)> spoken;
  };
  const std::vector<Row> rows = {
      {AgentEventKind::question, "s-question",
       [](const PendingInteractionRecord&) { return std::string("Use the main branch"); }},
      {AgentEventKind::approval, "s-approval",
       [](const PendingInteractionRecord& asked) { return "approve challenge " + asked.approvalChallengeToken(); }},
  };
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    const AgentSession reviewed = session(row.session);
    const SessionBindingID binding = PromptReviewCoordinator::bindingID(reviewed, "laptop");
    writeSessions({reviewed});
    std::shared_ptr<conversation_test::ScriptedDispatch> run = world->acceptedRun(row.session);
    ASSERT_EQ(run->request.binding.id, binding);
    run->sink(world->interaction(*run, row.kind, "ask-" + std::to_string(index), "request-" + std::to_string(index)));
    const RuntimeOutputKind outputKind =
        row.kind == AgentEventKind::question ? RuntimeOutputKind::question : RuntimeOutputKind::approval;
    ASSERT_TRUE(eventually([&] { return !world->outputsOf(run->request.runID, outputKind).empty(); })) << index;
    const PendingInteractionAuthority authority =
        *world->outputsOf(run->request.runID, outputKind).front().interactionAuthority;
    ASSERT_TRUE(eventually([&] { return world->runtime->isInteractionActionable(authority); })) << index;
    const PendingInteractionRecord asked = world->runtime->pendingInteraction(authority.interactionID);

    onMain([&] {
      turn = agentTurn();
      host.begin(turn);
      host.settlements.clear();
      coordinator->pendingInteractions()[binding.rawValue()].insert(asked.id.rawValue());
      const PromptInteractionSnapshot bound = coordinator->promptInteractionSnapshot(binding);
      const std::string spoken = row.spoken(asked);
      coordinator->handlePromptDecision(
          PromptPreviewDecision::send(spoken, std::nullopt, PromptReviewDestination::existingSession(reviewed), false),
          PromptTurnContext{}, turn, bound, draftFor(turn, spoken),
          VoiceTaskProviderAuthority::requestBoundInteraction(interactionTarget(asked)));
    });
    ASSERT_TRUE(eventually([&] { return !host.settlements.empty(); })) << index;
    drain();
    onMain([&] { EXPECT_EQ(host.settlements.front().second, PromptTurnSettlement::delivered) << index; });
    EXPECT_EQ(world->runtime->pendingInteraction(asked.id).state, ProviderInteractionState::answered) << index;
  }
  std::lock_guard guard(world->codex->mutex);
  ASSERT_EQ(world->codex->answers.size(), 1u);
  EXPECT_EQ(world->codex->answers.front().second, "Use the main branch");
  EXPECT_EQ(world->codex->approvals.size(), 1u);
}

// A reviewed new session goes through the runtime's creation: the provider creates one session and is given the
// reviewed wording once, in it; the island hands off to the created binding.
TEST_F(ReviewedSendTest, AReviewedNewSessionIsCreatedAndGivenItsFirstPromptOnce) {
  const fs::path project = home.path() / "billing";
  fs::create_directories(project);
  AgentSession billing = session("s-billing");
  billing.cwd = project.string();
  billing.projectTitle = "billing";
  writeSessions({billing});
  onMain([&] {
    const PromptDraft draft = draftFor(turn, "start a new codex session for billing");
    const VoiceSessionCreationIntent proposal = *VoiceSessionCreationPolicy::reviewProposal(draft, {billing});
    auto complete = coordinator->makeReviewCompletion(draft, PromptTurnContext{}, {});
    complete(PromptPreviewDecision::send("start a new codex session for billing and fix the invoice rounding",
                                         draft.rawText, PromptReviewDestination::createSession(proposal), false));
  });
  acceptFirstDispatch();

  EXPECT_EQ(world->codex->dispatchCount(), 1u);
  const ProviderDispatchRequest& request = world->codex->dispatchNumber(0)->request;
  EXPECT_EQ(request.binding.providerSessionID, "new-thread");
  EXPECT_EQ(request.prompt, "start a new codex session for billing and fix the invoice rounding");
  const auto attempts = world->all<ProviderCreateAttemptRecord>();
  ASSERT_EQ(attempts.size(), 1u);
  onMain([&] {
    EXPECT_EQ(host.settlements.front().second, PromptTurnSettlement::delivered);
    ASSERT_EQ(host.handoffs.size(), 1u);
    EXPECT_EQ(host.handoffs[0].first.bindingID, request.binding.id);
    EXPECT_EQ(host.primaryProjects, std::vector<std::string>{"billing"});
  });
}

}  // namespace
}  // namespace roridud::promptflow_test