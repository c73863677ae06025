/*
 * Pins what AgentIslandCanonicalFixture::presentation returns for the states and variants in the
 * RawValues tables. One test turns the presentations into a single JSON document and compares it
 * as text with a golden file, which an environment variable can have rewritten first. The other
 * asserts chosen facts directly, so a golden rewritten with wrong content still meets checks that
 * did not move with it. The tests share no state, as each builds its presentations by calling the
 * fixture again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "base/Json.hpp"
#include "qa/visual/AgentIslandCanonicalFixture.hpp"

namespace roridud {
namespace {

using DumpedState = AgentIslandCanonicalState;
using DumpedVariant = AgentIslandVisualVariant;

// Runs go into an array in the model's own order, so a mere reordering changes the dump. A field
// added to the presentation is not covered by the golden until it is written here too.
json::Value dump(const AgentIslandPresentation& p) {
  json::Value runs = json::Value::array();
  for (const auto& run : p.runs) {
    runs.push_back({{"runID", run.runID.rawValue()},
                    {"projectTitle", run.projectTitle},
                    {"provider", std::string(rawValue(run.provider))},
                    {"phase", std::string(rawValue(run.phase))},
                    {"canCancel", run.canCancel},
                    {"taskSummary", run.taskSummary},
                    {"latestSummary", run.latestSummary}});
  }
  // An empty optional becomes an explicit JSON null rather than a left-out key, so a value that
  // appears or vanishes shows as one changed line.
  const auto optional = [](const auto& value, const auto& write) { return value ? write(*value) : json::Value(); };
  return {{"surface", std::string(rawValue(p.surface))},
          {"state", std::string(rawValue(p.state))},
          {"runs", runs},
          {"selectedRunID", optional(p.selectedRunID, [](const AgentRunID& id) { return json::Value(id.rawValue()); })},
          {"interactionTarget",
           optional(p.interactionTarget, [](const PendingInteractionAuthority& a) { return a.toJson(); })},
          {"interactionResponseMode",
           optional(p.interactionResponseMode, [](auto mode) { return json::Value(std::string(rawValue(mode))); })},
          {"interactionSchema", optional(p.interactionSchema, [](const ProviderInteractionSchema& s) { return s.toJson(); })},
          {"detail", optional(p.detail, [](const std::string& d) { return json::Value(d); })},
          {"activeRunCount", p.activeRunCount},
          {"visibleRunCount", p.visibleRunCount}};
}

// The "state:" and "variant:" prefixes keep a state and a variant of the same name from
// overwriting each other in the one object.
json::Value allPresentations() {
  json::Value all = json::Value::object();
  for (const auto& [state, name] : RawValues<DumpedState>::entries) all["state:" + std::string(name)] = dump(AgentIslandCanonicalFixture::presentation(state));
  for (const auto& [variant, name] : RawValues<DumpedVariant>::entries) {
    all["variant:" + std::string(name)] = dump(AgentIslandCanonicalFixture::presentation(variant));
  }
  return all;
}

// What the island's own model makes of each fixture, field by field, against the dump a person read and kept: a
// change of the model's folding, its ordering, its redaction or of a fixture shows here as a changed line.
// RORIDUD_UPDATE_QA_VISUAL_GOLDEN=1 rewrites the dump after an intended change.
TEST(AgentIslandCanonicalFixtureTest, EveryStateAndVariantMatchesItsGoldenModelDump) {
  const std::string path = std::string(RORIDUD_QA_VISUAL_GOLDEN) + "/presentations.json";
  // Indenting by two puts the fields on lines of their own, which keeps a difference readable. The
  // final newline is part of the comparison, so an editor that strips it from the golden breaks
  // the test.
  const std::string written = allPresentations().dump(2) + "\n";
  // The stream is a temporary that is destroyed at the end of this statement. The file is
  // therefore flushed and closed before it is opened for reading below.
  if (std::getenv("RORIDUD_UPDATE_QA_VISUAL_GOLDEN") != nullptr) std::ofstream(path) << written;
  std::ifstream in(path);
  // A golden that cannot be opened reads as an empty string, so it fails the comparison instead of
  // passing unnoticed.
  const std::string golden(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(written, golden);
  // Built anew each call, from nothing that carries over.
  for (const auto& [state, name] : RawValues<DumpedState>::entries) {
    EXPECT_EQ(AgentIslandCanonicalFixture::presentation(state), AgentIslandCanonicalFixture::presentation(state)) << name;
  }
}

// The facts the dump is read for, said outright.
TEST(AgentIslandCanonicalFixtureTest, TheFixturesHoldTheRunsAndInteractionsTheirStatesName) {
  namespace Fixture = AgentIslandCanonicalFixture;
  EXPECT_EQ(Fixture::presentation(DumpedState::hidden), AgentIslandPresentation::hidden());

  const auto overview = Fixture::presentation(DumpedState::overview);
  ASSERT_EQ(overview.runs.size(), 3U);
  for (const auto& run : overview.runs) {
    // Comparing two booleans checks both directions: visual-run-1 must be the Claude run, and a
    // run with another ID must not be.
    EXPECT_EQ(run.provider == ProviderKind::claude, run.runID == AgentRunID("visual-run-1")) << run.runID.rawValue();
  }
  EXPECT_EQ(Fixture::presentation(DumpedState::detail).selectedRunID, AgentRunID("visual-run-1"));

  // Titles repeat every three runs.
  const auto overflow = Fixture::presentation(DumpedVariant::overviewOverflow);
  // Looking up an ID the fixture lacks yields an empty title, so a missing run fails as a plain
  // mismatch.
  std::map<std::string, std::string> titles;
  for (const auto& run : overflow.runs) titles[run.runID.rawValue()] = run.projectTitle;
  EXPECT_EQ(titles["visual-run-3"], "agent-runtime");
  EXPECT_EQ(titles["visual-run-4"], "desktop-app");

  // The question's authority is whole, so the model let its schema through for an inline answer.
  const auto question = Fixture::presentation(DumpedState::question);
  // This has to be an ASSERT, because the lines after it dereference the optional.
  ASSERT_TRUE(question.interactionTarget);
  EXPECT_EQ(question.interactionTarget->operationID, AgentOperationID("visual-operation-visual-question"));
  EXPECT_EQ(question.interactionTarget->generation, 1U);
  ASSERT_TRUE(question.interactionSchema);
  EXPECT_EQ(question.interactionSchema->question()->questionID, "release-theme");

  const auto options = Fixture::presentation(DumpedVariant::questionOptions);
  EXPECT_EQ(options.interactionResponseMode, AgentIslandInteractionResponseMode::typedOption);
  // The variant differs in how the answer is given, not in which interaction it answers, so both
  // must carry an equal authority.
  EXPECT_EQ(options.interactionTarget, question.interactionTarget);
  ASSERT_TRUE(options.interactionSchema);
  EXPECT_EQ(options.interactionSchema->question()->options.size(), 2U);
  const auto fallback = Fixture::presentation(DumpedVariant::approvalFallback);
  // The fallback loses its schema but still points at the same interaction as the plain approval.
  EXPECT_FALSE(fallback.interactionSchema);
  EXPECT_EQ(fallback.interactionTarget, Fixture::presentation(DumpedState::approval).interactionTarget);
}

}  // namespace
}  // namespace roridud
