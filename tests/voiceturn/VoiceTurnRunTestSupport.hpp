#pragma once

// The voice turn run under virtual time: rounds built for whatever request the run sends (every receipt chained
// onto that request), a scripted in-process transport that yields them as the test says, a recording semantic
// session, and a fixture that runs one turn on a manual executor and clock.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VoiceTurnRoundBuilder.hpp"
#include "VoiceTurnToolTestSupport.hpp"
#include "agentloop/model/AgentLoopEventAccumulator.hpp"
#include "agentloop/model/AgentLoopRoundChecks.hpp"
#include "agentloop/transport/AgentLoopTransport.hpp"
#include "base/Error.hpp"
#include "base/Uuid.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/ManualClock.hpp"
#include "voiceturn/SemanticAgentLoopResponseSession.hpp"
#include "voiceturn/VoiceTurnOrchestrator.hpp"

namespace roridud::voice_turn_test {

// One step of a scripted round: an event, a pause until the test resumes the transport, or the end with an error.
struct Step {
  std::optional<AgentLoopEvent> event;
  bool hold = false;
  std::exception_ptr failure;
  AgentLoopEventDeliverySource source = AgentLoopEventDeliverySource::incremental;

  static Step of(AgentLoopEvent event) { return {std::move(event), false, nullptr}; }
  static Step sealed(AgentLoopEvent event) {
    return {std::move(event), false, nullptr, AgentLoopEventDeliverySource::sealedOnly};
  }
  static Step pause() { return {std::nullopt, true, nullptr}; }
  template <class E>
  static Step fail(E error) {
    return {std::nullopt, false, std::make_exception_ptr(std::move(error))};
  }
};

// Events of a whole direct answer to `request`: plan, the pieces, and a completed final of their text.
inline std::vector<Step> directAnswer(const AgentLoopRequest& request, std::vector<std::string> pieces,
                                      std::string plan = planJSON()) {
  RoundBuilder round(request, std::move(plan));
  std::vector<Step> steps{Step::of(round.plan())};
  std::string text;
  for (auto& piece : pieces) {
    text += piece;
    steps.push_back(Step::of(round.delta(piece)));
  }
  steps.push_back(Step::of(round.final(AgentLoopFinalStatus::completed, text)));
  return steps;
}

// A round asking for `calls`.
inline std::vector<Step> toolRequest(const AgentLoopRequest& request, std::vector<ScriptedCall> calls) {
  RoundBuilder round(request, toolPlanJSON(static_cast<int>(calls.size())), calls);
  std::vector<Step> steps{Step::of(round.plan())};
  for (std::size_t i = 0; i < calls.size(); ++i) steps.push_back(Step::of(round.call(i)));
  steps.push_back(Step::of(round.final(AgentLoopFinalStatus::requiresTool)));
  return steps;
}

inline ScriptedCall scriptedSearch(std::string query = "calendar") {
  return {ProductionVoiceTurnCapabilityContract::contextSearch(), json::write(json::Value{{"query", query}})};
}
inline ScriptedCall scriptedTask() {
  return {ProductionVoiceTurnCapabilityContract::taskProposal(), R"({"draft":"Book a room","requested_target":null})"};
}
inline ScriptedCall scriptedMemory() {
  return {ProductionVoiceTurnCapabilityContract::memoryWrite(), R"({"intent":"remember","content":"x"})"};
}

// Answers every request with the script's steps for it, in order, pausing where the script says.
// Threading: the test's thread (a manual executor), or any thread for the threaded tests (guarded by `mutex_`).
class ScriptedTransport final : public SourcedAgentLoopTransporting {
 public:
  using Script = std::function<std::vector<Step>(const AgentLoopRequest& request, std::size_t roundIndex)>;
  explicit ScriptedTransport(Script script) : script_(std::move(script)) {}

  SourcedAgentLoopEventStream sourcedEvents(const AgentLoopRequest& request) override {
    auto [stream, continuation] = SourcedAgentLoopEventStream::make();
    std::shared_ptr<Round> round;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      round = std::make_shared<Round>(Round{continuation, script_(request, rounds_.size()), 0});
      rounds_.push_back(round);
    }
    pump(*round);
    return std::move(stream);
  }
  AgentLoopEventStream events(const AgentLoopRequest& request) override {
    return mapAsyncStream<AgentLoopEvent>(sourcedEvents(request), [](SourcedAgentLoopEvent e) { return std::move(e.event); });
  }

