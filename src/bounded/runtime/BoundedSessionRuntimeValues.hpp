#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Uuid.hpp"
#include "bounded/core/BoundedRecordingPersistence.hpp"
#include "bounded/core/BoundedSessionEvents.hpp"
#include "bounded/core/BoundedSessionRecords.hpp"

// What the production runtime sends its bindings, what it accepts back, and what each of its operations returns.
namespace roridud {

struct BoundedSessionEffectApplicationRequest {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedSessionArbiter::Effect effect;
  friend bool operator==(const BoundedSessionEffectApplicationRequest&,
                         const BoundedSessionEffectApplicationRequest&) = default;
};

struct BoundedSessionEffectApplicationReceipt {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedSessionArbiter::Effect effect;
  friend bool operator==(const BoundedSessionEffectApplicationReceipt&,
                         const BoundedSessionEffectApplicationReceipt&) = default;
};

struct BoundedSessionPlaybackMuteRequest {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedSessionArbiter::PlaybackLease playback;
  friend bool operator==(const BoundedSessionPlaybackMuteRequest&, const BoundedSessionPlaybackMuteRequest&) = default;
};

struct BoundedSessionPlaybackMuteProof {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedSessionArbiter::PlaybackMuteReceipt receipt;
  friend bool operator==(const BoundedSessionPlaybackMuteProof&, const BoundedSessionPlaybackMuteProof&) = default;
};

// The effect functions of a runtime. Each runs on the runtime's calling thread while the transaction is in flight
// and may take as long as it needs; each must be safe to call from any thread. An absent answer means the work
// was not done (or not proven).
struct BoundedSessionProductionBindings {
  BoundedRecordingRuntimeAvailability recordingAvailability;
  std::function<std::optional<BoundedSessionEffectApplicationReceipt>(const BoundedSessionEffectApplicationRequest&)>
      applyEffect;
  std::function<std::optional<BoundedSessionPlaybackMuteProof>(const BoundedSessionPlaybackMuteRequest&)> mutePlayback;
  std::function<std::optional<BoundedRecordingSegmentDurabilityProof>(const BoundedRecordingSegmentPersistenceRequest&)>
      persistRecordingSegment;

  // A runtime for conversations only: recording persistence is unavailable ("plaintext_recording_store_is_not_
  // canonical") and every persistence request is answered absent without doing anything.
  static BoundedSessionProductionBindings conversationOnly(decltype(applyEffect) applyEffect,
                                                           decltype(mutePlayback) mutePlayback);
};

struct BoundedSessionRuntimeFailure {
  struct Poisoned {
    std::string reasonCode;
    friend bool operator==(const Poisoned&, const Poisoned&) = default;
  };
  struct RecordingUnavailable {
    std::string reasonCode;
    friend bool operator==(const RecordingUnavailable&, const RecordingUnavailable&) = default;
  };
  struct ReducerRejected {
    BoundedSessionArbiter::Rejection rejection;
    friend bool operator==(const ReducerRejected&, const ReducerRejected&) = default;
  };
  struct EffectUnavailable {
    std::string effectCode;
    friend bool operator==(const EffectUnavailable&, const EffectUnavailable&) = default;
  };
  struct EffectReceiptMismatch {
    std::string effectCode;
    friend bool operator==(const EffectReceiptMismatch&, const EffectReceiptMismatch&) = default;
  };
  struct TransactionInFlight {
    friend bool operator==(const TransactionInFlight&, const TransactionInFlight&) = default;
  };
  struct PlaybackMuteUnavailable {
    friend bool operator==(const PlaybackMuteUnavailable&, const PlaybackMuteUnavailable&) = default;
  };
  struct PlaybackMuteReceiptMismatch {
    friend bool operator==(const PlaybackMuteReceiptMismatch&, const PlaybackMuteReceiptMismatch&) = default;
  };
  struct RecordingDurabilityUnavailable {
    friend bool operator==(const RecordingDurabilityUnavailable&, const RecordingDurabilityUnavailable&) = default;
  };
  struct RecordingDurabilityProofInvalid {
    friend bool operator==(const RecordingDurabilityProofInvalid&, const RecordingDurabilityProofInvalid&) = default;
  };
  std::variant<Poisoned, RecordingUnavailable, ReducerRejected, EffectUnavailable, EffectReceiptMismatch,
               TransactionInFlight, PlaybackMuteUnavailable, PlaybackMuteReceiptMismatch,
               RecordingDurabilityUnavailable, RecordingDurabilityProofInvalid>
      value;

  static BoundedSessionRuntimeFailure poisoned(std::string code) { return {Poisoned{std::move(code)}}; }
  static BoundedSessionRuntimeFailure recordingUnavailable(std::string code) {
    return {RecordingUnavailable{std::move(code)}};
  }
  static BoundedSessionRuntimeFailure reducerRejected(BoundedSessionArbiter::Rejection rejection) {
    return {ReducerRejected{rejection}};
  }
  static BoundedSessionRuntimeFailure effectUnavailable(std::string code) { return {EffectUnavailable{std::move(code)}}; }
  static BoundedSessionRuntimeFailure effectReceiptMismatch(std::string code) {
    return {EffectReceiptMismatch{std::move(code)}};
  }
  static BoundedSessionRuntimeFailure transactionInFlight() { return {TransactionInFlight{}}; }
  static BoundedSessionRuntimeFailure playbackMuteUnavailable() { return {PlaybackMuteUnavailable{}}; }
  static BoundedSessionRuntimeFailure playbackMuteReceiptMismatch() { return {PlaybackMuteReceiptMismatch{}}; }
  static BoundedSessionRuntimeFailure recordingDurabilityUnavailable() { return {RecordingDurabilityUnavailable{}}; }
  static BoundedSessionRuntimeFailure recordingDurabilityProofInvalid() { return {RecordingDurabilityProofInvalid{}}; }

  // The snake_case reason code: the payload of the first two cases, the effect code with "_unavailable" or
  // "_receipt_mismatch" for the effect cases, a fixed code for the rest.
  [[nodiscard]] std::string reasonCode() const;
  friend bool operator==(const BoundedSessionRuntimeFailure&, const BoundedSessionRuntimeFailure&) = default;
};

// The fixed name of an effect's case, used in failure codes; the payload plays no part.
[[nodiscard]] std::string_view boundedSessionEffectCode(const BoundedSessionArbiter::Effect& effect);

struct BoundedSessionRuntimeTransaction {
  BoundedSessionArbiter::State state;
  std::vector<BoundedSessionArbiter::Effect> appliedEffects;  // every proven effect, in the order applied
  std::optional<BoundedSessionRuntimeFailure> failure;
  friend bool operator==(const BoundedSessionRuntimeTransaction&, const BoundedSessionRuntimeTransaction&) = default;
};

}  // namespace roridud
