#include "hostcontrol/LocalVoiceProfileResponse.hpp"

#include <exception>
#include <utility>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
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

LocalVoiceProfileResponse::Projected LocalVoiceProfileResponse::project(const Request& request) {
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
  Projected projected;
  if (speaks && request.awaitPhysicalSpeech) {
    std::optional<ExactSpeechOutcomeObservation> observed =
        d_.observeSpeech ? d_.observeSpeech(correlationID, kSpeechObservationSeconds) : std::nullopt;
    if (!observed) refuseReply("host_control_speech_observer_unavailable");
    projected.observation = std::make_shared<ExactSpeechOutcomeObservation>(std::move(*observed));
    projected.token = Uuid::random();
    active_ = Observation{*projected.token, correlationID, projected.observation};
  }
  // A reply that fails from here leaves its awaited speech no longer this object's to cancel; a newer reply's
  // stays.
  struct ReleaseOnFailure {
    LocalVoiceProfileResponse& self;
    const std::optional<Uuid>& token;
    int exceptions = std::uncaught_exceptions();
    ~ReleaseOnFailure() {
      if (token && std::uncaught_exceptions() > exceptions) self.releaseObservation(*token);
    }
  } release{*this, projected.token};

  d_.registrations.setSelection(
      id, PendingResponseVoices::Selection{request.expected, request.profileID, request.sessionOverride});
  if (speaks && permit) d_.registrations.setPermit(id, permit);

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
  d_.registrations.remove(id);
  const auto* handle = std::get_if<ResponseDeliveryHandle>(&delivered);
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

namespace {

// The observation's outcome, awaited by a task that holds everything it touches: the speech coordinator may
// report it after the reply that asked for it has ended.
Task<ExactSpeechPhysicalOutcome> heardOf(std::shared_ptr<ExactSpeechOutcomeObservation> observation) {
  Task<ExactSpeechPhysicalOutcome> result = observation->result();
  co_return co_await std::move(result);
}

}  // namespace

// Suspends the reply until `wake` resumes it. The coordinator's outcome reaches this object through a task of
// its own, so that the reply itself is only ever resumed by this object, which `stop` can therefore finish.
class LocalVoiceProfileResponse::SpeechWait {
 public:
  // What the reply awaits; it only points at the wait, which lives in the reply's frame (the compiler may copy an
  // awaiter).
  struct Awaiter {
    using ExecutorAware = void;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> reply) const { wait->suspend(reply); }
    ExactSpeechPhysicalOutcome await_resume() const { return wait->resumed(); }
    SpeechWait* wait;
  };

  using ExecutorAware = void;

  SpeechWait(LocalVoiceProfileResponse& owner, std::shared_ptr<ExactSpeechOutcomeObservation> observation)
      : owner_(owner.weakFactory_.weakPtr()), observation_(std::move(observation)) {}
  SpeechWait(const SpeechWait&) = delete;
  SpeechWait& operator=(const SpeechWait&) = delete;
  // A reply destroyed while it waits is no longer woken.
  ~SpeechWait() {
    if (LocalVoiceProfileResponse* owner = owner_.get(); owner != nullptr && id_) owner->waiting_.erase(*id_);
  }

  [[nodiscard]] Awaiter operator co_await() { return Awaiter{this}; }

 private:
  void suspend(std::coroutine_handle<> reply) {
    LocalVoiceProfileResponse& owner = *owner_.get();
    id_ = ++owner.lastWait_;
    owner.waiting_.emplace(*id_, Waiting{observation_, reply, &heard_});
    spawn<ExactSpeechPhysicalOutcome>(
        owner.d_.main, heardOf(observation_),
        owner_.bind([id = *id_](LocalVoiceProfileResponse& self, Outcome<ExactSpeechPhysicalOutcome> heard) {
          self.wake(id, heard.hasError() ? ExactSpeechPhysicalOutcome::of(ExactSpeechPhysicalOutcome::Kind::cancelled)
                                         : std::move(heard).value());
        }));
  }
  ExactSpeechPhysicalOutcome resumed() {
    id_.reset();
    return *heard_;
  }

  WeakPtr<LocalVoiceProfileResponse> owner_;
  std::shared_ptr<ExactSpeechOutcomeObservation> observation_;
  std::optional<std::uint64_t> id_;
  std::optional<ExactSpeechPhysicalOutcome> heard_;
};

void LocalVoiceProfileResponse::wake(std::uint64_t id, const ExactSpeechPhysicalOutcome& heard) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  auto found = waiting_.find(id);
  if (found == waiting_.end()) return;
  const Waiting waiting = found->second;
  waiting_.erase(found);
  *waiting.heard = heard;
  waiting.reply.resume();
}

Task<void> LocalVoiceProfileResponse::deliver(Request request) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (stopped_) throw Error<AsyncError>(AsyncError::cancelled);
  const Projected projected = project(request);
  if (!projected.observation) co_return;
  struct ReleaseObservation {
    WeakPtr<LocalVoiceProfileResponse> owner;
    Uuid token;
    ~ReleaseObservation() {
      if (LocalVoiceProfileResponse* self = owner.get()) self->releaseObservation(token);
    }
  } release{weakFactory_.weakPtr(), *projected.token};

  SpeechWait speech(*this, projected.observation);
  const ExactSpeechPhysicalOutcome heard = co_await speech;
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
  if (stopped_) return false;
  try {
    // Not awaited: nothing of it is left to observe once it has been projected.
    (void)project(Request{std::move(text), profile, std::nullopt, turn, permit, false, false,
                          ResponseSurfaceOverride::voice});
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void LocalVoiceProfileResponse::stop() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  stopped_ = true;
  while (!waiting_.empty()) {
    const auto first = waiting_.begin();
    const Waiting waiting = first->second;
    waiting_.erase(first);
    // The coordinator settles its side too; what it reports later finds no reply waiting.
    waiting.observation->cancel();
    *waiting.heard = ExactSpeechPhysicalOutcome::of(ExactSpeechPhysicalOutcome::Kind::cancelled);
    waiting.reply.resume();
  }
}

std::size_t LocalVoiceProfileResponse::outstandingReplies() const {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  return waiting_.size();
}

}  // namespace roridud
