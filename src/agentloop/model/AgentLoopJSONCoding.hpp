#pragma once

// For the agent loop's .cpp files: the JSON form of the raw-value enumerations.

#include <string>

#include "agentloop/model/AgentLoopRawValues.hpp"
#include "base/Json.hpp"

namespace roridud::agent_loop_json {

template <RawValueEnumeration E>
[[nodiscard]] json::Value encode(E value) {
  return json::Value(std::string(rawValue(value)));
}

// Any string outside the enumeration fails the document's decoding; it is not a protocol error.
template <RawValueEnumeration E>
[[nodiscard]] E decode(const json::Value& value) {
  const auto raw = json::as<std::string>(value);
  if (const auto decoded = fromRawValue<E>(raw)) return *decoded;
  throw json::JsonException(json::JsonError::invalidValue, "unknown value \"" + raw + "\"");
}

template <RawValueEnumeration E>
[[nodiscard]] E decodeMember(const json::Value& object, std::string_view key) {
  return decode<E>(json::member(object, key));
}

}  // namespace roridud::agent_loop_json
