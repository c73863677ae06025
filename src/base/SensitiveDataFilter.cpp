#include "base/SensitiveDataFilter.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <span>
#include <vector>

#include "base/LookalikeSkeleton.hpp"
#include "base/Regex.hpp"
#include "base/Text.hpp"

namespace roridud::SensitiveDataFilter {
namespace {

// ---- Reading the text as a person would ---------------------------------------------------------------------

// A text as the shapes are looked for in it, with the range of the given text each of its bytes came from, so
// that a shape found in the reading is cut from the text as it was given.
struct Reading {
  std::string text;
  // Empty when the reading is the given text byte for byte.
  std::vector<std::uint32_t> from;
  std::vector<std::uint32_t> to;

  [[nodiscard]] std::pair<std::size_t, std::size_t> sourceRange(std::size_t begin, std::size_t end) const {
    if (from.empty()) return {begin, end};
    if (begin >= end) return {from[std::min(begin, from.size() - 1)], from[std::min(begin, from.size() - 1)]};
    return {from[begin], to[end - 1]};
  }

  void append(char32_t scalar, std::uint32_t sourceBegin, std::uint32_t sourceEnd) {
    const std::size_t before = text.size();
    text::appendUtf8(text, scalar);
    for (std::size_t i = before; i < text.size(); ++i) {
      from.push_back(sourceBegin);
      to.push_back(sourceEnd);
    }
  }
};

struct Readings {
  Reading plain;
  // Look-alike letters read as the Latin ones they imitate; only when that changes anything.
  std::optional<Reading> folded;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-decoded text, with the range of the given text each of its bytes stands for; no ranges when
// nothing was decoded.
struct Decoded {
  std::string bytes;
  std::vector<std::uint32_t> from;
  std::vector<std::uint32_t> to;

