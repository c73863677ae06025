#include "response/envelope/model/ResponseSourceAvailability.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"
#include "response/model/ResponseEnvelopeValidation.hpp"
#include "response/model/ResponseEnvelopeValidationError.hpp"

namespace roridud {

json::Value ResponseSourceAvailability::toJSON() const {
  return json::Value{{"source_id", sourceID}, {"required", required}, {"state", rawValueJson(state)}};
}

ResponseSourceAvailability ResponseSourceAvailability::fromJSON(const json::Value& object) {
  json::asObject(object);
  try {
    ResponseSourceAvailability entry{json::get<std::string>(object, "source_id"), json::get<bool>(object, "required"),
                                     rawValueFromJson<ResponseSourceState>(json::member(object, "state"))};
    ResponseEnvelopeValidation::validateIdentifier(entry.sourceID, "source_availability.source_id");
    return entry;
  } catch (const json::JsonException&) {
  } catch (const Error<ResponseEnvelopeValidationError>&) {
  }
  throw json::JsonException(json::JsonError::invalidValue, "invalid source availability");
}

std::vector<AgentLoopSourceAvailability> agentLoopSourceAvailability(
    const std::vector<ResponseSourceAvailability>& entries) {
  std::vector<AgentLoopSourceAvailability> converted;
  converted.reserve(entries.size());
  for (const auto& entry : entries) {
    const auto status = entry.state == ResponseSourceState::available  ? AgentLoopSourceStatus::available
                        : entry.state == ResponseSourceState::degraded ? AgentLoopSourceStatus::degraded
                                                                       : AgentLoopSourceStatus::unavailable;
    converted.push_back(AgentLoopSourceAvailability::make(
        entry.sourceID, entry.required ? AgentLoopSourceRequirement::required : AgentLoopSourceRequirement::optional,
        status));
  }
  return converted;
}

}  // namespace roridud
