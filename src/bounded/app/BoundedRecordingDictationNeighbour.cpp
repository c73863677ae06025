/*
 * Answers dictation's questions by asking the recording controller afresh on each call and
 * translating its replies into the neighbour's own terms. It keeps no state besides the shared
 * pointer, which is dereferenced unchecked and so must not be null; even the swallowed key release
 * is a flag on the controller.
 */
#include "bounded/app/BoundedRecordingDictationNeighbour.hpp"

#include "bounded/app/BoundedRecordingAppController.hpp"

namespace roridud {

BoundedSessionNeighbour::RecordingPhase BoundedRecordingDictationNeighbour::recordingPhase() const {
  switch (recording_->phase()) {
    case BoundedRecordingBridgePhase::idle: return RecordingPhase::idle;
    case BoundedRecordingBridgePhase::recording: return RecordingPhase::recording;
    case BoundedRecordingBridgePhase::checkpointing: return RecordingPhase::checkpointing;
    case BoundedRecordingBridgePhase::paused: return RecordingPhase::paused;
    case BoundedRecordingBridgePhase::ending: return RecordingPhase::ending;
    case BoundedRecordingBridgePhase::poisoned: return RecordingPhase::poisoned;
  }
  // Reached only by a value outside the cases above, which then reads as poisoned and not as idle.
  return RecordingPhase::poisoned;
}

bool BoundedRecordingDictationNeighbour::recordingSessionActive() const {
  // A bridge alone is not an active session; the session identifier is asked for only once a
  // bridge exists.
  return recording_->hasBridge() && recording_->sessionID().has_value();
}

bool BoundedRecordingDictationNeighbour::recordingStartInFlight() const { return recording_->startInFlight(); }

bool BoundedRecordingDictationNeighbour::recordingOwnsCaptureBuffer() const {
  // The continuation counts too, so the buffer stays owned between a checkpoint and the next
  // segment's start.
  return recording_->binding().has_value() || recording_->continuation().has_value();
}

void BoundedRecordingDictationNeighbour::swallowNextRecordingFnUp() { recording_->swallowNextFnUp = true; }

bool BoundedRecordingDictationNeighbour::takeSwallowedFnUp() {
  // Reading clears the flag: two presses marked before one take swallow a single release, and a
  // second take answers false.
  const bool swallowed = recording_->swallowNextFnUp;
  recording_->swallowNextFnUp = false;
  return swallowed;
}

void BoundedRecordingDictationNeighbour::pauseRecordingForFnVoiceTurn() { recording_->pauseForFnVoiceTurn(); }

void BoundedRecordingDictationNeighbour::stopRecordingForCaptureDeath(const std::string& reason) {
  recording_->closeOutForCaptureDeath(reason);
}

bool BoundedRecordingDictationNeighbour::takeCaptureLimit() { return recording_->takeCaptureLimit(); }

BoundedSessionNeighbour::RecordingRebind BoundedRecordingDictationNeighbour::rebindRecordingCapture(
    CaptureGenerationReceipt from, CaptureGenerationReceipt to, PrivacyEffectPermit capturePermit) {
  // The controller replies with a number: 1 for the binding, 2 for the continuation, and anything
  // else is taken as a refusal.
  switch (recording_->rebindCapture(from, to, capturePermit)) {
    case 1: return RecordingRebind::binding;
    case 2: return RecordingRebind::continuation;
    default: return RecordingRebind::refused;
  }
}

bool BoundedRecordingDictationNeighbour::recordingOwnsChunk(const CapturedPCMMetadata& metadata,
                                                            std::optional<std::uint64_t> chunkGeneration,
                                                            std::optional<std::uint64_t> captureGeneration) const {
  return recording_->ownsChunk(metadata.receipt(), chunkGeneration, captureGeneration);
}

bool BoundedRecordingDictationNeighbour::consumeRecordingChunk(ByteView pcm) {
  // Only the bytes are passed on, without receipt or generations, so ownership has to be asked
  // with recordingOwnsChunk beforehand.
  return recording_->consumeOwnedChunk(pcm);
}

}  // namespace roridud
