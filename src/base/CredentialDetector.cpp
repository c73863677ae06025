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
    R"((?i)\b(?:ghp_[A-Za-z0-9]{8}[A-Za-z0-9]*|github_pat_[A-Za-z0-9_]{8}[A-Za-z0-9_]*|glpat-[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*|npm_[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*|xox[abprs]-[A-Za-z0-9\-]{8}[A-Za-z0-9\-]*|AIza[A-Za-z0-9_\-]{12}[A-Za-z0-9_\-]*|[srp]k[_\-\x{2010}\x{2011}][A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*)\b)";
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

constexpr std::array<std::string_view, 10> kPublishedTokenLiterals = {
    "ghp_", "github_pat_", "glpat-", "npm_", "xox", "aiza", "k_", "k-", "k\u2010", "k\u2011"};

// How much of the text a found credential takes with it when it is cut: its value word, or the rest of its line
// (a key's value may hold any separator, a header's scheme parameters run to the line's end).
enum class CredentialExtent { word, line };

// One credential form: `lead` is what stands before the value, `value` its first character, which is all the
// question whether there is one needs; a cut takes the value to its extent.
struct CredentialForm {
  std::string_view lead;
  std::string_view value;
  CredentialExtent extent;
  std::vector<std::string_view> foldedLiterals;
  bool cookieHeader = false;
};

// Key words of a password, in the languages the product is dictated in and a few more, and split in two.
#define RORIDUD_PASSWORD_KEYS \
  "password|pass[._ -]word|passwd|passphrase|passcode|passwort|kennwort|contraseña|contrasena|mot[._ -]de[._ -]passe|senha|пароль|パスワード|비밀번호"
#define RORIDUD_PASSWORD_LITERALS \
  "pass", "kennwort", "contraseña", "contrasena", "mot", "senha", "пароль", "パスワード", "비밀번호"

// Every pattern is also written so that a search costs time linear in the text: a credential word must follow
// a character that is no ASCII letter or digit (a look-behind, where a leading "(?:[A-Za-z0-9]+[._-])*" tried
// every way of splitting a run such as "a.a.a." at every start); an optional separator between two white-space
// runs is written with the second run inside it, since "[\s]*[:=]?[\s]*" splits a run without the separator
// every way; and a value needs only its first character, since the question is whether there is one.
//
// "bearer" takes its value after white space, after a replacement character, "%" or a sign, or glued to it when
// no short word ending ("bearers", "bearer's") follows: an invisible character or an ill-formed byte between
// them is gone once the text is normalised.
const std::vector<CredentialForm>& credentialForms() {
  static const std::vector<CredentialForm> forms{
      {R"((?i)\b(?:authorization[\s]*(?:[:=][\s]*)?)?bearer(?:[\s]+|[\x{FFFD}%:=]+|(?![a-z]{0,3}\b)))", R"(\S)",
       CredentialExtent::word, {"bearer"}},
      {R"((?i)\bauthorization[\s]*(?:(?::|=|\bis\b|\bequals?\b)[\s]*)?basic[\s]+)", R"(\S)", CredentialExtent::word,
       {"basic"}},
      {R"((?i)\bauthorization[\s]*:[\s]*(?:basic|bearer|token|api[._-]?key|digest|hmac|aws4-hmac-sha256)[\s]+)", R"(\S)",
       CredentialExtent::line, {"authorization"}},
      // A cookie header; its name-value pair is looked for by `holdsCookieValue`.
      {R"((?i)\b(?:set-cookie|cookie)[\s]*:)", "", CredentialExtent::line, {"cookie"}, true},
      // A session identifier, also under the names session cookies go by ("PHPSESSID", "JSESSIONID",
      // "_gh_sess", "connect.sid").
      {R"((?i)(?<![A-Za-z0-9_.])(?:_?[A-Za-z0-9]{1,16}[_.])?(?:php|j|asp)?(?:sess(?:ion)?(?:[._-]?id)?|sid)[\s]*[:=][\s]*["']?)",
       R"(\S)", CredentialExtent::word, {"sess", "sid"}},
      // A URL with a user name and password before the host.
      {R"((?i)\b[A-Za-z][A-Za-z0-9+.\-]{1,31}://[^\s/:@]+:[^\s/@]+@)", R"(\S)", CredentialExtent::word, {"://"}},
      {"(?i)(?<![A-Za-z0-9])(?:" RORIDUD_PASSWORD_KEYS
       R"(|credentials?|api[._ -]?key|access[._ -]?key|secret(?:[._ -]?(?:value|text|code))?|token|private[._ -]?key)["']?[\s]*[:=：][\s]*["']?)",
       R"(\S)", CredentialExtent::line,
       {RORIDUD_PASSWORD_LITERALS, "credential", "api", "access", "secret", "token", "private"}},
      {"(?i)(?<![A-Za-z0-9])(?:" RORIDUD_PASSWORD_KEYS
       R"(|api[._ -]?key|access[._ -]?key|secret|token|private[._ -]?key)["']?[\s]*(?:\bis\b|\bequals?\b)[\s]*["']?)",
       R"(\S)", CredentialExtent::line, {RORIDUD_PASSWORD_LITERALS, "api", "access", "secret", "token", "private"}},
      // "secret value is ..." followed by something that looks like a value rather than a word.
      {R"((?i)(?<![A-Za-z0-9])secret[._ \-]+(?:value|text|code)[\s]*\b(?:is|equal|equals)\b[\s]*["']?)",
       R"([^\s0-9_+/=@:<>{}\-]*[0-9_+/=@:<>{}\-])", CredentialExtent::word, {"secret"}},
      {R"((?i)\b(?:recovery|backup)[\s]+(?:key|code|phrase)\b|\b(?:恢复密钥|恢复码|备份码|助记词)\b)", "",
       CredentialExtent::line, {"recovery", "backup", "恢复密钥", "恢复码", "备份码", "助记词"}},
      {R"((?i)\baws[_ -]?(?:(?:secret|session|access)[_ -]?){1,2}(?:key|token)\b)", "", CredentialExtent::line, {"aws"}},
      {R"((?:密码|口令|令牌|密钥|私钥|恢复码|助记词)[\s]*(?:是|为|：|:|=)[\s]*)", R"([^\s，。；！？,.!?;:=：])",
       CredentialExtent::line, {"密码", "口令", "令牌", "密钥", "私钥", "恢复码", "助记词"}},
  };
  return forms;
}

