/*
 * Passes PCM from producer threads to a consumer through two banks, one filling while the other is
 * read. enqueue checks the authorization and the privacy permit, then admitLocked copies the chunk
 * into the filling bank, notes it as a range of the capture buffer, or fails closed with one
 * terminal event. The result tells the caller when to schedule a drain, which repeats takeEvents,
 * isDrainable for its events and finishDrainIfEmpty until that answers true. The budget counters
 * describe the filling bank alone and restart at each swap.
 */
#include "audio/CapturePCMIngressQueue.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/PrivacyEffectFence.hpp"

namespace roridud {

CapturePCMIngressQueue::CapturePCMIngressQueue(int maximumEvents, int maximumBytes, std::size_t maximumHeldBackBytes)
    : maximumEvents_(std::max(maximumEvents, 2)),
      maximumBytes_(std::max(maximumBytes, 2)),
      maximumHeldBackBytes_(std::max<std::size_t>(maximumHeldBackBytes, 2)) {
  for (auto& bank : banks_) {
    // One event more than the live budget: the one that stands for audio past it.
    bank.events.reserve(static_cast<std::size_t>(maximumEvents_) + 1);
    // Without held-back audio a bank has room for one run of past-budget chunks; storeLocked
    // reserves more, because held-back events can split such a run.
    bank.pastBudget.reserve(1);
    bank.bytes = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(maximumBytes_));
  }
}

CapturePCMIngressQueue::~CapturePCMIngressQueue() = default;

std::uint64_t CapturePCMIngressQueue::takeAuthorizationIDLocked() noexcept {
  nextAuthorizationID_ = authorizationIDAfter(nextAuthorizationID_);
  return nextAuthorizationID_;
}

void CapturePCMIngressQueue::clearQueuedLocked() noexcept {
  Bank& bank = producingLocked();
  // Only the filling bank is emptied: the other may be lent to a DrainBatch, whose events
  // isDrainable refuses once their authorization is gone. Clearing the vectors keeps their
  // capacity, so later enqueues still find the reserved room.
  bank.events.clear();
  bank.usedBytes = 0;
  bank.heldBack.clear();
  bank.pastBudget.clear();
  pendingBytes_ = 0;
  liveEvents_ = 0;
  heldBackBytes_ = 0;
}

std::optional<std::uint64_t> CapturePCMIngressQueue::authorize(CaptureGenerationReceipt captureReceipt,
                                                                std::optional<std::uint64_t> captureBufferGeneration,
                                                                PrivacyEffectPermit privacyPermit) {
  std::lock_guard guard(lock_);
  if (poisonedCaptureReceipt_ && *poisonedCaptureReceipt_ == captureReceipt) return std::nullopt;
  return authorizeLocked(captureReceipt, captureBufferGeneration, privacyPermit);
}

std::uint64_t CapturePCMIngressQueue::authorizeLocked(CaptureGenerationReceipt captureReceipt,
                                                      std::optional<std::uint64_t> captureBufferGeneration,
                                                      PrivacyEffectPermit privacyPermit) {
  poisonedCaptureReceipt_.reset();
  const std::uint64_t id = takeAuthorizationIDLocked();
  authorization_ = Authorization{id, captureReceipt, captureBufferGeneration, privacyPermit, false};
  drainablePredecessorAuthorizationIDs_.clear();
  clearQueuedLocked();
  return id;
}

std::optional<CapturedAudioRotation> CapturePCMIngressQueue::rotateCaptureBuffer(
    CaptureGenerationReceipt captureReceipt, std::uint64_t fromBufferGeneration, PrivacyEffectPermit privacyPermit,
    CaptureAudioBuffer& captureBuffer) {
  std::lock_guard guard(lock_);
  if (poisonedCaptureReceipt_ && *poisonedCaptureReceipt_ == captureReceipt) return std::nullopt;
  auto rotation = captureBuffer.rotate(fromBufferGeneration);
  if (!rotation) return std::nullopt;
  (void)authorizeLocked(captureReceipt, rotation->nextGeneration, privacyPermit);
  return rotation;
}

