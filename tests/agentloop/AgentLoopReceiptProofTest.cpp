/*
 * Checks when a response final yields a terminal receipt proof. The finals come from oracle
 * streams replayed through the event accumulator, so the starting point is one it accepted. The
 * test compares the proof's digests with the final, sends the proof through JSON text and back,
 * and expects one refusal code both for finals of other kinds and for finals with a damaged field.
 */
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
      // A refused line is skipped and the replay goes on, so a stream containing such lines still
      // reaches its final. finish stays outside the try, and its errors go to the caller.
      try {
        accumulator.accept(AgentLoopWireDecoder::decode(line.get<std::string>()));
      } catch (const AgentLoopProtocolError&) {
      }
    }
    return accumulator.finish().final;
  }
  throw std::runtime_error("no oracle stream named " + std::string(name));
}

TEST(AgentLoopTerminalReceiptProofTest, OnlyAnAcceptedCompletedFinalWithItsOwnHashesGivesAProof) {
  const AgentLoopResponseFinalEvent summarized = acceptedFinal("a summary found verbatim in a structured text");
  const auto proof = AgentLoopTerminalReceiptProof::make(summarized);
  EXPECT_TRUE(proof.isSelfConsistent());
  EXPECT_EQ(proof.planReceiptDigest, summarized.receiptDigest);
  EXPECT_EQ(proof.spokenSummarySHA256, summarized.spokenSummarySHA256);
  EXPECT_EQ(AgentLoopTerminalReceiptProof::fromJSON(json::parse(proof.toJSON().dump())), proof);

  const AgentLoopResponseFinalEvent plain = acceptedFinal("direct answer in two deltas");
  const json::Value plainJSON = AgentLoopTerminalReceiptProof::make(plain).toJSON();
  // Without a summary the key is left out rather than written as null.
  EXPECT_FALSE(plainJSON.contains("spoken_summary_sha256"));
  EXPECT_EQ(plainJSON.size(), 9u);

  using agent_loop_test::codeOf;
  const std::string refused = "agent_terminal_receipt_proof_invalid";
  // The accumulator accepts these two finals, yet neither yields a proof.
  EXPECT_EQ(codeOf([] { (void)AgentLoopTerminalReceiptProof::make(acceptedFinal("requires_tool in round 1")); }), refused);
  EXPECT_EQ(codeOf([] { (void)AgentLoopTerminalReceiptProof::make(acceptedFinal("a plan-only write")); }), refused);
  // Each defect touches one field and leaves the others to contradict it. The first puts in the
  // hash of the canonical text, which is the wrong one for the summary.
  const std::vector<std::pair<const char*, std::function<void(AgentLoopResponseFinalEvent&)>>> defects = {
      {"a summary hash of another text", [](auto& f) { f.spokenSummarySHA256 = f.canonicalTextSHA256; }},
      {"a summary without its hash", [](auto& f) { f.spokenSummarySHA256.reset(); }},
      {"a text hash without its text", [](auto& f) { f.canonicalText.reset(); }},
      {"another model response", [](auto& f) { f.modelResponseID = "resp_x"; }},
      {"another receipt digest", [](auto& f) { f.responseReceiptDigest = std::string(64, '0'); }},
  };
  for (const auto& [name, defect] : defects) {
    // A fresh copy per case keeps the defects from adding up.
    AgentLoopResponseFinalEvent changed = summarized;
    defect(changed);
    EXPECT_EQ(codeOf([&] { (void)AgentLoopTerminalReceiptProof::make(changed); }), refused) << name;
  }
}

}  // namespace
}  // namespace roridud
