/*
 * Builds, serialises and compares owner identifiers so that equality and hashing agree on
 * canonical equivalence, while the stored text keeps its given form.
 */
#include "foundation/OwnerID.hpp"

#include <utility>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"

namespace roridud {

OwnerID::OwnerID(std::string rawValue)
    : rawValue_(rawValue.empty() ? "invalid-owner-id-" + Uuid::random().lowercaseString() : std::move(rawValue)) {}

json::Value OwnerID::toJson() const { return json::Value{{"rawValue", rawValue_}}; }

OwnerID OwnerID::fromJson(const json::Value& value) {
  auto raw = value.is_object() ? json::get<std::string>(value, "rawValue") : json::as<std::string>(value);
  // Checked before the constructor runs, which would otherwise turn the empty string into a fresh
  // random owner.
  if (raw.empty()) throw json::JsonException(json::JsonError::invalidValue, "owner IDs cannot be empty");
  return OwnerID(std::move(raw));
}

bool operator==(const OwnerID& a, const OwnerID& b) { return text::canonicallyEqual(a.rawValue_, b.rawValue_); }

}  // namespace roridud

std::size_t std::hash<roridud::OwnerID>::operator()(const roridud::OwnerID& owner) const {
  // Equal owners must hash alike: "é" as one code point and as "e" plus a combining accent give
  // the same NFC text.
  return std::hash<std::string>{}(roridud::text::nfc(owner.rawValue()));
}
