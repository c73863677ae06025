/*
 * Tests the grammars that answer a finished utterance locally: spoken corrections, replies to
 * pending questions and approvals, and requests for agents' progress. The first tests check
 * parsers and policies alone through tables of utterances. The LocalGrammars fixture then wires
 * the real grammars to recording doubles, so a test sets switches and canned answers, calls a
 * handler on grammars, and reads back what was handed over, shown, spoken or logged. A handler
 * returns true when it took the utterance and false when it declined it. A manual clock makes the
 * age of a delivery exact.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "base/Text.hpp"
#include "base/async/ManualClock.hpp"
#include "LocalGrammarTestSupport.hpp"
#include "agentvoice/ApprovalGuidance.hpp"
#include "localgrammar/LocalReplyGrammars.hpp"
#include "localgrammar/SpokenCorrectionGrammar.hpp"
#include "corrections/VoiceCorrectionCommandParser.hpp"
#include "localgrammar/VoicePendingQuestionReplyPolicy.hpp"
#include "platform/sim/InMemoryPreferences.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {
namespace {


TEST(VoiceCorrectionCommandParser, TableOfForms) {
  struct Case {
    std::string utterance;
    std::optional<ParsedVoiceCorrection> expected;
  };
  // The rows also fix the cleaning: runs of spaces and newlines inside a command collapse, closing
  // punctuation and curly quotes are not part of the phrases, and a change of letter case alone is
  // no correction. The long row comes to 2052 characters and must be refused although its form is
  // right.
  const std::vector<Case> cases{
      {"No, I said Kafka, not Kavka", ParsedVoiceCorrection{"Kavka", "Kafka", true}},
      {"纠正上一句，把苹果改成菠萝", ParsedVoiceCorrection{"苹果", "菠萝", true}},
      {"纠正上一句，把苹果改成菠萝。。", ParsedVoiceCorrection{"苹果", "菠萝", true}},
      {"把苹果改成菠萝", ParsedVoiceCorrection{"苹果", "菠萝", false}},
      {"change foo to bar", ParsedVoiceCorrection{"foo", "bar", false}},
      {"change   foo\n to bar", ParsedVoiceCorrection{"foo", "bar", false}},
      {"Bob, make that Rob", ParsedVoiceCorrection{"Bob", "Rob", true}},
      {"it's “Rob”, not “Bob”.", ParsedVoiceCorrection{"Bob", "Rob", true}},
      {"不是 上海，是 北京", ParsedVoiceCorrection{"上海", "北京", true}},
      {"correct the previous dictation: change teh to the", ParsedVoiceCorrection{"teh", "the", true}},
      // A pointing word is never a cue, and no later pattern gets a second try.
      {"不是这个，是那个", std::nullopt},
      {"it's that, not this", std::nullopt},
      {"change Foo to foo", std::nullopt},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"今天天气不错", std::nullopt},
      {"change " + std::string(2040, 'a') + " to b", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VoiceCorrectionCommandParser::parse(c.utterance), c.expected) << c.utterance;
  }
}

// With options listed, a reply has to equal one of them exactly, so "Main" and " main" fail where
// "main" passes. Without options the policy must tell an answer from a new request: "deploy" is
// refused, while "answer: run the tests" passes because its prefix marks it as an answer. A secret
// question refuses even "v2", which the same question permits when it is not secret.
TEST(VoicePendingQuestionReplyPolicy, TableOfReplies) {
  ProviderQuestionInteractionSchema freeText{"q.branch", "Branch", "Which branch should I use?", {}, false, false};
  // Both variants are copied from freeText before they are changed, so each differs from it in one
  // field.
  ProviderQuestionInteractionSchema choice = freeText;
  choice.options = {{"main", ""}, {"dev", ""}};
  ProviderQuestionInteractionSchema secret = freeText;
  secret.isSecret = true;
  struct Case {
    std::string reply;
    // Points at the schemas above, which outlive the table.
    const ProviderQuestionInteractionSchema* schema;
    bool permitted;
  };
  const std::vector<Case> cases{
      {"main", &choice, true},
      {"dev", &choice, true},
      {"Main", &choice, false},
      {" main", &choice, false},
      {"staging", &choice, false},
      {"v2.1-rc", &freeText, true},
      {"feature/login", &freeText, true},
      {"ｖ２", &freeText, false},  // the token test reads the reply as spoken, not composed
      {"ＷＨＡＴ ｂｒａｎｃｈ", &freeText, false},
      {"Ｙｅｓ", &freeText, false},
      {"fix", &freeText, false},
      {"deploy", &freeText, false},
      {"是", &freeText, true},
      {"主分支", &freeText, true},
      {"Yes", &freeText, true},
      {"好的", &freeText, false},
      {"答案是 周五", &freeText, true},
      {"the answer is: friday at noon", &freeText, true},
      {"what time?", &freeText, false},
      {"today？", &freeText, false},
      {"创建任务", &freeText, false},
      {"请问现在几点", &freeText, false},
      {"remember my birthday", &freeText, false},
      {"把这段翻译成英文", &freeText, false},
      {"start a conversation", &freeText, false},
      {"answer: run the tests", &freeText, true},
      {"静音", &freeText, false},  // a host control is never an answer
      {"v2\n", &freeText, false},
      {"v2", &secret, false},
  };
  for (const Case& c : cases) {
    // The reply is streamed into the failure message because the row number is not visible from
    // the loop.
    EXPECT_EQ(VoicePendingQuestionReplyPolicy::permits(c.reply, *c.schema), c.permitted) << c.reply;
  }
}

// Checks the schema's own rule, without the policy's judgement of what sounds like a request.
// Options match byte for byte until allowsOther opens the question to other text.
TEST(ProviderQuestionInteractionSchema, PermitsResponseBoundsAndOptions) {
  ProviderQuestionInteractionSchema yesNo{"q", "H", "P", {{"Yes", ""}, {"No", ""}}, false, false};
  EXPECT_TRUE(yesNo.permitsResponse("Yes"));
  EXPECT_FALSE(yesNo.permitsResponse("yes"));
  EXPECT_FALSE(yesNo.permitsResponse(" Yes"));
  EXPECT_FALSE(yesNo.permitsResponse("Maybe"));
  // The same "Maybe" that was refused a moment ago now passes, so the flag alone makes the
  // difference.
  yesNo.allowsOther = true;
  EXPECT_TRUE(yesNo.permitsResponse("Maybe"));
  const ProviderQuestionInteractionSchema open{"q", "H", "P", {}, false, true};
  // The longest permitted answer has 1200 characters; the next line goes one over. A line break is
  // refused at any length, while a path with slashes is fine.
  EXPECT_TRUE(open.permitsResponse(std::string(1200, 'x')));
  EXPECT_FALSE(open.permitsResponse(std::string(1201, 'x')));
  EXPECT_FALSE(open.permitsResponse("two\nlines"));
  EXPECT_TRUE(open.permitsResponse("/usr/local/bin"));
  EXPECT_FALSE(open.permitsResponse("e\xCC\x81"));  // decomposed: not NFC
}

// An utterance needs both a word for the agent or its session or task and a word for progress;
// either alone is not enough. Full-width letters count as their plain forms, and a leading filler
// is tolerated. The row with twenty x's holds both words and is still refused for what follows
// them.
TEST(AgentProgressCommand, TableOfUtterances) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"Agent 进展怎么样？", true},
      {"agent progress", true},
      {"会话进展", true},
      {"ＡＧＥＮＴ　ＳＴＡＴＵＳ", true},
      {"嗯，任务进度呢", true},
      {"progress", false},
      {"agent", false},
      {"agent progress " + std::string(20, 'x'), false},
      {"？！", false},
  };
  for (const auto& [utterance, expected] : cases) {
    EXPECT_EQ(AgentProgressCommand::isAgentProgressCommand(utterance), expected) << utterance;
  }
}

// ---- The grammars behind the admission's port -------------------------------------------------------------

TurnFinalResult finalResult(bool authoritative, bool complete) {
  // The single risk flag is there so that a later test can see it arrive unchanged in the reply
  // draft.
  TurnFinalResult result;
  result.resultID = "r-1";
  result.authoritative = authoritative;
  result.complete = complete;
  result.riskFlags = {"flag"};
  return result;
}

// Stands in for the store of pending interactions. A test sets target to choose what a lookup
// finds; left empty, no interaction matches.
struct RecordingPendingInteractions final : PendingInteractionReplies {
  std::optional<Target> target;
  std::vector<RequestBoundReplyDraft> resolved;
  std::vector<RequestBoundReplyDraft> handed;
  std::optional<Target> resolveReplyTarget(const RequestBoundReplyDraft& draft) override {
    // Recorded before the answer is given, so a lookup that finds nothing still counts. The
    // question tests use this to prove that no lookup took place.
    resolved.push_back(draft);
    return target;
  }
  void handOver(const Target&, const RequestBoundReplyDraft& draft) override { handed.push_back(draft); }
};

struct RecordingLearning final : CorrectionIntegrationController {
  std::vector<ExplicitVoiceCorrectionRequest> requests;
  std::optional<CorrectionLearningOutcome> answer;  // nothing: throw
  CorrectionLearningOutcome recordExplicitVoiceCorrection(const ExplicitVoiceCorrectionRequest& request) override {
    // Stored before the possible throw, so a failed attempt can be inspected like a successful
    // one.
    requests.push_back(request);
    if (!answer) throw std::runtime_error("attribution unavailable");
    return *answer;
  }
};

// Accepts the two calls the correction grammar may make, noteProhibitedEffect and failSyntheticQA,
// and records them. Sealing an envelope, planning a reply or projecting speech is beyond a
// grammar, so those calls fail the test on the spot.
struct RecordingQA final : UnifiedVoiceTurnSyntheticQA {
  std::vector<std::string> failures;
  std::vector<std::string> effects;
  double transcriptConfidence() const override { return 1; }
  bool writeEffectAmbiguous() const override { return false; }
  void noteAuthoritativeTranscript(std::string_view) override {}
  void noteOrchestratorTerminal(const VoiceTurnTerminalOutcome&) override {}
  void noteSealedEnvelope(const ResponseEnvelope&) override { ADD_FAILURE() << "a grammar sealed an envelope"; }
  void noteReplyPolicy(const ResponseEnvelope&, const ResponseDeliveryPlan&) override {
    ADD_FAILURE() << "a grammar planned a reply";
  }
  void noteSemanticSpeechProjection(std::string_view) override { ADD_FAILURE() << "a grammar projected speech"; }
  void noteProhibitedEffect(std::string_view effect) override { effects.emplace_back(effect); }
  void failSyntheticQA(std::string_view code) override { failures.emplace_back(code); }
};

// Members are initialised in the order of their declaration. The clock, logs, doubles and record
// lists must therefore stay above corrections and progress, and these two above grammars, which is
// built from them.
class LocalGrammars : public ::testing::Test {
 protected:
  struct Spoken {
    SpeechKind kind;
    std::string project;
    std::string detail;
    std::optional<std::string> language;
  };

  ManualClock clock{Date::fromUnixSeconds(1'800'000'000)};
  SpeechLanguagePolicy languages{testing::hanOrEnglish};
  RecentDeliveryLog deliveries;
  InMemoryPreferences preferences;
  AnnouncementTriage board{preferences};
  RecordingPendingInteractions interactions;
  RecordingLearning learning;
  RecordingQA qa;
  // These switches are read by the closures below at the moment of each call, so a test can flip
  // them halfway through without rebuilding the grammars.
  bool interactionsExist = true;
  bool learningExists = true;
  bool qaLoaded = false;
  bool secureInput = false;
  std::optional<TurnReference> activeTurn;
  std::vector<Spoken> spoken;
  std::vector<std::pair<AppState, std::string>> states;
  std::vector<std::string> hotwords;
  std::vector<std::string> logs;
  std::vector<std::string> lastStatus;
  std::vector<std::string> delivered;
  std::vector<std::pair<SpeechKind, std::string>> sentences;
  int cancelled = 0;
  int cleared = 0;
  TurnReference turn{Uuid::random(), 3, TurnMode::dictate};

  std::function<void(SpeechKind, std::string_view, std::string_view, std::string_view, std::optional<std::string>)>
  speaker() {
    return [this](SpeechKind kind, std::string_view, std::string_view project, std::string_view detail,
                  std::optional<std::string> language) {
      // The views are copied into strings because the caller's text need not outlive the call. The
      // first view, the source of the status, is dropped, so tests here cannot check it.
      spoken.push_back({kind, std::string(project), std::string(detail), std::move(language)});
    };
  }
  std::function<void(AppState, std::string)> stateSetter() {
    return [this](AppState state, std::string detail) { states.emplace_back(state, std::move(detail)); };
  }

  // A null pointer from the first closure stands for a build or state without learning. The last
  // closure does the same for the synthetic QA, which is absent unless a test sets qaLoaded.
  SpokenCorrectionGrammar corrections{{[this]() -> CorrectionIntegrationController* {
                                         return learningExists ? &learning : nullptr;
                                       },
                                       deliveries, clock, languages,
                                       [this](const std::string& word) { hotwords.push_back(word); }, stateSetter(),
                                       speaker(),
                                       [this]() -> UnifiedVoiceTurnSyntheticQA* { return qaLoaded ? &qa : nullptr; }}};
  // The answer leaves by several routes, each with its own recorder: the outcome of the turn, the
  // status kept for the menu, the state shown, and the speech.
  AgentProgressAnswer progress{{board, clock, languages, [this] { return secureInput; }, [this] { return activeTurn; },
                                [this](const TurnReference&, std::string_view outcome) { delivered.emplace_back(outcome); },
                                [this](const std::string& answer) { lastStatus.push_back(answer); }, stateSetter(),
                                speaker()}};
  // Cancelling the turn and clearing are only counted, which is enough to show that a consumed
  // utterance did each exactly once.
  LocalReplyGrammars grammars{{[this]() -> PendingInteractionReplies* {
                                 return interactionsExist ? &interactions : nullptr;
                               },
                               corrections, progress, [this](const TurnReference&) { ++cancelled; },
                               [this] { ++cleared; }, [this](std::string_view line) { logs.emplace_back(line); },
                               stateSetter(),
                               [this](SpeechKind kind, const std::string& sentence) {
                                 sentences.emplace_back(kind, sentence);
                               },
                               &languages}};

  // Places a delivery the given number of seconds in the past; the clock itself does not move. The
  // text must be one that DeliveredTurnRecord::make accepts, as its result is dereferenced at
  // once.
  void deliver(std::string_view finalText, double secondsAgo) {
    deliveries.append(*DeliveredTurnRecord::make(Uuid::random(), 1, "prev", finalText, finalText,
                                                 VoiceTurnWriteMutationSource::fidelityArtifact, std::nullopt,
                                                 std::nullopt,
                                                 clock.wallNow().adding(-secondsAgo)));
  }
  // What has to hold after a reply grammar declined: the turn is neither cancelled nor cleared,
  // nothing is logged and no draft is handed over.
  void untouched() {
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(cleared, 0);
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(interactions.handed.empty());
  }
};

// The token comes back in lower case without hyphens, so "3f9a-12b7" and "3F9A12B7" both end in
// the same "3f9a12b7". Three characters are enough, two are too few and 49 too many. One extra
// word in front, as in "so approve challenge abc", means the sentence is no longer a whole
// approval and yields no token.
TEST_F(LocalGrammars, ApprovalChallengeTokenOnlyOnAuthoritativeCompleteWholeSentences) {
  const struct {
    std::string raw;
    bool authoritative;
    bool complete;
    std::optional<std::string> token;
  } cases[] = {
      {"Please approve the challenge 3f9a-12b7.", true, true, "3f9a12b7"},
      {"批准 challenge：3F9A12B7", true, true, "3f9a12b7"},
      {"  确认challenge 0a1  ", true, true, "0a1"},
      {"approve challenge ab", true, true, std::nullopt},
      {"approve challenge " + std::string(49, 'a'), true, true, std::nullopt},
      {"approve the change", true, true, std::nullopt},
      {"so approve challenge abc", true, true, std::nullopt},
      {"approve challenge abc", false, true, std::nullopt},
      {"approve challenge abc", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalReplyGrammars::challengeToken(finalResult(c.authoritative, c.complete), c.raw), c.token) << c.raw;
  }
}

TEST_F(LocalGrammars, WithoutPendingInteractionsBothReplyGrammarsDeclineSilently) {
  // The closure now returns null, and both handlers have to cope with that before they use it.
  interactionsExist = false;
  EXPECT_FALSE(grammars.handleDictationApprovalChallenge(finalResult(true, true), "approve challenge 3f9a", turn));
  EXPECT_FALSE(grammars.handleDictationQuestionReply(finalResult(true, true), "main", turn));
  untouched();
}

// Follows one approval from the spoken sentence to the handed-over draft, which must carry the
// turn, the risk flags and the need for confirmation along with the token.
TEST_F(LocalGrammars, ApprovalChallengeConsumesOnlyAMatchingApprovalWithItsDraft) {
  interactions.target = PendingInteractionReplies::Target{"b", "i", ProviderInteractionKind::approval};
  EXPECT_TRUE(grammars.handleDictationApprovalChallenge(finalResult(true, true), "approve challenge 3f9a", turn));
  ASSERT_EQ(interactions.handed.size(), 1u);
  const RequestBoundReplyDraft& draft = interactions.handed.front();
  EXPECT_EQ(draft.challengeToken, "3f9a");
  EXPECT_EQ(draft.compilerVersion, "fn-approval-challenge-v1");
  EXPECT_TRUE(draft.requiresConfirmation);
  EXPECT_EQ(draft.turn, turn);
  EXPECT_EQ(draft.riskFlags, std::vector<std::string>{"flag"});
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(logs, std::vector<std::string>{"右 Ctrl 提交命中整句审批 challenge 语法；走审批应答通道"});

  interactions.target.reset();  // the token matches no pending approval
  EXPECT_FALSE(grammars.handleDictationApprovalChallenge(finalResult(true, true), "approve challenge 3f9a", turn));
  // Falling through to the question grammar must not turn the unmatched approval into an answer,
  // so this handler declines the sentence as well. The count below stays at the one draft from
  // before.
  EXPECT_FALSE(grammars.handleDictationQuestionReply(finalResult(true, true), "approve challenge 3f9a", turn));
  EXPECT_EQ(interactions.handed.size(), 1u);
}

// A whole approval sentence that no waiting approval matches is refused here and said so in the utterance's
// language; anything else is not this grammar's.
TEST_F(LocalGrammars, AChallengeNamingNoWaitingApprovalIsRefusedLocallyAndSaidSo) {
  // The first sentence holds no challenge, and the second is not authoritative. Neither may be
  // refused here, so both must leave no trace.
  EXPECT_FALSE(grammars.refuseUnboundApprovalChallenge(finalResult(true, true), "approve the change", turn));
  EXPECT_FALSE(grammars.refuseUnboundApprovalChallenge(finalResult(false, true), "approve challenge 3f9a", turn));
  untouched();
  EXPECT_TRUE(sentences.empty());

  EXPECT_TRUE(grammars.refuseUnboundApprovalChallenge(finalResult(true, true), "approve challenge 3f9a", turn));
  EXPECT_TRUE(grammars.refuseUnboundApprovalChallenge(finalResult(true, true), "批准 challenge 3f9a", turn));
  // Two refusals, each of which cancels and clears once. Nothing is handed over, because a refusal
  // must not reach the approval channel.
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(cleared, 2);
  EXPECT_TRUE(interactions.handed.empty());
  ASSERT_EQ(sentences.size(), 2u);
  // The utterance decides the language: the English sentence is answered in English, the one that
  // starts with 批准 in Chinese.
  EXPECT_EQ(sentences[0], std::make_pair(SpeechKind::failed, ApprovalGuidance::unmatchedChallengeSentence("en")));
  EXPECT_EQ(sentences[1], std::make_pair(SpeechKind::failed, ApprovalGuidance::unmatchedChallengeSentence("zh-Hans")));
  EXPECT_EQ(states.back(), std::make_pair(AppState::error, std::string("没有等待中的审批对应这个 challenge；未批准，也未发送")));
  EXPECT_EQ(logs.back(), "右 Ctrl 提交的审批 challenge 没有对应的等待中审批；本地拒绝，未发送");
}

TEST_F(LocalGrammars, QuestionReplyRefusesChallengesAndApprovalTargets) {
  interactions.target = PendingInteractionReplies::Target{"b", "i", ProviderInteractionKind::approval};
  // A target does exist here, but it waits for an approval, and a plain "main" must not settle
  // that.
  EXPECT_FALSE(grammars.handleDictationQuestionReply(finalResult(true, true), "main", turn));
  // A challenge is excluded before any target is looked for, but only on an authoritative complete result.
  const std::size_t looked = interactions.resolved.size();
  EXPECT_FALSE(grammars.handleDictationQuestionReply(finalResult(true, true), "approve challenge abc", turn));
  EXPECT_EQ(interactions.resolved.size(), looked);
  // With a question waiting and a result that is not authoritative, the same sentence is no longer
  // recognised as a challenge. It is then an ordinary reply and is handed over, still marked as
  // not authoritative and without a need for confirmation.
  interactions.target->kind = ProviderInteractionKind::question;
  EXPECT_TRUE(grammars.handleDictationQuestionReply(finalResult(false, true), "approve challenge abc", turn));
  ASSERT_EQ(interactions.handed.size(), 1u);
  EXPECT_EQ(interactions.handed.front().compilerVersion, "fn-request-bound-reply-v1");
  EXPECT_FALSE(interactions.handed.front().requiresConfirmation);
  EXPECT_FALSE(interactions.handed.front().authoritative);
  EXPECT_EQ(logs, std::vector<std::string>{"右 Ctrl 提交绑定唯一 durable pending question；走请求内回复通道"});
}

// ---- Spoken correction ----------------------------------------------------------------------------------------

TEST_F(LocalGrammars, CorrectionDeclinesWithoutLearningLongUtterancesAndBareRewritesWhenExplicitIsRequired) {
  // A recent delivery that contains 北京, the phrase to be corrected, so that the refusals below
  // cannot come from a missing text.
  deliver("今天去北京", 5);
  learningExists = false;
  EXPECT_FALSE(grammars.handleNaturalVoiceCorrection("不是 上海，是 北京", true, "r"));
  learningExists = true;
  // A bare rewrite is declined while the caller requires an explicit correction, which is the
  // second argument. The same words pass two lines further on, where it is false.
  EXPECT_FALSE(grammars.handleNaturalVoiceCorrection("把 北京 改成 上海", true, "r"));
  learning.answer = CorrectionLearningOutcome::accepted(CorrectionMemoryStage::oneShot);
  EXPECT_TRUE(grammars.handleNaturalVoiceCorrection("把 北京 改成 上海", false, "r"));

  // 120 characters are parsed, 121 passed on untouched.
  const std::string padded = "No, I said " + std::string(101, 'x') + ", not 北京";
  ASSERT_EQ(text::graphemeCount(padded), 120u);
  EXPECT_TRUE(grammars.handleNaturalVoiceCorrection(padded, true, "r"));
  EXPECT_FALSE(grammars.handleNaturalVoiceCorrection(padded + "x", true, "r"));
}

TEST_F(LocalGrammars, CorrectionThatCannotBindShowsWhyAndSpeaksTheNotFoundSentence) {
  // At 601 seconds this delivery is too old to be the one just corrected, so there is nothing to
  // bind to although its text would match.
  deliver("今天去北京", 601);
  EXPECT_TRUE(grammars.handleNaturalVoiceCorrection("不是 上海，是 北京", true, "r"));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.back(), std::make_pair(AppState::error, std::string("没有可绑定的立即前一条上屏回执，未学习")));

  deliver("今天去北京", 1);
  EXPECT_TRUE(grammars.handleNaturalVoiceCorrection("不是 上海，是 北京", true, "r"));
  // The delivery from a second ago lacks 上海 but does contain 北京, the wanted value. The message
  // therefore adds that the speaker may have named the two the wrong way round.
  EXPECT_EQ(states.back().second, "立即前一条上屏文本里没有「上海」，未学习；「北京」倒在原文里，方向反了请再说一次");
  // The cue has 30 characters and the message shows the first 24, which keeps a long phrase from
  // filling the display.
  const std::string longCue(30, 'q');
  EXPECT_TRUE(grammars.handleNaturalVoiceCorrection("change " + longCue + " to something", false, "r"));
  EXPECT_EQ(states.back().second, "立即前一条上屏文本里没有「" + longCue.substr(0, 24) + "」，未学习");

  ASSERT_EQ(spoken.size(), 3u);
  for (const Spoken& s : spoken) {
    EXPECT_EQ(s.kind, SpeechKind::question);
    EXPECT_EQ(s.project, "Personalization");
    EXPECT_EQ(s.detail, SpokenCorrectionGrammar::notFoundSentence);
  }
  EXPECT_EQ(spoken.front().language, "en") << "the sentence is English whatever the correction's language";
  // A correction that cannot bind must stop before learning, so neither a request nor a hot word
  // may exist.
  EXPECT_TRUE(learning.requests.empty());
  EXPECT_TRUE(hotwords.empty());
}

TEST_F(LocalGrammars, CorrectionOutcomesMapToStateHotWordAndSpeech) {
  // One delivery serves the whole table, since the cases differ in the answer that learning gives.
  deliver("meet Kavka at noon", 2);
  using Kind = CorrectionLearningOutcome::Kind;
  // An empty answer makes the double throw, and the grammar must turn that into an error state
  // rather than let it escape.
  struct Case {
    std::optional<CorrectionLearningOutcome> answer;
    AppState state;
    std::string detail;
    bool hotword;
    std::optional<std::string> sentence;
  };
  const std::string learned = "已记住：Kavka → Kafka";
  const std::vector<Case> cases{
      {CorrectionLearningOutcome::accepted(CorrectionMemoryStage::candidate), AppState::idle,
       learned + "（本轮生效；独立重复后长期生效）", true, "Correction learned and active for this session."},
      {CorrectionLearningOutcome::accepted(CorrectionMemoryStage::promoted), AppState::idle,
       learned + "（已晋升，长期生效）", true, "Correction promoted. It now applies to every future dictation."},
      {CorrectionLearningOutcome::duplicate(Kind::duplicateEvidence, "m1"), AppState::idle, "该纠错已记录过；本轮继续生效",
       true, std::nullopt},
      {CorrectionLearningOutcome::rejected(CorrectionRejection::noAttributedChange), AppState::error,
       "纠错未记录：归因校验失败（noAttributedChange）", false, std::nullopt},
      {CorrectionLearningOutcome::rejected(CorrectionRejection::sensitiveData), AppState::error,
       "纠错未记录：包含敏感信息，默认不学习", false, std::nullopt},
      {std::nullopt, AppState::error, "纠错未记录：归因或隐私校验失败", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Speech and hot words start empty for each case. The states pile up instead, which is why the
    // check below reads the last one.
    spoken.clear();
    hotwords.clear();
    learning.answer = c.answer;
    EXPECT_TRUE(grammars.handleNaturalVoiceCorrection("No, I said Kafka, not Kavka", true, "res-9"));
    EXPECT_EQ(states.back(), std::make_pair(c.state, c.detail));
    // The hot word is the wanted spelling, not the misheard one. A duplicate adds it too, because
    // the correction stays in force for the session; a rejection adds none.
    EXPECT_EQ(hotwords, c.hotword ? std::vector<std::string>{"Kafka"} : std::vector<std::string>{}) << c.detail;
    if (c.sentence) {
      ASSERT_EQ(spoken.size(), 1u);
      EXPECT_EQ(spoken.front().detail, *c.sentence);
      EXPECT_EQ(spoken.front().kind, SpeechKind::completed);
      EXPECT_EQ(spoken.front().language, "en");
    } else {
      EXPECT_TRUE(spoken.empty()) << c.detail;
    }
  }
  // The last request belongs to the throwing case and is there because the double stores it first.
  // Its signal ID is the result ID "res-9" with "voice_" in front, and it names the turn of the
  // delivery being corrected.
  const ExplicitVoiceCorrectionRequest& request = learning.requests.back();
  EXPECT_EQ(request.signalID, "voice_res-9");
  EXPECT_EQ(request.semanticReceiptID, "res-9");
  EXPECT_EQ(request.correctionOfTurnID, deliveries.entries().back().turnID.rawValue());
  EXPECT_EQ(request.cue, "Kavka");
  EXPECT_EQ(request.preferredValue, "Kafka");
  EXPECT_EQ(request.spokenCommand, "No, I said Kafka, not Kavka");
}

TEST_F(LocalGrammars, SyntheticQAFailsOnAnyCorrectionAttempt) {
  qaLoaded = true;
  // The words are no correction at all, yet the call is consumed: under synthetic QA the attempt
  // itself counts as the failure, before anything is parsed, shown or learned.
  EXPECT_TRUE(grammars.handleNaturalVoiceCorrection("hello there", true, "r"));
  EXPECT_EQ(qa.failures, std::vector<std::string>{"correction_mutation_attempted"});
  EXPECT_EQ(qa.effects, std::vector<std::string>{"correctionMutation"});
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(learning.requests.empty());
}

// Some rejections have a sentence of their own. Attribution failures share one and carry the name
// of the rejection in brackets, so the cause stays visible.
TEST(CorrectionRejectionDetail, NamedAndAttributionDetails) {
  EXPECT_EQ(SpokenCorrectionGrammar::correctionRejectionDetail(CorrectionRejection::emptyOrOversized), "词条为空或过长");
  EXPECT_EQ(SpokenCorrectionGrammar::correctionRejectionDetail(CorrectionRejection::blockedByTombstone),
            "该词已被明确遗忘，不再自动学习");
  EXPECT_EQ(SpokenCorrectionGrammar::correctionRejectionDetail(CorrectionRejection::sourceTurnMismatch),
            "归因校验失败（sourceTurnMismatch）");
}

// ---- Agents' progress -----------------------------------------------------------------------------------------

TEST_F(LocalGrammars, ProgressOnAnEmptyBoardIsKeptAndStillSpoken) {
  // With an active turn the answer also closes it, which shows below as the outcome "qa_answered".
  activeTurn = turn;
  EXPECT_FALSE(grammars.handleAgentProgressCommand("progress"));
  EXPECT_TRUE(lastStatus.empty());
  EXPECT_TRUE(grammars.handleAgentProgressCommand("Agent 进展怎么样？"));
  EXPECT_EQ(lastStatus, std::vector<std::string>{"还没有 agent session 汇报过事件。"});
  EXPECT_EQ(delivered, std::vector<std::string>{"qa_answered"});
  EXPECT_EQ(states.back(), std::make_pair(AppState::idle, std::string("Agent 进展已保留在菜单并播报；需要文本时请显式复制")));
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(spoken.front().kind, SpeechKind::progress);
  EXPECT_EQ(spoken.front().project, "Agents");
  // The expected text comes from the same board at the same frozen time, so the test checks that
  // the digest is passed on trimmed and does not depend on its wording.
  EXPECT_EQ(spoken.front().detail, text::trimmed(board.spokenDigest(4, clock.wallNow())));
  EXPECT_EQ(spoken.front().language, "zh-Hans");
}

TEST_F(LocalGrammars, ProgressListsTheBoardAndSecureInputKeepsNothing) {
  // One event on the board is enough to replace the empty-board sentence with a list under its
  // heading.
  board.triage("e1", "codex", "alpha", SpeechKind::completed, "tests pass", DelegatedSpeechScope::rootSession, clock.wallNow());
  EXPECT_TRUE(grammars.handleAgentProgressCommand("agent progress"));
  ASSERT_EQ(lastStatus.size(), 1u);
  EXPECT_TRUE(lastStatus.front().starts_with("Agent Sessions：\n")) << lastStatus.front();
  EXPECT_EQ(spoken.size(), 1u);

  // The command is still consumed, so it cannot end up as dictated text, but both counts stay at
  // one: the answer is neither kept nor spoken while a password may be on screen.
  secureInput = true;
  EXPECT_TRUE(grammars.handleAgentProgressCommand("agent progress"));
  EXPECT_EQ(lastStatus.size(), 1u);
  EXPECT_EQ(spoken.size(), 1u);
  EXPECT_EQ(states.back(), std::make_pair(AppState::error, std::string("密码/安全输入已开启；本机结果未复制、播报或保留")));
}

}  // namespace
}  // namespace roridud
