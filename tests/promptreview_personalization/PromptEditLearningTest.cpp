// Learning from review edits through correction learning's anchored-edit path, and the session hot-words that
// the next dictation sends to the gateway.

#include <gtest/gtest.h>

#include "base/async/ManualClock.hpp"
#include "delivery/CorrectionDigest.hpp"
#include "promptreview/personalization/PromptEditLearning.hpp"

namespace roridud {
namespace {

// Correction learning as a script: the pairs it mines and the verdict for each preferred value.
class ScriptedLearning final : public SpanReadbackCorrectionLearning {
 public:
  std::vector<MinedCorrectionPair> selfCorrectionPairs(std::string_view, std::string_view, std::size_t) override {
    return {};
  }
  std::optional<std::string> editedSpan(std::string_view, std::string_view,
                                        const std::optional<InsertedTextBounds>&) override {
    return std::nullopt;
  }
  std::vector<MinedCorrectionPair> editPairs(std::string_view original, std::string_view edited,
                                             std::optional<std::string_view> anchorRaw, std::size_t maximum,
                                             EditedTextEnds) override {
    // The arguments are views, so they are copied into strings to stay readable after the call. A
    // missing anchor is recorded as an empty string.
    asked.push_back({std::string(original), std::string(edited), std::string(anchorRaw.value_or("")), maximum});
    // The whole script is returned even when it is longer than the maximum, which leaves it to the
    // caller to stop at its own limit.
    return mined;
  }
  CorrectionLearningOutcome recordAnchoredEdit(const AnchoredEditCorrectionRequest& request) override {
    // Recorded before the verdict is looked up, so a request whose verdict is to throw is still
    // counted.
    requests.push_back(request);
    const auto verdict = verdicts.find(request.preferredValue);
    // A preferred value without a verdict is accepted; in the script, any text other than "throw"
    // and "duplicate" means rejected.
    if (verdict == verdicts.end()) return CorrectionLearningOutcome::accepted(CorrectionMemoryStage::oneShot);
    if (verdict->second == "throw") throw std::runtime_error("engine failed");
    if (verdict->second == "duplicate") {
      return CorrectionLearningOutcome::duplicate(CorrectionLearningOutcome::Kind::duplicateEvidence, "m-1");
    }
    return CorrectionLearningOutcome::rejected(CorrectionRejection::noAttributedChange);
  }
  CorrectionLearningOutcome recordExplicitVoiceCorrection(const ExplicitVoiceCorrectionRequest&) override {
    return CorrectionLearningOutcome::rejected(CorrectionRejection::invalidIdentifier);
  }

  struct Ask {
    std::string original, edited, anchor;
    std::size_t maximum;
  };
  std::vector<MinedCorrectionPair> mined;
  std::map<std::string, std::string> verdicts;
  std::vector<Ask> asked;
  std::vector<AnchoredEditCorrectionRequest> requests;
};

struct LearningWorld {
  // Each call builds a new learner over the same world. Whatever has to last from one pass to the
  // next, such as ledger entries and hot-words, therefore lives in the world's fields and not in
  // the learner.
  PromptEditLearning learning() {
    return PromptEditLearning(PromptEditLearning::Dependencies{
        .clock = clock,
        .syntheticQAActive = [this] { return syntheticQA; },
        .learning = [this] { return engine.get(); },
        .insertionLedger = [this] { return &ledger; },
        .hotwords = hotwords,
        .updatePersonalizationMenu = [this] { ++menuUpdates; },
        .log = [this](std::string_view line) { logs.emplace_back(line); }});
  }

