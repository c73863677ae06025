#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bounded/core/BoundedSessionEvents.hpp"
#include "bounded/core/BoundedSessionRecords.hpp"

namespace roridud::BoundedSessionArbiter::detail {

// One reduction's working values: the state the event's rules change in place and the effects they append.
// Every rule makes all of its tests before its first change, so a rejection finds the state as it was given.
class Reduction {
 public:
  Reduction(State& state, std::vector<Effect>& effects, Instant now)
      : state_(state), effects_(effects), now_(now), arrivalGeneration_(state.authorityGeneration) {}

  std::optional<Rejection> apply(const Event::StartConversation& event);
  std::optional<Rejection> apply(const Event::StartRecording& event);
  std::optional<Rejection> apply(const Event::ContinueConversation& event);
  std::optional<Rejection> apply(const Event::CaptureCommitted& event);
  std::optional<Rejection> apply(const Event::VoiceTurnCompleted& event);
  std::optional<Rejection> apply(const Event::PlaybackBegan& event);
  std::optional<Rejection> apply(const Event::PlaybackMuted& event);
  std::optional<Rejection> apply(const Event::PlaybackDrained& event);
  std::optional<Rejection> apply(const Event::StopSession& event);
  std::optional<Rejection> apply(const Event::PauseRecording& event);
  std::optional<Rejection> apply(const Event::ResumeRecording& event);
  std::optional<Rejection> apply(const Event::VoiceActivity& event);
  std::optional<Rejection> apply(const Event::CheckpointDue& event);
  std::optional<Rejection> apply(const Event::SegmentPersisted& event);
  std::optional<Rejection> apply(const Event::SegmentPersistenceFailed& event);
  std::optional<Rejection> apply(const Event::UpdateSegmentSTTEgress& event);
  std::optional<Rejection> apply(const Event::RequestRecordingAnalysis& event);
  std::optional<Rejection> apply(const Event::PrivacyBoundaryCrossed& event);
  std::optional<Rejection> apply(const Event::RevokeGeneration& event);
  std::optional<Rejection> apply(const Event::OwnerChanged& event);
  std::optional<Rejection> apply(const Event::ProcessRestarted& event);
  std::optional<Rejection> apply(const Event::Tick& event);

 private:
  [[nodiscard]] std::optional<Rejection> validateOwnerAndGeneration(const OwnerID& owner,
                                                                    std::uint64_t generation) const;
  // The active session of that kind, or the rejection an event of that kind gets without one.
  template <class Session>
  [[nodiscard]] Session* active(std::optional<Rejection>& rejection) const;
  [[nodiscard]] ConversationState* conversation(std::optional<Rejection>& rejection) const {
    return active<ConversationState>(rejection);
  }
  [[nodiscard]] RecordingState* recording(std::optional<Rejection>& rejection) const {
    return active<RecordingState>(rejection);
  }
  // The active recording an owner's control names, after the owner and generation are admitted.
  [[nodiscard]] RecordingState* controlledRecording(const OwnerID& owner, const SessionID& session,
                                                    std::uint64_t generation, std::optional<Rejection>& rejection) const;
  // An archive identifier the reducer names itself: prefix, session, "-", the generation the event found.
  [[nodiscard]] ArchiveID ownArchiveID(std::string_view prefix, const SessionID& session) const;
  // A new session may start only under a generation that a privacy boundary can still move past.
  [[nodiscard]] std::optional<Rejection> admitStart(const OwnerID& owner, std::uint64_t generation) const;

  // Stops the capture of the recording's current segment and hands the segment over for persistence.
  void checkpointStoppingCapture(RecordingState& recording, CheckpointDisposition disposition);
  // Stops the capture a checkpoint may still run.
  void revokeCheckpointCapture(const RecordingCheckpoint& checkpoint);

  void endConversation(ConversationState conversation, SessionEndReason reason);
  void beginRecordingEnd(RecordingState recording, ArchiveID archiveID, SessionEndReason reason);
  void archiveRecording(const RecordingState& recording, const ArchiveID& archiveID, SessionEndReason reason);
  // Ends whichever session is active, for the endings that apply to both kinds.
  void endActiveSession(std::string_view archivePrefix, SessionEndReason reason);
  void requestNextTurn(const ConversationState& conversation, const TurnIdentity& completed);

  State& state_;
  std::vector<Effect>& effects_;
  Instant now_;
  std::uint64_t arrivalGeneration_;
};

}  // namespace roridud::BoundedSessionArbiter::detail
