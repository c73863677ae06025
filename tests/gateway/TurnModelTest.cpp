#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "gateway/ASRTranscriptReview.hpp"
#include "gateway/PromptDraft.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/VoiceTurnResultIdentity.hpp"
#include "support/GatewayFixtures.hpp"

namespace roridud {
namespace {

using Source = AgentLoopTranscriptSource;

// Texts and identifiers of the turn model are equal when canonically equivalent ("é" composed or decomposed).
TEST(TurnModelTest, TextsAndIdentifiersCompareCanonically) {
  const std::string composed = "caf\xc3\xa9";
  const std::string decomposed = "cafe\xcc\x81";
  auto a = fixtures::cleanFinal();
  auto b = a;
  a.resultID = a.finalText = a.rawText = a.reason = composed;
  a.riskFlags = {composed};
  b.resultID = b.finalText = b.rawText = b.reason = decomposed;
  b.riskFlags = {decomposed};
  EXPECT_EQ(a, b);
  EXPECT_EQ(VoiceTurnResultIdentity::make(a), VoiceTurnResultIdentity::make(b));
  b.finalText = "cafe";
  EXPECT_NE(a, b);

  PromptDraft draft{TurnReference{a.turnID, a.generation, TurnMode::dictate}, composed, composed, composed,
                    composed, true, true, true, {composed}, "v1", composed};
  PromptDraft other = draft;
  other.resultID = other.rawText = other.compiledText = other.suggestedText = other.speechSummary = decomposed;
  other.riskFlags = {decomposed};
  EXPECT_EQ(draft, other);
  other.compilerVersion = "v2";
  EXPECT_NE(draft, other);
}

TEST(TurnModelTest, ResultIdentityRequiresAuthoritativeCompleteGenerationAndBoundedIdentifier) {
  const auto base = fixtures::cleanFinal();
  struct Case {
    const char* name;
    std::function<void(TurnFinalResult&)> change;
    bool hasIdentity;
  };
  const Case cases[] = {
      {"clean", [](TurnFinalResult&) {}, true},
      {"not authoritative", [](TurnFinalResult& r) { r.authoritative = false; }, false},
      {"not complete", [](TurnFinalResult& r) { r.complete = false; }, false},
      {"generation 0", [](TurnFinalResult& r) { r.generation = 0; }, false},
      {"empty result id", [](TurnFinalResult& r) { r.resultID.clear(); }, false},
      {"256-byte result id", [](TurnFinalResult& r) { r.resultID = std::string(256, 'r'); }, true},
      {"257-byte result id", [](TurnFinalResult& r) { r.resultID = std::string(257, 'r'); }, false},
      {"risky but usable identity", [](TurnFinalResult& r) { r.degraded = true; }, true},
  };
  for (const auto& c : cases) {
    auto result = base;
    c.change(result);
    const auto identity = VoiceTurnResultIdentity::make(result);
    EXPECT_EQ(identity.has_value(), c.hasIdentity) << c.name;
    if (identity) {
      EXPECT_EQ(identity->turn, (TurnReference{result.turnID, result.generation, TurnMode::dictate})) << c.name;
      EXPECT_EQ(identity->resultID, result.resultID);
    }
  }
  auto otherRaw = base;
  otherRaw.rawText = "something else";
  EXPECT_EQ(VoiceTurnResultIdentity::make(base), VoiceTurnResultIdentity::make(otherRaw));
}

TEST(TurnModelTest, TurnReferenceEqualityAndJson) {
  const TurnReference dictate{*Uuid::parse("a0b1c2d3-e4f5-46b7-88d9-e0f1a2b3c4d5"), 7, TurnMode::dictate};
  auto agent = dictate;
  agent.mode = TurnMode::agent;
  EXPECT_NE(dictate, agent);
  EXPECT_EQ(dictate.idString(), "a0b1c2d3-e4f5-46b7-88d9-e0f1a2b3c4d5");
  EXPECT_EQ(json::write(dictate.toJson()),
            R"({"generation":7,"id":"A0B1C2D3-E4F5-46B7-88D9-E0F1A2B3C4D5","mode":"dictate"})");

  const auto read = TurnReference::fromJson(
      json::parse(R"({"id":"A0B1C2D3-E4F5-46B7-88D9-E0F1A2B3C4D5","generation":7,"mode":"dictate","extra":1})"));
  EXPECT_EQ(read, dictate);
  EXPECT_EQ(read.idString(), "a0b1c2d3-e4f5-46b7-88d9-e0f1a2b3c4d5");
  EXPECT_EQ(TurnReference::fromJson(agent.toJson()), agent);

  for (const char* bad : {
           R"({"generation":7,"mode":"dictate"})",
           R"({"id":"not-a-uuid","generation":7,"mode":"dictate"})",
           R"({"id":"A0B1C2D3-E4F5-46B7-88D9-E0F1A2B3C4D5","generation":4294967296,"mode":"dictate"})",
           R"({"id":"A0B1C2D3-E4F5-46B7-88D9-E0F1A2B3C4D5","generation":-1,"mode":"dictate"})",
           R"({"id":"A0B1C2D3-E4F5-46B7-88D9-E0F1A2B3C4D5","generation":7,"mode":"shout"})",
           R"({"id":"A0B1C2D3-E4F5-46B7-88D9-E0F1A2B3C4D5","generation":7})",
       }) {
    EXPECT_THROW((void)TurnReference::fromJson(json::parse(bad)), json::JsonException) << bad;
  }
}

TEST(TurnModelTest, CandidateValidation) {
  struct Case {
    const char* text;
    std::optional<double> confidence;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"  hello\n", std::nullopt, "hello"},
      {" \n\t\u3000", std::nullopt, std::nullopt},
      {"a", 0.0, "a"},
      {"a", 1.0, "a"},
      {"a", -0.01, std::nullopt},
      {"a", 1.01, std::nullopt},
      {"a", std::numeric_limits<double>::infinity(), std::nullopt},
      {"a", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto candidate = ASRTranscriptReviewCandidate::make(Source::streaming, c.text, c.confidence);
    EXPECT_EQ(candidate ? std::optional<std::string>(candidate->text) : std::nullopt, c.kept) << c.text;
  }
  EXPECT_TRUE(ASRTranscriptReviewCandidate::make(Source::challenger, std::string(65'536, 'x'), std::nullopt));
  EXPECT_FALSE(ASRTranscriptReviewCandidate::make(Source::challenger, std::string(65'537, 'x'), std::nullopt));
  EXPECT_FALSE(ASRTranscriptReviewCandidate::make(Source::streaming, "a", std::nullopt)->confidence);
}

TEST(TurnModelTest, ReviewValidation) {
  const auto streaming = *ASRTranscriptReviewCandidate::make(Source::streaming, "pay 15", 0.4);
  const auto challenger = *ASRTranscriptReviewCandidate::make(Source::challenger, "pay 50", 0.9);
  const auto streamingTwin = *ASRTranscriptReviewCandidate::make(Source::streaming, "pay 50", 0.4);
  const auto composed = *ASRTranscriptReviewCandidate::make(Source::streaming, "caf\u00e9", std::nullopt);
  const auto decomposed = *ASRTranscriptReviewCandidate::make(Source::challenger, "cafe\u0301", std::nullopt);
  const std::string schema(ASRTranscriptReview::schemaV1);
  const std::string reason(ASRTranscriptReview::dangerousAtomConflict);
  struct Case {
    const char* name;
    std::string schema;
    std::string reason;
    std::optional<Source> selected;
    std::vector<ASRTranscriptReviewCandidate> candidates;
    bool valid;
  };
  const Case cases[] = {
      {"valid", schema, reason, std::nullopt, {streaming, challenger}, true},
      {"challenger first", schema, reason, std::nullopt, {challenger, streaming}, true},
      {"two streaming", schema, reason, std::nullopt, {streaming, streamingTwin}, false},
      {"same text", schema, reason, std::nullopt, {streamingTwin, challenger}, false},
      {"canonically equal text", schema, reason, std::nullopt, {composed, decomposed}, false},
      {"three", schema, reason, std::nullopt, {streaming, challenger, challenger}, false},
      {"one", schema, reason, std::nullopt, {streaming}, false},
      {"selected", schema, reason, Source::streaming, {streaming, challenger}, false},
      {"other schema", "roridud.transcript-review.v2", reason, std::nullopt, {streaming, challenger}, false},
      {"other reason", schema, "low_confidence", std::nullopt, {streaming, challenger}, false},
  };
  for (const auto& c : cases) {
    const auto review = ASRTranscriptReview::make(c.schema, c.reason, c.selected, c.candidates);
    EXPECT_EQ(review.has_value(), c.valid) << c.name;
  }
  const auto review = *ASRTranscriptReview::make(schema, reason, std::nullopt, {challenger, streaming});
  EXPECT_EQ(review.candidates.front(), challenger) << "order kept";
  EXPECT_EQ(*review.candidate(Source::streaming), streaming);

  const auto coded = review.toJson();
  EXPECT_EQ(json::write(coded),
            R"({"candidates":[{"confidence":0.9,"source":"challenger","text":"pay 50"},)"
            R"({"confidence":0.4,"source":"streaming","text":"pay 15"}],"reason":"dangerous_atom_conflict"})");
  EXPECT_EQ(ASRTranscriptReview::fromJson(coded), review);
  const auto bare = composed.toJson();
  EXPECT_FALSE(bare.contains("confidence"));
  EXPECT_EQ(ASRTranscriptReviewCandidate::fromJson(bare), composed);
  EXPECT_THROW((void)ASRTranscriptReviewCandidate::fromJson(json::parse(R"({"source":"oracle","text":"x"})")),
               json::JsonException);
}

}  // namespace
}  // namespace roridud
