/*
 * Answers the runtime's effects in apply, takes synthetic frames in append and gives recorded
 * audio out through takeRecordingPCM. begin opens one capture at a time and sets its owner, buffer
 * generation, receipt and permit together; finishActiveCapture closes it and clears the same four.
 * A revoked segment's PCM waits in sealedRecordingPCM_ until it is taken, and settlePersistence
 * must follow each successful take, or its bytes go on counting as in flight. Playback is a single
 * flag that excludes capture.
 */
#include "qa/BoundedSessionResourceQACaptureHost.hpp"

#include <algorithm>

#include "audio/CapturedPCMMetadata.hpp"

namespace roridud {

namespace {

// Joins several lambdas into one visitor. apply passes no catch-all, so a new effect alternative
// stops the build until it gets a branch there.
template <class... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;


}  // namespace

BoundedSessionResourceQACaptureHost::BoundedSessionResourceQACaptureHost() = default;

bool BoundedSessionResourceQACaptureHost::apply(const BoundedSessionArbiter::Effect& effect) {
  const auto countFault = [this] {
    std::lock_guard guard(lock_);
    ++unintendedEffectCount_;
    return false;
  };
  return std::visit(
      Overloaded{
          [](const BoundedSessionArbiter::Effect::SessionStarted&) { return true; },
          [this](const BoundedSessionArbiter::Effect::AuthorizeStandardVoiceTurnCapture& e) { return begin(ActiveCapture(e.lease)); },
          [this](const BoundedSessionArbiter::Effect::CommitStandardVoiceTurn& e) { return finishConversation(e.identity); },
          [](const BoundedSessionArbiter::Effect::CancelStandardVoiceTurn&) { return true; },
          [](const BoundedSessionArbiter::Effect::RequestNextStandardVoiceTurn&) { return true; },
          // A mute and a persistence have bindings of their own, and this workload never grants speech-to-text or
          // analysis egress: reaching the apply binding, each is a fault.
          [&](const BoundedSessionArbiter::Effect::RequestExactPlaybackMute&) { return countFault(); },
          [this](const BoundedSessionArbiter::Effect::RevokeMicrophone& e) { return revoke(e.owner); },
          [this](const BoundedSessionArbiter::Effect::AuthorizeRecordingCapture& e) { return begin(ActiveCapture(e.segment)); },
          [this](const BoundedSessionArbiter::Effect::RotateRecordingCapture& e) {
            {
              std::lock_guard guard(lock_);
              // Audio of the old segment still waiting in sealedRecordingPCM_ has not been handed
              // to persistence yet, so the rotation is refused, as it is while a capture is open.
              if (activeCapture_ || holdsSealedLocked(e.from)) return false;
            }
            return begin(ActiveCapture(e.to));
          },
          [&](const BoundedSessionArbiter::Effect::PersistEncryptedRecordingSegment&) { return countFault(); },
          [&](const BoundedSessionArbiter::Effect::SubmitDurableSegmentForGatewaySTT&) { return countFault(); },
          [&](const BoundedSessionArbiter::Effect::SubmitRecordingArchiveForAnalysis&) { return countFault(); },
          [this](const BoundedSessionArbiter::Effect::RecordingArchiveSealed&) {
            std::lock_guard guard(lock_);
            // Nothing in this class clears the flag, cleanup included, so a snapshot taken after
            // the run still shows the seal.
            recordingArchiveSealed_ = true;
            return true;
          },
          [](const BoundedSessionArbiter::Effect::SessionEnded&) { return true; },
      },
      effect.value);
}

bool BoundedSessionResourceQACaptureHost::begin(const ActiveCapture& capture) {
  std::lock_guard guard(lock_);
  // One microphone owner, and no reply at the same time: a second capture, or one over a playing
  // reply, counts as an authority split and leaves the current capture untouched.
  if (activeCapture_ || playbackActive_) {
    ++authoritySplitCount_;
    return false;
  }
  // The fence is blocked only after a cleanup; a later capture opens it again under a new epoch.
  if (privacyFence_.isBlocked()) privacyFence_.resume();
  const std::optional<PrivacyEffectPermit> permit = privacyFence_.currentPermit();
  if (!permit) return false;
  // Both numbers are used up even when the queue refuses below, so a later capture does not repeat
  // an earlier receipt.
  ++nextCaptureGeneration_;
  ++nextOwnerGeneration_;
  const CaptureGenerationReceipt receipt{nextCaptureGeneration_, nextOwnerGeneration_};
  const std::uint64_t bufferGeneration = captureBuffer_.begin();
  if (!ingress_.authorize(receipt, bufferGeneration, *permit)) {
    // The buffer generation was opened before the queue was asked, so a refusal has to cancel it;
    // no capture would own it.
    captureBuffer_.cancel(bufferGeneration);
    return false;
  }
  activeCapture_ = capture;
  activeBufferGeneration_ = bufferGeneration;
  activeCaptureReceipt_ = receipt;
  activePrivacyPermit_ = permit;
  emptyRingLocked();
  return true;
}

bool BoundedSessionResourceQACaptureHost::finishConversation(const BoundedSessionArbiter::TurnIdentity& identity) {
  {
    std::lock_guard guard(lock_);
    const auto* lease = activeCapture_ ? std::get_if<BoundedSessionArbiter::TurnCaptureLease>(&*activeCapture_) : nullptr;
    if (lease == nullptr || !(lease->identity == identity)) {
      ++unintendedEffectCount_;
      return false;
    }
  }
  // The conversation's PCM is dropped: no gateway hears it in this mode.
  return finishActiveCapture().has_value();
}

// Closes the capture only for the exact lease or segment that holds it, keeping a recording's
// audio for takeRecordingPCM and dropping a voice turn's. A second revocation of the same owner
// returns false, since the first has cleared activeCapture_.
bool BoundedSessionResourceQACaptureHost::revoke(const BoundedSessionArbiter::MicrophoneOwner& owner) {
  if (owner.isNone()) return true;
  bool exact = false;
  {
    std::lock_guard guard(lock_);
    if (activeCapture_) {
      if (const auto* recording = std::get_if<BoundedSessionArbiter::MicrophoneOwner::Recording>(&owner.value)) {
        const auto* active = std::get_if<BoundedSessionArbiter::RecordingSegment>(&*activeCapture_);
        exact = active != nullptr && *active == recording->segment;
      } else if (const auto* turn = std::get_if<BoundedSessionArbiter::MicrophoneOwner::VoiceTurn>(&owner.value)) {
        const auto* active = std::get_if<BoundedSessionArbiter::TurnCaptureLease>(&*activeCapture_);
        exact = active != nullptr && *active == turn->lease;
      }
    }
  }
  if (!exact) return false;
  std::optional<Bytes> pcm = finishActiveCapture();
  if (!pcm) return false;
  if (const auto* recording = std::get_if<BoundedSessionArbiter::MicrophoneOwner::Recording>(&owner.value)) {
    std::lock_guard guard(lock_);
    sealedRecordingPCM_.emplace_back(recording->segment, std::move(*pcm));
  }
  return true;
}

// Closes the buffer generation, revokes the queue's authorization and only then clears the active
// fields. If the buffer does not close the generation, the fields stay as they are and the caller
// gets nullopt.
std::optional<Bytes> BoundedSessionResourceQACaptureHost::finishActiveCapture() {
  // Comes before the revoke below, because the drain claims only items whose authorization the
  // queue still calls drainable.
  drainIngress();
  std::optional<std::uint64_t> generation;
  {
    std::lock_guard guard(lock_);
    generation = activeBufferGeneration_;
  }
  if (!generation) return std::nullopt;
  std::optional<CapturedAudioSnapshot> closed = captureBuffer_.finish(*generation);
  if (!closed) return std::nullopt;
  ingress_.revoke();
  {
    std::lock_guard guard(lock_);
    activeCapture_.reset();
    activeBufferGeneration_.reset();
    activeCaptureReceipt_.reset();
    activePrivacyPermit_.reset();
    emptyRingLocked();
  }
  // The whole generation, not only the part the drain has not claimed yet.
  return std::move(closed->pcm16);
}

// Looks among the revoked segments first, then at the open capture; any other segment yields
// nullopt and leaves the in-flight size alone.
std::optional<Bytes> BoundedSessionResourceQACaptureHost::takeRecordingPCM(const BoundedSessionArbiter::RecordingSegment& segment) {
  bool activeIsSegment = false;
  {
    std::lock_guard guard(lock_);
    const auto kept = std::find_if(sealedRecordingPCM_.begin(), sealedRecordingPCM_.end(),
                                   [&](const auto& entry) { return entry.first == segment; });
    if (kept != sealedRecordingPCM_.end()) {
      // Moved out, erased and counted as in flight under one lock, so a snapshot sees these bytes
      // as sealed or as in flight, not as both or neither.
      Bytes pcm = std::move(kept->second);
      sealedRecordingPCM_.erase(kept);
      persistenceInFlightBytes_ = static_cast<std::int64_t>(pcm.size());
      return pcm;
    }
    const auto* active = activeCapture_ ? std::get_if<BoundedSessionArbiter::RecordingSegment>(&*activeCapture_) : nullptr;
    activeIsSegment = active != nullptr && *active == segment;
  }
  if (!activeIsSegment) return std::nullopt;
  std::optional<Bytes> pcm = finishActiveCapture();
  if (!pcm) return std::nullopt;
  std::lock_guard guard(lock_);
  persistenceInFlightBytes_ = static_cast<std::int64_t>(pcm->size());
  return pcm;
}

void BoundedSessionResourceQACaptureHost::settlePersistence(std::optional<std::int64_t> provenEncryptedBytes) {
  std::lock_guard guard(lock_);
  persistenceInFlightBytes_ = 0;
  if (!provenEncryptedBytes) return;
  ++durableCiphertextCount_;
  durableCiphertextBytes_ += *provenEncryptedBytes;
}

void BoundedSessionResourceQACaptureHost::beginPlayback() {
  std::lock_guard guard(lock_);
  if (playbackActive_) ++duplicateEffectCount_;
  // Counted but not refused: playback starts even over an open capture, and append then turns
  // frames away.
  if (activeCapture_) ++authoritySplitCount_;
  playbackActive_ = true;
}

void BoundedSessionResourceQACaptureHost::endPlayback() {
  std::lock_guard guard(lock_);
  playbackActive_ = false;
}

// A mute needs a playing reply; one that arrives after the reply has ended or been muted counts as
// a duplicate and gets no proof. The proof repeats the request's identifiers, so it names the
// exact lease and generation asked for.
std::optional<BoundedSessionPlaybackMuteProof> BoundedSessionResourceQACaptureHost::mutePlayback(
    const BoundedSessionPlaybackMuteRequest& request) {
  std::lock_guard guard(lock_);
  if (!playbackActive_) {
    ++duplicateEffectCount_;
    return std::nullopt;
  }
  playbackActive_ = false;
  return BoundedSessionPlaybackMuteProof{
      request.applicationID, request.authorityGeneration,
      BoundedSessionArbiter::PlaybackMuteReceipt{request.playback.leaseID, request.playback.generation}};
}

// Stamps the frame, admits it through the queue, then mirrors it in the ring. Input without an
// open capture counts as unintended and input during a reply as playback input; a refusal by the
// queue raises no counter.
bool BoundedSessionResourceQACaptureHost::append(ByteView pcm, std::int64_t frameIndex) {
  CaptureGenerationReceipt receipt;
  {
    std::lock_guard guard(lock_);
    if (!activeCaptureReceipt_ || !activePrivacyPermit_) {
      ++unintendedEffectCount_;
      return false;
    }
    if (playbackActive_) {
      ++playbackInputCount_;
      return false;
    }
    receipt = *activeCaptureReceipt_;
  }
  // Frame-index times, not clock readings: the same frames always carry the same stamps.
  CapturedPCMMetadata metadata;
  // Frame 0 runs from 0 to 20,000,000 ns and frame 49 ends at 1,000,000,000 ns. The lower bound of
  // 1 keeps a negative index from wrapping the unsigned product, so it is stamped like frame 0.
  metadata.sampleEndMonotonicNanoseconds =
      static_cast<std::uint64_t>(std::max<std::int64_t>(frameIndex + 1, 1)) * kFrameNanoseconds;
  metadata.sampleStartMonotonicNanoseconds = metadata.sampleEndMonotonicNanoseconds - kFrameNanoseconds;
  metadata.capturedAtMonotonicNanoseconds = metadata.sampleEndMonotonicNanoseconds;
  metadata.captureGeneration = receipt.captureGeneration;
  metadata.ownerGeneration = receipt.ownerGeneration;
  metadata.echoCancellationActive = false;
  if (pcm.empty()) return false;
  // The production admission: the queue checks its authorization and, under the fence's lock, the permit, then
  // stamps the chunk into the capture buffer and queues it.
  if (!ingress_.enqueue(pcm, metadata, privacyFence_, captureBuffer_).accepted) return false;
  int queued = 0;
  {
    std::lock_guard guard(lock_);
    ring_.append(pcm);
    queued = ingress_.resourceSnapshot().queuedEvents;
    queueObservedHighWater_ = std::max<std::int64_t>(queueObservedHighWater_, queued);
  }
  // Eight frames of 960 bytes are 7,680 bytes, well below the queue's limits of 96 events and
  // 48,000 bytes.
  if (queued >= kDrainThreshold) drainIngress();
  return true;
}

void BoundedSessionResourceQACaptureHost::drainIngress() {
  // The consumer the application's main thread is in a normal run; here the claimed audio is discarded.
  for (;;) {
    {
      const CapturePCMIngressQueue::DrainBatch batch = ingress_.takeEvents();
      if (batch.empty()) {
        // An empty batch alone does not end the drain: the queue must confirm it, and when it does
        // not, the loop takes another batch.
        if (ingress_.finishDrainIfEmpty()) return;
        continue;
      }
      for (const auto& event : batch.events()) {
        const auto* audio = std::get_if<CapturePCMIngressQueue::AudioItem>(&event);
        // Events other than audio, and items without a receipt or a drainable authorization, claim
        // nothing from the buffer.
        if (audio == nullptr || !audio->receipt || !ingress_.isDrainable(audio->authorizationID)) continue;
        (void)captureBuffer_.claim(*audio->receipt);
      }
    }
  }
}

BoundedSessionResourceQACaptureHost::Snapshot BoundedSessionResourceQACaptureHost::snapshot() const {
  const CapturePCMIngressQueue::ResourceSnapshot queue = ingress_.resourceSnapshot();
  const auto bufferBytes = static_cast<std::int64_t>(captureBuffer_.bufferedBytes());
  std::lock_guard guard(lock_);
  Snapshot snapshot;
  // Only containers that hold bytes count. One 960-byte frame held by the buffer and the ring
  // alike makes two containers and 1,920 bytes, because the total measures storage, not distinct
  // audio.
  const auto count = [&snapshot](std::int64_t bytes) {
    if (bytes <= 0) return;
    ++snapshot.transientPCMContainers;
    snapshot.transientPCMBytes += bytes;
  };
  count(bufferBytes);
  count(static_cast<std::int64_t>(ring_.byteCount));
  count(queue.pendingBytes);
  count(persistenceInFlightBytes_);
  for (const auto& entry : sealedRecordingPCM_) count(static_cast<std::int64_t>(entry.second.size()));
  snapshot.queueEvents = queue.queuedEvents;
  snapshot.queueBytes = queue.pendingBytes;
  snapshot.queueObservedHighWater = queueObservedHighWater_;
  snapshot.durableCiphertextCount = durableCiphertextCount_;
  snapshot.durableCiphertextBytes = durableCiphertextBytes_;
  snapshot.unintendedEffectCount = unintendedEffectCount_;
  snapshot.duplicateEffectCount = duplicateEffectCount_;
  snapshot.authoritySplitCount = authoritySplitCount_;
  snapshot.legacyProtocolEventCount = legacyProtocolEventCount_;
  snapshot.playbackInputCount = playbackInputCount_;
  snapshot.recordingArchiveSealed = recordingArchiveSealed_;
  return snapshot;
}

// Empties what holds audio but keeps the counters, the high-water mark and the generation numbers,
// so a snapshot can still report them afterwards.
void BoundedSessionResourceQACaptureHost::cleanup() {
  drainIngress();
  ingress_.revoke();
  captureBuffer_.cancel(std::nullopt);
  if (!privacyFence_.isBlocked()) privacyFence_.revoke();
  std::lock_guard guard(lock_);
  activeCapture_.reset();
  activeBufferGeneration_.reset();
  activeCaptureReceipt_.reset();
  activePrivacyPermit_.reset();
  sealedRecordingPCM_.clear();
  persistenceInFlightBytes_ = 0;
  emptyRingLocked();
  playbackActive_ = false;
}

bool BoundedSessionResourceQACaptureHost::holdsSealedLocked(const BoundedSessionArbiter::RecordingSegment& segment) const {
  return std::any_of(sealedRecordingPCM_.begin(), sealedRecordingPCM_.end(),
                     [&](const auto& entry) { return entry.first == segment; });
}

void BoundedSessionResourceQACaptureHost::emptyRingLocked() noexcept {
  // The chunks and byteCount must change together, since snapshot reads byteCount without adding
  // up the chunks.
  ring_.chunks.clear();
  ring_.byteCount = 0;
}

}  // namespace roridud
