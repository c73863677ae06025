/*
 * Supplies the bindings for a runtime without recording, and turns effects and failures into
 * stable text codes. Both code functions visit a variant with a local functor that has one
 * overload for each alternative, so a new alternative does not compile until it is given a code
 * here. The effect codes are fixed literals, while a failure code may be a stored payload or an
 * effect code with a suffix.
 */
#include "bounded/runtime/BoundedSessionRuntimeValues.hpp"

namespace roridud {

using BoundedSessionArbiter::Effect;

BoundedSessionProductionBindings BoundedSessionProductionBindings::conversationOnly(decltype(applyEffect) applyEffect,
                                                                                     decltype(mutePlayback) mutePlayback) {
  // The initializers follow the declaration order of the struct's members, so reordering those
  // members would change what each value fills. The persistence slot starts out null and is filled
  // just below.
  BoundedSessionProductionBindings bindings{
      BoundedRecordingRuntimeAvailability::unavailable("plaintext_recording_store_is_not_canonical"),
      std::move(applyEffect), std::move(mutePlayback), nullptr};
  // An empty `std::function` throws when called. This one returns no proof instead, which a caller
  // handles as work that was not done.
  bindings.persistRecordingSegment = [](const BoundedRecordingSegmentPersistenceRequest&)
      -> std::optional<BoundedRecordingSegmentDurabilityProof> { return std::nullopt; };
  return bindings;
}

// The returned views point at string literals, so they stay valid after the effect is gone.
std::string_view boundedSessionEffectCode(const Effect& effect) {
  struct Codes {
    std::string_view operator()(const Effect::SessionStarted&) const { return "session_started"; }
    std::string_view operator()(const Effect::AuthorizeStandardVoiceTurnCapture&) const {
      return "voice_turn_capture_authorize";
    }
    std::string_view operator()(const Effect::CommitStandardVoiceTurn&) const { return "voice_turn_commit"; }
    std::string_view operator()(const Effect::CancelStandardVoiceTurn&) const { return "voice_turn_cancel"; }
    std::string_view operator()(const Effect::RequestNextStandardVoiceTurn&) const { return "voice_turn_next"; }
    std::string_view operator()(const Effect::RequestExactPlaybackMute&) const { return "playback_mute"; }
    std::string_view operator()(const Effect::RevokeMicrophone&) const { return "microphone_revoke"; }
    std::string_view operator()(const Effect::AuthorizeRecordingCapture&) const {
      return "recording_capture_authorize";
    }
    std::string_view operator()(const Effect::RotateRecordingCapture&) const { return "recording_capture_rotate"; }
    std::string_view operator()(const Effect::PersistEncryptedRecordingSegment&) const {
      return "recording_segment_persist";
    }
    std::string_view operator()(const Effect::SubmitDurableSegmentForGatewaySTT&) const {
      return "recording_segment_stt";
    }
    std::string_view operator()(const Effect::SubmitRecordingArchiveForAnalysis&) const {
      return "recording_analysis";
    }
    std::string_view operator()(const Effect::RecordingArchiveSealed&) const { return "recording_archive_sealed"; }
    std::string_view operator()(const Effect::SessionEnded&) const { return "session_ended"; }
  };
  return std::visit(Codes{}, effect.value);
}

std::string BoundedSessionRuntimeFailure::reasonCode() const {
  struct Codes {
    std::string operator()(const Poisoned& f) const { return f.reasonCode; }
    std::string operator()(const RecordingUnavailable& f) const { return f.reasonCode; }
    // The rejection held in the failure does not show in the code. A caller that needs it must
    // read the variant.
    std::string operator()(const ReducerRejected&) const { return "session_reducer_rejected"; }
    // An effect code of "voice_turn_commit" gives "voice_turn_commit_unavailable". An effect code
    // of "playback_mute" would give the same text as the `PlaybackMuteUnavailable` case, so only
    // the variant tells those two apart.
    std::string operator()(const EffectUnavailable& f) const { return f.effectCode + "_unavailable"; }
    std::string operator()(const EffectReceiptMismatch& f) const { return f.effectCode + "_receipt_mismatch"; }
    std::string operator()(const TransactionInFlight&) const { return "session_transaction_in_flight"; }
    std::string operator()(const PlaybackMuteUnavailable&) const { return "playback_mute_unavailable"; }
    std::string operator()(const PlaybackMuteReceiptMismatch&) const { return "playback_mute_receipt_mismatch"; }
    std::string operator()(const RecordingDurabilityUnavailable&) const { return "recording_durability_unavailable"; }
    std::string operator()(const RecordingDurabilityProofInvalid&) const {
      return "recording_durability_proof_invalid";
    }
  };
  return std::visit(Codes{}, value);
}

}  // namespace roridud
