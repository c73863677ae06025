#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agentloop/model/AgentLoopRequest.hpp"
#include "base/Uuid.hpp"
#include "bounded/bridge/BoundedBridgeIdentity.hpp"
#include "bounded/core/BoundedSessionEvents.hpp"
#include "bounded/runtime/BoundedSessionRuntimeValues.hpp"
#include "unifiedturn/BoundedConversationTurnHandle.hpp"
#include "unifiedturn/SemanticSpeechRuntime.hpp"

// The values that cross between the conversation bridge, its effect adapter, the semantic playback state machine
// and the application. Plain values: copied, compared field by field, handed between threads as copies.
namespace roridud {

// The application's authority to start a conversation from a finished fn voice turn. The pair of source turn and
// generation starts at most one conversation per bridge.
struct BoundedConversationFnStartAuthority {
  Uuid sourceTurnID{Uuid::ByteArray{}};
  std::uint64_t sourceTurnGeneration = 0;
  std::string resultID;
  std::uint64_t authorityGeneration = 0;
  friend bool operator==(const BoundedConversationFnStartAuthority&,
                         const BoundedConversationFnStartAuthority&) = default;
};

struct BoundedConversationSessionPresentation {
  Uuid sessionID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  friend bool operator==(const BoundedConversationSessionPresentation&,
                         const BoundedConversationSessionPresentation&) = default;
};

struct BoundedConversationSessionEnd {
  Uuid sessionID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;  // the generation the session was started under
  BoundedSessionArbiter::SessionEndReason reason = BoundedSessionArbiter::SessionEndReason::explicit_;
  friend bool operator==(const BoundedConversationSessionEnd&, const BoundedConversationSessionEnd&) = default;
};

// What the core asks the application to do.
struct BoundedConversationAppEffect {
  struct PresentSession {
    BoundedConversationSessionPresentation presentation;
    friend bool operator==(const PresentSession&, const PresentSession&) = default;
  };
  struct StartStandardVoiceTurnCapture {
    BoundedConversationTurnHandle turn;
    friend bool operator==(const StartStandardVoiceTurnCapture&, const StartStandardVoiceTurnCapture&) = default;
  };
  struct CommitStandardVoiceTurn {
    BoundedConversationTurnHandle turn;
    friend bool operator==(const CommitStandardVoiceTurn&, const CommitStandardVoiceTurn&) = default;
  };
  struct CancelStandardVoiceTurn {
    BoundedConversationTurnHandle turn;
    friend bool operator==(const CancelStandardVoiceTurn&, const CancelStandardVoiceTurn&) = default;
  };
  struct RevokeStandardVoiceTurnCapture {
    BoundedConversationTurnHandle turn;
    friend bool operator==(const RevokeStandardVoiceTurnCapture&, const RevokeStandardVoiceTurnCapture&) = default;
  };
  struct EndSession {
    BoundedConversationSessionEnd end;
    friend bool operator==(const EndSession&, const EndSession&) = default;
  };
  std::variant<PresentSession, StartStandardVoiceTurnCapture, CommitStandardVoiceTurn, CancelStandardVoiceTurn,
               RevokeStandardVoiceTurnCapture, EndSession>
      value;

