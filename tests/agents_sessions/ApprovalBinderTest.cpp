/*
 * Checks when a spoken phrase approves a pending request through ApprovalBinder::bind. Each table
 * row starts from a record and a session that fit together, changes at most one side or the
 * phrase, and states whether a record may still be bound. The record is minted after the change
 * and its challenge token is read from it, so the phrase carries the token of the very record
 * under test. A second record with another token is always offered alongside, and a separate test
 * offers the same record twice.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/sessions/ApprovalBinder.hpp"
#include "base/Text.hpp"

namespace roridud {
namespace {

// Shared by the baseline record and the bind calls, so a row breaks the binding only by changing
// the record's own id.
const SessionBindingID kBinding("binding_a");

// The baseline that binds: an acknowledged approval with a readable prompt. A row that expects a
// refusal changes one thing, so the refusal can be traced to that change.
PendingInteractionContent approval() {
  return {.ownerID = OwnerID("owner_1"),
          .runID = AgentRunID("run_1"),
          .bindingID = kBinding,
          .generation = 3,
          .providerRequestID = "req-7",
          .kind = ProviderInteractionKind::approval,
          .providerEventID = "evt_1",
          .actionClass = "shell",
          .operationID = "op_1",
          .interactionSchema = std::nullopt,
          .prompt = "Run the database migration now",
          .state = ProviderInteractionState::acknowledged,
          .expiresAt = Date{86'500},
          .createdAt = Date{100},
          .updatedAt = Date{100}};
}

// The request id and the action differ from the record's req-7 and shell only in case, so each row
// that binds with them in place also shows that the comparison ignores case.
AgentSession routedSession() {
  return AgentSession{.source = AgentSource::codex,
                      .sessionID = "s1",
                      .cwd = "/srv/p",
                      .projectTitle = "p",
                      .status = "waiting_input",
                      .lastActivity = 1,
                      .pendingRequestID = "REQ-7",
                      .pendingAction = "Shell"};
}

// "a1b2-c3D4 E5f6"-style: the token upper-cased and broken up by a hyphen and a space.
std::string brokenUp(const std::string& token) {
  // A token a1b2c3d4e5f6 becomes "A1B2-C3D4 E5F6". The token must have at least eight characters,
  // or substr throws; the size assertion in the test runs before this is called.
  const std::string upper = text::uppercased(token);
  return upper.substr(0, 4) + "-" + upper.substr(4, 4) + " " + upper.substr(8);
}

TEST(ApprovalBinderTest, BindsOnlyTheOneSafeAcknowledgedApprovalOfTheSessionWhoseChallengeWasSpoken) {
  struct Row {
    const char* name;
    // Applied to the content before minting, whereas the session is edited on its own, so a row
    // can make the two disagree.
    std::function<void(PendingInteractionContent&)> record;
    std::function<void(AgentSession&)> session;
    std::function<std::string(const std::string& token)> spoken;
    bool bound;
  };
  // Generic, so that the same lambda fits both the record and the session column.
  const auto none = [](auto&) {};
  const auto approve = [](const std::string& token) { return "Approve challenge " + brokenUp(token); };
  // The verb must be approve or confirm and the phrase must stand alone: "accept" and a leading
  // "please" are both refused, while case, punctuation and spacing do not matter. All twelve token
  // characters are needed; eleven bind nothing. A missing action class is refused while the
  // session names one.
  const std::vector<Row> rows = {
      {"approve, token upper-cased and broken up", none, none, approve, true},
      {"confirm, with punctuation", none, none, [](const std::string& t) { return "confirm. challenge: " + t + "!"; },
       true},
      {"accept instead of approve", none, none, [](const std::string& t) { return "accept challenge " + t; }, false},
      {"one character short", none, none,
       [](const std::string& t) { return "approve challenge " + t.substr(0, 11); }, false},
      {"words around the phrase", none, none,
       [](const std::string& t) { return "please approve challenge " + t; }, false},
      {"prepared", [](auto& c) { c.state = ProviderInteractionState::prepared; }, none, approve, false},
      {"answered", [](auto& c) { c.state = ProviderInteractionState::answered; }, none, approve, false},
      {"expired", [](auto& c) { c.state = ProviderInteractionState::expired; }, none, approve, false},
      {"a question", [](auto& c) { c.kind = ProviderInteractionKind::question; }, none, approve, false},
      {"another binding", [](auto& c) { c.bindingID = SessionBindingID("binding_b"); }, none, approve, false},
      {"the session waits for another request", none, [](AgentSession& s) { s.pendingRequestID = "req-8"; },
       approve, false},
      {"the session names no request", none, [](AgentSession& s) { s.pendingRequestID = ""; }, approve, true},
      {"no action class where the session names one", [](auto& c) { c.actionClass = std::nullopt; }, none, approve,
       false},
      {"another action class", [](auto& c) { c.actionClass = "network"; }, none, approve, false},
      {"no action class and none pending",
       [](auto& c) { c.actionClass = std::nullopt; },
       [](AgentSession& s) { s.pendingAction = ""; },
       approve,
       true},
      {"a credential in the request", [](auto& c) { c.prompt = "Log in with password=hunter2 to deploy"; }, none,
       approve, false},
      {"an empty request", [](auto& c) { c.prompt = ""; }, none, approve, false},
      // The challenge binds, not the length of the request: a short English command is approved by voice too.
      {"a short English command", [](auto& c) { c.prompt = "Run make test"; }, none, approve, true},
      {"a two-word command", [](auto& c) { c.prompt = "npm test"; }, none, approve, true},
      {"only white space", [](auto& c) { c.prompt = "   "; }, none, approve, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PendingInteractionContent content = approval();
    row.record(content);
    // Minting has to follow the row's change, since the token spoken below must belong to the
    // changed content.
    const PendingInteractionRecord record = PendingInteractionRecord::minted(content);
    AgentSession session = routedSession();
    row.session(session);
    const std::string token = record.approvalChallengeToken();
    // Stops the test here if the length differs, because the row that drops one character and
    // brokenUp both count on twelve.
    ASSERT_EQ(token.size(), 12u);
    // A decoy of the same session with its own token is never taken instead.
    PendingInteractionContent decoyContent = approval();
    // Only the generation differs from the baseline, so the decoy matches the session and binding
    // just as well and the token alone tells the two apart.
    decoyContent.generation = 4;
    // The decoy comes first, so code that took the first fitting record without comparing tokens
    // would return the wrong id.
    const std::vector<PendingInteractionRecord> records = {PendingInteractionRecord::minted(decoyContent), record};
    const std::optional<PendingInteractionRecord> bound =
        ApprovalBinder::bind(row.spoken(token), session, kBinding, records);
    EXPECT_EQ(bound.has_value(), row.bound);
    if (bound) {
      // A bound result alone is not enough, as the decoy would give one too; the id shows which
      // record was chosen.
      EXPECT_EQ(bound->id, record.id);
    }
  }
}

// One spoken token that fits two entries is refused rather than settled by order, even when the
// entries are identical. The call with only the first entry proves that the phrase and session are
// good, so the refusal comes from the duplicate.
TEST(ApprovalBinderTest, TwoApprovalsWithTheSameChallengeBindNothing) {
  const PendingInteractionRecord record = PendingInteractionRecord::minted(approval());
  const std::vector<PendingInteractionRecord> twice = {record, record};
  const std::string spoken = "approve challenge " + record.approvalChallengeToken();
  EXPECT_TRUE(ApprovalBinder::bind(spoken, routedSession(), kBinding, std::span(twice).first(1)));
  EXPECT_FALSE(ApprovalBinder::bind(spoken, routedSession(), kBinding, twice));
}

}  // namespace
}  // namespace roridud
