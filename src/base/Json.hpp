#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/Bytes.hpp"
#include "base/Date.hpp"
#include "base/Error.hpp"
#include "base/JsonFwd.hpp"

namespace roridud::json {

// The value tree, `Value` (declared in "base/JsonFwd.hpp"), is nlohmann::json. nlohmann keeps signed 64-bit,
// unsigned 64-bit and double numbers apart, and its object map is a std::map keyed by std::string, so members
// always iterate in byte order of their UTF-8 keys: the order the canonical writer needs.

enum class JsonError {
  malformed,        // not JSON text at all (syntax, unescaped control character, bad escape, byte-order mark)
  trailingBytes,    // something other than whitespace after the one value
  duplicateKey,     // an object names the same key twice (strict parsing)
  tooDeep,          // arrays and objects nested beyond the bound
  tooManyValues,    // more values than the document may hold
  invalidUtf8,      // a string is not well-formed UTF-8 (parsing or writing)
  missingKey,       // a required member is absent
  unexpectedKey,    // a member outside the allowed key set
  wrongType,        // a value of another JSON type than asked for
  notInteger,       // a number with a fraction where an integer is asked for
  outOfRange,       // a number that does not fit the type asked for
  invalidBase64,    // a data member that is not padded standard Base64
  nonFiniteNumber,  // NaN or an infinity given to the writer
  unwritableValue,  // a value the writer has no JSON form for (binary, discarded)
  invalidValue,     // a well-typed value the decoded type refuses (an unknown enumeration string, an empty id)
};

std::string_view describe(JsonError error);

using JsonException = Error<JsonError>;

// --- Parsing -----------------------------------------------------------------------------------------------

// strict: RFC 8259 text only. Duplicate keys at any depth, a byte-order mark and anything but whitespace after
// the value are refused.
// lenient: reads what Foundation's JSONSerialization reads. A leading UTF-8 byte-order mark is skipped, and a
// repeated key keeps its last value (the later member overwrites the earlier one, as a dictionary built member
// by member does). Trailing bytes are refused in both modes, as Foundation refuses them.
// signedDocument: strict, and narrower still, for documents whose signature must mean one reading only:
// numbers are integers (no fraction, no exponent, any number of digits), keys that are canonically equivalent
// (NFC) are duplicates, and every value counts toward the depth bound, not only arrays and objects.
// Every mode refuses ill-formed UTF-8 (including unpaired surrogate escapes) and bounds the nesting depth.
// Numbers: a literal denoting a whole number within 64 bits becomes an integer, exactly, except the exponent form
// beyond 2^53 and negative zero, which stay doubles so that what the writer wrote reads back to the same text;
// any other literal is the nearest double. A literal beyond the range of a double, or a nonzero one that would
// read as zero, is refused (outOfRange), except an integer of a signed document, which becomes the nearest
// double (an infinity beyond the doubles): a double there is always negative zero or out of 64-bit range.
enum class ParseMode { strict, lenient, signedDocument };

struct ParseOptions {
  ParseMode mode = ParseMode::strict;
  // Arrays and objects open at once; the 513th level of a default parse fails with tooDeep. In a signed
  // document a value of any kind at this level fails.
  std::size_t maximumDepth = 512;
  // Every value counts, arrays and objects included, object keys not: tooManyValues past the bound.
  std::size_t maximumValues = std::numeric_limits<std::size_t>::max();
};

// Throws JsonException on any refusal.
[[nodiscard]] Value parse(std::string_view text, ParseOptions options = {});
[[nodiscard]] Value parse(ByteView bytes, ParseOptions options = {});

// Without building the value: the string member `key` of the object `text`, as its bytes stand between the
// quotation marks, when the text is an object whose members are all well delimited and that member (the last
// one, where the key repeats, as a lenient parse keeps it) is a string with no escape in it. Nothing otherwise
// (no such member, another type, an escape in it or in any key, text that is not one object), and then only a
// parse can tell. Values are only delimited, not checked: that the text parses is not implied.
[[nodiscard]] std::optional<std::string_view> plainStringMember(std::string_view text, std::string_view key);

// --- The canonical writer ----------------------------------------------------------------------------------

struct WriteOptions {
  // Foundation's encoder writes "/" as "\/" unless told to leave slashes unescaped.
  bool escapeSlashes = true;
};

// Compact JSON (no whitespace), written as Foundation's JSONEncoder writes it with sorted keys:
//  - object members in byte order of their UTF-8 keys;
//  - strings: \" \\ \b \f \n \r \t, other controls below U+0020 as \u00xx with lowercase hex digits, "/" as
//    "\/" when escapeSlashes is set, every other character (DEL and U+2028 included) as its raw UTF-8 bytes;
//  - integers exactly, from INT64_MIN to UINT64_MAX;
//  - doubles as Swift's shortest round-trip description with a trailing ".0" dropped: decimal notation when
//    1e-4 <= |x| <= 2^53 (1.0 -> "1", 0.0001 -> "0.0001", 2^53 -> "9007199254740992"), otherwise the exponent
//    form with a sign and at least two exponent digits (1e16 -> "1e+16", 1e-5 -> "1e-05", 5e-324); zero is
//    "0" and negative zero "-0".
// Throws JsonException: nonFiniteNumber for NaN and the infinities, invalidUtf8 for a string or key that is not
// UTF-8, unwritableValue for binary or discarded values.
[[nodiscard]] std::string write(const Value& value, WriteOptions options = {});

// One object whose members are written in the order given rather than in byte order of their keys, as an
// encoder without sorted keys writes a record in its declaration order; values (nested objects included) are
// written as `write` writes them. Throws as `write` does, and invalidValue when a key appears twice.
[[nodiscard]] std::string writeInOrder(const OrderedMembers& members, WriteOptions options = {});

// --- Foundation-style dates and data -----------------------------------------------------------------------

// A date as its seconds since 2001-01-01T00:00:00Z in a double.
[[nodiscard]] Value fromDate(Date date);
// Bytes as padded standard Base64 text.
[[nodiscard]] Value fromData(ByteView bytes);

// --- Key sets ----------------------------------------------------------------------------------------------

// A borrowed list of key names: a braced list at the call site, or a span over a longer-lived array.
class Keys {
 public:
  Keys() = default;
  Keys(std::initializer_list<std::string_view> keys) : keys_(keys.begin(), keys.size()) {}
  Keys(std::span<const std::string_view> keys) : keys_(keys) {}
  [[nodiscard]] std::span<const std::string_view> view() const { return keys_; }
  [[nodiscard]] bool contains(std::string_view key) const;

