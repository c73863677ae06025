#include <gtest/gtest.h>

#include "base/CredentialDetector.hpp"

#include <functional>
#include <string>

namespace roridud {
namespace {

TEST(CredentialDetector, CutsSelfEvidentValuesAndKeepsTheRest) {
  const CredentialDetector& detector = CredentialDetector::standard();
  const struct {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"a ghp_AbCdEfGh12345678 b", "a [c] b"},
      {"k AKIAIOSFODNN7EXAMPLE, glpat-abcdefgh1234", "k [c], [c]"},
      {"jwt eyJhbGciOiJI.eyJzdWIiOiJ.c2lnbmF0dXJl end", "jwt [c] end"},
      {"x -----BEGIN EC PRIVATE KEY----- MHcCAQEE -----END EC PRIVATE KEY----- y", "x [c] y"},
      {"x -----BEGIN PRIVATE KEY----- MHcCAQEE cut short", "x [c]"},
      {"plain words, sk-short, eyJonly", "plain words, sk-short, eyJonly"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detector.redactCredentialValues(c.text, "[c]"), c.redacted) << c.text;
    EXPECT_EQ(detector.containsCredential(c.text), std::string_view(c.text) != c.redacted) << c.text;
  }
  EXPECT_TRUE(detector.containsCredential("my password is hunter2"));
  EXPECT_FALSE(detector.containsCredential("the weather is fine"));
}

// The detector skips patterns whose words a text does not hold; the words are compared as case folds, so no
// spelling that the patterns' own caseless matching accepts may be skipped.
TEST(CredentialDetector, FindsCredentialWordsInAnyCaseAndScript) {
  const CredentialDetector& detector = CredentialDetector::standard();
  for (const char* text : {"PASSWORD: hunter2", "Authorization: BEARER abc.def", "my Api-Key = 12345678",
                           "export AWS_SECRET_ACCESS_KEY", "pa\u017F\u017Fword: hunter2", "BACKUP CODE 1234",
                           "GHP_AbCdEfGh12345678", "我的密码是 abc123", "ftp://USER:PASS@host"}) {
    EXPECT_TRUE(detector.containsCredential(text)) << text;
  }
}

// Keys in other languages or split in two, headers with other schemes, session cookies, and a scheme glued to
// its value once an invisible character between them is gone; and dictated sentences that only come near them.
TEST(CredentialDetector, KnowsEveryKeyShapeAndLeavesSentences) {
  const CredentialDetector& detector = CredentialDetector::standard();
  const struct {
    const char* text;
    bool credential;
  } cases[] = {
      {"Authorization: Bearertok3nS3cretValue", true},
      {"Authorization: Bearer\xEF\xBF\xBDtok3nS3cretValue", true},
      {"key sk\u2010abcdefgh12345678", true},
      {"Authorization: Token tok3nXYZ", true},
      {"Authorization: ApiKey key3XYZ", true},
      {"PHPSESSID=phpS3cret", true},
      {"_gh_sess=ghS3cret", true},
      {"JSESSIONID: abc123", true},
      {"Passwort: geheim123", true},
      {"contraseña: secreto123", true},
      {"mot de passe = soleil42", true},
      {"pass word = hunter2xyz", true},
      {"my pass-word is hunter2xyz", true},
      {"令牌=tok3nXYZ", true},
      {"I will pass word to the team tomorrow", false},
      {"Bearers of bad news are rarely thanked", false},
      {"Her obsession: painting landscapes", false},
      {"The session was productive and we passed every check", false},
      {"My password manager is great", false},
      {"Die Sitzung beginnt um neun Uhr", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detector.containsCredential(c.text), c.credential) << c.text;
}

// Runs of short words joined by ".", "-" or "_" after a credential word made the key-value patterns backtrack
// once per word at every start, until ICU ran out of stack at a few MiB; a run of white space after
// "authorization" was split every way around its optional separator. Every shape is answered, and right.
TEST(CredentialDetector, AnswersAdversarialShapesOfSeveralMiB) {
  const CredentialDetector& detector = CredentialDetector::standard();
  const auto repeated = [](std::string head, std::string_view unit, std::string_view tail = {}) {
    while (head.size() < 4 * 1024 * 1024) head += unit;
    head += tail;
    return head;
  };
  const struct {
    std::string text;
    bool credential;
  } cases[] = {
      {repeated("token ", "a."), false},
      {repeated("access", "1.2."), false},
      {repeated("rapid", "_snake_case"), false},
      {repeated("x", "_api_token"), false},
      {repeated("session", "-id.sid_"), false},
      {repeated("cookie: ", "a;"), false},
      {repeated("eyJ", "eyJabcdefgh"), false},
      {repeated("sk-", "-sk-ab"), true},  // a key of eight or more characters is still one
      {repeated("token ", "a.", " db_password=hunter2"), true},
      {repeated("say ", "a.a.", " db.api_key is hunter2"), true},
      {repeated("bearerx authorization", " ", "."), false},
      {repeated("basic authorization", "\t ", ":"), false},
      {repeated("authorization", " ", "= basic dXNlcjpwYXNz"), true},
  };
  for (const auto& c : cases) {
    bool found = !c.credential;
    EXPECT_NO_THROW(found = detector.containsCredential(c.text)) << c.text.substr(0, 24);
    EXPECT_EQ(found, c.credential) << c.text.substr(0, 24);
    std::string redacted;
    EXPECT_NO_THROW(redacted = detector.redactCredentialValues(c.text, "[c]")) << c.text.substr(0, 24);
  }
}

}  // namespace
}  // namespace roridud
