#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/Regex.hpp"

namespace roridud {
namespace {

TEST(Regex, SearchesAnywhereOrWholeText) {
  const Regex digits("[0-9]+");
  EXPECT_TRUE(digits.matches("abc 123 def"));
  EXPECT_FALSE(digits.matches("abc"));
  EXPECT_FALSE(digits.matchesEntirely("abc 123"));
  EXPECT_TRUE(digits.matchesEntirely("123"));
  EXPECT_EQ(digits.pattern(), "[0-9]+");

  // ICU syntax: Unicode properties, look-around, \s covering Unicode white space.
  EXPECT_TRUE(Regex("\\p{Han}{2}").matches("say \u4E2D\u6587"));
  EXPECT_TRUE(Regex("foo(?=bar)").matches("foobar"));
  EXPECT_FALSE(Regex("foo(?!bar)").matches("foobar"));
  EXPECT_TRUE(Regex("^a\\sb$").matches("a\u3000b"));
}

TEST(Regex, OptionsAndInlineFlags) {
  struct Case {
    const char* pattern;
    RegexOptions options;
    std::string text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"hello", {}, "HeLLo", false},
      {"hello", {.caseInsensitive = true}, "HeLLo", true},
      {"(?i)hello", {}, "HeLLo", true},
      {"\u00E9cole", {.caseInsensitive = true}, "\u00C9COLE", true},
      {"^b$", {}, "a\nb\nc", false},
      {"^b$", {.multiline = true}, "a\nb\nc", true},
      {"(?m)^b$", {}, "a\nb\nc", true},
      {"a.c", {}, "a\nc", false},
      {"a.c", {.dotAll = true}, "a\nc", true},
      {"(?s)a.c", {}, "a\nc", true},
      {"$", {}, "end", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern, c.options).matches(c.text), c.matches) << c.pattern;
}

TEST(Regex, FirstMatchGivesGroupsAsTextAndByteRanges) {
  const Regex keyValue("(\\w+)=(\\w+)?(;)?");
  // "é" takes two bytes and "中" three: ranges are byte offsets into the UTF-8 text, not UTF-16 indexes.
  const std::string text = "\u00E9 \u4E2D\u6587=\u503C end";
  const auto match = keyValue.firstMatch(text);
  ASSERT_TRUE(match.has_value());
  ASSERT_EQ(match->groups.size(), 4u);
  EXPECT_EQ(match->whole(), (RegexCapture{"\u4E2D\u6587=\u503C", 3, 13}));
  EXPECT_EQ(match->groups[1], (RegexCapture{"\u4E2D\u6587", 3, 9}));
  EXPECT_EQ(match->groups[2], (RegexCapture{"\u503C", 10, 13}));
  EXPECT_EQ(match->groups[3], std::nullopt) << "a group that took no part";
  EXPECT_EQ(match->group(2), "\u503C");
  EXPECT_EQ(match->group(3), "");
  EXPECT_EQ(match->group(9), "");
  EXPECT_EQ(text.substr(match->whole().begin, match->whole().end - match->whole().begin), match->whole().text);

  // An astral character before the match: its surrogate pair must not shift the byte range.
  const auto afterEmoji = Regex("b+").firstMatch("\U0001F600\U0001F600abbc");
  ASSERT_TRUE(afterEmoji.has_value());
  EXPECT_EQ(afterEmoji->whole(), (RegexCapture{"bb", 9, 11}));

  EXPECT_EQ(keyValue.firstMatch("no pairs here"), std::nullopt);
}

TEST(Regex, FindAllIsLeftToRightAndNonOverlapping) {
  const auto all = Regex("a+").findAll("caaab aa a");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].whole(), (RegexCapture{"aaa", 1, 4}));
  EXPECT_EQ(all[1].whole(), (RegexCapture{"aa", 6, 8}));
  EXPECT_EQ(all[2].whole(), (RegexCapture{"a", 9, 10}));
  EXPECT_EQ(Regex("x*").findAll("ab").size(), 3u) << "empty matches at 0, 1 and 2";
  EXPECT_TRUE(Regex("z").findAll("abc").empty());
}

// Ranges in bytes of a text converted once; tried only at given starts, a match still looks behind its start,
// a start inside an earlier match is passed over as a search would, and the answer is the search's when every
// match begins at one of them.
TEST(Regex, FindsRangesAnywhereOrAtGivenStarts) {
  const std::string text = "\u4E2Dkey=1 xkey=2 key=3 key=";
  const RegexText units(text, true);
  const Regex keyValue(R"((?<![a-z])key=\d?)");
  const std::vector<Regex::ByteRange> everywhere = keyValue.findRanges(units);
  ASSERT_EQ(everywhere, (std::vector<Regex::ByteRange>{{3, 8}, {16, 21}, {22, 26}}));
  EXPECT_EQ(keyValue.findRanges(units, true), (std::vector<Regex::ByteRange>{{3, 8}}));
  std::vector<std::size_t> starts;
  for (std::size_t at = text.find("key"); at != std::string::npos; at = text.find("key", at + 1)) starts.push_back(at);
  EXPECT_EQ(keyValue.findRangesBeginningAt(units, starts), everywhere) << "at every word the search could begin";
  EXPECT_EQ(keyValue.findRangesBeginningAt(units, std::vector<std::size_t>{10, 16}), (std::vector<Regex::ByteRange>{{16, 21}}))
      << "\"xkey\" has a letter before it";
  EXPECT_EQ(Regex("key=3 ke|y").findRangesBeginningAt(units, std::vector<std::size_t>{16, 20, 24}),
            (std::vector<Regex::ByteRange>{{16, 24}, {24, 25}}))
      << "20 lies inside the first match; the next may begin where it ends";
  EXPECT_THROW((void)keyValue.findRanges(RegexText(text)), std::logic_error);
}

