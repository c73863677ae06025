// The conversation bridge's operations over the real runtime with application ports that answer at once: a turn
// (capture committed, text answer, automatic next turn: three runtime transactions) through the bridge, against
// the same three transactions sent to a bare runtime, so that the difference is the bridge's own time (its checks,
// identity draws, adapter translation and receipt checks, settled reads). Also a tick through the bridge, and the
// semantic playback state machine stepping through a continuation reply (seven events per reply).
#include <benchmark/benchmark.h>

#include <atomic>

#include "bounded/bridge/BoundedConversationAppBridge.hpp"
#include "bounded/bridge/BoundedConversationSemanticPlaybackStateMachine.hpp"

namespace {

using namespace roridud;
using namespace roridud::BoundedSessionArbiter;

// Both turn benchmarks start from this state, so they differ only in the layer under test. The
// owner and the authority generation 1 must match what the callers send: startFresh passes 1, and
// bareRuntimeTurn passes "owner-1" and its own generation of 1.
State initialState() {
  State state;
  state.ownerID = OwnerID{"owner-1"};
  state.bootID = BootID{"boot-1"};
  state.authorityGeneration = 1;
  return state;
}

// Each answer copies the request's own application ID, generation and effect or playback fields,
// because the bridge checks a receipt against what it asked for. Only the trailing "app-1" and
// "mute-1" are fixed.
BoundedConversationAppPorts echoingPorts() {
  return {[](const BoundedConversationAppEffectRequest& request) {
            return std::optional<BoundedConversationAppEffectReceipt>(
                {request.applicationID, request.authorityGeneration, request.effect, "app-1"});
          },
          [](const BoundedConversationPlaybackMuteRequest& request) {
            return std::optional<BoundedConversationPlaybackMuteReceipt>(
                {request.applicationID, request.authorityGeneration, request.playback.leaseID,
                 request.playback.playbackGeneration, request.playback.firstSampleAtMonotonicNanoseconds, "mute-1"});
          }};
}

// Replaces the caller's bridge, destroying the previous one with its state. The source number is
// the caller's and is raised before use, so it keeps rising across bridges: 1 for the first start,
// 2 for the next.
BoundedConversationAppBridge::Result startFresh(std::unique_ptr<BoundedConversationAppBridge>& bridge,
                                                std::uint64_t& source) {
  bridge = std::make_unique<BoundedConversationAppBridge>(initialState(), echoingPorts(),
                                                          BoundedConversationIdentitySource::random(),
                                                          BoundedSessionArbiterClock::continuous());
  return bridge->startConversation({Uuid::random(), ++source, "result", 1});
}

void bridgeTurn(benchmark::State& state) {
  std::unique_ptr<BoundedConversationAppBridge> bridge;
  std::uint64_t source = 0;
  auto turn = *startFresh(bridge, source).nextCapture;
  std::size_t turns = 0;
  for (auto _ : state) {
    // The iteration that reaches 50 restarts and then runs as turn one of the new conversation, so
    // each conversation carries 49 turns. The restart is paused out of the measured time.
    if (++turns == 50) {  // a long conversation; the core's issued-identifier sets grow with it
      state.PauseTiming();
      turn = *startFresh(bridge, source).nextCapture;
      turns = 1;
      state.ResumeTiming();
    }
    const auto committed = bridge->commitCapture(turn, true);
    // The capture must be committed before its turn is completed. Completing also opens the
    // following turn, whose handle comes back in nextCapture.
    const auto answered =
        bridge->completeTurn({turn, "what time is it", "noon", BoundedConversationTurnSurface::textOrSilent()});
    // A missing nextCapture counts as a failure because the next iteration would have no turn to
    // commit. SkipWithError does not leave the loop, hence the break.
    if (committed.failure || answered.failure || !answered.nextCapture) {
      state.SkipWithError("a bridge operation failed");
      break;
    }
    turn = *answered.nextCapture;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);  // operations
}

// The runtime-level counterpart of echoingPorts. The mute proof here carries only the lease and
// its generation, without the first-sample time that the bridge's receipt also holds.
BoundedSessionProductionBindings echoingBindings() {
  return BoundedSessionProductionBindings::conversationOnly(
      [](const BoundedSessionEffectApplicationRequest& request) {
        return std::optional<BoundedSessionEffectApplicationReceipt>(
            {request.applicationID, request.authorityGeneration, request.effect});
      },
      [](const BoundedSessionPlaybackMuteRequest& request) {
        return std::optional<BoundedSessionPlaybackMuteProof>(
            {request.applicationID, request.authorityGeneration, {request.playback.leaseID, request.playback.generation}});
      });
}

void bareRuntimeTurn(benchmark::State& state) {
  std::unique_ptr<BoundedSessionProductionRuntime> runtime;
  std::uint64_t n = 0;
  std::uint64_t generation = 1;
  std::size_t turns = 0;
  // One counter serves all prefixes and is not reset by fresh, so identifiers never repeat across
  // conversations: s1, t2, k3 at the first start, then t4 and k5 for the second turn.
  const auto id = [&](const char* prefix) { return prefix + std::to_string(++n); };
  SessionID session;
  TurnCaptureLease lease;
  const auto fresh = [&] {
    runtime = std::make_unique<BoundedSessionProductionRuntime>(initialState(), echoingBindings(),
                                                                BoundedSessionArbiterClock::continuous());
    session = SessionID{id("s")};
    lease = {{session, TurnID{id("t")}, 1}, CaptureToken{id("k")}, generation};
    (void)runtime->startConversation({OwnerID{"owner-1"}, session, lease.identity.turnID, 1, lease.captureToken,
                                      generation, AuthoritativeSessionStart::fnVoiceTurn});
    turns = 1;
  };
  fresh();
  for (auto _ : state) {
    if (++turns == 50) {
      state.PauseTiming();
      fresh();
      state.ResumeTiming();
    }
    const auto committed = runtime->commitConversationCapture({lease, true});
    const auto answered =
        runtime->completeConversationTurn({lease.identity, generation, VoiceTurnSurface::textOrSilent()});
    // The turn's generation rises by one within a session, while the authority generation stays 1.
    // It is read before the lease is overwritten; the first continuation gets 2.
    const std::uint64_t next = lease.identity.generation + 1;
    lease = {{session, TurnID{id("t")}, next}, CaptureToken{id("k")}, generation};
    // The bridge does this third step inside completeTurn; here it has to be sent explicitly.
    const auto opened = runtime->continueConversation({OwnerID{"owner-1"}, session, lease.identity.turnID, next,
                                                       lease.captureToken, generation,
                                                       ConversationTurnActivation::automaticAfterResponse});
    if (committed.failure || answered.failure || opened.failure) {
      state.SkipWithError("a runtime transaction failed");
      break;
    }
  }
  // Counted as two, although three transactions ran, so that items per second compare directly
  // with bridgeTurn: 1,000 turns give 2,000 items in both.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);  // the bridge's operations
}

// The conversation's first capture is never committed, so the ticks all meet a conversation still
// on its first turn.
void bridgeTick(benchmark::State& state) {
  std::unique_ptr<BoundedConversationAppBridge> bridge;
  std::uint64_t source = 0;
  (void)startFresh(bridge, source);
  for (auto _ : state) benchmark::DoNotOptimize(bridge->tick());
}

void playbackMachineSteps(benchmark::State& state) {
  BoundedConversationTurnHandle turn;
  turn.generation = 1;
  const auto projection = BoundedConversationSemanticFinalProjection::continuation("continuation-1");
  std::uint64_t drained = 0;
  for (auto _ : state) {
    // A machine follows a single reply, so each iteration builds its own, and that construction is
    // part of the measured time.
    auto machine = *BoundedConversationSemanticPlaybackStateMachine::make(turn, "response-1", "early-1", 3);
    benchmark::DoNotOptimize(machine.recordFirstSample("early-1", 100));
    benchmark::DoNotOptimize(machine.recordBridgeRegistration(true));
    // The projection names "continuation-1", the segment whose sample and outcome are recorded
    // after the early segment completes and the history is sealed. The sample and completion times
    // rise through the reply: 100, 200, 300, 400.
    benchmark::DoNotOptimize(machine.recordFinalProjection(projection, true));
    benchmark::DoNotOptimize(machine.recordSegmentOutcome(
        "early-1", BoundedConversationSemanticSegmentOutcome::completed(200)));
    benchmark::DoNotOptimize(machine.recordHistorySeal(true));
    benchmark::DoNotOptimize(machine.recordFirstSample("continuation-1", 300));
    const auto last =
        machine.recordSegmentOutcome("continuation-1", BoundedConversationSemanticSegmentOutcome::completed(400));
    drained += last.size();
  }
  // The last step of each reply is expected to return one entry, so 1,000 replies must add up to
  // 1,000. Checking the sum after the loop keeps the comparison out of the timing.
  if (drained != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a reply did not drain");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 7);  // steps
}

}  // namespace

BENCHMARK(bridgeTurn);
BENCHMARK(bareRuntimeTurn);
BENCHMARK(bridgeTick);
BENCHMARK(playbackMachineSteps);
BENCHMARK_MAIN();
