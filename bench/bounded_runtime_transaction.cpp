// One transaction of the bounded-session production runtime: the admission, the host's reduction under its clock,
// every effect applied through bindings that echo their requests (a fresh random identifier for each request,
// every receipt checked field by field), and the settled read. Measured on a tick of an active recording (no
// effect), on a recording's start and its stop (two transactions of two and four effects, with the persistence
// proof and its follow-up), against the bare reducer on the same tick.
#include <benchmark/benchmark.h>

#include "bounded/core/BoundedSessionArbiter.hpp"
#include "bounded/runtime/BoundedSessionProductionRuntime.hpp"

namespace {

using namespace roridud;
using namespace roridud::BoundedSessionArbiter;

const OwnerID owner{"owner-1"};

BoundedSessionProductionBindings echoingBindings() {
  return {BoundedRecordingRuntimeAvailability::available(BoundedRecordingPersistenceContract::canonical()),
          [](const BoundedSessionEffectApplicationRequest& request) {
            return std::optional<BoundedSessionEffectApplicationReceipt>(
                {request.applicationID, request.authorityGeneration, request.effect});
          },
          [](const BoundedSessionPlaybackMuteRequest& request) {
            return std::optional<BoundedSessionPlaybackMuteProof>(
                {request.applicationID, request.authorityGeneration, {request.playback.leaseID, request.playback.generation}});
          },
          [](const BoundedRecordingSegmentPersistenceRequest& request) {
            BoundedRecordingSegmentDurabilityProof proof{request.applicationID, request.authorityGeneration,
                                                         request.segment, "bounded-recording-aesgcm-v1",
                                                         std::string(64, 'a'), 247, "recording-" + std::string(48, 'a'),
                                                         true, true, true, false};
            return std::optional<BoundedRecordingSegmentDurabilityProof>(proof);
          }};
}

State initialState() {
  State state;
  state.ownerID = owner;
  state.bootID = BootID{"boot-1"};
  state.authorityGeneration = 1;
  return state;
}

RecordingStartRequest start(std::uint64_t n, std::uint64_t generation) {
  return {owner, SessionID{"session-" + std::to_string(n)}, SegmentID{"segment-" + std::to_string(n)}, generation,
          AuthoritativeSessionStart::fnVoiceTurn};
}

void runtimeTickOfAnActiveRecording(benchmark::State& state) {
  BoundedSessionProductionRuntime runtime(initialState(), echoingBindings(), BoundedSessionArbiterClock::continuous());
  (void)runtime.startRecording(start(0, 1));
  for (auto _ : state) benchmark::DoNotOptimize(runtime.tick());
}

void runtimeRecordingStartAndStop(benchmark::State& state) {
  BoundedSessionProductionRuntime runtime(initialState(), echoingBindings(), BoundedSessionArbiterClock::continuous());
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::uint64_t generation = runtime.snapshot().authorityGeneration;
    auto started = runtime.startRecording(start(++n, generation));
    auto stopped = runtime.stopSession({owner, SessionID{"session-" + std::to_string(n)}, generation,
                                        ExplicitSessionControl::privacyPillStop, ArchiveID{"archive"}});
    if (started.failure || stopped.failure) {
      state.SkipWithError("a transaction failed");
      break;
    }
    benchmark::DoNotOptimize(stopped);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
}

void bareReducerTick(benchmark::State& state) {
  State current = reduce(initialState(), Event::startRecording(start(0, 1)), Instant{1}).state;
  std::uint64_t now = 1;
  for (auto _ : state) {
    auto transition = reduce(current, Event::tick(), Instant{++now});
    current = std::move(transition.state);
    benchmark::DoNotOptimize(current);
  }
}

}  // namespace

BENCHMARK(runtimeTickOfAnActiveRecording);
BENCHMARK(runtimeRecordingStartAndStop);
BENCHMARK(bareReducerTick);
BENCHMARK_MAIN();
