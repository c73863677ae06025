/*
 * Takes a voice turn's finished response through admission, planning and delivery, so that its
 * answer is spoken, shown or both and the turn is settled. Admission seals the envelope, planning
 * picks voice, permit and surfaces, and deliver hands them to the delivery coordinator. A streamed
 * answer first passes through finishSemantic, which works out what is left to say after the early
 * clause, sometimes after an awaited reconciliation. Ownership of the turn is tested again along
 * the way because the turn or the privacy epoch can move meanwhile. Admission's refusals go to the
 * result slip, or to the synthetic QA run when one is set.
 */
#include "spokenanswer/UnifiedResponseProjection.hpp"

#include <algorithm>
#include <limits>
#include <exception>

#include "base/Text.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Task.hpp"
#include "semanticspeech/SemanticResponseSession.hpp"
#include "semanticspeech/SemanticResponseStream.hpp"
#include "semanticspeech/SemanticSpeechReconciliation.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/envelope/model/QuestionAnswerResponsePlanner.hpp"
#include "response/model/ResponseEnvelopeValidation.hpp"
#include "speech/AppVoiceRuntime.hpp"
#include "speechout/FirstTalkMeasurementAnchor.hpp"
#include "speechout/TurnVoiceAudioPermit.hpp"
#include "voiceturn/SemanticAgentLoopResponseSession.hpp"
#include "spokenanswer/TurnVoiceAudioPermitIssuer.hpp"
#include "spokenanswer/SealedResponseSpeech.hpp"
#include "spokenanswer/SemanticSpeechAnnouncements.hpp"
#include "unifiedturn/PendingResponseVoices.hpp"

namespace roridud {

// What admission fixes for the later steps. The boundary generation is the one read at admission:
// the permit is issued against it and deliver compares it with the live one, so a boundary
// accepted in between withdraws the answer. The conversation is set only when its current turn is
// the one being answered.
struct UnifiedResponseProjection::Admitted {
  std::uint64_t fnBoundaryGeneration = 0;
  std::optional<BoundedConversationTurnHandle> conversation;
  PlannedQuestionAnswerResponse planned;
  // What the user said, for a bounded conversation's history.
  std::string userText;
};

// Working state that the finishing steps edit before deliver reads it. With a finalProjection the
// conversation's playback takes charge of the continuation; without one, deliver projects the
// continuation itself.
struct UnifiedResponseProjection::Planned {
  ResponseDeliveryPlan plan;
  // May be null. A plan that still holds speech when planning ends has a permit, because planning
  // suppresses the speech otherwise.
  std::shared_ptr<TurnVoiceAudioPermit> permit;
  // The response's own voice override comes first and the session's second, the order in which
  // resolve and the registered selection take them.
  VoiceOverrides overrides;
  // The effective mode, with the response's override applied. The permit is issued from the stored
  // mode instead.
  ResponseModeSnapshot mode;
  ResponseEnvironment environment;
  // The rest of a partly spoken answer, said after delivery.
  std::optional<SemanticSealedSpeechProjection> continuation;
  // Early speech carries (or carried) the answer although the plan says nothing.
  bool semanticSpeaks = false;
  // How the answer ends the early speech of a bounded conversation's reply; only while its playback is the held one.
  std::optional<BoundedConversationSemanticFinalProjection> finalProjection;
};

namespace {

using Settlement = UnifiedResponseHost::SettlementOutcome;

// Admission lets only answer, act and converse through, so converse becomes a plain answer here.
ResponseOutcome responseOutcome(AgentLoopOutcome outcome) {
  return outcome == AgentLoopOutcome::act ? ResponseOutcome::toolEvent : ResponseOutcome::answer;
}

ResponseSurfaceOverride surfaceOverride(AgentLoopRequestedSurface surface) {
  switch (surface) {
    case AgentLoopRequestedSurface::automatic: return ResponseSurfaceOverride::automatic;
    case AgentLoopRequestedSurface::voice: return ResponseSurfaceOverride::voice;
    case AgentLoopRequestedSurface::text: return ResponseSurfaceOverride::text;
    case AgentLoopRequestedSurface::both: return ResponseSurfaceOverride::both;
  }
  return ResponseSurfaceOverride::automatic;
}

ResponseSourceState sourceState(AgentLoopSourceStatus status) {
  switch (status) {
    case AgentLoopSourceStatus::available: return ResponseSourceState::available;
    case AgentLoopSourceStatus::unavailable: return ResponseSourceState::unavailable;
    case AgentLoopSourceStatus::degraded: return ResponseSourceState::degraded;
  }
  // Reached only by a value outside the enumerators, which then counts as unavailable.
  return ResponseSourceState::unavailable;
}

std::string_view caseName(ResponseDeliveryRejection rejection) {
  switch (rejection) {
    case ResponseDeliveryRejection::invalidModeGeneration: return "invalidModeGeneration";
    case ResponseDeliveryRejection::staleModeGeneration: return "staleModeGeneration";
    case ResponseDeliveryRejection::duplicateInitialProjection: return "duplicateInitialProjection";
  }
  return "unknown";
}

}  // namespace

// The wait for the early clause is the budget that is left, held between zero and maximumWait.
// With 200 ms left it is 200 ms, provided maximumWait is not shorter; a budget that has already
// ended gives zero, not a negative wait. A response without a budget gets the whole maximumWait.
std::chrono::nanoseconds UnifiedResponseProjection::earlyClauseWait(const VoiceTurnResponse& response) const {
  if (!response.budgetEndsAtNanoseconds) return SemanticSpeechReconciliation::maximumWait;
  constexpr auto kLatest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The end is an unsigned 64-bit count while the duration here is built from a signed one.
  // Capping it at the signed maximum keeps a huge end from turning negative and looking long past.
  const std::chrono::nanoseconds endsAt(static_cast<std::int64_t>(std::min(*response.budgetEndsAtNanoseconds, kLatest)));
  // Needs the wait clock; finishSemantic tests that it exists before it asks for the wait.
  const std::chrono::nanoseconds left = endsAt - waitClock_->uptime();
  return std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero(),
                                              SemanticSpeechReconciliation::maximumWait);
}

