/*
 * Checks where the text of a voice turn ends up: in the validated target, on the result slip, or
 * nowhere, with a failure code. The write tests start from dictatedInput, which meets the
 * conditions for the target, and alter it so that a changed outcome can be traced to the
 * alteration. The fallback calls choose between the input's own artifact and its transcript, while
 * writeArtifact takes planned text and, for generated text, a proof bound to it. The reason for a
 * downgrade is read from stderr, so capture pairs an outcome with the log of the same call.
 * Further tests cover the agent's time budget, lane names and outcome labels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "agentloop/model/AgentLoopPriorRound.hpp"
#include "base/Bytes.hpp"
#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "voiceturn/VoiceTurnOrchestrator.hpp"

namespace roridud {
namespace {

// The input carries this upper-case spelling and the authority token the lower-case one. They
// still count as the same turn, because the token is compared with the lower-cased turn ID; a
// token holding the upper-case spelling is refused.
constexpr const char* kTurnID = "A0B1C2D3-E4F5-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kLowerTurnID = "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kTranscript = "meet at three";
// Differs from kTranscript in its capital, full stop and line break, so an exact comparison shows
// which of the two was written and that the trailing newline survived.
constexpr const char* kArtifact = "Meet at three.\n";
constexpr const char* kLane = "gesture_dictation_lane";

// The capability list is empty, and the digest is computed over that same empty list so that the
// two agree.
AgentLoopContext contextWithEpoch(std::uint64_t privacyEpoch) {
  return AgentLoopContext(privacyEpoch, {}, {}, std::nullopt, AgentLoopResponseMode::automatic, std::nullopt, {},
                          AgentLoopValidation::capabilityDigest({}).value(), {});
}

// A dictated utterance that may be written into the focused target: every condition holds.
VoiceTurnOrchestratorInput dictatedInput() {
  // Generation 7 and privacy epoch 3 appear both here and in the token, whose turn ID is the
  // lower-case form of kTurnID. Changing one side alone makes the token count as missing, so keep
  // them in step when editing.
  return VoiceTurnOrchestratorInput{
      .conversationID = "6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b",
      .turnID = kTurnID,
      .generation = 7,
      .authoritativeTranscript = AgentLoopAuthoritativeTranscript(kTranscript, "en", AgentLoopTranscriptSource::streaming),
      .transcriptConfidence = 0.9,
      .context = contextWithEpoch(3),
      .speculativeWriteArtifact = kArtifact,
      .writeAuthority = VoiceTurnWriteAuthorityToken{kLowerTurnID, 7, 3, std::string(64, 'd')},
      .writeIntentKind = VoiceTurnWriteIntentKind::fidelityArtifact,
      .commitLane = VoiceTurnCommitLane::dictation,
      .budgetStartedAtNanoseconds = 0,
      .deadlineMilliseconds = 30'000,
  };
}

// One call's outcome together with what it wrote to stderr.
struct Written {
  VoiceTurnTerminalOutcome outcome;
  std::string log;
};

// GoogleTest allows one stderr capture at a time, so calls to this helper must not be nested.
// Reading the captured text also ends the capture, which lets the next table row start with an
// empty log.
Written capture(const std::function<VoiceTurnTerminalOutcome()>& call) {
  ::testing::internal::CaptureStderr();
  VoiceTurnTerminalOutcome outcome = call();
  return {std::move(outcome), ::testing::internal::GetCapturedStderr()};
}

// Checks a fallback write, which is expected to have the fidelity source and no receipt proof. An
// empty logLine demands complete silence; any other value has to occur somewhere in the log.
void expectWrite(const Written& written, const std::string& text, bool intoTarget, const char* logLine,
                 const std::string& label) {
  const auto* artifact = std::get_if<VoiceTurnWriteArtifact>(&written.outcome.value);
  // A fatal assertion leaves only this helper, before the null pointer is used below. The calling
  // test carries on with its next row.
  ASSERT_NE(artifact, nullptr) << label << ": " << VoiceTurnTerminalOutcomeLabel::of(written.outcome);
  EXPECT_EQ(artifact->text, text) << label;
  EXPECT_EQ(artifact->mutationSource, VoiceTurnWriteMutationSource::fidelityArtifact) << label;
  EXPECT_FALSE(artifact->terminalReceiptProof) << label;
  if (intoTarget) {
    ASSERT_NE(artifact->surface.token(), nullptr) << label;
    EXPECT_EQ(artifact->surface.token()->turnID, kLowerTurnID) << label;
  } else {
    EXPECT_EQ(artifact->surface, VoiceTurnWriteSurface::resultSlip()) << label;
  }
  // Needs its own branch because searching for an empty string succeeds in any log, so unexpected
  // output would go unnoticed.
  if (*logLine == '\0') {
    EXPECT_EQ(written.log, "") << label;
  } else {
    EXPECT_NE(written.log.find(logLine), std::string::npos) << label << ": " << written.log;
  }
}

// Each refused row breaks one condition of an otherwise passing input, except the lane row, which
// breaks two to show their order. The written text stays the artifact throughout: a downgrade
// changes the surface, not the words.
TEST(VoiceTurnWrites, DictationFallbackReachesTheTargetOnlyWhenEveryConditionHolds) {
  struct Case {
    const char* name;
    // The second argument is the lane's permission, which is passed to fallbackWrite separately
    // from the input.
    std::function<void(VoiceTurnOrchestratorInput&, bool&)> change;
    bool intoTarget;
    const char* logLine;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Infinity would pass a plain "at least 0.75" comparison, so this row holds only if confidence
  // must also be finite. The bound itself is inclusive: 0.75 reaches the target and 0.7499 does
  // not.
  const double infinity = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"all conditions", [](auto&, bool&) {}, true, "写入目标已授权（回退路径）：gesture_dictation_lane"},
      {"confidence exactly 0.75", [](auto& in, bool&) { in.transcriptConfidence = 0.75; }, true, "写入目标已授权"},
      {"confidence absent", [](auto& in, bool&) { in.transcriptConfidence.reset(); }, false,
       "写入降级为 Result Slip（回退路径）：gesture_dictation_lane · transcript_assurance_low"},
      {"confidence below 0.75", [](auto& in, bool&) { in.transcriptConfidence = 0.7499; }, false,
       "transcript_assurance_low"},
      {"confidence not a number", [nan](auto& in, bool&) { in.transcriptConfidence = nan; }, false,
       "transcript_assurance_low"},
      {"confidence infinite", [infinity](auto& in, bool&) { in.transcriptConfidence = infinity; }, false,
       "transcript_assurance_low"},
      {"lane denies the target first", [](auto& in, bool& permits) {
         permits = false;
         // Confidence is removed as well, yet the expected reason names the lane, which proves
         // that the lane is checked before the transcript's confidence.
         in.transcriptConfidence.reset();
       }, false, "gesture_dictation_lane · lane_denies_validated_target"},
      {"ambiguous intent", [](auto& in, bool&) { in.writeIntentKind = VoiceTurnWriteIntentKind::ambiguous; }, false,
       "write_intent_not_fidelity"},
      {"no token", [](auto& in, bool&) { in.writeAuthority.reset(); }, false, "write_authority_missing"},
      {"token with the input's upper-case turn", [](auto& in, bool&) { in.writeAuthority->turnID = kTurnID; }, false,
       "write_authority_missing"},
      {"token of another generation", [](auto& in, bool&) { in.writeAuthority->generation = 8; }, false,
       "write_authority_missing"},
      {"token of another privacy epoch", [](auto& in, bool&) { in.writeAuthority->privacyEpoch = 4; }, false,
       "write_authority_missing"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, since change edits it in place and an earlier row's damage would
    // otherwise carry over.
    VoiceTurnOrchestratorInput input = dictatedInput();
    bool permits = true;
    c.change(input, permits);
    const VoiceTurnOrchestrator orchestrator;
    expectWrite(capture([&] { return orchestrator.fallbackWrite(input, permits, kLane); }), kArtifact, c.intoTarget,
                c.logLine, c.name);
  }
}

// The input still has high confidence, a matching token and a permitting lane, but the raw
// transcript is kept out of the target anyway. No downgrade is logged on this route.
TEST(VoiceTurnWrites, WithoutAUsableArtifactTheTranscriptGoesToTheResultSlipSilently) {
  // Four ways to be unusable: absent, only white space, containing a zero-width joiner, and too
  // long. The last has 262,145 characters, one more than 256 * 1024 = 262,144.
  const std::optional<std::string> artifacts[] = {std::nullopt, std::string(" \n \r\n  "),
                                                  std::string("zero\u200Dwidth"), std::string(262'145, 'a')};
  for (const auto& artifact : artifacts) {
    VoiceTurnOrchestratorInput input = dictatedInput();
    input.speculativeWriteArtifact = artifact;
    const VoiceTurnOrchestrator orchestrator;
    expectWrite(capture([&] { return orchestrator.fallbackWrite(input, true, kLane); }), kTranscript, false, "",
                artifact.value_or("<none>").substr(0, 20));
  }
}

// Dictated words must not stand in for text the user asked to have composed, so neither the
// artifact nor the transcript is written, not even to the result slip.
TEST(VoiceTurnWrites, GeneratedIntentNeverReceivesTheUsersWords) {
  VoiceTurnOrchestratorInput input = dictatedInput();
  input.writeIntentKind = VoiceTurnWriteIntentKind::generatedArtifact;
  const VoiceTurnOrchestrator orchestrator;
  EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(orchestrator.fallbackWrite(input, true, kLane)),
            "failed code=agent_write_generation_unavailable");
  // Here the caller's failure code is handed through, whereas fallbackWrite above reports a code
  // of its own.
  EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(
                orchestrator.fallbackBeforeAuthoritativePlan(input, true, "agent_response_deadline_exceeded")),
            "failed code=agent_response_deadline_exceeded");
}

// The boolean says whether falling back is allowed at all. Even when it is, this route withholds
// the target, although the input meets each condition for it, and the failure code takes the
// lane's place in the log line.
TEST(VoiceTurnWrites, BeforeThePlanAFailureMayStillWriteToTheResultSlip) {
  const VoiceTurnOrchestrator orchestrator;
  const VoiceTurnOrchestratorInput input = dictatedInput();
  expectWrite(capture([&] {
                return orchestrator.fallbackBeforeAuthoritativePlan(input, true, "agent_transport_unavailable");
              }),
              kArtifact, false, "agent_transport_unavailable · lane_denies_validated_target", "may fall back");
  // With falling back forbidden, the usable artifact is ignored and the original code becomes the
  // outcome.
  EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(
                orchestrator.fallbackBeforeAuthoritativePlan(input, false, "agent_transport_unavailable")),
            "failed code=agent_transport_unavailable");
}

TEST(VoiceTurnWrites, RemainingBudgetReadsTheOrchestratorsClockOnce) {
  ManualClock clock;
  ManualExecutor executor;
  VoiceTurnOrchestrator orchestrator;
  // The orchestrator is given the addresses of the clock and the executor, so both are declared
  // before it and outlive it.
  orchestrator.clock = &clock;
  orchestrator.executor = &executor;
  const VoiceTurnOrchestratorInput input = dictatedInput();
  const auto start = static_cast<std::uint64_t>(clock.uptime().count());
  EXPECT_EQ(orchestrator.remainingAgentBudget(input, start), VoiceTurnAgentBudgetDecision::remaining(30'000));
  // Leaves 30,000 - 29,901 = 99 ms, which already counts as exhausted: a small remainder is not
  // handed out as budget.
  clock.advance(std::chrono::milliseconds(29'901));
  EXPECT_EQ(orchestrator.remainingAgentBudget(input, start), VoiceTurnAgentBudgetDecision::exhausted());

  std::uint64_t reading = start - 1;
  // This function takes precedence over the clock, which by now stands 29,901 ms past start and
  // would give exhausted again. A reading one nanosecond before start must be reported as a
  // regression and not as a full budget.
  orchestrator.monotonicNowNanoseconds = [&reading] { return reading; };
  EXPECT_EQ(orchestrator.remainingAgentBudget(input, start), VoiceTurnAgentBudgetDecision::clockRegression());
}

std::string sha256Of(std::string_view text) { return hex::encode(crypto::sha256(asBytes(text))); }

// A self-consistent proof of a completed round whose canonical text is `canonical`.
AgentLoopTerminalReceiptProof proofOf(std::string_view canonical, std::optional<std::string> summary = std::nullopt) {
  // Conversation, lower-case turn and generation match dictatedInput, so the proof belongs to the
  // turn under test. The receipt digest stays empty until the fields it covers are set.
  AgentLoopTerminalReceiptProof proof{
      AgentLoopIdentity("6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b", kLowerTurnID, 7, 0, "11111111-2222-4333-8444-555555555555"),
      std::string(64, 'a'),
      "call_1",
      "resp_1",
      AgentLoopFinalStatus::completed,
      sha256Of(canonical),
      summary ? std::optional<std::string>(sha256Of(*summary)) : std::nullopt,
      {},
      {},
      ""};
  // Has to come last, because it is computed from the fields above. Changing one of them
  // afterwards leaves a digest that no longer recomputes, which the tampered proof below relies
  // on.
  proof.responseReceiptDigest =
      AgentLoopValidation::responseReceiptDigest(proof.identity, proof.planReceiptDigest, proof.modelCallID,
                                                 proof.modelResponseID, proof.status, proof.canonicalTextSHA256,
                                                 proof.spokenSummarySHA256, proof.evidenceRefs,
                                                 proof.sourceAvailability)
          .value();
  return proof;
}

// All refusals share one failure code, so the code cannot tell which rule fired. Rows with bad
// text therefore bring a valid proof of that very text, leaving the text as the only possible
// cause.
TEST(VoiceTurnWrites, GeneratedArtifactMustBeNewSafeAndBoundToItsProof) {
  constexpr const char* kCommand = "write an email to the team about the delay";
  constexpr const char* kEmail = "Dear team,\n\nthe release moves to Friday because the build is late.\n\nAnna";
  const auto generatedInput = [] {
    VoiceTurnOrchestratorInput input = dictatedInput();
    input.authoritativeTranscript = AgentLoopAuthoritativeTranscript(kCommand, "en", AgentLoopTranscriptSource::streaming);
    input.commitLane = VoiceTurnCommitLane::intent;
    input.writeIntentKind = VoiceTurnWriteIntentKind::generatedArtifact;
    return input;
  };
  struct Case {
    const char* name;
    std::string text;
    std::function<void(VoiceTurnOrchestratorInput&, std::optional<AgentLoopTerminalReceiptProof>&)> change;
    bool accepted;
  };
  AgentLoopTerminalReceiptProof tampered = proofOf(kEmail);
  // Changed after the digest was computed over "resp_1". The text hash still matches kEmail, so
  // only recomputing the receipt digest exposes the change.
  tampered.modelResponseID = "resp_2";
  // The padded and full-width rows show that the command is compared in a reduced form, not byte
  // by byte. Adding ", thanks" brings just 6 letters to a command of 34, too few to count as new
  // text.
  const Case cases[] = {
      {"a proven email", kEmail, [](auto&, auto&) {}, true},
      {"blank", " \n ", [](auto&, auto& proof) { proof = proofOf(" \n "); }, false},
      {"the command again, padded", std::string("  ") + kCommand + "\n", [](auto&, auto& proof) {
         proof = proofOf(std::string("  ") + kCommand + "\n");
       }, false},
      {"the command again, full-width", "ｗｒｉｔｅ ａｎ ｅｍａｉｌ ｔｏ ｔｈｅ ｔｅａｍ ａｂｏｕｔ ｔｈｅ ｄｅｌａｙ",
       [](auto&, auto& proof) { proof = proofOf("ｗｒｉｔｅ ａｎ ｅｍａｉｌ ｔｏ ｔｈｅ ｔｅａｍ ａｂｏｕｔ ｔｈｅ ｄｅｌａｙ"); },
       false},
      {"the command with a few words more", std::string(kCommand) + ", thanks",
       [](auto&, auto& proof) { proof = proofOf(std::string(kCommand) + ", thanks"); }, false},
      {"a format character", "Dear team,\u200Bhello", [](auto&, auto& proof) { proof = proofOf("Dear team,\u200Bhello"); },
       false},
      {"no proof", kEmail, [](auto&, auto& proof) { proof.reset(); }, false},
      {"a proof of another text", kEmail, [](auto&, auto& proof) { proof = proofOf("Dear team, hello"); }, false},
      {"a proof that does not recompute", kEmail, [tampered](auto&, auto& proof) { proof = tampered; }, false},
      {"a proof with a spoken summary", kEmail, [](auto&, auto& proof) { proof = proofOf(kEmail, "Friday."); }, false},
      {"a turn that did not ask for generated text", kEmail,
       [](auto& in, auto&) { in.writeIntentKind = VoiceTurnWriteIntentKind::fidelityArtifact; }, false},
  };
  for (const Case& c : cases) {
    VoiceTurnOrchestratorInput input = generatedInput();
    std::optional<AgentLoopTerminalReceiptProof> proof = proofOf(kEmail);
    c.change(input, proof);
    const VoiceTurnOrchestrator orchestrator;
    const Written written = capture([&] {
      // The planned kind is generated in every row. The last row changes only the input's intent,
      // so it shows that the plan cannot turn a dictation into generated text.
      return orchestrator.writeArtifact(c.text, input, VoiceTurnWriteIntentKind::generatedArtifact, true, proof);
    });
    if (!c.accepted) {
      EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(written.outcome), "failed code=agent_write_artifact_invalid")
          << c.name;
      continue;
    }
    // Unlike a fallback write, an accepted generated artifact keeps its whole proof, and its
    // surface carries the token from the input.
    const VoiceTurnWriteArtifact expected{c.text, VoiceTurnWriteSurface::validatedTarget(*input.writeAuthority),
                                          VoiceTurnWriteMutationSource::generatedArtifact, proof};
    const auto* artifact = std::get_if<VoiceTurnWriteArtifact>(&written.outcome.value);
    ASSERT_NE(artifact, nullptr) << c.name;
    EXPECT_EQ(*artifact, expected) << c.name;
    EXPECT_NE(written.log.find("写入目标已授权（规划路径）"), std::string::npos) << written.log;
  }
}

TEST(VoiceTurnWrites, PlannedWriteDowngradesWithItsReason) {
  struct Case {
    bool mayUseValidatedTarget;
    bool withAuthority;
    const char* reason;
  };
  // The first row fails on both counts and still reports the plan, so plan validation is checked
  // before the token.
  const Case cases[] = {{false, false, "plan_not_validated"},
                        {false, true, "plan_not_validated"},
                        {true, false, "write_authority_missing"}};
  for (const Case& c : cases) {
    VoiceTurnOrchestratorInput input = dictatedInput();
    if (!c.withAuthority) input.writeAuthority.reset();
    const VoiceTurnOrchestrator orchestrator;
    const Written written = capture([&] {
      return orchestrator.writeArtifact("Meet at four instead.", input, VoiceTurnWriteIntentKind::fidelityArtifact,
                                        c.mayUseValidatedTarget, std::nullopt);
    });
    EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(written.outcome), "write_artifact surface=result_slip source=fidelity");
    EXPECT_NE(written.log.find(std::string("写入降级为 Result Slip（规划路径）：") + c.reason), std::string::npos)
        << written.log;
  }
  // An ambiguous turn is refused outright here, while fallbackWrite merely downgrades it to the
  // result slip.
  VoiceTurnOrchestratorInput ambiguous = dictatedInput();
  ambiguous.writeIntentKind = VoiceTurnWriteIntentKind::ambiguous;
  EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(VoiceTurnOrchestrator{}.writeArtifact(
                "Meet at four instead.", ambiguous, VoiceTurnWriteIntentKind::fidelityArtifact, true, std::nullopt)),
            "failed code=agent_write_artifact_invalid");
}

TEST(VoiceTurnOutcome, CommitLanesAndLabels) {
  EXPECT_EQ(fromRawValue<VoiceTurnCommitLane>("safetyStop"), VoiceTurnCommitLane::safetyStop);
  // Raw names must match exactly: a different capital, a trailing space or an added underscore
  // gives no lane, with no trimming or default.
  for (const char* raw : {"Dictation", "intent ", "safetystop", "safety_stop", ""}) {
    EXPECT_EQ(fromRawValue<VoiceTurnCommitLane>(raw), std::nullopt) << raw;
  }

  const VoiceTurnWriteAuthorityToken token{kLowerTurnID, 7, 3, "d"};
  struct Case {
    VoiceTurnTerminalOutcome outcome;
    const char* label;
  };
  // Labels name the kind of outcome, the surface and the source, but leave out the text "x" and
  // the token's contents. An absent session action is spelled "none".
  const Case cases[] = {
      {VoiceTurnTerminalOutcome::writeArtifact({"x", VoiceTurnWriteSurface::validatedTarget(token),
                                                VoiceTurnWriteMutationSource::fidelityArtifact, std::nullopt}),
       "write_artifact surface=validated_target source=fidelity"},
      {VoiceTurnTerminalOutcome::writeArtifact({"x", VoiceTurnWriteSurface::resultSlip(),
                                                VoiceTurnWriteMutationSource::generatedArtifact, std::nullopt}),
       "write_artifact surface=result_slip source=generated"},
      {{VoiceTurnResponse{}}, "response_delivery"},
      {{VoiceTurnTaskReview{{}, "t"}}, "task_review proposals=0"},
      {{VoiceTurnSessionTransition{AgentLoopOutcome::converse, std::nullopt}}, "session_transition action=none"},
      {{VoiceTurnSessionTransition{AgentLoopOutcome::record,
                                   AgentLoopSessionTransition{AgentLoopSessionAction::continueSession, std::nullopt}}},
       "session_transition action=continue"},
      {VoiceTurnTerminalOutcome::failed("agent_budget_exhausted"), "failed code=agent_budget_exhausted"},
      {VoiceTurnTerminalOutcome::cancelled(), "cancelled"},
  };
  for (const Case& c : cases) EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(c.outcome), c.label);
}

}  // namespace
}  // namespace roridud
