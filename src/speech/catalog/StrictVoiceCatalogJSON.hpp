#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "base/Error.hpp"

namespace roridud {

class StrictVoiceCatalogJSONReader;

// The small JSON reader of the signed voice catalog: RFC 8259 narrowed to integers without fraction or exponent
// (kept as their literal text so that each field applies its own range), unique keys, the four JSON whitespace
// bytes, well-formed UTF-8, paired surrogate escapes, at most 16 levels holding values and at most 2,048 values.
// Any deviation refuses the whole document with one reason-less error: a refusal must not tell a forger which rule
// it broke. Stateless; any thread.
namespace strict_voice_catalog_json {

enum class ParseError { invalid };
std::string_view describe(ParseError error);
using ParseFailure = Error<ParseError>;

inline constexpr int maximumDepth = 16;
inline constexpr int maximumValues = 2'048;

class Value {
 public:
  enum class Kind { object, array, string, integer, boolean, null };

  Value() = default;
  [[nodiscard]] static Value makeString(std::string text);
  [[nodiscard]] static Value makeInteger(std::string literal);
  [[nodiscard]] static Value makeBoolean(bool value);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool isObject() const { return kind_ == Kind::object; }
  [[nodiscard]] bool isArray() const { return kind_ == Kind::array; }
  [[nodiscard]] bool isString() const { return kind_ == Kind::string; }
  // The decoded string, or the integer's literal text.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] bool boolean() const { return boolean_; }
  [[nodiscard]] const std::map<std::string, Value>& members() const { return members_; }
  [[nodiscard]] const std::vector<Value>& elements() const { return elements_; }
  // The member under `key`, or nullptr.
  [[nodiscard]] const Value* member(std::string_view key) const;

  // Nothing for every case but an integer that fits; "-0" has no uint64 and is 0 as int64.
  [[nodiscard]] std::optional<std::uint64_t> uint64() const;
  [[nodiscard]] std::optional<std::int64_t> int64() const;

 private:
  friend class ::roridud::StrictVoiceCatalogJSONReader;
  Kind kind_ = Kind::null;
  std::string text_;
  bool boolean_ = false;
  std::map<std::string, Value> members_;
  std::vector<Value> elements_;
};

// Throws ParseFailure(invalid). The input is not bounded here; callers bound it first.
[[nodiscard]] Value parse(ByteView bytes);
[[nodiscard]] Value parse(std::string_view text);

}  // namespace strict_voice_catalog_json

}  // namespace roridud
