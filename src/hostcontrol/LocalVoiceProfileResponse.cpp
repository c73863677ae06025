/*
 * Seals, plans and dispatches a reply in one synchronous pass, `project`, which both the awaited
 * delivery and the menu preview go through. Authority is checked on entry and again just before
 * the dispatch, because issuing the permit and the observation runs other code in between.
 * `deliver` then waits on the speech observation, if there is one, and turns its outcome into a
 * normal end or an error. The slot `active_` is shared by the replies and guarded by a token, so a
 * finished reply cannot clear a newer one's entry.
 */
#include "hostcontrol/LocalVoiceProfileResponse.hpp"

#include <exception>
#include <utility>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "response/delivery/ResponseProjectionAuthority.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "speechout/TurnVoiceAudioPermit.hpp"
#include "unifiedturn/PendingResponseVoices.hpp"

namespace roridud {

namespace {

[[noreturn]] void refuseReply(std::string_view code) { throw AgentLoopProtocolError(code); }

}  // namespace

// The same turn, voice and text always give the same 40 characters: 8 of prefix and 32 of digest.
// The separators keep one field from running into the next, and the free text comes last, so a
// separator inside it cannot shift the fields before it.
std::string LocalVoiceProfileResponse::responseID(const TurnReference& turn, std::optional<VoiceProfileID> profile,
                                                  std::string_view trimmedText) {
  std::string joined = turn.idString();
  joined += '\x1f';
  joined += std::to_string(turn.generation);
  joined += '\x1f';
  joined += profile ? std::string(rawValue(*profile)) : std::string("effective");
  joined += '\x1f';
  joined += trimmedText;
  return "control-" + crypto::sha256Hex(std::string_view(joined)).substr(0, 32);
}

// The two cases exclude each other: a reply within a turn needs the session to be exactly that
// turn, while a reply of no turn needs no session at all and has its permit checked against no
// turn.
bool LocalVoiceProfileResponse::authorized(const Request& request) const {
  if (request.requireActiveTurn) {
    const std::optional<TurnReference> session = d_.activeSessionTurn();
    return session && *session == request.expected && d_.acceptsPrivacyEffect(request.privacyPermit, request.expected);
  }
  return !d_.activeSessionTurn() && d_.noCaptureOrSession() &&
         d_.acceptsPrivacyEffect(request.privacyPermit, std::nullopt);
}

void LocalVoiceProfileResponse::cancelObservation() {
  // The slot is emptied before the cancel, so code that the cancel sets off finds no active
  // observation.
  if (auto observed = std::exchange(active_, std::nullopt)) observed->observation->cancel();
}

std::optional<std::string> LocalVoiceProfileResponse::observedCorrelationID() const {
  if (!active_) return std::nullopt;
  return active_->correlationID;
}

LocalVoiceProfileResponse::Projected LocalVoiceProfileResponse::project(const Request& request) {
  const std::string text(text::trimmed(request.text));
  // Read before any other work: the permit is issued under this number, and the comparison before
  // the dispatch notices an fn press accepted in the meantime.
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
  // The plan can ask for speech although no permit was issued. Speech is taken out here, before
  // `speaks` is computed, so the checks below judge what is really left of the plan.
  if (plan.speech != ResponseSpeechProjection::none && !permit) plan = plan.suppressingSemanticSpeech(true);
  // What the application says about its voices is never the last answer: "read last answer" and "copy last
  // answer" go on meaning the agent's.
  plan.retention = ResponseRetentionPlan::ephemeral;
  const bool speaks = plan.speech != ResponseSpeechProjection::none;
  if (request.sampleOnly) {
    if (!speaks) refuseReply("host_control_response_suppressed");
    plan.text = ResponseTextProjection::none();
  }
  // A reply that is no sample may go on without speech as long as text or an earcon remains; with
  // none of the three it is refused rather than reported as delivered.
  if (!speaks && plan.text.kind() == ResponseTextProjection::Kind::none &&
      plan.earcon == ResponseEarconProjection::none) {
    refuseReply("host_control_response_suppressed");
  }

  const std::string correlationID = "response_" + id;
  Projected projected;
  // The observation is taken before the dispatch, so speech that ends quickly cannot finish
  // unobserved.
  if (speaks && request.awaitPhysicalSpeech) {
    std::optional<ExactSpeechOutcomeObservation> observed =
        d_.observeSpeech ? d_.observeSpeech(correlationID, kSpeechObservationSeconds) : std::nullopt;
    if (!observed) refuseReply("host_control_speech_observer_unavailable");
    projected.observation = std::make_shared<ExactSpeechOutcomeObservation>(std::move(*observed));
    projected.token = Uuid::random();
    // The newest awaited reply takes the slot. An earlier one keeps its own shared observation,
    // and its token no longer matches here.
    active_ = Observation{*projected.token, correlationID, projected.observation};
  }
  // A reply that fails from here leaves its awaited speech no longer this object's to cancel; a newer reply's
  // stays.
  struct ReleaseOnFailure {
    LocalVoiceProfileResponse& self;
    const std::optional<Uuid>& token;
    // Comparing counts tells unwinding from a normal return: 0 here and 1 in the destructor means
    // a refusal is passing through, so the slot is released; 0 and 0 means success, and the slot
    // stays for `deliver`.
    int exceptions = std::uncaught_exceptions();
    ~ReleaseOnFailure() {
      if (token && std::uncaught_exceptions() > exceptions) self.releaseObservation(*token);
    }
  } release{*this, projected.token};

  d_.registrations.setSelection(
      id, PendingResponseVoices::Selection{request.expected, request.profileID, request.sessionOverride});
  if (speaks && permit) d_.registrations.setPermit(id, permit);

  // Last look before anything becomes audible or visible. The permit, the registration and the
  // observation already exist by now, so this refusal has to undo all three itself.
  if (d_.acceptedPhysicalFnBoundaryGeneration() != boundary || !authorized(request)) {
    if (permit) permit->revoke();
    d_.registrations.remove(id);
    if (projected.observation) projected.observation->cancel();
    refuseReply("host_control_authority_revoked");
  }

  ResponseDeliveryDispatchResult delivered;
  try {
    delivered = d_.deliver(envelope, plan);
  } catch (...) {
    d_.registrations.remove(id);
    throw;
  }
  // Removed as soon as the dispatch returns and before its result is judged, so the refusal below
  // has no registration left to undo.
  d_.registrations.remove(id);
  const auto* handle = std::get_if<ResponseDeliveryHandle>(&delivered);
  // A returned result is no proof in itself: it must be a handle whose authority is still live and
  // covers this very envelope.
  if (handle == nullptr || !handle->authority || handle->authority->isRevoked() ||
      !handle->authority->authorizes(envelope)) {
    if (projected.observation) projected.observation->cancel();
    refuseReply("host_control_response_projection_failed");
  }
  return projected;
}

void LocalVoiceProfileResponse::releaseObservation(const Uuid& token) {
  if (active_ && active_->token == token) active_.reset();
}

Task<void> LocalVoiceProfileResponse::deliver(Request request) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (waits_.isStopped()) throw Error<AsyncError>(AsyncError::cancelled);
  const Projected projected = project(request);
  // Nothing is spoken or nobody asked to wait, so the reply is complete once projected.
  if (!projected.observation) co_return;
  // Clears the slot however the wait ends. The weak pointer covers a coroutine frame that is
  // destroyed after its owner.
  struct ReleaseObservation {
    WeakPtr<LocalVoiceProfileResponse> owner;
    Uuid token;
    ~ReleaseObservation() {
      if (LocalVoiceProfileResponse* self = owner.get()) self->releaseObservation(token);
    }
  } release{weakFactory_.weakPtr(), *projected.token};

