// The campaign's observation hooks: what the production turn reports of the synthetic turn, checked against the
// expected identity and the action contract, and the completeness the driver asks before it finishes.

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "base/RawValueEnum.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "qa/QAFormat.hpp"
#include "qa/QAIdentityLabels.hpp"
#include "qa/SyntheticQACampaign.hpp"
#include "voiceturn/HostControlEffectAuthority.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {

namespace {

// Each hook takes one report from the turn, checks it against the expected identity or the action
// contract, and stores the words, counts and digests that the verdict later reads.
// noteExpectedTurn() has to come first, since the ASR final and the sealed envelope are refused
// without it. noteSealedEnvelope() must then precede the reply policy, the projection and any
// speech, which are matched to the stored envelope or its correlation ID. A refused report leaves
// a code in terminalInternalFailure, and observationsComplete() treats any such code as the end of
// the wait.
constexpr std::string_view kAdmissions[] = {"clean_admitted", "dictation_conflict_challenger_adopted",
                                           "review_required", "review_only_result_slip", "invalid_contract"};

// The shape of a UUID's text: its own lower-case hyphenated form.
bool isLowercaseUUIDText(std::string_view text) {
  // Parsing alone is not enough: a text that parses but is spelled differently from the canonical
  // form, for example in upper case, fails the round trip.
  const auto uuid = Uuid::parse(text);
  return uuid && uuid->lowercaseString() == text;
}

// The document's word for an enumeration value, each word given beside its case: a case added to or moved in an
// enumeration never takes another's word.
template <class E, std::size_t N>
std::string word(E value, const std::pair<E, std::string_view> (&words)[N]) {
  // A value missing from the table yields an empty string, which equals none of the listed words,
  // "none" included. The array reference lets N be deduced, so tables of different lengths share
  // this search.
  for (const auto& [known, text] : words) {
    if (known == value) return std::string(text);
  }
  return {};
}

using Speech = ResponseSpeechProjection;
using TextKind = ResponseTextProjection::Kind;
using Earcon = ResponseEarconProjection;
using Retention = ResponseRetentionPlan;
using RenderOutcome = SpeechCoordinatorOutcome;
// The words in these tables are a contract, not labels: typedPipelinePassed() compares the policy
// words with the action's strings, and "none" is also tested literally by the speech hooks.
constexpr std::pair<Speech, std::string_view> kSpeechWords[] = {
    {Speech::none, "none"}, {Speech::summary, "summary"}, {Speech::full, "full"}};
constexpr std::pair<TextKind, std::string_view> kTextWords[] = {{TextKind::insert, "insert"},
                                                                {TextKind::none, "none"},
                                                                {TextKind::resultSlip, "result_slip"},
                                                                {TextKind::explicitClipboard, "explicit_clipboard"}};
constexpr std::pair<Earcon, std::string_view> kEarconWords[] = {{Earcon::none, "none"},
                                                                {Earcon::success, "success"},
                                                                {Earcon::working, "working"},
                                                                {Earcon::attention, "attention"},
                                                                {Earcon::error, "error"}};
constexpr std::pair<Retention, std::string_view> kRetentionWords[] = {{Retention::ephemeral, "ephemeral"},
                                                                      {Retention::lastResponse, "last_response"},
                                                                      {Retention::durableReceipt, "durable_receipt"}};
// There is no "none" here, which leaves that word free to mean that no outcome has arrived;
// noteRenderOutcome() and observationsComplete() depend on it.
constexpr std::pair<RenderOutcome, std::string_view> kRenderOutcomeWords[] = {
    {RenderOutcome::spoken, "spoken"},
    {RenderOutcome::deferred, "deferred"},
    {RenderOutcome::deliveryUncertain, "delivery_uncertain"},
    {RenderOutcome::dropped, "dropped"},
    {RenderOutcome::failed, "failed"}};

}  // namespace

// ---- Failures and counts ------------------------------------------------------------------------------------

