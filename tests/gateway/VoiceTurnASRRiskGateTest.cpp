#include "gateway/VoiceTurnASRRiskGate.hpp"

#include <gtest/gtest.h>

#include "gateway/PureVoiceDispatchPolicy.hpp"
#include "support/GatewayFixtures.hpp"

namespace roridud {
namespace {

using RiskSource = AgentLoopTranscriptSource;
using Case = VoiceTurnASRRiskGateDecision::Case;

// A result held for review with a well-formed two-candidate offer: the live transcript against the second pass.
TurnFinalResult reviewedFinal(std::optional<double> challengerConfidence = 0.9) {
  auto result = fixtures::cleanFinal();
  result.rawText = "pay 15 dollars\n";
  result.degraded = true;
  result.requiresConfirmation = true;
  result.riskFlags = {"asr_protected_atom_conflict"};
  result.transcriptReview = ASRTranscriptReview::make(
      ASRTranscriptReview::schemaV1, ASRTranscriptReview::dangerousAtomConflict, std::nullopt,
      {*ASRTranscriptReviewCandidate::make(RiskSource::streaming, "pay 15 dollars", 0.4),
       *ASRTranscriptReviewCandidate::make(RiskSource::challenger, "pay 50 dollars", challengerConfidence)});
  return result;
}

TEST(VoiceTurnASRRiskGateTest, Evaluate) {
  struct Row {
    const char* name;
    TurnFinalResult result;
    Case expected;
  };
  auto notAuthoritative = fixtures::cleanFinal();
  notAuthoritative.authoritative = false;
  notAuthoritative.riskFlags = {"asr_x"};
  auto generationZero = fixtures::cleanFinal();
  generationZero.generation = 0;
  auto emptyID = fixtures::cleanFinal();
  emptyID.resultID.clear();
  auto oneFlag = fixtures::cleanFinal();
  oneFlag.riskFlags = {"profanity"};
  auto degraded = fixtures::cleanFinal();
  degraded.degraded = true;
  auto challengerSource = reviewedFinal();
  challengerSource.transcriptSource = RiskSource::challenger;
  auto noSource = reviewedFinal();
  noSource.transcriptSource.reset();
  auto otherLiveText = reviewedFinal();
  otherLiveText.rawText = "pay fifteen dollars";
  auto notDegraded = reviewedFinal();
  notDegraded.degraded = false;
  auto noConflictFlag = reviewedFinal();
  noConflictFlag.riskFlags = {"asr_low_confidence"};
  auto retryable = fixtures::cleanFinal();
  retryable.retryable = true;
  retryable.reason = "gateway_busy";

  const Row rows[] = {
      {"clean", fixtures::cleanFinal(), Case::proceed},
      {"retryable with reason is still clean", retryable, Case::proceed},
      {"not authoritative", notAuthoritative, Case::invalid},
      {"generation 0", generationZero, Case::invalid},
      {"empty result id", emptyID, Case::invalid},
      {"one flag", oneFlag, Case::review},
      {"degraded", degraded, Case::review},
      {"review offer", reviewedFinal(), Case::review},
      {"review from challenger source", challengerSource, Case::invalid},
      {"review without source", noSource, Case::invalid},
      {"review not describing the live text", otherLiveText, Case::invalid},
      {"review on a result not degraded", notDegraded, Case::invalid},
      {"review without the conflict flag", noConflictFlag, Case::invalid},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(VoiceTurnASRRiskGate::evaluate(row.result).kind(), row.expected) << row.name;
  }

  const auto proceed = VoiceTurnASRRiskGate::evaluate(fixtures::cleanFinal());
  EXPECT_EQ(*proceed.proceedTurn(), (TurnReference{fixtures::fixtureTurnID, 3, TurnMode::dictate}));
  const auto review = VoiceTurnASRRiskGate::evaluate(reviewedFinal());
  ASSERT_NE(review.heldReview(), nullptr);
  EXPECT_EQ(review.heldReview()->resultID, "result-1");
  EXPECT_EQ(review.heldReview()->transcriptReview, reviewedFinal().transcriptReview);
}

TEST(VoiceTurnASRRiskGateTest, DictationLaneAdoptsOnlyAConfidentChallenger) {
  struct Row {
    std::optional<double> confidence;
    std::optional<VoiceTurnCommitLane> lane;
    bool adopted;
  };
  const Row rows[] = {
      {0.75, VoiceTurnCommitLane::dictation, true},   {0.7499, VoiceTurnCommitLane::dictation, false},
      {std::nullopt, VoiceTurnCommitLane::dictation, false}, {0.99, VoiceTurnCommitLane::intent, false},
      {0.99, VoiceTurnCommitLane::safetyStop, false}, {0.99, std::nullopt, false},
  };
  for (const auto& row : rows) {
    const auto adopted = VoiceTurnASRRiskGate::resolveDictationLaneConflict(reviewedFinal(row.confidence), row.lane);
    EXPECT_EQ(adopted.has_value(), row.adopted) << row.confidence.value_or(-1);
    if (adopted) {
      EXPECT_EQ(adopted->finalText, "pay 50 dollars");
    }
  }
}

TEST(VoiceTurnASRRiskGateTest, ExplicitChoiceBecomesACleanResultOfTheSameTurn) {
  const auto reviewed = reviewedFinal();
  const auto chosen = reviewed.transcriptReview->candidates[1];
  const auto clean = VoiceTurnASRRiskGate::resolveExplicitTranscriptChoice(reviewed, chosen);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->rawText, "pay 50 dollars");
  EXPECT_EQ(clean->finalText, "pay 50 dollars");
  EXPECT_EQ(clean->resultID, reviewed.resultID);
  EXPECT_EQ(clean->transcriptSource, RiskSource::challenger);
  EXPECT_EQ(clean->transcriptConfidence, 0.9);
  EXPECT_FALSE(clean->degraded || clean->requiresConfirmation || clean->retryable || clean->transcriptReview);
  EXPECT_TRUE(clean->riskFlags.empty());
  EXPECT_EQ(VoiceTurnASRRiskGate::evaluate(*clean).kind(), Case::proceed);

