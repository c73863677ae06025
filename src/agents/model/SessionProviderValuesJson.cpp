#include "agents/model/ProviderDispatchAcknowledgement.hpp"
#include "agents/model/ProviderSessionDescriptor.hpp"
#include "agents/model/SessionBinding.hpp"
#include "agents/model/SessionProfile.hpp"
#include "agents/model/SessionProjectReference.hpp"
#include "agents/model/SessionProviderCapabilities.hpp"
#include "agents/model/SessionProviderHealth.hpp"
#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

// The JSON forms of the provider contract's values: every field under its own name; decoding ignores keys that
// name no field, requires every other key and checks only the JSON type (capabilities 0 to 65,535, a health
// state one of its raw values).

namespace roridud {

json::Value SessionProviderCapabilities::toJson() const { return json::Value(rawValue); }

SessionProviderCapabilities SessionProviderCapabilities::fromJson(const json::Value& value) {
  return {json::as<std::uint16_t>(value)};
}

json::Value SessionProviderHealth::toJson() const {
  return json::Value{{"state", rawValueJson(state)}, {"checkedAt", json::fromDate(checkedAt)}, {"detail", detail}};
}

SessionProviderHealth SessionProviderHealth::fromJson(const json::Value& value) {
  json::asObject(value);
  return {.state = rawValueFromJson<SessionProviderHealthState>(json::member(value, "state")),
          .checkedAt = json::get<Date>(value, "checkedAt"),
          .detail = json::get<std::string>(value, "detail")};
}

json::Value SessionProjectReference::toJson() const {
  return json::Value{{"projectID", projectID}, {"projectTitle", projectTitle}, {"devicePath", devicePath}};
}

SessionProjectReference SessionProjectReference::fromJson(const json::Value& value) {
  json::asObject(value);
  return {.projectID = json::get<std::string>(value, "projectID"),
          .projectTitle = json::get<std::string>(value, "projectTitle"),
          .devicePath = json::get<std::string>(value, "devicePath")};
}

json::Value SessionProfile::toJson() const {
  json::Value settings = json::Value::object();
  for (const auto& [name, setting] : environment) settings[name] = setting;
  return json::Value{
      {"profileID", profileID}, {"providerID", providerID}, {"deviceID", deviceID}, {"environment", settings}};
}

SessionProfile SessionProfile::fromJson(const json::Value& value) {
  json::asObject(value);
  SessionProfile profile{.profileID = json::get<std::string>(value, "profileID"),
                         .providerID = json::get<std::string>(value, "providerID"),
                         .deviceID = json::get<std::string>(value, "deviceID"),
                         .environment = {}};
  for (const auto& [name, setting] : json::getObject(value, "environment").items()) {
    profile.environment[name] = json::as<std::string>(setting);
  }
  return profile;
}

json::Value ProviderSessionDescriptor::toJson() const {
  return json::Value{{"providerID", providerID},
                     {"providerSessionID", providerSessionID},
                     {"deviceID", deviceID},
                     {"cwd", cwd},
                     {"projectTitle", projectTitle},
                     {"lastActivity", json::fromDate(lastActivity)},
                     {"providerStatus", providerStatus}};
}

ProviderSessionDescriptor ProviderSessionDescriptor::fromJson(const json::Value& value) {
  json::asObject(value);
  return {.providerID = json::get<std::string>(value, "providerID"),
          .providerSessionID = json::get<std::string>(value, "providerSessionID"),
          .deviceID = json::get<std::string>(value, "deviceID"),
          .cwd = json::get<std::string>(value, "cwd"),
          .projectTitle = json::get<std::string>(value, "projectTitle"),
          .lastActivity = json::get<Date>(value, "lastActivity"),
          .providerStatus = json::get<std::string>(value, "providerStatus")};
}

json::Value SessionBinding::toJson() const {
  return json::Value{{"id", id.toJson()},
                     {"providerID", providerID},
                     {"providerSessionID", providerSessionID},
                     {"deviceID", deviceID},
                     {"cwd", cwd},
                     {"projectTitle", projectTitle},
                     {"providerStatus", providerStatus},
                     {"capabilities", capabilities.toJson()},
                     {"observedAt", json::fromDate(observedAt)},
                     {"lastActivity", json::fromDate(lastActivity)}};
}

SessionBinding SessionBinding::fromJson(const json::Value& value) {
  json::asObject(value);
  return {.id = SessionBindingID::fromJson(json::member(value, "id")),
          .providerID = json::get<std::string>(value, "providerID"),
          .providerSessionID = json::get<std::string>(value, "providerSessionID"),
          .deviceID = json::get<std::string>(value, "deviceID"),
          .cwd = json::get<std::string>(value, "cwd"),
          .projectTitle = json::get<std::string>(value, "projectTitle"),
          .providerStatus = json::get<std::string>(value, "providerStatus"),
          .capabilities = SessionProviderCapabilities::fromJson(json::member(value, "capabilities")),
          .observedAt = json::get<Date>(value, "observedAt"),
          .lastActivity = json::get<Date>(value, "lastActivity")};
}

json::Value ProviderDispatchAcknowledgement::toJson() const {
  json::Value object{{"runID", runID.toJson()},
                     {"operationID", operationID.toJson()},
                     {"providerRunID", providerRunID},
                     {"providerOperationID", providerOperationID},
                     {"acceptedAt", json::fromDate(acceptedAt)}};
  if (sourceCursor) object["sourceCursor"] = *sourceCursor;
  return object;
}

ProviderDispatchAcknowledgement ProviderDispatchAcknowledgement::fromJson(const json::Value& value) {
  json::asObject(value);
  return {.runID = AgentRunID::fromJson(json::member(value, "runID")),
          .operationID = AgentOperationID::fromJson(json::member(value, "operationID")),
          .providerRunID = json::get<std::string>(value, "providerRunID"),
          .providerOperationID = json::get<std::string>(value, "providerOperationID"),
          .acceptedAt = json::get<Date>(value, "acceptedAt"),
          .sourceCursor = json::getOptional<std::string>(value, "sourceCursor")};
}

}  // namespace roridud