  // Stopped, the coordinator settles its side too; what it reports later finds no reply waiting.
  WaitScope::Wait<ExactSpeechPhysicalOutcome> speech =
      waits_.wait(observedOutcome(projected.observation),
                  [observation = projected.observation] { observation->cancel(); });
  const ExactSpeechPhysicalOutcome heard = co_await speech;
  // Speech that broke off after its first sample has its own code because something was already
  // heard; the last three kinds share one, as none of them shows that the reply was heard.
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

bool LocalVoiceProfileResponse::deliverMenuPreview(std::string text, VoiceProfileID profile, const TurnReference& turn,
                                                   PrivacyEffectPermit permit) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (waits_.isStopped()) return false;
  // The flags say, in order: do not await speech, need no active turn and, last, treat it as a
  // sample. `project` therefore refuses when the plan has no speech, and that refusal comes back
  // as false.
  try {
    // Not awaited: nothing of it is left to observe once it has been projected.
    (void)project(Request{std::move(text), profile, std::nullopt, turn, permit, false, false,
                          ResponseSurfaceOverride::voice, true});
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void LocalVoiceProfileResponse::stop() {
  // The stopped wait scope is also the flag that `deliver` and `deliverMenuPreview` read on entry.
  RORIDUD_CHECK_SEQUENCE(sequence_);
  waits_.stop();
}

std::size_t LocalVoiceProfileResponse::outstandingReplies() const {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  return waits_.waitingCount();
}

}  // namespace roridud
