#include "speech/catalog/StrictVoiceCatalogJSON.hpp"

#include <limits>

#include "base/Json.hpp"

namespace roridud::strict_voice_catalog_json {

std::string_view describe(ParseError) { return "The catalog document is not strict JSON."; }

json::Value parse(std::string_view text) {
  // Depth 0 is the document itself: 17 levels, of which the 17th can only be an empty array or object.
  const json::ParseOptions options{json::ParseMode::signedDocument, maximumDepth + 1, maximumValues};
  try {
    return json::parse(text, options);
  } catch (const json::JsonException&) {
    throw ParseFailure(ParseError::invalid);
  }
}

json::Value parse(ByteView bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A signed document holds integers only; the reader keeps those beyond 64 bits, and negative zero, as doubles.
std::optional<std::uint64_t> uint64(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> int64(const json::Value& value) {
  if (value.is_number_unsigned()) {
    const auto magnitude = value.get<std::uint64_t>();
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float() && value.get<double>() == 0) return 0;
  return std::nullopt;
}

}  // namespace roridud::strict_voice_catalog_json
