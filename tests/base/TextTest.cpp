#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/Text.hpp"

namespace roridud::text {
namespace {

// Written with escapes so that the bytes under test are visible.
const std::string kPrecomposedE = "\u00E9";                   // é
const std::string kDecomposedE = "e\u0301";                   // e + combining acute
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // man ZWJ woman ZWJ girl
const std::string kFlagFrance = "\U0001F1EB\U0001F1F7";
const std::string kThumbsMedium = "\U0001F44D\U0001F3FD";     // thumbs up + skin tone
const std::string kHangulSyllable = "\uD55C";                 // 한
const std::string kHangulJamo = "\u1112\u1161\u11AB";         // ᄒ ᅡ ᆫ (the same syllable decomposed)
const std::string kGrinning = "\U0001F600";                   // astral: two UTF-16 units

TEST(Utf8, ValidationIsStrict) {
  struct Case {
    std::string bytes;
    bool valid;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"", true, "empty"},
      {"plain ascii", true, "ascii"},
      {"\u00E9\u4E2D\U0010FFFF", true, "two, three and four byte forms, highest scalar"},
      {"\xC3", false, "truncated two-byte sequence"},
      {"\xE4\xB8", false, "truncated three-byte sequence"},
      {"\x80", false, "lone continuation byte"},
      {"\xC0\xAF", false, "overlong '/'"},
      {"\xC1\xBF", false, "overlong two-byte"},
      {"\xE0\x80\xAF", false, "overlong three-byte"},
      {"\xF0\x80\x80\xAF", false, "overlong four-byte"},
      {"\xED\xA0\x80", false, "high surrogate U+D800"},
      {"\xED\xBF\xBF", false, "low surrogate U+DFFF"},
      {"\xF4\x90\x80\x80", false, "U+110000"},
      {"\xF5\x80\x80\x80", false, "lead byte above F4"},
      {"\xFF", false, "byte FF"},
      {"ok\xC3(", false, "lead byte followed by ASCII"},
      {std::string("a\0b", 3), true, "NUL is a valid scalar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.why;
    EXPECT_EQ(decodeUtf8(c.bytes).has_value(), c.valid) << c.why;
  }
}

TEST(Utf8, DecodesAndEncodesScalars) {
  EXPECT_EQ(decodeUtf8("a\u00E9\u4E2D\U0001F600"), std::u32string(U"a\u00E9\u4E2D\U0001F600"));
  EXPECT_EQ(encodeUtf8(U"a\u00E9\u4E2D\U0001F600"), "a\u00E9\u4E2D\U0001F600");
  std::string out;
  appendUtf8(out, 0xD800);
  appendUtf8(out, 0x110000);
  EXPECT_EQ(out, "\uFFFD\uFFFD") << "surrogates and values past U+10FFFF are not encodable";
  EXPECT_EQ(codePointCount("a" + kDecomposedE + kGrinning), 4u);
  EXPECT_TRUE(isAscii("tab\tand\r\n"));
  EXPECT_FALSE(isAscii(kPrecomposedE));
}

TEST(Normalization, ComposesDecomposesAndComparesCanonically) {
  EXPECT_EQ(nfc(kDecomposedE), kPrecomposedE);
  EXPECT_EQ(nfd(kPrecomposedE), kDecomposedE);
  EXPECT_EQ(nfc(kHangulJamo), kHangulSyllable);
  EXPECT_EQ(nfd(kHangulSyllable), kHangulJamo);
  // Canonical reordering: dot below (ccc 220) sorts before dot above (ccc 230).
  EXPECT_EQ(nfd("q\u0307\u0323"), "q\u0323\u0307");
  // Compatibility forms fold only under NFKC.
  EXPECT_EQ(nfkc("\uFB01 \uFF1F\uFF01\uFF0C \u2460 \uFF21"), "fi ?!, 1 A");
  EXPECT_EQ(nfc("\uFB01"), "\uFB01");
  EXPECT_EQ(nfkc("\u3002\u3001"), "\u3002\u3001") << "ideographic full stop and comma stay";

  EXPECT_EQ(nfc("\xFF" + kDecomposedE), "\xFF" + kPrecomposedE) << "ill-formed bytes pass through";
  EXPECT_TRUE(isNfc(kPrecomposedE));
  EXPECT_FALSE(isNfc(kDecomposedE));
  EXPECT_TRUE(isNfc("ascii"));

  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {kPrecomposedE, kDecomposedE, true},
      {"caf" + kPrecomposedE, "caf" + kDecomposedE, true},
      {kHangulSyllable, kHangulJamo, true},
      {"q\u0307\u0323", "q\u0323\u0307", true},
      {"\u212B", "\u00C5", true},   // Angstrom sign is canonically A with ring
      {"\uFB01", "fi", false},      // compatibility only, not canonical
      {"e", kDecomposedE, false},
      {"abc", "abd", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Case, MapsWithoutLocale) {
  EXPECT_EQ(lowercased("HeLLo"), "hello");
  EXPECT_EQ(lowercased("\u00C9COLE"), "\u00E9cole");
  EXPECT_EQ(lowercased("I\u0130"), "ii\u0307") << "root locale: no Turkish dotless i";
  EXPECT_EQ(lowercased("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2") << "final sigma";
  EXPECT_EQ(uppercased("stra\u00DFe"), "STRASSE");
  EXPECT_EQ(caseFolded("Stra\u00DFe"), "strasse");
  EXPECT_EQ(caseFolded("ABC"), "abc");
}

// What is found in the fold is found in the text at the start of the character it folds from: a fold longer
// than its character ("ß", "İ") or of another length in UTF-8 (the Ohm sign's "ω") shifts every later byte.
TEST(Case, FoldKeepsWhereEachByteCameFrom) {
  const std::string text = "Stra\u00DFe \u0130d \u2126 Key \u4E2D";
  const CaseFold fold = caseFoldedWithOrigins(text);
  EXPECT_EQ(fold.text, caseFolded(text));
  ASSERT_EQ(fold.origins.size(), fold.text.size());
  const struct {
    std::string_view folded;
    std::string_view given;
  } words[] = {{"strasse", "Stra"}, {"se", "\u00DF"}, {"i\u0307d", "\u0130d"}, {"\u03C9", "\u2126"}, {"key", "Key"}, {"\u4E2D", "\u4E2D"}};
  for (const auto& word : words) {
    const std::size_t at = fold.text.find(word.folded);
    ASSERT_NE(at, std::string::npos) << word.folded;
    EXPECT_EQ(fold.originOf(at), text.find(word.given)) << word.folded;
  }
  EXPECT_TRUE(caseFoldedWithOrigins("Plain ASCII").origins.empty());
}

TEST(Graphemes, CountsExtendedClusters) {
  struct Case {
    std::string text;
    std::size_t count;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"", 0, "empty"},
      {"hello", 5, "ascii"},
      {"a\r\nb", 3, "CR LF is one character"},
      {"\r\r\n\n", 3, "CR, CR LF, LF"},
      {kDecomposedE, 1, "base + combining mark"},
      {"a" + kDecomposedE + "\u0323z", 3, "several marks on one base"},
      {kHangulJamo, 1, "conjoining jamo"},
      {kHangulSyllable + kHangulSyllable, 2, "syllables"},
      {kFamily, 1, "ZWJ sequence"},
      {kFlagFrance + kFlagFrance, 2, "regional indicator pairs"},
      {kThumbsMedium, 1, "emoji modifier"},
      {"\u4E2D\u6587\u6D4B\u8BD5", 4, "Chinese"},
      {"x\r\n" + kDecomposedE + "\r\n", 4, "mixed"},
      {"\u0600" "1", 1, "a prepended mark joins the ASCII digit after it"},
      {"\xFF\xFE", 2, "ill-formed bytes read as replacement characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphemeCount(c.text), c.count) << c.what;
    EXPECT_EQ(graphemes(c.text).size(), c.count) << c.what;
  }
}

TEST(Graphemes, PrefixAndSuffixNeverCutInsideACharacter) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string prefix;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {"abcdef", 3, "abc", "def"},
      {"abc", 10, "abc", "abc"},
      {"abc", 0, "", ""},
      {"ab\r\ncd", 3, "ab\r\n", "\r\ncd"},
      {"ab\r\ncd", 2, "ab", "cd"},
      // An ASCII letter followed by a combining mark: the fast ASCII path must not cut between them.
      {"abe\u0301f", 3, "abe\u0301", "be\u0301f"},
      {"x" + kFamily + "y", 2, "x" + kFamily, kFamily + "y"},
      {kFlagFrance + kFlagFrance + kFlagFrance, 2, kFlagFrance + kFlagFrance, kFlagFrance + kFlagFrance},
      {"\u4E2D\u6587abc", 3, "\u4E2D\u6587a", "abc"},
      {"\u4E2D\u6587abc", 4, "\u4E2D\u6587ab", "\u6587abc"},
      {kHangulJamo + kHangulJamo, 1, kHangulJamo, kHangulJamo},
      {"a\u0600" "1", 1, "a", "\u0600" "1"},
      {"a" + kThumbsMedium + "\r\n", 2, "a" + kThumbsMedium, kThumbsMedium + "\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphemePrefix(c.text, c.count), c.prefix) << c.text << " / " << c.count;
    EXPECT_EQ(graphemeSuffix(c.text, c.count), c.suffix) << c.text << " / " << c.count;
  }
}

TEST(Graphemes, LongMostlyAsciiLineIsCutToWholeCharacters) {
  // The shape of a log line: long ASCII with a few clusters of other scripts and a cut point that falls on a
  // multi-code-point character.
  std::string line;
  for (int i = 0; i < 200; ++i) line += "word ";
  line += kFamily;  // character 1001
  line += std::string(100, 'z');
  EXPECT_EQ(graphemeCount(line), 1101u);
  EXPECT_EQ(graphemePrefix(line, 1001), line.substr(0, 1000) + kFamily);
  EXPECT_EQ(graphemePrefix(line, 1000), line.substr(0, 1000));
  EXPECT_EQ(graphemeSuffix(line, 101), kFamily + std::string(100, 'z'));
}

TEST(Graphemes, FastAndIcuStepsAgreeInBothDirections) {
  // A text assembled from known characters: ASCII runs shorter and longer than the fast path's threshold,
  // interleaved with characters that need ICU. Walking it forwards and backwards must give those characters.
  const std::vector<std::string> pieces = {"\r\n", kDecomposedE, kFamily, kHangulJamo, "\u4E2D", kFlagFrance,
                                           kThumbsMedium, "\u0600" "7", "\xFF"};
  std::vector<std::string> expected;
  unsigned seed = 7;
  for (int i = 0; i < 120; ++i) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t asciiRun = (seed >> 8) % 40;
    for (std::size_t k = 0; k < asciiRun; ++k) expected.push_back(std::string(1, static_cast<char>('a' + k % 26)));
    expected.push_back(pieces[(seed >> 16) % pieces.size()]);
  }
  std::string text;
  for (const auto& character : expected) text += character;

  const auto found = graphemes(text);
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(found[i], expected[i]) << "character " << i;
  EXPECT_EQ(graphemeCount(text), expected.size());

  for (std::size_t n = 0; n <= expected.size(); n += 7) {
    std::string want;
    for (std::size_t i = 0; i < n; ++i) want += expected[i];
    std::string wantSuffix;
    for (std::size_t i = expected.size() - n; i < expected.size(); ++i) wantSuffix += expected[i];
    ASSERT_EQ(graphemePrefix(text, n), want) << n;
    ASSERT_EQ(graphemeSuffix(text, n), wantSuffix) << n;
  }
}

TEST(Graphemes, Utf16PrefixDropsACharacterThatWouldCrossTheLimit) {
  EXPECT_EQ(utf16Prefix("abcdef", 4), "abcd");
  EXPECT_EQ(utf16Prefix("abc", 4), "abc");
  EXPECT_EQ(utf16Prefix("abc" + kGrinning, 4), "abc") << "the surrogate pair would straddle unit 4";
  EXPECT_EQ(utf16Prefix("abc" + kGrinning, 5), "abc" + kGrinning);
  EXPECT_EQ(utf16Prefix("ab" + kDecomposedE, 3), "ab") << "e + mark is one character of two units";
  EXPECT_EQ(utf16Prefix("a\r\n", 2), "a") << "CR LF is not split";
  EXPECT_EQ(utf16Prefix(kFamily + "x", 7), "") << "the family takes 8 units";
  EXPECT_EQ(utf16Prefix(kFamily + "x", 8), kFamily);
}

TEST(Graphemes, Utf8PrefixAndSuffixWithinBytesKeepWholeCharacters) {
  EXPECT_EQ(utf8PrefixWithin("ab" + kDecomposedE + "x", 4), "ab") << "e + mark takes 3 bytes";
  EXPECT_EQ(utf8PrefixWithin("ab" + kDecomposedE + "x", 5), "ab" + kDecomposedE);
  EXPECT_EQ(utf8SuffixWithin("x" + kDecomposedE + "\r\n", 4), "\r\n");
  EXPECT_EQ(utf8SuffixWithin("x" + kDecomposedE + "\r\n", 5), kDecomposedE + "\r\n");
  EXPECT_EQ(utf8PrefixWithin("\u4e2d\u6587", 5), "\u4e2d");
  EXPECT_EQ(utf8SuffixWithin("\u4e2d\u6587", 2), "");
  EXPECT_EQ(utf8PrefixWithin("abc", 3), "abc");
}

TEST(Utf16, LengthsAndOffsetConversions) {
  // "a" (1 byte, 1 unit), "é" (2 bytes, 1 unit), "中" (3 bytes, 1 unit), U+1F600 (4 bytes, 2 units), "b".
  const std::string text = "a\u00E9\u4E2D" + kGrinning + "b";
  EXPECT_EQ(utf16Length(text), 6u);
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(toUtf16(text), std::u16string(u"a\u00E9\u4E2D\U0001F600b"));
  EXPECT_EQ(fromUtf16(u"a\u00E9\u4E2D\U0001F600b"), text);
  EXPECT_EQ(fromUtf16(std::u16string(1, char16_t{0xD83D})), std::nullopt) << "unpaired lead surrogate";
  EXPECT_EQ(fromUtf16(std::u16string{u'x', char16_t{0xDE00}}), std::nullopt) << "unpaired trail surrogate";

  struct Point {
    std::size_t byte, utf16, codePoint;
  };
  const std::vector<Point> boundaries = {{0, 0, 0}, {1, 1, 1}, {3, 2, 2}, {6, 3, 3}, {10, 5, 4}, {11, 6, 5}};
  for (const auto& p : boundaries) {
    EXPECT_EQ(utf16OffsetFromByteOffset(text, p.byte), p.utf16) << p.byte;
    EXPECT_EQ(byteOffsetFromUtf16Offset(text, p.utf16), p.byte) << p.utf16;
    EXPECT_EQ(codePointOffsetFromByteOffset(text, p.byte), p.codePoint) << p.byte;
    EXPECT_EQ(byteOffsetFromCodePointOffset(text, p.codePoint), p.byte) << p.codePoint;
    EXPECT_EQ(codePointOffsetFromUtf16Offset(text, p.utf16), p.codePoint) << p.utf16;
    EXPECT_EQ(utf16OffsetFromCodePointOffset(text, p.codePoint), p.utf16) << p.codePoint;
  }
  for (std::size_t insideByte : {2u, 4u, 5u, 7u, 8u, 9u, 12u}) {
    EXPECT_EQ(utf16OffsetFromByteOffset(text, insideByte), std::nullopt) << insideByte;
    EXPECT_EQ(codePointOffsetFromByteOffset(text, insideByte), std::nullopt) << insideByte;
  }
  // Unit 4 is the trail half of the surrogate pair; 7 is past the end.
  for (std::size_t unit : {4u, 7u}) {
    EXPECT_EQ(byteOffsetFromUtf16Offset(text, unit), std::nullopt) << unit;
    EXPECT_EQ(codePointOffsetFromUtf16Offset(text, unit), std::nullopt) << unit;
  }
  EXPECT_EQ(byteOffsetFromCodePointOffset(text, 6), std::nullopt);
  EXPECT_EQ(utf16OffsetFromCodePointOffset(text, 6), std::nullopt);
}

TEST(Words, TokenizesLatinChineseAndNumbers) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(words("Hello, world! It's 3.14 now."), (Words{"Hello", "world", "It's", "3.14", "now"}));
  EXPECT_EQ(words("  \t "), Words{});
  EXPECT_EQ(words(""), Words{});
  EXPECT_EQ(words("caf" + kDecomposedE + " ok"), (Words{"caf" + kDecomposedE, "ok"}));
  // Chinese has no spaces: the dictionary splits it into words, and punctuation is dropped.
  const std::string chinese = "\u6211\u4EEC\u559C\u6B22\u5317\u4EAC\u3002";  // 我们喜欢北京。
  EXPECT_EQ(words(chinese), (Words{"\u6211\u4EEC", "\u559C\u6B22", "\u5317\u4EAC"}));
  // Views point into the argument.
  const std::string text = "one two";
  EXPECT_EQ(words(text).at(1).data(), text.data() + 4);
}

TEST(Words, BreakIteratorsAreSafeToUseFromManyThreads) {
  const std::string text = "caf" + kDecomposedE + " \u6211\u4EEC\u559C\u6B22\u5317\u4EAC " + kFamily + " end";
  const auto expectedWords = words(text);
  const auto expectedCount = graphemeCount(text);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (words(text) != expectedWords || graphemeCount(text) != expectedCount) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CharacterProperties, ClassifyScalars) {
  struct Case {
    bool (*property)(char32_t);
    const char* name;
    std::vector<char32_t> members;
    std::vector<char32_t> others;
  };
  const std::vector<Case> cases = {
      {isWhitespace, "whitespace", {U' ', U'\t', U'\n', U'\r', 0x85, 0xA0, 0x2028, 0x3000}, {U'a', 0x200B, 0x200D}},
      {isNewline, "newline", {U'\n', 0x0B, 0x0C, U'\r', 0x85, 0x2028, 0x2029}, {U' ', U'\t', 0x2027}},
      {isWhitespaceOrNewline, "trim set", {U' ', U'\t', U'\n', 0x85, 0xA0, 0x2028, 0x2029, 0x3000}, {U'a', 0x200B}},
      {isLetter, "letter", {U'a', U'Z', 0xE9, 0x4E2D, 0xD55C}, {U'1', 0x0301, U'_'}},
      {isNumber, "number", {U'7', 0x0663, 0x2167, 0xBD}, {U'x', U'.'}},
      {isDecimalDigit, "decimal digit", {U'0', U'9', 0x0663, 0xFF15}, {0x2167, 0xBD, U'a'}},
      {isAlphanumeric, "alphanumeric", {U'a', U'5', 0x0301, 0x4E2D}, {U' ', U'-', U'$'}},
      {isPunctuation, "punctuation", {U'.', U',', U'!', U'-', U'_', 0x3002, 0xFF0C}, {U'$', U'+', U'a'}},
      {isSymbol, "symbol", {U'$', U'+', U'^', 0x20AC, 0x1F600}, {U'.', U'a'}},
      {isControl, "control", {0x00, U'\t', U'\n', 0x7F, 0x85}, {U' ', 0x200D}},
      {isFormat, "format", {0x200B, 0x200D, 0x200E, 0x202E, 0x2066, 0xFEFF}, {U' ', 0x0301}},
      {isUnassigned, "unassigned", {0x0378, 0xFDD0, 0xFFFF, 0x10FFFF}, {U'a', 0x4E2D, 0xE000}},
      {isHan, "Han", {0x4E2D, 0x6587, 0x3005, 0x20000}, {0x3042, 0xD55C, U'a', 0x3002}},
      {isEmojiPresentation, "emoji presentation", {0x1F600, 0x1F44D, 0x1F1EB, 0x231A}, {U'#', 0x2764, U'a'}},
  };
  for (const auto& c : cases) {
    for (char32_t m : c.members) EXPECT_TRUE(c.property(m)) << c.name << " U+" << std::hex << unsigned(m);
    for (char32_t o : c.others) EXPECT_FALSE(c.property(o)) << c.name << " U+" << std::hex << unsigned(o);
    EXPECT_FALSE(c.property(0x110000)) << c.name << " past the last scalar";
  }
}

TEST(CharacterProperties, IllegalMeansNoncharacterOrNewerThanUnicode32) {
  // U+20AC euro (2.1), U+0221 (assigned in 4.0), U+1F600 emoji (6.1), U+0378 unassigned, noncharacters.
  for (char32_t c : {char32_t{0x0221}, char32_t{0x1F600}, char32_t{0x0378}, char32_t{0xFDD0}, char32_t{0xFFFE},
                     char32_t{0x10FFFF}, char32_t{0x110000}}) {
    EXPECT_TRUE(isIllegal(c)) << "U+" << std::hex << unsigned(c);
  }
  for (char32_t c : {char32_t{U'a'}, char32_t{0x20AC}, char32_t{0x4E2D}, char32_t{0xE000}, char32_t{0x200E},
                     char32_t{0x0000}}) {
    EXPECT_FALSE(isIllegal(c)) << "U+" << std::hex << unsigned(c);
  }
}

TEST(CharacterProperties, TrimsWhitespaceAndNewlinesAtBothEnds) {
  EXPECT_EQ(trimmed(" \t\r\n hello world \u00A0\u3000\u2028"), "hello world");
  EXPECT_EQ(trimmed("\u0085x\u0085"), "x");
  EXPECT_EQ(trimmed(" \u200B "), "\u200B") << "zero-width space is not white space";
  EXPECT_EQ(trimmed("   "), "");
  EXPECT_EQ(trimmed(""), "");
  EXPECT_EQ(trimmed(" \xFF "), "\xFF") << "ill-formed bytes are kept";
}

}  // namespace
}  // namespace roridud::text
