#include "base/CredentialDetector.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/Regex.hpp"
#include "base/Text.hpp"

namespace roridud {
namespace {

// What ICU's matcher needs to stay linear and within its backtracking stack on texts of megabytes: a repeated
// character class written in brackets and repeated with a plain "*" or "+" is a loop that backtracks without
// saving a state per character; "\s*" unbracketed, a possessive "*+", a counted "{8,}" or a repeated group saves
// one per character (and runs out of stack at a few MiB). So "{8,}" is written "{8}" and a "*" loop, "\s" inside
// brackets.
//
// Published token formats: GitHub classic and fine-grained, GitLab, npm, Slack, Google API keys, and secret,
// restricted and publishable API keys.
constexpr std::string_view kPublishedTokenPattern =
    R"((?i)\b(?:ghp_[A-Za-z0-9]{8}[A-Za-z0-9]*|github_pat_[A-Za-z0-9_]{8}[A-Za-z0-9_]*|glpat-[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*|npm_[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*|xox[abprs]-[A-Za-z0-9\-]{8}[A-Za-z0-9\-]*|AIza[A-Za-z0-9_\-]{12}[A-Za-z0-9_\-]*|[srp]k[_\-][A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*)\b)";
// AWS access key identifiers, long-term and temporary.
constexpr std::string_view kAwsAccessKeyIDPattern = R"(\b(?:AKIA|ASIA)[A-Z0-9]{12}[A-Z0-9]*\b)";
// A JSON Web Token in compact form. Only the first "eyJ" of a run of token characters starts a search: from
// it the first segment reaches as far as from any later one, so if it fails every later one fails too, and a
// run such as "-eyJa-eyJa-eyJa..." is scanned once instead of once per "eyJ". (A match may therefore begin a
// few characters before the "eyJ", which only widens what the log cuts.)
constexpr std::string_view kJsonWebTokenPattern =
    R"((?<![A-Za-z0-9_\-])(?>[A-Za-z0-9_\-]*?\beyJ)[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*\b)";
constexpr std::string_view kPrivateKeyBeginPattern = R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)";

// A pattern with the literals one of which every match holds, in case-folded form. Regex matching with (?i)
// compares case folds, so a folded text that holds none of them cannot match, and the search is skipped: most
// texts are plain prose, and a regex over them costs a scan per starting position.
struct CredentialPattern {
  Regex regex;
  std::vector<std::string_view> foldedLiterals;
  // The pattern finds a cookie header, which is a credential only with a name-value pair on its line.
  bool cookieHeader = false;

