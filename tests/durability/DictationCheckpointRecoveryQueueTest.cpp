/*
 * Drives the recovery queue through appending, claiming, failing, completing and assembling, with
 * slots in memory and a clock that moves only when a test advances it. The queue reads its slots
 * when it is constructed, so tests that need earlier state fill the persistence before they make
 * the queue. Most checks look at the queue's answers and at the stored slots together, because the
 * two must agree after each successful write and after each failed one.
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
using E = DictationCheckpointRecoveryError;
using Kind = DictationCheckpointSegmentKind;
using State = DictationCheckpointSegmentState;

// GoogleTest builds a new fixture for each test, so the slots, the random sequence and the time
// start afresh. The members outlive the queue a test makes from them.
class QueueTest : public ::testing::Test {
 protected:
  testing::MemorySlotPersistence persistence;
  crypto::DeterministicRandomSource random{7};
  ManualClock clock{Date{700'000'000.0}};

  // The queue is constructed directly in the caller's variable, with no copy or move. Loading
  // happens here, so inconsistent slots make this call throw.
  DictationCheckpointRecoveryQueue makeQueue(std::int64_t attempts = 5) {
    return DictationCheckpointRecoveryQueue(persistence, attempts, random);
  }
  Date now() const { return clock.wallNow(); }
  // Builds a segment to be put straight into a slot, past the checks of append. The id is the
  // given byte followed by zeros, so segments of one test need different bytes.
  static DictationCheckpointSegment held(std::int64_t sequence, Kind kind, State state, const Uuid& session,
                                         std::uint8_t idByte) {
    DictationCheckpointSegment segment;
    segment.id = Uuid(Uuid::ByteArray{idByte});
    segment.sessionID = session;
    segment.sequence = sequence;
    segment.kind = kind;
    segment.state = state;
    // A complete segment without a transcript would be refused on loading.
    if (state == State::complete) segment.transcript = transcriptSaying("s" + std::to_string(sequence));
    return segment;
  }
};

const Bytes twoSeconds(96'000, 0x20);

// Audio must consist of whole 16-bit samples and stay within the size limit, and a queue holds one
// dictation at a time, which its final tail closes.
TEST_F(QueueTest, AppendChecksAudioAndKeepsOneDictation) {
  auto queue = makeQueue();
  struct Case {
    std::size_t bytes;
    std::optional<E> error;
  };
  // 14,400,000 bytes is the largest size accepted and 3 is odd. Empty audio is valid.
  const Case cases[] = {{14'400'001, E::invalidAudio}, {3, E::invalidAudio}, {14'400'000, std::nullopt}, {0, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(recoveryError([&] { (void)queue.append(Bytes(c.bytes), Kind::checkpoint, "App", std::nullopt, now()); }),
              c.error);
  }
  // Two of the four appends were accepted, and the refused ones never reached the store.
  EXPECT_EQ(persistence.slotWrites, 2);
  const auto session = *queue.activeSessionID();
  EXPECT_EQ(recoveryError([&] { (void)queue.append({}, Kind::checkpoint, "App", Uuid::random(random), now()); }),
            E::conflictingSession);
  // Without a session the segment joins the dictation already held. Sequences 0 and 1 are taken,
  // so it gets 2.
  const auto tail = queue.append(twoSeconds, Kind::finalTail, "App", std::nullopt, now());
  EXPECT_EQ(tail.sessionID, session);
  EXPECT_EQ(tail.sequence, 2);
  EXPECT_EQ(tail.state, State::pending);
  EXPECT_TRUE(queue.finalRequested());
  // The tail carries audio and still has to be transcribed.
  EXPECT_FALSE(queue.allComplete());
  // After the final tail nothing more can be added, whether the right session is named or none is.
  EXPECT_EQ(recoveryError([&] { (void)queue.append({}, Kind::checkpoint, "App", session, now()); }),
            E::conflictingSession);
  EXPECT_EQ(recoveryError([&] { (void)queue.append({}, Kind::checkpoint, "App", std::nullopt, now()); }),
            E::conflictingSession);
}

// A final tail without audio has nothing to transcribe, so it is stored as complete with an empty
// transcript and can finish the dictation by itself.
TEST_F(QueueTest, EmptyFinalTailIsCompleteAtOnceAndNamesAreCut) {
  auto queue = makeQueue();
  const auto first = queue.append(twoSeconds, Kind::checkpoint, std::string(200, 'n'), std::nullopt, now());
  EXPECT_EQ(first.appName, std::string(128, 'n'));
  EXPECT_EQ(first.nextAttemptAt, now());
  queue.markComplete(first.id, transcriptSaying("one"));
  EXPECT_FALSE(queue.allComplete());  // every held segment complete, but no final tail yet
  const auto tail = queue.append({}, Kind::finalTail, "App", std::nullopt, now());
  EXPECT_EQ(tail.state, State::complete);
  EXPECT_EQ(tail.transcript, DictationCheckpointTranscript{});
  EXPECT_TRUE(queue.allComplete());
  // With nothing pending there is no time to wake up for.
  EXPECT_EQ(queue.nextRetryDate(), std::nullopt);
}

// The persistence has 12 slots by default, so the thirteenth append finds no free one and fails
// before it writes.
TEST_F(QueueTest, FullQueueWritesNothing) {
  auto queue = makeQueue();
  for (int index = 0; index < 12; ++index) (void)queue.append({}, Kind::checkpoint, "App", std::nullopt, now());
  EXPECT_EQ(recoveryError([&] { (void)queue.append({}, Kind::checkpoint, "App", std::nullopt, now()); }),
            E::queueFull);
  EXPECT_EQ(persistence.slotWrites, 12);
}

// The slot index says nothing about order. Slot 0 is free and takes the new segment, while its
// sequence is the largest held plus one: 5 + 1 = 6, not the number of segments.
TEST_F(QueueTest, SequenceFollowsTheLargestHeldWhileTheSlotIsTheFirstFree) {
  const Uuid session = Uuid::random(random);
  persistence.slots[1] = {1, held(5, Kind::checkpoint, State::pending, session, 1)};
  persistence.slots[2] = {1, held(3, Kind::checkpoint, State::pending, session, 2)};
  auto queue = makeQueue();
  const auto appended = queue.append({}, Kind::checkpoint, "App", std::nullopt, now());
  EXPECT_EQ(appended.sequence, 6);
  ASSERT_TRUE(persistence.slots[0].segment);
  EXPECT_EQ(persistence.slots[0].segment->id, appended.id);
  // Methods whose names end in Unlocked leave locking to the caller, so the guard has to live as
  // long as their use.
  std::lock_guard guard(queue.lock());
  const auto ordered = queue.orderedSegmentsUnlocked();
  // The order comes from the sequences, so the slots appear as 2, 1, 0.
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].sequence, 3);
  EXPECT_EQ(ordered[1].sequence, 5);
  EXPECT_EQ(ordered[2].sequence, 6);
}

// Only the first incomplete segment may be claimed, so text is transcribed in the order it was
// spoken, and a waiting or exhausted head holds back everything behind it.
TEST_F(QueueTest, ClaimsFollowStrictOrderWithBackoffUntilExhaustedThenRearm) {
  auto queue = makeQueue(5);
  const auto head = queue.append(twoSeconds, Kind::checkpoint, "App", std::nullopt, now());
  const auto later = queue.append(twoSeconds, Kind::checkpoint, "App", std::nullopt, now());

  EXPECT_FALSE(queue.claimExternalAttempt(later.id));  // not the head
  // The wait doubles with each failure. A limit of five attempts leaves four waits, because the
  // fifth failure exhausts the segment.
  const double expectedDelays[] = {2, 4, 8, 16};
  for (double delay : expectedDelays) {
    SCOPED_TRACE(delay);
    const auto claimed = queue.claimNextDue(now());
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->id, head.id);
    EXPECT_EQ(queue.claimNextDue(now()), std::nullopt);  // in flight
    EXPECT_EQ(queue.nextRetryDate(), std::nullopt);
    // Reporting the failure also releases the claim, without which the next pass could not claim
    // the segment again.
    EXPECT_EQ(queue.markFailure(head.id, now()), State::pending);
    EXPECT_EQ(queue.nextRetryDate(), now().adding(delay));
    // Not due yet: the schedule holds it back and nothing behind it moves.
    clock.advance(std::chrono::milliseconds(static_cast<int>(delay * 1000) - 1));
    EXPECT_EQ(queue.claimNextDue(now()), std::nullopt);
    // This completes the wait exactly, for example 1999 ms + 1 ms = 2 s. A segment is due at its
    // time and not just after it.
    clock.advance(1ms);
  }
  // The fifth failure exhausts it; an attempt started outside the schedule can still claim a waiting head.
  ASSERT_TRUE(queue.claimExternalAttempt(head.id));
  // The first claim is still in flight, so a second one is refused.
  EXPECT_FALSE(queue.claimExternalAttempt(head.id));
  EXPECT_EQ(queue.markFailure(head.id, now()), State::exhausted);
  EXPECT_TRUE(queue.hasExhaustedSegment());
  // An exhausted segment is stored with the far-future date, so no amount of waiting makes it due.
  EXPECT_EQ(persistence.slots[0].segment->nextAttemptAt, checkpoint_limits::farFuture);
  EXPECT_EQ(persistence.slots[0].segment->attemptCount, 5);
  clock.advance(1h);
  EXPECT_EQ(queue.claimNextDue(now()), std::nullopt);  // the exhausted head blocks the pending one behind it
  EXPECT_EQ(queue.nextRetryDate(), std::nullopt);

  clock.advance(3s);
  // Arming again resets the attempt count to 0 and makes the segment due at the given time, so it
  // gets a full set of attempts.
  queue.rearmExhausted(now());
  EXPECT_FALSE(queue.hasExhaustedSegment());
  EXPECT_EQ(persistence.slots[0].segment->state, State::pending);
  EXPECT_EQ(persistence.slots[0].segment->attemptCount, 0);
  EXPECT_EQ(queue.nextRetryDate(), now());
  const auto again = queue.claimNextDue(now());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, head.id);
  queue.markComplete(head.id, transcriptSaying("first"));
  EXPECT_EQ(persistence.slots[0].segment->nextAttemptAt, checkpoint_limits::farFuture);
  // The later segment has been due since it was appended. Completing the head was all it waited
  // for.
  const auto next = queue.claimNextDue(now());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, later.id);
}

// The wait stops growing at 30 seconds: the fifth failure would give 32 by doubling and gives 30.
// With eight attempts there are seven waits before the segment is exhausted.
TEST_F(QueueTest, LongerLimitsWaitThirtySeconds) {
  auto queue = makeQueue(8);
  const auto head = queue.append({}, Kind::checkpoint, "App", std::nullopt, now());
  const double expected[] = {2, 4, 8, 16, 30, 30, 30};
  for (double delay : expected) {
    // No claim comes before these calls; a failure is counted for a pending segment either way.
    EXPECT_EQ(queue.markFailure(head.id, now()), State::pending);
    EXPECT_EQ(queue.nextRetryDate(), now().adding(delay));
  }
  EXPECT_EQ(queue.markFailure(head.id, now()), State::exhausted);
}

// An outcome for an id that isn't held is an error, and an outcome that can't be stored must leave
// the segment as it was.
TEST_F(QueueTest, OutcomesOfUnknownSegmentsAndFailedWrites) {
  auto queue = makeQueue();
  EXPECT_EQ(recoveryError([&] { queue.markComplete(Uuid::random(random), transcriptSaying("x")); }),
            E::segmentNotFound);
  EXPECT_EQ(recoveryError([&] { (void)queue.markFailure(Uuid::random(random), now()); }), E::segmentNotFound);

  const auto head = queue.append(twoSeconds, Kind::checkpoint, "App", std::nullopt, now());
  ASSERT_TRUE(queue.claimNextDue(now()));
  // One failure for each of the next two calls. The markComplete further down is the third write
  // and succeeds.
  persistence.failWrites(2);
  EXPECT_EQ(recoveryError([&] { queue.markComplete(head.id, transcriptSaying("x")); }), E::storageUnavailable);
  EXPECT_EQ(recoveryError([&] { (void)queue.markFailure(head.id, now()); }), E::storageUnavailable);
  // Memory did not run ahead of disk, and the claim stays so the segment is not handed out twice.
  EXPECT_EQ(persistence.slots[0].segment->state, State::pending);
  EXPECT_FALSE(queue.allComplete());
  EXPECT_EQ(queue.claimNextDue(now()), std::nullopt);
  EXPECT_FALSE(queue.claimExternalAttempt(head.id));
  queue.markComplete(head.id, transcriptSaying("x"));
  EXPECT_EQ(persistence.slots[0].segment->state, State::complete);
  EXPECT_EQ(persistence.slots[0].segment->pcm16, twoSeconds);  // the audio survived the failed rewrites
}

// Segments are armed and saved one by one. A failure in the middle leaves the earlier ones armed
// and the later ones exhausted, and the queue reports just that mixture.
TEST_F(QueueTest, RearmStopsAtTheFirstFailedWrite) {
  const Uuid session = Uuid::random(random);
  persistence.slots[0] = {1, held(0, Kind::checkpoint, State::exhausted, session, 1)};
  persistence.slots[1] = {1, held(1, Kind::checkpoint, State::exhausted, session, 2)};
  auto queue = makeQueue();
  // Lets the write of slot 0 pass and fails the write of slot 1.
  persistence.failWrites(1, 1);
  EXPECT_EQ(recoveryError([&] { queue.rearmExhausted(now()); }), E::storageUnavailable);
  EXPECT_EQ(persistence.slots[0].segment->state, State::pending);
  EXPECT_EQ(persistence.slots[1].segment->state, State::exhausted);
  EXPECT_TRUE(queue.hasExhaustedSegment());
  // The head is pending again and due now, although the segment behind it is still exhausted.
  EXPECT_EQ(queue.nextRetryDate(), now());
}

// Looking back from sequence 3, the nearest text is the empty one of sequence 1, which is skipped
// in favour of sequence 0.
TEST_F(QueueTest, ContextTailTakesTheLastNonEmptyTextBefore) {
  auto queue = makeQueue();
  const auto zero = queue.append({}, Kind::checkpoint, "App", std::nullopt, now());
  const auto one = queue.append({}, Kind::checkpoint, "App", std::nullopt, now());
  const std::string longText = std::string(150, 'a') + "\r\n" + std::string(150, 'b');
  queue.markComplete(zero.id, transcriptSaying(longText));
  queue.markComplete(one.id, transcriptSaying(""));
  // "\r\n" is one character, and becomes two spaces.
  EXPECT_EQ(queue.contextTail(3, 200), std::string(49, 'a') + "  " + std::string(150, 'b'));
  EXPECT_EQ(queue.contextTail(3, -1), "");
  // Nothing comes before sequence 0.
  EXPECT_EQ(queue.contextTail(0, 200), "");
}

// The texts are joined in sequence order, with a blank line between final texts and a single line
// break between raw ones. An empty segment adds no separator, but its provenance still counts.
TEST_F(QueueTest, AssemblyJoinsInOrderAndMergesProvenance) {
  auto queue = makeQueue();
  const auto a = queue.append({}, Kind::checkpoint, "App", std::nullopt, now());
  const auto empty = queue.append({}, Kind::checkpoint, "App", std::nullopt, now());
  const auto b = queue.append(twoSeconds, Kind::finalTail, "App", std::nullopt, now());
  auto first = transcriptSaying("a", 0.8);
  first.transcriptSource = AgentLoopTranscriptSource::streaming;
  first.riskFlags = {"z_flag", "a_flag"};
  first.reason = "early";
  auto last = transcriptSaying("b", 0.6);
  last.riskFlags = {"a_flag"};
  last.reason = "late";
  queue.markComplete(a.id, first);
  queue.markComplete(empty.id, transcriptSaying("", 0.9));
  EXPECT_EQ(queue.assembledTranscript(), std::nullopt);  // the tail is still pending
  queue.markComplete(b.id, last);
  auto whole = queue.assembledTranscript();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->finalText, "a\n\nb");
  EXPECT_EQ(whole->rawText, "a\nb");
  // Flags are merged without duplicates and sorted, so a_flag appears once and comes first.
  EXPECT_EQ(whole->riskFlags, (std::vector<std::string>{"a_flag", "z_flag"}));
  EXPECT_EQ(whole->reason, "late");
  EXPECT_FALSE(whole->requiresConfirmation);
  EXPECT_FALSE(whole->degraded);
  EXPECT_EQ(whole->transcriptSource, AgentLoopTranscriptSource::streaming);
  // The whole is no more certain than its weakest part: the lowest of 0.8, 0.9 and 0.6.
  EXPECT_EQ(whole->transcriptConfidence, 0.6);
  EXPECT_EQ(whole->transcriptReview, std::nullopt);

  // Marking a complete segment again replaces its transcript. This one has no text, yet its
  // missing confidence removes source and confidence from the whole and makes confirmation
  // necessary.
  queue.markComplete(empty.id, transcriptSaying("", std::nullopt));
  whole = queue.assembledTranscript();
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->requiresConfirmation);
  EXPECT_EQ(whole->transcriptSource, std::nullopt);
  EXPECT_EQ(whole->transcriptConfidence, std::nullopt);
}

// Loading checks the segments and the intent together and refuses a store that breaks a rule,
// instead of repairing it or delivering text from it.
TEST_F(QueueTest, LoadRefusesInconsistentState) {
  const Uuid session = Uuid::random(random);
  const Uuid other = Uuid::random(random);
  struct Case {
    const char* name;
    std::function<void(testing::MemorySlotPersistence&)> arrange;
  };
  // Builds an intent slot for a given session and text, so a case can make just one of the two
  // disagree with the segments.
  const auto intentFor = [](const Uuid& s, std::string text) {
    DictationExternalDeliveryIntent intent;
    intent.id = Uuid(Uuid::ByteArray{9});
    intent.sessionID = s;
    intent.dictationTextPayload = DictationTextDeliveryPayload{2, std::move(text), ResponseTextMutationSource::fidelityArtifact};
    return DictationExternalDeliveryIntentSlot{1, intent};
  };
  const Case cases[] = {
      {"equal sequences",
       [&](auto& p) {
         // The ids differ, so the clash lies in the sequence alone.
         p.slots[0] = {1, held(1, Kind::checkpoint, State::pending, session, 1)};
         p.slots[1] = {1, held(1, Kind::checkpoint, State::pending, session, 2)};
       }},
      {"final tail below a checkpoint",
       [&](auto& p) {
         p.slots[0] = {1, held(0, Kind::finalTail, State::pending, session, 1)};
         p.slots[1] = {1, held(1, Kind::checkpoint, State::pending, session, 2)};
       }},
      {"two sessions",
       [&](auto& p) {
         p.slots[0] = {1, held(0, Kind::checkpoint, State::pending, session, 1)};
         p.slots[1] = {1, held(1, Kind::checkpoint, State::pending, other, 2)};
       }},
      {"complete without transcript",
       [&](auto& p) {
         auto segment = held(0, Kind::checkpoint, State::complete, session, 1);
         // held adds a transcript to complete segments, so it has to be taken away again.
         segment.transcript.reset();
         p.slots[0] = {1, segment};
       }},
      {"odd audio",
       [&](auto& p) {
         auto segment = held(0, Kind::checkpoint, State::pending, session, 1);
         segment.pcm16 = Bytes(3);
         p.slots[0] = {1, segment};
       }},
      {"staged text on a checkpoint",
       [&](auto& p) {
         auto segment = held(0, Kind::checkpoint, State::complete, session, 1);
         // Text staged for delivery belongs on the final tail, so a checkpoint that carries it is
         // refused.
         segment.stagedExactDeliveryText = "x";
         p.slots[0] = {1, segment};
       }},
      {"intent of another session",
       [&](auto& p) {
         p.slots[0] = {1, held(0, Kind::finalTail, State::complete, session, 1)};
         p.intentSlot = intentFor(other, "x");
       }},
      {"intent text differs from the staged text",
       [&](auto& p) {
         auto tail = held(0, Kind::finalTail, State::complete, session, 1);
         tail.stagedExactDeliveryText = "staged";
         p.slots[0] = {1, tail};
         // The session matches here, which leaves the text as the only difference.
         p.intentSlot = intentFor(session, "other");
       }},
      {"intent of schema 3", [&](auto& p) {
         auto slot = intentFor(session, "x");
         slot.intent->schemaVersion = 3;
         p.intentSlot = slot;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps one arrangement from affecting the next.
    testing::MemorySlotPersistence stored;
    c.arrange(stored);
    EXPECT_EQ(recoveryError([&] { DictationCheckpointRecoveryQueue queue(stored, 5, random); }), E::corruptStorage);
    // The refusal leaves the stored data as it was found.
    EXPECT_EQ(stored.slotWrites + stored.intentWrites, 0);
  }
  // Canonically equivalent staged and payload texts are the same text.
  testing::MemorySlotPersistence stored;
  auto tail = held(0, Kind::finalTail, State::complete, session, 1);
  // One side has é as a single code point, the other as e followed by a combining accent. Their
  // bytes differ, so the comparison must go by canonical equivalence, or a valid store would be
  // refused.
  tail.stagedExactDeliveryText = "caf\u00e9";
  stored.slots[0] = {1, tail};
  stored.intentSlot = intentFor(session, "cafe\u0301");
  EXPECT_EQ(recoveryError([&] { DictationCheckpointRecoveryQueue queue(stored, 5, random); }), std::nullopt);
}

}  // namespace
}  // namespace roridud
