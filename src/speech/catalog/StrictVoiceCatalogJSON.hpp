#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/Bytes.hpp"
#include "base/Error.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// How the signed voice catalog reads its two documents: the kit's JSON reader in its signed-document mode
// (integers only, unique keys under canonical equivalence, the four JSON whitespace bytes, well-formed UTF-8,
// paired surrogate escapes), with at most 16 levels holding values and at most 2,048 values. Any refusal is one
// reason-less error: a refusal must not tell a forger which rule it broke. Stateless; any thread.
namespace strict_voice_catalog_json {

enum class ParseError { invalid };
std::string_view describe(ParseError error);
using ParseFailure = Error<ParseError>;

inline constexpr int maximumDepth = 16;
inline constexpr int maximumValues = 2'048;

// Throws ParseFailure(invalid). The input is not bounded here; callers bound it first.
[[nodiscard]] json::Value parse(ByteView bytes);
[[nodiscard]] json::Value parse(std::string_view text);

// The member `key` of an object (a null member included), or nullptr.
[[nodiscard]] const json::Value* member(const json::Value& object, std::string_view key);

// An integer of a parsed document as a 64-bit number: nothing for every other value and for an integer that does
// not fit; "-0" has no uint64 and is 0 as int64.
[[nodiscard]] std::optional<std::uint64_t> uint64(const json::Value& value);
[[nodiscard]] std::optional<std::int64_t> int64(const json::Value& value);

}  // namespace strict_voice_catalog_json

}  // namespace roridud
