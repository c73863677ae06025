#include "gateway/TurnReference.hpp"

#include "base/Json.hpp"

namespace roridud {

json::Value toJson(TurnMode mode) { return std::string(rawValue(mode)); }

TurnMode turnModeFromJson(const json::Value& value) {
  const auto mode = turnModeFromRaw(json::as<std::string>(value));
  if (!mode) throw json::JsonException(json::JsonError::wrongType, "unknown turn mode");
  return *mode;
}

json::Value TurnReference::toJson() const {
  return json::Value{{"id", id.uuidString()}, {"generation", generation}, {"mode", roridud::toJson(mode)}};
}

TurnReference TurnReference::fromJson(const json::Value& value) {
  const auto id = Uuid::parse(json::get<std::string>(value, "id"));
  if (!id) throw json::JsonException(json::JsonError::wrongType, "turn id is not a UUID");
  const auto generation = json::get<std::uint32_t>(value, "generation");
  return TurnReference{*id, generation, turnModeFromJson(json::member(value, "mode"))};
}

}  // namespace roridud
