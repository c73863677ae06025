/*
 * Builds test states for a session reducer by feeding it events, and checks one event against its
 * expected outcome. `run` demands that each setup event is accepted, and the phase functions chain
 * such runs, so a change to an early phase reaches the later ones. Small factories derive
 * identifiers from numbers, which lets a receipt or request name the same turn, reply or segment
 * that an earlier event created. `check` then applies a row's event to a fresh state and compares
 * the rejection, the effects and the clock.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bounded/core/BoundedSessionArbiter.hpp"

// Reachable states built by running the reducer itself, and the requests that name them.
namespace roridud::BoundedSessionArbiter {

// Readable failures: gtest prints a rejection by its case name.
inline const char* rejectionName(Rejection rejection) {
  // The names follow the enumerators' order, as the cast value is the index. A new or moved
  // enumerator needs the same change here, otherwise failures print a wrong name or the read runs
  // past the array.
  static const char* const names[] = {
      "clockMovedBackwards", "ownerMismatch", "staleAuthorityGeneration", "replacementGenerationNotMonotonic",
      "authorityGenerationExhausted", "sessionAlreadyActive", "noActiveSession", "wrongSession",
      "wrongSessionKind", "turnGenerationMismatch", "turnIdentityReused", "captureTokenReused",
      "conversationTurnBudgetExhausted", "turnIdentityMismatch", "captureTokenMismatch", "microphoneAlreadyOwned",
      "conversationNotReady", "playbackNotMuted", "playbackReceiptMismatch", "turnGenerationExhausted",
      "recordingNotReady", "segmentMismatch", "durabilityReceiptMismatch", "egressGrantMismatch",
      "archiveNotFound", "analysisScopeNotExplicit"};
  return names[static_cast<int>(rejection)];
}
inline void PrintTo(Rejection rejection, std::ostream* out) { *out << rejectionName(rejection); }

namespace fixture {

// Being 7, this leaves room for stale values such as 6 below and replacements such as 9 above.
inline constexpr std::uint64_t generation = 7;
// Above zero, so that `startAt - 1` is a real earlier instant and does not wrap.
inline constexpr std::uint64_t startAt = 1'000;
inline const OwnerID owner{"owner-a"};
inline const SessionID conversationID{"c1"};
inline const SessionID recordingID{"r1"};

inline State initial() {
  State state;
  state.ownerID = owner;
  state.bootID = BootID{"boot-0"};
  state.authorityGeneration = generation;
  state.lastObservedAt = Instant{startAt};
  return state;
}

// Runs events that must all be accepted, at `at` milliseconds.
inline State run(State state, const std::vector<Event>& events, std::uint64_t at = startAt) {
  // The events share one instant, which the reducer accepts because only an earlier one is
  // refused. Their effects are dropped.
  for (const auto& event : events) {
    auto transition = reduce(std::move(state), event, Instant{at});
    // The rejection is dereferenced only when the expectation fails, since gtest evaluates the
    // streamed message just then. A refusal does not stop the loop, so later events may be refused
    // as a consequence.
    EXPECT_FALSE(transition.rejection) << "setup event refused: " << rejectionName(*transition.rejection);
    state = std::move(transition.state);
  }
  return state;
}

inline TurnIdentity turn(int n, std::uint64_t turnGeneration) {
  return {conversationID, TurnID{"t" + std::to_string(n)}, turnGeneration};
}
// Two generations meet here: the turn's own, given by the caller, and the authority generation,
// fixed at 7. `lease(2, 6)` is turn t2 at turn generation 6 with token k2.
inline TurnCaptureLease lease(int n, std::uint64_t turnGeneration) {
  return {turn(n, turnGeneration), CaptureToken{"k" + std::to_string(n)}, generation};
}
inline PlaybackLease playback(int n) { return {PlaybackLeaseID{"p" + std::to_string(n)}, 1}; }

inline Event startConversation(std::uint64_t firstGeneration = 1) {
  return Event::startConversation({owner, conversationID, TurnID{"t1"}, firstGeneration, CaptureToken{"k1"},
                                   generation, AuthoritativeSessionStart::fnVoiceTurn});
}
inline ConversationTurnRequest nextTurn(int n, std::uint64_t turnGeneration,
                                        ConversationTurnActivation activation = ConversationTurnActivation::fn) {
  return {owner, conversationID, TurnID{"t" + std::to_string(n)}, turnGeneration,
          CaptureToken{"k" + std::to_string(n)}, generation, activation};
}
inline Event commit(int n, std::uint64_t turnGeneration, bool voice = true) {
  return Event::captureCommitted({lease(n, turnGeneration), voice});
}
inline Event completeSpoken(int n, std::uint64_t turnGeneration, int reply) {
  return Event::voiceTurnCompleted(
      {turn(n, turnGeneration), generation, VoiceTurnSurface::semanticVoice(playback(reply))});
}
inline Event completeSilent(int n, std::uint64_t turnGeneration) {
  return Event::voiceTurnCompleted({turn(n, turnGeneration), generation, VoiceTurnSurface::textOrSilent()});
}
inline Event drained(int reply) { return Event::playbackDrainReceipt({playback(reply).leaseID, 1}); }
inline Event muted(int reply) { return Event::playbackMuteReceipt({playback(reply).leaseID, 1}); }

// Conversation phases, each reached from the start.
inline State capturing() { return run(initial(), {startConversation()}); }
inline State thinking() { return run(capturing(), {commit(1, 1)}); }
inline State speaking() { return run(thinking(), {completeSpoken(1, 1, 1)}); }
inline State awaitingNextTurn() { return run(thinking(), {completeSilent(1, 1)}); }
// The second turn cannot capture until reply p1 is muted, so its request waits in this phase;
// `muted(1)` is the receipt that releases it.
inline State awaitingPlaybackMute() {
  return run(speaking(), {Event::continueConversation(nextTurn(2, 2))});
}

inline SegmentID segment(int n) { return SegmentID{"s" + std::to_string(n)}; }
inline RecordingSegment recordingSegment(int n, std::uint32_t ordinal) {
  return {recordingID, segment(n), ordinal, generation};
}
inline Event startRecording() {
  return Event::startRecording({owner, recordingID, segment(0), generation, AuthoritativeSessionStart::fnVoiceTurn});
}
inline Event checkpointDue(int current, int next) {
  return Event::recordingCheckpointDue({owner, recordingID, segment(current), segment(next), generation});
}
inline DurableSegmentReceipt durable(int n) { return {recordingID, segment(n), generation, "d" + std::to_string(n)}; }
inline Event persisted(int n) { return Event::recordingSegmentPersisted(durable(n)); }
inline Event pause() {
  return Event::pauseRecording({owner, recordingID, generation, ExplicitSessionControl::privacyPillStop});
}
inline Event resume(int next) {
  return Event::resumeRecording({owner, recordingID, segment(next), generation, ExplicitSessionControl::fnVoiceTurn});
}
// A conversation needs no archive; a running recording stopped without one is refused as not
// ready.
inline Event stop(const SessionID& session, std::optional<ArchiveID> archive = std::nullopt) {
  return Event::stopSession({owner, session, generation, ExplicitSessionControl::fnVoiceTurn, std::move(archive)});
}
// Here `at` is an authority generation, whereas `run` takes milliseconds under that name.
inline Event boundary(PrivacyBoundaryReason reason = PrivacyBoundaryReason::screenLocked,
                      std::uint64_t at = generation) {
  return Event::privacyBoundary({reason, at});
}
inline SegmentSTTEgressGrant sttGrant() { return {GrantID{"g1"}, recordingID, generation}; }
inline Event grantSTT(std::optional<SegmentSTTEgressGrant> grant = sttGrant()) {
  return Event::updateSegmentSTTEgress({owner, recordingID, generation, std::move(grant)});
}

// Recording phases, each reached from the start.
inline State recording() { return run(initial(), {startRecording()}); }
inline State checkpointing() { return run(recording(), {checkpointDue(0, 1)}); }
inline State pausing() { return run(recording(), {pause()}); }
// The receipt for s0 is what completes the pause; until then the recording remains in its
// checkpoint.
inline State paused() { return run(pausing(), {persisted(0)}); }
inline State ending() { return run(recording(), {stop(recordingID, ArchiveID{"a1"})}); }

inline const RecordingState& recordingOf(const State& state) {
  return std::get<RecordingState>(*state.activeSession);
}
inline const ConversationState& conversationOf(const State& state) {
  return std::get<ConversationState>(*state.activeSession);
}

using StateCheck = std::function<void(const State&)>;

// One row of a transition table: from a state, one event at `now`, either a rejection (and then nothing may
// change) or the effects in order, with optional checks of the next state.
struct Row {
  const char* name;
  // A function rather than a state, so that `check` builds it inside the row's trace and a refused
  // setup event is reported under the row's name.
  std::function<State()> given;
  Event event;
  std::optional<Rejection> rejection = {};
  std::vector<Effect> effects = {};
  StateCheck then = {};
  std::uint64_t now = startAt;
};

// Only the kinds are printed. Two lists that look equal in a failure differ in the contents of an
// effect, such as its lease or reason.
inline std::string describe(const std::vector<Effect>& effects) {
  // The order is that of the variant's alternatives, which `index()` counts.
  static const char* const names[] = {
      "sessionStarted", "authorizeStandardVoiceTurnCapture", "commitStandardVoiceTurn", "cancelStandardVoiceTurn",
      "requestNextStandardVoiceTurn", "requestExactPlaybackMute", "revokeMicrophone", "authorizeRecordingCapture",
      "rotateRecordingCapture", "persistEncryptedRecordingSegment", "submitDurableSegmentForGatewaySTT",
      "submitRecordingArchiveForAnalysis", "recordingArchiveSealed", "sessionEnded"};
  std::string text = "[";
  for (const auto& effect : effects) {
    if (text.size() > 1) text += ", ";
    text += names[effect.value.index()];
  }
  return text + "]";
}

inline void check(const Row& row) {
  SCOPED_TRACE(row.name);
  const State before = row.given();
  const auto transition = reduce(before, row.event, Instant{row.now});
  EXPECT_EQ(transition.rejection, row.rejection);
  // The branch follows the expected result, not the actual one. Comparing whole states also shows
  // that a refused event does not advance the clock.
  if (row.rejection) {
    EXPECT_TRUE(transition.state == before) << "a rejected event changed the state";
    EXPECT_TRUE(transition.effects.empty());
    return;
  }
  EXPECT_TRUE(transition.effects == row.effects) << "got " << describe(transition.effects) << ", expected " << describe(row.effects);
  EXPECT_EQ(transition.state.lastObservedAt, Instant{row.now});
  if (row.then) row.then(transition.state);
}

}  // namespace fixture
}  // namespace roridud::BoundedSessionArbiter
