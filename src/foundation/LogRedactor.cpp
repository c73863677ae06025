#include "foundation/LogRedactor.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <random>
#include <utility>

#include "base/SensitiveDataFilter.hpp"
#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "foundation/LogFailureFacts.hpp"

namespace roridud {
namespace {

// Whether the line holds a run of eight hexadecimal digits, without which no UUID form matches.
bool holdsEightHexDigits(std::string_view line) {
  std::size_t run = 0;
  for (const char c : line) {
    run = std::isxdigit(static_cast<unsigned char>(c)) != 0 ? run + 1 : 0;
    if (run == 8) return true;
  }
  return false;
}

// The patterns are ICU syntax; case-insensitivity comes only from the inline (?i) of the rules that carry it.
// Lines reach the rules neutralised (see `neutralisedLogText`) and cut to a bounded prefix, so no rule meets
// control characters, invisible characters, full-width letters, percent-escapes or more than kRuleInputBytes.
constexpr std::array kStandardRules = {
    LogRedactionRule{R"re(（前台：[^）]*）)re", R"re(（前台应用已省略）)re", false, {"（前台："}},
    // Transcript and prompt content: a field (JSON-quoted or not) and everything after it, or the same words
    // leading into the content as prose ("the transcript was: ...", "prompt text reads ...").
    LogRedactionRule{
        R"re((?i)\b(?:prompt|transcript|transcription|(?:raw|compiled|final|partial|committed|corrected)_text|(?:dictated|dictation|recognized|spoken|user|final|partial) text)s?\b(?:\\?["'])?(?:[\s]*(?:[=:：]|->|→)|[^=:：\n]{0,40}?(?:[:：]|->|→|\b(?:is|was|reads|read|says|said)\b))[\s]*.*$)re",
        "content [redacted]", false, {"prompt|transcript|text"},
        "prompt|transcript|raw|compiled|final|partial|committed|corrected|dictated|dictation|recognized|spoken|user"},
    LogRedactionRule{R"re((?:(?:转写|识别)(?:文本|结果|内容)|原文|提示词|用户说)[\s]*[:：=].*$)re", "content [redacted]", false, {"转写|识别|原文|提示词|用户说", ":|：|="}},
    LogRedactionRule{R"re((?i)(纠错|自纠|编辑差异|编辑回读)([^：:\n]{0,96})[:：]\s*.*$)re", "$1$2: [content redacted]", false, {"纠错|自纠|编辑差异|编辑回读", ":|："}},
    LogRedactionRule{R"re((?i)\b(?:cwd|working_directory|project_path)(?:\\?["'])?\s*[=:：]\s*(?:\"[^\"]*\"|'[^']*'|\S+))re",
                     "cwd [redacted]", false, {"cwd|working_directory|project_path", "=|:|："}},
    LogRedactionRule{R"re((?i)\b(?:provider[_-]?session[_.-]?id|session(?:[_.-]?id)?)(?:\\?["'])?\s*[=:：]\s*(?:\\?["'])?[A-Za-z0-9._:-]+)re",
                     "session [redacted]", false, {"session", "=|:|："}},
    // A session named by its identifier, which holds a digit or a sign ("session 1234abcd"): the program's own
    // lines about a session's dispatch or interaction are no identifier.
    LogRedactionRule{R"re((?i)\bsession\s+(?=[A-Za-z]*[0-9_:\-]|[A-Za-z]*\.[A-Za-z0-9])[A-Za-z0-9._:-]{4,})re",
                     "session [redacted]", false, {"session"}},
    // Identifiers of every UUID form: any version and variant, with or without hyphens, braces or a URN prefix.
    LogRedactionRule{
        R"re((?i)(?<![0-9a-z])(?:urn:uuid:)?\{?[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}\}?(?![0-9a-z]))re",
        "[redacted-id]", false, {}, {}, holdsEightHexDigits},
    // The user info of a URL; greedy to the last "@" of the word, since a password may hold one.
    LogRedactionRule{R"re((?i)\b([a-z][a-z0-9+.-]{1,31}://)[^\s]*@)re", "$1[redacted]@", false, {"://", "@"}},
    // A bearer value is a token, not a word of prose ("Bearer bonds were popular"): it holds a digit or a sign,
    // or a dot inside it.
    LogRedactionRule{R"re((?i)\bBearer\s+(?:(?=[A-Za-z]*[^A-Za-z\s.,;:!?'")\]])|(?=[A-Za-z]*\.[A-Za-z0-9]))\S+)re",
                     "credential [redacted]", false, {"bearer"}},
    // Basic credentials are one base64 word; Digest ones are comma-separated parameters to the end of the line.
    LogRedactionRule{R"re((?i)\bBasic\s+[A-Za-z0-9+/=._~-]{4,})re", "credential [redacted]", false, {"basic"}},
    LogRedactionRule{R"re((?i)\bDigest\s+[A-Za-z0-9_-]+\s*=.*$)re", "credential [redacted]", false, {"digest", "="}},
    // Secret keys, and anything that begins like a JSON Web Token, whatever its segments' lengths and alphabet
    // (base64url or standard, dots or escaped dots).
    LogRedactionRule{R"re((?i)\bsk-[A-Za-z0-9_-]{8}[A-Za-z0-9_-]*|eyJ[A-Za-z0-9_+/=%.\\-]{5}[A-Za-z0-9_+/=%.\\-]*)re",
                     "credential [redacted]", false, {"sk-|eyj"}},
    // (Here the shared credential detector cuts out published tokens, key identifiers, JWTs and private keys.)
    // A credential parameter of a query or fragment (OAuth's access_token, code, state, client_secret, ...)
    // keeps its name.
    LogRedactionRule{
        R"re((?i)([?&#;][A-Za-z0-9_.\-]{0,40}?(?:token|key|secret|password|passwd|pwd|pass|code|signature|sig|credential|assertion|auth|session|state|nonce|verifier|otp|pin)=)[^&#\s]*)re",
        "$1[redacted]", false, {"?|&|#|;", "="}},
    // A credential key, JSON-quoted or not, long ones with any prefix (access_token, client_secret) and short
    // ones as words of their own (pw, pwd, pin, key), and its value: a quoted value to its closing quote (escapes
    // included) or to the end when it is not closed; an unquoted one to the end of the line, since a secret may
    // hold any separator. A value a rule above already replaced is left alone.
    LogRedactionRule{
        R"re((?i)(?:token|password|passwd|passphrase|secret|credentials?|api[_ -]?key|(?:secret|private|access|auth)[_ -]?key|signature|(?<![A-Za-z])(?:pw|pwd|pass|pin|otp|auth|cred|creds|key|sig|sid))(?:\\?["'])?[\s]*[=:：][\s]*(?!\[redacted\]|credential \[redacted\])(?:"(?:[^"\\]|\\.)*(?:"|$)|'[^']*(?:'|$)))re",
        "credential [redacted]", false, {"token|pass|secret|cred|key|sig|pw|pin|otp|auth|sid", "=|:|："},
        "token|pass|secret|cred|api|private|access|auth|sig|pw|pin|otp|key|sid"},
    LogRedactionRule{
        R"re((?i)(?:token|password|passwd|passphrase|secret|credentials?|api[_ -]?key|(?:secret|private|access|auth)[_ -]?key|signature|(?<![A-Za-z])(?:pw|pwd|pass|pin|otp|auth|cred|creds|key|sig|sid))(?:\\?["'])?[\s]*[=:：][\s]*(?!\[redacted\]|credential \[redacted\])[^\s].*$)re",
        "credential [redacted]", false, {"token|pass|secret|cred|key|sig|pw|pin|otp|auth|sid", "=|:|："},
        "token|pass|secret|cred|api|private|access|auth|sig|pw|pin|otp|key|sid"},
    // The same written as prose: "my password is hunter2".
    LogRedactionRule{R"re((?i)\b(?:password|passcode|passphrase|token|secret|api[_ -]?key|pin)\s+(?:is|was|equals?)\s+\S.*$)re",
                     "credential [redacted]", false, {"pass|token|secret|key|pin", "is|was|equal"}, "pass|token|secret|api|pin"},
    // E-mail addresses, also with the at sign and the dots written out in brackets.
    LogRedactionRule{R"re((?<![A-Za-z0-9._%+\-])[A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)+)re",
                     "[email redacted]", false, {"@"}},
    LogRedactionRule{
        R"re((?i)(?<![A-Za-z0-9._%+\-])[A-Za-z0-9._%+\-]+ ?[(\[{] ?at ?[)\]}] ?[A-Za-z0-9\-]+(?: ?(?:[(\[{] ?dot ?[)\]}]|\.) ?[A-Za-z0-9\-]+)+)re",
        "[email redacted]", false, {"at", "(|[|{"}},
    // Home folders of this system (/home/<name>/, /root/) beside the ones the rule was first written for. A path
    // goes on over spaces as long as the next word still holds a "/", or up to a word a few words on that ends
    // like a file name ("My Secret Plans.txt").
    LogRedactionRule{
        R"re((?:^|\s)(?:~|/Users/|/home/|/root/|/private/|/tmp/)[^\s]*(?: (?:[^\s/]*/[^\s]*|(?:[^\s/]+ ){0,4}[^\s/]+\.[A-Za-z0-9]{1,8}(?=[\s"'<>）)\]]|$)))*)re",
        " [path redacted]", false, {"~|/users/|/home/|/root/|/private/|/tmp/"}},
    LogRedactionRule{R"re((^|[\s=:(（\[])/(?!/)[^\s\"'）)\]]+)re", "$1[path redacted]", false, {"/"}},
    // Home and temporary paths anywhere else: in quotes, after "file://" or any punctuation, and in the "\/"
    // form of our JSON writer; over spaces as above.
    LogRedactionRule{
        R"re((?<![A-Za-z0-9_])(?:~/|\\?/(?:Users|home|root|private|tmp)\\?/)[^\s"'<>）)\]]*(?: (?:[^\s"'<>）)\]/]*/[^\s"'<>）)\]]*|(?:[^\s"'<>）)\]/]+ ){0,4}[^\s"'<>）)\]/]+\.[A-Za-z0-9]{1,8}(?=[\s"'<>）)\]]|$)))*)re",
        "[path redacted]", false, {"~/|users|home|root|private|tmp"}},
    // Failure details: the free text goes, the facts a closed list knows stay (see `logFailureFacts`).
    LogRedactionRule{R"re((?i)(?:upstream|上游)(?:\s+|[:：]).*$)re", "upstream_failure", true, {"upstream|上游"}},
    LogRedactionRule{R"re((?i)(?:网关报错|error)(?:\s*\[[^\]]*\])?\s*[:： ]+.*$)re", "error [details redacted]", true, {"网关报错|error"}},
    // A failure, error report, disconnection or abort, keeping which of them it was.
    LogRedactionRule{R"re((失败|报错|断开|中止|终止)\s*[:： ]+[^；。]*$)re", "$1 [details redacted]", true, {"失败|报错|断开|中止|终止"}},
};

