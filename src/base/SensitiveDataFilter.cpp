#include "base/SensitiveDataFilter.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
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

// One byte of the percent-decoded text and the range of the given text it stands for.
struct DecodedByte {
  char byte;
  std::uint32_t from;
  std::uint32_t to;
};

// Percent-escapes of ASCII decoded, a few rounds deep ("%2540" is an escaped "%40").
std::vector<DecodedByte> percentDecoded(std::string_view source) {
  std::vector<DecodedByte> bytes;
  bytes.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    bytes.push_back({source[i], static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1)});
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<DecodedByte> out;
    out.reserve(bytes.size());
    bool changed = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i].byte == '%' && i + 2 < bytes.size() && hexValue(bytes[i + 1].byte) >= 0 &&
          hexValue(bytes[i + 2].byte) >= 0) {
        const int value = hexValue(bytes[i + 1].byte) * 16 + hexValue(bytes[i + 2].byte);
        if (value > 0 && value < 0x7F) {
          out.push_back({static_cast<char>(value), bytes[i].from, bytes[i + 2].to});
          i += 2;
          changed = true;
          continue;
        }
      }
      out.push_back(bytes[i]);
    }
    bytes = std::move(out);
    if (!changed) break;
  }
  return bytes;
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
  const icu::UnicodeString mapped = nfkc->normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
  if (U_FAILURE(status)) {
    appendBoth(c);
    return;
  }
  for (std::int32_t index = 0; index < mapped.length();) {
    const UChar32 scalar = mapped.char32At(index);
    index += U16_LENGTH(scalar);
    if (!dropped(static_cast<char32_t>(scalar))) appendBoth(isDash(static_cast<char32_t>(scalar)) ? U'-' : static_cast<char32_t>(scalar));
  }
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
  const std::vector<DecodedByte> decoded = percentDecoded(source);
  std::string bytes;
  bytes.reserve(decoded.size());
  for (const DecodedByte& byte : decoded) bytes.push_back(byte.byte);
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
    return mark >= 0 && u_getCombiningClass(mark) != 0;
  };
  for (std::int32_t index = 0; index < length;) {
    const std::int32_t start = index;
    UChar32 scalar = 0;
    U8_NEXT(data, index, length, scalar);
    const char32_t c = scalar < 0 ? U'\uFFFD' : static_cast<char32_t>(scalar);
    const std::uint32_t from = decoded[static_cast<std::size_t>(start)].from;
    std::int32_t next = index;
    const bool composes = !(c < 0x20 || (c >= 0x7F && c < 0xA0) || isLineBreak(c)) && isMark(index, next) && !dropped(c);
    if (!composes) {
      appendRead(plain, c, from, decoded[static_cast<std::size_t>(index - 1)].to);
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
    const std::uint32_t to = decoded[static_cast<std::size_t>(segmentEnd - 1)].to;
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

// One shape: `lead` is what stands before the value, `value` what a value must begin like, which is all the
// question whether there is one needs; a cut takes the value to its extent. A shape whose lead is a line's
// beginning (a cookie header, a database client's command line) is a finding only when `lineValue` matches
// in the rest of its line.
struct ShapeSpec {
  std::string_view lead;
  std::string_view value;
  Extent extent;
  std::vector<std::string_view> foldedLiterals;
  SensitiveDataClass found;
  Group group;
  std::string_view lineValue = {};
  bool luhnChecked = false;
};

// Key words of a password, in the languages the product is dictated in and a few more, and split in two.
#define RORIDUD_PASSWORD_KEYS                                                                                \
  "password|pass[._ -]word|passwd|passphrase|passcode|passwort|kennwort|contraseña|contrasena|mot[._ -]de[._ " \
  "-]passe|senha|parola|wachtwoord|hasło|haslo|пароль|パスワード|暗証番号|비밀번호|pgpassword|mysql_pwd"
#define RORIDUD_PASSWORD_LITERALS                                                                             \
  "pass", "kennwort", "contraseña", "contrasena", "mot", "senha", "parola", "wachtwoord", "hasło", "haslo", "пароль", \
      "パスワード", "暗証番号", "비밀번호", "mysql_pwd"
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
const std::vector<ShapeSpec>& shapeSpecs() {
  using enum SensitiveDataClass;
  using enum Group;
  static const std::vector<ShapeSpec> specs{
      // "bearer" takes a value that looks like one after white space, a form-encoded "+", a replacement
      // character, "%" or a sign, or glued to it when no short word ending ("bearers", "bearer's") follows: an
      // invisible character or an ill-formed byte between them is gone once the text is read.
      {R"((?i)\b(?:authorization[\s]*(?:[:=][\s]*)?)?bearer(?:[\s+]+|[\x{FFFD}%:=]+|(?![a-z]{0,3}\b)))",
       RORIDUD_VALUE_LIKE, Extent::word, {"bearer"}, passwordOrSecret, credentialForm},
      {R"((?i)\bauthorization[\s]*(?:(?::|=|\bis\b|\bequals?\b)[\s]*)?basic[\s+]+)", R"(\S)", Extent::word, {"basic"},
       passwordOrSecret, credentialForm},
      // An authorization header of any common scheme takes whatever value follows.
      {R"((?i)\b(?:proxy-)?authorization[\s]*[:=][\s]*(?:basic|bearer|token|api[._-]?key|apikey|key|digest|hmac|aws4-hmac-sha256|negotiate|ntlm|kerberos|bot|mac|dpop|gnap|hoba|mutual|vapid|sso-key|sharedkey|scram-sha-1|scram-sha-256)(?:[\s+]+|[:=]))",
       R"(\S)", Extent::line, {"authorization"}, passwordOrSecret, credentialForm},
      // A cookie header, a credential only with a name-value pair on its line.
      {R"((?i)\b(?:set-cookie|cookie)[\s]*:)", "", Extent::line, {"cookie"}, passwordOrSecret, credentialForm,
       R"~(\b[A-Za-z0-9!#$%&'*+.^_`|~-]{1,128}[\s]*=[\s]*[^;\s,])~"},
      // A session identifier, also under the names session cookies go by ("PHPSESSID", "JSESSIONID",
      // "_gh_sess", "connect.sid").
      {R"((?i)(?<![A-Za-z0-9_.])(?:_?[A-Za-z0-9]{1,16}[_.])?(?:php|j|asp)?(?:sess(?:ion)?(?:[._-]?id)?|sid)[\s]*[:=][\s]*["']?)",
       R"(\S)", Extent::word, {"sess", "sid"}, passwordOrSecret, credentialForm},
      // A URL with a user name and password before the host.
      {R"((?i)\b[A-Za-z][A-Za-z0-9+.\-]{1,31}://[^\s/:@]+:[^\s/@]+@)", R"(\S)", Extent::word, {"://"}, passwordOrSecret,
       credentialForm},
      {"(?i)(?<![A-Za-z0-9])(?:" RORIDUD_PASSWORD_KEYS
       R"(|credentials?|api[._ -]?key|access[._ -]?key|secret(?:[._ -]?(?:value|text|code))?|token|private[._ -]?key)["']?[\s]*[:=：][\s]*["']?)",
       R"(\S)", Extent::line,
       {RORIDUD_PASSWORD_LITERALS, "credential", "api", "access", "secret", "token", "private"}, passwordOrSecret,
       credentialForm},
      // Spoken: "my password is ...", with any value; a secret, token or key with a value that looks like one
      // ("the secret is out" is prose).
      {"(?i)(?<![A-Za-z0-9])(?:" RORIDUD_PASSWORD_KEYS R"()["']?[\s]*(?:\bis\b|\bequals?\b)[\s]*["']?)", R"(\S)",
       Extent::line, {RORIDUD_PASSWORD_LITERALS}, passwordOrSecret, credentialForm},
      {R"((?i)(?<![A-Za-z0-9])(?:api[._ -]?key|access[._ -]?key|secret|token|private[._ -]?key)["']?[\s]*(?:\bis\b|\bequals?\b)[\s]*["']?)",
       RORIDUD_VALUE_LIKE, Extent::line, {"api", "access", "secret", "token", "private"}, passwordOrSecret,
       credentialForm},
      // A key and, after white space alone, a value that looks like one ("password hunter2xyz").
      {"(?i)(?<![A-Za-z0-9])(?:" RORIDUD_PASSWORD_KEYS
       R"(|api[._ -]?key|access[._ -]?key|secret[._ -]?key|secret|token|private[._ -]?key)["']?[\s]+["']?)",
       RORIDUD_VALUE_LIKE, Extent::word, {RORIDUD_PASSWORD_LITERALS, "api", "access", "secret", "token", "private"},
       passwordOrSecret, credentialForm},
      // "secret value is ..." followed by something that looks like a value rather than a word.
      {R"((?i)(?<![A-Za-z0-9])secret[._ \-]+(?:value|text|code)[\s]*\b(?:is|equal|equals)\b[\s]*["']?)",
       R"([^\s0-9_+/=@:<>{}\-]*[0-9_+/=@:<>{}\-])", Extent::word, {"secret"}, passwordOrSecret, credentialForm},
      {R"((?i)\b(?:recovery|backup)[\s]+(?:key|code|phrase)\b|(?:恢复密钥|恢復密鑰|恢复码|恢復碼|备份码|備份碼|助记词|助記詞))", "",
       Extent::line, {"recovery", "backup", "恢复密钥", "恢復密鑰", "恢复码", "恢復碼", "备份码", "備份碼", "助记词", "助記詞"},
       passwordOrSecret, credentialForm},
      {R"((?i)\baws[_ -]?(?:(?:secret|session|access)[_ -]?){1,2}(?:key|token)\b)", "", Extent::line, {"aws"},
       passwordOrSecret, credentialForm},
      {"(?:" RORIDUD_CJK_SECRET_KEYS R"()[\s]*(?:是|为|為|：|:|=)[\s]*)", R"([^\s，。；！？,.!?;:=：])", Extent::line,
       {RORIDUD_CJK_SECRET_LITERALS}, passwordOrSecret, credentialForm},
      // A one-time verification code: its name, an optional separator, and four to eight digits.
      {R"((?i)(?:验证码|驗證碼|校验码|校驗碼|动态码|動態碼|认证码|認證碼|確認コード|認証コード|인증번호|\bverification[\s]+code|\bone[\s-]time[\s]+(?:code|passcode|password)|\botp|\b2fa[\s]+code|\bsecurity[\s]+code)[\s]*(?:(?:是|为|為|：|:|=|\bis\b)[\s]*)?)",
       R"([0-9]{4}[0-9]?[0-9]?[0-9]?[0-9]?(?![0-9]))", Extent::word,
       {"验证码", "驗證碼", "校验码", "校驗碼", "动态码", "動態碼", "认证码", "認證碼", "確認コード", "認証コード", "인증번호",
        "verification", "time", "otp", "2fa", "security"},
       passwordOrSecret, credentialForm},
      // Password flags of command lines: "--password=...", "--db-token ..." (with a value that looks like
      // one), "sshpass -p ...", "curl -u user:password", and a database client's glued "-p..." or a cache
      // client's "-a ..." anywhere on the line after the command.
      {"(?i)(?<![A-Za-z0-9])--?(?:[A-Za-z0-9]{1,24}[-_]){0,3}(?:" RORIDUD_FLAG_KEYS R"()[\s]*=[\s]*["']?)", R"(\S)",
       Extent::word, {"pass", "pwd", "token", "secret", "key"}, passwordOrSecret, credentialForm},
      {"(?i)(?<![A-Za-z0-9])--(?:[A-Za-z0-9]{1,24}[-_]){0,3}(?:" RORIDUD_FLAG_KEYS R"()[\s]+["']?)", RORIDUD_VALUE_LIKE,
       Extent::word, {"pass", "pwd", "token", "secret", "key"}, passwordOrSecret, credentialForm},
      {R"((?i)\bsshpass[\s]+-p[\s]*)", R"(\S)", Extent::word, {"sshpass"}, passwordOrSecret, credentialForm},
      {R"((?i)(?<![A-Za-z0-9\-])(?:-u|--user|--proxy-user)[\s]+["']?[^\s:"']+:)", R"([^\s"'@])", Extent::word,
       {"-u", "--user", "--proxy-user"}, passwordOrSecret, credentialForm},
      {R"((?i)(?<![A-Za-z0-9_.\-])(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mysqlpump|mysqlsh|mariadb|mariadb-dump|mariadb-admin)(?![A-Za-z0-9_.\-]))",
       "", Extent::line, {"mysql", "mariadb"}, passwordOrSecret, credentialForm,
       R"((?<![^\s])(?:-p[^\s]|--password=[^\s]))"},
      {R"((?i)(?<![A-Za-z0-9_.\-])redis-cli(?![A-Za-z0-9_.\-]))", "", Extent::line, {"redis-cli"}, passwordOrSecret,
       credentialForm, R"((?<![^\s])(?:-a[\s]*[^\s-]|--pass[\s=]+[^\s]))"},

      // The self-evident values, each a whole credential by its shape alone; a private key runs from its BEGIN
      // line to its END line, or to the end of the text when that is missing (a key cut short is still secret).
      {kPrivateKeyBeginPattern, R"((?:[\s\S]*?-----END [A-Z0-9 ]*PRIVATE KEY-----|[\s\S]*))", Extent::match,
       {"-----begin "}, privateKey, credentialValue},
      {kJsonWebTokenPattern, "", Extent::match, {"eyj"}, accessToken, credentialValue},
      {kPublishedTokenPattern, "", Extent::match, {kPublishedTokenLiterals.begin(), kPublishedTokenLiterals.end()},
       accessToken, credentialValue},
      {kAwsAccessKeyIDPattern, "", Extent::match, {"akia", "asia"}, accessToken, credentialValue},

      // Whatever begins with a token prefix, glued to it or not: refused by the callers that refuse whole
      // texts, but no credential to say or show (it holds ordinary words such as "skateboarding_tricks").
      {R"((?i)\b(?:sk|rk|ghp|github_pat|xoxb|xoxp|xoxa|xoxr|xoxs|aiza)[A-Za-z0-9_\-]{12}[A-Za-z0-9_\-]*\b)", "",
       Extent::match, {}, accessToken, refusalOnly},

      // Personal data.
      {R"((?i)(?<![A-Z0-9._%+\-])[A-Z0-9._%+\-]+@[A-Z0-9.\-]+\.[A-Z][A-Z]+\b)", "", Extent::match, {"@"}, email,
       personal},
      // A card number before a phone number: the phone shape takes a part of one.
      {R"((?<![0-9])(?:[0-9][ /\-]?){13,19}(?![0-9]))", "", Extent::match, {}, paymentCard, personal, {}, true},
      {R"((?<![0-9])\+?[0-9](?:[ .()/\-]*[0-9]){7,14}(?![0-9]))", "", Extent::match, {}, phone, personal},
      // English: a house number, with a letter or not ("12 Main Street", "221B Baker Street"), a street name and
      // its kind.
      {R"((?i)\b[0-9]{1,6}(?:-?[A-Z])?[\s]+[A-Z0-9 .'\-]{2,50}[\s](?:street|st|road|rd|avenue|ave|boulevard|blvd|lane|ln|drive|dr|way|court|ct|place|pl|terrace|highway|hwy|parkway|pkwy|circle|square)\b)",
       "", Extent::match, {}, address, personal},
      // French: "12 rue de la Paix", "3 bis, boulevard Haussmann".
      {R"((?i)\b[0-9]{1,5}(?:[\s]?(?:bis|ter|quater|[a-d]))?,?[\s]+(?:rue|avenue|av\.|boulevard|bd|place|allée|allee|impasse|chemin|quai|faubourg|rond-point|sentier|cité|cite|square)[\s]+[\p{L}'][\p{L}'\-]*(?:[\s]+[\p{L}'][\p{L}'\-]*){0,5})",
       "", Extent::match, {}, address, personal},
      // German: "Hauptstraße 12", "Bahnhofstr. 5a".
      {R"((?i)(?<![\p{L}\-])[\p{L}][\p{L}\-]*(?:straße|strasse|str\.|gasse|allee|platz|damm|ufer)[\s]*[0-9]{1,4}[a-z]?\b)",
       "", Extent::match, {"str", "gasse", "allee", "platz", "damm", "ufer"}, address, personal},
      // Spanish: "Calle Mayor 5", "Avenida de la Constitución, nº 12".
      {R"((?i)\b(?:calle|c/|avenida|avda\.|paseo|carrera)[\s]+[\p{L}][\p{L} ]{1,40}?,?[\s]*(?:n[ºo°]\.?[\s]*)?[0-9]{1,4}\b)",
       "", Extent::match, {"calle", "c/", "avenida", "avda", "paseo", "carrera"}, address, personal},
      // Chinese: a road name, its kind and a house number ("中山大道100号", "忠孝東路四段100號").
      {R"([\x{4e00}-\x{9fff}]{1,12}(?:路|街|巷|道|弄|胡同)(?:[一二三四五六七八九十]段)?[0-9一二三四五六七八九十百零〇]+(?:号|號))", "",
       Extent::match, {}, address, personal},
      // Japanese: a block and its lot ("1丁目2番3号", "2丁目4-1").
      {R"([0-9一二三四五六七八九十]{1,3}丁目[\s]*[0-9]{1,4}(?:番地?|-)[\s]*[0-9]{0,4})", "", Extent::match, {"丁目"}, address,
       personal},
      // Korean: a road name of at least two syllables and a building number ("테헤란로 123", "세종대로 110").
      {R"([가-힣]{2,12}(?:로|길)[\s]?[0-9]{1,4}(?:-[0-9]{1,4})?(?![0-9가-힣]))", "", Extent::match, {}, address, personal},
  };
  return specs;
}

