/*
 * Decides how an envelope is delivered: what is spoken, shown and sounded, and how long it is
 * kept. Secure input and a locked screen end the decision at once. Otherwise the outcome gives
 * default projections, the requested surface changes them, and the remaining steps enforce
 * receipts, permission to speak, secrecy and silence. Later steps overrule earlier ones, so their
 * order is part of the policy. Text is inserted only under an authority that matches the
 * envelope's ids, generation and binding digest; without one it becomes a result slip.
 */
#include "response/envelope/model/ReplyPolicyEngine.hpp"

#include <cmath>

#include "agentloop/model/AgentLoopValidation.hpp"
#include "response/model/ResponseEnvelopeValidation.hpp"
#include "response/model/ResponseEnvelopeValidationError.hpp"

namespace roridud {

std::string_view describe(TextMutationAuthorityError) { return {}; }

bool ResponseEnvironment::matches(bool snapshotAcceptable, std::uint64_t snapshotGeneration,
                                  const std::optional<std::string>& snapshotIdentity) const noexcept {
  // Generation 0 and a missing identity never match, even when both sides have them. The has_value
  // tests also guard the dereferences at the end.
  return audioRouteAcceptable && snapshotAcceptable && audioRouteGeneration != 0 &&
         audioRouteGeneration == snapshotGeneration && audioRouteIdentity.has_value() &&
         snapshotIdentity.has_value() && *audioRouteIdentity == *snapshotIdentity;
}

// Each value is checked before the object is built, so an authority made here has a nonzero
// generation, a finite date and a SHA-256 binding digest.
ValidatedTextMutationAuthority ValidatedTextMutationAuthority::make(const ResponseEnvelope& envelope,
                                                                    std::string targetDigest, std::string privacyEpoch,
                                                                    Date validatedAt) {
  ResponseEnvelopeValidation::validateIdentifier(envelope.responseID(), "response_id");
  ResponseEnvelopeValidation::validateIdentifier(envelope.turnID(), "turn_id");
  ResponseEnvelopeValidation::validateIdentifier(targetDigest, "target_digest");
  ResponseEnvelopeValidation::validateIdentifier(privacyEpoch, "privacy_epoch");
  auto bindingDigest = envelope.projectionBindingDigest();
  // An envelope that yields no binding digest cannot get an authority, since authorizes would have
  // nothing to compare.
  if (!bindingDigest || !AgentLoopValidation::isSHA256(*bindingDigest)) {
    throw responseEnvelopeValidationError(ResponseEnvelopeValidationError::invalidField, "response_binding_digest");
  }
  if (envelope.generation() == 0) throw Error(TextMutationAuthorityError::invalidGeneration);
  // NaN compares false with every date, so a later comparison with it would tell nothing.
  if (!std::isfinite(validatedAt.sinceReference)) throw Error(TextMutationAuthorityError::invalidValidationDate);
  return ValidatedTextMutationAuthority{envelope.responseID(), envelope.turnID(),          envelope.generation(),
                                        std::move(targetDigest), std::move(privacyEpoch), std::move(*bindingDigest),
                                        validatedAt};
}

// The digest is asked of the envelope given now, so equal ids are not enough: an envelope with
// another binding digest, or with none, is refused.
bool ValidatedTextMutationAuthority::authorizes(const ResponseEnvelope& envelope) const {
  if (responseID != envelope.responseID() || turnID != envelope.turnID() || generation != envelope.generation()) {
    return false;
  }
  const auto digest = envelope.projectionBindingDigest();
  return digest.has_value() && *digest == responseBindingDigest;
}

namespace {

using Speech = ResponseSpeechProjection;
using Text = ResponseTextProjection;
using Earcon = ResponseEarconProjection;
using Surface = ResponseSurfaceOverride;

// The part of the plan that the later steps may still change; retention and mode generation are
// settled in plan itself.
struct MutableProjections {
  Speech speech;
  Text text;
  Earcon earcon;
};

// An exactText is not short, however few characters it has. A tool event reading "Done in 5 s"
// without a summary is therefore shown by default, not spoken.
bool isShort(ResponseContentShape shape) { return shape == ResponseContentShape::shortText; }

Surface effectiveSurface(const ReplyPolicyRequest& request) {
  // An explicit choice by the request wins for every outcome; the envelope's own hint counts only
  // when there is none.
  if (request.surfaceOverride != Surface::automatic) return request.surfaceOverride;
  const auto outcome = request.envelope.outcome();
  // Artifacts and controls ignore the hint and keep the defaults of their outcome.
  if (outcome == ResponseOutcome::artifact || outcome == ResponseOutcome::control) return Surface::automatic;
  switch (request.envelope.deliveryHint()) {
    case ResponseDeliveryHint::automatic:
      return Surface::automatic;
    case ResponseDeliveryHint::voice:
      // A hint alone does not cause a long or exact text to be read out; the defaults then decide.
      // The text hint below has no such condition because it adds no speech.
      return isShort(request.contentShape) ? Surface::voice : Surface::automatic;
    case ResponseDeliveryHint::text:
      return Surface::text;
    case ResponseDeliveryHint::both:
      return isShort(request.contentShape) ? Surface::both : Surface::automatic;
  }
  return Surface::automatic;
}

Text insertOrResultSlip(const std::optional<ValidatedTextMutationAuthority>& authority) {
  // The authority passed in has already been matched to the envelope by plan, so its presence is
  // enough here.
  return authority ? Text::insert(*authority) : Text::resultSlip();
}

MutableProjections defaults(const ReplyPolicyRequest& request,
                            const std::optional<ValidatedTextMutationAuthority>& authority) {
  const auto& envelope = request.envelope;
  const bool shortShape = isShort(request.contentShape);
  const bool hasSummary = envelope.spokenSummary().has_value();
  // For texts that are not short: without a summary they stay silent instead of being read in
  // full.
  const Speech summaryOrNone = hasSummary ? Speech::summary : Speech::none;
  const Speech summaryOrFull = hasSummary ? Speech::summary : Speech::full;
  const bool receipt = envelope.requiredReceipt();
  switch (envelope.outcome()) {
    case ResponseOutcome::answer:
      // A short answer is only spoken. A 300-character answer always gets a slip, with its summary
      // spoken if it has one.
      return shortShape ? MutableProjections{Speech::full, Text::none(), Earcon::none}
                        : MutableProjections{summaryOrNone, Text::resultSlip(), Earcon::none};
    case ResponseOutcome::artifact:
      return {Speech::none, insertOrResultSlip(authority), Earcon::success};
    case ResponseOutcome::control:
      return {Speech::none, Text::none(), Earcon::success};
    case ResponseOutcome::toolEvent: {
      // Only a tool event that owes a receipt sounds a success and shows a slip even when short.
      const Earcon earcon = receipt ? Earcon::success : Earcon::none;
      return shortShape ? MutableProjections{Speech::full, receipt ? Text::resultSlip() : Text::none(), earcon}
                        : MutableProjections{summaryOrNone, Text::resultSlip(), earcon};
    }
    case ResponseOutcome::error:
      // The slip is there for each shape, so an error stays visible when speech is not possible. A
      // short error prefers its summary over its full text.
      return {shortShape ? summaryOrFull : summaryOrNone, Text::resultSlip(), Earcon::error};
  }
  return {Speech::none, Text::resultSlip(), Earcon::none};
}

void adjustForSurface(MutableProjections& projections, Surface surface, const ReplyPolicyRequest& request,
                      const std::optional<ValidatedTextMutationAuthority>& authority) {
  const auto& envelope = request.envelope;
  // Unlike the defaults, a long text without a summary is read in full here, because the request
  // itself asked for a voice surface; hints get this far only with short texts.
  const Speech voiceSpeech = isShort(request.contentShape)        ? Speech::full
                             : envelope.spokenSummary().has_value() ? Speech::summary
                                                                    : Speech::full;
  switch (surface) {
    case Surface::automatic:
      return;
    case Surface::voice:
      projections.speech = voiceSpeech;
      // Only an answer that owes no receipt gives up its text. An artifact under this surface is
      // spoken and still inserted or shown.
      if (envelope.outcome() == ResponseOutcome::answer && !envelope.requiredReceipt()) projections.text = Text::none();
      return;
    case Surface::text:
      projections.speech = Speech::none;
      // Replaces even an authorized insertion with a slip.
      projections.text = Text::resultSlip();
      return;
    case Surface::both:
      projections.speech = voiceSpeech;
      // Inserts for artifacts only, whereas the insert surface below does so for any outcome with
      // an authority.
      projections.text = envelope.outcome() == ResponseOutcome::artifact && authority ? Text::insert(*authority)
                                                                                       : Text::resultSlip();
      return;
    case Surface::insert:
      projections.speech = Speech::none;
      projections.text = insertOrResultSlip(authority);
      return;
    case Surface::explicitClipboard:
      projections.speech = Speech::none;
      projections.text = Text::explicitClipboard();
      return;
  }
}

// The general limits come first, so no permit can override generation 0, full silence, a secret
// envelope or an unacceptable audio route. After that, automatic mode may speak, and any other
// mode needs a permit that accepts this envelope.
bool speechAllowed(const ReplyPolicyRequest& request) {
  const auto& mode = request.mode;
  const auto& environment = request.environment;
  if (mode.generation == 0 || mode.mode == ResponseMode::fullySilent) return false;
  if (request.envelope.sensitivity() == ResponseSensitivity::secret || !environment.audioRouteAcceptable) return false;
  if (mode.mode == ResponseMode::automatic) return true;
  if (!request.semanticAudioPermit) return false;
  // The flags restate what is known by now: plan has returned for secure input and for a locked
  // screen, and the route was found acceptable above.
  const ResponseEnvironment permitEnvironment{false, false, true, environment.audioRouteGeneration,
                                              environment.audioRouteIdentity};
  return request.semanticAudioPermit->permitsPlanning(
      request.envelope, ResponseModeSnapshot{ResponseMode::silent, mode.generation}, permitEnvironment);
}

}  // namespace

ResponseDeliveryPlan ReplyPolicyEngine::plan(const ReplyPolicyRequest& request) {
  const auto& envelope = request.envelope;
  const auto& environment = request.environment;
  const std::uint64_t modeGeneration = request.mode.generation;
  const bool receipt = envelope.requiredReceipt();

  // Tested before the lock, so during secure input even a required receipt is ephemeral. On a
  // locked screen the receipt is kept, though nothing is shown, spoken or sounded.
  if (environment.isSecureInputActive) {
    return {Speech::none, Text::none(), Earcon::none, ResponseRetentionPlan::ephemeral, modeGeneration};
  }
  if (environment.isLocked) {
    return {Speech::none, Text::none(), Earcon::none,
            receipt ? ResponseRetentionPlan::durableReceipt : ResponseRetentionPlan::ephemeral, modeGeneration};
  }

  std::optional<ValidatedTextMutationAuthority> authority;
  // An authority for another envelope is dropped without an error, and an artifact then ends as a
  // result slip.
  if (request.mutationAuthority && request.mutationAuthority->authorizes(envelope)) authority = request.mutationAuthority;

  auto projections = defaults(request, authority);
  adjustForSurface(projections, effectiveSurface(request), request, authority);

  // A required receipt must leave something visible: a control, which has no text by default, gets
  // a slip here.
  if (receipt && projections.text.kind() == Text::Kind::none) projections.text = Text::resultSlip();

  // Silencing speech must not lose the message. A short answer planned as full speech without text
  // turns into a slip; a control stays without one.
  if (!speechAllowed(request) && projections.speech != Speech::none) {
    projections.speech = Speech::none;
    if (projections.text.kind() == Text::Kind::none && envelope.outcome() != ResponseOutcome::control) {
      projections.text = Text::resultSlip();
    }
  }

  // Must follow the surface step, which is where the clipboard projection comes from.
  if (envelope.sensitivity() == ResponseSensitivity::secret &&
      projections.text.kind() == Text::Kind::explicitClipboard) {
    projections.text = Text::resultSlip();
  }

  // Plain silent mode is not listed, so it stops speech without a permit but keeps the earcon.
  if (modeGeneration == 0 || request.mode.mode == ResponseMode::fullySilent || !environment.audioRouteAcceptable) {
    projections.earcon = Earcon::none;
  }

  // The receipt is tested first, so a secret envelope that requires one is kept as a durable
  // receipt, not as ephemeral.
  const auto retention = receipt ? ResponseRetentionPlan::durableReceipt
                         : envelope.sensitivity() == ResponseSensitivity::secret ? ResponseRetentionPlan::ephemeral
                                                                                 : ResponseRetentionPlan::lastResponse;
  return {projections.speech, std::move(projections.text), projections.earcon, retention, modeGeneration};
}

}  // namespace roridud