template <class Boundary>
CapturePCMIngressQueue::EnqueueResult CapturePCMIngressQueue::failClosedLocked(bool cancelBufferGeneration,
                                                                               CaptureAudioBuffer* captureBuffer) {
  Authorization& authorization = *authorization_;
  authorization.failedClosed = true;
  poisonedCaptureReceipt_ = authorization.captureReceipt;
  // Clearing first leaves the terminal event alone in the bank and guarantees it a reserved slot.
  // The authorization stays in place, marked as failed, so isDrainable still accepts the event's
  // id while enqueue refuses further chunks.
  clearQueuedLocked();
  const bool previouslyScheduled = drainScheduled_;
  drainScheduled_ = true;
  producingLocked().events.emplace_back(Boundary{authorization.id, authorization.captureReceipt.captureGeneration});
  if (cancelBufferGeneration && captureBuffer != nullptr && authorization.captureBufferGeneration) {
    captureBuffer->cancel(authorization.captureBufferGeneration);
  }
  return {false, !previouslyScheduled};
}

CapturePCMIngressQueue::EnqueueResult CapturePCMIngressQueue::admitLocked(ByteView data,
                                                                          const CapturedPCMMetadata& metadata,
                                                                          CaptureAudioBuffer& captureBuffer) {
  const Authorization& authorization = *authorization_;
  const bool fits = fitsLocked(metadata, data.size());
  // Past the budget a chunk is admitted only if the capture buffer can keep its bytes, and
  // held-back audio gets no such allowance. This return also ensures that the receipt is set when
  // it is dereferenced for admitPastBudgetLocked below.
  if (!fits && (metadata.heldBack || !authorization.captureBufferGeneration)) {
    return failClosedLocked<Overflow>(true, &captureBuffer);
  }

  std::optional<CapturedAudioChunk> receipt;
  if (authorization.captureBufferGeneration) {
    receipt = captureBuffer.append(data, authorization.captureBufferGeneration);
    if (!receipt) return failClosedLocked<Overflow>(false, &captureBuffer);
  }
  if (!fits) return admitPastBudgetLocked(*receipt, metadata, captureBuffer);
  const bool previouslyScheduled = drainScheduled_;
  drainScheduled_ = true;
  const ByteView stored = storeLocked(data, metadata);
  producingLocked().events.emplace_back(
      AudioItem{authorization.id, stored, receipt, metadata, authorization.privacyPermit});
  return {true, !previouslyScheduled};
}

