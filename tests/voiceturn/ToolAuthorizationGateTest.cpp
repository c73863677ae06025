/*
 * Sends batches of proposals through the authorization gate and checks the disposition of each:
 * denied, put up for visible review, or authorized. Before the policy is asked, a proposal has to
 * get past the checks on the batch, on its own shape, on earlier use of its request identifier and
 * on the confidence of the input. Authorized calls leave records in the gate, so tests about
 * replay keep one fixture, while table-driven tests build a fresh one for each case. One test
 * compares digests, keys and receipts with values computed elsewhere.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VoiceTurnToolTestSupport.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/Sha256Hex.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

using namespace voice_turn_test;
using Decision = ToolAuthorizationDecision;

// Answers every proposal with one decision (or waits for `gate` first) and counts what it was asked.
class ScriptedPolicy final : public ToolAuthorizationPolicy {
 public:
  explicit ScriptedPolicy(Decision decision) : decision_(std::move(decision)) {}
  Task<Decision> decide(const AgentLoopToolCallProposal& proposal, const AgentLoopCapability&,
                        const ToolAuthorizationContext&) override {
    // Recorded before the wait, so a test can see that a call has reached the policy while its
    // decision is still held back.
    asked.push_back(proposal.requestID);
    // Only the first decision waits for the gate.
    if (gate && asked.size() == 1) co_await gate->future();
    co_return decision_;
  }
  std::vector<std::string> asked;
  // Empty by default, and decide then runs through without a pause. A test has to fill it before
  // the first authorize call, because later decisions do not wait.
  std::optional<Promise<void>> gate;

 private:
  Decision decision_;
};

struct GateFixture {
  // Members are built in the order of their declaration, so policy must stay declared before gate,
  // which is constructed from it. The fixture keeps its own pointer to the policy so that tests
  // can read asked and reach its gate.
  explicit GateFixture(Decision decision = Decision::allow())
      : policy(std::make_shared<ScriptedPolicy>(std::move(decision))), gate(policy, "secret") {}

  std::vector<AgentToolAuthorizationDisposition> authorize(std::vector<AgentLoopToolCallProposal> proposals,
                                                           std::optional<ToolAuthorizationContext> context = {},
                                                           std::vector<AgentLoopCapability> offered = allProductionCapabilities()) {
    // Without a context, one is made for the offered list, so that the digest in it fits. This has
    // to happen before the next line moves offered away.
    ToolAuthorizationContext bound = context ? *context : authoritativeContext(offered);
    return driveValue(executor, gate.authorize(std::move(proposals), std::move(offered), std::move(bound)));
  }

  ManualExecutor executor;
  std::shared_ptr<ScriptedPolicy> policy;
  ToolAuthorizationGate gate;
};

// Turns dispositions into text so that a whole batch can be compared at once: a denial gives its
// bare reason, a review gets the prefix "review:". The word "authorized" is what remains when
// neither applies; the authorized call itself is not looked at.
std::vector<std::string> reasons(const std::vector<AgentToolAuthorizationDisposition>& dispositions) {
  std::vector<std::string> out;
  for (const auto& d : dispositions) {
    out.push_back(d.denial() ? d.denial()->reason : d.review() ? "review:" + d.review()->reason : "authorized");
  }
  return out;
}

TEST(ToolAuthorizationGate, RecordsMatchTheIndependentOracle) {
  const json::Value& oracle = oracleVoiceTurnTools();
  for (const json::Value& list : oracle.at("capability_lists")) {
    const auto ours = ProductionVoiceTurnCapabilityContract::availableCapabilities(list.at("context_search").get<bool>(),
                                                                                   list.at("memory_review").get<bool>());
    // Guards the lookups by position below. Comparing by position also means that the order of the
    // capabilities has to match.
    ASSERT_EQ(ours.size(), list.at("capabilities").size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      const json::Value& expected = list.at("capabilities").at(i);
      EXPECT_EQ(ours[i].capabilityID, expected.at("capability_id").get<std::string>());
      EXPECT_EQ(ours[i].name, expected.at("name").get<std::string>());
      EXPECT_EQ(ours[i].description, expected.at("description").get<std::string>());
      EXPECT_EQ(rawValue(ours[i].actionClass), expected.at("action_class").get<std::string>());
    }
    // The digest is an optional, and an empty one does not equal the oracle's text, so a list that
    // yields no digest fails here.
    EXPECT_EQ(AgentLoopValidation::capabilityDigest(ours), list.at("capability_digest").get<std::string>());
  }

  const json::Value& id = oracle.at("identity");
  const AgentLoopIdentity identity(id.at("conversation_id").get<std::string>(), id.at("turn_id").get<std::string>(),
                                   id.at("generation").get<std::uint64_t>(), id.at("round").get<std::int64_t>(),
                                   id.at("attempt_id").get<std::string>());
  const auto offered = allProductionCapabilities();
  // The digest must belong to the same offered list that authorize gets below, or the batch would
  // be refused as a whole. Both confidences, 0.9, lie above the lowest accepted value of 0.75.
  const ToolAuthorizationContext context{identity, oracle.at("privacy_epoch").get<std::uint64_t>(),
                                         *AgentLoopValidation::capabilityDigest(offered), true, 0.9, 0.9, false};
  const auto fromOracle = [](const json::Value& call) {
    // Index 0 in a batch of 1 fits a proposal that is authorized alone, as the search is below.
    return AgentLoopToolCallProposal{call.at("request_id").get<std::string>(), 0, 1,
                                     call.at("capability_id").get<std::string>(), call.at("name").get<std::string>(),
                                     JSONValue::from(call.at("arguments")),
                                     *fromRawValue<AgentLoopActionClass>(call.at("action_class").get<std::string>())};
  };
  const AgentLoopToolCallProposal search = fromOracle(oracle.at("search_call"));
  const AgentLoopToolCallProposal task = fromOracle(oracle.at("task_call"));
  // The digest depends on the proposal and the context only; no host secret is passed, so it can
  // be checked before a gate exists.
  EXPECT_EQ(ToolAuthorizationGate::proposalDigest(search, context), oracle.at("search_proposal_digest").get<std::string>());
  EXPECT_EQ(ToolAuthorizationGate::proposalDigest(task, context), oracle.at("task_proposal_digest").get<std::string>());

  ManualExecutor executor;
  // Takes the oracle's secret and not the fixture's constant, because the idempotency key is
  // compared with the oracle's as well.
  ToolAuthorizationGate gate(std::make_shared<ProductionAgentToolAuthorizationPolicy>(),
                             oracle.at("host_secret").get<std::string>());
  const auto dispositions = driveValue(executor, gate.authorize({search}, offered, context));
  ASSERT_TRUE(dispositions.at(0).authorized());
  const AuthorizedAgentToolCall& call = *dispositions[0].authorized();
  EXPECT_EQ(call.idempotencyKey, oracle.at("idempotency_key").get<std::string>());

  // The search answers with the oracle's output; the receipt binds query (trimmed), call and output.
  const json::Value& output = oracle.at("search_output");
  // Evidence and availability are filled in the oracle's order. The output is later compared as a
  // whole, and JSON arrays are equal only if their order is.
  ContextEvidenceGatewayProjection projection{output.at("snapshot_id").get<std::string>(), {}, {}};
  for (const auto& e : output.at("evidence")) {
    projection.evidence.push_back({e.at("evidence_id").get<std::string>(), e.at("source_id").get<std::string>(),
                                   e.at("untrusted_text").get<std::string>()});
  }
  for (const auto& s : output.at("source_availability")) {
    projection.sourceAvailability.push_back({s.at("source_id").get<std::string>(),
                                             *fromRawValue<ContextSourceAvailabilityState>(s.at("state").get<std::string>()),
                                             s.at("result_count").get<std::int64_t>()});
  }
  // Shared between the lambda and the test, so the query seen inside the search can be read after
  // the call has ended.
  auto searched = std::make_shared<std::string>();
  ProductionAgentToolExecutor executorUnderTest(
      [projection, searched](std::string query, CancellationToken) -> Task<ContextEvidenceGatewayProjection> {
        *searched = query;
        co_return projection;
      });
  const auto result = driveValue(executor, executorUnderTest.execute(call, {}));
  EXPECT_EQ(*searched, oracle.at("search_query").get<std::string>());
  EXPECT_EQ(result.status, AgentLoopToolResultStatus::ok);
  EXPECT_EQ(result.output, JSONValue::from(output));
  EXPECT_EQ(result.receiptDigest, oracle.at("search_receipt").get<std::string>());

  const auto receipt = AgentTaskVisibleReviewReceipt::make({task, identity, context.privacyEpoch, "visible_review_required"});
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->receiptDigest, oracle.at("task_review_receipt").get<std::string>());
  EXPECT_EQ(receipt->draft, "Write the report");
  // A proposal without a target gives an empty optional, not an empty text.
  EXPECT_EQ(receipt->requestedTarget, std::nullopt);
}

TEST(ToolAuthorizationGate, AnInvalidBatchDeniesEveryProposalWithoutAskingThePolicy) {
  const auto offered = allProductionCapabilities();
  auto upper = authoritativeContext(offered);
  // Still the same hexadecimal number, yet the batch is refused: the digest is taken as exact text
  // without folding case. The cast to unsigned char is needed because toupper does not accept
  // negative values other than EOF.
  for (auto& c : upper.capabilityDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto foreign = authoritativeContext(offered);
  foreign.capabilityDigest = std::string(64, 'a');
  // The second entry gets another name, so that only the identifier is repeated and a repeated
  // name cannot be the cause of the refusal.
  std::vector<AgentLoopCapability> twice = {offered[0], offered[0]};
  twice[1].name = "other_name";

  struct Case {
    const char* name;
    std::vector<AgentLoopToolCallProposal> proposals;
    std::optional<ToolAuthorizationContext> context;
    std::vector<AgentLoopCapability> offered;
  };
  // In the first case the indexes 0 to 4 agree with the stated size of 5, so it is the number of
  // proposals that is refused. In the second, a search and a task share one request identifier.
  const std::vector<Case> cases = {
      {"five proposals",
       {searchProposal("a", '1', 0, 5), taskProposal('2', 1, 5), taskProposal('3', 2, 5), taskProposal('4', 3, 5),
        taskProposal('5', 4, 5)},
       {},
       offered},
      {"a repeated request id", {searchProposal("a", '1', 0, 2), taskProposal('1', 1, 2)}, {}, offered},
      {"an upper-case digest", {searchProposal()}, upper, offered},
      {"a digest of another list", {searchProposal()}, foreign, offered},
      {"a repeated capability id", {searchProposal()}, authoritativeContext(twice), twice},
  };
  for (const Case& c : cases) {
    GateFixture fixture;
    const auto dispositions = fixture.authorize(c.proposals, c.context, c.offered);
    // A refused batch still answers with one disposition per proposal in the same order, which
    // lets a caller match them by position. The loop below relies on it.
    ASSERT_EQ(dispositions.size(), c.proposals.size()) << c.name;
    for (std::size_t i = 0; i < dispositions.size(); ++i) {
      EXPECT_EQ(dispositions[i], AgentToolAuthorizationDisposition::denied(c.proposals[i].requestID, "tool_batch_invalid"))
          << c.name;
    }
    EXPECT_TRUE(fixture.policy->asked.empty()) << c.name;
  }
  GateFixture empty;
  // An empty batch is no error: it gives an empty list, without a tool_batch_invalid entry.
  EXPECT_TRUE(empty.authorize({}).empty());
  EXPECT_TRUE(empty.policy->asked.empty());
}

TEST(ToolAuthorizationGate, MalformedProposalsAreDeniedOneByOne) {
  const auto search = ProductionVoiceTurnCapabilityContract::contextSearch();
  // This proposal and the next keep the identifier of the offered search, so they show that name
  // and action class are also held against the offered entry.
  auto renamed = searchProposal();
  renamed.name = "search_everything";
  auto reclassed = searchProposal();
  reclassed.actionClass = AgentLoopActionClass::effect;
  auto unknown = searchProposal();
  unknown.capabilityID = "shell.exec.v1";
  auto upperID = searchProposal();
  upperID.requestID = "tool_" + std::string(64, 'A');
  // One digit short of the 64 that a request identifier needs after tool_.
  auto shortID = searchProposal();
  shortID.requestID = "tool_" + std::string(63, 'a');
  // The key sits in an object inside an array and is written with capitals and a hyphen, so a look
  // at the top level, or for one spelling, would miss it.
  const auto keyed = proposal(search, R"({"query":"x","nested":[{"Idempotency-Key":"k"}]})", requestID('9'));

  for (const auto& bad : {renamed, reclassed, unknown, upperID, shortID, keyed}) {
    GateFixture fixture;
    EXPECT_EQ(reasons(fixture.authorize({bad})), std::vector<std::string>{"tool_proposal_invalid"}) << bad.requestID;
  }
  // Swapped indexes refuse both; the batch's third call is unaffected.
  GateFixture fixture;
  // The index has to equal the place in the batch. The first proposal says 1 at place 0 and the
  // second says 0 at place 1; the third says 2 at place 2 and goes on to the policy.
  EXPECT_EQ(reasons(fixture.authorize({searchProposal("a", '1', 1, 3), taskProposal('2', 0, 3), taskProposal('3', 2, 3)})),
            (std::vector<std::string>{"tool_proposal_invalid", "tool_proposal_invalid", "review:visible_review_required"}));
  EXPECT_EQ(fixture.policy->asked, std::vector<std::string>{requestID('3')});
  // Nothing offered (with the matching digest): no proposal names an offered capability.
  GateFixture none;
  // The empty context makes the fixture compute the digest of the empty list. With any other
  // digest the answer would be tool_batch_invalid, and the proposal itself would not be looked at.
  EXPECT_EQ(reasons(none.authorize({searchProposal()}, {}, {})), std::vector<std::string>{"tool_proposal_invalid"});
}

TEST(ToolAuthorizationGate, WithoutConfidentAuthoritativeInputNothingReachesThePolicy) {
  const auto offered = allProductionCapabilities();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // Each change spoils one field of a context that otherwise passes, so the denial can be put
    // down to that field.
    std::function<void(ToolAuthorizationContext&)> change;
  };
  // NaN compares false with every number, so a test for "below 0.75" would not catch it, and
  // infinity is above any limit. These rows hold the gate to finite values.
  const std::vector<Case> cases = {
      {"no transcript confidence", [](auto& c) { c.transcriptConfidence.reset(); }},
      {"infinite transcript confidence", [&](auto& c) { c.transcriptConfidence = inf; }},
      {"NaN transcript confidence", [&](auto& c) { c.transcriptConfidence = nan; }},
      {"transcript confidence 0.7499", [](auto& c) { c.transcriptConfidence = 0.7499; }},
      {"plan confidence 0.7499", [](auto& c) { c.planConfidence = 0.7499; }},
      {"NaN plan confidence", [&](auto& c) { c.planConfidence = nan; }},
      {"speculative transcript", [](auto& c) { c.transcriptIsAuthoritative = false; }},
      {"planning timed out", [](auto& c) { c.planningTimedOut = true; }},
  };
  for (const Case& c : cases) {
    GateFixture fixture;
    auto context = authoritativeContext(offered);
    c.change(context);
    EXPECT_EQ(reasons(fixture.authorize({searchProposal()}, context)),
              std::vector<std::string>{"tool_authority_insufficient"}) << c.name;
    EXPECT_TRUE(fixture.policy->asked.empty()) << c.name;
  }
  GateFixture exact;
  auto context = authoritativeContext(offered);
  // The limit is inclusive: 0.75 passes where 0.7499 was refused. The number is exact in binary
  // floating point, so rounding plays no part.
  context.transcriptConfidence = 0.75;
  context.planConfidence = 0.75;
  EXPECT_EQ(reasons(exact.authorize({searchProposal()}, context)), std::vector<std::string>{"authorized"});
}

TEST(ToolAuthorizationGate, DispositionFollowsTheCapabilityClassAndTheDecision) {
  auto effect = AgentLoopCapability{"calendar.add.v1", "add_event", "Adds an event.", AgentLoopActionClass::effect};
  auto offered = allProductionCapabilities();
  // The effect has to be in the offered list, and the context below has to be made from the
  // extended list; otherwise the call would be denied before the policy's decision counts.
  offered.push_back(effect);
  const auto effectCall = proposal(effect, R"({"title":"x"})", requestID('7'));
  struct Case {
    AgentLoopToolCallProposal call;
    Decision decision;
    std::string expected;
  };
  // A task proposal is not authorized under any of the three decisions: even allow leads to
  // review, and the policy's own review reason gives way to visible_review_required. A search
  // keeps policy_reason. An effect is authorized when the policy allows it, so holding effects
  // back is left to the policy.
  const std::vector<Case> cases = {
      {taskProposal(), Decision::allow(), "review:visible_review_required"},
      {taskProposal(), Decision::requireVisibleReview("policy_reason"), "review:visible_review_required"},
      {taskProposal(), Decision::deny("policy_no"), "policy_no"},
      {searchProposal(), Decision::allow(), "authorized"},
      {searchProposal(), Decision::requireVisibleReview("policy_reason"), "review:policy_reason"},
      {effectCall, Decision::allow(), "authorized"},
      {effectCall, Decision::deny("policy_no"), "policy_no"},
  };
  for (const Case& c : cases) {
    GateFixture fixture(c.decision);
    const auto dispositions = fixture.authorize({c.call}, authoritativeContext(offered), offered);
    EXPECT_EQ(reasons(dispositions), std::vector<std::string>{c.expected}) << c.call.name << " " << c.expected;
    // Only an authorized call leaves a record; a review keeps the proposal, identity and epoch unchanged.
    EXPECT_EQ(fixture.gate.replayRecordCount(), c.expected == "authorized" ? 1U : 0U);
    if (const auto* review = dispositions[0].review()) {
      EXPECT_EQ(review->proposal, c.call);
      EXPECT_EQ(review->identity, roundIdentity());
      EXPECT_EQ(review->privacyEpoch, 11U);
    }
    if (const auto* call = dispositions[0].authorized()) {
      // The prefix host_ takes 5 characters, which leaves 64 for the rest.
      EXPECT_EQ(call->idempotencyKey.size(), 69U);
      EXPECT_TRUE(call->idempotencyKey.starts_with("host_"));
      EXPECT_EQ(call->arguments, c.call.arguments);
    }
  }
}

TEST(ToolAuthorizationGate, ARequestIdentifierIsBoundToItsFirstAuthorizedContent) {
  const auto offered = allProductionCapabilities();
  GateFixture fixture;
  const auto first = fixture.authorize({searchProposal("notes")});
  // Another attempt of the same round: same key, no new record.
  auto retry = authoritativeContext(offered);
  retry.identity = roundIdentity(0, "b1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
  const auto again = fixture.authorize({searchProposal("notes")}, retry);
  // Checked before the keys are read, because authorized() gives a null pointer for any other
  // disposition.
  ASSERT_TRUE(first[0].authorized() && again[0].authorized());
  EXPECT_EQ(first[0].authorized()->idempotencyKey, again[0].authorized()->idempotencyKey);
  EXPECT_EQ(fixture.gate.replayRecordCount(), 1U);
  // Other arguments, or the next round, under the same identifier: refused although the first was authorized.
  EXPECT_EQ(reasons(fixture.authorize({searchProposal("other")})), std::vector<std::string>{"tool_replay_mismatch"});
  // The arguments are those of the first call and only the round moves from 0 to 1, so the record
  // ties the identifier to its round as well as to its content.
  EXPECT_EQ(reasons(fixture.authorize({searchProposal("notes")}, authoritativeContext(offered, 1))),
            std::vector<std::string>{"tool_replay_mismatch"});
  // ...and the mismatch is refused before the authority check.
  auto weak = authoritativeContext(offered);
  weak.transcriptConfidence.reset();
  // Missing confidence alone would give tool_authority_insufficient. Getting tool_replay_mismatch
  // instead shows which of the two checks comes first.
  EXPECT_EQ(reasons(fixture.authorize({searchProposal("other")}, weak)), std::vector<std::string>{"tool_replay_mismatch"});
}

TEST(ToolAuthorizationGate, TheReplayTableStartsAgainAfter1024Records) {
  GateFixture fixture;
  const auto offered = allProductionCapabilities();
  std::optional<std::string> firstKey;
  // Calls 0 to 1023 fill the table to 1024 records. Call 1024 finds it full, the old records are
  // dropped, and its own is the only one left, so the count falls to 1.
  for (int i = 0; i < 1025; ++i) {
    auto call = searchProposal("notes");
    // Hashing the counter gives 64 hexadecimal digits, so each identifier has the required form
    // and differs from the others.
    call.requestID = "tool_" + crypto::sha256Hex(std::to_string(i));
    const auto dispositions = fixture.authorize({call});
    ASSERT_TRUE(dispositions[0].authorized());
    if (i == 0) firstKey = dispositions[0].authorized()->idempotencyKey;
    EXPECT_EQ(fixture.gate.replayRecordCount(), i < 1024 ? static_cast<std::size_t>(i + 1) : 1U);
  }
  // The record of the first identifier went with the others, so this call is entered as new and
  // the count rises from 1 to 2. The key is nevertheless the same, which shows that it is derived
  // from the call and not read from the record.
  auto earliest = searchProposal("notes");
  earliest.requestID = "tool_" + crypto::sha256Hex(std::string("0"));
  const auto again = fixture.authorize({earliest});
  ASSERT_TRUE(again[0].authorized());
  EXPECT_EQ(again[0].authorized()->idempotencyKey, firstKey);
  EXPECT_EQ(fixture.gate.replayRecordCount(), 2U);
}

TEST(ToolAuthorizationGate, CallsAreDecidedOneAtATimeInCallOrder) {
  GateFixture fixture;
  // Set before the first call, so that the policy's first decision stays open until the test
  // resolves it.
  fixture.policy->gate.emplace();
  const auto offered = allProductionCapabilities();
  // The callback shares ownership of the slot, so the slot exists however late the callback runs.
  // An empty optional means that the call has not finished.
  auto first = std::make_shared<std::optional<Outcome<std::vector<AgentToolAuthorizationDisposition>>>>();
  auto second = std::make_shared<std::optional<Outcome<std::vector<AgentToolAuthorizationDisposition>>>>();
  // Started with spawn and not with driveValue, because this call cannot finish before the gate is
  // resolved, and the second has to start in the meantime.
  spawn<std::vector<AgentToolAuthorizationDisposition>>(
      fixture.executor, fixture.gate.authorize({searchProposal("a", '1')}, offered, authoritativeContext(offered)),
      [first](auto outcome) { first->emplace(std::move(outcome)); });
  spawn<std::vector<AgentToolAuthorizationDisposition>>(
      fixture.executor, fixture.gate.authorize({searchProposal("b", '2')}, offered, authoritativeContext(offered)),
      [second](auto outcome) { second->emplace(std::move(outcome)); });
  // Everything that can run has run after this, so the missing second identifier below means that
  // the call is waiting and not merely that it had no turn yet.
  fixture.executor.runUntilIdle();
  // The second call waits for the first one's decision before its own proposal is looked at.
  EXPECT_EQ(fixture.policy->asked, std::vector<std::string>{requestID('1')});
  // Resolving once is enough, as the policy holds back only its first decision.
  fixture.policy->gate->resolve();
  fixture.executor.runUntilIdle();
  EXPECT_EQ(fixture.policy->asked, (std::vector<std::string>{requestID('1'), requestID('2')}));
  ASSERT_TRUE(*first && *second);
  EXPECT_TRUE(std::move(**first).value()[0].authorized());
  EXPECT_TRUE(std::move(**second).value()[0].authorized());
}

TEST(ToolAuthorizationGate, TheSpeculativeRoundOnlyReadsAndRunsNothing) {
  ManualExecutor executor;
  auto effect = AgentLoopCapability{"calendar.add.v1", "add_event", "Adds an event.", AgentLoopActionClass::effect};
  auto offered = allProductionCapabilities();
  offered.push_back(effect);
  // This policy lets the read through and sends the effect to review, where the scripted policy
  // set to allow would have had the effect authorized.
  ToolAuthorizationGate gate(std::make_shared<ReviewEffectsToolAuthorizationPolicy>(), "secret");
  const auto dispositions =
      driveValue(executor, gate.authorize({searchProposal("a", '1', 0, 2), proposal(effect, "{}", requestID('2'), 1, 2)},
                                          offered, authoritativeContext(offered)));
  EXPECT_EQ(reasons(dispositions), (std::vector<std::string>{"authorized", "review:visible_review_required"}));
  RejectingAgentToolExecutor rejecting;
  // The search has been authorized, yet running it fails with a protocol error. With this executor
  // an authorization does not lead to a search, and the caller gets a failed task, not a result
  // with an error status.
  const auto failure = testing::failureOf<AgentLoopProtocolError>(*drive(executor, rejecting.execute(*dispositions[0].authorized(), {})));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), "agent_tool_executor_unavailable");
}

}  // namespace
}  // namespace roridud
