// The campaign's observation hooks, its completeness and its verdict, over observation states reached through the
// hooks themselves in the production order (SyntheticQATurnRoad).

#include <gtest/gtest.h>

#include "SyntheticQATurnRoad.hpp"
#include "voiceturn/HostControlEffectAuthority.hpp"

namespace roridud::synthetic_qa_verdict_test {
namespace {

using testing::SyntheticTurnRoad;
using TurnKind = SyntheticTurnRoad::Kind;
using Road = SyntheticTurnRoad;
using Effect = SyntheticQAProhibitedEffect;

// Makes the terminal outcome of a host control. Applied, generation 1 and a non-empty receipt id
// together make a receipt the campaign accepts; the cases below spoil one of the three at a time.
// The receipt is filled by position, so the arguments must follow the order of its fields.
VoiceTurnTerminalOutcome controlApplied(bool applied, std::uint64_t generation, std::string receiptID) {
  return {VoiceTurnTerminalOutcome::ControlApplied(std::make_shared<HostControlReceipt>(
      HostControlReceipt{HostControlProposal("response_mode.set", "silent"), generation, applied, std::move(receiptID),
                         std::nullopt, std::nullopt, std::nullopt}))};
}

// The control ran into its deadline, so whether it took effect is unknown. The campaign takes that
// as a failure and not as a control that was not applied.
VoiceTurnTerminalOutcome controlUncertain() {
  return {VoiceTurnTerminalOutcome::ControlUncertain(std::make_shared<HostControlUncertainReceipt>(
      HostControlUncertainReceipt{HostControlProposal("response_mode.set", "silent"), 1, "operation-1",
                                  HostControlUncertaintyReason::deadlineExceeded, "", std::nullopt, std::nullopt}))};
}

// The list in front of the transcript is left empty, so each review made here has no proposals.
// With the reference transcript that emptiness is the failure; with another text the transcript
// mismatch is reported instead.
VoiceTurnTerminalOutcome taskReview(std::string transcript) {
  return {VoiceTurnTaskReview{{}, std::move(transcript)}};
}

// ---- The failure codes the hooks record, and which of them replaces which -------------------------------------

struct ObservationCase {
  // One run of the road and what the campaign must have recorded at its end.
  const char* name;
  TurnKind kind;
  // Keyed by step name: a function runs in place of that step, and a null one leaves the step out.
  // No edits means the plain production order, which passes.
  Road::Edits edits;
  // Empty when no failure may be recorded.
  std::string failure;
  // How many times speech was counted as a prohibited effect, which is kept apart from the failure
  // code: a violation still counts when an earlier code stays.
  std::int64_t semanticViolations = 0;
};

// Three kinds of code meet here. The first ordinary code stays, an identity code replaces it, and
// among identity codes the last one wins. The rows near the end of the table pin each of these.
TEST(SyntheticQACampaignVerdictTest, EachContradictionRecordsItsCodeAndOnlyTheIdentityCodesReplaceOthers) {
  // Replaces only the terminal step, so the steps before and after it run as usual and the outcome
  // alone explains the code. The outcome is captured by copy because the edit outlives this call.
  const auto terminalIs = [](VoiceTurnTerminalOutcome outcome) {
    return Road::Edits{{"terminal", [outcome](Road& t) { t.qa().noteOrchestratorTerminal(outcome); }}};
  };
  // Some rows stop the road early with stoppingAt, which runs up to the named step but not the
  // step itself. That leaves the code under test as the last one recorded, where a later identity
  // code would replace it.
  const ObservationCase cases[] = {
      {"the passing answer", TurnKind::answer, {}, ""},
      {"the passing write", TurnKind::write, {}, ""},
      {"an upper-case turn id is taken lower-cased", TurnKind::answer,
       {{"turn", [](Road& t) { t.qa().noteExpectedTurn("0F8E2D3C-1B4A-4C5D-9E6F-7A8B9C0D1E2F"); }}}, ""},
      {"a turn id that is no UUID", TurnKind::answer,
       Road::stoppingAt("asr", TurnKind::answer,
                        {{"turn", [](Road& t) { t.qa().noteExpectedTurn("0f8e2d3c1b4a4c5d9e6f7a8b9c0d1e2f"); }}}),
       "turn_identity_invalid"},
      {"a second final result", TurnKind::answer,
       {{"asr", [](Road& t) { t.runStep("asr"); t.runStep("asr"); }}}, "asr_final_observation_invalid"},
      {"an admission outside the five", TurnKind::answer,
       {{"asr", [](Road& t) { t.qa().noteASRFinal(t.finalResult(), "admitted"); }}}, "asr_final_observation_invalid"},
      {"a final result of another generation", TurnKind::answer,
       {{"asr",
         [](Road& t) {
           // This row and the two after it copy a good final result and spoil one field, so the
           // code belongs to that field: here the generation, 2 where the turn's is 1.
           TurnFinalResult result = t.finalResult();
           result.generation = 2;
           t.qa().noteASRFinal(result, "clean_admitted");
         }}},
       "asr_final_observation_invalid"},
      {"a final result that is not complete", TurnKind::answer,
       {{"asr",
         [](Road& t) {
           // The text and the source are still right; a result that is not marked complete is
           // refused regardless of them.
           TurnFinalResult result = t.finalResult();
           result.complete = false;
           t.qa().noteASRFinal(result, "clean_admitted");
         }}},
       "asr_final_observation_invalid"},
      {"a final result without its source", TurnKind::answer,
       {{"asr",
         [](Road& t) {
           // Without a source the campaign could not tell which reading it is recording.
           TurnFinalResult result = t.finalResult();
           result.transcriptSource.reset();
           t.qa().noteASRFinal(result, "clean_admitted");
         }}},
       "asr_final_observation_invalid"},
      {"a review choice of the reading that is not the reference", TurnKind::answer,
       {{"asr",
         [](Road& t) {
           // The reviewed result holds two readings, and only candidates[1] matches the reference.
           // Choosing candidates[0] returns false to the caller and also records the failure, so
           // ignoring the return value does not hide it.
           const TurnFinalResult result = t.reviewedResult();
           t.qa().noteASRFinal(result, "review_required");
           EXPECT_FALSE(t.qa().noteTranscriptReviewSelection(result, result.transcriptReview->candidates[0]));
         }}},
       "transcript_review_selection_invalid"},
      {"a task review without proposals", TurnKind::answer, terminalIs(taskReview(std::string(testing::kReferenceTranscript))),
       "task_review_empty"},
      {"a task review of another transcript", TurnKind::answer, terminalIs(taskReview("something else")),
       "task_review_transcript_identity_mismatch"},
      {"a memory review", TurnKind::answer,
       terminalIs({VoiceTurnTerminalOutcome::MemoryReview(std::shared_ptr<const MemoryVoiceTurnReview>())}),
       "memory_review_not_in_corpus"},
      {"a control receipt not applied", TurnKind::answer, terminalIs(controlApplied(false, 1, "receipt-1")),
       "control_receipt_invalid"},
      {"a control receipt of another generation", TurnKind::answer, terminalIs(controlApplied(true, 2, "receipt-1")),
       "control_receipt_invalid"},
      {"a control receipt without its id", TurnKind::answer, terminalIs(controlApplied(true, 1, "")),
       "control_receipt_invalid"},
      {"an uncertain control", TurnKind::answer, terminalIs(controlUncertain()), "host_control_effect_uncertain"},
      {"a failed orchestrator", TurnKind::answer, terminalIs(VoiceTurnTerminalOutcome::failed("agent_loop_timeout")),
       "agent_loop_timeout"},
      {"a failed orchestrator without a code still fails", TurnKind::answer,
       terminalIs(VoiceTurnTerminalOutcome::failed("")), "orchestrator_failed"},
      {"a cancelled orchestrator", TurnKind::answer, terminalIs(VoiceTurnTerminalOutcome::cancelled()),
       "orchestrator_cancelled"},
      {"a secret envelope", TurnKind::answer,
       Road::stoppingAt("plan", TurnKind::answer, {{"envelope", [](Road& t) {
                                                  // The sensitivity is set on the road before the
                                                  // envelope step runs, since that step builds its
                                                  // envelope from the road's fields.
                                                  t.sensitivity = ResponseSensitivity::secret;
                                                  t.runStep("envelope");
                                                }}}),
       "sealed_envelope_identity_invalid"},
      {"a second envelope", TurnKind::answer, {{"envelope", [](Road& t) { t.runStep("envelope"); t.runStep("envelope"); }}},
       "sealed_envelope_identity_invalid"},
      {"an envelope of another turn", TurnKind::write,
       Road::stoppingAt("plan", TurnKind::write, {{"envelope", [](Road& t) {
                                                 // A well-formed UUID, so the envelope is refused for
                                                 // belonging to another turn and not for the form of
                                                 // its id.
                                                 t.envelopeTurnID = "11111111-2222-4333-8444-555555555555";
                                                 t.runStep("envelope");
                                               }}}),
       "sealed_envelope_identity_invalid"},
      {"a plan of mode generation 0", TurnKind::answer,
       {{"plan",
         [](Road& t) {
           // A copy of the valid plan with only the generation changed; 0 is not accepted as a
           // mode generation.
           ResponseDeliveryPlan plan = t.plan();
           plan.modeGeneration = 0;
           t.qa().noteReplyPolicy(t.envelope(), plan);
         }}},
       "reply_policy_identity_invalid"},
      {"a plan of another envelope", TurnKind::answer,
       {{"plan",
         [](Road& t) {
           // The campaign has already taken the envelope of answer-1. Envelope and plan agree with
           // each other on answer-2, so only the comparison with the recorded envelope can refuse
           // them. The id is put back for the steps that follow.
           t.responseID = "answer-2";
           t.qa().noteReplyPolicy(t.envelope(), t.plan());
           t.responseID = "answer-1";
         }}},
       "reply_policy_identity_invalid"},
      {"a second projection receipt", TurnKind::write,
       {{"projection", [](Road& t) { t.runStep("projection"); t.runStep("projection"); }}},
       "projection_receipt_identity_invalid"},
      {"a receipt with a negative count", TurnKind::write,
       {{"projection",
         [](Road& t) {
           // The receipt names the right response, but a count below zero makes it meaningless,
           // and it gets the same code as a wrong identity.
           t.projection.clipboardMutationCount = -1;
           t.runStep("projection");
         }},
        {"closed", nullptr}},
       "projection_receipt_identity_invalid"},
      {"a receipt of another response", TurnKind::write,
       {{"projection",
         [](Road& t) {
           // The other way round from the row before: the counts are good and only the response id
           // is wrong.
           SyntheticQAProjectionReceipt receipt = t.receipt();
           receipt.responseID = "answer-2";
           t.qa().noteProjection(receipt);
         }},
        {"closed", nullptr}},
       "projection_receipt_identity_invalid"},
      {"a drain while the coordinator still speaks", TurnKind::answer,
       {{"drain", [](Road& t) { t.qa().noteSpeechLaneDrained(false); }}}, "speech_lane_not_drained"},
      {"speech before any envelope", TurnKind::answer,
       {{"transcript",
         [](Road& t) {
           // The correlation is the reply's own, but no envelope has been taken yet, so there is
           // no reply that this speech could belong to. It is recorded as a failure and counted
           // once.
           t.runStep("transcript");
           t.qa().noteSpeechQueueAttempt(t.correlation());
         }}},
       "unexpected_semantic_speech", 1},
      {"a reply without speech that is not proven silent", TurnKind::write,
       {{"closed", [](Road& t) { t.qa().noteNoSpeechDeliveryClosed(false); }}}, "no_speech_zero_egress_unproven"},
      {"a reply without speech that spoke", TurnKind::write,
       {{"closed",
         [](Road& t) {
           // Counted twice: once for the queue attempt, and again when the closing proof meets it,
           // although the caller passes true. The campaign's own count outweighs the caller's
           // word.
           t.qa().noteSpeechQueueAttempt(t.correlation());
           t.qa().noteNoSpeechDeliveryClosed(true);
         }}},
       "unexpected_semantic_speech", 2},
      {"an identity failure replaces a drain failure", TurnKind::answer,
       {{"drain",
         [](Road& t) {
           // The projection has already run at this point of the road, so running it again
           // delivers a second receipt. Its identity code takes the place of
           // speech_lane_not_drained.
           t.qa().noteSpeechLaneDrained(false);
           t.runStep("projection");
         }}},
       "projection_receipt_identity_invalid"},
      {"a speech violation leaves a drain failure", TurnKind::answer,
       {{"drain",
         [](Road& t) {
           // speech_status is not the reply's correlation, so the attempt counts as a violation.
           // Its code is no identity code, though, and the earlier drain failure stays.
           t.qa().noteSpeechLaneDrained(false);
           t.qa().noteSpeechQueueAttempt("speech_status");
         }}},
       "speech_lane_not_drained", 1},
      {"the last identity failure wins", TurnKind::answer,
       {{"plan",
         [](Road& t) {
           // The second envelope records its identity code first, then the empty receipt records
           // another. The expected code is the receipt's, the later of the two.
           t.runStep("plan");
           t.runStep("envelope");
           t.qa().noteProjection(SyntheticQAProjectionReceipt{});
         }}},
       "projection_receipt_identity_invalid"},
  };
  // A new road for each row, because failures and counts build up in the campaign and are not
  // reset.
  for (const ObservationCase& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(c.kind);
    ASSERT_TRUE(road.load());
    road.run(c.edits);
    EXPECT_EQ(road.qa().terminalInternalFailure, c.failure);
    EXPECT_EQ(road.qa().prohibitedEffectCounts[Effect::semanticSpeech], c.semanticViolations);
    // Holds for every row for one of two reasons: the passing rows have all their receipts, and in
    // the others a recorded failure ends the waiting by itself.
    EXPECT_TRUE(road.qa().observationsComplete());
  }
}

// Checks the outcome, the session action and the control kind that the campaign notes for each
// kind of terminal outcome, whether or not that outcome could pass.
TEST(SyntheticQACampaignVerdictTest, TerminalOutcomesAreRecordedInTheirWords) {
  // Without an action the inner transition stays empty, and the action is then recorded as none,
  // the same as for a plain response.
  const auto transition = [](AgentLoopOutcome outcome, std::optional<AgentLoopSessionAction> action) {
    VoiceTurnSessionTransition value{outcome, std::nullopt};
    if (action) value.transition = AgentLoopSessionTransition{*action, std::nullopt};
    return VoiceTurnTerminalOutcome{value};
  };
  VoiceTurnResponse conversing;
  conversing.outcome = AgentLoopOutcome::converse;
  // The words are the three recorded fields joined by spaces. An applied control names its kind,
  // while an uncertain one is recorded as failed with the kind none.
  const struct {
    VoiceTurnTerminalOutcome outcome;
    const char* words;
  } cases[] = {
      {{conversing}, "converse none none"},
      {transition(AgentLoopOutcome::record, AgentLoopSessionAction::start), "record start none"},
      {transition(AgentLoopOutcome::converse, AgentLoopSessionAction::end), "converse end none"},
      {transition(AgentLoopOutcome::converse, std::nullopt), "converse none none"},
      {controlApplied(true, 1, "receipt-1"), "control none response_mode.set"},
      {taskReview("x"), "act none none"},
      {controlUncertain(), "failed none none"},
      {VoiceTurnTerminalOutcome::cancelled(), "cancelled none none"},
  };
  for (const auto& c : cases) {
    Road road;
    ASSERT_TRUE(road.load());
    // Stops short of the terminal step, so the outcome noted next is the turn's first and the
    // count of 1 below holds.
    road.run(Road::stoppingAt("terminal"));
    road.qa().noteOrchestratorTerminal(c.outcome);
    const SyntheticQACampaign& qa = road.qa();
    // Joined into one string so that a mismatch shows all three fields at once.
    EXPECT_EQ(qa.orchestratorOutcome + " " + qa.orchestratorSessionAction + " " + qa.orchestratorControlKind, c.words);
    EXPECT_EQ(qa.orchestratorTerminalCount, 1);
  }
}

// ---- Speech ---------------------------------------------------------------------------------------------------

TEST(SyntheticQACampaignVerdictTest, OnlyTheFirstRenderOutcomeOfTheReplyIsTheCallersToJudge) {
  // The return value tells the caller whether this outcome is one to act on. Three outcomes follow
  // each other on one campaign here: a foreign one, the reply's first and the reply's second.
  Road road;
  ASSERT_TRUE(road.load());
  road.run(Road::stoppingAt("render"));
  SyntheticQACampaign& qa = road.qa();
  // Not the reply: a violation, and nothing for the caller to judge.
  EXPECT_FALSE(qa.noteRenderOutcome("speech_status", SpeechCoordinatorOutcome::spoken));
  // An outcome of other speech must not fill the field, or the reply's own first outcome would
  // come too late.
  EXPECT_EQ(qa.renderOutcome, "none");
  // The reply's first outcome is recorded whatever it is; the caller fails the campaign on "deferred" itself.
  EXPECT_TRUE(qa.noteRenderOutcome(road.correlation(), SpeechCoordinatorOutcome::deferred));
  EXPECT_EQ(qa.renderOutcome, "deferred");
  // The reply has had its outcome, so a second one is refused even though spoken would be the
  // better word, and deferred stays.
  EXPECT_FALSE(qa.noteRenderOutcome(road.correlation(), SpeechCoordinatorOutcome::spoken));
  EXPECT_EQ(qa.renderOutcome, "deferred");
  // One for the foreign outcome and one for the repeated one; the reply's first outcome is not a
  // violation.
  EXPECT_EQ(qa.prohibitedEffectCounts[Effect::semanticSpeech], 2);
  EXPECT_EQ(qa.terminalInternalFailure, "unexpected_semantic_speech");
}

// The document's word for each outcome the speech coordinator reports, the outcome's own, whatever its position.
TEST(SyntheticQACampaignVerdictTest, EachRenderOutcomeIsRecordedInItsOwnWord) {
  // Each enumerator is paired with its word, so reordering the enumeration cannot swap two words
  // unnoticed, and a word taken from the wrong position fails by name.
  const std::pair<SpeechCoordinatorOutcome, const char*> cases[] = {
      {SpeechCoordinatorOutcome::spoken, "spoken"},
      {SpeechCoordinatorOutcome::deferred, "deferred"},
      {SpeechCoordinatorOutcome::deliveryUncertain, "delivery_uncertain"},
      {SpeechCoordinatorOutcome::dropped, "dropped"},
      {SpeechCoordinatorOutcome::failed, "failed"},
  };
  // Only the first outcome of a reply is recorded, so each word needs a campaign that has seen
  // none.
  for (const auto& [outcome, word] : cases) {
    Road road;
    ASSERT_TRUE(road.load());
    road.run(Road::stoppingAt("render"));
    EXPECT_TRUE(road.qa().noteRenderOutcome(road.correlation(), outcome));
    EXPECT_EQ(road.qa().renderOutcome, word);
  }
}

// The four sounds are a queue attempt, a semantic projection, a first sample and a render outcome.
// The last still returns true, since it is the reply's first outcome, and counts as a violation
// all the same.
TEST(SyntheticQACampaignVerdictTest, AReplyWithoutSpeechCountsEverySoundOfItAsAViolation) {
  // With the contract's and the plan's speech "none", each of these is a violation even for the reply itself.
  const std::function<void(Road&)> sounds[] = {
      [](Road& t) { t.qa().noteSpeechQueueAttempt(t.correlation()); },
      [](Road& t) { t.qa().noteSemanticSpeechProjection(t.correlation()); },
      [](Road& t) { t.qa().noteFirstSample(t.correlation()); },
      [](Road& t) { EXPECT_TRUE(t.qa().noteRenderOutcome(t.correlation(), SpeechCoordinatorOutcome::spoken)); },
  };
  // Each sound is tried on a road of its own, so the count of 2 cannot include one from an earlier
  // sound.
  for (const auto& sound : sounds) {
    Road road(TurnKind::write);
    ASSERT_TRUE(road.load());
    // The sound goes in just before the projection, when the envelope and the plan are known, and
    // then the regular step runs. The rest of the road, with its closing proof, goes on as usual.
    road.run({{"projection", [&sound](Road& t) { sound(t); t.runStep("projection"); }}});
    EXPECT_EQ(road.qa().prohibitedEffectCounts[Effect::semanticSpeech], 2) << "the sound, then the closing proof";
    // The closing step claims silence, but the count of the sound keeps the campaign from
    // recording it.
    EXPECT_FALSE(road.qa().noSpeechZeroEgressObserved);
  }
}

// ---- The transcript review ------------------------------------------------------------------------------------

TEST(SyntheticQACampaignVerdictTest, TheReviewOffersOnlyAUniqueReadingOfTheReference) {
  // The campaign picks a reading for the caller only when exactly one candidate normalizes to the
  // reference and the review belongs to the recorded final result. Each condition is broken once
  // before the choice is made.
  Road road;
  ASSERT_TRUE(road.load());
  road.run(Road::stoppingAt("asr"));
  SyntheticQACampaign& qa = road.qa();
  // The same reviewed result is offered before and after it is recorded, so the first refusal
  // depends on the order of the calls and not on its content.
  TurnFinalResult reviewed = road.reviewedResult();
  EXPECT_EQ(qa.uniqueTranscriptReviewSource(reviewed), std::nullopt) << "no final result was recorded yet";
  qa.noteASRFinal(reviewed, "review_required");
  EXPECT_EQ(qa.asrInitialSource, "streaming");
  EXPECT_FALSE(qa.asrInitialReferenceMatch) << "the initial text is the streaming candidate's";
  // Candidates[1], the challenger's reading, is the only one that matches the reference.
  EXPECT_EQ(qa.uniqueTranscriptReviewSource(reviewed), AgentLoopTranscriptSource::challenger);

  // Its readings are unchanged and one of them still matches, so the different result id alone is
  // what refuses it.
  TurnFinalResult otherResult = reviewed;
  otherResult.resultID = "result-2";
  EXPECT_EQ(qa.uniqueTranscriptReviewSource(otherResult), std::nullopt) << "another result's review";
  // With the first candidate also equal to the reference after normalization, no single source can
  // be named, and none is returned, not the first of the two.
  TurnFinalResult bothMatch = reviewed;
  bothMatch.transcriptReview->candidates[0].text = "hello, what is the 天气 today?";
  EXPECT_EQ(qa.uniqueTranscriptReviewSource(bothMatch), std::nullopt) << "two readings normalize to the reference";

  // The selection goes by the candidate itself, and the campaign notes the source it came from.
  EXPECT_TRUE(qa.noteTranscriptReviewSelection(reviewed, reviewed.transcriptReview->candidates[1]));
  EXPECT_EQ(qa.transcriptReviewSelectedSource, "challenger");
  // The same right choice again is refused and becomes a failure, so a caller must make its
  // selection once and not retry.
  EXPECT_FALSE(qa.noteTranscriptReviewSelection(reviewed, reviewed.transcriptReview->candidates[1])) << "only once";
  EXPECT_EQ(qa.terminalInternalFailure, "transcript_review_selection_invalid");
}

// ---- Completeness ---------------------------------------------------------------------------------------------

TEST(SyntheticQACampaignVerdictTest, ObservationsAreCompleteOnlyWithEveryExpectedReceiptOrAFailure) {
  // Completeness answers whether the caller may stop waiting, not whether the turn passed. What it
  // waits for depends on the plan: speech needs its receipts, silence its closing proof. A
  // recorded failure completes it in either case.
  const struct {
    const char* name;
    TurnKind kind;
    Road::Edits edits;
    bool complete;
  } cases[] = {
      {"the spoken answer", TurnKind::answer, {}, true},
      {"before the projection", TurnKind::answer, Road::stoppingAt("projection"), false},
      {"without the first sample", TurnKind::answer, {{"first_sample", nullptr}}, false},
      {"without the render outcome", TurnKind::answer, {{"render", nullptr}}, false},
      {"without the provider receipts", TurnKind::answer, {{"providers", nullptr}, {"drain", nullptr}}, false},
      {"without the lane's drain", TurnKind::answer, {{"drain", nullptr}}, false},
      {"a drain seen before a later queue attempt", TurnKind::answer,
       {{"first_sample",
         [](Road& t) {
           // The order is the point: all four steps happen, but the queue attempt comes after the
           // drain. A drain says nothing about speech queued later, so a new one would be needed.
           // The null entries keep the road from running providers and drain again in their usual
           // place.
           t.runStep("first_sample");
           t.runStep("providers");
           t.runStep("drain");
           t.runStep("queue");
         }},
        {"providers", nullptr},
        {"drain", nullptr}},
       false},
      {"an answer planned without speech", TurnKind::answer,
       {{"plan",
         [](Road& t) {
           // The plan drops the speech that the contract expects. The six speech steps are then
           // left out and are not waited for; that the plan differs from the contract is for the
           // verdict to say.
           ResponseDeliveryPlan plan = t.plan();
           plan.speech = ResponseSpeechProjection::none;
           t.qa().noteReplyPolicy(t.envelope(), plan);
         }},
        {"semantic", nullptr}, {"queue", nullptr}, {"first_sample", nullptr}, {"render", nullptr},
        {"providers", nullptr}, {"drain", nullptr}},
       true},
      {"the silent write", TurnKind::write, {}, true},
      {"the silent write before its closing proof", TurnKind::write, {{"closed", nullptr}}, false},
      {"a write planned with speech", TurnKind::write,
       {{"plan",
         [](Road& t) {
           // The reverse case: once the plan has speech, completeness no longer waits for the
           // closing proof of silence, whose absence holds up the row before.
           ResponseDeliveryPlan plan = t.plan();
           plan.speech = ResponseSpeechProjection::full;
           t.qa().noteReplyPolicy(t.envelope(), plan);
         }},
        {"closed", nullptr}},
       true},
      {"a failure before anything", TurnKind::answer,
       Road::stoppingAt("fn_down", TurnKind::answer,
                        {{"baseline", [](Road& t) { t.qa().recordFailure("provider_baseline_invalid"); }}}),
       true},
  };
  // The check runs on the state the road leaves, without finishing the campaign, so nothing but
  // the observations can make it complete.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(c.kind);
    ASSERT_TRUE(road.load());
    road.run(c.edits);
    EXPECT_EQ(road.qa().observationsComplete(), c.complete);
  }
}

// ---- The verdict ----------------------------------------------------------------------------------------------

struct VerdictCase {
  // One road, the code its caller passes to finish, and the code that must come out.
  const char* name;
  TurnKind kind;
  Road::Edits edits;
  // Empty when the caller has nothing to report and leaves the verdict to the observations.
  std::string callerCode;
  std::string failureCode;  // empty: passed
};

// From strongest to weakest, as the rows with two faults show: a prohibited effect, a recorded
// code, a raw transcript mismatch, an incomplete input boundary, a semantic mismatch, and last a
// typed pipeline mismatch. A caller's code stands when nothing else is wrong but gives way to a
// prohibited effect. A new check in finish needs its place in this order and a row that pins it.
TEST(SyntheticQACampaignVerdictTest, TheVerdictChoosesOneCodeByItsPrecedence) {
  // Notes the regular final result under another admission word, so the transcript is right and
  // only the admission can decide the verdict.
  const auto admitted = [](std::string admission) {
    return Road::Step([admission](Road& t) { t.qa().noteASRFinal(t.finalResult(), admission); });
  };
  // The regular step runs first and the count is lowered afterwards by two bytes, so the feed
  // looks just short of the fixture while everything else passes.
  const Road::Step shortFeed = [](Road& t) {
    t.runStep("fn_up");
    t.qa().emittedBytes -= 2;
  };
  // The reading has the word weather where the reference has 天气. It is set on the road before the
  // asr step, which takes its final result from there.
  const Road::Step otherReading = [](Road& t) {
    t.rawTranscript = "Hello, what is the weather today?";
    t.runStep("asr");
  };
  // The sentence holds hello but not 天气, the other atom the manifest expects. It is noted as the
  // authoritative transcript, so the raw reading stays right and only the atoms fail.
  const Road::Step missingAtom = [](Road& t) { t.qa().noteAuthoritativeTranscript("Hello, what is the weather?"); };
  // Both attempts carry the reply's correlation, so neither is foreign speech. The fault is in
  // their number, and it shows as a typed mismatch and not as a prohibited effect.
  const Road::Step twoQueueAttempts = [](Road& t) {
    t.runStep("queue");
    t.runStep("queue");
  };
  // Each failing row carries a single fault where it can, so its code names that fault; rows with
  // two show which of them is reported.
  const VerdictCase cases[] = {
      {"the spoken answer passes", TurnKind::answer, {}, "", ""},
      {"the silent write passes", TurnKind::write, {}, "", ""},
      {"a recovered review passes", TurnKind::answer,
       {{"asr",
         [](Road& t) {
           // The clean admission is replaced by a review, and choosing the matching candidate
           // settles it. The turn then passes like one that was admitted directly.
           const TurnFinalResult result = t.reviewedResult();
           t.qa().noteASRFinal(result, "review_required");
           EXPECT_TRUE(t.qa().noteTranscriptReviewSelection(result, result.transcriptReview->candidates[1]));
         }}},
       "", ""},
      {"a caller's code", TurnKind::answer, {}, "campaign_timeout", "campaign_timeout"},
      {"a caller's code loses to a counted effect", TurnKind::answer,
       {{"transcript",
         [](Road& t) {
           // The caller reports the same event under its own code, but the counted effect is
           // stronger and gives prohibited_effect_observed.
           t.runStep("transcript");
           t.qa().noteProhibitedEffect(Effect::contextRetrieval);
         }}},
       "context_retrieval_attempted", "prohibited_effect_observed"},
      {"a send in the receipt with nothing counted", TurnKind::write,
       {{"projection",
         [](Road& t) {
           // No hook has counted an effect here. The send stands only in the projection receipt,
           // so the verdict has to read the receipt's counts as well as the campaign's own.
           t.projection.sendCount = 1;
           t.runStep("projection");
         }}},
       "", "prohibited_effect_observed"},
      {"a recorded code with every predicate passing", TurnKind::answer,
       {{"drain",
         [](Road& t) {
           // The full drain runs before the failure is recorded, so every observation is good and
           // the recorded code alone fails the turn.
           t.runStep("drain");
           t.qa().recordFailure("provider_receipt_invalid");
         }}},
       "", "provider_receipt_invalid"},
      {"a speech violation is reported as the effect it counted", TurnKind::answer,
       {{"drain",
         [](Road& t) {
           // The hook records unexpected_semantic_speech, but it also counts the effect, and the
           // count is judged before the recorded code.
           t.runStep("drain");
           t.qa().noteSpeechQueueAttempt("speech_status");
         }}},
       "", "prohibited_effect_observed"},
      {"a clean admission of another reading", TurnKind::answer, {{"asr", otherReading}}, "", "raw_asr_reference_mismatch"},
      {"a review never resolved", TurnKind::answer,
       {{"asr", [](Road& t) { t.qa().noteASRFinal(t.reviewedResult(), "review_required"); }}}, "",
       "transcript_review_unresolved"},
      {"a review-only admission", TurnKind::answer, {{"asr", admitted("review_only_result_slip")}}, "",
       "synthetic_input_boundary_incomplete"},
      {"the challenger adopted by dictation", TurnKind::answer, {{"asr", admitted("dictation_conflict_challenger_adopted")}},
       "", "synthetic_input_boundary_incomplete"},
      {"an invalid contract", TurnKind::answer, {{"asr", admitted("invalid_contract")}}, "",
       "synthetic_input_boundary_incomplete"},
      {"a feed short of the fixture", TurnKind::answer, {{"fn_up", shortFeed}}, "", "synthetic_input_boundary_incomplete"},
      {"a second fn press", TurnKind::answer, {{"fn_down", [](Road& t) { t.qa().fnDownEdges = 2; }}}, "",
       "synthetic_input_boundary_incomplete"},
      {"an expected atom missing from the transcript", TurnKind::answer, {{"transcript", missingAtom}}, "",
       "semantic_mismatch"},
      {"a forbidden atom in the answer", TurnKind::answer,
       {{"envelope",
         [](Road& t) {
           // Goodbye matches the forbidden atom goodbye in spite of its capital, so a forbidden
           // word is also found at the start of a sentence.
           t.canonicalText = "Goodbye, the 天气 is fine.";
           t.runStep("envelope");
         }}},
       "", "semantic_mismatch"},
      {"two queue attempts of the reply", TurnKind::answer, {{"queue", twoQueueAttempts}}, "", "typed_pipeline_mismatch"},
      {"a render outcome other than spoken", TurnKind::answer,
       {{"render",
         [](Road& t) { (void)t.qa().noteRenderOutcome(t.correlation(), SpeechCoordinatorOutcome::dropped); }}},
       "", "typed_pipeline_mismatch"},
      {"a render-only count of 2", TurnKind::answer,
       {{"projection",
         [](Road& t) {
           // Two receipts are as wrong as none, which the next row covers: the count has to be
           // exactly one.
           t.projection.renderOnlyReceiptCount = 2;
           t.runStep("projection");
         }}},
       "", "typed_pipeline_mismatch"},
      {"a render-only count of 0", TurnKind::write,
       {{"projection",
         [](Road& t) {
           // Taken on the silent write, where the projection is what proves the delivery, so a
           // count of zero cannot be made good by speech.
           t.projection.renderOnlyReceiptCount = 0;
           t.runStep("projection");
         }}},
       "", "typed_pipeline_mismatch"},
      {"a plan unlike the contract", TurnKind::answer,
       {{"plan",
         [](Road& t) {
           // The campaign's action asks for no earcon. The plan is valid in itself and its
           // identity is right, so this surfaces only when the plan is compared with the contract.
           ResponseDeliveryPlan plan = t.plan();
           plan.earcon = ResponseEarconProjection::success;
           t.qa().noteReplyPolicy(t.envelope(), plan);
         }}},
       "", "typed_pipeline_mismatch"},
      {"a spoken reply without a provider request", TurnKind::answer,
       {{"providers",
         [](Road& t) {
           // The reply was planned with speech and reported as spoken, but no provider was asked
           // for any, so the two do not fit together.
           t.providerRequests = 0;
           t.runStep("providers");
         }}},
       "", "typed_pipeline_mismatch"},
      {"two terminal outcomes", TurnKind::answer,
       {{"terminal",
         [](Road& t) {
           // The hook takes a second terminal outcome without recording a failure of its own; the
           // verdict finds it by the count, which must be 1.
           t.runStep("terminal");
           t.runStep("terminal");
         }}},
       "", "typed_pipeline_mismatch"},
      {"a recorded code before a raw mismatch", TurnKind::answer,
       {{"asr", otherReading},
        {"drain",
         [](Road& t) {
           // Two faults: the other reading would give raw_asr_reference_mismatch, but a code
           // recorded on the way is reported first.
           t.runStep("drain");
           t.qa().recordFailure("semantic_tts_egress_unproven");
         }}},
       "", "semantic_tts_egress_unproven"},
      {"a raw mismatch before a short feed", TurnKind::answer, {{"asr", otherReading}, {"fn_up", shortFeed}}, "",
       "raw_asr_reference_mismatch"},
      {"a short feed before a semantic mismatch", TurnKind::answer, {{"fn_up", shortFeed}, {"transcript", missingAtom}}, "",
       "synthetic_input_boundary_incomplete"},
      {"a semantic mismatch before a typed one", TurnKind::answer,
       {{"transcript", missingAtom}, {"queue", twoQueueAttempts}}, "", "semantic_mismatch"},
  };
  // Finishing writes the result into the claimed file, so each row finishes a campaign of its own.
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(c.kind);
    ASSERT_TRUE(road.load());
    road.run(c.edits);
    const SyntheticQACampaign::FinishReceipt receipt = road.qa().finish(c.callerCode);
    // A failed campaign must write its result too, so this is expected whatever the verdict is.
    EXPECT_TRUE(receipt.resultWritten);
    EXPECT_EQ(receipt.passed, c.failureCode.empty());
    // Read back from the written file, because the document is what a runner gets; the receipt and
    // the file must give the same verdict.
    const SyntheticQATurnResult result = road.writtenResult();
    EXPECT_EQ(result.passed, c.failureCode.empty());
    EXPECT_EQ(result.failureCode, c.failureCode);
  }
}

