/*
 * Converts the snapshot of an agent run to a JSON object and back. Both directions use the same
 * keys, so a change to one needs the same change in the other. The identifiers, state, revision
 * and dates are required, while the provider's run ID, the source cursor and the failure text may
 * be absent.
 */
#include "runtime/supervision/AgentRunSnapshot.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud {

json::Value AgentRunSnapshot::toJson() const {
  json::Value object{{"runID", runID.toJson()},
                     {"taskID", taskID.toJson()},
                     {"bindingID", bindingID.toJson()},
                     {"providerID", providerID},
                     {"providerSessionID", providerSessionID},
                     {"operationID", operationID.toJson()},
                     {"providerCapabilities", providerCapabilities.toJson()},
                     {"state", rawValueJson(state)},
                     {"revision", revision},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
  // An absent value leaves its key out rather than writing an empty string. The object has 11 keys
  // at least; a snapshot with only a source cursor has 12, and one with all three optional values
  // has 14.
  if (providerRunID) object["providerRunID"] = *providerRunID;
  if (sourceCursor) object["sourceCursor"] = *sourceCursor;
  if (safeFailure) object["safeFailure"] = *safeFailure;
  return object;
}

AgentRunSnapshot AgentRunSnapshot::fromJson(const json::Value& value) {
  json::asObject(value);
  // The initializers follow the field order of the struct, as the language requires, which is why
  // optional fields stand between required ones. The three optional values are plain strings, so
  // getOptional can read them in place and the whole snapshot is built in one expression: it is
  // either complete or not returned.
  return {.runID = AgentRunID::fromJson(json::member(value, "runID")),
          .taskID = AgentTaskID::fromJson(json::member(value, "taskID")),
          .bindingID = SessionBindingID::fromJson(json::member(value, "bindingID")),
          .providerID = json::get<std::string>(value, "providerID"),
          .providerSessionID = json::get<std::string>(value, "providerSessionID"),
          .operationID = AgentOperationID::fromJson(json::member(value, "operationID")),
          .providerCapabilities = SessionProviderCapabilities::fromJson(json::member(value, "providerCapabilities")),
          .state = rawValueFromJson<AgentRunLifecycleState>(json::member(value, "state")),
          .providerRunID = json::getOptional<std::string>(value, "providerRunID"),
          .sourceCursor = json::getOptional<std::string>(value, "sourceCursor"),
          .revision = json::get<std::int64_t>(value, "revision"),
          .createdAt = json::get<Date>(value, "createdAt"),
          .updatedAt = json::get<Date>(value, "updatedAt"),
          .safeFailure = json::getOptional<std::string>(value, "safeFailure")};
}

}  // namespace roridud