#undef RORIDUD_PASSWORD_KEYS
#undef RORIDUD_PASSWORD_LITERALS
#undef RORIDUD_FLAG_KEYS
#undef RORIDUD_CJK_SECRET_KEYS
#undef RORIDUD_CJK_SECRET_LITERALS
#undef RORIDUD_VALUE_LIKE

struct Shape {
  const ShapeSpec* spec;
  Regex detect;
  Regex cut;
  std::optional<Regex> lineValue;

  // A reading whose case folds hold none of the literals cannot match: regex matching with (?i) compares case
  // folds, and most texts are plain prose, over which a regex costs a scan per starting position.
  [[nodiscard]] bool mayMatch(std::string_view foldedText) const {
    return spec->foldedLiterals.empty() ||
           std::ranges::any_of(spec->foldedLiterals,
                               [&](std::string_view literal) { return foldedText.find(literal) != std::string_view::npos; });
  }
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> built = [] {
    std::vector<Shape> made;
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
      made.push_back(Shape{&spec, Regex(spec.extent == Extent::match ? lead : lead + value), Regex(cut),
                           spec.lineValue.empty() ? std::nullopt : std::optional<Regex>(Regex(spec.lineValue))});
    }
    return made;
  }();
  return built;
}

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

// Where in the reading a shape is found: for a line shape, from its lead to the end of its line when the rest of
// the line holds its value (only the first lead of a line is asked: its line holds every later one's); else
// each match of the pattern given (detection or cut).
std::vector<Range> foundIn(const Shape& shape, std::string_view text, bool cutting, bool firstOnly) {
  std::vector<Range> ranges;
  if (shape.lineValue) {
    std::size_t searchedTo = 0;
    for (const RegexMatch& match : shape.detect.findAll(text)) {
      if (match.whole().begin < searchedTo) continue;
      std::size_t valueStart = match.whole().end;
      while (valueStart < text.size() &&
             (text[valueStart] == ' ' || (text[valueStart] >= '\t' && text[valueStart] <= '\r'))) {
        ++valueStart;
      }
      const std::size_t lineEnd = std::min(text.find_first_of("\r\n", valueStart), text.size());
      if (shape.lineValue->matches(text.substr(valueStart, lineEnd - valueStart))) {
        ranges.emplace_back(match.whole().begin, lineEnd);
        if (firstOnly) return ranges;
      }
      searchedTo = lineEnd;
    }
    return ranges;
  }
  const Regex& regex = cutting ? shape.cut : shape.detect;
  if (!shape.spec->luhnChecked && firstOnly) {
    if (regex.matches(text)) ranges.emplace_back(0, 0);
    return ranges;
  }
  for (const RegexMatch& match : regex.findAll(text)) {
    if (shape.spec->luhnChecked && !passesLuhn(match.whole().text)) continue;
    ranges.emplace_back(match.whole().begin, match.whole().end);
    if (firstOnly) return ranges;
  }
  return ranges;
}

