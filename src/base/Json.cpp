#include "base/Json.hpp"
#include "base/JsonWholeNumberWriter.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include <unicode/utf8.h>

#include "base/Base64.hpp"
#include "base/Text.hpp"

namespace roridud::json {

std::string_view describe(JsonError error) {
  switch (error) {
    case JsonError::malformed: return "the JSON text is malformed";
    case JsonError::trailingBytes: return "the JSON text has bytes after its value";
    case JsonError::duplicateKey: return "a JSON object repeats a key";
    case JsonError::tooDeep: return "the JSON text nests arrays and objects too deeply";
    case JsonError::tooManyValues: return "the JSON text holds too many values";
    case JsonError::invalidUtf8: return "a JSON string is not valid UTF-8";
    case JsonError::missingKey: return "a required JSON key is missing";
    case JsonError::unexpectedKey: return "a JSON object has an unexpected key";
    case JsonError::wrongType: return "a JSON value has the wrong type";
    case JsonError::notInteger: return "a JSON number has a fraction where an integer is required";
    case JsonError::outOfRange: return "a JSON number is out of range";
    case JsonError::invalidBase64: return "a JSON string is not valid Base64";
    case JsonError::nonFiniteNumber: return "a number that is not finite has no JSON form";
    case JsonError::unwritableValue: return "a value has no JSON form";
    case JsonError::invalidValue: return "a value is not one the type accepts";
  }
  return "unknown JSON error";
}

namespace {

// The fixed sentence of `code`, followed by the key it concerns.
JsonException errorForKey(JsonError code, std::string_view key) {
  std::string message(describe(code));
  message += " (key \"";
  message += key;
  message += "\")";
  return JsonException(code, std::move(message));
}

// The length of the well-formed UTF-8 sequence at `p` (no overlong forms, no surrogates, nothing above
// U+10FFFF), or 0. ICU's macro only ever looks at the next four bytes.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t remaining) {
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(remaining, 4));
  std::int32_t next = 0;
  UChar32 codePoint = 0;
  U8_NEXT(p, next, length, codePoint);
  return codePoint < 0 ? 0 : static_cast<std::size_t>(next);
}

// --- Parsing -----------------------------------------------------------------------------------------------

// A recursive-descent reader that builds the value tree in place: strings are copied in runs rather than byte
// by byte, members are parsed straight into their map slot (where a repeated key is seen), and numbers are
// classified from their text, so that a literal denoting a whole number becomes an integer exactly.
class TextParser {
 public:
  TextParser(std::string_view text, const ParseOptions& options)
      : p_(text.data()),
        end_(text.data() + text.size()),
        options_(options),
        signedDocument_(options.mode == ParseMode::signedDocument) {}

  Value parseDocument() {
    Value root;
    skipWhitespace();
    value(root, 0);
    skipWhitespace();
    if (p_ != end_) throw JsonException(JsonError::trailingBytes);
    return root;
  }

 private:
  [[noreturn]] static void malformed() { throw JsonException(JsonError::malformed); }

  void skipWhitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  void expectLiteral(std::string_view literal) {
    if (static_cast<std::size_t>(end_ - p_) < literal.size() || std::string_view(p_, literal.size()) != literal) {
      malformed();
    }
    p_ += literal.size();
  }

  void value(Value& target, std::size_t depth) {
    if (p_ == end_) malformed();
    if (++values_ > options_.maximumValues) throw JsonException(JsonError::tooManyValues);
    if (signedDocument_ && depth >= options_.maximumDepth) throw JsonException(JsonError::tooDeep);
    switch (*p_) {
      case '{': object(target, depth); return;
      case '[': array(target, depth); return;
      case '"': {
        ++p_;
        target = Value::string_t();
        string(*target.get_ptr<Value::string_t*>());
        return;
      }
      case 't': expectLiteral("true"); target = true; return;
      case 'f': expectLiteral("false"); target = false; return;
      case 'n': expectLiteral("null"); target = nullptr; return;
      default: number(target); return;
    }
  }

