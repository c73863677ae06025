#include "base/CredentialDetector.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/Regex.hpp"
#include "base/Text.hpp"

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

// A pattern with the literals one of which every match holds, in case-folded form. Regex matching with (?i)
// compares case folds, so a folded text that holds none of them cannot match, and the search is skipped: most
// texts are plain prose, and a regex over them costs a scan per starting position.
struct CredentialPattern {
  Regex regex;
  std::vector<std::string_view> foldedLiterals;

  [[nodiscard]] bool mayMatch(std::string_view foldedText) const {
    return std::ranges::any_of(foldedLiterals,
                               [&](std::string_view literal) { return foldedText.find(literal) != std::string_view::npos; });
  }
};

constexpr std::array<std::string_view, 8> kPublishedTokenLiterals = {"ghp_", "github_pat_", "glpat-", "npm_",
                                                                     "xox",  "aiza",        "k_",     "k-"};

const std::array<CredentialPattern, 16>& credentialDetectorPatterns() {
  static const std::array<CredentialPattern, 16> patterns{{
      {Regex(R"((?i)\b(?:authorization\s*[:=]?\s*)?bearer\s+\S+)"), {"bearer"}},
      {Regex(R"((?i)\bauthorization\s*(?::|=|\bis\b|\bequals?\b)?\s*basic\s+\S+)"), {"basic"}},
      {Regex(R"((?i)\bauthorization\s*:\s*(?:basic|bearer|token|api[._-]?key|digest|hmac|aws4-hmac-sha256)\s+\S+)"),
       {"authorization"}},
      {Regex(R"~((?i)\b(?:set-cookie|cookie)\s*:\s*[^\r\n]*\b[A-Za-z0-9!#$%&'*+.^_`|~-]{1,128}\s*=\s*[^;\s,]+)~"),
       {"cookie"}},
      {Regex(R"((?i)(?:^|[^A-Za-z0-9])(?:session(?:[._-]?id)?|sid)\s*[:=]\s*["']?\S+)"), {"session", "sid"}},
      // A URL with a user name and password before the host.
      {Regex(R"((?i)\b[A-Za-z][A-Za-z0-9+.\-]{1,31}://[^\s/:@]+:[^\s/@]+@\S+)"), {"://"}},
      {Regex(
           R"((?i)(?:^|[^A-Za-z0-9])["']?(?:[A-Za-z0-9]+[._-])*(?:password|passcode|credentials?|api[._ -]?key|access[._ -]?key|secret(?:[._ -]?(?:value|text|code))?|token|private[._ -]?key)["']?\s*[:=]\s*["']?\S+)"),
       {"password", "passcode", "credential", "api", "access", "secret", "token", "private"}},
      {Regex(
           R"((?i)(?:^|[^A-Za-z0-9])["']?(?:[A-Za-z0-9]+[._-])*(?:password|passcode|api[._ -]?key|access[._ -]?key|secret|token|private[._ -]?key)["']?\s*(?:\bis\b|\bequals?\b)\s*["']?\S+)"),
       {"password", "passcode", "api", "access", "secret", "token", "private"}},
      // "secret value is ..." followed by something that looks like a value rather than a word.
      {Regex(
           R"((?i)(?:^|[^A-Za-z0-9])secret[._ \-]+(?:value|text|code)\s*\b(?:is|equal|equals)\b\s*["']?(?=\S*[0-9_+/=@:<>{}\-])\S+)"),
       {"secret"}},
      {Regex(kPublishedTokenPattern), {kPublishedTokenLiterals.begin(), kPublishedTokenLiterals.end()}},
      {Regex(kAwsAccessKeyIDPattern), {"akia", "asia"}},
      {Regex(kJsonWebTokenPattern), {"eyj"}},
      {Regex(kPrivateKeyBeginPattern), {"-----begin "}},
      {Regex(R"((?i)\b(?:recovery|backup)\s+(?:key|code|phrase)\b|\b(?:恢复密钥|恢复码|备份码|助记词)\b)"),
       {"recovery", "backup", "恢复密钥", "恢复码", "备份码", "助记词"}},
      {Regex(R"((?i)\baws[_ -]?(?:(?:secret|session|access)[_ -]?){1,2}(?:key|token)\b)"), {"aws"}},
      {Regex(R"((?:密码|口令|令牌|密钥|私钥|恢复码|助记词)\s*(?:是|为|：|:|=)\s*[^\s，。；！？,.!?;:=：]{1,96})"),
       {"密码", "口令", "令牌", "密钥", "私钥", "恢复码", "助记词"}},
  }};
  return patterns;
}

// The self-evident values, each a whole credential by its shape alone; a private key runs from its BEGIN line
// to its END line, or to the end of the text when that is missing (a key cut short is still secret).
const std::array<CredentialPattern, 4>& credentialValuePatterns() {
  static const std::array<CredentialPattern, 4> patterns{{
      {Regex(std::string(kPrivateKeyBeginPattern) + R"((?:[\s\S]*?-----END [A-Z ]*PRIVATE KEY-----|[\s\S]*))"),
       {"-----begin "}},
      {Regex(kJsonWebTokenPattern), {"eyj"}},
      {Regex(kPublishedTokenPattern), {kPublishedTokenLiterals.begin(), kPublishedTokenLiterals.end()}},
      {Regex(kAwsAccessKeyIDPattern), {"akia", "asia"}},
  }};
  return patterns;
}

}  // namespace

const CredentialDetector& CredentialDetector::standard() {
  static const CredentialDetector detector;
  return detector;
}

bool CredentialDetector::containsCredential(std::string_view text) const {
  const std::string folded = text::caseFolded(text);
  return std::ranges::any_of(credentialDetectorPatterns(), [&](const CredentialPattern& pattern) {
    return pattern.mayMatch(folded) && pattern.regex.matches(text);
  });
}

std::string CredentialDetector::redactCredentialValues(std::string_view text, std::string_view replacement) const {
  std::string result(text);
  std::string folded = text::caseFolded(result);
  for (const CredentialPattern& pattern : credentialValuePatterns()) {
    if (!pattern.mayMatch(folded)) continue;
    std::string replaced = pattern.regex.replaceAllLiteral(result, replacement);
    if (replaced == result) continue;
    result = std::move(replaced);
    folded = text::caseFolded(result);
  }
  return result;
}

}  // namespace roridud
