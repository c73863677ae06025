#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Bytes.hpp"
#include "base/Uuid.hpp"
#include "bounded/bridge/BoundedBridgeIdentity.hpp"
#include "bounded/core/BoundedRecordingPersistence.hpp"
#include "bounded/core/BoundedSessionEvents.hpp"
#include "bounded/core/BoundedSessionRecords.hpp"
#include "bounded/runtime/BoundedSessionRuntimeValues.hpp"

// The values that cross between the recording bridge, its effect adapter and the application. Plain values:
// copied, compared field by field, handed between threads as copies. Identifiers the core keeps as text are held
// here as UUIDs.
namespace roridud {

// One recording segment as the application sees it. The adapter never makes one of generation 0.
struct BoundedRecordingSegmentHandle {
  Uuid sessionID{Uuid::ByteArray{}};
  Uuid segmentID{Uuid::ByteArray{}};
  std::uint32_t ordinal = 0;
  std::uint64_t authorityGeneration = 0;
  friend bool operator==(const BoundedRecordingSegmentHandle&, const BoundedRecordingSegmentHandle&) = default;
};

struct BoundedRecordingArchiveHandle {
  std::string archiveID;
  std::string ownerID;
  Uuid sessionID{Uuid::ByteArray{}};
  std::vector<BoundedSessionArbiter::DurableSegmentReceipt> durableSegments;  // in the core's order
  BoundedSessionArbiter::SessionEndReason endReason = BoundedSessionArbiter::SessionEndReason::explicit_;
  friend bool operator==(const BoundedRecordingArchiveHandle&, const BoundedRecordingArchiveHandle&) = default;
};

// The application's proof that capture for a segment has started.
struct BoundedRecordingCaptureReadiness {
  BoundedRecordingSegmentHandle segment;
  std::uint64_t captureReadyAtMonotonicNanoseconds = 0;
  std::string physicalDeviceUIDDigest;
  std::string receiptID;
  friend bool operator==(const BoundedRecordingCaptureReadiness&, const BoundedRecordingCaptureReadiness&) = default;
};

// Why a segment's capture is sealed: cut while capture runs on, or stopped for a pause or the session's end.
enum class BoundedRecordingCaptureSealPurpose { checkpoint, pauseOrCloseout };
// What the application did at the seal.
enum class BoundedRecordingCaptureSealBoundary { checkpointContinuation, physicalStopAndCallbackDrain };
enum class BoundedRecordingCaptureSealFailure { captureNotReady, receiptUnavailable, receiptMismatch, invalidPCM,
                                                encryptedStageFailed };

struct BoundedRecordingCaptureSealRequest {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;  // the segment's own
  BoundedRecordingSegmentHandle segment;
  BoundedRecordingCaptureSealPurpose purpose = BoundedRecordingCaptureSealPurpose::checkpoint;
  friend bool operator==(const BoundedRecordingCaptureSealRequest&,
                         const BoundedRecordingCaptureSealRequest&) = default;
};

struct BoundedRecordingCaptureSealReceipt {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedRecordingSegmentHandle segment;
  BoundedRecordingCaptureSealPurpose purpose = BoundedRecordingCaptureSealPurpose::checkpoint;
  BoundedRecordingCaptureSealBoundary boundary = BoundedRecordingCaptureSealBoundary::checkpointContinuation;
  std::string captureStartReceiptID;
  std::uint64_t sealedAtMonotonicNanoseconds = 0;
  std::optional<std::uint64_t> stoppedAndDrainedAtMonotonicNanoseconds;  // a physical stop only
  std::string physicalDeviceUIDDigest;
  std::string receiptID;
  Bytes pcm16;
  friend bool operator==(const BoundedRecordingCaptureSealReceipt&,
                         const BoundedRecordingCaptureSealReceipt&) = default;
};

// The user's authority to send one session's durable segments to gateway speech-to-text.
struct BoundedRecordingSTTEgressAuthority {
  Uuid sessionID{Uuid::ByteArray{}};
  Uuid grantID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  std::string approvedScopeDigest;
  std::string reviewReceiptID;
  friend bool operator==(const BoundedRecordingSTTEgressAuthority&,
                         const BoundedRecordingSTTEgressAuthority&) = default;
};

// The user's authority to submit one sealed archive for analysis.
struct BoundedRecordingAnalysisAuthority {
  std::string archiveID;
  Uuid grantID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  std::string approvedScopeDigest;
  std::string reviewReceiptID;
  friend bool operator==(const BoundedRecordingAnalysisAuthority&, const BoundedRecordingAnalysisAuthority&) = default;
};

struct BoundedRecordingGatewaySTTRequest {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedRecordingSegmentHandle segment;
  BoundedRecordingSTTEgressAuthority grant;
  BoundedSessionArbiter::DurableSegmentReceipt durableReceipt;
  BoundedRecordingSegmentDurabilityProof durabilityProof;
  Bytes pcm16;  // as sealed
  friend bool operator==(const BoundedRecordingGatewaySTTRequest&, const BoundedRecordingGatewaySTTRequest&) = default;
};

struct BoundedRecordingGatewaySTTReceipt {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  Uuid sessionID{Uuid::ByteArray{}};
  Uuid segmentID{Uuid::ByteArray{}};
  Uuid grantID{Uuid::ByteArray{}};
  std::string ciphertextSHA256;
  std::uint64_t acceptedAtMonotonicNanoseconds = 0;
  std::string receiptID;
  friend bool operator==(const BoundedRecordingGatewaySTTReceipt&, const BoundedRecordingGatewaySTTReceipt&) = default;
};

struct BoundedRecordingAnalysisSubmissionRequest {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedRecordingArchiveHandle archive;
  BoundedRecordingAnalysisAuthority grant;
  std::vector<BoundedRecordingSegmentDurabilityProof> durabilityProofs;  // one per durable segment, in order
  friend bool operator==(const BoundedRecordingAnalysisSubmissionRequest&,
                         const BoundedRecordingAnalysisSubmissionRequest&) = default;
};

struct BoundedRecordingAnalysisSubmissionReceipt {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  std::string archiveID;
  Uuid grantID{Uuid::ByteArray{}};
  std::uint64_t acceptedAtMonotonicNanoseconds = 0;
  std::string receiptID;
  friend bool operator==(const BoundedRecordingAnalysisSubmissionReceipt&,
                         const BoundedRecordingAnalysisSubmissionReceipt&) = default;
};

struct BoundedRecordingSessionPresentation {
  Uuid sessionID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  friend bool operator==(const BoundedRecordingSessionPresentation&,
                         const BoundedRecordingSessionPresentation&) = default;
};

struct BoundedRecordingSessionEnd {
  Uuid sessionID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedSessionArbiter::SessionEndReason reason = BoundedSessionArbiter::SessionEndReason::explicit_;
  friend bool operator==(const BoundedRecordingSessionEnd&, const BoundedRecordingSessionEnd&) = default;
};

// What the core asks the application to do for a recording.
struct BoundedRecordingAppEffect {
  struct PresentSession {
    BoundedRecordingSessionPresentation presentation;
    friend bool operator==(const PresentSession&, const PresentSession&) = default;
  };
  struct StartCapture {
    BoundedRecordingSegmentHandle segment;
    friend bool operator==(const StartCapture&, const StartCapture&) = default;
  };
  struct RotateCapture {
    BoundedRecordingSegmentHandle from;
    BoundedRecordingSegmentHandle to;
    friend bool operator==(const RotateCapture&, const RotateCapture&) = default;
  };
  struct PresentSealedArchive {
    BoundedRecordingArchiveHandle archive;
    friend bool operator==(const PresentSealedArchive&, const PresentSealedArchive&) = default;
  };
  struct EndSession {
    BoundedRecordingSessionEnd end;
    friend bool operator==(const EndSession&, const EndSession&) = default;
  };
  std::variant<PresentSession, StartCapture, RotateCapture, PresentSealedArchive, EndSession> value;