  // At an opening bracket: counts the level and steps over it; true when the container is empty (and closed).
  bool enter(std::size_t depth, char close) {
    if (depth >= options_.maximumDepth) throw JsonException(JsonError::tooDeep);
    ++p_;
    skipWhitespace();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    return true;
  }

  // After a member or an element: true when a comma announces another, false after the closing bracket.
  bool another(char close) {
    skipWhitespace();
    if (p_ == end_) malformed();
    if (*p_ == ',') {
      ++p_;
      skipWhitespace();
      return true;
    }
    if (*p_ != close) malformed();
    ++p_;
    return false;
  }

  void object(Value& target, std::size_t depth) {
    target = Value::object();
    if (enter(depth, '}')) return;
    auto& members = *target.get_ptr<Value::object_t*>();
    std::string key;
    // Signed documents only: the keys' canonical forms, since two spellings of one text must not name two members.
    std::set<std::string> canonicalKeys;
    do {
      if (p_ == end_ || *p_ != '"') malformed();
      ++p_;
      key.clear();
      string(key);
      if (signedDocument_ && !canonicalKeys.insert(text::isAscii(key) ? key : text::nfc(key)).second) {
        throw errorForKey(JsonError::duplicateKey, key);
      }
      skipWhitespace();
      if (p_ == end_ || *p_ != ':') malformed();
      ++p_;
      skipWhitespace();
      // Canonical text (every stored row) names members in key order, so the end is the right hint and the
      // insertion costs one comparison. A repeated key is found all the same: the map does not grow.
      const std::size_t count = members.size();
      const auto slot = members.try_emplace(members.end(), std::move(key));
      // In lenient mode a repeated key is parsed over the earlier member, as a dictionary built member by member
      // would replace it. try_emplace leaves the key alone when it inserts nothing.
      if (members.size() == count && options_.mode != ParseMode::lenient) {
        throw errorForKey(JsonError::duplicateKey, key);
      }
      value(slot->second, depth + 1);
    } while (another('}'));
  }

  void array(Value& target, std::size_t depth) {
    target = Value::array();
    if (enter(depth, ']')) return;
    auto& elements = *target.get_ptr<Value::array_t*>();
    do {
      value(elements.emplace_back(), depth + 1);
    } while (another(']'));
  }

