/*
 * Checks how a TranscriptReviewFlow holds a risky dictation result, shows its two readings, and
 * turns a click, a dismissal or a cancellation into calls on its host. A FlowRig joins the flow to
 * a controller, a recording panel, a scripted host, and a clock and executor that move when a test
 * drives them. A typical test presents the result, changes one piece of host or request state,
 * acts through the controller or the flow, and then reads the host's records. The order matters:
 * changes made before presenting test admission, while changes made after it test the second look
 * taken when the choice arrives. Work posted to the executor stays queued until a test runs the
 * loop, so state can be inspected between presentation and an automatic choice.
 */
#include "durability/TranscriptReviewFlow.hpp"

#include <gtest/gtest.h>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "durability/TranscriptReviewController.hpp"
#include "durability/TranscriptReviewPresentationAdmissionPolicy.hpp"
#include "durability/TranscriptReviewTestHost.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using testing::RecordingTranscriptReviewPanel;
using testing::reviewTestResult;
using testing::reviewTestTurn;
using testing::ScriptedReviewHooks;
using testing::TranscriptReviewTestHost;
// The streaming reading is "transfer 50 to Ann" and the challenger reading is "transfer 15 to
// Dan", so the text that reaches the host shows which source was chosen.
constexpr auto kFlowLive = AgentLoopTranscriptSource::streaming;
constexpr auto kFlowWhole = AgentLoopTranscriptSource::challenger;

// One dictation turn whose only accepted result is held for review, with the panel recorded.
struct FlowRig {
  // Member order matters here. The turn comes first because result and host are built from it, and
  // flow comes last because it is built from host, controller, clock and main and so is destroyed
  // before them.
  TurnReference turn = reviewTestTurn();
  TurnFinalResult result = reviewTestResult(turn);
  ManualClock clock;
  ManualExecutor main;
  TranscriptReviewTestHost host{turn};
  // Declared ahead of the controller, because the panel made by the controller's factory keeps a
  // reference to this log and writes to it until the controller lets the panel go.
  RecordingTranscriptReviewPanel::Log panelLog;
  TranscriptReviewController controller{
      [] { return std::optional<TranscriptReviewScreenArea>(TranscriptReviewScreenArea{0, 0, 1280, 800}); }, true,
      [this](TranscriptReviewController&) { return std::make_unique<RecordingTranscriptReviewPanel>(panelLog); }};
  // An optional, so that a test can destroy the flow while the controller, the host and any queued
  // work live on.
  std::optional<TranscriptReviewFlow> flow{std::in_place, host, controller, clock, main};

  // ASSERT macros leave a failing function with a bare return, so this helper has to return void.
  // It also establishes what request() depends on: an active review in the controller.
  void presentOrFail() {
    ASSERT_TRUE(flow->presentTranscriptReview(result, turn));
    ASSERT_TRUE(flow->pendingTranscriptReview());
    ASSERT_TRUE(controller.active());
  }
  // The request the panel's button for `source` would send now.
  [[nodiscard]] TranscriptReviewChoiceRequest request(AgentLoopTranscriptSource source) const {
    // Needs an active presentation and a source the result really holds, since both lookups are
    // dereferenced. The identity and the candidate are copies a test may alter, but the authority
    // is the live offer, so consuming or revoking it through the request affects the controller's
    // review too.
    return {controller.active()->authority->resultIdentity(), *result.transcriptReview->candidate(source),
            controller.active()->authority};
  }
  // The held result, the automatic QA choice, its timer and the controller's review have to end
  // together. One of them left behind could act on a turn that is already over.
  [[nodiscard]] bool nothingPending() const {
    return !flow->pendingTranscriptReview() && !flow->pendingSyntheticTranscriptReviewSelection() &&
           !flow->syntheticVisibilityTimerRunning() && !controller.active();
  }
};

