#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "base/Text.hpp"
#include "bounded/core/BoundedSessionArbiter.hpp"
#include "bounded/core/BoundedSessionReduction.hpp"

namespace roridud::BoundedSessionArbiter {

namespace {

constexpr std::uint64_t largestGeneration = std::numeric_limits<std::uint64_t>::max();

bool limitReached(Instant now, Instant base, std::uint64_t duration) {
  const std::uint64_t limit = base.milliseconds > largestGeneration - duration ? largestGeneration
                                                                               : base.milliseconds + duration;
  return now.milliseconds >= limit;
}

SessionEndReason endReasonOf(PrivacyBoundaryReason reason) {
  switch (reason) {
    case PrivacyBoundaryReason::screenLocked: return SessionEndReason::screenLocked;
    case PrivacyBoundaryReason::systemSleep: return SessionEndReason::systemSleep;
    case PrivacyBoundaryReason::secureInput: return SessionEndReason::secureInput;
    case PrivacyBoundaryReason::microphonePermissionRevoked: return SessionEndReason::microphonePermissionRevoked;
  }
  return SessionEndReason::screenLocked;
}

}  // namespace

Transition reduce(State state, const Event& event, Instant now) {
  if (now < state.lastObservedAt) return {std::move(state), {}, Rejection::clockMovedBackwards};
  std::vector<Effect> effects;
  detail::Reduction reduction(state, effects, now);
  const auto rejection = std::visit([&](const auto& payload) { return reduction.apply(payload); }, event.value);
  if (rejection) return {std::move(state), {}, rejection};
  state.lastObservedAt = now;
  return {std::move(state), std::move(effects), std::nullopt};
}

namespace detail {

std::optional<Rejection> Reduction::validateOwnerAndGeneration(const OwnerID& owner,
                                                               std::uint64_t generation) const {
  if (!(owner == state_.ownerID)) return Rejection::ownerMismatch;
  if (generation != state_.authorityGeneration) return Rejection::staleAuthorityGeneration;
  return std::nullopt;
}

std::optional<Rejection> Reduction::admitStart(const OwnerID& owner, std::uint64_t generation) const {
  if (auto rejection = validateOwnerAndGeneration(owner, generation)) return rejection;
  if (generation == largestGeneration) return Rejection::authorityGenerationExhausted;
  if (state_.activeSession) return Rejection::sessionAlreadyActive;
  if (!state_.microphoneOwner.isNone()) return Rejection::microphoneAlreadyOwned;
  if (!state_.playback.isIdle()) return Rejection::playbackNotMuted;
  return std::nullopt;
}

template <class Session>
Session* Reduction::active(std::optional<Rejection>& rejection) const {
  if (!state_.activeSession) {
    rejection = Rejection::noActiveSession;
    return nullptr;
  }
  auto* session = std::get_if<Session>(&*state_.activeSession);
  if (!session) rejection = Rejection::wrongSessionKind;
  return session;
}
template ConversationState* Reduction::active<ConversationState>(std::optional<Rejection>&) const;
template RecordingState* Reduction::active<RecordingState>(std::optional<Rejection>&) const;

void Reduction::checkpointStoppingCapture(RecordingState& recording, CheckpointDisposition disposition) {
  RecordingSegment segment = std::get<RecordingPhase::Recording>(recording.phase.value).segment;
  revokeCheckpointCapture({segment, disposition});
  effects_.push_back(Effect::persistEncryptedRecordingSegment(segment));
  recording.phase = RecordingPhase::checkpointing({std::move(segment), std::move(disposition)});
}

void Reduction::revokeCheckpointCapture(const RecordingCheckpoint& checkpoint) {
  const auto* owner = std::get_if<MicrophoneOwner::Recording>(&state_.microphoneOwner.value);
  if (owner && owner->segment == checkpoint.segment) {
    effects_.push_back(Effect::revokeMicrophone(state_.microphoneOwner));
  }
  state_.microphoneOwner = MicrophoneOwner::none();
}

ArchiveID Reduction::ownArchiveID(std::string_view prefix, const SessionID& session) const {
  std::string raw(prefix);
  raw += session.rawValue;
  raw += '-';
  raw += std::to_string(arrivalGeneration_);
  return ArchiveID{std::move(raw)};
}

void Reduction::endConversation(ConversationState conversation, SessionEndReason reason) {
  if (std::holds_alternative<MicrophoneOwner::VoiceTurn>(state_.microphoneOwner.value)) {
    effects_.push_back(Effect::revokeMicrophone(state_.microphoneOwner));
  }
  state_.microphoneOwner = MicrophoneOwner::none();
  if (const auto* rendering = std::get_if<PlaybackState::Rendering>(&state_.playback.value)) {
    PlaybackLease lease = rendering->lease;
    state_.playback = PlaybackState::muting(lease);
    effects_.push_back(Effect::requestExactPlaybackMute(std::move(lease)));
  }
  state_.activeSession.reset();
  effects_.push_back(Effect::sessionEnded(
      {std::move(conversation.sessionID), SessionKind::conversation, conversation.authorityGeneration, reason}));
}

void Reduction::beginRecordingEnd(RecordingState recording, ArchiveID archiveID, SessionEndReason reason) {
  if (std::holds_alternative<RecordingPhase::Recording>(recording.phase.value)) {
    checkpointStoppingCapture(recording, CheckpointDisposition::end(std::move(archiveID), reason));
  } else if (auto* checkpointing = std::get_if<RecordingPhase::Checkpointing>(&recording.phase.value)) {
    // Nothing more is persisted: the segment was handed over when the checkpoint began.
    auto& checkpoint = checkpointing->checkpoint;
    revokeCheckpointCapture(checkpoint);
    // The first ending's archive and reason win.
    if (!std::holds_alternative<CheckpointDisposition::End>(checkpoint.disposition.value)) {
      checkpoint.disposition = CheckpointDisposition::end(std::move(archiveID), reason);
    }
  } else {
    archiveRecording(recording, archiveID, reason);
    return;
  }
  state_.activeSession = std::move(recording);
}

void Reduction::archiveRecording(const RecordingState& recording, const ArchiveID& archiveID,
                                 SessionEndReason reason) {
  RecordingArchive archive{archiveID, recording.ownerID, recording.sessionID, recording.durableSegments, reason};
  if (recording.ownerID == state_.ownerID) {
    auto& retained = state_.retainedRecordingArchives;
    retained.push_back(archive);
    if (retained.size() > retainedRecordingArchiveLimit) {
      retained.dropFront(retained.size() - retainedRecordingArchiveLimit);
    }
  }
  if (!state_.microphoneOwner.isNone()) effects_.push_back(Effect::revokeMicrophone(state_.microphoneOwner));
  SessionEndReceipt receipt{recording.sessionID, SessionKind::recording, recording.authorityGeneration, reason};
  state_.activeSession.reset();
  state_.microphoneOwner = MicrophoneOwner::none();
  effects_.push_back(Effect::recordingArchiveSealed(std::move(archive)));
  effects_.push_back(Effect::sessionEnded(std::move(receipt)));
}

void Reduction::endActiveSession(std::string_view archivePrefix, SessionEndReason reason) {
  if (!state_.activeSession) return;
  if (auto* conversation = std::get_if<ConversationState>(&*state_.activeSession)) {
    endConversation(std::move(*conversation), reason);
    return;
  }
  auto& recording = std::get<RecordingState>(*state_.activeSession);
  auto archiveID = ownArchiveID(archivePrefix, recording.sessionID);
  beginRecordingEnd(std::move(recording), std::move(archiveID), reason);
}

std::optional<Rejection> Reduction::apply(const Event::StopSession& event) {
  const auto& control = event.control;
  if (auto rejection = validateOwnerAndGeneration(control.ownerID, control.authorityGeneration)) return rejection;
  if (!state_.activeSession) return Rejection::noActiveSession;
  if (auto* conversation = std::get_if<ConversationState>(&*state_.activeSession)) {
    if (!(conversation->sessionID == control.sessionID)) return Rejection::wrongSession;
    endConversation(std::move(*conversation), SessionEndReason::explicit_);
    return std::nullopt;
  }
  auto& recording = std::get<RecordingState>(*state_.activeSession);
  if (!(recording.sessionID == control.sessionID)) return Rejection::wrongSession;
  if (!control.archiveID) return Rejection::recordingNotReady;
  beginRecordingEnd(std::move(recording), *control.archiveID, SessionEndReason::explicit_);
  return std::nullopt;
}

// A boundary at the largest generation still ends the session: refusing it would leave capture running across
// a lock or a sleep. The generation then stays where it is, and no session can start under it again.
std::optional<Rejection> Reduction::apply(const Event::PrivacyBoundaryCrossed& event) {
  const auto generation = event.boundary.authorityGeneration;
  if (generation != state_.authorityGeneration) return Rejection::staleAuthorityGeneration;
  endActiveSession("privacy-", endReasonOf(event.boundary.reason));
  if (generation != largestGeneration) state_.authorityGeneration = generation + 1;
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::RevokeGeneration& event) {
  const auto& revocation = event.revocation;
  if (revocation.revokedGeneration != state_.authorityGeneration) return Rejection::staleAuthorityGeneration;
  if (revocation.revokedGeneration >= revocation.replacementGeneration) {
    return Rejection::replacementGenerationNotMonotonic;
  }
  endActiveSession("generation-", SessionEndReason::generationRevoked);
  state_.authorityGeneration = revocation.replacementGeneration;
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::OwnerChanged& event) {
  if (state_.authorityGeneration >= event.replacementGeneration) return Rejection::replacementGenerationNotMonotonic;
  endActiveSession("owner-", SessionEndReason::ownerChanged);
  state_.ownerID = event.newOwnerID;
  state_.retainedRecordingArchives.retain(
      [&](const RecordingArchive& archive) { return archive.ownerID == state_.ownerID; });
  state_.authorityGeneration = event.replacementGeneration;
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::ProcessRestarted& event) {
  if (state_.authorityGeneration >= event.replacementGeneration) return Rejection::replacementGenerationNotMonotonic;
  if (state_.activeSession) {
    if (auto* conversation = std::get_if<ConversationState>(&*state_.activeSession)) {
      endConversation(std::move(*conversation), SessionEndReason::processRestarted);
    } else {
      // Nothing more is persisted: the archive holds the segments proven durable so far.
      const RecordingState recording = std::get<RecordingState>(std::move(*state_.activeSession));
      archiveRecording(recording, ownArchiveID("restart-", recording.sessionID), SessionEndReason::processRestarted);
    }
  }
  state_.bootID = event.newBootID;
  state_.authorityGeneration = event.replacementGeneration;
  return std::nullopt;
}

std::optional<Rejection> Reduction::apply(const Event::Tick& /*event*/) {
  if (!state_.activeSession) return std::nullopt;
  if (auto* conversation = std::get_if<ConversationState>(&*state_.activeSession)) {
    if (limitReached(now_, conversation->startedAt, conversationHardLimitMilliseconds)) {
      endConversation(std::move(*conversation), SessionEndReason::conversationHardLimit);
    } else if (limitReached(now_, conversation->lastUserActivityAt, conversationIdleLimitMilliseconds)) {
      endConversation(std::move(*conversation), SessionEndReason::conversationIdleTTL);
    }
    return std::nullopt;
  }
  auto& recording = std::get<RecordingState>(*state_.activeSession);
  std::optional<SessionEndReason> reason;
  if (limitReached(now_, recording.startedAt, recordingHardLimitMilliseconds)) {
    reason = SessionEndReason::recordingHardLimit;
  } else if (limitReached(now_, recording.lastVoicedAt, recordingIdleLimitMilliseconds)) {
    reason = SessionEndReason::recordingIdleTTL;
  }
  if (reason) {
    auto archiveID = ownArchiveID("timeout-", recording.sessionID);
    beginRecordingEnd(std::move(recording), std::move(archiveID), *reason);
  }
  return std::nullopt;
}

}  // namespace detail

bool textEqual(std::string_view a, std::string_view b) { return text::canonicallyEqual(a, b); }

std::size_t textHash(std::string_view value) {
  if (text::isAscii(value)) return std::hash<std::string_view>{}(value);
  return std::hash<std::string>{}(text::nfc(value));
}

}  // namespace roridud::BoundedSessionArbiter