  [[nodiscard]] std::uint32_t fromOf(std::size_t at) const { return from.empty() ? static_cast<std::uint32_t>(at) : from[at]; }
  [[nodiscard]] std::uint32_t toOf(std::size_t at) const { return to.empty() ? static_cast<std::uint32_t>(at + 1) : to[at]; }
};

// Percent-escapes of ASCII decoded, a few rounds deep ("%2540" is an escaped "%40").
Decoded percentDecoded(std::string_view source) {
  Decoded decoded{std::string(source), {}, {}};
  for (int round = 0; round < 3 && decoded.bytes.find('%') != std::string::npos; ++round) {
    const std::string& bytes = decoded.bytes;
    Decoded out;
    out.bytes.reserve(bytes.size());
    out.from.reserve(bytes.size());
    out.to.reserve(bytes.size());
    bool changed = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '%' && i + 2 < bytes.size() && hexValue(bytes[i + 1]) >= 0 && hexValue(bytes[i + 2]) >= 0) {
        const int value = hexValue(bytes[i + 1]) * 16 + hexValue(bytes[i + 2]);
        if (value > 0 && value < 0x7F) {
          out.bytes.push_back(static_cast<char>(value));
          out.from.push_back(decoded.fromOf(i));
          out.to.push_back(decoded.toOf(i + 2));
          i += 2;
          changed = true;
          continue;
        }
      }
      out.bytes.push_back(bytes[i]);
      out.from.push_back(decoded.fromOf(i));
      out.to.push_back(decoded.toOf(i));
    }
    if (!changed) break;
    decoded = std::move(out);
  }
  return decoded;
}

// The Latin letter or digit a letter of another script (Greek, Cyrillic, Armenian, IPA and phonetic
// extensions) is a look-alike of, by the Unicode confusables' skeleton; 0 for none.
constexpr char32_t kLookalikeFirst = 0x0250;
constexpr char32_t kLookalikeLast = 0x058F;
const std::array<char, kLookalikeLast - kLookalikeFirst + 1>& lookalikeTable() {
  static const auto table = [] {
    std::array<char, kLookalikeLast - kLookalikeFirst + 1> built{};
    for (char32_t c = kLookalikeFirst; c <= kLookalikeLast; ++c) {
      std::string one;
      text::appendUtf8(one, c);
      const std::string skeleton = text::lookalikeSkeleton(one);
      if (skeleton.size() == 1 && std::isalnum(static_cast<unsigned char>(skeleton[0])) != 0) {
        built[c - kLookalikeFirst] = skeleton[0];
      }
    }
    return built;
  }();
  return table;
}

char32_t lookalikeOf(char32_t c) {
  if (c < kLookalikeFirst || c > kLookalikeLast) return c;
  const char latin = lookalikeTable()[c - kLookalikeFirst];
  return latin == 0 ? c : static_cast<char32_t>(latin);
}

bool commonHanIdeograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool isLineBreak(char32_t c) { return c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isDash(char32_t c) { return (c >= 0x2010 && c <= 0x2015) || c == 0x2212 || c == 0xFE58; }

bool dropped(char32_t c) {
  return text::isFormat(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// Every scalar of the reading for one scalar of the text: its compatibility form, without invisible ones.
void appendRead(Reading& reading, char32_t c, std::uint32_t begin, std::uint32_t end) {
  const auto appendBoth = [&](char32_t scalar) { reading.append(scalar, begin, end); };
  if (c < 0x80) {
    const bool control = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
    appendBoth(control ? U' ' : c);
    return;
  }
  if (c <= 0x9F || isLineBreak(c)) {
    appendBoth(c == 0x85 || isLineBreak(c) ? U'\n' : U' ');
    return;
  }
  if (dropped(c)) return;
  if (isDash(c)) {
    appendBoth(U'-');
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || nfkc->isInert(static_cast<UChar32>(c))) {
    appendBoth(c);
    return;
  }
  // A text that holds such a scalar mostly holds it again ("…"), and normalizing one costs as much as reading a
  // short line: the last readings met are kept, by scalar.
  struct RememberedReading {
    char32_t scalar = 0;
    std::uint8_t length = 0;
    std::array<char32_t, 4> read{};
  };
  thread_local std::array<RememberedReading, 64> remembered;
  RememberedReading& slot = remembered[c % remembered.size()];
  if (slot.length > 0 && slot.scalar == c) {
    for (std::uint8_t i = 0; i < slot.length; ++i) appendBoth(slot.read[i]);
    return;
  }
  const icu::UnicodeString mapped = nfkc->normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
  if (U_FAILURE(status)) {
    appendBoth(c);
    return;
  }
  RememberedReading kept{c, 0, {}};
  bool fits = true;
  for (std::int32_t index = 0; index < mapped.length();) {
    const UChar32 scalar = mapped.char32At(index);
    index += U16_LENGTH(scalar);
    if (dropped(static_cast<char32_t>(scalar))) continue;
    const char32_t read = isDash(static_cast<char32_t>(scalar)) ? U'-' : static_cast<char32_t>(scalar);
    appendBoth(read);
    if (kept.length == kept.read.size()) {
      fits = false;
    } else {
      kept.read[kept.length++] = read;
    }
  }
  if (fits && kept.length > 0) slot = kept;
}

bool readsAsItself(std::string_view source) {
  for (const char c : source) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte == '%' || byte == 0x7F || (byte < 0x20 && c != '\t' && c != '\n' && c != '\r')) return false;
  }
  return true;
}

// The reading with look-alike letters read as Latin ones; none when no letter of the reading is one.
std::optional<Reading> foldedReading(const Reading& plain) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(plain.text.data());
  const auto length = static_cast<std::int32_t>(plain.text.size());
  bool folds = false;
  for (std::int32_t index = 0; index < length && !folds;) {
    UChar32 c = 0;
    U8_NEXT(data, index, length, c);
    folds = c >= 0 && lookalikeOf(static_cast<char32_t>(c)) != static_cast<char32_t>(c);
  }
  if (!folds) return std::nullopt;
  Reading folded;
  folded.text.reserve(plain.text.size());
  for (std::int32_t index = 0; index < length;) {
    const std::int32_t start = index;
    UChar32 c = 0;
    U8_NEXT(data, index, length, c);
    const char32_t scalar = c < 0 ? U'\uFFFD' : lookalikeOf(static_cast<char32_t>(c));
    folded.append(scalar, plain.from[static_cast<std::size_t>(start)], plain.to[static_cast<std::size_t>(index - 1)]);
  }
  return folded;
}

Readings readingsOf(std::string_view source) {
  Readings readings;
  if (readsAsItself(source)) {
    readings.plain.text = std::string(source);
    return readings;
  }
  const Decoded decoded = percentDecoded(source);
  const std::string& bytes = decoded.bytes;
  Reading& plain = readings.plain;
  plain.text.reserve(bytes.size());
  plain.from.reserve(bytes.size());
  plain.to.reserve(bytes.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  const auto isMark = [&](std::int32_t at, std::int32_t& next) {
    if (at >= length || data[at] < 0xCC) return false;  // no combining mark is below U+0300
    next = at;
    UChar32 mark = 0;
    U8_NEXT(data, next, length, mark);
    return mark >= 0 && !commonHanIdeograph(static_cast<char32_t>(mark)) && u_getCombiningClass(mark) != 0;
  };
  for (std::int32_t index = 0; index < length;) {
    const std::int32_t start = index;
    const std::uint32_t from = decoded.fromOf(static_cast<std::size_t>(start));
    std::int32_t next = index + 1;
    // Most of any text is ASCII, and most of the rest are ideographs, which read as themselves.
    if (data[start] < 0x80 && !isMark(start + 1, next)) {
      const char c = static_cast<char>(data[start]);
      const bool control = (data[start] < 0x20 && c != '\t' && c != '\n' && c != '\r') || data[start] == 0x7F;
      plain.text.push_back(control ? ' ' : c);
      plain.from.push_back(from);
      plain.to.push_back(decoded.toOf(static_cast<std::size_t>(start)));
      ++index;
      continue;
    }
    UChar32 scalar = 0;
    U8_NEXT(data, index, length, scalar);
    const char32_t c = scalar < 0 ? U'\uFFFD' : static_cast<char32_t>(scalar);
    if (commonHanIdeograph(c) && !isMark(index, next)) {
      plain.text.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(index - start));
      plain.from.insert(plain.from.end(), static_cast<std::size_t>(index - start), from);
      plain.to.insert(plain.to.end(), static_cast<std::size_t>(index - start), decoded.toOf(static_cast<std::size_t>(index - 1)));
      continue;
    }
    const bool composes = !(c < 0x20 || (c >= 0x7F && c < 0xA0) || isLineBreak(c)) && isMark(index, next) && !dropped(c);
    if (!composes) {
      appendRead(plain, c, from, decoded.toOf(static_cast<std::size_t>(index - 1)));
      continue;
    }
    // A letter and the combining marks after it are read together, composed ("n" and U+0303 read as "ñ").
    icu::UnicodeString segment(static_cast<UChar32>(c));
    std::int32_t segmentEnd = index;
    while (isMark(segmentEnd, next)) {
      std::int32_t at = segmentEnd;
      UChar32 mark = 0;
      U8_NEXT(data, at, length, mark);
      segment.append(mark);
      segmentEnd = next;
    }
    const std::uint32_t to = decoded.toOf(static_cast<std::size_t>(segmentEnd - 1));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    const icu::UnicodeString composed = U_FAILURE(status) ? segment : nfkc->normalize(segment, status);
    const icu::UnicodeString& read = U_FAILURE(status) ? segment : composed;
    for (std::int32_t at = 0; at < read.length();) {
      const UChar32 one = read.char32At(at);
      at += U16_LENGTH(one);
      appendRead(plain, static_cast<char32_t>(one), from, to);
    }
    index = segmentEnd;
  }
  readings.folded = foldedReading(plain);
  return readings;
}

// ---- Shapes ------------------------------------------------------------------------------------------------

// What ICU's matcher needs to stay linear and within its backtracking stack on texts of megabytes: a repeated
// character class written in brackets and repeated with a plain "*" or "+" is a loop that backtracks without
// saving a state per character; "\s*" unbracketed, a possessive "*+", a counted "{8,}" or a repeated group saves
// one per character (and runs out of stack at a few MiB). So "{8,}" is written "{8}" and a "*" loop, "\s" inside
// brackets. A pattern that may begin inside a run of the characters it repeats starts with a look-behind, so
// that only the run's start begins a search.

// A value that looks like a credential rather than a word: six or more characters, a digit or a sign among
// them ("token file.txt" and "token a.b.c" are words). "Bearer bonds", "password manager" and "secret ingredient" are prose.
#define RORIDUD_VALUE_LIKE R"((?=[^\s]{6})[^\s0-9_+/=@<>{}~#$%^&*\-]*[0-9_+/=@<>{}~#$%^&*\-])"

// Published token formats: GitHub classic and fine-grained, GitLab, npm, Slack, Google API keys, and secret,
// restricted and publishable API keys.
constexpr std::string_view kPublishedTokenPattern =
    R"((?i)\b(?:ghp_[A-Za-z0-9]{8}[A-Za-z0-9]*|github_pat_[A-Za-z0-9_]{8}[A-Za-z0-9_]*|glpat-[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*|npm_[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*|xox[abprs]-[A-Za-z0-9\-]{8}[A-Za-z0-9\-]*|AIza[A-Za-z0-9_\-]{12}[A-Za-z0-9_\-]*|[srp]k[_\-][A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*)\b)";
// AWS access key identifiers, long-term and temporary.
constexpr std::string_view kAwsAccessKeyIDPattern = R"(\b(?:AKIA|ASIA)[A-Z0-9]{12}[A-Z0-9]*\b)";
// A JSON Web Token in compact form. Only the first "eyJ" of a run of token characters starts a search: from
// it the first segment reaches as far as from any later one, so if it fails every later one fails too, and a
// run such as "-eyJa-eyJa-eyJa..." is scanned once instead of once per "eyJ". (A match may therefore begin a
// few characters before the "eyJ", which only widens what is cut.)
constexpr std::string_view kJsonWebTokenPattern =
    R"((?<![A-Za-z0-9_\-])(?>[A-Za-z0-9_\-]*?\beyJ)[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*\b)";
constexpr std::string_view kPrivateKeyBeginPattern = R"((?i)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)";

constexpr std::array<std::string_view, 8> kPublishedTokenLiterals = {"ghp_", "github_pat_", "glpat-", "npm_",
                                                                     "xox",  "aiza",        "k_",     "k-"};

// How much of the text a found shape takes with it when it is cut: the match, its value word, or the rest of
// its line (a key's value may hold any separator, a header's scheme parameters run to the line's end).
enum class Extent { match, word, line };

enum class Group { credentialForm, credentialValue, refusalOnly, personal };

// A literal where a shape's match begins, or begins that many characters before.
struct Anchor {
  Anchor(const char* literal, std::uint8_t charactersBefore = 0) : literal(literal), charactersBefore(charactersBefore) {}
  std::string_view literal;
  std::uint8_t charactersBefore;
};

// Where a shape's match can begin, so that it is tried there alone instead of searched for through the whole
// text: a pattern that begins with a case-insensitive alternation of key words tries every one of them at
// nearly every letter, and one key word anywhere in a long text made it search all of it at about a
// microsecond a letter. A shape begins
// - anywhere: searched for (its first character is rare in prose: a digit, "-");
// - at its anchors (the shape's literals unless given), or the anchor's characters before one;
// - at the start of the run of `inRun` characters that reaches up to an anchor;
// - at any character that `beginsWith` among the `window` characters before an anchor, all `inRun` ones.
struct Begins {
  enum class Kind { anywhere, atAnchor, atRunStart, inRunBefore };
  Kind kind = Kind::anywhere;
  std::vector<Anchor> anchors = {};
  bool (*inRun)(char32_t) = nullptr;
  std::size_t window = 0;
  bool (*beginsWith)(char32_t) = nullptr;
};

Begins anywhere() { return {}; }
Begins atLiterals() { return {Begins::Kind::atAnchor}; }
Begins at(std::vector<Anchor> anchors) { return {Begins::Kind::atAnchor, std::move(anchors)}; }
Begins atRunStart(bool (*inRun)(char32_t)) { return {Begins::Kind::atRunStart, {}, inRun}; }
Begins inRunBefore(std::vector<Anchor> anchors, bool (*inRun)(char32_t), std::size_t window,
                   bool (*beginsWith)(char32_t)) {
  return {Begins::Kind::inRunBefore, std::move(anchors), inRun, window, beginsWith};
}

// The characters of the runs the shapes begin at, as their patterns' classes read them; a class of ASCII letters
// under "(?i)" also holds the long s and the Kelvin sign, whose case folds are "s" and "k".
bool caseInsensitiveAsciiLetter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == 0x017F || c == 0x212A;
}
bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool sessionNameCharacter(char32_t c) {
  return caseInsensitiveAsciiLetter(c) || isAsciiDigit(c) || c == '_' || c == '.';
}
bool urlSchemeCharacter(char32_t c) {
  return caseInsensitiveAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '.' || c == '-';
}
bool webTokenCharacter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c) || c == '_' || c == '-';
}
bool emailLocalCharacter(char32_t c) {
  return caseInsensitiveAsciiLetter(c) || isAsciiDigit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool letterOrHyphen(char32_t c) {
  return c == '-' || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}
bool hangulSyllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }

