/*
 * Pins down which agent loop plans are accepted and which error code a refused one gives. Plans
 * reach the checks in two ways: matrixPlan builds them in memory for validatePlanMatrix, while
 * answerPlanObject supplies JSON that is altered and sent through decodePlanValue. Decoding checks
 * keys, types and bounds and the matrix as well, so a decoded plan must also be a legal
 * combination. Results are compared as code strings from codeOf, with "accepted" standing for a
 * plan that went through. The last test builds HostControlProposal directly, for its bounds,
 * equality and hash.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentLoopCodeOf.hpp"

#include "agentloop/model/AgentLoopPlan.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/JSONValue.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

// An accepted plan object; each case below changes one thing about it.
json::Value answerPlanObject() {
  // All ten keys are written out, the unused ones as null, because leaving out
  // host_control_proposal is refused rather than read as null. Step, outcome, requirement and
  // count form a legal matrix row, so a case that changes a single field gets its code from that
  // change.
  return json::parse(R"({"outcome":"answer","next":"direct_response","requested_surface":"auto","language":"en-GB",
    "tool_requirement":"none","expected_tool_call_count":0,"risk":{"level":"low","reasons":[]},"confidence":0.5,
    "session_transition":null,"host_control_proposal":null})");
}

// Gives the code that decoding this object ends with. The decoded plan is thrown away, so tests
// that look at its fields call decodePlanValue themselves.
std::string decodeCode(const json::Value& object) {
  return agent_loop_test::codeOf([&] { (void)AgentLoopWireDecoder::decodePlanValue(JSONValue::from(object)); });
}

// Builds the plan directly instead of decoding it, so combinations that the reader would refuse
// can still be handed to validatePlanMatrix. Risk, confidence and requested surface keep their
// defaults, since the matrix cases do not vary them.
AgentLoopPlan matrixPlan(AgentLoopNextStep next, AgentLoopOutcome outcome, std::int64_t expected,
                         AgentLoopToolRequirement requirement, bool proposal,
                         std::optional<AgentLoopSessionAction> transition) {
  AgentLoopPlan plan;
  plan.next = next;
  plan.outcome = outcome;
  plan.expectedToolCallCount = expected;
  plan.toolRequirement = requirement;
  plan.language = "en";
  // The proposal has to be valid in itself, because its constructor throws for a bad kind or
  // value. With "volume" and no value, a refusal comes from the matrix.
  if (proposal) plan.hostControlProposal = HostControlProposal("volume", std::nullopt);
  if (transition) plan.sessionTransition = AgentLoopSessionTransition{*transition, std::nullopt};
  return plan;
}

// Numbers the calls from 0 without gaps, so a count of 3 gives the indexes 0, 1 and 2. The other
// fields stay at their defaults: the cases vary how many calls there are, not what they hold.
std::vector<AgentLoopToolCallProposal> proposedCalls(std::size_t count) {
  std::vector<AgentLoopToolCallProposal> calls(count);
  for (std::size_t i = 0; i < count; ++i) calls[i].index = static_cast<std::int64_t>(i);
  return calls;
}

// The step decides what the rest may be. Tool calls need the requirement and 1 to 4 expected
// calls; a direct response is an answer without a transition or a converse that continues the
// session; a host terminal is a converse or record that starts or ends it, or a control with a
// proposal. Many refused rows sit one change away from a legal one, so loosening a rule shows up
// as a failing case.
TEST(AgentLoopPlanMatrix, EveryLegalRowPassesAndNeighbouringCombinationsAreRefused) {
  using N = AgentLoopNextStep;
  using O = AgentLoopOutcome;
  using S = AgentLoopSessionAction;
  constexpr auto none = AgentLoopToolRequirement::none;
  constexpr auto required = AgentLoopToolRequirement::required;
  struct Case {
    AgentLoopPlan plan;
    // The number of proposed calls, apart from the count the plan expects. For tool calls it may
    // be 0 or the full count: a plan expecting 2 passes with 0 or 2 calls and is refused with 1 or
    // 3.
    std::size_t calls;
    // Rounds count from 0. The round matters for a generated artifact, which passes in round 0 and
    // is refused in round 1, while writeArtifact still passes in round 2.
    std::int64_t round;
    bool legal;
  };
  const std::vector<Case> cases = {
      // The legal rows, with the call counts and rounds they allow.
      {matrixPlan(N::writeArtifact, O::write, 0, none, false, {}), 0, 2, true},
      {matrixPlan(N::generatedWriteArtifact, O::write, 0, none, false, {}), 0, 0, true},
      {matrixPlan(N::directResponse, O::answer, 0, none, false, {}), 0, 0, true},
      {matrixPlan(N::directResponse, O::converse, 0, none, false, S::continueSession), 0, 0, true},
      {matrixPlan(N::toolCalls, O::answer, 1, required, false, {}), 1, 0, true},
      {matrixPlan(N::toolCalls, O::act, 2, required, false, {}), 0, 1, true},
      {matrixPlan(N::toolCalls, O::act, 2, required, false, {}), 2, 1, true},
      {matrixPlan(N::toolCalls, O::act, 4, required, false, {}), 4, 0, true},
      {matrixPlan(N::toolCalls, O::converse, 3, required, false, S::continueSession), 3, 0, true},
      {matrixPlan(N::hostTerminal, O::converse, 0, none, false, S::start), 0, 0, true},
      {matrixPlan(N::hostTerminal, O::converse, 0, none, false, S::end), 0, 0, true},
      {matrixPlan(N::hostTerminal, O::record, 0, none, false, S::start), 0, 0, true},
      {matrixPlan(N::hostTerminal, O::record, 0, none, false, S::end), 0, 0, true},
      {matrixPlan(N::hostTerminal, O::control, 0, none, true, {}), 0, 0, true},
      // Call counts that do not match the plan.
      {matrixPlan(N::toolCalls, O::act, 2, required, false, {}), 1, 0, false},
      {matrixPlan(N::toolCalls, O::act, 2, required, false, {}), 3, 0, false},
      {matrixPlan(N::toolCalls, O::act, 5, required, false, {}), 5, 0, false},
      {matrixPlan(N::toolCalls, O::act, 5, required, false, {}), 0, 0, false},
      {matrixPlan(N::writeArtifact, O::write, 5, none, false, {}), 0, 0, false},
      {matrixPlan(N::writeArtifact, O::write, 0, none, false, {}), 1, 0, false},
      {matrixPlan(N::toolCalls, O::act, 0, required, false, {}), 0, 0, false},
      // A generated artifact only in the first round.
      {matrixPlan(N::generatedWriteArtifact, O::write, 0, none, false, {}), 0, 1, false},
      // Wrong outcome, requirement, proposal or transition for the step.
      {matrixPlan(N::writeArtifact, O::answer, 0, none, false, {}), 0, 0, false},
      {matrixPlan(N::writeArtifact, O::write, 0, required, false, {}), 0, 0, false},
      {matrixPlan(N::writeArtifact, O::write, 0, none, true, {}), 0, 0, false},
      {matrixPlan(N::writeArtifact, O::write, 0, none, false, S::continueSession), 0, 0, false},
      {matrixPlan(N::directResponse, O::answer, 0, none, false, S::continueSession), 0, 0, false},
      {matrixPlan(N::directResponse, O::converse, 0, none, false, S::start), 0, 0, false},
      {matrixPlan(N::directResponse, O::converse, 0, none, false, {}), 0, 0, false},
      {matrixPlan(N::directResponse, O::act, 0, none, false, {}), 0, 0, false},
      {matrixPlan(N::toolCalls, O::act, 2, none, false, {}), 0, 0, false},
      {matrixPlan(N::toolCalls, O::write, 1, required, false, {}), 0, 0, false},
      {matrixPlan(N::toolCalls, O::answer, 1, required, true, {}), 0, 0, false},
      {matrixPlan(N::toolCalls, O::converse, 1, required, false, {}), 0, 0, false},
      {matrixPlan(N::toolCalls, O::converse, 1, required, false, S::end), 0, 0, false},
      {matrixPlan(N::hostTerminal, O::record, 0, none, false, {}), 0, 0, false},
      {matrixPlan(N::hostTerminal, O::record, 0, none, false, S::continueSession), 0, 0, false},
      {matrixPlan(N::hostTerminal, O::record, 0, none, true, S::start), 0, 0, false},
      {matrixPlan(N::hostTerminal, O::control, 0, none, false, {}), 0, 0, false},
      {matrixPlan(N::hostTerminal, O::control, 0, none, true, S::end), 0, 0, false},
      {matrixPlan(N::hostTerminal, O::answer, 0, none, false, S::start), 0, 0, false},
      {matrixPlan(N::hostTerminal, O::converse, 1, none, false, S::start), 0, 0, false},
  };
  // The cases have no names, so a failure reports the position in the table, counted from 0. A row
  // put in the middle shifts the numbers after it.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string code = agent_loop_test::codeOf(
        [&] { AgentLoopValidation::validatePlanMatrix(c.plan, proposedCalls(c.calls), c.round); });
    // The exact code is compared, so a refused row cannot pass because of an unrelated error.
    EXPECT_EQ(code, c.legal ? "accepted" : "agent_plan_matrix_invalid") << "case " << i;
  }
}

// Each case starts from a fresh plan and names the code that comes out, which tells the refusing
// check. A call count of -1 or 1.5 is no valid field and gives agent_plan_invalid, while 5 is read
// as a number and fails in the matrix. A proposal kind of "1volume" carries the proposal's own
// code, but a value of 257 bytes already makes the plan invalid for the reader.
TEST(AgentLoopPlanReader, KeySetsTypesAndBoundsAreRefusedAsInvalidPlans) {
  struct Case {
    const char* name;
    // A JSON pointer to the member to change, such as /risk/level. An empty one leaves the plan as
    // it is.
    const char* pointer;
    json::Value value;  // null with `remove` set removes the member
    bool remove;
    const char* code;
  };
  // One string at the limit and one a byte over it, so that a bound moved by one in either
  // direction fails a case.
  const std::string reason256(256, 'r');
  const std::string reason257(257, 'r');
  const std::vector<Case> cases = {
      {"the plan as it stands", "", nullptr, false, "accepted"},
      {"an eleventh key", "/extra", 1, false, "agent_plan_invalid"},
      {"no host control proposal", "/host_control_proposal", nullptr, true, "agent_plan_invalid"},
      {"no risk", "/risk", nullptr, true, "agent_plan_invalid"},
      {"a risk key more", "/risk/score", 1, false, "agent_plan_invalid"},
      {"8 reasons", "/risk/reasons", json::Value(std::vector<std::string>(8, "")), false, "accepted"},
      {"9 reasons", "/risk/reasons", json::Value(std::vector<std::string>(9, "")), false, "agent_plan_invalid"},
      {"a reason of 256 bytes", "/risk/reasons", json::Value::array({reason256}), false, "accepted"},
      {"a reason of 257 bytes", "/risk/reasons", json::Value::array({reason257}), false, "agent_plan_invalid"},
      {"a reason that is a number", "/risk/reasons", json::Value::array({1}), false, "agent_plan_invalid"},
      {"an unknown risk level", "/risk/level", "severe", false, "agent_plan_invalid"},
      {"confidence 0", "/confidence", 0, false, "accepted"},
      {"confidence 1", "/confidence", 1, false, "accepted"},
      {"confidence 1.0001", "/confidence", 1.0001, false, "agent_plan_invalid"},
      {"confidence -0.1", "/confidence", -0.1, false, "agent_plan_invalid"},
      {"confidence as a string", "/confidence", "0.5", false, "agent_plan_invalid"},
      {"a capitalised surface", "/requested_surface", "Voice", false, "agent_plan_invalid"},
      {"the C++ spelling of auto", "/requested_surface", "automatic", false, "agent_plan_invalid"},
      {"an unknown outcome", "/outcome", "reply", false, "agent_plan_invalid"},
      {"a language with an underscore", "/language", "en_GB", false, "agent_plan_invalid"},
      {"a language of 33 bytes", "/language", std::string(33, 'a'), false, "agent_plan_invalid"},
      {"an unknown tool requirement", "/tool_requirement", "optional", false, "agent_plan_invalid"},
      {"a call count of -1", "/expected_tool_call_count", -1, false, "agent_plan_invalid"},
      {"a call count of 1.5", "/expected_tool_call_count", 1.5, false, "agent_plan_invalid"},
      {"a call count of 5", "/expected_tool_call_count", 5, false, "agent_plan_matrix_invalid"},
      {"tool calls without a requirement", "/next", "tool_calls", false, "agent_plan_matrix_invalid"},
      {"a transition with a key missing", "/session_transition", json::parse(R"({"action":"continue"})"), false,
       "agent_plan_invalid"},
      {"a transition naming no action", "/session_transition",
       json::parse(R"({"action":"pause","conversation_id":null})"), false, "agent_plan_invalid"},
      {"a conversation that is no UUID", "/session_transition",
       json::parse(R"({"action":"continue","conversation_id":"conversation-1"})"), false, "agent_plan_invalid"},
      {"a proposal with a key more", "/host_control_proposal",
       json::parse(R"({"kind":"volume","value":null,"scope":1})"), false, "agent_plan_invalid"},
      {"a proposal kind that is a number", "/host_control_proposal", json::parse(R"({"kind":1,"value":null})"), false,
       "agent_plan_invalid"},
      {"a proposal kind starting with a digit", "/host_control_proposal",
       json::parse(R"({"kind":"1volume","value":null})"), false, "agent_host_control_invalid"},
      {"a proposal value of 257 bytes", "/host_control_proposal",
       json::Value{{"kind", "volume"}, {"value", std::string(257, 'v')}}, false, "agent_plan_invalid"},
  };
  for (const Case& c : cases) {
    json::Value object = answerPlanObject();
    if (c.remove) {
      // Erasing goes by key, not by pointer: dropping the slash turns /risk into risk. This
      // reaches top-level members only; a nested path such as /risk/level would match no key and
      // remove nothing.
      object.erase(std::string(c.pointer).substr(1));
    } else if (*c.pointer != '\0') {
      // The pointer subscript creates a member that is not there yet, which is how /extra and
      // /risk/score add a key. An empty pointer would mean the whole object and replace it with
      // null, hence the condition above.
      object[json::Value::json_pointer(c.pointer)] = c.value;
    }
    EXPECT_EQ(decodeCode(object), c.code) << c.name;
  }
}

TEST(AgentLoopPlanReader, ReadsEveryFieldAndComparesPlansExactly) {
  json::Value object = answerPlanObject();
  // Outcome, step and proposal have to change together, because decoding also checks the matrix
  // and a control without a proposal is refused there.
  object["outcome"] = "control";
  object["next"] = "host_terminal";
  object["requested_surface"] = "auto";
  // The reasons are unsorted and one is empty, so sorting them or dropping blanks would break the
  // comparison below. The spaces around Kitchen do the same for trimming.
  object["risk"] = json::parse(R"({"level":"medium","reasons":["b","a",""]})");
  object["host_control_proposal"] = json::parse(R"({"kind":"media.pause","value":"  Kitchen  "})");
  const AgentLoopPlan plan = AgentLoopWireDecoder::decodePlanValue(JSONValue::from(object));
  EXPECT_EQ(plan.outcome, AgentLoopOutcome::control);
  EXPECT_EQ(plan.next, AgentLoopNextStep::hostTerminal);
  EXPECT_EQ(plan.requestedSurface, AgentLoopRequestedSurface::automatic);
  EXPECT_EQ(plan.language, "en-GB");
  EXPECT_EQ(plan.risk, (AgentLoopRisk{AgentLoopRiskLevel::medium, {"b", "a", ""}}));
  EXPECT_EQ(plan.confidence, 0.5);
  EXPECT_EQ(plan.hostControlProposal, HostControlProposal("media.pause", "  Kitchen  "));
  EXPECT_EQ(plan, AgentLoopWireDecoder::decodePlanValue(JSONValue::from(object)));

  // A change of 0.00000001 must make the plans differ. Comparing with a tolerance, or keeping the
  // confidence as a 32-bit float, would round it away to 0.5 and fail here.
  object["confidence"] = 0.50000001;
  EXPECT_NE(plan, AgentLoopWireDecoder::decodePlanValue(JSONValue::from(object)));

  json::Value conversing = answerPlanObject();
  // A direct response that converses is legal only with a transition that continues the session,
  // so both are set before decoding.
  conversing["outcome"] = "converse";
  conversing["session_transition"] =
      json::parse(R"({"action":"continue","conversation_id":"6F1C2B7E-3D4A-4E5F-8A9B-0C1D2E3F4A5B"})");
  const AgentLoopPlan continued = AgentLoopWireDecoder::decodePlanValue(JSONValue::from(conversing));
  // Stops the test when the transition is missing, since the lines below dereference it.
  ASSERT_TRUE(continued.sessionTransition.has_value());
  EXPECT_EQ(continued.sessionTransition->action, AgentLoopSessionAction::continueSession);
  // The UUID went in as upper case and comes out as lower case, so spellings that differ in case
  // compare equal after decoding.
  EXPECT_EQ(continued.sessionTransition->conversationID, "6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b");

  // The reader checks the matrix as round 0: a generated artifact passes it in any round.
  json::Value generated = answerPlanObject();
  // Step and outcome are changed together to form a legal row. validatePlanMatrix refuses the same
  // pair when it is given round 1, so acceptance by the reader does not settle the matter for
  // later rounds.
  generated["outcome"] = "write";
  generated["next"] = "generated_write_artifact";
  EXPECT_EQ(decodeCode(generated), "accepted");
}

// A kind may be neither empty nor longer than 128 bytes and may not start with an underscore; a
// value may have up to 256 bytes. Both upper limits are tried at the last allowed length and one
// byte beyond.
TEST(AgentLoopPlanReader, HostControlProposalsKeepTheirTextAndHashWithTheValuesPresence) {
  const std::string value256(256, 'v');
  EXPECT_EQ(agent_loop_test::codeOf([&] { HostControlProposal("volume", value256); }), "accepted");
  EXPECT_EQ(agent_loop_test::codeOf([&] { HostControlProposal("volume", value256 + "v"); }), "agent_host_control_invalid");
  EXPECT_EQ(agent_loop_test::codeOf([] { HostControlProposal("", std::nullopt); }), "agent_host_control_invalid");
  EXPECT_EQ(agent_loop_test::codeOf([] { HostControlProposal(std::string(128, 'k'), std::nullopt); }), "accepted");
  EXPECT_EQ(agent_loop_test::codeOf([] { HostControlProposal(std::string(129, 'k'), std::nullopt); }),
            "agent_host_control_invalid");
  EXPECT_EQ(agent_loop_test::codeOf([] { HostControlProposal("_volume", std::nullopt); }), "agent_host_control_invalid");

  // No value and an empty value are different proposals, and equality has to tell them apart.
  const HostControlProposal absent("volume", std::nullopt);
  const HostControlProposal empty("volume", "");
  EXPECT_NE(absent, empty);
  // Unequal objects may in general share a hash. This line asks for more: the presence of the
  // value has to go into the hash, not just its text.
  EXPECT_NE(std::hash<HostControlProposal>{}(absent), std::hash<HostControlProposal>{}(empty));
  // Equal proposals must hash alike, or lookups in unordered containers would miss them.
  EXPECT_EQ(std::hash<HostControlProposal>{}(empty), std::hash<HostControlProposal>{}(HostControlProposal("volume", "")));
}

}  // namespace
}  // namespace roridud
