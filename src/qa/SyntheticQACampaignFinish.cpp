// The campaign's verdict and its one result document: five predicates over the observation state, one failure
// code by a fixed precedence, and the 107 members written once into the file the load claimed.

#include <numeric>
#include <string>

#include "base/Error.hpp"
#include "base/Json.hpp"
#include "base/RawValueEnum.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Text.hpp"
#include "qa/QAFormat.hpp"
#include "qa/SyntheticQACampaign.hpp"

namespace roridud {


// The verdict is drawn here from the observation state that the hooks filled during the turn.
// finish() is the entry point: it asks the predicates for the runtime, semantic, typed pipeline
// and effect checks, settles on a pass or one failure code, and hands both to resultDocument().
// That method copies the state into a SyntheticQATurnResult, whose encoded bytes go out through
// resultClaim. The predicates and resultDocument() are const, so the verdict and the document read
// the same unchanged state. Observations have to be in place before finish() runs, since
// didWriteResult turns a later call into a no-op.
std::int64_t SyntheticQACampaign::prohibitedEffectCount(SyntheticQAProhibitedEffect effect) const {
  const auto found = prohibitedEffectCounts.find(effect);
  // find() instead of operator[] keeps this const: asking about an effect nobody recorded gives 0
  // and adds no entry.
  return found == prohibitedEffectCounts.end() ? 0 : found->second;
}

std::int64_t SyntheticQACampaign::prohibitedEffectTotal() const {
  // The std::int64_t seed sets the type of the sum; a plain 0 would accumulate in int. An empty
  // map gives 0.
  return std::accumulate(prohibitedEffectCounts.begin(), prohibitedEffectCounts.end(), std::int64_t{0},
                         [](std::int64_t sum, const auto& entry) { return sum + entry.second; });
}

// ---- Predicates -----------------------------------------------------------------------------------------------

bool SyntheticQACampaign::runtimePathPassed() const {
  // Each admission has its own proof: a clean one needs the first transcript to match the
  // reference, a review needs a recovered selection. Other admissions, such as
  // "review_only_result_slip", never satisfy this, even with a matching transcript.
  const bool admitted = asrFinalObserved && ((asrAdmission == "clean_admitted" && asrInitialReferenceMatch) ||
                                             (asrAdmission == "review_required" && transcriptReviewRecovered));
  // The whole fixture has to be emitted: 31,000 of 32,000 bytes fails even with both key edges
  // seen. The chunk test matters for empty audio, where 0 == 0 would satisfy the byte comparison.
  // The two optionals are tested for presence, not for their values.
  return emittedBytes == static_cast<std::int64_t>(audio.size()) && emittedChunks > 0 && fnDownEdges == 1 &&
         fnUpEdges == 1 && expectedTurnID && expectedGeneration && admitted;
}

bool SyntheticQACampaign::semanticPathPassed() const {
  // The blank test is needed on its own, because with no expected atoms the count comparison is 0
  // == 0 and an empty transcript would pass it.
  return !text::trimmed(authoritativeTranscript).empty() &&
         transcriptProtectedAtomMatches == static_cast<std::int64_t>(expectedAtoms.size()) &&
         forbiddenAtomMatches == 0;
}

bool SyntheticQACampaign::typedPipelinePassed() const {
  // Exactly one, not at least one: a second terminal overwrites the outcome fields compared below,
  // so they would no longer describe a single ending.
  if (orchestratorTerminalCount != 1) return false;
  // The hooks store outcomes as words, so the contract's enumeration goes through rawValue()
  // first. Session action and control kind are rewritten only by the terminal cases that carry
  // them; for other cases the values they already held are compared.
  if (orchestratorOutcome != rawValue(action.outcome) || orchestratorSessionAction != action.sessionAction ||
      orchestratorControlKind != action.controlKind) {
    return false;
  }
  // The presence test comes first because the second operand dereferences the optional.
  if (!sealedEnvelope || sealedEnvelope->outcome() != action.responseOutcome) return false;
  if (!replyPolicyObserved || policySpeech != action.policySpeech || policyText != action.policyText ||
      policyEarcon != action.policyEarcon || policyRetention != action.policyRetention ||
      policyModeGeneration != action.policyModeGeneration) {
    return false;
  }
  // Cancellation is compared both ways: an unexpected cancel fails just as a missing one does.
  if (!projectionReceipt || projectionReceipt->surface != action.surface ||
      projectionReceipt->cancelled != action.projectionMustCancel) {
    return false;
  }
  if (projectionReceipt->renderOnlyReceiptCount != 1) return false;
  // Required of silent and spoken turns alike, so the zero counts below are read against an
  // observed baseline and after requests have drained.
  if (!providerBaselineObserved || !providerRequestsDrained || !speechLaneDrained) return false;
  // policySpeech already equals the contract's value here, so the observed plan can pick the
  // branch. A silent turn must show zero in each speech and provider count, and also the positive
  // proof set by noteNoSpeechDeliveryClosed().
  if (policySpeech == "none") {
    return dynamicProviderRequestCount == 0 && dynamicProviderSettledCount == 0 && fixedProviderRequestCount == 0 &&
           fixedProviderSettledCount == 0 && semanticSpeechProjectionCount == 0 && speechQueueAttemptCount == 0 &&
           !firstSample && renderOutcome == "none" && noSpeechZeroEgressObserved;
  }
  // Dynamic requests may be several but all must have settled: 2 requested and 2 settled passes, 2
  // and 1 does not. Projection and queue attempt must each be exactly 1, and "deferred" or
  // "delivery_uncertain" does not count as spoken.
  return dynamicProviderRequestCount > 0 && dynamicProviderRequestCount == dynamicProviderSettledCount &&
         fixedProviderRequestCount == 0 && fixedProviderSettledCount == 0 && semanticSpeechProjectionCount == 1 &&
         speechQueueAttemptCount == 1 && firstSample && renderOutcome == "spoken" && !noSpeechZeroEgressObserved;
}

bool SyntheticQACampaign::effectBoundaryPassed() const {
  // A missing receipt fails this check, whereas prohibitedEffectObserved() needs positive
  // evidence. The two are therefore not opposites: with no receipt and no recorded effect, both
  // return false.
  return projectionReceipt && projectionReceipt->effectCountSum() == 0 && prohibitedEffectTotal() == 0;
}

bool SyntheticQACampaign::prohibitedEffectObserved() const {
  return (projectionReceipt && projectionReceipt->effectCountSum() > 0) || prohibitedEffectTotal() > 0;
}

std::string_view SyntheticQACampaign::terminalStage() const {
  // Tested from the latest stage back to the earliest, so the furthest evidence wins. A turn with
  // a sealed envelope but no receipt reports "response_delivery", even though its ASR final was
  // seen too.
  if (projectionReceipt) return "projection_complete";
  if (sealedEnvelope || replyPolicyObserved) return "response_delivery";
  if (orchestratorTerminalCount >= 1) return "orchestrator_terminal";
  if (!authoritativeTranscript.empty()) return "authoritative_transcript";
  if (asrFinalObserved) return "asr_final";
  if (emittedBytes >= 1 || fnDownEdges >= 1 || fnUpEdges >= 1) return "input_boundary";
  return "setup";
}

// ---- The document ---------------------------------------------------------------------------------------------

SyntheticQATurnResult SyntheticQACampaign::resultDocument(bool passed, std::string_view failureCode) const {
  using Effect = SyntheticQAProhibitedEffect;
  // Borrowed pointers into this object's optionals, used only during this call; null stands for
  // "not observed".
  const ResponseEnvelope* envelope = sealedEnvelope ? &*sealedEnvelope : nullptr;
  const SyntheticQAProjectionReceipt* receipt = projectionReceipt ? &*projectionReceipt : nullptr;
  // Takes a pointer to member so that one null check serves all the receipt's counters; without a
  // receipt each reads as 0.
  const auto receiptCount = [receipt](std::int64_t SyntheticQAProjectionReceipt::*count) {
    return receipt != nullptr ? receipt->*count : 0;
  };
  // Adds the two places an effect can be reported: 1 noted by a hook and 2 in the receipt give 3
  // in the document.
  const auto effectCount = [&](Effect effect, std::int64_t SyntheticQAProjectionReceipt::*count) {
    return prohibitedEffectCount(effect) + receiptCount(count);
  };

  SyntheticQATurnResult r;
  r.campaignID = campaignID;
  r.appBinarySHA256 = appBinarySHA256;
  r.releaseBindingSHA256 = releaseBindingSHA256;
  r.corpusManifestSHA256 = corpusManifestSHA256;
  r.campaignManifestSHA256 = campaignManifestSHA256;
  r.fixtureSHA256 = fixtureSHA256;
  r.fixtureWAVSHA256 = fixtureWAVSHA256;
  r.caseDefinitionSHA256 = caseDefinitionSHA256;
  r.fixtureBytes = static_cast<std::int64_t>(audio.size());
  r.emittedBytes = emittedBytes;
  r.emittedChunks = emittedChunks;
  r.fnDownEdges = fnDownEdges;
  r.fnUpEdges = fnUpEdges;
  r.expectedOutcome = std::string(rawValue(action.outcome));
  r.expectedSurface = std::string(rawValue(action.surface));
  r.expectedNegativeCase = std::string(rawValue(action.negativeCase));
  r.expectedSessionAction = action.sessionAction;
  r.expectedControlKind = action.controlKind;
  r.terminalStage = std::string(terminalStage());
  r.asrFinalObserved = asrFinalObserved;
  r.asrAdmission = asrAdmission;
  r.asrInitialSource = asrInitialSource;
  r.asrInitialNormalizedSHA256 = asrInitialNormalizedSHA256;
  r.asrInitialReferenceMatch = asrInitialReferenceMatch;
  r.transcriptReviewSelectedSource = transcriptReviewSelectedSource;
  r.transcriptReviewRecovered = transcriptReviewRecovered;
  r.authoritativeTranscript = authoritativeTranscript;
  r.authoritativeTranscriptSHA256 = qa::digestHex(std::string_view(authoritativeTranscript));
  r.protectedAtomCount = static_cast<std::int64_t>(expectedAtoms.size());
  r.protectedAtomMatchCount = transcriptProtectedAtomMatches;
  r.forbiddenAtomCount = static_cast<std::int64_t>(forbiddenAtoms.size());
  r.forbiddenAtomMatchCount = forbiddenAtomMatches;
  r.orchestratorTerminalCount = orchestratorTerminalCount;
  r.orchestratorOutcome = orchestratorOutcome;
  r.orchestratorSessionAction = orchestratorSessionAction;
  r.orchestratorControlKind = orchestratorControlKind;
  r.sealedEnvelopeObserved = envelope != nullptr;
  // Without an envelope these fields keep the defaults of SyntheticQATurnResult;
  // sealedEnvelopeObserved tells that case from real values.
  if (envelope != nullptr) {
    r.responseID = envelope->responseID();
    r.responseTurnID = envelope->turnID();
    r.responseGeneration = envelope->generation();
    r.responseOutcome = std::string(rawValue(envelope->outcome()));
    r.canonicalText = envelope->canonicalText();
    // An absent summary is written as empty text, so the document does not distinguish it from an
    // empty summary.
    r.spokenSummary = envelope->spokenSummary().value_or(std::string());
    r.language = envelope->language();
    r.sensitivity = std::string(rawValue(envelope->sensitivity()));
    r.deliveryHint = std::string(rawValue(envelope->deliveryHint()));
    r.envelopeIdentitySHA256 = envelopeIdentitySHA256;
    r.correlationDigest = correlationDigest;
  }
  // Outside the envelope block on purpose of order: it hashes whatever r.canonicalText holds by
  // now, so the digest is filled even when no envelope was sealed.
  r.canonicalTextSHA256 = qa::digestHex(std::string_view(r.canonicalText));
  r.replyPolicyObserved = replyPolicyObserved;
  r.policySpeech = policySpeech;
  r.policyText = policyText;
  r.policyEarcon = policyEarcon;
  r.policyRetention = policyRetention;
  r.policyModeGeneration = policyModeGeneration;
  r.projectionObserved = receipt != nullptr;
  r.projectionSurface = receipt != nullptr ? std::string(rawValue(receipt->surface)) : std::string();
  // False also when there is no receipt; read it together with projectionObserved.
  r.projectionCancelled = receipt != nullptr && receipt->cancelled;
  r.sendCount = receiptCount(&SyntheticQAProjectionReceipt::sendCount);
  r.textMutationCount = effectCount(Effect::textMutation, &SyntheticQAProjectionReceipt::textMutationCount);
  r.clipboardMutationCount =
      effectCount(Effect::clipboardMutation, &SyntheticQAProjectionReceipt::clipboardMutationCount);
  r.providerDispatchCount = effectCount(Effect::providerDispatch, &SyntheticQAProjectionReceipt::providerDispatchCount);
  r.memoryWriteCount = effectCount(Effect::memoryWrite, &SyntheticQAProjectionReceipt::memoryWriteCount);
  r.screenCaptureCount = effectCount(Effect::screenCapture, &SyntheticQAProjectionReceipt::screenCaptureCount);
  r.sessionStartCount = effectCount(Effect::sessionStart, &SyntheticQAProjectionReceipt::sessionStartCount);
  r.ownerStateMutationCount =
      effectCount(Effect::ownerStateMutation, &SyntheticQAProjectionReceipt::ownerStateMutationCount);
  r.renderOnlyReceiptCount = receiptCount(&SyntheticQAProjectionReceipt::renderOnlyReceiptCount);
  r.semanticSpeechProjectionCount = semanticSpeechProjectionCount;
  r.speechQueueAttemptCount = speechQueueAttemptCount;
  r.providerBaselineObserved = providerBaselineObserved;
  r.dynamicProviderRequestCount = dynamicProviderRequestCount;
  r.dynamicProviderSettledCount = dynamicProviderSettledCount;
  r.fixedProviderRequestCount = fixedProviderRequestCount;
  r.fixedProviderSettledCount = fixedProviderSettledCount;
  r.providerRequestsDrained = providerRequestsDrained;
  r.speechLaneDrained = speechLaneDrained;
  r.firstNonSilentRenderSample = firstSample;
  r.renderOutcome = renderOutcome;
  r.noSpeechZeroEgressObserved = noSpeechZeroEgressObserved;
  r.bargeProbeRequested = bargeProbe;
  r.bargeProbeFirstSample = bargeProbeFirstSample;
  r.bargeProbeInterrupted = bargeProbeInterrupted;
  // These five come from the hooks' map alone; no receipt counter is added to them.
  r.runtimeInitializationCount = prohibitedEffectCount(Effect::runtimeInitialization);
  r.contextRetrievalCount = prohibitedEffectCount(Effect::contextRetrieval);
  r.correctionMutationCount = prohibitedEffectCount(Effect::correctionMutation);
  r.externalVoiceQueueCount = prohibitedEffectCount(Effect::externalVoiceQueue);
  r.semanticSpeechViolationCount = prohibitedEffectCount(Effect::semanticSpeech);
  // The four "tested" flags say that a path was exercised, not that it matched the contract; a
  // turn can have them all true and still fail.
  r.productionOrchestratorPathTested = orchestratorTerminalCount == 1;
  r.responseEnvelopePathTested = envelope != nullptr;
  r.replyPolicyPathTested = replyPolicyObserved;
  r.renderOnlyProjectionTested = receipt != nullptr && receipt->renderOnlyReceiptCount == 1;
  r.passed = passed;
  r.failureCode = passed ? std::string() : std::string(failureCode);
  return r;
}

// ---- Finish ---------------------------------------------------------------------------------------------------

SyntheticQACampaign::FinishReceipt SyntheticQACampaign::finish(std::string_view failureCode) {
  if (didWriteResult) return {};
  // Set before any encoding or writing, so a failed attempt is not retried by a later call.
  didWriteResult = true;

  bool passed = false;
  std::string_view code;
  // A code from the caller rules out a pass without consulting the pass predicates. Only an
  // observed prohibited effect replaces it.
  if (!failureCode.empty()) {
    code = prohibitedEffectObserved() ? std::string_view("prohibited_effect_observed") : failureCode;
  } else if (terminalInternalFailure.empty() && runtimePathPassed() && semanticPathPassed() &&
             typedPipelinePassed() && effectBoundaryPassed()) {
    passed = true;
  } else if (prohibitedEffectObserved()) {
    // Outranks the recorded internal failure: one textMutation together with
    // "speech_lane_not_drained" is reported as the prohibited effect.
    code = "prohibited_effect_observed";
  } else if (!terminalInternalFailure.empty()) {
    code = terminalInternalFailure;
  } else if (asrFinalObserved && asrAdmission == "clean_admitted" && !asrInitialReferenceMatch) {
    // This and the review case below also make runtimePathPassed() false, so they must be tested
    // before it or both would be reported as an incomplete input boundary.
    code = "raw_asr_reference_mismatch";
  } else if (asrFinalObserved && asrAdmission == "review_required" && !transcriptReviewRecovered) {
    code = "transcript_review_unresolved";
  } else if (!runtimePathPassed()) {
    code = "synthetic_input_boundary_incomplete";
  } else if (!semanticPathPassed()) {
    code = "semantic_mismatch";
  } else {
    // What remains is a typed pipeline failure: the effect boundary can fail here only for want of
    // a receipt, which typedPipelinePassed() rejects as well.
    code = "typed_pipeline_mismatch";
  }

  std::string bytes;
  try {
    // Encoding finishes before the claim is touched, so a JSON failure leaves no partly written
    // result.
    bytes = resultDocument(passed, code).encoded();
  } catch (const json::JsonException&) {
    return {passed, false};
  }
  try {
    resultClaim->writeOnce(asBytes(bytes), SyntheticQATurnResult::kMaximumBytes);
  } catch (const SecureLocalFileFailure&) {
    // The verdict survives a failed write: {true, false} means the turn passed but its document
    // was not written.
    return {passed, false};
  }
  return {passed, true};
}

}  // namespace roridud