CapturePCMIngressQueue::EnqueueResult CapturePCMIngressQueue::admitPastBudgetLocked(
    const CapturedAudioChunk& receipt, const CapturedPCMMetadata& metadata, CaptureAudioBuffer& captureBuffer) {
  const Authorization& authorization = *authorization_;
  Bank& bank = producingLocked();
  const bool previouslyScheduled = drainScheduled_;
  drainScheduled_ = true;
  // The chunk joins the past-budget event it follows in the buffer: one event however long main is held.
  if (!bank.pastBudget.empty() && bank.pastBudget.back() + 1 == bank.events.size()) {
    auto& last = std::get<AudioItem>(bank.events.back());
    // One receipt and one metadata record serve the whole joined event, so the authorization,
    // buffer generation, playback epoch and echo state must match and the ranges must touch: 0 to
    // 960 followed by 960 to 1920 becomes 0 to 1920. Only the two timestamps below advance; the
    // other metadata stays that of the first chunk.
    if (last.authorizationID == authorization.id && last.receipt && last.receipt->generation == receipt.generation &&
        last.receipt->byteRangeUpperBound == receipt.byteRangeLowerBound &&
        last.metadata.assistantPlaybackEpoch == metadata.assistantPlaybackEpoch &&
        last.metadata.echoCancellationActive == metadata.echoCancellationActive) {
      last.receipt->byteRangeUpperBound = receipt.byteRangeUpperBound;
      last.metadata.capturedAtMonotonicNanoseconds = metadata.capturedAtMonotonicNanoseconds;
      last.metadata.sampleEndMonotonicNanoseconds = metadata.sampleEndMonotonicNanoseconds;
      return {true, !previouslyScheduled};
    }
  }
  // Only into room reserved before: the audio thread never allocates.
  if (bank.events.size() == bank.events.capacity() || bank.pastBudget.size() == bank.pastBudget.capacity()) {
    // failClosedLocked works out drainNeeded from this flag. Left at true, it would report that a
    // drain was already scheduled, and the terminal event could sit in the queue with nobody told
    // to fetch it.
    drainScheduled_ = previouslyScheduled;
    return failClosedLocked<Overflow>(true, &captureBuffer);
  }
  // The bank keeps a plain pointer, so the capture buffer has to stay alive until takeEvents has
  // read the bank.
  bank.buffer = &captureBuffer;
  bank.pastBudget.push_back(bank.events.size());
  bank.events.emplace_back(AudioItem{authorization.id, ByteView(), receipt, metadata, authorization.privacyPermit});
  return {true, !previouslyScheduled};
}

void CapturePCMIngressQueue::readPastBudgetAudio(Bank& bank) {
  for (const std::size_t index : bank.pastBudget) {
    auto& audio = std::get<AudioItem>(bank.events[index]);
    // A generation that ended meanwhile has nothing to read: its receipt is refused by the consumer as stale.
    auto bytes = bank.buffer->copy(*audio.receipt);
    audio.data = bytes ? ByteView(bank.heldBack.emplace_back(std::move(*bytes))) : ByteView();
  }
}

bool CapturePCMIngressQueue::fitsLocked(const CapturedPCMMetadata& metadata, std::size_t length) const noexcept {
  if (metadata.heldBack) {
    return heldBackBytes_ <= maximumHeldBackBytes_ && maximumHeldBackBytes_ - heldBackBytes_ >= length;
  }
  // Live audio is limited by count and by bytes: with a maximum of 1000 bytes and 900 pending, 100
  // more fit and 101 do not. pendingBytes_ never exceeds the maximum, so the difference cannot be
  // negative when it is cast.
  return liveEvents_ < maximumEvents_ && static_cast<std::size_t>(maximumBytes_ - pendingBytes_) >= length;
}

ByteView CapturePCMIngressQueue::storeLocked(ByteView data, const CapturedPCMMetadata& metadata) {
  Bank& bank = producingLocked();
  if (metadata.heldBack) {
    // Not the audio thread: room for this event and for every live event still allowed is reserved here, so that
    // the audio thread never grows the queue.
    // Past-budget audio may follow this event with an event of its own.
    const std::size_t room = bank.events.size() + 2 + static_cast<std::size_t>(maximumEvents_ - liveEvents_);
    if (bank.events.capacity() < room) bank.events.reserve(room);
    if (bank.pastBudget.capacity() < bank.heldBack.size() + 2) bank.pastBudget.reserve(bank.heldBack.size() + 2);
    heldBackBytes_ += data.size();
    // A moved buffer keeps its storage, so the views of earlier events stay valid as the list grows.
    return ByteView(bank.heldBack.emplace_back(data.begin(), data.end()));
  }
  // The copy relies on fitsLocked having passed: usedBytes and pendingBytes_ start at zero
  // together and grow together in the filling bank, so the bytes end within the array. The array
  // is never reallocated, which keeps the views of earlier events valid.
  std::uint8_t* stored = bank.bytes.get() + bank.usedBytes;
  std::memcpy(stored, data.data(), data.size());
  bank.usedBytes += data.size();
  pendingBytes_ += static_cast<int>(data.size());
  liveEvents_ += 1;
  return ByteView(stored, data.size());
}