// One shape: `lead` is what stands before the value, `value` what a value must begin like, which is all the
// question whether there is one needs; a cut takes the value to its extent. A text whose case fold holds none
// of `foldedLiterals`, or none of `alsoOneOf` when it is given, cannot hold the shape. A shape whose lead is a
// line's beginning (a cookie header, a database client's command line) is a finding only when `lineValue`
// matches in the rest of its line, which must hold one of `lineValueNeeds` for that.
struct ShapeSpec {
  std::string_view lead;
  std::string_view value;
  Extent extent;
  std::vector<std::string_view> foldedLiterals;
  SensitiveDataClass found;
  Group group;
  Begins begins;
  std::vector<std::string_view> alsoOneOf = {};
  std::string_view lineValue = {};
  bool luhnChecked = false;
  std::vector<std::string_view> lineValueNeeds = {};
};

// Key words of a password, in the languages the product is dictated in and a few more, and split in two. They
// are grouped by their first letter ("p(?:ass(?:word|...)|arola)" for "password|...|parola"), each group in the
// order of its words: a match tries the alternatives of an alternation one after another, and a try through
// some thirty key words at every key word of a long text cost a microsecond each. The "p" group is left open
// for the words a pattern adds to it.
#define RORIDUD_PASSWORD_KEYS_P "p(?:ass(?:word|[._ -]word|wd|phrase|code|wort)|arola|gpassword"
#define RORIDUD_PASSWORD_KEYS_REST "|kennwort|m(?:ot[._ -]de[._ -]passe|ysql_pwd)|wachtwoord|has(?:ło|lo)|пароль|パスワード|暗証番号|비밀번호"
#define RORIDUD_PASSWORD_LITERALS                                                                             \
  "pass", "kennwort", "contraseña", "contrasena", "mot", "senha", "parola", "wachtwoord", "hasło", "haslo", "пароль", \
      "パスワード", "暗証番号", "비밀번호", "pgpassword", "mysql_pwd"
#define RORIDUD_FLAG_KEYS \
  "password|passwd|pass|pwd|passphrase|token|secret|api[-_]?key|access[-_]?key|secret[-_]?key|private[-_]?key|auth[-_]?token|client[-_]?secret"
#define RORIDUD_CJK_SECRET_KEYS \
  "密码|密碼|口令|令牌|密钥|密鑰|私钥|私鑰|恢复码|恢復碼|助记词|助記詞|验证码|驗證碼"
#define RORIDUD_CJK_SECRET_LITERALS \
  "密码", "密碼", "口令", "令牌", "密钥", "密鑰", "私钥", "私鑰", "恢复码", "恢復碼", "助记词", "助記詞", "验证码", "驗證碼"

// Every pattern is also written so that a search costs time linear in the text: a credential word must follow
// a character that is no ASCII letter or digit (a look-behind, where a leading "(?:[A-Za-z0-9]+[._-])*" tried
// every way of splitting a run such as "a.a.a." at every start); an optional separator between two white-space
// runs is written with the second run inside it, since "[\s]*[:=]?[\s]*" splits a run without the separator
// every way; and a value needs only its first character, since the question is whether there is one.
// What "[\s]" matches (Unicode White_Space of the separators' category, and the ASCII controls it names).
const std::vector<std::string_view> kWhiteSpace{" ",      "\t",     "\n",     "\f",     "\r",     "\u00A0", "\u1680",
                                                "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F",
                                                "\u205F", "\u3000"};