void UnifiedResponseProjection::projectUnifiedResponse(const VoiceTurnResponse& response,
                                                       const TurnFinalResult& sourceResult,
                                                       const TurnReference& expected, PrivacyEffectPermit privacyPermit) {
  auto admitted = admit(response, sourceResult, expected, privacyPermit);
  if (!admitted) return;
  if (d_.syntheticQA != nullptr) d_.syntheticQA->noteSealedEnvelope(admitted->planned.envelope);
  Planned planned = plan(*admitted, response, expected, privacyPermit);
  if (d_.syntheticQA != nullptr) d_.syntheticQA->noteReplyPolicy(admitted->planned.envelope, planned.plan);
  // A completion handle marks a streamed answer, whose plan is not final yet. finishSemantic
  // adapts the plan and calls deliver itself, so going on from here would deliver twice.
  if (response.semanticResponseCompletion) {
    finishSemantic(std::move(*admitted), std::move(planned), response, expected, privacyPermit);
    return;
  }
  deliver(*admitted, std::move(planned), response, expected, privacyPermit);
}

// All three must agree: the session's active turn, the pending dictation turn and the host's
// acceptance of the privacy permit. The answer is held to this at admission, after finalisation or
// a wait, and again at the start of deliver.
bool UnifiedResponseProjection::ownsTurn(const TurnReference& expected, PrivacyEffectPermit privacyPermit) const {
  return d_.host.activeSessionTurn() == expected && d_.host.pendingDictationTurn() == expected &&
         d_.host.acceptsPrivacyEffect(privacyPermit, expected);
}

// The log entry is written in either mode. A synthetic QA run then receives the code alone and no
// slip appears; otherwise the text goes to the slip with the detail that explains it.
void UnifiedResponseProjection::refuse(std::string_view code, const std::string& text,
                                       const TurnFinalResult& sourceResult, const TurnReference& expected,
                                       std::string_view detail) {
  d_.host.log(std::string("统一回答未通过本地准入：") + std::string(code));
  if (d_.syntheticQAProjections != nullptr) return d_.syntheticQAProjections->failSyntheticQA(code);
  d_.host.projectUnifiedResultSlip(text, sourceResult, expected, std::string(detail));
}