  // Goes on past the pause of every round that is waiting.
  void resume() {
    std::vector<std::shared_ptr<Round>> rounds;
    {
      std::lock_guard lock(mutex_);
      rounds = rounds_;
    }
    for (auto& round : rounds) pump(*round, true);
  }

  [[nodiscard]] std::vector<AgentLoopRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Whether the consumer of round `index` went away before the round ended.
  [[nodiscard]] bool abandoned(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return rounds_.at(index)->continuation.isTerminated() && rounds_.at(index)->next < rounds_.at(index)->steps.size() + 1;
  }

 private:
  struct Round {
    SourcedAgentLoopEventStream::Continuation continuation;
    std::vector<Step> steps;
    std::size_t next = 0;
  };

  static void pump(Round& round, bool resuming = false) {
    if (resuming && round.next < round.steps.size() && round.steps[round.next].hold) ++round.next;
    while (round.next < round.steps.size()) {
      Step& step = round.steps[round.next];
      if (step.hold) return;
      ++round.next;
      if (step.failure) {
        round.continuation.finish(step.failure);
        round.next = round.steps.size() + 1;
        return;
      }
      round.continuation.yield({*step.event, step.source});
    }
    if (round.next == round.steps.size()) {
      round.continuation.finish();
      ++round.next;
    }
  }

  Script script_;
  mutable std::mutex mutex_;
  std::vector<AgentLoopRequest> requests_;
  std::vector<std::shared_ptr<Round>> rounds_;
};

// Fails the test on any use: the dictation lane must never reach the agent loop.
class RefusingTransport final : public SourcedAgentLoopTransporting {
 public:
  SourcedAgentLoopEventStream sourcedEvents(const AgentLoopRequest&) override {
    ADD_FAILURE() << "the transport was asked for a round";
    return SourcedAgentLoopEventStream::failed(AgentLoopTransportError("agent_transport_failed"));
  }
  AgentLoopEventStream events(const AgentLoopRequest&) override {
    ADD_FAILURE() << "the transport was asked for a round";
    return AgentLoopEventStream::failed(AgentLoopTransportError("agent_transport_failed"));
  }
};

class RecordedCompletion final : public SemanticResponseCompletionHandle {
 public:
  void revokeImmediately(SemanticResponseStreamRevocation) override {}
};

// Records what the run hands a turn's semantic speech.
class RecordingSession final : public SemanticAgentLoopResponseSession {
 public:
  Task<void> acceptPlan(const AgentLoopTurnPlanEvent&, const AgentLoopRequest&) override {
    seen.push_back("plan");
    co_return;
  }
  Task<void> acceptDelta(const AgentLoopResponseDeltaEvent& delta, const AgentLoopRequest&) override {
    seen.push_back("delta:" + delta.delta);
    co_return;
  }
  std::shared_ptr<SemanticResponseCompletionHandle> completion(const AgentLoopResponseFinalEvent&) override {
    seen.push_back("completion");
    return handle;
  }
  void revokeImmediately(SemanticResponseStreamRevocation reason) override { revocations.push_back(reason); }

  std::vector<std::string> seen;
  std::vector<SemanticResponseStreamRevocation> revocations;
  std::shared_ptr<SemanticResponseCompletionHandle> handle = std::make_shared<RecordedCompletion>();
};

// Answers searches with one piece of evidence, at once or when the test releases them.
class SearchExecutor final : public AgentToolExecuting {
 public:
  Task<AgentToolExecutionResult> execute(AuthorizedAgentToolCall call, CancellationToken token) override {
    executed.push_back(call.requestID);
    if (held) {
      // A held search still ends when its call is cancelled, as a real search does.
      Promise<void> gate = waiting.emplace_back();
      Future<void> released = gate.future();
      CancellationRegistration onCancel = token.onCancel([gate]() mutable {
        (void)gate.trySettle(Outcome<void>::failure(std::make_exception_ptr(Error<AsyncError>(AsyncError::cancelled))));
      });
      co_await std::move(released);
    }
    co_return AgentToolExecutionResult{
        AgentLoopToolResultStatus::ok,
        JSONValue::parse(R"({"snapshot_id":"ctxsnap_0123456789abcdef","evidence":[{"evidence_id":"ctxev_00000000000000a1",)"
                         R"("source_id":"ctxsrc_0123456789abcdef","untrusted_text":"Standup at 10"}],)"
                         R"("source_availability":[{"source_id":"ctxsrc_0123456789abcdef","state":"available","result_count":1}]})"),
        std::string(64, 'e')};
  }
  bool held = false;
  std::vector<std::string> executed;
  std::deque<Promise<void>> waiting;
};

