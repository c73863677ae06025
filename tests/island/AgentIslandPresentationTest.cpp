/*
 * Drives an AgentIslandModel with made-up runtime outputs and a hand-set clock, then checks what
 * it presents, when an ended run leaves and how many runs it keeps. Outputs go in through feed or
 * ask; results are read from shown, from deadline or straight from the model's fields. Time moves
 * just where a test sets it, so deadlines compare exactly. Steps within a test build on the runs
 * and navigation left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "island/IslandOutputs.hpp"
#include "island/AgentIslandModel.hpp"

namespace roridud {
namespace {

using Kind = RuntimeOutputKind;
using Phase = AgentIslandRunPhase;
using Result = AgentIslandConsumeResult;
using Nav = AgentIslandModel::Navigation;
using island_test::at;
using island_test::OutputMaker;

// One model with its own output serial and clock. The first configuration value is the dwell in
// seconds.
struct Island {
  AgentIslandModel model{AgentIslandModel::Configuration{6.0, 40, 180}};
  OutputMaker outputs;
  double clock = 0;

  // ASSERT_EQ leaves only this helper when it fails, so the test goes on after an output that was
  // not applied. A test that expects another result calls consume itself.
  void feed(const RuntimeOutput& output) { ASSERT_EQ(model.consume(output, at(clock)), Result::applied); }
  void feed(const std::string& run, Kind kind) { feed(outputs.make(run, kind)); }
  RuntimeOutput ask(const std::string& run, Kind kind, ProviderInteractionSchema schema, const std::string& id) {
    RuntimeOutput output = outputs.asking(run, kind, std::move(schema), id);
    feed(output);
    return output;
  }
  void tickAt(double seconds) { model.tick(at(clock = seconds)); }
  [[nodiscard]] AgentIslandPresentation shown() const { return model.makePresentation(); }
  [[nodiscard]] std::optional<Date> deadline(const std::string& run) const {
    return model.runs.at(AgentRunID(run)).terminalDeadline;
  }
};

TEST(AgentIslandPresentationTest, SurfacesFollowRunsAttentionAndTheUsersNavigation) {
  Island island;
  EXPECT_EQ(island.shown(), AgentIslandPresentation::hidden());
  EXPECT_FALSE(island.model.showOverview());
  EXPECT_EQ(island.shown(), AgentIslandPresentation::hidden());

  island.feed("run-1", Kind::started);
  const auto compact = island.shown();
  EXPECT_EQ(compact.surface, AgentIslandSurface::compact);
  EXPECT_EQ(compact.state, AgentIslandStateKind::working);
  EXPECT_TRUE(compact.runs.empty());
  EXPECT_EQ(compact.detail, std::nullopt);
  EXPECT_EQ(compact.activeRunCount, 1);
  EXPECT_EQ(compact.visibleRunCount, 1);

  ASSERT_TRUE(island.model.showOverview());
  EXPECT_EQ(island.shown().surface, AgentIslandSurface::overview);
  const auto question = island.ask("run-1", Kind::question, OutputMaker::freeQuestion(), "i1");
  const auto attention = island.shown();
  EXPECT_EQ(attention.surface, AgentIslandSurface::attention);
  EXPECT_EQ(attention.state, AgentIslandStateKind::question);
  EXPECT_EQ(attention.interactionResponseMode, AgentIslandInteractionResponseMode::freeForm);
  EXPECT_EQ(attention.interactionTarget, question.interactionAuthority);
  island.feed(island.outputs.settling(question, Kind::interactionResolved));
  EXPECT_EQ(island.shown().surface, AgentIslandSurface::overview) << "the overview returns after the attention";

  island.ask("run-1", Kind::question, OutputMaker::optionQuestion(), "i2");
  EXPECT_EQ(island.shown().interactionResponseMode, AgentIslandInteractionResponseMode::typedOption);
  // The overview was open before this question, so collapsing has to replace the navigation saved
  // for after the attention too; otherwise the dismissal could bring the overview back.
  island.model.collapse();
  island.feed("run-1", Kind::progress);
  island.feed("run-1", Kind::cancelled);
  ASSERT_TRUE(island.model.dismiss(AgentRunID("run-1")));
  EXPECT_EQ(island.model.navigation, Nav::compact()) << "collapsed during attention stays compact";
}

TEST(AgentIslandPresentationTest, TheAttentionCardStaysUntilAMoreUrgentRunArrives) {
  Island island;
  island.feed("run-a", Kind::started);
  island.feed("run-b", Kind::started);
  island.ask("run-a", Kind::question, OutputMaker::freeQuestion(), "qa");
  // Both questions are equally urgent, so the card stays with run-a, which asked first, and later
  // progress of run-b does not move it.
  island.ask("run-b", Kind::question, OutputMaker::freeQuestion(), "qb");
  EXPECT_EQ(island.shown().selectedRunID, AgentRunID("run-a"));
  island.feed("run-b", Kind::progress);
  EXPECT_EQ(island.shown().selectedRunID, AgentRunID("run-a"));

  // An approval whose schema may not be approved inline: the run holds no schema, so nothing is offered inline,
  // though the card still names the authority.
  const auto approval = island.ask(
      "run-b", Kind::approval, OutputMaker::approvalSchema(ProviderApprovalOneShotDecision::approved), "ab");
  const auto shown = island.shown();
  // An approval outranks a question, so the card moves to run-b, which also leads the list
  // although run-a started first.
  EXPECT_EQ(shown.selectedRunID, AgentRunID("run-b"));
  EXPECT_EQ(shown.state, AgentIslandStateKind::approval);
  EXPECT_EQ(shown.interactionSchema, std::nullopt);
  EXPECT_EQ(shown.interactionResponseMode, std::nullopt);
  EXPECT_EQ(shown.interactionTarget, approval.interactionAuthority);
  ASSERT_EQ(shown.runs.size(), 2U);
  EXPECT_EQ(shown.runs[0].phase, Phase::approval);

  // A run still waiting on its question cannot be dismissed, and a run the model does not hold has
  // no detail to show.
  EXPECT_FALSE(island.model.dismiss(AgentRunID("run-a")));
  EXPECT_FALSE(island.model.showDetail(AgentRunID("run-z")));
}

TEST(AgentIslandPresentationTest, ADetailWhoseRunLeavesFallsBackAndEqualRunsListByIdentifier) {
  Island island;
  island.feed("run-1", Kind::completed);
  island.feed("run-2", Kind::started);
  ASSERT_TRUE(island.model.showDetail(AgentRunID("run-1")));
  EXPECT_EQ(island.shown().surface, AgentIslandSurface::detail);
  EXPECT_EQ(island.shown().state, AgentIslandStateKind::completed);
  // run-2 is still there, so the navigation falls back to the overview; further down the last run
  // leaves and it falls back to compact.
  ASSERT_TRUE(island.model.dismiss(AgentRunID("run-1")));
  EXPECT_EQ(island.model.navigation, Nav::overview());

  ASSERT_TRUE(island.model.showDetail(AgentRunID("run-2")));
  EXPECT_EQ(island.shown().state, AgentIslandStateKind::detail);
  island.feed("run-2", Kind::failed);
  // Sets up the bare case by hand: the detail of the last run with no navigation saved, so the
  // fallback cannot come from an earlier choice.
  island.model.navigation = Nav::detail(AgentRunID("run-2"));
  island.model.navigationBeforeAttention.reset();
  ASSERT_TRUE(island.model.dismiss(AgentRunID("run-2")));
  EXPECT_EQ(island.model.navigation, Nav::compact());

  island.feed("run-b", Kind::started);
  island.feed("run-a", Kind::started);
  // Equal revisions leave the identifier to decide: run-a lists before run-b although it was fed
  // second.
  island.model.runs.at(AgentRunID("run-b")).revision = 7;
  island.model.runs.at(AgentRunID("run-a")).revision = 7;
  const auto ordered = island.model.orderedRunSummaries();
  ASSERT_EQ(ordered.size(), 2U);
  EXPECT_EQ(ordered[0].runID, AgentRunID("run-a"));
  EXPECT_TRUE(ordered[0].canCancel);
}

TEST(AgentIslandDwellTest, AnEndedRunLeavesAfterItsDwellOnScreen) {
  Island island;
  island.feed("run-1", Kind::started);
  island.clock = 10;
  island.feed("run-1", Kind::completed);
  // 10 plus the dwell of 6 gives 16. The bound is inclusive: the run is still held at 15.9 and
  // gone at 16.
  EXPECT_EQ(island.deadline("run-1"), at(16));
  island.tickAt(15.9);
  EXPECT_TRUE(island.model.runs.contains(AgentRunID("run-1")));
  island.tickAt(16);
  EXPECT_FALSE(island.model.runs.contains(AgentRunID("run-1")));
  // A run that left is retired, so a late output must not bring it back.
  EXPECT_EQ(island.model.consume(island.outputs.make("run-1", Kind::progress), at(17)), Result::retiredRun);
}

TEST(AgentIslandDwellTest, OnlyTheRunOnScreenSpendsItsDwell) {
  Island island;
  island.feed("run-q", Kind::started);
  island.feed("run-x", Kind::started);
  island.feed("run-y", Kind::started);
  // The question holds the card, so the two runs that end behind it get no deadline yet.
  const auto question = island.ask("run-q", Kind::question, OutputMaker::freeQuestion(), "q");
  island.feed("run-x", Kind::completed);
  island.feed("run-y", Kind::completed);
  EXPECT_EQ(island.deadline("run-x"), std::nullopt);
  EXPECT_EQ(island.deadline("run-y"), std::nullopt);
  island.clock = 20;
  // Resolving the question at 20 frees the card for run-y, the later of the two to end, and its
  // dwell starts: 20 + 6 = 26. run-x goes on waiting.
  island.feed(island.outputs.settling(question, Kind::interactionResolved));
  EXPECT_EQ(island.shown().selectedRunID, AgentRunID("run-y"));
  EXPECT_EQ(island.deadline("run-y"), at(26));
  EXPECT_EQ(island.deadline("run-x"), std::nullopt);

  island.clock = 22;
  ASSERT_TRUE(island.model.showOverview());
  EXPECT_EQ(island.deadline("run-y"), std::nullopt);
  // Opening the overview dropped the deadline instead of pausing it. collapse is given no time, so
  // the new dwell counts from this tick: 30 + 6 = 36, not the 4 seconds left at 22.
  island.tickAt(30);
  island.model.collapse();
  EXPECT_EQ(island.deadline("run-y"), at(36)) << "a fresh, full dwell";
}

// A run whose outcome is uncertain froze its session: it stays on the island offering "Stop run", the stop that
// releases the session, and says so; once that stop is asked it is an ended run like the others and leaves after
// its dwell. (It showed "failed" for six seconds and went, and nothing on the island could release the session.)
TEST(AgentIslandDwellTest, AnUncertainRunOffersTheStopThatReleasesItsSessionUntilItIsAsked) {
  Island island;
  island.feed("run-u", Kind::started);
  island.clock = 10;
  island.feed("run-u", Kind::ambiguous);
  // Reads the first summary afresh at each call. The test holds one run at a time, so once run-u
  // has left it reads run-f.
  const auto summary = [&] { return island.model.orderedRunSummaries().at(0); };
  EXPECT_EQ(summary().phase, Phase::failed);
  EXPECT_TRUE(summary().canCancel);
  EXPECT_TRUE(summary().latestSummary.ends_with(AgentIslandModel::releaseHint)) << summary().latestSummary;
  EXPECT_EQ(island.deadline("run-u"), std::nullopt);
  island.tickAt(60);
  ASSERT_TRUE(island.model.runs.contains(AgentRunID("run-u")));

  // Asking for the stop starts the dwell, 60 + 6 = 66, and withdraws the offer, so a second ask
  // returns false.
  EXPECT_TRUE(island.model.noteStopAsked(AgentRunID("run-u"), at(60)));
  EXPECT_FALSE(island.model.noteStopAsked(AgentRunID("run-u"), at(60))) << "the release is offered once";
  EXPECT_FALSE(summary().canCancel);
  EXPECT_EQ(island.deadline("run-u"), at(66));
  island.tickAt(66);
  EXPECT_FALSE(island.model.runs.contains(AgentRunID("run-u")));

  // A failed run offers no such stop.
  island.feed("run-f", Kind::started);
  island.feed("run-f", Kind::failed);
  EXPECT_FALSE(summary().canCancel);
  EXPECT_FALSE(island.model.noteStopAsked(AgentRunID("run-f"), at(66)));
}

TEST(AgentIslandRetentionTest, EndedRunsAndAllRunsAreBoundedWithoutTouchingProtectedOnes) {
  Island island;
  ASSERT_TRUE(island.model.runs.empty());
  island.feed("keep-detail", Kind::completed);
  ASSERT_TRUE(island.model.showDetail(AgentRunID("keep-detail")));
  // With keep-detail this makes 129 ended runs against a bound of 128, so one has to go.
  // keep-detail is the oldest but is passed over, and ended-1000 leaves in its place.
  for (int i = 0; i < 128; ++i) island.feed("ended-" + std::to_string(1000 + i), Kind::completed);
  EXPECT_EQ(island.model.retainedTerminalRunCountForTesting(), 128);
  EXPECT_TRUE(island.model.runs.contains(AgentRunID("keep-detail"))) << "the run in detail is protected";
  EXPECT_FALSE(island.model.runs.contains(AgentRunID("ended-1000"))) << "the least recently changed goes";
  EXPECT_TRUE(island.model.runs.contains(AgentRunID("ended-1127")));

  Island crowded;
  crowded.feed("ended-on-card", Kind::completed);
  crowded.feed("ended", Kind::completed);
  // Two ended and 1023 running runs make 1025, one more than the bound of 1024. ended-on-card came
  // first and keeps the card, so the other ended run is the one to go.
  for (int i = 0; i < 1023; ++i) crowded.feed("running-" + std::to_string(1000 + i), Kind::started);
  EXPECT_EQ(crowded.model.runs.size(), 1024U);
  EXPECT_TRUE(crowded.model.runs.contains(AgentRunID("ended-on-card"))) << "the attention run is protected";
  EXPECT_FALSE(crowded.model.runs.contains(AgentRunID("ended"))) << "an ended run goes before a running one";
  EXPECT_TRUE(crowded.model.runs.contains(AgentRunID("running-1000")));
}

TEST(AgentIslandRetentionTest, RetiredIdsAreRememberedUpToTheirBound) {
  Island island;
  // 4097 runs retire under a bound of 4096, which pushes out run-0, the first. Its id is then
  // unknown again, so a new start is applied, while run-1 is still refused.
  for (int i = 0; i < 4097; ++i) {
    const std::string run = "run-" + std::to_string(i);
    island.feed(run, Kind::completed);
    ASSERT_TRUE(island.model.dismiss(AgentRunID(run)));
  }
  EXPECT_EQ(island.model.retiredRunIDs.size(), 4096U);
  EXPECT_FALSE(island.model.dismiss(AgentRunID("run-0")));
  EXPECT_EQ(island.model.retiredRunIDs.front(), AgentRunID("run-1"));
  EXPECT_EQ(island.model.consume(island.outputs.make("run-0", Kind::started), at(0)), Result::applied);
  EXPECT_EQ(island.model.consume(island.outputs.make("run-1", Kind::started), at(0)), Result::retiredRun);
}

}  // namespace
}  // namespace roridud
