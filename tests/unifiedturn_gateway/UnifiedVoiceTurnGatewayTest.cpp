#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentloop/transport/AgentLoopHTTPTransport.hpp"
#include "agentloop/transport/AgentLoopPrimaryTransport.hpp"
#include "agentloop/transport/AgentLoopWebSocketTransport.hpp"
#include "base/Sha256Hex.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/ThreadPool.hpp"
#include "context/ContextHub.hpp"
#include "context/ContextTestSources.hpp"
#include "base/async/SystemClock.hpp"
#include "gateway/support/FakeGatewayProcess.hpp"
#include "gateway/support/LiveStream.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "shell/AppConfig.hpp"
#include "support/Eventually.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TestCertificates.hpp"
#include "support/TlsTrustForTests.hpp"
#include "unifiedturn/UnifiedVoiceTurnTestSupport.hpp"
#include "unifiedturn_gateway/GatewayAgentLoop.hpp"
#include "unifiedturn/VoiceTurnContextRetrieval.hpp"
#include "unifiedturn/VoiceTurnWriteAuthority.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"

namespace roridud::unified_turn_test {
namespace {

// Early speech as the run and the controller reach it from their two threads: only counts.
class CountingSession final : public SemanticAgentLoopResponseSession {
 public:
  Task<void> acceptPlan(const AgentLoopTurnPlanEvent&, const AgentLoopRequest&) override { co_return; }
  Task<void> acceptDelta(const AgentLoopResponseDeltaEvent&, const AgentLoopRequest&) override { co_return; }
  std::shared_ptr<SemanticResponseCompletionHandle> completion(const AgentLoopResponseFinalEvent&) override {
    return nullptr;
  }
  void revokeImmediately(SemanticResponseStreamRevocation) override { ++revocations; }
  std::atomic<int> revocations{0};
};

// The fake gateway over TLS with a CA made for the test, the application's primary transport over it, and the
// unified voice turn's controller on a main queue of its own, its runs on another, on the system clock.
class UnifiedVoiceTurnGatewayTest : public ::testing::Test {
 protected:
  void start(json::Value scripts, UnifiedVoiceTurnController::ContextSearch searchContext = {}) {
    ASSERT_TRUE(agentLoop_.start(std::move(scripts)));
    transport_ = agentLoop_.transport();

    main_.sync([this, &searchContext] {
      app_ = std::make_unique<RecordingApplication>(fence_);
      // The committed turn's budget starts now, on the clock the orchestrator reads.
      app_->pending->committedAtNanoseconds = static_cast<std::uint64_t>(SystemClock::shared().uptime().count());
      controller_ = std::make_unique<UnifiedVoiceTurnController>(UnifiedVoiceTurnController::Dependencies{
          main_, runs_, SystemClock::shared(), fence_, *app_, *app_, *app_, *app_, *app_, voices_,
          [this]() -> std::shared_ptr<AgentLoopTransporting> { return transport_; }, {},
          [this](const TurnReference&, const std::string&, PrivacyEffectPermit,
                 const std::optional<BoundedConversationTurnHandle>&) {
            session_ = std::make_shared<CountingSession>();
            return std::shared_ptr<SemanticAgentLoopResponseSession>(session_);
          },
          std::move(searchContext), {}, nullptr});
    });
  }

  void TearDown() override {
    main_.sync([this] { controller_.reset(); });
    // The run's late end is posted to main; let it find no controller before the application goes.
    main_.sync([] {});
    runs_.sync([] {});
    main_.sync([this] { app_.reset(); });
  }

  // The turn "Find my notes", whose round asks for a search that `retrieval` runs and then answers "Nothing was
  // found.", started for the pending dictation.
  void askForNotesSearchedBy(const std::shared_ptr<VoiceTurnContextRetrieval>& retrieval) {
    start({{"Find my notes", {{"kind", "search"}, {"query", "notes about Q3"}, {"text", "Nothing was found."}}}},
          [&retrieval](std::string query, TurnReference turn, PrivacyEffectPermit permit, CancellationToken cancellation) {
            return retrieval->retrieveUnifiedVoiceContext(std::move(query), turn, permit, std::move(cancellation));
          });
    main_.sync([this] {
      app_->scope.personalContextEgressAllowed = true;
      app_->scope.runtimeEnvironmentPresent = true;
      controller_->startUnifiedVoiceTurn(finalResult("Find my notes"));
    });
  }

