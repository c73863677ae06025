#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

// The values of bounded sessions: what the session reducer reads, returns and keeps. They live in memory only
// (no encoded form); every one is a plain value, safe to copy between threads. The reducer keeps their
// invariants by refusing events, not by validating construction.
namespace roridud::BoundedSessionArbiter {

// Text equality is canonical equivalence, as everywhere in the program; the hash agrees with it.
[[nodiscard]] bool textEqual(std::string_view a, std::string_view b);
[[nodiscard]] std::size_t textHash(std::string_view text);

// An opaque identifier: compared for equality only, never parsed; the empty text is a valid identifier. Each
// tag makes a distinct type, so identifiers of different kinds never compare.
template <class Tag>
struct Identifier {
  std::string rawValue;
  friend bool operator==(const Identifier& a, const Identifier& b) { return textEqual(a.rawValue, b.rawValue); }
};

using OwnerID = Identifier<struct OwnerIDTag>;
using BootID = Identifier<struct BootIDTag>;
using SessionID = Identifier<struct SessionIDTag>;
using TurnID = Identifier<struct TurnIDTag>;
using SegmentID = Identifier<struct SegmentIDTag>;
using ArchiveID = Identifier<struct ArchiveIDTag>;
using CaptureToken = Identifier<struct CaptureTokenTag>;
using GrantID = Identifier<struct GrantIDTag>;
using PlaybackLeaseID = Identifier<struct PlaybackLeaseIDTag>;

// A reading of the arbiter clock in whole milliseconds, ordered as an unsigned number.
struct Instant {
  std::uint64_t milliseconds = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

enum class SessionKind { conversation, recording };

enum class SessionEndReason {
  explicit_,  // the user stopped the session ("explicit" is a keyword)
  conversationIdleTTL,
  conversationHardLimit,
  recordingIdleTTL,
  recordingHardLimit,
  screenLocked,
  systemSleep,
  secureInput,
  microphonePermissionRevoked,
  ownerChanged,
  generationRevoked,
  mediaPersistenceFailed,
  processRestarted,
};

enum class PrivacyBoundaryReason { screenLocked, systemSleep, secureInput, microphonePermissionRevoked };
enum class AuthoritativeSessionStart { fnVoiceTurn };
enum class ConversationTurnActivation { automaticAfterResponse, fn };
enum class ExplicitSessionControl { fnVoiceTurn, privacyPillStop };

struct TurnIdentity {
  SessionID conversationID;
  TurnID turnID;
  std::uint64_t generation = 0;
  friend bool operator==(const TurnIdentity&, const TurnIdentity&) = default;
};

struct TurnCaptureLease {
  TurnIdentity identity;
  CaptureToken captureToken;
  std::uint64_t authorityGeneration = 0;
  friend bool operator==(const TurnCaptureLease&, const TurnCaptureLease&) = default;
};

struct PlaybackLease {
  PlaybackLeaseID leaseID;
  std::uint64_t generation = 0;
  friend bool operator==(const PlaybackLease&, const PlaybackLease&) = default;
};

// Proof about one playback: the tag keeps a mute receipt and a drain receipt apart.
template <class Tag>
struct PlaybackReceipt {
  PlaybackLeaseID leaseID;
  std::uint64_t generation = 0;
  friend bool operator==(const PlaybackReceipt&, const PlaybackReceipt&) = default;
};
// The playback of that lease was muted exactly.
using PlaybackMuteReceipt = PlaybackReceipt<struct PlaybackMuteTag>;
// The playback of that lease played out to its end.
using PlaybackDrainReceipt = PlaybackReceipt<struct PlaybackDrainTag>;

struct RecordingSegment {
  SessionID sessionID;
  SegmentID segmentID;
  std::uint32_t ordinal = 0;
  std::uint64_t authorityGeneration = 0;
  friend bool operator==(const RecordingSegment&, const RecordingSegment&) = default;
};

struct DurableSegmentReceipt {
  SessionID sessionID;
  SegmentID segmentID;
  std::uint64_t authorityGeneration = 0;
  std::string ciphertextDigest;  // the store's, carried and never checked
  friend bool operator==(const DurableSegmentReceipt& a, const DurableSegmentReceipt& b) {
    return a.sessionID == b.sessionID && a.segmentID == b.segmentID &&
           a.authorityGeneration == b.authorityGeneration && textEqual(a.ciphertextDigest, b.ciphertextDigest);
  }
};

struct SegmentSTTEgressGrant {
  GrantID grantID;
  SessionID sessionID;
  std::uint64_t authorityGeneration = 0;
  friend bool operator==(const SegmentSTTEgressGrant&, const SegmentSTTEgressGrant&) = default;
};

struct AnalysisEgressGrant {
  GrantID grantID;
  ArchiveID archiveID;
  std::string approvedScopeDigest;
  std::uint64_t authorityGeneration = 0;
  friend bool operator==(const AnalysisEgressGrant& a, const AnalysisEgressGrant& b) {
    return a.grantID == b.grantID && a.archiveID == b.archiveID &&
           textEqual(a.approvedScopeDigest, b.approvedScopeDigest) && a.authorityGeneration == b.authorityGeneration;
  }
};

// A list shared between copies: copying a state costs the same however many segments or archives it holds. A
// change to a list that other copies share copies it first, so every copy keeps its own value; a list nobody
// else holds is changed in place (the items are always created non-const, so that is sound).
template <class T>
class SharedList {
 public:
  SharedList() = default;
  SharedList(std::initializer_list<T> items) : items_(std::make_shared<std::vector<T>>(items)) {}
  explicit SharedList(std::vector<T> items) : items_(std::make_shared<std::vector<T>>(std::move(items))) {}

