/*
 * Checks terminal receipt proofs against the oracle's fixtures. The oracle's proofs must decode,
 * count as self-consistent and encode back to the same JSON; a single changed field must make
 * isSelfConsistent false; and decoding by itself must let a malformed digest through. Decoding and
 * consistency are therefore two separate steps, and a proof that has only been decoded says
 * nothing yet about its digests.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ResponseOracle.hpp"
#include "agentloop/model/AgentLoopTerminalReceiptProof.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

TEST(TerminalReceiptProof, OracleProofsAreSelfConsistentAndEncodeToTheOracleJSON) {
  for (const auto* name : {"with_summary", "without_summary"}) {
    const auto& fixture = testing::responseOracleFixture("terminal_proof", name);
    const auto proof = testing::oracleProof(name);
    EXPECT_TRUE(proof.isSelfConsistent()) << name;
    EXPECT_EQ(proof.toJSON(), fixture.at("proof")) << name;
  }
  // A proof without a summary leaves the key out of its JSON rather than writing null, so
  // comparing encoded proofs depends on the key's absence.
  EXPECT_FALSE(testing::oracleProof("without_summary").toJSON().contains("spoken_summary_sha256"));
}

TEST(TerminalReceiptProof, AnyChangedFieldBreaksSelfConsistency) {
  using Change = std::function<void(AgentLoopTerminalReceiptProof&)>;
  // The changes leave the stored receipt digest as it was. The row with 65 references fills up
  // with r0, r1 and so on, which differ from one another, so the padding does not repeat itself.
  const std::pair<const char*, Change> changes[] = {
      {"evidence ref", [](auto& p) { p.evidenceRefs[1] = "doc/b"; }},
      {"evidence order", [](auto& p) { std::swap(p.evidenceRefs[0], p.evidenceRefs[1]); }},
      {"repeated evidence", [](auto& p) { p.evidenceRefs[1] = p.evidenceRefs[0]; }},
      {"empty evidence", [](auto& p) { p.evidenceRefs.push_back(""); }},
      {"65 evidence refs", [](auto& p) { for (int i = 0; p.evidenceRefs.size() < 65; ++i) p.evidenceRefs.push_back("r" + std::to_string(i)); }},
      {"65 sources", [](auto& p) { while (p.sourceAvailability.size() < 65) p.sourceAvailability.push_back(p.sourceAvailability[0]); }},
      {"source status", [](auto& p) { p.sourceAvailability[0].status = AgentLoopSourceStatus::degraded; }},
      {"model response id", [](auto& p) { p.modelResponseID = "resp_3"; }},
      {"unsafe model call id", [](auto& p) { p.modelCallID = "call 2"; }},
      {"round", [](auto& p) { p.identity = AgentLoopIdentity::fromJSON(json::Value{
                                  {"conversation_id", p.identity.conversationID()}, {"turn_id", p.identity.turnID()},
                                  {"generation", p.identity.generation()}, {"round", 1},
                                  {"attempt_id", p.identity.attemptID()}}); }},
      {"plan receipt digest", [](auto& p) { p.planReceiptDigest = std::string(64, 'e'); }},
      {"upper-case digest", [](auto& p) { p.planReceiptDigest = std::string(64, 'C'); }},
      {"status", [](auto& p) { p.status = AgentLoopFinalStatus::requiresTool; }},
      {"no canonical text hash", [](auto& p) { p.canonicalTextSHA256.reset(); }},
      {"summary hash dropped", [](auto& p) { p.spokenSummarySHA256.reset(); }},
  };
  for (const auto& [name, change] : changes) {
    // Each row starts from a freshly decoded proof; a change left over from the row before would
    // make the later rows inconsistent whatever they change.
    auto proof = testing::oracleProof("with_summary");
    change(proof);
    EXPECT_FALSE(proof.isSelfConsistent()) << name;
  }
}

TEST(TerminalReceiptProof, DecodingChecksOnlyJSONShapes) {
  auto document = testing::responseOracleFixture("terminal_proof", "with_summary").at("proof");
  document["canonical_text_sha256"] = nullptr;
  document["plan_receipt_digest"] = "not a digest";
  const auto proof = AgentLoopTerminalReceiptProof::fromJSON(document);
  EXPECT_FALSE(proof.canonicalTextSHA256.has_value());
  EXPECT_FALSE(proof.isSelfConsistent());

  // The document still holds the null hash and the bad digest, which decoded without complaint
  // above, so it is the missing key that makes this call throw.
  document.erase("response_receipt_digest");
  EXPECT_THROW((void)AgentLoopTerminalReceiptProof::fromJSON(document), json::JsonException);
  // A fresh copy is needed because document now lacks a required key and would throw with any
  // status.
  auto unknownStatus = testing::responseOracleFixture("terminal_proof", "with_summary").at("proof");
  unknownStatus["status"] = "done";
  EXPECT_THROW((void)AgentLoopTerminalReceiptProof::fromJSON(unknownStatus), json::JsonException);
}

}  // namespace
}  // namespace roridud
