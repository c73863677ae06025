/*
 * Drives CapturePCMIngressQueue along the path captured audio takes: authorize opens a receipt
 * under a fence permit, enqueue admits chunks whose bytes a CaptureAudioBuffer can keep, and a
 * consumer takes batches until finishDrainIfEmpty ends the drain. The fixture's queue, fence and
 * buffer are shared state, and a chunk is admitted only while its receipt matches the
 * authorization and the fence still stands at the authorized permit. The tests run the budgets
 * past their limits, move the receipt by rotation or rebind, and revoke with audio still queued or
 * already taken. The last one races a producer thread against the fence.
 */
#include "audio/CapturePCMIngressQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/PrivacyEffectFence.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using Queue = CapturePCMIngressQueue;

// The queue compares both generations with the authorized receipt, so a chunk stamped here is
// admitted only under that same receipt. The other metadata fields keep their defaults, and a test
// that needs them sets them on the returned copy.
CapturedPCMMetadata metadataFor(CaptureGenerationReceipt receipt) {
  CapturedPCMMetadata metadata;
  metadata.captureGeneration = receipt.captureGeneration;
  metadata.ownerGeneration = receipt.ownerGeneration;
  return metadata;
}

class CapturePCMIngressQueueTest : public ::testing::Test {
 protected:
  // Goes through the fixture's fence and buffer. Tests with their own queue or buffer call enqueue
  // on it directly.
  Queue::EnqueueResult enqueue(std::size_t bytes, CaptureGenerationReceipt receipt) {
    return queue.enqueue(Bytes(bytes, 0x21), metadataFor(receipt), fence, buffer);
  }
  // The buffer has to begin first, because the authorization is tied to the generation that begin
  // returns. That generation is kept in bufferGeneration for the tests that later rotate or rebind
  // with it.
  std::uint64_t authorizeWithBuffer(CaptureGenerationReceipt receipt) {
    bufferGeneration = buffer.begin();
    return queue.authorize(receipt, bufferGeneration, *fence.currentPermit()).value();
  }
  // An event handed to the consumer, with a copy of its audio bytes (the event's own view ends with its batch).
  struct Drained {
    Queue::Event event;
    // Stays empty for events that carry no audio, such as an overflow or a secure input boundary.
    Bytes data;
  };
  // One drain as the main thread runs it: the drainable events, then the end of the drain.
  std::vector<Drained> drain() {
    std::vector<Drained> delivered;
    // Events can arrive while a batch is being handled, so one takeEvents is not enough:
    // finishDrainIfEmpty answers false while something is queued, and the loop then takes another
    // batch.
    do {
      const auto batch = queue.takeEvents();
      for (const auto& event : batch.events()) {
        // Each kind of event carries an authorizationID, so one generic visitor serves the whole
        // variant.
        const auto id = std::visit([](const auto& e) { return e.authorizationID; }, event);
        // Checked per event and not per batch, since one batch can mix ids, as it does after a
        // rebind. An event whose authorization was revoked is skipped here.
        if (!queue.isDrainable(id)) continue;
        const auto* audio = std::get_if<Queue::AudioItem>(&event);
        // The bytes must be copied while the batch is alive. The copied event still holds a view
        // that dangles once this pass of the loop ends, so tests read data and not the event's own
        // view.
        delivered.push_back({event, audio ? Bytes(audio->data.begin(), audio->data.end()) : Bytes{}});
      }
    } while (!queue.finishDrainIfEmpty());
    return delivered;
  }

