// The production runtime over the real reducer and host: effects applied in order through bindings whose answers
// must echo their requests, the follow-up events it sends itself, poisoning and containment.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "RuntimeFixture.hpp"

namespace roridud {
namespace {

using namespace BoundedSessionArbiter;
namespace f = fixture;
using testing::codes;
using testing::failureCode;
using testing::ScriptedBindings;

// Each test scripts its bindings and clock here, then builds one or more runtimes over them.
// Runtimes built in the same test share the script, so its records and leftover answers carry over
// from one to the next.
struct RuntimeTest : ::testing::Test {
  ScriptedBindings script;
  // Shared with the clock, so a test can load instants after its runtime is built and past the
  // setup calls.
  std::shared_ptr<std::deque<std::uint64_t>> instants = std::make_shared<std::deque<std::uint64_t>>();

  std::unique_ptr<BoundedSessionProductionRuntime> runtime(State initial = f::initial()) {
    return std::make_unique<BoundedSessionProductionRuntime>(std::move(initial), script.bindings(),
                                                             testing::scriptedClock(instants));
  }
};

// Opens the recording at segment 0 under the fixture's generation. A test that starts from another
// generation has to overwrite that field first, as the largest-generation test does.
RecordingStartRequest recordingStart() {
  return {f::owner, f::recordingID, f::segment(0), f::generation, AuthoritativeSessionStart::fnVoiceTurn};
}
// Names both the segment to close and the one that follows, so the capture can be rotated once the
// first is proven durable.
RecordingCheckpointRequest checkpoint(int current, int next) {
  return {f::owner, f::recordingID, f::segment(current), f::segment(next), f::generation};
}

TEST_F(RuntimeTest, ARecordingSegmentIsPersistedProvenAndRotated) {
  auto rt = runtime();
  const auto started = rt->startRecording(recordingStart());
  EXPECT_EQ(failureCode(started), "none");
  EXPECT_EQ(codes(started.appliedEffects), (std::vector<std::string>{"session_started", "recording_capture_authorize"}));

  // One call covers two transitions: the checkpoint asks for the persist, and the proof is sent
  // back as a follow-up event that yields the rotation. Both effects end up in the one
  // transaction, in that order.
  const auto checkpointed = rt->checkpointRecording(checkpoint(0, 1));
  EXPECT_EQ(failureCode(checkpointed), "none");
  EXPECT_EQ(codes(checkpointed.appliedEffects),
            (std::vector<std::string>{"recording_segment_persist", "recording_capture_rotate"}));
  ASSERT_EQ(script.persisted.size(), 1u);
  EXPECT_EQ(script.persisted[0].segment, f::recordingSegment(0, 0));
  const auto& recording = f::recordingOf(checkpointed.state);
  ASSERT_EQ(recording.durableSegments.size(), 1u);
  // The proof's upper-case digest reaches the reducer in lower case.
  EXPECT_EQ(recording.durableSegments[0].ciphertextDigest, std::string(64, 'a'));
  // The recording has moved on to the next segment, while segment 0 is kept among the durable
  // ones.
  EXPECT_EQ(std::get<RecordingPhase::Recording>(recording.phase.value).segment, f::recordingSegment(1, 1));
  EXPECT_TRUE(rt->snapshot() == checkpointed.state);
  ASSERT_TRUE(rt->privacyPill());
  EXPECT_TRUE(rt->privacyPill()->localEncryptedRecording);

  // Every request had its own application identifier.
  std::set<Uuid> ids;
  for (const auto& request : script.applied) ids.insert(request.applicationID);
  for (const auto& request : script.persisted) ids.insert(request.applicationID);
  // A set drops duplicates, so an identifier used twice, within one list or across both, would
  // make it smaller than the sum of the two lists.
  EXPECT_EQ(ids.size(), script.applied.size() + script.persisted.size());
}

TEST_F(RuntimeTest, RecordingIsRefusedWithoutTheCanonicalContract) {
  auto withVersion = BoundedRecordingPersistenceContract::canonical();
  withVersion.version = "bounded-recording-aesgcm-v2";
  auto withoutIdempotency = BoundedRecordingPersistenceContract::canonical();
  withoutIdempotency.exactSegmentIdempotency = false;
  auto inClear = BoundedRecordingPersistenceContract::canonical();
  inClear.ciphertextOnlyAtRest = false;
  // The first two rows give a reason for the store being unavailable: surrounding white space is
  // trimmed, and a blank reason falls back to a general code. The others change one field of the
  // canonical contract each, and that is enough for a mismatch.
  const struct {
    BoundedRecordingRuntimeAvailability availability;
    const char* code;
  } rows[] = {
      {BoundedRecordingRuntimeAvailability::unavailable("  store_locked \n"), "store_locked"},
      {BoundedRecordingRuntimeAvailability::unavailable(" \t\n"), "encrypted_recording_store_unavailable"},
      {BoundedRecordingRuntimeAvailability::available(withVersion), "recording_persistence_contract_mismatch"},
      {BoundedRecordingRuntimeAvailability::available(withoutIdempotency), "recording_persistence_contract_mismatch"},
      {BoundedRecordingRuntimeAvailability::available(inClear), "recording_persistence_contract_mismatch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    script.availability = row.availability;
    auto rt = runtime();
    const auto refused = rt->startRecording(recordingStart());
    EXPECT_TRUE(refused.failure == BoundedSessionRuntimeFailure::recordingUnavailable(row.code));
    EXPECT_TRUE(refused.appliedEffects.empty());
    EXPECT_FALSE(refused.state.activeSession);
    // No recording exists to resume, yet the store's code comes back and not a reducer rejection,
    // so availability is checked before the reducer is asked.
    EXPECT_EQ(failureCode(rt->resumeRecording({f::owner, f::recordingID, f::segment(1), f::generation,
                                               ExplicitSessionControl::fnVoiceTurn})),
              row.code);
    EXPECT_EQ(failureCode(rt->tick()), "none") << "a refused recording poisoned the runtime";
  }
  // Checked after all the rows: neither the refused calls nor the idle ticks reached the apply
  // binding.
  EXPECT_TRUE(script.applied.empty());
}

TEST_F(RuntimeTest, AConversationOnlyRuntimeRefusesRecordingEvenInFlightOrPoisoned) {
  // Built by hand because the fixture's runtime() passes the full bindings. This one gets the
  // apply and mute bindings and none for persisting a recording.
  BoundedSessionProductionRuntime rt(
      f::initial(),
      BoundedSessionProductionBindings::conversationOnly(script.bindings().applyEffect, script.bindings().mutePlayback),
      testing::scriptedClock(instants));
  const std::string code = "plaintext_recording_store_is_not_canonical";
  std::string inFlight;
  // A call made from inside a binding is otherwise refused as in flight. The recording refusal has
  // to win over that, so the code is captured here and compared once the outer call returns.
  script.duringApply = [&] { inFlight = failureCode(rt.startRecording(recordingStart())); };
  script.answers["session_started"] = {testing::Answer::absent};
  const auto poisoned = rt.startConversation(
      {f::owner, f::conversationID, TurnID{"t1"}, 1, CaptureToken{"k1"}, f::generation,
       AuthoritativeSessionStart::fnVoiceTurn});
  EXPECT_EQ(inFlight, code);
  EXPECT_EQ(failureCode(poisoned), "session_started_unavailable");
  // The runtime is poisoned by now, but recording is still refused for its own reason. The tick
  // that follows shows that the poison is there.
  EXPECT_EQ(failureCode(rt.startRecording(recordingStart())), code);
  EXPECT_EQ(failureCode(rt.tick()), "session_started_unavailable");
}

// Every check of a durability proof: an invalid one seals the recording under its own archive identifier, poisons
// the runtime and sends no revocation.
TEST_F(RuntimeTest, DurabilityProofsAreCheckedFieldByField) {
  using Edit = std::function<void(BoundedRecordingSegmentDurabilityProof&)>;
  // Each edit starts from a valid proof, so a failing row isolates one check. The limits are
  // tested on both sides: 1,073,741,824 bytes pass and one more fails, a commit id of 128 bytes
  // passes and one of 129 fails. The first row edits nothing, because the scripted digest is
  // already in upper case.
  const struct {
    const char* name;
    Edit edit;
    bool valid;
  } rows[] = {
      {"upper-case digest", [](auto&) {}, true},
      {"largest file", [](auto& p) { p.encryptedByteCount = 1'073'741'824; }, true},
      {"longest commit id", [](auto& p) { p.durableCommitID = std::string(128, 'c'); }, true},
      {"63 digits", [](auto& p) { p.ciphertextSHA256 = std::string(63, 'a'); }, false},
      {"65 digits", [](auto& p) { p.ciphertextSHA256 = std::string(65, 'a'); }, false},
      {"a letter g", [](auto& p) { p.ciphertextSHA256 = std::string(63, 'a') + "g"; }, false},
      {"empty file", [](auto& p) { p.encryptedByteCount = 0; }, false},
      {"negative size", [](auto& p) { p.encryptedByteCount = -5; }, false},
      {"file too large", [](auto& p) { p.encryptedByteCount = 1'073'741'825; }, false},
      {"empty commit id", [](auto& p) { p.durableCommitID.clear(); }, false},
      {"129-byte commit id", [](auto& p) { p.durableCommitID = std::string(129, 'c'); }, false},
      {"plaintext persisted", [](auto& p) { p.plaintextMediaPersisted = true; }, false},
      {"not synced", [](auto& p) { p.fileAndParentDirectorySynced = false; }, false},
      {"not read back", [](auto& p) { p.authenticatedReadbackVerified = false; }, false},
      {"capture not sealed", [](auto& p) { p.captureSealed = false; }, false},
      {"other ordinal", [](auto& p) { p.segment.ordinal = 4; }, false},
      {"other application id", [](auto& p) { p.applicationID = Uuid::random(); }, false},
      {"other generation", [](auto& p) { p.authorityGeneration = 8; }, false},
      {"other version", [](auto& p) { p.contractVersion = "bounded-recording-aesgcm-v2"; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The edit is applied to the proof the binding returns, so the runtime's own request stays
    // intact and can be compared with it.
    script.editProof = row.edit;
    auto rt = runtime();
    (void)rt->startRecording(recordingStart());
    const auto result = rt->checkpointRecording(checkpoint(0, 1));
    if (row.valid) {
      EXPECT_EQ(failureCode(result), "none");
      continue;
    }
    EXPECT_EQ(failureCode(result), "recording_durability_proof_invalid");
    // Only the sealing transition's effects: the persist effect itself is not applied.
    EXPECT_EQ(codes(result.appliedEffects),
              (std::vector<std::string>{"microphone_revoke", "recording_archive_sealed", "session_ended"}));
    EXPECT_FALSE(result.state.activeSession);
    ASSERT_EQ(result.state.retainedRecordingArchives.size(), 1u);
    // The same text is expected on each failing row, so the identifier is derived from the
    // recording and not drawn afresh.
    EXPECT_EQ(result.state.retainedRecordingArchives[0].archiveID.rawValue, "persistence-failed-r1-7-0");
    EXPECT_EQ(result.state.retainedRecordingArchives[0].endReason, SessionEndReason::mediaPersistenceFailed);
    EXPECT_EQ(result.state.authorityGeneration, f::generation) << "a sealed failure revoked the generation";
    // The failure outlives the call: even a tick, which has nothing to do with recording, now
    // reports the first failure's code.
    EXPECT_EQ(failureCode(rt->tick()), "recording_durability_proof_invalid");
  }
}

TEST_F(RuntimeTest, AMissingProofOrAnUnavailableStoreSealsTheRecording) {
  // With no proof at all the recording is sealed just as with an invalid one, but the code says
  // unavailable, which keeps the two cases apart. One listed answer serves one request, so the
  // second half of the test has to set it again.
  script.answers["recording_segment_persist"] = {testing::Answer::absent};
  auto rt = runtime();
  (void)rt->startRecording(recordingStart());
  const auto result = rt->checkpointRecording(checkpoint(0, 1));
  EXPECT_EQ(failureCode(result), "recording_durability_unavailable");
  EXPECT_EQ(result.state.retainedRecordingArchives[0].archiveID.rawValue, "persistence-failed-r1-7-0");

  // A failure among the sealing transition's own effects leaves the persistence failure the one reported.
  script.answers["recording_segment_persist"] = {testing::Answer::absent};
  script.answers["recording_archive_sealed"] = {testing::Answer::absent};
  auto second = runtime();
  (void)second->startRecording(recordingStart());
  const auto sealed = second->checkpointRecording(checkpoint(0, 1));
  EXPECT_EQ(failureCode(sealed), "recording_durability_unavailable");
  // Sealing would apply microphone_revoke, recording_archive_sealed and session_ended. The second
  // goes unanswered, so it is not listed and the third is skipped.
  EXPECT_EQ(codes(sealed.appliedEffects), (std::vector<std::string>{"microphone_revoke"}));
}

TEST_F(RuntimeTest, AFailedEffectOfTheDurableFollowUpPoisonsAndContains) {
  // The persist succeeds here. What fails is an effect that the follow-up event produces, once the
  // STT grant below makes the new durable segment eligible for it.
  script.answers["recording_segment_stt"] = {testing::Answer::otherGeneration};
  auto rt = runtime();
  (void)rt->startRecording(recordingStart());
  (void)rt->updateRecordingSTTEgress({f::owner, f::recordingID, f::generation, f::sttGrant()});
  const auto result = rt->checkpointRecording(checkpoint(0, 1));
  EXPECT_EQ(failureCode(result), "recording_segment_stt_receipt_mismatch");
  // The persist was proven; then containment revoked the generation, which ended the recording.
  EXPECT_EQ(codes(result.appliedEffects).front(), "recording_segment_persist");
  // Unlike a failed persist, which seals the recording and leaves the generation alone, a failed
  // effect after a proven persist goes through containment and moves the generation on by one.
  EXPECT_EQ(result.state.authorityGeneration, f::generation + 1);
  EXPECT_EQ(failureCode(rt->tick()), "recording_segment_stt_receipt_mismatch");
}

TEST_F(RuntimeTest, ARejectedDurableFollowUpIsAReceiptMismatchWithContainment) {
  auto rt = runtime();
  (void)rt->startRecording(recordingStart());
  // The clock reads once for the checkpoint, goes backwards for the follow-up, then on for containment.
  instants->assign({f::startAt + 10, f::startAt + 5, f::startAt + 20});
  const auto result = rt->checkpointRecording(checkpoint(0, 1));
  EXPECT_EQ(failureCode(result), "recording_persist_follow_up_receipt_mismatch");
  EXPECT_EQ(result.state.authorityGeneration, f::generation + 1);
  // The segment was proven, so no archive may carry the name of a persistence failure. Searching
  // backwards from position 0 finds the prefix only at the very start of the identifier, so a
  // result other than 0 means it is absent there.
  EXPECT_TRUE(result.state.retainedRecordingArchives.empty() ||
              result.state.retainedRecordingArchives[0].archiveID.rawValue.rfind("persistence-failed-", 0) != 0);
}

// Receipts that do not echo their request, for the first effect of a conversation's start.
TEST_F(RuntimeTest, AReceiptThatDoesNotEchoItsRequestPoisonsTheRuntime) {
  // A missing receipt is reported as unavailable. A receipt that arrives but differs in
  // application identifier, generation or payload is a mismatch, whichever of the three is wrong.
  const struct {
    testing::Answer answer;
    const char* code;
  } rows[] = {
      {testing::Answer::absent, "session_started_unavailable"},
      {testing::Answer::otherApplicationID, "session_started_receipt_mismatch"},
      {testing::Answer::otherGeneration, "session_started_receipt_mismatch"},
      {testing::Answer::otherPayload, "session_started_receipt_mismatch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    script.answers["session_started"] = {row.answer};
    auto rt = runtime();
    const auto result = rt->startConversation({f::owner, f::conversationID, TurnID{"t1"}, 1, CaptureToken{"k1"},
                                               f::generation, AuthoritativeSessionStart::fnVoiceTurn});
    EXPECT_EQ(failureCode(result), row.code);
    // Containment moved the generation on, which ended the conversation.
    EXPECT_EQ(result.state.authorityGeneration, f::generation + 1);
    EXPECT_FALSE(result.state.activeSession);
    const auto later = rt->tick();
    // The typed failure is compared because failureCode gives the same text for the first failure
    // and for the poisoned state that repeats it.
    EXPECT_TRUE(later.failure == BoundedSessionRuntimeFailure::poisoned(row.code));
    // A poisoned runtime is frozen: the later call changes no state and applies nothing.
    EXPECT_TRUE(later.state == result.state);
    EXPECT_TRUE(later.appliedEffects.empty());
  }
}

TEST_F(RuntimeTest, AfterAFailureLaterEffectsAreSkippedButMutesAndRevocationsAreContained) {
  // A speaking conversation whose playback renders, ended by a privacy boundary: the ending revokes, mutes, ends.
  const State given = f::speaking();  // its reply's playback renders
  // The reducer is run directly on the same state and event to learn which effect comes first, so
  // the test does not fix the order of the ending's effects.
  const auto expected = reduce(given, f::boundary(), Instant{f::startAt});
  ASSERT_FALSE(expected.rejection);
  // With a single effect nothing would be left to skip after the first one fails.
  ASSERT_GE(expected.effects.size(), 2u);
  const std::string first(boundedSessionEffectCode(expected.effects.front()));
  script.answers[first] = {testing::Answer::absent};
  auto rt = runtime(given);
  const auto result = rt->applyPrivacyBoundary({PrivacyBoundaryReason::screenLocked, f::generation});
  EXPECT_EQ(failureCode(result), first + "_unavailable");
  const auto applied = codes(result.appliedEffects);
  EXPECT_EQ(std::count(applied.begin(), applied.end(), "session_ended"), 0) << "the main pass went on";
  // The mute comes after the failed effect and so is passed over by the main pass. Containment
  // picks it up, and the exact playback is muted once, not twice.
  EXPECT_EQ(std::count(applied.begin(), applied.end(), "playback_mute"), 1);
  ASSERT_EQ(script.mutes.size(), 1u);
  EXPECT_EQ(script.mutes[0].playback, f::playback(1));
  // The boundary itself moved the generation on; containment revokes the one it then finds.
  EXPECT_EQ(result.state.authorityGeneration, expected.state.authorityGeneration + 1);
}

TEST_F(RuntimeTest, ContainmentAtTheLargestGenerationSendsNoRevocation) {
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  State given = f::initial();
  // One below the largest value, so that exactly one more revocation is possible before the
  // generation can go no further.
  given.authorityGeneration = largest - 1;
  auto rt = runtime(given);
  auto request = recordingStart();
  request.authorityGeneration = largest - 1;
  ASSERT_EQ(failureCode(rt->startRecording(request)), "none");
  // A revocation to the largest generation whose microphone revocation is not proven: containment finds the
  // largest generation and can move it no further.
  script.answers["microphone_revoke"] = {testing::Answer::absent};
  const auto result = rt->revokeGeneration({largest - 1, largest});
  EXPECT_EQ(failureCode(result), "microphone_revoke_unavailable");
  // Adding one to the largest unsigned value would wrap to 0, an older generation, so containment
  // leaves it where it is.
  EXPECT_EQ(result.state.authorityGeneration, largest);
  // Containment re-applied the microphone revocation, which was proven the second time.
  EXPECT_EQ(codes(result.appliedEffects), (std::vector<std::string>{"microphone_revoke"}));
}

// Continuing a conversation while its reply still plays needs that playback muted first. The proof
// of the mute goes back to the reducer as an event, and the effects of the new turn come from that
// follow-up.
TEST_F(RuntimeTest, ExactMutesAreProvenThenFollowedUp) {
  const State given = f::speaking();
  const auto next = f::nextTurn(2, 2);
  {
    auto rt = runtime(given);
    const auto result = rt->continueConversation(next);
    EXPECT_EQ(failureCode(result), "none");
    const auto applied = codes(result.appliedEffects);
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.front(), "playback_mute");
    EXPECT_GT(applied.size(), 1u) << "the mute's follow-up applied nothing";
  }
  // The mute has its own binding and receipt, but it is checked by the same rules as an applied
  // effect: absent is unavailable, and any field that does not echo the request is a mismatch.
  const struct {
    testing::Answer answer;
    const char* code;
  } rows[] = {
      {testing::Answer::absent, "playback_mute_unavailable"},
      {testing::Answer::otherApplicationID, "playback_mute_receipt_mismatch"},
      {testing::Answer::otherGeneration, "playback_mute_receipt_mismatch"},
      {testing::Answer::otherPayload, "playback_mute_receipt_mismatch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    script.answers["playback_mute"] = {row.answer};
    auto rt = runtime(given);
    EXPECT_EQ(failureCode(rt->continueConversation(next)), row.code);
    EXPECT_EQ(failureCode(rt->tick()), row.code);
  }
  // A proven mute whose follow-up the reducer refuses (the clock went backwards, and stays there for the
  // containment pass too) is not listed as applied.
  auto rt = runtime(given);
  instants->assign({f::startAt + 10, f::startAt + 5});
  const auto refused = rt->continueConversation(next);
  EXPECT_EQ(failureCode(refused), "playback_mute_follow_up_receipt_mismatch");
  const auto applied = codes(refused.appliedEffects);
  // The mute is listed once its follow-up is accepted, not when its receipt arrives. Here the
  // receipt was good and the event was refused, so the count stays at 0.
  EXPECT_EQ(std::count(applied.begin(), applied.end(), "playback_mute"), 0);
}

TEST_F(RuntimeTest, RejectionsAndEmptyTransitionsDoNotPoison) {
  auto rt = runtime();
  const auto idle = rt->tick();
  EXPECT_EQ(failureCode(idle), "none");
  EXPECT_TRUE(idle.appliedEffects.empty());
  EXPECT_TRUE(idle.state == rt->snapshot());

  // Nothing has been started, so the reducer itself turns the stop down. No effect is attempted,
  // which is why this failure leaves the runtime usable.
  const auto rejected = rt->stopSession({f::owner, f::conversationID, f::generation, ExplicitSessionControl::fnVoiceTurn, {}});
  EXPECT_TRUE(rejected.failure == BoundedSessionRuntimeFailure::reducerRejected(Rejection::noActiveSession));
  EXPECT_EQ(failureCode(rejected), "session_reducer_rejected");
  EXPECT_TRUE(rejected.state == idle.state);
  // A poisoned runtime would answer with the old code here. The start succeeds, so the rejection
  // was not remembered.
  EXPECT_EQ(failureCode(rt->startRecording(recordingStart())), "none");
}

TEST_F(RuntimeTest, ACallFromInsideABindingIsRefusedAndReadsShowTheSettledState) {
  auto rt = runtime();
  const State before = rt->snapshot();
  std::optional<BoundedSessionRuntimeTransaction> inside;
  std::optional<State> readInside;
  // The outer optional tells whether the binding ran at all, the inner one whether there was a
  // pill to show. The assertion on inside must come before these are dereferenced.
  std::optional<std::optional<PrivacyPillProjection>> pillInside;
  script.duringApply = [&] {
    inside = rt->tick();
    readInside = rt->snapshot();
    pillInside = rt->privacyPill();
  };
  const auto outer = rt->startRecording(recordingStart());
  ASSERT_TRUE(inside);
  EXPECT_TRUE(inside->failure == BoundedSessionRuntimeFailure::transactionInFlight());
  EXPECT_EQ(failureCode(*inside), "session_transaction_in_flight");
  // The start is already being carried out, yet the refused call and the reads inside it still see
  // the state from before. The new state shows once the outer call has settled.
  EXPECT_TRUE(inside->state == before);
  EXPECT_TRUE(*readInside == before);
  EXPECT_FALSE(*pillInside);
  EXPECT_EQ(failureCode(outer), "none");
  EXPECT_TRUE(rt->snapshot() == outer.state);
  EXPECT_EQ(failureCode(rt->tick()), "none");
}

TEST_F(RuntimeTest, ACallFromAnotherThreadDuringABindingIsRefusedNotQueued) {
  auto rt = runtime();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook holds the first thread inside its transaction until the main thread lets go. A
  // promise takes one value and throws on a second, so the hook has to run a single time.
  script.duringApply = [&] {
    entered.set_value();
    released.wait();
  };
  std::thread first([&] { EXPECT_EQ(failureCode(rt->startRecording(recordingStart())), "none"); });
  // Without this wait the tick could run before the start had begun and would then succeed.
  entered.get_future().wait();
  // The binding is released only after this call returns. If the tick were queued behind the
  // start, each would wait for the other and the test would hang.
  EXPECT_EQ(failureCode(rt->tick()), "session_transaction_in_flight");
  EXPECT_FALSE(rt->snapshot().activeSession);
  release.set_value();
  // Joining first makes sure the start has finished before its session is looked for.
  first.join();
  EXPECT_TRUE(rt->snapshot().activeSession);
}

}  // namespace
}  // namespace roridud
