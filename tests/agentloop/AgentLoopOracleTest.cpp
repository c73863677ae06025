/*
 * Compares canonical texts, digests, requests and request identifiers with values that the Python
 * oracle computed on its own. Most tests visit the fixtures of one kind and build our value from
 * the same JSON, then compare it with the text or digest stored beside it. The remaining ones copy
 * a valid fixture, change one place and expect a refusal, which shows what a digest or a chain of
 * rounds covers. Fixtures are loaded once and shared, so tests change copies only.
 */
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "AgentLoopCodeOf.hpp"
#include "AgentLoopOracleFixtures.hpp"

#include "agentloop/model/AgentLoopPriorRound.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopPlan.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"
#include "agentloop/model/AgentLoopRoundChecks.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/JSONValue.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"

namespace roridud {
namespace {

using namespace agent_loop_test;

TEST(AgentLoopOracle, CanonicalTextsAndDigestsAgreeWithTheOracle) {
  // The visitor's checks run only for fixtures that exist, so the number visited is compared as
  // well. A kind that was renamed or dropped in the oracle then fails instead of passing
  // unchecked.
  EXPECT_EQ(forEachFixture("canonical",
                           [](const json::Value& fixture) {
                             SCOPED_TRACE(fixture.at("name").get<std::string>());
                             EXPECT_EQ(AgentLoopValidation::canonicalJSON(fixture.at("value")),
                                       fixture.at("canonical").get<std::string>());
                             // The text is compared before its digest: if both fail, the text
                             // shows where the difference lies, which a hash cannot.
                             EXPECT_EQ(AgentLoopValidation::canonicalDigest(fixture.at("value")),
                                       fixture.at("sha256").get<std::string>());
                           }),
            2);
  EXPECT_EQ(forEachFixture("capability_digest",
                           [](const json::Value& fixture) {
                             EXPECT_EQ(AgentLoopValidation::capabilityDigest(capabilitiesFrom(fixture.at("capabilities"))),
                                       fixture.at("digest").get<std::string>());
                           }),
            1);
  EXPECT_EQ(forEachFixture("transcript",
                           [](const json::Value& fixture) {
                             const AgentLoopAuthoritativeTranscript transcript(fixture.at("text"), "en",
                                                                               AgentLoopTranscriptSource::streaming);
                             // The transcript must keep its text unchanged, since the digest
                             // checked next is the oracle's hash for exactly that text.
                             EXPECT_EQ(transcript.text(), fixture.at("text").get<std::string>());
                             EXPECT_EQ(transcript.sha256(), fixture.at("sha256").get<std::string>());
                           }),
            1);
}

TEST(AgentLoopOracle, RequestsOfEachRoundEncodeToTheOraclesBytesAndTheirPriorRoundsProveTheirDigests) {
  EXPECT_EQ(forEachFixture("request",
                           [](const json::Value& fixture) {
                             SCOPED_TRACE("round " + fixture.at("round").dump());
                             const AgentLoopRequest request = requestFrom(fixture);
                             // Byte equality matters here, as the digest is taken over the encoded
                             // request: another key order or spacing would mean another hash.
                             EXPECT_EQ(request.encoded(), fixture.at("canonical").get<std::string>());
                             EXPECT_EQ(crypto::sha256Hex(request.encoded()),
                                       fixture.at("sha256").get<std::string>());
                           }),
            3);
}

TEST(AgentLoopOracle, ToolRequestAndResponseReceiptDigestsAgreeWithTheOracle) {
  std::vector<std::string> ids;
  EXPECT_EQ(forEachFixture("tool_request",
                           [&](const json::Value& fixture) {
                             const auto receipt = AgentLoopPriorInputReceipt::fromJSON(fixture.at("input_receipt"));
                             // The inputs are the receipt, the model call, the position, the
                             // capability, the name and the arguments as text. The text is passed
                             // as it stands and not parsed, so its spacing counts.
                             const auto id = AgentLoopValidation::toolRequestID(
                                 receipt, fixture.at("model_call_id").get<std::string>(), fixture.at("index"),
                                 fixture.at("capability_id").get<std::string>(), fixture.at("name").get<std::string>(),
                                 fixture.at("arguments_json").get<std::string>());
                             EXPECT_EQ(id, fixture.at("request_id").get<std::string>());
                             // A missing identifier is stored as an empty string, which keeps the
                             // list at one entry per fixture and the positions below in step.
                             ids.push_back(id.value_or(""));
                           }),
            3);
  // The canonical tool request names no attempt: the first two differ only there, the third by its index.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);

  EXPECT_EQ(forEachFixture("response_receipt",
                           [](const json::Value& fixture) {
                             // The fixture does not supply the status, so it is set to completed
                             // here. The two hashes go through optionalText because an answer can
                             // lack a text or a spoken summary.
                             EXPECT_EQ(AgentLoopValidation::responseReceiptDigest(
                                           identityFrom(fixture.at("identity")),
                                           fixture.at("plan_receipt_digest").get<std::string>(),
                                           fixture.at("model_call_id").get<std::string>(),
                                           fixture.at("model_response_id").get<std::string>(),
                                           AgentLoopFinalStatus::completed,
                                           optionalText(fixture.at("canonical_text_sha256")),
                                           optionalText(fixture.at("spoken_summary_sha256")),
                                           fixture.at("evidence_refs").get<std::vector<std::string>>(),
                                           sourcesFrom(fixture.at("source_availability"))),
                                       fixture.at("digest").get<std::string>());
                           }),
            1);
}

// Returns a reference into the shared fixtures, so callers copy before changing anything. A round
// the oracle does not have throws, which fails the test that asked for it.
const json::Value& requestFixture(std::int64_t round) {
  for (const auto& fixture : oracleFixtures()) {
    if (fixture.at("kind") == "request" && fixture.at("round") == round) return fixture;
  }
  throw std::runtime_error("the oracle has no request of that round");
}

TEST(AgentLoopOracle, APriorRoundWhoseCoveredFieldsChangedCannotBeBuiltButItsToolResultsAreNotCovered) {
  // The second prior round of the round 2 request. Being the later one, it has a receipt before
  // it, which the row on the previous receipt needs.
  const json::Value original = requestFixture(2).at("prior_rounds")[1];
  // The untouched row shows that the fixture can be built as it is, so the refusals of the other
  // rows come from their change. Order is covered as well as content: swapping two evidence
  // references is refused although the set stays the same.
  const std::vector<std::pair<std::string, std::function<void(json::Value&)>>> cases = {
      {"untouched", [](json::Value&) {}},
      {"model call", [](json::Value& p) { p["model_call_id"] = "call-9"; }},
      {"model response", [](json::Value& p) { p["model_response_id"] = "resp-9"; }},
      {"controller arguments", [](json::Value& p) { p["controller_arguments_json"] = "{\"tool_calls\":[]}"; }},
      {"evidence reference", [](json::Value& p) { p["evidence_refs"][0] = "ctxev_0000000000000099"; }},
      {"evidence order", [](json::Value& p) { std::swap(p["evidence_refs"][0], p["evidence_refs"][1]); }},
      {"source entry", [](json::Value& p) { p["source_availability"][1]["status"] = "available"; }},
      {"previous receipt", [](json::Value& p) { p["input_receipt"]["previous_receipt_digest"] = std::string(64, 'a'); }},
      {"round", [](json::Value& p) { p["round"] = 0; }},
      {"other tool result", [](json::Value& p) {
         // The parsed output and its JSON text are changed together so that they still agree, and
         // the request identifier is replaced too. The round is accepted nevertheless.
         p["tool_outputs"][0] = {{"other", "output"}};
         p["tool_results"][0]["output_json"] = "{\"other\":\"output\"}";
         p["tool_results"][0]["request_id"] = "tool_" + std::string(64, 'b');
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Each row starts from a fresh copy, so changes do not add up.
    json::Value prior = original;
    change(prior);
    // The expected verdict hangs on these two row names. Renaming such a row without changing this
    // line turns its expectation round.
    const bool keeps = name == "untouched" || name == "other tool result";
    EXPECT_EQ(agent_loop_test::codeOf([&] { (void)priorRoundFrom(prior); }), keeps ? "accepted" : "agent_prior_round_invalid");
  }
}

TEST(AgentLoopOracle, ARequestRefusesPriorRoundsThatDoNotChainOntoIt) {
  const json::Value original = requestFixture(2);
  // Rows edit either the request under "value" or the list under "prior_rounds", and requestFrom
  // reads both. A request of round 2 needs both earlier rounds in order, so swapping them or
  // dropping the second breaks the chain. The attempt row copies the attempt of the first prior
  // round into the request, since an attempt may not be used twice. The transcript and privacy
  // epoch rows change only the request, which then disagrees with the receipts of its prior
  // rounds.
  const std::vector<std::pair<std::string, std::function<void(json::Value&)>>> cases = {
      {"untouched", [](json::Value&) {}},
      {"prior rounds swapped", [](json::Value& f) { std::swap(f["prior_rounds"][0], f["prior_rounds"][1]); }},
      {"one prior round missing", [](json::Value& f) { f["prior_rounds"].erase(1); }},
      {"attempt reused", [](json::Value& f) { f["value"]["identity"]["attempt_id"] = f["prior_rounds"][0]["input_receipt"]["attempt_id"]; }},
      {"other transcript", [](json::Value& f) { f["value"]["authoritative_transcript"]["text"] = "another question"; }},
      {"other privacy epoch", [](json::Value& f) { f["value"]["context"]["privacy_epoch"] = 8; }},
      {"deadline 99 ms", [](json::Value& f) { f["value"]["deadline_ms"] = 99; }},
      {"deadline 60001 ms", [](json::Value& f) { f["value"]["deadline_ms"] = 60001; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    json::Value fixture = original;
    change(fixture);
    EXPECT_EQ(agent_loop_test::codeOf([&] { (void)requestFrom(fixture); }), name == "untouched" ? "accepted" : "agent_request_invalid");
  }
}

TEST(AgentLoopOracle, ExpectedEchoesOfEachRoundAgreeWithTheOracle) {
  EXPECT_EQ(forEachFixture("request",
                           [](const json::Value& fixture) {
                             const AgentLoopRequest request = requestFrom(fixture);
                             // Both comparisons are between ordered lists, so the same references
                             // or sources in another order would fail.
                             EXPECT_EQ(AgentLoopValidation::expectedEvidenceRefs(request),
                                       fixture.at("expected_evidence_refs").get<std::vector<std::string>>())
                                 << "round " << fixture.at("round");
                             EXPECT_EQ(AgentLoopValidation::expectedSourceAvailability(request),
                                       sourcesFrom(fixture.at("expected_source_availability")))
                                 << "round " << fixture.at("round");
                           }),
            3);
}

// A "tool_calls" plan of two calls, as the round's "turn.plan" carried it.
json::Value twoCallPlanObject() {
  // The same object is decoded into the plan and also embedded in the controller arguments, so the
  // two agree by construction. Its call count of 2 must equal the number of proposals the test
  // builds.
  return json::parse(R"({"outcome":"act","next":"tool_calls","requested_surface":"voice","language":"en",
    "tool_requirement":"required","expected_tool_call_count":2,"risk":{"level":"low","reasons":["reads notes"]},
    "confidence":0.5,"session_transition":null,"host_control_proposal":null})");
}

TEST(AgentLoopOracle, ControllerArgumentsMatchOnlyThePlanAndTheCallsWithTheirExactArgumentText) {
  ASSERT_EQ(forEachFixture("controller_arguments", [](const json::Value& fixture) {
    const auto receipt = AgentLoopPriorInputReceipt::fromJSON(fixture.at("input_receipt"));
    const std::string modelCall = fixture.at("model_call_id");
    const AgentLoopPlan plan = AgentLoopWireDecoder::decodePlanValue(JSONValue::from(twoCallPlanObject()));
    std::vector<AgentLoopToolCallProposal> proposals;
    for (std::size_t i = 0; i < fixture.at("tool_calls").size(); ++i) {
      const json::Value& call = fixture.at("tool_calls")[i];
      // The request identifiers come from the oracle and are not computed here, so a match proves
      // that our derivation gives the same ones. The 2 is the total number of calls, as the plan
      // announces it.
      proposals.push_back({fixture.at("request_ids")[i], static_cast<std::int64_t>(i), 2, call.at("capability_id"),
                           call.at("name"), JSONValue::parse(call.at("arguments_json").get<std::string>()),
                           AgentLoopActionClass::read});
    }
    const json::Value arguments{
        {"decision", {{"plan", twoCallPlanObject()}, {"tool_calls", fixture.at("tool_calls")}}}};
    // Holds the plan, receipt and model call constant, so that the checks below vary only the
    // arguments or the proposals.
    const auto matches = [&](const json::Value& candidate, const std::vector<AgentLoopToolCallProposal>& calls) {
      return AgentLoopValidation::controllerArgumentsMatch(JSONValue::from(candidate), plan, calls, receipt,
                                                           modelCall);
    };
    // The unchanged arguments must match first. Otherwise the refusals below could have any cause.
    EXPECT_TRUE(matches(arguments, proposals));

    struct Case {
      const char* name;
      const char* pointer;
      json::Value value;
    };
    // Values are compared exactly: a confidence of 0.50000001 does not match 0.5. The compact
    // spelling describes the same argument object and is still refused, because the proposal keeps
    // the identifier derived from the other text.
    const std::vector<Case> cases = {
        {"another confidence", "/decision/plan/confidence", 0.50000001},
        {"a plan the reader refuses", "/decision/plan/language", "en_GB"},
        {"a key more at the top", "/reason", "x"},
        {"a key more in the decision", "/decision/status", "x"},
        {"a key more in a call", "/decision/tool_calls/0/index", 0},
        {"arguments that are an array", "/decision/tool_calls/1/arguments_json", R"(["Review"])"},
        {"arguments that are no JSON", "/decision/tool_calls/1/arguments_json", R"({"title":)"},
        {"another capability", "/decision/tool_calls/1/capability_id", "context.search.v1"},
        {"another argument value", "/decision/tool_calls/1/arguments_json", R"({"title":"Reviews"})"},
        {"equal arguments spelt compactly", "/decision/tool_calls/0/arguments_json", R"({"query":"a/b","limit":4})"},
        {"a longer call list", "/decision/tool_calls/2", fixture.at("tool_calls")[1]},
    };
    for (const Case& c : cases) {
      json::Value changed = arguments;
      // Indexing with a pointer creates what is not there yet, which is how the rows add a key. In
      // the last row, position 2 of a two-entry array appends a third call.
      changed[json::Value::json_pointer(c.pointer)] = c.value;
      EXPECT_FALSE(matches(changed, proposals)) << c.name;
    }
    // The two calls in the other order are other positions, so other request identifiers.
    json::Value swapped = arguments;
    std::swap(swapped["decision"]["tool_calls"][0], swapped["decision"]["tool_calls"][1]);
    // The proposals move together with their calls, so names and arguments still pair up. Each one
    // keeps the index and request identifier of its old position, and that is enough for a
    // refusal.
    std::vector<AgentLoopToolCallProposal> swappedProposals = {proposals[1], proposals[0]};
    EXPECT_FALSE(matches(swapped, swappedProposals));

    // Re-spacing the arguments keeps the object but not the request identifier the gateway must have sent.
    json::Value compact = arguments;
    compact["decision"]["tool_calls"][0]["arguments_json"] = R"({"query":"a/b","limit":4})";
    std::vector<AgentLoopToolCallProposal> compactProposals = proposals;
    // The oracle's identifier for the compact text replaces the first one, while the parsed
    // arguments stay as they were. Text and identifier then belong together again, unlike in the
    // compact row of the table.
    compactProposals[0].requestID = fixture.at("compact_first_request_id");
    // If the two identifiers were equal, the acceptance on the next line would say nothing about
    // spacing.
    EXPECT_NE(compactProposals[0].requestID, proposals[0].requestID);
    EXPECT_TRUE(matches(compact, compactProposals));

    // Another model call or input receipt names other requests.
    EXPECT_FALSE(AgentLoopValidation::controllerArgumentsMatch(JSONValue::from(arguments), plan, proposals, receipt,
                                                               "call-2"));
  }), 1);
}

}  // namespace
}  // namespace roridud