// The standard rules before which the shared credential detector runs: after the bearer and key-shape rules
// (whose markers read better) and before the key-value and path rules (which would cut a key block apart).
constexpr std::size_t kLogCredentialValuesBeforeRule = 13;
constexpr std::string_view kLogCredentialMarker = "credential [redacted]";

// A log line keeps at most 768 characters, so the rules need only a bounded prefix of a message; they then cost
// a bounded time per line however long the message is. A prefix cut inside a word loses that word, so no cut
// piece of a secret (a UUID's first half) is left without the rest that would have let a rule recognise it.
constexpr std::size_t kRuleInputBytes = 8 * 1024;

std::string ruleInput(std::string_view text) {
  if (text.size() <= kRuleInputBytes) return std::string(text);
  std::size_t cut = kRuleInputBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole scalars
  const std::size_t space = text.substr(0, cut).find_last_of(' ');
  // One word longer than the whole prefix says nothing a reader could use and may be a secret blob.
  if (space == std::string_view::npos) return "[redacted]";
  return std::string(text.substr(0, space));
}

// Percent-escapes of ASCII decoded, a few rounds deep, so that "pass%77ord%3D..." and an escaped path read as
// what they stand for, and "Bearer%20..." as a scheme and its value (escaped white space and controls become
// white space once the text is neutralised).
std::string percentDecodedLogText(std::string_view input) {
  std::string text(input);
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (int round = 0; round < 3 && text.find('%') != std::string::npos; ++round) {
    std::string out;
    out.reserve(text.size());
    bool changed = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
        const int value = hex(text[i + 1]) * 16 + hex(text[i + 2]);
        if (value > 0 && value < 0x7F) {
          out.push_back(static_cast<char>(value));
          i += 2;
          changed = true;
          continue;
        }
      }
      out.push_back(text[i]);
    }
    text = std::move(out);
    if (!changed) break;
  }
  return text;
}