CapturePCMIngressQueue::EnqueueResult CapturePCMIngressQueue::enqueue(ByteView data,
                                                                      const CapturedPCMMetadata& metadata,
                                                                      PrivacyEffectFence& privacyFence,
                                                                      CaptureAudioBuffer& captureBuffer) {
  if (data.empty()) return {};
  const CaptureGenerationReceipt receipt = metadata.receipt();
  std::uint64_t id = 0;
  PrivacyEffectPermit permit;
  {
    // The permit is needed before the fence can be asked, yet the fence's lock must come before
    // this one. So the permit is copied here, the lock is released, and the authorization is
    // checked again inside the fence, because it may have been replaced or revoked in between.
    std::lock_guard guard(lock_);
    if (!authorization_ || authorization_->failedClosed || authorization_->captureReceipt != receipt) return {};
    id = authorization_->id;
    permit = authorization_->privacyPermit;
  }
  // The fence's lock stays held through the admission, so that a privacy boundary cannot overtake it.
  auto admitted = privacyFence.withAcceptedPermit(permit, [&]() -> EnqueueResult {
    std::lock_guard guard(lock_);
    if (!authorization_ || authorization_->id != id || authorization_->failedClosed ||
        authorization_->captureReceipt != receipt) {
      return {};
    }
    return admitLocked(data, metadata, captureBuffer);
  });
  // A permit the fence no longer accepts drops the chunk quietly: nothing is queued, and the
  // authorization does not fail closed.
  return admitted.value_or(EnqueueResult{});
}

std::optional<std::uint64_t> CapturePCMIngressQueue::rebindAfterRouteChange(
    CaptureGenerationReceipt from, CaptureGenerationReceipt to, std::optional<std::uint64_t> captureBufferGeneration,
    PrivacyEffectPermit privacyPermit) {
  std::lock_guard guard(lock_);
  if (!authorization_ || authorization_->failedClosed) return std::nullopt;
  if (authorization_->captureReceipt != from || authorization_->captureBufferGeneration != captureBufferGeneration ||
      authorization_->privacyPermit != privacyPermit) {
    return std::nullopt;
  }
  if (from.captureGeneration != to.captureGeneration || from.ownerGeneration == to.ownerGeneration) {
    return std::nullopt;
  }
  if (poisonedCaptureReceipt_ && *poisonedCaptureReceipt_ == to) return std::nullopt;
  const std::uint64_t id = takeAuthorizationIDLocked();
  // Queued events still carry the old id. If id 7 is rebound to 8, isDrainable keeps accepting 7
  // until finishDrainIfEmpty finds the queue empty, so audio captured before the route change is
  // still delivered.
  drainablePredecessorAuthorizationIDs_.push_back(authorization_->id);
  authorization_ = Authorization{id, to, captureBufferGeneration, privacyPermit, false};
  poisonedCaptureReceipt_.reset();
  return id;
}

void CapturePCMIngressQueue::revoke() {
  std::lock_guard guard(lock_);
  // The poisoned receipt is kept, so authorize goes on refusing it after a revoke. drainScheduled_
  // is kept too: a drain already scheduled finds the bank empty and resets the flag through
  // finishDrainIfEmpty.
  authorization_.reset();
  drainablePredecessorAuthorizationIDs_.clear();
  clearQueuedLocked();
}

CapturePCMIngressQueue::EnqueueResult CapturePCMIngressQueue::failClosedForSecureInput() {
  std::lock_guard guard(lock_);
  if (!authorization_ || authorization_->failedClosed) return {};
  return failClosedLocked<SecureInputBoundary>(false, nullptr);
}

