#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/Sha256Hex.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/VoiceProfile.hpp"

namespace roridud {
namespace {

using Unsafe = SafeSpeechPolicy::UnsafeContent;

TEST(RecordModelSpeechTest, ClassifiesUnsafeContent) {
  const std::pair<std::string, std::optional<Unsafe>> table[] = {
      {"use bearer abc123 now", Unsafe::credential},
      {"password=hunter2", Unsafe::credential},
      {"\xE5\xAF\x86\xE7\xA0\x81\xE6\x98\xAF"
       "abc",
       Unsafe::credential},  // 密码是abc
      {"token ghp_abcdefgh12345678 leaked", Unsafe::credential},
      {"key AKIAABCDEFGHIJKLMNOP", Unsafe::credential},
      {"-----BEGIN RSA PRIVATE KEY-----", Unsafe::credential},
      {"see https://user:pw@example.com/x", Unsafe::credential},
      {"Authorization: Basic dXNlcg==", Unsafe::credential},
      {"Cookie: theme=dark", Unsafe::credential},
      {"sid=abc", Unsafe::credential},
      {"the secret value is x-1", Unsafe::credential},
      {"the secret value is blue", std::nullopt},
      {"jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIx.SflKxwRJSMeK", Unsafe::credential},
      {"xoxb-12345678abc", Unsafe::credential},
      {"AIzaSyA1234567890abc", Unsafe::credential},
      {"set the aws secret access key", Unsafe::credential},
      {"store your recovery key safely", Unsafe::credential},
      {"\xE4\xBB\xA4\xE7\x89\x8C\xEF\xBC\x9A" "abc", Unsafe::credential},  // 令牌：abc
      {"See /tmp/build.log", Unsafe::rawPath},
      {"~/", Unsafe::rawPath},
      {"C:\\x", Unsafe::rawPath},
      {"open https://example.com", Unsafe::rawPath},
      {"/", std::nullopt},
      {"C:\\", std::nullopt},
      {"Run `make`", Unsafe::command},
      {"Run `make`\nnow", Unsafe::codeBlock},
      {"ls", Unsafe::command},
      {"$ open", Unsafe::command},
      {"export FOO=1", Unsafe::command},
      {"Make sure it works", Unsafe::command},
      {"Please run git status", Unsafe::command},
      {"FOO=1 BAR=2 git push", Unsafe::command},
      {"then cd x && make", std::nullopt},
      {"\xE8\xAF\xB7\xE6\x89\xA7\xE8\xA1\x8C git status", Unsafe::command},  // 请执行 git status
      {"sudo rm x", Unsafe::command},
      {"I ran out of time", std::nullopt},
      {"=x ls", std::nullopt},
      {"let a = 1\nif x {", Unsafe::codeBlock},
      {"if x {", std::nullopt},
      {"The build finished and all tests pass.", std::nullopt},
  };
  for (const auto& [text, expected] : table) {
    EXPECT_EQ(SafeSpeechPolicy::unsafeContent(text), expected) << text;
  }
}

TEST(RecordModelSpeechTest, TheSecondStageSeesThroughInvisibleControls) {
  const std::string split = "pass\xE2\x80\x8Eword: hunter2";  // U+200E inside the word
  // The sensitive-data detector reads every text through its invisible characters, in either stage.
  EXPECT_EQ(SafeSpeechPolicy::classifyUnsafeContent(split), Unsafe::credential);
  EXPECT_EQ(SafeSpeechPolicy::unsafeContent(split), Unsafe::credential);
  EXPECT_EQ(SafeSpeechPolicy::normalizedUnicode("\xE2\x80\x8E\xE2\x80\x8F"), "");
  EXPECT_EQ(SafeSpeechPolicy::unsafeContent("\xE2\x80\x8E\xE2\x80\x8F"), std::nullopt);
}

TEST(RecordModelSpeechTest, NormalizesToOneComposedLine) {
  EXPECT_EQ(SafeSpeechPolicy::normalizedUnicode("  Cafe\xCC\x81\tis\n\nopen\r\n "), "Caf\xC3\xA9 is open");
  EXPECT_EQ(SafeSpeechPolicy::normalizedUnicode("a\xE2\x80\xAE"
                                                "b\xE2\x80\x8B"
                                                "c"),
            "abc");
  // An emoji added after Unicode 3.2 is an illegal character and is dropped.
  EXPECT_EQ(SafeSpeechPolicy::normalizedUnicode("ok \xF0\x9F\x98\x80"), "ok");
}

TEST(RecordModelSpeechTest, SafetySentencesFollowTheLanguage) {
  const std::string english = "Sensitive or executable details are available only on the secure text surface.";
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("x", std::string_view(" EN-gb ")), english);
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("x", std::string_view("fr")), "");
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("hello", std::nullopt), english);
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("\xE4\xBD\xA0\xE5\xA5\xBD", std::nullopt).substr(0, 3), "\xE6\xA3\x80");
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("x", std::string_view("ja-JP")).substr(0, 3), "\xE6\xA9\x9F");
  EXPECT_EQ(SafeSpeechPolicy::safeMeaning("x", std::string_view("ko")).substr(0, 3), "\xEB\xAF\xBC");

  EXPECT_EQ(SafeSpeechPolicy::sanitize("password=1", 0, std::nullopt), "");
  EXPECT_EQ(SafeSpeechPolicy::sanitize("hello   wide world", 6, std::nullopt), "hello");
  EXPECT_EQ(SpeechTextIdentity::normalized("token: abc", std::string_view("de")), "");
  EXPECT_EQ(SpeechTextIdentity::normalized("token: abc", std::string_view("en")), english);
  EXPECT_EQ(SpeechTextIdentity::normalized(" Done\nnow ", std::string_view("en")), "Done now");
}

TEST(RecordModelSpeechTest, VoiceDigestIsLowercaseSha256) {
  // printf '%s' abc | sha256sum
  EXPECT_EQ(crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace roridud
