#include "foundation/LogRedactor.hpp"

#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <array>
#include <cstdint>
#include <utility>

#include "base/CredentialDetector.hpp"
#include "base/Regex.hpp"
#include "base/Text.hpp"

namespace roridud {
namespace {

// The patterns are ICU syntax; case-insensitivity comes only from the inline (?i) of the rules that carry it.
constexpr std::array kStandardRules = {
    LogRedactionRule{R"re(（前台：[^）]*）)re", R"re(（前台应用已省略）)re"},
    LogRedactionRule{R"re((?i)\b(?:prompt|transcript|raw_text|compiled_text)\s*[=:]\s*.*$)re", "content [redacted]"},
    LogRedactionRule{R"re((?i)(纠错|自纠|编辑差异|编辑回读)([^：:\n]{0,96})[:：]\s*.*$)re", "$1$2: [content redacted]"},
    LogRedactionRule{R"re((?i)\b(?:cwd|working_directory|project_path)\s*[=:]\s*(?:\"[^\"]*\"|'[^']*'|\S+))re",
                     "cwd [redacted]"},
    LogRedactionRule{R"re((?i)\b(?:provider_?session_?id|session_?id)\s*[=:]\s*[A-Za-z0-9._:-]+)re",
                     "session [redacted]"},
    LogRedactionRule{R"re((?i)\bsession\s+[A-Za-z0-9._:-]{4,})re", "session [redacted]"},
    LogRedactionRule{R"re((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\b)re",
                     "[redacted-id]"},
    // The user info of a URL; greedy to the last "@" of the word, since a password may hold one.
    LogRedactionRule{R"re((?i)\b([a-z][a-z0-9+.-]{1,31}://)\S*@)re", "$1[redacted]@"},
    LogRedactionRule{R"re((?i)\bBearer\s+\S+)re", "credential [redacted]"},
    // Basic credentials are one base64 word; Digest ones are comma-separated parameters to the end of the line.
    LogRedactionRule{R"re((?i)\bBasic\s+[A-Za-z0-9+/=._~-]{4,})re", "credential [redacted]"},
    LogRedactionRule{R"re((?i)\bDigest\s+[A-Za-z0-9_-]+\s*=.*$)re", "credential [redacted]"},
    LogRedactionRule{
        R"re((?i)\b(?:sk-[A-Za-z0-9_-]{8,}|eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}(?:\.[A-Za-z0-9_-]{8,})?))re",
        "credential [redacted]"},
    // (Here the shared credential detector cuts out published tokens, key identifiers, JWTs and private keys.)
    // A credential key, JSON-quoted or not and with any prefix (access_token, client_secret, secret_key), and
    // its value: a quoted value to its closing quote (escapes included), or to the end when it is not closed.
    // The match starts at the word itself and leaves a prefix ("access_") in place: a pattern that could start
    // anywhere in a word would cost ICU a scan per position.
    LogRedactionRule{
        R"re((?i)(?:token|password|passwd|secret|api[_ -]?key|secret[_ -]?key|private[_ -]?key|access[_ -]?key)(?:\\?["'])?\s*[=:]\s*(?:"(?:[^"\\]|\\.)*(?:"|$)|'[^']*(?:'|$)))re",
        "credential [redacted]"},
    LogRedactionRule{
        R"re((?i)(?:token|password|passwd|secret|api[_ -]?key|secret[_ -]?key|private[_ -]?key|access[_ -]?key)(?:\\?["'])?\s*[=:]\s*[^,;]+)re",
        "credential [redacted]"},
    LogRedactionRule{R"re((?i)([?&](?:token|key|secret|password)=)[^&#\s]+)re", "$1[redacted]"},
    // Home folders of this system (/home/<name>/, /root/) beside the ones the rule was first written for.
    LogRedactionRule{R"re((?:^|\s)(?:~|/Users/|/home/|/root/|/private/|/tmp/)[^\s]+)re", " [path redacted]"},
    LogRedactionRule{R"re((^|[\s=:(（\[])/(?!/)[^\s\"'）)\]]+)re", "$1[path redacted]"},
    // Home and temporary paths anywhere else: in quotes, after "file://" or any punctuation, and in the "\/"
    // form of our JSON writer.
    LogRedactionRule{R"re((?<![A-Za-z0-9_])(?:~/|\\?/(?:Users|home|root|private|tmp)\\?/)[^\s"'<>）)\]]*)re",
                     "[path redacted]"},
    LogRedactionRule{R"re((?i)(?:upstream|上游)(?:\s+|[:：]).*$)re", "upstream_failure"},
    LogRedactionRule{R"re((?i)(?:网关报错|error)(?:\s*\[[^\]]*\])?\s*[:： ]+.*$)re", "error [details redacted]"},
    LogRedactionRule{R"re((?:失败|报错)\s*[:： ]+[^；。]*$)re", "失败 [details redacted]"},
};

