#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "speech/model/SafeSpeechPolicy.hpp"
#include "support/SensitiveShapes.hpp"

namespace roridud {
namespace {

using Unsafe = SafeSpeechPolicy::UnsafeContent;

constexpr std::string_view english = "Sensitive or executable details are available only on the secure text surface.";
constexpr std::string_view chinese = "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。";

// The cases the classifier must get right beyond its plain rules: text disguised by invisible controls,
// compatibility forms and sentence context, and the lead-in verbs of other scripts.
TEST(SafeSpeechPolicyTest, ClassifiesEdgeAndAdversarialTexts) {
  const std::pair<std::string, std::optional<Unsafe>> table[] = {
      {"the bearer of good news arrived", std::nullopt},  // a credential needs a value that looks like one
      {"the bearer abcdef123456 arrived", Unsafe::credential},
      {"password=x", Unsafe::credential},
      {"密码是a1", Unsafe::credential},
      {"密码是，", std::nullopt},  // the value may not start with the excluded punctuation
      {"PASSWORD: hunter2", Unsafe::credential},
      {"akiaabcdefghijklmnop", std::nullopt},  // the AWS key form is case-sensitive
      {"-----begin rsa private key-----", Unsafe::credential},  // one detector, caseless for every caller
      // A credential split by a bidirectional control or a zero-width space only shows in the second stage.
      {"bea\u2066rer abc123", Unsafe::credential},
      {"ghp_abcd\u202Eefgh12345678", Unsafe::credential},
      {"to\u200Bken: abc", Unsafe::credential},
      // Full-width compatibility forms are read as the ASCII they stand for.
      {"ｐａｓｓｗｏｒｄ＝hunter2", Unsafe::credential},
      {"ｂｅａｒｅｒ ａｂｃ１２３４", Unsafe::credential},
      {"ｌｓ －ｌａ", Unsafe::command},
      // Invisible characters that are not controls, and letters of other scripts that look like Latin ones.
      {"pass\u034Fword: hunter2", Unsafe::credential},
      {"pass\uFE0Fword: hunter2", Unsafe::credential},
      {"pass\u3164word: hunter2", Unsafe::credential},
      {"p\u0430ssw\u043Erd: hunter2", Unsafe::credential},  // Cyrillic a and o
      {"t\u043Eken = abc123", Unsafe::credential},
      {"Is it ready? I think so.", std::nullopt},  // the look-alike reading is for credentials only
      {"Москва и Сочи: погода хорошая", std::nullopt},
      {"全角文字のテキストです（テスト）。", std::nullopt},
      // Paths inside sentences, behind brackets and punctuation.
      {"The log is at /var/log/app.log, please check it.", Unsafe::rawPath},
      {"see (~/notes.txt) for details", Unsafe::rawPath},
      {"open it at D:/work now", Unsafe::rawPath},
      {"and/or is fine", std::nullopt},
      {"cost is 3/4 of it", std::nullopt},
      // Lead-in verbs of other languages before a command, as suffixes of the word before it.
      {"请执行 git push origin main", Unsafe::command},
      {"然后请运行 rm -rf build", Unsafe::command},
      {"次を実行 npm install", Unsafe::command},
      {"실행 ls", Unsafe::command},
      {"请运行 make", std::nullopt},  // a command word alone, not a bare command
      {"运行 速度很快", std::nullopt},
      {"% whoami", Unsafe::command},
      {"cat a.txt | grep b", Unsafe::command},
      {"echo hi | cat", std::nullopt},  // the command position holds "echo", which is no command word
      // A letter beyond ASCII whose lower case is ASCII: the Kelvin sign reads as "k".
      {"sudo MA\u212AE install", Unsafe::command},
      {"\u0130D -u", std::nullopt},  // the dotted capital I lowers to "i" and a combining dot, never "id"
      {"I will open the door", std::nullopt},
      {"def f(x):\n    return g(x)", Unsafe::codeBlock},
      {"import os\nfrom x import y", Unsafe::codeBlock},
      {"Hello there.\nAll good.", std::nullopt},
      {"\u200E\u200F\u2066", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [input, expected] : table) {
    EXPECT_EQ(SafeSpeechPolicy::unsafeContent(input), expected) << input;
  }
}

// The detector's shared table: every credential is withheld as a whole behind the safety sentence, and a
// sentence that only comes near one is spoken as it is.
TEST(SafeSpeechPolicyTest, WithholdsEveryCredentialOfTheSharedTable) {
  for (const test::SensitiveShape& shape : test::kSensitiveShapes) {
    if (shape.kind != test::SensitiveShapeKind::credential) continue;
    EXPECT_EQ(SafeSpeechPolicy::sanitize(shape.text, std::nullopt, "en"), english) << shape.text;
  }
  for (const std::string_view sentence : test::kOrdinarySentences) {
    EXPECT_EQ(SafeSpeechPolicy::unsafeContent(sentence), std::nullopt) << sentence;
    EXPECT_EQ(SafeSpeechPolicy::sanitize(sentence, std::nullopt, std::nullopt), sentence);
  }
}

TEST(SafeSpeechPolicyTest, SafetySentenceFollowsLanguageOrScript) {
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("x", "fr"), "");
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("x", " EN-us "), english);
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("x", "zh-Hant"), chinese);
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("x", "ja-JP"),
            "機密情報または実行可能な内容を検出しました。詳細は安全なテキスト画面にのみ表示されます。");
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("x", "ko"),
            "민감하거나 실행 가능한 내용이 감지되었습니다. 자세한 내용은 안전한 텍스트 화면에만 표시됩니다.");
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("plain English", std::nullopt), english);
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("运行 x", std::nullopt), chinese);
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("カタカナ", std::nullopt), english);  // kana is not U+3400..U+9FFF
}

