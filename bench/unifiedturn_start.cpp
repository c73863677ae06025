// Main-thread time of the unified voice turn's start: from `startUnifiedVoiceTurn` (the risk gate, the ordered
// admission checks, the write intent, the planning input with its request scope and transcript digest, the
// host-control pre-parse, the replacement of the earlier turn, the tool gate and orchestrator) to the run task
// being handed to its executor. The baseline is the planning input alone (request scope and transcript), the
// part no admission can skip. Recording doubles stand for the application; the transport fails every round at
// once and the run is drained outside the timing.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "agentloop/transport/AgentLoopTransport.hpp"
#include "unifiedturn/UnifiedVoiceTurnTestSupport.hpp"

namespace {

using namespace roridud;
using namespace roridud::unified_turn_test;

class FailingTransport final : public SourcedAgentLoopTransporting {
 public:
  SourcedAgentLoopEventStream sourcedEvents(const AgentLoopRequest&) override {
    return SourcedAgentLoopEventStream::failed(AgentLoopTransportError("agent_transport_failed"));
  }
  AgentLoopEventStream events(const AgentLoopRequest&) override {
    return AgentLoopEventStream::failed(AgentLoopTransportError("agent_transport_failed"));
  }
};

std::string utterance(std::size_t bytes) {
  std::string text = "What is on my calendar today, and 请把下午的评审挪到周五 so that the team can prepare";
  while (text.size() < bytes) text += " and then tell me what else is planned for this week";
  return text.substr(0, bytes);
}

void BM_StartUnifiedVoiceTurn(benchmark::State& state) {
  ControllerFixture f;
  f.transport = std::make_shared<FailingTransport>();
  const TurnFinalResult result = finalResult(utterance(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    f.controller->startUnifiedVoiceTurn(result);
    state.PauseTiming();
    if (!f.controller->hasPendingTask()) state.SkipWithError("the turn did not start");
    f.settle();
    f.app.calls.clear();
    f.app.logs.clear();
    f.app.projected.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartUnifiedVoiceTurn)->Arg(60)->Arg(2'048)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlanningInputAlone(benchmark::State& state) {
  const std::string text = utterance(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    UnifiedVoiceTurnRequestScope scope = unifiedVoiceTurnRequestScope(kTurn, true, 5, {});
    AgentLoopAuthoritativeTranscript transcript(text, "auto", AgentLoopTranscriptSource::streaming);
    benchmark::DoNotOptimize(scope);
    benchmark::DoNotOptimize(transcript);
  }
}
BENCHMARK(BM_PlanningInputAlone)->Arg(60)->Arg(2'048)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