  PrivacyEffectFence fence;
  CaptureAudioBuffer buffer;
  // Room for 96 events and 48,000 bytes. The overflow tests below count on these two numbers.
  Queue queue{96, 48'000};
  std::uint64_t bufferGeneration = 0;
  const CaptureGenerationReceipt receipt{7, 3};
};

// Both limits are raised on construction, here from 1 event and 0 bytes to 2 and 2. Before an
// authorization the snapshot has no capture generation.
TEST_F(CapturePCMIngressQueueTest, LimitsBelowTwoBecomeTwo) {
  Queue small(1, 0);
  const auto snapshot = small.resourceSnapshot();
  EXPECT_EQ(snapshot.maximumEvents, 2);
  EXPECT_EQ(snapshot.maximumBytes, 2);
  EXPECT_FALSE(snapshot.captureGeneration);
}

// Without a capture buffer to keep it, audio past the budget has nowhere to go.
TEST_F(CapturePCMIngressQueueTest, ByteBudgetOverflowFailsClosedAndPoisonsTheReceipt) {
  const auto id = queue.authorize(receipt, std::nullopt, *fence.currentPermit()).value();
  // Ten chunks of 4,800 bytes fill the 48,000 byte budget exactly, which is still allowed. The
  // eleventh is the first to go past it.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(enqueue(4'800, receipt).accepted) << i;
  // The second flag is false because the first chunk already asked for a drain that has not run
  // yet, and that drain will find the overflow.
  EXPECT_EQ(enqueue(4'800, receipt), (Queue::EnqueueResult{false, false}));

  const auto snapshot = queue.resourceSnapshot();
  // Failing closed replaces the ten queued chunks with a single Overflow event and releases their
  // bytes.
  EXPECT_EQ(snapshot.queuedEvents, 1);
  EXPECT_EQ(snapshot.pendingBytes, 0);
  EXPECT_TRUE(snapshot.failedClosed);
  EXPECT_FALSE(enqueue(2, receipt).accepted) << "nothing more after failing closed";

  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  // The overflow names the authorization it ended and the capture generation of its receipt, 7.
  EXPECT_EQ(std::get<Queue::Overflow>(events[0].event), (Queue::Overflow{id, 7}));

  // The receipt that overflowed cannot be opened again at once. The refusal uses up no id, as the
  // next line shows by getting id + 1.
  EXPECT_FALSE(queue.authorize(receipt, std::nullopt, *fence.currentPermit())) << "poisoned";
  // Authorizing another receipt, here with owner generation 4 in place of 3, lifts the poison from
  // the old one, so the line after it succeeds.
  EXPECT_EQ(queue.authorize({7, 4}, std::nullopt, *fence.currentPermit()), id + 1);
  EXPECT_EQ(queue.authorize(receipt, std::nullopt, *fence.currentPermit()), id + 2) << "the poison was cleared";
}

// A chunk stamped with the capture's old receipt may reach the queue after the checkpoint rotated the buffer: it
// is refused as stale, never taken for an overflow that ends the capture.
TEST_F(CapturePCMIngressQueueTest, ACheckpointRotationMovesBufferAndAuthorizationTogether) {
  const auto id = authorizeWithBuffer(receipt);
  ASSERT_TRUE(enqueue(960, receipt).accepted);
  const CaptureGenerationReceipt next{8, 4};
  // One call closes the buffer's segment, opens the next one and authorizes the new receipt. The
  // 960 queued bytes go out with the completed segment, and their event is not delivered again by
  // the later drain.
  const auto rotation = queue.rotateCaptureBuffer(next, bufferGeneration, *fence.currentPermit(), buffer);
  ASSERT_TRUE(rotation);
  EXPECT_EQ(rotation->completed.pcm16.size(), 960u);
  EXPECT_EQ(rotation->completed.unforwardedPCM16().size(), 960u) << "queued audio leaves as the segment's tail";

  // A default result means not accepted and no drain wanted. The queue stays open, so the chunk
  // with the new receipt is still taken.
  EXPECT_EQ(enqueue(480, receipt), Queue::EnqueueResult{}) << "the old receipt";
  EXPECT_FALSE(queue.resourceSnapshot().failedClosed);
  ASSERT_TRUE(enqueue(480, next).accepted);
  EXPECT_EQ(buffer.activeGeneration(), rotation->nextGeneration);
  // Only the 480 bytes admitted after the rotation are counted, because the new segment starts
  // empty.
  EXPECT_EQ(buffer.bufferedBytes(), 480u);
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  // The rotation took the next id, so audio on either side of the checkpoint can be told apart.
  EXPECT_EQ(std::get<Queue::AudioItem>(events[0].event).authorizationID, id + 1);

  // bufferGeneration still names the segment that was completed. The refused call must leave the
  // active segment as it was.
  EXPECT_FALSE(queue.rotateCaptureBuffer(next, bufferGeneration, *fence.currentPermit(), buffer))
      << "a buffer generation that is gone";
  EXPECT_EQ(buffer.activeGeneration(), rotation->nextGeneration);
}

// 96 chunks of 2 bytes come to 192 bytes, far below the byte limit, so the refusal of the 97th can
// only come from the event limit. The 96 queued events give way to one overflow.
TEST_F(CapturePCMIngressQueueTest, EventBudgetCountsEventsNotBytes) {
  ASSERT_TRUE(queue.authorize(receipt, std::nullopt, *fence.currentPermit()));
  for (int i = 0; i < 96; ++i) ASSERT_TRUE(enqueue(2, receipt).accepted) << i;
  EXPECT_FALSE(enqueue(2, receipt).accepted);
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Queue::Overflow>(events[0].event));
}

// The consumer held for longer than the budget lasts (a loaded machine's main thread): the capture buffer keeps
// what comes past it, one event stands for each run of such audio whatever its length, the bytes are read from the
// buffer as the consumer takes them, in their order among the rest, and nothing fails closed. The buffer's own
// bound still does.
TEST_F(CapturePCMIngressQueueTest, AudioPastTheBudgetIsKeptByTheCaptureBufferAndDeliveredInOrder) {
  Queue small(4, 100);
  CaptureAudioBuffer bounded(2'000);
  const auto generation = bounded.begin();
  const auto id = small.authorize(receipt, generation, *fence.currentPermit()).value();
  auto heldBack = metadataFor(receipt);
  heldBack.heldBack = true;
  Bytes expected;
  // Records the bytes in expected before enqueueing, so the later comparison covers both content
  // and order. Each chunk is filled with its own value, which makes a swapped or lost chunk
  // visible.
  const auto put = [&](std::size_t bytes, bool held, std::uint8_t value) {
    expected.insert(expected.end(), bytes, value);
    return small.enqueue(Bytes(bytes, value), held ? heldBack : metadataFor(receipt), fence, bounded);
  };
  // Four events of 20 bytes use up the event budget of 4 at 80 of 100 bytes. Only the first asks
  // for a drain.
  for (std::uint8_t i = 0; i < 4; ++i) ASSERT_EQ(put(20, false, i), (Queue::EnqueueResult{true, i == 0})) << +i;
  // These 36 chunks are past the budget but accepted, since the authorization names a buffer
  // generation that can keep them. They share one event of 1,080 bytes.
  for (std::uint8_t i = 4; i < 40; ++i) ASSERT_EQ(put(30, false, i), (Queue::EnqueueResult{true, false})) << +i;
  // Held-back audio gets an event of its own and so ends the run before it. The four chunks that
  // follow must start a new run, or they would be delivered ahead of these 10 bytes.
  ASSERT_TRUE(put(10, true, 40).accepted);
  for (std::uint8_t i = 41; i < 45; ++i) ASSERT_TRUE(put(30, false, i).accepted) << +i;
  EXPECT_FALSE(small.resourceSnapshot().failedClosed);
  EXPECT_EQ(small.resourceSnapshot().queuedEvents, 7) << "four live, one past the budget, one held back, one past";
  {
    Bytes drained;
    const auto batch = small.takeEvents();
    for (const auto& event : batch.events()) {
      const auto& audio = std::get<Queue::AudioItem>(event);
      EXPECT_EQ(audio.authorizationID, id);
      // The view handed out covers the same bytes as the receipt, also for an event that stands
      // for a whole run.
      EXPECT_EQ(audio.data.size(), audio.receipt->size());
      drained.insert(drained.end(), audio.data.begin(), audio.data.end());
    }
    EXPECT_EQ(drained, expected);
    // Taking events only reads from the buffer: the 1,290 bytes stay buffered after delivery.
    EXPECT_EQ(bounded.bufferedBytes(), expected.size());
  }
  EXPECT_TRUE(small.finishDrainIfEmpty());

  ASSERT_TRUE(put(20, false, 45).accepted) << "a drain gives the budget back";
  while (bounded.bufferedBytes() < bounded.maximumBytes()) ASSERT_TRUE(put(100, false, 46).accepted);
  EXPECT_FALSE(put(2, false, 47).accepted) << "the buffer's bound";
  EXPECT_TRUE(small.resourceSnapshot().failedClosed);
  // The audio accepted since the drain is gone from the queue, and the overflow alone is left for
  // the consumer.
  const auto batch = small.takeEvents();
  ASSERT_EQ(batch.events().size(), 1u);
  EXPECT_EQ(std::get<Queue::Overflow>(batch.events()[0]), (Queue::Overflow{id, 7}));
}

// Audio held back for a checkpoint has a budget of its own: it takes nothing from the live budget (events or
// bytes), keeps its place among live events, and beyond its own bound still fails the capture closed.
TEST_F(CapturePCMIngressQueueTest, HeldBackAudioHasABudgetOfItsOwn) {
  // The third argument bounds held-back audio at 1,000 bytes, apart from the 4 events and 100
  // bytes for live audio.
  Queue small(4, 100, 1'000);
  const auto generation = buffer.begin();
  ASSERT_TRUE(small.authorize(receipt, generation, *fence.currentPermit()));
  auto heldBack = metadataFor(receipt);
  heldBack.heldBack = true;
  Bytes expected;
  const auto put = [&](std::size_t bytes, bool held, std::uint8_t value) {
    expected.insert(expected.end(), bytes, value);
    return small.enqueue(Bytes(bytes, value), held ? heldBack : metadataFor(receipt), fence, buffer).accepted;
  };
  // Ten chunks of 90 bytes take 900 of the 1,000 held-back bytes.
  for (std::uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(put(90, true, i)) << "more events than the live budget's four";
  // Four chunks of 25 bytes match both live limits exactly, 4 events and 100 bytes.
  for (std::uint8_t i = 10; i < 14; ++i) ASSERT_TRUE(put(25, false, i)) << "the whole live budget is left";
  // This brings held-back audio to exactly 1,000 bytes, which is still within its bound.
  ASSERT_TRUE(put(100, true, 14));
  // pendingBytes counts live audio only, 4 times 25, and leaves out the 1,000 held-back bytes.
  EXPECT_EQ(small.resourceSnapshot().pendingBytes, 100);
  {
    Bytes drained;
    const auto batch = small.takeEvents();
    for (const auto& event : batch.events()) {
      const auto& audio = std::get<Queue::AudioItem>(event);
      drained.insert(drained.end(), audio.data.begin(), audio.data.end());
    }
    EXPECT_EQ(drained, expected) << "in the order they came";
  }
  EXPECT_TRUE(small.finishDrainIfEmpty());

  ASSERT_TRUE(put(1'000, true, 15)) << "a drain frees the held-back budget";
  // One chunk of 1,000 bytes fills the budget again, so 2 more bytes overflow. Unlike live audio,
  // held-back audio past its bound is not left to the buffer, even though the authorization names
  // one.
  EXPECT_FALSE(put(2, true, 16));
  const auto batch = small.takeEvents();
  ASSERT_EQ(batch.events().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Queue::Overflow>(batch.events()[0]));
}

// The first chunk fills the 4 byte buffer and the second does not fit, while the queue's own
// budget is nearly untouched. The queue fails closed, but ending the buffer's generation is left
// to its owner, so what was captured can still be reached.
TEST_F(CapturePCMIngressQueueTest, ACapturedBufferRefusalFailsClosedWithoutCancellingTheGeneration) {
  CaptureAudioBuffer tiny(4);
  const auto generation = tiny.begin();
  ASSERT_TRUE(queue.authorize(receipt, generation, *fence.currentPermit()));
  EXPECT_TRUE(queue.enqueue(Bytes(4, 1), metadataFor(receipt), fence, tiny).accepted);
  EXPECT_FALSE(queue.enqueue(Bytes(4, 1), metadataFor(receipt), fence, tiny).accepted);
  EXPECT_TRUE(queue.resourceSnapshot().failedClosed);
  EXPECT_EQ(tiny.activeGeneration(), generation);
}

// The second flag of the result tells the producer to schedule a drain. It is true once, then
// false until finishDrainIfEmpty has returned true, so two drains never overlap.
TEST_F(CapturePCMIngressQueueTest, DrainIsRequestedOncePerDrain) {
  authorizeWithBuffer(receipt);
  EXPECT_EQ(enqueue(960, receipt), (Queue::EnqueueResult{true, true}));
  EXPECT_EQ(enqueue(960, receipt), (Queue::EnqueueResult{true, false}));
  {
    const auto taken = queue.takeEvents();
    EXPECT_EQ(taken.events().size(), 2u);
    EXPECT_EQ(enqueue(960, receipt), (Queue::EnqueueResult{true, false})) << "the running drain will see it";
    // The chunk that arrived during the drain asked for no drain of its own. If this answered
    // true, that chunk would wait with nobody coming for it.
    EXPECT_FALSE(queue.finishDrainIfEmpty());
  }
  EXPECT_EQ(queue.takeEvents().events().size(), 1u);
  EXPECT_TRUE(queue.finishDrainIfEmpty());
  EXPECT_EQ(enqueue(960, receipt), (Queue::EnqueueResult{true, true}));
}

TEST_F(CapturePCMIngressQueueTest, DeliveredAudioCarriesItsBytesReceiptAndPermit) {
  const auto id = authorizeWithBuffer(receipt);
  Bytes chunk(960);
  // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so shifted or
  // reordered data would not compare equal. Index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
  auto metadata = metadataFor(receipt);
  metadata.capturedAtMonotonicNanoseconds = 1234;
  ASSERT_TRUE(queue.enqueue(chunk, metadata, fence, buffer).accepted);
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  const auto& item = std::get<Queue::AudioItem>(events[0].event);
  EXPECT_EQ(item.authorizationID, id);
  EXPECT_EQ(events[0].data, chunk);
  EXPECT_EQ(item.metadata, metadata);
  EXPECT_EQ(item.privacyPermit, *fence.currentPermit());
  ASSERT_TRUE(item.receipt);
  // The receipt still claims the full chunk from the buffer after the drain has ended, unlike the
  // event's view.
  EXPECT_EQ(buffer.claim(*item.receipt), chunk);
}

TEST_F(CapturePCMIngressQueueTest, RefusalsChangeNothing) {
  authorizeWithBuffer(receipt);
  EXPECT_EQ(enqueue(0, receipt), (Queue::EnqueueResult{}));
  EXPECT_EQ(enqueue(2, {7, 4}), (Queue::EnqueueResult{})) << "another owner";
  EXPECT_EQ(enqueue(2, {8, 3}), (Queue::EnqueueResult{})) << "another capture";
  // Revoking blocks admission, and resuming does not bring the old authorization back: its permit
  // no longer matches the fence, so a new authorize is needed.
  fence.revoke();
  EXPECT_EQ(enqueue(2, receipt), (Queue::EnqueueResult{})) << "blocked fence";
  fence.resume();
  EXPECT_EQ(enqueue(2, receipt), (Queue::EnqueueResult{})) << "the fence moved past the permit";
  const auto snapshot = queue.resourceSnapshot();
  // None of the five refused chunks may leave a trace: no event, no failure, no drain request and
  // no buffered bytes.
  EXPECT_EQ(snapshot.queuedEvents, 0);
  EXPECT_FALSE(snapshot.failedClosed);
  EXPECT_FALSE(snapshot.drainScheduled);
  EXPECT_EQ(buffer.bufferedBytes(), 0u);
}

TEST_F(CapturePCMIngressQueueTest, RebindKeepsQueuedAudioDrainableUntilTheNextCompleteDrain) {
  const auto oldID = authorizeWithBuffer(receipt);
  ASSERT_TRUE(enqueue(960, receipt).accepted);
  const CaptureGenerationReceipt next{7, 4};
  const auto permit = *fence.currentPermit();
  // The capture generation stays 7 and only the owner generation moves, from 3 to 4. The buffer
  // generation is unchanged too, so the segment goes on without a cut.
  const auto newID = queue.rebindAfterRouteChange(receipt, next, bufferGeneration, permit);
  ASSERT_EQ(newID, oldID + 1);
  EXPECT_FALSE(enqueue(960, receipt).accepted) << "the old receipt is refused from the rebind on";
  ASSERT_TRUE(enqueue(960, next).accepted);
  // Both ids are drainable for now, because audio admitted under the old one is still queued.
  EXPECT_TRUE(queue.isDrainable(oldID));
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Queue::AudioItem>(events[0].event).authorizationID, oldID);
  EXPECT_EQ(std::get<Queue::AudioItem>(events[1].event).authorizationID, *newID);
  // The completed drain retires the old id. An event that still carried it would be skipped from
  // here on.
  EXPECT_FALSE(queue.isDrainable(oldID));
}

TEST_F(CapturePCMIngressQueueTest, RebindRefusesMismatches) {
  authorizeWithBuffer(receipt);
  const auto permit = *fence.currentPermit();
  struct Case {
    const char* name;
    CaptureGenerationReceipt from, to;
    std::optional<std::uint64_t> generation;
    PrivacyEffectPermit permit;
  };
  // Each case spoils one part of a rebind that would otherwise be accepted. They share one
  // authorization, so a refusal must also leave it unchanged for the next case.
  const std::vector<Case> cases = {
      {"other capture generation", receipt, {8, 4}, bufferGeneration, permit},
      {"same owner generation", receipt, {7, 3}, bufferGeneration, permit},
      {"not the open receipt", {7, 2}, {7, 4}, bufferGeneration, permit},
      {"other buffer generation", receipt, {7, 4}, std::nullopt, permit},
      {"other permit", receipt, {7, 4}, bufferGeneration, PrivacyEffectPermit{permit.epoch + 1}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(queue.rebindAfterRouteChange(c.from, c.to, c.generation, c.permit)) << c.name;
  }
  // The arguments below match the authorization in each respect, so only its absence can cause
  // this refusal.
  queue.revoke();
  EXPECT_FALSE(queue.rebindAfterRouteChange(receipt, {7, 4}, bufferGeneration, permit)) << "no authorization";
}

TEST_F(CapturePCMIngressQueueTest, SecureInputFailsClosedOnce) {
  const auto id = authorizeWithBuffer(receipt);
  ASSERT_TRUE(enqueue(960, receipt).accepted);
  // Not accepted, and no new drain either: the chunk before it already requested one, and that
  // drain will deliver the boundary.
  EXPECT_EQ(queue.failClosedForSecureInput(), (Queue::EnqueueResult{false, false})) << "a drain was pending";
  EXPECT_EQ(queue.failClosedForSecureInput(), (Queue::EnqueueResult{false, false}));
  EXPECT_EQ(buffer.activeGeneration(), bufferGeneration);
  const auto events = drain();
  // The boundary takes the place of the queued audio, and the second call adds no second boundary.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Queue::SecureInputBoundary>(events[0].event), (Queue::SecureInputBoundary{id, 7}));
  // The receipt is poisoned just as after an overflow.
  EXPECT_FALSE(queue.authorize(receipt, std::nullopt, *fence.currentPermit()));
}

TEST_F(CapturePCMIngressQueueTest, RevokeDropsWhatWasQueued) {
  authorizeWithBuffer(receipt);
  ASSERT_TRUE(enqueue(960, receipt).accepted);
  queue.revoke();
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(enqueue(960, receipt).accepted);
}

// A revoke does not empty a batch already taken, so the event is still there to read. This is why
// a consumer has to ask isDrainable for each event before acting on it.
TEST_F(CapturePCMIngressQueueTest, EventsTakenBeforeARevokeAreNotDrainable) {
  authorizeWithBuffer(receipt);
  ASSERT_TRUE(enqueue(960, receipt).accepted);
  const auto taken = queue.takeEvents();
  queue.revoke();
  ASSERT_EQ(taken.events().size(), 1u);
  EXPECT_FALSE(queue.isDrainable(std::get<Queue::AudioItem>(taken.events()[0]).authorizationID));
}

// Zero is skipped on wrapping, so the largest value is followed by 1.
TEST(CapturePCMIngressQueueIDTest, AuthorizationIDsWrapToOne) {
  EXPECT_EQ(Queue::authorizationIDAfter(0), 1u);
  EXPECT_EQ(Queue::authorizationIDAfter(41), 42u);
  EXPECT_EQ(Queue::authorizationIDAfter(UINT64_MAX), 1u);
}

// A boundary that moves the fence cannot overtake an admission in progress: once revoke() has returned, nothing
// more is admitted, and every chunk reported accepted is queued.
TEST(CapturePCMIngressQueueRaceTest, FenceRevocationRacingEnqueue) {
  // Repeated with fresh objects so that the revocation can land at different points of an enqueue.
  for (int round = 0; round < 20; ++round) {
    PrivacyEffectFence fence;
    CaptureAudioBuffer buffer;
    Queue queue(50'000, 1'000'000);
    const CaptureGenerationReceipt receipt{1, 1};
    const auto generation = buffer.begin();
    ASSERT_TRUE(queue.authorize(receipt, generation, *fence.currentPermit()));
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    // The thread refers to locals of this round and must be joined before the round ends. Nothing
    // up to the join may return early, as an ASSERT would, because destroying a joinable thread
    // terminates the program.
    std::thread tap([&] {
      const Bytes chunk(2, 5);
      // Stops short of the budget, so that a slow revoking thread never meets an overflow instead.
      while (!stop.load() && accepted.load() < 40'000) {
        if (queue.enqueue(chunk, metadataFor(receipt), fence, buffer).accepted) accepted.fetch_add(1);
      }
    });
    while (accepted.load() < 50) std::this_thread::yield();
    // Called only after 50 chunks were accepted, so the producer is known to be running.
    fence.revoke();
    // Nothing drains this queue, so its event count equals the number of chunks admitted so far
    // and must not grow after revoke has returned.
    const auto queuedAtRevocation = queue.resourceSnapshot().queuedEvents;
    const auto bytesAtRevocation = buffer.bufferedBytes();
    const auto until = std::chrono::steady_clock::now() + testing::processBudget;
    // The producer raises its counter after enqueue returns, so the counter can briefly trail the
    // queue. The deadline turns a count that never catches up into a failed expectation and not a
    // hang.
    while (accepted.load() < queuedAtRevocation && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    stop.store(true);
    tap.join();
    EXPECT_EQ(queue.resourceSnapshot().queuedEvents, queuedAtRevocation);
    EXPECT_EQ(buffer.bufferedBytes(), bytesAtRevocation);
    EXPECT_EQ(accepted.load(), queuedAtRevocation);
  }
}

}  // namespace
}  // namespace roridud