TEST(Regex, ReplaceAllSubstitutesGroups) {
  struct Case {
    const char* pattern;
    std::string text;
    std::string replacementTemplate;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"(\\w+)@(\\w+)", "mail bob@host now", "$2 at $1", "mail host at bob now"},
      {"([?&](?:token|key)=)[^&#\\s]+", "/a?token=abc&key=k1#x", "$1[redacted]", "/a?token=[redacted]&key=[redacted]#x"},
      {"(?i)(\u7EA0\u9519)([^\uFF1A:\\n]{0,96})[:\uFF1A]\\s*.*$", "\u7EA0\u9519 \u7B2C\u4E8C\u53E5\uFF1A\u79D8\u5BC6",
       "$1$2: [content redacted]", "\u7EA0\u9519 \u7B2C\u4E8C\u53E5: [content redacted]"},
      {"(^|[\\s=:(\uFF08\\[])/(?!/)[^\\s\"'\uFF09)\\]]+", "path=/etc/x (/tmp/y) //keep", "$1[path redacted]",
       "path=[path redacted] ([path redacted]) //keep"},
      {"\\s+", " a \t\n b  ", " ", " a b "},
      {"(a)|(b)", "ab", "[$1|$2]", "[a|][|b]"},   // a group that took no part expands to nothing
      {"(x)", "x", "\\$1 costs \\$\\$", "$1 costs $$"},  // a backslash takes the next character literally
      {"o", "foo", "0", "f00"},
      {"nothing", "text", "$9", "text"},          // no match: the template is never expanded
      {"x*", "ab", "-", "-a-b-"},
      {"[\\x00-\\x1F\\x7F]", std::string("a\x01" "b\x7F" "~`|\0#", 9), " ", "a b ~`| #"},  // every ASCII byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex(c.pattern).replaceAll(c.text, c.replacementTemplate), c.expected) << c.pattern;
  }
}

TEST(Regex, ReplaceAllKeepsBytesOutsideMatches) {
  // The text between matches is copied byte for byte, even ill-formed bytes and non-NFC sequences.
  const std::string text = "\xFF" "e\u0301 secret=1 \xC3";
  EXPECT_EQ(Regex("secret=\\d").replaceAll(text, "[x]"), "\xFF" "e\u0301 [x] \xC3");
  EXPECT_EQ(Regex("\\d").replaceAllLiteral(text, "$1\\"), "\xFF" "e\u0301 secret=$1\\ \xC3");
}

TEST(Regex, ReplaceAllLiteralTakesReplacementAsIs) {
  EXPECT_EQ(Regex("\r").replaceAllLiteral("a\r\nb\r", " "), "a \nb ");
  EXPECT_EQ(Regex("(\\w+)").replaceAllLiteral("hi there", "$1"), "$1 $1");
  EXPECT_EQ(Regex("z").replaceAllLiteral("abc", "!"), "abc");
}

TEST(Regex, ErrorsAreTypedAndCarryIcuDetail) {
  for (const char* bad : {"(", "[a-", "a{2,1}", "*x", "(?<name>a", "\\"}) {
    try {
      Regex unused(bad);
      ADD_FAILURE() << "compiled: " << bad;
    } catch (const Error<RegexError>& e) {
      EXPECT_EQ(e.code(), RegexError::invalidPattern) << bad;
      EXPECT_NE(e.message().find("U_REGEX_"), std::string::npos) << e.message();
    }
  }
  try {
    Regex unused("a\xFF");
    ADD_FAILURE() << "compiled ill-formed UTF-8";
  } catch (const Error<RegexError>& e) {
    EXPECT_EQ(e.code(), RegexError::invalidPattern);
  }
  for (const char* badTemplate : {"$2", "$", "$$", "${missing}"}) {
    try {
      (void)Regex("(a)").replaceAll("a", badTemplate);
      ADD_FAILURE() << "expanded " << badTemplate;
    } catch (const Error<RegexError>& e) {
      EXPECT_EQ(e.code(), RegexError::invalidTemplate) << badTemplate;
      EXPECT_NE(e.message().find("U_"), std::string::npos) << e.message();
    }
  }
}

TEST(Regex, IcuGivingUpIsAnErrorNotANonMatch) {
  // Each repetition of the group keeps a backtracking frame; a million of them exceed ICU's stack limit.
  try {
    (void)Regex("(a|b)*c").matchesEntirely(std::string(1'000'000, 'a'));
    ADD_FAILURE() << "the search was reported as finished";
  } catch (const Error<RegexError>& e) {
    EXPECT_EQ(e.code(), RegexError::matchFailed);
    EXPECT_NE(e.message().find("U_REGEX_STACK_OVERFLOW"), std::string::npos) << e.message();
  }
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
  const Regex pattern("(\\d+)-(\\d+)");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = "n " + std::to_string(t) + "-" + std::to_string(i) + " end";
        const auto match = pattern.firstMatch(text);
        if (!match || match->group(1) != std::to_string(t) || match->group(2) != std::to_string(i)) ++wrong;
        if (pattern.replaceAll(text, "$2:$1") != "n " + std::to_string(i) + ":" + std::to_string(t) + " end") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace roridud
