// Routing, questions, approvals, native resolution and generation retirement of the Codex provider, over an
// in-memory transport that the test drives message by message.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/codex/CodexAppServerProvider.hpp"
#include "providers_codex/CodexHarness.hpp"
#include "providers_codex/CodexProviderSupport.hpp"
#include "providers_codex/FakeCodexTransport.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

using testing::Collected;
using testing::eventually;
using testing::failureOf;
using testing::FakeCodexTransport;
using testing::runTask;


std::string turnOfRun(const std::string& run) { return "turn-" + run; }

const char* const plainApproval =
    R"({"threadId":"%T","turnId":"%U","itemId":"call_1","command":"ls -la","availableDecisions":["accept","decline"]})";
const char* const plainQuestion =
    R"({"threadId":"%T","turnId":"%U","itemId":"i1","questions":[{"id":"%Q","header":"","question":"Go on?"}]})";

std::string filled(std::string text, const std::string& thread, const std::string& turn, const std::string& question = "q1") {
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"%T", thread}, {"%U", turn}, {"%Q", question}}) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 2, value);
  }
  return text;
}

// A provider over the in-memory transport. Threads are "t-<run>"; each dispatch's turn is "turn-<run>".
class CodexInteractions : public ::testing::Test {
 protected:
  void SetUp() override { make(4); }
  void TearDown() override {
    if (provider_) provider_->close();
    // Retirements deliver to this fixture's collections: all of them end before it does.
    transport_->awaitRetirements();
  }

  void make(double resolutionTimeout) {
    transport_ = std::make_shared<FakeCodexTransport>([this](const std::string& method, const JSONValue& params) {
      const json::Value& object = params.value();
      if (method == "thread/resume") {
        return JSONValue::parse(R"({"cwd":"/p","thread":{"id":")" + object.at("threadId").get<std::string>() + R"(","cwd":"/p"}})");
      }
      const std::string operation = object.at("clientUserMessageId");
      const std::string run = operation.substr(std::string("operation-").size());
      if (beforeTurnStart_) beforeTurnStart_(run);
      return JSONValue::parse(R"({"turn":{"id":")" + turnOfRun(run) + R"("}})");
    });
    provider_ = CodexAppServerProvider::make("device-1", transport_, 30, resolutionTimeout, {},
                                             [this](const ProviderApprovalRequest& request, ProviderEffectKind effect) {
                                               fenced_.add({request.requestID, effect});
                                               if (fenceRefuses_) throw codexUnavailable("fence closed");
                                             });
  }

  SessionBinding binding(const std::string& run) const {
    return testing::bindingOf({.providerID = "codex", .providerSessionID = "t-" + run, .deviceID = "device-1",
                               .cwd = "/p", .projectTitle = "p", .lastActivity = {}, .providerStatus = "idle"});
  }

  Outcome<ProviderDispatchAcknowledgement> dispatch(const std::string& run) {
    return runTask(provider_->dispatch(testing::dispatchOf(binding(run), run, "hi"),
                                       [this](const ProviderEventEnvelope& event) {
                                         if (beforeEvent_) beforeEvent_();
                                         events_.add(event);
                                       }));
  }

  void deliver(const std::string& method, const std::string& run, const std::string& params,
               std::optional<JSONValue> id = std::nullopt, const std::string& question = "q1") {
    transport_->deliver(method, JSONValue::parse(filled(params, "t-" + run, turnOfRun(run), question)), std::move(id));
  }

  std::vector<ProviderEventEnvelope> eventsOf(const std::string& run) const {
    std::vector<ProviderEventEnvelope> found;
    for (const ProviderEventEnvelope& event : events_.values()) {
      if (event.runID == AgentRunID(run)) found.push_back(event);
    }
    return found;
  }

  // Waits until the run has received `count` events; false when it never did.
  bool eventsReach(const std::string& run, std::size_t count) {
    return eventually([&] { return eventsOf(run).size() >= count; });
  }

  // Everything delivered before this has been consumed once the marker comes back.
  void settle(const std::string& run) {
    const std::size_t before = eventsOf(run).size();
    deliver("item/agentMessage/delta", run, R"({"threadId":"%T","turnId":"%U","delta":"marker"})");
    ASSERT_TRUE(eventsReach(run, before + 1));
  }

