// Captured PCM from the audio thread to the gateway stream: the hand-over, the admission of each event, the
// ownership of each chunk and the forwarding of bytes not yet sent; the capture limit and the buffer rotation.

#include <algorithm>

#include "audio/CapturePCMIngressQueue.hpp"
#include "base/async/Executor.hpp"
#include "dictation/BoundedSessionNeighbour.hpp"
#include "dictation/DictationController.hpp"
#include "dictation/DictationPrivacyBoundary.hpp"
#include "dictation/DictationRecoveryNeighbour.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/TurnLedger.hpp"

namespace roridud {

// The return value says only whether the ingress took the chunk; nothing is forwarded here. The
// bytes reach handleChunk later, when the main executor runs the drain.
bool DictationController::onCapturedChunk(ByteView pcm16, const CapturedPCMMetadata& metadata) {
  // Audio thread. Speech captured back from our own playback and empty chunks never enter.
  if (pcm16.empty() || metadata.assistantPlaybackEpoch) return false;
  const auto result = deps_.capturePCMIngress.enqueue(pcm16, metadata, deps_.privacyFence, deps_.captureAudioBuffer);
  // A drain is posted only when the queue asks for one, so a burst of chunks need not post a task
  // each.
  if (result.drainNeeded) {
    deps_.main.post(weakFactory_.weakPtr().bind([](DictationController& self) { self.drainCapturePCMIngress(); }));
  }
  return result.accepted;
}

// Takes batches until the queue agrees that the drain is over. An empty batch is not enough to
// stop: the audio thread may enqueue between takeEvents and finishDrainIfEmpty, and a false answer
// there means another round.
void DictationController::drainCapturePCMIngress() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  for (;;) {
    {
      const auto batch = deps_.capturePCMIngress.takeEvents();
      if (batch.empty()) {
        if (deps_.capturePCMIngress.finishDrainIfEmpty()) return;
        continue;
      }
      for (const auto& event : batch.events()) {
        if (const auto* audio = std::get_if<CapturePCMIngressQueue::AudioItem>(&event)) {
          // Checked for each event rather than once per batch, because handling an earlier event
          // can revoke the ingress, as handleChunk does when capture is blocked.
          if (!deps_.capturePCMIngress.isDrainable(audio->authorizationID)) continue;
          if (!deps_.privacyFence.acceptedEpoch(audio->privacyPermit)) continue;
          if (captureHealthNote_) captureHealthNote_.reset();
          handleChunk(audio->data, audio->receipt, audio->metadata);
        } else if (const auto* secure = std::get_if<CapturePCMIngressQueue::SecureInputBoundary>(&event)) {
          if (!deps_.capturePCMIngress.isDrainable(secure->authorizationID)) continue;
          deps_.privacy.activateSecureInputPrivacyBoundary();
        } else if (const auto* overflow = std::get_if<CapturePCMIngressQueue::Overflow>(&event)) {
          if (!deps_.capturePCMIngress.isDrainable(overflow->authorizationID)) continue;
          log("PCM 主线程入口超出有界预算；代际 " + std::to_string(overflow->captureGeneration) + " 已 fail-closed");
          dispatchCaptureDeath("pcm_ingress_overflow");
        }
      }
    }
  }
}

// Privacy is settled first, then the capture generation, then who owns the chunk; only after that
// may bytes go to a consumer or to the gateway.
void DictationController::handleChunk(ByteView data, const std::optional<CapturedAudioChunk>& receipt,
                                      const CapturedPCMMetadata& metadata) {
  if (deps_.privacy.secureEventInputEnabled()) return deps_.privacy.activateSecureInputPrivacyBoundary();
  if (deps_.privacy.anyCaptureBlocked()) {
    activeCapturePrivacyPermit_.reset();
    // The ingress is revoked before the engine stops, so admission does not stay open while the
    // stop is under way.
    deps_.capturePCMIngress.revoke();
    (void)deps_.engine.stopCapture();
    return;
  }
  const std::optional<std::uint64_t> chunkGeneration =
      receipt ? std::optional<std::uint64_t>(receipt->generation) : std::nullopt;
  const bool conversationOwns =
      deps_.bounded.conversationOwnsChunk(activeSessionTurn_, chunkGeneration, captureAudioGeneration_);
  const bool recordingOwns = deps_.bounded.recordingOwnsChunk(metadata, chunkGeneration, captureAudioGeneration_);
  // Audio of another capture generation (a previous capture's late chunk) is never forwarded.
  if (!receipt || !captureAudioGeneration_ || *captureAudioGeneration_ != receipt->generation) return;
  if (captureMode_ == VoiceCaptureMode::none && !conversationOwns && !recordingOwns) return;
  const bool withoutPlayback = !metadata.assistantPlaybackEpoch;
  // A recording that consumes the chunk ends its path here. A conversation does not: its chunk
  // goes on to the forwarding check below.
  if (recordingOwns && withoutPlayback && deps_.bounded.consumeRecordingChunk(data)) return;
  if (conversationOwns && withoutPlayback) deps_.bounded.consumeConversationChunk(data);
  if (!forwarding_) return;
  // Claims no more than the send window has room for. What does not fit is left for the claim of a
  // later chunk.
  const auto unsent = deps_.captureAudioBuffer.claim(*receipt, streamAudioRoom());
  if (unsent && !unsent->empty() && !sendCapturedAudio(*unsent)) {
    // Later chunks stay in the buffer for the whole-utterance upload.
    forwarding_ = false;
    // Clearing this together with forwarding_ lets sendDictateStart run again, which restarts the
    // audio numbering and claims the buffer from its first byte.
    wsStartSent_ = false;
  }
}

