#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "AgentLoopCodeOf.hpp"
#include "AgentLoopOracleFixtures.hpp"

#include "agentloop/model/AgentLoopEventAccumulator.hpp"
#include "agentloop/model/AgentLoopTerminalReceiptProof.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

// The final of an oracle stream that the accumulator accepted.
AgentLoopResponseFinalEvent acceptedFinal(std::string_view name) {
  for (const auto& stream : agent_loop_test::oracleStreams()) {
    if (stream.at("name") != name) continue;
    AgentLoopEventAccumulator accumulator(agent_loop_test::requestFrom(stream.at("request")));
    for (const auto& line : stream.at("lines")) {
      try {
        accumulator.accept(AgentLoopWireDecoder::decode(line.get<std::string>()));
      } catch (const AgentLoopProtocolError&) {
      }
    }
    return accumulator.finish().final;
  }
  throw std::runtime_error("no oracle stream named " + std::string(name));
}

TEST(AgentLoopTerminalReceiptProofTest, OnlyACompletedFinalWithItsOwnHashesGivesAProof) {
  const AgentLoopResponseFinalEvent summarized = acceptedFinal("a summary found verbatim in a structured text");
  const AgentLoopTerminalReceiptProof proof(summarized);
  EXPECT_TRUE(proof.isSelfConsistent());
  EXPECT_EQ(proof.planReceiptDigest(), summarized.receiptDigest);
  EXPECT_EQ(proof.spokenSummarySHA256(), summarized.spokenSummarySHA256);
  EXPECT_EQ(AgentLoopTerminalReceiptProof::fromJSON(json::parse(proof.toJSON().dump())), proof);

  const AgentLoopResponseFinalEvent plain = acceptedFinal("direct answer in two deltas");
  const json::Value plainJSON = AgentLoopTerminalReceiptProof(plain).toJSON();
  EXPECT_FALSE(plainJSON.contains("spoken_summary_sha256"));
  EXPECT_EQ(plainJSON.size(), 9u);

  using agent_loop_test::codeOf;
  const std::string refused = "agent_terminal_receipt_proof_invalid";
  EXPECT_EQ(codeOf([] { AgentLoopTerminalReceiptProof(acceptedFinal("requires_tool in round 1")); }), refused);
  EXPECT_EQ(codeOf([] { AgentLoopTerminalReceiptProof(acceptedFinal("a plan-only write")); }), refused);
  const std::vector<std::pair<const char*, std::function<void(AgentLoopResponseFinalEvent&)>>> defects = {
      {"a summary hash of another text", [](auto& f) { f.spokenSummarySHA256 = f.canonicalTextSHA256; }},
      {"a summary without its hash", [](auto& f) { f.spokenSummarySHA256.reset(); }},
      {"a text hash without its text", [](auto& f) { f.canonicalText.reset(); }},
      {"another model response", [](auto& f) { f.modelResponseID = "resp_x"; }},
      {"another receipt digest", [](auto& f) { f.responseReceiptDigest = std::string(64, '0'); }},
  };
  for (const auto& [name, defect] : defects) {
    AgentLoopResponseFinalEvent changed = summarized;
    defect(changed);
    EXPECT_EQ(codeOf([&] { AgentLoopTerminalReceiptProof{changed}; }), refused) << name;
  }
}

TEST(AgentLoopTerminalReceiptProofTest, AnyChangedFieldOrBoundBreaksSelfConsistency) {
  const json::Value good = AgentLoopTerminalReceiptProof(acceptedFinal("a summary found verbatim in a structured text")).toJSON();
  const auto consistent = [](const json::Value& object) {
    return AgentLoopTerminalReceiptProof::fromJSON(object).isSelfConsistent();
  };
  ASSERT_TRUE(consistent(good));
  json::Value withNulls = good;
  withNulls["spoken_summary_sha256"] = nullptr;
  EXPECT_FALSE(consistent(withNulls)) << "a summary hash removed is another receipt";
  std::vector<std::string> sixtyFive;
  for (int i = 0; i < 65; ++i) sixtyFive.push_back("ref-" + std::to_string(i));
  json::Value sources65 = json::Value::array();
  for (int i = 0; i < 65; ++i) sources65.push_back({{"source_id", "s" + std::to_string(i)}, {"requirement", "optional"},
                                                    {"status", "available"}});
  const struct {
    const char* name;
    const char* pointer;
    json::Value value;
  } cases[] = {
      {"an evidence reference", "/evidence_refs/0", "c2"},
      {"a source status", "/source_availability/0/status", "degraded"},
      {"the model response", "/model_response_id", "resp_0.other"},
      {"the round", "/identity/round", 1},
      {"the plan receipt digest", "/plan_receipt_digest", std::string(64, 'a')},
      {"a plan receipt digest that is no digest", "/plan_receipt_digest", "ABC"},
      {"the status", "/status", "plan_only"},
      {"65 evidence references", "/evidence_refs", sixtyFive},
      {"an empty evidence reference", "/evidence_refs/0", ""},
      {"a repeated evidence reference", "/evidence_refs/1", "c1"},
      {"65 sources", "/source_availability", sources65},
      {"no canonical text hash", "/canonical_text_sha256", nullptr},
      {"an unsafe model call", "/model_call_id", "call 0"},
  };
  for (const auto& c : cases) {
    json::Value changed = good;
    changed[json::Value::json_pointer(c.pointer)] = c.value;
    EXPECT_FALSE(consistent(changed)) << c.name;
  }
  json::Value missing = good;
  missing.erase("canonical_text_sha256");
  EXPECT_FALSE(consistent(missing));
  missing.erase("identity");
  EXPECT_THROW((void)AgentLoopTerminalReceiptProof::fromJSON(missing), json::JsonException);
}

}  // namespace
}  // namespace roridud
