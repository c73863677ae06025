#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.hpp"

namespace roridud {

// Readers of single wire values, each taking the value or nullptr for an absent key and answering "no value"
// for anything that breaks the rule. Booleans never read as numbers, nor numbers as Booleans.

struct StrictJSONInteger {
  // A JSON number, not a Boolean, integral (2.0 reads as 2), within the signed 64-bit range. A literal whose
  // fraction only rounding would hide ("1.0000000000000000001") and the exponent form beyond 2^53 ("1e19", which
  // a double cannot tell from "1.0000000000000000001e19") are refused.
  [[nodiscard]] static std::optional<std::int64_t> parse(const json::Value* value);
};

struct StrictJSONUInt64 {
  // As StrictJSONInteger, within 0 to 2^64 - 1.
  [[nodiscard]] static std::optional<std::uint64_t> parse(const json::Value* value);
};

struct StrictJSONBoolean {
  // Only true and false.
  [[nodiscard]] static std::optional<bool> parse(const json::Value* value);
};

// Absent gives `defaultValue` (which may itself be none); a string of at most `maximumBytes` UTF-8 bytes gives
// itself; anything else gives none.
[[nodiscard]] std::optional<std::string> boundedString(const json::Value* value, std::size_t maximumBytes,
                                                       std::optional<std::string> defaultValue = std::nullopt);

// The member `key` of `object`, or nullptr when `object` is not an object or has no such member. A JSON null
// member is returned, not treated as absent.
[[nodiscard]] const json::Value* memberOf(const json::Value& object, std::string_view key);

}  // namespace roridud
