/*
 * Exercises the planner that turns a finished question and answer into a sealed envelope with a
 * content shape. The input passes through language detection, clean-up of the text and evidence
 * list, and the choice of a spoken summary, and the envelope rules judge the result, so a bad
 * combination surfaces as one of their errors. An agent proof changes that path: the answer's
 * bytes are then kept as given.
 */
#include <string>

#include <gtest/gtest.h>

#include "EnvelopeFixtures.hpp"
#include "ResponseOracle.hpp"
#include "response/envelope/model/QuestionAnswerResponsePlanner.hpp"

namespace roridud {
namespace {

QuestionAnswerResponseInput input(std::string answer) {
  QuestionAnswerResponseInput in;
  in.question = "What changed?";
  in.canonicalAnswer = std::move(answer);
  in.turnID = "T1";
  in.generation = 7;
  in.sealedAt = Date{787'000'000};
  return in;
}

// Long enough (over 280 characters) to be `longOrStructured` and carry a summary.
std::string longEnglish(std::string_view first) {
  // size() counts bytes, which equal characters in the ASCII texts used here. A first sentence of
  // 28 bytes grows by 56 at a time to 308, past both 280 and the loop's bound of 300.
  std::string text(first);
  while (text.size() < 300) text += " Everything else about the plan stays exactly as it was.";
  return text;
}

TEST(QuestionAnswerResponsePlanner, LanguageTagsTestKanaAndHangulBeforeHan) {
  const std::pair<std::string, std::string> cases[] = {
      {"東京の天気は晴れです。", "ja"},  // kanji with kana: Japanese, not Chinese
      {"今日は", "ja"},
      {"서울 날씨", "ko"},
      {"漢字와 한글", "ko"},
      {"明天下雨", "zh-Hans"},
      {"Plain words", "en"},
  };
  for (const auto& [text, tag] : cases) EXPECT_EQ(QuestionAnswerResponsePlanner::languageTag(text, ""), tag) << text;
  EXPECT_EQ(QuestionAnswerResponsePlanner::languageTag("", "天気は？"), "ja") << "the fallback decides an empty text";

  auto japanese = input("東京の天気は晴れです。");
  japanese.question = "天気は？";
  EXPECT_EQ(QuestionAnswerResponsePlanner::plan(japanese).envelope.language(), "ja");
  auto overridden = input("Hello there.");
  overridden.languageOverride = "zh-CN";
  EXPECT_EQ(QuestionAnswerResponsePlanner::plan(overridden).envelope.language(), "zh-Hans");
  // An override that is no language tag is dropped without an error, and the answer's own text
  // decides.
  overridden.languageOverride = "not a tag";
  EXPECT_EQ(QuestionAnswerResponsePlanner::plan(overridden).envelope.language(), "en");
}

TEST(QuestionAnswerResponsePlanner, HeaderFromTheTurn) {
  auto in = input("\r\n  The meeting moved.\r\nSee you.  \r\n");
  // The envelope header refuses repeated references, so the planner has to drop the second a while
  // keeping the first-seen order.
  in.evidenceRefs = {"a", "b", "a"};
  in.containsPersonalContext = true;
  const auto planned = QuestionAnswerResponsePlanner::plan(in);
  EXPECT_EQ(planned.envelope.responseID(), "answer-T1-7");
  EXPECT_EQ(planned.envelope.canonicalText(), "The meeting moved.\nSee you.");
  EXPECT_EQ(planned.envelope.evidenceRefs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(planned.envelope.sensitivity(), ResponseSensitivity::personal);
  EXPECT_FALSE(planned.envelope.requiredReceipt());
  EXPECT_EQ(planned.contentShape, ResponseContentShape::shortText);

  // Keeping the bytes leaves the carriage returns and outer spaces in place, so the sealed text
  // equals the input exactly.
  in.preserveCanonicalBytes = true;
  in.containsPersonalContext = false;
  EXPECT_EQ(QuestionAnswerResponsePlanner::plan(in).envelope.canonicalText(), in.canonicalAnswer);
  EXPECT_EQ(QuestionAnswerResponsePlanner::plan(in).envelope.sensitivity(), ResponseSensitivity::publicData);

  // An artifact must name a text mutation source, and this input sets none, so the envelope's rule
  // stops the plan.
  in.responseOutcome = ResponseOutcome::artifact;
  EXPECT_EQ(testing::outcomeOf([&] { (void)QuestionAnswerResponsePlanner::plan(in); }),
            "text_mutation_source is invalid.");
}

TEST(QuestionAnswerResponsePlanner, SummarySelection) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> gateway;
    std::optional<std::string> expected;
  };
  // Thirty copies of nine characters make 270. With the 24 characters put in front below, the
  // Chinese answer reaches 294 and so passes the 280 limit.
  std::string filler;
  for (int i = 0; i < 30; ++i) filler += "其他安排保持原样。";
  const std::string chinese = "会议改到周五下午三点。地点照旧，请提前十分钟到。" + filler;
  std::string longFirstSentence;
  while (longFirstSentence.size() < 216) longFirstSentence += "plans ";
  // The loop stops at 36 words of six characters, 216 in all. The word added next would end at
  // 223, beyond 220, so the cut falls at the space before it and the summary keeps 215 characters.
  const std::string cutSummary = longFirstSentence.substr(0, longFirstSentence.size() - 1);
  longFirstSentence += "changed. Other text.";
  // Terminators are tried in list order rather than by position: the summary of the Stop! answer
  // runs on to the full stop, although the exclamation mark comes earlier.
  const Case cases[] = {
      {"short answer: none", "The meeting moved to Friday.", "meeting moved Friday", std::nullopt},
      {"gateway summary grounded", longEnglish("The meeting moved to Friday."), "\r\nmeeting moved Friday\r\n",
       "meeting moved Friday"},
      {"gateway summary not grounded: extractive", longEnglish("The meeting moved to Friday."), "meeting moved Monday",
       "The meeting moved to Friday."},
      {"first terminator in list order", longEnglish("Stop! It moved. Really"), std::nullopt, "Stop! It moved."},
      {"Chinese sentence", chinese, std::nullopt, "会议改到周五下午三点。"},
      {"English summary of a Chinese answer", chinese, "meeting moved to Friday",
       "会议改到周五下午三点。"},
      {"cut at the last space within 220 characters", longEnglish(longFirstSentence), std::nullopt,
       cutSummary},
  };
  for (const auto& c : cases) {
    auto in = input(c.answer);
    in.gatewaySpokenSummary = c.gateway;
    EXPECT_EQ(QuestionAnswerResponsePlanner::plan(in).envelope.spokenSummary(), c.expected) << c.name;
  }

