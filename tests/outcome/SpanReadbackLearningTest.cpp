#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "outcome/SpanReadbackLearning.hpp"

namespace roridud {
namespace {

const Uuid kTurnUUID(Uuid::ByteArray{0xAB, 0x01});

// Correction learning as a script: what its miners find and how it answers each registration (accepted when
// nothing is queued); every request it gets is kept.
class ScriptedLearning final : public SpanReadbackCorrectionLearning {
 public:
  std::vector<MinedCorrectionPair> selfCorrectionPairs(std::string_view, std::string_view, std::size_t limit) override {
    EXPECT_EQ(limit, 2U);
    return selfPairs;
  }
  std::optional<std::string> editedSpan(std::string_view, std::string_view currentValue,
                                        const std::optional<InsertedTextBounds>&) override {
    return std::string(currentValue);
  }
  std::vector<MinedCorrectionPair> editPairs(std::string_view, std::string_view, std::optional<std::string_view> anchor,
                                             std::size_t maximumPairs, EditedTextEnds ends) override {
    EXPECT_EQ(maximumPairs, 3U);
    EXPECT_EQ(ends, EditedTextEnds::seams);
    EXPECT_EQ(anchor, std::optional<std::string_view>("teh raw words"));
    return pairs;
  }
  CorrectionLearningOutcome recordExplicitVoiceCorrection(const ExplicitVoiceCorrectionRequest& request) override {
    explicitRequests.push_back(request);
    return next();
  }
  CorrectionLearningOutcome recordAnchoredEdit(const AnchoredEditCorrectionRequest& request) override {
    editRequests.push_back(request);
    return next();
  }
  CorrectionLearningOutcome next() {
    if (answers.empty()) return CorrectionLearningOutcome::accepted(CorrectionMemoryStage::oneShot);
    const auto answer = answers.front();
    answers.pop_front();
    return answer;
  }

  std::vector<MinedCorrectionPair> selfPairs;
  std::vector<MinedCorrectionPair> pairs;
  std::deque<CorrectionLearningOutcome> answers;
  std::vector<ExplicitVoiceCorrectionRequest> explicitRequests;
  std::vector<AnchoredEditCorrectionRequest> editRequests;
};

// The learning over a scripted correction learning, the real recent-delivery log and insertion ledger, and a
// field whose current value the test sets, on a manual clock and main executor.
class SpanReadbackLearningTest : public ::testing::Test {
 protected:
  SpanReadbackLearningTest() {
    target.pid = 42;
    target.role = "AXTextArea";
    descriptor.target = target;
    descriptor.appIdentity = "app";
    descriptor.windowIdentity = "window-now";
    descriptor.documentIdentity = "document";
    descriptor.selectionDescriptor = "location:0;length:0;element:1";
  }

  // A dictated delivery of `resultID` whose receipt the ledger holds; its anchor is the descriptor's own but for
  // the window and selection.
  void deliver(const std::string& resultID, VoiceTurnWriteMutationSource source = VoiceTurnWriteMutationSource::fidelityArtifact) {
    AnchoredInsertionAnchor anchor = descriptor.privacyAnchor();
    anchor.windowFingerprint = "window-then";
    anchor.selectionFingerprint = "selection-then";
    const AnchoredInsertionReceipt receipt{"receipt-" + resultID, StableRuntimeID<VoiceTurnIDScope>("t"), anchor, "h",
                                           clock.wallNow()};
    ledger.record(receipt, AnchoredInsertionLearningEligibility::automaticCorrection, clock.wallNow());
    // Each delivery is a turn of its own: the log keeps one entry per turn.
    const Uuid turn(Uuid::ByteArray{0xCD, static_cast<std::uint8_t>(++deliveries)});
    log.append(*DeliveredTurnRecord::make(turn, 1, resultID, "the inserted words", "teh raw words", source,
                                          receipt, target, clock.wallNow()));
  }

  // Advances past the read-back delay and runs what came due.
  void thirtySecondsLater() {
    clock.advance(std::chrono::seconds(30));
    main.runUntilIdle();
  }