#undef RORIDUD_PASSWORD_KEYS
#undef RORIDUD_PASSWORD_LITERALS

// The forms as detection patterns, then the self-evident value shapes, each a credential by its shape alone.
const std::vector<CredentialPattern>& credentialDetectorPatterns() {
  static const std::vector<CredentialPattern> patterns = [] {
    std::vector<CredentialPattern> built;
    for (const CredentialForm& form : credentialForms()) {
      built.push_back({Regex(std::string(form.lead) + std::string(form.value)), form.foldedLiterals, form.cookieHeader});
    }
    built.push_back({Regex(kPublishedTokenPattern), {kPublishedTokenLiterals.begin(), kPublishedTokenLiterals.end()}});
    built.push_back({Regex(kAwsAccessKeyIDPattern), {"akia", "asia"}});
    built.push_back({Regex(kJsonWebTokenPattern), {"eyj"}});
    built.push_back({Regex(kPrivateKeyBeginPattern), {"-----begin "}});
    return built;
  }();
  return patterns;
}

// The forms as cuts: each match from its lead through its value's extent. A value that begins with "[" is a
// marker a caller has already put in a secret's place, and stays.
const std::vector<CredentialPattern>& credentialCutPatterns() {
  static const std::vector<CredentialPattern> patterns = [] {
    std::vector<CredentialPattern> built;
    for (const CredentialForm& form : credentialForms()) {
      const std::string_view extent = form.extent == CredentialExtent::line ? R"([^\r\n]*)" : R"(\S*)";
      const std::string pattern = std::string(form.lead) + "(?!\\[)" + std::string(form.value) + std::string(extent);
      built.push_back({Regex(pattern), form.foldedLiterals, form.cookieHeader});
    }
    return built;
  }();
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

// Every match of each pattern replaced in turn. A cookie header is cut only when a line holds a name-value pair
// after one, which the detection pattern's header finds.
std::string cutAll(std::string text, const auto& patterns, std::string_view replacement) {
  std::string folded = text::caseFolded(text);
  for (const CredentialPattern& pattern : patterns) {
    if (!pattern.mayMatch(folded)) continue;
    if (pattern.cookieHeader) {
      const auto header = std::ranges::find_if(credentialDetectorPatterns(), &CredentialPattern::cookieHeader);
      if (!holdsCookieValue(header->regex, text)) continue;
    }
    std::string replaced = pattern.regex.replaceAllLiteral(text, replacement);
    if (replaced == text) continue;
    text = std::move(replaced);
    folded = text::caseFolded(text);
  }
  return text;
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

std::string CredentialDetector::redactCredentials(std::string_view text, std::string_view replacement) const {
  try {
    return cutAll(redactCredentialValues(text, replacement), credentialCutPatterns(), replacement);
  } catch (...) {
    return std::string(replacement);
  }
}

std::string CredentialDetector::redactCredentialValues(std::string_view text, std::string_view replacement) const {
  try {
    return cutAll(std::string(text), credentialValuePatterns(), replacement);
  } catch (...) {
    // Nothing of a text that could not be searched is kept.
    return std::string(replacement);
  }
}

}  // namespace roridud
