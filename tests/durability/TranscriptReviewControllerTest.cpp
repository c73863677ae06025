/*
 * Checks the offer authority by itself, then the controller that shows two readings of a turn,
 * reports the user's choice and withdraws the offer. ControllerRig swaps the window for a
 * recording panel and collects the callbacks, so a test presents a result, presses or selects
 * something, and reads what was logged. Presenting binds a new authority to the result and its
 * candidates; a choice carries that same authority to the action handler, and the offer ends
 * revoked whatever the handler answers. Tests take hold of the authority before the step that
 * retires it, because active() is empty or replaced afterwards.
 */
#include "durability/TranscriptReviewController.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "durability/TranscriptReviewTestHost.hpp"

namespace roridud {
namespace {

using testing::RecordingTranscriptReviewPanel;
using testing::reviewTestCandidate;
using testing::reviewTestResult;
using testing::reviewTestTurn;
// reviewTestResult lists the kLive reading first and the kWhole reading second, so selecting
// kWhole must yield candidates[1].
constexpr auto kLive = AgentLoopTranscriptSource::streaming;
constexpr auto kWhole = AgentLoopTranscriptSource::challenger;

// Its lambdas capture this, so a rig must stay where it was built and must not be copied or moved.
struct ControllerRig {
  RecordingTranscriptReviewPanel::Log log;
  // Left 0, top 30, width 1280, height 770. The controller asks through a lambda, so a test can
  // change or reset this after construction.
  std::optional<TranscriptReviewScreenArea> screen = TranscriptReviewScreenArea{0, 30, 1280, 770};
  std::vector<TranscriptReviewAction> actions;
  // Read when an action arrives, so a test can set it at any time before the choice.
  TranscriptReviewActionReceipt answer = TranscriptReviewActionReceipt::accepted;
  int visibleCalls = 0;
  // Declared last, so the log and the other fields its callbacks use are built before it and
  // destroyed after it.
  TranscriptReviewController controller;

