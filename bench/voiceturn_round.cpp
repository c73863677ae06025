// The voice turn orchestrator's own time for one agent-loop round of a direct answer in 20 pieces: the round is
// collected through the bounded runner, every event folded into the round's accumulator and the plan and pieces
// handed to an early-speech session that keeps nothing. The transport replays events built beforehand, so the
// gateway's work is not measured; the baseline drains the same replayed stream with nothing else done.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "agentloop/transport/AgentLoopTransport.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "voiceturn/ProductionAgentTools.hpp"
#include "voiceturn/SemanticAgentLoopResponseSession.hpp"
#include "voiceturn/VoiceTurnOrchestrator.hpp"
#include "voiceturn/VoiceTurnRoundBuilder.hpp"

namespace {

using namespace roridud;

constexpr int kPieces = 20;

// The round builder, the orchestrator and the replayed stream all take this one object, so the
// events carry the identity of the request they answer. It is built on the first call and shared
// afterwards.
const AgentLoopRequest& request() {
  static const AgentLoopRequest value = [] {
    const auto capabilities = ProductionVoiceTurnCapabilityContract::availableCapabilities(true, true);
    // The digest and the list it is computed from come from the same local, so they agree; the
    // dereference needs the digest to exist.
    return AgentLoopRequest(
        AgentLoopIdentity("7c9e6679-7425-40de-944b-e07fc1f90ae7", "7c9e6679-7425-40de-944b-e07fc1f90ae7", 3, 0,
                          "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"),
        30'000, AgentLoopAuthoritativeTranscript("What is on my calendar today", "en", AgentLoopTranscriptSource::streaming),
        AgentLoopContext(11, {}, {}, std::nullopt, AgentLoopResponseMode::automatic, std::nullopt, {},
                         *AgentLoopValidation::capabilityDigest(capabilities), capabilities),
        {});
  }();
  return value;
}

// The list holds 22 events in stream order: the plan, 20 deltas and the final one.
const std::vector<AgentLoopEvent>& roundEvents() {
  static const std::vector<AgentLoopEvent> value = [] {
    voice_turn_test::RoundBuilder round(request(), voice_turn_test::planJSON());
    std::vector<AgentLoopEvent> out{round.plan()};
    // Collects exactly what the deltas carry, trailing spaces included, for the final event to
    // repeat. Pieces 0 to 9 have 38 bytes and pieces 10 to 19 have 39, so it ends at 770 bytes.
    std::string text;
    for (int i = 0; i < kPieces; ++i) {
      const std::string piece = "Piece " + std::to_string(i) + " of the answer, a clause long. ";
      text += piece;
      out.emplace_back(round.delta(piece));
    }
    out.emplace_back(round.final(AgentLoopFinalStatus::completed, text));
    return out;
  }();
  return value;
}

class ReplayTransport final : public SourcedAgentLoopTransporting {
 public:
  SourcedAgentLoopEventStream sourcedEvents(const AgentLoopRequest&) override {
    // Every event is yielded and the stream finished before it is returned, so the consumer never
    // waits for a producer.
    auto [stream, continuation] = SourcedAgentLoopEventStream::make();
    for (const auto& event : roundEvents()) continuation.yield({event, AgentLoopEventDeliverySource::incremental});
    continuation.finish();
    // A structured binding is not moved implicitly on return, so the move must be written out.
    return std::move(stream);
  }
  // Ends the run if a caller takes the plain stream, since the figures would then cover another
  // path.
  AgentLoopEventStream events(const AgentLoopRequest&) override { std::abort(); }
};

class QuietSession final : public SemanticAgentLoopResponseSession {
 public:
  Task<void> acceptPlan(const AgentLoopTurnPlanEvent&, const AgentLoopRequest&) override { co_return; }
  Task<void> acceptDelta(const AgentLoopResponseDeltaEvent&, const AgentLoopRequest&) override { co_return; }
  std::shared_ptr<SemanticResponseCompletionHandle> completion(const AgentLoopResponseFinalEvent&) override {
    return nullptr;
  }
  void revokeImmediately(SemanticResponseStreamRevocation) override {}
};

void BM_OrchestratorRoundOf20Pieces(benchmark::State& state) {
  // Nothing advances this clock, so a deadline measured on it cannot pass during a round.
  ManualClock clock;
  ManualExecutor executor;
  VoiceTurnOrchestrator orchestrator;
  orchestrator.transport = std::make_shared<ReplayTransport>();
  orchestrator.semanticResponseSession = std::make_shared<QuietSession>();
  orchestrator.clock = &clock;
  orchestrator.executor = &executor;
  for (auto _ : state) {
    // Starts empty in each iteration; the callback refers to it, so the executor has to run the
    // round to its end within the same iteration.
    std::optional<Outcome<AgentLoopRoundResult>> result;
    spawn<AgentLoopRoundResult>(executor, orchestrator.collectRoundBeforeDeadline({}, request(), 6'000, true),
                                [&result](Outcome<AgentLoopRoundResult> outcome) { result.emplace(std::move(outcome)); });
    executor.runUntilIdle();
    // An empty result means the round was still suspended when the executor went idle. That or an
    // error aborts, so no time is reported for an unfinished round.
    if (!result || result->hasError()) std::abort();
    benchmark::DoNotOptimize(result);
  }
}

// Taking the stream by value keeps it in the coroutine's frame, where it outlives the caller's
// temporary.
Task<std::size_t> drain(SourcedAgentLoopEventStream stream) {
  // Sums the index of each event's alternative plus one, so that even index 0 adds something and
  // every event is read.
  std::size_t count = 0;
  while (auto event = co_await stream.next()) count += event->event.index() + 1;
  co_return count;
}

void BM_ReplayedStreamDrainedAlone(benchmark::State& state) {
  ManualExecutor executor;
  ReplayTransport transport;
  for (auto _ : state) {
    std::optional<Outcome<std::size_t>> result;
    // The stream is created and filled inside the timed loop, so the baseline includes that cost.
    spawn<std::size_t>(executor, drain(transport.sourcedEvents(request())),
                       [&result](Outcome<std::size_t> outcome) { result.emplace(std::move(outcome)); });
    executor.runUntilIdle();
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_OrchestratorRoundOf20Pieces)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplayedStreamDrainedAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
