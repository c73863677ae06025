/*
 * Drives a DictationCheckpointRecoveryQueue through the life of an external delivery intent: exact
 * text is staged for a session, an intent is prepared, marked confirmed or ambiguous, and then
 * completed or purged together with the session's segments. The fixture gives the queue an
 * in-memory store that counts writes and can fail chosen ones, so tests compare what the queue
 * reports with what the slots hold. Methods ending in Unlocked are called with the queue's lock
 * held; confirming, marking ambiguous, completing and purging are called without it. Tests that
 * need a restart open a second queue over the same store.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/async/ManualClock.hpp"
#include "durability/CheckpointTestSupport.hpp"
#include "durability/DictationCheckpointRecoveryQueue.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using testing::recoveryError;
using testing::transcriptSaying;
using IntentError = DictationCheckpointRecoveryError;
using IntentKind = DictationExternalDeliveryKind;
using IntentState = DictationExternalDeliveryIntentState;

// Counted in bytes and inclusive: a text of 262,144 bytes can be staged, one of 262,145 cannot.
// Staging gets the bound as an argument, while preparation refuses an oversized payload without
// being given one.
constexpr std::size_t bound = 262'144;

// Uses a mutation source that preparation accepts, so a refusal in a test that uses this payload
// comes from something else.
DictationTextDeliveryPayload dictationPayload(std::string text) {
  return DictationTextDeliveryPayload{2, std::move(text), ResponseTextMutationSource::fidelityArtifact};
}

// A finished dictation of one checkpoint and an empty final tail, ready for delivery.
class IntentTest : public ::testing::Test {
 protected:
  // Declared ahead of the queue because members are constructed in declaration order and the queue
  // is built from the store, the random source and the clock's neighbours above it.
  testing::MemorySlotPersistence persistence;
  crypto::DeterministicRandomSource random{11};
  // Stands still until a test advances it, which is why timestamps can be compared with now() for
  // equality.
  ManualClock clock{Date{700'000'000.0}};
  DictationCheckpointRecoveryQueue queue{persistence, 5, random};
  // Overwritten in SetUp with the session ID that the first append returns.
  Uuid session{Uuid::ByteArray{}};

  // The first append names no session and yields one; the second passes it on, so both segments
  // belong together. The tail is empty and is not marked complete here, yet the session counts as
  // finished; a tail that carries audio has to be completed first.
  void SetUp() override {
    const auto first = queue.append(Bytes(4), DictationCheckpointSegmentKind::checkpoint, "App", std::nullopt, now());
    session = first.sessionID;
    queue.markComplete(first.id, transcriptSaying("hello"));
    (void)queue.append({}, DictationCheckpointSegmentKind::finalTail, "App", session, now());
  }
  Date now() const { return clock.wallNow(); }
  // Sums segment-slot and intent-slot writes, so an unchanged value shows that neither kind of
  // slot was touched.
  int writes() const { return persistence.slotWrites + persistence.intentWrites; }

  // Takes the lock itself, so a test must not call it while already holding the queue's lock.
  void stage(std::string_view text) {
    std::lock_guard guard(queue.lock());
    queue.stageExactDeliveryTextUnlocked(text, session, bound);
  }
  // Stages and prepares under one lock. With nothing staged yet this costs two writes, the staged
  // text first and the intent second, and the failure tests count on that order. If the same text
  // is already staged, just the intent is written.
  DictationExternalDeliveryIntent prepare(std::string text = "hello") {
    std::lock_guard guard(queue.lock());
    queue.stageExactDeliveryTextUnlocked(text, session, bound);
    return queue.prepareExternalDeliveryUnlocked(session, IntentKind::pasteOrClipboardRescue, dictationPayload(text),
                                                 std::nullopt, now());
  }
  // Returns a copy taken under the lock, so the result is a snapshot and has to be fetched again
  // after each change.
  std::optional<DictationExternalDeliveryIntent> intent() {
    std::lock_guard guard(queue.lock());
    return queue.deliveryIntentUnlocked();
  }
  // False without an intent and for one freshly prepared by this queue; true once it is confirmed
  // or ambiguous, or when it was found in the store at start.
  bool explicitResolution() {
    std::lock_guard guard(queue.lock());
    return queue.deliveryIntentRequiresExplicitResolutionUnlocked();
  }
};

TEST_F(IntentTest, StagingBoundsAndRepeats) {
  EXPECT_EQ(recoveryError([&] { stage(""); }), IntentError::invalidDeliveryIntentState);
  EXPECT_EQ(recoveryError([&] { stage(std::string(bound + 1, 'x')); }), IntentError::invalidDeliveryIntentState);
  const int before = writes();
  // The accented letter takes two bytes in UTF-8, so 262,142 + 2 reaches the bound exactly;
  // counted in characters the text would be one shorter.
  stage(std::string(bound - 2, 'x') + "\u00e9");  // exactly 262,144 bytes
  EXPECT_EQ(writes(), before + 1);
  // A canonically equivalent text is the same text: nothing is written again.
  stage(std::string(bound - 2, 'x') + "\u00e9");
  {
    // Locks by hand because stage() passes the fixed bound. The decomposed spelling needs three
    // bytes, one for the letter and two for the accent, which makes 262,145 and calls for bound +
    // 1.
    std::lock_guard guard(queue.lock());
    EXPECT_EQ(recoveryError([&] { queue.stageExactDeliveryTextUnlocked(std::string(bound - 2, 'x') + "e\u0301", session, bound + 1); }),
              std::nullopt);
  }
  EXPECT_EQ(writes(), before + 1);
  // The session is the same; it is the differing text that conflicts with what is already staged.
  EXPECT_EQ(recoveryError([&] { stage("another text"); }), IntentError::conflictingSession);
  // The spelling staged first is kept; the equivalent repeat did not replace it.
  EXPECT_EQ(queue.stagedExactDeliveryText(), std::string(bound - 2, 'x') + "\u00e9");
}

TEST_F(IntentTest, StagingNeedsACompleteFinalTailAndNoIntent) {
  testing::MemorySlotPersistence pendingStore;
  DictationCheckpointRecoveryQueue pending(pendingStore, 5, random);
  // Two bytes of audio and no transcript: this tail is still pending, unlike the empty one in
  // SetUp.
  const auto tail = pending.append(Bytes(2), DictationCheckpointSegmentKind::finalTail, "App", std::nullopt, now());
  {
    std::lock_guard guard(pending.lock());
    EXPECT_EQ(recoveryError([&] { pending.stageExactDeliveryTextUnlocked("x", tail.sessionID, bound); }),
              IntentError::invalidDeliveryIntentState);
  }
  testing::MemorySlotPersistence tailless;
  DictationCheckpointRecoveryQueue noTail(tailless, 5, random);
  // The opposite gap: the one segment is complete, but no final tail says that the dictation has
  // ended.
  const auto checkpoint = noTail.append(Bytes(2), DictationCheckpointSegmentKind::checkpoint, "App", std::nullopt, now());
  noTail.markComplete(checkpoint.id, transcriptSaying("x"));
  {
    std::lock_guard guard(noTail.lock());
    EXPECT_EQ(recoveryError([&] { noTail.stageExactDeliveryTextUnlocked("x", checkpoint.sessionID, bound); }),
              IntentError::invalidDeliveryIntentState);
  }
  (void)prepare();
  // Repeating the same text is harmless before preparation, but once an intent exists even that is
  // refused.
  EXPECT_EQ(recoveryError([&] { stage("hello"); }), IntentError::invalidDeliveryIntentState);
}

// The fixture's session is ready for delivery, so each case in the table is refused for its kind
// or payload alone.
TEST_F(IntentTest, PreparationRefusals) {
  struct Case {
    const char* name;
    IntentKind kind;
    std::optional<DictationTextDeliveryPayload> text;
    std::optional<QuestionAnswerDeliveryPayload> answer;
    IntentError error;
  };
  // Several cases break more than one rule and so fix which error wins. A paste with an answer and
  // no text reports the answer mismatch, not the missing text; a valid answer accompanied by text
  // reports the text.
  const Case cases[] = {
      {"legacy kind", IntentKind::legacyRecoveredClipboardCopy, dictationPayload("x"), std::nullopt,
       IntentError::invalidDeliveryIntentState},
      {"answer kind without answer", IntentKind::questionAnswerText, dictationPayload("x"), std::nullopt,
       IntentError::questionAnswerPayloadRequired},
      {"paste with an answer", IntentKind::pasteOrClipboardRescue, std::nullopt, QuestionAnswerDeliveryPayload{1, "x"},
       IntentError::questionAnswerPayloadRequired},
      {"blank answer", IntentKind::questionAnswerText, std::nullopt, QuestionAnswerDeliveryPayload{1, " \n\t"},
       IntentError::invalidQuestionAnswerPayload},
      {"answer of schema 2", IntentKind::questionAnswerText, std::nullopt, QuestionAnswerDeliveryPayload{2, "x"},
       IntentError::invalidQuestionAnswerPayload},
      {"answer with a text payload too", IntentKind::questionAnswerText, dictationPayload("x"),
       QuestionAnswerDeliveryPayload{1, "x"}, IntentError::dictationTextPayloadRequired},
      {"paste without payload", IntentKind::pasteOrClipboardRescue, std::nullopt, std::nullopt,
       IntentError::dictationTextPayloadRequired},
      {"mutation source none", IntentKind::pasteOrClipboardRescue,
       DictationTextDeliveryPayload{2, "x", ResponseTextMutationSource::none}, std::nullopt,
       IntentError::invalidDictationTextPayload},
      {"empty text", IntentKind::pasteOrClipboardRescue, dictationPayload(""), std::nullopt, IntentError::invalidDictationTextPayload},
      {"text over the bound", IntentKind::pasteOrClipboardRescue, dictationPayload(std::string(bound + 1, 'x')),
       std::nullopt, IntentError::invalidDictationTextPayload},
  };
  std::lock_guard guard(queue.lock());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recoveryError([&] { (void)queue.prepareExternalDeliveryUnlocked(session, c.kind, c.text, c.answer, now()); }),
              c.error);
  }
  // A refusal comes before anything is stored, so the intent slot has not been written since the
  // fixture was built.
  EXPECT_EQ(persistence.intentWrites, 0);
  // Another session's dictation is not this one to deliver.
  EXPECT_EQ(recoveryError([&] {
              (void)queue.prepareExternalDeliveryUnlocked(Uuid(Uuid::ByteArray{1}), IntentKind::pasteOrClipboardRescue,
                                                          dictationPayload("x"), std::nullopt, now());
            }),
            IntentError::invalidDeliveryIntentState);
}

TEST_F(IntentTest, PreparationNeedsEverySegmentCompleteAndOnlyOneIntent) {
  testing::MemorySlotPersistence pendingStore;
  DictationCheckpointRecoveryQueue pending(pendingStore, 5, random);
  // This checkpoint gets no transcript, so the session stays unfinished although its final tail
  // exists.
  const auto first = pending.append(Bytes(2), DictationCheckpointSegmentKind::checkpoint, "App", std::nullopt, now());
  (void)pending.append({}, DictationCheckpointSegmentKind::finalTail, "App", std::nullopt, now());
  // Guards the other queue, so the prepare() call below can still take the lock of the fixture's
  // queue.
  std::lock_guard pendingGuard(pending.lock());
  EXPECT_EQ(recoveryError([&] {
              (void)pending.prepareExternalDeliveryUnlocked(first.sessionID, IntentKind::pasteOrClipboardRescue,
                                                            dictationPayload("x"), std::nullopt, now());
            }),
            IntentError::invalidDeliveryIntentState);

  const auto prepared = prepare();
  EXPECT_EQ(prepared.state, IntentState::prepared);
  EXPECT_EQ(prepared.schemaVersion, 2);
  EXPECT_EQ(prepared.createdAt, now());
  EXPECT_FALSE(explicitResolution());
  // Taken after prepare() and explicitResolution(), since both acquire this same lock.
  std::lock_guard guard(queue.lock());
  // Unlike staging, preparation is not repeatable: an identical second request is an error, so one
  // delivery cannot get two intents.
  EXPECT_EQ(recoveryError([&] {
              (void)queue.prepareExternalDeliveryUnlocked(session, IntentKind::pasteOrClipboardRescue, dictationPayload("hello"),
                                                          std::nullopt, now());
            }),
            IntentError::deliveryIntentExists);
}

TEST_F(IntentTest, ConfirmedDeliveryCompletesAndFreesTheSession) {
  const auto prepared = prepare();
  // Completion frees the recovery data, so it is refused while the delivery is merely prepared.
  EXPECT_EQ(recoveryError([&] { queue.completeConfirmedExternalDelivery(prepared.id); }), IntentError::invalidDeliveryIntentState);
  // Moves time on so that the confirmation time differs from createdAt.
  clock.advance(2s);
  queue.confirmExternalDelivery(prepared.id, now());
  const int afterFirstConfirm = persistence.intentWrites;
  // A repeated confirmation is accepted but ignored: nothing is written, and updatedAt keeps the
  // first confirmation's time instead of the later one passed here.
  queue.confirmExternalDelivery(prepared.id, now().adding(1));
  EXPECT_EQ(persistence.intentWrites, afterFirstConfirm);
  EXPECT_EQ(intent()->state, IntentState::effectConfirmed);
  EXPECT_EQ(intent()->updatedAt, now());
  EXPECT_TRUE(explicitResolution());
  EXPECT_EQ(persistence.intentSlot->intent->state, IntentState::effectConfirmed);
  // A wrong ID is an invalid state while an intent exists; after completion, even the right ID
  // reports a missing intent.
  EXPECT_EQ(recoveryError([&] { queue.completeConfirmedExternalDelivery(Uuid(Uuid::ByteArray{5})); }),
            IntentError::invalidDeliveryIntentState);

  queue.completeConfirmedExternalDelivery(prepared.id);
  EXPECT_FALSE(queue.hasSegments());
  EXPECT_EQ(intent(), std::nullopt);
  EXPECT_FALSE(explicitResolution());
  // Freed slots are overwritten with empty values, so the store keeps an empty intent slot rather
  // than none.
  EXPECT_EQ(persistence.intentSlot, DictationExternalDeliveryIntentSlot{});
  for (const auto& [index, slot] : persistence.slots) EXPECT_EQ(slot, DictationCheckpointSlot{}) << index;
  EXPECT_EQ(recoveryError([&] { queue.completeConfirmedExternalDelivery(prepared.id); }), IntentError::deliveryIntentMissing);
  // The next dictation starts over at sequence 0.
  EXPECT_EQ(queue.append({}, DictationCheckpointSegmentKind::checkpoint, "App", std::nullopt, now()).sequence, 0);
}

TEST_F(IntentTest, AmbiguousDeliveryIsOnlyEverPurged) {
  const auto prepared = prepare();
  queue.markExternalDeliveryAmbiguous(prepared.id, now());
  EXPECT_TRUE(explicitResolution());
  clock.advance(3s);
  // Marking again is allowed and refreshes updatedAt, in contrast to a repeated confirmation.
  queue.markExternalDeliveryAmbiguous(prepared.id, now());
  EXPECT_EQ(intent()->updatedAt, now());
  EXPECT_EQ(persistence.intentSlot->intent->state, IntentState::ambiguous);
  EXPECT_EQ(recoveryError([&] { queue.confirmExternalDelivery(prepared.id, now()); }), IntentError::invalidDeliveryIntentState);
  EXPECT_EQ(recoveryError([&] { queue.completeConfirmedExternalDelivery(prepared.id); }), IntentError::invalidDeliveryIntentState);

  // Purging checks the session: a foreign ID is refused and the segments stay.
  EXPECT_EQ(recoveryError([&] { queue.purgeSessionAndExternalDeliveryIntent(Uuid(Uuid::ByteArray{3})); }),
            IntentError::invalidDeliveryIntentState);
  EXPECT_TRUE(queue.hasSegments());
  queue.purgeSessionAndExternalDeliveryIntent(session);
  EXPECT_FALSE(queue.hasSegments());
  EXPECT_EQ(intent(), std::nullopt);
  EXPECT_EQ(persistence.intentSlot, DictationExternalDeliveryIntentSlot{});

  const int before = writes();
  // With nothing left, a purge succeeds without a write, whereas completing again would be an
  // error.
  queue.purgeSessionAndExternalDeliveryIntent(session);
  EXPECT_EQ(writes(), before);
}

TEST_F(IntentTest, IntentFoundAtStartNeedsAnExplicitDecision) {
  (void)prepare();
  // Reads the same store as a restart would. The state is still prepared, but this queue did not
  // prepare it and cannot tell whether the delivery happened, so a decision is required.
  DictationCheckpointRecoveryQueue reopened(persistence, 5, random);
  std::lock_guard guard(reopened.lock());
  ASSERT_TRUE(reopened.deliveryIntentUnlocked());
  EXPECT_EQ(reopened.deliveryIntentUnlocked()->state, IntentState::prepared);
  EXPECT_TRUE(reopened.deliveryIntentRequiresExplicitResolutionUnlocked());
}

TEST_F(IntentTest, LegacyIntentCanOnlyBePurged) {
  DictationExternalDeliveryIntent legacy;
  legacy.schemaVersion = 1;
  legacy.id = Uuid(Uuid::ByteArray{4});
  legacy.sessionID = session;
  legacy.kind = IntentKind::legacyRecoveredClipboardCopy;
  legacy.state = IntentState::legacyReadyForExplicitCopy;
  // Planted straight in the store, since preparation refuses the legacy kind; the queue opened
  // next picks it up.
  persistence.intentSlot = DictationExternalDeliveryIntentSlot{1, legacy};
  DictationCheckpointRecoveryQueue reopened(persistence, 5, random);
  // The IDs match in these three calls, so it is the legacy state that is refused.
  EXPECT_EQ(recoveryError([&] { reopened.markExternalDeliveryAmbiguous(legacy.id, now()); }), IntentError::invalidDeliveryIntentState);
  EXPECT_EQ(recoveryError([&] { reopened.confirmExternalDelivery(legacy.id, now()); }), IntentError::invalidDeliveryIntentState);
  EXPECT_EQ(recoveryError([&] { reopened.completeConfirmedExternalDelivery(legacy.id); }), IntentError::invalidDeliveryIntentState);
  reopened.purgeSessionAndExternalDeliveryIntent(session);
  EXPECT_FALSE(reopened.hasSegments());
  EXPECT_EQ(persistence.intentSlot, DictationExternalDeliveryIntentSlot{});
}

TEST_F(IntentTest, FailedWritesLeaveMemoryAsOnDisk) {
  // The first argument is how many writes fail, the second how many succeed before that: (1) fails
  // the next write, (1, 1) the second, (1, 2) the third.
  persistence.failWrites(1);
  EXPECT_EQ(recoveryError([&] { (void)prepare(); }), IntentError::storageUnavailable);  // the staging write failed
  EXPECT_EQ(queue.stagedExactDeliveryText(), std::nullopt);
  persistence.failWrites(1, 1);
  EXPECT_EQ(recoveryError([&] { (void)prepare(); }), IntentError::storageUnavailable);  // staged, then the intent failed
  EXPECT_EQ(queue.stagedExactDeliveryText(), "hello");
  EXPECT_EQ(intent(), std::nullopt);

  // The text survived the failed attempt, so this retry writes just the intent.
  const auto prepared = prepare();
  persistence.failWrites(1);
  EXPECT_EQ(recoveryError([&] { queue.confirmExternalDelivery(prepared.id, now()); }), IntentError::storageUnavailable);
  // Memory changes after the write succeeds, so a failed confirmation leaves the intent prepared
  // and the same call can be repeated.
  EXPECT_EQ(intent()->state, IntentState::prepared);
  EXPECT_FALSE(explicitResolution());
  queue.confirmExternalDelivery(prepared.id, now());
  // Completion frees both slots, then the intent-slot write fails: the confirmed intent stays for a later purge.
  persistence.failWrites(1, 2);
  EXPECT_EQ(recoveryError([&] { queue.completeConfirmedExternalDelivery(prepared.id); }), IntentError::storageUnavailable);
  EXPECT_FALSE(queue.hasSegments());
  EXPECT_EQ(intent()->state, IntentState::effectConfirmed);
  EXPECT_EQ(persistence.intentSlot->intent->state, IntentState::effectConfirmed);
  // The purge works with the segments already gone, because the remaining intent still names the
  // session.
  queue.purgeSessionAndExternalDeliveryIntent(session);
  EXPECT_EQ(intent(), std::nullopt);
}

TEST_F(IntentTest, ClearingStopsAtTheFirstFailedSlot) {
  (void)prepare();
  // The first slot is emptied and the second write fails. The intent is cleared after the segment
  // slots, so it is still there to account for the segment that remains.
  persistence.failWrites(1, 1);
  EXPECT_EQ(recoveryError([&] { queue.purgeSessionAndExternalDeliveryIntent(session); }), IntentError::storageUnavailable);
  EXPECT_TRUE(queue.hasSegments());
  EXPECT_EQ(persistence.slots[0], DictationCheckpointSlot{});
  EXPECT_TRUE(persistence.slots[1].segment.has_value());
  EXPECT_TRUE(intent().has_value());
}

}  // namespace
}  // namespace roridud