  explicit ControllerRig(bool ordersFront = true, std::uint64_t firstGeneration = 1)
      : controller([this] { return screen; }, ordersFront,
                   [this](TranscriptReviewController&) { return std::make_unique<RecordingTranscriptReviewPanel>(log); },
                   firstGeneration) {
    // Each action is noted before the answer is given, so rejected ones are in the list too.
    controller.setOnAction([this](const TranscriptReviewAction& action) {
      actions.push_back(action);
      return answer;
    });
    controller.setOnVisible([this] { ++visibleCalls; });
  }
};

TEST(TranscriptReviewOfferAuthorityTest, MadeOnlyForAnIdentifiedResultAndTwoCandidates) {
  const TurnFinalResult good = reviewTestResult(reviewTestTurn());
  const auto& candidates = good.transcriptReview->candidates;
  struct Case {
    const char* name;
    std::function<void(TurnFinalResult&, std::vector<ASRTranscriptReviewCandidate>&)> change;
    bool made;
  };
  // Each row spoils one property of a good offer. The identifier rows mark the bound from both
  // sides: 256 bytes pass, 257 do not. The candidate rows change the separate list and leave the
  // review inside the result intact, so it is the list passed in that has to hold exactly two.
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&) {}, true},
      {"not authoritative", [](TurnFinalResult& r, auto&) { r.authoritative = false; }, false},
      {"not complete", [](TurnFinalResult& r, auto&) { r.complete = false; }, false},
      {"generation 0", [](TurnFinalResult& r, auto&) { r.generation = 0; }, false},
      {"empty result id", [](TurnFinalResult& r, auto&) { r.resultID.clear(); }, false},
      {"result id of 257 bytes", [](TurnFinalResult& r, auto&) { r.resultID = std::string(257, 'r'); }, false},
      {"result id of 256 bytes", [](TurnFinalResult& r, auto&) { r.resultID = std::string(256, 'r'); }, true},
      {"one candidate", [](auto&, std::vector<ASRTranscriptReviewCandidate>& c) { c.pop_back(); }, false},
      {"three candidates", [](auto&, std::vector<ASRTranscriptReviewCandidate>& c) { c.push_back(c[0]); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each row, so one row's change cannot reach the next.
    TurnFinalResult result = good;
    std::vector<ASRTranscriptReviewCandidate> list = candidates;
    c.change(result, list);
    EXPECT_EQ(TranscriptReviewOfferAuthority::make(result, list, 5) != nullptr, c.made);
  }
}

TEST(TranscriptReviewOfferAuthorityTest, AuthorizesOnlyTheLiveOfferItsResultAndItsCandidates) {
  const TurnFinalResult result = reviewTestResult(reviewTestTurn());
  const ASRTranscriptReviewCandidate live = result.transcriptReview->candidates[0];
  struct Case {
    const char* name;
    std::function<void(TranscriptReviewOfferAuthority&, TurnFinalResult&, ASRTranscriptReviewCandidate&)> change;
    bool authorized;
  };
  // A row may change the authority, the result asked about or the candidate. The candidate rows
  // alter one field each, which shows that text, confidence and source must all match an offered
  // reading; a missing confidence does not match a present one.
  const std::vector<Case> cases = {
      {"offered pair", [](auto&, auto&, auto&) {}, true},
      {"the other offered candidate",
       [&](auto&, auto&, ASRTranscriptReviewCandidate& c) { c = result.transcriptReview->candidates[1]; }, true},
      {"consumed", [](TranscriptReviewOfferAuthority& a, auto&, auto&) { a.consume(); }, false},
      {"revoked", [](TranscriptReviewOfferAuthority& a, auto&, auto&) { a.revoke(); }, false},
      {"other result id", [](auto&, TurnFinalResult& r, auto&) { r.resultID = "result-2"; }, false},
      {"other generation", [](auto&, TurnFinalResult& r, auto&) { r.generation += 1; }, false},
      {"result without identity", [](auto&, TurnFinalResult& r, auto&) { r.complete = false; }, false},
      {"other text", [](auto&, auto&, ASRTranscriptReviewCandidate& c) { c.text = "transfer 50 to Anne"; }, false},
      {"other confidence", [](auto&, auto&, ASRTranscriptReviewCandidate& c) { c.confidence = 0.61; }, false},
      {"confidence dropped", [](auto&, auto&, ASRTranscriptReviewCandidate& c) { c.confidence.reset(); }, false},
      {"other source", [](auto&, auto&, ASRTranscriptReviewCandidate& c) { c.source = kWhole; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, because consume() and revoke() leave an authority unusable for later
    // rows.
    auto authority = TranscriptReviewOfferAuthority::make(result, result.transcriptReview->candidates, 1);
    ASSERT_NE(authority, nullptr);
    // The question is put with a copy, so the authority still stands for the unchanged result when
    // the two are compared.
    TurnFinalResult asked = result;
    ASRTranscriptReviewCandidate candidate = live;
    c.change(*authority, asked, candidate);
    EXPECT_EQ(authority->authorizes(asked, candidate), c.authorized);
  }
}

TEST(TranscriptReviewControllerTest, PresentsAReviewCentredBelowTheTopOfTheScreen) {
  ControllerRig rig;
  const TurnFinalResult result = reviewTestResult(reviewTestTurn());
  ASSERT_TRUE(rig.controller.present(result));
  ASSERT_EQ(rig.log.shown.size(), 1U);
  EXPECT_EQ(rig.log.shown[0], std::make_pair(std::string("transfer 50 to Ann"), std::string("transfer 15 to Dan")));
  // 1280 wide from x 0: 640 - 280; available area starts at y 30, the panel 18 below it.
  ASSERT_EQ(rig.log.moves.size(), 1U);
  EXPECT_EQ(rig.log.moves[0], std::make_pair(360, 48));
  EXPECT_EQ(rig.log.fronts, 1);
  EXPECT_EQ(rig.visibleCalls, 1);
  EXPECT_TRUE(rig.controller.isPresenting(*VoiceTurnResultIdentity::make(result)));
  // Another turn gives another identity, so this shows that the answer depends on which result is
  // shown and not just on a panel being up.
  EXPECT_FALSE(rig.controller.isPresenting(*VoiceTurnResultIdentity::make(reviewTestResult(reviewTestTurn(9)))));
  // The first presentation takes the starting number 1, and the counter then stands at 2 for the
  // next.
  EXPECT_EQ(rig.controller.active()->authority->presentationGeneration(), 1U);
  EXPECT_EQ(rig.controller.nextPresentationGeneration(), 2U);
}

TEST(TranscriptReviewControllerTest, RefusesResultsWithNothingToReviewAndChangesNothing) {
  const TurnReference turn = reviewTestTurn();
  struct Case {
    const char* name;
    std::function<void(TurnFinalResult&)> change;
  };
  // The first two rows both lack a review but differ in the flags: one is a clean result, the
  // other still carries its risk. Neither has two readings to offer, so both are refused.
  const std::vector<Case> cases = {
      {"clean result (proceed)",
       [](TurnFinalResult& r) {
         r.degraded = r.requiresConfirmation = false;
         r.riskFlags.clear();
         r.transcriptReview.reset();
       }},
      {"risky without two readings", [](TurnFinalResult& r) { r.transcriptReview.reset(); }},
      {"review that does not describe the live text (invalid)", [](TurnFinalResult& r) { r.rawText = "other"; }},
      {"no identity", [](TurnFinalResult& r) { r.authoritative = false; }},
      {"three candidates",
       [](TurnFinalResult& r) { r.transcriptReview->candidates.push_back(r.transcriptReview->candidates[1]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    TurnFinalResult result = reviewTestResult(turn);
    c.change(result);
    EXPECT_FALSE(rig.controller.present(result));
    // A refusal comes before the panel is built and before a number is taken, so the counter still
    // reads 1 below.
    EXPECT_EQ(rig.controller.panel(), nullptr);
    EXPECT_FALSE(rig.controller.active());
    EXPECT_EQ(rig.controller.nextPresentationGeneration(), 1U);
  }
}

TEST(TranscriptReviewControllerTest, AReviewWithoutOneReadingOfEachSourceIsRetiredAndNotReportedAsShown) {
  ControllerRig rig;
  TurnFinalResult result = reviewTestResult(reviewTestTurn());
  // Read back from a checkpoint, a review is not checked again: two live readings can reach the panel.
  result.transcriptReview->candidates[1] = reviewTestCandidate(kLive, "transfer 15 to Dan", 0.7);
  EXPECT_FALSE(rig.controller.present(result));
  EXPECT_FALSE(rig.controller.active());
  EXPECT_TRUE(rig.log.shown.empty());
  // Neither fronting nor the visibility callback may happen, or a caller would be told of a review
  // that nobody could see.
  EXPECT_EQ(rig.log.fronts, 0);
  EXPECT_EQ(rig.visibleCalls, 0);
}

TEST(TranscriptReviewControllerTest, ANewPresentationRevokesTheOldOfferAndAdvancesTheGeneration) {
  ControllerRig rig;
  const TurnFinalResult first = reviewTestResult(reviewTestTurn(1));
  const TurnFinalResult second = reviewTestResult(reviewTestTurn(2));
  ASSERT_TRUE(rig.controller.present(first));
  // A copy of the pointer keeps the old authority alive after the controller has replaced it.
  const auto oldOffer = rig.controller.active()->authority;
  ASSERT_TRUE(rig.controller.present(second));
  EXPECT_TRUE(oldOffer->revoked());
  // Asked with its own result and its own first candidate, which it would accept if it were live,
  // so the revocation alone makes it refuse.
  EXPECT_FALSE(oldOffer->authorizes(first, first.transcriptReview->candidates[0]));
  EXPECT_EQ(rig.controller.active()->authority->presentationGeneration(), oldOffer->presentationGeneration() + 1);
  EXPECT_FALSE(rig.controller.isPresenting(*VoiceTurnResultIdentity::make(first)));
}

TEST(TranscriptReviewControllerTest, TheGenerationAfterTheLargestIsOne) {
  // Starts at the largest value. A plain unsigned increment would wrap to 0; the next presentation
  // has to be 1.
  ControllerRig rig(true, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(rig.controller.present(reviewTestResult(reviewTestTurn(1))));
  EXPECT_EQ(rig.controller.active()->authority->presentationGeneration(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(rig.controller.present(reviewTestResult(reviewTestTurn(2))));
  EXPECT_EQ(rig.controller.active()->authority->presentationGeneration(), 1U);
}

TEST(TranscriptReviewControllerTest, AChoiceIsReportedOnceWithItsOfferAndRetiresThePanel) {
  for (const auto answer : {TranscriptReviewActionReceipt::accepted, TranscriptReviewActionReceipt::rejected}) {
    ControllerRig rig;
    rig.answer = answer;
    const TurnFinalResult result = reviewTestResult(reviewTestTurn());
    ASSERT_TRUE(rig.controller.present(result));
    const auto offer = rig.controller.active()->authority;
    // The return value repeats the handler's answer, but the offer is retired either way, so a
    // rejected choice cannot be tried again on the same panel.
    EXPECT_EQ(rig.controller.selectPresentedCandidate(kWhole), answer == TranscriptReviewActionReceipt::accepted);
    ASSERT_EQ(rig.actions.size(), 1U);
    const auto* select = std::get_if<TranscriptReviewAction::Select>(&rig.actions[0].payload);
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(select->request.candidate, result.transcriptReview->candidates[1]);
    EXPECT_EQ(select->request.resultIdentity, *VoiceTurnResultIdentity::make(result));
    // The handler gets the very authority that was on show, not an equal copy, so consuming or
    // revoking it acts on the one offer.
    EXPECT_EQ(select->request.authority, offer);
    EXPECT_FALSE(rig.controller.active());
    EXPECT_TRUE(offer->revoked());
    EXPECT_FALSE(rig.log.visible);
    // The second click finds no offer and reports nothing.
    EXPECT_FALSE(rig.controller.selectPresentedCandidate(kWhole));
    EXPECT_EQ(rig.actions.size(), 1U);
  }
}

TEST(TranscriptReviewControllerTest, APresentationMadeByTheChoiceHandlerStaysShown) {
  ControllerRig rig;
  const TurnFinalResult first = reviewTestResult(reviewTestTurn(1));
  const TurnFinalResult next = reviewTestResult(reviewTestTurn(2));
  // Replaces the rig's handler with one that presents again while the controller is still inside
  // the selection.
  rig.controller.setOnAction([&](const TranscriptReviewAction&) {
    EXPECT_TRUE(rig.controller.present(next));
    return TranscriptReviewActionReceipt::accepted;
  });
  ASSERT_TRUE(rig.controller.present(first));
  EXPECT_TRUE(rig.controller.selectPresentedCandidate(kLive));
  // Whatever the controller retires around the handler must be the offer that was chosen from.
  // Retiring what is active once the handler returns would revoke and hide the new review.
  EXPECT_TRUE(rig.controller.isPresenting(*VoiceTurnResultIdentity::make(next)));
  ASSERT_TRUE(rig.controller.active());
  EXPECT_FALSE(rig.controller.active()->authority->revoked());
  EXPECT_TRUE(rig.log.visible);
}

TEST(TranscriptReviewControllerTest, AChoiceOnASpentOfferOrWithoutAHandlerRetiresSilently) {
  {
    ControllerRig rig;
    ASSERT_TRUE(rig.controller.present(reviewTestResult(reviewTestTurn())));
    // Spends the offer while its panel is still up, so the click below meets a live panel with
    // nothing left to authorize.
    rig.controller.active()->authority->consume();
    EXPECT_FALSE(rig.controller.selectPresentedCandidate(kLive));
    EXPECT_TRUE(rig.actions.empty());
    EXPECT_FALSE(rig.controller.active());
  }
  {
    ControllerRig rig;
    // Calling an empty std::function throws, so the controller has to check for a handler before
    // it reports a choice.
    rig.controller.setOnAction(nullptr);
    ASSERT_TRUE(rig.controller.present(reviewTestResult(reviewTestTurn())));
    EXPECT_FALSE(rig.controller.selectPresentedCandidate(kLive));
    EXPECT_FALSE(rig.controller.active());
    // By now there is neither an offer nor a handler; both button paths must return quietly in
    // that state.
    rig.controller.selectStreamingPressed();
    rig.controller.dismissPressed();
    EXPECT_TRUE(rig.actions.empty());
  }
}

TEST(TranscriptReviewControllerTest, DismissalReportsTheShownIdentityAndLeavesThePanelHiddenAndEmpty) {
  for (const auto answer : {TranscriptReviewActionReceipt::accepted, TranscriptReviewActionReceipt::rejected}) {
    ControllerRig rig;
    rig.answer = answer;
    const TurnFinalResult result = reviewTestResult(reviewTestTurn());
    ASSERT_TRUE(rig.controller.present(result));
    const auto offer = rig.controller.active()->authority;
    // Dismissing returns nothing, so the handler's answer can show just in the state afterwards,
    // which must be the same for both answers.
    rig.controller.dismissPressed();
    ASSERT_EQ(rig.actions.size(), 1U);
    const auto* dismiss = std::get_if<TranscriptReviewAction::Dismiss>(&rig.actions[0].payload);
    ASSERT_NE(dismiss, nullptr);
    EXPECT_EQ(dismiss->resultIdentity, *VoiceTurnResultIdentity::make(result));
    EXPECT_TRUE(offer->revoked());
    EXPECT_FALSE(rig.controller.active());
    EXPECT_FALSE(rig.log.visible);
    // At least once, not exactly once: what matters is that the texts do not stay in the hidden
    // panel.
    EXPECT_GE(rig.log.emptied, 1);
    // The offer is gone after the first press, so a second one has no identity to report.
    rig.controller.dismissPressed();
    EXPECT_EQ(rig.actions.size(), 1U);
  }
}

TEST(TranscriptReviewControllerTest, WithoutAScreenThePanelKeepsItsPositionAndIsStillShown) {
  ControllerRig rig;
  rig.screen.reset();
  ASSERT_TRUE(rig.controller.present(reviewTestResult(reviewTestTurn())));
  // With no area to centre in, no move is made, yet the panel is still fronted and reported
  // visible.
  EXPECT_TRUE(rig.log.moves.empty());
  EXPECT_EQ(rig.log.fronts, 1);
  EXPECT_EQ(rig.visibleCalls, 1);
}

TEST(TranscriptReviewControllerTest, AControllerThatDoesNotOrderFrontNeverShowsOrReportsVisibility) {
  ControllerRig rig(false);
  // Presenting still succeeds and the texts still reach the panel, so the selection at the end
  // works without the panel having been fronted.
  ASSERT_TRUE(rig.controller.present(reviewTestResult(reviewTestTurn())));
  EXPECT_EQ(rig.log.fronts, 0);
  EXPECT_EQ(rig.visibleCalls, 0);
  EXPECT_EQ(rig.log.shown.size(), 1U);
  EXPECT_TRUE(rig.controller.selectPresentedCandidate(kLive));
}

TEST(TranscriptReviewControllerTest, APanelThatDoesNotBecomeVisibleIsNotReportedVisible) {
  ControllerRig rig;
  // The panel is asked to come forward but does not become visible. The review still counts as
  // presented; the callback follows what the panel shows, not the request.
  rig.log.staysHidden = true;
  EXPECT_TRUE(rig.controller.present(reviewTestResult(reviewTestTurn())));
  EXPECT_EQ(rig.visibleCalls, 0);
}

TEST(TranscriptReviewControllerTest, RetiringIsSilentAndIdempotent) {
  ControllerRig rig;
  ASSERT_TRUE(rig.controller.present(reviewTestResult(reviewTestTurn())));
  const auto offer = rig.controller.active()->authority;
  rig.controller.retireSilently();
  // The second call finds nothing active and must change nothing. No action is reported for
  // either, which sets retiring apart from a dismissal by the user.
  rig.controller.retireSilently();
  EXPECT_TRUE(offer->revoked());
  EXPECT_TRUE(rig.actions.empty());
  EXPECT_FALSE(rig.log.visible);
}

}  // namespace
}  // namespace roridud