// The first row satisfies all the bindings and is admitted. Each later row spoils a single input,
// so a wrong answer points at the one comparison that was lost.
TEST(TranscriptReviewPresentationAdmissionPolicyTest, AdmitsOnlyTheLedgersWinnerOfTheActiveAndPendingTurn) {
  const TurnReference expected = reviewTestTurn(1, 4);
  // Same tag and therefore the same turn id as the expected turn, with generation 5 instead of 4.
  // Matching on the id alone would wrongly admit it.
  const TurnReference otherGeneration = reviewTestTurn(1, 5);
  TurnReference otherMode = expected;
  // Id and generation still match the expected turn, which leaves the mode as the sole difference.
  otherMode.mode = TurnMode::agent;
  const VoiceTurnResultIdentity identity{expected, "r"};
  struct Case {
    const char* name;
    std::optional<VoiceTurnResultIdentity> identity;
    std::optional<TurnReference> active;
    std::optional<TurnReference> pending;
    bool ledger;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"all bound", identity, expected, expected, true, true},
      {"no identity", std::nullopt, expected, expected, true, false},
      {"identity of another turn", VoiceTurnResultIdentity{otherGeneration, "r"}, expected, expected, true, false},
      {"no active turn", identity, std::nullopt, expected, true, false},
      {"active turn of another generation", identity, otherGeneration, expected, true, false},
      {"active turn of another mode", identity, otherMode, expected, true, false},
      {"no pending dictation", identity, expected, std::nullopt, true, false},
      {"pending dictation of another generation", identity, expected, otherGeneration, true, false},
      {"ledger does not own the winner", identity, expected, expected, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TranscriptReviewPresentationAdmissionPolicy::admits(expected, c.identity, c.active, c.pending, c.ledger),
              c.admitted);
  }
}

// Presenting stores the result with the turn's existing permit and its epoch, which the selection
// is later compared with. The host is told to go idle with a prompt to choose, but no voice turn
// starts and the session turn is not settled.
TEST(TranscriptReviewFlowTest, APresentationHoldsTheResultUnderTheVoiceTurnsPermit) {
  FlowRig rig;
  rig.presentOrFail();
  const PendingTranscriptReview& pending = *rig.flow->pendingTranscriptReview();
  EXPECT_EQ(pending.result, rig.result);
  EXPECT_EQ(pending.expected, rig.turn);
  EXPECT_EQ(pending.privacyPermit, *rig.host.permit);
  EXPECT_EQ(pending.privacyEpoch, rig.host.permit->epoch);
  EXPECT_TRUE(rig.panelLog.visible);
  EXPECT_EQ(rig.host.idleDetails.back(), TranscriptReviewFlow::kChooseDetail);
  EXPECT_TRUE(rig.host.started.empty());
  EXPECT_TRUE(rig.host.settled.empty());
  // Outside a QA run the posted hand-over to the campaign finds nothing to do.
  rig.main.runUntilIdle();
  EXPECT_TRUE(rig.host.qaFailures.empty());
}