std::optional<UnifiedResponseProjection::Admitted> UnifiedResponseProjection::admit(
    const VoiceTurnResponse& response, const TurnFinalResult& sourceResult, const TurnReference& expected,
    PrivacyEffectPermit privacyPermit) {
  // An answer whose turn is gone is not put on the slip either. The streaming session is revoked,
  // and a synthetic QA run is told why.
  if (!ownsTurn(expected, privacyPermit)) {
    d_.host.revokeActiveSemanticResponseSession(SemanticResponseStreamRevocation::cancelled);
    if (d_.syntheticQAProjections != nullptr) d_.syntheticQAProjections->failSyntheticQA("response_projection_identity_lost");
    return std::nullopt;
  }
  // Read ahead of the remaining checks, so a boundary accepted during admission or planning
  // already makes deliver refuse.
  const std::uint64_t fnBoundaryGeneration = d_.host.acceptedPhysicalFnBoundaryGeneration();
  std::optional<BoundedConversationTurnHandle> conversation;

  std::vector<ResponseSourceAvailability> sources;
  for (const auto& source : response.sourceAvailability) {
    try {
      ResponseEnvelopeValidation::validateIdentifier(source.sourceID, "source_availability.source_id");
    } catch (const std::exception&) {
      // Skipping the entry does not forgive it. The size comparison below notices the gap and
      // refuses the whole answer: with three sources and one bad identifier, 2 < 3.
      continue;
    }
    sources.push_back(ResponseSourceAvailability{source.sourceID,
                                                 source.requirement == AgentLoopSourceRequirement::required,
                                                 sourceState(source.status)});
  }
  if (sources.size() < response.sourceAvailability.size()) {
    refuse("response_source_availability_invalid", response.canonicalText, sourceResult, expected,
           kSourceAvailabilityInvalid);
    return std::nullopt;
  }

  if (response.outcome != AgentLoopOutcome::answer && response.outcome != AgentLoopOutcome::act &&
      response.outcome != AgentLoopOutcome::converse) {
    refuse("response_outcome_invalid", response.canonicalText, sourceResult, expected, kOutcomeInvalid);
    return std::nullopt;
  }

  // A conversation that is on another turn is ignored, and the answer goes on as an ordinary one.
  if (auto handle = d_.host.boundedConversationTurn(); handle && handle->turnReference() == expected) {
    conversation = handle;
  }
  if (conversation) {
    const auto& transition = response.sessionTransition;
    // Inside a conversation the answer must be converse with continueSession. A missing
    // conversation id is accepted; one that is given must equal the handle's, compared in lower
    // case so that letter case does not matter.
    const bool bound = response.outcome == AgentLoopOutcome::converse && transition &&
                       transition->action == AgentLoopSessionAction::continueSession &&
                       (!transition->conversationID || text::lowercased(*transition->conversationID) ==
                                                           conversation->conversationID.lowercaseString());
    if (!bound) {
      // The conversation is stopped before the refusal goes out, since an answer that does not
      // bind to it cannot carry it on.
      d_.host.stopBoundedConversationFailSafe();
      refuse("response_conversation_binding_invalid", response.canonicalText, sourceResult, expected,
             kConversationBindingInvalid);
      return std::nullopt;
    }
  }

  // With a snapshot id the host must authorise the references for this very turn. Without one, a
  // reference starting with ctxev_ has no snapshot to be checked against and the answer is
  // refused; other references pass, as does an empty list.
  if (response.contextSnapshotID) {
    if (!d_.host.authorizesContextEvidence(expected, *response.contextSnapshotID, response.evidenceRefs)) {
      refuse("response_evidence_binding_invalid", response.canonicalText, sourceResult, expected,
             kEvidenceBindingInvalid);
      return std::nullopt;
    }
  } else if (std::any_of(response.evidenceRefs.begin(), response.evidenceRefs.end(),
                         [](const std::string& ref) { return ref.starts_with("ctxev_"); })) {
    refuse("response_evidence_snapshot_missing", response.canonicalText, sourceResult, expected,
           kEvidenceSnapshotMissing);
    return std::nullopt;
  }

  // The completion handle carries no sensitivity here: an answer that was streamed counts as personal.
  const bool streamed = response.semanticResponseCompletion != nullptr;
  QuestionAnswerResponseInput input;
  input.question = sourceResult.rawText;
  input.canonicalAnswer = response.canonicalText;
  input.gatewaySpokenSummary = response.spokenSummary;
  input.evidenceRefs = response.evidenceRefs;
  input.turnID = expected.idString();
  input.generation = expected.generation;
  input.containsPersonalContext = streamed || !response.evidenceRefs.empty();
  input.languageOverride = response.language;
  input.contextSnapshotID = response.contextSnapshotID;
  input.sourceAvailability = std::move(sources);
  input.deliveryHint = deliveryHint(response.requestedSurface);
  input.responseOutcome = responseOutcome(response.outcome);
  // A streamed answer is reconciled later with words already spoken, and a receipt proof travels
  // with its text, so in both cases the planner is told to leave the canonical bytes as they are.
  input.preserveCanonicalBytes = streamed || response.terminalReceiptProof.has_value();
  input.agentReceiptProof = response.terminalReceiptProof;
  input.sealedAt = d_.clock.wallNow();
  try {
    // The input is moved into the planner, so the failure path below works from response and
    // sourceResult. The conversation's history gets the final text, or the raw transcript when the
    // final text is empty.
    return Admitted{fnBoundaryGeneration, conversation, QuestionAnswerResponsePlanner::plan(std::move(input)),
                    sourceResult.finalText.empty() ? sourceResult.rawText : sourceResult.finalText};
  } catch (const std::exception&) {
    d_.host.revokeActiveSemanticResponseSession(SemanticResponseStreamRevocation::terminalError);
    // With a receipt proof the slip gets the user's own words, so an answer whose proof could not
    // be sealed does not appear there. Without one the canonical answer is shown.
    if (response.terminalReceiptProof) {
      refuse("response_envelope_seal_failed", sourceResult.rawText, sourceResult, expected, kReceiptProofFailed);
    } else {
      refuse("response_envelope_seal_failed", response.canonicalText, sourceResult, expected, kSealFailed);
    }
    return std::nullopt;
  }
}