  // After the opening quotation mark; leaves p_ after the closing one.
  void string(std::string& out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p_);
    const auto* end = reinterpret_cast<const unsigned char*>(end_);
    const unsigned char* run = bytes;
    while (true) {
      // Plain ASCII is copied as one run; the loop stops at the quotation mark, a backslash, a control character
      // or the lead byte of a multi-byte sequence.
      while (end - bytes >= 8 && plainWord(bytes)) bytes += 8;
      while (bytes != end && *bytes >= 0x20 && *bytes < 0x80 && *bytes != '"' && *bytes != '\\') ++bytes;
      if (bytes == end) malformed();
      const unsigned char c = *bytes;
      if (c >= 0x80) {
        const std::size_t length = utf8SequenceLength(bytes, static_cast<std::size_t>(end - bytes));
        if (length == 0) throw JsonException(JsonError::invalidUtf8);
        bytes += length;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(bytes - run));
      if (c == '"') {
        p_ = reinterpret_cast<const char*>(bytes + 1);
        return;
      }
      if (c < 0x20) malformed();
      // A run of escapes (controls come in runs) is decoded into a small buffer and appended at once.
      char decoded[256];
      std::size_t used = 0;
      do {
        if (used > sizeof decoded - 4) {
          out.append(decoded, used);
          used = 0;
        }
        bytes = escape(bytes + 1, end, decoded, used);
      } while (bytes != end && *bytes == '\\');
      out.append(decoded, used);
      run = bytes;
    }
  }

  // Whether eight bytes hold nothing but ASCII outside the controls, the quotation mark and the backslash.
  static bool plainWord(const unsigned char* bytes) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highBits = 0x8080808080808080;
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    // Any byte below n shows as a high bit in (word - n) & ~word (exact for "any", which is all this asks).
    const auto anyZeroByte = [](std::uint64_t x) { return (x - ones) & ~x & highBits; };
    const std::uint64_t special = ((word - ones * 0x20) & ~word) | anyZeroByte(word ^ (ones * '"')) |
                                  anyZeroByte(word ^ (ones * '\\')) | word;
    return (special & highBits) == 0;
  }

  // Each byte's value as a hexadecimal digit, or -1.
  static constexpr std::array<std::int8_t, 256> hexDigits = [] {
    std::array<std::int8_t, 256> digits{};
    digits.fill(-1);
    for (int c = 0; c < 10; ++c) digits['0' + c] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) {
      digits['a' + c] = static_cast<std::int8_t>(10 + c);
      digits['A' + c] = static_cast<std::int8_t>(10 + c);
    }
    return digits;
  }();

  static std::uint32_t hexQuad(const unsigned char* p, const unsigned char* end) {
    if (end - p < 4) malformed();
    const int a = hexDigits[p[0]];
    const int b = hexDigits[p[1]];
    const int c = hexDigits[p[2]];
    const int d = hexDigits[p[3]];
    if ((a | b | c | d) < 0) malformed();
    return static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
  }

  // After the backslash: writes the escaped character's UTF-8 bytes (at most four) at out + used and counts them;
  // returns the position after the escape.
  static const unsigned char* escape(const unsigned char* p, const unsigned char* end, char* out, std::size_t& used) {
    if (p == end) malformed();
    char shortForm = 0;
    switch (*p) {
      case '"': shortForm = '"'; break;
      case '\\': shortForm = '\\'; break;
      case '/': shortForm = '/'; break;
      case 'b': shortForm = '\b'; break;
      case 'f': shortForm = '\f'; break;
      case 'n': shortForm = '\n'; break;
      case 'r': shortForm = '\r'; break;
      case 't': shortForm = '\t'; break;
      case 'u': break;
      default: malformed();
    }
    if (shortForm != 0) {
      out[used++] = shortForm;
      return p + 1;
    }
    std::uint32_t codePoint = hexQuad(p + 1, end);
    p += 5;
    // Controls are escaped this way on every wire we read: one byte, no UTF-8 encoding to do.
    if (codePoint < 0x80) {
      out[used++] = static_cast<char>(codePoint);
      return p;
    }
    if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) throw JsonException(JsonError::invalidUtf8);
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
      if (end - p < 2 || p[0] != '\\' || p[1] != 'u') throw JsonException(JsonError::invalidUtf8);
      const std::uint32_t low = hexQuad(p + 2, end);
      if (low < 0xDC00 || low > 0xDFFF) throw JsonException(JsonError::invalidUtf8);
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
      p += 6;
    }
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(out + used, length, static_cast<UChar32>(codePoint));
    used += static_cast<std::size_t>(length);
    return p;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // RFC 8259 number grammar. An integer literal is kept as a signed or unsigned 64-bit integer when it fits; a
  // literal with a fraction or exponent that still denotes a whole number in 64-bit range becomes that integer,
  // read exactly from its digits ("9007199254740993.0" is 9007199254740993, not the double 2^53), except where
  // the canonical writer uses that form for a double (the exponent form beyond 2^53), which stays a double so
  // that it writes back byte for byte. Negative zero stays a double for the same reason. Everything else is the
  // nearest double; a literal beyond the range of a double, or one that is not zero but would read as zero, is
  // refused.
  void number(Value& target) {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !isDigit(*p_)) malformed();
    const char* integralStart = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    const char* integralEnd = p_;
    const char* fractionStart = p_;
    const char* fractionEnd = p_;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      fractionStart = p_;
      if (p_ == end_ || !isDigit(*p_)) malformed();
      while (p_ != end_ && isDigit(*p_)) ++p_;
      fractionEnd = p_;
    }
    bool hasExponent = false;
    std::int64_t exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      hasExponent = true;
      ++p_;
      bool exponentNegative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exponentNegative = *p_++ == '-';
      if (p_ == end_ || !isDigit(*p_)) malformed();
      while (p_ != end_ && isDigit(*p_)) {
        // Saturates far beyond any exponent that could still matter.
        if (exponent < 100'000'000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (exponentNegative) exponent = -exponent;
    }
    const std::string_view literal(start, static_cast<std::size_t>(p_ - start));
    const bool plainInteger = fractionStart == fractionEnd && !hasExponent;
    if (signedDocument_ && !plainInteger) malformed();

    if (plainInteger && !(negative && integralEnd - integralStart == 1 && *integralStart == '0')) {
      if (negative) {
        std::int64_t number = 0;
        const auto result = std::from_chars(start, p_, number);
        if (result.ec == std::errc() && result.ptr == p_) {
          target = number;
          return;
        }
      } else {
        std::uint64_t number = 0;
        const auto result = std::from_chars(start, p_, number);
        if (result.ec == std::errc() && result.ptr == p_) {
          if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            target = static_cast<std::int64_t>(number);
          } else {
            target = number;
          }
          return;
        }
      }
    } else if (!plainInteger) {
      if (auto whole = wholeNumber(negative, std::string_view(integralStart, integralEnd - integralStart),
                                   std::string_view(fractionStart, fractionEnd - fractionStart), exponent)) {
        const bool writerForm = hasExponent && whole->magnitude > (std::uint64_t{1} << 53);
        if (!writerForm && !(negative && whole->magnitude == 0)) {
          if (!negative && whole->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            target = whole->magnitude;
          } else {
            target = negative ? static_cast<std::int64_t>(0 - whole->magnitude)
                              : static_cast<std::int64_t>(whole->magnitude);
          }
          return;
        }
      }
    }

    double number = 0;
    const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), number);
    if (result.ec == std::errc::result_out_of_range && signedDocument_) {
      // An integer beyond the doubles: no conversion to a 64-bit integer may accept it.
      target = negative ? -HUGE_VAL : HUGE_VAL;
      return;
    }
    if (result.ec == std::errc::result_out_of_range) throw JsonException(JsonError::outOfRange);
    if (result.ec != std::errc() || result.ptr != p_ || !std::isfinite(number)) malformed();
    if (number == 0 && !isZeroLiteral(integralStart, integralEnd, fractionStart, fractionEnd)) {
      throw JsonException(JsonError::outOfRange);
    }
    target = number;
  }

  static bool isZeroLiteral(const char* integralStart, const char* integralEnd, const char* fractionStart,
                            const char* fractionEnd) {
    return std::all_of(integralStart, integralEnd, [](char c) { return c == '0'; }) &&
           std::all_of(fractionStart, fractionEnd, [](char c) { return c == '0'; });
  }

  struct WholeNumber {
    std::uint64_t magnitude;
  };

  // The magnitude of integral digits "." fraction digits "e" exponent when it is a whole number within the
  // range of its sign (up to 2^63 for a negative number, 2^64 - 1 otherwise); nothing when it has a nonzero
  // fraction or does not fit.
  static std::optional<WholeNumber> wholeNumber(bool negative, std::string_view integral, std::string_view fraction,
                                                std::int64_t exponent) {
    // The common case, a plain decimal with a fraction (a date), needs no digit juggling.
    if (exponent == 0 && fraction.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    // The significant digits and the power of ten they are scaled by.
    std::string_view digits;
    std::string buffer;
    if (fraction.empty()) {
      digits = integral;
    } else {
      buffer.reserve(integral.size() + fraction.size());
      buffer.append(integral).append(fraction);
      digits = buffer;
      exponent -= static_cast<std::int64_t>(fraction.size());
    }
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
    if (digits.empty()) return WholeNumber{0};
    while (digits.back() == '0') {
      digits.remove_suffix(1);
      ++exponent;
    }
    if (exponent < 0) return std::nullopt;  // a nonzero fraction remains
    if (static_cast<std::int64_t>(digits.size()) + exponent > 20) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (result.ec != std::errc()) return std::nullopt;
    for (std::int64_t i = 0; i < exponent; ++i) {
      if (magnitude > std::numeric_limits<std::uint64_t>::max() / 10) return std::nullopt;
      magnitude *= 10;
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::uint64_t>::max();
    if (magnitude > limit) return std::nullopt;
    return WholeNumber{magnitude};
  }

  const char* p_;
  const char* end_;
  const ParseOptions& options_;
  const bool signedDocument_;
  std::size_t values_ = 0;
};

Value parseText(std::string_view text, const ParseOptions& options) {
  constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(byteOrderMark)) {
    if (options.mode != ParseMode::lenient) throw JsonException(JsonError::malformed);
    text.remove_prefix(byteOrderMark.size());
  }
  return TextParser(text, options).parseDocument();
}