void SyntheticQACampaign::recordFailure(std::string_view code) { terminalInternalFailure = std::string(code); }

// Keeps the earliest code, while recordFailure() overwrites. So "speech_lane_not_drained" followed
// by "orchestrator_cancelled" through recordFailure() ends as the latter, and in the reverse order
// the latter also stays.
void SyntheticQACampaign::recordFailureIfNone(std::string_view code) {
  if (terminalInternalFailure.empty()) terminalInternalFailure = std::string(code);
}

// operator[] creates a missing entry at zero, so the first report of an effect gives 1.
void SyntheticQACampaign::noteProhibitedEffect(SyntheticQAProhibitedEffect effect) { ++prohibitedEffectCounts[effect]; }

// Leaves two traces. The count makes prohibitedEffectObserved() true, so finish() reports the
// prohibited effect; the code makes observationsComplete() true, so the driver need not wait
// longer.
void SyntheticQACampaign::recordSemanticSpeechViolation() {
  noteProhibitedEffect(SyntheticQAProhibitedEffect::semanticSpeech);
  recordFailureIfNone("unexpected_semantic_speech");
}

// ---- The turn's identity --------------------------------------------------------------------------------------

void SyntheticQACampaign::noteExpectedTurn(std::string_view turnIDText) {
  // Lowering first accepts an upper-case ID and stores the form that later hooks compare with,
  // since they lower-case the turn ID they receive.
  const std::string lowered = text::lowercased(turnIDText);
  if (!isLowercaseUUIDText(lowered)) {
    recordFailure("turn_identity_invalid");
    return;
  }
  expectedTurnID = lowered;
  // The expected generation is fixed at 1, so a result or envelope of generation 2 is refused even
  // with the right turn ID.
  expectedGeneration = 1;
}

// ---- Speech ---------------------------------------------------------------------------------------------------

bool SyntheticQACampaign::speechExpected() const { return action.policySpeech != "none" && policySpeech != "none"; }

// Until an envelope is sealed there is no expected ID, so speech reported before that point counts
// as foreign and becomes a violation.
bool SyntheticQACampaign::isExpectedReply(std::string_view correlationID) const {
  return expectedRenderCorrelationID && *expectedRenderCorrelationID == correlationID;
}

// The counter is passed by reference so that both speech hooks share one rule. It rises even for
// an unexpected attempt, and a drain noted earlier is withdrawn, because new speech has entered
// the lane; noteSpeechLaneDrained() has to come again afterwards.
void SyntheticQACampaign::noteSpeechAttempt(std::int64_t& counter, std::string_view correlationID) {
  ++counter;
  speechLaneDrained = false;
  if (isExpectedReply(correlationID) && speechExpected()) return;
  recordSemanticSpeechViolation();
}

void SyntheticQACampaign::noteSpeechQueueAttempt(std::string_view correlationID) {
  noteSpeechAttempt(speechQueueAttemptCount, correlationID);
}

void SyntheticQACampaign::noteSemanticSpeechProjection(std::string_view correlationID) {
  noteSpeechAttempt(semanticSpeechProjectionCount, correlationID);
}

void SyntheticQACampaign::noteFirstSample(std::string_view correlationID) {
  if (isExpectedReply(correlationID)) {
    // Recorded before the expectation is checked, so a sample played for a reply that should be
    // silent still blocks the proof in noteNoSpeechDeliveryClosed().
    firstSample = true;
    if (speechExpected()) return;
  }
  recordSemanticSpeechViolation();
}

bool SyntheticQACampaign::noteRenderOutcome(std::string_view correlationID, SpeechCoordinatorOutcome outcome) {
  // Only the first outcome for the expected reply is taken. If "spoken" is stored and "failed"
  // follows, "spoken" stays, a violation is recorded and the caller gets false.
  if (isExpectedReply(correlationID) && renderOutcome == "none") {
    renderOutcome = word(outcome, kRenderOutcomeWords);
    // The outcome does belong to this reply, so the method still returns true; the violation
    // records that the reply should have been silent.
    if (!speechExpected()) recordSemanticSpeechViolation();
    return true;
  }
  recordSemanticSpeechViolation();
  return false;
}