UnifiedResponseProjection::Planned UnifiedResponseProjection::plan(const Admitted& admitted,
                                                                   const VoiceTurnResponse& response,
                                                                   const TurnReference& expected,
                                                                   PrivacyEffectPermit privacyPermit) const {
  const ResponseEnvelope& envelope = admitted.planned.envelope;
  const ResponseModeSnapshot stored = d_.responseMode();
  ResponseModeSnapshot effective = stored;
  // The override changes only the mode; the generation stays the stored one. The policy engine
  // sees this copy, while the permit below is issued from the untouched snapshot.
  if (response.responseModeOverride) effective.mode = responseMode(*response.responseModeOverride);

  // One reading of the route serves both the environment and the permit. The issuer refuses a
  // route that differs from the environment's, so two readings with a route change between them
  // would cost the answer its audio.
  const AudioOutputRouteSnapshot route = d_.currentRoute();
  const ResponseEnvironment environment = d_.environment(route);

  Planned planned;
  planned.mode = effective;
  planned.environment = environment;
  planned.overrides = {response.voiceProfileOverride, d_.scopedVoiceProfileOverrides(expected).second};

  std::optional<ResolvedVoiceSnapshot> voice;
  if (const AppVoiceRuntime* runtime = d_.voiceRuntime ? d_.voiceRuntime() : nullptr) {
    // A voice that fails to resolve is no error here: without it no permit is requested, and
    // speech in the plan is suppressed below.
    try {
      voice = runtime->resolve(envelope.language(), planned.overrides.first, planned.overrides.second,
                               d_.clock.wallNow(), AppVoiceRuntime::continuousNanoseconds(d_.clock));
    } catch (const std::exception&) {
      voice.reset();
    }
  }
  if (voice) {
    planned.permit = d_.permits.makeTurnVoiceAudioPermit(envelope, stored, privacyPermit, environment, route, *voice,
                                                         response.semanticAudioIntent, admitted.fnBoundaryGeneration);
  }

  ReplyPolicyRequest request{envelope, effective, admitted.planned.contentShape,
                             surfaceOverride(response.requestedSurface), planned.permit, std::nullopt, environment};
  planned.plan = ReplyPolicyEngine::plan(request);
  // The policy can still plan speech when there is no permit. Passing true keeps the answer
  // visible in place of the speech; false, used for answers already heard early, drops the speech
  // without that.
  if (planned.plan.speech != ResponseSpeechProjection::none && !planned.permit) {
    planned.plan = planned.plan.suppressingSemanticSpeech(true);
  }
  return planned;
}

// Ends a turn for which no delivery stands. Both the ledger's turn and the session's must be
// closed, or one of them would go on waiting for an answer.
void UnifiedResponseProjection::abort(const TurnReference& expected) {
  d_.host.cancelLedgerTurn(expected);
  d_.host.settleSessionTurn(expected, Settlement::aborted);
}

// Returns true only when a sample was registered, so that deliver knows whether there is one to
// cancel after a rejection. Without a recorder or an end-of-speech time there is nothing to
// measure from, and no sample is made.
bool UnifiedResponseProjection::registerFirstTalk(bool speaks, const TurnReference& answering,
                                                  const std::string& correlationID) {
  if (d_.performance == nullptr) return false;
  if (d_.syntheticQAProjections != nullptr) {
    // The synthetic turn's speech ended when its feed did, which is what its reply is timed from.
    const auto endOfSpeech = d_.syntheticQAProjections->syntheticEndOfSpeechNanoseconds();
    if (!speaks || !endOfSpeech) return false;
    d_.performance->registerSample(correlationID, {LivePerformanceSampleKind::firstTalk, *endOfSpeech, true, true});
    return true;
  }
  if (!d_.committedTurn) return false;
  const auto committed = d_.committedTurn();
  // An absent committed turn is passed on as two empty values, and an empty result registers
  // nothing.
  const auto endOfSpeech = FirstTalkMeasurementAnchor::endOfSpeechNanoseconds(
      speaks, committed ? std::optional(committed->first) : std::nullopt,
      committed ? std::optional(committed->second) : std::nullopt, answering);
  if (!endOfSpeech) return false;
  d_.performance->registerSample(correlationID, {LivePerformanceSampleKind::firstTalk, *endOfSpeech, true, true});
  return true;
}

