/*
 * Forwards delivery records to the callbacks the application assigned, testing each record's
 * authorization at the moment of the call. The coordinator's own earlier tests do not replace
 * these, because a revocation can fall in between. The tests live on the records themselves, so a
 * handler that queues its work can repeat them later.
 */
#include "response/delivery/ResponseDeliveryProjecting.hpp"

namespace roridud {

namespace {

bool authorityAuthorizes(const std::shared_ptr<ResponseProjectionAuthority>& authority,
                         const ResponseEnvelope& envelope) {
  return authority && authority->authorizes(envelope);
}

}  // namespace

std::optional<std::string> SealedSpeechProjection::text() const {
  // Checked before the kind, so a revoked record yields no text whatever was planned.
  if (!authorityAuthorizes(authority, envelope)) return std::nullopt;
  switch (kind) {
    case ResponseSpeechProjection::summary: return envelope.spokenSummary();
    case ResponseSpeechProjection::full: return envelope.canonicalText();
    case ResponseSpeechProjection::none: break;
  }
  return std::nullopt;
}

bool AuthorizedTextInsertionProjection::isAuthorized() const {
  // Both authorities must accept the envelope: one covers the change to the text, the other this
  // delivery, which can be revoked on its own.
  return envelope.outcome() == ResponseOutcome::artifact && mutationAuthority.authorizes(envelope) &&
         authorityAuthorizes(authority, envelope);
}

bool SealedClipboardProjection::isAuthorized() const {
  return envelope.sensitivity() != ResponseSensitivity::secret && authorityAuthorizes(authority, envelope);
}

void AppResponseDeliveryPorts::projectSpeech(const SealedSpeechProjection& projection) {
  // A summary record without a spoken summary has no text and is dropped here.
  if (onSpeech && projection.text()) onSpeech(projection);
}

void AppResponseDeliveryPorts::requestTextInsertion(const AuthorizedTextInsertionProjection& projection) {
  if (onInsertion && projection.isAuthorized()) onInsertion(projection);
}

void AppResponseDeliveryPorts::requestExplicitClipboardCopy(const SealedClipboardProjection& projection) {
  if (onExplicitClipboard && projection.isAuthorized()) onExplicitClipboard(projection);
}

void AppResponseDeliveryPorts::requestResultSlipPaste(const ResultSlipPasteProjection& projection) {
  if (onResultSlipPaste && projection.isAuthorized()) onResultSlipPaste(projection);
}

void AppResponseDeliveryPorts::projectEarcon(const SealedEarconProjection& projection) {
  // The earcon record has no authorization method of its own, so the port asks the authority
  // directly.
  if (onEarcon && authorityAuthorizes(projection.authority, projection.envelope)) onEarcon(projection);
}

ResponseRetentionReceipt AppResponseDeliveryPorts::retain(const SealedRetentionProjection& projection) {
  if (!onRetention || !authorityAuthorizes(projection.authority, projection.envelope)) {
    return ResponseRetentionReceipt::unavailable;
  }
  return onRetention(projection);
}

void AppResponseDeliveryPorts::revokeEphemeralRetention(const Uuid& authorityID) {
  // No authorization test here: the coordinator has already revoked the authority when it calls,
  // and such a test would block the cleanup.
  if (onEphemeralRetentionRevocation) onEphemeralRetentionRevocation(authorityID);
}

}  // namespace roridud
