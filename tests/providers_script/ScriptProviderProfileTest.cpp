/*
 * Checks what a script profile permits, when it counts as usable, and how it is read from and
 * written to JSON. The first two tests build a provider around a profile and ask it for
 * capabilities, health or an operation, expecting refusals to come before a child is launched. The
 * JSON test uses the profile type alone. Two capability sets matter throughout: what the profile
 * declares and the smaller set the provider advertises.
 */
#include <gtest/gtest.h>

#include "ScriptFixture.hpp"
#include "support/RunTask.hpp"
#include "providers/script/ScriptSessionProvider.hpp"

namespace roridud::testing {
namespace {

// Each provider gets its own transport, so no state passes between the rows; an empty optional
// stands for a user without a profile.
std::shared_ptr<ScriptSessionProvider> providerWith(std::optional<ScriptProviderProfile> profile) {
  return ScriptSessionProvider::make("script", "My script", std::move(profile), ScriptExecutableTransport::make());
}

TEST(ScriptProfileTest, AdvertisesOnlyWhatAScriptMayDoButChecksWhatItDeclared) {
  TemporaryDirectory cwd;
  const std::string program = scriptFixtureProgram(cwd.path());
  struct Row {
    std::uint16_t declared;
    std::uint16_t advertised;
  };
  // In each row the advertised value is the declared one masked with 0x38F. 0x0070 shares no bit
  // with the mask and gives 0, while 0x028A lies wholly inside it and comes back unchanged.
  for (const Row row : {Row{0xFFFF, 0x38F}, Row{0x0070, 0x0000}, Row{0x028A, 0x028A}, Row{0x0000, 0x0000}}) {
    EXPECT_EQ(providerWith(scriptProfile(program, cwd.path(), row.declared))->capabilities().rawValue, row.advertised)
        << std::hex << row.declared;
  }
  EXPECT_EQ(providerWith(std::nullopt)->capabilities().rawValue, 0);

  // Answer is declared but never advertised; the check before an operation reads the declared set.
  const auto declaresAnswer = providerWith(scriptProfile(program, cwd.path(), 0x002 | 0x020));
  // 0x020 falls outside the 0x38F mask, so this would throw if the check read the advertised set.
  EXPECT_NO_THROW((void)declaresAnswer->configured({0x020}, "answer"));
  // The profile lacks the bit for interrupting, and that is reported before the run is looked up;
  // otherwise the unknown run "r" would give the mismatch error instead.
  EXPECT_EQ(failureOf<SessionProviderError>(runTask(declaresAnswer->interrupt(AgentRunID("r"), "", AgentOperationID("o")))),
            SessionProviderError(Case::unsupported, "interrupt"));
  // An operation without a profile fails as disabled, while the health check below reports the
  // same sentence as unavailable.
  EXPECT_EQ(failureOf<SessionProviderError>(runTask(providerWith(std::nullopt)->create(
                {}, {}, authorizationFor(ProviderEffectScope::createThenDispatch)))),
            SessionProviderError(Case::disabled, "No user script provider profile is configured."));
}

TEST(ScriptProfileTest, ReportsHealthFromTheExecutableAndTheFolder) {
  TemporaryDirectory cwd;
  const std::string program = scriptFixtureProgram(cwd.path());
  // A new file gets no execute bit and there is no `chmod` here, so the shebang alone must not
  // make it count as a program.
  const std::filesystem::path notExecutable = cwd.path() / "plain";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  struct Row {
    const char* name;
    std::optional<ScriptProviderProfile> profile;
    SessionProviderHealthState state;
    std::string detail;
  };
  // The folder used as a program matters because directories normally carry execute bits, so a
  // test of the permission alone would pass it. The last row swaps the roles: a good program, but
  // a plain file where the working folder belongs.
  const Row rows[] = {
      {"usable", scriptProfile(program, cwd.path()), SessionProviderHealthState::healthy, ""},
      {"no profile", std::nullopt, SessionProviderHealthState::unavailable,
       "No user script provider profile is configured."},
      {"not executable", scriptProfile(notExecutable, cwd.path()), SessionProviderHealthState::unavailable,
       "Configured script provider is unavailable."},
      {"folder as program", scriptProfile(cwd.path(), cwd.path()), SessionProviderHealthState::unavailable,
       "Configured script provider is unavailable."},
      {"file as folder", scriptProfile(program, notExecutable), SessionProviderHealthState::unavailable,
       "Configured script provider is unavailable."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Having no profile or a broken one is a health state and not an error, so `value()` must
    // succeed in all rows.
    const SessionProviderHealth health = runTask(providerWith(row.profile)->health()).value();
    EXPECT_EQ(health.state, row.state);
    EXPECT_EQ(health.detail, row.detail);
  }
  // An executable without its execute bit refuses dispatches with the same text, before anything runs.
  const auto outcome = runTask(providerWith(scriptProfile(notExecutable, cwd.path()))
                                   ->dispatch(scriptDispatch(scriptBinding(cwd.path()), "r"), {}));
  // The user reads one wording whether the health check or a dispatch finds the problem.
  EXPECT_EQ(failureOf<SessionProviderError>(outcome),
            SessionProviderError(Case::unavailable, "Configured script provider is unavailable."));
}

TEST(ScriptProfileTest, ReadsAndWritesItsJsonForm) {
  // Values differ from field to field, so two swapped keys would show up in the comparison.
  const ScriptProviderProfile profile{.providerID = "mine",
                                      .executable = "/opt/agent",
                                      .arguments = {"a", "b c"},
                                      .cwd = "/srv/project",
                                      .declaredCapabilities = {0x08A}};
  // Capabilities are written as a plain decimal number: 0x08A is 128 + 8 + 2, or 138.
  EXPECT_EQ(profile.toJson(), json::parse(R"({"providerID":"mine","executable":"/opt/agent","arguments":["a","b c"],
                                             "cwd":"/srv/project","declaredCapabilities":138})"));
  EXPECT_EQ(ScriptProviderProfile::fromJson(profile.toJson()), profile);
  // An empty argument list and a capability value of 0 are both valid, as long as the keys are
  // present.
  EXPECT_TRUE(ScriptProviderProfile::fromJson(json::parse(
                  R"({"providerID":"p","executable":"/x","arguments":[],"cwd":"/","declaredCapabilities":0})"))
                  .arguments.empty());
  // In order: capabilities missing, an argument that is a number, capabilities given as a string,
  // arguments missing. There are no defaults and no conversions; which exception is thrown is left
  // open.
  for (const char* refused :
       {R"({"providerID":"p","executable":"/x","arguments":[],"cwd":"/"})",
        R"({"providerID":"p","executable":"/x","arguments":[1],"cwd":"/","declaredCapabilities":0})",
        R"({"providerID":"p","executable":"/x","arguments":[],"cwd":"/","declaredCapabilities":"8"})",
        R"({"providerID":"p","executable":"/x","cwd":"/","declaredCapabilities":8})"}) {
    EXPECT_ANY_THROW((void)ScriptProviderProfile::fromJson(json::parse(refused))) << refused;
  }
}

}  // namespace
}  // namespace roridud::testing