void UnifiedResponseProjection::deliver(const Admitted& admitted, Planned planned, const VoiceTurnResponse& response,
                                        const TurnReference& expected, PrivacyEffectPermit privacyPermit) {
  const ResponseEnvelope& envelope = admitted.planned.envelope;
  // A streamed answer may have waited since admission, so the turn and the fn boundary are tested
  // once more. Both the completion and the permit are revoked, because either could still carry
  // audio for a turn that is over.
  if (!ownsTurn(expected, privacyPermit) ||
      d_.host.acceptedPhysicalFnBoundaryGeneration() != admitted.fnBoundaryGeneration) {
    if (response.semanticResponseCompletion) {
      response.semanticResponseCompletion->revokeImmediately(SemanticResponseStreamRevocation::cancelled);
    }
    if (planned.permit) planned.permit->revoke();
    if (d_.syntheticQAProjections != nullptr) d_.syntheticQAProjections->failSyntheticQA("response_projection_boundary_revoked");
    return;
  }

  // A working copy: the suppression below changes this one and leaves planned.plan as it was. The
  // rest of the method must read the copy, or it would speak what was just withdrawn.
  ResponseDeliveryPlan plan = planned.plan;
  // The rest of an answer spoken early needs the same audio as its sealed speech: without it the answer is shown.
  if ((plan.speech != ResponseSpeechProjection::none || planned.semanticSpeaks) &&
      !(planned.permit && planned.permit->permitsAudioPolicy(d_.audioPolicy()))) {
    if (response.semanticResponseCompletion) {
      response.semanticResponseCompletion->revokeImmediately(SemanticResponseStreamRevocation::environmentBecameUnsafe);
    }
    // Cleared together with the speech. Left in place, it would still be handed on further down
    // although the audio is no longer permitted.
    planned.continuation.reset();
    if (admitted.conversation &&
        d_.host.boundedConversationSemanticPlaybackMatches(*admitted.conversation, envelope.responseID())) {
      // Replaces an ending that may have promised more speech, so a conversation still playing
      // this reply does not wait for an utterance that will not come.
      planned.finalProjection = BoundedConversationSemanticFinalProjection::textOnly();
    }
    plan = plan.suppressingSemanticSpeech(true);
    planned.semanticSpeaks = false;
  }
  const bool speaks = plan.speech != ResponseSpeechProjection::none;

  // Nothing would be said, shown or sounded, so the turn is aborted instead of counted as
  // delivered. Early speech counts as output here even though the plan itself is empty.
  if (!speaks && !planned.semanticSpeaks && plan.text.kind() == ResponseTextProjection::Kind::none &&
      plan.earcon == ResponseEarconProjection::none) {
    d_.host.log("response_projection_empty");
    if (d_.syntheticQAProjections != nullptr) return d_.syntheticQAProjections->failSyntheticQA("response_projection_empty");
    abort(expected);
    return;
  }
  SyntheticQAProjections* qa = d_.syntheticQAProjections;
  const bool onSlip = plan.text.kind() == ResponseTextProjection::Kind::resultSlip;
  if (qa != nullptr) {
    // A QA run accepts an answer that is shown or spoken; an earcon alone is not enough. Speech
    // also needs the synthetic end of speech, without which its first talk could not be timed. An
    // answer with both surfaces is staged as the slip, because onSlip is asked first.
    if (!onSlip && !speaks) return qa->failSyntheticQA("response_projection_missing_surface");
    if (speaks && !qa->syntheticEndOfSpeechNanoseconds()) return qa->failSyntheticQA("synthetic_end_of_speech_missing");
    if (!qa->stageSyntheticQAProjection(envelope, onSlip ? SyntheticQAProjections::Surface::resultSlip
                                                         : SyntheticQAProjections::Surface::voice)) {
      if (planned.permit) planned.permit->revoke();
      return;
    }
  }

  const std::string& responseID = envelope.responseID();
  // Held before the speech is queued, so that its first sample finds the reply it belongs to.
  if (admitted.conversation && planned.finalProjection) {
    if (!d_.host.boundedConversationSemanticReplySealed(*admitted.conversation, responseID, response.canonicalText,
                                                        *planned.finalProjection, speaks, planned.continuation,
                                                        privacyPermit)) {
      // The conversation did not accept the sealed reply. The permit is revoked and the
      // coordinator is never called, so no sealed speech follows.
      if (planned.permit) planned.permit->revoke();
      return;
    }
  } else if (admitted.conversation && speaks) {
    // The spoken reply completes the conversation's turn from its playback; an answer only shown does so once it
    // was delivered and the turn settled, below.
    d_.host.boundedConversationReplyDelivered(*admitted.conversation, admitted.userText, response.canonicalText,
                                              SealedResponseSpeech::correlationID(responseID));
  }
  if (speaks) {
    // Must be in place before the coordinator delivers, because the sealed speech port looks both
    // up by response id and drops a voice-turn answer whose permit is missing.
    d_.registrations.setSelection(responseID,
                                  PendingResponseVoices::Selection{expected, planned.overrides.first,
                                                                   planned.overrides.second});
    if (planned.permit) d_.registrations.setPermit(responseID, planned.permit);
  }
  const std::string speechCorrelation = SealedResponseSpeech::correlationID(responseID);
  // A streamed answer is heard through its clauses and their rest, not its sealed speech, and its clause may have
  // been heard even when the rest ends as text: its first talk is timed all the same, completed by the first clause
  // heard.
  const auto streamed = std::dynamic_pointer_cast<SemanticResponseCompletion>(response.semanticResponseCompletion);
  // Stays false when the completion is of another type, as the cast then gives null.
  const bool heardEarly = streamed && streamed->didEmitEarlySpeech;
  const bool timed = registerFirstTalk(speaks || planned.semanticSpeaks || heardEarly, expected, speechCorrelation);
  const ResponseDeliveryDispatchResult result =
      d_.coordinator.deliver(envelope, plan, ResponseDeliveryInvocation::initial);
  // Clears what the speech port did not take, for example after a rejected delivery. A selection
  // or permit must not outlive its response.
  d_.registrations.remove(responseID);

  if (const auto* rejection = std::get_if<ResponseDeliveryRejection>(&result)) {
    // A rejected delivery leaves no reply to time, and the sample would otherwise stay open. A QA
    // run then reports the failure and returns before the turn is aborted here.
    if (timed) d_.performance->cancel(speechCorrelation);
    d_.host.log(std::string(kRejectedLog) + std::string(caseName(*rejection)));
    d_.host.revokeActiveSemanticResponseSession(SemanticResponseStreamRevocation::terminalError);
    if (qa != nullptr) return qa->failSyntheticQA("response_projection_rejected");
    abort(expected);
    if (admitted.conversation) d_.host.cancelBoundedConversationSemanticPlaybackForFailure();
    return;
  }
  const auto& handle = std::get<ResponseDeliveryHandle>(result);
  // A synthetic QA run keeps nothing of the owner's: its answer is shown, not retained.
  if (qa == nullptr && plan.text.kind() == ResponseTextProjection::Kind::resultSlip &&
      handle.retentionReceipt != ResponseRetentionReceipt::retained &&
      handle.retentionReceipt != ResponseRetentionReceipt::ephemeralStaged) {
    // An answer meant for the slip but not retained could not be opened again afterwards. The
    // delivery is therefore withdrawn, and the turn ends as aborted although the coordinator had
    // accepted it.
    d_.coordinator.revoke(handle);
    d_.host.revokeActiveSemanticResponseSession(SemanticResponseStreamRevocation::terminalError);
    abort(expected);
    if (admitted.conversation) d_.host.cancelBoundedConversationSemanticPlaybackForFailure();
    d_.host.reportRecentResultUnavailable();
    return;
  }

  // The delivery stands from here on. The speaking line is set only now, after the coordinator has
  // run, so an utterance that ended during delivery has already reported its outcome by this time.
  d_.host.cancelLedgerTurn(expected);
  if (speaks || planned.semanticSpeaks) {
    d_.host.setState(AppState::speaking,
                     std::string(admitted.planned.contentShape == ResponseContentShape::shortText ? kSpeakingShort
                                                                                                  : kSpeakingSummary));
  } else {
    d_.host.setState(AppState::idle, std::string(kShownOnly));
  }
  // The steps below that report to the conversation or return the line to idle depend on this
  // result, so a turn that could not be settled is not reported as answered. Projecting a
  // continuation directly does not ask for it.
  const bool settled = d_.host.settleSessionTurn(expected, Settlement::delivered);
  if (qa != nullptr) {
    // A shown answer completes once the slip shows it on request; a spoken one at once, its speech observed apart.
    if (onSlip) {
      qa->reopenSyntheticQAResult(envelope);
    } else {
      qa->completeSyntheticQAProjection();
    }
  }
  if (planned.finalProjection) {
    // The conversation's playback decides when the rest is spoken.
    if (settled) d_.host.recordBoundedConversationSemanticFinalProjection(*planned.finalProjection, responseID);
    // Returning here keeps the code below from queuing the continuation a second time beside the
    // conversation's playback.
    return;
  }
  // No conversation playback holds this reply, so the rest goes to the speech queue directly under
  // the same privacy permit.
  if (planned.continuation && d_.projectSemanticContinuation) {
    d_.projectSemanticContinuation(*planned.continuation, privacyPermit);
  } else if (planned.semanticSpeaks && !speaks && settled) {
    // Everything was heard early: no playback is left whose end would take the speaking line down.
    d_.host.idleAfterSpeech();
  }
  // Replies with sealed speech were reported before delivery under their utterance's id. This
  // covers the others, and the empty id says that no sealed utterance will follow.
  if (admitted.conversation && settled && !speaks) {
    d_.host.boundedConversationReplyDelivered(*admitted.conversation, admitted.userText, response.canonicalText,
                                              std::nullopt);
  }
}

