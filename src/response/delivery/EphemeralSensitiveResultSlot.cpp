/*
 * Holds one secret envelope between its delivery and its pickup. stage fills the slot, current
 * checks the entry again on each read, and consume builds on current to hand it out once.
 * Authority and lease are shared with the delivery, so revoking there invalidates the entry here
 * too.
 */
#include "response/delivery/EphemeralSensitiveResultSlot.hpp"

namespace roridud {

bool EphemeralSensitiveResultSlot::stage(const SealedRetentionProjection& projection,
                                         const ResponsePrivacyEpoch& privacyEpoch) {
  if (projection.invocation != ResponseDeliveryInvocation::initial) return false;
  if (!projection.requiresExplicitRetrieval) return false;
  if (projection.envelope.sensitivity() != ResponseSensitivity::secret) return false;
  // The null test must come first: current and revoke dereference the stored authority without
  // one.
  if (!projection.authority || projection.authority->isRevoked()) return false;
  if (!projection.authority->lease()->authorizes(projection.envelope)) return false;
  entry_.emplace(Entry{projection.envelope, projection.authority, privacyEpoch});
  return true;
}

std::optional<ResponseEnvelope> EphemeralSensitiveResultSlot::current(const ResponsePrivacyEpoch& privacyEpoch) {
  if (!entry_) return std::nullopt;
  if (entry_->privacyEpoch == privacyEpoch && !entry_->authority->isRevoked() &&
      entry_->authority->lease()->authorizes(entry_->envelope)) {
    return entry_->envelope;
  }
  // Dropping the entry makes the failure final.
  entry_.reset();
  return std::nullopt;
}

std::optional<ResponseEnvelope> EphemeralSensitiveResultSlot::consume(std::string_view responseID,
                                                                      const ResponsePrivacyEpoch& privacyEpoch) {
  // Going through current drops an invalid entry even when the id would not match.
  auto envelope = current(privacyEpoch);
  if (!envelope || envelope->responseID() != responseID) return std::nullopt;
  entry_.reset();
  return envelope;
}

void EphemeralSensitiveResultSlot::revoke(const Uuid& authorityID) {
  if (entry_ && entry_->authority->id() == authorityID) entry_.reset();
}

}  // namespace roridud
