#include <utility>
#include <variant>

#include "bounded/core/BoundedSessionArbiter.hpp"
#include "bounded/core/BoundedSessionReduction.hpp"

namespace roridud::BoundedSessionArbiter::detail {

RecordingState* Reduction::controlledRecording(const OwnerID& owner, const SessionID& session,
                                               std::uint64_t generation, std::optional<Rejection>& rejection) const {
  rejection = validateOwnerAndGeneration(owner, generation);
  if (rejection) return nullptr;
  auto* current = recording(rejection);
  if (current && !(current->sessionID == session)) {
    rejection = Rejection::wrongSession;
    return nullptr;
  }
  return current;
}

std::optional<Rejection> Reduction::apply(const Event::StartRecording& event) {
  const auto& request = event.request;
  if (auto rejection = admitStart(request.ownerID, request.authorityGeneration)) return rejection;
  RecordingSegment first{request.sessionID, request.firstSegmentID, 0, request.authorityGeneration};
  state_.activeSession = RecordingState{request.ownerID,
                                        request.sessionID,
                                        request.authorityGeneration,
                                        now_,
                                        now_,
                                        RecordingPhase::recording(first),
                                        {},
                                        std::nullopt};
  state_.microphoneOwner = MicrophoneOwner::recording(first);
  effects_.push_back(Effect::sessionStarted({request.sessionID, SessionKind::recording, request.authorityGeneration}));
  effects_.push_back(Effect::authorizeRecordingCapture(std::move(first)));
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::PauseRecording& event) {
  const auto& control = event.control;
  std::optional<Rejection> rejection;
  auto* recording = controlledRecording(control.ownerID, control.sessionID, control.authorityGeneration, rejection);
  if (!recording) return rejection;
  auto& phase = recording->phase.value;
  if (std::holds_alternative<RecordingPhase::Recording>(phase)) {
    checkpointStoppingCapture(*recording, CheckpointDisposition::pause());
    return std::nullopt;
  }
  if (auto* checkpointing = std::get_if<RecordingPhase::Checkpointing>(&phase)) {
    auto& checkpoint = checkpointing->checkpoint;
    // An ending recording cannot be paused.
    if (std::holds_alternative<CheckpointDisposition::End>(checkpoint.disposition.value)) {
      return Rejection::recordingNotReady;
    }
    revokeCheckpointCapture(checkpoint);
    // The segment was handed over for persistence when the checkpoint began.
    checkpoint.disposition = CheckpointDisposition::pause();
  }
  return std::nullopt;  // paused already
}

std::optional<Rejection> Reduction::apply(const Event::ResumeRecording& event) {
  const auto& request = event.request;
  std::optional<Rejection> rejection;
  auto* recording = controlledRecording(request.ownerID, request.sessionID, request.authorityGeneration, rejection);
  if (!recording) return rejection;
  const auto* paused = std::get_if<RecordingPhase::Paused>(&recording->phase.value);
  if (!paused) return Rejection::recordingNotReady;
  if (!state_.microphoneOwner.isNone()) return Rejection::microphoneAlreadyOwned;
  if (!state_.playback.isIdle()) return Rejection::playbackNotMuted;
  // Time spent paused still counts toward the idle limit: `lastVoicedAt` stays.
  RecordingSegment segment{recording->sessionID, request.nextSegmentID, paused->nextOrdinal,
                           recording->authorityGeneration};
  recording->phase = RecordingPhase::recording(segment);
  state_.microphoneOwner = MicrophoneOwner::recording(segment);
  effects_.push_back(Effect::authorizeRecordingCapture(std::move(segment)));
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::VoiceActivity& event) {
  const auto& activity = event.activity;
  std::optional<Rejection> rejection;
  auto* recording = controlledRecording(activity.ownerID, activity.sessionID, activity.authorityGeneration, rejection);
  if (!recording) return rejection;
  const auto* current = std::get_if<RecordingPhase::Recording>(&recording->phase.value);
  if (!current || !(current->segment.segmentID == activity.segmentID)) return Rejection::segmentMismatch;
  recording->lastVoicedAt = now_;
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::CheckpointDue& event) {
  const auto& request = event.request;
  std::optional<Rejection> rejection;
  auto* recording = controlledRecording(request.ownerID, request.sessionID, request.authorityGeneration, rejection);
  if (!recording) return rejection;
  const auto* current = std::get_if<RecordingPhase::Recording>(&recording->phase.value);
  if (!current || !(current->segment.segmentID == request.currentSegmentID) ||
      !(state_.microphoneOwner == MicrophoneOwner::recording(current->segment))) {
    return Rejection::segmentMismatch;
  }
  RecordingSegment segment = current->segment;
  // Capture runs on into the segment until it is durable; past the segment cap the recording ends instead.
  auto disposition = segment.ordinal <= lastContinuingSegmentOrdinal
                         ? CheckpointDisposition::continueRecording(request.nextSegmentID)
                         : CheckpointDisposition::end(ownArchiveID("segment-cap-", recording->sessionID),
                                                      SessionEndReason::recordingHardLimit);
  recording->phase = RecordingPhase::checkpointing({segment, std::move(disposition)});
  effects_.push_back(Effect::persistEncryptedRecordingSegment(std::move(segment)));
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::SegmentPersisted& event) {
  const auto& receipt = event.receipt;
  std::optional<Rejection> rejection;
  auto* recording = this->recording(rejection);
  if (!recording) return rejection;
  // Checked against the recording's own generation: the state's may have moved on since its end began.
  if (receipt.authorityGeneration != recording->authorityGeneration) return Rejection::staleAuthorityGeneration;
  if (!(receipt.sessionID == recording->sessionID)) return Rejection::wrongSession;
  auto* checkpointing = std::get_if<RecordingPhase::Checkpointing>(&recording->phase.value);
  if (!checkpointing) return Rejection::durabilityReceiptMismatch;
  const auto checkpoint = checkpointing->checkpoint;
  if (!(receipt.segmentID == checkpoint.segment.segmentID) ||
      receipt.authorityGeneration != checkpoint.segment.authorityGeneration) {
    return Rejection::durabilityReceiptMismatch;
  }
  recording->durableSegments.push_back(receipt);
  if (recording->segmentSTTEgressGrant) {
    effects_.push_back(Effect::submitDurableSegmentForGatewaySTT(receipt, *recording->segmentSTTEgressGrant));
  }
  const auto& disposition = checkpoint.disposition.value;
  if (const auto* next = std::get_if<CheckpointDisposition::ContinueRecording>(&disposition)) {
    RecordingSegment following{recording->sessionID, next->nextSegmentID, checkpoint.segment.ordinal + 1,
                               recording->authorityGeneration};
    recording->phase = RecordingPhase::recording(following);
    state_.microphoneOwner = MicrophoneOwner::recording(following);
    effects_.push_back(Effect::rotateRecordingCapture(checkpoint.segment, std::move(following)));
  } else if (const auto* end = std::get_if<CheckpointDisposition::End>(&disposition)) {
    const RecordingState sealed = *recording;
    archiveRecording(sealed, end->archiveID, end->reason);
  } else {
    // The pause already revoked the capture.
    recording->phase = RecordingPhase::paused(checkpoint.segment.ordinal + 1);
    state_.microphoneOwner = MicrophoneOwner::none();
  }
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::SegmentPersistenceFailed& event) {
  std::optional<Rejection> rejection;
  auto* recording = this->recording(rejection);
  if (!recording) return rejection;
  if (event.authorityGeneration != recording->authorityGeneration) return Rejection::staleAuthorityGeneration;
  if (!(event.sessionID == recording->sessionID)) return Rejection::wrongSession;
  const auto* checkpointing = std::get_if<RecordingPhase::Checkpointing>(&recording->phase.value);
  if (!checkpointing || !(checkpointing->checkpoint.segment.segmentID == event.segmentID)) {
    return Rejection::segmentMismatch;
  }
  // Sealed into the caller's archive whatever an earlier ending chose; the failed segment is not in it.
  const RecordingState sealed = *recording;
  archiveRecording(sealed, event.archiveID, SessionEndReason::mediaPersistenceFailed);
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::UpdateSegmentSTTEgress& event) {
  const auto& update = event.update;
  std::optional<Rejection> rejection;
  auto* recording = controlledRecording(update.ownerID, update.sessionID, update.authorityGeneration, rejection);
  if (!recording) return rejection;
  if (update.grant && (!(update.grant->sessionID == recording->sessionID) ||
                       update.grant->authorityGeneration != recording->authorityGeneration)) {
    return Rejection::egressGrantMismatch;
  }
  // Segments already durable are not sent retroactively.
  recording->segmentSTTEgressGrant = update.grant;
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::RequestRecordingAnalysis& event) {
  const auto& request = event.request;
  if (auto rejection = validateOwnerAndGeneration(request.ownerID, request.authorityGeneration)) return rejection;
  if (!(request.grant.archiveID == request.archiveID) ||
      request.grant.authorityGeneration != request.authorityGeneration) {
    return Rejection::egressGrantMismatch;
  }
  if (request.grant.approvedScopeDigest.empty()) return Rejection::analysisScopeNotExplicit;
  for (const auto& archive : state_.retainedRecordingArchives) {
    if (archive.archiveID == request.archiveID && archive.ownerID == state_.ownerID) {
      effects_.push_back(Effect::submitRecordingArchiveForAnalysis(archive, request.grant));
      return std::nullopt;
    }
  }
  return Rejection::archiveNotFound;
}

}  // namespace roridud::BoundedSessionArbiter::detail