const std::vector<ShapeSpec>& shapeSpecs() {
  using enum SensitiveDataClass;
  using enum Group;
  static const std::vector<ShapeSpec> specs{
      // "bearer" takes a value that looks like one after white space, a form-encoded "+", a replacement
      // character, "%" or a sign, or glued to it when no short word ending ("bearers", "bearer's") follows: an
      // invisible character or an ill-formed byte between them is gone once the text is read.
      {R"((?i)\b(?:authorization[\s]*(?:[:=][\s]*)?)?bearer(?:[\s+]+|[\x{FFFD}%:=]+|(?![a-z]{0,3}\b)))",
       RORIDUD_VALUE_LIKE, Extent::word, {"bearer"}, passwordOrSecret, credentialForm,
       at({"authorization", "bearer"})},
      {R"((?i)\bauthorization[\s]*(?:(?::|=|\bis\b|\bequals?\b)[\s]*)?basic[\s+]+)", R"(\S)", Extent::word, {"basic"},
       passwordOrSecret, credentialForm, at({"authorization"})},
      // An authorization header of any common scheme takes whatever value follows.
      {R"((?i)\b(?:proxy-)?authorization[\s]*[:=][\s]*(?:basic|bearer|token|api[._-]?key|apikey|key|digest|hmac|aws4-hmac-sha256|negotiate|ntlm|kerberos|bot|mac|dpop|gnap|hoba|mutual|vapid|sso-key|sharedkey|scram-sha-1|scram-sha-256)(?:[\s+]+|[:=]))",
       R"(\S)", Extent::line, {"authorization"}, passwordOrSecret, credentialForm,
       at({"proxy-authorization", "authorization"})},
      // A cookie header, a credential only with a name-value pair on its line.
      {R"((?i)\b(?:set-cookie|cookie)[\s]*:)", "", Extent::line, {"cookie"}, passwordOrSecret, credentialForm,
       at({"set-cookie", "cookie"}), {},
       R"~(\b[A-Za-z0-9!#$%&'*+.^_`|~-]{1,128}[\s]*=[\s]*[^;\s,])~", false, {"="}},
      // A session identifier, also under the names session cookies go by ("PHPSESSID", "JSESSIONID",
      // "_gh_sess", "connect.sid").
      {R"((?i)(?<![A-Za-z0-9_.])(?:_?[A-Za-z0-9]{1,16}[_.])?(?:php|j|asp)?(?:sess(?:ion)?(?:[._-]?id)?|sid)[\s]*[:=][\s]*["']?)",
       R"(\S)", Extent::word, {"sess", "sid"}, passwordOrSecret, credentialForm,
       atRunStart(sessionNameCharacter)},
      // A URL with a user name and password before the host.
      {R"((?i)\b[A-Za-z][A-Za-z0-9+.\-]{1,31}://[^\s/:@]+:[^\s/@]+@)", R"(\S)", Extent::word, {"://"}, passwordOrSecret,
       credentialForm, inRunBefore({"://"}, urlSchemeCharacter, 32, caseInsensitiveAsciiLetter)},
      {"(?i)(?<![A-Za-z0-9])(?:" RORIDUD_PASSWORD_KEYS_P
       R"(|rivate[._ -]?key)|c(?:ontrase(?:ña|na)|redentials?)|s(?:enha|ecret(?:[._ -]?(?:value|text|code))?)|a(?:pi[._ -]?key|ccess[._ -]?key)|token)" RORIDUD_PASSWORD_KEYS_REST
       R"()["']?[\s]*[:=：][\s]*["']?)",
       R"(\S)", Extent::line,
       {RORIDUD_PASSWORD_LITERALS, "credential", "api", "access", "secret", "token", "private"}, passwordOrSecret,
       credentialForm, atLiterals(), {":", "=", "："}},
      // Spoken: "my password is ...", with any value; a secret, token or key with a value that looks like one
      // ("the secret is out" is prose).
      {"(?i)(?<![A-Za-z0-9])(?:" RORIDUD_PASSWORD_KEYS_P ")|contrase(?:ña|na)|senha" RORIDUD_PASSWORD_KEYS_REST
       R"()["']?[\s]*(?:\bis\b|\bequals?\b)[\s]*["']?)", R"(\S)",
       Extent::line, {RORIDUD_PASSWORD_LITERALS}, passwordOrSecret, credentialForm, atLiterals(), {"is", "equal"}},
      {R"((?i)(?<![A-Za-z0-9])(?:api[._ -]?key|access[._ -]?key|secret|token|private[._ -]?key)["']?[\s]*(?:\bis\b|\bequals?\b)[\s]*["']?)",
       RORIDUD_VALUE_LIKE, Extent::line, {"api", "access", "secret", "token", "private"}, passwordOrSecret,
       credentialForm, atLiterals(), {"is", "equal"}},
      // A key and, after white space alone, a value that looks like one ("password hunter2xyz").
      {"(?i)(?<![A-Za-z0-9])(?:" RORIDUD_PASSWORD_KEYS_P
       R"(|rivate[._ -]?key)|contrase(?:ña|na)|s(?:enha|ecret(?:[._ -]?key)?)|a(?:pi[._ -]?key|ccess[._ -]?key)|token)" RORIDUD_PASSWORD_KEYS_REST
       R"()["']?[\s]+["']?)",
       RORIDUD_VALUE_LIKE, Extent::word, {RORIDUD_PASSWORD_LITERALS, "api", "access", "secret", "token", "private"},
       passwordOrSecret, credentialForm, atLiterals(), kWhiteSpace},
      // "secret value is ..." followed by something that looks like a value rather than a word.
      {R"((?i)(?<![A-Za-z0-9])secret[._ \-]+(?:value|text|code)[\s]*\b(?:is|equal|equals)\b[\s]*["']?)",
       R"([^\s0-9_+/=@:<>{}\-]*[0-9_+/=@:<>{}\-])", Extent::word, {"secret"}, passwordOrSecret, credentialForm,
       atLiterals()},
      {R"((?i)\b(?:recovery|backup)[\s]+(?:key|code|phrase)\b|(?:恢复密钥|恢復密鑰|恢复码|恢復碼|备份码|備份碼|助记词|助記詞))", "",
       Extent::line, {"recovery", "backup", "恢复密钥", "恢復密鑰", "恢复码", "恢復碼", "备份码", "備份碼", "助记词", "助記詞"},
       passwordOrSecret, credentialForm, atLiterals()},
      {R"((?i)\baws[_ -]?(?:(?:secret|session|access)[_ -]?){1,2}(?:key|token)\b)", "", Extent::line, {"aws"},
       passwordOrSecret, credentialForm, atLiterals()},
      {"(?:" RORIDUD_CJK_SECRET_KEYS R"()[\s]*(?:是|为|為|：|:|=)[\s]*)", R"([^\s，。；！？,.!?;:=：])", Extent::line,
       {RORIDUD_CJK_SECRET_LITERALS}, passwordOrSecret, credentialForm, atLiterals()},
      // A one-time verification code: its name, an optional separator, and four to eight digits.
      {R"((?i)(?:验证码|驗證碼|校验码|校驗碼|动态码|動態碼|认证码|認證碼|確認コード|認証コード|인증번호|\bverification[\s]+code|\bone[\s-]time[\s]+(?:code|passcode|password)|\botp|\b2fa[\s]+code|\bsecurity[\s]+code)[\s]*(?:(?:是|为|為|：|:|=|\bis\b)[\s]*)?)",
       R"([0-9]{4}[0-9]?[0-9]?[0-9]?[0-9]?(?![0-9]))", Extent::word,
       {"验证码", "驗證碼", "校验码", "校驗碼", "动态码", "動態碼", "认证码", "認證碼", "確認コード", "認証コード", "인증번호",
        "verification", "time", "otp", "2fa", "security"},
       passwordOrSecret, credentialForm,
       at({"验证码", "驗證碼", "校验码", "校驗碼", "动态码", "動態碼", "认证码", "認證碼", "確認コード", "認証コード", "인증번호",
           "verification", "one", "otp", "2fa", "security"})},
      // Password flags of command lines: "--password=...", "--db-token ..." (with a value that looks like
      // one), "sshpass -p ...", "curl -u user:password", and a database client's glued "-p..." or a cache
      // client's "-a ..." anywhere on the line after the command.
      {"(?i)(?<![A-Za-z0-9])--?(?:[A-Za-z0-9]{1,24}[-_]){0,3}(?:" RORIDUD_FLAG_KEYS R"()[\s]*=[\s]*["']?)", R"(\S)",
       Extent::word, {"pass", "pwd", "token", "secret", "key"}, passwordOrSecret, credentialForm, anywhere()},
      {"(?i)(?<![A-Za-z0-9])--(?:[A-Za-z0-9]{1,24}[-_]){0,3}(?:" RORIDUD_FLAG_KEYS R"()[\s]+["']?)", RORIDUD_VALUE_LIKE,
       Extent::word, {"pass", "pwd", "token", "secret", "key"}, passwordOrSecret, credentialForm, anywhere()},
      {R"((?i)\bsshpass[\s]+-p[\s]*)", R"(\S)", Extent::word, {"sshpass"}, passwordOrSecret, credentialForm,
       atLiterals()},
      {R"((?i)(?<![A-Za-z0-9\-])(?:-u|--user|--proxy-user)[\s]+["']?[^\s:"']+:)", R"([^\s"'@])", Extent::word,
       {"-u", "--user", "--proxy-user"}, passwordOrSecret, credentialForm, atLiterals()},
      {R"((?i)(?<![A-Za-z0-9_.\-])(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mysqlpump|mysqlsh|mariadb|mariadb-dump|mariadb-admin)(?![A-Za-z0-9_.\-]))",
       "", Extent::line, {"mysql", "mariadb"}, passwordOrSecret, credentialForm, atLiterals(), {},
       R"((?<![^\s])(?:-p[^\s]|--password=[^\s]))", false, {"-p"}},
      {R"((?i)(?<![A-Za-z0-9_.\-])redis-cli(?![A-Za-z0-9_.\-]))", "", Extent::line, {"redis-cli"}, passwordOrSecret,
       credentialForm, atLiterals(), {}, R"((?<![^\s])(?:-a[\s]*[^\s-]|--pass[\s=]+[^\s]))", false,
       {"-a", "--pass"}},

      // The self-evident values, each a whole credential by its shape alone; a private key runs from its BEGIN
      // line to its END line, or to the end of the text when that is missing (a key cut short is still secret).
      {kPrivateKeyBeginPattern, R"((?:[\s\S]*?-----END [A-Z0-9 ]*PRIVATE KEY-----|[\s\S]*))", Extent::match,
       {"-----begin "}, privateKey, credentialValue, atLiterals()},
      {kJsonWebTokenPattern, "", Extent::match, {"eyj"}, accessToken, credentialValue,
       atRunStart(webTokenCharacter)},
      {kPublishedTokenPattern, "", Extent::match, {kPublishedTokenLiterals.begin(), kPublishedTokenLiterals.end()},
       accessToken, credentialValue, at({"ghp_", "github_pat_", "glpat-", "npm_", "xox", "aiza", {"k_", 1}, {"k-", 1}})},
      {kAwsAccessKeyIDPattern, "", Extent::match, {"akia", "asia"}, accessToken, credentialValue,
       atLiterals()},

      // Whatever begins with a token prefix, glued to it or not: refused by the callers that refuse whole
      // texts, but no credential to say or show (it holds ordinary words such as "skateboarding_tricks").
      {R"((?i)\b(?:sk|rk|ghp|github_pat|xoxb|xoxp|xoxa|xoxr|xoxs|aiza)[A-Za-z0-9_\-]{12}[A-Za-z0-9_\-]*\b)", "",
       Extent::match, {"sk", "rk", "ghp", "github_pat", "xox", "aiza"}, accessToken, refusalOnly, atLiterals()},

      // Personal data.
      {R"((?i)(?<![A-Z0-9._%+\-])[A-Z0-9._%+\-]+@[A-Z0-9.\-]+\.[A-Z][A-Z]+\b)", "", Extent::match, {"@"}, email,
       personal, atRunStart(emailLocalCharacter)},
      // A card number before a phone number: the phone shape takes a part of one.
      {R"((?<![0-9])(?:[0-9][ /\-]?){13,19}(?![0-9]))", "", Extent::match, {}, paymentCard, personal, anywhere(), {}, {}, true},
      {R"((?<![0-9])\+?[0-9](?:[ .()/\-]*[0-9]){7,14}(?![0-9]))", "", Extent::match, {}, phone, personal, anywhere()},
      // English: a house number, with a letter or not ("12 Main Street", "221B Baker Street"), a street name and
      // its kind.
      {R"((?i)\b[0-9]{1,6}(?:-?[A-Z])?[\s]+[A-Z0-9 .'\-]{2,50}[\s](?:street|st|road|rd|avenue|ave|boulevard|blvd|lane|ln|drive|dr|way|court|ct|place|pl|terrace|highway|hwy|parkway|pkwy|circle|square)\b)",
       "", Extent::match, {}, address, personal, anywhere()},
      // French: "12 rue de la Paix", "3 bis, boulevard Haussmann".
      {R"((?i)\b[0-9]{1,5}(?:[\s]?(?:bis|ter|quater|[a-d]))?,?[\s]+(?:rue|avenue|av\.|boulevard|bd|place|allée|allee|impasse|chemin|quai|faubourg|rond-point|sentier|cité|cite|square)[\s]+[\p{L}'][\p{L}'\-]*(?:[\s]+[\p{L}'][\p{L}'\-]*){0,5})",
       "", Extent::match, {}, address, personal, anywhere()},
      // German: "Hauptstraße 12", "Bahnhofstr. 5a".
      {R"((?i)(?<![\p{L}\-])[\p{L}][\p{L}\-]*(?:straße|strasse|str\.|gasse|allee|platz|damm|ufer)[\s]*[0-9]{1,4}[a-z]?\b)",
       "", Extent::match, {"str", "gasse", "allee", "platz", "damm", "ufer"}, address, personal,
       atRunStart(letterOrHyphen)},
      // Spanish: "Calle Mayor 5", "Avenida de la Constitución, nº 12".
      {R"((?i)\b(?:calle|c/|avenida|avda\.|paseo|carrera)[\s]+[\p{L}][\p{L} ]{1,40}?,?[\s]*(?:n[ºo°]\.?[\s]*)?[0-9]{1,4}\b)",
       "", Extent::match, {"calle", "c/", "avenida", "avda", "paseo", "carrera"}, address, personal,
       atLiterals()},
      // Chinese: a road name, its kind and a house number ("中山大道100号", "忠孝東路四段100號").
      {R"([\x{4e00}-\x{9fff}]{1,12}(?:路|街|巷|道|弄|胡同)(?:[一二三四五六七八九十]段)?[0-9一二三四五六七八九十百零〇]+(?:号|號))", "",
       Extent::match, {"号", "號"}, address, personal,
       inRunBefore({"路", "街", "巷", "道", "弄", "胡同"}, commonHanIdeograph, 12, commonHanIdeograph)},
      // Japanese: a block and its lot ("1丁目2番3号", "2丁目4-1").
      {R"([0-9一二三四五六七八九十]{1,3}丁目[\s]*[0-9]{1,4}(?:番地?|-)[\s]*[0-9]{0,4})", "", Extent::match, {"丁目"}, address,
       personal, anywhere()},
      // Korean: a road name of at least two syllables and a building number ("테헤란로 123", "세종대로 110").
      {R"([가-힣]{2,12}(?:로|길)[\s]?[0-9]{1,4}(?:-[0-9]{1,4})?(?![0-9가-힣]))", "", Extent::match, {"로", "길"}, address, personal,
       inRunBefore({"로", "길"}, hangulSyllable, 12, hangulSyllable)},
  };
  return specs;
}

