/*
 * Carries a request into the session reducer and its answer back out, as plain values. A caller
 * builds an Event with a factory, BoundedSessionArbiterHost::send passes it to reduce with a clock
 * reading, and the returned Transition holds the next state, the effects to apply and an optional
 * refusal. Event and Effect each wrap a variant of nested structs, so a consumer dispatches on the
 * held type and reads that case's payload. Effects are answered by later events:
 * PersistEncryptedRecordingSegment, for instance, by SegmentPersisted or SegmentPersistenceFailed.
 * Identifiers and generations are carried as given, since nothing here validates them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "bounded/core/BoundedSessionRecords.hpp"

// The session reducer's vocabulary: the events it takes, the effects it asks the runtime to apply in order, and
// the one rejection that refuses an event without any change.
namespace roridud::BoundedSessionArbiter {

// How a completed voice turn answers: spoken under a playback lease, or as text or not at all.
struct VoiceTurnSurface {
  // The lease's identifier and generation reappear in the mute and drain receipts, which is how a
  // receipt is matched to this reply and not to an earlier one.
  struct SemanticVoice {
    PlaybackLease playbackLease;
    friend bool operator==(const SemanticVoice&, const SemanticVoice&) = default;
  };
  // Text and silence share one empty case because neither has a playback lease, so there is no
  // receipt to wait for.
  struct TextOrSilent {
    friend bool operator==(const TextOrSilent&, const TextOrSilent&) = default;
  };
  // SemanticVoice comes first, so a default-constructed surface holds a spoken reply with a
  // default lease of generation 0, not the silent case. Choose the case through a factory.
  std::variant<SemanticVoice, TextOrSilent> value;

  // The inner braces pick the alternative and the outer ones initialise `value`. This relies on
  // the struct staying an aggregate, so declaring a constructor would change how these returns
  // compile.
  static VoiceTurnSurface semanticVoice(PlaybackLease lease) { return {SemanticVoice{std::move(lease)}}; }
  static VoiceTurnSurface textOrSilent() { return {TextOrSilent{}}; }
  friend bool operator==(const VoiceTurnSurface&, const VoiceTurnSurface&) = default;
};

// Holds everything a TurnCaptureLease needs, so the first turn can be authorised without a second
// event: session, turn and turn generation form the TurnIdentity, and the token and authority
// generation complete the lease.
struct ConversationStartRequest {
  OwnerID ownerID;
  SessionID sessionID;
  TurnID firstTurnID;
  // Numbers the turn within its conversation and is separate from `authorityGeneration`. Both are
  // std::uint64_t, so the compiler does not notice if they are swapped.
  std::uint64_t firstTurnGeneration = 0;
  CaptureToken captureToken;
  std::uint64_t authorityGeneration = 0;
  AuthoritativeSessionStart source = AuthoritativeSessionStart::fnVoiceTurn;
  friend bool operator==(const ConversationStartRequest&, const ConversationStartRequest&) = default;
};

// Names the first segment but not its ordinal, which RecordingSegment also needs; the caller has
// no say in the numbering.
struct RecordingStartRequest {
  OwnerID ownerID;
  SessionID sessionID;
  SegmentID firstSegmentID;
  std::uint64_t authorityGeneration = 0;
  AuthoritativeSessionStart source = AuthoritativeSessionStart::fnVoiceTurn;
  friend bool operator==(const RecordingStartRequest&, const RecordingStartRequest&) = default;
};

// Returns the whole lease, not just the turn's identity, so a comparison also covers the capture
// token and the authority generation.
struct CaptureCommit {
  TurnCaptureLease lease;
  // Defaults to false, so a commit counts as having heard no voice unless its sender says
  // otherwise.
  bool observedVoice = false;
  friend bool operator==(const CaptureCommit&, const CaptureCommit&) = default;
};

// No capture token is needed here: the Thinking phase keeps only a TurnIdentity. That identity
// holds the turn's own generation, so the authority generation travels beside it.
struct VoiceTurnCompletion {
  TurnIdentity identity;
  std::uint64_t authorityGeneration = 0;
  VoiceTurnSurface surface;
  friend bool operator==(const VoiceTurnCompletion&, const VoiceTurnCompletion&) = default;
};

// Does not say which kind of session it stops; the kind has to come from the active session in the
// state.
struct SessionControl {
  OwnerID ownerID;
  SessionID sessionID;
  std::uint64_t authorityGeneration = 0;
  ExplicitSessionControl source = ExplicitSessionControl::fnVoiceTurn;
  std::optional<ArchiveID> archiveID;  // where a stopped recording is sealed; a conversation needs none
  friend bool operator==(const SessionControl&, const SessionControl&) = default;
};

// Has no archive identifier, unlike SessionControl, because the Pause disposition stores none:
// pausing does not name a place to seal the recording.
struct RecordingControl {
  OwnerID ownerID;
  SessionID sessionID;
  std::uint64_t authorityGeneration = 0;
  ExplicitSessionControl source = ExplicitSessionControl::fnVoiceTurn;
  friend bool operator==(const RecordingControl&, const RecordingControl&) = default;
};

struct RecordingResumeRequest {
  OwnerID ownerID;
  SessionID sessionID;
  // The Paused phase remembers the next ordinal but no identifier, so the identifier of the
  // segment to open has to arrive with the request.
  SegmentID nextSegmentID;
  std::uint64_t authorityGeneration = 0;
  ExplicitSessionControl source = ExplicitSessionControl::fnVoiceTurn;
  friend bool operator==(const RecordingResumeRequest&, const RecordingResumeRequest&) = default;
};

// Carries no time of its own. The instant of the activity is the clock reading that `send` takes
// when it handles the event, not the moment the voice was heard.
struct RecordingVoiceActivity {
  OwnerID ownerID;
  SessionID sessionID;
  SegmentID segmentID;
  std::uint64_t authorityGeneration = 0;
  friend bool operator==(const RecordingVoiceActivity&, const RecordingVoiceActivity&) = default;
};

// Both segments are named up front, because the ContinueRecording disposition has to remember the
// next identifier while the current segment waits to become durable.
struct RecordingCheckpointRequest {
  OwnerID ownerID;
  SessionID sessionID;
  SegmentID currentSegmentID;
  SegmentID nextSegmentID;
  std::uint64_t authorityGeneration = 0;
  friend bool operator==(const RecordingCheckpointRequest&, const RecordingCheckpointRequest&) = default;
};

// A grant has its own session identifier and authority generation, besides the ones here.
// Construction does not make the two pairs agree.
struct SegmentSTTEgressUpdate {
  OwnerID ownerID;
  SessionID sessionID;
  std::uint64_t authorityGeneration = 0;
  std::optional<SegmentSTTEgressGrant> grant;  // none withdraws the permission
  friend bool operator==(const SegmentSTTEgressUpdate&, const SegmentSTTEgressUpdate&) = default;
};

// Names an archive and no session, since archives are retained in the state apart from the active
// session. The grant repeats the archive and the generation, and construction does not compare
// them.
struct RecordingAnalysisRequest {
  OwnerID ownerID;
  ArchiveID archiveID;
  std::uint64_t authorityGeneration = 0;
  AnalysisEgressGrant grant;
  friend bool operator==(const RecordingAnalysisRequest&, const RecordingAnalysisRequest&) = default;
};

// Names neither owner nor session: the boundary concerns whatever the arbiter holds when the event
// arrives.
struct PrivacyBoundary {
  PrivacyBoundaryReason reason = PrivacyBoundaryReason::screenLocked;
  std::uint64_t authorityGeneration = 0;
  friend bool operator==(const PrivacyBoundary&, const PrivacyBoundary&) = default;
};

// Carries both numbers, for example revoked 4 and replacement 5, so that a late revocation of an
// older generation can be told from one aimed at the current generation.
struct GenerationRevocation {
  std::uint64_t revokedGeneration = 0;
  std::uint64_t replacementGeneration = 0;
  friend bool operator==(const GenerationRevocation&, const GenerationRevocation&) = default;
};

// One event. Each case is its own type; the factories carry the case names.
struct Event {
  struct StartConversation {
    ConversationStartRequest request;
    friend bool operator==(const StartConversation&, const StartConversation&) = default;
  };
  struct StartRecording {
    RecordingStartRequest request;
    friend bool operator==(const StartRecording&, const StartRecording&) = default;
  };
  // The request type lives with the records because the state may have to keep it:
  // PendingConversationCapture stores it while a reply is being muted.
  struct ContinueConversation {
    ConversationTurnRequest request;
    friend bool operator==(const ContinueConversation&, const ContinueConversation&) = default;
  };
  struct CaptureCommitted {
    CaptureCommit commit;
    friend bool operator==(const CaptureCommitted&, const CaptureCommitted&) = default;
  };
  struct VoiceTurnCompleted {
    VoiceTurnCompletion completion;
    friend bool operator==(const VoiceTurnCompleted&, const VoiceTurnCompleted&) = default;
  };
  struct PlaybackBegan {
    PlaybackLease lease;
    friend bool operator==(const PlaybackBegan&, const PlaybackBegan&) = default;
  };
  // Answers Effect::RequestExactPlaybackMute; its receipt has the identifier and generation of the
  // lease to be muted.
  struct PlaybackMuted {
    PlaybackMuteReceipt receipt;
    friend bool operator==(const PlaybackMuted&, const PlaybackMuted&) = default;
  };
  // Has no matching effect: playback reaches its end by itself, and this event reports it.
  struct PlaybackDrained {
    PlaybackDrainReceipt receipt;
    friend bool operator==(const PlaybackDrained&, const PlaybackDrained&) = default;
  };
  struct StopSession {
    SessionControl control;
    friend bool operator==(const StopSession&, const StopSession&) = default;
  };
  struct PauseRecording {
    RecordingControl control;
    friend bool operator==(const PauseRecording&, const PauseRecording&) = default;
  };
  struct ResumeRecording {
    RecordingResumeRequest request;
    friend bool operator==(const ResumeRecording&, const ResumeRecording&) = default;
  };
  struct VoiceActivity {
    RecordingVoiceActivity activity;
    friend bool operator==(const VoiceActivity&, const VoiceActivity&) = default;
  };
  struct CheckpointDue {
    RecordingCheckpointRequest request;
    friend bool operator==(const CheckpointDue&, const CheckpointDue&) = default;
  };
  struct SegmentPersisted {
    DurableSegmentReceipt receipt;
    friend bool operator==(const SegmentPersisted&, const SegmentPersisted&) = default;
  };
  // Brings an archive identifier because a failure may have to end the recording, and both the End
  // disposition and RecordingArchive need one. A successful receipt carries none.
  struct SegmentPersistenceFailed {
    SessionID sessionID;
    SegmentID segmentID;
    std::uint64_t authorityGeneration = 0;
    ArchiveID archiveID;
    friend bool operator==(const SegmentPersistenceFailed&, const SegmentPersistenceFailed&) = default;
  };
  struct UpdateSegmentSTTEgress {
    SegmentSTTEgressUpdate update;
    friend bool operator==(const UpdateSegmentSTTEgress&, const UpdateSegmentSTTEgress&) = default;
  };
  struct RequestRecordingAnalysis {
    RecordingAnalysisRequest request;
    friend bool operator==(const RequestRecordingAnalysis&, const RequestRecordingAnalysis&) = default;
  };
  struct PrivacyBoundaryCrossed {
    PrivacyBoundary boundary;
    friend bool operator==(const PrivacyBoundaryCrossed&, const PrivacyBoundaryCrossed&) = default;
  };
  struct RevokeGeneration {
    GenerationRevocation revocation;
    friend bool operator==(const RevokeGeneration&, const RevokeGeneration&) = default;
  };
  struct OwnerChanged {
    OwnerID newOwnerID;
    std::uint64_t replacementGeneration = 0;
    friend bool operator==(const OwnerChanged&, const OwnerChanged&) = default;
  };
  struct ProcessRestarted {
    BootID newBootID;
    std::uint64_t replacementGeneration = 0;
    friend bool operator==(const ProcessRestarted&, const ProcessRestarted&) = default;
  };
  // Empty because time is its whole content, and `send` supplies that by reading the clock for
  // each event.
  struct Tick {
    friend bool operator==(const Tick&, const Tick&) = default;
  };

  // The order fixes the variant indices and the default, which is StartConversation. A new case
  // needs an entry here, a factory below and handling wherever the variant is visited.
  std::variant<StartConversation, StartRecording, ContinueConversation, CaptureCommitted, VoiceTurnCompleted,
               PlaybackBegan, PlaybackMuted, PlaybackDrained, StopSession, PauseRecording, ResumeRecording,
               VoiceActivity, CheckpointDue, SegmentPersisted, SegmentPersistenceFailed, UpdateSegmentSTTEgress,
               RequestRecordingAnalysis, PrivacyBoundaryCrossed, RevokeGeneration, OwnerChanged, ProcessRestarted,
               Tick>
      value;

  // The factories take their argument by value and move it in, so a caller's named object is
  // copied while a temporary is moved without copying its strings.
  static Event startConversation(ConversationStartRequest r) { return {StartConversation{std::move(r)}}; }
  static Event startRecording(RecordingStartRequest r) { return {StartRecording{std::move(r)}}; }
  static Event continueConversation(ConversationTurnRequest r) { return {ContinueConversation{std::move(r)}}; }
  static Event captureCommitted(CaptureCommit c) { return {CaptureCommitted{std::move(c)}}; }
  static Event voiceTurnCompleted(VoiceTurnCompletion c) { return {VoiceTurnCompleted{std::move(c)}}; }
  static Event playbackBegan(PlaybackLease l) { return {PlaybackBegan{std::move(l)}}; }
  // Builds PlaybackMuted, as the next factory builds PlaybackDrained. Here the factory name
  // follows the receipt, so it differs from the case name.
  static Event playbackMuteReceipt(PlaybackMuteReceipt r) { return {PlaybackMuted{std::move(r)}}; }
  static Event playbackDrainReceipt(PlaybackDrainReceipt r) { return {PlaybackDrained{std::move(r)}}; }
  static Event stopSession(SessionControl c) { return {StopSession{std::move(c)}}; }
  static Event pauseRecording(RecordingControl c) { return {PauseRecording{std::move(c)}}; }
  static Event resumeRecording(RecordingResumeRequest r) { return {ResumeRecording{std::move(r)}}; }
  static Event recordingVoiceActivity(RecordingVoiceActivity a) { return {VoiceActivity{std::move(a)}}; }
  static Event recordingCheckpointDue(RecordingCheckpointRequest r) { return {CheckpointDue{std::move(r)}}; }
  static Event recordingSegmentPersisted(DurableSegmentReceipt r) { return {SegmentPersisted{std::move(r)}}; }
  // Session, segment and archive are distinct Identifier types, so passing them in the wrong order
  // does not compile.
  static Event recordingSegmentPersistenceFailed(SessionID session, SegmentID segment, std::uint64_t generation,
                                                 ArchiveID archive) {
    return {SegmentPersistenceFailed{std::move(session), std::move(segment), generation, std::move(archive)}};
  }
  static Event updateSegmentSTTEgress(SegmentSTTEgressUpdate u) { return {UpdateSegmentSTTEgress{std::move(u)}}; }
  static Event requestRecordingAnalysis(RecordingAnalysisRequest r) {
    return {RequestRecordingAnalysis{std::move(r)}};
  }
  // Copied without std::move, as in the next factory: the payload is an enum and an integer, so a
  // move would gain nothing.
  static Event privacyBoundary(PrivacyBoundary b) { return {PrivacyBoundaryCrossed{b}}; }
  static Event revokeGeneration(GenerationRevocation r) { return {RevokeGeneration{r}}; }
  static Event ownerChanged(OwnerID owner, std::uint64_t replacement) {
    return {OwnerChanged{std::move(owner), replacement}};
  }
  static Event processRestarted(BootID boot, std::uint64_t replacement) {
    return {ProcessRestarted{std::move(boot), replacement}};
  }
  static Event tick() { return {Tick{}}; }
  friend bool operator==(const Event&, const Event&) = default;
};

// One request to the outside world, applied by the runtime in list order and proven with a receipt.
struct Effect {
  struct SessionStarted {
    SessionReceipt receipt;
    friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
  };
  // Hands out the full lease so that the runtime can return the same one in CaptureCommit when the
  // capture ends.
  struct AuthorizeStandardVoiceTurnCapture {
    TurnCaptureLease lease;
    friend bool operator==(const AuthorizeStandardVoiceTurnCapture&,
                           const AuthorizeStandardVoiceTurnCapture&) = default;
  };
  struct CommitStandardVoiceTurn {
    TurnIdentity identity;
    friend bool operator==(const CommitStandardVoiceTurn&, const CommitStandardVoiceTurn&) = default;
  };
  // Has the same payload type as the commit case above, so the wrapper type alone tells keeping a
  // turn from discarding it.
  struct CancelStandardVoiceTurn {
    TurnIdentity identity;
    friend bool operator==(const CancelStandardVoiceTurn&, const CancelStandardVoiceTurn&) = default;
  };
  // Gives the turn's number but neither turn identifier nor capture token. Those arrive with the
  // ConversationTurnRequest in a later ContinueConversation event.
  struct RequestNextStandardVoiceTurn {
    SessionID conversationID;
    std::uint64_t turnGeneration = 0;
    std::uint64_t authorityGeneration = 0;
    friend bool operator==(const RequestNextStandardVoiceTurn&, const RequestNextStandardVoiceTurn&) = default;
  };
  // Names one lease and not playback in general, so the receipt can prove that this very reply
  // went quiet before a waiting capture goes ahead.
  struct RequestExactPlaybackMute {
    PlaybackLease lease;
    friend bool operator==(const RequestExactPlaybackMute&, const RequestExactPlaybackMute&) = default;
  };
  // States whose hold is withdrawn, with the lease or segment concerned, so the runtime can tell
  // which capture is meant.
  struct RevokeMicrophone {
    MicrophoneOwner owner;
    friend bool operator==(const RevokeMicrophone&, const RevokeMicrophone&) = default;
  };
  struct AuthorizeRecordingCapture {
    RecordingSegment segment;
    friend bool operator==(const AuthorizeRecordingCapture&, const AuthorizeRecordingCapture&) = default;
  };
  // Puts the closing and the opening segment in one effect, so the change is a single step in the
  // list and not a stop followed by a separate start.
  struct RotateRecordingCapture {
    RecordingSegment from;
    RecordingSegment to;
    friend bool operator==(const RotateRecordingCapture&, const RotateRecordingCapture&) = default;
  };
  // Carries identifiers and numbers but no audio; the runtime has to find the captured data by the
  // segment.
  struct PersistEncryptedRecordingSegment {
    RecordingSegment segment;
    friend bool operator==(const PersistEncryptedRecordingSegment&,
                           const PersistEncryptedRecordingSegment&) = default;
  };
  // Takes a durable receipt instead of a RecordingSegment, so the effect is built from proof of
  // storage, together with the grant that permits the submission.
  struct SubmitDurableSegmentForGatewaySTT {
    DurableSegmentReceipt receipt;
    SegmentSTTEgressGrant grant;
    friend bool operator==(const SubmitDurableSegmentForGatewaySTT&,
                           const SubmitDurableSegmentForGatewaySTT&) = default;
  };
  // Copying the archive into the effect stays cheap for long recordings, because its segment list
  // is a SharedList.
  struct SubmitRecordingArchiveForAnalysis {
    RecordingArchive archive;
    AnalysisEgressGrant grant;
    friend bool operator==(const SubmitRecordingArchiveForAnalysis&,
                           const SubmitRecordingArchiveForAnalysis&) = default;
  };
  struct RecordingArchiveSealed {
    RecordingArchive archive;
    friend bool operator==(const RecordingArchiveSealed&, const RecordingArchiveSealed&) = default;
  };
  struct SessionEnded {
    SessionEndReceipt receipt;
    friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
  };

  // Each alternative has its own wrapper because payload types repeat: TurnIdentity,
  // RecordingSegment and RecordingArchive each serve more than one case, and a variant of bare
  // payloads could not tell those apart.
  std::variant<SessionStarted, AuthorizeStandardVoiceTurnCapture, CommitStandardVoiceTurn, CancelStandardVoiceTurn,
               RequestNextStandardVoiceTurn, RequestExactPlaybackMute, RevokeMicrophone, AuthorizeRecordingCapture,
               RotateRecordingCapture, PersistEncryptedRecordingSegment, SubmitDurableSegmentForGatewaySTT,
               SubmitRecordingArchiveForAnalysis, RecordingArchiveSealed, SessionEnded>
      value;

  static Effect sessionStarted(SessionReceipt r) { return {SessionStarted{std::move(r)}}; }
  static Effect authorizeStandardVoiceTurnCapture(TurnCaptureLease l) {
    return {AuthorizeStandardVoiceTurnCapture{std::move(l)}};
  }
  static Effect commitStandardVoiceTurn(TurnIdentity i) { return {CommitStandardVoiceTurn{std::move(i)}}; }
  static Effect cancelStandardVoiceTurn(TurnIdentity i) { return {CancelStandardVoiceTurn{std::move(i)}}; }
  // The turn's number comes before the authority generation, and swapping them still compiles.
  // With 3 and 7 the effect asks for turn 3 under authority generation 7.
  static Effect requestNextStandardVoiceTurn(SessionID conversation, std::uint64_t turnGeneration,
                                             std::uint64_t authorityGeneration) {
    return {RequestNextStandardVoiceTurn{std::move(conversation), turnGeneration, authorityGeneration}};
  }
  static Effect requestExactPlaybackMute(PlaybackLease l) { return {RequestExactPlaybackMute{std::move(l)}}; }
  static Effect revokeMicrophone(MicrophoneOwner o) { return {RevokeMicrophone{std::move(o)}}; }
  static Effect authorizeRecordingCapture(RecordingSegment s) { return {AuthorizeRecordingCapture{std::move(s)}}; }
  // Both parameters have the same type, so order is all that separates them: the segment being
  // closed first, then the one being opened.
  static Effect rotateRecordingCapture(RecordingSegment from, RecordingSegment to) {
    return {RotateRecordingCapture{std::move(from), std::move(to)}};
  }
  static Effect persistEncryptedRecordingSegment(RecordingSegment s) {
    return {PersistEncryptedRecordingSegment{std::move(s)}};
  }
  static Effect submitDurableSegmentForGatewaySTT(DurableSegmentReceipt r, SegmentSTTEgressGrant g) {
    return {SubmitDurableSegmentForGatewaySTT{std::move(r), std::move(g)}};
  }
  static Effect submitRecordingArchiveForAnalysis(RecordingArchive a, AnalysisEgressGrant g) {
    return {SubmitRecordingArchiveForAnalysis{std::move(a), std::move(g)}};
  }
  static Effect recordingArchiveSealed(RecordingArchive a) { return {RecordingArchiveSealed{std::move(a)}}; }
  static Effect sessionEnded(SessionEndReceipt r) { return {SessionEnded{std::move(r)}}; }
  friend bool operator==(const Effect&, const Effect&) = default;
};

// Success is an empty optional in Transition, not an enumerator. The first enumerator has the
// value 0, so test the optional itself and not the number inside it.
enum class Rejection {
  clockMovedBackwards,
  ownerMismatch,
  staleAuthorityGeneration,
  replacementGenerationNotMonotonic,
  // A std::uint64_t wraps to 0 after its maximum, and a wrapped generation would look older than
  // those before it. The same holds for `turnGenerationExhausted`.
  authorityGenerationExhausted,
  sessionAlreadyActive,
  noActiveSession,
  wrongSession,
  wrongSessionKind,
  turnGenerationMismatch,
  // ConversationState keeps issued turn identifiers, and likewise capture tokens, in sets that
  // only grow, so one used early in a conversation stays used until it ends.
  turnIdentityReused,
  captureTokenReused,
  conversationTurnBudgetExhausted,
  turnIdentityMismatch,
  captureTokenMismatch,
  microphoneAlreadyOwned,
  conversationNotReady,
  playbackNotMuted,
  playbackReceiptMismatch,
  turnGenerationExhausted,
  recordingNotReady,
  segmentMismatch,
  durabilityReceiptMismatch,
  egressGrantMismatch,
  archiveNotFound,
  analysisScopeNotExplicit,
};

// What one reduction returns. A transition with a rejection carries the state it was given, unchanged, and no
// effects.
struct Transition {
  // A complete state and not a difference. The host stores a copy and returns the transition, so
  // the caller sees exactly the state that was kept.
  State state;
  // Look at `rejection`, not at whether this list is empty, to learn if the event was refused.
  std::vector<Effect> effects;
  std::optional<Rejection> rejection;
  friend bool operator==(const Transition&, const Transition&) = default;
};

}  // namespace roridud::BoundedSessionArbiter