// True only in the window between an observed policy that speaks and the draining of provider
// requests. A recorded failure closes the window, as no receipt could rescue the turn.
bool SyntheticQACampaign::awaitsExpectedSpeechDrainReceipt() const {
  return providerBaselineObserved && replyPolicyObserved && policySpeech != "none" && !providerRequestsDrained &&
         terminalInternalFailure.empty();
}

void SyntheticQACampaign::noteSpeechLaneDrained(bool coordinatorDrained) {
  // providerRequestsDrained must be set before this call; a drained coordinator alone records a
  // failure instead.
  if (coordinatorDrained && providerRequestsDrained) {
    speechLaneDrained = true;
    return;
  }
  recordFailureIfNone("speech_lane_not_drained");
}

void SyntheticQACampaign::noteNoSpeechDeliveryClosed(bool coordinatorDrained) {
  // Both the contract and the observed plan must be silent; agreement of only one of them proves
  // nothing here.
  const bool noSpeechPlanned = action.policySpeech == "none" && policySpeech == "none";
  const bool nothingRequested = semanticSpeechProjectionCount == 0 && speechQueueAttemptCount == 0 &&
                                dynamicProviderRequestCount == 0 && fixedProviderRequestCount == 0;
  const bool nothingPlayed = !firstSample && renderOutcome == "none";
  // Needs the projection receipt, so this hook has to run after noteProjection(). All the
  // conditions must hold at once, since this is the only place that sets
  // noSpeechZeroEgressObserved to true.
  if (projectionReceipt && noSpeechPlanned && coordinatorDrained && providerBaselineObserved &&
      providerRequestsDrained && nothingRequested && dynamicProviderSettledCount == 0 &&
      fixedProviderSettledCount == 0 && nothingPlayed) {
    speechLaneDrained = true;
    noSpeechZeroEgressObserved = true;
    return;
  }
  // Separates evidence of speech from missing proof. One queue attempt is a violation; zero
  // activity with an undrained coordinator gives only the "unproven" code.
  if (!nothingRequested || !nothingPlayed) {
    recordSemanticSpeechViolation();
    return;
  }
  recordFailureIfNone("no_speech_zero_egress_unproven");
}

// ---- Transcripts ----------------------------------------------------------------------------------------------

void SyntheticQACampaign::noteASRFinal(const TurnFinalResult& result, std::string_view admission) {
  // Returns void, which lets the guards below leave with "return refuse();". They all run before
  // the first assignment, so a refused final leaves the stored ASR fields as they were.
  const auto refuse = [this] { recordFailure("asr_final_observation_invalid"); };
  // A second final does not replace the first, yet it still fails the campaign.
  if (asrFinalObserved) return refuse();
  // Admission is a closed vocabulary: an unknown word is refused here and does not reach the
  // result document.
  if (std::find(std::begin(kAdmissions), std::end(kAdmissions), admission) == std::end(kAdmissions)) {
    return refuse();
  }
  // The presence tests guard the dereferences. A partial or non-authoritative result is refused
  // even when its identity is right.
  if (!expectedTurnID || result.turnID.lowercaseString() != *expectedTurnID || !expectedGeneration ||
      result.generation != *expectedGeneration || !result.authoritative || !result.complete) {
    return refuse();
  }
  auto identity = VoiceTurnResultIdentity::make(result);
  if (!identity || !result.transcriptSource) return refuse();

  asrFinalObserved = true;
  // Kept so that a later review can be tied to this very result and not just to the same turn and
  // generation.
  asrResultIdentity = std::move(identity);
  asrAdmission = std::string(admission);
  asrInitialSource = std::string(rawValue(*result.transcriptSource));
  // Chooses the text as first heard: the review candidate of the result's own source, else
  // rawText, else finalText. With no candidate, an empty rawText and a finalText of "open notes",
  // the digest is taken over "open notes".
  const ASRTranscriptReviewCandidate* reviewed =
      result.transcriptReview ? result.transcriptReview->candidate(*result.transcriptSource) : nullptr;
  const std::string& initial =
      reviewed != nullptr ? reviewed->text : (result.rawText.empty() ? result.finalText : result.rawText);
  asrInitialNormalizedSHA256 = reviewReferenceDigest(initial);
  asrInitialReferenceMatch = asrInitialNormalizedSHA256 == referenceNormalizedSHA256;
}