// Steps over the string whose opening quotation mark `p` is at; the position after its closing one, or null
// when it does not close. `escaped` learns whether it held a backslash. A quotation mark closes the string
// unless an odd run of backslashes stands before it.
const char* skipString(const char* p, const char* end, bool& escaped) {
  const char* const start = p + 1;
  for (const char* q = start;;) {
    q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
    if (q == nullptr) return nullptr;
    const char* before = q;
    while (before != start && before[-1] == '\\') --before;
    if ((q - before) % 2 == 0) {
      escaped = escaped || std::memchr(start, '\\', static_cast<std::size_t>(q - start)) != nullptr;
      return q + 1;
    }
    ++q;
  }
}

bool isWhitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

const char* skipWhitespace(const char* p, const char* end) {
  while (p != end && isWhitespace(*p)) ++p;
  return p;
}

// Steps over one value (brackets matched, strings skipped whole); null when it does not end.
const char* skipValue(const char* p, const char* end) {
  if (p == end) return nullptr;
  if (*p == '"') {
    bool escaped = false;
    return skipString(p, end, escaped);
  }
  if (*p != '{' && *p != '[') {
    while (p != end && *p != ',' && *p != '}' && *p != ']' && !isWhitespace(*p)) ++p;
    return p;
  }
  std::size_t depth = 0;
  while (p != end) {
    if (*p == '"') {
      bool escaped = false;
      p = skipString(p, end, escaped);
      if (p == nullptr) return nullptr;
      continue;
    }
    if (*p == '{' || *p == '[') ++depth;
    if ((*p == '}' || *p == ']') && --depth == 0) return p + 1;
    ++p;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> plainStringMember(std::string_view text, std::string_view key) {
  const char* p = text.data();
  const char* const end = p + text.size();
  p = skipWhitespace(p, end);
  if (p == end || *p != '{') return std::nullopt;
  p = skipWhitespace(p + 1, end);
  std::optional<std::string_view> found;
  bool foundPlain = false;
  if (p != end && *p == '}') return std::nullopt;
  while (true) {
    if (p == end || *p != '"') return std::nullopt;
    bool keyEscaped = false;
    const char* keyEnd = skipString(p, end, keyEscaped);
    // An escaped key may spell `key` all the same.
    if (keyEnd == nullptr || keyEscaped) return std::nullopt;
    const std::string_view name(p + 1, static_cast<std::size_t>(keyEnd - p - 2));
    p = skipWhitespace(keyEnd, end);
    if (p == end || *p != ':') return std::nullopt;
    p = skipWhitespace(p + 1, end);
    const char* valueStart = p;
    bool valueEscaped = false;
    p = p != end && *p == '"' ? skipString(p, end, valueEscaped) : skipValue(p, end);
    if (p == nullptr) return std::nullopt;
    if (name == key) {
      foundPlain = *valueStart == '"' && !valueEscaped;
      found = std::string_view(valueStart + 1, foundPlain ? static_cast<std::size_t>(p - valueStart - 2) : 0);
    }
    p = skipWhitespace(p, end);
    if (p == end) return std::nullopt;
    if (*p == '}') break;
    if (*p != ',') return std::nullopt;
    p = skipWhitespace(p + 1, end);
  }
  if (skipWhitespace(p + 1, end) != end || !foundPlain) return std::nullopt;
  return found;
}

namespace {

// --- Writing -----------------------------------------------------------------------------------------------

// How the writer treats each byte inside a string: copied, escaped with a short form, escaped as \u00xx, or
// the lead byte of a multi-byte UTF-8 sequence (validated, then copied).
enum ByteClass : std::uint8_t { plain, shortEscape, hexEscape, slash, multiByte };

constexpr std::array<ByteClass, 256> makeByteClasses() {
  std::array<ByteClass, 256> classes{};
  for (int c = 0; c < 0x20; ++c) classes[c] = hexEscape;
  for (int c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) classes[c] = shortEscape;
  classes['/'] = slash;
  for (int c = 0x80; c < 0x100; ++c) classes[c] = multiByte;
  return classes;
}

constexpr auto byteClasses = makeByteClasses();

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& options, bool wholeNumbersAsDigits = false)
      : out_(out), options_(options), wholeNumbersAsDigits_(wholeNumbersAsDigits) {}

  void orderedObject(const OrderedMembers& members) {
    out_ += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) out_ += ',';
      first = false;
      string(std::string(key));
      out_ += ':';
      value(member);
    }
    out_ += '}';
  }

  void value(const Value& value) {
    switch (value.type()) {
      case Value::value_t::null: out_ += "null"; return;
      case Value::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; return;
      case Value::value_t::number_integer: integer(*value.get_ptr<const Value::number_integer_t*>()); return;
      case Value::value_t::number_unsigned: integer(*value.get_ptr<const Value::number_unsigned_t*>()); return;
      case Value::value_t::number_float: number(*value.get_ptr<const Value::number_float_t*>()); return;
      case Value::value_t::string: string(*value.get_ptr<const Value::string_t*>()); return;
      case Value::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const Value& element : *value.get_ptr<const Value::array_t*>()) {
          if (!first) out_ += ',';
          first = false;
          this->value(element);
        }
        out_ += ']';
        return;
      }
      case Value::value_t::object: {
        out_ += '{';
        bool first = true;
        // std::map: members come in byte order of their keys.
        for (const auto& [key, member] : *value.get_ptr<const Value::object_t*>()) {
          if (!first) out_ += ',';
          first = false;
          string(key);
          out_ += ':';
          this->value(member);
        }
        out_ += '}';
        return;
      }
      case Value::value_t::binary:
      case Value::value_t::discarded: break;
    }
    throw JsonException(JsonError::unwritableValue);
  }

 private:
  template <class Int>
  void integer(Int number) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, result.ptr);
  }

  // Swift's Double.description (shortest round-trip digits; exponent form below 1e-4 and above 2^53) with the
  // ".0" that Foundation's encoder strips from integral values already left off.
  void number(double number) {
    if (!std::isfinite(number)) throw JsonException(JsonError::nonFiniteNumber);
    if (number == 0) {
      out_ += std::signbit(number) ? "-0" : "0";
      return;
    }
    // Between 2^53 and 2^64 a whole double's shortest digits padded with zeros name another 64-bit integer than
    // the one it holds (2^60 would read 1152921504606847000), which a reader taking it as an integer would then
    // get wrong: there the value model writes the integer exactly. Beyond 64 bits no reader takes it as an
    // integer, and the shortest digits below stay.
    if (wholeNumbersAsDigits_ && std::trunc(number) == number && std::fabs(number) > 0x1p53 &&
        std::fabs(number) < 0x1p64) {
      char exact[24];
      const auto written = std::to_chars(exact, exact + sizeof exact, number, std::chars_format::fixed, 0);
      out_.append(exact, written.ptr);
      return;
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    // The shortest scientific form: [-]d[.ddd]e(+|-)xx[x]
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    const bool negative = mantissa.front() == '-';
    if (negative) mantissa.remove_prefix(1);
    char digits[20];
    std::size_t count = 0;
    for (char c : mantissa) {
      if (c != '.') digits[count++] = c;
    }
    int exponent = 0;
    std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
    if (text[e + 1] == '-') exponent = -exponent;

    if (negative) out_ += '-';
    const bool plainWhole = wholeNumbersAsDigits_ && std::trunc(number) == number;
    if (!plainWhole && (exponent < -4 || std::fabs(number) > 0x1p53)) {
      out_ += digits[0];
      if (count > 1) {
        out_ += '.';
        out_.append(digits + 1, count - 1);
      }
      out_ += 'e';
      out_ += exponent < 0 ? '-' : '+';
      const int magnitude = std::abs(exponent);
      if (magnitude < 10) out_ += '0';
      integer(magnitude);
    } else if (exponent < 0) {
      out_ += "0.";
      out_.append(static_cast<std::size_t>(-exponent - 1), '0');
      out_.append(digits, count);
    } else {
      const auto integral = static_cast<std::size_t>(exponent) + 1;
      if (count <= integral) {
        out_.append(digits, count);
        out_.append(integral - count, '0');
      } else {
        out_.append(digits, integral);
        out_ += '.';
        out_.append(digits + integral, count - integral);
      }
    }
  }

  // Two passes: the first validates the UTF-8 and counts the escaped length, the second writes into space made
  // once. A text full of escapes (six bytes for a control character) costs no growth checks per byte.
  void string(const std::string& text) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t written = size + 2;
    for (std::size_t i = 0; i < size;) {
      const unsigned char c = bytes[i];
      switch (byteClasses[c]) {
        case plain: ++i; continue;
        case multiByte: {
          const std::size_t length = utf8SequenceLength(bytes + i, size - i);
          if (length == 0) throw JsonException(JsonError::invalidUtf8);
          i += length;
          continue;
        }
        case slash: written += options_.escapeSlashes ? 1 : 0; break;
        case shortEscape: written += 1; break;
        case hexEscape: written += 5; break;
      }
      ++i;
    }
    const std::size_t start = out_.size();
    out_.resize(start + written);
    char* p = out_.data() + start;
    *p++ = '"';
    if (written == size + 2) {
      std::memcpy(p, text.data(), size);
      p += size;
    } else {
      for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = bytes[i];
        switch (byteClasses[c]) {
          case plain:
          case multiByte: *p++ = static_cast<char>(c); break;
          case slash:
            if (options_.escapeSlashes) *p++ = '\\';
            *p++ = '/';
            break;
          case shortEscape:
            *p++ = '\\';
            switch (c) {
              case '\b': *p++ = 'b'; break;
              case '\f': *p++ = 'f'; break;
              case '\n': *p++ = 'n'; break;
              case '\r': *p++ = 'r'; break;
              case '\t': *p++ = 't'; break;
              default: *p++ = static_cast<char>(c); break;  // the quotation mark and the backslash
            }
            break;
          case hexEscape:
            std::memcpy(p, "\\u00", 4);
            p[4] = hexDigits[c >> 4];
            p[5] = hexDigits[c & 0x0f];
            p += 6;
            break;
        }
      }
    }
    *p = '"';
  }

  std::string& out_;
  const WriteOptions& options_;
  const bool wholeNumbersAsDigits_;
};

