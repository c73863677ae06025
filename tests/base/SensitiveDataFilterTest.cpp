#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "base/SensitiveDataFilter.hpp"
#include "support/SensitiveShapes.hpp"

namespace roridud {
namespace {

using enum SensitiveDataClass;

TEST(SensitiveDataFilter, FindsEveryClassAndLeavesOrdinaryText) {
  const struct {
    std::string text;
    std::set<SensitiveDataClass> found;
  } cases[] = {
      {"4111111111111111", {paymentCard}},
      {"4111 1111 1111 1111", {paymentCard, phone}},
      {"4111111111111112", {}},
      {"12345678", {phone}},
      {"2026-12-16 18:30", {phone}},
      {"1234567", {}},
      {"skateboarding_tricks", {accessToken}},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlMTIz", {accessToken}},
      {"secret: hunter2", {passwordOrSecret}},
      {"the secret is out", {}},
      {"12 Main Street", {address}},
      {"I live at 221B Baker Street, London", {address}},
      {"flat 4-c Elm Road", {address}},
      {"中山路100号", {address}},
      {"-----BEGIN EC PRIVATE KEY-----", {privateKey}},
      {"write to anna@example.org or 13800138000", {email, phone}},
      {"Oat milk in coffee, two sugars", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SensitiveDataFilter::classify(c.text), c.found) << c.text;
}


TEST(SensitiveDataFilter, CutsSelfEvidentValuesAndKeepsTheRest) {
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
    EXPECT_EQ(SensitiveDataFilter::redactCredentialValues(c.text, "[c]"), c.redacted) << c.text;
    EXPECT_EQ(SensitiveDataFilter::containsCredential(c.text), std::string_view(c.text) != c.redacted) << c.text;
  }
  EXPECT_TRUE(SensitiveDataFilter::containsCredential("my password is hunter2"));
  EXPECT_FALSE(SensitiveDataFilter::containsCredential("the weather is fine"));
}

// A shape is tried only where it can begin, which for some lies before the word the detector looks for: a
// session cookie's prefix, a token's run, a URL's scheme, an e-mail's local part, a compound street name, the
// road before a house number. Each is cut from its real beginning.
TEST(SensitiveDataFilter, CutsEachShapeFromWhereItBegins) {
  const struct {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"x _gh_sess=ghS3cret y", "x [s] y"},
      {"id abc-eyJhbGciOiJI.eyJzdWIiOiJ.c2lnbmF0dXJl end", "id [s] end"},
      {"k sk_live12345678abcd", "k [s]"},
      {"url ftp://user:pass@host/x", "url [s]"},
      {"mail first.last+tag@example.org now", "mail [s] now"},
      {"wohnt Karl-Marx-Stra\u00DFe 5", "wohnt [s]"},
      {"\u4F4F\u5728\u5FE0\u5B5D\u6771\u8DEF\u56DB\u6BB5100\u865F", "[s]"},
      {"\uC11C\uC6B8 \uD14C\uD5E4\uB780\uB85C 123", "\uC11C\uC6B8 [s]"},
      {"code one-time code 123456", "code [s]"},
      {"x Calle Mayor 5 y", "x [s] y"},
  };
  for (const auto& c : cases) EXPECT_EQ(SensitiveDataFilter::redactSensitiveData(c.text, "[s]"), c.redacted) << c.text;
}

// The detector skips patterns whose words a text does not hold; the words are compared as case folds, so no
// spelling that the patterns' own caseless matching accepts may be skipped.
TEST(SensitiveDataFilter, FindsCredentialWordsInAnyCaseAndScript) {
  for (const char* text : {"PASSWORD: hunter2", "Authorization: BEARER abc.def", "my Api-Key = 12345678",
                           "export AWS_SECRET_ACCESS_KEY", "pa\u017F\u017Fword: hunter2", "BACKUP CODE 1234",
                           "GHP_AbCdEfGh12345678", "我的密码是 abc123", "ftp://USER:PASS@host"}) {
    EXPECT_TRUE(SensitiveDataFilter::containsCredential(text)) << text;
  }
}

// Keys in other languages or split in two, headers with other schemes, session cookies, and a scheme glued to
// its value once an invisible character between them is gone; and dictated sentences that only come near them.
TEST(SensitiveDataFilter, KnowsEveryKeyShapeAndLeavesSentences) {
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
  for (const auto& c : cases) EXPECT_EQ(SensitiveDataFilter::containsCredential(c.text), c.credential) << c.text;
}

// Runs of short words joined by ".", "-" or "_" after a credential word made the key-value patterns backtrack
// once per word at every start, until ICU ran out of stack at a few MiB; a run of white space after
// "authorization" was split every way around its optional separator. Every shape is answered, and right.
TEST(SensitiveDataFilter, AnswersAdversarialShapesOfSeveralMiB) {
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
    EXPECT_NO_THROW(found = SensitiveDataFilter::containsCredential(c.text)) << c.text.substr(0, 24);
    EXPECT_EQ(found, c.credential) << c.text.substr(0, 24);
    std::string redacted;
    EXPECT_NO_THROW(redacted = SensitiveDataFilter::redactCredentialValues(c.text, "[c]")) << c.text.substr(0, 24);
  }
}