CapturePCMIngressQueue::ResourceSnapshot CapturePCMIngressQueue::resourceSnapshot() const {
  std::lock_guard guard(lock_);
  ResourceSnapshot snapshot;
  if (authorization_) {
    snapshot.captureGeneration = authorization_->captureReceipt.captureGeneration;
    snapshot.ownerGeneration = authorization_->captureReceipt.ownerGeneration;
    snapshot.failedClosed = authorization_->failedClosed;
  }
  // Counts whatever is in the filling bank, including held-back, past-budget and terminal events,
  // so it can exceed maximumEvents; pendingBytes covers live audio only.
  snapshot.queuedEvents = static_cast<int>(banks_[producingBank_].events.size());
  snapshot.pendingBytes = pendingBytes_;
  snapshot.maximumEvents = maximumEvents_;
  snapshot.maximumBytes = maximumBytes_;
  snapshot.drainScheduled = drainScheduled_;
  return snapshot;
}

CapturePCMIngressQueue::DrainBatch CapturePCMIngressQueue::takeEvents() {
  std::unique_lock takeGuard(takeLock_);
  std::size_t taken = 0;
  {
    std::lock_guard guard(lock_);
    taken = producingBank_;
    producingBank_ = 1 - producingBank_;
    // The bank that now fills was emptied when its last batch was destroyed, so the budgets start
    // from zero. Audio in the taken bank no longer counts, which gives producers a full budget
    // while the consumer works.
    pendingBytes_ = 0;
    liveEvents_ = 0;
    heldBackBytes_ = 0;
  }
  // Off `lock_`: the audio thread fills the other bank meanwhile; `takeLock_` comes before the buffer's lock.
  readPastBudgetAudio(banks_[taken]);
  return DrainBatch(std::move(takeGuard), *this, taken);
}

CapturePCMIngressQueue::DrainBatch::DrainBatch(std::unique_lock<std::mutex> takeGuard, CapturePCMIngressQueue& queue,
                                               std::size_t bank) noexcept
    : takeGuard_(std::move(takeGuard)), queue_(&queue), bank_(bank) {}

// The null left in the source keeps its destructor from clearing a bank that the new batch still
// lends out.
CapturePCMIngressQueue::DrainBatch::DrainBatch(DrainBatch&& other) noexcept
    : takeGuard_(std::move(other.takeGuard_)), queue_(std::exchange(other.queue_, nullptr)), bank_(other.bank_) {}

// Needs no lock_: producers touch only the filling bank, and the banks cannot swap while this
// batch holds takeLock_. The guard is a member, so it unlocks after this body has finished
// clearing.
CapturePCMIngressQueue::DrainBatch::~DrainBatch() {
  if (queue_ == nullptr) return;
  // Still under `takeLock_`: the bank is empty again before any taker can swap it back in.
  Bank& bank = queue_->banks_[bank_];
  bank.events.clear();
  bank.usedBytes = 0;
  bank.heldBack.clear();
  bank.pastBudget.clear();
}

const std::vector<CapturePCMIngressQueue::Event>& CapturePCMIngressQueue::DrainBatch::events() const noexcept {
  return queue_->banks_[bank_].events;
}

bool CapturePCMIngressQueue::isDrainable(std::uint64_t authorizationID) const {
  std::lock_guard guard(lock_);
  if (authorization_ && authorization_->id == authorizationID) return true;
  return std::find(drainablePredecessorAuthorizationIDs_.begin(), drainablePredecessorAuthorizationIDs_.end(),
                   authorizationID) != drainablePredecessorAuthorizationIDs_.end();
}

bool CapturePCMIngressQueue::finishDrainIfEmpty() {
  std::lock_guard guard(lock_);
  // The check and the reset share one lock, so no event is stranded. A chunk queued before it
  // makes this answer false, and the drain must take again; a chunk queued after it finds
  // drainScheduled_ false and tells its caller to schedule a new drain. Predecessor ids are
  // dropped here, so a taken batch has to be handled first.
  if (!producingLocked().events.empty()) return false;
  drainablePredecessorAuthorizationIDs_.clear();
  drainScheduled_ = false;
  return true;
}

}  // namespace roridud