  [[nodiscard]] std::size_t size() const { return items_ ? items_->size() : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] const T& operator[](std::size_t index) const { return (*items_)[index]; }
  [[nodiscard]] const T* begin() const { return items_ ? items_->data() : nullptr; }
  [[nodiscard]] const T* end() const { return items_ ? items_->data() + items_->size() : nullptr; }

  void push_back(T item) { owned().push_back(std::move(item)); }
  // Keeps the items for which `keep` answers true, in order.
  template <class Predicate>
  void retain(Predicate keep) {
    if (std::all_of(begin(), end(), keep)) return;
    std::vector<T> kept;
    std::copy_if(begin(), end(), std::back_inserter(kept), keep);
    items_ = std::make_shared<std::vector<T>>(std::move(kept));
  }
  void dropFront(std::size_t count) {
    if (count == 0) return;
    auto& items = owned();
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(count, items.size())));
  }
  friend bool operator==(const SharedList& a, const SharedList& b) {
    if (a.items_ == b.items_) return true;
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::vector<T>& owned() {
    if (!items_ || items_.use_count() != 1) {
      items_ = items_ ? std::make_shared<std::vector<T>>(*items_) : std::make_shared<std::vector<T>>();
    }
    return const_cast<std::vector<T>&>(*items_);
  }

  std::shared_ptr<const std::vector<T>> items_;
};

struct RecordingArchive {
  ArchiveID archiveID;
  OwnerID ownerID;
  SessionID sessionID;
  SharedList<DurableSegmentReceipt> durableSegments;  // in the order they became durable
  SessionEndReason endReason = SessionEndReason::explicit_;
  friend bool operator==(const RecordingArchive&, const RecordingArchive&) = default;
};

// What follows once a checkpointed segment is durable.
struct CheckpointDisposition {
  struct ContinueRecording {
    SegmentID nextSegmentID;
    friend bool operator==(const ContinueRecording&, const ContinueRecording&) = default;
  };
  struct End {
    ArchiveID archiveID;
    SessionEndReason reason = SessionEndReason::explicit_;
    friend bool operator==(const End&, const End&) = default;
  };
  struct Pause {
    friend bool operator==(const Pause&, const Pause&) = default;
  };
  std::variant<ContinueRecording, End, Pause> value;