// The readings of one text with their case folds, made once for every shape asked of it.
struct Examined {
  Readings readings;
  std::string plainFolded;
  std::string foldedFolded;

  explicit Examined(std::string_view text) : readings(readingsOf(text)) {
    plainFolded = text::caseFolded(readings.plain.text);
    if (readings.folded) foldedFolded = text::caseFolded(readings.folded->text);
  }

  [[nodiscard]] bool finds(const Shape& shape) const {
    if (shape.mayMatch(plainFolded) && !foundIn(shape, readings.plain.text, false, true).empty()) return true;
    return readings.folded && shape.mayMatch(foldedFolded) &&
           !foundIn(shape, readings.folded->text, false, true).empty();
  }

  // The ranges of the given text to cut for a shape, from both readings, merged.
  [[nodiscard]] std::vector<Range> cuts(const Shape& shape) const {
    std::vector<Range> ranges;
    const auto collect = [&](const Reading& reading, std::string_view folded) {
      if (!shape.mayMatch(folded)) return;
      for (const auto& [begin, end] : foundIn(shape, reading.text, true, false)) {
        ranges.push_back(reading.sourceRange(begin, end));
      }
    };
    collect(readings.plain, plainFolded);
    if (readings.folded) collect(*readings.folded, foldedFolded);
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
    (void)shapes();
    (void)lookalikeTable();
    (void)classify("prepared");
  } catch (...) {
    // Every later question fails closed on its own.
  }
}

}  // namespace roridud::SensitiveDataFilter
