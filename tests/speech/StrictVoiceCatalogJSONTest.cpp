/*
 * Feeds JSON text to the strict parser and checks which inputs it takes, how it decodes values and
 * where its limits lie. The accept-or-refuse tables go through parses, which turns a ParseFailure
 * into false and also checks its code, so a refusal with another code still fails the test. The
 * fuzz test repeats that check inline with an ASSERT, which ends the test at the first wrong code.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/Json.hpp"
#include "speech/catalog/StrictVoiceCatalogJSON.hpp"

namespace roridud {
namespace {

namespace sj = strict_voice_catalog_json;

// Only ParseFailure counts as a refusal. An exception of another type leaves this function and
// fails the calling test.
bool parses(const std::string& text) {
  try {
    (void)sj::parse(text);
    return true;
  } catch (const sj::ParseFailure& failure) {
    EXPECT_EQ(failure.code(), sj::ParseError::invalid);
    return false;
  }
}

std::string nestedArrays(int count, const std::string& innermost) {
  return std::string(static_cast<std::size_t>(count), '[') + innermost + std::string(static_cast<std::size_t>(count), ']');
}

TEST(StrictVoiceCatalogJSON, AcceptsAndRefusesByTheStrictRules) {
  // The nesting limit counts values, not just brackets: 17 arrays with nothing inside pass, but a
  // 1 inside the 17th sits at level 18 and is refused, as an 18th array is.
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {" \t\r\n[] \r\n\t", true},
      {R"({"a":1,"b":[true,false,null],"c":"x"})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {"[,1]", false},
      {"{a:1}", false},
      {R"({"a" 1})", false},
      {"{} x", false},
      {"", false},
      {"  ", false},
      {"1.0", false},
      {"1e3", false},
      {"2E0", false},
      {"+1", false},
      {"01", false},
      {"-01", false},
      {"00", false},
      {"-", false},
      {"--1", false},
      {"-0", true},
      {"\xEF\xBB\xBF{}", false},
      {"[1,\f2]", false},
      {"[1,\v2]", false},
      {"\"a\tb\"", false},
      {R"("a\tb")", true},
      {R"("\ud83d\ude00")", true},
      {R"("\ude00")", false},
      {R"("\ud83dx")", false},
      {R"("\ud83d\u0041")", false},
      {R"("\u00g0")", false},
      {R"("\u0000")", true},
      {R"("\q")", false},
      {"\"\xC3\"", false},
      {"\"\x7F\xC3\xA9\"", true},
      {"True", false},
      {"tru", false},
      {"truex", false},
      {"[nul]", false},
      {"[null]", true},
      {nestedArrays(17, ""), true},
      {nestedArrays(17, "1"), false},
      {nestedArrays(18, ""), false},
  };
  for (const auto& [text, accepted] : cases) EXPECT_EQ(parses(text), accepted) << text;
}

TEST(StrictVoiceCatalogJSON, DecodesEscapesAndKeepsIntegersExact) {
  const auto value = sj::parse(R"({"s":"\ud83d\ude00\uD83D\uDE00\/","n":-12,"z":-0,"big":18446744073709551615,)"
                               R"("over":18446744073709551616,"min":-9223372036854775808,"under":-9223372036854775809,)"
                               R"("huge":1)" + std::string(400, '0') + "}");
  // Dereferences the member without a null check, so it may only be used with keys that the
  // document above contains.
  const auto at = [&](const char* key) -> const json::Value& { return *sj::member(value, key); };
  EXPECT_EQ(at("s"), "\U0001F600\U0001F600/");
  EXPECT_EQ(json::write(at("n")), "-12");
  // The minus sign of -0 survives parsing. That is why uint64 gives nothing for it while int64
  // gives 0.
  EXPECT_EQ(json::write(at("z")), "-0");
  EXPECT_EQ(sj::int64(at("n")), -12);
  EXPECT_EQ(sj::uint64(at("n")), std::nullopt);
  EXPECT_EQ(sj::uint64(at("z")), std::nullopt);
  EXPECT_EQ(sj::int64(at("z")), 0);
  EXPECT_EQ(sj::uint64(at("big")), UINT64_MAX);
  EXPECT_EQ(sj::int64(at("big")), std::nullopt);
  // Integers past 64 bits still parse and only the conversions refuse them. The value under huge
  // has 401 digits, beyond even the range of a double.
  for (const char* beyond : {"over", "under", "huge"}) {
    EXPECT_EQ(sj::uint64(at(beyond)), std::nullopt) << beyond;
    EXPECT_EQ(sj::int64(at(beyond)), std::nullopt) << beyond;
  }
  EXPECT_EQ(sj::int64(at("min")), INT64_MIN);
  EXPECT_EQ(sj::uint64(at("s")), std::nullopt);
  EXPECT_EQ(sj::member(value, "absent"), nullptr);
}

TEST(StrictVoiceCatalogJSON, CanonicallyEquivalentKeysAreDuplicates) {
  // The first key is a single precomposed letter, the second an e followed by a combining acute
  // accent. Their bytes differ, so a plain byte comparison would miss the duplicate.
  EXPECT_FALSE(parses("{\"\xC3\xA9\":1,\"e\xCC\x81\":2}"));
}

TEST(StrictVoiceCatalogJSON, BoundsTheNumberOfValues) {
  std::string exact = "[";
  for (int i = 0; i < 2047; ++i) exact += i ? ",0" : "0";
  exact += "]";
  EXPECT_TRUE(parses(exact));  // the array and 2,047 elements
  std::string over = exact;
  // Goes in just before the closing bracket, so the text stays well formed and only the count, now
  // 2,049, can cause the refusal.
  over.insert(over.size() - 1, ",0");
  EXPECT_FALSE(parses(over));
  // The enclosing object is a value too: 1 + 1 + 2,047 = 2,049.
  EXPECT_FALSE(parses(R"({"k":)" + exact + "}"));
}

// Random bytes and mutations of a real catalog document: every input either parses or fails with the one typed
// error; nothing else escapes and nothing crashes under the sanitizers.
TEST(StrictVoiceCatalogJSON, FuzzedDocumentsParseOrFailTyped) {
  const std::string seed =
      R"({"schema_version":3,"catalog_id":"vc_test.catalog-0001","profiles":[{"a":[1,-0,"\u00e9\ud83d\ude00"],)"
      R"("b":{"c":null,"d":true}}],"e":"t\n\"x\""})";
  // Mixes JSON punctuation and number characters with a control byte, a complete two-byte UTF-8
  // letter, the three bytes of an encoded surrogate and a lone four-byte lead.
  const std::string alphabet = "{}[]\",:\\-0123456789eE.+ tfnrul\x01\x7F\xC3\xA9\xED\xA0\x80\xF0";
  std::mt19937 random(20261214);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    // One round in four is raw noise of 0 to 63 bytes. The others make one to four edits to the
    // seed, which keeps them close enough to valid JSON to reach deeper parser states.
    if (round % 4 == 0) {
      const std::size_t length = random() % 64;
      for (std::size_t i = 0; i < length; ++i) input.push_back(alphabet[random() % alphabet.size()]);
    } else {
      input = seed;
      const int edits = 1 + static_cast<int>(random() % 4);
      // The empty check protects the modulo below, which would otherwise divide by zero.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const std::size_t at = random() % input.size();
        switch (random() % 4) {
          case 0: input[at] = alphabet[random() % alphabet.size()]; break;
          case 1: input.erase(at, 1 + random() % 3); break;
          case 2: input.insert(at, 1, alphabet[random() % alphabet.size()]); break;
          // Copies up to seven bytes from elsewhere in the input, which can repeat keys, brackets
          // or parts of escapes.
          default: input.insert(at, input.substr(random() % input.size(), random() % 8)); break;
        }
      }
    }
    try {
      (void)sj::parse(input);
      ++accepted;
    } catch (const sj::ParseFailure& failure) {
      ASSERT_EQ(failure.code(), sj::ParseError::invalid);
    }
  }
  // Without this the test would also pass for a parser that refuses everything.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace roridud