  [[nodiscard]] bool mayMatch(std::string_view foldedText) const {
    return std::ranges::any_of(foldedLiterals,
                               [&](std::string_view literal) { return foldedText.find(literal) != std::string_view::npos; });
  }
};

constexpr std::array<std::string_view, 8> kPublishedTokenLiterals = {"ghp_", "github_pat_", "glpat-", "npm_",
                                                                     "xox",  "aiza",        "k_",     "k-"};

// Every pattern is also written so that a search costs time linear in the text: a credential word must follow
// a character that is no ASCII letter or digit (a look-behind, where a leading "(?:[A-Za-z0-9]+[._-])*" tried
// every way of splitting a run such as "a.a.a." at every start), and a value needs only its first character,
// since the question is whether there is one.
const std::array<CredentialPattern, 16>& credentialDetectorPatterns() {
  static const std::array<CredentialPattern, 16> patterns{{
      {Regex(R"((?i)\b(?:authorization[\s]*[:=]?[\s]*)?bearer[\s]+\S)"), {"bearer"}},
      {Regex(R"((?i)\bauthorization[\s]*(?::|=|\bis\b|\bequals?\b)?[\s]*basic[\s]+\S)"), {"basic"}},
      {Regex(R"((?i)\bauthorization[\s]*:[\s]*(?:basic|bearer|token|api[._-]?key|digest|hmac|aws4-hmac-sha256)[\s]+\S)"),
       {"authorization"}},
      // A cookie header; its name-value pair is looked for by `holdsCookieValue`.
      {Regex(R"((?i)\b(?:set-cookie|cookie)[\s]*:)"), {"cookie"}, true},
      {Regex(R"((?i)(?<![A-Za-z0-9])(?:session(?:[._-]?id)?|sid)[\s]*[:=][\s]*["']?\S)"), {"session", "sid"}},
      // A URL with a user name and password before the host.
      {Regex(R"((?i)\b[A-Za-z][A-Za-z0-9+.\-]{1,31}://[^\s/:@]+:[^\s/@]+@\S)"), {"://"}},
      {Regex(
           R"((?i)(?<![A-Za-z0-9])(?:password|passcode|credentials?|api[._ -]?key|access[._ -]?key|secret(?:[._ -]?(?:value|text|code))?|token|private[._ -]?key)["']?[\s]*[:=][\s]*["']?\S)"),
       {"password", "passcode", "credential", "api", "access", "secret", "token", "private"}},
      {Regex(
           R"((?i)(?<![A-Za-z0-9])(?:password|passcode|api[._ -]?key|access[._ -]?key|secret|token|private[._ -]?key)["']?[\s]*(?:\bis\b|\bequals?\b)[\s]*["']?\S)"),
       {"password", "passcode", "api", "access", "secret", "token", "private"}},
      // "secret value is ..." followed by something that looks like a value rather than a word.
      {Regex(
           R"((?i)(?<![A-Za-z0-9])secret[._ \-]+(?:value|text|code)[\s]*\b(?:is|equal|equals)\b[\s]*["']?[^\s0-9_+/=@:<>{}\-]*[0-9_+/=@:<>{}\-])"),
       {"secret"}},
      {Regex(kPublishedTokenPattern), {kPublishedTokenLiterals.begin(), kPublishedTokenLiterals.end()}},
      {Regex(kAwsAccessKeyIDPattern), {"akia", "asia"}},
      {Regex(kJsonWebTokenPattern), {"eyj"}},
      {Regex(kPrivateKeyBeginPattern), {"-----begin "}},
      {Regex(R"((?i)\b(?:recovery|backup)[\s]+(?:key|code|phrase)\b|\b(?:恢复密钥|恢复码|备份码|助记词)\b)"),
       {"recovery", "backup", "恢复密钥", "恢复码", "备份码", "助记词"}},
      {Regex(R"((?i)\baws[_ -]?(?:(?:secret|session|access)[_ -]?){1,2}(?:key|token)\b)"), {"aws"}},
      {Regex(R"((?:密码|口令|令牌|密钥|私钥|恢复码|助记词)[\s]*(?:是|为|：|:|=)[\s]*[^\s，。；！？,.!?;:=：])"),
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

// A cookie name and value, searched from where a header's value begins to the end of its line. Only the first
// header of a line needs the search: its line holds every later one's. (The value may begin on a later line
// than the header's colon, as white space does; a pair split over lines is left to callers that flatten lines.)
bool holdsCookieValue(const Regex& header, std::string_view text) {
  static const Regex pair(R"~(\b[A-Za-z0-9!#$%&'*+.^_`|~-]{1,128}[\s]*=[\s]*[^;\s,])~");
  std::size_t searchedTo = 0;
  for (const RegexMatch& match : header.findAll(text)) {
    const std::size_t colonEnd = match.whole().end;
    if (colonEnd <= searchedTo) continue;
    std::size_t valueStart = colonEnd;
    while (valueStart < text.size() && (text[valueStart] == ' ' || (text[valueStart] >= '\t' && text[valueStart] <= '\r'))) {
      ++valueStart;
    }
    const std::size_t lineEnd = std::min(text.find_first_of("\r\n", valueStart), text.size());
    if (pair.matches(text.substr(valueStart, lineEnd - valueStart))) return true;
    searchedTo = lineEnd;
  }
  return false;
}

}  // namespace

const CredentialDetector& CredentialDetector::standard() {
  static const CredentialDetector detector;
  return detector;
}

void CredentialDetector::prepare() noexcept {
  // Both questions, so that both pattern sets are built; neither throws.
  (void)standard().containsCredential("prepared");
  (void)standard().redactCredentialValues("prepared", "");
}

bool CredentialDetector::containsCredential(std::string_view text) const {
  try {
    const std::string folded = text::caseFolded(text);
    return std::ranges::any_of(credentialDetectorPatterns(), [&](const CredentialPattern& pattern) {
      if (!pattern.mayMatch(folded)) return false;
      return pattern.cookieHeader ? holdsCookieValue(pattern.regex, text) : pattern.regex.matches(text);
    });
  } catch (...) {
    // A search the engine gave up on (or a text too long for it) proves nothing: the text counts as holding one.
    return true;
  }
}

std::string CredentialDetector::redactCredentialValues(std::string_view text, std::string_view replacement) const {
  try {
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
  } catch (...) {
    // Nothing of a text that could not be searched is kept.
    return std::string(replacement);
  }
}

}  // namespace roridud