  // A later "不" makes the first sentence ungrounded, and the English gateway summary is in another language.
  auto negated = input("会议改到周五下午三点。地点不变。" + filler);
  negated.gatewaySpokenSummary = "The meeting moved to Friday.";
  EXPECT_EQ(QuestionAnswerResponsePlanner::plan(negated).envelope.spokenSummary(), std::nullopt);
}

TEST(QuestionAnswerResponsePlanner, ProvenAnswersKeepTheirBytesAndGatewaySummary) {
  const auto& fixture = testing::responseOracleFixture("terminal_proof", "with_summary");
  const auto proven = [&](std::string answer, std::optional<std::string> summary, std::string_view proof) {
    auto in = input(std::move(answer));
    in.turnID = testing::responseOracleFixture("envelope", "proven").at("envelope").at("turn_id");
    // The proof covers the document reference once, so planning succeeds below only because the
    // repeat is removed before the proof is compared.
    in.evidenceRefs = {"ctxev_00000000000000a1", "doc/β", "doc/β"};
    in.sourceAvailability = {{"ctxsrc_0123456789abcdef", true, ResponseSourceState::available},
                             {"mail/β", false, ResponseSourceState::degraded}};
    in.gatewaySpokenSummary = std::move(summary);
    in.agentReceiptProof = testing::oracleProof(proof);
    return in;
  };
  const std::string text = fixture.at("canonical_text");
  const std::string summary = fixture.at("spoken_summary");
  // The proven text is short: the gateway's summary may not ride on it.
  EXPECT_EQ(testing::outcomeOf([&] { (void)QuestionAnswerResponsePlanner::plan(proven(text, summary, "with_summary")); }),
            "A short response cannot carry a spoken summary.");
  const auto planned = QuestionAnswerResponsePlanner::plan(proven(text, std::nullopt, "without_summary"));
  EXPECT_EQ(planned.envelope.canonicalText(), text);
  EXPECT_EQ(planned.envelope.spokenSummary(), std::nullopt);
  // Without a proof the leading space would be trimmed away. Here it stays, and the text no longer
  // matches the one the proof binds.
  EXPECT_EQ(testing::outcomeOf([&] { (void)QuestionAnswerResponsePlanner::plan(proven(" " + text, std::nullopt, "without_summary")); }),
            "agent_receipt_proof is invalid.")
      << "with a proof the bytes are not trimmed";
}

}  // namespace
}  // namespace roridud
