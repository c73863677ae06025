#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/JsonFwd.hpp"

namespace roridud::mcp_source_json {

// A member of an object, or nothing (also when the value is not an object).
inline const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A string member, or nothing when it is absent or of another type.
inline const std::string* stringMember(const json::Value& object, const char* key) {
  const json::Value* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace roridud::mcp_source_json
