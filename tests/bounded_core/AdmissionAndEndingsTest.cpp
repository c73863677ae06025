// The reducer's frame, admission and every way a session ends, as one transition table.
#include <gtest/gtest.h>

#include <limits>

#include "BoundedSessionFixture.hpp"

namespace roridud::BoundedSessionArbiter {
namespace {

using namespace fixture;
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

// This reads the end that a checkpoint has stored for a recording which is still active. If the
// recording is in another phase, or a conversation is active, `std::get` throws and the test fails
// there. The reference points into `state` and must not outlive it.
const CheckpointDisposition& dispositionOf(const State& state) {
  return std::get<RecordingPhase::Checkpointing>(recordingOf(state).phase.value).checkpoint.disposition;
}

// Each archive built here names recording r1, so rows tell archives apart by identifier, owner,
// reason and segments. The default of no segments fits a recording that ended before the receipt
// for its first segment came in.
RecordingArchive sealedArchive(std::string id, std::string ownerName, SessionEndReason reason,
                         std::vector<DurableSegmentReceipt> segments = {}) {
  return {ArchiveID{std::move(id)}, OwnerID{std::move(ownerName)}, recordingID,
          SharedList<DurableSegmentReceipt>(std::move(segments)), reason};
}

// The generation is fixed at 7, the one the session started under. A boundary that moves the state
// to 8, or an owner change that moves it to 9, must still report the end under 7.
Effect endedWith(const SessionID& session, SessionKind kind, SessionEndReason reason) {
  return Effect::sessionEnded({session, kind, generation, reason});
}

State withArchives(State state, const std::vector<RecordingArchive>& archives) {
  state.retainedRecordingArchives = SharedList<RecordingArchive>(archives);
  return state;
}

// Sixteen retained archives of the state's owner, "old-0" oldest.
State sixteenArchivesAndPaused() {
  std::vector<RecordingArchive> archives;
  // All sixteen belong to owner-a, the state's owner, and share recording r1; only the identifiers
  // differ. One more sealed archive makes 17, and the expected loss of just old-0 shows that the
  // limit goes by count and age, not by recording.
  for (int i = 0; i < 16; ++i) archives.push_back(sealedArchive("old-" + std::to_string(i), "owner-a", SessionEndReason::explicit_));
  return withArchives(paused(), archives);
}

// The start comes 100 milliseconds before the largest instant, so adding 10'800'000 for the hard
// limit would wrap to a small number and end the recording at once. Saturated, the limit is
// `largest` itself: a tick at `largest - 1` finds the recording still running, and one at
// `largest` begins its end.
State recordingNearTheEndOfTime() {
  State state = initial();
  state.lastObservedAt = Instant{largest - 100};
  return run(state, {startRecording()}, largest - 100);
}

TEST(BoundedSessionAdmissionAndEndings, TransitionTable) {
  // Effects are compared in order, so a row that lists `micSegment0` before `persist0` demands
  // that the microphone is taken away before the segment is handed over. A revocation that names
  // another lease or segment fails the row.
  const auto micTurn1 = Effect::revokeMicrophone(MicrophoneOwner::voiceTurn(lease(1, 1)));
  const auto micSegment0 = Effect::revokeMicrophone(MicrophoneOwner::recording(recordingSegment(0, 0)));
  const auto persist0 = Effect::persistEncryptedRecordingSegment(recordingSegment(0, 0));
  // A recording told to end while a segment is not yet durable stays active, and its checkpoint
  // keeps the archive and the reason for later. The whole disposition is compared, so a second
  // stop naming a2 must leave a1 in place. The inner lambda copies the pointer, not the text;
  // callers pass string literals, which live for the whole program.
  const auto endedBy = [](const char* archiveID, SessionEndReason reason) {
    return [=](const State& state) {
      EXPECT_TRUE(dispositionOf(state) == CheckpointDisposition::end(ArchiveID{archiveID}, reason));
      EXPECT_TRUE(state.microphoneOwner.isNone());
    };
  };
  // The argument is the generation expected afterwards, which depends on the cause: a stop or a
  // time limit leaves 7, a boundary raises it to 8, and a revocation, owner change or restart
  // takes the number the event carries, such as 20 or 9.
  const auto noSession = [](std::uint64_t nextGeneration) {
    return [=](const State& state) {
      EXPECT_FALSE(state.activeSession);
      EXPECT_TRUE(state.microphoneOwner.isNone());
      EXPECT_EQ(state.authorityGeneration, nextGeneration);
    };
  };
  // An empty rejection means that the event is accepted. Times count from the setup at 1'000: a
  // conversation is still active at 120'999, ends by idleness at 900'999, and at 901'000 reports
  // the hard limit although the idle limit has passed too. Rows that break two rules pin the order
  // of the tests, as where owner-b with generation 3 must be an owner mismatch. Checks written
  // with `[&]` refer to the helpers above, which outlive the loop at the end.
  const Row rows[] = {
      // The frame.
      {"an instant before the last one is refused, even for a tick", capturing, Event::tick(),
       Rejection::clockMovedBackwards, {}, {}, startAt - 1},
      {"a tick at the last instant without a session is accepted", initial, Event::tick(), {}, {}, {}},
      {"a tick later without a session only moves the clock", initial, Event::tick(), {}, {}, {}, startAt + 5'000},
      {"a wrong owner with a wrong generation is an owner mismatch", capturing,
       Event::stopSession({OwnerID{"owner-b"}, conversationID, 3, ExplicitSessionControl::fnVoiceTurn, {}}),
       Rejection::ownerMismatch},
      {"a stale generation is refused", capturing,
       Event::stopSession({owner, conversationID, 6, ExplicitSessionControl::fnVoiceTurn, {}}),
       Rejection::staleAuthorityGeneration},

      // Explicit stops.
      {"a stop without a session", initial, stop(conversationID), Rejection::noActiveSession},
      {"a stop naming another session", capturing, stop(SessionID{"c2"}), Rejection::wrongSession},
      {"a stop while capturing revokes the capture, then ends", capturing, stop(conversationID), {},
       {micTurn1, endedWith(conversationID, SessionKind::conversation, SessionEndReason::explicit_)}, noSession(generation)},
      {"a stop while speaking mutes the reply exactly", speaking, stop(conversationID), {},
       {Effect::requestExactPlaybackMute(playback(1)),
        endedWith(conversationID, SessionKind::conversation, SessionEndReason::explicit_)},
       [](const State& state) { EXPECT_TRUE(state.playback == PlaybackState::muting(playback(1))); }},
      {"a stop while the reply is already muting asks no second mute", awaitingPlaybackMute, stop(conversationID), {},
       {endedWith(conversationID, SessionKind::conversation, SessionEndReason::explicit_)},
       [](const State& state) { EXPECT_TRUE(state.playback == PlaybackState::muting(playback(1))); }},
      {"a recording stop needs an archive identifier", recording, stop(recordingID), Rejection::recordingNotReady},
      {"a recording stop persists the last segment and stays active", recording, stop(recordingID, ArchiveID{"a1"}),
       {}, {micSegment0, persist0}, endedBy("a1", SessionEndReason::explicit_)},
      {"a stop during a continuing checkpoint ends it without a second persist", checkpointing,
       stop(recordingID, ArchiveID{"a1"}), {}, {micSegment0}, endedBy("a1", SessionEndReason::explicit_)},
      {"a stop during a pausing checkpoint turns it into the end", pausing, stop(recordingID, ArchiveID{"a1"}), {}, {},
       endedBy("a1", SessionEndReason::explicit_)},
      {"a second stop keeps the first archive and reason", ending, stop(recordingID, ArchiveID{"a2"}), {}, {},
       endedBy("a1", SessionEndReason::explicit_)},
      {"a paused recording is sealed at once", paused, stop(recordingID, ArchiveID{"a1"}), {},
       {Effect::recordingArchiveSealed(sealedArchive("a1", "owner-a", SessionEndReason::explicit_, {durable(0)})),
        endedWith(recordingID, SessionKind::recording, SessionEndReason::explicit_)},
       [](const State& state) {
         // Segment s0 became durable before the pause was complete, so nothing is left to wait for
         // and one transition both seals and ends.
         EXPECT_FALSE(state.activeSession);
         ASSERT_EQ(state.retainedRecordingArchives.size(), 1U);
       }},
      {"the 17th archive pushes out the oldest", sixteenArchivesAndPaused, stop(recordingID, ArchiveID{"a1"}), {},
       {Effect::recordingArchiveSealed(sealedArchive("a1", "owner-a", SessionEndReason::explicit_, {durable(0)})),
        endedWith(recordingID, SessionKind::recording, SessionEndReason::explicit_)},
       [](const State& state) {
         // The size is asserted before the indexing, since index 15 does not exist in a shorter
         // list. `ASSERT_EQ` leaves only this lambda; the remaining rows still run.
         ASSERT_EQ(state.retainedRecordingArchives.size(), 16U);
         EXPECT_EQ(state.retainedRecordingArchives[0].archiveID, ArchiveID{"old-1"});
         EXPECT_EQ(state.retainedRecordingArchives[15].archiveID, ArchiveID{"a1"});
       }},
      {"an archive of another owner's recording is sealed but not retained",
       [] {
         // Only the recording's own owner changes. The state and the stop still say owner-a, so
         // the request passes the owner test, while the archive carries owner-old. It is reported
         // in the effects but not retained, because that is not the state's owner.
         State state = paused();
         std::get<RecordingState>(*state.activeSession).ownerID = OwnerID{"owner-old"};
         return state;
       },
       stop(recordingID, ArchiveID{"a1"}), {},
       {Effect::recordingArchiveSealed(sealedArchive("a1", "owner-old", SessionEndReason::explicit_, {durable(0)})),
        endedWith(recordingID, SessionKind::recording, SessionEndReason::explicit_)},
       [](const State& state) { EXPECT_TRUE(state.retainedRecordingArchives.empty()); }},

      // Privacy boundaries.
      {"a boundary without a session only moves the generation", initial, boundary(), {}, {}, noSession(generation + 1)},
      {"a boundary under another generation is stale", capturing, boundary(PrivacyBoundaryReason::systemSleep, 6),
       Rejection::staleAuthorityGeneration},
      {"a boundary ends a conversation under its old generation", capturing,
       boundary(PrivacyBoundaryReason::secureInput), {},
       {micTurn1, endedWith(conversationID, SessionKind::conversation, SessionEndReason::secureInput)},
       noSession(generation + 1)},
      {"a boundary while awaiting the reply's mute ends without a second mute", awaitingPlaybackMute, boundary(), {},
       {endedWith(conversationID, SessionKind::conversation, SessionEndReason::screenLocked)}, noSession(generation + 1)},
      {"a boundary ends a recording into its privacy archive", recording,
       boundary(PrivacyBoundaryReason::microphonePermissionRevoked), {}, {micSegment0, persist0},
       [&](const State& state) {
         // The identifier is derived from the cause, the recording and the generation it ran
         // under: privacy, r1 and 7. An explicit stop has to bring its own instead.
         endedBy("privacy-r1-7", SessionEndReason::microphonePermissionRevoked)(state);
         EXPECT_EQ(state.authorityGeneration, generation + 1);
       }},
      {"a boundary during an ending keeps the first archive", ending, boundary(), {}, {},
       endedBy("a1", SessionEndReason::explicit_)},
      {"a boundary at the largest generation still ends the session",
       [] {
         // The conversation starts under 7 and only the state's generation is then raised, so the
         // boundary must name `largest` to be current while the effects still carry 7. As no
         // larger value exists, the generation stays where it is instead of wrapping to 0, and the
         // end is not refused.
         State state = capturing();
         state.authorityGeneration = largest;
         return state;
       },
       boundary(PrivacyBoundaryReason::screenLocked, largest), {},
       {micTurn1, endedWith(conversationID, SessionKind::conversation, SessionEndReason::screenLocked)},
       noSession(largest)},
      {"no session starts under the largest generation",
       [] {
         // The row builds its own request because `startRecording()` carries generation 7, which
         // is stale in this state and would hide the refusal under test.
         State state = initial();
         state.authorityGeneration = largest;
         return state;
       },
       Event::startRecording({owner, recordingID, segment(0), largest, AuthoritativeSessionStart::fnVoiceTurn}),
       Rejection::authorityGenerationExhausted},

      // Generation revocations.
      {"a revocation of another generation is stale", capturing, Event::revokeGeneration({6, 9}),
       Rejection::staleAuthorityGeneration},
      {"a replacement must be larger", capturing, Event::revokeGeneration({generation, generation}),
       Rejection::replacementGenerationNotMonotonic},
      {"a revocation ends a conversation", capturing, Event::revokeGeneration({generation, 20}), {},
       {micTurn1, endedWith(conversationID, SessionKind::conversation, SessionEndReason::generationRevoked)}, noSession(20)},
      {"a revocation ends a recording into its generation archive", recording, Event::revokeGeneration({generation, 20}),
       {}, {micSegment0, persist0}, endedBy("generation-r1-7", SessionEndReason::generationRevoked)},

      // Owner changes.
      {"an owner change needs a larger generation", capturing, Event::ownerChanged(OwnerID{"owner-b"}, generation),
       Rejection::replacementGenerationNotMonotonic},
      {"an owner change seals a paused recording and drops it with the old owner", paused,
       Event::ownerChanged(OwnerID{"owner-b"}, 9), {},
       {Effect::recordingArchiveSealed(sealedArchive("owner-r1-7", "owner-a", SessionEndReason::ownerChanged, {durable(0)})),
        endedWith(recordingID, SessionKind::recording, SessionEndReason::ownerChanged)},
       [&](const State& state) {
         noSession(9)(state);
         EXPECT_EQ(state.ownerID, OwnerID{"owner-b"});
         // The archive was sealed for owner-a, so after the change it lives on only in the effect.
         EXPECT_TRUE(state.retainedRecordingArchives.empty());
       }},
      {"an owner change keeps the new owner's archives in order",
       [] {
         // The archive y of owner-a sits between two of owner-b's, so the filter must remove from
         // the middle and leave x before z.
         return withArchives(initial(), {sealedArchive("x", "owner-b", SessionEndReason::explicit_),
                                         sealedArchive("y", "owner-a", SessionEndReason::explicit_),
                                         sealedArchive("z", "owner-b", SessionEndReason::explicit_)});
       },
       Event::ownerChanged(OwnerID{"owner-b"}, 9), {}, {},
       [](const State& state) {
         ASSERT_EQ(state.retainedRecordingArchives.size(), 2U);
         EXPECT_EQ(state.retainedRecordingArchives[0].archiveID, ArchiveID{"x"});
         EXPECT_EQ(state.retainedRecordingArchives[1].archiveID, ArchiveID{"z"});
       }},
      {"a change to the same owner is accepted and ends the session", speaking, Event::ownerChanged(owner, 9), {},
       {Effect::requestExactPlaybackMute(playback(1)),
        endedWith(conversationID, SessionKind::conversation, SessionEndReason::ownerChanged)},
       noSession(9)},

      // Process restarts.
      {"a restart needs a larger generation", capturing, Event::processRestarted(BootID{"boot-1"}, generation),
       Rejection::replacementGenerationNotMonotonic},
      {"a restart seals a checkpointing recording at once with what is durable", checkpointing,
       Event::processRestarted(BootID{"boot-1"}, 9), {},
       {micSegment0,
        Effect::recordingArchiveSealed(sealedArchive("restart-r1-7", "owner-a", SessionEndReason::processRestarted)),
        endedWith(recordingID, SessionKind::recording, SessionEndReason::processRestarted)},
       [&](const State& state) {
         // Unlike a stop in the same phase, a restart does not wait for the receipt of s0. The
         // archive therefore lists no segments: only receipts that have already arrived count as
         // durable.
         noSession(9)(state);
         EXPECT_EQ(state.bootID, BootID{"boot-1"});
       }},

      // Time limits.
      {"a conversation ends at its hard limit exactly, before its idle limit", awaitingNextTurn, Event::tick(), {},
       {endedWith(conversationID, SessionKind::conversation, SessionEndReason::conversationHardLimit)},
       noSession(generation), startAt + 900'000},
      {"one millisecond earlier the idle limit ends it", awaitingNextTurn, Event::tick(), {},
       {endedWith(conversationID, SessionKind::conversation, SessionEndReason::conversationIdleTTL)},
       noSession(generation), startAt + 899'999},
      {"before both limits a tick changes nothing", awaitingNextTurn, Event::tick(), {}, {},
       [](const State& state) { EXPECT_TRUE(state.activeSession); }, startAt + 119'999},
      {"a paused recording silent for the idle limit is sealed at the next tick", paused, Event::tick(), {},
       {Effect::recordingArchiveSealed(sealedArchive("timeout-r1-7", "owner-a", SessionEndReason::recordingIdleTTL,
                                               {durable(0)})),
        endedWith(recordingID, SessionKind::recording, SessionEndReason::recordingIdleTTL)},
       noSession(generation), startAt + 1'800'000},
      {"a recording at its hard limit begins its end", recording, Event::tick(), {}, {micSegment0, persist0},
       endedBy("timeout-r1-7", SessionEndReason::recordingHardLimit), startAt + 10'800'000},
      {"a limit near the end of time saturates instead of wrapping", recordingNearTheEndOfTime, Event::tick(), {}, {},
       [](const State& state) { EXPECT_TRUE(std::holds_alternative<RecordingPhase::Recording>(recordingOf(state).phase.value)); },
       largest - 1},
      {"the saturated limit is reached at the largest instant", recordingNearTheEndOfTime, Event::tick(), {},
       {Effect::revokeMicrophone(MicrophoneOwner::recording(recordingSegment(0, 0))),
        Effect::persistEncryptedRecordingSegment(recordingSegment(0, 0))},
       endedBy("timeout-r1-7", SessionEndReason::recordingHardLimit), largest},
  };
  for (const auto& row : rows) check(row);
}

}  // namespace
}  // namespace roridud::BoundedSessionArbiter
