#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Json.hpp"
#include "base/Uuid.hpp"

// Coding helpers shared by the checkpoint records: identifiers as upper-case UUID text.
namespace roridud::checkpoint_json {

[[nodiscard]] inline json::Value fromUuid(const Uuid& uuid) { return json::Value(uuid.uuidString()); }

[[nodiscard]] inline Uuid uuidMember(const json::Value& object, std::string_view key) {
  const auto text = json::get<std::string>(object, key);
  if (auto uuid = Uuid::parse(text)) return *uuid;
  throw json::JsonException(json::JsonError::invalidValue,
                            "Attempted to decode UUID from invalid UUID string for key " + std::string(key));
}

}  // namespace roridud::checkpoint_json
