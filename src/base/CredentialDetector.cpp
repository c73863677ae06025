#include "base/CredentialDetector.hpp"

#include <algorithm>
#include <array>

#include "base/Regex.hpp"

namespace roridud {
namespace {

// Published token formats: GitHub classic and fine-grained, GitLab, npm, Slack, Google API keys, and secret,
// restricted and publishable API keys.
constexpr std::string_view kPublishedTokenPattern =
    R"((?i)\b(?:ghp_[A-Za-z0-9]{8,}|github_pat_[A-Za-z0-9_]{8,}|glpat-[A-Za-z0-9_\-]{8,}|npm_[A-Za-z0-9_\-]{8,}|xox[abprs]-[A-Za-z0-9\-]{8,}|AIza[A-Za-z0-9_\-]{12,}|[srp]k[_\-][A-Za-z0-9_\-]{8,})\b)";
// AWS access key identifiers, long-term and temporary.
constexpr std::string_view kAwsAccessKeyIDPattern = R"(\b(?:AKIA|ASIA)[A-Z0-9]{12,}\b)";
// A JSON Web Token in compact form.
constexpr std::string_view kJsonWebTokenPattern = R"(\beyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\b)";
constexpr std::string_view kPrivateKeyBeginPattern = R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)";

const std::array<Regex, 16>& credentialDetectorPatterns() {
  static const std::array<Regex, 16> patterns{
      Regex(R"((?i)\b(?:authorization\s*[:=]?\s*)?bearer\s+\S+)"),
      Regex(R"((?i)\bauthorization\s*(?::|=|\bis\b|\bequals?\b)?\s*basic\s+\S+)"),
      Regex(R"((?i)\bauthorization\s*:\s*(?:basic|bearer|token|api[._-]?key|digest|hmac|aws4-hmac-sha256)\s+\S+)"),
      Regex(R"~((?i)\b(?:set-cookie|cookie)\s*:\s*[^\r\n]*\b[A-Za-z0-9!#$%&'*+.^_`|~-]{1,128}\s*=\s*[^;\s,]+)~"),
      Regex(R"((?i)(?:^|[^A-Za-z0-9])(?:session(?:[._-]?id)?|sid)\s*[:=]\s*["']?\S+)"),
      // A URL with a user name and password before the host.
      Regex(R"((?i)\b[A-Za-z][A-Za-z0-9+.\-]{1,31}://[^\s/:@]+:[^\s/@]+@\S+)"),
      Regex(
          R"((?i)(?:^|[^A-Za-z0-9])["']?(?:[A-Za-z0-9]+[._-])*(?:password|passcode|credentials?|api[._ -]?key|access[._ -]?key|secret(?:[._ -]?(?:value|text|code))?|token|private[._ -]?key)["']?\s*[:=]\s*["']?\S+)"),
      Regex(
          R"((?i)(?:^|[^A-Za-z0-9])["']?(?:[A-Za-z0-9]+[._-])*(?:password|passcode|api[._ -]?key|access[._ -]?key|secret|token|private[._ -]?key)["']?\s*(?:\bis\b|\bequals?\b)\s*["']?\S+)"),
      // "secret value is ..." followed by something that looks like a value rather than a word.
      Regex(
          R"((?i)(?:^|[^A-Za-z0-9])secret[._ \-]+(?:value|text|code)\s*\b(?:is|equal|equals)\b\s*["']?(?=\S*[0-9_+/=@:<>{}\-])\S+)"),
      Regex(kPublishedTokenPattern),
      Regex(kAwsAccessKeyIDPattern),
      Regex(kJsonWebTokenPattern),
      Regex(kPrivateKeyBeginPattern),
      Regex(R"((?i)\b(?:recovery|backup)\s+(?:key|code|phrase)\b|\b(?:恢复密钥|恢复码|备份码|助记词)\b)"),
      Regex(R"((?i)\baws[_ -]?(?:(?:secret|session|access)[_ -]?){1,2}(?:key|token)\b)"),
      Regex(R"((?:密码|口令|令牌|密钥|私钥|恢复码|助记词)\s*(?:是|为|：|:|=)\s*[^\s，。；！？,.!?;:=：]{1,96})"),
  };
  return patterns;
}

// The self-evident values, each a whole credential by its shape alone; a private key runs from its BEGIN line
// to its END line, or to the end of the text when that is missing (a key cut short is still secret).
const std::array<Regex, 4>& credentialValuePatterns() {
  static const std::array<Regex, 4> patterns{
      Regex(std::string(kPrivateKeyBeginPattern) + R"((?:[\s\S]*?-----END [A-Z ]*PRIVATE KEY-----|[\s\S]*))"),
      Regex(kJsonWebTokenPattern),
      Regex(kPublishedTokenPattern),
      Regex(kAwsAccessKeyIDPattern),
  };
  return patterns;
}

}  // namespace

const CredentialDetector& CredentialDetector::standard() {
  static const CredentialDetector detector;
  return detector;
}

bool CredentialDetector::containsCredential(std::string_view text) const {
  return std::ranges::any_of(credentialDetectorPatterns(), [&](const Regex& pattern) { return pattern.matches(text); });
}

std::string CredentialDetector::redactCredentialValues(std::string_view text, std::string_view replacement) const {
  std::string result(text);
  for (const Regex& pattern : credentialValuePatterns()) result = pattern.replaceAllLiteral(result, replacement);
  return result;
}

}  // namespace roridud