  static BoundedConversationAppEffect presentSession(BoundedConversationSessionPresentation p) {
    return {PresentSession{p}};
  }
  static BoundedConversationAppEffect startStandardVoiceTurnCapture(BoundedConversationTurnHandle t) {
    return {StartStandardVoiceTurnCapture{t}};
  }
  static BoundedConversationAppEffect commitStandardVoiceTurn(BoundedConversationTurnHandle t) {
    return {CommitStandardVoiceTurn{t}};
  }
  static BoundedConversationAppEffect cancelStandardVoiceTurn(BoundedConversationTurnHandle t) {
    return {CancelStandardVoiceTurn{t}};
  }
  static BoundedConversationAppEffect revokeStandardVoiceTurnCapture(BoundedConversationTurnHandle t) {
    return {RevokeStandardVoiceTurnCapture{t}};
  }
  static BoundedConversationAppEffect endSession(BoundedConversationSessionEnd e) { return {EndSession{e}}; }
  friend bool operator==(const BoundedConversationAppEffect&, const BoundedConversationAppEffect&) = default;
};

struct BoundedConversationAppEffectRequest {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedConversationAppEffect effect;
  friend bool operator==(const BoundedConversationAppEffectRequest&,
                         const BoundedConversationAppEffectRequest&) = default;
};

// Counts only when it echoes its request exactly and carries a usable receipt identifier.
struct BoundedConversationAppEffectReceipt {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedConversationAppEffect effect;
  std::string receiptID;
  friend bool operator==(const BoundedConversationAppEffectReceipt&,
                         const BoundedConversationAppEffectReceipt&) = default;
};

// The logical playback of one turn's reply.
struct BoundedConversationPlaybackCorrelation {
  BoundedConversationTurnHandle turn;
  std::string leaseID;
  std::uint64_t playbackGeneration = 0;
  std::uint64_t firstSampleAtMonotonicNanoseconds = 0;
  std::string receiptID;
  friend bool operator==(const BoundedConversationPlaybackCorrelation&,
                         const BoundedConversationPlaybackCorrelation&) = default;
};

struct BoundedConversationPlaybackMuteRequest {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedConversationPlaybackCorrelation playback;
  friend bool operator==(const BoundedConversationPlaybackMuteRequest&,
                         const BoundedConversationPlaybackMuteRequest&) = default;
};

struct BoundedConversationPlaybackMuteReceipt {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  std::string leaseID;
  std::uint64_t playbackGeneration = 0;
  std::uint64_t mutedAtMonotonicNanoseconds = 0;
  std::string receiptID;
  friend bool operator==(const BoundedConversationPlaybackMuteReceipt&,
                         const BoundedConversationPlaybackMuteReceipt&) = default;
};

// Proof that a logical playback played out, or was cut at a proven exact mute. Only `make` builds one.
class BoundedConversationPlaybackDrainReceipt {
 public:
  // Trims both identifiers; nothing for a lease identifier that is blank or over 128 UTF-8 bytes, a generation or
  // drain time of 0, or a receipt identifier that is blank or over 256 bytes.
  [[nodiscard]] static std::optional<BoundedConversationPlaybackDrainReceipt> make(
      std::string_view leaseID, std::uint64_t playbackGeneration, std::uint64_t drainedAtMonotonicNanoseconds,
      std::string_view receiptID);

  [[nodiscard]] const std::string& leaseID() const noexcept { return leaseID_; }
  [[nodiscard]] std::uint64_t playbackGeneration() const noexcept { return playbackGeneration_; }
  [[nodiscard]] std::uint64_t drainedAtMonotonicNanoseconds() const noexcept { return drainedAt_; }
  [[nodiscard]] const std::string& receiptID() const noexcept { return receiptID_; }
  friend bool operator==(const BoundedConversationPlaybackDrainReceipt&,
                         const BoundedConversationPlaybackDrainReceipt&) = default;

 private:
  BoundedConversationPlaybackDrainReceipt() = default;
  std::string leaseID_;
  std::uint64_t playbackGeneration_ = 0;
  std::uint64_t drainedAt_ = 0;
  std::string receiptID_;
};

// How a completed turn reached the user: spoken under a logical playback, or as text (or not at all).
struct BoundedConversationTurnSurface {
  struct SemanticVoice {
    BoundedConversationPlaybackCorrelation playback;
    friend bool operator==(const SemanticVoice&, const SemanticVoice&) = default;
  };
  struct TextOrSilent {
    friend bool operator==(const TextOrSilent&, const TextOrSilent&) = default;
  };
  std::variant<SemanticVoice, TextOrSilent> value;

