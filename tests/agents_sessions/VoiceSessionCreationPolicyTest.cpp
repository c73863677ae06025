#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agents/sessions/VoiceSessionCreationPolicy.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using Policy = VoiceSessionCreationPolicy;
using Disposition = VoiceSessionCreationReviewDisposition;

// Member initializers run in the order written, so the session id is built from the title before
// the title is moved away. Moving projectTitle ahead of sessionID would build the id from a
// moved-from string.
AgentSession projectSession(std::string title, std::string cwd, double lastActivity = 1) {
  return AgentSession{.source = AgentSource::claude,
                      .sessionID = "s-" + title,
                      .cwd = std::move(cwd),
                      .projectTitle = std::move(title),
                      .status = "running",
                      .lastActivity = lastActivity,
                      .pendingRequestID = "",
                      .pendingAction = ""};
}

// Passed as the directory check where a test uses paths such as /srv/billing that need not exist
// on the machine.
bool anyDirectory(const std::string&) { return true; }

// Builds a draft that is complete and authoritative, with an empty compiled or suggested text
// replaced by the raw one. A test therefore spoils just the part it is about.
PromptDraft draft(std::string raw, std::string compiled = "", std::string suggested = "") {
  PromptDraft d;
  d.compiledText = compiled.empty() ? raw : compiled;
  d.suggestedText = suggested.empty() ? raw : suggested;
  // Must stay after the two lines above, which may still copy from raw.
  d.rawText = std::move(raw);
  d.authoritative = true;
  d.complete = true;
  return d;
}

TEST(VoiceSessionCreationPolicyTest, AnExplicitRequestTakesItsDirectoryFromTheSessionThatServesTheNamedProject) {
  const std::vector<AgentSession> sessions = {projectSession("billing", "/srv/billing")};
  // The spaces in front and the newline behind are deliberate: the intent is expected to carry the
  // prompt unchanged, not trimmed.
  const std::string prompt = "  Start a new Codex session for billing\n";
  const std::optional<VoiceSessionCreationIntent> intent =
      Policy::reviewProposal(draft(prompt), sessions, anyDirectory);
  ASSERT_TRUE(intent);
  // The project id is written out as a literal, so a change in how ids are derived from the
  // directory fails here. The directory test below compares with Policy::projectID itself and
  // would not notice.
  EXPECT_EQ(*intent, (VoiceSessionCreationIntent{.provider = AgentSource::codex,
                                                 .project = {.projectID = "registry_35b5fda53089fd228975849f",
                                                             .projectTitle = "billing",
                                                             .devicePath = "/srv/billing"},
                                                 .prompt = prompt}));
}