  // Waits (within the process budget) until `done` holds on the main queue.
  bool waitOnMain(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + testing::processBudget;
    while (std::chrono::steady_clock::now() < until) {
      if (main_.sync([&] { return done(); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testing::GatewayAgentLoop agentLoop_;
  std::shared_ptr<AgentLoopTransporting> transport_;
  SerialQueue main_{"test.main"};
  SerialQueue runs_{"test.voice-turn"};
  PrivacyEffectFence fence_{5};
  PendingResponseVoices voices_;
  std::unique_ptr<RecordingApplication> app_;
  std::shared_ptr<CountingSession> session_;
  std::unique_ptr<UnifiedVoiceTurnController> controller_;
};

TEST_F(UnifiedVoiceTurnGatewayTest, TheHoldEndsInAnAgentRoundAndTheSecondTapInAWriteForTheTarget) {
  start({{"What is on my calendar today",
          {{"kind", "answer"}, {"deltas", {"You have a standup at 10 ", "and a review at 3."}}}}});

  // The intent lane: one round over the primary transport; the answer reaches the projection for this turn.
  main_.sync([this] { controller_->startUnifiedVoiceTurn(finalResult("What is on my calendar today")); });
  ASSERT_TRUE(waitOnMain([this] { return !app_->projected.empty(); }));
  main_.sync([this] {
    const UnifiedVoiceTurnResult& result = app_->projected.front();
    const auto* response = std::get_if<VoiceTurnResponse>(&result.outcome.value);
    ASSERT_NE(response, nullptr) << VoiceTurnTerminalOutcomeLabel::of(result.outcome);
    EXPECT_EQ(response->canonicalText, "You have a standup at 10 and a review at 3.");
    ASSERT_TRUE(response->terminalReceiptProof);
    EXPECT_TRUE(response->terminalReceiptProof->isSelfConsistent());
    EXPECT_EQ(result.expected, kTurn);
    EXPECT_EQ(result.privacyPermit, app_->permit);
    EXPECT_FALSE(controller_->pendingUnifiedVoiceTurn());
  });

  // The dictation lane: the capture's token, issued for its target under the fence, comes back as the write's
  // validated target, and no round is sent for it.
  main_.sync([this] {
    app_->projected.clear();
    app_->pending->commitLane = VoiceTurnCommitLane::dictation;
    TargetFingerprint target;
    target.pid = 4242;
    target.role = "AXTextArea";
    target.bundleID = "/usr/bin/gedit";
    app_->token = VoiceTurnWriteAuthority::make(kTurn, target, *app_->permit, fence_);
    ASSERT_TRUE(app_->token.has_value());
    controller_->startUnifiedVoiceTurn(finalResult("Dear team, the review moves to Friday."));
  });
  ASSERT_TRUE(waitOnMain([this] { return !app_->projected.empty(); }));
  main_.sync([this] {
    const auto* artifact = std::get_if<VoiceTurnWriteArtifact>(&app_->projected.front().outcome.value);
    ASSERT_NE(artifact, nullptr);
    EXPECT_EQ(artifact->surface, VoiceTurnWriteSurface::validatedTarget(*app_->token));
    EXPECT_EQ(artifact->text, "Dear team, the review moves to Friday.");
  });
  const auto rounds = agentLoop_.gateway().records();
  EXPECT_EQ(std::count_if(rounds.begin(), rounds.end(),
                          [](const json::Value& r) { return r.value("kind", "") == "agent_round"; }),
            1);
}

TEST_F(UnifiedVoiceTurnGatewayTest, ANewPressWhileTheGatewayThinksLeavesNothingRunning) {
  // The gateway holds its answer far longer than the test waits for anything.
  start({{"*", {{"kind", "answer"}, {"ws", {{"delay_ms", 120'000}}}}}});
  main_.sync([this] { controller_->startUnifiedVoiceTurn(finalResult("What is on my calendar today")); });
  ASSERT_TRUE(agentLoop_.gateway().waitForRecords(
      [](const std::vector<json::Value>& records) {
        return std::any_of(records.begin(), records.end(),
                           [](const json::Value& r) { return r.value("kind", "") == "agent_round"; });
      },
      testing::processBudget));
  main_.sync([this] {
    ASSERT_TRUE(controller_->hasPendingTask());
    controller_->cancelPendingUnifiedVoiceTurn(std::nullopt);
    // The early speech is withdrawn at once, not when the round ends.
    EXPECT_GT(session_->revocations.load(), 0);
  });
  ASSERT_TRUE(waitOnMain([this] {
    return std::any_of(app_->logs.begin(), app_->logs.end(), [](const std::string& line) {
      return line == "统一回路结果丢弃：task_cancelled → 本轮不再写入目标";
    });
  }));
  main_.sync([this] {
    EXPECT_TRUE(app_->projected.empty());
    EXPECT_FALSE(controller_->hasPendingTask());
  });
}

// A turn whose round asks for a context search: the orchestrator's search hops to main, is authorized for the
// turn and finds a sealed nothing (no hub is active); the next round carries that snapshot and answers.
TEST_F(UnifiedVoiceTurnGatewayTest, AContextSearchOfTheTurnIsSealedOnMainAndCarriedIntoTheNextRound) {
  std::shared_ptr<VoiceTurnContextRetrieval> retrieval;
  std::atomic<int> wrongThread{0};
  main_.sync([&] {
    retrieval = std::make_shared<VoiceTurnContextRetrieval>(VoiceTurnContextRetrieval::Dependencies{
        main_, fence_, [] { return true; },
        [] { return std::optional(PersonalContextEnvironment{"owner-1", nullptr, {}}); },
        [&](PrivacyEffectPermit permit, const TurnReference& turn) {
          if (!main_.isCurrent()) ++wrongThread;
          return app_->acceptsPrivacyEffect(permit, turn);
        }});
  });
  askForNotesSearchedBy(retrieval);
  ASSERT_TRUE(waitOnMain([this] { return !app_->projected.empty(); }));
  std::string snapshotID;
  main_.sync([&] {
    const auto* response = std::get_if<VoiceTurnResponse>(&app_->projected.front().outcome.value);
    ASSERT_NE(response, nullptr) << VoiceTurnTerminalOutcomeLabel::of(app_->projected.front().outcome);
    EXPECT_EQ(response->canonicalText, "Nothing was found.");
    const auto& last = retrieval->lastContextEvidenceSnapshot();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->turn, kTurn);
    EXPECT_TRUE(last->snapshot.localItems(last->ownerID, fence_.currentPermit()->epoch).empty());
    snapshotID = last->snapshot.snapshotID();
  });
  EXPECT_EQ(wrongThread.load(), 0);
  // The second request's prior round carries the sealed snapshot as the search's output.
  std::vector<json::Value> requests;
  for (const auto& record : agentLoop_.gateway().records()) {
    if (record.value("kind", "") != "text") continue;
    json::Value frame = json::parse(record.at("text").get<std::string>());
    if (frame.value("type", "") == "agent.request") requests.push_back(std::move(frame));
  }
  ASSERT_EQ(requests.size(), 2U);
  const json::Value output =
      json::parse(requests[1].at("prior_rounds").at(0).at("tool_results").at(0).at("output_json").get<std::string>());
  EXPECT_EQ(output.at("snapshot_id").get<std::string>(), snapshotID);
  EXPECT_TRUE(output.at("evidence").empty());
}

// A search whose source answers near the hub's deadline, a little before it, at it or after it: the hub's bundle
// says the source answered or timed out, and either way the next round carries it and the turn is answered. The
// turn's outcome is read as soon as it has one, so a failed turn says at once how it failed.
class UnifiedVoiceTurnSlowSourceGatewayTest : public UnifiedVoiceTurnGatewayTest,
                                              public ::testing::WithParamInterface<int> {};

TEST_P(UnifiedVoiceTurnSlowSourceGatewayTest, ASourceAnsweringNearTheHubsDeadlineStillEndsInAnAnswer) {
  ThreadPool pool("test.context", 2);
  auto source = std::make_shared<context_test::ScriptedSource>(context_test::manifestOf("slow-notes"),
                                                              SystemClock::shared(), OwnerID("owner-1"));
  source->delay = std::chrono::milliseconds(GetParam());
  source->hits = {context_test::hitOf("slow-notes", "note-1", SystemClock::shared().wallNow())};
  auto hub = std::make_shared<ContextHub>(OwnerID("owner-1"), std::vector<std::shared_ptr<PersonalContextSource>>{source},
                                          ContextHub::kMaximumSoftDeadlineMilliseconds, nullptr, pool,
                                          SystemClock::shared());
  std::shared_ptr<VoiceTurnContextRetrieval> retrieval;
  main_.sync([&] {
    retrieval = std::make_shared<VoiceTurnContextRetrieval>(VoiceTurnContextRetrieval::Dependencies{
        main_, fence_, [] { return true; },
        [hub] { return std::optional(PersonalContextEnvironment{"owner-1", hub, {}}); },
        [&](PrivacyEffectPermit permit, const TurnReference& turn) { return app_->acceptsPrivacyEffect(permit, turn); }});
  });
  askForNotesSearchedBy(retrieval);
  ASSERT_TRUE(waitOnMain([this] { return !app_->projected.empty(); }));
  main_.sync([&] {
    const VoiceTurnTerminalOutcome& outcome = app_->projected.front().outcome;
    const auto* response = std::get_if<VoiceTurnResponse>(&outcome.value);
    ASSERT_NE(response, nullptr) << VoiceTurnTerminalOutcomeLabel::of(outcome);
    EXPECT_EQ(response->canonicalText, "Nothing was found.");
  });
  EXPECT_EQ(source->asked(), 1U);
  // The search the hub gave up on ends too before the hub goes.
  EXPECT_TRUE(testing::eventually([&] { return source->finished.load() == 1; }));
  main_.sync([&] { retrieval.reset(); });
}

INSTANTIATE_TEST_SUITE_P(NearTheDeadline, UnifiedVoiceTurnSlowSourceGatewayTest,
                         ::testing::Values(140, 148, 150, 152, 160));

// The application's agent-loop frames of `type` the gateway received.
std::size_t framesAtGateway(const std::vector<json::Value>& records, std::string_view type) {
  std::size_t count = 0;
  for (const auto& record : records) {
    if (record.value("kind", "") != "text") continue;
    count += json::parse(record.at("text").get<std::string>()).value("type", "") == type;
  }
  return count;
}

// A speculative round the final transcript does not agree with, or that a new press overtakes, is cancelled at
// the gateway with exactly one shadow cancel.
class UnifiedVoiceTurnSpeculationGatewayTest : public UnifiedVoiceTurnGatewayTest {
 protected:
  void prepareThenLeave(bool newPress) {
    // The shadow round's final waits for a file the test makes only after the round was left: it is still open.
    const std::string release = (agentLoop_.directory() / "release").string();
    start({{"what is two plus", {{"ws", {{"final_after_file", release}}}}}, {"*", {{"kind", "answer"}}}});
    main_.sync([this] {
      app_->permit = fence_.currentPermit();
      const std::string text = "what is two plus";
      controller_->beginUnifiedVoiceTurnPreparation(
          TurnSpeculativeTranscript{kTurn, 1, text, crypto::sha256Hex(std::string_view(text))});
      EXPECT_TRUE(controller_->hasPendingPreparation());
    });
    ASSERT_TRUE(agentLoop_.gateway().waitForRecords(
        [](const auto& records) { return framesAtGateway(records, "agent.shadow.request") == 1; }));
    main_.sync([this, newPress] {
      if (newPress) {
        controller_->cancelPendingUnifiedVoiceTurn(std::nullopt);
      } else {
        controller_->startUnifiedVoiceTurn(finalResult("what is two plus three"));
      }
      EXPECT_FALSE(controller_->hasPendingPreparation());
    });
    std::ofstream(release) << "go";
    EXPECT_TRUE(agentLoop_.gateway().waitForRecords(
        [](const auto& records) { return framesAtGateway(records, "agent.shadow.cancel") == 1; }));
    if (!newPress) {
      // The turn itself goes on with its own first round.
      EXPECT_TRUE(waitOnMain([this] { return !app_->projected.empty(); }));
    }
    EXPECT_EQ(framesAtGateway(agentLoop_.gateway().records(), "agent.shadow.cancel"), 1U);
  }
};

TEST_F(UnifiedVoiceTurnSpeculationGatewayTest, AFinalThatSaysMoreCancelsThePreparedRound) { prepareThenLeave(false); }

// A final that says what the speculation said claims the finished shadow round: its checked answer is the turn's,
// and no primary round is asked for.
TEST_F(UnifiedVoiceTurnSpeculationGatewayTest, AMatchingFinalIsAnsweredFromThePreparedRound) {
  const std::string question = "what is two plus three";
  start({{question,
          {{"kind", "answer"}, {"text", "The primary round answered."}, {"shadow", {{"text", "5"}, {"language", "en"}}}}}});
  main_.sync([&] {
    app_->permit = fence_.currentPermit();
    controller_->beginUnifiedVoiceTurnPreparation(
        TurnSpeculativeTranscript{kTurn, 1, question, crypto::sha256Hex(std::string_view(question))});
  });
  ASSERT_TRUE(waitOnMain([this] { return controller_->pendingPreparationFinished(); }));
  main_.sync([&] { controller_->startUnifiedVoiceTurn(finalResult(question)); });
  ASSERT_TRUE(waitOnMain([this] { return !app_->projected.empty(); }));
  main_.sync([this] {
    const auto* response = std::get_if<VoiceTurnResponse>(&app_->projected.front().outcome.value);
    ASSERT_NE(response, nullptr) << VoiceTurnTerminalOutcomeLabel::of(app_->projected.front().outcome);
    EXPECT_EQ(response->canonicalText, "5");
    EXPECT_EQ(response->language, "en");
    EXPECT_FALSE(controller_->hasPendingPreparation());
  });
  const auto records = agentLoop_.gateway().records();
  EXPECT_EQ(framesAtGateway(records, "agent.shadow.request"), 1U);
  EXPECT_EQ(framesAtGateway(records, "agent.request"), 0U);
  EXPECT_EQ(framesAtGateway(records, "agent.shadow.cancel"), 0U);
}

TEST_F(UnifiedVoiceTurnSpeculationGatewayTest, ANewPressCancelsThePreparedRound) { prepareThenLeave(true); }

// The same final while the shadow round, its plan accepted, still streams: the claim cancels that round, and the
// turn's own first round asks the question and answers it, instead of leaving it unasked on the result slip.
TEST_F(UnifiedVoiceTurnSpeculationGatewayTest, AMatchingFinalWhileThePreparedRoundStillStreamsIsAskedByTheTurn) {
  const std::string question = "what is two plus three";
  // The shadow round's final waits for this file, which the test makes once the turn has claimed the round: until
  // then it streams behind its accepted plan (the gateway reads nothing else meanwhile).
  const std::string release = (agentLoop_.directory() / "release").string();
  start({{question,
          {{"kind", "answer"},
           {"text", "The primary round answered."},
           {"shadow", {{"text", "5"}, {"language", "en"}}},
           {"ws", {{"final_after_file", release}}}}}});
  main_.sync([&] {
    app_->permit = fence_.currentPermit();
    controller_->beginUnifiedVoiceTurnPreparation(
        TurnSpeculativeTranscript{kTurn, 1, question, crypto::sha256Hex(question)});
  });
  ASSERT_TRUE(waitOnMain([this] { return controller_->pendingPreparationStreamsBehindItsPlan(); }));
  main_.sync([&] {
    // The user lets go now: the turn's budget starts here, however long the speculation took to get this far.
    app_->pending->committedAtNanoseconds = static_cast<std::uint64_t>(SystemClock::shared().uptime().count());
    controller_->startUnifiedVoiceTurn(finalResult(question));
    EXPECT_FALSE(controller_->hasPendingPreparation());
  });
  std::ofstream(release) << "go";
  ASSERT_TRUE(waitOnMain([this] { return !app_->projected.empty(); }));
  main_.sync([this] {
    const auto* response = std::get_if<VoiceTurnResponse>(&app_->projected.front().outcome.value);
    ASSERT_NE(response, nullptr) << VoiceTurnTerminalOutcomeLabel::of(app_->projected.front().outcome);
    EXPECT_EQ(response->canonicalText, "The primary round answered.");
  });
  const auto records = agentLoop_.gateway().records();
  EXPECT_EQ(framesAtGateway(records, "agent.shadow.request"), 1U);
  EXPECT_EQ(framesAtGateway(records, "agent.shadow.cancel"), 1U);
  EXPECT_EQ(framesAtGateway(records, "agent.request"), 1U) << "the turn's own first round asked the question";
}

}  // namespace
}  // namespace roridud::unified_turn_test