// Before any rule runs: percent-escapes decoded; ill-formed UTF-8, invisible format characters and every other
// default-ignorable code point (fillers, variation selectors) dropped; full-width letters, digits and the signs
// of keys ("＝", "＿", "－", "＠") read as ASCII (not the punctuation of Chinese sentences, which stays); C0 and C1
// controls made spaces and white-space runs collapsed. A rule must see "token\x01=", "Bear\u200Ber",
// "pass\xFFword" or "ｐａｓｓｗｏｒｄ＝" as the text a reader takes in, and no rule may meet a white-space run
// long enough to make ICU give up on the line.
std::string neutralisedLogText(std::string_view raw) {
  const std::string decoded = percentDecodedLogText(raw);
  std::string out;
  out.reserve(decoded.size());
  bool inWhitespaceRun = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(decoded.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(decoded.size(), INT32_MAX));
  for (std::int32_t index = 0; index < length;) {
    UChar32 scalar = 0;
    U8_NEXT(bytes, index, length, scalar);
    if (scalar < 0) continue;
    if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) scalar = U' ';
    if (scalar >= 0x80) {
      if (text::isFormat(static_cast<char32_t>(scalar)) || u_hasBinaryProperty(scalar, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
        continue;
      }
      const bool fullWidthKeyCharacter = (scalar >= 0xFF10 && scalar <= 0xFF19) || (scalar >= 0xFF21 && scalar <= 0xFF3A) ||
                                         (scalar >= 0xFF41 && scalar <= 0xFF5A) || scalar == 0xFF1D || scalar == 0xFF3F ||
                                         scalar == 0xFF0D || scalar == 0xFF20;
      if (fullWidthKeyCharacter) scalar -= 0xFF01 - 0x21;
      // Hyphens and dashes of other blocks read as the ASCII hyphen of a key prefix ("sk‐...").
      if ((scalar >= 0x2010 && scalar <= 0x2015) || scalar == 0x2212 || scalar == 0xFE58 || scalar == 0xFE63) scalar = U'-';
    }
    if (scalar == U' ' || (scalar >= 0x80 && text::isWhitespace(static_cast<char32_t>(scalar)))) {
      if (std::exchange(inWhitespaceRun, true)) continue;
      scalar = U' ';
    } else {
      inWhitespaceRun = false;
    }
    text::appendUtf8(out, static_cast<char32_t>(scalar));
  }
  return out;
}

