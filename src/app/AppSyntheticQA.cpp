/*
 * Lets a QA campaign end once and turns text-to-speech counters and speech callbacks into its
 * verdict. Provider checking compares two readings: the baseline stores both clients' counters
 * before the turn, and the final reading, which needs that baseline, stores the differences. The
 * speech callbacks report to the campaign first, then end it through fail() or maybeFinish(). Both
 * pass the gate in claimFinalization(), so the first to arrive decides the result and later ones
 * return without effect.
 */
#include "app/AppSyntheticQA.hpp"

#include "base/RawValueEnum.hpp"

namespace roridud {

namespace {

using Snapshot = SyntheticQACampaign::ProviderCounterSnapshot;

// The snapshot is filled by position, so the order resumed, settled, active matters.
Snapshot snapshotOf(const FishProviderRequestLifecycle::Counts& counts) {
  return {counts.resumed, counts.settled, static_cast<std::int64_t>(counts.active)};
}

// Idle: nothing in flight and every request begun has settled.
bool idle(const Snapshot& s) { return s.active == 0 && s.resumed == s.settled; }

// A snapshot that counts consistently: no more settled than begun, and the difference in flight.
bool consistent(const Snapshot& s) {
  // The first test guards the subtraction: with more settled than resumed, an unsigned difference
  // would wrap. For example, 5 resumed and 3 settled is consistent only with 2 active.
  return s.settled <= s.resumed && s.active == static_cast<std::int64_t>(s.resumed - s.settled);
}

}  // namespace

// ---- Ending the campaign --------------------------------------------------------------------------------------

bool AppSyntheticQA::claimFinalization() {
  if (finalizing_) return false;
  // Set before the hooks below run, so a fail() that re-enters from one of them stops at the gate.
  finalizing_ = true;
  // No QA timer outlives the claim: neither the start, its wait for the fixed phrases, nor the timeout.
  startTimer_.cancel();
  fixedSpeechWaitTimer_.cancel();
  campaignTimeout_.cancel();
  fixedSpeechWaitStartedAt_.reset();
  if (d_.revokeForFinalization) d_.revokeForFinalization();
  return true;
}

// Called without a check, so this hook must be set, unlike the revoke and abandon hooks, which may
// be empty.
void AppSyntheticQA::terminate(FinishReceipt receipt, double delaySeconds) { d_.terminate(receipt, delaySeconds); }

void AppSyntheticQA::fail(std::string_view code) {
  if (!claimFinalization()) return;
  // A failed projection is never recorded as complete, and its reply is never timed.
  if (staged_ && d_.projection.cancelSample) d_.projection.cancelSample("response_" + staged_->responseID);
  // Cleared only after the sample above is cancelled, since its correlation is built from the
  // staged response ID.
  staged_.reset();
  taskReviewComposited_ = false;
  endOfSpeech_.reset();
  if (d_.abandonTurn) d_.abandonTurn();
  terminate(d_.campaign.finish(code), kFailedTerminationDelaySeconds);
}

void AppSyntheticQA::maybeFinish() {
  if (finalizing_ || !d_.campaign.observationsComplete()) return;
  if (!claimFinalization()) return;
  terminate(d_.campaign.finish(""), kFinishedTerminationDelaySeconds);
}

void AppSyntheticQA::noteProhibitedEffect(std::string_view effect) {
  // The names are the callers' constants; one that names no effect still ends the campaign through its code.
  if (const auto known = fromRawValue<SyntheticQAProhibitedEffect>(effect)) d_.campaign.noteProhibitedEffect(*known);
}

void AppSyntheticQA::refuseProhibitedEffect(std::string_view effect, std::string_view code) {
  // Counted first, because fail() finishes the campaign within the same call.
  noteProhibitedEffect(effect);
  fail(code);
}

// ---- The text-to-speech providers -----------------------------------------------------------------------------

void AppSyntheticQA::noteProviderBaseline() {
  SyntheticQACampaign& qa = d_.campaign;
  const Snapshot dynamic = snapshotOf(d_.answerRequests());
  const Snapshot fixed = snapshotOf(d_.phraseRequests());
  // Taken once, and only at rest: 4 resumed, 4 settled, 0 active is accepted, while 4, 3, 1 is
  // consistent yet refused because a request is still running.
  if (qa.providerBaselineObserved || qa.dynamicProviderBaseline || qa.fixedProviderBaseline ||
      !consistent(dynamic) || !consistent(fixed) || dynamic.active != 0 || fixed.active != 0) {
    qa.recordFailure("provider_baseline_invalid");
    return;
  }
  qa.dynamicProviderBaseline = dynamic;
  qa.fixedProviderBaseline = fixed;
  qa.providerBaselineObserved = true;
}

void AppSyntheticQA::noteProviderFinal() {
  SyntheticQACampaign& qa = d_.campaign;
  if (!qa.providerBaselineObserved || qa.providerRequestsDrained || !qa.dynamicProviderBaseline ||
      !qa.fixedProviderBaseline) {
    qa.recordFailure("provider_receipt_order_invalid");
    return;
  }
  const Snapshot dynamic = snapshotOf(d_.answerRequests());
  const Snapshot fixed = snapshotOf(d_.phraseRequests());
  // Totals may only have grown, and by equal amounts: from a baseline of 4 and 4, a reading of 7
  // and 7 with none active passes as 3 requests, all settled.
  const auto settledSince = [](const Snapshot& now, const Snapshot& baseline) {
    return consistent(now) && now.active == 0 && now.resumed >= baseline.resumed && now.settled >= baseline.settled &&
           now.resumed - baseline.resumed == now.settled - baseline.settled;
  };
  // Both clients are checked before anything is stored, so a bad receipt leaves the counts
  // untouched and providerRequestsDrained false.
  if (!settledSince(dynamic, *qa.dynamicProviderBaseline) || !settledSince(fixed, *qa.fixedProviderBaseline)) {
    qa.recordFailure("provider_receipt_invalid");
    return;
  }
  qa.dynamicProviderRequestCount = static_cast<std::int64_t>(dynamic.resumed - qa.dynamicProviderBaseline->resumed);
  qa.dynamicProviderSettledCount = static_cast<std::int64_t>(dynamic.settled - qa.dynamicProviderBaseline->settled);
  qa.fixedProviderRequestCount = static_cast<std::int64_t>(fixed.resumed - qa.fixedProviderBaseline->resumed);
  qa.fixedProviderSettledCount = static_cast<std::int64_t>(fixed.settled - qa.fixedProviderBaseline->settled);
  qa.providerRequestsDrained = true;
  // The fixed phrases were made before the turn; rendering one during it is speech the turn did not plan.
  if (qa.fixedProviderRequestCount > 0) qa.recordSemanticSpeechViolation();
  // Either source saying "none" is enough to make a reply request a violation; the check for at
  // least one request is then skipped.
  if (qa.action.policySpeech == "none" || qa.policySpeech == "none") {
    if (qa.dynamicProviderRequestCount > 0) qa.recordSemanticSpeechViolation();
    return;
  }
  if (qa.dynamicProviderRequestCount == 0) qa.recordFailure("semantic_tts_egress_unproven");
}

bool AppSyntheticQA::speechSurfacesDrained() const {
  return idle(snapshotOf(d_.answerRequests())) && idle(snapshotOf(d_.phraseRequests())) && d_.speechLaneFullyDrained();
}

// ---- The speech coordinator's callbacks -----------------------------------------------------------------------

void AppSyntheticQA::speechQueueAttempt(const std::string& correlationID) {
  d_.campaign.noteSpeechQueueAttempt(correlationID);
}

void AppSyntheticQA::firstPlayedSample(const std::string& correlationID) {
  d_.campaign.noteFirstSample(correlationID);
  maybeFinish();
}

void AppSyntheticQA::speechOutcome(const std::string& correlationID, SpeechCoordinatorOutcome outcome) {
  if (finalizing_) return;
  // When the campaign returns false for this outcome, it is not judged below and cannot fail the
  // run; only completeness is checked.
  if (!d_.campaign.noteRenderOutcome(correlationID, outcome)) return maybeFinish();
  switch (outcome) {
    case SpeechCoordinatorOutcome::spoken:
      // A finished render counts only if a first sample was noted before it.
      if (d_.campaign.firstSample) return maybeFinish();
      return fail("render_completed_without_first_sample");
    case SpeechCoordinatorOutcome::deferred: return fail("render_deferred");
    case SpeechCoordinatorOutcome::deliveryUncertain: return fail("render_delivery_uncertain");
    case SpeechCoordinatorOutcome::dropped: return fail("render_dropped");
    case SpeechCoordinatorOutcome::failed: return fail("render_failed");
  }
}

void AppSyntheticQA::playbackDrained() {
  // An unawaited drain must stop here: a second final reading would find providerRequestsDrained
  // set and record "provider_receipt_order_invalid".
  if (finalizing_ || !d_.campaign.awaitsExpectedSpeechDrainReceipt()) return;
  // The receipts are recorded before the drain is noted, so maybeFinish() judges completeness with
  // both in place.
  noteProviderFinal();
  d_.campaign.noteSpeechLaneDrained(speechSurfacesDrained());
  maybeFinish();
}

}  // namespace roridud
