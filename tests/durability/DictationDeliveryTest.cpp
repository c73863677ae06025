// Where a final dictation result goes: the unified voice turn, the transcript review, the Result Slip, or
// nowhere; and the end of turns that cannot be delivered.

#include <gtest/gtest.h>

#include "DictationDurabilityHarness.hpp"
#include "durability/DictationRecoveryDirectory.hpp"
#include "gateway/VoiceTurnASRRiskGate.hpp"

namespace roridud {
namespace {

using testing::DurabilityHarness;
using testing::finalSaying;
using testing::speechPCM;

const TurnReference deliveryTurn{*Uuid::parse("55555555-5555-4555-8555-555555555555"), 3, TurnMode::dictate};

// Builds a final that the gate holds back. The default raw text equals the streaming candidate;
// another raw text, such as "别的", makes the review contradict its transcript. Without a review
// there are no candidates to choose from.
TurnFinalResult heldForReview(double challengerConfidence, bool withReview = true, std::string rawText = "rm -rf 目录") {
  TurnFinalResult result = finalSaying(deliveryTurn, "rm -rf 目录", std::move(rawText));
  result.degraded = true;
  result.requiresConfirmation = true;
  result.riskFlags = {std::string(VoiceTurnASRRiskGate::protectedAtomConflictFlag)};
  if (withReview) {
    // The streaming candidate stays at 0.6 and the challenger's confidence picks the outcome: 0.9
    // is adopted on the dictation lane, 0.5 goes to the panel.
    result.transcriptReview = ASRTranscriptReview::make(
        ASRTranscriptReview::schemaV1, ASRTranscriptReview::dangerousAtomConflict, std::nullopt,
        {*ASRTranscriptReviewCandidate::make(AgentLoopTranscriptSource::streaming, "rm -rf 目录", 0.6),
         *ASRTranscriptReviewCandidate::make(AgentLoopTranscriptSource::challenger, "rm rf 目录", challengerConfidence)});
  }
  return result;
}

TEST(DictationDelivery, TheRiskGateDecidesWhereTheTextGoes) {
  struct Case {
    const char* name;
    TurnFinalResult result;
    bool panelAccepts;
    // How many unified voice turns must have started; the next field counts the reviews shown to
    // the panel.
    std::size_t started;
    std::size_t presented;
    // Empty means that no Result Slip may appear.
    std::optional<std::string> slipText;
    bool aborted;
    // Only the start of the log line is compared, because the text after the separator varies with
    // the result.
    const char* logPrefix;
  };
  // The raw text is whitespace only, so the slip has to fall back to the final text. No review is
  // attached, which keeps the panel out of this row.
  TurnFinalResult blankRaw = heldForReview(0.5, false, " \n");
  // The 0.5 review appears twice to separate asking from accepting: presented is 1 in both rows,
  // but only the refusal produces a slip. In the last row the review fails its contract, so the
  // turn is aborted with neither panel nor slip.
  const std::vector<Case> cases = {
      {"clean", finalSaying(deliveryTurn, "你好", "你好"), false, 1, 0, std::nullopt, false, "转写风险闸：放行 · "},
      {"confident challenger adopted on the dictation lane", heldForReview(0.9), false, 1, 0, std::nullopt, false,
       "转写风险闸：听写车道自动采纳整段候选 · "},
      {"two candidates on the panel", heldForReview(0.5), true, 0, 1, std::nullopt, false, "转写风险闸：拦截 · "},
      {"panel refused: the raw text on the slip", heldForReview(0.5), false, 0, 1, "rm -rf 目录", false,
       "转写风险闸：拦截 · "},
      {"blank raw text: the final text on the slip", blankRaw, false, 0, 0, "rm -rf 目录", false, "转写风险闸：拦截 · "},
      {"a review that does not describe the transcript is void", heldForReview(0.5, true, "别的"), false, 0, 0,
       std::nullopt, true, "转写风险闸：合同无效 · "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DurabilityHarness harness;
    // Makes deliveryTurn the active turn, so that the result is not taken for one of a superseded
    // turn.
    harness.host.startDictation(deliveryTurn);
    harness.host.pending =
        PendingDictation{speechPCM(2, 1), "Editor", deliveryTurn, 1, VoiceTurnCommitLane::dictation, false, std::nullopt};
    harness.review.accepts = c.panelAccepts;
    // The count is compared, not the last state, so that setting the same state again would show
    // up too.
    const auto statesBefore = harness.host.states.size();
    harness.delivery.deliverDictation(c.result);
    EXPECT_EQ(harness.unified.started.size(), c.started);
    EXPECT_EQ(harness.review.presented.size(), c.presented);
    // A fatal assertion, because slips[0] is read below.
    ASSERT_EQ(harness.projection.slips.size(), c.slipText ? 1u : 0u);
    if (c.slipText) {
      EXPECT_EQ(harness.projection.slips[0].text, *c.slipText);
      // The detail says that the transcription needs confirming, that the original text is kept,
      // and that nothing will be executed or written automatically.
      EXPECT_EQ(harness.projection.slips[0].detail, "转写质量需要确认；已保留原始文字，不会自动执行或写入");
    }
    EXPECT_EQ(harness.host.abortedTurns.size(), c.aborted ? 1u : 0u);
    // This holds for the aborted row as well: a void review ends the turn without a message on the
    // status line.
    EXPECT_EQ(harness.host.states.size(), statesBefore) << "no routing changes the status line";
    bool logged = false;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    for (const auto& line : harness.logLines) logged = logged || line.rfind(c.logPrefix, 0) == 0;
    EXPECT_TRUE(logged);
    // Only the adopted challenger both starts a turn and carries a review. Its text must have
    // replaced the streaming one: "rm rf 目录" instead of "rm -rf 目录".
    if (c.started == 1 && c.result.transcriptReview) {
      EXPECT_EQ(harness.unified.started[0].finalText, "rm rf 目录");
    }
  }
}

TEST(DictationDelivery, AnEmptyTextEndsTheTurnAndReturnsToIdleUnlessTheStatusMoved) {
  for (bool statusMoves : {false, true}) {
    SCOPED_TRACE(statusMoves);
    DurabilityHarness harness;
    harness.host.startDictation(deliveryTurn);
    // The raw text is not empty, which shows that the final text alone decides here.
    harness.delivery.deliverDictation(finalSaying(deliveryTurn, "", "嗯"));
    EXPECT_TRUE(harness.logged("转写结果为空，未上屏"));
    EXPECT_EQ(harness.host.lastState().detail, "完整转写为空，请重试");
    ASSERT_EQ(harness.host.abortedTurns.size(), 1u);
    EXPECT_EQ(harness.host.abortedTurns[0], deliveryTurn);
    // Besides changing the state, setState raises the host's stateGeneration, so a newer status
    // can be told from the one the abort left.
    if (statusMoves) harness.host.setState(DictationStatusState::recording, "新一轮");
    // Pins the delay from both sides: at 2,999 ms the status still stands, and one more
    // millisecond makes the full 3 seconds.
    harness.advance(std::chrono::milliseconds(2999));
    EXPECT_NE(harness.host.lastState().state, DictationStatusState::idle);
    harness.advance(std::chrono::milliseconds(1));
    // One comparison covers both runs: idle is reached exactly when nothing else has moved the
    // status.
    EXPECT_EQ(harness.host.lastState().state == DictationStatusState::idle, !statusMoves);
  }
}

TEST(DictationDelivery, AnAbortOfASupersededTurnLeavesTheStatusLineToTheNewerTurn) {
  DurabilityHarness harness;
  // A newer turn is active, and startDictation is not called, so the list of states begins empty.
  harness.host.active = TurnReference{Uuid::random(harness.random), 1, TurnMode::dictate};
  harness.delivery.abortDictationDelivery(deliveryTurn, "risk_gate_admitted_other_turn", "本轮转写与当前录音不匹配，未写入目标");
  EXPECT_TRUE(harness.logged("听写交付中止：risk_gate_admitted_other_turn → 已被更新的一轮接管，不改变界面"));
  EXPECT_TRUE(harness.host.states.empty());
  // With no active turn there is no newer one to protect, and the same abort may now write its
  // message.
  harness.host.active.reset();
  harness.delivery.abortDictationDelivery(deliveryTurn, "risk_gate_admitted_other_turn", "本轮转写与当前录音不匹配，未写入目标");
  EXPECT_EQ(harness.host.lastState().detail, "本轮转写与当前录音不匹配，未写入目标");
}

TEST(DictationDelivery, AnEmptyCheckpointFinalIsVerifiedOverHTTPAndThenQueuedForRetry) {
  testing::MemorySlotPersistence slots;
  DurabilityHarness harness;
  harness.recovery.configureDictationRecovery(slots);
  harness.host.startDictation(deliveryTurn);
  // Capturing up to the limit leaves a stored checkpoint segment, so the empty final has audio
  // behind it that could be lost.
  harness.host.capture(speechPCM(300, 1));
  harness.advance(std::chrono::seconds(300));
  const TurnFinalResult empty = finalSaying(deliveryTurn, "", "");
  harness.delivery.deliverDictation(empty);
  EXPECT_TRUE(harness.logged("checkpoint authoritative final 为空；转 HTTP 验证而非丢段"));
  EXPECT_EQ(harness.host.httpFallbacks, 1);
  EXPECT_EQ(harness.host.ledger.current()->insertion, TurnLedger::InsertionState::ready) << "the ledger was not asked";

  // The host double only counts the fallback and uploads nothing, so the test hands in the second
  // empty result itself, with the turn it belongs to.
  harness.delivery.deliverDictation(empty, deliveryTurn);  // the upload found no text either
  EXPECT_EQ(harness.host.lastState().state, DictationStatusState::recording);
  EXPECT_EQ(harness.host.lastState().detail, "网络中断，音频已安全排队重试 · 录音继续");
  const auto segment = harness.recovery.dictationRecovery()->orderedSegmentsUnlocked().front();
  // The segment has been charged one attempt but is pending again, not dropped.
  EXPECT_EQ(segment.attemptCount, 1);
  EXPECT_EQ(segment.state, DictationCheckpointSegmentState::pending);
  EXPECT_NE(harness.host.ledger.current()->turn, deliveryTurn) << "recording goes on in a new turn";
  EXPECT_TRUE(harness.recovery.retryTimerArmed());

  // A failure reported for the old turn now is stale.
  harness.recovery.failDictationTurnAfterFallback(deliveryTurn, "转写失败：timeout");
  EXPECT_TRUE(harness.logged("忽略旧 generation、已结算或已有 authoritative winner 的 HTTP 兜底失败"));
}

class RecordingSyntheticQA final : public SyntheticQAReporting {
 public:
  // Always running, so every harness given this double is in the QA mode.
  bool running() const override { return true; }
  // The views are copied into strings, since the text they point to need not outlive the call.
  void failSyntheticQA(std::string_view code) override { failures.emplace_back(code); }
  void noteASRFinal(const TurnFinalResult&, std::string_view admission) override { admissions.emplace_back(admission); }
  std::vector<std::string> failures;
  std::vector<std::string> admissions;
};

TEST(DictationDelivery, InTheSyntheticQAModeAnEndWithoutATargetFailsTheCampaign) {
  struct Case {
    const char* name;
    TurnFinalResult result;
    std::vector<std::string> admissions;
    std::vector<std::string> failures;
    int preparationsCancelled;  // a speculative first round goes with every final that is not admitted
  };
  // The empty final ends before an admission is noted, so its admissions stay empty and no
  // preparation is cancelled. "Review without a panel" relies on RecordingReview refusing by
  // default: the same 0.5 result that gave a slip above is here a failure code.
  const std::vector<Case> cases = {
      {"clean", finalSaying(deliveryTurn, "你好", "你好"), {"clean_admitted"}, {}, 0},
      {"empty", finalSaying(deliveryTurn, "", "嗯"), {}, {"asr_final_empty"}, 0},
      {"review without a panel", heldForReview(0.5), {"review_required"}, {"asr_review_result_slip"}, 1},
      {"review without candidates", heldForReview(0.5, false), {"review_only_result_slip"}, {"asr_review_result_slip"}, 1},
      {"invalid", heldForReview(0.5, true, "别的"), {"invalid_contract"}, {"asr_final_invalid"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the harness, which keeps a pointer to it, so it is destroyed after the
    // harness.
    RecordingSyntheticQA campaign;
    DurabilityHarness harness(nullptr, nullptr, &campaign);
    harness.host.startDictation(deliveryTurn);
    harness.delivery.deliverDictation(c.result);
    EXPECT_EQ(campaign.admissions, c.admissions);
    EXPECT_EQ(campaign.failures, c.failures);
    EXPECT_EQ(harness.unified.cancellations, c.preparationsCancelled);
    EXPECT_TRUE(harness.projection.slips.empty()) << "the campaign, not the Result Slip, ends a QA turn";
  }
}

TEST(DictationRecoveryLaunch, MarkersLeftByAnEarlierProcessAreFinishedOrKeepRecoveryQuarantined) {
  struct Case {
    const char* name;
    bool secureMarker;
    bool discardMarker;
    bool withSegment;
    bool purgeFails;
    bool quarantined;
    bool secureMarkerAfter;
    bool discardMarkerAfter;
  };
  // In the second row a single failing write leaves both markers in place: a failed secure purge
  // stops the rest of the cleanup for this start. In the last row the leftover segments alone
  // cause the quarantine, and no marker is written for them.
  for (const Case& c : {Case{"secure marker, empty queue", true, false, false, false, false, false, false},
                        Case{"both markers, secure purge fails", true, true, true, true, true, true, true},
                        Case{"discard marker finished", false, true, true, false, false, false, false},
                        Case{"segments without markers", false, false, true, false, true, false, false}}) {
    SCOPED_TRACE(c.name);
    testing::MemorySlotPersistence slots;
    DurabilityHarness harness;
    {
      // Plays the earlier process. It is gone before the coordinator opens the same slots.
      DictationCheckpointRecoveryQueue earlier(slots, 5);
      if (c.withSegment) {
        (void)earlier.append(speechPCM(1, 1), DictationCheckpointSegmentKind::checkpoint, "Editor", std::nullopt, Date{});
      }
    }
    // The harness already exists, so the markers land in its temporary HOME and not in that of the
    // user running the tests.
    if (c.secureMarker) DictationRecoveryDirectory::writeMarker(DictationRecoveryDirectory::secureInputMarkerName);
    if (c.discardMarker) DictationRecoveryDirectory::writeMarker(DictationRecoveryDirectory::discardMarkerName);
    // Comes after the append, which needs a working write.
    if (c.purgeFails) slots.failWrites(1);
    // Stands for the launch: whatever the markers ask for is attempted inside this call, so the
    // results can be checked at once.
    harness.recovery.configureDictationRecovery(slots);
    EXPECT_EQ(harness.recovery.dictationRecoveryCleanupIsQuarantined(), c.quarantined);
    EXPECT_EQ(DictationRecoveryDirectory::markerExists(DictationRecoveryDirectory::secureInputMarkerName), c.secureMarkerAfter);
    EXPECT_EQ(DictationRecoveryDirectory::markerExists(DictationRecoveryDirectory::discardMarkerName), c.discardMarkerAfter);
  }
}

}  // namespace
}  // namespace roridud
