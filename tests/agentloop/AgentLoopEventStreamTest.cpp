/*
 * Runs the oracle's event streams through the wire decoder and the accumulator, then tests the
 * decoder alone with single frames. A line is decoded first and only then accepted, so a refusal
 * can come from either step, and codeOf turns both into one string to compare. The accumulator is
 * built from the stream's own request and keeps state from line to line, so lines must go in
 * order. The decoder tests take valid oracle lines and change one place in each, which ties the
 * verdict to that change.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentLoopCodeOf.hpp"
#include "AgentLoopOracleFixtures.hpp"

#include "agentloop/model/AgentLoopEventAccumulator.hpp"
#include "agentloop/model/AgentLoopEvents.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

using agent_loop_test::codeOf;
using agent_loop_test::oracleStreams;
using agent_loop_test::requestFrom;

// The reference points into the oracle document, which is held in a function-local static, so it
// stays usable for the rest of the process. An unknown name throws, which fails the test with that
// name in the message.
const json::Value& streamNamed(std::string_view name) {
  for (const auto& stream : oracleStreams()) {
    if (stream.at("name") == name) return stream;
  }
  throw std::runtime_error("no oracle stream named " + std::string(name));
}

// Returns a copy, so callers may edit the line freely. Both lookups use at(), so an index past the
// last line throws instead of giving an empty frame.
std::string lineOf(std::string_view stream, std::size_t index) {
  return streamNamed(stream).at("lines").at(index).get<std::string>();
}

// Every stream the oracle wrote, line by line through the decoder and one accumulator: what became of each line
// ("accepted", or the decoder's or the accumulator's code) and of the stream's end.
TEST(AgentLoopEventStreams, EveryOracleStreamEndsAsTheTableSays) {
  // The loop below would pass without a single check on an empty list, so a least number of
  // streams is required first.
  ASSERT_GE(oracleStreams().size(), 30u);
  for (const auto& stream : oracleStreams()) {
    const std::string name = stream.at("name");
    SCOPED_TRACE(name);
    AgentLoopEventAccumulator accumulator(requestFrom(stream.at("request")));
    std::vector<std::string> outcomes;
    for (const auto& line : stream.at("lines")) {
      // The loop goes on after a refusal, because the oracle states an outcome for each line,
      // including those that follow a refused one. A line the decoder refuses never reaches the
      // accumulator.
      outcomes.push_back(codeOf([&] { accumulator.accept(AgentLoopWireDecoder::decode(line.get<std::string>())); }));
    }
    EXPECT_EQ(outcomes, stream.at("outcomes").get<std::vector<std::string>>());
    const std::string expectedEnd = stream.at("finish");
    // The oracle writes "ok" for a stream that ends well, while codeOf answers "accepted", so the
    // one word is translated. Other endings are error codes and are compared as they stand.
    EXPECT_EQ(codeOf([&] { (void)accumulator.finish(); }), expectedEnd == "ok" ? "accepted" : expectedEnd);
    // finish() throws for these streams, so nothing can be read from them.
    if (expectedEnd != "ok") continue;
    // This is the second call of finish() on the same accumulator. It relies on a successful
    // finish being repeatable and giving a complete result again.
    const AgentLoopRoundResult result = accumulator.finish();
    EXPECT_EQ(result.canonicalDeltas, stream.at("deltas").get<std::vector<std::string>>());
    std::string joined;
    for (const auto& piece : result.canonicalDeltas) joined += piece;
    // A final event may carry no canonical text. It then counts as the empty string, which means
    // that the deltas must join to nothing too.
    EXPECT_EQ(result.final.canonicalText.value_or(""), joined);
    // Tool calls are expected only when the final status is requires_tool, and then exactly as
    // many as the plan announced. With any other status the list must be empty.
    EXPECT_EQ(result.toolCalls.size(), result.final.status == AgentLoopFinalStatus::requiresTool
                                           ? static_cast<std::size_t>(result.planEvent.plan.expectedToolCallCount)
                                           : 0u);
  }
}

TEST(AgentLoopEventStreams, ARefusedEventUsesUpItsSequenceAndCopiesAreIndependent) {
  const auto& stream = streamNamed("direct answer in two deltas");
  AgentLoopEventAccumulator accumulator(requestFrom(stream.at("request")));
  accumulator.accept(AgentLoopWireDecoder::decode(lineOf("direct answer in two deltas", 0)));
  // The copy is taken after the plan, when both accumulators expect sequence 1. What happens to
  // the first one from here on must not show in the copy.
  AgentLoopEventAccumulator copy = accumulator;
  // A delta for another model call is refused, and the next event must carry the sequence after it.
  json::Value foreign = json::parse(lineOf("direct answer in two deltas", 1));
  foreign["model_call_id"] = "another-call";
  EXPECT_EQ(codeOf([&] { accumulator.accept(AgentLoopWireDecoder::decode(foreign.dump())); }),
            "agent_response_delta_invalid");
  // The refused delta carried sequence 1 and still moved the counter from 1 to 2.
  EXPECT_EQ(accumulator.nextSequence(), 2);
  // The genuine delta also carries sequence 1, which is now used up, so it is refused for its
  // sequence although nothing else is wrong with it.
  EXPECT_EQ(codeOf([&] { accumulator.accept(AgentLoopWireDecoder::decode(lineOf("direct answer in two deltas", 1))); }),
            "agent_event_identity_or_sequence_mismatch");
  EXPECT_EQ(copy.nextSequence(), 1);
  for (std::size_t i = 1; i < 4; ++i) copy.accept(AgentLoopWireDecoder::decode(lineOf("direct answer in two deltas", i)));
  // The text is spelt as UTF-8 bytes, so the comparison does not depend on how the compiler reads
  // the source: C3 B6 is one letter and E2 98 83 one symbol.
  EXPECT_EQ(copy.finish().final.canonicalText, "Hello, w\xC3\xB6rld / \xE2\x98\x83.");
}

// A valid event of each kind from the oracle, changed in one place, and the decoder's verdict.
TEST(AgentLoopWireDecoderTest, EachRuleRefusesWithTheEventsCodeInOrder) {
  // These strings must outlive the table, because WireFieldCase holds its base frame by reference.
  const std::string plan = lineOf("direct answer in two deltas", 0);
  const std::string delta = lineOf("direct answer in two deltas", 1);
  const std::string final = lineOf("direct answer in two deltas", 3);
  const std::string call = lineOf("two tool calls, then requires_tool", 1);
  const std::string error = lineOf("another attempt and another generation", 2);
  using Case = agent_loop_test::WireFieldCase;
  // A null value for rows that never read it: those that change nothing and those that remove a
  // field. Rows that really set a null pass nullptr.
  const json::Value absent;
  std::vector<std::string> refs256(256, std::string(256, 'r'));
  // Overwrites the first three bytes with 100 to 355. These numbers have three digits throughout,
  // so the references become distinct while each keeps its 256 bytes.
  for (std::size_t i = 0; i < refs256.size(); ++i) refs256[i].replace(0, 3, std::to_string(100 + i));
  json::Value sources65 = json::Value::array();
  for (int i = 0; i < 65; ++i) {
    sources65.push_back({{"source_id", "s" + std::to_string(i)}, {"requirement", "optional"}, {"status", "available"}});
  }
  // The first 33 entries of the longer list. A plan refuses 33 sources, whereas the row for a
  // final event needs 65 to be refused.
  json::Value sources33 = json::Value::array();
  for (int i = 0; i < 33; ++i) sources33.push_back(sources65[i]);
  // The key is spelt with capitals and hyphens and sits inside two nested objects. The row after
  // it uses a similar word as a value, which is accepted: the rule looks at keys.
  json::Value deepAuthority = {{"a", {{"b", {{"Idempotency-Key", "k"}}}}}};
  // A row without a code expects "accepted". The codes also pin the order of the checks: an
  // attempt_id of 1 has the wrong type and gives agent_event_invalid, while the string "attempt-1"
  // passes that check and gives agent_identity_invalid. Numbers are judged by value, not spelling:
  // a protocol of 2.0 is accepted and 2.5 is not. In an input receipt, generation 1e16 is a whole
  // number out of range (agent_prior_round_invalid), but 1.5 is no whole number
  // (agent_plan_invalid).
  const std::vector<Case> cases = {
      {"a valid plan", plan, nullptr, absent},
      {"a valid final", final, nullptr, absent},
      {"a valid tool call", call, nullptr, absent},
      {"a valid error", error, nullptr, absent},
      {"type in another letter case", plan, "/type", "Turn.plan", false, "agent_event_unknown"},
      {"type with a trailing space", plan, "/type", "turn.plan ", false, "agent_event_unknown"},
      {"type that is no string", plan, "/type", 1, false, "agent_event_invalid"},
      {"no type", plan, "/type", absent, true, "agent_event_invalid"},
      {"a tool call with one key more", call, "/extra", true, false, "agent_tool_call_invalid"},
      {"a tool call without count", call, "/count", absent, true, "agent_tool_call_invalid"},
      {"a final without usage", final, "/usage", absent, true, "agent_response_final_invalid"},
      {"a final with null usage", final, "/usage", nullptr},
      {"a usage with a fourth key", final, "/usage/cached_tokens", 1, false, "agent_response_final_invalid"},
      {"protocol as 2.0", plan, "/protocol", 2.0},
      {"protocol as a string", plan, "/protocol", "2", false, "agent_event_invalid"},
      {"protocol 3", plan, "/agent_protocol", 3, false, "agent_event_invalid"},
      {"protocol 2.5", plan, "/protocol", 2.5, false, "agent_event_invalid"},
      {"upper-case identifiers", delta, "/turn_id", "A0B1C2D3-E4F5-4A6B-8C7D-9E0F1A2B3C4D"},
      {"generation 0", delta, "/generation", 0, false, "agent_identity_invalid"},
      {"generation 2^32", delta, "/generation", 4294967296LL, false, "agent_identity_invalid"},
      {"round 3", delta, "/round", 3, false, "agent_identity_invalid"},
      {"an attempt that is no UUID", delta, "/attempt_id", "attempt-1", false, "agent_identity_invalid"},
      {"an attempt that is no string, before the UUID rule", delta, "/attempt_id", 1, false, "agent_event_invalid"},
      {"a negative sequence", delta, "/sequence", -1, false, "agent_event_invalid"},
      {"another channel", delta, "/channel", "spoken_summary", false, "agent_response_delta_invalid"},
      {"a delta of 2,048 bytes", delta, "/delta", std::string(2048, 'd')},
      {"a delta of 2,049 bytes", delta, "/delta", std::string(2049, 'd'), false, "agent_response_delta_invalid"},
      {"an empty delta", delta, "/delta", ""},
      {"an upper-case request id", call, "/request_id", "tool_" + std::string(64, 'A'), false, "agent_tool_call_invalid"},
      {"a request id of 63 digits", call, "/request_id", "tool_" + std::string(63, 'a'), false, "agent_tool_call_invalid"},
      {"another request id prefix", call, "/request_id", "tool-" + std::string(64, 'a'), false,
       "agent_tool_call_invalid"},
      {"arguments as an array", call, "/arguments", json::Value::array({1}), false, "agent_tool_call_invalid"},
      {"an authority key three levels deep", call, "/arguments", deepAuthority, false, "agent_tool_call_invalid"},
      {"an authority key as a value only", call, "/arguments", {{"note", "idempotency_key"}}},
      {"another action class", call, "/action_class", "write", false, "agent_tool_call_invalid"},
      {"a capability that is no safe name", call, "/capability_id", "1context", false, "agent_tool_call_invalid"},
      {"retryable 1", error, "/retryable", 1, false, "agent_error_invalid"},
      {"a code starting with a digit", error, "/code", "9lives", false, "agent_error_invalid"},
      {"257 evidence references", final, "/evidence_refs", std::vector<std::string>(257, "e"), false,
       "agent_response_final_invalid"},
      {"256 evidence references of 256 bytes", final, "/evidence_refs", refs256},
      {"an evidence reference of 257 bytes", final, "/evidence_refs", {std::string(257, 'e')}, false,
       "agent_response_final_invalid"},
      {"65 sources in a final", final, "/source_availability", sources65, false, "agent_response_final_invalid"},
      {"33 sources in a plan", plan, "/source_availability", sources33, false, "agent_plan_invalid"},
      {"a source named twice", final, "/source_availability/1/source_id",
       "ctxsrc_0123456789abcdef", false, "agent_response_final_invalid"},
      {"a source without a name", plan, "/source_availability/1/source_id", "", false, "agent_context_invalid"},
      {"a degraded source status", final, "/source_availability/0/status", "timed_out", false,
       "agent_response_final_invalid"},
      {"a privacy epoch of 2^53", plan, "/input_receipt/privacy_epoch", 9007199254740992LL, false,
       "agent_prior_round_invalid"},
      {"an input receipt of round 3", plan, "/input_receipt/round", 3, false, "agent_prior_round_invalid"},
      // Written in exponent form, a whole number at or above 2^53 is still a number out of the receipt's range.
      {"an input receipt of generation 1e16", plan, "/input_receipt/generation", 1e16, false,
       "agent_prior_round_invalid"},
      {"an input receipt of round 1e16", plan, "/input_receipt/round", 1e16, false, "agent_prior_round_invalid"},
      {"an input receipt of generation 1.5", plan, "/input_receipt/generation", 1.5, false, "agent_plan_invalid"},
      {"an event of generation 1e16", delta, "/generation", 1e16, false, "agent_identity_invalid"},
      {"an input receipt without its previous digest", plan, "/input_receipt/previous_receipt_digest", absent, true,
       "agent_plan_invalid"},
      {"an upper-case transcript hash", plan, "/transcript_sha256", std::string(64, 'A'), false,
       "agent_plan_invalid"},
      {"a plan the plan reader refuses", plan, "/plan/language", "en_GB", false, "agent_plan_invalid"},
      {"a plan outside the matrix", plan, "/plan/expected_tool_call_count", 1, false, "agent_plan_matrix_invalid"},
      {"a host control kind that is no safe name", plan, "/plan/host_control_proposal",
       {{"kind", "9x"}, {"value", nullptr}}, false, "agent_host_control_invalid"},
      {"a null canonical text and hash", final, "/canonical_text", nullptr},
      {"an upper-case text hash", final, "/canonical_text_sha256", std::string(64, 'F'), false,
       "agent_response_final_invalid"},
      {"a spoken summary of 16,385 bytes", final, "/spoken_summary", std::string(16385, 's'), false,
       "agent_response_final_invalid"},
      {"an unknown status", final, "/status", "failed", false, "agent_response_final_invalid"},
  };
  for (const Case& c : cases) {
    // The frame is built inside codeOf as well, so a row whose pointer does not fit its base frame
    // shows up as a mismatch under its own name and does not end the loop.
    EXPECT_EQ(codeOf([&] { (void)AgentLoopWireDecoder::decode(c.frame()); }), c.expected) << c.name;
  }
  // An input receipt with a null previous digest is round 0's: the plan line of the oracle carries one.
  EXPECT_NE(plan.find("\"previous_receipt_digest\": null"), std::string::npos);
}

TEST(AgentLoopWireDecoderTest, FramesAreBoundedBeforeParsingAndReadWithOneMeaning) {
  const std::string delta = lineOf("direct answer in two deltas", 1);
  // Spaces after the closing brace are still valid JSON, so the frame reaches exactly the largest
  // size without changing its meaning. The line must be shorter than the limit, or the unsigned
  // subtraction would wrap.
  std::string padded = delta + std::string(AgentLoopWireDecoder::maximumFrameBytes - delta.size(), ' ');
  EXPECT_EQ(codeOf([&] { (void)AgentLoopWireDecoder::decode(padded); }), "accepted");
  // One more space leaves the JSON just as valid, so only the length can be the cause of this
  // refusal.
  EXPECT_EQ(codeOf([&] { (void)AgentLoopWireDecoder::decode(padded + " "); }), "agent_event_invalid");
  const std::string invalid = "agent_event_invalid";
  // In turn: nothing, an array, a bare string, an object without a type, a frame missing its
  // closing brace, one behind a byte order mark, and one with a character after its end.
  for (const std::string& frame : {std::string(), std::string("[1]"), std::string("\"turn.plan\""),
                                  std::string("{\"sequence\":0}"), delta.substr(0, delta.size() - 1),
                                  "\xEF\xBB\xBF" + delta, delta + "x"}) {
    EXPECT_EQ(codeOf([&] { (void)AgentLoopWireDecoder::decode(frame); }), invalid) << frame;
  }
  // A repeated key would give one frame two readings: refused at any depth, whichever value comes last.
  const std::string repeatedType = "{\"type\":\"agent.error\"," + delta.substr(1);
  EXPECT_EQ(codeOf([&] { (void)AgentLoopWireDecoder::decode(repeatedType); }), invalid);
  std::string call = lineOf("two tool calls, then requires_tool", 1);
  // The oracle writes its lines with Python's default separators (", " and ": ").
  const auto arguments = call.find("\"arguments\": {");
  // Without a match, npos + 14 would wrap round to 13 and the insertion would land somewhere else
  // in the line.
  ASSERT_NE(arguments, std::string::npos);
  // The searched text is 14 characters long and ends in the brace, so the new member becomes the
  // first inside the arguments object.
  call.insert(arguments + 14, "\"limit\": 400, ");
  EXPECT_EQ(codeOf([&] { (void)AgentLoopWireDecoder::decode(call); }), invalid);

  // Identifiers come out lower-cased; null usage is no usage.
  json::Value upper = json::parse(lineOf("direct answer in two deltas", 3));
  upper["conversation_id"] = "6F1C2B7E-3D4A-4E5F-8A9B-0C1D2E3F4A5B";
  upper["usage"] = nullptr;
  const auto event = AgentLoopWireDecoder::decode(upper.dump());
  // std::get throws if the decoder produced another kind of event, so this line also checks the
  // kind.
  const auto& final = std::get<AgentLoopResponseFinalEvent>(event);
  EXPECT_EQ(final.identity.conversationID(), "6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(final.usage, std::nullopt);
  EXPECT_EQ(final.sequence, 3);
}

}  // namespace
}  // namespace roridud
