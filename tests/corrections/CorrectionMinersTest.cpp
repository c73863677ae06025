/*
 * Tests the text side of learning from corrections: finding where an inserted text now stands in a
 * field, comparing it with what was inserted, and drawing out pairs of wrong and preferred terms.
 * The readback miner first cuts a span from the field's value, and the edit pair miner then
 * compares that span with the insertion. Corrections spoken within one utterance take another
 * path, from the raw transcript and its polished version straight to pairs. Most checks are
 * tables, and many expect no result, because a doubtful edit must not be learned.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Text.hpp"
#include "corrections/EditPairMiner.hpp"
#include "corrections/SpanReadbackMiners.hpp"

namespace roridud {
namespace {

// The span found where no delivery proved the insertion's bounds.
std::optional<std::string> unboundedSpan(std::string_view injected, std::string_view value) {
  return AnchoredEditReadbackMiner::editedSpan(injected, value, std::nullopt);
}

std::vector<std::string> tokenTexts(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& token : EditPairMiner::tokenize(text)) out.push_back(token.text);
  return out;
}

TEST(EditPairMiner, TokensKeepWordsWholeAndHanAlone) {
  // Latin letters and digits form one token, while a full stop ends it, so "v2.1" becomes three
  // tokens. Spaces separate tokens and yield none themselves.
  EXPECT_EQ(tokenTexts("GPT4模型 v2.1版本!"),
            (std::vector<std::string>{"GPT4", "模", "型", "v2", ".", "1", "版", "本", "!"}));
  // Han numerals are numbers: they join a neighbouring word token, and run together.
  EXPECT_EQ(tokenTexts("A一 三十 我"), (std::vector<std::string>{"A一", "三十", "我"}));
  const auto tokens = EditPairMiner::tokenize("ab 我c");
  ASSERT_EQ(tokens.size(), 3u);
  // Offsets count bytes and the end is exclusive: the Han character starts after "ab " at 3 and
  // takes three bytes in UTF-8, so it ends at 6, where "c" begins without a gap.
  EXPECT_EQ(tokens[1], (EditPairMiner::Token{"我", 3, 6}));
  EXPECT_EQ(tokens[2], (EditPairMiner::Token{"c", 6, 7}));
}

TEST(EditPairMiner, TableOfEdits) {
  struct Case {
    std::string name;
    std::string original;
    std::string edited;
    std::optional<std::string> anchor;
    int maxPairs;
    std::vector<MinedEditPair> expected;
  };
  std::string manyTokens;
  // With the word added in the table this makes 602 tokens per side, in a text still far smaller
  // than the oversized case.
  for (int i = 0; i < 601; ++i) manyTokens += "w ";
  // A changed number is a new fact and not a misheard word, so 3.5 to 4.5 gives nothing, while
  // "gpt4" to "gpt5" mixes letters with digits and counts. A lone changed Han character says too
  // little and takes a neighbour along: the right one if it is Han, otherwise the left.
  // Neighbouring changed words form one pair. The oversized sides have 5 + 16,380 = 16,385 bytes.
  const std::vector<Case> cases{
      {"identical", "we use Kubernetes", "we use Kubernetes", std::nullopt, 3, {}},
      {"empty side", "we use Kubernetes", "", std::nullopt, 3, {}},
      {"oversized side", "cuba " + std::string(16380, 'a'), "kube " + std::string(16380, 'a'), std::nullopt, 3, {}},
      {"too many tokens", manyTokens + "cuba", manyTokens + "kube", std::nullopt, 3, {}},
      {"letter case only", "we use kubernetes", "we use Kubernetes", std::nullopt, 3, {}},
      {"amount", "it costs 3.5 dollars", "it costs 4.5 dollars", std::nullopt, 3, {}},
      {"percentage", "up 50% today", "up 60% today", std::nullopt, 3, {}},
      {"time", "meet at 12:30 ok", "meet at 13:45 ok", std::nullopt, 3, {}},
      {"letters and digits", "the gpt4 model", "the gpt5 model", std::nullopt, 3, {{"gpt4", "gpt5"}}},
      {"pure insertion", "we deploy it", "we quickly deploy it", std::nullopt, 3, {}},
      {"pure deletion", "we quickly deploy it", "we deploy it", std::nullopt, 3, {}},
      {"two words", "I like cuba nettie today", "I like kube netes today", std::nullopt, 3,
       {{"cuba nettie", "kube netes"}}},
      {"Han widened right", "我们用张三部署", "我们用章三部署", std::nullopt, 3, {{"张三", "章三"}}},
      {"Han widened left at the end", "你好张", "你好章", std::nullopt, 3, {{"好张", "好章"}}},
      {"Han widened left before Latin", "用张 OK", "用章 OK", std::nullopt, 3, {{"用张", "用章"}}},
      {"three Han not widened", "我们用张三丰部署", "我们用李四光部署", std::nullopt, 3, {{"张三丰", "李四光"}}},
      {"edit outside the dictation", "we use cuba", "we use kube", std::string("something else"), 3, {}},
      {"edit inside the dictation", "we use cuba", "we use kube", std::string("We use Cuba."), 3, {{"cuba", "kube"}}},
      {"no pairs wanted", "we use cuba", "we use kube", std::nullopt, 0, {}},
      {"first three runs", "a1 x b1 x c1 x d1 x e1", "a2 x b2 x c2 x d2 x e2", std::nullopt, 3,
       {{"a1", "a2"}, {"b1", "b2"}, {"c1", "c2"}}},
      {"a repeated pair does not count", "a1 x a1 x c1 x d1", "a2 x a2 x c2 x d2", std::nullopt, 3,
       {{"a1", "a2"}, {"c1", "c2"}, {"d1", "d2"}}},
  };
  for (const Case& c : cases) {
    // The anchor is the dictated text, and a pair counts only if its original side occurs there,
    // letter case aside. The view points into the table's own string, which outlives the call.
    const auto anchor = c.anchor ? std::optional<std::string_view>(*c.anchor) : std::nullopt;
    // The limit counts distinct pairs: with a1 changed twice among four runs, the limit of three
    // still leaves room for c1 and d1.
    EXPECT_EQ(EditPairMiner::minePairs(c.original, c.edited, anchor, c.maxPairs), c.expected) << c.name;
  }
}

TEST(AnchoredEditReadbackMiner, TableOfRetypedWordsInShortAndLongDictations) {
  // Users dictate short texts: under 48 characters the probes overlap, and an edit must be found all the same.
  struct Case {
    std::string name;
    std::string injected;
    std::string value;
    std::optional<std::string> span;
    std::vector<MinedEditPair> pairs;
  };
  const std::string shortChinese = "我们今天下午的新服务部署用的是 Cubanetes";
  const std::string shortChineseEdited = "我们今天下午的新服务部署用的是 Kubernetes";
  const std::string longChinese = "我们今天下午先把新的服务打包好，然后在测试环境里验证一遍，最后部署用的是 Cubanetes";
  const std::string longChineseEdited = "我们今天下午先把新的服务打包好，然后在测试环境里验证一遍，最后部署用的是 Kubernetes";
  const std::string shortest = "我们用 Cubanetes 部署新的服务和数据库";  // 24 characters
  const std::string shortestEdited = "我们用 Kubernetes 部署新的服务和数据库";
  const std::string english = "Cuba Nettie runs all our new services";
  const std::string englishEdited = "Kubernetes runs all our new services";
  const std::string middle = "please deploy the cubanetes cluster today";
  const std::string middleEdited = "please deploy the kubernetes cluster today";
  // Without bounds the span may take in nearby text from the field, so the heading and the
  // sentences around an edited insertion come back with it. An intact insertion comes back alone,
  // even with text before it. With most of it deleted there is no span.
  const std::vector<Case> cases{
      {"short, last word retyped", shortChinese, shortChineseEdited, shortChineseEdited,
       {{"Cubanetes", "Kubernetes"}}},
      {"short, after other text", shortChinese, "会议记录：\n" + shortChineseEdited, "会议记录：\n" + shortChineseEdited,
       {{"Cubanetes", "Kubernetes"}}},
      {"shortest, middle word retyped", shortest, "前面。" + shortestEdited + "。后面",
       "前面。" + shortestEdited + "。后面", {{"Cubanetes", "Kubernetes"}}},
      {"short English, first words retyped", english, englishEdited, englishEdited,
       {{"Cuba Nettie", "Kubernetes"}}},
      {"short English, middle word retyped", middle, "Notes: " + middleEdited + " ok", "Notes: " + middleEdited + " ok",
       {{"cubanetes", "kubernetes"}}},
      {"short, intact", shortChinese, "前面。" + shortChinese, shortChinese, {}},
      {"short, mostly deleted", shortChinese, "我们今天", std::nullopt, {}},
      {"long, last word retyped", longChinese, longChineseEdited, longChineseEdited, {{"Cubanetes", "Kubernetes"}}},
  };
  for (const Case& c : cases) {
    const auto span = AnchoredEditReadbackMiner::editedSpan(c.injected, c.value, std::nullopt);
    EXPECT_EQ(span, c.span) << c.name;
    // An intact insertion has no edit to mine, so only changed spans go on to the pair miner.
    if (!span || *span == c.injected) continue;
    // The insertion serves both as the original and as the anchor. The surrounding text picked up
    // in the span is an addition with no original side, so it forms no pair of its own.
    EXPECT_EQ(EditPairMiner::minePairs(c.injected, *span, c.injected, 3, EditedTextEnds::seams), c.pairs) << c.name;
  }
}

TEST(AnchoredEditReadbackMiner, FindsTheSpanWhereTheInsertionStood) {
  const std::string injected = "The quick brown fox jumps over the lazy dog near the river bank";
  const std::string before(40, 'x');
  const std::string after(40, 'y');
  // Intact insertions come back whole, however short.
  EXPECT_EQ(unboundedSpan(injected, before + injected + after), injected);
  // This insertion has 23 characters and is still found, because an exact match needs no probes.
  // The same text with one letter changed is lost further down.
  EXPECT_EQ(unboundedSpan("we use Kubernetes here!", "a we use Kubernetes here! b"),
            "we use Kubernetes here!");
  EXPECT_EQ(unboundedSpan("", "anything"), std::nullopt);
  // An edited insertion of 23 characters is too short to be found again.
  EXPECT_EQ(unboundedSpan("we use Kubernetes here!", "we use Cubernetes here!"), std::nullopt);

  // Edited in the middle: the span is the edited text with 24 characters of context on each side.
  const std::string edited = "The quick brown fox leaps over the lazy dog near the river bank";
  // 40 characters stand on each side, and 24 of each are kept, so the expected text is longer than
  // the edited insertion by 48.
  EXPECT_EQ(unboundedSpan(injected, before + edited + after),
            std::string(24, 'x') + edited + std::string(24, 'y'));
  // In Chinese, counted in characters.
  const std::string chinese = "我们今天下午用Kubernetes部署新的服务然后观察日志再决定下一步";
  const std::string chineseEdited = "我们今天下午用K8s部署新的服务然后观察日志再决定下一步";
  // Only three characters stand on each side, so the context ends at the edges of the field.
  // Counted in bytes, 24 would cover just eight Han characters.
  EXPECT_EQ(unboundedSpan(chinese, "前言。" + chineseEdited + "。后记"),
            "前言。" + chineseEdited + "。后记");

  // Most of it deleted: fewer than two probes remain.
  EXPECT_EQ(unboundedSpan(injected, before + "The quick" + after), std::nullopt);
  // Two probes found far apart: the span would be longer than 1.5 times the insertion plus 64.
  EXPECT_EQ(unboundedSpan("abcdefghijklmnopqrstuvwx", "abcdefgh" + std::string(200, 'z') + "qrstuvwx"),
            std::nullopt);
}

// The bounds a delivery records of a text it wrote between `before` and `after`: their nearest 16 UTF-16 units.
InsertedTextBounds boundsBetween(std::string_view before, std::string_view after) {
  // Keeps the end of the text before and the start of the text after, plus the full length of
  // both. "Meeting notes, Tuesday: " has 24 units, so the cut falls at 8 and leaves "notes,
  // Tuesday: "; a text of 16 units or fewer is kept whole.
  const std::size_t units = text::utf16Length(before);
  // Lengths are in UTF-16 units but substr needs bytes, hence the conversion. The cut must fall
  // between two characters, as it does here, where each character is one unit.
  const std::size_t from = units > 16 ? *text::byteOffsetFromUtf16Offset(before, units - 16) : 0;
  return InsertedTextBounds::of(before.substr(from), text::utf16Prefix(after, 16),
                                static_cast<std::int64_t>(units), static_cast<std::int64_t>(text::utf16Length(after)));
}

TEST(AnchoredEditReadbackMiner, TheDeliveredBoundsCutTheSpanAndKeepTheUsersOwnTextOut) {
  struct Case {
    std::string name;
    std::string before;  // the field at delivery: before, the inserted text, after
    std::string inserted;
    std::string after;
    std::string value;  // the field read back
    std::optional<std::string> span;
    std::vector<MinedEditPair> pairs;
  };
  const std::string report = "Please send the quarterly report to Jon";
  const std::string fixed = "Please send the quarterly report to John";
  const std::string own = " my diagnosis is stage";
  // Text that stood beside the insertion at delivery marks where the span ends, so the user's own
  // words stay out. Words added later can't be told apart by bounds: they remain in the span, and
  // the pair miner has to drop them. Neighbours are found even after moving, as with "Draft. " put
  // in front. If nothing is left between them, or "x " now occurs twice and the place is unclear,
  // there is no span.
  const std::vector<Case> cases{
      {"the user's words stood after it", "", report, own, fixed + own, fixed, {{"Jon", "John"}}},
      {"the user wrote on after it", "", report, "", fixed + own, fixed + own, {}},
      {"Chinese, the user's words stood after it", "", "请把季度报告发给张珊", "我的诊断是晚期",
       "请把季度报告发给张三我的诊断是晚期", "请把季度报告发给张三", {{"张珊", "张三"}}},
      {"Chinese, the user wrote on after it", "", "请把季度报告发给张珊", "", "请把季度报告发给张三我的诊断是晚期",
       "请把季度报告发给张三我的诊断是晚期", {}},
      {"a short dictation edited in place", "会议记录：", "我们用 Cubanetes 部署", "。下一步",
       "会议记录：我们用 Kubernetes 部署。下一步", "我们用 Kubernetes 部署", {{"Cubanetes", "Kubernetes"}}},
      {"text written before it moved it", "Meeting notes, Tuesday: ", "we use cubanetes", "",
       "Draft. Meeting notes, Tuesday: we use kubernetes", "we use kubernetes", {{"cubanetes", "kubernetes"}}},
      {"deleted", "a: ", "we use cubanetes", " b", "a:  b", std::nullopt, {}},
      {"a short neighbour found again in words written before it", "x ", "Jon said hi", "", "my x x John said hi",
       std::nullopt, {}},
      {"the user wrote on between it and the text after it", "", report, " Bye.", fixed + own + " Bye.", fixed + own, {}},
  };
  for (const Case& c : cases) {
    // The bounds are taken from the field as it was at delivery, the value from the field as it is
    // now; mixing the two up would hide the very change being sought.
    const auto span = AnchoredEditReadbackMiner::editedSpan(c.inserted, c.value, boundsBetween(c.before, c.after));
    EXPECT_EQ(span, c.span) << c.name;
    if (!span) continue;
    // The seams setting matters in the cases where the user wrote on: "Jon" would otherwise pair
    // with "John my diagnosis is stage" and carry private words into what is learned.
    EXPECT_EQ(EditPairMiner::minePairs(c.inserted, *span, c.inserted, 3, EditedTextEnds::seams), c.pairs) << c.name;
  }
}

TEST(EditPairMiner, AnEditAtASeamIsKeptOnlyAsARespelling) {
  using enum EditedTextEnds;
  struct Case {
    std::string name;
    std::string original;
    std::string edited;
    EditedTextEnds ends;
    std::vector<MinedEditPair> expected;
  };
  // At a seam, the first or last word may have foreign text attached, so a changed word there must
  // still resemble the original. "cubanetes" to "kubernetes" passes, "Jon" to "Johnstage" does
  // not. With ownTextOnly the same kind of edit is accepted whole, as nobody else's words can be
  // at the ends. An edit inside the text touches no seam and isn't held to this.
  const std::vector<Case> cases{
      {"words written on after the last word", "report to Jon", "report to John my diagnosis", seams, {}},
      {"the same in a draft that is all ours", "report to Jon", "report to John my diagnosis", ownTextOnly,
       {{"Jon", "John my diagnosis"}}},
      {"letters glued to the last word", "report to Jon", "report to Johnstage", seams, {}},
      {"Chinese written on after the last word", "发给张珊", "发给张三我的诊断", seams, {}},
      {"a respelled last word", "we use cubanetes", "we use kubernetes", seams, {{"cubanetes", "kubernetes"}}},
      {"respelled first words", "Cuba Nettie runs it", "Kubernetes runs it", seams, {{"Cuba Nettie", "Kubernetes"}}},
      {"words written before the first word", "Cuba runs it", "My diagnosis Kuba runs it", seams, {}},
      {"an edit inside", "send the cuba report", "send the kube report", seams, {{"cuba", "kube"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditPairMiner::minePairs(c.original, c.edited, std::nullopt, 3, c.ends), c.expected) << c.name;
  }
}

using Mined = InUtteranceSelfCorrectionMiner::Mined;

TEST(InUtteranceSelfCorrectionMiner, KeepsCorrectionsThePolishedTextApplied) {
  // A result holds the whole spoken clause, the wrong term and the preferred one. The polished
  // text serves as the witness: it must contain the preferred term and no longer the wrong one.
  EXPECT_EQ(InUtteranceSelfCorrectionMiner::pairs("I use Kubernets, make that Kubernetes", "I use Kubernetes.", 2),
            (std::vector<Mined>{{"Kubernets, make that Kubernetes", "Kubernets", "Kubernetes"}}));
  // The polished text kept the wrong term: nothing is learned.
  EXPECT_TRUE(
      InUtteranceSelfCorrectionMiner::pairs("I use Kubernets, make that Kubernetes", "I use Kubernets Kubernetes.", 2)
          .empty());
  EXPECT_EQ(InUtteranceSelfCorrectionMiner::pairs("我们用张三，不对，是章三部署", "我们用章三部署", 2),
            (std::vector<Mined>{{"张三，不对，是章三", "张三", "章三"}}));
  // Either text being empty gives no pairs, since there is nothing to correct or nothing to
  // confirm it. A raw text of 32,769 bytes is turned away for its size.
  EXPECT_TRUE(InUtteranceSelfCorrectionMiner::pairs("", "x", 2).empty());
  EXPECT_TRUE(InUtteranceSelfCorrectionMiner::pairs("a, make that b", "", 2).empty());
  EXPECT_TRUE(InUtteranceSelfCorrectionMiner::pairs(std::string(32769, 'a'), "aa", 2).empty());
}

TEST(InUtteranceSelfCorrectionMiner, LimitAndRepeatedCues) {
  // Four corrections are spoken, but the last repeats the cue "Kafca".
  const std::string raw =
      "我们用张三，不对，是章三。then Kafca, make that Kafka. and Rabbitt, make that Rabbit. Kafca, make that Kafka";
  const std::string polished = "我们用章三。then Kafka. and Rabbit. Kafka";
  // Chinese clauses come first, then English in text order.
  EXPECT_EQ(InUtteranceSelfCorrectionMiner::pairs(raw, polished, 2),
            (std::vector<Mined>{{"张三，不对，是章三", "张三", "章三"}, {"Kafca, make that Kafka", "Kafca", "Kafka"}}));
  // There is room for five, yet the repeated "Kafca" is counted once and three remain.
  EXPECT_EQ(InUtteranceSelfCorrectionMiner::pairs(raw, polished, 5).size(), 3u);
}

TEST(InUtteranceSelfCorrectionMiner, AlignsTheClosestRespelling) {
  using Aligned = InUtteranceSelfCorrectionMiner::AlignedTerms;
  // The wrong term is sought at the end of the left text and the preferred one at the start of the
  // right, and their lengths in words may differ: here two words match one, and "cluster" is left
  // off.
  EXPECT_EQ(InUtteranceSelfCorrectionMiner::alignTermPair("we deploy on Cuba Nettie's", "Kubernetes cluster"),
            (Aligned{"Cuba Nettie's", "Kubernetes"}));
  // No ending of the left text is close enough to "Kubernetes", so no pair is forced from words
  // that merely stand next to each other.
  EXPECT_EQ(InUtteranceSelfCorrectionMiner::alignTermPair("we deploy on Azure", "Kubernetes tonight"), std::nullopt);
  EXPECT_EQ(InUtteranceSelfCorrectionMiner::alignTermPair("we deploy on Kubernets", "Kubernetes tonight"),
            (Aligned{"Kubernets", "Kubernetes"}));
  // Only letter case differs: not a respelling.
  EXPECT_EQ(InUtteranceSelfCorrectionMiner::alignTermPair("kafka", "Kafka"), std::nullopt);
  EXPECT_EQ(InUtteranceSelfCorrectionMiner::alignTermPair("", "Kafka"), std::nullopt);
}

}  // namespace
}  // namespace roridud