#undef RORIDUD_PASSWORD_KEYS_P
#undef RORIDUD_PASSWORD_KEYS_REST
#undef RORIDUD_PASSWORD_LITERALS
#undef RORIDUD_FLAG_KEYS
#undef RORIDUD_CJK_SECRET_KEYS
#undef RORIDUD_CJK_SECRET_LITERALS
#undef RORIDUD_VALUE_LIKE

// Which literals of all (at most 256) a text holds, or a shape looks for.
class LiteralSet {
 public:
  static constexpr std::size_t capacity = 256;

  void set(std::size_t id) { words_[id / 64] |= std::uint64_t{1} << (id % 64); }
  [[nodiscard]] bool test(std::size_t id) const { return (words_[id / 64] >> (id % 64) & 1) != 0; }
  [[nodiscard]] bool none() const { return (words_[0] | words_[1] | words_[2] | words_[3]) == 0; }
  void unite(const LiteralSet& other) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] |= other.words_[i];
  }
  [[nodiscard]] bool meets(const LiteralSet& other) const {
    return ((words_[0] & other.words_[0]) | (words_[1] & other.words_[1]) | (words_[2] & other.words_[2]) |
            (words_[3] & other.words_[3])) != 0;
  }

 private:
  std::array<std::uint64_t, capacity / 64> words_{};
};

