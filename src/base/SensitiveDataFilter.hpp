#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

namespace roridud {

enum class SensitiveDataClass { passwordOrSecret, accessToken, privateKey, paymentCard, email, phone, address };

template <>
struct RawValues<SensitiveDataClass> {
  static constexpr std::string_view typeName = "SensitiveDataClass";
  static constexpr std::pair<SensitiveDataClass, std::string_view> entries[] = {
      {SensitiveDataClass::passwordOrSecret, "passwordOrSecret"}, {SensitiveDataClass::accessToken, "accessToken"},
      {SensitiveDataClass::privateKey, "privateKey"},             {SensitiveDataClass::paymentCard, "paymentCard"},
      {SensitiveDataClass::email, "email"},                       {SensitiveDataClass::phone, "phone"},
      {SensitiveDataClass::address, "address"}};
};

// The program's one sensitive-data detector: secrets and personal data in free text. The log cuts what it finds
// out of its lines, the speech gate and the display of agents' texts withhold it, and the outbound context
// policy, query privacy, the prompt compiler and correction learning refuse it; each keeps its own reaction, and
// what one of them knows every other knows.
//
// Every question reads the text as a person would before any shape is looked for: percent-escapes decoded;
// compatibility forms folded (NFKC: full-width letters, digits and signs such as "＠"); invisible characters and
// fillers (format characters, default-ignorable code points such as U+034F and U+3164) dropped; other controls
// read as spaces; and, in a second reading, letters of other scripts that look like Latin ones (Cyrillic "а",
// Greek "ο") read as those. Cuts are made in the text as it was given.
//
// Credentials: authorization headers of every common scheme (also with a form-encoded "+" for the space),
// cookies, session fields and session cookies, URLs with a password, key-value and spoken "... is ..." forms
// (password keys in several languages and scripts), a password key followed by a value that looks like one,
// one-time verification codes, password flags of common command-line tools, cloud secret keys, the published
// token formats, AWS access key identifiers, JSON Web Tokens and PEM private keys. A word such as "bearer" or
// "password" needs a value that looks like a credential after it (a digit or a sign in it), so that prose about
// bearer bonds or password managers is no credential.
//
// Personal data: e-mail addresses, phone numbers (also with slashes), card numbers that pass the Luhn check,
// and street addresses in English, French, German, Spanish, Chinese, Japanese and Korean forms.
//
// Threading: pure; the patterns are compiled once, safely under concurrent first use; any thread. No function
// throws: a search the engine gives up on counts as a finding (fail closed), and a cut as the whole text.
namespace SensitiveDataFilter {

// Every class found anywhere in the text; empty when it is clean. Besides what `containsCredential` knows, a
// refusing caller also gets `accessToken` for any long word that begins with a token prefix, glued or not.
[[nodiscard]] std::set<SensitiveDataClass> classify(std::string_view text);

// Whether some card-shaped number of 13 to 19 digits in the text passes the Luhn check.
[[nodiscard]] bool containsLuhnCard(std::string_view text);

// Whether any credential form occurs in the text (the passwordOrSecret, accessToken and privateKey shapes).
[[nodiscard]] bool containsCredential(std::string_view text);

// The text with every self-evident credential value replaced by `replacement`: a published-format token, an AWS
// access key identifier, a JSON Web Token, or a PEM private key from its BEGIN line through its END line (or to
// the end of the text when the END line is missing).
[[nodiscard]] std::string redactCredentialValues(std::string_view text, std::string_view replacement);

// The text with every credential `containsCredential` finds replaced by `replacement`: the value shapes as above,
// and each key, header, cookie or session form from its key through its value word, or through the rest of its
// line where a value may hold separators. A value that begins with "[" is a marker put in a secret's place
// before, and stays.
[[nodiscard]] std::string redactCredentials(std::string_view text, std::string_view replacement);

// The text with every credential and every piece of personal data replaced by `replacement`.
[[nodiscard]] std::string redactSensitiveData(std::string_view text, std::string_view replacement);

// The text as the shapes are looked for in it (the first reading above, without the look-alike folding).
[[nodiscard]] std::string detectionReading(std::string_view text);

// Compiles every pattern now rather than at the first question, which would pay some millions of instructions
// on whichever thread asks first: a program calls it on a thread of its own while it starts.
void prepare() noexcept;

}  // namespace SensitiveDataFilter
}  // namespace roridud