// The marks of a named value (private-use characters, which the neutralising keeps): an opening and a closing
// one, each followed by the process's own number, and the placeholder the value waits in while the rules run.
constexpr std::string_view kNamedMark = "\uE000";
constexpr std::string_view kNamedOpens = "\uE001";
constexpr std::string_view kNamedCloses = "\uE002";
constexpr std::string_view kPlaceholderMark = "\uE003";

const std::string& namedMarkNumber() {
  static const std::string number = [] {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string digits;
    for (int i = 0; i < 24; ++i) digits.push_back("0123456789abcdef"[digit(device)]);
    return digits;
  }();
  return number;
}

// Every mark a space, so that what stood beside one reads as a word of its own to the rules.
std::string withoutMarks(std::string_view text) {
  std::string out(text);
  for (const std::string_view mark : {kNamedMark, kNamedOpens, kNamedCloses, kPlaceholderMark}) {
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) out.replace(at, mark.size(), " ");
  }
  return out;
}

// The line with each value marked by this process in a placeholder of its own ("\uE003" and its index, then
// "\uE003" again), every other mark taken out; the values in order.
std::string placeholdersForNamed(std::string_view input, std::vector<std::string>& values) {
  if (input.find(kNamedMark) == std::string_view::npos && input.find(kPlaceholderMark) == std::string_view::npos) {
    return std::string(input);
  }
  const std::string opening = std::string(kNamedMark) + namedMarkNumber() + std::string(kNamedOpens);
  const std::string closing = std::string(kNamedMark) + namedMarkNumber() + std::string(kNamedCloses);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t open = input.find(opening); open != std::string_view::npos; open = input.find(opening, kept)) {
    const std::size_t close = input.find(closing, open + opening.size());
    if (close == std::string_view::npos) break;
    out += withoutMarks(input.substr(kept, open - kept));
    out += std::string(kPlaceholderMark) + std::to_string(values.size()) + std::string(kPlaceholderMark);
    values.push_back(withoutMarks(input.substr(open + opening.size(), close - open - opening.size())));
    kept = close + closing.size();
  }
  out += withoutMarks(input.substr(kept));
  return out;
}