std::optional<AgentLoopTranscriptSource> SyntheticQACampaign::uniqueTranscriptReviewSource(
    const TurnFinalResult& result) const {
  // Only an admitted final that asked for review can be recovered; a clean mismatch has no second
  // chance here.
  if (!asrFinalObserved || asrAdmission != "review_required") return std::nullopt;
  const auto identity = VoiceTurnResultIdentity::make(result);
  // The result must be the one noteASRFinal() accepted. A different result for the same turn gives
  // no source.
  if (!identity || identity != asrResultIdentity) return std::nullopt;
  if (!expectedTurnID || result.turnID.lowercaseString() != *expectedTurnID || !expectedGeneration ||
      result.generation != *expectedGeneration || !result.authoritative || !result.complete ||
      !result.transcriptReview) {
    return std::nullopt;
  }
  std::optional<AgentLoopTranscriptSource> match;
  int matches = 0;
  for (const ASRTranscriptReviewCandidate& candidate : result.transcriptReview->candidates) {
    // Counts every candidate whose digest equals the reference and keeps the first one's source.
    // The answer stands only if the count ends at 1: with two matches among three candidates the
    // choice is ambiguous and nothing is returned.
    if (reviewReferenceDigest(candidate.text) != referenceNormalizedSHA256) continue;
    if (++matches == 1) match = candidate.source;
  }
  return matches == 1 ? match : std::nullopt;
}

bool SyntheticQACampaign::noteTranscriptReviewSelection(const TurnFinalResult& result,
                                                        const ASRTranscriptReviewCandidate& candidate) {
  // Valid once, while no source is selected. An empty optional never equals a source, so a failed
  // lookup is refused too. The candidate's text is hashed again because a matching source label
  // alone would not show that this text is the reference.
  if (transcriptReviewSelectedSource == "none" && uniqueTranscriptReviewSource(result) == candidate.source &&
      reviewReferenceDigest(candidate.text) == referenceNormalizedSHA256) {
    transcriptReviewSelectedSource = std::string(rawValue(candidate.source));
    transcriptReviewRecovered = true;
    return true;
  }
  recordFailure("transcript_review_selection_invalid");
  return false;
}

// Each call replaces the transcript and its match count together, so the two stay in step. Atoms
// are counted, not occurrences: one atom found twice in the transcript adds 1.
void SyntheticQACampaign::noteAuthoritativeTranscript(std::string_view transcript) {
  authoritativeTranscript = std::string(transcript);
  transcriptProtectedAtomMatches = static_cast<std::int64_t>(std::count_if(
      expectedAtoms.begin(), expectedAtoms.end(),
      [&transcript](const std::string& atom) { return matches(atom, transcript); }));
}

// ---- The terminal outcome -------------------------------------------------------------------------------------

