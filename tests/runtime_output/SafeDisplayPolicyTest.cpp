#include "runtime/output/SafeDisplayPolicy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace roridud {
namespace {

struct TitleCase {
  std::string title;
  int limit;
  std::string label;
};

TEST(SafeDisplayPolicyTest, TitlesBecomeShortSafeLabels) {
  const std::string sixty(60, 'a');
  const TitleCase cases[] = {
      {"voice-app", 0, ""},
      {"voice-app", -3, ""},
      {"/Users/ada/src/voice-app", 48, "voice-app"},
      {"  /Users/ada/src/voice-app/  ", 48, "voice-app"},
      {"~/work/voice-app", 48, "voice-app"},
      {"/", 48, "/"},
      {"deploy token: abc123 now", 48, "deploy redacted now"},
      {"fix PASSWORD=hunter2", 48, "fix redacted"},
      {"see https://example.com/a?b=c later", 48, "see link redacted later"},
      {"notes file:///etc/passwd", 48, "notes link redacted"},
      {"build (/tmp/out) done", 48, "build path redacted) done"},
      {"open ~/secret/plans", 48, "open path redacted"},
      {"fix ../lib/core now", 48, "fix path redacted now"},
      {"key sk-abcdef123456 leaked", 48, "key credential redacted leaked"},
      {"gh GITHUB_PAT_abcdefgh12 x", 48, "gh credential redacted x"},
      {"aws AKIAABCDEFGHIJKL ok", 48, "aws credential redacted ok"},
      {"aws akiaabcdefghijkl ok", 48, "aws akiaabcdefghijkl ok"},
      {"voice\u202E-app", 48, "voice-app"},
      {"voice\u200D-app", 48, "voice-app"},
      {"two\twords", 48, "twowords"},
      {"two   words", 48, "two words"},
      {"line\nbreak", 48, "linebreak"},
      {"emoji \U0001F600 gone", 48, "emoji gone"},
      {sixty, 48, std::string(48, 'a')},
      {"abc, def", 5, "abc"},
      {"abc -. def", 6, "abc"},
      {"-.-.-", 48, ""},
      {"Cafe\u0301 app", 48, "Caf\u00E9 app"},
      {"项目名称很长的项目", 4, "项目名称"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeDisplayPolicy::projectTitle(c.title, c.limit), c.label) << c.title << " / " << c.limit;
  }
}

// A title of up to megabytes (the sessions document allows 4 MiB) is bounded before any rule runs: the label
// comes out without a failure, and the word the bound cut is dropped rather than shown in part.
TEST(SafeDisplayPolicyTest, AHugeTitleIsBoundedBeforeTheRulesAndNeverFails) {
  const std::string link = "https://example.com/" + std::string(1'000'000, 'a');
  const std::string token = "sk-" + std::string(300'000, 'b');
  const TitleCase cases[] = {
      {"see " + link, 48, "see"},
      {link, 48, ""},
      {"key " + token + " end", 48, "key"},
      {"fix " + std::string(4'000'000, 'c'), 48, "fix"},
      {std::string(2000, 'w') + " tail", 48, ""},
      {"notes " + std::string(5000, ' ') + "token=" + std::string(700'000, 'd'), 48, "notes"},
  };
  for (const auto& c : cases) {
    std::string label;
    EXPECT_NO_THROW(label = SafeDisplayPolicy::projectTitle(c.title, c.limit)) << c.title.substr(0, 40);
    EXPECT_EQ(label, c.label) << c.title.substr(0, 40);
  }
}

// One character can be megabytes long too: a letter carrying a million combining marks is a single character.
// The bound holds for it as for a long word: the word it is in goes, and the label stays short.
TEST(SafeDisplayPolicyTest, AHugeSingleCharacterIsBoundedLikeALongWord) {
  std::string marks;
  for (int i = 0; i < 1'000'000; ++i) marks += "\u0301";
  const std::string family = "\U0001F468\U0001F3FB\u200D\U0001F469\U0001F3FB\u200D\U0001F467\U0001F3FB";
  std::string families;
  for (int i = 0; i < 4; ++i) families += family;
  const TitleCase cases[] = {
      {"a" + marks, 48, ""},
      {"fix a" + marks + " now", 48, "fix"},
      {"see https://example.com/a" + marks, 48, "see"},
  };
  for (const auto& c : cases) {
    std::string label;
    EXPECT_NO_THROW(label = SafeDisplayPolicy::projectTitle(c.title, c.limit)) << c.label;
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(SafeDisplayPolicy::boundedTitle(c.title), c.label);
  }
  // Long real characters are kept whole, up to as many as asked for.
  EXPECT_EQ(SafeDisplayPolicy::boundedTitle(families, 4), families);
}

}  // namespace
}  // namespace roridud