  const auto stranger = *ASRTranscriptReviewCandidate::make(RiskSource::challenger, "pay 5 dollars", 0.9);
  EXPECT_FALSE(VoiceTurnASRRiskGate::resolveExplicitTranscriptChoice(reviewed, stranger));
  auto secondAsrFlag = reviewed;
  secondAsrFlag.riskFlags.push_back("asr_low_confidence");
  EXPECT_FALSE(VoiceTurnASRRiskGate::resolveExplicitTranscriptChoice(secondAsrFlag, chosen));
  auto repeated = reviewed;
  repeated.riskFlags.push_back("asr_protected_atom_conflict");
  EXPECT_FALSE(VoiceTurnASRRiskGate::resolveExplicitTranscriptChoice(repeated, chosen));
  auto retryable = reviewed;
  retryable.retryable = true;
  EXPECT_FALSE(VoiceTurnASRRiskGate::resolveExplicitTranscriptChoice(retryable, chosen));
  auto otherFlag = reviewed;
  otherFlag.riskFlags.push_back("profanity");
  EXPECT_TRUE(VoiceTurnASRRiskGate::resolveExplicitTranscriptChoice(otherFlag, chosen));
}

TEST(VoiceTurnASRRiskGateTest, ReviewTextAndSummary) {
  auto result = fixtures::cleanFinal();
  result.rawText = " raw \n";
  EXPECT_EQ(VoiceTurnASRRiskGate::reviewText(result), " raw \n");
  result.rawText = " \n";
  EXPECT_EQ(VoiceTurnASRRiskGate::reviewText(result), "Hello world.");

  auto bare = fixtures::cleanFinal();
  bare.transcriptSource.reset();
  EXPECT_EQ(VoiceTurnASRRiskGate::signalSummary(bare),
            "degraded=false confirm=false flags=none source=none candidates=0 conf=none");
  auto flagged = reviewedFinal();
  flagged.transcriptConfidence = 0.456;
  flagged.riskFlags = {"asr_protected_atom_conflict", "has space", "a", "b", "c", "d", "e", "f", "ninth"};
  EXPECT_EQ(VoiceTurnASRRiskGate::signalSummary(flagged),
            "degraded=true confirm=true flags=asr_protected_atom_conflict+unnamed+a+b+c+d+e+f source=streaming "
            "candidates=2 conf=0.46");
  EXPECT_EQ(VoiceTurnASRRiskGate::boundedSignalName(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(VoiceTurnASRRiskGate::boundedSignalName(std::string(65, 'x')), "unnamed");
  EXPECT_EQ(VoiceTurnASRRiskGate::boundedSignalName(""), "unnamed");
  EXPECT_EQ(VoiceTurnASRRiskGate::boundedSignalName("风险"), "unnamed");
}

TEST(PureVoiceDispatchPolicyTest, ApprovalChallengeToken) {
  struct Row {
    const char* transcript;
    std::optional<std::string> token;
  };
  const Row rows[] = {
      {"Please Approve the Challenge: 3F2-A9C", "3f2a9c"},
      {"  approve challenge abc.  ", "abc"},
      {"confirm challenge 0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"confirm challenge 0123456789abcdef0123456789abcdef0", std::nullopt},
      {"approve challenge ab", std::nullopt},
      {"now approve the challenge abc123", std::nullopt},
      {"批准challenge 7e3f9a。", "7e3f9a"},
      {"请确认 challenge：a1b2c3！", "a1b2c3"},
      {"approve the challenge xyz", std::nullopt},
      {"approve the challenge abc please", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(PureVoiceDispatchPolicy::approvalChallengeToken(row.transcript), row.token) << row.transcript;
  }
}

}  // namespace
}  // namespace roridud
