// The bounded-session reducer on long, valid event streams (a conversation of many turns with spoken and silent
// replies, and a recording's checkpoint cycles), moved through reduce as the runtime's owner would; and the host's
// serialized step (clock, lock, reduce, state kept) on the same conversation, against the bare reduce of a copied
// state. "rejected" must stay 0: the streams are valid, so every event does its full work.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bounded/core/BoundedSessionArbiter.hpp"
#include "bounded/core/BoundedSessionArbiterHost.hpp"

namespace {

using namespace roridud::BoundedSessionArbiter;
using roridud::BoundedSessionArbiterClock;
using roridud::BoundedSessionArbiterHost;

const OwnerID owner{"7f3c2a64-9d1e-4b8a-a0c5-3e2f1d4b6a71"};
constexpr std::uint64_t generation = 3;

std::string id(const char* prefix, int n) {
  return std::string(prefix) + "-0000-4000-8000-" + std::to_string(100'000'000'000 + n);
}

State initialState() {
  State state;
  state.ownerID = owner;
  state.bootID = BootID{id("boot", 0)};
  state.authorityGeneration = generation;
  return state;
}

// One conversation of `turns` turns: every other reply spoken and drained, the others silent; then a stop.
std::vector<Event> conversation(int turns) {
  const SessionID session{id("conv", 0)};
  std::vector<Event> events;
  events.push_back(Event::startConversation(
      {owner, session, TurnID{id("turn", 1)}, 1, CaptureToken{id("token", 1)}, generation,
       AuthoritativeSessionStart::fnVoiceTurn}));
  for (int n = 1; n <= turns; ++n) {
    const auto turnGeneration = static_cast<std::uint64_t>(n);
    const TurnIdentity identity{session, TurnID{id("turn", n)}, turnGeneration};
    events.push_back(Event::captureCommitted({{identity, CaptureToken{id("token", n)}, generation}, true}));
    events.push_back(Event::tick());
    if (n % 2 == 0) {
      const PlaybackLease reply{PlaybackLeaseID{id("reply", n)}, 1};
      events.push_back(Event::voiceTurnCompleted({identity, generation, VoiceTurnSurface::semanticVoice(reply)}));
      events.push_back(Event::playbackDrainReceipt({reply.leaseID, reply.generation}));
    } else {
      events.push_back(Event::voiceTurnCompleted({identity, generation, VoiceTurnSurface::textOrSilent()}));
    }
    if (n < turns) {
      events.push_back(Event::continueConversation({owner, session, TurnID{id("turn", n + 1)}, turnGeneration + 1,
                                                    CaptureToken{id("token", n + 1)}, generation,
                                                    ConversationTurnActivation::automaticAfterResponse}));
    }
  }
  events.push_back(Event::stopSession({owner, session, generation, ExplicitSessionControl::fnVoiceTurn, {}}));
  return events;
}

// One recording of `segments` segments with voice and ticks between checkpoints, under a speech-to-text grant;
// then a stop that persists the last segment and seals the archive.
std::vector<Event> recording(int segments) {
  const SessionID session{id("rec", 0)};
  std::vector<Event> events;
  events.push_back(Event::startRecording(
      {owner, session, SegmentID{id("seg", 0)}, generation, AuthoritativeSessionStart::fnVoiceTurn}));
  events.push_back(Event::updateSegmentSTTEgress(
      {owner, session, generation, SegmentSTTEgressGrant{GrantID{id("grant", 0)}, session, generation}}));
  for (int n = 0; n + 1 < segments; ++n) {
    events.push_back(Event::recordingVoiceActivity({owner, session, SegmentID{id("seg", n)}, generation}));
    events.push_back(Event::tick());
    events.push_back(Event::recordingCheckpointDue(
        {owner, session, SegmentID{id("seg", n)}, SegmentID{id("seg", n + 1)}, generation}));
    events.push_back(Event::recordingSegmentPersisted(
        {session, SegmentID{id("seg", n)}, generation, std::string(64, 'a' + static_cast<char>(n % 26))}));
  }
  const int last = segments - 1;
  events.push_back(Event::stopSession(
      {owner, session, generation, ExplicitSessionControl::privacyPillStop, ArchiveID{id("archive", 0)}}));
  events.push_back(Event::recordingSegmentPersisted(
      {session, SegmentID{id("seg", last)}, generation, std::string(64, 'z')}));
  return events;
}

void reduceStream(benchmark::State& bench, const std::vector<Event>& events) {
  State state = initialState();
  std::uint64_t now = 0;
  std::int64_t rejected = 0;
  std::size_t next = 0;
  for (auto _ : bench) {
    auto transition = reduce(std::move(state), events[next], Instant{++now});
    rejected += transition.rejection ? 1 : 0;
    benchmark::DoNotOptimize(transition.effects.data());
    state = std::move(transition.state);
    if (++next == events.size()) next = 0;
  }
  bench.SetItemsProcessed(bench.iterations());
  bench.counters["rejected"] = static_cast<double>(rejected);
}

void BM_ReduceConversation(benchmark::State& bench) {
  reduceStream(bench, conversation(static_cast<int>(bench.range(0))));
}
// Turns per conversation: a short exchange, and one near the budget of 2,048 turn identifiers.
BENCHMARK(BM_ReduceConversation)->Arg(8)->Arg(2'000);

void BM_ReduceRecording(benchmark::State& bench) {
  reduceStream(bench, recording(static_cast<int>(bench.range(0))));
}
// Segments per recording: one, and the 64 a recording holds through checkpoints.
BENCHMARK(BM_ReduceRecording)->Arg(1)->Arg(64);

// The baseline of the host's step: the bare reduce of a copy of the state, kept when accepted.
void BM_ReduceCopiedState(benchmark::State& bench) {
  const auto events = conversation(static_cast<int>(bench.range(0)));
  State state = initialState();
  std::uint64_t now = 0;
  std::size_t next = 0;
  for (auto _ : bench) {
    auto transition = reduce(state, events[next], Instant{++now});
    if (!transition.rejection) state = transition.state;
    benchmark::DoNotOptimize(transition);
    if (++next == events.size()) next = 0;
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_ReduceCopiedState)->Arg(8)->Arg(2'000);

void BM_HostSend(benchmark::State& bench) {
  const auto events = conversation(static_cast<int>(bench.range(0)));
  std::uint64_t now = 0;
  BoundedSessionArbiterHost host(initialState(), {[&now] { return Instant{++now}; }});
  std::int64_t rejected = 0;
  std::size_t next = 0;
  for (auto _ : bench) {
    const auto transition = host.send(events[next]);
    rejected += transition.rejection ? 1 : 0;
    if (++next == events.size()) next = 0;
  }
  bench.SetItemsProcessed(bench.iterations());
  bench.counters["rejected"] = static_cast<double>(rejected);
}
BENCHMARK(BM_HostSend)->Arg(8)->Arg(2'000);

}  // namespace

BENCHMARK_MAIN();