// Each shape's patterns are compiled the first time a text holds the shape's literals: most shapes never meet
// one in a run, and compiling them all was most of the processor time of the program's start.
struct Shape {
  const ShapeSpec* spec;
  LazyRegex detect;
  LazyRegex cut;
  std::optional<LazyRegex> lineValue;
  // The shape's literals and anchors by their numbers in the literal index.
  std::vector<std::uint16_t> literals;
  std::vector<std::uint16_t> alsoOneOf;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> anchors;
  LiteralSet literalSet;
  LiteralSet alsoOneOfSet;
};

// Where a case fold holds each literal: the offsets of literal `id` are offsets[start[id] .. start[id + 1]);
// nothing at all when `start` is empty.
struct Occurrences {
  // The literals found at least once.
  LiteralSet present;
  // Where the literals a match may begin at were found, by literal and then in the order of the text.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> offsets;

  [[nodiscard]] std::span<const std::pair<std::uint16_t, std::uint32_t>> of(std::uint16_t id) const {
    const auto first = std::ranges::lower_bound(offsets, std::pair<std::uint16_t, std::uint32_t>{id, 0});
    const auto last = std::ranges::lower_bound(first, offsets.end(), std::pair<std::uint16_t, std::uint32_t>{
                                                                          static_cast<std::uint16_t>(id + 1), 0});
    return {first, last};
  }
};

// Every literal of every shape once, and where a case fold holds each of them, found in one pass over it: a
// pass per literal cost more than the shapes it spared on prose.
class LiteralIndex {
 public:
  std::uint16_t add(std::string_view literal) {
    const auto known = std::ranges::find(literals_, literal);
    if (known != literals_.end()) return static_cast<std::uint16_t>(known - literals_.begin());
    if (literals_.size() == LiteralSet::capacity) throw std::logic_error("more literals than a literal set holds");
    literals_.emplace_back(literal);
    return static_cast<std::uint16_t>(literals_.size() - 1);
  }

  // Buckets every literal by its first two bytes (a one-byte literal by its byte); after the last `add`.
  void seal() {
    std::vector<std::vector<std::uint16_t>> byPair(1 << 16);
    for (std::size_t id = 0; id < literals_.size(); ++id) {
      const auto& literal = literals_[id];
      const auto first = static_cast<unsigned char>(literal[0]);
      if (literal.size() == 1) {
        single_[first].push_back(static_cast<std::uint16_t>(id));
        singleBytes_[first / 64] |= std::uint64_t{1} << (first % 64);
      } else {
        const unsigned pair = first << 8 | static_cast<unsigned char>(literal[1]);
        byPair[pair].push_back(static_cast<std::uint16_t>(id));
        pairs_[pair / 64] |= std::uint64_t{1} << (pair % 64);
      }
    }
    bucketStart_.assign(1, 0);
    bucketStart_.reserve(byPair.size() + 1);
    for (const auto& bucket : byPair) {
      bucketIds_.insert(bucketIds_.end(), bucket.begin(), bucket.end());
      bucketStart_.push_back(static_cast<std::uint32_t>(bucketIds_.size()));
    }
  }

  // For every literal, the byte offsets in `folded` where it begins.
  [[nodiscard]] Occurrences occurrences(std::string_view folded) const {
    Occurrences occurrences;
    const auto found = [&](std::uint16_t id, std::size_t at) {
      occurrences.present.set(id);
      if (beginsAt_.test(id)) occurrences.offsets.emplace_back(id, static_cast<std::uint32_t>(at));
    };
    const std::size_t size = folded.size();
    for (std::size_t i = 0; i < size; ++i) {
      const auto first = static_cast<unsigned char>(folded[i]);
      if ((singleBytes_[first / 64] >> (first % 64) & 1) != 0) {
        for (const std::uint16_t id : single_[first]) found(id, i);
      }
      if (i + 1 == size) break;
      const unsigned pair = first << 8 | static_cast<unsigned char>(folded[i + 1]);
      // A bit per pair, small enough to stay in the nearest cache, before the buckets.
      if ((pairs_[pair / 64] >> (pair % 64) & 1) == 0) continue;
      for (std::uint32_t k = bucketStart_[pair]; k < bucketStart_[pair + 1]; ++k) {
        const std::string& literal = literals_[bucketIds_[k]];
        if (folded.compare(i, literal.size(), literal) == 0) found(bucketIds_[k], i);
      }
    }
    std::ranges::sort(occurrences.offsets);
    return occurrences;
  }

  // A literal some match may begin at, whose offsets are kept; of the others only their presence is.
  void beginsAt(std::uint16_t id) { beginsAt_.set(id); }

 private:
  std::vector<std::string> literals_;
  std::array<std::vector<std::uint16_t>, 256> single_;
  std::array<std::uint64_t, 4> singleBytes_{};
  std::array<std::uint64_t, 1024> pairs_{};
  LiteralSet beginsAt_;
  std::vector<std::uint32_t> bucketStart_;
  std::vector<std::uint16_t> bucketIds_;
};

struct Catalog {
  std::vector<Shape> shapes;
  LiteralIndex literals;
  // Every shape's own literals (not the ones it needs one of besides): a text whose case fold holds none of
  // them may hold only the shapes that need none, listed in catalog order.
  LiteralSet anyShapesLiterals;
  std::vector<std::size_t> needingNoLiteral;
};

