/*
 * Runs one turn's early speech beside the agent loop: a qualifying plan opens a stream, each delta
 * is judged against a fresh snapshot taken on main, and a clause the stream releases is posted
 * back to main. Other calls may change the session during each wait for main, so state is copied
 * out under the mutex before it and checked again after it. A stream is dropped either by
 * failStream, which ends that answer alone, or by revokeImmediately, which closes the session for
 * good. Both revoke the lease under the mutex and the stream after releasing it.
 */
#include "semanticspeech/SemanticResponseSession.hpp"

#include <cmath>
#include <limits>

#include "base/async/Executor.hpp"
#include "base/async/Promise.hpp"
#include "platform/AudioOutputRouteIdentity.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/VoiceLanguageContract.hpp"

namespace roridud {

namespace {



// Revokes a stream taken from the session the way the session's reason reads to it.
void revokeTakenStream(SemanticResponseStream& stream, SemanticResponseStreamRevocation reason) {
  // The session has already revoked the lease with the exact reason, so this choice decides just
  // what the stream itself records and reports in later errors.
  switch (reason) {
    case SemanticResponseStreamRevocation::cancelled:
      stream.revoke(SemanticResponseStreamRevocation::cancelled);
      return;
    case SemanticResponseStreamRevocation::modeGenerationChanged:
    case SemanticResponseStreamRevocation::privacyGenerationChanged:
      stream.revoke(reason);
      return;
    case SemanticResponseStreamRevocation::environmentBecameUnsafe:
      // An environment with these flags fails environmentIsSafe, so the stream revokes itself
      // whatever environment it was opened with, unless it is revoked already.
      stream.environmentDidChange(ResponseEnvironment{true, true, false, 1,
                                                      AudioOutputRouteIdentity::deterministicFixture().digest()});
      return;
    case SemanticResponseStreamRevocation::terminalError:
    case SemanticResponseStreamRevocation::protocolViolation:
    case SemanticResponseStreamRevocation::finalMismatch:
    case SemanticResponseStreamRevocation::sealedEnvelopeMismatch:
      stream.revoke(SemanticResponseStreamRevocation::terminalError);
      return;
  }
}

}  // namespace

// ---- completion handle ----

SemanticResponseCompletion::SemanticResponseCompletion(std::shared_ptr<SemanticResponseSession> owner,
                                                       std::shared_ptr<SemanticResponseStream> stream,
                                                       std::optional<AgentLoopResponseFinalEvent> final,
                                                       std::string language, ResponseSensitivity sensitivity_,
                                                       bool didEmit)
    : id(Uuid::random()),
      concreteLanguage(std::move(language)),
      sensitivity(sensitivity_),
      didEmitEarlySpeech(didEmit),
      owner_(std::move(owner)),
      stream_(std::move(stream)),
      final_(std::move(final)) {}

std::optional<SemanticResponseFinalization> SemanticResponseCompletion::finalize(
    const ResponseEnvelope& sealedEnvelope, const ResponseDeliveryPlan& deliveryPlan, ResponseContentShape contentShape,
    const SemanticResponseRuntimeSnapshot& current) {
  if (!stream_ || !final_) return std::nullopt;
  // The stream's finalize is given no voice, so a changed voice has to be caught here, before the
  // stream can seal.
  if (current.selectedVoice != stream_->authority()->voiceSnapshot) {
    owner_->revokeImmediately(SemanticResponseStreamRevocation::environmentBecameUnsafe);
    throw SemanticResponseStreamError(SemanticResponseStreamError::Code::voiceSnapshotMismatch);
  }
  try {
    return stream_->finalize(*final_, sealedEnvelope, deliveryPlan, contentShape, current.mode,
                             current.privacyGeneration, current.environment);
  } catch (...) {
    // Closing the session as well drops its active entry and makes it refuse later plans; if it
    // was revoked before, the earlier reason stays.
    owner_->revokeImmediately(SemanticResponseStreamRevocation::terminalError);
    throw;
  }
}

void SemanticResponseCompletion::revokeImmediately(SemanticResponseStreamRevocation reason) {
  owner_->revokeImmediately(reason);
}

// ---- session ----

SemanticResponseSession::SemanticResponseSession(Executor& main, SemanticAgentLoopRuntimeHooks hooks)
    : main_(main), hooks_(std::move(hooks)) {}

// The sealed envelope must carry this same ID, since the stream compares the two at the end. Turn
// "t7" in generation 3 gives "answer-t7-3".
std::string SemanticResponseSession::responseID(const AgentLoopIdentity& identity) {
  return "answer-" + identity.turnID() + "-" + std::to_string(identity.generation());
}

// Carries a hook that runs on main into the turn's coroutine: a posted job resolves a promise and
// the coroutine waits for its future. A missing hook and a throwing one both give nothing.
Task<std::optional<SemanticResponseRuntimeSnapshot>> SemanticResponseSession::snapshotOnMain(AgentLoopRequest request,
                                                                                            std::string language) {
  Promise<std::optional<SemanticResponseRuntimeSnapshot>> promise;
  auto future = promise.future();
  // The job owns the hook, the request and the language, so it does not reach back into the
  // session when it runs.
  main_.post([promise, snapshot = hooks_.snapshot, request = std::move(request),
              language = std::move(language)]() mutable {
    std::optional<SemanticResponseRuntimeSnapshot> value;
    try {
      if (snapshot) value = snapshot(request, language);
    } catch (const std::exception&) {
      value.reset();
    }
    promise.resolve(std::move(value));
  });
  try {
    co_return co_await std::move(future);
  } catch (const std::exception&) {
    // Main went away with the job: no picture of the running system, so no early speech.
    co_return std::nullopt;
  }
}

Task<void> SemanticResponseSession::acceptPlan(const AgentLoopTurnPlanEvent& planEvent, const AgentLoopRequest& request) {
  const AgentLoopPlan& plan = planEvent.plan;
  // A confidence of exactly 0.75 qualifies and 0.74 does not; the finiteness test keeps out
  // positive infinity, which would pass the comparison.
  const bool qualifies = plan.next == AgentLoopNextStep::directResponse &&
                         (plan.outcome == AgentLoopOutcome::answer || plan.outcome == AgentLoopOutcome::converse) &&
                         std::isfinite(plan.confidence) && plan.confidence >= 0.75;
  const auto language = VoiceLanguageContract::normalizeConcrete(plan.language);
  if (!qualifies || !language) co_return;
  const auto snapshot = co_await snapshotOnMain(request, *language);
  if (!snapshot) co_return;
  const ResponseEnvironment& environment = snapshot->environment;
  // A surface set on the request wins over the plan's, so a plan for voice under a text override
  // opens no stream.
  const auto surface = request.context().surfaceOverride().value_or(plan.requestedSurface);
  if (snapshot->mode.mode != ResponseMode::automatic || environment.isLocked || environment.isSecureInputActive ||
      !environment.audioRouteAcceptable || surface == AgentLoopRequestedSurface::text) {
    co_return;
  }

  std::shared_ptr<SemanticResponseStream> stream;
  try {
    // Later snapshots are compared with this mode and environment for equality, so they hold
    // exactly the values checked above. The constructors throw on an invalid record, which costs
    // just the early speech.
    stream = std::make_shared<SemanticResponseStream>(SemanticResponseStreamOpen(
        responseID(planEvent.identity), request, planEvent,
        ResponseModeSnapshot{ResponseMode::automatic, snapshot->mode.generation}, snapshot->privacyGeneration,
        snapshot->sensitivity,
        ResponseEnvironment{false, false, true, environment.audioRouteGeneration, environment.audioRouteIdentity},
        snapshot->selectedVoice));
  } catch (const std::exception&) {
    co_return;
  }
  bool refused = false;
  {
    // The wait for main left time for a revocation or another stream, so both are looked at again;
    // a stream already in place is kept and the new one is revoked.
    std::lock_guard lock(mutex_);
    if (revoked_ || active_) {
      refused = true;
    } else {
      active_.emplace(Active{request, stream, stream->authority(), *language, snapshot->sensitivity});
    }
  }
  if (refused) {
    (void)stream->authority()->revoke(SemanticResponseStreamRevocation::cancelled);
    stream->revoke(SemanticResponseStreamRevocation::cancelled);
  }
}

Task<void> SemanticResponseSession::acceptDelta(const AgentLoopResponseDeltaEvent& delta,
                                                const AgentLoopRequest& request) {
  std::optional<Active> taken;
  {
    std::lock_guard lock(mutex_);
    // The copy shares ownership of stream and lease, so both stay alive if the session drops its
    // entry during the wait. A delta of another request is ignored.
    if (!revoked_ && active_ && active_->request.identity() == request.identity()) taken = active_;
  }
  if (!taken) co_return;
  const auto snapshot = co_await snapshotOnMain(taken->request, taken->concreteLanguage);
  // The stream's accept takes no voice either, so a changed voice is caught here; a missing
  // snapshot ends the stream in the same way.
  if (!snapshot || snapshot->selectedVoice != taken->lease->voiceSnapshot) {
    failStream(taken->lease, SemanticResponseStreamRevocation::environmentBecameUnsafe);
    co_return;
  }
  SemanticResponseDeltaResult result;
  try {
    // When this throws for a changed mode, privacy or environment or for a delta out of order, the
    // stream has already revoked itself and its lease, and that first reason stands over the one
    // given to failStream.
    result = taken->stream->accept(delta, snapshot->mode, snapshot->privacyGeneration, snapshot->environment);
  } catch (const std::exception&) {
    failStream(taken->lease, SemanticResponseStreamRevocation::protocolViolation);
    co_return;
  }
  std::optional<SemanticEarlySpeechProjection> retained;
  {
    std::lock_guard lock(mutex_);
    // The session may have been revoked or have lost this stream while the delta was judged; the
    // result, early clause included, is then dropped. Comparing leases tells a newer stream for
    // the same request from this one.
    if (revoked_ || !active_ || !(active_->request.identity() == taken->request.identity()) ||
        active_->lease != taken->lease) {
      co_return;
    }
    active_->sawDelta = true;
    if (result.earlySpeech) {
      // Set before the clause is posted, so a stream failure from here on leaves a suppression and
      // the sealed text does not repeat the clause.
      active_->emittedEarlySpeech = true;
      retained = std::move(result.earlySpeech);
    }
  }
  if (retained && hooks_.projectEarlySpeech) {
    main_.post([project = hooks_.projectEarlySpeech, projection = std::move(*retained)]() mutable {
      project(std::move(projection));
    });
  }
}

// The lease serves as the stream's identity, so a late failure of a stream already replaced or
// removed does nothing. The session itself stays open for another plan.
void SemanticResponseSession::failStream(const std::shared_ptr<SemanticResponseSpeechLease>& lease,
                                         SemanticResponseStreamRevocation reason) {
  std::shared_ptr<SemanticResponseStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (!active_ || active_->lease != lease) return;
    // The answer's identity must outlive the entry here, or completion would return nullptr for
    // its final, as it does for an answer that had no stream.
    if (active_->emittedEarlySpeech) {
      suppression_ = Suppression{active_->request.identity(), active_->concreteLanguage, active_->sensitivity};
    }
    (void)lease->revoke(reason);
    stream = std::move(active_->stream);
    active_.reset();
  }
  if (stream) stream->revoke(SemanticResponseStreamRevocation::terminalError);
}

