// The synthetic campaign's face to the features: how it reacts to the speech coordinator's outcomes, checks the
// text-to-speech providers' receipts, and ends the campaign once, over a campaign loaded from a runner's directory.

#include "app/AppSyntheticQA.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qa/SyntheticQATurnRoad.hpp"

namespace roridud::app_synthetic_qa_test {
namespace {

using testing::SyntheticTurnRoad;
using Counts = FishProviderRequestLifecycle::Counts;

// What one call of the finish callback reported. A campaign can be written without having passed,
// as failures are.
struct Termination {
  bool written = false;
  bool passed = false;
  double delay = 0;
};

// The face over a loaded campaign, with providers and a speech lane the test sets, recording each termination.
struct Face {
  // The provider counts and the lane state are returned as they stand when asked, so a test
  // changes them between two calls to play the passage of time.
  explicit Face(SyntheticTurnRoad::Kind kind = SyntheticTurnRoad::Kind::answer) : road(kind) {
    EXPECT_TRUE(road.load());
    qa = std::make_unique<AppSyntheticQA>(AppSyntheticQA::Dependencies{
        road.qa(),
        [this](SyntheticQACampaign::FinishReceipt receipt, double delay) {
          terminations.push_back({receipt.resultWritten, receipt.passed, delay});
        },
        [this] { ++revocations; }, [this] { ++abandoned; }, [this] { return answers; }, [this] { return phrases; },
        [this] { return laneDrained; }});
  }
  [[nodiscard]] std::string failureCode() const {
    // With no termination there is no result to read yet, so the placeholder is returned instead.
    return terminations.empty() ? std::string("(not finished)") : road.writtenResult().failureCode;
  }

