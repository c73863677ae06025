/*
 * Tests the response envelope from header to wire form. Header fields are checked on opening, the
 * compiler then seals text, summary and time once, and the sealed envelope has a digest and a JSON
 * form that are compared with stored oracle fixtures. When an agent proof is present it has to
 * agree with the header and with the sealed texts. The rule tests work from tables that pair a
 * change with the message it must give, so they also fix which violation is reported first.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "EnvelopeFixtures.hpp"
#include "ResponseOracle.hpp"
#include "base/Json.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"

namespace roridud {
namespace {

using testing::HeaderFields;
using testing::outcomeOf;

// Values are distinct, so a long list can break the size rule without also breaking the duplicate
// rule.
std::vector<std::string> refs(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("ref-" + std::to_string(i));
  return out;
}

// Likewise distinct ids, because sources count as duplicates by id alone.
std::vector<ResponseSourceAvailability> sources(std::size_t count) {
  std::vector<ResponseSourceAvailability> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({"src-" + std::to_string(i), true, ResponseSourceState::available});
  return out;
}

// The header of the oracle's proven envelope: upper-case turn id, the proof's evidence and sources.
HeaderFields provenHeader(std::string_view proofName) {
  const auto& envelope = testing::responseOracleFixture("envelope", "proven").at("envelope");
  HeaderFields fields;
  // Generation stays at the default 7, which the proof also binds; the response and turn ids come
  // from the fixture.
  fields.responseID = envelope.at("response_id");
  fields.turnID = envelope.at("turn_id");
  // Order matters: the proof compares evidence as a sequence, and swapping these two breaks it.
  fields.evidenceRefs = {"ctxev_00000000000000a1", "doc/β"};
  fields.sourceAvailability = {{"ctxsrc_0123456789abcdef", true, ResponseSourceState::available},
                               {"mail/β", false, ResponseSourceState::degraded}};
  // The two proofs fit this same header and differ in whether they carry a summary hash, which
  // matters at sealing and not at opening.
  fields.agentReceiptProof = testing::oracleProof(proofName);
  return fields;
}

TEST(ResponseEnvelopeHeader, RulesReportTheFirstViolation) {
  struct Case {
    const char* name;
    std::function<void(HeaderFields&)> change;
    std::string expected;
  };
  // The row with 65 references breaks two rules and reports the size, not the empty value. A
  // source id of 257 bytes gives a code instead of a sentence because it raises the protocol
  // error. The id with a leading space passes here, yet decoding such an id from JSON is refused.
  const Case cases[] = {
      {"64 evidence refs", [](auto& h) { h.evidenceRefs = refs(64); }, "ok"},
      {"65 evidence refs, one empty", [](auto& h) { h.evidenceRefs = refs(65), h.evidenceRefs[0] = ""; },
       "evidence_refs exceeds its bounded size."},
      {"empty evidence ref", [](auto& h) { h.evidenceRefs = {"a", ""}; }, "evidence_refs cannot be empty."},
      {"repeated evidence ref", [](auto& h) { h.evidenceRefs = {"a", "b", "a"}; },
       "evidence_refs contains duplicate values."},
      {"generation 0", [](auto& h) { h.generation = 0; }, "generation must be greater than zero."},
      {"padded turn id", [](auto& h) { h.turnID = " T1"; }, "turn_id is invalid."},
      {"65-byte language", [](auto& h) { h.language = std::string(65, 'a'); }, "language exceeds its bounded size."},
      {"context snapshot id of spaces", [](auto& h) { h.contextSnapshotID = "   "; }, "context_snapshot_id is invalid."},
      {"32 sources", [](auto& h) { h.sourceAvailability = sources(32); }, "ok"},
      {"33 sources", [](auto& h) { h.sourceAvailability = sources(33); }, "source_availability exceeds its bounded size."},
      {"same source twice, other flags",
       [](auto& h) {
         // Both flag and state differ, so only the shared id can make these two duplicates.
         h.sourceAvailability = {{"mail", true, ResponseSourceState::available},
                                 {"mail", false, ResponseSourceState::unavailable}};
       },
       "source_availability contains duplicate values."},
      {"artifact without mutation source", [](auto& h) { h.outcome = ResponseOutcome::artifact; },
       "text_mutation_source is invalid."},
      {"answer with fidelity artifact",
       [](auto& h) { h.textMutationSource = ResponseTextMutationSource::fidelityArtifact; },
       "text_mutation_source is invalid."},
      {"generated artifact without proof",
       [](auto& h) {
         // The mutation source is right for an artifact, so the check gets past it and stops at
         // the absent proof.
         h.outcome = ResponseOutcome::artifact;
         h.textMutationSource = ResponseTextMutationSource::generatedArtifact;
       },
       "agent_receipt_proof is invalid."},
      {"fidelity artifact without proof",
       [](auto& h) {
         h.outcome = ResponseOutcome::artifact;
         h.textMutationSource = ResponseTextMutationSource::fidelityArtifact;
       },
       "ok"},
      {"257-byte source id", [](auto& h) { h.sourceAvailability = {{std::string(257, 's'), true, ResponseSourceState::available}}; },
       "agent_context_invalid"},
      {"source id with a leading space", [](auto& h) { h.sourceAvailability = {{" mail", true, ResponseSourceState::available}}; },
       "ok"},
  };
  for (const auto& c : cases) {
    HeaderFields fields;
    c.change(fields);
    EXPECT_EQ(outcomeOf([&] { (void)fields.open(); }), c.expected) << c.name;
  }
}

TEST(ResponseEnvelopeHeader, ProofMustSpeakOfTheSameTurnEvidenceAndSources) {
  // The unchanged header must open first; otherwise the rows below could fail for a reason other
  // than their change.
  EXPECT_EQ(outcomeOf([] { (void)provenHeader("with_summary").open(); }), "ok") << "upper-case header turn id";
  // Apart from the proof each changed header would be acceptable, which is why all rows end in the
  // same proof error.
  const std::pair<const char*, std::function<void(HeaderFields&)>> changes[] = {
      {"evidence in another order", [](auto& h) { std::swap(h.evidenceRefs[0], h.evidenceRefs[1]); }},
      {"other generation", [](auto& h) { h.generation = 8; }},
      {"other source state", [](auto& h) { h.sourceAvailability[1].state = ResponseSourceState::available; }},
      {"other turn", [](auto& h) { h.turnID = "T1"; }},
      {"proof not self-consistent", [](auto& h) { h.agentReceiptProof->modelResponseID = "resp_9"; }},
  };
  for (const auto& [name, change] : changes) {
    auto fields = provenHeader("with_summary");
    change(fields);
    EXPECT_EQ(outcomeOf([&] { (void)fields.open(); }), "agent_receipt_proof is invalid.") << name;
  }
}

TEST(ResponseEnvelopeSeal, TextsTimeAndProofBinding) {
  const std::string proven = testing::responseOracleFixture("terminal_proof", "with_summary").at("canonical_text");
  const std::string provenSummary = testing::responseOracleFixture("terminal_proof", "with_summary").at("spoken_summary");
  struct Case {
    const char* name;
    HeaderFields header;
    std::string text;
    std::optional<std::string> summary;
    double sealedAt;
    std::string expected;
  };
  // The limit of 262,144 bytes is inclusive. The NUL row gives the length 3 because a plain C
  // string would end after the a. In the last row the changed case breaks the grounding rule, and
  // that message is reported in place of the proof error.
  const Case cases[] = {
      {"262,144 bytes", {}, std::string(262'144, 'a'), {}, 0, "ok"},
      {"262,145 bytes", {}, std::string(262'145, 'a'), {}, 0, "canonical_text exceeds its bounded size."},
      {"white space only", {}, " \n\t", {}, 0, "canonical_text cannot be empty."},
      {"a NUL", {}, std::string("a\0b", 3), {}, 0, "canonical_text is invalid."},
      {"infinite seal time", {}, "Hello there.", {}, std::numeric_limits<double>::infinity(), "sealed_at is invalid."},
      {"NaN seal time", {}, "Hello there.", {}, std::nan(""), "sealed_at is invalid."},
      {"proof and its texts", provenHeader("with_summary"), proven, provenSummary, 0, "ok"},
      {"proof of another text", provenHeader("with_summary"), proven + " ", provenSummary, 0,
       "agent_receipt_proof is invalid."},
      {"proof with a summary hash, no summary", provenHeader("with_summary"), proven, {}, 0,
       "agent_receipt_proof is invalid."},
      {"proof without a summary hash, a summary", provenHeader("without_summary"), proven, provenSummary, 0,
       "agent_receipt_proof is invalid."},
      {"proof summary differing in case only", provenHeader("with_summary"), proven, "your next meeting is at 10:30 in room 4/B.",
       0, "The spoken summary is not grounded in the canonical response."},
  };
  for (const auto& c : cases) {
    // The fixture's seal opens the header first, so errors of either step would surface here.
    EXPECT_EQ(outcomeOf([&] { (void)c.header.seal(c.text, c.summary, Date{c.sealedAt}); }), c.expected) << c.name;
  }
  // Sealing keeps outer white space; trimming is done earlier, by the planner.
  EXPECT_EQ(HeaderFields{}.seal("  padded text \n").canonicalText(), "  padded text \n");
}

TEST(ResponseCompiler, SealsOnceAndAFailedSealChangesNothing) {
  ResponseCompiler compiler(HeaderFields{}.open());
  // The failed attempt must leave the compiler open, so the next seal on the same object can
  // succeed.
  EXPECT_THROW((void)compiler.seal("  ", std::nullopt, Date{1}), Error<ResponseEnvelopeValidationError>);
  EXPECT_FALSE(compiler.isSealed());
  const auto first = compiler.seal("The meeting has moved to Friday.", "meeting moved Friday", Date{1});
  EXPECT_TRUE(compiler.isSealed());
  EXPECT_EQ(first.spokenSummary(), "meeting moved Friday");
  // The code has to be checked, not just the type, because this error class also reports a missing
  // atom.
  try {
    (void)compiler.seal("Another answer.", std::nullopt, Date{2});
    FAIL() << "sealed twice";
  } catch (const ResponseCompilerError& error) {
    EXPECT_EQ(error.code(), ResponseCompilerError::Code::alreadySealed);
  }
}

TEST(ResponseEnvelopeDigest, MatchesTheOracleAndRoundTrips) {
  for (const auto* name : {"plain", "fractional_seal", "escapes_and_optionals", "proven"}) {
    const auto& fixture = testing::responseOracleFixture("envelope", name);
    // The digest is taken from an envelope rebuilt out of the JSON, so a field lost or altered in
    // decoding would show up as a different digest.
    const auto envelope = ResponseEnvelope::fromJSON(fixture.at("envelope"));
    EXPECT_EQ(envelope.projectionBindingDigest(), fixture.at("binding_digest").get<std::string>()) << name;
    // Equality with the whole fixture document also fixes which optional keys are written.
    EXPECT_EQ(envelope.toJSON(), fixture.at("envelope")) << name;
    EXPECT_EQ(ResponseEnvelope::fromJSON(envelope.toJSON()), envelope) << name;
  }
  const auto plain = ResponseEnvelope::fromJSON(testing::responseOracleFixture("envelope", "plain").at("envelope"));
  const auto later = ResponseEnvelope::fromJSON(testing::responseOracleFixture("envelope", "fractional_seal").at("envelope"));
  // The seal time is part of the digest, so the same answer sealed at another moment has another
  // binding.
  EXPECT_NE(plain.projectionBindingDigest(), later.projectionBindingDigest()) << "only the seal time differs";
}

TEST(ResponseEnvelopeDecoding, OrdinaryErrorsPassAndRuleViolationsAreOneError) {
  const auto base = testing::responseOracleFixture("envelope", "escapes_and_optionals").at("envelope");
  // Messages are compared only for invalidValue, where they tell which rule or enum failed; other
  // codes are turned into their description.
  const auto decode = [](const json::Value& document) -> std::string {
    try {
      (void)ResponseEnvelope::fromJSON(document);
      return "ok";
    } catch (const json::JsonException& error) {
      return error.code() == json::JsonError::invalidValue ? error.message() : std::string(describe(error.code()));
    }
  };
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::string expected;
  };
  // An unknown key and a null spoken summary are accepted. A null generation is a wrong type,
  // while an absent required_receipt is a missing key. Broken envelope rules, such as blank text
  // or an ungrounded summary, share a single message, and a bad source id has its own.
  const Case cases[] = {
      {"extra key", [](auto& d) { d["extra"] = 1; }, "ok"},
      {"null spoken summary", [](auto& d) { d["spoken_summary"] = nullptr; }, "ok"},
      {"hint as case name", [](auto& d) { d["delivery_hint"] = "automatic"; },
       "Cannot initialize ResponseDeliveryHint from invalid String value automatic"},
      {"outcome as case name", [](auto& d) { d["outcome"] = "toolEvent"; },
       "Cannot initialize ResponseOutcome from invalid String value toolEvent"},
      {"blank canonical text", [](auto& d) { d["canonical_text"] = " \t"; }, "invalid response envelope"},
      {"ungrounded summary", [](auto& d) { d["spoken_summary"] = "Your next meeting is not at 10:30."; },
       "invalid response envelope"},
      {"missing required_receipt", [](auto& d) { d.erase("required_receipt"); }, std::string(describe(json::JsonError::missingKey))},
      {"null generation", [](auto& d) { d["generation"] = nullptr; }, std::string(describe(json::JsonError::wrongType))},
      {"source id with a leading space", [](auto& d) { d["source_availability"][0]["source_id"] = " mail"; },
       "invalid source availability"},
      {"source entry not an object", [](auto& d) { d["source_availability"][0] = "mail"; },
       std::string(describe(json::JsonError::wrongType))},
  };
  for (const auto& c : cases) {
    auto document = base;
    c.change(document);
    EXPECT_EQ(decode(document), c.expected) << c.name;
  }
}

TEST(ResponseSourceAvailability, ConversionToTheAgentLoopForm) {
  EXPECT_TRUE(agentLoopSourceAvailability({}).empty());
  const auto converted = agentLoopSourceAvailability(
      {{"a", true, ResponseSourceState::degraded}, {"b", false, ResponseSourceState::unavailable}});
  // Fatal on failure, since the lines below index both elements.
  ASSERT_EQ(converted.size(), 2u);
  // The boolean becomes an enum: true maps to required and false to optional, with the order of
  // the list kept.
  EXPECT_EQ(converted[0].requirement, AgentLoopSourceRequirement::required);
  EXPECT_EQ(converted[0].status, AgentLoopSourceStatus::degraded);
  EXPECT_EQ(converted[1].requirement, AgentLoopSourceRequirement::optional);
  EXPECT_EQ(converted[1].status, AgentLoopSourceStatus::unavailable);
}

}  // namespace
}  // namespace roridud
