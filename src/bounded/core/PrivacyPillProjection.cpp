#include "bounded/core/PrivacyPillProjection.hpp"

#include <variant>

namespace roridud::BoundedSessionArbiter {

namespace {

PrivacyPillStatus statusOf(const ConversationPhase& phase) {
  if (std::holds_alternative<ConversationPhase::Capturing>(phase.value)) return PrivacyPillStatus::listening;
  if (std::holds_alternative<ConversationPhase::AwaitingNextTurn>(phase.value)) return PrivacyPillStatus::listening;
  // A barge-in waiting for the reply's mute is not listening yet.
  if (std::holds_alternative<ConversationPhase::AwaitingPlaybackMute>(phase.value)) return PrivacyPillStatus::ending;
  return PrivacyPillStatus::thinking;  // thinking, and speaking (the pill has no speaking status)
}

PrivacyPillStatus statusOf(const RecordingPhase& phase) {
  if (std::holds_alternative<RecordingPhase::Recording>(phase.value)) return PrivacyPillStatus::recording;
  if (std::holds_alternative<RecordingPhase::Paused>(phase.value)) return PrivacyPillStatus::paused;
  const auto& disposition = std::get<RecordingPhase::Checkpointing>(phase.value).checkpoint.disposition;
  if (std::holds_alternative<CheckpointDisposition::ContinueRecording>(disposition.value)) {
    return PrivacyPillStatus::checkpointing;
  }
  // A pause's seal is not an ending: shown as one, the pill took the session for ending and refused its stop for
  // good, the paused session included.
  if (std::holds_alternative<CheckpointDisposition::Pause>(disposition.value)) return PrivacyPillStatus::pausing;
  return PrivacyPillStatus::ending;
}

}  // namespace

std::optional<PrivacyPillProjection> privacyPill(const State& state) {
  if (!state.activeSession) return std::nullopt;
  if (const auto* conversation = std::get_if<ConversationState>(&*state.activeSession)) {
    return PrivacyPillProjection{
        conversation->sessionID,
        SessionKind::conversation,
        statusOf(conversation->phase),
        std::holds_alternative<MicrophoneOwner::VoiceTurn>(state.microphoneOwner.value),
        false,
        false,
        false,
        true,
    };
  }
  const auto& recording = std::get<RecordingState>(*state.activeSession);
  return PrivacyPillProjection{
      recording.sessionID,
      SessionKind::recording,
      statusOf(recording.phase),
      std::holds_alternative<MicrophoneOwner::Recording>(state.microphoneOwner.value),
      true,
      recording.segmentSTTEgressGrant.has_value(),
      false,
      true,
  };
}

}  // namespace roridud::BoundedSessionArbiter