  ProviderApprovalRequest requestFor(const ProviderEventEnvelope& event, const std::string& run, ProviderEffectScope scope) {
    return {.binding = binding(run),
            .taskID = AgentTaskID("task-" + run),
            .runID = event.runID,
            .operationID = event.operationID,
            .requestID = event.requestID.value_or(""),
            .actionClass = event.actionClass.value_or(""),
            .generation = 1,
            .interactionSchema = event.interactionSchema,
            .authorization = testing::authorizationFor(scope)};
  }

  std::shared_ptr<FakeCodexTransport> transport_;
  std::shared_ptr<CodexAppServerProvider> provider_;
  Collected<ProviderEventEnvelope> events_;
  Collected<std::pair<std::string, ProviderEffectKind>> fenced_;
  std::function<void(const std::string&)> beforeTurnStart_;
  std::function<void()> beforeEvent_;
  bool fenceRefuses_ = false;
};

// A consumer slower than the app server holds the server's output back instead of queueing it without bound: the
// delivery waits once the backlog is full, and nothing is lost when the consumer catches up.
TEST_F(CodexInteractions, ASlowConsumerHoldsTheDeliveryBackInsteadOfQueueingWithoutBound) {
  ASSERT_FALSE(dispatch("run-1").hasError());
  std::promise<void> release;
  beforeEvent_ = [released = release.get_future().share()] { released.wait(); };
  constexpr std::size_t bound = CodexAppServerProvider::maximumQueuedInboundMessages;
  constexpr std::size_t total = bound * 3;
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> handed{0};
  std::thread server([&] {
    for (std::size_t index = 0; index < total; ++index) {
      ++started;
      deliver("item/agentMessage/delta", "run-1",
              R"({"threadId":"%T","turnId":"%U","delta":"part )" + std::to_string(index) + R"("})");
      ++handed;
    }
  });
  // The first message waits in the consumer, the bound's worth behind it in the queue; the next one is held.
  EXPECT_TRUE(eventually([&] { return started.load() == bound + 1 && handed.load() == bound; }))
      << started.load() << " started, " << handed.load() << " handed over";
  EXPECT_EQ(started.load(), bound + 1);
  release.set_value();
  server.join();
  ASSERT_TRUE(eventsReach("run-1", total));
  EXPECT_EQ(eventsOf("run-1").size(), total);
}

// Before the acknowledgement progress is coalesced and held; the bind replays only the bound turn's messages.
TEST_F(CodexInteractions, MessagesBeforeTheAcknowledgementAreCoalescedAndReplayedInOrder) {
  beforeTurnStart_ = [this](const std::string& run) {
    deliver("item/agentMessage/delta", run, R"({"threadId":"%T","turnId":"%U","delta":"first"})");
    deliver("turn/started", run, R"({"threadId":"%T","turn":{"id":"%U"}})");
    deliver("item/agentMessage/delta", run, R"({"threadId":"%T","turnId":"%U","delta":"second"})");
    deliver("item/agentMessage/delta", run, R"({"threadId":"%T","turnId":"other-turn","delta":"elsewhere"})");
  };
  ASSERT_FALSE(dispatch("run-1").hasError());
  ASSERT_NO_FATAL_FAILURE(settle("run-1"));
  // Every non-essential message of a turn is coalesced, the start included: the latest stands for them all.
  std::vector<ProviderEventEnvelope> events = eventsOf("run-1");
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].kind, AgentEventKind::progress);
  EXPECT_EQ(events[0].safeDetail, "second");
  EXPECT_EQ(events[1].safeDetail, "marker");
  EXPECT_EQ(events[0].sourceSequence + 1, events[1].sourceSequence);
  EXPECT_EQ(events[0].sourceCursor, "turn-run-1");
  EXPECT_EQ(events[0].eventID.rfind("codex_", 0), 0U);
  EXPECT_EQ(events[0].eventID.size(), 38U);
  // One replayed from the hold (read on the ingestion queue) and one read ahead on the transport's thread carry
  // the ids the pure reading gives.
  const auto idOf = [](const ProviderEventEnvelope& event, const std::string& delta) {
    return CodexAppServerProvider::stableEventID(
        "item/agentMessage/delta",
        JSONValue::parse(filled(R"({"threadId":"%T","turnId":"%U","delta":")" + delta + "\"}", "t-run-1", "turn-run-1")),
        std::nullopt, "g:1|t:turn-run-1|s:" + std::to_string(event.sourceSequence));
  };
  EXPECT_EQ(events[0].eventID, idOf(events[0], "second"));
  EXPECT_EQ(events[1].eventID, idOf(events[1], "marker"));

  // One terminal event per run: the second completion finds no route.
  deliver("turn/completed", "run-1", R"({"threadId":"%T","turn":{"id":"%U","status":"Completed"}})");
  ASSERT_TRUE(eventsReach("run-1", 3));
  deliver("turn/completed", "run-1", R"({"threadId":"%T","turn":{"id":"%U","status":"completed"}})");
  deliver("item/agentMessage/delta", "run-1", R"({"threadId":"%T","turnId":"%U","delta":"late"})");
  ASSERT_FALSE(dispatch("run-2").hasError());
  ASSERT_NO_FATAL_FAILURE(settle("run-2"));
  events = eventsOf("run-1");
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[2].kind, AgentEventKind::completed);
}