  static CheckpointDisposition continueRecording(SegmentID next) { return {ContinueRecording{std::move(next)}}; }
  static CheckpointDisposition end(ArchiveID archive, SessionEndReason reason) {
    return {End{std::move(archive), reason}};
  }
  static CheckpointDisposition pause() { return {Pause{}}; }
  friend bool operator==(const CheckpointDisposition&, const CheckpointDisposition&) = default;
};

struct RecordingCheckpoint {
  RecordingSegment segment;
  CheckpointDisposition disposition;
  friend bool operator==(const RecordingCheckpoint&, const RecordingCheckpoint&) = default;
};

struct SessionReceipt {
  SessionID sessionID;
  SessionKind kind = SessionKind::conversation;
  std::uint64_t authorityGeneration = 0;
  friend bool operator==(const SessionReceipt&, const SessionReceipt&) = default;
};

struct SessionEndReceipt {
  SessionID sessionID;
  SessionKind kind = SessionKind::conversation;
  std::uint64_t authorityGeneration = 0;  // the generation the session started under
  SessionEndReason reason = SessionEndReason::explicit_;
  friend bool operator==(const SessionEndReceipt&, const SessionEndReceipt&) = default;
};

struct ConversationTurnRequest {
  OwnerID ownerID;
  SessionID conversationID;
  TurnID turnID;
  std::uint64_t turnGeneration = 0;
  CaptureToken captureToken;
  std::uint64_t authorityGeneration = 0;
  ConversationTurnActivation activation = ConversationTurnActivation::fn;
  friend bool operator==(const ConversationTurnRequest&, const ConversationTurnRequest&) = default;
};

// A next turn asked for during a reply, held until the reply's exact mute is proven.
struct PendingConversationCapture {
  ConversationTurnRequest request;
  PlaybackLease expectedPlayback;
  friend bool operator==(const PendingConversationCapture&, const PendingConversationCapture&) = default;
};

// Hashing for the values used as keys (identifiers hash their canonical text).
struct Hash {
  template <class Tag>
  std::size_t operator()(const Identifier<Tag>& id) const { return textHash(id.rawValue); }
  std::size_t operator()(Instant instant) const;
  std::size_t operator()(const TurnIdentity& value) const;
  std::size_t operator()(const TurnCaptureLease& value) const;
  std::size_t operator()(const PlaybackLease& value) const;
  std::size_t operator()(const PlaybackMuteReceipt& value) const;
  std::size_t operator()(const PlaybackDrainReceipt& value) const;
  std::size_t operator()(const RecordingSegment& value) const;
  std::size_t operator()(const DurableSegmentReceipt& value) const;
  std::size_t operator()(const SegmentSTTEgressGrant& value) const;
  std::size_t operator()(const AnalysisEgressGrant& value) const;
  std::size_t operator()(const RecordingArchive& value) const;
};

// A set of identifiers that only grows, shared between copies like `SharedList`.
template <class Id>
class IssuedSet {
 public:
  IssuedSet() = default;
  IssuedSet(std::initializer_list<Id> ids) : set_(std::make_shared<Set>(ids)) {}
  template <class Iterator>
  IssuedSet(Iterator first, Iterator last) : set_(std::make_shared<Set>(first, last)) {}

  [[nodiscard]] bool contains(const Id& id) const { return set_ && set_->contains(id); }
  [[nodiscard]] std::size_t size() const { return set_ ? set_->size() : 0; }
  void insert(Id id) {
    if (!set_ || set_.use_count() != 1) set_ = set_ ? std::make_shared<Set>(*set_) : std::make_shared<Set>();
    const_cast<Set&>(*set_).insert(std::move(id));
  }
  friend bool operator==(const IssuedSet& a, const IssuedSet& b) {
    if (a.set_ == b.set_) return true;
    if (a.size() != b.size()) return false;
    return a.size() == 0 || *a.set_ == *b.set_;
  }

 private:
  using Set = std::unordered_set<Id, Hash>;
  std::shared_ptr<const Set> set_;
};

struct ConversationPhase {
  struct Capturing {
    TurnCaptureLease lease;
    friend bool operator==(const Capturing&, const Capturing&) = default;
  };
  struct Thinking {
    TurnIdentity identity;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct Speaking {
    TurnIdentity identity;
    PlaybackLease playback;
    friend bool operator==(const Speaking&, const Speaking&) = default;
  };
  struct AwaitingPlaybackMute {
    PendingConversationCapture pending;
    friend bool operator==(const AwaitingPlaybackMute&, const AwaitingPlaybackMute&) = default;
  };
  struct AwaitingNextTurn {
    std::uint64_t nextGeneration = 0;
    friend bool operator==(const AwaitingNextTurn&, const AwaitingNextTurn&) = default;
  };
  std::variant<Capturing, Thinking, Speaking, AwaitingPlaybackMute, AwaitingNextTurn> value;