// A request is accepted only when it asks for a new session, names one provider and leads to one
// directory. Several sessions may share that directory, and then one of their titles is chosen.
TEST(VoiceSessionCreationPolicyTest, NamesExactlyOneProviderAndExactlyOneProjectDirectory) {
  const AgentSession billing = projectSession("billing", "/srv/billing", 1);
  const AgentSession billingApi = projectSession("billing-api", "/srv/billing", 2);
  // As long as "billing", seven characters each, but with activity 9 against 1, so it decides the
  // tie on recency.
  const AgentSession billingNewer = projectSession("billbox", "/srv/billing", 9);
  const AgentSession api = projectSession("api", "/srv/api");
  const AgentSession payments = projectSession("支付", "/srv/pay");
  // The title does not occur in its prompt; the session is found through the last part of its
  // directory, billing-service, despite the trailing slash.
  const AgentSession service = projectSession("Ledger", "/srv/billing-service/");
  const AgentSession relative = projectSession("reports", "srv/reports");
  struct Row {
    const char* prompt;
    std::vector<AgentSession> sessions;
    // No value means the request must be refused; the title column is then not looked at.
    std::optional<AgentSource> provider;
    std::string title;
  };
  // Naming codex and claude together is refused wherever the second one stands, and so is naming
  // neither. "billing and api" leads to two directories and is refused, while api inside "rapid"
  // does not count as a name. In the Chinese rows the provider must stand apart: with spaces
  // around codex the request is accepted, without them it is not.
  const std::vector<Row> rows = {
      {"start a new claude code session for billing", {billing}, AgentSource::claude, "billing"},
      {"start a new claude session for billing", {billing}, AgentSource::claude, "billing"},
      {"start a new codex session for billing in claude", {billing}, std::nullopt, ""},
      {"start a new codex session for claude code billing", {billing}, std::nullopt, ""},
      {"start a new session for billing", {billing}, std::nullopt, ""},
      {"don't start a new codex session for billing", {billing}, std::nullopt, ""},
      {"never open a codex thread for billing", {billing}, std::nullopt, ""},
      {"不要新建 codex 会话做支付", {payments}, std::nullopt, ""},
      {"fix the billing tests with codex", {billing}, std::nullopt, ""},
      // Both sessions in /srv/billing are candidates, the second through its directory name; the longer title wins.
      {"open a new codex thread for billing", {billing, billingApi}, AgentSource::codex, "billing-api"},
      // Equal lengths: the more recently active one's title.
      {"new codex session: billing", {billing, billingNewer}, AgentSource::codex, "billbox"},
      {"start a new codex session for billing and api", {billing, api}, std::nullopt, ""},
      {"start a codex session for the rapid prototype", {api}, std::nullopt, ""},
      {"create a codex session for the api", {api}, AgentSource::codex, "api"},
      {"新建一个 codex 会话做支付", {payments}, AgentSource::codex, "支付"},
      {"新建一个codex会话做支付", {payments}, std::nullopt, ""},
      {"start a new codex session on billing-service", {service}, AgentSource::codex, "Ledger"},
      {"start a new codex session for reports", {relative}, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prompt);
    // The directories are not made here: the check that stands in accepts every absolute path.
    const auto absolute = [](const std::string& path) { return path.starts_with('/'); };
    const auto accepted = Policy::reviewProposal(draft(row.prompt), row.sessions, absolute);
    // An assertion rather than an expectation, because the lines below read row.provider, which
    // has a value only if both sides agree.
    ASSERT_EQ(accepted.has_value(), row.provider.has_value());
    if (accepted) {
      EXPECT_EQ(accepted->provider, *row.provider);
      EXPECT_EQ(accepted->project.projectTitle, row.title);
      EXPECT_EQ(accepted->prompt, row.prompt);
    }
  }
}