void SyntheticQACampaign::noteOrchestratorTerminal(const VoiceTurnTerminalOutcome& outcome) {
  // Counted before the case is examined, so a repeated terminal is seen whatever it carries, and
  // typedPipelinePassed() then rejects the turn.
  ++orchestratorTerminalCount;
  std::visit(
      [this](const auto& value) {
        using Case = std::decay_t<decltype(value)>;
        // The cases are resolved at compile time, one instantiation per alternative of the
        // variant, so each branch may use members that only its own type has.
        if constexpr (std::is_same_v<Case, VoiceTurnWriteArtifact>) {
          orchestratorOutcome = "write";
        } else if constexpr (std::is_same_v<Case, VoiceTurnResponse>) {
          orchestratorOutcome = std::string(rawValue(value.outcome));
        } else if constexpr (std::is_same_v<Case, VoiceTurnTaskReview>) {
          orchestratorOutcome = "act";
          if (value.proposals.empty()) recordFailure("task_review_empty");
          // Compared only if a transcript was noted earlier; an empty one means there is nothing
          // yet to contradict.
          if (!authoritativeTranscript.empty() && authoritativeTranscript != value.authoritativeTranscript) {
            recordFailure("task_review_transcript_identity_mismatch");
          }
        } else if constexpr (std::is_same_v<Case, VoiceTurnTerminalOutcome::MemoryReview>) {
          orchestratorOutcome = "act";
          recordFailure("memory_review_not_in_corpus");
        } else if constexpr (std::is_same_v<Case, VoiceTurnSessionTransition>) {
          orchestratorOutcome = std::string(rawValue(value.outcome));
          // A session outcome without a transition is stored as "none", replacing whatever action
          // was held before.
          orchestratorSessionAction =
              value.transition ? std::string(rawValue(value.transition->action)) : std::string("none");
        } else if constexpr (std::is_same_v<Case, VoiceTurnTerminalOutcome::ControlApplied>) {
          const HostControlReceipt& receipt = value.get();
          // Outcome and kind are stored before the receipt is checked, so the document shows what
          // was reported even when the receipt is refused.
          orchestratorOutcome = "control";
          orchestratorControlKind = receipt.proposal.kind();
          if (!receipt.applied || !expectedGeneration || receipt.generation != *expectedGeneration ||
              receipt.receiptID.empty()) {
            recordFailure("control_receipt_invalid");
          }
        } else if constexpr (std::is_same_v<Case, VoiceTurnTerminalOutcome::ControlUncertain>) {
          orchestratorOutcome = "failed";
          recordFailure("host_control_effect_uncertain");
        } else if constexpr (std::is_same_v<Case, VoiceTurnTerminalOutcome::Failed>) {
          orchestratorOutcome = "failed";
          // A failure without a code must still fail: an empty code would read as no failure at all.
          recordFailure(value.code.empty() ? std::string_view("orchestrator_failed") : std::string_view(value.code));
        } else {
          // Whatever reaches this branch must be Cancelled. An alternative added to the variant
          // without its own branch stops the build instead of being recorded as a cancellation.
          static_assert(std::is_same_v<Case, VoiceTurnTerminalOutcome::Cancelled>);
          orchestratorOutcome = "cancelled";
          recordFailure("orchestrator_cancelled");
        }
      },
      outcome.value);
}

// ---- The response ---------------------------------------------------------------------------------------------

std::string SyntheticQACampaign::replyCorrelationID(const ResponseEnvelope& envelope) {
  // The speech hooks compare correlation IDs as whole strings, so the speech side must use this
  // same prefix: response ID "42" is expected as "response_42".
  return "response_" + envelope.responseID();
}

// The texts enter as digests, not in full. Field order is part of the identity, so reordering the
// list changes the digest for the same envelope. A missing spoken summary hashes like an empty
// one.
std::string SyntheticQACampaign::envelopeIdentity(const ResponseEnvelope& envelope) {
  const std::string generation = std::to_string(envelope.generation());
  const std::string canonical = qa::digestHex(std::string_view(envelope.canonicalText()));
  const std::string summary = qa::digestHex(std::string_view(envelope.spokenSummary().value_or(std::string())));
  return qa::identityDigest(qa::labels::responseEnvelopeIdentity,
                            {envelope.responseID(), envelope.turnID(), generation, canonical, summary,
                             envelope.language(), rawValue(envelope.sensitivity()), rawValue(envelope.outcome()),
                             rawValue(envelope.deliveryHint())});
}