// The named values back in their placeholders; a placeholder a rule took away leaves its value out.
std::string namedRestored(std::string text, const std::vector<std::string>& values) {
  for (std::size_t index = 0; index < values.size(); ++index) {
    const std::string placeholder =
        std::string(kPlaceholderMark) + std::to_string(index) + std::string(kPlaceholderMark);
    if (const std::size_t at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), values[index]);
  }
  return withoutMarks(text);
}

}  // namespace

std::string LogRedactor::named(std::string_view value) {
  return std::string(kNamedMark) + namedMarkNumber() + std::string(kNamedOpens) + withoutMarks(value) +
         std::string(kNamedMark) + namedMarkNumber() + std::string(kNamedCloses);
}

struct LogRedactor::CompiledRule {
  LazyRegex regex;
  std::string replacement;
  bool keepsFailureFacts = false;
  std::vector<std::vector<std::string>> needs;
  std::vector<std::string> beginsAt;
  bool (*holds)(std::string_view) = nullptr;

  [[nodiscard]] bool mayMatch(std::string_view line, std::string_view folded) const {
    if (holds != nullptr && !holds(line)) return false;
    return std::ranges::all_of(needs, [&](const std::vector<std::string>& alternatives) {
      return std::ranges::any_of(alternatives, [&](const std::string& literal) { return folded.find(literal) != std::string_view::npos; });
    });
  }
};

