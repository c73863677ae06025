/*
 * Converts a script provider profile to a JSON object and back, with both directions relying on
 * the same five member names, so a renamed key must change in both functions or stored profiles no
 * longer decode.
 */
#include "providers/script/ScriptProviderProfile.hpp"

#include "base/Json.hpp"

namespace roridud {

json::Value ScriptProviderProfile::toJson() const {
  // Starts as an explicit array so that a profile without arguments encodes as [], the shape
  // fromJson reads back. Order is kept, since it is the script's argument order.
  json::Value list = json::Value::array();
  for (const std::string& argument : arguments) list.push_back(argument);
  return json::Value{{"providerID", providerID},
                     {"executable", executable},
                     {"arguments", list},
                     {"cwd", cwd},
                     {"declaredCapabilities", declaredCapabilities.toJson()}};
}

ScriptProviderProfile ScriptProviderProfile::fromJson(const json::Value& value) {
  json::asObject(value);
  ScriptProviderProfile profile{.providerID = json::get<std::string>(value, "providerID"),
                                .executable = json::get<std::string>(value, "executable"),
                                .arguments = {},
                                .cwd = json::get<std::string>(value, "cwd"),
                                .declaredCapabilities = SessionProviderCapabilities::fromJson(
                                    json::member(value, "declaredCapabilities"))};
  for (const auto& argument : json::getArray(value, "arguments")) {
    profile.arguments.push_back(json::as<std::string>(argument));
  }
  return profile;
}

}  // namespace roridud