// An ill-formed byte reads as U+FFFD, which is a character like any other: it keeps its spaces, does not hide
// the script of the text around it, and does not hide a credential next to it.
TEST(SafeSpeechPolicyTest, IllFormedBytesReadAsReplacementCharacters) {
  EXPECT_EQ(SafeSpeechPolicy::normalizedUnicode("a \xFF b"), "a \uFFFD b");
  EXPECT_EQ(SafeSpeechPolicy::normalizedUnicode("a\xC3 \xE2\x82 b\n\xFF"), "a\uFFFD \uFFFD b \uFFFD");
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("运行 \xFF", std::nullopt), chinese);
  EXPECT_EQ(SafeSpeechPolicy::sanitize("密码是 a1\xFF", std::nullopt, std::nullopt), chinese);
  EXPECT_EQ(SafeSpeechPolicy::sanitize("请看 /tmp/\xFF.log", std::nullopt, std::nullopt), chinese);
  EXPECT_EQ(SafeSpeechPolicy::unsafeContent("\xFFpassword=\xFF"), Unsafe::credential);
  EXPECT_EQ(SafeSpeechPolicy::sanitize("fine \xFF text", std::nullopt, std::nullopt), "fine \uFFFD text");
}

TEST(SafeSpeechPolicyTest, SanitizeReplacesUnsafeTextWholeAndCutsByCharacter) {
  EXPECT_EQ(SafeSpeechPolicy::sanitize("password=x", 0, std::nullopt), "");
  EXPECT_EQ(SafeSpeechPolicy::sanitize("password=x", -3, "en"), "");
  EXPECT_EQ(SafeSpeechPolicy::sanitize("Your token: abc, thanks", std::nullopt, "en"), english);
  EXPECT_EQ(SafeSpeechPolicy::sanitize("Your token: abc", std::nullopt, "fr"), "");
  EXPECT_EQ(SafeSpeechPolicy::sanitize("  all\n good  ", std::nullopt, std::nullopt), "all good");
  EXPECT_EQ(SafeSpeechPolicy::sanitize("ab cd", 3, std::nullopt), "ab");  // cut, then trimmed
  EXPECT_EQ(SafeSpeechPolicy::sanitize("e\u0301e\u0301e\u0301", 2, std::nullopt), "\u00E9\u00E9");
  EXPECT_EQ(SafeSpeechPolicy::sanitize("see /etc/passwd", 10, std::nullopt), "Sensitive");
  EXPECT_EQ(SpeechTextIdentity::normalized("see /etc/passwd", "zh-Hans"), chinese);
}

