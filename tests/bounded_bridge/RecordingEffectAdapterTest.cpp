// The recording effect adapter driven the way the runtime drives it, over the real encrypted segment store: the
// safe identifier rule and the seal contract as case tables, effects it must refuse without calling the
// application, a capture seal as the only way to staged and persisted audio, and egress at most once per segment
// and grant, never for another segment and never after the grants are cleared.

#include <gtest/gtest.h>

#include "RecordingTestSupport.hpp"

namespace roridud {
namespace {

using namespace testing;
using namespace BoundedSessionArbiter;
using Purpose = BoundedRecordingCaptureSealPurpose;
using Boundary = BoundedRecordingCaptureSealBoundary;
using SealFailure = BoundedRecordingCaptureSealFailure;

// The n-th counted UUID as the core writes it, in lower-case text. Handles and authorities hold
// the UUID itself, so using the same n on both sides, as with uuidText(2) and
// CountingIdentities::uuid(2), names the same thing.
std::string uuidText(std::uint64_t n) { return CountingIdentities::uuid(n).lowercaseString(); }

// The session is number 1 for each segment built here, so two segments differ only in what the
// caller passes: identifier, ordinal or generation.
RecordingSegment coreSegment(std::uint64_t n, std::uint32_t ordinal = 0, std::uint64_t generation = kGeneration) {
  return {SessionID{uuidText(1)}, SegmentID{uuidText(n)}, ordinal, generation};
}

// The application identifier is random on each call, so two requests for the same effect do not
// share one. Where a test sees a repeat answered without a second submission, the adapter must
// have recognised it by something else, such as the segment and the grant.
BoundedSessionEffectApplicationRequest effectRequest(Effect effect, std::uint64_t generation = kGeneration) {
  return {Uuid::random(), generation, std::move(effect)};
}

// Construction order matters: the base builds the store, then the application double, then the
// adapter that takes the ports of one and a reference to the other. Declaring the adapter above
// the double would call ports() on an object not yet constructed.
struct AdapterRig : StoreRig {
  RecordingAppDouble app;
  BoundedRecordingRuntimeEffectAdapter adapter{app.ports(), *store};

