// The recording bridge over the real runtime, reducer, host and encrypted segment store, with application
// doubles: its refusals, the segment clock (checkpoints every five minutes, voice detector resets every 30 s on
// a manual clock), pause, resume, stop and privacy boundaries, poisoning, and egress only under a grant.

#include <gtest/gtest.h>

#include <limits>

#include "RecordingTestSupport.hpp"
#include "bounded/core/BoundedSessionArbiter.hpp"

namespace roridud {
namespace {

using namespace testing;
using namespace BoundedSessionArbiter;
using RecordingBridgePhase = BoundedRecordingBridgePhase;
constexpr auto kFn = ExplicitSessionControl::fnVoiceTurn;

// Walks the manual clock from 1,000 through both deadlines and the first two checkpoints. The
// expected instants are written as start plus offset, so each shows what it is counted from.
TEST(RecordingBridge, StartsRecordingAndCheckpointsEveryFiveMinutesIntoEncryptedSegments) {
  RecordingRig rig;
  const auto first = rig.start();
  auto snapshot = rig.bridge->snapshot();
  EXPECT_EQ(snapshot.phase, RecordingBridgePhase::recording);
  EXPECT_EQ(snapshot.currentSegment, first);
  EXPECT_EQ(first.ordinal, 0u);
  EXPECT_EQ(first.authorityGeneration, kGeneration);
  // Both deadlines count from the start instant, not from zero: 1,000 + 300,000 = 301,000 for the
  // checkpoint and 1,000 + 30,000 = 31,000 for the detector.
  EXPECT_EQ(snapshot.nextFiveMinuteCheckpointAt, Instant{1'000 + 300'000});
  EXPECT_EQ(snapshot.nextNoVoiceDetectorResetAt, Instant{1'000 + 30'000});
  EXPECT_EQ(rig.app.kinds(), (std::vector<std::string>{"present", "start"}));

  // The detector deadline is reached exactly at its instant, not a millisecond before; the same for a checkpoint.
  rig.clock.ms->store(1'000 + 29'999);
  EXPECT_FALSE(rig.bridge->tick().resetLocalVoiceDetector);
  rig.clock.ms->store(1'000 + 30'000);
  auto ticked = rig.bridge->tick();
  EXPECT_TRUE(ticked.resetLocalVoiceDetector);
  EXPECT_EQ(ticked.snapshot.nextNoVoiceDetectorResetAt, Instant{1'000 + 60'000});
  // One millisecond short of the checkpoint, but well past the detector deadline of 61,000, so
  // this tick resets the detector. The new deadline counts from the tick: had it stayed on the 30
  // s grid from the start, the tick at 301,000 would find it due again.
  rig.clock.ms->store(1'000 + 299'999);
  ticked = rig.bridge->tick();
  EXPECT_EQ(ticked.snapshot.currentSegment, first);
  EXPECT_FALSE(ticked.startedSegment);
  // Nothing is written while a segment is still being recorded; its file appears only once the
  // segment has been sealed.
  EXPECT_EQ(rig.segmentFiles(), 0u);

  rig.clock.ms->store(1'000 + 300'000);
  const auto checkpoint = rig.bridge->tick();
  ASSERT_EQ(failureName(checkpoint), "none");
  EXPECT_FALSE(checkpoint.resetLocalVoiceDetector);  // reset at the tick before, 30 s are not up
  EXPECT_EQ(checkpoint.rotatedFrom, first);
  ASSERT_TRUE(checkpoint.startedSegment);
  EXPECT_EQ(checkpoint.startedSegment->ordinal, 1u);
  EXPECT_EQ(checkpoint.snapshot.currentSegment, checkpoint.startedSegment);
  EXPECT_EQ(checkpoint.snapshot.phase, RecordingBridgePhase::recording);
  EXPECT_EQ(checkpoint.snapshot.durableSegmentCount, 1);
  EXPECT_EQ(checkpoint.snapshot.nextFiveMinuteCheckpointAt, Instant{1'000 + 600'000});
  // A checkpoint reaches the application as one rotate effect, not as a stop followed by a start.
  EXPECT_EQ(rig.app.kinds(), (std::vector<std::string>{"present", "start", "rotate"}));
  EXPECT_EQ(rig.app.seals.back().purpose, BoundedRecordingCaptureSealPurpose::checkpoint);
  // The first segment is on disk, encrypted, and the bridge no longer holds its audio.
  EXPECT_EQ(rig.segmentFiles(), 1u);
  EXPECT_FALSE(folderHoldsClearPCM(rig.segments(), segmentPCM(first)));
  EXPECT_FALSE(rig.bridge->holdsSealedCapture(first));

  // Straight to the next checkpoint: the detector is due too, and the result says so.
  const auto second = rig.checkpointByTick();
  EXPECT_EQ(failureName(second), "none");
  EXPECT_TRUE(second.resetLocalVoiceDetector);
  EXPECT_EQ(second.snapshot.durableSegmentCount, 2);
  EXPECT_EQ(rig.segmentFiles(), 2u);
}

// A report of voice must name the segment being recorded. The two altered handles differ from it
// in one field each, which shows that the session and the segment are checked separately.
TEST(RecordingBridge, VoicedAudioMovesTheDetectorDeadlineOnlyForTheCurrentSegment) {
  RecordingRig rig;
  const auto segment = rig.start();
  BoundedRecordingSegmentHandle stale = segment;
  stale.segmentID = CountingIdentities::uuid(999);
  BoundedRecordingSegmentHandle otherSession = segment;
  otherSession.sessionID = CountingIdentities::uuid(998);
  EXPECT_EQ(failureName(rig.bridge->noteVoicedAudio(stale)), "segmentMismatch");
  EXPECT_EQ(failureName(rig.bridge->noteVoicedAudio(otherSession)), "sessionMismatch");

  rig.clock.ms->store(20'000);
  const auto voiced = rig.bridge->noteVoicedAudio(segment);
  EXPECT_EQ(failureName(voiced), "none");
  // Counted from the moment of the report, 20,000 + 30,000, replacing the 31,000 set at the start.
  EXPECT_EQ(voiced.snapshot.nextNoVoiceDetectorResetAt, Instant{50'000});
  EXPECT_FALSE(voiced.resetLocalVoiceDetector);

  // Near the top of the clock the deadline saturates.
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // Adding 30,000 here would wrap around to 29,989, an instant long past; the deadline stops at
  // the largest value instead.
  rig.clock.ms->store(top - 10);
  EXPECT_EQ(rig.bridge->noteVoicedAudio(segment).snapshot.nextNoVoiceDetectorResetAt, Instant{top});
}

TEST(RecordingBridge, StartAuthorityIsSingleUseAndItsTurnIdentityIsNeverIssued) {
  RecordingRig rig;
  // The identity source offers the source turn's UUID first; the bridge passes over it.
  *rig.identities.next = 0xABCDEF;
  // Refused for its generation before the source is used up: the next call offers the same source
  // under the right generation and starts.
  const auto wrongGeneration = rig.bridge->startRecording(recordingAuthority(1, kGeneration + 1));
  EXPECT_EQ(failureName(wrongGeneration), "invalidStartAuthority");
  const auto started = rig.bridge->startRecording(recordingAuthority(1));
  ASSERT_EQ(failureName(started), "none");
  EXPECT_NE(*started.snapshot.sessionID, CountingIdentities::uuid(0xABCDEF));
  EXPECT_NE(started.startedSegment->segmentID, CountingIdentities::uuid(0xABCDEF));
  // A refusal because a session is active does not consume the source either, as source 2 starts a
  // recording further down.
  EXPECT_EQ(failureName(rig.bridge->startRecording(recordingAuthority(2))), "sessionAlreadyActive");

  // After the end the same source is refused; another source generation is another key and may start.
  EXPECT_TRUE(rig.bridge->stopExplicitly(rig.session(), kGeneration, kFn).ended);
  EXPECT_EQ(failureName(rig.bridge->startRecording(recordingAuthority(1))), "startAuthorityReplayed");
  EXPECT_EQ(failureName(rig.bridge->startRecording(recordingAuthority(2))), "none");

  // A generation of 0 is refused even when the settled generation is 0.
  RecordingRig zero(initialState(0));
  // Matching the settled generation is therefore not enough; zero is ruled out on its own.
  EXPECT_EQ(failureName(zero.bridge->startRecording(recordingAuthority(1, 0))), "invalidStartAuthority");
}

// The source is spent when the start reaches the runtime, whatever the reducer then decides. This
// differs from a start refused for its generation, which leaves the source usable.
TEST(RecordingBridge, AStartTheReducerRejectsStillConsumesItsSource) {
  auto state = initialState();
  state.lastObservedAt = Instant{5'000};  // the manual clock reads 1,000: the reducer sees time run backwards
  RecordingRig rig(state);
  const auto rejected = rig.bridge->startRecording(recordingAuthority(1));
  EXPECT_EQ(failureName(rejected), "runtime:runtime_reducer_rejected");
  // A rejection by the reducer leaves the bridge idle and working, unlike the runtime failures
  // further down, which poison it.
  EXPECT_EQ(rejected.snapshot.phase, RecordingBridgePhase::idle);
  // Past the 5,000 last observed, so the clock can no longer be the cause and the refusal that
  // follows comes from the replay alone.
  rig.clock.ms->store(6'000);
  EXPECT_EQ(failureName(rig.bridge->startRecording(recordingAuthority(1))), "startAuthorityReplayed");
  EXPECT_EQ(failureName(rig.bridge->startRecording(recordingAuthority(2))), "none");
}

TEST(RecordingBridge, AnIdentitySourceThatRepeatsItselfPoisonsAfterThirtyTwoDraws) {
  RecordingRig rig;
  *rig.identities.stuck = true;
  const auto result = rig.bridge->startRecording(recordingAuthority());
  EXPECT_EQ(failureName(result), "identityExhausted");
  EXPECT_EQ(result.snapshot.phase, RecordingBridgePhase::poisoned);
  EXPECT_EQ(result.snapshot.poisonedReasonCode, "recording_identity_exhausted");
  // The identities are drawn before any effect goes out, so the application has seen nothing of
  // the failed start.
  EXPECT_TRUE(rig.app.applied.empty());
  // Poisoning outlasts the call that caused it: later calls are refused with the same reason code.
  EXPECT_EQ(failureName(rig.bridge->tick()), "poisoned:recording_identity_exhausted");
}

// Takes one session through recording, paused, recording, paused and idle, trying calls that do
// not fit the phase along the way. Both segments must end up durable in a single archive.
TEST(RecordingBridge, PauseResumeAndStopSealEachSegmentOnceAndReleaseItsAudio) {
  RecordingRig rig;
  const auto first = rig.start();
  const Uuid session = rig.session();
  EXPECT_EQ(failureName(rig.bridge->resume(session, kGeneration, kFn)), "phaseMismatch");
  // A wrong generation and a wrong session identity get the same answer, so a caller cannot tell
  // from the failure which of the two was off.
  EXPECT_EQ(failureName(rig.bridge->pause(session, kGeneration + 1, kFn)), "sessionMismatch");
  EXPECT_EQ(failureName(rig.bridge->pause(CountingIdentities::uuid(77), kGeneration, kFn)), "sessionMismatch");

  const auto paused = rig.bridge->pause(session, kGeneration, kFn);
  ASSERT_EQ(failureName(paused), "none");
  EXPECT_EQ(paused.snapshot.phase, RecordingBridgePhase::paused);
  // With no segment being recorded there is nothing to cut, so the checkpoint deadline is cleared
  // along with the segment.
  EXPECT_FALSE(paused.snapshot.currentSegment);
  EXPECT_FALSE(paused.snapshot.nextFiveMinuteCheckpointAt);
  EXPECT_EQ(paused.snapshot.durableSegmentCount, 1);
  EXPECT_EQ(rig.app.seals.back().purpose, BoundedRecordingCaptureSealPurpose::pauseOrCloseout);
  EXPECT_FALSE(rig.bridge->holdsSealedCapture(first));
  EXPECT_EQ(failureName(rig.bridge->pause(session, kGeneration, kFn)), "phaseMismatch");
  // A tick while paused only runs the runtime's tick.
  rig.clock.ms->store(400'000);
  // At 400,000 both deadlines of the first segment, 31,000 and 301,000, are long past. Had the
  // pause left them in place, this tick would reset the detector or start a segment.
  const auto pausedTick = rig.bridge->tick();
  EXPECT_EQ(failureName(pausedTick), "none");
  EXPECT_FALSE(pausedTick.resetLocalVoiceDetector);
  EXPECT_FALSE(pausedTick.startedSegment);

  const auto resumed = rig.bridge->resume(session, kGeneration, kFn);
  ASSERT_EQ(failureName(resumed), "none");
  ASSERT_TRUE(resumed.startedSegment);
  // Ordinals run on across a pause: the first segment was 0, so the resumed one is 1.
  EXPECT_EQ(resumed.startedSegment->ordinal, 1u);
  EXPECT_EQ(resumed.snapshot.phase, RecordingBridgePhase::recording);
  // A resumed segment gets a full five minutes from the resume, so its checkpoint is due at
  // 700,000, whatever the first segment used up.
  EXPECT_EQ(resumed.snapshot.nextFiveMinuteCheckpointAt, Instant{400'000 + 300'000});

  ASSERT_EQ(failureName(rig.bridge->pause(session, kGeneration, kFn)), "none");
  // A stop while paused goes ahead.
  const auto stopped = rig.bridge->stopExplicitly(session, kGeneration, ExplicitSessionControl::privacyPillStop);
  ASSERT_EQ(failureName(stopped), "none");
  EXPECT_TRUE(stopped.ended);
  EXPECT_EQ(stopped.snapshot.phase, RecordingBridgePhase::idle);
  ASSERT_EQ(stopped.snapshot.retainedArchives.size(), 1u);
  const auto& archive = stopped.snapshot.retainedArchives[0];
  EXPECT_EQ(archive.sessionID, session);
  EXPECT_EQ(archive.durableSegments.size(), 2u);
  EXPECT_EQ(archive.endReason, SessionEndReason::explicit_);
  // The pauses leave no entry of their own in this list, and the archive is presented before the
  // end. The second start is the resume.
  EXPECT_EQ(rig.app.kinds(), (std::vector<std::string>{"present", "start", "start", "archive", "end"}));
  EXPECT_EQ(rig.segmentFiles(), 2u);
  EXPECT_EQ(failureName(rig.bridge->pause(session, kGeneration, kFn)), "noActiveSession");
}

// The stop has to seal and store the open segment itself, as no pause has done it beforehand. The
// audio is released only after it is on disk, hence the check of the file and of the held capture
// together.
TEST(RecordingBridge, StopWhileRecordingPersistsTheLastSegmentAndEnds) {
  RecordingRig rig;
  const auto segment = rig.start();
  const auto stopped = rig.bridge->stopExplicitly(rig.session(), kGeneration, kFn);
  ASSERT_EQ(failureName(stopped), "none");
  EXPECT_TRUE(stopped.ended);
  EXPECT_EQ(rig.segmentFiles(), 1u);
  EXPECT_FALSE(rig.bridge->holdsSealedCapture(segment));
  EXPECT_TRUE(rig.bridge->snapshot().retainedArchives.at(0).durableSegments.size() == 1);
}

TEST(RecordingBridge, APrivacyBoundaryEndsTheRecordingAndNeedsTheSettledGeneration) {
  RecordingRig rig;
  // With no recording it still runs one transaction, which moves the generation on.
  EXPECT_EQ(failureName(rig.bridge->applyPrivacyBoundary(PrivacyBoundaryReason::screenLocked, kGeneration + 1)),
            "sessionMismatch");
  const auto idle = rig.bridge->applyPrivacyBoundary(PrivacyBoundaryReason::screenLocked, kGeneration);
  EXPECT_EQ(failureName(idle), "none");
  // Read back from the result instead of computed, because the start below must carry exactly the
  // settled generation.
  const std::uint64_t generation = idle.snapshot.authorityGeneration;
  EXPECT_GT(generation, kGeneration);

  const auto started = rig.bridge->startRecording(recordingAuthority(1, generation));
  ASSERT_EQ(failureName(started), "none");
  const auto segment = *started.startedSegment;
  // The start did not move the generation on, so the same value still fits here.
  const auto ended = rig.bridge->applyPrivacyBoundary(PrivacyBoundaryReason::secureInput, generation);
  ASSERT_EQ(failureName(ended), "none");
  EXPECT_TRUE(ended.ended);
  EXPECT_EQ(ended.snapshot.phase, RecordingBridgePhase::idle);
  EXPECT_EQ(ended.snapshot.retainedArchives.back().endReason, SessionEndReason::secureInput);
  EXPECT_FALSE(rig.bridge->holdsSealedCapture(segment));
  // The boundary ends the session but does not lose its audio: the open segment is sealed and
  // written first.
  EXPECT_EQ(rig.segmentFiles(), 1u);
}

TEST(RecordingBridge, ACheckpointWhoseSealFailsRevokesTheGenerationAndPoisons) {
  RecordingRig rig;
  const auto segment = rig.start();
  // Only the checkpoint's receipt is withheld, so a seal asked for with another purpose would
  // still succeed.
  rig.app.editSeal = [](const BoundedRecordingCaptureSealRequest& request,
                        std::optional<BoundedRecordingCaptureSealReceipt>& receipt) {
    if (request.purpose == BoundedRecordingCaptureSealPurpose::checkpoint) receipt.reset();
  };
  const auto result = rig.bridge->checkpointNow(segment);
  EXPECT_EQ(failureName(result), "captureSeal:receiptUnavailable");
  EXPECT_EQ(result.snapshot.poisonedReasonCode, "recording_checkpoint_seal_failed");
  EXPECT_EQ(result.snapshot.phase, RecordingBridgePhase::poisoned);
  // An assertion, since front() on an empty list is undefined. The first revocation must name the
  // very segment whose seal could not be proven, because its microphone may still be running.
  ASSERT_FALSE(rig.app.revoked.empty());
  EXPECT_EQ(rig.app.revoked.front(), segment);
  // Generation n is revoked in favour of n + 1, which ends the recording.
  EXPECT_EQ(result.snapshot.authorityGeneration, kGeneration + 1);
  // The application is still told that the session ended, although the bridge itself is poisoned.
  EXPECT_EQ(rig.app.kinds().back(), "end");
  EXPECT_EQ(failureName(rig.bridge->noteVoicedAudio(segment)), "poisoned:recording_checkpoint_seal_failed");
}

TEST(RecordingBridge, ACheckpointSealFailureAtTheLastGenerationPoisonsWithoutRevoking) {
  // No session starts under the last generation, so the recording is in the initial state; the application never
  // reported its capture ready, so its seal cannot be proven.
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  // The largest generation has no n + 1 to revoke in favour of, so the failure has to be handled
  // without moving it.
  auto state = initialState(last);
  // The identities are lowercase UUID strings because the bridge hands out UUID handles and must
  // be able to read these back into them.
  const RecordingSegment segment{SessionID{CountingIdentities::uuid(4).lowercaseString()},
                                 SegmentID{CountingIdentities::uuid(5).lowercaseString()}, 0, last};
  state.activeSession = RecordingState{state.ownerID, segment.sessionID, last, Instant{1'000}, Instant{1'000},
                                       RecordingPhase::recording(segment), {}, std::nullopt};
  state.microphoneOwner = MicrophoneOwner::recording(segment);
  RecordingRig rig(state);
  // The bridge takes over the recording from the initial state only on an operation. Without this
  // tick there would be no current segment for the checkpoint to name.
  ASSERT_EQ(failureName(rig.bridge->tick()), "none");
  const auto result = rig.bridge->checkpointNow(rig.current());
  EXPECT_EQ(failureName(result), "captureSeal:captureNotReady");
  EXPECT_EQ(result.snapshot.poisonedReasonCode, "recording_checkpoint_seal_failed");
  EXPECT_EQ(result.snapshot.authorityGeneration, last);
  // The seal request is refused before it reaches the application, yet the capture is still
  // revoked, so the microphone does not depend on a seal that never took place.
  EXPECT_TRUE(rig.app.seals.empty());
  EXPECT_FALSE(rig.app.revoked.empty());
}

// The bridge cannot tell what the application did with an effect that returned no receipt, so it
// stops capture and refuses further work.
TEST(RecordingBridge, ARuntimeFailurePoisonsTheBridgeAndRevokesTheCurrentCapture) {
  RecordingRig rig;
  const auto first = rig.start();
  // The application cannot rotate capture: the runtime reports the effect unavailable.
  rig.app.editApply = [](const BoundedRecordingAppEffectRequest& request,
                         std::optional<BoundedRecordingAppEffectReceipt>& receipt) {
    if (std::holds_alternative<BoundedRecordingAppEffect::RotateCapture>(request.effect.value)) receipt.reset();
  };
  const auto result = rig.checkpointByTick();
  EXPECT_EQ(failureName(result), "runtime:runtime_effect_unavailable");
  EXPECT_EQ(result.snapshot.phase, RecordingBridgePhase::poisoned);
  // The same code appears twice: with the prefix "runtime:" in the failure, and bare as the reason
  // for the poisoning.
  EXPECT_EQ(result.snapshot.poisonedReasonCode, "runtime_effect_unavailable");
  // The session stays visible after the poisoning, which is also what lets the stop below name it
  // through rig.session().
  EXPECT_TRUE(result.snapshot.sessionID.has_value());
  EXPECT_FALSE(rig.app.revoked.empty());
  EXPECT_FALSE(rig.bridge->holdsSealedCapture(first));
  EXPECT_EQ(failureName(rig.bridge->stopExplicitly(rig.session(), kGeneration, kFn)),
            "poisoned:runtime_effect_unavailable");
}

// A checkpoint's seal lets the capture go on into the next segment; when that segment's persistence then fails
// (the segments folder unwritable), the session ends, and the microphone is stopped by the bridge itself: the
// revocation that ends it is not answered from the checkpoint's seal alone; the staged audio is wiped.
TEST(RecordingBridge, ACheckpointWhosePersistenceFailsStopsTheMicrophone) {
  RecordingRig rig;
  const auto first = rig.start();
  // Read and execute without write: the folder can be listed but no file created in it. This binds
  // an ordinary user only; under a superuser the write would succeed and the test would fail.
  std::filesystem::permissions(rig.segments(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const auto result = rig.checkpointByTick();
  // Restored before the first check, so that a failed assertion cannot leave the folder locked.
  std::filesystem::permissions(rig.segments(), std::filesystem::perms::owner_all);
  EXPECT_EQ(failureName(result), "runtime:runtime_recording_durability_unavailable");
  EXPECT_EQ(rig.segmentFiles(), 0u);
  ASSERT_FALSE(rig.app.revoked.empty()) << "the capture the checkpoint let go on was never stopped";
  EXPECT_EQ(rig.app.revoked.front(), first);
  EXPECT_FALSE(rig.bridge->holdsSealedCapture(first));
  // Nothing asks for that persistence again: the store no longer holds the segment's audio in the clear.
  EXPECT_FALSE(rig.store->holdsStaged(RecordingSegment{SessionID{first.sessionID.lowercaseString()},
                                                        SegmentID{first.segmentID.lowercaseString()}, first.ordinal,
                                                        first.authorityGeneration}));
}

// The state is built by hand because a session started through the bridge would have neither an
// identity that is not a UUID nor a segment under generation 0.
TEST(RecordingBridge, SnapshotKeepsOnlyArchivesOfUUIDSessionsAndSegmentsItCanHandle) {
  auto state = initialState();
  const auto archive = [](std::string session, std::string id) {
    return RecordingArchive{ArchiveID{std::move(id)}, OwnerID{"owner-a"}, SessionID{std::move(session)}, {},
                            SessionEndReason::explicit_};
  };
  state.retainedRecordingArchives = SharedList<RecordingArchive>{
      archive(CountingIdentities::uuid(1).lowercaseString(), "a1"), archive("not-a-uuid", "a2"),
      archive(CountingIdentities::uuid(3).lowercaseString(), "a3")};
  // A recording whose segment was authorized under generation 0 cannot be handed to the application.
  const RecordingSegment unusable{SessionID{CountingIdentities::uuid(4).lowercaseString()},
                                  SegmentID{CountingIdentities::uuid(5).lowercaseString()}, 0, 0};
  // The session stands under a usable generation; only its segment carries 0. That separates a
  // recording the bridge can report from a segment it cannot hand out.
  state.activeSession = RecordingState{state.ownerID, unusable.sessionID, kGeneration, Instant{1'000},
                                       Instant{1'000}, RecordingPhase::recording(unusable), {}, std::nullopt};
  RecordingRig rig(state);
  EXPECT_EQ(rig.bridge->snapshot().phase, RecordingBridgePhase::idle);  // nothing is reconciled from the initial state
  const auto ticked = rig.bridge->tick();
  ASSERT_EQ(failureName(ticked), "none");
  // The phase still reports that a recording exists, while the segment and both deadlines stay
  // empty, since they could only refer to a segment the application cannot be given.
  EXPECT_EQ(ticked.snapshot.phase, RecordingBridgePhase::recording);
  EXPECT_FALSE(ticked.snapshot.currentSegment);
  EXPECT_FALSE(ticked.snapshot.nextFiveMinuteCheckpointAt);
  EXPECT_FALSE(ticked.snapshot.nextNoVoiceDetectorResetAt);
  // Of the three archives the middle one is left out, and the other two keep their order.
  ASSERT_EQ(ticked.snapshot.retainedArchives.size(), 2u);
  EXPECT_EQ(ticked.snapshot.retainedArchives[0].archiveID, "a1");
  EXPECT_EQ(ticked.snapshot.retainedArchives[1].archiveID, "a3");
}

TEST(RecordingBridge, ATickThatEndsTheRecordingDropsItsAudioAndDoesNotCheckpoint) {
  RecordingRig rig;
  const auto segment = rig.start();
  // This jump also passes the first checkpoint at 301,000. Both are due in one tick, and the end
  // of the session has to win, or a new segment would start in a recording that is over.
  rig.clock.ms->store(1'000 + recordingIdleLimitMilliseconds);  // thirty minutes without voice
  const auto ended = rig.bridge->tick();
  ASSERT_EQ(failureName(ended), "none");
  EXPECT_TRUE(ended.ended);
  EXPECT_FALSE(ended.startedSegment);
  EXPECT_FALSE(rig.bridge->holdsSealedCapture(segment));
  EXPECT_EQ(ended.snapshot.retainedArchives.back().endReason, SessionEndReason::recordingIdleTTL);
}

TEST(RecordingBridge, ACheckpointPastTheLastSegmentEndsTheRecordingInsteadOfPoisoning) {
  RecordingRig rig;
  // Two bytes are a single 16-bit sample, which keeps the many segments of this test small.
  rig.app.pcmBytes = 2;
  rig.start();
  // The application cuts segments early (its capture reached its limit): the clock need not move.
  for (std::uint32_t ordinal = 0; ordinal <= lastContinuingSegmentOrdinal; ++ordinal) {
    const auto rotated = rig.bridge->checkpointNow(rig.current());
    ASSERT_EQ(failureName(rotated), "none") << ordinal;
    ASSERT_EQ(rotated.startedSegment->ordinal, ordinal + 1);
  }
  // The loop ran once for each ordinal from 0 to lastContinuingSegmentOrdinal, so the segment open
  // now has the ordinal one above it and cannot be continued.
  const auto last = rig.current();
  const auto ended = rig.bridge->checkpointNow(last);
  EXPECT_EQ(failureName(ended), "none");
  EXPECT_TRUE(ended.ended);
  EXPECT_FALSE(ended.startedSegment);
  // The segment is still reported as rotated out although none follows it, so a caller must not
  // infer a new segment from rotatedFrom alone.
  EXPECT_EQ(ended.rotatedFrom, last);
  EXPECT_EQ(ended.snapshot.phase, RecordingBridgePhase::idle);
  EXPECT_EQ(ended.snapshot.retainedArchives.at(0).endReason, SessionEndReason::recordingHardLimit);
  // Ordinals 0 to lastContinuingSegmentOrdinal + 1 are all durable, which makes
  // lastContinuingSegmentOrdinal + 2 segments.
  EXPECT_EQ(ended.snapshot.retainedArchives.at(0).durableSegments.size(), lastContinuingSegmentOrdinal + 2u);
  EXPECT_FALSE(rig.bridge->holdsSealedCapture(last));
  // Shows that the limit is an ordinary end: a poisoned bridge would refuse this start.
  EXPECT_EQ(failureName(rig.bridge->startRecording(recordingAuthority(2))), "none");
}

// Audio leaves the machine only under a grant, once per segment and grant, and never after a privacy boundary.
TEST(RecordingBridge, DurableSegmentsGoToSpeechToTextOnlyUnderAGrantAndOnlyOnce) {
  RecordingRig rig;
  const auto first = rig.start();
  const Uuid session = rig.session();
  const BoundedRecordingSTTEgressAuthority grant{session, CountingIdentities::uuid(500), kGeneration, "scope-1",
                                                 "review-1"};
  BoundedRecordingSTTEgressAuthority foreign = grant;
  foreign.sessionID = CountingIdentities::uuid(501);
  EXPECT_EQ(failureName(rig.bridge->updateGatewaySTTEgress(foreign)), "sessionMismatch");
  BoundedRecordingSTTEgressAuthority blank = grant;
  // A space and a line break count as blank, so checking for an empty string alone would not do.
  blank.reviewReceiptID = " \n";
  EXPECT_EQ(failureName(rig.bridge->updateGatewaySTTEgress(blank)), "invalidSTTEgressAuthority");
  const auto granted = rig.bridge->updateGatewaySTTEgress(grant);
  ASSERT_EQ(failureName(granted), "none");
  EXPECT_TRUE(granted.snapshot.gatewaySTTAuthorized);
  // A boundary under another generation is refused and withdraws nothing.
  EXPECT_EQ(failureName(rig.bridge->applyPrivacyBoundary(PrivacyBoundaryReason::screenLocked, kGeneration + 1)),
            "sessionMismatch");

  // This checkpoint also proves the line above: the grant survived the refused boundary, as the
  // segment is submitted.
  ASSERT_EQ(failureName(rig.checkpointByTick()), "none");
  ASSERT_EQ(rig.app.sttSubmissions.size(), 1u);
  // A reference into the list, so it is read before the next checkpoint, which could add to the
  // list and move its elements.
  const auto& sent = rig.app.sttSubmissions[0];
  EXPECT_EQ(sent.segment, first);
  EXPECT_EQ(sent.pcm16, segmentPCM(first));
  EXPECT_EQ(sent.grant.grantID, grant.grantID);
  EXPECT_TRUE(sent.durabilityProof.captureSealed);

  // Withdrawing the grant stops the sending, not the recording: the next checkpoint still succeeds
  // and its segment still counts among the durable ones.
  ASSERT_EQ(failureName(rig.bridge->disableGatewaySTTEgress(session, kGeneration)), "none");
  ASSERT_EQ(failureName(rig.checkpointByTick()), "none");
  EXPECT_EQ(rig.app.sttSubmissions.size(), 1u) << "a segment made durable after the grant was withdrawn";

  ASSERT_EQ(failureName(rig.bridge->updateGatewaySTTEgress(grant)), "none");
  const std::uint64_t generation = rig.bridge->snapshot().authorityGeneration;
  const auto ended = rig.bridge->applyPrivacyBoundary(PrivacyBoundaryReason::screenLocked, generation);
  ASSERT_EQ(failureName(ended), "none");
  EXPECT_TRUE(ended.ended);
  // Three segments are durable and one was sent: the second was stored without a grant, and the
  // third was sealed by the boundary itself, with the grant in force again just before.
  EXPECT_EQ(ended.snapshot.retainedArchives.back().durableSegments.size(), 3u);
  EXPECT_EQ(rig.app.sttSubmissions.size(), 1u) << "the last segment was sent across a privacy boundary";
}

TEST(RecordingBridge, AnArchiveIsSubmittedForAnalysisOncePerGrant) {
  RecordingRig rig;
  rig.start();
  ASSERT_TRUE(rig.bridge->stopExplicitly(rig.session(), kGeneration, kFn).ended);
  const auto archive = rig.bridge->snapshot().retainedArchives.at(0);
  // Taken after the stop, so the grant carries the generation the bridge has settled on by then.
  const std::uint64_t generation = rig.bridge->snapshot().authorityGeneration;
  const BoundedRecordingAnalysisAuthority grant{archive.archiveID, CountingIdentities::uuid(600), generation,
                                                "scope-1", "review-1"};
  // Differs from the good grant only in the archive. Its refusal does not use up the grant
  // identity, since the same one is accepted right after.
  BoundedRecordingAnalysisAuthority unknown = grant;
  unknown.archiveID = "no-such-archive";
  EXPECT_EQ(failureName(rig.bridge->requestAnalysis(unknown)), "invalidAnalysisAuthority");
  ASSERT_EQ(failureName(rig.bridge->requestAnalysis(grant)), "none");
  ASSERT_EQ(rig.app.analysisSubmissions.size(), 1u);
  EXPECT_EQ(rig.app.analysisSubmissions[0].archive, archive);
  // One proof for the archive's one durable segment.
  EXPECT_EQ(rig.app.analysisSubmissions[0].durabilityProofs.size(), 1u);
  EXPECT_EQ(failureName(rig.bridge->requestAnalysis(grant)), "analysisGrantReused");
  EXPECT_EQ(rig.app.analysisSubmissions.size(), 1u);
}

}  // namespace
}  // namespace roridud