// Works out what remains to be said of a streamed answer and then delivers it, at once or after
// waiting for the early clause to end. While this object lives, a path either calls deliver once
// or revokes and returns; doing both, or neither, would answer the turn twice or leave it hanging.
void UnifiedResponseProjection::finishSemantic(Admitted admitted, Planned planned, const VoiceTurnResponse& response,
                                               const TurnReference& expected, PrivacyEffectPermit privacyPermit) {
  const auto handle = std::dynamic_pointer_cast<SemanticResponseCompletion>(response.semanticResponseCompletion);
  // These helpers refer to planned, so they may run only before it is moved into deliver or into
  // the awaited callback, which edits its own copy directly. Both drop the sealed speech; visible
  // also keeps the answer on show, and silent is for an answer that early speech already carries.
  const auto visible = [&planned] { planned.plan = planned.plan.suppressingSemanticSpeech(true); };
  const auto silent = [&planned] { planned.plan = planned.plan.suppressingSemanticSpeech(false); };
  // A copy, since admitted is moved into the callback below while the id is still needed.
  const std::string responseID = admitted.planned.envelope.responseID();
  // The conversation's reply whose beginning is being spoken ends as text when the rest cannot be reconciled.
  const bool matched =
      admitted.conversation && d_.host.boundedConversationSemanticPlaybackMatches(*admitted.conversation, responseID);
  const auto textOnly = [&planned, matched] {
    if (matched) planned.finalProjection = BoundedConversationSemanticFinalProjection::textOnly();
  };
  if (!handle) {
    // Early speech this projection cannot finish: show the answer, never say it twice.
    visible();
    textOnly();
    deliver(admitted, std::move(planned), response, expected, privacyPermit);
    return;
  }
  // Points into admitted and must not be used once admitted has been moved into the callback.
  const ResponseEnvelope& envelope = admitted.planned.envelope;

  std::optional<ResolvedVoiceSnapshot> voice;
  if (const AppVoiceRuntime* runtime = d_.voiceRuntime ? d_.voiceRuntime() : nullptr) {
    try {
      // Resolved in the completion's concrete language, whereas planning used the envelope's; the
      // two need not be the same. The overrides are those planning stored.
      voice = runtime->resolve(handle->concreteLanguage, planned.overrides.first, planned.overrides.second,
                               d_.clock.wallNow(), AppVoiceRuntime::continuousNanoseconds(d_.clock));
    } catch (const std::exception&) {
      voice.reset();
    }
  }
  // An epoch that is no longer accepted leaves this empty, and finalisation is then skipped just
  // as it is without a voice.
  const std::optional<std::uint64_t> epoch = d_.acceptedEpoch ? d_.acceptedEpoch(privacyPermit) : std::nullopt;
  std::optional<SemanticResponseFinalization> finalization;
  // Set only after finalize has returned. It separates an empty finalization that came back from
  // the call, handled further down, from a call that threw or was never made.
  bool finalized = false;
  if (voice && epoch) {
    try {
      finalization = handle->finalize(envelope, planned.plan, admitted.planned.contentShape,
                                      SemanticResponseRuntimeSnapshot{planned.mode, *epoch, handle->sensitivity,
                                                                      planned.environment, *voice});
      finalized = true;
    } catch (const std::exception&) {
      finalized = false;
    }
  }
  if (!finalized) {
    // If no clause was emitted, the plan stands and the sealed answer may be spoken in full. If
    // one was, speaking the whole answer would repeat its beginning, so it is shown instead.
    if (handle->didEmitEarlySpeech) {
      visible();
      textOnly();
    }
    deliver(admitted, std::move(planned), response, expected, privacyPermit);
    return;
  }
  // Asked again after finalisation. An answer whose turn was lost by now is neither spoken nor
  // shown.
  if (!ownsTurn(expected, privacyPermit)) {
    d_.host.revokeActiveSemanticResponseSession(SemanticResponseStreamRevocation::cancelled);
    if (planned.permit) planned.permit->revoke();
    return;
  }
  // The call returned but gave no account of what was heard, so the answer is shown even if no
  // clause was emitted.
  if (!finalization) {
    visible();
    textOnly();
    deliver(admitted, std::move(planned), response, expected, privacyPermit);
    return;
  }

  if (const auto reconciliation = finalization->reconciliation) {
    // Waiting needs both the main executor and the clock. Without them nobody can tell how much
    // was heard, and the answer is shown rather than risk saying part of it twice.
    if (main_ == nullptr || waitClock_ == nullptr) {
      visible();
      textOnly();
      deliver(admitted, std::move(planned), response, expected, privacyPermit);
      return;
    }
    // What was heard of the early clause decides; its playback ends on main, so the wait cannot hold it up. The
    // completion keeps the reconciliation alive while it is awaited.
    auto finish = [this, alive = std::weak_ptr<char>(alive_), reconciliation, admitted = std::move(admitted),
                   planned = std::move(planned), response, expected, privacyPermit, handle, matched,
                   responseID](Outcome<std::optional<SemanticSpeechReconciliationDisposition>> outcome) mutable {
      // Must come first: the object may be gone when the outcome arrives, and everything below
      // goes through it. The captured weak pointer can be tested without touching it.
      if (alive.expired()) return;
      std::optional<SemanticSpeechReconciliationDisposition> disposition;
      // Taking the value throws when the wait failed. The disposition is then empty and is read as
      // cancelled below, so a failed wait ends as text.
      try {
        disposition = std::move(outcome).value();
      } catch (const std::exception&) {
        disposition.reset();
      }
      if (!ownsTurn(expected, privacyPermit)) {
        // The completion is revoked directly and not through the host's active session, so a
        // session that a later turn opened during the wait is not touched.
        handle->revokeImmediately(SemanticResponseStreamRevocation::cancelled);
        if (planned.permit) planned.permit->revoke();
        return;
      }
      using Kind = SemanticSpeechReconciliationDisposition::Kind;
      const Kind kind = disposition ? disposition->kind : Kind::cancelled;
      if (matched) {
        // A reply held by the conversation's playback also needs a stated ending, which that
        // method adds before it delivers.
        finishBoundedReconciliation(std::move(admitted), std::move(planned), response, expected, privacyPermit,
                                    handle, responseID, std::move(disposition));
        return;
      }
      // A continuation drops the sealed speech and has the rest said after delivery;
      // alreadyComplete drops it with nothing left to say. fullSealed leaves the plan alone, so
      // the whole answer is spoken. Every other kind, including a continuation that came without
      // its projection, ends as text.
      if (kind == Kind::continuation && disposition->projection) {
        planned.plan = planned.plan.suppressingSemanticSpeech(false);
        planned.continuation = std::move(disposition->projection);
        planned.semanticSpeaks = true;
      } else if (kind == Kind::alreadyComplete) {
        planned.plan = planned.plan.suppressingSemanticSpeech(false);
        planned.semanticSpeaks = true;
      } else if (kind != Kind::fullSealed) {
        planned.plan = planned.plan.suppressingSemanticSpeech(true);
      }
      deliver(admitted, std::move(planned), response, expected, privacyPermit);
    };
    // The callback may run after this method has returned, so it holds its own copies of response
    // and expected, which came in by reference. Returning right after is required: admitted and
    // planned were moved away and are not usable here.
    spawn<std::optional<SemanticSpeechReconciliationDisposition>>(
        *main_, reconciliation->resolve(*waitClock_, earlyClauseWait(response)), std::move(finish));
    return;
  }

  // A clause was emitted, but there is no reconciliation to say how much of it was heard. The
  // conversation's reply is therefore closed as text, without guessing where to go on.
  if (matched && handle->didEmitEarlySpeech) {
    visible();
    textOnly();
    deliver(admitted, std::move(planned), response, expected, privacyPermit);
    return;
  }
  using Speech = SemanticResponseFinalSpeech::Kind;
  // The flag decides whether the plan's own speech goes, and the kind decides what takes its
  // place. For a continuation or a complete answer early speech is the carrier, so the plan falls
  // silent; in the last two cases nothing else carries the answer, so it must be made visible.
  const bool suppress = finalization->suppressStandardSealedSpeech;
  switch (finalization->speech.kind) {
    case Speech::continuation:
      planned.continuation = finalization->speech.projection;
      // False when the kind came without a projection, so deliver does not count on speech that
      // will not follow.
      planned.semanticSpeaks = planned.continuation.has_value();
      if (suppress) silent();
      break;
    case Speech::alreadyComplete:
      planned.semanticSpeaks = true;
      if (suppress) silent();
      break;
    case Speech::useSealedDelivery:
    case Speech::suppressSealedSpeech:
      if (suppress) visible();
      break;
  }
  deliver(admitted, std::move(planned), response, expected, privacyPermit);
}