// Uses the policy's own directory check on real paths, so the outcome depends on what is on disk.
TEST(VoiceSessionCreationPolicyTest, TheDirectoryMustBeAnExistingAbsoluteDirectory) {
  testing::TemporaryDirectory root;
  const fs::path project = root.path() / "billing";
  fs::create_directory(project);
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // rows are tried.
  std::ofstream(root.path() / "plainfile") << "x";
  fs::create_directory_symlink(project, root.path() / "linked");
  struct Row {
    std::string cwd;
    bool accepted;
  };
  // The link to a directory is accepted, the regular file and the missing path are not. The last
  // row reaches the same existing directory by a relative path, so only its form can be the reason
  // for refusing it.
  const std::vector<Row> rows = {
      {project.string(), true},
      {(root.path() / "linked").string(), true},
      {(root.path() / "absent").string(), false},
      {(root.path() / "plainfile").string(), false},
      {fs::relative(project, fs::current_path()).string(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cwd);
    const AgentSession s = projectSession("billing", row.cwd);
    const auto intent = Policy::reviewProposal(draft("start a new codex session for billing"), {s});
    EXPECT_EQ(intent.has_value(), row.accepted);
    if (intent) {
      // The path is kept as the session gave it: for the linked row the intent holds the link, not
      // the directory it points to.
      EXPECT_EQ(intent->project.devicePath, row.cwd);
      EXPECT_EQ(intent->project.projectID, Policy::projectID(row.cwd));
    }
  }
}

// Compiled and suggested text may differ from the raw text in case and punctuation, but not in a
// letter or digit, so a session is not proposed from words that were not spoken.
TEST(VoiceSessionCreationPolicyTest, OnlyADraftThatSaysWhatWasSpokenIsProposed) {
  const std::vector<AgentSession> sessions = {projectSession("billing", "/srv/billing")};
  const std::string spoken = "start a new codex session for billing";
  PromptDraft flagged = draft(spoken);
  flagged.riskFlags = {"destructive"};
  PromptDraft partial = draft(spoken);
  partial.complete = false;
  PromptDraft tentative = draft(spoken);
  tentative.authoritative = false;
  struct Row {
    const char* name;
    PromptDraft draft;
    // Two kinds of refusal are kept apart: invalidRequest for a draft that speaks of a new session
    // but may not be used, notRequested for one that does not ask at all. The negated row belongs
    // to the first kind.
    Disposition::Kind expected;
  };
  const std::vector<Row> rows = {
      {"as spoken", draft(spoken), Disposition::Kind::valid},
      {"punctuation and case only", draft(spoken, "Start a new Codex session, for billing!"), Disposition::Kind::valid},
      {"a compiled letter changed", draft(spoken, "start a new codex session for billings"),
       Disposition::Kind::invalidRequest},
      {"a suggested digit added", draft(spoken, spoken, spoken + " 2"), Disposition::Kind::invalidRequest},
      {"flagged", flagged, Disposition::Kind::invalidRequest},
      {"incomplete", partial, Disposition::Kind::invalidRequest},
      {"not authoritative", tentative, Disposition::Kind::invalidRequest},
      {"negated", draft("don't start a new codex session for billing"), Disposition::Kind::invalidRequest},
      {"an ordinary prompt", draft("fix the billing tests"), Disposition::Kind::notRequested},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Disposition disposition = Policy::reviewDisposition(row.draft, sessions, anyDirectory);
    EXPECT_EQ(disposition.kind, row.expected);
    // The intent must be present for a valid disposition and absent for the others, so a caller
    // cannot pick up an intent from a refused draft.
    EXPECT_EQ(disposition.intent.has_value(), row.expected == Disposition::Kind::valid);
  }
}

// One intent is checked against changing session lists, and finally against a changed disk. The
// steps share that intent and the directories, so their order matters.
TEST(VoiceSessionCreationPolicyTest, AProposalHoldsOnlyWhileTheSessionsStillSupportIt) {
  testing::TemporaryDirectory root;
  const fs::path billingDirectory = root.path() / "billing";
  const fs::path otherDirectory = root.path() / "billing-legacy";
  fs::create_directory(billingDirectory);
  fs::create_directory(otherDirectory);
  const AgentSession billing = projectSession("billing", billingDirectory.string());
  // Same title in another existing directory: together with the first session it makes "billing"
  // ambiguous, and alone it points to a different project than the intent.
  const AgentSession rival = projectSession("billing", otherDirectory.string());

  const auto intent = Policy::reviewProposal(draft("start a new codex session for billing"), {billing});
  ASSERT_TRUE(intent);
  EXPECT_TRUE(Policy::revalidate(*intent, {billing}));
  EXPECT_FALSE(Policy::revalidate(*intent, {billing, rival}));
  // Repeats the first check to show that a refusal leaves the intent usable once the rival is
  // gone.
  EXPECT_TRUE(Policy::revalidate(*intent, {billing}));
  EXPECT_FALSE(Policy::revalidate(*intent, {}));
  // The directory is the same and still exists, so the new title alone is enough to withdraw
  // support.
  AgentSession retitled = billing;
  retitled.projectTitle = "billing-core";
  EXPECT_FALSE(Policy::revalidate(*intent, {retitled}));

  // The text finally sent may be edited, but must still ask for the same provider and project.
  const auto edited = Policy::rebindReviewedText("Start a new codex session for billing, run the tests first",
                                                 *intent, {billing});
  ASSERT_TRUE(edited);
  // Only the prompt takes on the edited text; the project stays that of the first intent.
  EXPECT_EQ(edited->project, intent->project);
  EXPECT_EQ(edited->prompt, "Start a new codex session for billing, run the tests first");
  EXPECT_FALSE(Policy::rebindReviewedText("start a new claude session for billing", *intent, {billing}));
  EXPECT_FALSE(Policy::rebindReviewedText("don't start a new codex session for billing", *intent, {billing}));
  // The wording would be a valid request by itself, but with only the rival present it leads to
  // billing-legacy, not to the directory that was proposed.
  EXPECT_FALSE(Policy::rebindReviewedText("start a new codex session for billing", *intent, {rival}));

  // Comes last because the accepted checks above need the directory. The session list is the one
  // that passed before, so the refusal shows that revalidate looks at the disk again.
  fs::remove(billingDirectory);
  EXPECT_FALSE(Policy::revalidate(*intent, {billing}));
}

}  // namespace
}  // namespace roridud