  static BoundedRecordingAppEffect presentSession(BoundedRecordingSessionPresentation p) { return {PresentSession{p}}; }
  static BoundedRecordingAppEffect startCapture(BoundedRecordingSegmentHandle s) { return {StartCapture{s}}; }
  static BoundedRecordingAppEffect rotateCapture(BoundedRecordingSegmentHandle from, BoundedRecordingSegmentHandle to) {
    return {RotateCapture{from, to}};
  }
  static BoundedRecordingAppEffect presentSealedArchive(BoundedRecordingArchiveHandle a) {
    return {PresentSealedArchive{std::move(a)}};
  }
  static BoundedRecordingAppEffect endSession(BoundedRecordingSessionEnd e) { return {EndSession{e}}; }
  friend bool operator==(const BoundedRecordingAppEffect&, const BoundedRecordingAppEffect&) = default;
};

// The segment whose capture an effect starts: a start's segment, a rotation's `to`; nothing for the others. A
// receipt for such an effect carries the capture readiness of exactly this segment.
[[nodiscard]] std::optional<BoundedRecordingSegmentHandle> captureTargetOf(const BoundedRecordingAppEffect& effect);

struct BoundedRecordingAppEffectRequest {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedRecordingAppEffect effect;
  friend bool operator==(const BoundedRecordingAppEffectRequest&, const BoundedRecordingAppEffectRequest&) = default;
};

struct BoundedRecordingAppEffectReceipt {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedRecordingAppEffect effect;
  std::string receiptID;
  std::optional<BoundedRecordingCaptureReadiness> captureReadiness;  // exactly for a capture start or rotation
  friend bool operator==(const BoundedRecordingAppEffectReceipt&, const BoundedRecordingAppEffectReceipt&) = default;
};

// The authority to start a recording from a finished fn voice turn; each source turn and generation starts at
// most one recording per bridge.
struct BoundedRecordingFnStartAuthority {
  Uuid sourceTurnID{Uuid::ByteArray{}};
  std::uint64_t sourceTurnGeneration = 0;
  std::string resultID;
  std::uint64_t authorityGeneration = 0;
  friend bool operator==(const BoundedRecordingFnStartAuthority&, const BoundedRecordingFnStartAuthority&) = default;
};

using BoundedRecordingIdentitySource = BoundedBridgeIdentitySource;

enum class BoundedRecordingBridgePhase { idle, recording, checkpointing, paused, ending, poisoned };

struct BoundedRecordingBridgeSnapshot {
  BoundedRecordingBridgePhase phase = BoundedRecordingBridgePhase::idle;
  std::optional<Uuid> sessionID;
  std::optional<BoundedRecordingSegmentHandle> currentSegment;
  std::uint64_t authorityGeneration = 0;
  bool gatewaySTTAuthorized = false;
  std::int64_t durableSegmentCount = 0;
  std::vector<BoundedRecordingArchiveHandle> retainedArchives;
  std::optional<BoundedSessionArbiter::Instant> nextFiveMinuteCheckpointAt;
  std::optional<BoundedSessionArbiter::Instant> nextNoVoiceDetectorResetAt;
  std::optional<std::string> poisonedReasonCode;
  friend bool operator==(const BoundedRecordingBridgeSnapshot&, const BoundedRecordingBridgeSnapshot&) = default;
};

struct BoundedRecordingBridgeFailure {
  enum class Kind {
    poisoned,
    captureSeal,
    runtime,
    operationInFlight,
    invalidStartAuthority,
    startAuthorityReplayed,
    sessionAlreadyActive,
    noActiveSession,
    sessionMismatch,
    segmentMismatch,
    phaseMismatch,
    identityExhausted,
    invalidSTTEgressAuthority,
    invalidAnalysisAuthority,
    analysisGrantReused,
  };
  Kind kind = Kind::operationInFlight;
  std::string reasonCode;                                   // `poisoned` only
  std::optional<BoundedRecordingCaptureSealFailure> seal;   // `captureSeal` only
  std::optional<BoundedSessionRuntimeFailure> runtime;      // `runtime` only

