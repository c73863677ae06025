#pragma once

#include <string>

#include "base/Json.hpp"
#include "base/RawValueEnum.hpp"

namespace roridud {

// JSON for enumerations with raw values, apart from the raw value table itself so that declaring the table
// does not bring in the JSON library.

template <RawValueEnum E>
[[nodiscard]] json::Value rawValueJson(E value) {
  return json::Value(std::string(rawValue(value)));
}

// A JSON string equal to one raw value. Another JSON type is a wrongType error; an unknown string is an
// invalidValue error naming the enumeration, and so fails the whole enclosing record.
template <RawValueEnum E>
[[nodiscard]] E rawValueFromJson(const json::Value& value) {
  const auto raw = json::as<std::string>(value);
  if (auto decoded = fromRawValue<E>(raw)) return *decoded;
  throw json::JsonException(json::JsonError::invalidValue, "Cannot initialize " + std::string(RawValues<E>::typeName) +
                                                               " from invalid String value " + raw);
}

}  // namespace roridud