  // The request carries the segment's own generation, so the two cannot disagree here. Tests that
  // want a disagreement build the request themselves.
  bool authorize(const RecordingSegment& segment) {
    return adapter.apply(effectRequest(Effect::authorizeRecordingCapture(segment), segment.authorityGeneration))
        .has_value();
  }
  // Ending a capture is expressed as revoking the microphone the segment owns. That revocation
  // makes the adapter ask the application for a pause-or-closeout seal, so there is no separate
  // seal call in the tests that use this helper.
  bool closeOut(const RecordingSegment& segment) {
    return adapter
        .apply(effectRequest(Effect::revokeMicrophone(MicrophoneOwner::recording(segment)), segment.authorityGeneration))
        .has_value();
  }
  // Persistence has its own entry point that returns a proof; apply refuses the same effect, as
  // the refusal table below checks. An empty result means that nothing was proved durable.
  std::optional<BoundedRecordingSegmentDurabilityProof> persist(const RecordingSegment& segment) {
    return adapter.persist({Uuid::random(), segment.authorityGeneration, segment});
  }
  // Capture started, stopped and sealed, and the segment durable.
  BoundedRecordingSegmentDurabilityProof durable(const RecordingSegment& segment) {
    // The steps must run in this order: a revocation needs a capture reported ready, and
    // persistence needs the audio which the seal staged. EXPECT is used because ASSERT returns
    // without a value and cannot compile in a function that returns a proof.
    EXPECT_TRUE(authorize(segment));
    EXPECT_TRUE(closeOut(segment));
    auto proof = persist(segment);
    EXPECT_TRUE(proof);
    // After a failed persistence the caller gets an empty proof and goes on; the expectation above
    // has already marked the test as failed.
    return proof.value_or(BoundedRecordingSegmentDurabilityProof{});
  }
  // The sum of the effects, seals, speech-to-text and analysis submissions which the application
  // double recorded. The lock is the double's own, so the four lists are read as one consistent
  // state.
  std::size_t portCalls() {
    const std::lock_guard lock(app.mutex);
    return app.applied.size() + app.seals.size() + app.sttSubmissions.size() + app.analysisSubmissions.size();
  }
};

// The limit is 256 bytes after trimming, not before: a space followed by 256 letters is 257 bytes
// long and still accepted, while 257 letters are refused. Text that trims to nothing is refused
// like the empty string.
TEST(RecordingValues, SafeIdentifiersAreMeasuredTrimmed) {
  // One character that takes two bytes in UTF-8, used to tell a limit in bytes from a limit in
  // characters.
  const std::string twoByte = "\xC3\xA9";
  std::string ofTwoByteCharacters;
  // 129 characters make 258 bytes, which is refused although a limit of 256 characters would let
  // it through. Dropping the first two bytes removes one whole character and leaves 128 characters
  // in exactly 256 bytes, which is accepted.
  for (int i = 0; i < 129; ++i) ofTwoByteCharacters += twoByte;
  const struct {
    std::string identifier;
    bool safe;
  } cases[] = {
      {"receipt-1", true},
      {" \n\t ", false},
      {"", false},
      {" " + std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {ofTwoByteCharacters, false},
      {ofTwoByteCharacters.substr(2), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSafeBoundedRecordingIdentifier(c.identifier), c.safe) << c.identifier.size() << " bytes";
  }
}

// Four handles go in and three remain: the repeated base collapses, while a change of ordinal from
// 3 to 4 or of generation from 7 to 8 makes a new key. Equality that ignored either field would
// merge segments that must stay apart.
TEST(RecordingValues, SegmentHandlesDifferingInOrdinalOrGenerationAreDifferentKeys) {
  const BoundedRecordingSegmentHandle base{CountingIdentities::uuid(1), CountingIdentities::uuid(2), 3, 7};
  auto ordinal = base;
  ordinal.ordinal = 4;
  auto generation = base;
  generation.authorityGeneration = 8;
  const std::unordered_set<BoundedRecordingSegmentHandle> keys{base, ordinal, generation, base};
  EXPECT_EQ(keys.size(), 3u);
}

TEST(RecordingValues, TheSealContract) {
  const BoundedRecordingSegmentHandle segment{CountingIdentities::uuid(1), CountingIdentities::uuid(2), 0, 7};
  // Capture is ready at instant 100. The valid receipts below stop at 150 and seal at 200, so the
  // order to keep is ready, then stopped, then sealed, with equal instants allowed.
  const BoundedRecordingCaptureReadiness ready{segment, 100, "device-1", "capture-1"};
  const auto requestFor = [&](Purpose purpose) {
    return BoundedRecordingCaptureSealRequest{CountingIdentities::uuid(9), 7, segment, purpose};
  };
  // Builds a receipt that passes for either purpose, so a case fails only through its own edit. A
  // stop must report the physical boundary and a stop time; a checkpoint must report a continuing
  // capture and no stop time.
  const auto receiptFor = [&](Purpose purpose) {
    const bool stop = purpose == Purpose::pauseOrCloseout;
    return BoundedRecordingCaptureSealReceipt{CountingIdentities::uuid(9), 7, segment, purpose,
                                              stop ? Boundary::physicalStopAndCallbackDrain
                                                   : Boundary::checkpointContinuation,
                                              "capture-1", 200, stop ? std::optional<std::uint64_t>(150) : std::nullopt,
                                              "device-1", "seal-1", Bytes(4, 1)};
  };
  using Edit = std::function<void(BoundedRecordingCaptureSealReceipt&)>;
  // Times are tried on both sides of their limits: 100 passes and 99 fails against readiness, and
  // 201 fails against a seal at 200. PCM is 16-bit, so its length must be even; 33,554,434 is the
  // next even size above 32 MiB, so that case fails on size and not on oddness. The last case
  // breaks two rules and shows that a mismatch is reported before bad PCM.
  const struct {
    const char* name;
    Purpose purpose;
    Edit edit;
    // No value means that the seal is accepted; otherwise the exact failure is compared, so a
    // receipt refused for a different reason also fails the test.
    std::optional<SealFailure> expected;
  } cases[] = {
      {"checkpoint as asked", Purpose::checkpoint, [](auto&) {}, std::nullopt},
      {"stop as asked", Purpose::pauseOrCloseout, [](auto&) {}, std::nullopt},
      {"stop drained at the ready instant and sealed at once", Purpose::pauseOrCloseout,
       [](auto& r) { r.stoppedAndDrainedAtMonotonicNanoseconds = 100; r.sealedAtMonotonicNanoseconds = 100; },
       std::nullopt},
      {"device digest with a trailing newline", Purpose::checkpoint,
       [](auto& r) { r.physicalDeviceUIDDigest = "device-1\n"; }, std::nullopt},
      {"another application identifier", Purpose::checkpoint,
       [](auto& r) { r.applicationID = CountingIdentities::uuid(10); }, SealFailure::receiptMismatch},
      {"another generation", Purpose::checkpoint, [](auto& r) { r.authorityGeneration = 8; },
       SealFailure::receiptMismatch},
      {"another ordinal", Purpose::checkpoint, [](auto& r) { r.segment.ordinal = 1; }, SealFailure::receiptMismatch},
      {"another purpose", Purpose::checkpoint, [](auto& r) { r.purpose = Purpose::pauseOrCloseout; },
       SealFailure::receiptMismatch},
      {"checkpoint reporting a stop time", Purpose::checkpoint,
       [](auto& r) { r.stoppedAndDrainedAtMonotonicNanoseconds = 150; }, SealFailure::receiptMismatch},
      {"checkpoint reporting a physical stop", Purpose::checkpoint,
       [](auto& r) { r.boundary = Boundary::physicalStopAndCallbackDrain; }, SealFailure::receiptMismatch},
      {"stop without a stop time", Purpose::pauseOrCloseout,
       [](auto& r) { r.stoppedAndDrainedAtMonotonicNanoseconds.reset(); }, SealFailure::receiptMismatch},
      {"stop drained before capture was ready", Purpose::pauseOrCloseout,
       [](auto& r) { r.stoppedAndDrainedAtMonotonicNanoseconds = 99; }, SealFailure::receiptMismatch},
      {"stop drained after the seal", Purpose::pauseOrCloseout,
       [](auto& r) { r.stoppedAndDrainedAtMonotonicNanoseconds = 201; }, SealFailure::receiptMismatch},
      {"another capture start", Purpose::checkpoint, [](auto& r) { r.captureStartReceiptID = "capture-2"; },
       SealFailure::receiptMismatch},
      {"sealed before capture was ready", Purpose::checkpoint, [](auto& r) { r.sealedAtMonotonicNanoseconds = 99; },
       SealFailure::receiptMismatch},
      {"another device", Purpose::checkpoint, [](auto& r) { r.physicalDeviceUIDDigest = "device-2"; },
       SealFailure::receiptMismatch},
      {"blank receipt identifier", Purpose::checkpoint, [](auto& r) { r.receiptID = "\n"; },
       SealFailure::receiptMismatch},
      {"empty PCM", Purpose::checkpoint, [](auto& r) { r.pcm16.clear(); }, SealFailure::invalidPCM},
      {"odd PCM", Purpose::checkpoint, [](auto& r) { r.pcm16.resize(3); }, SealFailure::invalidPCM},
      {"PCM of 32 MiB", Purpose::checkpoint, [](auto& r) { r.pcm16.resize(33'554'432); }, std::nullopt},
      {"PCM over 32 MiB", Purpose::checkpoint, [](auto& r) { r.pcm16.resize(33'554'434); }, SealFailure::invalidPCM},
      {"another device and odd PCM", Purpose::checkpoint,
       [](auto& r) { r.physicalDeviceUIDDigest = "device-2"; r.pcm16.resize(3); }, SealFailure::receiptMismatch},
  };
  for (const auto& c : cases) {
    // A new receipt for each case keeps one edit from leaking into the next.
    auto receipt = receiptFor(c.purpose);
    c.edit(receipt);
    // The request is built from the case's purpose and not from the edited receipt. That is why a
    // receipt whose purpose was changed no longer matches what was asked.
    EXPECT_EQ(checkBoundedRecordingCaptureSeal(receipt, requestFor(c.purpose), ready), c.expected) << c.name;
  }
}

TEST(RecordingValues, RuntimeFailureCodes) {
  using F = BoundedSessionRuntimeFailure;
  // A poisoned or recording-unavailable failure passes its own reason through, while the others
  // map to a fixed code and drop their detail: an unavailable rotation becomes
  // runtime_effect_unavailable. The first row yields that same text, so a code does not identify
  // the kind of failure uniquely.
  const struct {
    F failure;
    const char* code;
  } cases[] = {
      {F::poisoned("runtime_effect_unavailable"), "runtime_effect_unavailable"},
      {F::poisoned("anything_else"), "anything_else"},
      {F::recordingUnavailable("plaintext_recording_store_is_not_canonical"),
       "plaintext_recording_store_is_not_canonical"},
      {F::reducerRejected(Rejection::wrongSession), "runtime_reducer_rejected"},
      {F::effectUnavailable("rotate_recording_capture"), "runtime_effect_unavailable"},
      {F::effectReceiptMismatch("x"), "runtime_effect_receipt_mismatch"},
      {F::transactionInFlight(), "runtime_transaction_in_flight"},
      {F::playbackMuteUnavailable(), "runtime_playback_mute_unavailable"},
      {F::playbackMuteReceiptMismatch(), "runtime_playback_mute_receipt_mismatch"},
      {F::recordingDurabilityUnavailable(), "runtime_recording_durability_unavailable"},
      {F::recordingDurabilityProofInvalid(), "runtime_recording_durability_proof_invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(BoundedRecordingAppBridge::runtimeFailureCode(c.failure), c.code);
}

TEST(RecordingEffectAdapter, RefusesEffectsItCannotProveWithoutCallingTheApplication) {
  // A complete owner with session, turn and capture token, so the refusal comes from its kind:
  // this adapter revokes only microphones that belong to a recording.
  const auto voiceTurn = MicrophoneOwner::voiceTurn(
      {{SessionID{uuidText(1)}, TurnID{uuidText(2)}, 1}, CaptureToken{uuidText(3)}, kGeneration});
  // Valid as it stands, with an empty segment list. The two copies below change nothing but the
  // identifier, and the unchanged archive is accepted at the end of the test.
  RecordingArchive archive{ArchiveID{"archive-1"}, OwnerID{"owner-a"}, SessionID{uuidText(1)}, {},
                           SessionEndReason::explicit_};
  auto emptyArchive = archive;
  emptyArchive.archiveID = ArchiveID{""};
  auto longArchive = archive;
  // One byte over the 256 that a safe identifier may have.
  longArchive.archiveID = ArchiveID{std::string(257, 'a')};
  // In the capture under generation 0 the request and the segment agree on 0, so the refusal is
  // for the zero itself and not for a disagreement. The starts, by contrast, keep the request at
  // kGeneration and vary the generation or the identifier inside the effect.
  const struct {
    const char* name;
    BoundedSessionEffectApplicationRequest request;
  } cases[] = {
      {"a conversation started",
       effectRequest(Effect::sessionStarted({SessionID{uuidText(1)}, SessionKind::conversation, kGeneration}))},
      {"a start under another generation",
       effectRequest(Effect::sessionStarted({SessionID{uuidText(1)}, SessionKind::recording, kGeneration + 1}))},
      {"a start of a session that is not a UUID",
       effectRequest(Effect::sessionStarted({SessionID{"session"}, SessionKind::recording, kGeneration}))},
      {"an end of a conversation",
       effectRequest(Effect::sessionEnded(
           {SessionID{uuidText(1)}, SessionKind::conversation, kGeneration, SessionEndReason::explicit_}))},
      {"a voice turn's microphone", effectRequest(Effect::revokeMicrophone(voiceTurn))},
      {"nobody's microphone", effectRequest(Effect::revokeMicrophone(MicrophoneOwner::none()))},
      {"a recording microphone never reported ready",
       effectRequest(Effect::revokeMicrophone(MicrophoneOwner::recording(coreSegment(2))))},
      {"a capture under generation 0", effectRequest(Effect::authorizeRecordingCapture(coreSegment(2, 0, 0)), 0)},
      {"a capture of a segment that is not a UUID",
       effectRequest(Effect::authorizeRecordingCapture({SessionID{uuidText(1)}, SegmentID{"g"}, 0, kGeneration}))},
      {"a rotation from a segment never persisted",
       effectRequest(Effect::rotateRecordingCapture(coreSegment(2), coreSegment(3, 1)))},
      {"a rotation across generations",
       effectRequest(Effect::rotateRecordingCapture(coreSegment(2), coreSegment(3, 1, kGeneration + 1)))},
      {"an archive under generation 0", effectRequest(Effect::recordingArchiveSealed(archive), 0)},
      {"an archive without an identifier", effectRequest(Effect::recordingArchiveSealed(emptyArchive))},
      {"an archive identifier of 257 bytes", effectRequest(Effect::recordingArchiveSealed(longArchive))},
      {"a persistence through apply", effectRequest(Effect::persistEncryptedRecordingSegment(coreSegment(2)))},
      {"a conversation effect", effectRequest(Effect::commitStandardVoiceTurn({SessionID{uuidText(1)}, TurnID{uuidText(2)}, 1}))},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case: no readiness, proof or recorded call from an earlier request can
    // decide this one.
    AdapterRig rig;
    EXPECT_FALSE(rig.adapter.apply(c.request)) << c.name;
    // The refusal alone would not show when it happened. Zero recorded calls show that the request
    // was turned down before the application could act on it.
    EXPECT_EQ(rig.portCalls(), 0u) << c.name;
  }
  // An archive with no durable segments is presented, with no proofs to give.
  AdapterRig rig;
  // The counterpart to the three archive refusals above: with a valid identifier and a nonzero
  // generation the same archive goes through, and the adapter remembers it as sealed.
  EXPECT_TRUE(rig.adapter.apply(effectRequest(Effect::recordingArchiveSealed(archive))));
  EXPECT_TRUE(rig.adapter.isArchiveSealed("archive-1"));
}

// A microphone opens only for a capture start, so its receipt must name the segment asked for, a
// nonzero ready instant, a device and a receipt identifier. A receipt for an effect that merely
// presents something must carry no readiness at all.
TEST(RecordingEffectAdapter, AnApplicationReceiptCarriesAReadinessExactlyForACaptureStart) {
  using Edit = std::function<void(BoundedRecordingAppEffectReceipt&)>;
  const struct {
    const char* name;
    // Chooses the effect to apply: a capture start if true, a recording session start if false.
    // The edits that reach into the readiness belong to the capture rows, where the double has
    // filled it in.
    bool capture;
    Edit edit;
    bool accepted;
  } cases[] = {
      {"a start as asked", true, [](auto&) {}, true},
      {"a start without readiness", true, [](auto& r) { r.captureReadiness.reset(); }, false},
      {"readiness of another ordinal", true, [](auto& r) { r.captureReadiness->segment.ordinal = 5; }, false},
      {"readiness at instant 0", true, [](auto& r) { r.captureReadiness->captureReadyAtMonotonicNanoseconds = 0; },
       false},
      {"readiness with a blank device", true, [](auto& r) { r.captureReadiness->physicalDeviceUIDDigest = " "; },
       false},
      {"readiness with a blank receipt", true, [](auto& r) { r.captureReadiness->receiptID = ""; }, false},
      {"a blank receipt identifier", true, [](auto& r) { r.receiptID = "\n"; }, false},
      {"another generation", true, [](auto& r) { r.authorityGeneration += 1; }, false},
      {"a presentation as asked", false, [](auto&) {}, true},
      {"a presentation carrying a readiness", false,
       [](auto& r) { r.captureReadiness = BoundedRecordingCaptureReadiness{{}, 1, "device-1", "capture-1"}; },
       false},
  };
  for (const auto& c : cases) {
    AdapterRig rig;
    // The hook changes the receipt the double has already made, so each case starts from a valid
    // one. It holds the loop's case by reference, which is sound because the rig is destroyed in
    // the same iteration.
    rig.app.editApply = [&](const BoundedRecordingAppEffectRequest&,
                            std::optional<BoundedRecordingAppEffectReceipt>& receipt) { c.edit(*receipt); };
    const auto effect =
        c.capture ? Effect::authorizeRecordingCapture(coreSegment(2))
                  : Effect::sessionStarted({SessionID{uuidText(1)}, SessionKind::recording, kGeneration});
    EXPECT_EQ(rig.adapter.apply(effectRequest(effect)).has_value(), c.accepted) << c.name;
  }
}

TEST(RecordingEffectAdapter, OnlyAnAcceptedSealStagesAudioAndOnlyStagedAudioBecomesDurable) {
  AdapterRig rig;
  const auto segment = coreSegment(2);
  // The conversion gives an optional because a core segment's identifiers are free text; these are
  // UUID text, so there is a value to take.
  const auto handle = *BoundedRecordingRuntimeEffectAdapter::handleForBridge(segment);
  ASSERT_TRUE(rig.authorize(segment));
  // An authorized capture is not enough: until a seal has been accepted there is no staged audio
  // to write.
  EXPECT_FALSE(rig.persist(segment)) << "persisted without a seal";

  ASSERT_TRUE(rig.closeOut(segment));
  ASSERT_EQ(rig.app.seals.size(), 1u);
  EXPECT_EQ(rig.app.seals[0].purpose, Purpose::pauseOrCloseout);
  // Sealed already: the second revocation answers without asking the application again.
  EXPECT_TRUE(rig.closeOut(segment));
  EXPECT_EQ(rig.app.seals.size(), 1u);

  const auto proof = rig.persist(segment);
  // An assertion that stops the test, because the lines below read through the proof.
  ASSERT_TRUE(proof);
  EXPECT_TRUE(proof->captureSealed);
  EXPECT_TRUE(proof->authenticatedReadbackVerified);
  EXPECT_FALSE(proof->plaintextMediaPersisted);
  EXPECT_EQ(rig.segmentFiles(), 1u);
  // Looks through the stored files for the segment's PCM in the clear, so the proof's statement
  // about plaintext is checked against the disk and not taken on its word.
  EXPECT_FALSE(folderHoldsClearPCM(rig.segments(), segmentPCM(handle)));

  // Capture rotates away from the sealed, durable segment only, and the next one must report its own readiness.
  const auto next = coreSegment(3, 1);
  // Refused because the segment to rotate away from was never persisted; the target would
  // otherwise be acceptable. The same call with the durable segment as its source succeeds on the
  // next line.
  EXPECT_FALSE(rig.adapter.apply(effectRequest(Effect::rotateRecordingCapture(next, coreSegment(4, 2)))));
  EXPECT_TRUE(rig.adapter.apply(effectRequest(Effect::rotateRecordingCapture(segment, next))));
  // The adapter keeps the sealed capture in memory until it is told to let go, and the release
  // removes it. The file written by the persistence is a separate copy.
  rig.adapter.releaseTransientPCM(handle);
  EXPECT_FALSE(rig.adapter.holdsSealedCapture(handle));
  // Released, and its readiness dropped at the rotation: it cannot be sealed again.
  EXPECT_FALSE(rig.closeOut(segment));
  // Still the one seal from the first revocation: the refusal above came without asking the
  // application again.
  EXPECT_EQ(rig.app.seals.size(), 1u);
}

TEST(RecordingEffectAdapter, ASealTheStoreCannotStageLeavesNoEvidence) {
  AdapterRig rig;
  const auto segment = coreSegment(2);
  // The capture has to be ready first; otherwise the seal would fail for want of readiness before
  // the store was ever tried.
  ASSERT_TRUE(rig.authorize(segment));
  // Other audio already staged for the segment: the store refuses the seal's audio as a collision.
  rig.store->stage(Bytes(8, 7), segment);
  // Goes straight to the checkpoint seal, which returns the failure itself where a revocation
  // through apply would show only that it was refused.
  EXPECT_EQ(rig.adapter.sealForCheckpoint(*BoundedRecordingRuntimeEffectAdapter::handleForBridge(segment)),
            SealFailure::encryptedStageFailed);
  // The store does hold staged bytes for this segment, but they did not come from an accepted
  // seal, so they must not become durable.
  EXPECT_FALSE(rig.persist(segment));
  EXPECT_EQ(rig.segmentFiles(), 0u);
}

TEST(RecordingEffectAdapter, ASegmentGoesToSpeechToTextOnceUnderItsGrantAndNeverOtherwise) {
  AdapterRig rig;
  const auto segment = coreSegment(2);
  const auto proof = rig.durable(segment);
  const Uuid grantID = CountingIdentities::uuid(500);
  // The grant here is UUID number 500 and the core's grant is the text of the same number. The
  // adapter has to match the two forms, along with session and generation.
  const BoundedRecordingSTTEgressAuthority authority{CountingIdentities::uuid(1), grantID, kGeneration, "scope-1",
                                                     "review-1"};
  // The core's record: identifiers in upper case, digest in upper case.
  std::string upperSegment = uuidText(2);
  // The cast to unsigned char comes first because toupper is undefined for a negative char.
  for (char& c : upperSegment) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upperDigest = proof.ciphertextSHA256;
  for (char& c : upperDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Names the segment just made durable, but in the other letter case throughout. The submission
  // below succeeds, so neither the identifier nor the digest is compared by exact text.
  const DurableSegmentReceipt durable{SessionID{uuidText(1)}, SegmentID{upperSegment}, kGeneration, upperDigest};
  const auto submit = [&](const DurableSegmentReceipt& receipt, std::uint64_t grant) {
    return rig.adapter
        .apply(effectRequest(Effect::submitDurableSegmentForGatewaySTT(
            receipt, {GrantID{uuidText(grant)}, SessionID{uuidText(1)}, kGeneration})))
        .has_value();
  };
  // The failed attempt uses nothing up: the identical submission succeeds once the authority is
  // registered.
  EXPECT_FALSE(submit(durable, 500)) << "sent without a registered authority";
  ASSERT_TRUE(rig.adapter.registerSTTAuthority(authority));
  EXPECT_TRUE(submit(durable, 500));
  ASSERT_EQ(rig.app.sttSubmissions.size(), 1u);
  // The application receives the segment's own PCM byte for byte, although the store holds it only
  // encrypted.
  EXPECT_EQ(rig.app.sttSubmissions[0].pcm16, segmentPCM(*BoundedRecordingRuntimeEffectAdapter::handleForBridge(segment)));
  // The same segment and grant again: answered, not sent again.
  EXPECT_TRUE(submit(durable, 500));
  EXPECT_EQ(rig.app.sttSubmissions.size(), 1u);
  // Another grant for the same segment finds its audio gone.
  auto second = authority;
  second.grantID = CountingIdentities::uuid(501);
  // The registration must succeed here, so that the refusal on the next line comes from the
  // missing audio and not from a missing authority.
  ASSERT_TRUE(rig.adapter.registerSTTAuthority(second));
  EXPECT_FALSE(submit(durable, 501));
  // A segment nobody made durable here, and a digest that is not the proof's.
  auto other = durable;
  other.segmentID = SegmentID{uuidText(3)};
  EXPECT_FALSE(submit(other, 500));
  auto forged = durable;
  // As long as a SHA-256 digest in hexadecimal, so it is refused for its value and not its shape.
  // Segment and grant are those already answered above, which shows that a repeat is answered only
  // if the digest matches too.
  forged.ciphertextDigest = std::string(64, 'a');
  EXPECT_FALSE(submit(forged, 500));
  EXPECT_EQ(rig.app.sttSubmissions.size(), 1u);

  // After the grants are cleared (a privacy boundary) a fresh durable segment goes nowhere.
  const auto later = coreSegment(4, 1);
  const auto laterProof = rig.durable(later);
  // The order matters: the segment is durable and unsent before the grants go, so the missing
  // grant is what keeps it back.
  rig.adapter.clearSTTAuthorities();
  EXPECT_FALSE(submit({SessionID{uuidText(1)}, SegmentID{uuidText(4)}, kGeneration, laterProof.ciphertextSHA256}, 500));
  EXPECT_EQ(rig.app.sttSubmissions.size(), 1u);

}

TEST(RecordingEffectAdapter, AnArchiveIsSubmittedForAnalysisOncePerGrant) {
  AdapterRig rig;
  const auto segment = coreSegment(2);
  const auto proof = rig.durable(segment);
  // Lists the segment with the digest from its proof, which lets the adapter tie the archive to
  // what it made durable itself.
  RecordingArchive archive{ArchiveID{"archive-1"}, OwnerID{"owner-a"}, SessionID{uuidText(1)},
                           {DurableSegmentReceipt{segment.sessionID, segment.segmentID, kGeneration,
                                                  proof.ciphertextSHA256}},
                           SessionEndReason::explicit_};
  ASSERT_TRUE(rig.adapter.apply(effectRequest(Effect::recordingArchiveSealed(archive))));
  const BoundedRecordingAnalysisAuthority authority{"archive-1", CountingIdentities::uuid(600), kGeneration, "scope-1",
                                                    "review-1"};
  const auto submit = [&] {
    return rig.adapter
        .apply(effectRequest(Effect::submitRecordingArchiveForAnalysis(
            archive, {GrantID{uuidText(600)}, ArchiveID{"archive-1"}, "scope-1", kGeneration})))
        .has_value();
  };
  // Refused because no authority is registered yet, although the archive is sealed. Nothing is
  // consumed, and the same call succeeds after the registration.
  EXPECT_FALSE(submit());
  ASSERT_TRUE(rig.adapter.registerAnalysisAuthority(authority));
  EXPECT_TRUE(submit());
  ASSERT_EQ(rig.app.analysisSubmissions.size(), 1u);
  // What goes out is the adapter's own durability proof for the segment, not the receipt the
  // archive carried in.
  EXPECT_EQ(rig.app.analysisSubmissions[0].durabilityProofs, std::vector{proof});
  // The grant is used up; registered again, it is answered without a second submission.
  EXPECT_FALSE(submit());
  ASSERT_TRUE(rig.adapter.registerAnalysisAuthority(authority));
  EXPECT_TRUE(submit());
  EXPECT_EQ(rig.app.analysisSubmissions.size(), 1u);
}

}  // namespace
}  // namespace roridud