// Reads any memory arguments; reviews only a transcript that says "remember".
class TranscriptMemoryReview final : public MemoryVoiceTurnReviewing {
 public:
  bool acceptsArguments(const JSONValue&) const override { return true; }
  std::shared_ptr<const MemoryVoiceTurnReview> review(const AgentToolReviewProposal&,
                                                      std::string_view transcript) const override {
    if (transcript.find("remember") == std::string_view::npos) return nullptr;
    // The review's own type belongs to the memory surfaces; the run only carries the pointer.
    return std::shared_ptr<const MemoryVoiceTurnReview>(token, reinterpret_cast<const MemoryVoiceTurnReview*>(token.get()));
  }
  std::shared_ptr<const int> token = std::make_shared<const int>(0);
};

inline const std::string kStandaloneTurn = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// One voice turn on a manual executor and clock: the orchestrator with the production tool gate.
class RunFixture {
 public:
  explicit RunFixture(std::shared_ptr<AgentLoopTransporting> transportUsed)
      : transport(std::move(transportUsed)),
        session(std::make_shared<RecordingSession>()),
        search(std::make_shared<SearchExecutor>()) {
    orchestrator.transport = transport;
    orchestrator.memoryReview = memory;
    orchestrator.authorizationGate =
        std::make_shared<ToolAuthorizationGate>(std::make_shared<ProductionAgentToolAuthorizationPolicy>(memory), "secret");
    orchestrator.toolExecutor = search;
    orchestrator.clock = &clock;
    orchestrator.executor = &executor;
  }
  ~RunFixture() {
    turn.cancel();
    transportRelease();
    executor.runUntilIdle();
  }

  VoiceTurnOrchestratorInput input(std::string transcript = "What is on my calendar today",
                                   VoiceTurnCommitLane lane = VoiceTurnCommitLane::intent) {
    const auto capabilities = allProductionCapabilities();
    VoiceTurnOrchestratorInput in{kStandaloneTurn,
                                  kStandaloneTurn,
                                  3,
                                  AgentLoopAuthoritativeTranscript(transcript, "en", AgentLoopTranscriptSource::streaming),
                                  0.9,
                                  AgentLoopContext(11, {}, {}, std::nullopt, AgentLoopResponseMode::automatic, std::nullopt,
                                                   {}, *AgentLoopValidation::capabilityDigest(capabilities), capabilities),
                                  transcript,
                                  VoiceTurnWriteAuthorityToken{kStandaloneTurn, 3, 11, std::string(64, 'd')},
                                  VoiceTurnWriteIntentKind::ambiguous,
                                  lane,
                                  static_cast<std::uint64_t>(clock.uptime().count()),
                                  30'000};
    return in;
  }

  void start(VoiceTurnOrchestratorInput in, std::optional<VoiceTurnPreparedFirstRound> prepared = {}) {
    spawn<VoiceTurnTerminalOutcome>(executor, orchestrator.run(std::move(in), std::move(prepared), turn.token()),
                                    [this](Outcome<VoiceTurnTerminalOutcome> done) { outcome.emplace(std::move(done).value()); });
    executor.runUntilIdle();
  }
  VoiceTurnTerminalOutcome runToEnd(VoiceTurnOrchestratorInput in) {
    start(std::move(in));
    if (!outcome) throw std::runtime_error("the turn is still running");
    return *outcome;
  }
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    executor.runUntilIdle();
  }
  void transportRelease() {
    if (auto* scripted = dynamic_cast<ScriptedTransport*>(transport.get())) scripted->resume();
  }

  ManualClock clock;
  ManualExecutor executor;
  std::shared_ptr<AgentLoopTransporting> transport;
  std::shared_ptr<RecordingSession> session;
  std::shared_ptr<SearchExecutor> search;
  std::shared_ptr<TranscriptMemoryReview> memory = std::make_shared<TranscriptMemoryReview>();
  VoiceTurnOrchestrator orchestrator;
  CancellationSource turn;
  std::optional<VoiceTurnTerminalOutcome> outcome;
};

inline std::string failureCode(const VoiceTurnTerminalOutcome& outcome) {
  const auto* failed = std::get_if<VoiceTurnTerminalOutcome::Failed>(&outcome.value);
  return failed ? failed->code : "(" + VoiceTurnTerminalOutcomeLabel::of(outcome) + ")";
}

}  // namespace roridud::voice_turn_test
