// A bounded recording's segments, pauses, durability, egress grants and analysis, as one transition table.
#include <gtest/gtest.h>

#include "BoundedSessionFixture.hpp"

namespace roridud::BoundedSessionArbiter {
namespace {

using namespace fixture;

// A recording capturing the segment with ordinal `n` (identifier "s<n>"), every earlier one durable.
State atOrdinal(int n) {
  // `recording()` already captures ordinal 0, so `atOrdinal(0)` skips the loop and returns it
  // unchanged.
  State state = recording();
  // Each round needs both events: the checkpoint opens the phase that waits for durability, and
  // the receipt moves capture to the next segment. For n = 2 the events are checkpointDue(0, 1),
  // persisted(0), checkpointDue(1, 2), persisted(1), which leaves segment 2 capturing. Without the
  // receipt, the next checkpoint would be refused as a segment mismatch.
  for (int i = 0; i < n; ++i) state = run(std::move(state), {checkpointDue(i, i + 1), persisted(i)});
  return state;
}

// Call it only on a state whose recording is in a checkpoint: `std::get` throws for any other
// phase. The reference points into the state, so it must not outlive it.
const RecordingCheckpoint& checkpointOf(const State& state) {
  return std::get<RecordingPhase::Checkpointing>(recordingOf(state).phase.value).checkpoint;
}

StateCheck recordingPhaseIs(RecordingPhase phase) {
  // The phase is captured by value because the check runs after this function has returned.
  return [phase](const State& state) { EXPECT_TRUE(recordingOf(state).phase == phase); };
}

// Sets the owner directly, with no event, so that a row can start where owner and phase disagree:
// an initial state whose microphone a voice turn holds, or segment 0 recording while the
// microphone belongs to segment 5.
State withMicrophone(State state, MicrophoneOwner owner) {
  state.microphoneOwner = std::move(owner);
  return state;
}

// Owner and recording are fixed, so expected archives differ only in identifier, reason and
// segments. An empty segment list is what remains when the very first segment failed to persist.
RecordingArchive recordingArchive(const char* id, SessionEndReason reason, std::vector<DurableSegmentReceipt> segments) {
  return {ArchiveID{id}, owner, recordingID, SharedList<DurableSegmentReceipt>(std::move(segments)), reason};
}

// The generation is the one the recording started under. The row that applies `boundary()` before
// the receipt relies on this: the end must not be reported under the state's newer generation.
Effect recordingEnded(SessionEndReason reason) {
  return Effect::sessionEnded({recordingID, SessionKind::recording, generation, reason});
}

// The default scope is merely some text that isn't empty. The row about a missing explicit scope
// passes "" instead.
AnalysisEgressGrant analysisGrant(const char* archiveID, const char* scope = "scope-digest") {
  return {GrantID{"ag"}, ArchiveID{archiveID}, scope, generation};
}

// The archive is named twice, in the request and inside the grant, so that a row can make them
// disagree. With "a1" and a grant for "a2" the mismatch is reported although "a1" is retained;
// with "a9" in both places the grant matches and the lookup is what fails.
Event analyse(const char* archiveID, AnalysisEgressGrant grant) {
  return Event::requestRecordingAnalysis({owner, ArchiveID{archiveID}, generation, std::move(grant)});
}

// In a paused recording segment 0 is already durable, so the stop seals archive "a1" at once, with
// `durable(0)` in it. Stopping a recording that is still capturing would first need the receipt of
// its segment.
State withRetainedArchive() { return run(paused(), {stop(recordingID, ArchiveID{"a1"})}); }

// A row reads: name, starting state, event, then either a rejection or `{}` followed by the
// expected effects, an optional check of the resulting state and an optional time for the event.
TEST(BoundedRecording, TransitionTable) {
  // The first argument of `recordingSegment` picks the segment's identifier, the second is its
  // ordinal. They are equal until a resume brings an identifier of its own: `resume(5)` after one
  // durable segment gives `recordingSegment(5, 1)`.
  const auto mic0 = Effect::revokeMicrophone(MicrophoneOwner::recording(recordingSegment(0, 0)));
  const auto persist0 = Effect::persistEncryptedRecordingSegment(recordingSegment(0, 0));
  // Differs from `startAt` so that a moved idle limit can be told from one left alone.
  const auto later = startAt + 10;
  const auto voicedAt = [](std::uint64_t at) {
    // Copies `at`, which is gone by the time the returned check runs.
    return [=](const State& state) { EXPECT_EQ(recordingOf(state).lastVoicedAt, Instant{at}); };
  };
  // Starting states are given as functions, so each row builds its own and no row depends on what
  // an earlier one did.
  const Row rows[] = {
      // Start.
      {"a start while a conversation is active", capturing, startRecording(), Rejection::sessionAlreadyActive},
      {"a start while the microphone has an owner",
       [] { return withMicrophone(initial(), MicrophoneOwner::voiceTurn(lease(1, 1))); }, startRecording(),
       Rejection::microphoneAlreadyOwned},
      {"a start captures the first segment", initial, startRecording(), {},
       {Effect::sessionStarted({recordingID, SessionKind::recording, generation}),
        Effect::authorizeRecordingCapture(recordingSegment(0, 0))},
       [](const State& state) {
         // Ownership is set by the start itself, together with the effect that authorizes the
         // capture, so a second start finds the microphone taken.
         EXPECT_TRUE(state.microphoneOwner == MicrophoneOwner::recording(recordingSegment(0, 0)));
         EXPECT_EQ(recordingOf(state).startedAt, Instant{startAt});
       }},

      // Voice activity.
      {"voice for another segment", recording,
       Event::recordingVoiceActivity({owner, recordingID, segment(1), generation}), Rejection::segmentMismatch},
      {"voice during a checkpoint", checkpointing,
       Event::recordingVoiceActivity({owner, recordingID, segment(0), generation}), Rejection::segmentMismatch},
      {"voice while paused", paused, Event::recordingVoiceActivity({owner, recordingID, segment(1), generation}),
       Rejection::segmentMismatch},
      {"voice for another recording", recording,
       Event::recordingVoiceActivity({owner, SessionID{"r2"}, segment(0), generation}), Rejection::wrongSession},
      {"voice during a conversation", capturing,
       Event::recordingVoiceActivity({owner, recordingID, segment(0), generation}), Rejection::wrongSessionKind},
      {"voice in the current segment moves the idle limit", recording,
       Event::recordingVoiceActivity({owner, recordingID, segment(0), generation}), {}, {}, voicedAt(later), later},

      // Checkpoints and the segment cap.
      {"a checkpoint of ordinal 62 continues", [] { return atOrdinal(62); }, checkpointDue(62, 63), {},
       {Effect::persistEncryptedRecordingSegment(recordingSegment(62, 62))},
       [](const State& state) {
         // Ordinal 62 is the last one with a successor: ordinals run from 0 to 63, which makes 64
         // segments. The disposition keeps the next identifier from the event until the receipt
         // needs it for the rotation.
         EXPECT_TRUE(checkpointOf(state).disposition == CheckpointDisposition::continueRecording(segment(63)));
         // The segment being persisted keeps the microphone; ownership passes to ordinal 63 only
         // with the receipt, as the next row shows.
         EXPECT_TRUE(state.microphoneOwner == MicrophoneOwner::recording(recordingSegment(62, 62)));
       }},
      {"its receipt rotates capture into ordinal 63", [] { return run(atOrdinal(62), {checkpointDue(62, 63)}); },
       persisted(62), {},
       {Effect::rotateRecordingCapture(recordingSegment(62, 62), recordingSegment(63, 63))},
       recordingPhaseIs(RecordingPhase::recording(recordingSegment(63, 63)))},
      {"the checkpoint of ordinal 63 ends at the segment cap, capture running on", [] { return atOrdinal(63); },
       checkpointDue(63, 64), {}, {Effect::persistEncryptedRecordingSegment(recordingSegment(63, 63))},
       [](const State& state) {
         // The event offers segment 64, but a 65th segment would exceed the cap, so the offer is
         // dropped and the checkpoint ends the recording instead. No archive identifier is passed
         // in this row, hence the literal one expected here.
         EXPECT_TRUE(checkpointOf(state).disposition ==
                     CheckpointDisposition::end(ArchiveID{"segment-cap-r1-7"}, SessionEndReason::recordingHardLimit));
         // Unlike a pause, this ending revokes nothing yet: persisting is the only effect, and the
         // owner stays as it was.
         EXPECT_TRUE(state.microphoneOwner == MicrophoneOwner::recording(recordingSegment(63, 63)));
       }},
      {"a checkpoint while the microphone belongs to another segment",
       [] { return withMicrophone(recording(), MicrophoneOwner::recording(recordingSegment(5, 0))); },
       checkpointDue(0, 1), Rejection::segmentMismatch},
      {"a checkpoint of another segment", recording, checkpointDue(3, 1), Rejection::segmentMismatch},
      {"a checkpoint during a checkpoint", checkpointing, checkpointDue(0, 1), Rejection::segmentMismatch},

      // Pause and resume.
      {"a pause revokes the capture and persists the segment", recording, pause(), {}, {mic0, persist0},
       [](const State& state) {
         // A pause first passes through a checkpoint, and the phase becomes paused only once the
         // segment is durable. If a continuing checkpoint is already under way, only its
         // disposition changes: its segment is being persisted already, so a second persist effect
         // would be a duplicate.
         EXPECT_TRUE(checkpointOf(state).disposition == CheckpointDisposition::pause());
         // The microphone is released with the pause, not with the receipt that follows.
         EXPECT_TRUE(state.microphoneOwner.isNone());
       }},
      {"a pause during a continuing checkpoint persists nothing more", checkpointing, pause(), {}, {mic0},
       [](const State& state) { EXPECT_TRUE(checkpointOf(state).disposition == CheckpointDisposition::pause()); }},
      {"the receipt of a pausing checkpoint pauses at the next ordinal", [] { return run(checkpointing(), {pause()}); },
       persisted(0), {}, {},
       [](const State& state) {
         // Segment 0 is durable, so the pause holds ordinal 0 + 1 = 1, the one a resume will
         // capture.
         EXPECT_TRUE(recordingOf(state).phase == RecordingPhase::paused(1));
         // The checkpoint began as a continuing one with segment 1 lined up. The pause replaced
         // that, so the receipt must not hand the microphone on.
         EXPECT_TRUE(state.microphoneOwner.isNone());
       }},
      {"an ending recording cannot be paused", ending, pause(), Rejection::recordingNotReady},
      {"pausing a paused recording changes nothing", paused, pause(), {}, {}},
      {"resuming a recording that is not paused", checkpointing, resume(5), Rejection::recordingNotReady},
      {"resuming while the microphone has an owner",
       [] { return withMicrophone(paused(), MicrophoneOwner::voiceTurn(lease(1, 1))); }, resume(5),
       Rejection::microphoneAlreadyOwned},
      {"a resume captures the request's segment at the paused ordinal, idle time still counting", paused, resume(5),
       {}, {Effect::authorizeRecordingCapture(recordingSegment(5, 1))},
       [&](const State& state) {
         recordingPhaseIs(RecordingPhase::recording(recordingSegment(5, 1)))(state);
         // The event arrives at `later`, yet the last voice is still at `startAt`: a resume does
         // not count as voice, so pausing and resuming cannot put off the idle limit.
         voicedAt(startAt)(state);
       },
       later},

      // Durability receipts.
      {"a receipt under an older generation", checkpointing,
       Event::recordingSegmentPersisted({recordingID, segment(0), 6, "d0"}), Rejection::staleAuthorityGeneration},
      {"a receipt for another recording", checkpointing,
       Event::recordingSegmentPersisted({SessionID{"r2"}, segment(0), generation, "d0"}), Rejection::wrongSession},
      {"a receipt with no checkpoint pending", recording, persisted(0), Rejection::durabilityReceiptMismatch},
      {"a receipt for another segment", checkpointing, persisted(1), Rejection::durabilityReceiptMismatch},
      {"with a grant, a continuing receipt is submitted before the rotation",
       [] { return run(recording(), {grantSTT(), checkpointDue(0, 1)}); }, persisted(0), {},
       {Effect::submitDurableSegmentForGatewaySTT(durable(0), sttGrant()),
        Effect::rotateRecordingCapture(recordingSegment(0, 0), recordingSegment(1, 1))},
       [](const State& state) {
         // A failed ASSERT leaves only this lambda, not the whole test.
         ASSERT_EQ(recordingOf(state).durableSegments.size(), 1U);
         // One receipt both records segment 0 as durable and passes the microphone to segment 1,
         // so owner and captured segment stay in step.
         EXPECT_TRUE(state.microphoneOwner == MicrophoneOwner::recording(recordingSegment(1, 1)));
       }},
      {"with a grant, an ending receipt is submitted before the seal",
       [] { return run(recording(), {grantSTT(), stop(recordingID, ArchiveID{"a1"})}); }, persisted(0), {},
       {Effect::submitDurableSegmentForGatewaySTT(durable(0), sttGrant()),
        Effect::recordingArchiveSealed(recordingArchive("a1", SessionEndReason::explicit_, {durable(0)})),
        recordingEnded(SessionEndReason::explicit_)},
       [](const State& state) { EXPECT_FALSE(state.activeSession); }},
      {"an ending's receipt answers to the recording's generation after the state's moved",
       [] { return run(ending(), {boundary()}); }, persisted(0), {},
       {Effect::recordingArchiveSealed(recordingArchive("a1", SessionEndReason::explicit_, {durable(0)})),
        recordingEnded(SessionEndReason::explicit_)}},

      // Persistence failures.
      {"a failure seals into the event's archive without the failed segment", checkpointing,
       Event::recordingSegmentPersistenceFailed(recordingID, segment(0), generation, ArchiveID{"f1"}), {},
       {mic0, Effect::recordingArchiveSealed(recordingArchive("f1", SessionEndReason::mediaPersistenceFailed, {})),
        recordingEnded(SessionEndReason::mediaPersistenceFailed)}},
      {"a failure during an ending overrides its archive", ending,
       Event::recordingSegmentPersistenceFailed(recordingID, segment(0), generation, ArchiveID{"f1"}), {},
       {Effect::recordingArchiveSealed(recordingArchive("f1", SessionEndReason::mediaPersistenceFailed, {})),
        recordingEnded(SessionEndReason::mediaPersistenceFailed)}},
      {"a failure for another segment", checkpointing,
       Event::recordingSegmentPersistenceFailed(recordingID, segment(1), generation, ArchiveID{"f1"}),
       Rejection::segmentMismatch},
      {"a failure outside a checkpoint", recording,
       Event::recordingSegmentPersistenceFailed(recordingID, segment(0), generation, ArchiveID{"f1"}),
       Rejection::segmentMismatch},
      {"a failure under another generation", checkpointing,
       Event::recordingSegmentPersistenceFailed(recordingID, segment(0), 6, ArchiveID{"f1"}),
       Rejection::staleAuthorityGeneration},

      // Speech-to-text grants.
      {"a grant for another session", recording, grantSTT(SegmentSTTEgressGrant{GrantID{"g1"}, SessionID{"r2"}, generation}),
       Rejection::egressGrantMismatch},
      {"a grant under another generation", recording, grantSTT(SegmentSTTEgressGrant{GrantID{"g1"}, recordingID, 6}),
       Rejection::egressGrantMismatch},
      {"a grant is kept in any phase", paused, grantSTT(), {}, {},
       [](const State& state) { EXPECT_TRUE(recordingOf(state).segmentSTTEgressGrant == sttGrant()); }},
      {"an update without a grant withdraws it", [] { return run(recording(), {grantSTT()}); },
       grantSTT(std::nullopt), {}, {},
       [](const State& state) { EXPECT_FALSE(recordingOf(state).segmentSTTEgressGrant); }},

      // Analysis of retained archives.
      {"a grant for another archive, though the archive exists", withRetainedArchive,
       analyse("a1", analysisGrant("a2")), Rejection::egressGrantMismatch},
      {"a grant without an explicit scope", withRetainedArchive, analyse("a1", analysisGrant("a1", "")),
       Rejection::analysisScopeNotExplicit},
      {"an unknown archive", withRetainedArchive, analyse("a9", analysisGrant("a9")), Rejection::archiveNotFound},
      {"an archive of another owner",
       [] {
         State state = initial();
         // Identifier and recording match those of the other rows and only the owner differs. The
         // answer is the same as for an unknown identifier, so a caller can't tell that the
         // archive exists.
         state.retainedRecordingArchives = {
             RecordingArchive{ArchiveID{"a1"}, OwnerID{"owner-b"}, recordingID, {}, SessionEndReason::explicit_}};
         return state;
       },
       analyse("a1", analysisGrant("a1")), Rejection::archiveNotFound},
      {"a retained archive is submitted and stays retained", withRetainedArchive, analyse("a1", analysisGrant("a1")),
       {},
       {Effect::submitRecordingArchiveForAnalysis(recordingArchive("a1", SessionEndReason::explicit_, {durable(0)}),
                                                  analysisGrant("a1"))},
       [](const State& state) { EXPECT_EQ(state.retainedRecordingArchives.size(), 1U); }},
      {"the same archive may be analysed again",
       [] { return run(withRetainedArchive(), {analyse("a1", analysisGrant("a1"))}); },
       analyse("a1", analysisGrant("a1")), {},
       {Effect::submitRecordingArchiveForAnalysis(recordingArchive("a1", SessionEndReason::explicit_, {durable(0)}),
                                                  analysisGrant("a1"))}},
  };
  // The rows must be checked inside this function, since some of their lambdas refer to its local
  // variables.
  for (const auto& row : rows) check(row);
}

}  // namespace
}  // namespace roridud::BoundedSessionArbiter