  static BoundedRecordingBridgeFailure poisoned(std::string reasonCode) {
    return {Kind::poisoned, std::move(reasonCode), std::nullopt, std::nullopt};
  }
  static BoundedRecordingBridgeFailure captureSeal(BoundedRecordingCaptureSealFailure failure) {
    return {Kind::captureSeal, {}, failure, std::nullopt};
  }
  static BoundedRecordingBridgeFailure runtimeFailure(BoundedSessionRuntimeFailure failure) {
    return {Kind::runtime, {}, std::nullopt, std::move(failure)};
  }
  static BoundedRecordingBridgeFailure of(Kind kind) { return {kind, {}, std::nullopt, std::nullopt}; }
  friend bool operator==(const BoundedRecordingBridgeFailure&, const BoundedRecordingBridgeFailure&) = default;
};

struct BoundedRecordingBridgeResult {
  BoundedRecordingBridgeSnapshot snapshot;
  std::optional<BoundedRecordingSegmentHandle> startedSegment;
  std::optional<BoundedRecordingSegmentHandle> rotatedFrom;
  bool resetLocalVoiceDetector = false;
  bool ended = false;
  std::optional<BoundedRecordingBridgeFailure> failure;
  friend bool operator==(const BoundedRecordingBridgeResult&, const BoundedRecordingBridgeResult&) = default;
};

// The application's five entry points for a recording. Each may be called from any thread and may take as long
// as it needs; nothing (or a record that breaks its contract) means the work was not done, and is never retried.
// `apply` carries out an effect; `sealCapture` cuts or stops a segment's capture and hands over its PCM;
// `submitGatewaySTT` and `submitAnalysis` send audio off the machine under a user's grant; `bestEffortRevoke`
// stops a segment's capture if it still runs and ignores every failure.
struct BoundedRecordingAppPorts {
  std::function<std::optional<BoundedRecordingAppEffectReceipt>(const BoundedRecordingAppEffectRequest&)> apply;
  std::function<std::optional<BoundedRecordingCaptureSealReceipt>(const BoundedRecordingCaptureSealRequest&)>
      sealCapture;
  std::function<std::optional<BoundedRecordingGatewaySTTReceipt>(const BoundedRecordingGatewaySTTRequest&)>
      submitGatewaySTT;
  std::function<std::optional<BoundedRecordingAnalysisSubmissionReceipt>(
      const BoundedRecordingAnalysisSubmissionRequest&)>
      submitAnalysis;
  std::function<void(const BoundedRecordingSegmentHandle&)> bestEffortRevoke;
};

// An identifier handed in by the application is usable when, trimmed of whitespace and newlines, it is not empty
// and at most 256 UTF-8 bytes long.
[[nodiscard]] bool isSafeBoundedRecordingIdentifier(std::string_view identifier);

// Whether `receipt` meets the seal contract for `request`, given the capture readiness held for its segment.
// Nothing when it does; else `receiptMismatch`, or `invalidPCM` for PCM that is empty, of odd length or over
// 32 MiB (the PCM is checked last).
[[nodiscard]] std::optional<BoundedRecordingCaptureSealFailure> checkBoundedRecordingCaptureSeal(
    const BoundedRecordingCaptureSealReceipt& receipt, const BoundedRecordingCaptureSealRequest& request,
    const BoundedRecordingCaptureReadiness& readiness);

}  // namespace roridud

template <>
struct std::hash<roridud::BoundedRecordingSegmentHandle> {
  std::size_t operator()(const roridud::BoundedRecordingSegmentHandle& handle) const noexcept;
};