// The owner may let go of the provider while one of its events is being delivered, on the provider's own
// ingestion thread: the provider must still end, and not by its queue joining itself.
TEST_F(CodexInteractions, TheLastOwnerLettingGoDuringADeliveryEndsTheProvider) {
  std::shared_ptr<CodexAppServerProvider> owner = std::exchange(provider_, nullptr);
  const std::weak_ptr<CodexAppServerProvider> watched = owner;
  std::mutex ownerLock;
  const auto dispatched = runTask(owner->dispatch(testing::dispatchOf(binding("run-1"), "run-1", "hi"),
                                                  [&](const ProviderEventEnvelope&) {
                                                    const std::lock_guard guard(ownerLock);
                                                    owner.reset();
                                                  }));
  ASSERT_FALSE(dispatched.hasError());
  deliver("item/agentMessage/delta", "run-1", R"({"threadId":"%T","turnId":"%U","delta":"last words"})");
  EXPECT_TRUE(eventually([&] { return watched.expired(); }));
  // The delivery let go of `owner` on the ingestion thread: it is read here, and destroyed, after that write.
  const std::lock_guard guard(ownerLock);
  EXPECT_EQ(owner, nullptr);
}

TEST_F(CodexInteractions, TwoQuestionsOfOneTurnBeforeTheAcknowledgementGiveUpTheGeneration) {
  beforeTurnStart_ = [this](const std::string& run) {
    deliver("item/tool/requestUserInput", run, plainQuestion, JSONValue::number(1));
    deliver("item/tool/requestUserInput", run, plainQuestion, JSONValue::number(2));
  };
  const auto error = failureOf<SessionProviderError>(dispatch("run-1"));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "Codex route changed before turn acknowledgement.");
  EXPECT_GE(transport_->shutdowns(), 1);
  EXPECT_TRUE(eventsOf("run-1").empty());
}