TEST(SafeSpeechPolicyTest, FieldsAndSummariesAreNothingRatherThanASafetySentence) {
  EXPECT_EQ(SafeSpeechPolicy::sanitizeField("  Atlas\tWeb  ", 24), "Atlas Web");
  EXPECT_EQ(SafeSpeechPolicy::sanitizeField("A very long project name indeed", 6), "A very");
  EXPECT_EQ(SafeSpeechPolicy::sanitizeField("~/code/atlas", 24), std::nullopt);
  EXPECT_EQ(SafeSpeechPolicy::sanitizeField("\u200B\u200E", 24), std::nullopt);
  EXPECT_EQ(SafeSpeechPolicy::sanitizeField("Atlas", 0), std::nullopt);

  EXPECT_EQ(SafeSpeechPolicy::safeSummary("all done", 80), std::nullopt);
  EXPECT_EQ(SafeSpeechPolicy::safeSummary("three words here", 80), std::nullopt);
  EXPECT_EQ(SafeSpeechPolicy::safeSummary("four words are here", 80), "four words are here");
  EXPECT_EQ(SafeSpeechPolicy::safeSummary("已完成", 80), "已完成");
  EXPECT_EQ(SafeSpeechPolicy::safeSummary("café ok", 80), "café ok");  // not ASCII, so two words suffice
  EXPECT_EQ(SafeSpeechPolicy::safeSummary("the api key: abc and more words", 80), std::nullopt);
  EXPECT_EQ(SafeSpeechPolicy::safeSummary("four words are here", 0), std::nullopt);

  std::string forty;
  for (int i = 1; i <= 40; ++i) forty += "w" + std::to_string(i) + " ";
  std::string first22;
  for (int i = 1; i <= 22; ++i) first22 += (i > 1 ? " w" : "w") + std::to_string(i);
  EXPECT_EQ(SafeSpeechPolicy::safeSummary(forty, 400), first22);
  // The limit applies to the normalized text before the words are counted.
  EXPECT_EQ(SafeSpeechPolicy::safeSummary("one two three four five", 12), std::nullopt);
  EXPECT_EQ(SafeSpeechPolicy::safeSummary("one two three four five", 15), "one two three f");

  // An approval's request is said however short it is: the challenge code binds the approval.
  EXPECT_EQ(SafeSpeechPolicy::safeApprovalPrompt("npm test", 80), "npm test");
  EXPECT_EQ(SafeSpeechPolicy::safeApprovalPrompt("  Run   make test ", 80), "Run make test");
  EXPECT_EQ(SafeSpeechPolicy::safeApprovalPrompt("   ", 80), std::nullopt);
  EXPECT_EQ(SafeSpeechPolicy::safeApprovalPrompt("Run once: ls", 80), "Run once: ls");
  EXPECT_EQ(SafeSpeechPolicy::safeApprovalPrompt("use token=abcdef", 80), std::nullopt);
  EXPECT_EQ(SafeSpeechPolicy::safeApprovalPrompt("npm test --password=hunter2", 80), std::nullopt);
  EXPECT_EQ(SafeSpeechPolicy::safeApprovalPrompt("npm test \uFF50\uFF41\uFF53\uFF53\uFF57\uFF4F\uFF52\uFF44\uFF1Dhunter2", 80),
            std::nullopt);
  EXPECT_EQ(SafeSpeechPolicy::safeApprovalPrompt("cat ~/notes", 80), std::nullopt);
  EXPECT_EQ(SafeSpeechPolicy::safeApprovalPrompt("run `make`", 80), std::nullopt);
  EXPECT_EQ(SafeSpeechPolicy::safeApprovalPrompt("make\nmake install", 80), std::nullopt);
  EXPECT_EQ(SafeSpeechPolicy::safeApprovalPrompt("npm test", 0), std::nullopt);
}

TEST(SafeSpeechPolicyTest, DecimalDigitsOfAnyScript) {
  EXPECT_TRUE(SafeSpeechPolicy::containsDecimalDigit("room 7"));
  EXPECT_TRUE(SafeSpeechPolicy::containsDecimalDigit("٣ items"));  // Arabic-Indic three
  EXPECT_FALSE(SafeSpeechPolicy::containsDecimalDigit("Ⅻ and ½"));  // letter numbers and fractions are not Nd
  EXPECT_FALSE(SafeSpeechPolicy::containsDecimalDigit(""));
}

}  // namespace
}  // namespace roridud
