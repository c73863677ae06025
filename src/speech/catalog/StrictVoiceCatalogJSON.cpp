#include "speech/catalog/StrictVoiceCatalogJSON.hpp"

#include <limits>
#include <set>

#include "base/Text.hpp"

namespace roridud {

namespace strict_voice_catalog_json {

std::string_view describe(ParseError) { return "The catalog document is not strict JSON."; }

Value Value::makeString(std::string text) {
  Value value;
  value.kind_ = Kind::string;
  value.text_ = std::move(text);
  return value;
}

Value Value::makeInteger(std::string literal) {
  Value value;
  value.kind_ = Kind::integer;
  value.text_ = std::move(literal);
  return value;
}

Value Value::makeBoolean(bool flag) {
  Value value;
  value.kind_ = Kind::boolean;
  value.boolean_ = flag;
  return value;
}

const Value* Value::member(std::string_view key) const {
  if (kind_ != Kind::object) return nullptr;
  auto found = members_.find(std::string(key));
  return found == members_.end() ? nullptr : &found->second;
}

namespace {

// The magnitude of a digit run, or nothing past UINT64_MAX.
std::optional<std::uint64_t> strictCatalogMagnitude(std::string_view digits) {
  std::uint64_t value = 0;
  for (char digit : digits) {
    const auto d = static_cast<std::uint64_t>(digit - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> Value::uint64() const {
  if (kind_ != Kind::integer || text_.empty() || text_.front() == '-') return std::nullopt;
  return strictCatalogMagnitude(text_);
}

std::optional<std::int64_t> Value::int64() const {
  if (kind_ != Kind::integer || text_.empty()) return std::nullopt;
  const bool negative = text_.front() == '-';
  auto magnitude = strictCatalogMagnitude(std::string_view(text_).substr(negative ? 1 : 0));
  if (!magnitude) return std::nullopt;
  constexpr auto positiveLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*magnitude > positiveLimit) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > positiveLimit + 1) return std::nullopt;
  if (*magnitude == positiveLimit + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

}  // namespace strict_voice_catalog_json

using strict_voice_catalog_json::ParseError;
using strict_voice_catalog_json::ParseFailure;
using strict_voice_catalog_json::Value;

// One forward pass over the bytes with a value counter; one reader per call.
// Threading: confined to the parsing call.
class StrictVoiceCatalogJSONReader {
 public:
  explicit StrictVoiceCatalogJSONReader(std::string_view input) : input_(input) {}

  Value document() {
    skipWhitespace();
    Value value = parseValue(0);
    skipWhitespace();
    if (cursor_ != input_.size()) fail();
    return value;
  }

 private:
  [[noreturn]] static void fail() { throw ParseFailure(ParseError::invalid); }

  [[nodiscard]] bool atEnd() const { return cursor_ >= input_.size(); }
  [[nodiscard]] char peek() const { return input_[cursor_]; }

  void skipWhitespace() {
    while (!atEnd()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++cursor_;
    }
  }

  Value parseValue(int depth) {
    if (depth > strict_voice_catalog_json::maximumDepth) fail();
    if (atEnd()) fail();
    if (++values_ > strict_voice_catalog_json::maximumValues) fail();
    const char c = peek();
    if (c == '"') return Value::makeString(parseString());
    if (c == '-' || (c >= '0' && c <= '9')) return parseInteger();
    if (c == '[') return parseArray(depth);
    if (c == '{') return parseObject(depth);
    if (c == 't') {
      consume("true");
      return Value::makeBoolean(true);
    }
    if (c == 'f') {
      consume("false");
      return Value::makeBoolean(false);
    }
    if (c == 'n') {
      consume("null");
      return Value();
    }
    fail();
  }

  void consume(std::string_view literal) {
    if (input_.substr(cursor_, literal.size()) != literal) fail();
    cursor_ += literal.size();
  }

  Value parseObject(int depth) {
    Value object;
    object.kind_ = Value::Kind::object;
    std::set<std::string> canonicalKeys;
    ++cursor_;
    skipWhitespace();
    if (!atEnd() && peek() == '}') {
      ++cursor_;
      return object;
    }
    while (true) {
      if (atEnd() || peek() != '"') fail();
      std::string key = parseString();
      // Keys that are canonically equivalent name the same member; ASCII keys are their own normal form.
      if (!canonicalKeys.insert(text::isAscii(key) ? key : text::nfc(key)).second) fail();
      skipWhitespace();
      if (atEnd() || peek() != ':') fail();
      ++cursor_;
      skipWhitespace();
      Value member = parseValue(depth + 1);
      object.members_.emplace(std::move(key), std::move(member));
      skipWhitespace();
      if (atEnd()) fail();
      if (peek() == ',') {
        ++cursor_;
        skipWhitespace();
        continue;
      }
      if (peek() == '}') {
        ++cursor_;
        return object;
      }
      fail();
    }
  }

  Value parseArray(int depth) {
    Value array;
    array.kind_ = Value::Kind::array;
    ++cursor_;
    skipWhitespace();
    if (!atEnd() && peek() == ']') {
      ++cursor_;
      return array;
    }
    while (true) {
      array.elements_.push_back(parseValue(depth + 1));
      skipWhitespace();
      if (atEnd()) fail();
      if (peek() == ',') {
        ++cursor_;
        skipWhitespace();
        continue;
      }
      if (peek() == ']') {
        ++cursor_;
        return array;
      }
      fail();
    }
  }

  void appendRawStringSegment(std::size_t from, std::size_t to, std::string& into) const {
    const std::string_view run = input_.substr(from, to - from);
    if (!text::isValidUtf8(run)) fail();
    into.append(run);
  }

  std::uint32_t parseHexQuad() {
    if (input_.size() - cursor_ < 4) fail();
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = input_[cursor_++];
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail();
      }
      value = value * 16 + digit;
    }
    return value;
  }

  std::string parseString() {
    ++cursor_;  // the opening quotation mark
    std::string out;
    std::size_t runStart = cursor_;
    while (true) {
      if (atEnd()) fail();
      const auto byte = static_cast<unsigned char>(peek());
      if (byte < 0x20) fail();
      if (byte != '"' && byte != '\\') {
        ++cursor_;
        continue;
      }
      appendRawStringSegment(runStart, cursor_, out);
      ++cursor_;
      if (byte == '"') return out;
      if (atEnd()) fail();
      const char escape = input_[cursor_++];
      switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const std::uint32_t high = parseHexQuad();
          if (high >= 0xDC00 && high <= 0xDFFF) fail();
          if (high >= 0xD800 && high <= 0xDBFF) {
            if (input_.substr(cursor_, 2) != "\\u") fail();
            cursor_ += 2;
            const std::uint32_t low = parseHexQuad();
            if (low < 0xDC00 || low > 0xDFFF) fail();
            text::appendUtf8(out, static_cast<char32_t>(0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00)));
          } else {
            text::appendUtf8(out, static_cast<char32_t>(high));
          }
          break;
        }
        default: fail();
      }
      runStart = cursor_;
    }
  }

  Value parseInteger() {
    const std::size_t start = cursor_;
    if (peek() == '-') ++cursor_;
    if (atEnd()) fail();
    const char first = peek();
    if (first == '0') {
      ++cursor_;
      if (!atEnd() && peek() >= '0' && peek() <= '9') fail();
    } else if (first >= '1' && first <= '9') {
      while (!atEnd() && peek() >= '0' && peek() <= '9') ++cursor_;
    } else {
      fail();
    }
    return Value::makeInteger(std::string(input_.substr(start, cursor_ - start)));
  }

  std::string_view input_;
  std::size_t cursor_ = 0;
  int values_ = 0;
};

namespace strict_voice_catalog_json {

Value parse(std::string_view text) { return StrictVoiceCatalogJSONReader(text).document(); }

Value parse(ByteView bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace strict_voice_catalog_json

}  // namespace roridud
