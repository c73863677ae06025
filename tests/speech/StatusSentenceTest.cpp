/*
 * Checks the short status sentences composed for speech and the choice of language behind them. A
 * sentence is built from a kind, a source, a project and a detail; the language comes from an
 * explicit tag if there is one, otherwise from the script of the text, then from a recognizer,
 * then English. The composition tests use the CLD2 recognizer, while the policy test scripts a
 * simulated one so that its answers are exact. Expected texts are compared whole, including
 * punctuation and trailing spaces.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"
#include "platform/linux/language/Cld2LanguageRecognizer.hpp"
#include "platform/sim/SimulatedLanguageRecognizer.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/SpeechKind.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace roridud {
namespace {

// The policy keeps a reference to the recognizer, so the recognizer must outlive it.
SpeechLanguagePolicy policyOver(const LanguageRecognizer& recognizer) {
  return SpeechLanguagePolicy([&recognizer](std::string_view text) { return recognizer.dominantLanguage(text); });
}

class StatusSentenceTest : public ::testing::Test {
 protected:
  // Leaving out the language passes nullopt, which lets the text decide.
  std::optional<std::string> compose(SpeechKind kind, std::string_view source, std::string_view project,
                                     std::string_view detail, std::optional<std::string_view> language = std::nullopt) {
    return SafeSpeechPolicy::compose(kind, source, project, detail, language, languages);
  }

  // Must stay above languages: members are initialized in declaration order, and languages is
  // built from a reference to this one.
  Cld2LanguageRecognizer recognizer;
  SpeechLanguagePolicy languages = policyOver(recognizer);
};

TEST_F(StatusSentenceTest, GoldenSentencesInFiveLanguages) {
  struct Case {
    SpeechKind kind;
    std::string detail;
    std::optional<std::string> language;
    std::string expected;
  };
  // Rows without a tag take their language from the detail, even for a cancelled turn, whose
  // sentence never speaks the detail. A short detail such as "all done" gives way to the stock
  // closing sentence. The Korean progress row has no stock sentence, so it ends in the space that
  // would have preceded a detail.
  const Case table[] = {
      {SpeechKind::started, "", std::nullopt, "Codex. Project Atlas started. The requested work is now running."},
      {SpeechKind::completed, "all done", std::nullopt, "Codex. Project Atlas is complete. Results are ready for review."},
      {SpeechKind::failed, "The integration tests failed on the second run", std::nullopt,
       "Codex. Project Atlas hit an error. The integration tests failed on the second run"},
      {SpeechKind::cancelled, "ignored detail words here", "en",
       "Codex. Project Atlas was redirected. The previous turn is cancelled."},
      {SpeechKind::completed, "所有测试都已通过", std::nullopt, "Codex。项目 Atlas 已完成。所有测试都已通过"},
      {SpeechKind::question, "", "zh-CN", "Codex。项目 Atlas 需要你回答。请在会话中查看完整问题。"},
      {SpeechKind::cancelled, "所有测试都已通过", std::nullopt, "Codex。项目 Atlas 已重定向，上一轮已取消。"},
      {SpeechKind::completed, "說明已經更新", std::nullopt, "Codex。專案 Atlas 已完成。說明已經更新"},
      {SpeechKind::approval, "", "zh-TW", "Codex。專案 Atlas 需要精確批准。批准前請核對會話和請求的操作。"},
      {SpeechKind::cancelled, "", "zh-HK", "Codex。專案 Atlas 已重新導向，上一輪已取消。"},
      {SpeechKind::completed, "テストはすべて成功しました", std::nullopt,
       "Codex。プロジェクト Atlas は完了しました。テストはすべて成功しました"},
      {SpeechKind::started, "", "ja", "Codex。プロジェクト Atlas を開始しました。"},
      {SpeechKind::cancelled, "テスト", std::nullopt, "Codex。プロジェクト Atlas は変更され、前のターンは取り消されました。"},
      {SpeechKind::completed, "모든 테스트가 통과했습니다", std::nullopt,
       "Codex. Atlas 프로젝트가 완료되었습니다. 모든 테스트가 통과했습니다"},
      {SpeechKind::progress, "", "ko", "Codex. Atlas 프로젝트가 진행 중입니다. "},
      {SpeechKind::cancelled, "모든 테스트", std::nullopt, "Codex. Atlas 프로젝트가 변경되어 이전 턴이 취소되었습니다."},
  };
  for (const auto& c : table) {
    // Prints the expected sentence on failure, since the rows have no names.
    EXPECT_EQ(compose(c.kind, "Codex", "Atlas", c.detail, c.language), c.expected) << c.expected;
  }
}

TEST_F(StatusSentenceTest, UnsafeOrEmptyPartsAreOmittedOrReplaced) {
  // A sentence needs a project. One made of spaces and invisible characters is empty once cleaned,
  // and one that looks like a path is unsafe; both give no sentence at all.
  EXPECT_EQ(compose(SpeechKind::started, "Codex", " \u200B\u200E ", ""), std::nullopt);
  EXPECT_EQ(compose(SpeechKind::started, "Codex", "~/code/atlas", ""), std::nullopt);
  // An overlong project is cut, not refused: 60 letters become 48.
  const std::string sixty(60, 'p');
  EXPECT_EQ(compose(SpeechKind::started, "Codex", sixty, "", "en"),
            "Codex. Project " + std::string(48, 'p') + " started. The requested work is now running.");
  // The source is cut at 24 characters, even inside a word, so "name" ends as "nam".
  EXPECT_EQ(compose(SpeechKind::started, "An agent with a long name here", "Atlas", "", "en"),
            "An agent with a long nam. Project Atlas started. The requested work is now running.");
  // Unlike the project, an unsafe source does not stop the sentence; the program's own name takes
  // its place.
  EXPECT_EQ(compose(SpeechKind::started, "/usr/bin/agent", "Atlas", "", "en"),
            "Roridud. Project Atlas started. The requested work is now running.");
  // An unsafe detail is replaced by the stock sentence for the kind. Korean has none here, so the
  // next check expects nothing after the final space.
  EXPECT_EQ(compose(SpeechKind::failed, "Codex", "Atlas", "the password: hunter2 was rejected", "en"),
            "Codex. Project Atlas hit an error. Review the session for safe retry details.");
  EXPECT_EQ(compose(SpeechKind::failed, "Codex", "Atlas", "the password: hunter2 was rejected", "ko"),
            "Codex. Atlas 프로젝트에서 오류가 발생했습니다. ");
  // A detail that is safe whole but whose 92-character cut ends in a bare command becomes the safety sentence.
  const std::string detail = std::string("word word word word word word word word word word word word word word ") +
                             "word word words ran identity";
  // The first 14 words and their spaces take 70 characters and "word word words ran " another 20,
  // so the cut at 92 leaves "id" of "identity", which is a command. This assertion shows the uncut
  // detail passes, so the refusal below can only come from checking the text again after the cut.
  ASSERT_EQ(SafeSpeechPolicy::unsafeContent(detail), std::nullopt);
  EXPECT_EQ(compose(SpeechKind::completed, "Codex", "Atlas", detail, "en"),
            "Codex. Project Atlas is complete. Sensitive or executable details are available only on the secure "
            "text surface.");
}

TEST_F(StatusSentenceTest, LanguagesOutsideTheFiveTakeTheFallbackForm) {
  // The fallback form is the project, a colon and the detail. It drops the source and the words
  // for the kind, so without a detail there is nothing to say and the next check expects nullopt.
  // The tag "auto" names no concrete language and also gives no sentence.
  EXPECT_EQ(compose(SpeechKind::completed, "Codex", "Atlas", "Les tests sont tous passés", "fr-fr"),
            "Atlas: Les tests sont tous passés");
  EXPECT_EQ(compose(SpeechKind::completed, "Codex", "Atlas", "", "fr"), std::nullopt);
  EXPECT_EQ(compose(SpeechKind::completed, "Codex", "Atlas", "some detail", "auto"), std::nullopt);
  // Without an explicit tag the recognizer decides for Latin text.
  EXPECT_EQ(compose(SpeechKind::completed, "Codex", "Projet",
                    "Tous les tests de la suite ont réussi sans aucune erreur cette fois-ci"),
            "Projet: Tous les tests de la suite ont réussi sans aucune erreur cette fois-ci");
}

TEST(SpeechLanguagePolicyTest, ScriptsThenRecognizerThenEnglish) {
  SimulatedLanguageRecognizer recognizer;
  // Only these two texts have scripted answers. The second answer is not a usable language tag, so
  // the policy must fall through to English.
  recognizer.script("Bonjour", "fr");
  recognizer.script("gibberish", "zz-invalid-tag-that-is-long");
  const SpeechLanguagePolicy policy = policyOver(recognizer);
  // Each row is a text and its tag, then the expected language. A missing tag and an empty one
  // differ: nullopt lets the text decide, while "" or "english" is an invalid request and gives no
  // language. A valid tag wins over the script of the text. Kana makes mixed text Japanese and
  // Hangul makes it Korean, although both rows also contain Han characters.
  const std::pair<std::pair<std::string, std::optional<std::string>>, std::optional<std::string>> table[] = {
      {{"日本語のテキスト", "en"}, "en"},
      {{"hello", "zh-TW"}, "zh-Hant"},
      {{"hello", ""}, std::nullopt},
      {{"hello", "english"}, std::nullopt},
      {{"漢字とかな", std::nullopt}, "ja"},
      {{"汉字", std::nullopt}, "zh-Hans"},
      {{"漢字", std::nullopt}, "zh-Hant"},
      {{"한국어 漢字", std::nullopt}, "ko"},
      {{"說話", std::nullopt}, "zh-Hant"},
      {{"说话", std::nullopt}, "zh-Hans"},
      // The fixed marker table decides, not whether a character has a simplified form: neither 國 nor 家 is in
      // it, 著 is, and one marker anywhere in the text is enough.
      {{"國家", std::nullopt}, "zh-Hans"},
      {{"显著", std::nullopt}, "zh-Hant"},
      {{"后来国家的龜", std::nullopt}, "zh-Hant"},
      {{"乾坤和于是", std::nullopt}, "zh-Hans"},
      {{"Bonjour", std::nullopt}, "fr"},
      {{"gibberish", std::nullopt}, "en"},
      {{"", std::nullopt}, "en"},
  };
  for (const auto& [input, expected] : table) {
    EXPECT_EQ(policy.concreteLanguage(input.first, input.second), expected) << input.first;
  }
}

TEST(SpeechLanguagePolicyTest, Cld2NamesTheLanguageOfOrdinarySentences) {
  const Cld2LanguageRecognizer recognizer;
  // CLD2 answers plain "zh" for simplified Chinese but "zh-Hant" for traditional. Text without
  // letters, like empty text, has no dominant language.
  const std::pair<std::string, std::optional<std::string>> table[] = {
      {"The build finished and every test passed on the first attempt this morning.", "en"},
      {"所有的测试都已经通过了，构建在今天早上第一次尝试时就完成了。", "zh"},
      {"所有的測試都已經通過了，建置在今天早上第一次嘗試時就完成了。", "zh-Hant"},
      {"ビルドが完了し、今朝の最初の試行ですべてのテストが合格しました。", "ja"},
      {"빌드가 완료되었고 오늘 아침 첫 번째 시도에서 모든 테스트가 통과했습니다.", "ko"},
      {"La compilation est terminée et tous les tests ont réussi ce matin du premier coup.", "fr"},
      {"", std::nullopt},
      {"12345 !!! ???", std::nullopt},
  };
  for (const auto& [sentence, expected] : table) {
    EXPECT_EQ(recognizer.dominantLanguage(sentence), expected) << sentence;
  }
}

TEST(SpeechKindTest, CodesAsItsRawValueOnly) {
  EXPECT_EQ(rawValue(SpeechKind::cancelled), "cancelled");
  EXPECT_EQ(rawValueFromJson<SpeechKind>(json::Value("approval")), SpeechKind::approval);
  // Matching is case-sensitive. An unknown value is nullopt when read from a plain string but
  // throws when read from JSON.
  EXPECT_EQ(fromRawValue<SpeechKind>("Started"), std::nullopt);
  EXPECT_THROW((void)rawValueFromJson<SpeechKind>(json::Value("done")), json::JsonException);
}

}  // namespace
}  // namespace roridud