 private:
  std::span<const std::string_view> keys_;
};

// Demands that `object` is an object holding every key of `required` and no key outside `required` and
// `optional`. Throws wrongType, missingKey (naming the first missing key in `required` order) or
// unexpectedKey (naming the first stray key in byte order); a missing key is reported before a stray one.
void requireExactKeys(const Value& object, Keys required, Keys optional = {});

// --- Typed reading -----------------------------------------------------------------------------------------

// One value as a C++ type. Supported: bool, std::string, double, every integer type, Date, Bytes.
//  - An integer type takes an integer of range. Parsing reads integers from the literal's text: a literal that
//    denotes a whole number in 64-bit range is an integer however it is spelt ("2.0", "1e2",
//    "9007199254740993.0" exactly), so a double is never read as an integer (save zero): 1.5 and
//    "1.0000000000000000001" are refused (notInteger), as are 1e30, -1 for unsigned, 2^63 for int64
//    (outOfRange).
//  - double takes every JSON number (integers are converted to the nearest double).
//  - Date takes any JSON number as seconds since 2001-01-01T00:00:00Z.
//  - Bytes takes a string of padded standard Base64 (invalidBase64 otherwise).
// Throws wrongType for a value of another JSON type, null included.
template <class T>
[[nodiscard]] T as(const Value& value);

// Type checks that hand back the value itself, for walking arrays and objects.
const Value& asArray(const Value& value);
const Value& asObject(const Value& value);

// The member `key` of `object` (which must be an object); missingKey when absent. A null member is returned.
const Value& member(const Value& object, std::string_view key);
// The member `key`, or nullptr when it is absent or null: a null optional counts as missing.
const Value* optionalMember(const Value& object, std::string_view key);

// A required member as T; errors name the key.
template <class T>
[[nodiscard]] T get(const Value& object, std::string_view key);
// An optional member as T: nullopt when absent or null; any other value must convert.
template <class T>
[[nodiscard]] std::optional<T> getOptional(const Value& object, std::string_view key);

const Value& getArray(const Value& object, std::string_view key);
const Value& getObject(const Value& object, std::string_view key);

// --- Implementation details --------------------------------------------------------------------------------

namespace detail {

bool asBool(const Value& value);
std::string asString(const Value& value);
double asDouble(const Value& value);
std::int64_t asInt64(const Value& value, std::int64_t minimum, std::int64_t maximum);
std::uint64_t asUInt64(const Value& value, std::uint64_t maximum);
Date asDate(const Value& value);
Bytes asData(const Value& value);

// Rethrows a conversion failure of member `key` with a sentence naming the key.
[[noreturn]] void rethrowForKey(const JsonException& error, std::string_view key);

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

}  // namespace detail

template <class T>
T as(const Value& value) {
  if constexpr (std::same_as<T, bool>) {
    return detail::asBool(value);
  } else if constexpr (detail::Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(
          detail::asInt64(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    } else {
      return static_cast<T>(detail::asUInt64(value, std::numeric_limits<T>::max()));
    }
  } else if constexpr (std::same_as<T, double>) {
    return detail::asDouble(value);
  } else if constexpr (std::same_as<T, std::string>) {
    return detail::asString(value);
  } else if constexpr (std::same_as<T, Date>) {
    return detail::asDate(value);
  } else if constexpr (std::same_as<T, Bytes>) {
    return detail::asData(value);
  } else {
    static_assert(sizeof(T) == 0, "json::as supports bool, integers, double, std::string, Date and Bytes");
  }
}

template <class T>
T get(const Value& object, std::string_view key) {
  const Value& value = member(object, key);
  try {
    return as<T>(value);
  } catch (const JsonException& error) {
    detail::rethrowForKey(error, key);
  }
}

template <class T>
std::optional<T> getOptional(const Value& object, std::string_view key) {
  const Value* value = optionalMember(object, key);
  if (value == nullptr) return std::nullopt;
  try {
    return as<T>(*value);
  } catch (const JsonException& error) {
    detail::rethrowForKey(error, key);
  }
}

}  // namespace roridud::json