// Looks for a suppression first, then for a stream that has taken at least one delta. The entry
// stays in place, so a later revocation of the session still reaches the stream the handle shares.
std::shared_ptr<SemanticResponseCompletionHandle> SemanticResponseSession::completion(
    const AgentLoopResponseFinalEvent& final) {
  std::lock_guard lock(mutex_);
  if (suppression_ && suppression_->identity == final.identity) {
    return std::make_shared<SemanticResponseCompletion>(shared_from_this(), nullptr, std::nullopt,
                                                        suppression_->concreteLanguage, suppression_->sensitivity,
                                                        true);
  }
  if (active_ && active_->request.identity() == final.identity && active_->sawDelta) {
    return std::make_shared<SemanticResponseCompletion>(shared_from_this(), active_->stream, final,
                                                        active_->concreteLanguage, active_->sensitivity,
                                                        active_->emittedEarlySpeech);
  }
  return nullptr;
}

// The first reason wins and lasts: acceptPlan then refuses new streams, acceptDelta ignores deltas
// and completion returns nullptr, even if nothing was active at the time of the call.
void SemanticResponseSession::revokeImmediately(SemanticResponseStreamRevocation reason) {
  std::shared_ptr<SemanticResponseStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (revoked_) return;
    revoked_ = reason;
    if (active_) {
      (void)active_->lease->revoke(reason);
      stream = std::move(active_->stream);
    }
    active_.reset();
    suppression_.reset();
  }
  if (stream) revokeTakenStream(*stream, reason);
}

