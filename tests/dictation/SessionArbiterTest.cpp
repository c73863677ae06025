/*
 * Checks two parts of turn handling: the reducer that maps a state and an event to a next state
 * plus effects, and the gate that lets a turn end once. The reducer is compared with a
 * hand-written table over the full product of faces, speech flag and events, then probed for
 * repeated releases and for effect hashing. The gate tests feed it turn references and watch its
 * answers, its size and which keys it still holds. The two meet in the event type: what the gate
 * returns on success is an event the reducer accepts. Nothing is shared between tests; each builds
 * its own state or gate.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "dictation/SessionArbiter.hpp"
#include "dictation/SessionTurnSettlementGate.hpp"

namespace roridud {
namespace {

using ArbiterFace = SessionArbiter::TurnFace;
using Event = SessionArbiter::Event;
using Effect = SessionArbiter::Effect;
using Kind = Effect::Kind;
using State = SessionArbiter::State;

// The table test loops over this list, so a face left out here goes untested. Five faces, two
// speech values and eleven event rows give 110 reductions.
constexpr ArbiterFace kFaces[] = {ArbiterFace::idle, ArbiterFace::dictating, ArbiterFace::awaitingDictation, ArbiterFace::awaitingAgentResponse,
                           ArbiterFace::speaking};

// What the speech flag becomes.
enum class Speech { kept, set, cleared };

// One cell of the table. The speech change is relative, so one cell serves both starting values of
// the flag.
struct Expected {
  ArbiterFace turn;
  Speech speech;
  std::vector<Kind> effects;  // finishDictation is checked with its instant and lane
};

// The reduction of every event from every face, as the behaviour is specified, written out face by face so that
// a wrong cell reads as a wrong cell. The speech-dependent cells (speakingChanged(false)) are handled below.
Expected expectedFor(const Event& event, ArbiterFace face) {
  // The answer for an event that does not apply to the face: same face, same flag and, by default,
  // no effects.
  const auto keep = [&](std::vector<Kind> effects = {}) { return Expected{face, Speech::kept, std::move(effects)}; };
  if (event.as<Event::FnDown>()) {
    switch (face) {
      case ArbiterFace::idle:
      case ArbiterFace::speaking:
        return {ArbiterFace::dictating, Speech::kept, {Kind::startDictation}};
      case ArbiterFace::awaitingAgentResponse:
        return {ArbiterFace::dictating, Speech::kept, {Kind::interruptAwaitedResponse, Kind::startDictation}};
      default:
        // Already dictating or waiting for the dictation's result: a second press starts nothing.
        return keep();
    }
  }
  if (event.as<Event::FnUp>()) {
    return face == ArbiterFace::dictating ? Expected{ArbiterFace::awaitingDictation, Speech::kept, {Kind::finishDictation}} : keep();
  }
  if (const auto* speaking = event.as<Event::SpeakingChanged>()) {
    if (speaking->speaking) {
      // Speech claims the HUD from these three faces, even if the flag was already set. While
      // dictating or speaking, only the flag changes.
      const bool claims = face == ArbiterFace::idle || face == ArbiterFace::awaitingDictation || face == ArbiterFace::awaitingAgentResponse;
      return {face, Speech::set, claims ? std::vector<Kind>{Kind::claimSpeakingHUD} : std::vector<Kind>{}};
    }
    return {face, Speech::cleared, {}};  // the release effect depends on the flag: checked by the caller
  }
  // The flag is cleared even from idle, but there is then no turn to cancel, so no effect is
  // expected.
  if (event.as<Event::PrivacyBoundary>()) {
    return {ArbiterFace::idle, Speech::cleared,
            face == ArbiterFace::idle ? std::vector<Kind>{} : std::vector<Kind>{Kind::cancelTurnForPrivacy}};
  }
  // A delivery that arrives while a new dictation is being captured must not end it, so dictating
  // keeps its face.
  if (event.as<Event::TurnDelivered>()) {
    return face == ArbiterFace::awaitingDictation || face == ArbiterFace::awaitingAgentResponse
               ? Expected{ArbiterFace::idle, Speech::kept, {}}
               : keep();
  }
  // Only the speaking face falls back to idle. A turn in any other face goes on, though the flag
  // is cleared there too.
  if (event.as<Event::IdleAfterSpeech>()) return {face == ArbiterFace::speaking ? ArbiterFace::idle : face, Speech::cleared, {}};
  // Unlike the privacy boundary, the close-out effect is expected from idle as well.
  if (event.as<Event::CaptureDied>()) return {ArbiterFace::idle, Speech::cleared, {Kind::closeOutCaptureDeath}};
  if (event.as<Event::PromptReviewStarted>()) {
    return face == ArbiterFace::idle || face == ArbiterFace::speaking || face == ArbiterFace::awaitingDictation
               ? Expected{ArbiterFace::awaitingAgentResponse, Speech::kept, {}}
               : keep();
  }
  // Moves on as a key release does, but without finishDictation.
  if (event.as<Event::CaptureCommitted>()) {
    return face == ArbiterFace::dictating ? Expected{ArbiterFace::awaitingDictation, Speech::kept, {}} : keep();
  }
  // Reached by elimination, so an event type added without its own branch above would be checked
  // against this cell.
  return {ArbiterFace::idle, Speech::kept, {}};  // turnAborted
}

// Every face, with and without agent speech, under each of the ten events.
TEST(SessionArbiterTest, ReducesEveryFaceUnderEveryEvent) {
  const Event events[] = {Event::fnDown(),
                          Event::fnUp(123, VoiceTurnCommitLane::intent),
                          Event::speakingChanged(true),
                          Event::speakingChanged(false),
                          Event::privacyBoundary(SessionArbiter::PrivacyReason::screenLocked),
                          Event::turnDelivered(),
                          Event::idleAfterSpeech(),
                          Event::captureDied(),
                          Event::promptReviewStarted(),
                          Event::turnAborted(),
                          Event::captureCommitted()};
  for (const auto& event : events) {
    for (const ArbiterFace face : kFaces) {
      for (const bool speech : {false, true}) {
        const auto transition = SessionArbiter::reduce(State{face, speech}, event);
        Expected expected = expectedFor(event, face);
        // A release is expected only if the flag was set before. This is the one cell whose
        // effects depend on it, and the table function sees only the face.
        if (const auto* s = event.as<Event::SpeakingChanged>(); s != nullptr && !s->speaking && speech) {
          expected.effects = {Kind::releaseSpeakingHUD};
        }
        // Turns the relative change into a value: kept with speech=1 gives true, cleared gives
        // false.
        const bool speechAfter = expected.speech == Speech::kept ? speech : expected.speech == Speech::set;
        SCOPED_TRACE(std::string(SessionArbiter::describe(face)) + " speech=" + (speech ? "1" : "0") + " event#" +
                     std::to_string(event.value.index()));
        EXPECT_EQ(transition.state, (State{expected.turn, speechAfter}));
        std::vector<Kind> kinds;
        for (const auto& effect : transition.effects) kinds.push_back(effect.kind);
        EXPECT_EQ(kinds, expected.effects);
        // Comparing kinds drops the payload, so the whole effect is compared here to show that
        // instant 123 and the lane pass through unchanged.
        if (event.as<Event::FnUp>() && face == ArbiterFace::dictating) {
          EXPECT_EQ(transition.effects,
                    (std::vector<Effect>{Effect::finishDictation(123, VoiceTurnCommitLane::intent)}));
        }
      }
    }
  }
}

// The second reduction starts from the state the first one returned, where the flag is already
// cleared, so it has nothing to release. The last check shows that an abort leaves the flag set.
TEST(SessionArbiterTest, NoEventLeadsIntoSpeakingAndReleaseIsReportedOnce) {
  State state{ArbiterFace::idle, true};
  auto first = SessionArbiter::reduce(state, Event::speakingChanged(false));
  auto second = SessionArbiter::reduce(first.state, Event::speakingChanged(false));
  EXPECT_EQ(first.effects.size(), 1u);
  EXPECT_TRUE(second.effects.empty());
  EXPECT_EQ(SessionArbiter::reduce(State{ArbiterFace::speaking, true}, Event::turnAborted()).state, (State{ArbiterFace::idle, true}));
}

// The seven effects hash by their declaration position; finishDictation also by its instant and lane.
TEST(SessionArbiterTest, EffectsHashByPositionAndFinishByInstantAndLane) {
  std::unordered_set<Effect> all;
  for (int kind = 0; kind <= static_cast<int>(Kind::closeOutCaptureDeath); ++kind) {
    all.insert(Effect::of(static_cast<Kind>(kind)));
  }
  all.insert(Effect::finishDictation(5, VoiceTurnCommitLane::intent));
  all.insert(Effect::finishDictation(5, VoiceTurnCommitLane::safetyStop));
  all.insert(Effect::finishDictation(6, VoiceTurnCommitLane::intent));
  all.insert(Effect::finishDictation(5, VoiceTurnCommitLane::intent));
  // Seven bare kinds plus three distinct finishes: the fourth insert repeats (5, intent) and is
  // absorbed. The bare finishDictation counts as different from all three.
  EXPECT_EQ(all.size(), 10u);
  // The set of effects tells colliding elements apart by equality, so a collision would not show
  // in its size. Collecting the raw hashes reveals it.
  std::unordered_set<std::size_t> hashes;
  for (const auto& effect : all) hashes.insert(effect.hashValue());
  EXPECT_EQ(hashes.size(), all.size());
  EXPECT_EQ(Effect::of(Kind::claimSpeakingHUD).hashValue(), Effect::of(Kind::claimSpeakingHUD).hashValue());
}

// Equal arguments give equal references, so a test can vary one of identifier, generation and mode
// at a time.
TurnReference turn(std::uint8_t n, std::uint32_t generation = 1, TurnMode mode = TurnMode::dictate) {
  Uuid::ByteArray bytes{};
  bytes[0] = n;
  bytes[15] = static_cast<std::uint8_t>(n >> 8);
  return TurnReference{Uuid(bytes), generation, mode};
}

TEST(SessionTurnSettlementGateTest, SettlesOnlyTheCurrentTurnOnce) {
  SessionTurnSettlementGate gate;
  const auto t = turn(1);
  EXPECT_FALSE(gate.terminalEvent(t, std::nullopt, SessionTurnSettlementGate::Outcome::delivered));
  EXPECT_FALSE(gate.terminalEvent(t, turn(1, 2), SessionTurnSettlementGate::Outcome::delivered));
  EXPECT_FALSE(gate.terminalEvent(t, turn(1, 1, TurnMode::agent), SessionTurnSettlementGate::Outcome::delivered))
      << "same identifier and generation, other mode";
  // Refused attempts leave no key behind; otherwise the valid settlement that follows would be
  // taken for a repeat.
  EXPECT_EQ(gate.size(), 0u);
  EXPECT_EQ(gate.terminalEvent(t, t, SessionTurnSettlementGate::Outcome::delivered), Event::turnDelivered());
  EXPECT_FALSE(gate.terminalEvent(t, t, SessionTurnSettlementGate::Outcome::aborted)) << "whatever the second outcome";
  EXPECT_EQ(gate.terminalEvent(turn(2), turn(2), SessionTurnSettlementGate::Outcome::aborted), Event::turnAborted());
  // The key joins identifier, generation and mode with colons, so the same identifier in another
  // generation or mode is a separate entry.
  EXPECT_EQ(SessionTurnSettlementGate::key(turn(1, 7, TurnMode::agent)),
            "01000000-0000-0000-0000-000000000000:7:agent");
}

TEST(SessionTurnSettlementGateTest, ForgetsTheOldestKeyBeyondItsCapacityInOrder) {
  SessionTurnSettlementGate gate;
  // The loop count and the evictions expected below rely on this number: 513 turns are exactly one
  // too many.
  ASSERT_EQ(gate.capacity(), 512u);
  std::vector<TurnReference> turns;
  for (int i = 0; i < 513; ++i) {
    // Random identifiers, because the one-byte argument of the helper above yields only 256
    // different ones.
    turns.push_back(TurnReference{Uuid::random(), 1, TurnMode::dictate});
    ASSERT_TRUE(gate.terminalEvent(turns.back(), turns.back(), SessionTurnSettlementGate::Outcome::delivered));
    EXPECT_LE(gate.size(), 512u);
  }
  EXPECT_FALSE(gate.contains(turns[0]));
  EXPECT_TRUE(gate.contains(turns[1]));
  // Still remembered, so refused. The refusal must not renew its place in the order: it stays the
  // oldest and is the one evicted when turn 0 is settled again next.
  EXPECT_FALSE(gate.terminalEvent(turns[1], turns[1], SessionTurnSettlementGate::Outcome::aborted));
  EXPECT_TRUE(gate.terminalEvent(turns[0], turns[0], SessionTurnSettlementGate::Outcome::aborted));
  EXPECT_FALSE(gate.contains(turns[1])) << "settling the first again evicted the second";
}

}  // namespace
}  // namespace roridud
