/*
 * Feeds runtime outputs into the agent island model and checks both the verdict on each output and
 * the run state it leaves behind. Every test starts from a fresh model held in a fixture, hands
 * outputs to it through the fixture's feed helpers, then reads the run back by its id. Within one
 * test the steps share that model, so their order matters: an applied output changes what the next
 * one is measured against. Together the tests cover phase changes, stale and repeated outputs,
 * questions and approvals, and the identity and text a run keeps.
 */
#include "island/AgentIslandModel.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "island/IslandOutputs.hpp"

namespace roridud {
namespace {

using ModelKind = RuntimeOutputKind;
using ModelPhase = AgentIslandRunPhase;
using ModelResult = AgentIslandConsumeResult;
using island_test::at;
using island_test::OutputMaker;

// The 40 is the title limit that the long project name in the last test is cut to.
AgentIslandModel applicationModel() { return AgentIslandModel(AgentIslandModel::Configuration{6.0, 40, 180}); }

// Owns a model, a maker of outputs and a clock, so nothing carries over from one fixture to
// another.
struct Fixture {
  AgentIslandModel model = applicationModel();
  OutputMaker outputs;
  double clock = 0;

  // The clock moves on before the output is consumed, so the first arrives at 0.01 and the second
  // at 0.02; no two share an arrival time, whatever creation date they carry.
  ModelResult feed(const RuntimeOutput& output) { return model.consume(output, at(clock += 0.01)); }
  ModelResult feed(const std::string& run, ModelKind kind, std::string text = "") {
    return feed(outputs.make(run, kind, std::move(text)));
  }
  // Looks the run up without creating it, so call it only once an output for that id has been
  // applied.
  const AgentIslandModel::RunState& run(const std::string& id) { return model.runs.at(AgentRunID(id)); }
};

// One row of the transition table: the kinds in `before` are fed in order to a new run, then
// `next` is judged by its result, the phase it leaves and whether the run is finished for good.
struct TransitionCase {
  std::vector<ModelKind> before;
  ModelKind next;
  ModelResult result;
  ModelPhase phase;
  bool terminal;
};

// The phase alone does not decide: a second started is applied right after the first, but rejected
// once progress has come between, though the run is working in both rows.
TEST(AgentIslandModelTest, RunsMoveThroughTheirPhasesByTheTransitionRule) {
  const TransitionCase cases[] = {
      {{ModelKind::confirming}, ModelKind::confirming, ModelResult::applied, ModelPhase::confirming, false},
      {{ModelKind::confirming}, ModelKind::started, ModelResult::applied, ModelPhase::working, false},
      {{ModelKind::started}, ModelKind::started, ModelResult::applied, ModelPhase::working, false},
      {{ModelKind::started, ModelKind::progress}, ModelKind::started, ModelResult::rejected, ModelPhase::working, false},
      {{ModelKind::started}, ModelKind::confirming, ModelResult::rejected, ModelPhase::working, false},
      {{ModelKind::confirming}, ModelKind::progress, ModelResult::applied, ModelPhase::working, false},
      {{ModelKind::started}, ModelKind::completed, ModelResult::applied, ModelPhase::completed, true},
      {{ModelKind::started}, ModelKind::ambiguous, ModelResult::applied, ModelPhase::failed, true},
      {{ModelKind::confirming}, ModelKind::cancelled, ModelResult::applied, ModelPhase::cancelled, true},
      {{ModelKind::completed}, ModelKind::progress, ModelResult::alreadyTerminal, ModelPhase::completed, true},
      {{ModelKind::started}, ModelKind::deliveryUncertain, ModelResult::ignored, ModelPhase::working, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A setup step that is not applied ends the test here, so a row is never judged from the wrong
    // starting phase.
    for (ModelKind kind : c.before) ASSERT_EQ(f.feed("run-1", kind), ModelResult::applied);
    EXPECT_EQ(f.feed("run-1", c.next), c.result) << rawValue(c.next);
    EXPECT_EQ(f.run("run-1").phase, c.phase) << rawValue(c.next);
    EXPECT_EQ(f.run("run-1").isAuthoritativeTerminal, c.terminal) << rawValue(c.next);
  }
  // For an id the model has not seen, neither kind may create a run as a side effect.
  Fixture f;
  EXPECT_EQ(f.feed("unknown", ModelKind::deliveryUncertain), ModelResult::ignored);
  EXPECT_EQ(f.feed("unknown", ModelKind::interactionResolved), ModelResult::missingInteractionAuthority);
  EXPECT_TRUE(f.model.runs.empty());
}

TEST(AgentIslandModelTest, RepeatsAndStaleOutputsAreRefusedByIdAndOrigin) {
  Fixture f;
  const RuntimeOutput first = f.outputs.make("run-1", ModelKind::started);
  ASSERT_EQ(f.feed(first), ModelResult::applied);
  EXPECT_EQ(f.feed(first), ModelResult::duplicate);

  // The origin outranks the date: one nanosecond older is refused even though the creation date is
  // later by 100.
  RuntimeOutput olderOrigin = f.outputs.make("run-1", ModelKind::progress);
  olderOrigin.semanticOriginNanoseconds = first.semanticOriginNanoseconds - 1;
  olderOrigin.createdAt = first.createdAt.adding(100);
  EXPECT_EQ(f.feed(olderOrigin), ModelResult::rejected);

  // With equal origins the creation date decides, and an equal date still passes. The same output
  // is fed twice, so this also shows that a rejected output's id is not remembered; otherwise the
  // second feed would be a duplicate.
  RuntimeOutput sameOriginEarlierDate = f.outputs.make("run-1", ModelKind::progress);
  sameOriginEarlierDate.semanticOriginNanoseconds = first.semanticOriginNanoseconds;
  sameOriginEarlierDate.createdAt = first.createdAt.adding(-1);
  EXPECT_EQ(f.feed(sameOriginEarlierDate), ModelResult::rejected);
  sameOriginEarlierDate.createdAt = first.createdAt;
  EXPECT_EQ(f.feed(sameOriginEarlierDate), ModelResult::applied);

  // An origin of zero gives no way around the staleness check: the earlier date still gets it
  // refused.
  RuntimeOutput unknownOrigin = f.outputs.make("run-1", ModelKind::progress);
  unknownOrigin.semanticOriginNanoseconds = 0;
  unknownOrigin.createdAt = first.createdAt.adding(-5);
  EXPECT_EQ(f.feed(unknownOrigin), ModelResult::rejected);

  // With the two applied above, these make 18 applied outputs, but only 16 ids are kept, so the
  // very first id has dropped out.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(f.feed("run-1", ModelKind::progress), ModelResult::applied);
  EXPECT_EQ(f.run("run-1").recentOutputIDs.size(), 16U);
  EXPECT_EQ(f.feed(first), ModelResult::rejected) << "forgotten id, then refused by its old origin";
}

TEST(AgentIslandModelTest, InteractionsNeedTheirExactAuthority) {
  Fixture f;
  ASSERT_EQ(f.feed("run-1", ModelKind::started), ModelResult::applied);

  RuntimeOutput bare = f.outputs.make("run-1", ModelKind::question);
  EXPECT_EQ(f.feed(bare), ModelResult::missingInteractionAuthority);

  // Each of the next four outputs has one part that disagrees with the rest, and the run must stay
  // able to accept a proper question afterwards.
  RuntimeOutput otherGeneration = f.outputs.asking("run-1", ModelKind::question, OutputMaker::freeQuestion());
  otherGeneration.interactionAuthority->generation = 2;
  EXPECT_EQ(f.feed(otherGeneration), ModelResult::inconsistentIdentity);
  RuntimeOutput wrongKind = f.outputs.asking("run-1", ModelKind::question, OutputMaker::freeQuestion());
  wrongKind.interactionAuthority->kind = ProviderInteractionKind::approval;
  EXPECT_EQ(f.feed(wrongKind), ModelResult::inconsistentIdentity);
  RuntimeOutput otherSchema = f.outputs.asking("run-1", ModelKind::question, OutputMaker::freeQuestion());
  otherSchema.interactionSchema = OutputMaker::optionQuestion();
  EXPECT_EQ(f.feed(otherSchema), ModelResult::inconsistentIdentity);
  // An authority is refused on a kind that asks nothing, so a completion carrying one does not end
  // the run.
  RuntimeOutput completedWithAuthority = f.outputs.make("run-1", ModelKind::completed);
  completedWithAuthority.interactionAuthority = OutputMaker::authorityFor(bare, "i9");
  EXPECT_EQ(f.feed(completedWithAuthority), ModelResult::inconsistentIdentity);

  const RuntimeOutput question = f.outputs.asking("run-1", ModelKind::question, OutputMaker::freeQuestion());
  ASSERT_EQ(f.feed(question), ModelResult::applied);
  EXPECT_EQ(f.run("run-1").interactionAuthority, question.interactionAuthority);
  ASSERT_TRUE(f.run("run-1").interactionSchema.has_value());

  // Progress during an open question is applied but must not hide it: the phase and the detail
  // stay, and only the last kind moves on.
  ASSERT_EQ(f.feed("run-1", ModelKind::progress, "still thinking"), ModelResult::applied);
  EXPECT_EQ(f.run("run-1").phase, ModelPhase::question);
  EXPECT_EQ(f.run("run-1").detail, "Agent asks");
  EXPECT_EQ(f.run("run-1").lastRuntimeKind, ModelKind::progress);
  EXPECT_EQ(f.feed("run-1", ModelKind::started), ModelResult::rejected);

  // Carries another interaction's id, so it cannot close the question that is open.
  const RuntimeOutput strangerAnswer =
      f.outputs.settling(f.outputs.asking("run-1", ModelKind::question, OutputMaker::freeQuestion(), "i2"),
                         ModelKind::interactionResolved);
  EXPECT_EQ(f.feed(strangerAnswer), ModelResult::rejected);
  ASSERT_EQ(f.feed(f.outputs.settling(question, ModelKind::interactionResolved)), ModelResult::applied);
  EXPECT_EQ(f.run("run-1").phase, ModelPhase::working);
  EXPECT_EQ(f.run("run-1").interactionAuthority, std::nullopt);
  EXPECT_EQ(f.run("run-1").detail, "Agent resumed work");
  EXPECT_EQ(f.feed(f.outputs.settling(question, ModelKind::interactionResolved)), ModelResult::rejected) << "run is working";

  // An uncertain settlement fails the run without finishing it, unlike ambiguous in the table
  // above, so later progress brings it back to working.
  const RuntimeOutput approval = f.outputs.asking("run-1", ModelKind::approval, OutputMaker::approvalSchema(), "i3");
  ASSERT_EQ(f.feed(approval), ModelResult::applied);
  ASSERT_EQ(f.feed(f.outputs.settling(approval, ModelKind::interactionUncertain)), ModelResult::applied);
  EXPECT_EQ(f.run("run-1").phase, ModelPhase::failed);
  EXPECT_FALSE(f.run("run-1").isAuthoritativeTerminal);
  ASSERT_EQ(f.feed("run-1", ModelKind::progress), ModelResult::applied);
  EXPECT_EQ(f.run("run-1").phase, ModelPhase::working);

  // The recovery flag lets a question without authority through, where the bare one above was
  // refused. The run shows as failed and holds neither authority nor schema, so there is nothing
  // to answer.
  RuntimeOutput recovered = f.outputs.make("run-1", ModelKind::question);
  recovered.isRecovery = true;
  ASSERT_EQ(f.feed(recovered), ModelResult::applied);
  EXPECT_EQ(f.run("run-1").phase, ModelPhase::failed);
  EXPECT_EQ(f.run("run-1").interactionAuthority, std::nullopt);
  EXPECT_EQ(f.run("run-1").interactionSchema, std::nullopt);
}

TEST(AgentIslandModelTest, NewRunsPinTheOwnerAndCleanTheirTitles) {
  Fixture f;
  RuntimeOutput first = f.outputs.make("run-1", ModelKind::completed);
  // A direction override, spaces and dots leave no usable title, so the fallback is shown.
  first.projectTitle = "\u202E ... ";
  ASSERT_EQ(f.feed(first), ModelResult::applied);
  EXPECT_EQ(f.run("run-1").projectTitle, "Agent task");
  EXPECT_EQ(f.run("run-1").taskSummary, "Reviewed Agent Prompt");
  EXPECT_EQ(f.feed("run-1", ModelKind::progress), ModelResult::alreadyTerminal);
  EXPECT_EQ(f.model.expectedOwnerID, OwnerID("owner-a"));

  RuntimeOutput stranger = f.outputs.make("run-2", ModelKind::started);
  stranger.ownerID = OwnerID("owner-b");
  // Dismissing the only run does not release the owner, so another owner's output is still
  // refused. The dismissed id stays retired too: its progress now gets retiredRun instead of
  // alreadyTerminal.
  ASSERT_TRUE(f.model.dismiss(AgentRunID("run-1")));
  EXPECT_EQ(f.feed(stranger), ModelResult::ownerMismatch);
  EXPECT_EQ(f.feed("run-1", ModelKind::progress), ModelResult::retiredRun);

  RuntimeOutput titled = f.outputs.make("run-3", ModelKind::started);
  // Only the last path component is kept, then its 44 characters are cut to 40, which drops the
  // final "g-on".
  titled.projectTitle = "/Users/ada/src/a-very-long-project-name-that-keeps-going-on";
  ASSERT_EQ(f.feed(titled), ModelResult::applied);
  EXPECT_EQ(f.run("run-3").projectTitle, "a-very-long-project-name-that-keeps-goin");
  RuntimeOutput summarised = f.outputs.make("run-3", ModelKind::progress);
  summarised.taskSummary = "Fix the flaky build";
  ASSERT_EQ(f.feed(summarised), ModelResult::applied);
  // The later summary's output is applied, yet the summary set first stays.
  summarised = f.outputs.make("run-3", ModelKind::progress);
  summarised.taskSummary = "Something else";
  ASSERT_EQ(f.feed(summarised), ModelResult::applied);
  EXPECT_EQ(f.run("run-3").taskSummary, "Fix the flaky build");

  // A known run id does not suffice; the task id must match the run's as well.
  RuntimeOutput mismatched = f.outputs.make("run-3", ModelKind::progress);
  mismatched.taskID = AgentTaskID("task-other");
  EXPECT_EQ(f.feed(mismatched), ModelResult::inconsistentIdentity);

  // At its maximum the revision stays put instead of wrapping to zero, which would make a newer
  // state look older.
  f.model.revision = std::numeric_limits<std::uint64_t>::max();
  ASSERT_EQ(f.feed("run-3", ModelKind::progress), ModelResult::applied);
  EXPECT_EQ(f.model.revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(f.run("run-3").revision, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace roridud