// Bytes the stream can still take. With a high-water mark of 1000, 300 pending and 200 in flight,
// the room is 500; with 900 pending it would be -100 and becomes 0, since a negative value cast to
// size_t would turn into a huge room. No stream also means 0.
std::size_t DictationController::streamAudioRoom() const {
  const GatewayStream* s = stream();
  if (s == nullptr) return 0;
  const AudioFlowSnapshot flow = s->audioFlowSnapshot();
  return static_cast<std::size_t>(std::max<std::int64_t>(0, flow.highWaterBytes - flow.pendingBytes - flow.inFlightBytes));
}

// Sends in pieces of at most kAudioFrameBytes, each numbered by the ledger before it is sent; if
// that limit were 400, 1000 bytes would go as 400, 400 and 200. On false, earlier pieces may
// already have been sent, so the caller must not simply repeat the whole view.
bool DictationController::sendCapturedAudio(ByteView pcm) {
  GatewayStream* s = stream();
  if (s == nullptr) return pcm.empty();
  while (!pcm.empty()) {
    const ByteView piece = pcm.first(std::min(pcm.size(), kAudioFrameBytes));
    const auto frame = deps_.turnLedger.nextAudioFrame(static_cast<std::int64_t>(piece.size()));
    if (!frame || !s->sendAudio(piece, frame->turn, frame->sequence)) return false;
    pcm = pcm.subspan(piece.size());
  }
  return true;
}

// Keeps the current privacy permit across the change instead of taking a new one, so the permit
// must still be accepted and the engine must already be on the new receipt.
bool DictationController::rebindCapturePCMIngressAfterRouteChange(
    CaptureGenerationReceipt from, CaptureGenerationReceipt to, std::optional<std::uint64_t> captureBufferGeneration) {
  const auto current = deps_.engine.currentCaptureReceipt();
  if (!current || *current != to || !activeCapturePrivacyPermit_) return false;
  if (!deps_.privacyFence.acceptedEpoch(*activeCapturePrivacyPermit_) || deps_.privacy.anyCaptureBlocked() ||
      deps_.privacy.secureEventInputEnabled()) {
    return false;
  }
  return deps_.capturePCMIngress.rebindAfterRouteChange(from, to, captureBufferGeneration, *activeCapturePrivacyPermit_)
      .has_value();
}

std::optional<CapturedAudioSnapshot> DictationController::adoptCaptureCheckpointAndRotateBuffer() {
  if (!captureAudioGeneration_ || !activeCapturePrivacyPermit_) return std::nullopt;
  const std::uint64_t expectedGeneration = *captureAudioGeneration_;
  const PrivacyEffectPermit permit = *activeCapturePrivacyPermit_;
  std::optional<CapturedAudioSnapshot> completed;
  auto weak = weakFactory_.weakPtr();
  // The callback writes to the local variable completed by reference, so it must run before this
  // call returns.
  const auto adopted = deps_.engine.adoptCaptureSessionForNewTurn([&, weak](CaptureGenerationReceipt receipt) {
    DictationController* self = weak.get();
    // A generation that changed since the call began means the buffer to rotate is no longer the
    // expected one, and the adoption is refused.
    if (self == nullptr || self->captureAudioGeneration_ != expectedGeneration) return false;
    if (!self->captureIngressMayOpen(permit, receipt)) return false;
    auto rotation = self->deps_.capturePCMIngress.rotateCaptureBuffer(receipt, expectedGeneration, permit,
                                                                      self->deps_.captureAudioBuffer);
    if (!rotation) return false;
    self->activeCapturePrivacyPermit_ = permit;
    // Must follow the rotation at once: handleChunk drops chunks whose generation differs from
    // this field, so a stale value would discard the audio of the new buffer.
    self->captureAudioGeneration_ = rotation->nextGeneration;
    completed = std::move(rotation->completed);
    return true;
  });
  if (!adopted) return std::nullopt;
  return completed;
}

void DictationController::armCaptureLimit() {
  captureLimitTimer_.start(kCaptureLimit, [this] {
    log("录音达到 5 分钟安全段上限，checkpoint 续录");
    handleCaptureLimitReached();
  });
}

}  // namespace roridud