// ---- physical authority ----

SemanticSpeechPhysicalAuthority::SemanticSpeechPhysicalAuthority(const SemanticEarlySpeechProjection& projection,
                                                                 RuntimeProvider runtimeProvider)
    : language_(projection.language),
      exactText_(projection.exactCanonicalPrefix),
      expectedVoice_(projection.voiceSnapshot),
      tracker_(projection.playbackTracker),
      runtimeProvider_(std::move(runtimeProvider)),
      authorizeProjection_([projection](const ResponseModeSnapshot& mode, std::uint64_t privacy,
                                        const ResponseEnvironment& environment, const ResolvedVoiceSnapshot& voice) {
        // The lambda holds its own copy of the projection and with it a share of the lease, so a
        // later revocation is seen here.
        return projection.isAuthorized(mode, privacy, environment, voice);
      }) {}

SemanticSpeechPhysicalAuthority::SemanticSpeechPhysicalAuthority(const SemanticSealedSpeechProjection& projection,
                                                                 RuntimeProvider runtimeProvider)
    : language_(projection.language),
      // The speech queue speaks the speakable form: the rest after a clause begins with the space between them.
      exactText_(SpeechTextIdentity::normalized(projection.text, projection.language)),
      expectedVoice_(projection.voiceSnapshot),
      runtimeProvider_(std::move(runtimeProvider)),
      authorizeProjection_([projection](const ResponseModeSnapshot& mode, std::uint64_t privacy,
                                        const ResponseEnvironment& environment, const ResolvedVoiceSnapshot& voice) {
        return projection.isAuthorized(mode, privacy, environment, voice);
      }) {}

bool SemanticSpeechPhysicalAuthority::authorizes(std::string_view exactText,
                                                 const std::optional<ResolvedVoiceSnapshot>& selectedVoice) const {
  // The text is compared byte for byte, so a difference in spacing alone refuses it.
  if (exactText != exactText_ || !selectedVoice || *selectedVoice != expectedVoice_ || !runtimeProvider_) return false;
  // The live state is asked for on each call, not remembered, because mode, privacy, route or
  // voice may have changed since the text was queued.
  const std::optional<SemanticSpeechRuntimeState> state = runtimeProvider_(language_);
  return state && state->selectedVoice == *selectedVoice &&
         authorizeProjection_(state->mode, state->privacyGeneration, state->environment, *selectedVoice);
}

}  // namespace roridud