// The conversation's reply whose beginning was spoken: what was heard decides how its playback ends; a permit the
// fence dropped ends it as text.
void UnifiedResponseProjection::finishBoundedReconciliation(
    Admitted admitted, Planned planned, const VoiceTurnResponse& response, const TurnReference& expected,
    PrivacyEffectPermit privacyPermit, const std::shared_ptr<SemanticResponseCompletion>& handle,
    const std::string& responseID, std::optional<SemanticSpeechReconciliationDisposition> disposition) {
  // Reached only when the playback matched before the wait, so the conversation is known to be
  // set. The match is asked for again because playback may have ended or moved on in the meantime.
  if (!d_.host.boundedConversationSemanticPlaybackMatches(*admitted.conversation, responseID)) {
    // The conversation moved on (a barge-in opened the next turn) or its playback already ended.
    handle->revokeImmediately(SemanticResponseStreamRevocation::cancelled);
    if (planned.permit) planned.permit->revoke();
    return;
  }
  using Kind = SemanticSpeechReconciliationDisposition::Kind;
  // A permit that is no longer accepted turns whatever was heard into cancelled, and so does a
  // missing disposition. That is also why the branches below may dereference the disposition once
  // the kind has matched.
  const Kind kind = disposition && d_.host.acceptsPrivacyEffect(privacyPermit, expected) ? disposition->kind
                                                                                          : Kind::cancelled;
  using Final = BoundedConversationSemanticFinalProjection;
  if (kind == Kind::fullSealed && disposition->projection) {
    // The plan keeps its speech, and the conversation is given the sealed utterance's id to
    // follow. If deliver withdraws the audio while this playback still matches, it replaces this
    // ending with text only.
    planned.finalProjection = Final::fullFallback(SealedResponseSpeech::correlationID(responseID));
  } else if (kind == Kind::continuation && disposition->projection) {
    // The id must equal the one the announcement will carry. Both sides build it with the same
    // function, so response r1 gives semantic_r1_continuation here and in the queue.
    planned.finalProjection = Final::continuation(SemanticSpeechAnnouncements::continuationCorrelationID(responseID));
    planned.continuation = std::move(disposition->projection);
    planned.semanticSpeaks = true;
    planned.plan = planned.plan.suppressingSemanticSpeech(false);
  } else if (kind == Kind::alreadyComplete) {
    // Nothing more will be queued, so this ending names no utterance. semanticSpeaks still has to
    // be set, or deliver could take the silenced plan for an empty one and abort the turn.
    planned.finalProjection = Final::alreadyComplete();
    planned.semanticSpeaks = true;
    planned.plan = planned.plan.suppressingSemanticSpeech(false);
  } else {
    // Takes cancelled as well as a fullSealed or continuation that lacks its projection: the
    // spoken beginning stays as it was and the answer is shown.
    planned.finalProjection = Final::textOnly();
    planned.plan = planned.plan.suppressingSemanticSpeech(true);
  }
  // Each branch above has set finalProjection, so deliver has the conversation hold the sealed
  // reply before it dispatches, and afterwards leaves the continuation to that playback.
  deliver(admitted, std::move(planned), response, expected, privacyPermit);
}

}  // namespace roridud
