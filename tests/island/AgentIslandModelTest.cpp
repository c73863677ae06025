#include "island/model/AgentIslandModel.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "island/IslandOutputs.hpp"

namespace roridud {
namespace {

using Kind = RuntimeOutputKind;
using Phase = AgentIslandRunPhase;
using Result = AgentIslandConsumeResult;
using island_test::at;
using island_test::OutputMaker;

AgentIslandModel applicationModel() { return AgentIslandModel(AgentIslandModel::Configuration{6.0, 40, 180}); }

struct Fixture {
  AgentIslandModel model = applicationModel();
  OutputMaker outputs;
  double clock = 0;

  Result feed(const RuntimeOutput& output) { return model.consume(output, at(clock += 0.01)); }
  Result feed(const std::string& run, Kind kind, std::string text = "") {
    return feed(outputs.make(run, kind, std::move(text)));
  }
  const AgentIslandModel::RunState& run(const std::string& id) { return model.runs.at(AgentRunID(id)); }
};

struct TransitionCase {
  std::vector<Kind> before;
  Kind next;
  Result result;
  Phase phase;
  bool terminal;
};

TEST(AgentIslandModelTest, RunsMoveThroughTheirPhasesByTheTransitionRule) {
  const TransitionCase cases[] = {
      {{Kind::confirming}, Kind::confirming, Result::applied, Phase::confirming, false},
      {{Kind::confirming}, Kind::started, Result::applied, Phase::working, false},
      {{Kind::started}, Kind::started, Result::applied, Phase::working, false},
      {{Kind::started, Kind::progress}, Kind::started, Result::rejected, Phase::working, false},
      {{Kind::started}, Kind::confirming, Result::rejected, Phase::working, false},
      {{Kind::confirming}, Kind::progress, Result::applied, Phase::working, false},
      {{Kind::started}, Kind::completed, Result::applied, Phase::completed, true},
      {{Kind::started}, Kind::ambiguous, Result::applied, Phase::failed, true},
      {{Kind::confirming}, Kind::cancelled, Result::applied, Phase::cancelled, true},
      {{Kind::completed}, Kind::progress, Result::alreadyTerminal, Phase::completed, true},
      {{Kind::started}, Kind::deliveryUncertain, Result::ignored, Phase::working, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (Kind kind : c.before) ASSERT_EQ(f.feed("run-1", kind), Result::applied);
    EXPECT_EQ(f.feed("run-1", c.next), c.result) << rawValue(c.next);
    EXPECT_EQ(f.run("run-1").phase, c.phase) << rawValue(c.next);
    EXPECT_EQ(f.run("run-1").isAuthoritativeTerminal, c.terminal) << rawValue(c.next);
  }
  Fixture f;
  EXPECT_EQ(f.feed("unknown", Kind::deliveryUncertain), Result::ignored);
  EXPECT_EQ(f.feed("unknown", Kind::interactionResolved), Result::missingInteractionAuthority);
  EXPECT_TRUE(f.model.runs.empty());
}

TEST(AgentIslandModelTest, RepeatsAndStaleOutputsAreRefusedByIdAndOrigin) {
  Fixture f;
  const RuntimeOutput first = f.outputs.make("run-1", Kind::started);
  ASSERT_EQ(f.feed(first), Result::applied);
  EXPECT_EQ(f.feed(first), Result::duplicate);

  RuntimeOutput olderOrigin = f.outputs.make("run-1", Kind::progress);
  olderOrigin.semanticOriginNanoseconds = first.semanticOriginNanoseconds - 1;
  olderOrigin.createdAt = first.createdAt.adding(100);
  EXPECT_EQ(f.feed(olderOrigin), Result::rejected);

  RuntimeOutput sameOriginEarlierDate = f.outputs.make("run-1", Kind::progress);
  sameOriginEarlierDate.semanticOriginNanoseconds = first.semanticOriginNanoseconds;
  sameOriginEarlierDate.createdAt = first.createdAt.adding(-1);
  EXPECT_EQ(f.feed(sameOriginEarlierDate), Result::rejected);
  sameOriginEarlierDate.createdAt = first.createdAt;
  EXPECT_EQ(f.feed(sameOriginEarlierDate), Result::applied);

  RuntimeOutput unknownOrigin = f.outputs.make("run-1", Kind::progress);
  unknownOrigin.semanticOriginNanoseconds = 0;
  unknownOrigin.createdAt = first.createdAt.adding(-5);
  EXPECT_EQ(f.feed(unknownOrigin), Result::rejected);

  for (int i = 0; i < 16; ++i) ASSERT_EQ(f.feed("run-1", Kind::progress), Result::applied);
  EXPECT_EQ(f.run("run-1").recentOutputIDs.size(), 16U);
  EXPECT_EQ(f.feed(first), Result::rejected) << "forgotten id, then refused by its old origin";
}

TEST(AgentIslandModelTest, InteractionsNeedTheirExactAuthority) {
  Fixture f;
  ASSERT_EQ(f.feed("run-1", Kind::started), Result::applied);

  RuntimeOutput bare = f.outputs.make("run-1", Kind::question);
  EXPECT_EQ(f.feed(bare), Result::missingInteractionAuthority);

  RuntimeOutput otherGeneration = f.outputs.asking("run-1", Kind::question, OutputMaker::freeQuestion());
  otherGeneration.interactionAuthority->generation = 2;
  EXPECT_EQ(f.feed(otherGeneration), Result::inconsistentIdentity);
  RuntimeOutput wrongKind = f.outputs.asking("run-1", Kind::question, OutputMaker::freeQuestion());
  wrongKind.interactionAuthority->kind = ProviderInteractionKind::approval;
  EXPECT_EQ(f.feed(wrongKind), Result::inconsistentIdentity);
  RuntimeOutput otherSchema = f.outputs.asking("run-1", Kind::question, OutputMaker::freeQuestion());
  otherSchema.interactionSchema = OutputMaker::optionQuestion();
  EXPECT_EQ(f.feed(otherSchema), Result::inconsistentIdentity);
  RuntimeOutput completedWithAuthority = f.outputs.make("run-1", Kind::completed);
  completedWithAuthority.interactionAuthority = OutputMaker::authorityFor(bare, "i9");
  EXPECT_EQ(f.feed(completedWithAuthority), Result::inconsistentIdentity);

  const RuntimeOutput question = f.outputs.asking("run-1", Kind::question, OutputMaker::freeQuestion());
  ASSERT_EQ(f.feed(question), Result::applied);
  EXPECT_EQ(f.run("run-1").interactionAuthority, question.interactionAuthority);
  ASSERT_TRUE(f.run("run-1").interactionSchema.has_value());

  ASSERT_EQ(f.feed("run-1", Kind::progress, "still thinking"), Result::applied);
  EXPECT_EQ(f.run("run-1").phase, Phase::question);
  EXPECT_EQ(f.run("run-1").detail, "Agent asks");
  EXPECT_EQ(f.run("run-1").lastRuntimeKind, Kind::progress);
  EXPECT_EQ(f.feed("run-1", Kind::started), Result::rejected);

  const RuntimeOutput strangerAnswer =
      f.outputs.settling(f.outputs.asking("run-1", Kind::question, OutputMaker::freeQuestion(), "i2"),
                         Kind::interactionResolved);
  EXPECT_EQ(f.feed(strangerAnswer), Result::rejected);
  ASSERT_EQ(f.feed(f.outputs.settling(question, Kind::interactionResolved)), Result::applied);
  EXPECT_EQ(f.run("run-1").phase, Phase::working);
  EXPECT_EQ(f.run("run-1").interactionAuthority, std::nullopt);
  EXPECT_EQ(f.run("run-1").detail, "Agent resumed work");
  EXPECT_EQ(f.feed(f.outputs.settling(question, Kind::interactionResolved)), Result::rejected) << "run is working";

  const RuntimeOutput approval = f.outputs.asking("run-1", Kind::approval, OutputMaker::approvalSchema(), "i3");
  ASSERT_EQ(f.feed(approval), Result::applied);
  ASSERT_EQ(f.feed(f.outputs.settling(approval, Kind::interactionUncertain)), Result::applied);
  EXPECT_EQ(f.run("run-1").phase, Phase::failed);
  EXPECT_FALSE(f.run("run-1").isAuthoritativeTerminal);
  ASSERT_EQ(f.feed("run-1", Kind::progress), Result::applied);
  EXPECT_EQ(f.run("run-1").phase, Phase::working);

  RuntimeOutput recovered = f.outputs.make("run-1", Kind::question);
  recovered.isRecovery = true;
  ASSERT_EQ(f.feed(recovered), Result::applied);
  EXPECT_EQ(f.run("run-1").phase, Phase::failed);
  EXPECT_EQ(f.run("run-1").interactionAuthority, std::nullopt);
  EXPECT_EQ(f.run("run-1").interactionSchema, std::nullopt);
}

TEST(AgentIslandModelTest, NewRunsPinTheOwnerAndCleanTheirTitles) {
  Fixture f;
  RuntimeOutput first = f.outputs.make("run-1", Kind::completed);
  first.projectTitle = "\u202E ... ";
  ASSERT_EQ(f.feed(first), Result::applied);
  EXPECT_EQ(f.run("run-1").projectTitle, "Agent task");
  EXPECT_EQ(f.run("run-1").taskSummary, "Reviewed Agent Prompt");
  EXPECT_EQ(f.feed("run-1", Kind::progress), Result::alreadyTerminal);
  EXPECT_EQ(f.model.expectedOwnerID, OwnerID("owner-a"));

  RuntimeOutput stranger = f.outputs.make("run-2", Kind::started);
  stranger.ownerID = OwnerID("owner-b");
  ASSERT_TRUE(f.model.dismiss(AgentRunID("run-1")));
  EXPECT_EQ(f.feed(stranger), Result::ownerMismatch);
  EXPECT_EQ(f.feed("run-1", Kind::progress), Result::retiredRun);

  RuntimeOutput titled = f.outputs.make("run-3", Kind::started);
  titled.projectTitle = "/Users/ada/src/a-very-long-project-name-that-keeps-going-on";
  ASSERT_EQ(f.feed(titled), Result::applied);
  EXPECT_EQ(f.run("run-3").projectTitle, "a-very-long-project-name-that-keeps-goin");
  RuntimeOutput summarised = f.outputs.make("run-3", Kind::progress);
  summarised.taskSummary = "Fix the flaky build";
  ASSERT_EQ(f.feed(summarised), Result::applied);
  summarised = f.outputs.make("run-3", Kind::progress);
  summarised.taskSummary = "Something else";
  ASSERT_EQ(f.feed(summarised), Result::applied);
  EXPECT_EQ(f.run("run-3").taskSummary, "Fix the flaky build");

  RuntimeOutput mismatched = f.outputs.make("run-3", Kind::progress);
  mismatched.taskID = AgentTaskID("task-other");
  EXPECT_EQ(f.feed(mismatched), Result::inconsistentIdentity);

  f.model.revision = std::numeric_limits<std::uint64_t>::max();
  ASSERT_EQ(f.feed("run-3", Kind::progress), Result::applied);
  EXPECT_EQ(f.model.revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(f.run("run-3").revision, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace roridud