// The shared table: every shape is found and classed, and each cut leaves none of it; a sentence that only comes
// near a shape is found clean and kept as it is.
TEST(SensitiveDataFilter, KnowsEveryShapeOfTheSharedTable) {
  for (const test::SensitiveShape& shape : test::kSensitiveShapes) {
    const bool credential = shape.kind == test::SensitiveShapeKind::credential;
    const std::set<SensitiveDataClass> found = SensitiveDataFilter::classify(shape.text);
    EXPECT_FALSE(found.empty()) << shape.text;
    EXPECT_EQ(SensitiveDataFilter::containsCredential(shape.text), credential) << shape.text;
    const std::string cut = SensitiveDataFilter::redactSensitiveData(shape.text, "[x]");
    EXPECT_EQ(cut.find(shape.secret), std::string::npos) << shape.text << " -> " << cut;
    if (credential) {
      const std::string credentialCut = SensitiveDataFilter::redactCredentials(shape.text, "[x]");
      EXPECT_EQ(credentialCut.find(shape.secret), std::string::npos) << shape.text << " -> " << credentialCut;
    }
  }
  for (const std::string_view sentence : test::kOrdinarySentences) {
    EXPECT_EQ(SensitiveDataFilter::classify(sentence), std::set<SensitiveDataClass>{}) << sentence;
    EXPECT_EQ(SensitiveDataFilter::redactSensitiveData(sentence, "[x]"), sentence);
  }
}

// Cuts are made in the text as it was given: what surrounds a hidden credential stays byte for byte.
TEST(SensitiveDataFilter, CutsHiddenShapesFromTheGivenText) {
  const struct {
    const char* text;
    const char* cut;
  } cases[] = {
      {"a \uFF50\uFF41\uFF53\uFF53\uFF57\uFF4F\uFF52\uFF44: hunter2xyz", "a [x]"},
      {"ok p\u0430ssw\u043Erd: hunter2xyz", "ok [x]"},
      {"q=pass%77ord%3Dhunter2xyz&lang=en", "q=[x]"},
      {"\u4F60\u597D \u9A8C\u8BC1\u7801 482913 \u9519\u8BEF", "\u4F60\u597D [x] \u9519\u8BEF"},
      {"write anna.berg\uFF20example.org today", "write [x] today"},
      {"call 415/555/0100 now", "call [x] now"},
      {"mysql -u root -phunter2secret", "[x]"},
      {"mysql -u root -p", "mysql -u root -p"},
      {"la contrasen\u0303a: secreto123", "la [x]"},
      {"cafe\u0301 au lait", "cafe\u0301 au lait"},
  };
  for (const auto& c : cases) EXPECT_EQ(SensitiveDataFilter::redactSensitiveData(c.text, "[x]"), c.cut) << c.text;
}

}  // namespace
}  // namespace roridud