const Catalog& catalog() {
  static const Catalog built = [] {
    Catalog made;
    for (const ShapeSpec& spec : shapeSpecs()) {
      const std::string lead(spec.lead);
      const std::string value(spec.value);
      std::string cut;
      switch (spec.extent) {
        case Extent::match: cut = lead + value; break;
        case Extent::word: cut = lead + "(?!\\[)" + value + R"(\S*)"; break;
        case Extent::line: cut = lead + "(?!\\[)" + value + R"([^\r\n]*)"; break;
      }
      // A value shape's detection needs its beginning only (a private key's BEGIN line).
      Shape shape{&spec, LazyRegex(spec.extent == Extent::match ? lead : lead + value), LazyRegex(cut),
                  spec.lineValue.empty() ? std::nullopt
                                         : std::optional<LazyRegex>(LazyRegex(std::string(spec.lineValue))),
                  {}, {}, {}, {}, {}};
      for (const std::string_view literal : spec.foldedLiterals) shape.literals.push_back(made.literals.add(literal));
      for (const std::string_view literal : spec.alsoOneOf) shape.alsoOneOf.push_back(made.literals.add(literal));
      for (const std::uint16_t id : shape.literals) shape.literalSet.set(id);
      for (const std::uint16_t id : shape.alsoOneOf) shape.alsoOneOfSet.set(id);
      if (spec.begins.kind != Begins::Kind::anywhere) {
        if (spec.begins.anchors.empty()) {
          for (const std::uint16_t id : shape.literals) shape.anchors.emplace_back(id, 0);
        }
        for (const Anchor& anchor : spec.begins.anchors) {
          shape.anchors.emplace_back(made.literals.add(anchor.literal), anchor.charactersBefore);
        }
      }
      made.shapes.push_back(std::move(shape));
    }
    for (const Shape& shape : made.shapes) {
      for (const auto& [id, before] : shape.anchors) made.literals.beginsAt(id);
    }
    made.literals.seal();
    for (std::size_t i = 0; i < made.shapes.size(); ++i) {
      if (made.shapes[i].literalSet.none()) made.needingNoLiteral.push_back(i);
      made.anyShapesLiterals.unite(made.shapes[i].literalSet);
    }
    return made;
  }();
  return built;
}

const std::vector<Shape>& shapes() { return catalog().shapes; }

bool passesLuhn(std::string_view candidate) {
  std::vector<int> digits;
  for (char c : candidate) {
    if (c >= '0' && c <= '9') digits.push_back(c - '0');
  }
  if (digits.size() < 13 || digits.size() > 19) return false;
  const std::size_t n = digits.size();
  int sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int value = digits[i];
    if (i % 2 == n % 2) {
      value *= 2;
      if (value > 9) value -= 9;
    }
    sum += value;
  }
  return sum % 10 == 0;
}

using Range = std::pair<std::size_t, std::size_t>;

// One reading as the shapes search it: its case fold, where the fold holds every literal, and its UTF-16 form,
// made at the first shape that needs it.
class Searched {
 public:
  explicit Searched(const Reading& reading)
      : reading_(reading), fold_(text::caseFoldedWithOrigins(reading.text)),
        occurrences_(catalog().literals.occurrences(fold_.text)) {}
  Searched(const Searched&) = delete;
  Searched& operator=(const Searched&) = delete;

  [[nodiscard]] const Reading& reading() const { return reading_; }
  [[nodiscard]] bool holdsNoneOf(const LiteralSet& literals) const { return !literals.meets(occurrences_.present); }

  // A fold that holds none of a shape's literals cannot hold the shape ("(?i)" matching compares case folds).
  [[nodiscard]] bool mayHold(const Shape& shape) const {
    const auto holdsOneOf = [&](const LiteralSet& literals) {
      return literals.none() || literals.meets(occurrences_.present);
    };
    return holdsOneOf(shape.literalSet) && holdsOneOf(shape.alsoOneOfSet);
  }

  // Where in the reading a shape is found: for a line shape, from its lead to the end of its line when the rest
  // of the line holds its value (only the first lead of a line is asked: its line holds every later one's);
  // else each match of the pattern given (detection or cut).
  [[nodiscard]] std::vector<Range> found(const Shape& shape, bool cutting, bool firstOnly) const {
    const bool anchored = shape.spec->begins.kind != Begins::Kind::anywhere;
    const std::vector<std::size_t> starts = anchored ? startsOf(shape) : std::vector<std::size_t>{};
    if (anchored && starts.empty()) return {};
    const auto search = [&](const Regex& regex, bool first) {
      return anchored ? regex.findRangesBeginningAt(units(), starts, first) : regex.findRanges(units(), first);
    };
    const std::string_view text = reading_.text;
    std::vector<Range> ranges;
    if (shape.lineValue) {
      std::size_t searchedTo = 0;
      for (const auto& [begin, end] : search(shape.detect.get(), false)) {
        if (begin < searchedTo) continue;
        std::size_t valueStart = end;
        while (valueStart < text.size() &&
               (text[valueStart] == ' ' || (text[valueStart] >= '\t' && text[valueStart] <= '\r'))) {
          ++valueStart;
        }
        const std::size_t lineEnd = std::min(text.find_first_of("\r\n", valueStart), text.size());
        const std::string_view rest = text.substr(valueStart, lineEnd - valueStart);
        const bool mayHoldValue = std::ranges::any_of(shape.spec->lineValueNeeds, [&](std::string_view literal) {
          return rest.find(literal) != std::string_view::npos;
        });
        if (mayHoldValue && shape.lineValue->get().matches(rest)) {
          ranges.emplace_back(begin, lineEnd);
          if (firstOnly) return ranges;
        }
        searchedTo = lineEnd;
      }
      return ranges;
    }
    const Regex& regex = cutting ? shape.cut.get() : shape.detect.get();
    if (!shape.spec->luhnChecked) return search(regex, firstOnly);
    for (const auto& [begin, end] : search(regex, false)) {
      if (!passesLuhn(text.substr(begin, end - begin))) continue;
      ranges.emplace_back(begin, end);
      if (firstOnly) return ranges;
    }
    return ranges;
  }

 private:
  const Reading& reading_;
  text::CaseFold fold_;
  Occurrences occurrences_;
  mutable std::optional<RegexText> units_;

  [[nodiscard]] const RegexText& units() const {
    if (!units_) units_.emplace(reading_.text, true);
    return *units_;
  }