  static ConversationPhase capturing(TurnCaptureLease lease) { return {Capturing{std::move(lease)}}; }
  static ConversationPhase thinking(TurnIdentity identity) { return {Thinking{std::move(identity)}}; }
  static ConversationPhase speaking(TurnIdentity identity, PlaybackLease playback) {
    return {Speaking{std::move(identity), std::move(playback)}};
  }
  static ConversationPhase awaitingPlaybackMute(PendingConversationCapture pending) {
    return {AwaitingPlaybackMute{std::move(pending)}};
  }
  static ConversationPhase awaitingNextTurn(std::uint64_t next) { return {AwaitingNextTurn{next}}; }
  friend bool operator==(const ConversationPhase&, const ConversationPhase&) = default;
};

struct ConversationState {
  SessionID sessionID;
  std::uint64_t authorityGeneration = 0;
  Instant startedAt;
  Instant lastUserActivityAt;
  IssuedSet<TurnID> issuedTurnIDs;
  IssuedSet<CaptureToken> issuedCaptureTokens;
  ConversationPhase phase;
  friend bool operator==(const ConversationState&, const ConversationState&) = default;
};

struct RecordingPhase {
  struct Recording {
    RecordingSegment segment;
    friend bool operator==(const Recording&, const Recording&) = default;
  };
  struct Checkpointing {
    RecordingCheckpoint checkpoint;
    friend bool operator==(const Checkpointing&, const Checkpointing&) = default;
  };
  struct Paused {
    std::uint32_t nextOrdinal = 0;
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  std::variant<Recording, Checkpointing, Paused> value;

  static RecordingPhase recording(RecordingSegment segment) { return {Recording{std::move(segment)}}; }
  static RecordingPhase checkpointing(RecordingCheckpoint checkpoint) {
    return {Checkpointing{std::move(checkpoint)}};
  }
  static RecordingPhase paused(std::uint32_t nextOrdinal) { return {Paused{nextOrdinal}}; }
  friend bool operator==(const RecordingPhase&, const RecordingPhase&) = default;
};

struct RecordingState {
  OwnerID ownerID;
  SessionID sessionID;
  std::uint64_t authorityGeneration = 0;
  Instant startedAt;
  Instant lastVoicedAt;
  RecordingPhase phase;
  SharedList<DurableSegmentReceipt> durableSegments;
  std::optional<SegmentSTTEgressGrant> segmentSTTEgressGrant;
  friend bool operator==(const RecordingState&, const RecordingState&) = default;
};

// The one active session, of either kind.
using ActiveSession = std::variant<ConversationState, RecordingState>;

struct MicrophoneOwner {
  struct VoiceTurn {
    TurnCaptureLease lease;
    friend bool operator==(const VoiceTurn&, const VoiceTurn&) = default;
  };
  struct Recording {
    RecordingSegment segment;
    friend bool operator==(const Recording&, const Recording&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  std::variant<None, VoiceTurn, Recording> value;

  static MicrophoneOwner none() { return {None{}}; }
  static MicrophoneOwner voiceTurn(TurnCaptureLease lease) { return {VoiceTurn{std::move(lease)}}; }
  static MicrophoneOwner recording(RecordingSegment segment) { return {Recording{std::move(segment)}}; }
  [[nodiscard]] bool isNone() const { return std::holds_alternative<None>(value); }
  friend bool operator==(const MicrophoneOwner&, const MicrophoneOwner&) = default;
};

struct PlaybackState {
  struct Rendering {
    PlaybackLease lease;
    friend bool operator==(const Rendering&, const Rendering&) = default;
  };
  struct Muting {
    PlaybackLease lease;
    friend bool operator==(const Muting&, const Muting&) = default;
  };
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  std::variant<Idle, Rendering, Muting> value;

  static PlaybackState idle() { return {Idle{}}; }
  static PlaybackState rendering(PlaybackLease lease) { return {Rendering{std::move(lease)}}; }
  static PlaybackState muting(PlaybackLease lease) { return {Muting{std::move(lease)}}; }
  [[nodiscard]] bool isIdle() const { return std::holds_alternative<Idle>(value); }
  friend bool operator==(const PlaybackState&, const PlaybackState&) = default;
};

// The whole arbiter state. At most one session is active, of either kind.
struct State {
  OwnerID ownerID;
  BootID bootID;
  std::uint64_t authorityGeneration = 0;
  Instant lastObservedAt;
  std::optional<ActiveSession> activeSession;
  MicrophoneOwner microphoneOwner;
  PlaybackState playback;
  SharedList<RecordingArchive> retainedRecordingArchives;  // oldest first, at most 16, all of `ownerID`
  friend bool operator==(const State&, const State&) = default;
};

}  // namespace roridud::BoundedSessionArbiter