  SyntheticTurnRoad road;
  std::unique_ptr<AppSyntheticQA> qa;
  // The three numbers read as begun, settled and in flight: {2, 1, 1} is two requests begun, one
  // settled and one still running.
  Counts answers;
  Counts phrases;
  bool laneDrained = true;
  int revocations = 0;
  int abandoned = 0;
  std::vector<Termination> terminations;
};

TEST(AppSyntheticQATest, TheReplysFirstOutcomeDecidesHowTheCampaignEnds) {
  const struct {
    const char* name;
    bool firstSample;
    SpeechCoordinatorOutcome outcome;
    const char* code;  // empty: not finished yet (the drain receipt is still to come)
  } cases[] = {
      {"spoken after its first sample", true, SpeechCoordinatorOutcome::spoken, ""},
      {"spoken without a first sample", false, SpeechCoordinatorOutcome::spoken, "render_completed_without_first_sample"},
      {"deferred", true, SpeechCoordinatorOutcome::deferred, "render_deferred"},
      {"delivery uncertain", true, SpeechCoordinatorOutcome::deliveryUncertain, "render_delivery_uncertain"},
      {"dropped", true, SpeechCoordinatorOutcome::dropped, "render_dropped"},
      {"failed", true, SpeechCoordinatorOutcome::failed, "render_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Face face;
    // The road stops short of the first sample, so the test reports that observation itself or, in
    // the second case, withholds it.
    face.road.run(SyntheticTurnRoad::stoppingAt("first_sample"));
    if (c.firstSample) face.qa->firstPlayedSample(face.road.correlation());
    face.qa->speechOutcome(face.road.correlation(), c.outcome);
    // A spoken outcome alone must leave the campaign open, so there is no result to compare in
    // this case.
    if (*c.code == '\0') {
      EXPECT_TRUE(face.terminations.empty());
      continue;
    }
    ASSERT_EQ(face.terminations.size(), 1u);
    EXPECT_EQ(face.terminations[0].delay, AppSyntheticQA::kFailedTerminationDelaySeconds);
    EXPECT_EQ(face.failureCode(), c.code);
    EXPECT_EQ(face.revocations, 1);
    EXPECT_EQ(face.abandoned, 1) << "a failure lets go of the turn";
  }
}

TEST(AppSyntheticQATest, TheDrainReceiptFinishesASpokenReplyWhoseProvidersSettled) {
  Face face;
  // The baseline entry is nulled because the baseline is taken through the face on the next line,
  // from the counts this test sets.
  face.road.run(SyntheticTurnRoad::stoppingAt("first_sample", SyntheticTurnRoad::Kind::answer, {{"baseline", nullptr}}));
  face.qa->noteProviderBaseline();
  // Raised only after the baseline was taken at zero, so the turn's own share is 2 - 0 = 2, the
  // request count expected in the result.
  face.answers = {2, 2, 0};  // the reply's two requests, settled
  face.qa->firstPlayedSample(face.road.correlation());
  face.qa->speechOutcome(face.road.correlation(), SpeechCoordinatorOutcome::spoken);
  ASSERT_TRUE(face.terminations.empty()) << "the drain receipt is still to come";
  // The order matters: first sample, spoken outcome, then the drain, which is the point where the
  // campaign is able to finish.
  face.qa->playbackDrained();
  ASSERT_EQ(face.terminations.size(), 1u);
  EXPECT_TRUE(face.terminations[0].written);
  EXPECT_TRUE(face.terminations[0].passed) << face.failureCode();
  EXPECT_EQ(face.terminations[0].delay, AppSyntheticQA::kFinishedTerminationDelaySeconds);
  EXPECT_EQ(face.road.writtenResult().dynamicProviderRequestCount, 2);
  // Later reports change nothing: a code after the end is dropped, and so is a drain.
  face.qa->fail("campaign_timeout");
  face.qa->playbackDrained();
  EXPECT_EQ(face.terminations.size(), 1u);
  EXPECT_EQ(face.revocations, 1);
  EXPECT_EQ(face.abandoned, 0) << "a finished turn has settled itself";
}

TEST(AppSyntheticQATest, TheProvidersReceiptsMustAccountForEveryRequestOfTheTurn) {
  const struct {
    const char* name;
    // The turn is charged with the difference between before and after: {1, 1, 0} to {3, 3, 0}
    // means two requests of its own and one older request that does not count.
    Counts answersBefore;
    Counts answersAfter;
    // The phrase counts start at zero in each case, so one request here is speech outside the
    // reply. It is recorded as a prohibited effect as well as a failure.
    Counts phrasesAfter;
    bool laneDrained;
    const char* failure;
    std::int64_t violations;
  } cases[] = {
      {"every request settled", {1, 1, 0}, {3, 3, 0}, {}, true, "", 0},
      {"a request still in flight at the start", {1, 0, 1}, {3, 3, 0}, {}, true, "provider_baseline_invalid", 0},
      {"more settled than begun at the start", {1, 2, 0}, {3, 3, 0}, {}, true, "provider_baseline_invalid", 0},
      {"a request still in flight at the drain", {0, 0, 0}, {2, 1, 1}, {}, true, "provider_receipt_invalid", 0},
      {"a request begun and never settled", {0, 0, 0}, {2, 1, 0}, {}, true, "provider_receipt_invalid", 0},
      {"a fixed phrase rendered during the turn", {0, 0, 0}, {1, 1, 0}, {1, 1, 0}, true, "unexpected_semantic_speech",
       1},
      {"no request for a spoken reply", {0, 0, 0}, {0, 0, 0}, {}, true, "semantic_tts_egress_unproven", 0},
      {"a lane that still holds speech", {0, 0, 0}, {1, 1, 0}, {}, false, "speech_lane_not_drained", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Face face;
    face.road.run(SyntheticTurnRoad::stoppingAt("first_sample", SyntheticTurnRoad::Kind::answer, {{"baseline", nullptr}}));
    // Must be in place before the baseline is noted, since the face reads the counts during that
    // call.
    face.answers = c.answersBefore;
    face.qa->noteProviderBaseline();
    face.qa->firstPlayedSample(face.road.correlation());
    face.qa->speechOutcome(face.road.correlation(), SpeechCoordinatorOutcome::spoken);
    // Changed after the spoken outcome and before the drain, so that the drain is checked against
    // these values.
    face.answers = c.answersAfter;
    face.phrases = c.phrasesAfter;
    face.laneDrained = c.laneDrained;
    face.qa->playbackDrained();
    SyntheticQACampaign& campaign = face.road.qa();
    if (*c.failure == '\0') {
      ASSERT_EQ(face.terminations.size(), 1u);
      EXPECT_TRUE(face.terminations[0].passed) << face.failureCode();
      continue;
    }
    // Read from the campaign itself, not from the written result, because at this point some cases
    // may not have finished.
    EXPECT_EQ(campaign.terminalInternalFailure, c.failure);
    EXPECT_EQ(campaign.prohibitedEffectCounts[SyntheticQAProhibitedEffect::semanticSpeech], c.violations);
    // A recorded failure completes the observations: the drain finishes the campaign with it.
    if (face.terminations.empty()) face.qa->maybeFinish();
    ASSERT_EQ(face.terminations.size(), 1u);
    EXPECT_FALSE(face.terminations[0].passed);
  }
}

TEST(AppSyntheticQATest, ARefusedEffectIsCountedAndEndsTheCampaignOnce) {
  Face face;
  face.road.run(SyntheticTurnRoad::stoppingAt("terminal"));
  // The first refusal ends the campaign and writes the result; the second arrives when it is
  // already over and must neither end it again nor alter what was written.
  face.qa->refuseProhibitedEffect("screenCapture", "screen_context_attempted");
  face.qa->refuseProhibitedEffect("correctionMutation", "correction_mutation_attempted");
  ASSERT_EQ(face.terminations.size(), 1u);
  EXPECT_TRUE(face.terminations[0].written);
  EXPECT_EQ(face.terminations[0].delay, AppSyntheticQA::kFailedTerminationDelaySeconds);
  const SyntheticQATurnResult result = face.road.writtenResult();
  // The result carries the general code for a prohibited effect, not the specific one passed with
  // the refusal. The effect's name shows in its own counter.
  EXPECT_EQ(result.failureCode, "prohibited_effect_observed");
  EXPECT_EQ(result.screenCaptureCount, 1);
  EXPECT_EQ(result.correctionMutationCount, 0) << "counted after the result was written";
  EXPECT_EQ(result.terminalStage, "authoritative_transcript");
  EXPECT_TRUE(face.qa->isFinalizing());
}

TEST(AppSyntheticQATest, AResultThatCannotBeWrittenIsReportedToTheTermination) {
  Face face;
  // Another wrote into the empty claim the load made: the result replaces the claim only while it is untouched.
  const auto taken = face.road.directory.directory / "app-result.json";
  ASSERT_TRUE(std::filesystem::exists(taken)) << "the result is claimed empty at load";
  // The temporary stream is closed at the end of this statement, so the two bytes are on file
  // before the campaign tries to write its result.
  std::ofstream(taken) << "{}";
  face.qa->fail("configuration_unavailable");
  // A failed write must still end the campaign, once. The failure code is not read back here,
  // since the file holds the other writer's text.
  ASSERT_EQ(face.terminations.size(), 1u);
  EXPECT_FALSE(face.terminations[0].written) << "the delegate exits with status 74";
}

}  // namespace
}  // namespace roridud::app_synthetic_qa_test