// A refused presentation must not show a panel, change the idle text or settle the turn. The
// caller just gets false, and the turn is left as it was.
TEST(TranscriptReviewFlowTest, APresentationThatFailsAnyBindingLeavesNoTrace) {
  struct Case {
    const char* name;
    std::function<void(FlowRig&)> change;
  };
  // The rig's turn has tag 7 and generation 3. Tags 8 and 9 therefore name a different turn, while
  // reviewTestTurn(7, 4) keeps the id and differs in generation alone. The ledger accepted
  // "result-1", so a result named "result-2" is not its winner even though the turn matches.
  const std::vector<Case> cases = {
      {"result not authoritative", [](FlowRig& r) { r.result.authoritative = false; }},
      {"result of generation 0", [](FlowRig& r) { r.result.generation = 0; }},
      {"result id over 256 bytes", [](FlowRig& r) { r.result.resultID = std::string(257, 'x'); }},
      {"result of another turn", [](FlowRig& r) { r.result = reviewTestResult(reviewTestTurn(9)); }},
      {"ledger accepted another result id",
       [](FlowRig& r) { r.result = reviewTestResult(r.turn, "a", "b", "result-2"); }},
      {"insertion already began", [](FlowRig& r) { ASSERT_TRUE(r.host.ledger.beginInsertion()); }},
      {"no active session turn", [](FlowRig& r) { r.host.active.reset(); }},
      {"active session turn of another generation", [](FlowRig& r) { r.host.active = reviewTestTurn(7, 4); }},
      {"no pending dictation", [](FlowRig& r) { r.host.dictation.reset(); }},
      {"pending dictation of another turn", [](FlowRig& r) { r.host.dictation = reviewTestTurn(8); }},
      {"secure keyboard input", [](FlowRig& r) { r.host.secureKeyboardInput = true; }},
      {"sleep capture block", [](FlowRig& r) { r.host.sleepBlocked = true; }},
      {"screen lock capture block", [](FlowRig& r) { r.host.screenLockBlocked = true; }},
      {"secure input capture block", [](FlowRig& r) { r.host.secureInputBlocked = true; }},
      {"no voice turn permit", [](FlowRig& r) { r.host.permit.reset(); }},
      {"fence moved past the permit",
       [](FlowRig& r) {
         // After this pair the fence is open again, but the permit taken in the host's constructor
         // belongs to the time before the revocation. An open fence is not enough; the permit has
         // to be current as well.
         r.host.fence.revoke();
         r.host.fence.resume();
       }},
      {"fence blocked", [](FlowRig& r) { r.host.fence.revoke(); }},
      {"fence blocked after the permit check",
       [](FlowRig& r) { r.host.afterPrivacyCheck = [&fence = r.host.fence] { fence.revoke(); }; }},
      {"panel refuses: nothing to review", [](FlowRig& r) { r.result.transcriptReview.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per row keeps one row's revoked fence or changed ledger from causing the next
    // row's refusal.
    FlowRig rig;
    c.change(rig);
    EXPECT_FALSE(rig.flow->presentTranscriptReview(rig.result, rig.turn));
    EXPECT_TRUE(rig.nothingPending());
    // This also covers the row whose fence is revoked just after the permit check has said yes:
    // the flow has to look at the fence again before the panel is shown.
    EXPECT_TRUE(rig.panelLog.shown.empty());
    EXPECT_TRUE(rig.host.idleDetails.empty());
    EXPECT_TRUE(rig.host.settled.empty());
  }
}

// The first review wins. The refusal must leave its offer in place and unrevoked, or the buttons
// the user already sees would stop working.
TEST(TranscriptReviewFlowTest, ASecondReviewableResultWhileOneIsPendingIsRefused) {
  FlowRig rig;
  rig.presentOrFail();
  const auto offer = rig.controller.active()->authority;
  EXPECT_FALSE(rig.flow->presentTranscriptReview(rig.result, rig.turn));
  EXPECT_EQ(rig.controller.active()->authority, offer);
  EXPECT_FALSE(offer->revoked());
  EXPECT_EQ(rig.panelLog.shown.size(), 1U);
}

TEST(TranscriptReviewFlowTest, AValidChoiceBecomesANewAuthoritativeResultOfTheUnifiedVoiceTurn) {
  FlowRig rig;
  rig.presentOrFail();
  const auto offer = rig.controller.active()->authority;
  // The click travels from the controller to the flow, which checks it against the host and then
  // calls startUnifiedVoiceTurn. The host double records that call in started.
  EXPECT_TRUE(rig.controller.selectPresentedCandidate(kFlowWhole));
  ASSERT_EQ(rig.host.started.size(), 1U);
  const TurnFinalResult& chosen = rig.host.started[0];
  // The choice keeps the turn id and result id, so it still counts as the winner the ledger
  // accepted. What changes is the text, the source and the risk state that held it back.
  EXPECT_EQ(chosen.turnID, rig.result.turnID);
  EXPECT_EQ(chosen.resultID, rig.result.resultID);
  EXPECT_EQ(chosen.finalText, "transfer 15 to Dan");
  EXPECT_EQ(chosen.rawText, "transfer 15 to Dan");
  EXPECT_TRUE(chosen.authoritative && chosen.complete);
  // All the marks that caused the review are cleared. If one stayed, the chosen result could be
  // held for review a second time instead of being carried out.
  EXPECT_FALSE(chosen.degraded || chosen.requiresConfirmation || chosen.retryable);
  EXPECT_TRUE(chosen.riskFlags.empty());
  EXPECT_FALSE(chosen.transcriptReview);
  EXPECT_EQ(chosen.transcriptSource, kFlowWhole);
  EXPECT_EQ(rig.host.cancelledPreparations, std::vector<std::optional<TurnReference>>{rig.turn});
  EXPECT_TRUE(offer->consumed());
  EXPECT_TRUE(rig.nothingPending());
  // A successful choice continues the turn, so no abort may be recorded for it.
  EXPECT_TRUE(rig.host.settled.empty());
  EXPECT_FALSE(rig.panelLog.visible);
  // Replaying the same request reaches a flow with nothing pending.
  EXPECT_EQ(rig.flow->handleTranscriptReviewAction(TranscriptReviewAction::select(
                {*VoiceTurnResultIdentity::make(rig.result), rig.result.transcriptReview->candidates[1], offer})),
            TranscriptReviewActionReceipt::rejected);
  // Still one start after the replay: a double click cannot carry out the dictated text twice.
  EXPECT_EQ(rig.host.started.size(), 1U);
}

// Each row: what moved between presentation and the click, and the code the refusal carries.
TEST(TranscriptReviewFlowTest, EachInvalidSelectionIsRejectedWithItsCodeAndAbortsTheTurn) {
  struct Case {
    const char* name;
    std::function<void(FlowRig&, TranscriptReviewChoiceRequest&)> change;
    std::string code;
    // False just for the row that removes the active session turn, because the host records an
    // abort when the expected turn is still the active one. Moving the ledger alone leaves that
    // turn active, so that row does settle.
    bool settles;  // the turn is still the active one, so the abort lands
  };
  // The code names the first binding found broken. A consumed offer has no code of its own and
  // gets the general transcript_review_host_action_rejected, whereas a revoked offer, an altered
  // candidate and a missing offer share the unauthorized_request code.
  const std::vector<Case> cases = {
      {"consumed offer", [](FlowRig&, TranscriptReviewChoiceRequest& q) { q.authority->consume(); },
       "transcript_review_host_action_rejected", true},
      {"another result",
       [](FlowRig&, TranscriptReviewChoiceRequest& q) { q.resultIdentity.resultID = "result-2"; },
       "transcript_review_rejected_result_identity", true},
      {"revoked offer of the same result", [](FlowRig&, TranscriptReviewChoiceRequest& q) { q.authority->revoke(); },
       "transcript_review_rejected_unauthorized_request", true},
      {"candidate never offered",
       [](FlowRig&, TranscriptReviewChoiceRequest& q) { q.candidate.text = "transfer 500 to Ann"; },
       "transcript_review_rejected_unauthorized_request", true},
      {"no offer at all", [](FlowRig&, TranscriptReviewChoiceRequest& q) { q.authority = nullptr; },
       "transcript_review_rejected_unauthorized_request", true},
      {"pending dictation gone", [](FlowRig& r, auto&) { r.host.dictation.reset(); },
       "transcript_review_rejected_dictation_turn", true},
      {"pending dictation of another generation", [](FlowRig& r, auto&) { r.host.dictation = reviewTestTurn(7, 4); },
       "transcript_review_rejected_dictation_turn", true},
      {"active session turn gone", [](FlowRig& r, auto&) { r.host.active.reset(); },
       "transcript_review_rejected_session_turn", false},
      {"ledger moved to a new turn", [](FlowRig& r, auto&) { r.host.ledger.startTurn(reviewTestTurn(7, 4)); },
       "transcript_review_rejected_stale_generation", true},
      {"secure keyboard input", [](FlowRig& r, auto&) { r.host.secureKeyboardInput = true; },
       "transcript_review_rejected_secure_input", true},
      {"sleep", [](FlowRig& r, auto&) { r.host.sleepBlocked = true; },
       "transcript_review_rejected_privacy_capture_blocked", true},
      {"screen lock", [](FlowRig& r, auto&) { r.host.screenLockBlocked = true; },
       "transcript_review_rejected_privacy_capture_blocked", true},
      {"secure input block", [](FlowRig& r, auto&) { r.host.secureInputBlocked = true; },
       "transcript_review_rejected_privacy_capture_blocked", true},
      {"fence moved on and reopened",
       [](FlowRig& r, auto&) {
         r.host.fence.revoke();
         r.host.fence.resume();
       },
       "transcript_review_rejected_privacy_permit", true},
      {"fence blocked", [](FlowRig& r, auto&) { r.host.fence.revoke(); }, "transcript_review_rejected_privacy_permit",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowRig rig;
    ScriptedReviewHooks campaign;
    // Rejection codes reach qaFailures when a campaign is attached, so it has to be set for the
    // code to be observed. The loop is not run in this test, which keeps the campaign's own
    // automatic choice from competing with the request.
    rig.host.campaign = &campaign;
    rig.presentOrFail();
    // Built while all bindings still hold. The row then changes either the host or the request, as
    // a user might click a button that was drawn before the state moved.
    TranscriptReviewChoiceRequest request = rig.request(kFlowLive);
    c.change(rig, request);
    // Asked before the action is handled, because handling a rejected selection ends the review
    // and the same question would then answer transcript_review_rejected_no_pending. Asking by
    // itself changes nothing.
    EXPECT_EQ(rig.flow->transcriptReviewSelectionRejectionCode(request), c.code);
    EXPECT_EQ(rig.flow->handleTranscriptReviewAction(TranscriptReviewAction::select(request)),
              TranscriptReviewActionReceipt::rejected);
    EXPECT_EQ(rig.host.qaFailures, std::vector<std::string>{c.code});
    EXPECT_TRUE(rig.host.started.empty());
    EXPECT_TRUE(rig.nothingPending());
    EXPECT_EQ(rig.host.settled.size(), c.settles ? 1U : 0U);
    EXPECT_EQ(rig.host.idleDetails.back(), TranscriptReviewFlow::kRejectedDetail);
  }
}

TEST(TranscriptReviewFlowTest, TheEpochCodeOnlyWhenTheFenceMovesBetweenThePermitCheckAndTheFenceRead) {
  FlowRig rig;
  rig.presentOrFail();
  const TranscriptReviewChoiceRequest request = rig.request(kFlowLive);
  // With nothing wrong the function still returns a code: this general one is the fallback when no
  // specific reason applies. It must not be read as proof that the request is bad.
  EXPECT_EQ(rig.flow->transcriptReviewSelectionRejectionCode(request), "transcript_review_host_action_rejected");
  rig.host.afterPrivacyCheck = [&rig] {
    // The permit check has already computed its yes when this runs, so the flow gets past it and
    // meets the moved fence at the next read. Revoking earlier would give the privacy_permit code
    // instead.
    rig.host.fence.revoke();
    // Makes the hook fire once, so later privacy checks answer without moving the fence.
    rig.host.afterPrivacyCheck = nullptr;
  };
  EXPECT_EQ(rig.flow->transcriptReviewSelectionRejectionCode(request), "transcript_review_rejected_privacy_epoch");
}

TEST(TranscriptReviewFlowTest, ASelectionAfterTheReviewWasCancelledFindsNothingPendingAndSettlesNothing) {
  FlowRig rig;
  rig.presentOrFail();
  // Taken before the cancellation, since afterwards the controller has no active review to build a
  // request from.
  const TranscriptReviewChoiceRequest request = rig.request(kFlowLive);
  rig.flow->cancelPendingTranscriptReview(true, std::string(TranscriptReviewFlow::kNewFnPressDetail));
  EXPECT_EQ(rig.host.settled, std::vector<TurnReference>{rig.turn});
  EXPECT_EQ(rig.host.idleDetails.back(), TranscriptReviewFlow::kNewFnPressDetail);
  EXPECT_TRUE(request.authority->revoked());
  // The count is kept so that the late click can be shown to add no idle text. It would otherwise
  // overwrite the message that explains why the review ended.
  const std::size_t details = rig.host.idleDetails.size();
  EXPECT_EQ(rig.flow->transcriptReviewSelectionRejectionCode(request), "transcript_review_rejected_no_pending");
  EXPECT_EQ(rig.flow->handleTranscriptReviewAction(TranscriptReviewAction::select(request)),
            TranscriptReviewActionReceipt::rejected);
  EXPECT_EQ(rig.host.settled.size(), 1U);
  EXPECT_EQ(rig.host.idleDetails.size(), details);
}

// With false as the first argument the review is dropped but the turn is not settled and the
// detail text goes unused. The host's idle count therefore stays the same, while the panel still
// closes.
TEST(TranscriptReviewFlowTest, CancellingWithoutSettlementDropsEverythingQuietly) {
  FlowRig rig;
  rig.presentOrFail();
  const std::size_t details = rig.host.idleDetails.size();
  rig.flow->cancelPendingTranscriptReview(false, "ignored");
  EXPECT_TRUE(rig.nothingPending());
  EXPECT_TRUE(rig.host.settled.empty());
  EXPECT_EQ(rig.host.idleDetails.size(), details);
  EXPECT_FALSE(rig.panelLog.visible);
}

// Calls the static check directly, without a flow or a host. Each row starts from a result that
// passes and changes it just enough to reach one code.
TEST(TranscriptReviewFlowTest, ExplicitChoiceCodesInTheirOrder) {
  const TurnReference turn = reviewTestTurn();
  const TurnFinalResult base = reviewTestResult(turn);
  const ASRTranscriptReviewCandidate live = base.transcriptReview->candidates[0];
  struct Case {
    const char* name;
    std::function<void(TurnFinalResult&, ASRTranscriptReviewCandidate&)> change;
    std::string code;
  };
  // Exactly one conflict flag is tolerated: a repeat of it or another recognition flag gives the
  // risk_flags code, while "policy_sensitive" is not counted and falls through to the general
  // code. A candidate must match in full, so raising its confidence from 0.6 to 0.9 makes it one
  // that was not offered, though text and source agree.
  const std::vector<Case> cases = {
      {"clean result", [](TurnFinalResult& r, auto&) {
         // The review flags, the risk flags and the readings all go, because any remaining risk
         // mark would make this a risky result without readings, which has a different code.
         r.degraded = r.requiresConfirmation = false;
         r.riskFlags.clear();
         r.transcriptReview.reset();
       }, "transcript_review_rejected_not_review_result"},
      {"no identity", [](TurnFinalResult& r, auto&) { r.complete = false; },
       "transcript_review_rejected_not_review_result"},
      {"risky without two readings", [](TurnFinalResult& r, auto&) { r.transcriptReview.reset(); },
       "transcript_review_rejected_review_absent"},
      {"candidate not offered", [](auto&, ASRTranscriptReviewCandidate& c) { c.confidence = 0.9; },
       "transcript_review_rejected_candidate_absent"},
      {"a second recognition flag",
       [](TurnFinalResult& r, auto&) { r.riskFlags.emplace_back("asr_low_confidence"); },
       "transcript_review_rejected_risk_flags"},
      {"the conflict flag twice",
       [](TurnFinalResult& r, auto&) { r.riskFlags.emplace_back("asr_protected_atom_conflict"); },
       "transcript_review_rejected_risk_flags"},
      {"retryable", [](TurnFinalResult& r, auto&) { r.retryable = true; }, "transcript_review_rejected_retryable"},
      {"other flags do not count",
       [](TurnFinalResult& r, auto&) { r.riskFlags.insert(r.riskFlags.begin(), "policy_sensitive"); },
       "transcript_review_host_action_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows edit copies, so base and live stay as built and the rows do not depend on their order.
    TurnFinalResult result = base;
    ASRTranscriptReviewCandidate candidate = live;
    c.change(result, candidate);
    EXPECT_EQ(TranscriptReviewFlow::explicitTranscriptChoiceRejectionCode(result, candidate), c.code);
  }
}

TEST(TranscriptReviewFlowTest, AChoiceTheRiskGateCannotResolveIsRejectedWithTheExplicitChoiceCode) {
  FlowRig rig;
  // Set before presenting on purpose: a retryable result is still admitted and shown, and the
  // refusal comes when the choice is resolved.
  rig.result.retryable = true;
  ScriptedReviewHooks campaign;
  rig.host.campaign = &campaign;
  rig.presentOrFail();
  const auto offer = rig.controller.active()->authority;
  EXPECT_FALSE(rig.controller.selectPresentedCandidate(kFlowLive));
  // The offer is used up before the risk gate gives its answer, so a choice that fails there
  // cannot be tried again with the same offer.
  EXPECT_TRUE(offer->consumed());
  EXPECT_EQ(rig.host.qaFailures, std::vector<std::string>{"transcript_review_rejected_retryable"});
  EXPECT_EQ(rig.host.settled, std::vector<TurnReference>{rig.turn});
  EXPECT_TRUE(rig.host.started.empty());
}

// A dismissal aborts the turn as a rejected choice does, but with its own idle text. Without a
// campaign no QA failure is reported.
TEST(TranscriptReviewFlowTest, DismissingTheShownResultCancelsItsReviewAndAbortsTheTurn) {
  FlowRig rig;
  rig.presentOrFail();
  rig.controller.dismissPressed();
  EXPECT_TRUE(rig.nothingPending());
  EXPECT_EQ(rig.host.settled, std::vector<TurnReference>{rig.turn});
  EXPECT_EQ(rig.host.idleDetails.back(), TranscriptReviewFlow::kDismissedDetail);
  EXPECT_TRUE(rig.host.qaFailures.empty());
  EXPECT_FALSE(rig.panelLog.visible);
}

TEST(TranscriptReviewFlowTest, ADismissalOfAnotherResultChangesNothing) {
  FlowRig rig;
  ScriptedReviewHooks campaign;
  rig.host.campaign = &campaign;
  rig.presentOrFail();
  const auto offer = rig.controller.active()->authority;
  VoiceTurnResultIdentity other = offer->resultIdentity();
  // Turn and generation still match, so the result id alone has to be enough to reject the
  // dismissal. A late dismissal for an older result must not close the review now on screen.
  other.resultID = "result-2";
  EXPECT_EQ(rig.flow->handleTranscriptReviewAction(TranscriptReviewAction::dismiss(other)),
            TranscriptReviewActionReceipt::rejected);
  EXPECT_TRUE(rig.flow->pendingTranscriptReview());
  EXPECT_TRUE(rig.controller.active());
  EXPECT_TRUE(rig.host.settled.empty());
  EXPECT_EQ(rig.host.qaFailures, std::vector<std::string>{"transcript_review_dismiss_identity_invalid"});
}

TEST(TranscriptReviewFlowTest, InAQARunADismissalEndsTheCampaign) {
  FlowRig rig;
  ScriptedReviewHooks campaign;
  rig.host.campaign = &campaign;
  rig.presentOrFail();
  // The dismissal itself succeeds and is accepted. It is still a failure for the campaign, which
  // needed a choice to be made.
  EXPECT_EQ(rig.flow->handleTranscriptReviewAction(
                TranscriptReviewAction::dismiss(rig.controller.active()->authority->resultIdentity())),
            TranscriptReviewActionReceipt::accepted);
  EXPECT_EQ(rig.host.qaFailures, std::vector<std::string>{"transcript_review_dismissed"});
  EXPECT_EQ(rig.host.settled.size(), 1U);
}

TEST(TranscriptReviewFlowTest, AQARunChoosesItsReadingOnceThePanelIsVisible) {
  FlowRig rig;
  ScriptedReviewHooks campaign;
  rig.host.campaign = &campaign;
  rig.presentOrFail();
  // The pending selection is bound to the campaign object, the source and the result identity.
  // These are compared again when the queued work runs, as the rows of the deviation test below
  // show.
  const PendingSyntheticTranscriptReviewSelection selection = *rig.flow->pendingSyntheticTranscriptReviewSelection();
  EXPECT_EQ(selection.campaignObject, &campaign);
  EXPECT_EQ(selection.source, kFlowWhole);
  EXPECT_EQ(selection.resultIdentity, *VoiceTurnResultIdentity::make(rig.result));
  // Visible at once: the timer is stopped and the choice waits for the next turn of the loop.
  EXPECT_FALSE(rig.flow->syntheticVisibilityTimerRunning());
  EXPECT_TRUE(rig.host.started.empty());
  // Running the loop delivers the queued choice along the same path as a click, including the
  // host's checks. The campaign is told of the chosen candidate once.
  rig.main.runUntilIdle();
  ASSERT_EQ(rig.host.started.size(), 1U);
  EXPECT_EQ(rig.host.started[0].finalText, "transfer 15 to Dan");
  ASSERT_EQ(campaign.noted.size(), 1U);
  EXPECT_EQ(campaign.noted[0].source, kFlowWhole);
  EXPECT_TRUE(rig.host.qaFailures.empty());
  EXPECT_TRUE(rig.nothingPending());
}

TEST(TranscriptReviewFlowTest, QAHooksFailTheCampaignOnEveryDeviation) {
  struct Case {
    const char* name;
    std::function<void(FlowRig&, ScriptedReviewHooks&)> before;  // before presenting
    std::function<void(FlowRig&, ScriptedReviewHooks&)> after;   // before the loop runs
    bool presented;
    std::vector<std::string> failures;
  };
  // Failures are listed in the order they are reported. A refusal by the campaign gives two: its
  // own selection_invalid, then action_rejected because the click it caused was turned down. A
  // finalizing campaign gives none, since the queued choice is dropped quietly.
  const std::vector<Case> cases = {
      {"reference matches no single reading", [](auto&, ScriptedReviewHooks& c) { c.source.reset(); },
       [](auto&, auto&) {}, false, {"transcript_review_reference_not_unique"}},
      {"campaign refuses the reading", [](auto&, ScriptedReviewHooks& c) { c.acceptsSelection = false; },
       [](auto&, auto&) {}, true, {"transcript_review_selection_invalid", "transcript_review_action_rejected"}},
      {"the review ended before the click", [](auto&, auto&) {},
       [](FlowRig& r, auto&) { r.controller.retireSilently(); }, true, {"transcript_review_visible_binding_invalid"}},
      {"another campaign", [](auto&, auto&) {},
       [](FlowRig& r, auto&) {
         // Static because the host keeps this pointer after the lambda has returned and reads it
         // when the loop runs.
         static ScriptedReviewHooks other;
         r.host.campaign = &other;
       },
       true, {"transcript_review_visible_binding_invalid"}},
      {"campaign finalizing", [](auto&, auto&) {},
       [](auto&, ScriptedReviewHooks& c) { c.finalizing = true; }, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowRig rig;
    ScriptedReviewHooks campaign;
    rig.host.campaign = &campaign;
    c.before(rig, campaign);
    // True for every row, even the one where no reading could be picked and no panel was shown.
    // The return value says that the flow took charge of the result, not that a window is up.
    EXPECT_TRUE(rig.flow->presentTranscriptReview(rig.result, rig.turn));
    EXPECT_EQ(rig.panelLog.shown.size(), c.presented ? 1U : 0U);
    c.after(rig, campaign);
    rig.main.runUntilIdle();
    EXPECT_EQ(rig.host.qaFailures, c.failures);
    EXPECT_TRUE(rig.host.started.empty());
  }
}

TEST(TranscriptReviewFlowTest, AQARunWhosePanelNeverBecomesVisibleFailsAfterThreeSeconds) {
  FlowRig rig;
  ScriptedReviewHooks campaign;
  rig.host.campaign = &campaign;
  // Must be set before presenting, since the panel reads it at the moment it is ordered to the
  // front.
  rig.panelLog.staysHidden = true;
  rig.presentOrFail();
  EXPECT_TRUE(rig.flow->syntheticVisibilityTimerRunning());
  // One millisecond short of the limit: 2999 ms must pass without a failure, and the next step to
  // 3000 ms must report it. The loop is run after each step so that work due by then has happened
  // before the check.
  rig.clock.advance(2999ms);
  rig.main.runUntilIdle();
  EXPECT_TRUE(rig.host.qaFailures.empty());
  rig.clock.advance(1ms);
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.host.qaFailures, std::vector<std::string>{"transcript_review_not_visible"});
  EXPECT_FALSE(rig.flow->syntheticVisibilityTimerRunning());
}

TEST(TranscriptReviewFlowTest, ACancelledReviewDisarmsTheVisibilityTimer) {
  FlowRig rig;
  ScriptedReviewHooks campaign;
  rig.host.campaign = &campaign;
  rig.panelLog.staysHidden = true;
  rig.presentOrFail();
  rig.flow->cancelPendingTranscriptReview(true, std::string(TranscriptReviewFlow::kPrivacyBoundaryDetail));
  // Well past the three second limit, so a timer that was still armed would have reported
  // transcript_review_not_visible by now.
  rig.clock.advance(5s);
  rig.main.runUntilIdle();
  EXPECT_TRUE(rig.host.qaFailures.empty());
  EXPECT_EQ(rig.host.idleDetails.back(), TranscriptReviewFlow::kPrivacyBoundaryDetail);
}

TEST(TranscriptReviewFlowTest, AClickAfterTheFlowIsGoneIsRejected) {
  FlowRig rig;
  rig.presentOrFail();
  // The controller outlives the flow here. Its click has to come back as false rather than call
  // into a destroyed object.
  rig.flow.reset();
  EXPECT_FALSE(rig.controller.selectPresentedCandidate(kFlowLive));
  // Presentation also left work in the queue. Running it now shows that this work does nothing
  // once the flow has been destroyed.
  rig.main.runUntilIdle();
  EXPECT_TRUE(rig.host.started.empty());
}

}  // namespace
}  // namespace roridud