  PromptDraft draft() const {
    PromptDraft d;
    // The identifier is written in upper case while the expected turn ID and fingerprint use lower
    // case, so the test also fixes the spelling that goes into them.
    d.turn = TurnReference{*Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E"), 42, TurnMode::agent};
    d.resultID = "res-1";
    d.rawText = "deploy to stagging";
    return d;
  }

  // Time stands still unless a test moves it, so the receipt is checked against the same moment at
  // which it was issued.
  ManualClock clock{Date{800'000'000}};
  bool syntheticQA = false;
  // Held by pointer so that a case can drop it; the learning callback then returns null, which
  // stands for correction learning being absent.
  std::unique_ptr<ScriptedLearning> engine = std::make_unique<ScriptedLearning>();
  AnchoredInsertionLedger ledger;
  SessionCorrectionHotwords hotwords;
  int menuUpdates = 0;
  std::vector<std::string> logs;
};

TEST(PromptEditLearning, EachMinedPairIsRegisteredAgainstTheReviewEditorsReceipt) {
  LearningWorld world;
  // Four pairs are offered against a limit of three. The fourth must never reach the engine, even
  // though the script would accept it.
  world.engine->mined = {{"stagging", "staging", ""}, {"prod", "production", ""}, {"db", "database", ""},
                         {"x", "ignored-fourth", ""}};
  // The first pair has no verdict and is accepted, the second is a duplicate, and the third
  // throws. One pass thus meets three outcomes, and the exception must not escape from it.
  world.engine->verdicts = {{"production", "duplicate"}, {"database", "throw"}};
  world.learning().learnFromPreviewEdit(world.draft(), std::string("deploy to stagging"), "deploy to staging");

  ASSERT_EQ(world.engine->asked.size(), 1u);
  EXPECT_EQ(world.engine->asked[0].original, "deploy to stagging");
  EXPECT_EQ(world.engine->asked[0].edited, "deploy to staging");
  EXPECT_EQ(world.engine->asked[0].anchor, "deploy to stagging");
  EXPECT_EQ(world.engine->asked[0].maximum, 3u);
  ASSERT_EQ(world.engine->requests.size(), 3u);
  const auto& first = world.engine->requests[0];
  // The signal ID joins the draft's result ID and the pair's position, so the three requests of
  // one pass end in 0, 1 and 2.
  EXPECT_EQ(first.signalID, "preview_res-1_0");
  EXPECT_EQ(world.engine->requests[2].signalID, "preview_res-1_2");
  // The source turn is spelled as mode, identifier and generation, joined by underscores.
  EXPECT_EQ(first.receipt.sourceTurnID.rawValue(), "agent_0f8fad5b-d9cb-469f-a165-70867728950e_42");
  EXPECT_EQ(first.currentAnchor, first.receipt.anchor);
  // The document part of the anchor is derived from the turn's identifier and the selection part
  // from its generation. Both can be computed again for the same turn, and the leading labels keep
  // the two digests apart.
  EXPECT_EQ(first.receipt.anchor.documentFingerprint,
            CorrectionDigest::privateParts({"roridud-correction-anchor-v1", "document",
                                            "0f8fad5b-d9cb-469f-a165-70867728950e"}));
  EXPECT_EQ(first.receipt.anchor.selectionFingerprint,
            CorrectionDigest::privateParts({"roridud-correction-anchor-v1", "selection", "editor_g42"}));
  // The hash covers the text before the edit, because that is what the receipt claims was
  // inserted.
  EXPECT_EQ(first.receipt.injectedTextHash,
            CorrectionDigest::privateParts({"roridud-correction-text-v1", "deploy to stagging"}));
  EXPECT_EQ(first.originalInjectedText, "deploy to stagging");
  EXPECT_EQ(first.editedText, "deploy to staging");
  EXPECT_EQ(first.kind, CorrectionMemoryKind::lexicon);
  EXPECT_EQ(first.scopeKind, "global");
  EXPECT_EQ(first.scopeIdentifier, "global");
  // The ledger now vouches for the pretended insertion, so the engine can accept edits anchored to it.
  EXPECT_TRUE(world.ledger.owns(first.receipt, AnchoredInsertionReceiptPurpose::automaticCorrection,
                                world.clock.wallNow()));
  // Accepted and duplicate pairs become hot-words; only the accepted one is counted.
  EXPECT_EQ(world.hotwords.words(), (std::vector<std::string>{"staging", "production"}));
  // Three pairs were tried but only "staging" was newly accepted, so the menu is updated once and
  // the log counts one correction. The duplicate "production" shows up only among the hot-words.
  EXPECT_EQ(world.menuUpdates, 1);
  EXPECT_EQ(world.logs,
            std::vector<std::string>{"preview 编辑差异学到 1 条纠错（内容仅存加密个性化库；本轮热词已生效）"});
}

// Each case breaks one condition for learning while the engine has a pair ready, so an empty
// result comes from the condition and not from a lack of material.
TEST(PromptEditLearning, NothingIsLearnedWithoutAChangeALearnerOrOutsideRealUse) {
  struct Case {
    const char* name;
    std::optional<std::string> baseline;
    std::string edited;
    bool syntheticQA;
    bool engine;
  };
  for (const Case& c : {Case{"unchanged", "same text", "same text", false, true},
                        Case{"no baseline", std::nullopt, "text", false, true},
                        Case{"empty baseline", "", "text", false, true},
                        Case{"synthetic QA", "a", "b", true, true},
                        Case{"no correction learning", "a", "b", false, false}}) {
    SCOPED_TRACE(c.name);
    LearningWorld world;
    world.syntheticQA = c.syntheticQA;
    world.engine->mined = {{"a", "b", ""}};
    // Dropped only after the script was filled in, since that step goes through the pointer.
    if (!c.engine) world.engine.reset();
    world.learning().learnFromPreviewEdit(world.draft(), c.baseline, c.edited);
    // In the case without correction learning there is no engine to ask, so only the hot-words and
    // the log can show that nothing happened.
    if (world.engine) {
      EXPECT_TRUE(world.engine->requests.empty());
    }
    EXPECT_TRUE(world.hotwords.words().empty());
    EXPECT_TRUE(world.logs.empty());
  }
}

// The same draft is learned from twice, as when one review is edited again. The anchor follows
// from the turn and stays equal, while each pass issues a receipt with its own ID.
TEST(PromptEditLearning, TwoPassesForOneTurnShareTheAnchorButNotTheReceipt) {
  LearningWorld world;
  world.engine->mined = {{"a", "b", ""}};
  world.learning().learnFromPreviewEdit(world.draft(), std::string("a"), "b");
  world.learning().learnFromPreviewEdit(world.draft(), std::string("a"), "b");
  ASSERT_EQ(world.engine->requests.size(), 2u);
  EXPECT_NE(world.engine->requests[0].receipt.receiptID, world.engine->requests[1].receipt.receiptID);
  EXPECT_EQ(world.engine->requests[0].receipt.anchor, world.engine->requests[1].receipt.anchor);
}

TEST(SessionCorrectionHotwords, TrimmedBoundedCaseInsensitiveAndNewestLast) {
  SessionCorrectionHotwords hotwords;
  hotwords.noteSessionCorrectionHotword("  Kubernetes\n");
  hotwords.noteSessionCorrectionHotword("staging");
  hotwords.noteSessionCorrectionHotword("KUBERNETES");
  // The third word equals the first when case is ignored, so the older entry goes and the new
  // spelling is added at the end. Three calls leave two words.
  EXPECT_EQ(hotwords.words(), (std::vector<std::string>{"staging", "KUBERNETES"}));
  // These three calls try the bounds: 65 letters are too many, blanks trim to nothing, and 64
  // letters just fit. Only the last is added, which makes three words.
  hotwords.noteSessionCorrectionHotword(std::string(65, 'w'));
  hotwords.noteSessionCorrectionHotword(" \n ");
  hotwords.noteSessionCorrectionHotword(std::string(64, 'w'));
  EXPECT_EQ(hotwords.words().size(), 3u);

  SessionCorrectionHotwords rotating;
  // Thirteen different words go into a list that holds twelve, so the first one is dropped and
  // words 2 to 13 remain in the order they came.
  for (int i = 1; i <= 13; ++i) rotating.noteSessionCorrectionHotword("词" + std::to_string(i));
  std::vector<std::string> expected;
  for (int i = 2; i <= 13; ++i) expected.push_back("词" + std::to_string(i));
  EXPECT_EQ(rotating.words(), expected);

  // Dictation reads the session's words through its hot-word source.
  const DictationHotwords& source = rotating;
  // Read through the base type, the list must be the same one, with the same order and the same
  // word dropped.
  EXPECT_EQ(source.session(), expected);
}

}  // namespace
}  // namespace roridud
