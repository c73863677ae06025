#include "hostcontrol/LocalVoiceProfileResponse.hpp"

#include <utility>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Text.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/Clock.hpp"
#include "response/delivery/ResponseProjectionAuthority.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "speechout/TurnVoiceAudioPermit.hpp"
#include "unifiedturn/PendingResponseVoices.hpp"

namespace roridud {

namespace {

[[noreturn]] void refuseReply(std::string_view code) { throw AgentLoopProtocolError(code); }

}  // namespace

std::string LocalVoiceProfileResponse::responseID(const TurnReference& turn, std::optional<VoiceProfileID> profile,
                                                  std::string_view trimmedText) {
  std::string joined = turn.idString();
  joined += '\x1f';
  joined += std::to_string(turn.generation);
  joined += '\x1f';
  joined += profile ? std::string(rawValue(*profile)) : std::string("effective");
  joined += '\x1f';
  joined += trimmedText;
  return "control-" + AgentLoopValidation::sha256(std::string_view(joined)).substr(0, 32);
}

bool LocalVoiceProfileResponse::authorized(const Request& request) const {
  if (request.requireActiveTurn) {
    const std::optional<TurnReference> session = d_.activeSessionTurn();
    return session && *session == request.expected && d_.acceptsPrivacyEffect(request.privacyPermit, request.expected);
  }
  return !d_.activeSessionTurn() && d_.noCaptureOrSession() &&
         d_.acceptsPrivacyEffect(request.privacyPermit, std::nullopt);
}

void LocalVoiceProfileResponse::cancelObservation() {
  if (auto observed = std::exchange(active_, std::nullopt)) observed->observation->cancel();
}

std::optional<std::string> LocalVoiceProfileResponse::observedCorrelationID() const {
  if (!active_) return std::nullopt;
  return active_->correlationID;
}

Task<void> LocalVoiceProfileResponse::deliver(Request request) {
  const std::string text(text::trimmed(request.text));
  const std::uint64_t boundary = d_.acceptedPhysicalFnBoundaryGeneration();
  if (text.empty() || !authorized(request)) refuseReply("host_control_authority_revoked");

  const std::string id = responseID(request.expected, request.profileID, text);
  ResponseEnvelopeOpen open(id, request.expected.idString(), request.expected.generation, "zh-Hans",
                            ResponseSensitivity::publicData, ResponseOutcome::control, {}, std::nullopt, {}, false,
                            ResponseDeliveryHint::both, ResponseTextMutationSource::none, std::nullopt);
  open.validate();
  ResponseCompiler compiler(std::move(open));
  const ResponseEnvelope envelope = compiler.seal(text, std::nullopt, d_.clock.wallNow());

  const ResponseModeSnapshot mode = d_.responseMode();
  const ResponseEnvironment environment = d_.environment();
  // Only the automatic mode gives a permit here; a voice that does not resolve gives none.
  std::shared_ptr<TurnVoiceAudioPermit> permit =
      d_.issuePermit ? d_.issuePermit(envelope, mode, request.privacyPermit, request.profileID,
                                      request.sessionOverride, boundary)
                     : nullptr;
  ResponseDeliveryPlan plan = ReplyPolicyEngine::plan(ReplyPolicyRequest{
      envelope, mode, ResponseContentShape::shortText, request.surface, permit, std::nullopt, environment});
  if (plan.speech != ResponseSpeechProjection::none && !permit) plan = plan.suppressingSemanticSpeech(true);
  const bool speaks = plan.speech != ResponseSpeechProjection::none;
  if (!speaks && plan.text.kind() == ResponseTextProjection::Kind::none &&
      plan.earcon == ResponseEarconProjection::none) {
    refuseReply("host_control_response_suppressed");
  }

  const std::string correlationID = "response_" + id;
  std::shared_ptr<ExactSpeechOutcomeObservation> observation;
  std::optional<Uuid> token;
  if (speaks && request.awaitPhysicalSpeech) {
    std::optional<ExactSpeechOutcomeObservation> observed =
        d_.observeSpeech ? d_.observeSpeech(correlationID, kSpeechObservationSeconds) : std::nullopt;
    if (!observed) refuseReply("host_control_speech_observer_unavailable");
    observation = std::make_shared<ExactSpeechOutcomeObservation>(std::move(*observed));
    token = Uuid::random();
    active_ = Observation{*token, correlationID, observation};
  }
  // Whatever way the reply ends from here, its awaited speech is no longer this object's to cancel; a newer
  // reply's stays.
  struct ReleaseObservation {
    LocalVoiceProfileResponse& self;
    std::optional<Uuid> token;
    ~ReleaseObservation() {
      if (token && self.active_ && self.active_->token == *token) self.active_.reset();
    }
  } release{*this, token};

  d_.registrations.setSelection(
      id, PendingResponseVoices::Selection{request.expected, request.profileID, request.sessionOverride});
  if (speaks && permit) d_.registrations.setPermit(id, permit);

  if (d_.acceptedPhysicalFnBoundaryGeneration() != boundary || !authorized(request)) {
    if (permit) permit->revoke();
    d_.registrations.remove(id);
    if (observation) observation->cancel();
    refuseReply("host_control_authority_revoked");
  }

  ResponseDeliveryDispatchResult delivered;
  try {
    delivered = d_.deliver(envelope, plan);
  } catch (...) {
    d_.registrations.remove(id);
    throw;
  }
  d_.registrations.remove(id);
  const auto* handle = std::get_if<ResponseDeliveryHandle>(&delivered);
  if (handle == nullptr || !handle->authority || handle->authority->isRevoked() ||
      !handle->authority->authorizes(envelope)) {
    if (observation) observation->cancel();
    refuseReply("host_control_response_projection_failed");
  }
  if (!observation) co_return;

  const ExactSpeechPhysicalOutcome heard = co_await observation->result();
  switch (heard.kind) {
    case ExactSpeechPhysicalOutcome::Kind::spoken: co_return;
    case ExactSpeechPhysicalOutcome::Kind::interruptedAfterFirstSample:
      refuseReply("host_control_speech_incomplete_after_output");
    case ExactSpeechPhysicalOutcome::Kind::cancelled: throw Error<AsyncError>(AsyncError::cancelled);
    case ExactSpeechPhysicalOutcome::Kind::notSpoken:
    case ExactSpeechPhysicalOutcome::Kind::unproven:
    case ExactSpeechPhysicalOutcome::Kind::timedOut: refuseReply("host_control_speech_physical_unproven");
  }
}

}  // namespace roridud