  [[nodiscard]] char32_t scalarAt(std::size_t at) const {
    const auto* data = reinterpret_cast<const std::uint8_t*>(reading_.text.data());
    const auto length = static_cast<std::int32_t>(reading_.text.size());
    auto index = static_cast<std::int32_t>(at);
    UChar32 c = 0;
    U8_NEXT(data, index, length, c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
  }

  [[nodiscard]] std::size_t previousStart(std::size_t at) const {
    const auto* data = reinterpret_cast<const std::uint8_t*>(reading_.text.data());
    auto index = static_cast<std::int32_t>(at);
    U8_BACK_1(data, 0, index);
    return static_cast<std::size_t>(index);
  }

  // The byte offsets of the reading where the shape's match may begin, ascending.
  [[nodiscard]] std::vector<std::size_t> startsOf(const Shape& shape) const {
    const Begins& begins = shape.spec->begins;
    std::vector<std::pair<std::size_t, std::uint8_t>> anchors;
    for (const auto& [id, before] : shape.anchors) {
      for (const auto& [literal, at] : occurrences_.of(id)) anchors.emplace_back(fold_.originOf(at), before);
    }
    std::ranges::sort(anchors);
    std::vector<std::size_t> starts;
    // A run's start is walked to once: a walk that reaches the anchor before takes that anchor's run start.
    std::optional<std::pair<std::size_t, std::size_t>> lastRun;
    for (const auto& [anchor, before] : anchors) {
      std::size_t at = anchor;
      switch (begins.kind) {
        case Begins::Kind::anywhere: break;
        case Begins::Kind::atAnchor: {
          bool reached = true;
          for (std::uint8_t i = 0; i < before && reached; ++i) {
            reached = at > 0;
            if (reached) at = previousStart(at);
          }
          if (reached) starts.push_back(at);
          break;
        }
        case Begins::Kind::atRunStart: {
          while (at > 0) {
            if (lastRun && at <= lastRun->first) {
              at = lastRun->second;
              break;
            }
            const std::size_t previous = previousStart(at);
            if (!begins.inRun(scalarAt(previous))) break;
            at = previous;
          }
          lastRun.emplace(anchor, at);
          starts.push_back(at);
          break;
        }
        case Begins::Kind::inRunBefore:
          for (std::size_t i = 0; i < begins.window && at > 0; ++i) {
            at = previousStart(at);
            const char32_t c = scalarAt(at);
            if (!begins.inRun(c)) break;
            if (begins.beginsWith(c)) starts.push_back(at);
          }
          break;
      }
    }
    std::ranges::sort(starts);
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
  }
};

// The readings of one text, each searched as the shapes need it; the look-alike reading only when the plain one
// did not already find what is asked and the text holds a look-alike at all.
struct Examined {
  Readings readings;
  Searched plain;
  mutable std::optional<Searched> folded;

  explicit Examined(std::string_view text) : readings(readingsOf(text)), plain(readings.plain) {}
  Examined(const Examined&) = delete;
  Examined& operator=(const Examined&) = delete;

  [[nodiscard]] const Searched* foldedSearched() const {
    if (!readings.folded) return nullptr;
    if (!folded) folded.emplace(*readings.folded);
    return &*folded;
  }

  [[nodiscard]] bool finds(const Shape& shape) const {
    if (plain.mayHold(shape) && !plain.found(shape, false, true).empty()) return true;
    const Searched* second = foldedSearched();
    return second != nullptr && second->mayHold(shape) && !second->found(shape, false, true).empty();
  }

  // The ranges of the given text to cut for a shape, from both readings, merged.
  [[nodiscard]] std::vector<Range> cuts(const Shape& shape) const {
    std::vector<Range> ranges;
    const auto collect = [&](const Searched* searched) {
      if (searched == nullptr || !searched->mayHold(shape)) return;
      for (const auto& [begin, end] : searched->found(shape, true, false)) {
        ranges.push_back(searched->reading().sourceRange(begin, end));
      }
    };
    collect(&plain);
    collect(foldedSearched());
    std::ranges::sort(ranges);
    std::vector<Range> merged;
    for (const Range& range : ranges) {
      if (range.first >= range.second) continue;
      if (!merged.empty() && range.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, range.second);
      } else {
        merged.push_back(range);
      }
    }
    return merged;
  }
};

bool inGroup(const Shape& shape, std::initializer_list<Group> groups) {
  return std::ranges::find(groups, shape.spec->group) != groups.end();
}

// Every shape of the groups cut in turn, each from the text the earlier ones left.
std::string cutAll(std::string_view input, std::initializer_list<Group> groups, std::string_view replacement) {
  std::string text(input);
  std::optional<Examined> examined;
  for (const Shape& shape : shapes()) {
    if (!inGroup(shape, groups)) continue;
    if (!examined) examined.emplace(text);
    const std::vector<Range> ranges = examined->cuts(shape);
    if (ranges.empty()) continue;
    std::string cutText;
    std::size_t kept = 0;
    for (const auto& [begin, end] : ranges) {
      cutText.append(text, kept, begin - kept).append(replacement);
      kept = end;
    }
    cutText.append(text, kept);
    text = std::move(cutText);
    examined.reset();
  }
  return text;
}

bool findsAny(std::string_view text, std::initializer_list<Group> groups) {
  const Examined examined(text);
  // Most short texts (a clause, a log line) hold none of the words: only a shape that needs none can be there,
  // and only those few are looked at.
  const Catalog& all = catalog();
  if (examined.plain.holdsNoneOf(all.anyShapesLiterals) && !examined.readings.folded) {
    return std::ranges::any_of(all.needingNoLiteral, [&](std::size_t i) {
      return inGroup(all.shapes[i], groups) && examined.finds(all.shapes[i]);
    });
  }
  return std::ranges::any_of(shapes(), [&](const Shape& shape) { return inGroup(shape, groups) && examined.finds(shape); });
}

}  // namespace

std::set<SensitiveDataClass> classify(std::string_view text) {
  std::set<SensitiveDataClass> found;
  try {
    const Examined examined(text);
    for (const Shape& shape : shapes()) {
      if (!found.contains(shape.spec->found) && examined.finds(shape)) found.insert(shape.spec->found);
    }
  } catch (...) {
    // A search the engine gave up on proves nothing: the text counts as holding a secret.
    found.insert(SensitiveDataClass::passwordOrSecret);
  }
  return found;
}

bool containsLuhnCard(std::string_view text) {
  try {
    const Examined examined(text);
    return std::ranges::any_of(shapes(), [&](const Shape& shape) { return shape.spec->luhnChecked && examined.finds(shape); });
  } catch (...) {
    return true;
  }
}

bool containsCredential(std::string_view text) {
  try {
    return findsAny(text, {Group::credentialForm, Group::credentialValue});
  } catch (...) {
    return true;
  }
}

std::string redactCredentialValues(std::string_view text, std::string_view replacement) {
  try {
    return cutAll(text, {Group::credentialValue}, replacement);
  } catch (...) {
    // Nothing of a text that could not be searched is kept.
    return std::string(replacement);
  }
}

std::string redactCredentials(std::string_view text, std::string_view replacement) {
  try {
    return cutAll(cutAll(text, {Group::credentialValue}, replacement), {Group::credentialForm}, replacement);
  } catch (...) {
    return std::string(replacement);
  }
}

std::string redactSensitiveData(std::string_view text, std::string_view replacement) {
  try {
    return cutAll(redactCredentials(text, replacement), {Group::refusalOnly, Group::personal}, replacement);
  } catch (...) {
    return std::string(replacement);
  }
}

std::string detectionReading(std::string_view text) { return readingsOf(text).plain.text; }

void prepare() noexcept {
  try {
    (void)catalog();
    (void)lookalikeTable();
    (void)classify("prepared");
  } catch (...) {
    // Every later question fails closed on its own.
  }
}

}  // namespace roridud::SensitiveDataFilter