// The parser gives every literal that denotes a whole number in 64-bit range the integer kind, read exactly from
// its text; a double in the tree is therefore one whose literal had a fraction (which rounding may have hidden:
// "1.0000000000000000001" is the double 1), lay beyond 64 bits, or is the writer's exponent form beyond 2^53.
// None of those is an exact integer, so only zero (the writer's "-0") is read as one.
// A whole double outside the type's range is reported as out of range, one inside it as not an integer.
template <class Int>
Int integerFromDouble(double number, Int minimum, Int maximum) {
  if (number == 0) return 0;
  if (!std::isfinite(number)) throw JsonException(JsonError::outOfRange);
  if (number != std::trunc(number)) throw JsonException(JsonError::notInteger);
  // static_cast<double>(maximum) + 1 is exact (2^63 for int64, 2^64 for uint64, 2^31 for int32...), so the
  // comparison is exact even where `maximum` itself is not a double.
  if (number < static_cast<double>(minimum) || number >= static_cast<double>(maximum) + 1.0) {
    throw JsonException(JsonError::outOfRange);
  }
  throw JsonException(JsonError::notInteger);
}

}  // namespace

Value parse(std::string_view text, ParseOptions options) { return parseText(text, options); }

Value parse(ByteView bytes, ParseOptions options) {
  return parseText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

std::string write(const Value& value, WriteOptions options) {
  std::string out;
  Writer(out, options).value(value);
  return out;
}

std::string writeInOrder(const OrderedMembers& members, WriteOptions options) {
  std::set<std::string_view> seen;
  for (const auto& member : members) {
    if (!seen.insert(member.first).second) throw JsonException(JsonError::invalidValue, "key written twice");
  }
  std::string out;
  Writer(out, options).orderedObject(members);
  return out;
}

std::string writeWholeNumbersAsDigits(const Value& value, WriteOptions options) {
  std::string out;
  Writer(out, options, true).value(value);
  return out;
}

Value fromDate(Date date) { return Value(date.sinceReference); }

Value fromData(ByteView bytes) { return Value(base64::encode(bytes)); }

bool Keys::contains(std::string_view key) const {
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

void requireExactKeys(const Value& object, Keys required, Keys optional) {
  const Value& members = asObject(object);
  for (std::string_view key : required.view()) {
    if (!members.contains(key)) throw errorForKey(JsonError::missingKey, key);
  }
  for (const auto& [key, member] : members.items()) {
    if (!required.contains(key) && !optional.contains(key)) throw errorForKey(JsonError::unexpectedKey, key);
  }
}

const Value& asArray(const Value& value) {
  if (!value.is_array()) throw JsonException(JsonError::wrongType);
  return value;
}

const Value& asObject(const Value& value) {
  if (!value.is_object()) throw JsonException(JsonError::wrongType);
  return value;
}

const Value& member(const Value& object, std::string_view key) {
  const Value& members = asObject(object);
  const auto found = members.find(key);
  if (found == members.end()) throw errorForKey(JsonError::missingKey, key);
  return *found;
}

const Value* optionalMember(const Value& object, std::string_view key) {
  const Value& members = asObject(object);
  const auto found = members.find(key);
  if (found == members.end() || found->is_null()) return nullptr;
  return &*found;
}

const Value& getArray(const Value& object, std::string_view key) {
  const Value& value = member(object, key);
  if (!value.is_array()) throw errorForKey(JsonError::wrongType, key);
  return value;
}

const Value& getObject(const Value& object, std::string_view key) {
  const Value& value = member(object, key);
  if (!value.is_object()) throw errorForKey(JsonError::wrongType, key);
  return value;
}

namespace detail {

bool asBool(const Value& value) {
  if (!value.is_boolean()) throw JsonException(JsonError::wrongType);
  return value.get<bool>();
}

std::string asString(const Value& value) {
  if (!value.is_string()) throw JsonException(JsonError::wrongType);
  return value.get<std::string>();
}

double asDouble(const Value& value) {
  if (!value.is_number()) throw JsonException(JsonError::wrongType);
  return value.get<double>();
}

std::int64_t asInt64(const Value& value, std::int64_t minimum, std::int64_t maximum) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(maximum)) throw JsonException(JsonError::outOfRange);
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < minimum || number > maximum) throw JsonException(JsonError::outOfRange);
    return number;
  }
  if (value.is_number_float()) return integerFromDouble(value.get<double>(), minimum, maximum);
  throw JsonException(JsonError::wrongType);
}

std::uint64_t asUInt64(const Value& value, std::uint64_t maximum) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > maximum) throw JsonException(JsonError::outOfRange);
    return number;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0 || static_cast<std::uint64_t>(number) > maximum) throw JsonException(JsonError::outOfRange);
    return static_cast<std::uint64_t>(number);
  }
  if (value.is_number_float()) return integerFromDouble(value.get<double>(), std::uint64_t{0}, maximum);
  throw JsonException(JsonError::wrongType);
}

Date asDate(const Value& value) { return Date{asDouble(value)}; }

Bytes asData(const Value& value) {
  if (!value.is_string()) throw JsonException(JsonError::wrongType);
  auto bytes = base64::decode(*value.get_ptr<const Value::string_t*>());
  if (!bytes) throw JsonException(JsonError::invalidBase64);
  return std::move(*bytes);
}

void rethrowForKey(const JsonException& error, std::string_view key) { throw errorForKey(error.code(), key); }

}  // namespace detail

}  // namespace roridud::json
