#include "base/JSONRPCIdentifier.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/Base64.hpp"
#include "base/Bytes.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"

namespace roridud {
namespace {

constexpr std::string_view numberPrefix = "n:";
constexpr std::string_view stringPrefix = "s:";
constexpr std::size_t longestBase64 = 684;
constexpr auto largestInteger = static_cast<std::int64_t>(JSONRPCIdentifier::largestExactInteger);

}  // namespace

std::optional<std::string> JSONRPCIdentifier::key(const JSONValue& id) {
  switch (id.kind()) {
    case JSONValue::Kind::string: {
      const auto& text = id.value().get_ref<const std::string&>();
      if (text.size() > longestStringID) return std::nullopt;
      return std::string(stringPrefix) + base64::encode(asBytes(text));
    }
    case JSONValue::Kind::number: {
      const double number = id.value().get<double>();
      if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > largestExactInteger) {
        return std::nullopt;
      }
      return std::string(numberPrefix) + std::to_string(static_cast<std::int64_t>(number));
    }
    default:
      return std::nullopt;
  }
}

std::optional<JSONValue> JSONRPCIdentifier::value(std::string_view key) {
  if (key.starts_with(numberPrefix)) {
    const std::string_view digits = key.substr(numberPrefix.size());
    std::int64_t integer = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), integer);
    // from_chars takes no "+", and writing the integer again refuses "05", "-0" and anything after the digits.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (std::to_string(integer) != digits) return std::nullopt;
    if (integer > largestInteger || integer < -largestInteger) return std::nullopt;
    return JSONValue::number(static_cast<double>(integer));
  }
  if (key.starts_with(stringPrefix)) {
    const std::string_view encoded = key.substr(stringPrefix.size());
    if (encoded.size() > longestBase64) return std::nullopt;
    const std::optional<Bytes> bytes = base64::decode(encoded);
    if (!bytes || bytes->size() > longestStringID) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!text::isValidUtf8(text)) return std::nullopt;
    if (std::string(stringPrefix) + base64::encode(asBytes(text)) != key) return std::nullopt;
    return JSONValue::string(std::move(text));
  }
  return std::nullopt;
}

}  // namespace roridud