// An approval travels the whole road: its typed event, the fence, the one "accept" response, and the app server's
// confirmation, which ends the wait without an event of its own.
TEST_F(CodexInteractions, AnApprovalIsAcceptedOnceAndConfirmedByTheAppServer) {
  ASSERT_FALSE(dispatch("run-1").hasError());
  deliver("item/commandExecution/requestApproval", "run-1", plainApproval, JSONValue::number(0));
  ASSERT_TRUE(eventsReach("run-1", 1));
  const ProviderEventEnvelope approval = eventsOf("run-1").front();
  EXPECT_EQ(approval.kind, AgentEventKind::approval);
  EXPECT_EQ(approval.requestID, "n:0");
  EXPECT_EQ(approval.actionClass, "item/commandExecution/requestApproval");
  ASSERT_TRUE(approval.interactionSchema && approval.interactionSchema->approval());
  EXPECT_EQ(approval.interactionSchema->approval()->prompt, "Run once: ls -la");
  EXPECT_EQ(approval.safeDetail, "Run once: ls -la");

  transport_->afterResponse([this](const FakeCodexTransport::Response& response) {
    transport_->deliver("serverRequest/resolved", JSONValue::parse(R"({"threadId":"t-run-1","requestId":)" + response.requestID.encoded() + "}"));
  });
  const Outcome<void> approved = runTask(provider_->approve(requestFor(approval, "run-1", ProviderEffectScope::approve)));
  ASSERT_FALSE(approved.hasError()) << failureOf<SessionProviderError>(approved)->message();
  ASSERT_EQ(transport_->responses().size(), 1U);
  EXPECT_EQ(transport_->responses()[0].requestID, JSONValue::number(0));
  EXPECT_EQ(transport_->responses()[0].result.encoded(), R"({"decision":"accept"})");
  ASSERT_EQ(fenced_.values().size(), 1U);
  EXPECT_EQ(fenced_.values()[0].second, ProviderEffectKind::approve);

  // It is settled: a second approval finds nothing to claim and sends nothing.
  const auto again = failureOf<SessionProviderError>(
      runTask(provider_->approve(requestFor(approval, "run-1", ProviderEffectScope::approve))));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->message(), "approval without complete one-shot informed-consent schema");
  ASSERT_NO_FATAL_FAILURE(settle("run-1"));
  EXPECT_EQ(eventsOf("run-1").size(), 2U);
  EXPECT_EQ(transport_->responses().size(), 1U);
  EXPECT_EQ(transport_->shutdowns(), 0);
}

TEST_F(CodexInteractions, AQuestionIsAnsweredWithItsTypedReply) {
  ASSERT_FALSE(dispatch("run-1").hasError());
  deliver("item/tool/requestUserInput", "run-1", plainQuestion, JSONValue::string("req-7"), "confirm");
  ASSERT_TRUE(eventsReach("run-1", 1));
  const ProviderEventEnvelope question = eventsOf("run-1").front();
  EXPECT_EQ(question.kind, AgentEventKind::question);
  ASSERT_TRUE(question.interactionSchema && question.interactionSchema->question());

  // Refused by the fence: nothing is sent and the question stays answerable.
  fenceRefuses_ = true;
  const auto refused = failureOf<SessionProviderError>(
      runTask(provider_->answer(requestFor(question, "run-1", ProviderEffectScope::answer), "Yes")));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(), "fence closed");
  EXPECT_TRUE(transport_->responses().empty());
  fenceRefuses_ = false;

  transport_->afterResponse([this](const FakeCodexTransport::Response& response) {
    transport_->deliver("serverRequest/resolved", JSONValue::parse(R"({"threadId":"t-run-1","requestId":)" + response.requestID.encoded() + "}"));
  });
  const Outcome<void> answered = runTask(provider_->answer(requestFor(question, "run-1", ProviderEffectScope::answer), "Yes"));
  ASSERT_FALSE(answered.hasError()) << failureOf<SessionProviderError>(answered)->message();
  ASSERT_EQ(transport_->responses().size(), 1U);
  EXPECT_EQ(transport_->responses()[0].requestID, JSONValue::string("req-7"));
  EXPECT_EQ(transport_->responses()[0].result.encoded(), R"({"answers":{"confirm":{"answers":["Yes"]}}})");
  EXPECT_EQ(fenced_.values().back().second, ProviderEffectKind::answer);
}