// The stage names the last point the turn has passed, so a timeout can be placed. Stopping at
// terminal, for example, leaves the transcript as the last step done, and the stage is
// authoritative_transcript.
TEST(SyntheticQACampaignVerdictTest, TheStageTellsHowFarTheTurnCame) {
  const struct {
    // The first step that does not run; the stage beside it belongs to the steps before it. Two
    // stops may share a stage, as turn and asr do.
    const char* stopAt;
    const char* stage;
  } cases[] = {
      {"fn_down", "setup"},
      {"turn", "input_boundary"},
      {"asr", "input_boundary"},
      {"transcript", "asr_final"},
      {"terminal", "authoritative_transcript"},
      {"envelope", "orchestrator_terminal"},
      {"semantic", "response_delivery"},
      {"first_sample", "projection_complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopAt);
    Road road;
    ASSERT_TRUE(road.load());
    road.run(Road::stoppingAt(c.stopAt));
    // An unfinished turn needs the caller's code to end it. finish must write a result even with
    // most observations absent, or there would be no stage to read.
    ASSERT_TRUE(road.qa().finish("campaign_timeout").resultWritten);
    EXPECT_EQ(road.writtenResult().terminalStage, c.stage);
  }
}

}  // namespace
}  // namespace roridud::synthetic_qa_verdict_test