  ManualClock clock{Date::fromUnixSeconds(1'800'000'000)};
  ManualExecutor main;
  ScriptedLearning learning;
  bool learningPresent = true;
  bool qaLoaded = false;
  bool captureIdle = true;
  AnchoredInsertionLedger ledger;
  RecentDeliveryLog log;
  int deliveries = 0;
  TargetFingerprint target;
  TextInsertionAnchorDescriptor descriptor;
  // The field's value now; nothing when the target is no longer focused.
  std::optional<std::string> fieldValue = "the inserted words";
  int readbacks = 0;
  std::vector<std::string> hotwords;
  int menuRefreshes = 0;
  std::vector<std::string> logLines;
  SpanReadbackLearning learner{SpanReadbackLearning::Dependencies{
      clock, main, [this]() -> SpanReadbackCorrectionLearning* { return learningPresent ? &learning : nullptr; },
      [this] { return &ledger; }, log,
      [this](const TargetFingerprint& t) -> std::optional<SpanReadbackObservation> {
        EXPECT_EQ(t, target);
        ++readbacks;
        if (!fieldValue) return std::nullopt;
        return SpanReadbackObservation{descriptor, *fieldValue};
      },
      [this] { return qaLoaded; }, [this] { return captureIdle; },
      [this](const std::string& hotword) { hotwords.push_back(hotword); }, [this] { ++menuRefreshes; },
      [this](std::string_view line) { logLines.emplace_back(line); }}};
};

TEST_F(SpanReadbackLearningTest, ASpokenSelfCorrectionOfADictatedWriteBecomesAnExplicitCorrection) {
  TurnFinalResult result;
  result.resultID = "R";
  result.rawText = "meet in Boston, make that Austin";
  result.finalText = "meet in Austin";
  PendingDictation pending;
  pending.turn = TurnReference{kTurnUUID, 7, TurnMode::dictate};
  learning.selfPairs = {{"Boston", "Austin", "Boston, make that Austin"}, {"x", "y", "x, make that y"}};
  learning.answers = {CorrectionLearningOutcome::accepted(CorrectionMemoryStage::oneShot),
                      CorrectionLearningOutcome::rejected(CorrectionRejection::noAttributedChange)};

  // Neither an agent's write nor a QA run, nor a runtime without correction learning, learns anything.
  learner.mineInUtteranceSelfCorrections(result, pending, VoiceTurnWriteMutationSource::generatedArtifact);
  qaLoaded = true;
  learner.mineInUtteranceSelfCorrections(result, pending, VoiceTurnWriteMutationSource::fidelityArtifact);
  qaLoaded = false;
  learningPresent = false;
  learner.mineInUtteranceSelfCorrections(result, pending, VoiceTurnWriteMutationSource::fidelityArtifact);
  EXPECT_TRUE(learning.explicitRequests.empty());

  learningPresent = true;
  learner.mineInUtteranceSelfCorrections(result, pending, VoiceTurnWriteMutationSource::fidelityArtifact);
  ASSERT_EQ(learning.explicitRequests.size(), 2U);
  const ExplicitVoiceCorrectionRequest& first = learning.explicitRequests[0];
  EXPECT_EQ(first.signalID, "selfcorr_R_0");
  EXPECT_EQ(first.semanticReceiptID, "R_selfcorr_0");
  EXPECT_EQ(first.correctionOfTurnID, "dictation_ab010000-0000-0000-0000-000000000000_7");
  EXPECT_EQ(first.spokenCommand, "Boston, make that Austin");
  EXPECT_EQ(first.cue, "Boston");
  EXPECT_EQ(first.preferredValue, "Austin");
  EXPECT_EQ(learning.explicitRequests[1].signalID, "selfcorr_R_1");
  // Only the accepted one joins the hot-words and is counted.
  EXPECT_EQ(hotwords, std::vector<std::string>{"Austin"});
  EXPECT_EQ(menuRefreshes, 1);
  EXPECT_EQ(logLines, std::vector<std::string>{"口中自纠捕获 1 条（内容仅存加密个性化库；本轮热词生效）"});
}

TEST_F(SpanReadbackLearningTest, TheTimedReadBackRunsOnlyForTheNewestDictatedWriteAndNotDuringACapture) {
  deliver("R1");
  deliver("R2");
  deliver("G", VoiceTurnWriteMutationSource::generatedArtifact);
  learner.scheduleSpanReadback("G", VoiceTurnWriteMutationSource::generatedArtifact);
  EXPECT_FALSE(learner.readbackScheduled());

  learner.scheduleSpanReadback("R1", VoiceTurnWriteMutationSource::fidelityArtifact);
  learner.scheduleSpanReadback("R2", VoiceTurnWriteMutationSource::fidelityArtifact);
  fieldValue = "the fixed words";
  learning.pairs = {{"inserted", "fixed", ""}};
  thirtySecondsLater();
  ASSERT_EQ(learning.editRequests.size(), 1U);
  EXPECT_EQ(learning.editRequests[0].signalID, "readback_R2_0");
  EXPECT_EQ(logLines.back(), "上屏编辑回读(t30)学到 1 条（内容仅存加密个性化库；本轮热词生效）");

  // A capture at the moment the timer fires skips the timed read-back.
  learner.scheduleSpanReadback("R1", VoiceTurnWriteMutationSource::fidelityArtifact);
  captureIdle = false;
  thirtySecondsLater();
  EXPECT_EQ(learning.editRequests.size(), 1U);
  // The next fn press still reads it back.
  learner.runSpanReadback("R1", "fn");
  EXPECT_EQ(learning.editRequests.size(), 2U);
}

TEST_F(SpanReadbackLearningTest, AnUneditedSpanIsReadBackSixTimesAtMostAndAnUnfocusedTargetDoesNotCount) {
  deliver("R");
  fieldValue.reset();
  learner.runSpanReadback("R", "fn");
  fieldValue = "the inserted words";
  for (int i = 0; i < 8; ++i) learner.runSpanReadback("R", "fn");
  EXPECT_EQ(readbacks, 1 + 6);
  EXPECT_TRUE(learning.editRequests.empty());
  EXPECT_TRUE(logLines.empty());

  // Without correction learning nothing is read back at all.
  deliver("S");
  learningPresent = false;
  learner.runSpanReadback("S", "fn");
  EXPECT_EQ(readbacks, 7);
}

// A day of unedited dictations, each read back at the next press: the learner keeps nothing for a result the
// recent deliveries no longer hold, and still reads the newest back six times at most.
TEST_F(SpanReadbackLearningTest, ADayOfDictationsKeepsCountsOnlyForTheRecentDeliveries) {
  for (int n = 0; n < 200; ++n) {
    deliver("R" + std::to_string(n));
    learner.runSpanReadback("R" + std::to_string(n), "fn");
  }
  EXPECT_EQ(readbacks, 200);
  EXPECT_LE(learner.rememberedResults(), 2 * RecentDeliveryLog::maximumEntries);
  for (int i = 0; i < 8; ++i) learner.runSpanReadback("R199", "fn");
  EXPECT_EQ(readbacks, 200 + 5);
}

TEST_F(SpanReadbackLearningTest, AnEditedWordIsOneAnchoredEditAndTheResultIsNeverReadBackAgain) {
  deliver("R");
  fieldValue = "the fixed words";
  learning.pairs = {{"inserted", "fixed", ""}};
  learning.answers = {CorrectionLearningOutcome::rejected(CorrectionRejection::anchorMismatch)};
  learner.runSpanReadback("R", "fn");
  ASSERT_EQ(learning.editRequests.size(), 1U);
  const AnchoredEditCorrectionRequest& request = learning.editRequests[0];
  EXPECT_EQ(request.originalInjectedText, "the inserted words");
  EXPECT_EQ(request.editedText, "the fixed words");
  EXPECT_EQ(request.cue, "inserted");
  EXPECT_EQ(request.preferredValue, "fixed");
  EXPECT_EQ(request.receipt.receiptID, "receipt-R");
  // Same application and document: the window of the receipt, the selection of the receipt, the rest of now.
  const AnchoredInsertionAnchor now = descriptor.privacyAnchor();
  EXPECT_EQ(request.currentAnchor,
            (AnchoredInsertionAnchor{now.appFingerprint, "window-then", now.documentFingerprint, "selection-then"}));
  EXPECT_TRUE(hotwords.empty());
  EXPECT_EQ(menuRefreshes, 0);
  EXPECT_EQ(logLines, std::vector<std::string>{"上屏编辑回读(右 Ctrl)有 1 对被拒（内容与原始值未写日志）"});

  learner.runSpanReadback("R", "fn");
  EXPECT_EQ(readbacks, 1);

  // In another document the window is the one read back now.
  descriptor.documentIdentity = "another document";
  deliver("S");
  descriptor.documentIdentity = "document";
  learner.runSpanReadback("S", "fn");
  ASSERT_EQ(learning.editRequests.size(), 2U);
  EXPECT_EQ(learning.editRequests[1].currentAnchor.windowFingerprint, now.windowFingerprint);
  EXPECT_EQ(hotwords, std::vector<std::string>{"fixed"});
  EXPECT_EQ(menuRefreshes, 1);
}

}  // namespace
}  // namespace roridud
