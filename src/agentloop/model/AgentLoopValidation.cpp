/*
 * Decides whether strings, JSON values and digests have the forms the agent loop accepts.
 * Predicates with a length range test it before they look at bytes or scalars, which bounds the
 * work on long input. Digests take one path: canonicalJSON() writes the text, canonicalDigest()
 * hashes it, and digestMatches() compares the result with a stored one; a nullopt from the first
 * step is passed along and ends as false. No state is shared, so the functions can be called in
 * any order.
 */
#include "agentloop/model/AgentLoopValidation.hpp"

#include <cmath>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/JSONValue.hpp"
#include "base/Hex.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"

namespace roridud {
namespace {

// Explicit ranges do not depend on the locale, and the bytes of a non-ASCII UTF-8 character fall
// outside them whether char is signed or not.
constexpr bool isAsciiLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isLowerHexDigit(char c) noexcept { return isAsciiDigit(c) || (c >= 'a' && c <= 'f'); }
constexpr bool isNameByte(char c) noexcept {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == '.' || c == ':' || c == '_' || c == '-';
}

template <class Predicate>
bool allBytes(std::string_view text, Predicate predicate) {
  for (const char c : text) {
    if (!predicate(c)) return false;
  }
  return true;
}

// Bidirectional controls and the other invisible scalars a context text may not carry, whatever their
// category in the Unicode version at hand.
bool isForbiddenInvisible(char32_t c) noexcept {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

bool isForbiddenContextScalar(char32_t c) {
  // LINE FEED is itself a control character, so its exception has to come before the tests below.
  if (c == U'\n') return false;
  return text::isControl(c) || text::isFormat(c) || text::isUnassigned(c) || isForbiddenInvisible(c);
}

// Case and non-letters drop out before the comparison: "Idempotency-Key" and "idempotency_key_2"
// both leave "idempotencykey" and match, while "x-idempotency-key" leaves one letter too many and
// does not.
bool spellsAuthorityKey(std::string_view key) {
  const auto scalars = text::decodeUtf8(text::lowercased(key));
  if (!scalars) return false;
  std::u32string letters;
  for (const char32_t c : *scalars) {
    if (text::isLetter(c)) letters.push_back(c);
  }
  return letters == U"idempotencykey";
}

bool scanForAuthorityKey(const json::Value& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (spellsAuthorityKey(key) || scanForAuthorityKey(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (scanForAuthorityKey(element)) return true;
    }
  }
  return false;
}

}  // namespace

namespace AgentLoopValidation {

bool isUUID(std::string_view text) {
  // With the length fixed, the offsets below stay in bounds.
  if (text.size() != 36) return false;
  for (const std::size_t offset : {8u, 13u, 18u, 23u}) {
    if (text[offset] != '-') return false;
  }
  return Uuid::parse(text).has_value();
}

bool isSHA256(std::string_view text) { return hex::isLowercase(text, 64); }

bool isSafeName(std::string_view text) {
  // The empty test must precede front(), which is undefined on an empty view.
  return !text.empty() && text.size() <= 128 && isAsciiLetter(text.front()) && allBytes(text, isNameByte);
}

bool isSafeProviderID(std::string_view text) {
  return !text.empty() && text.size() <= 256 && allBytes(text, isNameByte);
}

bool isLanguage(std::string_view text) {
  return !text.empty() && text.size() <= 32 &&
         allBytes(text, [](char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '-'; });
}

bool isContextOpaqueID(std::string_view text, std::string_view prefix) {
  if (text.size() > 96 || !text.starts_with(prefix)) return false;
  // The prefix test above keeps substr() from throwing on a text shorter than the prefix.
  const std::string_view tail = text.substr(prefix.size());
  return tail.size() >= 16 && allBytes(tail, isLowerHexDigit);
}

bool isBoundedContextText(std::string_view value) {
  if (value.empty() || value.size() > 8192) return false;
  if (!text::isValidUtf8(value) || !text::isNfc(value)) return false;
  // Trimming only removes, so an equal length means there was nothing to remove.
  if (text::trimmed(value).size() != value.size()) return false;
  const auto scalars = text::decodeUtf8(value);
  if (!scalars) return false;
  for (const char32_t c : *scalars) {
    if (isForbiddenContextScalar(c)) return false;
  }
  return true;
}

bool containsForbiddenAuthorityKey(const JSONValue& value) { return scanForAuthorityKey(value.value()); }

std::optional<std::string> canonicalJSON(const json::Value& value) {
  try {
    // This option is part of the digests: escaping "/" would change the text, and so the hash, of
    // a value that contains one.
    return json::write(value, json::WriteOptions{.escapeSlashes = false});
  } catch (const json::JsonException&) {
    return std::nullopt;
  }
}

std::optional<std::string> canonicalDigest(const json::Value& value) {
  auto text = canonicalJSON(value);
  if (!text) return std::nullopt;
  return crypto::sha256Hex(std::string_view(*text));
}

bool digestMatches(std::string_view stored, const std::optional<std::string>& computed) {
  return computed.has_value() && *computed == stored;
}

}  // namespace AgentLoopValidation

namespace AgentLoopJSON {

std::int64_t integer(const JSONValue& object, std::string_view key, std::string_view code) {
  const json::Value& tree = object.value();
  if (!tree.is_object()) throw AgentLoopProtocolError(code);
  const auto found = tree.find(key);
  if (found == tree.end() || !found->is_number()) throw AgentLoopProtocolError(code);
  // Whole numbers above 2^53 may be rounded here: 9007199254740993 reads as 9007199254740992.
  const double number = found->get<double>();
  // 2^63 is exactly representable; every double below it is below INT64_MAX's successor.
  if (!std::isfinite(number) || number != std::floor(number) || number < 0 || number >= 9223372036854775808.0) {
    throw AgentLoopProtocolError(code);
  }
  // The checks above make the cast exact; for a double outside the range of int64_t it would be
  // undefined.
  return static_cast<std::int64_t>(number);
}

}  // namespace AgentLoopJSON

}  // namespace roridud