// The standard rules before which the shared credential detector runs: after the bearer and key-shape rules
// (whose markers read better) and before the key-value and path rules (which would cut a key block apart).
constexpr std::size_t kLogCredentialValuesBeforeRule = 12;
constexpr std::string_view kLogCredentialMarker = "credential [redacted]";

// Ill-formed UTF-8 becomes U+FFFD, C0 and C1 controls become a space, invisible format characters (zero-width
// and bidirectional marks) are dropped and white-space runs collapse, all before any rule runs: a rule must
// see "token\x01=" or "Bear\u200Ber" as the text a reader sees, and no rule may meet a white-space run long
// enough to make ICU give up on the line.
std::string neutralisedLogText(std::string_view input) {
  if (text::isAscii(input)) {  // the common case, without a round trip through UTF-16
    std::string out;
    out.reserve(input.size());
    for (const char c : input) {
      const bool space = c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
      if (!space) {
        out.push_back(c);
      } else if (out.empty() || out.back() != ' ') {
        out.push_back(' ');
      }
    }
    return out;
  }
  const icu::UnicodeString decoded =
      icu::UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<std::int32_t>(input.size())));
  std::string out;
  out.reserve(input.size());
  bool inWhitespaceRun = false;
  for (std::int32_t index = 0; index < decoded.length();) {
    UChar32 scalar = decoded.char32At(index);
    index += U16_LENGTH(scalar);
    if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) scalar = U' ';
    if (text::isFormat(static_cast<char32_t>(scalar))) continue;
    if (text::isWhitespace(static_cast<char32_t>(scalar))) {
      if (std::exchange(inWhitespaceRun, true)) continue;
      scalar = U' ';
    } else {
      inWhitespaceRun = false;
    }
    text::appendUtf8(out, static_cast<char32_t>(scalar));
  }
  return out;
}

}  // namespace

struct LogRedactor::CompiledRule {
  Regex regex;
  std::string replacement;
};

std::span<const LogRedactionRule> LogRedactor::standardRules() { return kStandardRules; }

const LogRedactor& LogRedactor::standard() {
  static const LogRedactor redactor(standardRules(), kLogCredentialValuesBeforeRule);
  return redactor;
}

LogRedactor::LogRedactor(std::span<const LogRedactionRule> rules, std::optional<std::size_t> credentialValuesBeforeRule)
    : credentialValuesBeforeRule_(credentialValuesBeforeRule) {
  try {
    rules_.reserve(rules.size());
    for (const LogRedactionRule& rule : rules) {
      rules_.push_back(CompiledRule{Regex(rule.pattern), std::string(rule.replacement)});
    }
    whitespaceRuns_ = std::make_unique<Regex>(R"re(\s+)re");
    valid_ = true;
  } catch (...) {
    rules_.clear();
    valid_ = false;
  }
}

LogRedactor::~LogRedactor() = default;

std::string LogRedactor::redact(std::string_view input) const {
  if (!valid_) return std::string(kUnavailableLine);
  try {
    std::string text = neutralisedLogText(input);
    for (std::size_t index = 0; index < rules_.size(); ++index) {
      if (credentialValuesBeforeRule_ == index) {
        text = CredentialDetector::standard().redactCredentialValues(text, kLogCredentialMarker);
      }
      text = rules_[index].regex.replaceAll(text, rules_[index].replacement);
    }
    if (credentialValuesBeforeRule_ && *credentialValuesBeforeRule_ >= rules_.size()) {
      text = CredentialDetector::standard().redactCredentialValues(text, kLogCredentialMarker);
    }
    // Rules only insert printable text, but a template's group may carry what the neutralising kept.
    for (char& c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 32 || byte == 127) c = ' ';
    }
    text = whitespaceRuns_->replaceAllLiteral(text, " ");
    return std::string(text::graphemePrefix(text::trimmed(text), kMaximumCharacters));
  } catch (...) {
    // A match that ICU gave up on must not let the line through unredacted.
    return std::string(kUnavailableLine);
  }
}

}  // namespace roridud
