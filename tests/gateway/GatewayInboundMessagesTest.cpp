/*
 * Checks how gateway JSON is turned into typed values, from the strict number, boolean and string
 * readers up to whole transcript messages. The tests are mostly tables: the transcript ones start
 * each row from a fresh message that the parser accepts and apply one Edit to it, so a refusal can
 * be put down to that change. Refusal shows as an empty optional, or as an empty set for the
 * feature list. The transcript tables compare only whether parsing succeeded, so each of those
 * tests ends by parsing one more message and looking at the values that came out.
 */
#include "gateway/GatewayInboundMessages.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "gateway/StrictJSONReaders.hpp"
#include "support/GatewayFixtures.hpp"

namespace roridud {
namespace {

using Edit = std::function<void(json::Value&)>;

// Hashes the bytes exactly as given, with no trimming. The result is in lower-case hex, the form
// the speculative parser insists on: the row that swaps in encodeUpper for the same hash must
// fail.
std::string sha256Hex(std::string_view text) { return hex::encode(crypto::sha256(asBytes(text))); }

// The digest covers raw_text with both its spaces, so an edit that changes raw_text must also set
// a new digest, or the row fails for the wrong reason. The turn id has to be in lower case here,
// unlike in finalMessage().
json::Value speculative() {
  return json::Value{{"type", "transcript.speculative"},
                     {"protocol", 2},
                     {"turn_id", fixtures::fixtureTurnID.lowercaseString()},
                     {"generation", 3},
                     {"mode", "dictate"},
                     {"attempt", 1},
                     {"raw_text", " hi "},
                     {"digest", sha256Hex(" hi ")},
                     {"authoritative", false},
                     {"complete", false}};
}

// Leaves out mode, reason, transcript_confidence and transcript_review, which shows that a final
// message is valid without them. transcript_source can't be left out in the same way while
// authoritative is true.
json::Value finalMessage() {
  return json::Value{{"type", "transcript.final"},
                     {"turn_id", fixtures::fixtureTurnID.uuidString()},
                     {"generation", 3},
                     {"result_id", "result-1"},
                     {"raw_text", "hello world"},
                     {"final_text", "Hello world."},
                     {"authoritative", true},
                     {"complete", true},
                     {"degraded", false},
                     {"requires_confirmation", false},
                     {"retryable", false},
                     {"risk_flags", json::Value::array()},
                     {"transcript_source", "streaming"}};
}

// A nested object that rows attach under transcript_review. It is valid because selected_source is
// present but null and the two candidate texts differ. The second candidate has a null confidence,
// which the last checks of FinalTranscript rely on.
json::Value review() {
  return json::parse(R"({"schema":"roridud.transcript-review.v1","reason":"dangerous_atom_conflict",
    "selected_source":null,"candidates":[{"source":"streaming","text":"pay 15","confidence":0.4},
    {"source":"challenger","text":"pay 50","confidence":null}]})");
}

TEST(StrictJSONReadersTest, NumbersBooleansAndStrings) {
  const auto read = [](const char* text) { return json::parse(text); };
  // Each JSON text goes through all three readers, and nullopt means that reader must refuse it. A
  // value may suit one reader and not another, as -1 does for the signed and unsigned ones.
  struct Row {
    const char* json;
    std::optional<std::int64_t> integer;
    std::optional<std::uint64_t> unsignedValue;
    std::optional<bool> boolean;
  };
  // A fraction part is fine as long as the value is whole, so 2.0 reads as 2. One past INT64_MAX
  // fits only the unsigned reader. 1e19 is refused by both, although it is below UINT64_MAX. Two
  // rows rule out going through a double: 1.0000000000000000001 would round to 1 and be accepted,
  // and 9007199254740993.0, which is 2^53 + 1, would come back as 9007199254740992.
  const Row rows[] = {
      {"2", 2, 2u, std::nullopt},
      {"2.0", 2, 2u, std::nullopt},
      {"-0.0", 0, 0u, std::nullopt},
      {"2.5", std::nullopt, std::nullopt, std::nullopt},
      {"\"2\"", std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, true},
      {"false", std::nullopt, std::nullopt, false},
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {"-1", -1, std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX, std::nullopt},
      {"1e19", std::nullopt, std::nullopt, std::nullopt},
      {"1.0000000000000000001", std::nullopt, std::nullopt, std::nullopt},
      {"9007199254740993.0", 9007199254740993, 9007199254740993u, std::nullopt},
      {"1e300", std::nullopt, std::nullopt, std::nullopt},
      {"1", 1, 1u, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto value = read(row.json);
    EXPECT_EQ(StrictJSONInteger::parse(&value), row.integer) << row.json;
    EXPECT_EQ(StrictJSONUInt64::parse(&value), row.unsignedValue) << row.json;
    EXPECT_EQ(StrictJSONBoolean::parse(&value), row.boolean) << row.json;
  }
  // A null pointer means there is no value at all, which differs from the JSON null in the table,
  // though this reader answers nullopt to both.
  EXPECT_EQ(StrictJSONInteger::parse(nullptr), std::nullopt);
  const json::Value text = "abcd";
  // The limit is inclusive: four bytes pass at 4 and are refused, not cut short, at 3.
  EXPECT_EQ(boundedString(&text, 4), "abcd");
  EXPECT_EQ(boundedString(&text, 3), std::nullopt);
  EXPECT_EQ(boundedString(nullptr, 3, std::string("d")), "d");
  const json::Value number = 4;
  // The default stands in only for an absent value. A value of the wrong type gives nullopt even
  // when a default is supplied.
  EXPECT_EQ(boundedString(&number, 3, std::string("d")), std::nullopt);
}

// parseTurn takes a fallback mode as its second argument. The fallback applies when mode is
// missing or isn't a string, as with 7, but an unknown string such as "chat" refuses the whole
// reference.
TEST(GatewayInboundMessagesTest, ParseTurn) {
  const std::string lower = fixtures::fixtureTurnID.lowercaseString();
  const std::string upper = fixtures::fixtureTurnID.uuidString();
  struct Row {
    json::Value message;
    std::optional<TurnMode> mode;  // none: no reference
  };
  // Generation must be a number from 1 to 4294967295, so 0, 2^32 and true are refused. The turn id
  // may be in either letter case, but not wrapped in braces.
  const Row rows[] = {
      {{{"turn_id", lower}, {"generation", 1}}, TurnMode::dictate},
      {{{"turn_id", upper}, {"generation", 4294967295u}, {"mode", "agent"}}, TurnMode::agent},
      {{{"turn_id", lower}, {"generation", 1}, {"mode", 7}}, TurnMode::dictate},
      {{{"turn_id", lower}, {"generation", 1}, {"mode", "chat"}}, std::nullopt},
      {{{"turn_id", lower}, {"generation", 0}}, std::nullopt},
      {{{"turn_id", lower}, {"generation", 4294967296u}}, std::nullopt},
      {{{"turn_id", lower}, {"generation", true}}, std::nullopt},
      {{{"turn_id", "{" + lower + "}"}, {"generation", 1}}, std::nullopt},
      {{{"generation", 1}}, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto turn = GatewayInboundMessages::parseTurn(row.message, TurnMode::dictate);
    // Reducing the turn to its mode lets one column cover both outcomes: an empty optional for a
    // refusal, otherwise the mode that was chosen.
    EXPECT_EQ(turn ? std::optional(turn->mode) : std::nullopt, row.mode) << row.message.dump();
  }
}

TEST(GatewayInboundMessagesTest, AgentLoopFeatures) {
  using F = AgentLoopNegotiatedFeature;
  struct Row {
    const char* json;
    AgentLoopNegotiatedFeatures granted;
  };
  // An unknown but well-formed name like "future" is skipped and the known ones are still granted,
  // and a repeated name counts once. One malformed entry, empty or not a string, voids the whole
  // list, including the valid name before it.
  const Row rows[] = {
      {R"(["agent_loop_v2","agent_shadow_v2","future"])", {F::agentLoopV2, F::agentShadowV2}},
      {R"(["agent_loop_v2","agent_loop_v2"])", {F::agentLoopV2}},
      {R"(["agent_loop_v2",""])", {}},
      {R"(["agent_loop_v2",3])", {}},
      {R"("agent_loop_v2")", {}},
      {R"([])", {}},
  };
  for (const auto& row : rows) {
    const auto value = json::parse(row.json);
    EXPECT_EQ(GatewayInboundMessages::parseAgentLoopFeatures(&value), row.granted) << row.json;
  }
  EXPECT_TRUE(GatewayInboundMessages::parseAgentLoopFeatures(nullptr).empty());
  json::Value many = json::Value::array();
  // All 65 entries are the same valid name, which would collapse to a single feature. The empty
  // result therefore shows that the length of the array itself is limited, before duplicates are
  // merged.
  for (int i = 0; i < 65; ++i) many.push_back("agent_loop_v2");
  EXPECT_TRUE(GatewayInboundMessages::parseAgentLoopFeatures(&many).empty());
  // A name of 97 characters is treated as malformed rather than unknown, so it also takes away the
  // valid feature next to it.
  json::Value longName = json::Value::array({"agent_loop_v2", std::string(97, 'x')});
  EXPECT_TRUE(GatewayInboundMessages::parseAgentLoopFeatures(&longName).empty());
}

TEST(GatewayInboundMessagesTest, SpeculativeTranscript) {
  struct Row {
    const char* name;
    Edit edit;
    bool valid;
  };
  // This message is held to a closed set of keys, so an extra one refuses it. Attempts run from 1
  // to 4, and whole numbers written as 1.0 or 2.0 count as integers. Mode follows the parseTurn
  // rule: a non-string falls back to dictate and passes, while "agent" is a readable mode that
  // this message may not have.
  const Row rows[] = {
      {"valid", [](json::Value&) {}, true},
      {"empty trace", [](json::Value& m) { m["trace"] = json::Value::object(); }, true},
      {"extra key", [](json::Value& m) { m["extra"] = 1; }, false},
      {"missing complete", [](json::Value& m) { m.erase("complete"); }, false},
      {"upper-case turn id", [](json::Value& m) { m["turn_id"] = fixtures::fixtureTurnID.uuidString(); }, false},
      {"attempt 0", [](json::Value& m) { m["attempt"] = 0; }, false},
      {"attempt 5", [](json::Value& m) { m["attempt"] = 5; }, false},
      {"attempt 4", [](json::Value& m) { m["attempt"] = 4; }, true},
      {"attempt 1.0", [](json::Value& m) { m["attempt"] = json::parse("1.0"); }, true},
      {"blank text",
       [](json::Value& m) {
         m["raw_text"] = " \n ";
         // Recomputed so that the blank text is the only thing wrong; with the old digest the row
         // would fail on the mismatch and prove nothing about blanks.
         m["digest"] = sha256Hex(" \n ");
       },
       false},
      {"digest of trimmed text", [](json::Value& m) { m["digest"] = sha256Hex("hi"); }, false},
      {"upper-case digest",
       [](json::Value& m) { m["digest"] = hex::encodeUpper(crypto::sha256(asBytes(" hi "))); }, false},
      {"authoritative", [](json::Value& m) { m["authoritative"] = true; }, false},
      {"complete as 0", [](json::Value& m) { m["complete"] = 0; }, false},
      {"agent mode", [](json::Value& m) { m["mode"] = "agent"; }, false},
      {"mode not a string", [](json::Value& m) { m["mode"] = 1; }, true},
      {"protocol 2.0", [](json::Value& m) { m["protocol"] = json::parse("2.0"); }, true},
      {"protocol 3", [](json::Value& m) { m["protocol"] = 3; }, false},
      {"trace capture id not a uuid",
       [](json::Value& m) { m["trace"] = {{"client_capture_id", "nope"}}; }, false},
      {"trace ns as number", [](json::Value& m) { m["trace"] = {{"gateway_receive_ns", 5}}; }, false},
      {"trace good",
       [](json::Value& m) {
         // Values under keys ending in _ns are decimal strings that may carry a sign. The first is
         // UINT64_MAX with a plus, the largest accepted, as the overflow row is one higher. A
         // minus is allowed here because "-000" is still zero.
         m["trace"] = {{"client_capture_id", fixtures::fixtureTurnID.uuidString()},
                       {"gateway_receive_ns", "+18446744073709551615"},
                       {"zero_ns", "-000"}};
       },
       true},
      {"trace overflow", [](json::Value& m) { m["trace"] = {{"a_ns", "18446744073709551616"}}; }, false},
      {"trace key without _ns", [](json::Value& m) { m["trace"] = {{"stamp", "1"}}; }, false},
      {"trace 33 members",
       [](json::Value& m) {
         json::Value trace = json::Value::object();
         // Every member is well formed by itself, so only their number, 33, can cause the refusal.
         for (int i = 0; i < 33; ++i) trace["k" + std::to_string(i) + "_ns"] = "1";
         m["trace"] = trace;
       },
       false},
  };
  for (const auto& row : rows) {
    auto message = speculative();
    row.edit(message);
    const auto parsed = GatewayInboundMessages::parseSpeculativeTranscript(message);
    EXPECT_EQ(parsed.has_value(), row.valid) << row.name;
  }
  const auto parsed = *GatewayInboundMessages::parseSpeculativeTranscript(speculative());
  // The text keeps its outer spaces in the result, matching the digest, which was taken over the
  // same bytes.
  EXPECT_EQ(parsed, (TurnSpeculativeTranscript{TurnReference{fixtures::fixtureTurnID, 3, TurnMode::dictate}, 1,
                                               " hi ", sha256Hex(" hi ")}));
}

TEST(GatewayInboundMessagesTest, FinalTranscript) {
  struct Row {
    const char* name;
    Edit edit;
    bool valid;
  };
  // Several rows sit on either side of a limit: 32 risk flags pass and 33 don't, a flag may have
  // 128 bytes but not 129, and a reason 512 but not 513. An out-of-range transcript_confidence
  // doesn't refuse the message, and raw_text may be empty but not missing.
  const Row rows[] = {
      {"valid", [](json::Value&) {}, true},
      {"lower-case turn id", [](json::Value& m) { m["turn_id"] = fixtures::fixtureTurnID.lowercaseString(); }, true},
      {"no risk flags", [](json::Value& m) { m.erase("risk_flags"); }, false},
      {"33 flags", [](json::Value& m) { m["risk_flags"] = json::Value(std::vector<std::string>(33, "f")); }, false},
      {"32 flags of 128 bytes",
       [](json::Value& m) { m["risk_flags"] = json::Value(std::vector<std::string>(32, std::string(128, 'f'))); },
       true},
      {"flag of 129 bytes", [](json::Value& m) { m["risk_flags"] = {std::string(129, 'f')}; }, false},
      {"no source while authoritative", [](json::Value& m) { m.erase("transcript_source"); }, false},
      {"unknown source while authoritative", [](json::Value& m) { m["transcript_source"] = "oracle"; }, false},
      {"no source, not authoritative",
       [](json::Value& m) {
         m.erase("transcript_source");
         // The source is required only for an authoritative result, so dropping both together is
         // valid, while dropping the source alone is not.
         m["authoritative"] = false;
       },
       true},
      {"confidence 1.5 ignored", [](json::Value& m) { m["transcript_confidence"] = 1.5; }, true},
      {"reason of 512 bytes", [](json::Value& m) { m["reason"] = std::string(512, 'r'); }, true},
      {"reason of 513 bytes", [](json::Value& m) { m["reason"] = std::string(513, 'r'); }, false},
      {"empty result id", [](json::Value& m) { m["result_id"] = ""; }, false},
      {"result id of 257 bytes", [](json::Value& m) { m["result_id"] = std::string(257, 'r'); }, false},
      {"missing raw text", [](json::Value& m) { m.erase("raw_text"); }, false},
      {"empty raw text", [](json::Value& m) { m["raw_text"] = ""; }, true},
      {"retryable as 1", [](json::Value& m) { m["retryable"] = 1; }, false},
      {"agent mode", [](json::Value& m) { m["mode"] = "agent"; }, false},
      {"generation 0", [](json::Value& m) { m["generation"] = 0; }, false},
      {"valid review", [](json::Value& m) { m["transcript_review"] = review(); }, true},
      {"null review", [](json::Value& m) { m["transcript_review"] = nullptr; }, false},
      {"review with selected source",
       [](json::Value& m) {
         m["transcript_review"] = review();
         // selected_source must be there and must be null. This row gives it a value and the next
         // one removes the key, and both refuse the whole final message, not just the review.
         m["transcript_review"]["selected_source"] = "streaming";
       },
       false},
      {"review without selected source",
       [](json::Value& m) {
         m["transcript_review"] = review();
         m["transcript_review"].erase("selected_source");
       },
       false},
      {"review candidate with extra key",
       [](json::Value& m) {
         m["transcript_review"] = review();
         m["transcript_review"]["candidates"][0]["extra"] = 1;
       },
       false},
      {"review candidate confidence true",
       [](json::Value& m) {
         m["transcript_review"] = review();
         m["transcript_review"]["candidates"][0]["confidence"] = true;
       },
       false},
      {"review candidate confidence 2",
       [](json::Value& m) {
         m["transcript_review"] = review();
         // Stricter than the top-level transcript_confidence, where 1.5 is tolerated: an
         // out-of-range confidence inside a candidate refuses the message.
         m["transcript_review"]["candidates"][0]["confidence"] = 2;
       },
       false},
      {"review candidates equal after trim",
       [](json::Value& m) {
         m["transcript_review"] = review();
         // Trimming turns this into "pay 15", the text of the first candidate. Candidates are
         // compared after trimming, so the two count as duplicates.
         m["transcript_review"]["candidates"][1]["text"] = " pay 15\n";
       },
       false},
  };
  for (const auto& row : rows) {
    auto message = finalMessage();
    row.edit(message);
    EXPECT_EQ(GatewayInboundMessages::parseFinal(message).has_value(), row.valid) << row.name;
  }

  auto message = finalMessage();
  message.erase("reason");
  message["transcript_confidence"] = 0.5;
  // Given out of alphabetical order on purpose, so that the check below would notice if the parser
  // sorted the flags.
  message["risk_flags"] = {"asr_b", "asr_a"};
  message["transcript_review"] = review();
  const auto result = *GatewayInboundMessages::parseFinal(message);
  EXPECT_EQ(result.turnID, fixtures::fixtureTurnID);
  // An absent reason reads as an empty string, not as a refusal.
  EXPECT_EQ(result.reason, "");
  EXPECT_EQ(result.riskFlags, (std::vector<std::string>{"asr_b", "asr_a"}));
  EXPECT_EQ(result.transcriptConfidence, 0.5);
  // Has to be an ASSERT, because the next line dereferences the review.
  ASSERT_TRUE(result.transcriptReview);
  // The candidate with a null confidence stays in the list, with no value in its confidence.
  EXPECT_EQ(result.transcriptReview->candidates[1].confidence, std::nullopt);
}

}  // namespace
}  // namespace roridud