// Resolved in the app server's own session before we acted: the run learns it, and our approval is refused.
TEST_F(CodexInteractions, AnApprovalResolvedNativelyFirstIsReportedAndNoLongerApprovable) {
  ASSERT_FALSE(dispatch("run-1").hasError());
  deliver("item/commandExecution/requestApproval", "run-1", plainApproval, JSONValue::number(3));
  ASSERT_TRUE(eventsReach("run-1", 1));
  const ProviderEventEnvelope approval = eventsOf("run-1").front();
  transport_->deliver("serverRequest/resolved", JSONValue::parse(R"({"threadId":"t-run-1","requestId":3})"));
  ASSERT_TRUE(eventsReach("run-1", 2));
  const ProviderEventEnvelope resolved = eventsOf("run-1")[1];
  EXPECT_EQ(resolved.kind, AgentEventKind::interactionResolved);
  EXPECT_EQ(resolved.resolvedInteractionEventID, approval.eventID);
  EXPECT_EQ(resolved.requestID, "n:3");
  EXPECT_EQ(resolved.interactionSchema, approval.interactionSchema);
  EXPECT_EQ(resolved.safeDetail, "The exact provider interaction was resolved in its native session.");
  const auto refused = failureOf<SessionProviderError>(
      runTask(provider_->approve(requestFor(approval, "run-1", ProviderEffectScope::approve))));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(), "approval without complete one-shot informed-consent schema");
  EXPECT_TRUE(transport_->responses().empty());

  // A second resolution of the same request cannot be accounted for.
  transport_->deliver("serverRequest/resolved", JSONValue::parse(R"({"threadId":"t-run-1","requestId":3})"));
  ASSERT_TRUE(eventually([&] { return transport_->shutdowns() == 1; }));
}

TEST_F(CodexInteractions, AnApprovalTheAppServerNeverConfirmsRetiresTheGeneration) {
  provider_->close();
  transport_->awaitRetirements();
  make(0.2);
  ASSERT_FALSE(dispatch("run-1").hasError());
  deliver("item/commandExecution/requestApproval", "run-1", plainApproval, JSONValue::number(0));
  ASSERT_TRUE(eventsReach("run-1", 1));
  const ProviderEventEnvelope approval = eventsOf("run-1").front();
  const auto error = failureOf<SessionProviderError>(
      runTask(provider_->approve(requestFor(approval, "run-1", ProviderEffectScope::approve))));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "Codex did not confirm the exact native interaction resolution.");
  EXPECT_EQ(transport_->responses().size(), 1U);
  EXPECT_EQ(transport_->shutdowns(), 1);
  // The retired generation tells the bound run its outcome is uncertain.
  ASSERT_TRUE(eventsReach("run-1", 2));
  EXPECT_EQ(eventsOf("run-1")[1].kind, AgentEventKind::transportUncertain);
}

TEST_F(CodexInteractions, ANewerQuestionSupersedesAndAReusedRequestIdRetires) {
  ASSERT_FALSE(dispatch("run-1").hasError());
  deliver("item/tool/requestUserInput", "run-1", plainQuestion, JSONValue::number(1), "first");
  deliver("item/tool/requestUserInput", "run-1", plainQuestion, JSONValue::number(2), "second");
  ASSERT_TRUE(eventsReach("run-1", 2));
  const ProviderEventEnvelope first = eventsOf("run-1")[0];
  const auto refused = failureOf<SessionProviderError>(
      runTask(provider_->answer(requestFor(first, "run-1", ProviderEffectScope::answer), "Yes")));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(), "Exactly one typed question is not available; reply inside the provider session.");
  EXPECT_EQ(transport_->shutdowns(), 0);
  // The superseded question resolved natively has no waiter to account for it.
  transport_->deliver("serverRequest/resolved", JSONValue::parse(R"({"threadId":"t-run-1","requestId":1})"));
  ASSERT_TRUE(eventually([&] { return transport_->shutdowns() == 1; }));
}

TEST_F(CodexInteractions, ARequestIdReusedInOneGenerationRetiresIt) {
  ASSERT_FALSE(dispatch("run-1").hasError());
  deliver("item/commandExecution/requestApproval", "run-1", plainApproval, JSONValue::number(5));
  ASSERT_TRUE(eventsReach("run-1", 1));
  deliver("item/commandExecution/requestApproval", "run-1", plainApproval, JSONValue::number(5));
  ASSERT_TRUE(eventually([&] { return transport_->shutdowns() == 1; }));
  ASSERT_TRUE(eventsReach("run-1", 2));
  EXPECT_EQ(eventsOf("run-1")[1].kind, AgentEventKind::transportUncertain);
}

