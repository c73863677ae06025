/*
 * Carries a turn's answer to the voice queue, the result slip and the host's state line. A final
 * answer goes through responses_; its sealed speech comes back by the port's onSpeech hook into
 * speech_, and the queue's verdict returns through speechOutcome, which picks the part that ends
 * the speaking line. Early speech takes another path: the session from makeSemanticSession hands
 * its projections to semanticSpeech_, which asks boundedClause about those of a bounded
 * conversation. The conversation, the semantic runtime and the agent event speech may each be
 * absent, so they are tested at every use. Callbacks that can outlive this object watch alive_
 * before touching it.
 */
#include "app/AppSpokenAnswers.hpp"

#include "bounded/app/BoundedConversationAppController.hpp"

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentvoice/AgentEventSpeech.hpp"
#include "speech/AppVoiceRuntime.hpp"

#include "gateway/TurnLedger.hpp"
#include "outcome/UnifiedResultSlipProjection.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "semanticspeech/SemanticResponseSession.hpp"
#include "unifiedturn/SemanticSpeechRuntime.hpp"
#include "speechout/SpeechCoordinator.hpp"

namespace roridud {

// Every member below reads d_, since `dependencies` has been moved from by then. The lambdas only
// store `this`: one given to responses_ reaches semanticSpeech_, which comes later in this list,
// so no member may call its hooks while it is being constructed.
AppSpokenAnswers::AppSpokenAnswers(Dependencies dependencies)
    : d_(std::move(dependencies)),
      permits_(TurnVoiceAudioPermitIssuer::Dependencies{
          d_.fence, d_.acceptedPhysicalFnBoundaryGeneration, d_.voiceRuntime,
          [&modes = d_.modes] { return modes.snapshot(); },
          [this] { return environment(d_.currentRoute()); }}),
      responses_(UnifiedResponseProjection::Dependencies{
          *this, d_.delivery, d_.registrations, permits_, d_.clock, d_.voiceRuntime,
          [&modes = d_.modes] { return modes.snapshot(); }, d_.currentRoute,
          [this](const AudioOutputRouteSnapshot& route) { return environment(route); },
          // The voice chosen for a bounded conversation, as early speech reads it.
          [this](const TurnReference& turn) {
            // Two things can be missing, the getter itself and the runtime it returns; both give
            // null. It is asked at each call and not kept, so a runtime that appears or goes later
            // is noticed.
            const SemanticSpeechRuntime* runtime = d_.semanticRuntime ? d_.semanticRuntime() : nullptr;
            return runtime != nullptr ? runtime->scopedVoiceProfileOverrides(turn)
                                      : UnifiedResponseProjection::VoiceOverrides{};
          },
          d_.audioPolicy,
          [&fence = d_.fence](PrivacyEffectPermit permit) { return fence.acceptedEpoch(permit); },
          [this](const SemanticSealedSpeechProjection& continuation, PrivacyEffectPermit permit) {
            // Links two members that do not know each other: responses_ finds that part of a
            // partly spoken answer is left, and semanticSpeech_ puts it into words for the queue.
            semanticSpeech_.projectSemanticContinuation(continuation, permit);
          },
          d_.performance, d_.committedTurn, d_.syntheticQA, d_.syntheticQAProjections}),
      speech_(SealedResponseSpeech::Dependencies{
          d_.registrations, d_.clock, d_.voiceRuntime, [&modes = d_.modes] { return modes.snapshot(); },
          [&speech = d_.speech](SpeechAnnouncement announcement) { speech.enqueueInternal(std::move(announcement)); },
          [&slip = d_.slip](const ResultSlipPresentation& presentation) { slip.present(presentation); },
          [this](AppState state, std::string detail) {
            // Goes straight to the host and not through this class's setState, which would turn
            // back to speech_ and take its note of an utterance that already ended. An empty
            // detail becomes no detail, so the host never receives an empty string from here.
            d_.host.setState(state, detail.empty() ? std::nullopt : std::optional(std::move(detail)));
          },
          d_.log,
          [this](const std::string& responseID) -> std::optional<AgentEventSpeechBinding> {
            // Without event speech there is no binding, the same answer a response that belongs to
            // no agent event may get.
            AgentEventSpeech* events = d_.agentEvents ? d_.agentEvents() : nullptr;
            if (events == nullptr) return std::nullopt;
            return events->takeBinding(responseID);
          },
          [this](const AgentEventSpeechBinding& binding, const ResponseEnvelope& envelope) {
            // Not claimed as seen: the port shows only a kept answer on the slip.
            if (AgentEventSpeech* events = d_.agentEvents ? d_.agentEvents() : nullptr) {
              events->settleAgentEventWithoutSpeech(binding, envelope, false);
            }
          },
          [this] { return d_.state() == AppState::speaking; }, d_.syntheticQA, d_.productEvents, d_.unheardBecause}),
      semanticSpeech_(SemanticSpeechAnnouncements::Dependencies{
          [&speech = d_.speech](SpeechAnnouncement announcement) { speech.enqueueInternal(std::move(announcement)); },
          [this](const std::string& language, const ResolvedVoiceSnapshot& voice,
                 PrivacyEffectPermit permit) -> std::optional<SemanticSpeechRuntimeState> {
            const SemanticSpeechRuntime* runtime = d_.semanticRuntime ? d_.semanticRuntime() : nullptr;
            // No runtime means no state at all, which the caller can tell apart from a state that
            // was read.
            if (runtime == nullptr) return std::nullopt;
            return runtime->semanticSpeechRuntimeState(language, voice, permit);
          },
          [this](const SemanticEarlySpeechProjection& projection, const std::string& correlationID,
                 const std::string& userText, const TurnReference& expected,
                 const BoundedConversationTurnHandle& handle, PrivacyEffectPermit permit) {
            return boundedClause(projection, correlationID, userText, expected, handle, permit);
          },
          d_.performance}),
      transitions_([this](const std::string& text, const TurnFinalResult& sourceResult, const TurnReference& expected,
                          const std::string& detail) {
        d_.resultSlip.projectUnifiedResultSlip(text, sourceResult, expected, detail);
      }) {
  // Hooked up in the body, once all members exist, because a projection arriving earlier would
  // reach an unbuilt speech_. The lambda holds a bare `this`, so the destructor has to take it out
  // again.
  d_.ports.onSpeech = [this](const SealedSpeechProjection& projection) { speech_.projectSealedSpeech(projection); };
  responses_.bindSemanticWait(d_.main, d_.clock);
}

// Only a change to speaking is checked against the queue; any other state passes straight through
// and leaves the note held by speech_ untouched.
void AppSpokenAnswers::setState(AppState state, std::optional<std::string> detail) {
  // An answer whose utterance the queue already settled does not announce it is speaking.
  if (state == AppState::speaking) {
    // Three cases: no value means the utterance has not ended, so speaking is announced; an empty
    // string means it ended with nothing to tell, so the host goes to idle without a detail; other
    // text becomes the idle line's detail. If speaking were set here after the end, the outcome
    // that normally clears it would already have passed.
    if (auto ended = speech_.takeEndedBeforeItsLine()) {
      d_.host.setState(AppState::idle, ended->empty() ? std::nullopt : std::optional(std::move(*ended)));
      return;
    }
  }
  d_.host.setState(state, std::move(detail));
}

// Agent events hear of every outcome first, whoever owns the utterance. After that exactly one
// part handles it: the continuation branch here, or speech_.
void AppSpokenAnswers::speechOutcome(const std::string& correlationID, SpeechCoordinatorOutcome outcome) {
  if (AgentEventSpeech* events = d_.agentEvents ? d_.agentEvents() : nullptr) events->speechOutcome(correlationID, outcome);
  // An ID claimed as a continuation must not go on to speech_, hence the return on both paths of
  // this branch. When the state has already moved on from speaking, it is left alone, so a late
  // outcome cannot overwrite a newer state with idle.
  if (semanticSpeech_.continuationEnded(correlationID)) {
    // The rest of a partly spoken answer: its end ends the speaking line the answer set.
    if (d_.state() != AppState::speaking) return;
    // Spoken ends in idle with no detail; any other outcome ends in idle with the not-heard line,
    // so the owner learns that the rest of the answer stayed silent.
    d_.host.setState(AppState::idle, outcome == SpeechCoordinatorOutcome::spoken
                                         ? std::nullopt
                                         : std::optional<std::string>(SealedResponseSpeech::kNotHeard));
    return;
  }
  speech_.speechOutcome(correlationID, outcome);
}

// Returns null when there is no semantic runtime, so callers must be ready to go on without early
// speech. The hooks keep their own copies of the turn, the text and the permit, because they run
// long after these references are gone.
std::shared_ptr<SemanticAgentLoopResponseSession> AppSpokenAnswers::makeSemanticSession(
    const TurnReference& turn, const std::string& authoritativeText, PrivacyEffectPermit permit,
    const std::optional<BoundedConversationTurnHandle>& boundedHandle) {
  if (!d_.semanticRuntime || d_.semanticRuntime() == nullptr) return nullptr;
  // The hooks run on main; once this object is gone they answer nothing.
  auto session = std::make_shared<SemanticResponseSession>(
      d_.main,
      SemanticAgentLoopRuntimeHooks{
          [this, alive = std::weak_ptr<char>(alive_), turn, permit](
              const AgentLoopRequest& request, const std::string& language) -> std::optional<SemanticResponseRuntimeSnapshot> {
            // expired() keeps nothing alive; the check is enough only while this hook and the
            // destructor run on the same thread.
            if (alive.expired()) return std::nullopt;
            const SemanticSpeechRuntime* runtime = d_.semanticRuntime ? d_.semanticRuntime() : nullptr;
            // The runtime found when the session was made is not reused: it may have gone by the
            // time a request asks for its snapshot.
            if (runtime == nullptr) return std::nullopt;
            return runtime->semanticResponseRuntimeSnapshot(request, language, turn, permit);
          },
          [this, alive = std::weak_ptr<char>(alive_), authoritativeText, turn, boundedHandle,
           permit](SemanticEarlySpeechProjection projection) {
            if (alive.expired()) return;
            semanticSpeech_.projectSemanticEarlySpeech(projection, authoritativeText, turn, boundedHandle, permit);
          }});
  // Kept weakly, so the caller alone decides how long the session lives. One session is
  // remembered: making another replaces it, and a later revocation reaches the newest.
  activeSemanticSession_ = session;
  return session;
}

void AppSpokenAnswers::revokeActiveSemanticResponseSession(SemanticResponseStreamRevocation reason) {
  // A session already released by its owner has nothing left to revoke, and the call does nothing.
  if (const auto session = activeSemanticSession_.lock()) session->revokeImmediately(reason);
}

// The ports belong to others and may deliver a projection after this object is gone; clearing the
// hook keeps it from calling into freed memory.
AppSpokenAnswers::~AppSpokenAnswers() { d_.ports.onSpeech = nullptr; }

void AppSpokenAnswers::projectUnifiedResponse(const VoiceTurnResponse& response, const TurnFinalResult& sourceResult,
                                              const TurnReference& expected, PrivacyEffectPermit permit) {
  responses_.projectUnifiedResponse(response, sourceResult, expected, permit);
}

void AppSpokenAnswers::projectUnifiedSessionTransition(const VoiceTurnSessionTransition& transition,
                                                       const TurnFinalResult& sourceResult,
                                                       const TurnReference& expected, PrivacyEffectPermit) {
  transitions_.project(transition, sourceResult, expected);
}

// Issues the permit for speaking an envelope again, or throws; unlike localReplyPermit it never
// turns a failure into null. The voice goes in as the turn's override, with no session override.
std::shared_ptr<TurnVoiceAudioPermit> AppSpokenAnswers::repeatPermit(const ResponseEnvelope& envelope,
                                                                     const ResponseModeSnapshot& mode,
                                                                     PrivacyEffectPermit permit,
                                                                     std::optional<VoiceProfileID> voice,
                                                                     std::uint64_t fnBoundaryGeneration) const {
  // Read once and used for both the environment and the permit, so the two carry the same route
  // generation even if the output device changes meanwhile.
  const AudioOutputRouteSnapshot route = d_.currentRoute();
  const ResponseEnvironment here = environment(route);
  const AppVoiceRuntime* runtime = d_.voiceRuntime ? d_.voiceRuntime() : nullptr;
  std::optional<ResolvedVoiceSnapshot> resolved;
  try {
    if (runtime != nullptr) {
      resolved = runtime->resolve(envelope.language(), voice, std::nullopt, d_.clock.wallNow(),
                                  AppVoiceRuntime::continuousNanoseconds(d_.clock));
    }
  } catch (const std::exception&) {
  }
  // A missing runtime and a failed resolve both leave `resolved` empty and end in this one error.
  // The permit is issued outside the try block, so its own exceptions reach the caller unchanged.
  if (!resolved) throw AgentLoopProtocolError("host_control_voice_unavailable");
  return permits_.makeTurnVoiceAudioPermit(envelope, mode, permit, here, route, *resolved, std::nullopt,
                                           fnBoundaryGeneration);
}

// Gives null for a missing runtime, a voice that does not resolve and a permit that cannot be
// issued alike, since the try block covers both calls. The caller cannot tell these apart and
// simply has no spoken reply.
std::shared_ptr<TurnVoiceAudioPermit> AppSpokenAnswers::localReplyPermit(
    const ResponseEnvelope& envelope, const ResponseModeSnapshot& mode, PrivacyEffectPermit permit,
    std::optional<VoiceProfileID> turnOverride, std::optional<VoiceProfileID> sessionOverride,
    std::uint64_t fnBoundaryGeneration) const {
  const AudioOutputRouteSnapshot route = d_.currentRoute();
  const ResponseEnvironment here = environment(route);
  const AppVoiceRuntime* runtime = d_.voiceRuntime ? d_.voiceRuntime() : nullptr;
  if (runtime == nullptr) return nullptr;
  try {
    const ResolvedVoiceSnapshot voice = runtime->resolve(envelope.language(), turnOverride, sessionOverride,
                                                         d_.clock.wallNow(),
                                                         AppVoiceRuntime::continuousNanoseconds(d_.clock));
    return permits_.makeTurnVoiceAudioPermit(envelope, mode, permit, here, route, voice, std::nullopt,
                                             fnBoundaryGeneration);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Takes the route as an argument instead of reading it, so that callers can pair the result with
// the very route they hold. Lock and secure input are read at the moment of the call, which makes
// the result a snapshot and not something to keep.
ResponseEnvironment AppSpokenAnswers::environment(const AudioOutputRouteSnapshot& route) const {
  ResponseEnvironment environment;
  environment.isLocked = d_.isLocked();
  environment.isSecureInputActive = d_.secureInputActive();
  environment.audioRouteAcceptable = route.acceptable;
  environment.audioRouteGeneration = route.generation;
  // A route without an identity leaves this field at its default.
  if (route.identity) environment.audioRouteIdentity = route.identity->digest();
  return environment;
}

// No pending dictation gives no value, which never equals a real turn; boundedClause relies on
// this to refuse a clause whose dictation is gone.
std::optional<TurnReference> AppSpokenAnswers::pendingDictationTurn() const {
  const auto pending = d_.host.pendingDictation();
  if (!pending) return std::nullopt;
  return pending->turn;
}

void AppSpokenAnswers::cancelLedgerTurn(const TurnReference& expected) {
  // Only the entry of this turn: a newer turn that took over keeps its own.
  TurnLedger& ledger = d_.host.turnLedger();
  // Both parts must match: with generation 3 expected and the ledger already at 4, nothing is
  // cancelled.
  if (ledger.isCurrent(expected.id, expected.generation)) ledger.cancel();
}

void AppSpokenAnswers::reportRecentResultUnavailable() {
  d_.log(UnifiedResultSlipProjection::kUnavailableLine);
  d_.host.setState(AppState::error, std::string(UnifiedResultSlipProjection::kUnavailableDetail));
}

// Speaking too: the answer whose beginning is already heard arrives after its playback was registered.
std::optional<BoundedConversationTurnHandle> AppSpokenAnswers::boundedConversationTurn() const {
  if (!conversation_) return std::nullopt;
  const auto phase = conversation_->phase();
  if (phase != BoundedConversationBridgePhase::thinking && phase != BoundedConversationBridgePhase::speaking) {
    return std::nullopt;
  }
  return conversation_->turn();
}

bool AppSpokenAnswers::boundedConversationSemanticPlaybackMatches(const BoundedConversationTurnHandle& handle,
                                                                  const std::string& responseID) const {
  return conversation_ && conversation_->semanticPlaybackMatches(handle, responseID);
}

bool AppSpokenAnswers::boundedConversationSemanticReplySealed(
    const BoundedConversationTurnHandle& handle, const std::string& responseID, const std::string& canonicalText,
    const BoundedConversationSemanticFinalProjection& projection, bool sealedSpeechPlanned,
    const std::optional<SemanticSealedSpeechProjection>& rest, PrivacyEffectPermit permit) {
  // False also stands for having no conversation at all.
  if (!conversation_) return false;
  std::optional<BoundedConversationAppController::PendingContinuation> continuation;
  if (rest) {
    // Handed to the conversation and not run here, so the closure owns a copy of the rest and
    // checks that this object still exists. The correlation ID is derived from the response's,
    // which ties the later utterance to its answer.
    continuation = BoundedConversationAppController::PendingContinuation{
        SemanticSpeechAnnouncements::continuationCorrelationID(responseID),
        [this, alive = std::weak_ptr<char>(alive_), rest = *rest, permit] {
          if (!alive.expired()) semanticSpeech_.projectSemanticContinuation(rest, permit);
        }};
  }
  return conversation_->sealSemanticReply(handle, responseID, canonicalText, projection, sealedSpeechPlanned,
                                          std::move(continuation));
}

void AppSpokenAnswers::recordBoundedConversationSemanticFinalProjection(
    const BoundedConversationSemanticFinalProjection& projection, const std::string& responseID) {
  if (conversation_) conversation_->recordSemanticFinalProjection(projection, responseID);
}

// The session is revoked before the playback is cancelled, so the source of further clauses is cut
// off first.
void AppSpokenAnswers::forbidSemanticSpeech(SemanticResponseStreamRevocation reason) {
  revokeActiveSemanticResponseSession(reason);
  // Without a reply held there is nothing of the conversation to cancel: one that listens goes on.
  if (conversation_ && (conversation_->semanticPlayback() || conversation_->pendingVoice())) {
    conversation_->cancelPlaybackForFailure();
  }
}

// Narrower than forbidSemanticSpeech: a pending voice without a playback does not count here.
void AppSpokenAnswers::cancelBoundedConversationSemanticPlayback() {
  if (conversation_ && conversation_->semanticPlayback()) conversation_->cancelPlaybackForFailure();
}

void AppSpokenAnswers::cancelBoundedConversationSemanticPlaybackForFailure() {
  // No test for a held reply, so this reaches the conversation in any phase, even one that only
  // listens.
  if (conversation_) conversation_->cancelPlaybackForFailure();
}

void AppSpokenAnswers::stopBoundedConversationFailSafe() {
  if (conversation_) conversation_->stopFailSafe();
}

// The clause must still belong to the conversation's thinking turn, the session turn, its pending dictation and the
// turn's permit; the conversation then opens the answer's playback with it, or refuses it.
SemanticSpeechAnnouncements::BoundedClause AppSpokenAnswers::boundedClause(
    const SemanticEarlySpeechProjection& projection, const std::string& correlationID, const std::string& userText,
    const TurnReference& expected, const BoundedConversationTurnHandle& handle, PrivacyEffectPermit permit) {
  using Clause = SemanticSpeechAnnouncements::BoundedClause;
  // The conversation is tested first because everything after this block dereferences it. One
  // mismatch is enough: a projection of generation 4 against an expected 5 is cancelled here, and
  // the conversation never opens a playback for it.
  if (!conversation_ || handle.turnReference() != expected || d_.host.activeSessionTurn() != expected ||
      pendingDictationTurn() != expected || projection.turnID != expected.idString() ||
      projection.responseGeneration != expected.generation || !d_.host.acceptsPrivacyEffect(permit, expected)) {
    return Clause::cancelled;
  }
  // The conversation has the last word. A plain drop looks to the announcer like an outdated
  // clause, while dropAndStop is reported as a terminal error, so the two must stay distinct.
  switch (conversation_->openSemanticPlayback(handle, projection.responseID, correlationID, userText)) {
    case BoundedConversationAppController::EarlyClause::speak: return Clause::speak;
    case BoundedConversationAppController::EarlyClause::drop: return Clause::cancelled;
    case BoundedConversationAppController::EarlyClause::dropAndStop: return Clause::terminalError;
  }
  // Reached only by a value outside the cases above, which is then refused and not spoken. The
  // switch has no default, so compilers can warn when an enumerator is added.
  return Clause::cancelled;
}

void AppSpokenAnswers::boundedConversationReplyDelivered(const BoundedConversationTurnHandle& turn,
                                                         const std::string& userText,
                                                         const std::string& assistantText,
                                                         const std::optional<std::string>& correlationID) {
  // A refused reply stops the whole conversation instead of leaving it waiting for a reply that
  // will not start. Without a conversation neither call is made.
  if (conversation_ && !conversation_->beginStandardReply(turn, userText, assistantText, correlationID)) {
    conversation_->stopFailSafe();
  }
}

}  // namespace roridud