namespace {

std::vector<std::string> alternativesOf(std::string_view literals) {
  std::vector<std::string> alternatives;
  for (std::size_t start = 0; start < literals.size();) {
    const std::size_t bar = std::min(literals.find('|', start), literals.size());
    alternatives.emplace_back(literals.substr(start, bar - start));
    start = bar + 1;
  }
  return alternatives;
}

// The line with every match of the rule that begins at one of its words replaced by its literal replacement:
// what `Regex::replaceAll` gives when no match begins anywhere else.
std::string replacedAtBeginnings(const Regex& regex, const std::vector<std::string>& beginnings,
                                 std::string_view replacement, const std::string& text, const text::CaseFold& fold) {
  std::vector<std::size_t> starts;
  for (const std::string& word : beginnings) {
    for (std::size_t at = fold.text.find(word); at != std::string::npos; at = fold.text.find(word, at + 1)) {
      starts.push_back(fold.originOf(at));
    }
  }
  if (starts.empty()) return text;
  std::ranges::sort(starts);
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  const std::vector<Regex::ByteRange> ranges = regex.findRangesBeginningAt(RegexText(text, true), starts);
  if (ranges.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  for (const auto& [begin, end] : ranges) {
    out.append(text, kept, begin - kept).append(replacement);
    kept = end;
  }
  out.append(text, kept);
  return out;
}

}  // namespace

std::span<const LogRedactionRule> LogRedactor::standardRules() { return kStandardRules; }

const LogRedactor& LogRedactor::standard() {
  // Never destroyed: the log redacts on any thread, also while the process exits.
  // Its rules are each known to compile (see LogTest): each is compiled the first time a line may match it.
  static const auto* const redactor =
      new LogRedactor(standardRules(), kLogCredentialValuesBeforeRule, Compilation::onFirstNeed);
  return *redactor;
}

LogRedactor::LogRedactor(std::span<const LogRedactionRule> rules, std::optional<std::size_t> credentialValuesBeforeRule,
                         Compilation compilation)
    : credentialValuesBeforeRule_(credentialValuesBeforeRule) {
  try {
    rules_.reserve(rules.size());
    for (const LogRedactionRule& rule : rules) {
      CompiledRule compiled{LazyRegex(std::string(rule.pattern)), std::string(rule.replacement),
                            rule.keepsFailureFacts, {}, {}, rule.holds};
      if (compilation == Compilation::atOnce) (void)compiled.regex.get();
      for (const std::string_view need : rule.needs) {
        if (!need.empty()) compiled.needs.push_back(alternativesOf(need));
      }
      // A template's groups are ICU's to expand; only a literal replacement is spliced in at each start.
      if (rule.replacement.find_first_of("$\\") == std::string_view::npos && !rule.keepsFailureFacts) {
        compiled.beginsAt = alternativesOf(rule.beginsAt);
      }
      rules_.push_back(std::move(compiled));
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
    std::vector<std::string> named;
    const std::string neutralised = neutralisedLogText(placeholdersForNamed(input, named));
    std::string text = ruleInput(neutralised);
    // The case fold the rules' needs and beginnings are looked up in, made again whenever a rule changed the line.
    text::CaseFold fold = text::caseFoldedWithOrigins(text);
    const auto replaced = [&](std::string next) {
      if (next != text) {
        text = std::move(next);
        fold = text::caseFoldedWithOrigins(text);
      }
    };
    for (std::size_t index = 0; index < rules_.size(); ++index) {
      if (credentialValuesBeforeRule_ == index) {
        replaced(SensitiveDataFilter::redactCredentialValues(text, kLogCredentialMarker));
      }
      const CompiledRule& rule = rules_[index];
      if (!rule.mayMatch(text, fold.text)) continue;
      if (!rule.beginsAt.empty()) {
        replaced(replacedAtBeginnings(rule.regex.get(), rule.beginsAt, rule.replacement, text, fold));
        continue;
      }
      if (!rule.keepsFailureFacts) {
        replaced(rule.regex.get().replaceAll(text, rule.replacement));
        continue;
      }
      // A failure rule runs to the end of the line, so it matches once: its detail leaves only its facts.
      const auto match = rule.regex.get().firstMatch(text);
      if (!match) continue;
      const std::string facts = logFailureFacts(match->whole().text);
      std::string next = rule.regex.get().replaceAll(text, rule.replacement);
      if (!facts.empty()) next += " (" + facts + ")";
      replaced(std::move(next));
    }
    if (credentialValuesBeforeRule_) {
      // Last, every other credential the detector knows (keys in other languages and scripts, headers of other
      // schemes, session cookies): the spoken-text gate asks the same detector, so what it refuses to speak
      // never reaches the log either. The rules above have cut what they know with their own markers first.
      text = SensitiveDataFilter::redactCredentials(text, kLogCredentialMarker);
    }
    if (!named.empty()) text = namedRestored(std::move(text), named);
    // Rules only insert printable text, but a template's group may carry what the neutralising kept, and a named
    // value anything it was given.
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