void SyntheticQACampaign::noteSealedEnvelope(const ResponseEnvelope& envelope) {
  // One envelope per campaign, for the expected turn and generation. A secret envelope is refused
  // before it is stored, which keeps its text out of the result document.
  if (sealedEnvelope || !expectedTurnID || text::lowercased(envelope.turnID()) != *expectedTurnID || !expectedGeneration ||
      envelope.generation() != *expectedGeneration || envelope.sensitivity() == ResponseSensitivity::secret) {
    recordFailure("sealed_envelope_identity_invalid");
    return;
  }
  sealedEnvelope = envelope;
  expectedRenderCorrelationID = replyCorrelationID(envelope);
  // Proofs gathered before sealing say nothing about this reply, so both are cleared and must be
  // earned again.
  speechLaneDrained = false;
  noSpeechZeroEgressObserved = false;
  correlationDigest = qa::digestHex(std::string_view(*expectedRenderCorrelationID));
  // Forbidden atoms are sought in the reply's canonical text, whereas protected atoms are sought
  // in the transcript.
  forbiddenAtomMatches = static_cast<std::int64_t>(std::count_if(
      forbiddenAtoms.begin(), forbiddenAtoms.end(),
      [&envelope](const std::string& atom) { return matches(atom, envelope.canonicalText()); }));
  envelopeIdentitySHA256 = envelopeIdentity(envelope);
}

void SyntheticQACampaign::noteReplyPolicy(const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan) {
  // The whole envelope is compared, not just its ID, so a plan made for altered content is
  // refused. Generation 0 is not accepted as a mode generation.
  if (!sealedEnvelope || !(*sealedEnvelope == envelope) || plan.modeGeneration == 0) {
    recordFailure("reply_policy_identity_invalid");
    return;
  }
  replyPolicyObserved = true;
  policySpeech = word(plan.speech, kSpeechWords);
  policyText = word(plan.text.kind(), kTextWords);
  policyEarcon = word(plan.earcon, kEarconWords);
  policyRetention = word(plan.retention, kRetentionWords);
  policyModeGeneration = plan.modeGeneration;
}

// Accepts one receipt, for the sealed envelope's response, turn and generation; a second fails and
// leaves the first in place. Negative counts are refused because they could offset positive ones
// in effectCountSum() and hide an effect.
void SyntheticQACampaign::noteProjection(const SyntheticQAProjectionReceipt& receipt) {
  if (projectionReceipt || !receipt.countsAreNonnegative() || !sealedEnvelope ||
      receipt.responseID != sealedEnvelope->responseID() || receipt.turnID != sealedEnvelope->turnID() ||
      receipt.generation != sealedEnvelope->generation()) {
    recordFailure("projection_receipt_identity_invalid");
    return;
  }
  projectionReceipt = receipt;
}

// ---- Completeness ---------------------------------------------------------------------------------------------

bool SyntheticQACampaign::observationsComplete() const {
  // After a recorded failure the turn cannot pass, so waiting for more observations would serve
  // nothing.
  if (!terminalInternalFailure.empty()) return true;
  if (!projectionReceipt) return false;
  // A plan that contradicts the contract's speech completes at once: the typed pipeline check fails it.
  if (action.policySpeech == "none") return policySpeech == "none" ? noSpeechZeroEgressObserved : true;
  // The contract expects speech at this point, so a silent plan is a contradiction and no audio
  // needs to be awaited.
  if (policySpeech == "none") return true;
  // Any outcome ends the wait, "failed" or "dropped" included; completeness is not success, and
  // the verdict is left to typedPipelinePassed().
  return firstSample && renderOutcome != "none" && providerRequestsDrained && speechLaneDrained;
}

}  // namespace roridud
