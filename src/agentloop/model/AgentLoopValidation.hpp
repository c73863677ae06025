#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

class JSONValue;

// Integers the protocol carries as JSON numbers stay below 2^53, so that any JSON number reader keeps them exact.
inline constexpr std::uint64_t agentLoopExactIntegerLimit = 1ULL << 53;

// The agent loop's format rules, as pure functions: one place enforces each rule for every message, decoder and
// gate. Byte counts are UTF-8 bytes, and every bound is checked before a character is looked at. Predicates
// answer false without saying why; their callers raise the error code of their own context.
// Threading: stateless, callable from any thread.
namespace AgentLoopValidation {

// 36 bytes, hyphens at offsets 8, 13, 18 and 23, hexadecimal digits of either case in the 8-4-4-4-12 grouping.
[[nodiscard]] bool isUUID(std::string_view text);
// Exactly 64 lower-case hexadecimal digits.
[[nodiscard]] bool isSHA256(std::string_view text);
// 1 to 128 bytes: an ASCII letter, then ASCII letters, digits, ".", ":", "_" or "-".
[[nodiscard]] bool isSafeName(std::string_view text);
// 1 to 256 bytes of ASCII letters, digits, ".", ":", "_" or "-", in any position.
[[nodiscard]] bool isSafeProviderID(std::string_view text);
// 1 to 32 bytes of ASCII letters, digits or "-".
[[nodiscard]] bool isLanguage(std::string_view text);
// `prefix`, then at least 16 lower-case hexadecimal digits, at most 96 bytes in all.
[[nodiscard]] bool isContextOpaqueID(std::string_view text, std::string_view prefix);
// 1 to 8,192 bytes, already in canonical composition (NFC), nothing to trim at either end, and no scalar but
// LINE FEED that is a control, format or unassigned character or a bidirectional control.
[[nodiscard]] bool isBoundedContextText(std::string_view text);

// Whether any object at any depth has a key that, lower-cased and with everything but letters removed, spells
// "idempotencykey": a key only the host may set. String values are never examined.
[[nodiscard]] bool containsForbiddenAuthorityKey(const JSONValue& value);

// The canonical JSON text every digest of the protocol is computed over: keys sorted by their bytes at every
// level, no white space, "/" unescaped, integers in plain decimal, strings with JSON's short escapes
// (\" \\ \b \f \n \r \t), other controls below U+0020 as \u00xx with lower-case hexadecimal digits, and every
// other character as its UTF-8 bytes. nullopt when the value has no JSON form (ill-formed UTF-8, a NaN).
[[nodiscard]] std::optional<std::string> canonicalJSON(const json::Value& value);
// SHA-256 of the canonical JSON text; nullopt when there is none. A stored digest compared with no digest
// never matches: use `digestMatches`.
[[nodiscard]] std::optional<std::string> canonicalDigest(const json::Value& value);
[[nodiscard]] bool digestMatches(std::string_view stored, const std::optional<std::string>& computed);

}  // namespace AgentLoopValidation

namespace AgentLoopJSON {

// The integer under `key` of a JSON object: a finite, whole number of at least 0 and below 2^63, read as a
// double (so 2.0 and 2e0 read as 2). Anything else, an absent key included, throws AgentLoopProtocolError(code).
[[nodiscard]] std::int64_t integer(const JSONValue& object, std::string_view key, std::string_view code);

}  // namespace AgentLoopJSON

}  // namespace roridud
