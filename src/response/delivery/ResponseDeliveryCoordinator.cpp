/*
 * Turns a delivery plan into port calls and slip presentations, all tied to one revocable
 * authority. deliver first refuses bad or repeated requests, then registers the authority, offers
 * the envelope for retention, and carries out text, speech and earcon in that order. Where a
 * secret may not be spoken or copied, the slip takes over. Slip actions come back through handle,
 * which maps the slip's request to a registered authority. The map of active authorities links the
 * two directions, and revoke and revokeAll take entries out of it.
 */
#include "response/delivery/ResponseDeliveryCoordinator.hpp"

#include <string>
#include <vector>

namespace roridud {

std::string_view describe(ResponseDeliveryRejection rejection) noexcept {
  switch (rejection) {
    case ResponseDeliveryRejection::invalidModeGeneration: return "invalid_mode_generation";
    case ResponseDeliveryRejection::staleModeGeneration: return "stale_mode_generation";
    case ResponseDeliveryRejection::duplicateInitialProjection: return "duplicate_initial_projection";
  }
  return "unknown";
}

bool responseRequiresExplicitRetrieval(const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan) {
  if (envelope.sensitivity() != ResponseSensitivity::secret) return false;
  switch (plan.text.kind()) {
    case ResponseTextProjection::Kind::resultSlip:
    case ResponseTextProjection::Kind::explicitClipboard: return true;
    case ResponseTextProjection::Kind::none: return plan.speech != ResponseSpeechProjection::none;
    // An insertion needs no separate fetch only if deliver would really request it, so this
    // repeats the plan-side tests made there: an artifact with a mutation authority that accepts
    // this envelope. A secret with any other outcome counts as needing retrieval.
    case ResponseTextProjection::Kind::insert:
      return !(envelope.outcome() == ResponseOutcome::artifact && plan.text.authority() &&
               plan.text.authority()->authorizes(envelope));
  }
  // A kind outside the enumerators falls to the cautious answer for a secret.
  return true;
}

ResponseDeliveryCoordinator::ResponseDeliveryCoordinator(std::shared_ptr<ResultSlipPresenting> resultSlip,
                                                         std::shared_ptr<ResponseDeliveryProjecting> ports,
                                                         ModeGenerationCurrent isModeGenerationCurrent)
    : resultSlip_(std::move(resultSlip)),
      ports_(std::move(ports)),
      isModeGenerationCurrent_(std::move(isModeGenerationCurrent)),
      self_(std::make_shared<ResponseDeliveryCoordinator*>(this)) {
  // The slip is shared and may outlive the coordinator, so the handler must not capture this
  // directly. self_ is the sole strong owner of the pointer, which makes lock() fail once the
  // coordinator's members are destroyed.
  resultSlip_->setOnAction([weak = std::weak_ptr<ResponseDeliveryCoordinator*>(self_)](const ResultSlipAction& action) {
    if (const auto self = weak.lock()) (*self)->handle(action);
  });
}

ResponseDeliveryCoordinator::~ResponseDeliveryCoordinator() = default;

ResponseDeliveryDispatchResult ResponseDeliveryCoordinator::deliver(const ResponseEnvelope& envelope,
                                                                    const ResponseDeliveryPlan& plan,
                                                                    ResponseDeliveryInvocation invocation) {
  if (plan.modeGeneration == 0) return ResponseDeliveryRejection::invalidModeGeneration;
  if (!isModeGenerationCurrent_ || !isModeGenerationCurrent_(plan.modeGeneration)) {
    return ResponseDeliveryRejection::staleModeGeneration;
  }
  if (invocation == ResponseDeliveryInvocation::initial) {
    const std::string generation = std::to_string(envelope.generation());
    const std::string modeGeneration = std::to_string(plan.modeGeneration);
    // The mode checks run before this because recording has a lasting effect: a delivery refused
    // as stale leaves no tombstone and can be tried again. The mode generation is part of the key,
    // so one envelope passes under generation 4 and again under 5, but a second initial delivery
    // under 4 is refused. Explicit re-projections skip the filter entirely.
    if (!initialProjectionTombstones_.recordIfNew({envelope.responseID(), envelope.turnID(), generation, modeGeneration})) {
      return ResponseDeliveryRejection::duplicateInitialProjection;
    }
  }
  if (onProjection) onProjection(envelope, plan);

  auto authority = std::make_shared<ResponseProjectionAuthority>(envelope, plan.modeGeneration);
  // Registered before the first port call, since ports run synchronously and a callback that
  // revokes must be able to find this authority.
  activeAuthorities_.emplace(authority->id(), authority);

  const bool secret = envelope.sensitivity() == ResponseSensitivity::secret;
  const ResponseRetentionReceipt receipt = ports_->retain(SealedRetentionProjection{
      envelope, plan.retention, authority, invocation, responseRequiresExplicitRetrieval(envelope, plan)});
  authority->retentionReceipt = receipt;

  // Tracks whether the slip was already given this envelope, so that the speech fallback below
  // does not present it a second time. An insertion or a clipboard request leaves it false.
  bool presented = false;
  switch (plan.text.kind()) {
    case ResponseTextProjection::Kind::insert: {
      const auto& mutation = plan.text.authority();
      if (mutation && envelope.outcome() == ResponseOutcome::artifact && mutation->authorizes(envelope) &&
          authority->authorizes(envelope)) {
        // The port receives the validated mutation authority together with the delivery authority
        // and checks both again. If any test above fails, the text goes to the slip instead of
        // being inserted.
        ports_->requestTextInsertion(AuthorizedTextInsertionProjection{envelope, *mutation, authority});
      } else {
        presented = presentIfAuthorized(envelope, authority, invocation);
      }
      break;
    }
    case ResponseTextProjection::Kind::none: break;
    case ResponseTextProjection::Kind::resultSlip: presented = presentIfAuthorized(envelope, authority, invocation); break;
    case ResponseTextProjection::Kind::explicitClipboard:
      // A secret is not put on the clipboard even when the plan asks for it; the slip shows it
      // instead.
      if (!secret) {
        ports_->requestExplicitClipboardCopy(SealedClipboardProjection{envelope, authority});
      } else {
        presented = presentIfAuthorized(envelope, authority, invocation);
      }
      break;
  }

  switch (plan.speech) {
    case ResponseSpeechProjection::none: break;
    case ResponseSpeechProjection::summary: {
      SealedSpeechProjection speech{envelope, ResponseSpeechProjection::summary, authority};
      // text() is empty when there is no spoken summary or the authority was revoked meanwhile.
      // For example, a normal envelope without a summary, planned with no text and summary speech,
      // ends up on the slip, while one planned with resultSlip is already there and is not
      // presented again.
      if (!secret && speech.text()) {
        ports_->projectSpeech(speech);
      } else if (!presented) {
        presented = presentIfAuthorized(envelope, authority, invocation);
      }
      break;
    }
    case ResponseSpeechProjection::full:
      if (!secret) {
        ports_->projectSpeech(SealedSpeechProjection{envelope, ResponseSpeechProjection::full, authority});
      } else if (!presented) {
        presented = presentIfAuthorized(envelope, authority, invocation);
      }
      break;
  }

  if (plan.earcon != ResponseEarconProjection::none) {
    ports_->projectEarcon(SealedEarconProjection{envelope, plan.earcon, authority});
  }
  return ResponseDeliveryHandle{authority, receipt, invocation};
}

bool ResponseDeliveryCoordinator::presentIfAuthorized(const ResponseEnvelope& envelope,
                                                      const std::shared_ptr<ResponseProjectionAuthority>& authority,
                                                      ResponseDeliveryInvocation invocation) {
  // Asked again here because an earlier port call in the same delivery may have revoked the
  // authority.
  if (!authority->authorizes(envelope)) return false;
  resultSlip_->present(ResultSlipPresentation{envelope, authority,
                                              invocation == ResponseDeliveryInvocation::explicitReprojection
                                                  ? ResultSlipPresentationTrigger::explicitUserRequest
                                                  : ResultSlipPresentationTrigger::automatic});
  return true;
}

void ResponseDeliveryCoordinator::revoke(const Uuid& authorityID) {
  if (const auto found = activeAuthorities_.find(authorityID); found != activeAuthorities_.end()) {
    // This copy keeps the authority alive past the erase. It is needed for the revoke call, and
    // also because authorityID may refer to the id stored inside that very object.
    const auto authority = found->second;
    activeAuthorities_.erase(found);
    authority->revoke();
  }
  // Runs even for an unknown id, after the authority is off, so whoever holds the retained entry
  // already sees it revoked.
  ports_->revokeEphemeralRetention(authorityID);
  resultSlip_->revoke(authorityID);
}

void ResponseDeliveryCoordinator::revokeAll() {
  // The map is emptied before any callback runs, so a port that calls back into the coordinator
  // cannot disturb this loop. The clear is needed because a moved-from map has no guaranteed
  // content.
  auto authorities = std::move(activeAuthorities_);
  activeAuthorities_.clear();
  for (const auto& [id, authority] : authorities) {
    authority->revoke();
    ports_->revokeEphemeralRetention(id);
  }
  resultSlip_->revokeAll();
}

std::shared_ptr<ResponseProjectionAuthority> ResponseDeliveryCoordinator::authorityFor(
    const ResultSlipActionRequest& request) const {
  if (request.authority) {
    const auto found = activeAuthorities_.find(request.authority->projectionAuthorityID());
    if (found != activeAuthorities_.end()) {
      const auto& authority = found->second;
      // The id alone is not enough: the request's envelope must also match in response id, turn id
      // and generation, or the action gets an authority that authorizes nothing.
      if (authority->responseID() == request.envelope.responseID() &&
          authority->turnID() == request.envelope.turnID() &&
          authority->responseGeneration() == request.envelope.generation() && !authority->isRevoked()) {
        return authority;
      }
    }
  }
  return ResponseProjectionAuthority::revokedFor(request.envelope);
}

void ResponseDeliveryCoordinator::handle(const ResultSlipAction& action) {
  const auto& request = action.request;
  const auto authority = authorityFor(request);
  switch (action.kind) {
    // For an unmatched request the id is fresh and random, so no registered delivery is revoked by
    // it.
    case ResultSlipAction::Kind::dismiss: revoke(authority->id()); return;
    case ResultSlipAction::Kind::paste:
      if (request.isAuthorized()) {
        ports_->requestResultSlipPaste(
            ResultSlipPasteProjection{request.envelope, request.authority, request.authority->projectionLease()});
      }
      return;
    case ResultSlipAction::Kind::copy:
      if (request.envelope.sensitivity() == ResponseSensitivity::secret || !request.isAuthorized()) return;
      // Copy needs the registered delivery authority as well as the slip's offer; an unmatched
      // request carries a revoked one and stops here.
      if (SealedClipboardProjection copy{request.envelope, authority}; copy.isAuthorized()) {
        ports_->requestExplicitClipboardCopy(copy);
      }
      return;
  }
}

}  // namespace roridud