// The child of a generation is gone: every bound run hears so once, and a waiting approval fails at once.
TEST_F(CodexInteractions, ARetiredGenerationSettlesEveryBoundRunAsUncertain) {
  ASSERT_FALSE(dispatch("run-1").hasError());
  ASSERT_FALSE(dispatch("run-2").hasError());
  deliver("item/commandExecution/requestApproval", "run-1", plainApproval, JSONValue::number(0));
  ASSERT_TRUE(eventsReach("run-1", 1));
  const ProviderEventEnvelope approval = eventsOf("run-1").front();
  Task<void> waiting = provider_->approve(requestFor(approval, "run-1", ProviderEffectScope::approve));
  std::thread approver([&] {
    const auto error = failureOf<SessionProviderError>(runTask(std::move(waiting)));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), "Codex app-server retired before native interaction resolution.");
  });
  ASSERT_TRUE(eventually([&] { return transport_->responses().size() == 1; }));
  transport_->shutdown();
  approver.join();
  ASSERT_TRUE(eventsReach("run-1", 2));
  ASSERT_TRUE(eventsReach("run-2", 1));
  const ProviderEventEnvelope first = eventsOf("run-1")[1];
  const ProviderEventEnvelope second = eventsOf("run-2")[0];
  EXPECT_EQ(first.kind, AgentEventKind::transportUncertain);
  EXPECT_EQ(first.eventID, "transport-retired:1:operation-run-1");
  EXPECT_EQ(second.eventID, "transport-retired:1:operation-run-2");
  EXPECT_EQ(first.transportRetirementConfirmed, true);
  EXPECT_EQ(first.safeDetail, "The Codex transport exited before the exact run outcome was known.");
  EXPECT_EQ(first.sourceCursor, "turn-run-1");
  EXPECT_EQ(std::abs(first.sourceSequence - second.sourceSequence), 1);
}

// A dispatch whose outcome cannot be proven gives up its whole generation: every run on it is affected, nothing
// new starts on it, and a fresh generation serves the next dispatch only once the old one is proven gone.
TEST_F(CodexInteractions, PreparedRetirementDetachesTheGenerationUntilItIsProvenGone) {
  ASSERT_FALSE(dispatch("run-1").hasError());
  ASSERT_FALSE(dispatch("run-2").hasError());
  const AgentRunID run(std::string("run-1"));
  const AgentOperationID operation(std::string("operation-run-1"));
  const std::unordered_set<AgentRunID> both{AgentRunID("run-1"), AgentRunID("run-2")};
  const ProviderTransportRetirement first = provider_->prepareTransportGenerationRetirement(run, operation, true);
  EXPECT_EQ(first.affectedRunIDs, both);
  EXPECT_EQ(provider_->prepareTransportGenerationRetirement(run, operation, true).affectedRunIDs, both);
  const ProviderTransportRetirement consumed = provider_->prepareTransportGenerationRetirement(run, operation);
  EXPECT_EQ(consumed.affectedRunIDs, both);
  const ProviderTransportRetirement nothing = provider_->prepareTransportGenerationRetirement(run, operation);
  EXPECT_EQ(nothing.affectedRunIDs, std::unordered_set<AgentRunID>{run});
  EXPECT_FALSE(nothing.retire());
  EXPECT_FALSE(nothing.confirmation);

  // The detached routes hear nothing more, and the generation takes no new dispatch while it lives.
  deliver("turn/completed", "run-2", R"({"threadId":"%T","turn":{"id":"%U","status":"completed"}})");
  const auto refused = failureOf<SessionProviderError>(dispatch("run-3"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(), "Codex transport generation is retiring or the exact run is already in flight.");

  ASSERT_TRUE(first.confirmation);
  EXPECT_FALSE(first.confirmation());
  (void)first.retire();
  ASSERT_TRUE(eventually([&] { return first.confirmation(); }));
  const auto next = dispatch("run-3");
  ASSERT_FALSE(next.hasError());
  EXPECT_EQ(transport_->currentGeneration(), 2U);
  EXPECT_TRUE(eventsOf("run-2").empty());
}

}  // namespace
}  // namespace roridud
