/*
 * Checks a streamed answer event by event against the record it was opened with, releases at most
 * one early clause, and at the end decides what else is spoken. The open record is validated once;
 * the stream builds from it a lease that its projections share, so one revocation withdraws them
 * all. Deltas must follow the plan in unbroken sequence, then one final event, after which
 * finalize seals stream and lease. A failed check revokes both and throws. The lease has its own
 * mutex and can be revoked without the stream's, so attaching a tracker and sealing can each still
 * be refused.
 */
#include "semanticspeech/SemanticResponseStream.hpp"

#include <cmath>

#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "foundation/ExactUTF8Text.hpp"
#include "platform/AudioOutputRouteIdentity.hpp"
#include "response/model/ResponseEnvelopeValidation.hpp"
#include "semanticspeech/SemanticSpeechReconciliation.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/VoiceLanguageContract.hpp"

namespace roridud {

namespace {

using Code = SemanticResponseStreamError::Code;
using Revocation = SemanticResponseStreamRevocation;

// A revocation without a reason reads as cancelled; the other codes ignore the second argument.
std::string describeError(Code code, std::optional<Revocation> revocation) {
  switch (code) {
    case Code::revoked:
      return "The semantic response stream was revoked: " +
             std::string(caseName(revocation.value_or(Revocation::cancelled))) + ".";
    case Code::invalidOpen: return "The semantic response stream open record is invalid.";
    case Code::invalidPlan: return "The semantic response stream requires a validated direct-response plan.";
    case Code::nonConcreteLanguage: return "Semantic speech requires one concrete response language.";
    case Code::voiceSnapshotMismatch: return "The selected immutable voice snapshot does not match the response language.";
    case Code::protocolViolation: return "The semantic response stream event identity or sequence is invalid.";
    case Code::finalMismatch: return "The final canonical response does not exactly match the streamed deltas.";
    case Code::sealedEnvelopeMismatch: return "The sealed response envelope does not exactly match the validated stream.";
    case Code::alreadyTerminal: return "The semantic response stream is already terminal.";
  }
  return {};
}

// The accumulator throws on a plan it does not accept for this request, and the throw becomes
// false. This one is discarded; the stream feeds the same plan again to the accumulator it keeps.
bool planBindsToRequest(const AgentLoopRequest& request, const AgentLoopTurnPlanEvent& plan) {
  try {
    AgentLoopEventAccumulator accumulator(request);
    accumulator.accept(AgentLoopEvent{plan});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Asks that the voice be complete and made for exactly this language; a single gap refuses it. The
// supported list may hold no repeats, so {"en", "en"} is refused for "en" although it contains it.
bool voiceFits(const ResolvedVoiceSnapshot& voice, const std::string& language) {
  if (voice.language != language || voice.profileRevision == 0 || voice.sampleRate < 1 ||
      voice.supportedLanguages.empty() || voice.provider.empty() || voice.providerModel.empty() ||
      voice.providerReferenceID.empty()) {
    return false;
  }
  bool contains = false;
  for (std::size_t i = 0; i < voice.supportedLanguages.size(); ++i) {
    const std::string& entry = voice.supportedLanguages[i];
    // An entry that normalizing would change, or that is no concrete language, refuses the whole
    // voice and not just the entry.
    if (VoiceLanguageContract::normalizeConcrete(entry) != std::optional<std::string>(entry)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (voice.supportedLanguages[j] == entry) return false;
    }
    contains = contains || entry == language;
  }
  return contains && AgentLoopValidation::isSHA256(voice.catalogDigest) &&
         AgentLoopValidation::isSHA256(voice.certificationReceiptDigest) &&
         AgentLoopValidation::isSHA256(voice.rendererBindingDigest) &&
         AgentLoopValidation::isSHA256(voice.providerReferenceDigest);
}

// A route generation of 0 or a missing route identity counts as unfit, whatever the acceptable
// flag says.
bool environmentIsSafe(const ResponseEnvironment& environment) {
  return !environment.isLocked && !environment.isSecureInputActive && environment.audioRouteAcceptable &&
         environment.audioRouteGeneration != 0 && environment.audioRouteIdentity.has_value();
}

// Classifies the composed text first and then the policy's normalized form, since the two may be
// judged differently. If normalizing changes nothing, the second pass is skipped, as it would
// repeat the first.
bool hasUnsafeContent(std::string_view text) {
  const std::string composed = text::nfc(text);
  if (SafeSpeechPolicy::classifyUnsafeContent(composed)) return true;
  const std::string normalized = SafeSpeechPolicy::normalizedUnicode(composed);
  return normalized != composed && SafeSpeechPolicy::classifyUnsafeContent(normalized).has_value();
}

bool hasContent(std::string_view text) { return !text::trimmed(text).empty(); }


// Each entry mapped, or nothing when one source identifier is invalid.
std::optional<std::vector<ResponseSourceAvailability>> mappedSourceAvailability(
    const std::vector<AgentLoopSourceAvailability>& sources) {
  // Order and length are kept, because the result is compared with the envelope's list as a whole.
  // An empty input gives an empty list, which can still match, unlike the nothing returned for a
  // bad identifier.
  std::vector<ResponseSourceAvailability> mapped;
  for (const auto& source : sources) {
    try {
      ResponseEnvelopeValidation::validateIdentifier(source.sourceID, "source_availability.source_id");
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // A status other than degraded or unavailable is carried over as available.
    ResponseSourceState state = ResponseSourceState::available;
    if (source.status == AgentLoopSourceStatus::degraded) state = ResponseSourceState::degraded;
    if (source.status == AgentLoopSourceStatus::unavailable) state = ResponseSourceState::unavailable;
    mapped.push_back({source.sourceID, source.requirement == AgentLoopSourceRequirement::required, state});
  }
  return mapped;
}

}  // namespace

ResponseDeliveryHint deliveryHint(AgentLoopRequestedSurface surface) {
  switch (surface) {
    case AgentLoopRequestedSurface::automatic: return ResponseDeliveryHint::automatic;
    case AgentLoopRequestedSurface::voice: return ResponseDeliveryHint::voice;
    case AgentLoopRequestedSurface::text: return ResponseDeliveryHint::text;
    case AgentLoopRequestedSurface::both: return ResponseDeliveryHint::both;
  }
  return ResponseDeliveryHint::automatic;
}

// describeError puts these names into its message, so renaming one changes the error text.
std::string_view caseName(SemanticResponseStreamRevocation reason) {
  switch (reason) {
    case Revocation::cancelled: return "cancelled";
    case Revocation::terminalError: return "terminalError";
    case Revocation::modeGenerationChanged: return "modeGenerationChanged";
    case Revocation::privacyGenerationChanged: return "privacyGenerationChanged";
    case Revocation::environmentBecameUnsafe: return "environmentBecameUnsafe";
    case Revocation::protocolViolation: return "protocolViolation";
    case Revocation::finalMismatch: return "finalMismatch";
    case Revocation::sealedEnvelopeMismatch: return "sealedEnvelopeMismatch";
  }
  return "cancelled";
}

SemanticResponseStreamError::SemanticResponseStreamError(Code code, std::optional<Revocation> revocation)
    : code_(code), revocation_(code == Code::revoked ? revocation : std::nullopt),
      description_(describeError(code, revocation)) {}

// ---- open record ----

SemanticResponseStreamOpen::SemanticResponseStreamOpen(std::string responseID, AgentLoopRequest request,
                                                       AgentLoopTurnPlanEvent planEvent, ResponseModeSnapshot mode,
                                                       std::uint64_t privacyGeneration,
                                                       ResponseSensitivity sensitivity,
                                                       ResponseEnvironment environment,
                                                       ResolvedVoiceSnapshot voiceSnapshot)
    : responseID_(std::move(responseID)),
      request_(std::move(request)),
      planEvent_(std::move(planEvent)),
      surface_(request_.context().surfaceOverride().value_or(planEvent_.plan.requestedSurface)),
      mode_(mode),
      privacyGeneration_(privacyGeneration),
      sensitivity_(sensitivity),
      environment_(std::move(environment)),
      voiceSnapshot_(std::move(voiceSnapshot)) {
  // The checks run in a fixed order and the first failure decides the code: identifier and plan
  // binding, then the record's numbers and modes, then the language, and last the voice, which is
  // compared with the normalized language.
  try {
    ResponseEnvelopeValidation::validateIdentifier(responseID_, "response_id");
  } catch (const std::exception&) {
    throw SemanticResponseStreamError(Code::invalidPlan);
  }
  // The limit counts bytes: an identifier of 256 passes and one of 257 does not.
  if (responseID_.empty() || responseID_.size() > 256 || !planBindsToRequest(request_, planEvent_)) {
    throw SemanticResponseStreamError(Code::invalidPlan);
  }
  const AgentLoopPlan& plan = planEvent_.plan;
  const bool confident = std::isfinite(plan.confidence) && plan.confidence >= 0.75;
  // The privacy generation must lie below 2^53, so 9007199254740991 passes and 9007199254740992
  // does not, and it must equal the request's epoch. The request must also have been made under
  // the same response mode.
  if (plan.next != AgentLoopNextStep::directResponse || !confident || planEvent_.sequence < 0 ||
      mode_.generation == 0 || privacyGeneration_ >= (std::uint64_t{1} << 53) ||
      privacyGeneration_ != request_.context().privacyEpoch() ||
      request_.context().responseMode() != agentLoopResponseMode(mode_.mode)) {
    throw SemanticResponseStreamError(Code::invalidOpen);
  }
  auto language = VoiceLanguageContract::normalizeConcrete(plan.language);
  if (!language) throw SemanticResponseStreamError(Code::nonConcreteLanguage);
  language_ = std::move(*language);
  if (!voiceFits(voiceSnapshot_, language_)) throw SemanticResponseStreamError(Code::voiceSnapshotMismatch);
}

// ---- lease ----

SemanticResponseSpeechLease::SemanticResponseSpeechLease(const SemanticResponseStreamOpen& open)
    : responseID(open.responseID()),
      turnID(open.planEvent().identity.turnID()),
      responseGeneration(open.planEvent().identity.generation()),
      modeGeneration(open.mode().generation),
      privacyGeneration(open.privacyGeneration()),
      audioRouteGeneration(open.environment().audioRouteGeneration),
      audioRouteIdentity(open.environment().audioRouteIdentity.value_or(
          AudioOutputRouteIdentity::deterministicFixture().digest())),
      language(open.language()),
      voiceSnapshot(open.voiceSnapshot()) {}

// Returns a copy, so phase and reason belong together but may be out of date once the lock is
// released.
SemanticResponseSpeechLease::State SemanticResponseSpeechLease::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Takes one tracker, and only while streaming. Attaching the same one again succeeds without
// effect; a different or null tracker is refused.
bool SemanticResponseSpeechLease::attachEarlyPlaybackTracker(
    const std::shared_ptr<SemanticEarlyPlaybackTracker>& tracker) {
  std::lock_guard lock(mutex_);
  if (state_.phase != Phase::streaming || !tracker) return false;
  if (tracker_) return tracker_ == tracker;
  tracker_ = tracker;
  return true;
}

// Gives null before a tracker is attached and again after a revocation, which takes the tracker
// out.
std::shared_ptr<SemanticEarlyPlaybackTracker> SemanticResponseSpeechLease::earlyPlaybackTracker() const {
  std::lock_guard lock(mutex_);
  return tracker_;
}

// The first revocation wins and later ones return false. A sealed lease can still be revoked,
// which is how speech made from a sealed answer is withdrawn.
bool SemanticResponseSpeechLease::revoke(SemanticResponseStreamRevocation reason) {
  std::shared_ptr<SemanticEarlyPlaybackTracker> tracker;
  {
    std::lock_guard lock(mutex_);
    if (state_.phase == Phase::revoked) return false;
    state_ = State{Phase::revoked, reason};
    tracker = std::move(tracker_);
  }
  // Called after the lock is released, because cancelling may resume a claimant that then asks
  // this lease.
  if (tracker) (void)tracker->cancel(reason);
  return true;
}

// Returns nothing on success and the reason if a revocation came first; sealing a second time
// succeeds without effect.
std::optional<SemanticResponseStreamRevocation> SemanticResponseSpeechLease::seal() {
  std::lock_guard lock(mutex_);
  if (state_.phase == Phase::revoked) return state_.revocation;
  state_.phase = Phase::sealed;
  return std::nullopt;
}

bool SemanticResponseSpeechLease::authorizes(std::string_view response, std::string_view turn,
                                             std::uint64_t generation, const ResponseModeSnapshot& currentMode,
                                             std::uint64_t currentPrivacyGeneration,
                                             const ResponseEnvironment& environment,
                                             const ResolvedVoiceSnapshot& selectedVoice) const {
  std::lock_guard lock(mutex_);
  // Both the streaming and the sealed phase may speak. Route generation and identity must equal
  // those fixed at opening, so a move to another acceptable route still refuses, and so does a
  // route without an identity.
  return state_.phase != Phase::revoked && responseID == response && turnID == turn &&
         responseGeneration == generation && currentMode.mode == ResponseMode::automatic &&
         currentMode.generation == modeGeneration && currentPrivacyGeneration == privacyGeneration &&
         !environment.isLocked && !environment.isSecureInputActive && environment.audioRouteAcceptable &&
         audioRouteGeneration != 0 && environment.audioRouteGeneration == audioRouteGeneration &&
         environment.audioRouteIdentity == std::optional<std::string>(audioRouteIdentity) &&
         selectedVoice == voiceSnapshot && selectedVoice.language == language;
}

// ---- projections ----

bool SemanticEarlySpeechProjection::isAuthorized(const ResponseModeSnapshot& currentMode,
                                                 std::uint64_t currentPrivacyGeneration,
                                                 const ResponseEnvironment& environment,
                                                 const ResolvedVoiceSnapshot& selectedVoice) const {
  return authority && authority->authorizes(responseID, turnID, responseGeneration, currentMode,
                                            currentPrivacyGeneration, environment, selectedVoice);
}

// Ties the text to the sealed envelope before asking the lease, so a projection whose kind and
// text disagree is refused whatever the live state.
bool SemanticSealedSpeechProjection::isAuthorized(const ResponseModeSnapshot& currentMode,
                                                  std::uint64_t currentPrivacyGeneration,
                                                  const ResponseEnvironment& environment,
                                                  const ResolvedVoiceSnapshot& selectedVoice) const {
  if (!hasContent(text) || !authority) return false;
  const auto& summary = envelope.spokenSummary();
  bool agrees = false;
  switch (kind) {
    case SemanticSealedSpeechKind::fullFallback:
      // A fallback speaks the whole text, so it must name nothing as already spoken.
      agrees = alreadySpokenExactPrefix.empty() && text == envelope.canonicalText();
      break;
    case SemanticSealedSpeechKind::summaryFallback:
      agrees = alreadySpokenExactPrefix.empty() && summary && text == *summary;
      break;
    case SemanticSealedSpeechKind::fullContinuation:
      // Spoken part and rest must join to the canonical text exactly: "Yes." and " It rains." fit
      // "Yes. It rains.", but a rest without its leading space does not.
      agrees = ExactUTF8Text::isExactConcatenation(alreadySpokenExactPrefix, text, envelope.canonicalText());
      break;
    case SemanticSealedSpeechKind::summaryContinuation:
      agrees = summary && ExactUTF8Text::isExactConcatenation(alreadySpokenExactPrefix, text, *summary);
      break;
  }
  return agrees && authority->authorizes(envelope.responseID(), envelope.turnID(), envelope.generation(), currentMode,
                                         currentPrivacyGeneration, environment, selectedVoice);
}

// ---- stream ----

SemanticResponseStream::SemanticResponseStream(SemanticResponseStreamOpen open)
    : open_(std::move(open)),
      lease_(std::make_shared<SemanticResponseSpeechLease>(open_)),
      clauseStream_(lease_->language),
      protocolAccumulator_(open_.request()) {
  try {
    protocolAccumulator_.accept(AgentLoopEvent{open_.planEvent()});
  } catch (const std::exception&) {
    throw SemanticResponseStreamError(Code::invalidPlan);
  }
  // With a plan at sequence 4, the first delta must carry 5.
  expectedSequence_ = open_.planEvent().sequence + 1;
}

std::pair<SemanticResponseStream::Terminal, std::optional<SemanticResponseStreamRevocation>>
SemanticResponseStream::terminal() const {
  std::lock_guard lock(mutex_);
  return {terminal_, revocation_};
}

// Expects mutex_ to be held. The stream keeps its first reason, and a sealed stream can still
// become revoked. The lease is told each time but keeps its own first reason, which differs if the
// session revoked it earlier with another.
void SemanticResponseStream::revokeLocked(SemanticResponseStreamRevocation reason) {
  if (terminal_ != Terminal::revoked) {
    terminal_ = Terminal::revoked;
    revocation_ = reason;
  }
  (void)lease_->revoke(reason);
}

void SemanticResponseStream::revoke(SemanticResponseStreamRevocation reason) {
  std::lock_guard lock(mutex_);
  revokeLocked(reason);
}

// Expects mutex_ to be held and does not return; callers rely on the throw to stop the code after
// it.
void SemanticResponseStream::fail(SemanticResponseStreamRevocation reason, SemanticResponseStreamError error) {
  revokeLocked(reason);
  throw error;
}

void SemanticResponseStream::throwIfTerminal() const {
  if (terminal_ == Terminal::sealed) throw SemanticResponseStreamError(Code::alreadyTerminal);
  // The reason is present here because revokeLocked sets it together with the revoked state.
  if (terminal_ == Terminal::revoked) throw SemanticResponseStreamError::revokedWith(*revocation_);
}

// Compares for equality with the opening record, so even a harmless difference ends the stream.
// The first difference names the reason: if mode and privacy both changed, it is
// modeGenerationChanged.
void SemanticResponseStream::revalidate(const ResponseModeSnapshot& currentMode, std::uint64_t currentPrivacyGeneration,
                                        const ResponseEnvironment& environment) {
  std::optional<Revocation> reason;
  if (currentMode != open_.mode()) {
    reason = Revocation::modeGenerationChanged;
  } else if (currentPrivacyGeneration != open_.privacyGeneration()) {
    reason = Revocation::privacyGenerationChanged;
  } else if (environment != open_.environment()) {
    reason = Revocation::environmentBecameUnsafe;
  }
  if (reason) fail(*reason, SemanticResponseStreamError::revokedWith(*reason));
}

bool SemanticResponseStream::matchesPlanIdentity(const AgentLoopIdentity& identity,
                                                 const std::string& modelCallID) const {
  return identity == open_.planEvent().identity && modelCallID == open_.planEvent().modelCallID;
}

// Takes the next delta and returns an early clause at most once in the stream's life. An empty
// result means that the delta was accepted without one; a refused delta revokes the stream and
// throws.
SemanticResponseDeltaResult SemanticResponseStream::accept(const AgentLoopResponseDeltaEvent& delta,
                                                           const ResponseModeSnapshot& currentMode,
                                                           std::uint64_t currentPrivacyGeneration,
                                                           const ResponseEnvironment& environment) {
  std::lock_guard lock(mutex_);
  throwIfTerminal();
  revalidate(currentMode, currentPrivacyGeneration, environment);
  // The sequence counts on from the plan, while the index counts deltas alone. Both must be the
  // next expected value, so a gap or a repeated delta is refused.
  if (!matchesPlanIdentity(delta.identity, delta.modelCallID) || delta.sequence != expectedSequence_ ||
      delta.index != expectedDeltaIndex_) {
    fail(Revocation::protocolViolation, SemanticResponseStreamError(Code::protocolViolation));
  }
  std::vector<SemanticSpeechClause> clauses;
  try {
    protocolAccumulator_.accept(AgentLoopEvent{delta});
    ResponseEnvelopeValidation::validateDelta(delta.delta);
    // Tested before the text grows and counted in bytes; reaching the limit exactly is allowed.
    if (streamedCanonicalText_.size() + delta.delta.size() > maximumCanonicalTextBytes) {
      throw SemanticResponseStreamError(Code::protocolViolation);
    }
    streamedCanonicalText_ += delta.delta;
    clauses = clauseStream_.append(delta.delta);
  } catch (const SemanticResponseStreamError& error) {
    fail(Revocation::protocolViolation, error);
  } catch (const std::exception&) {
    // The text may have grown before the failure, but it is not used again, because the revoked
    // stream takes no further events.
    fail(Revocation::protocolViolation, SemanticResponseStreamError(Code::protocolViolation));
  }
  ++expectedSequence_;
  ++expectedDeltaIndex_;

  const ResponseEnvironment& opened = open_.environment();
  // Mode, sensitivity, surface and opening environment are fixed, so failing one of them rules out
  // early speech for the whole stream. An empty clause list just waits for the next delta.
  if (earlyProjection_ || earlySpeechDisabled_ || open_.mode().mode != ResponseMode::automatic ||
      open_.sensitivity() == ResponseSensitivity::secret || !environmentIsSafe(opened) ||
      open_.effectiveRequestedSurface() == AgentLoopRequestedSurface::text || clauses.empty()) {
    return {};
  }
  const SemanticSpeechClause& clause = clauses.front();
  // The whole text so far is judged, so an unfinished tail after the clause can refuse it. The
  // refusal is final, because skipping ahead to a later clause would leave out the start of the
  // answer.
  if (!permitsProvisionalSpeech(clause.text, streamedCanonicalText_)) {
    earlySpeechDisabled_ = true;
    return {};
  }
  const AgentLoopIdentity& identity = open_.planEvent().identity;
  auto tracker = std::make_shared<SemanticEarlyPlaybackTracker>(SemanticEarlyPlaybackIdentity{
      open_.responseID(), identity.turnID(), identity.generation(), clause.sequence, clause.text});
  // The session can revoke the lease without this stream's mutex, so a revocation may arrive while
  // the delta is processed; attaching then fails and no clause goes out.
  if (!lease_->attachEarlyPlaybackTracker(tracker)) {
    fail(Revocation::protocolViolation, SemanticResponseStreamError(Code::protocolViolation));
  }
  // Kept after it is returned, because finalize needs its prefix and tracker to work out what is
  // left to say.
  earlyProjection_ = SemanticEarlySpeechProjection{open_.responseID(), identity.turnID(),   identity.generation(),
                                                   clause.sequence,    clause.text,         lease_->language,
                                                   open_.voiceSnapshot(), lease_,           tracker};
  return {earlyProjection_};
}

void SemanticResponseStream::environmentDidChange(const ResponseEnvironment& environment) {
  std::lock_guard lock(mutex_);
  // An unchanged environment passes only if it also meets the rules for speech, so a stream opened
  // in an unfit one is revoked here even when nothing changed.
  if (environment == open_.environment() && environmentIsSafe(environment)) return;
  // A sealed stream is revoked too, which withdraws the lease its sealed projections depend on.
  if (terminal_ != Terminal::revoked) revokeLocked(Revocation::environmentBecameUnsafe);
}

bool SemanticResponseStream::sealedEnvelopeMatches(const AgentLoopResponseFinalEvent& event,
                                                   const ResponseEnvelope& envelope,
                                                   const ResponseDeliveryPlan& plan) const {
  const auto sources = mappedSourceAvailability(event.sourceAvailability);
  // Each field must agree with the opening record or the final event. The presence tests for text
  // and sources stand before the dereferences they guard. Of the delivery plan, the mode
  // generation alone is compared.
  return envelope.responseID() == open_.responseID() &&
         envelope.turnID() == open_.planEvent().identity.turnID() &&
         envelope.generation() == open_.planEvent().identity.generation() &&
         event.canonicalText && envelope.canonicalText() == *event.canonicalText &&
         envelope.language() == lease_->language && envelope.sensitivity() == open_.sensitivity() &&
         envelope.outcome() == ResponseOutcome::answer &&
         envelope.deliveryHint() == deliveryHint(open_.effectiveRequestedSurface()) &&
         envelope.evidenceRefs() == event.evidenceRefs && sources && envelope.sourceAvailability() == *sources &&
         plan.modeGeneration == open_.mode().generation;
}

// Compares the final event with the streamed text, then with the protocol, and then the envelope
// with the event and the opening record, before it seals. Calling it again after sealing throws
// alreadyTerminal.
SemanticResponseFinalization SemanticResponseStream::finalize(
    const AgentLoopResponseFinalEvent& event, const ResponseEnvelope& sealedEnvelope,
    const ResponseDeliveryPlan& deliveryPlan, ResponseContentShape contentShape,
    const ResponseModeSnapshot& currentMode, std::uint64_t currentPrivacyGeneration,
    const ResponseEnvironment& environment) {
  std::lock_guard lock(mutex_);
  throwIfTerminal();
  revalidate(currentMode, currentPrivacyGeneration, environment);
  // After a plan at sequence 4 and deltas at 5 and 6, the final must carry 7. Its text must equal
  // the joined deltas exactly; an added line break at the end is enough to refuse it.
  if (!matchesPlanIdentity(event.identity, event.modelCallID) || event.sequence != expectedSequence_ ||
      event.status != AgentLoopFinalStatus::completed || !event.canonicalText ||
      *event.canonicalText != streamedCanonicalText_) {
    fail(Revocation::finalMismatch, SemanticResponseStreamError(Code::finalMismatch));
  }
  try {
    protocolAccumulator_.accept(AgentLoopEvent{event});
    (void)protocolAccumulator_.finish();
    // A clause stream that is already finished counts as a protocol violation. The result of
    // finish is not needed, as the rest to speak is cut from the sealed text.
    if (clauseStream_.finished()) throw SemanticResponseStreamError(Code::protocolViolation);
    (void)clauseStream_.finish();
  } catch (const std::exception&) {
    fail(Revocation::protocolViolation, SemanticResponseStreamError(Code::protocolViolation));
  }
  if (!sealedEnvelopeMatches(event, sealedEnvelope, deliveryPlan)) {
    fail(Revocation::sealedEnvelopeMismatch, SemanticResponseStreamError(Code::sealedEnvelopeMismatch));
  }
  // The early clause may already have been heard, so the sealed text must begin with it, or the
  // rest could not be joined to it.
  if (earlyProjection_ &&
      !ExactUTF8Text::hasPrefix(sealedEnvelope.canonicalText(), earlyProjection_->exactCanonicalPrefix)) {
    fail(Revocation::finalMismatch, SemanticResponseStreamError(Code::finalMismatch));
  }
  // Comes after the other checks, since a sealed lease goes on authorizing speech. If the session
  // revoked the lease during this call, the revocation wins and its reason is thrown.
  if (const auto revoked = lease_->seal()) throw SemanticResponseStreamError::revokedWith(*revoked);
  terminal_ = Terminal::sealed;

  SemanticResponseFinalization finalization{sealedEnvelope, {}, nullptr, false};
  makeSpeechReconciliation(sealedEnvelope, deliveryPlan, contentShape, finalization);
  return finalization;
}

// Chooses between the usual sealed delivery, silence, and a reconciliation that takes the early
// clause into account. The kind starts as suppression, so a return that sets nothing else leaves
// the sealed answer unspoken.
void SemanticResponseStream::makeSpeechReconciliation(const ResponseEnvelope& envelope,
                                                      const ResponseDeliveryPlan& plan, ResponseContentShape shape,
                                                      SemanticResponseFinalization& into) const {
  using Kind = SemanticResponseFinalSpeech::Kind;
  const auto& summary = envelope.spokenSummary();
  const bool unsafe = hasUnsafeContent(envelope.canonicalText());
  // When a summary is due for a longer text, a missing one, or one identical to the full text,
  // suppresses speech instead of having everything read out. Short text is exempt.
  const bool summaryUnusable = plan.speech == ResponseSpeechProjection::summary &&
                               shape != ResponseContentShape::shortText &&
                               (!summary || *summary == envelope.canonicalText());
  // Standard speech is also held back after an early clause, because it would start again from the
  // beginning.
  into.suppressStandardSealedSpeech = earlyProjection_.has_value() || unsafe || summaryUnusable;
  into.speech.kind = Kind::suppressSealedSpeech;
  if (unsafe || summaryUnusable) return;
  if (!earlyProjection_) {
    into.speech.kind = Kind::useSealedDelivery;
    return;
  }
  const std::string& spoken = earlyProjection_->exactCanonicalPrefix;
  std::string full;
  SemanticSealedSpeechKind fullKind = SemanticSealedSpeechKind::fullFallback;
  SemanticSealedSpeechKind restKind = SemanticSealedSpeechKind::fullContinuation;
  switch (plan.speech) {
    case ResponseSpeechProjection::none: return;
    case ResponseSpeechProjection::summary:
      // A summary that does not begin with the clause already handed out cannot continue it, so
      // nothing more is said.
      if (!summary || !ExactUTF8Text::hasPrefix(*summary, spoken)) return;
      full = *summary;
      fullKind = SemanticSealedSpeechKind::summaryFallback;
      restKind = SemanticSealedSpeechKind::summaryContinuation;
      break;
    case ResponseSpeechProjection::full: full = envelope.canonicalText(); break;
  }
  // From "Yes. It rains." after "Yes." the rest is " It rains.", leading space included, so that
  // the two still join exactly. It must be cut before full is moved away below.
  std::string rest = ExactUTF8Text::suffix(full, spoken).value_or(std::string());
  std::optional<SemanticSealedSpeechProjection> continuation;
  // If the clause was the whole text, or just white space is left, there is no continuation.
  if (hasContent(rest)) {
    continuation = SemanticSealedSpeechProjection{envelope,         restKind,           std::move(rest), spoken,
                                                  lease_->language, open_.voiceSnapshot(), lease_};
  }
  SemanticSealedSpeechProjection fullSealed{envelope, fullKind, std::move(full), std::string(), lease_->language,
                                            open_.voiceSnapshot(), lease_};
  // Both the whole text and the rest are handed over, with the tracker that records what was heard
  // of the clause. They share this stream's lease, so one revocation reaches both.
  into.reconciliation = std::make_shared<SemanticSpeechReconciliation>(
      earlyProjection_->playbackTracker, std::move(fullSealed), std::move(continuation), lease_);
}

// ---- provisional speech security ----

bool SemanticResponseStream::permitsProvisionalSpeech(std::string_view exactClause,
                                                      std::string_view accumulatedCanonicalPrefix) {
  // The clause must open the answer, hold nothing the policy classifies as unsafe, and not be
  // followed by an unfinished label whose value could come with the next delta.
  return ExactUTF8Text::hasPrefix(accumulatedCanonicalPrefix, exactClause) && !hasUnsafeContent(exactClause) &&
         !hasDanglingSensitiveContinuation(accumulatedCanonicalPrefix);
}

bool SemanticResponseStream::hasDanglingSensitiveContinuation(std::string_view text) {
  // Built once, on first use. The separator is required and must end the text, so "password:"
  // matches, while "password" and "password: x" do not.
  static const Regex credentialLabel(
      "(?i)(?:password|passcode|api[_ -]?key|access[_ -]?key|secret|token|private[_ -]?key|"
      "recovery[_ -]?(?:key|code|phrase)|密码|口令|令牌|密钥|私钥|恢复码|助记词)\\s*(?:是|为|：|:|=)\\s*$");
  // The colon is optional here, so the bare word "run" matches as well as "run:".
  static const Regex commandLabel("(?i)(?:command|execute|paste|run|type|命令|执行|运行|粘贴)\\s*(?:：|:)?\\s*$");
  static const Regex shellContinuation("(?:\\\\|&&|\\|\\||\\||\\$\\(|`{1,3})\\s*$");
  const std::string composed = text::nfc(text);
  // The view points into composed, which therefore has to be a named local that lives until the
  // matching is done. Trimming makes a label followed by blank space or a line break count as the
  // end of the text.
  const std::string_view trimmedText = text::trimmed(composed);
  if (trimmedText.empty()) return false;
  return credentialLabel.matches(trimmedText) || commandLabel.matches(trimmedText) ||
         shellContinuation.matches(trimmedText);
}

}  // namespace roridud
