/*
 * Pins how spoken or written text is reduced to a comparable form and how an expected atom is then
 * found in it. Hand-written examples fix the intended results, and a second test replays vectors
 * printed by an external oracle, one JSON object per line. Tokens and CJK segments are taken from
 * normalized text, while matching and the review digest start from raw text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "qa/SyntheticQACampaign.hpp"
#include "support/CheckoutPaths.hpp"
#include "support/OracleOutput.hpp"

namespace roridud {
namespace {

using C = SyntheticQACampaign;

TEST(SyntheticQASemanticTextTest, TheDocumentedExamplesHold) {
  EXPECT_EQ(C::normalizedSemanticText("At 3:15 P.M."), "at clock3h15 pm");
  EXPECT_EQ(C::normalizedSemanticText("下午三点十五分"), "clock3h15 pm");
  EXPECT_EQ(C::semanticTokens(C::normalizedSemanticText("3:15 pm")), (std::vector<std::string>{"clock3h15", "pm"}));
  // All four spellings must collapse into one token, so a decimal compares equal however it was
  // said.
  for (const char* spelling : {"8 point 12", "8.12", "8 dot 12", "八点十二"}) {
    EXPECT_EQ(C::normalizedSemanticText(spelling), "8dot12") << spelling;
  }
  EXPECT_EQ(C::normalizedSemanticText("twenty"), "twenty");
  EXPECT_EQ(C::semanticTokens(C::normalizedSemanticText("fifteen seconds")),
            (std::vector<std::string>{"15", "second"}));

  struct Match {
    const char* atom;
    const char* text;
    bool matches;
  };
  // Latin atoms need whole, adjacent tokens: "York" is not found in "Yorkshire", nor "New York" in
  // "new and old york". A CJK atom may sit inside a longer run. The last two rows show that an
  // atom can fail to match even itself.
  const Match cases[] = {
      {"3:15 pm", "At 3:15 P.M.", true},
      {"3:15 pm", "下午三点十五分", true},
      {"New York", "we flew to new york today", true},
      {"New York", "new and old york", false},
      {"York", "Yorkshire", false},
      {"天气", "今天天气很好", true},
      {"你好，世界", "你好，世界", false},
      {"!!!", "!!!", false},
  };
  for (const Match& c : cases) EXPECT_EQ(C::matches(c.atom, c.text), c.matches) << c.atom << " in " << c.text;

  // Width, accents, case, punctuation and repeated spaces do not change the digest, but a space
  // between CJK words does.
  EXPECT_EQ(C::reviewReferenceDigest("Ｃａｆé, NEW-york!"), C::reviewReferenceDigest("cafe new   york"));
  EXPECT_NE(C::reviewReferenceDigest("今天 天气"), C::reviewReferenceDigest("今天天气"));
  EXPECT_EQ(C::reviewReferenceDigest(""), crypto::sha256Hex(std::string_view()));
}

// Every vector of the independent python3 model (tools/qa-oracle): full-width forms, accents, Hangul, kana,
// CJK beside Latin, clock times and decimals, the empty text.
TEST(SyntheticQASemanticTextTest, AgreesWithTheIndependentOracle) {
  const std::string output = testing::oracleOutput(RORIDUD_QA_ORACLE, "vectors");
  std::istringstream lines(output);
  std::size_t texts = 0;
  std::size_t pairs = 0;
  for (std::string line; std::getline(lines, line);) {
    const json::Value vector = json::parse(line);
    // The "atom" key marks a matching vector; a line without it is a normalization vector.
    if (vector.contains("atom")) {
      ++pairs;
      EXPECT_EQ(C::matches(vector["atom"].get<std::string>(), vector["text"].get<std::string>()),
                vector["matches"].get<bool>())
          << line;
      continue;
    }
    ++texts;
    const std::string text = vector["text"].get<std::string>();
    const std::string normalized = C::normalizedSemanticText(text);
    EXPECT_EQ(normalized, vector["normalized"].get<std::string>()) << line;
    EXPECT_EQ(C::semanticTokens(normalized), vector["tokens"].get<std::vector<std::string>>()) << line;
    EXPECT_EQ(C::cjkSemanticSegments(normalized), vector["segments"].get<std::vector<std::string>>()) << line;
    EXPECT_EQ(C::reviewReferenceDigest(text), vector["digest"].get<std::string>()) << line;
  }
  // Without these minimums, empty or truncated oracle output would pass with few or no comparisons
  // made.
  ASSERT_GE(texts, 40u) << output;
  ASSERT_GE(pairs, 20u) << output;
}

}  // namespace
}  // namespace roridud