  static BoundedConversationTurnSurface semanticVoice(BoundedConversationPlaybackCorrelation p) {
    return {SemanticVoice{std::move(p)}};
  }
  static BoundedConversationTurnSurface textOrSilent() { return {TextOrSilent{}}; }
  friend bool operator==(const BoundedConversationTurnSurface&, const BoundedConversationTurnSurface&) = default;
};

struct BoundedConversationTurnCompletion {
  BoundedConversationTurnHandle turn;
  std::string authoritativeUserText;
  std::string canonicalAssistantText;
  BoundedConversationTurnSurface surface;
  friend bool operator==(const BoundedConversationTurnCompletion&,
                         const BoundedConversationTurnCompletion&) = default;
};

// The early (semantic) playback of a reply has begun, before the full answer is sealed.
struct BoundedConversationSemanticPlaybackStart {
  BoundedConversationTurnHandle turn;
  std::string authoritativeUserText;
  BoundedConversationPlaybackCorrelation playback;
  friend bool operator==(const BoundedConversationSemanticPlaybackStart&,
                         const BoundedConversationSemanticPlaybackStart&) = default;
};

struct BoundedConversationHistorySnapshot {
  std::vector<AgentLoopHistoryEntry> entries;  // oldest exchange first
  std::int64_t utf8Bytes = 0;
  std::int64_t droppedExchangeCount = 0;
  friend bool operator==(const BoundedConversationHistorySnapshot&,
                         const BoundedConversationHistorySnapshot&) = default;
};

struct BoundedConversationBridgeSnapshot {
  BoundedConversationBridgePhase phase = BoundedConversationBridgePhase::idle;
  std::optional<Uuid> sessionID;
  std::optional<BoundedConversationTurnHandle> currentTurn;
  std::optional<BoundedConversationPlaybackCorrelation> pendingPlayback;
  std::uint64_t authorityGeneration = 0;
  BoundedConversationHistorySnapshot history;
  std::optional<std::string> poisonedReasonCode;
  friend bool operator==(const BoundedConversationBridgeSnapshot&,
                         const BoundedConversationBridgeSnapshot&) = default;
};

struct BoundedConversationBridgeFailure {
  enum class Kind {
    poisoned,
    runtime,
    operationInFlight,
    invalidStartAuthority,
    startAuthorityReplayed,
    sessionAlreadyActive,
    noActiveSession,
    turnMismatch,
    phaseMismatch,
    playbackReceiptMismatch,
    semanticResponseUnsealed,
    identityExhausted,
    schedulerInvariant,
    invalidHistoryContext,
  };
  Kind kind = Kind::operationInFlight;
  std::string reasonCode;                              // `poisoned` only
  std::optional<BoundedSessionRuntimeFailure> runtime;  // `runtime` only

  static BoundedConversationBridgeFailure poisoned(std::string reasonCode) {
    return {Kind::poisoned, std::move(reasonCode), std::nullopt};
  }
  static BoundedConversationBridgeFailure runtimeFailure(BoundedSessionRuntimeFailure failure) {
    return {Kind::runtime, {}, std::move(failure)};
  }
  static BoundedConversationBridgeFailure of(Kind kind) { return {kind, {}, std::nullopt}; }
  friend bool operator==(const BoundedConversationBridgeFailure&, const BoundedConversationBridgeFailure&) = default;
};

struct BoundedConversationBridgeResult {
  BoundedConversationBridgeSnapshot snapshot;
  std::optional<BoundedConversationTurnHandle> nextCapture;
  bool ended = false;
  std::optional<BoundedConversationBridgeFailure> failure;
  friend bool operator==(const BoundedConversationBridgeResult&, const BoundedConversationBridgeResult&) = default;
};

enum class BoundedConversationContextError { noActiveSession, turnMismatch, invalidContext };

using BoundedConversationIdentitySource = BoundedBridgeIdentitySource;

// The application's two entry points. Both may be called from any thread and may take as long as they need.
// `apply` carries out an effect and echoes the request with a usable receipt identifier; `mutePlayback` mutes the
// given playback exactly and proves it. Nothing (or a receipt that breaks a rule) means it was not done.
struct BoundedConversationAppPorts {
  std::function<std::optional<BoundedConversationAppEffectReceipt>(const BoundedConversationAppEffectRequest&)> apply;
  std::function<std::optional<BoundedConversationPlaybackMuteReceipt>(const BoundedConversationPlaybackMuteRequest&)>
      mutePlayback;
};

}  // namespace roridud
