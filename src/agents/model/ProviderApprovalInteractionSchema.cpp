#include "agents/model/ProviderApprovalInteractionSchema.hpp"

#include "agents/model/ProviderTypedDisplayPolicy.hpp"
#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud {

bool ProviderApprovalInteractionSchema::permitsInlineApproval() const {
  return oneShotDecision == ProviderApprovalOneShotDecision::accept &&
         ProviderTypedDisplayPolicy::permits(prompt, 240, false);
}

json::Value ProviderApprovalInteractionSchema::toJson() const {
  return json::Value{
      {"action", rawValueJson(action)}, {"prompt", prompt}, {"oneShotDecision", rawValueJson(oneShotDecision)}};
}

ProviderApprovalInteractionSchema ProviderApprovalInteractionSchema::fromJson(const json::Value& value) {
  json::asObject(value);
  ProviderApprovalInteractionSchema schema;
  schema.action = rawValueFromJson<ProviderApprovalAction>(json::member(value, "action"));
  schema.prompt = json::get<std::string>(value, "prompt");
  schema.oneShotDecision = rawValueFromJson<ProviderApprovalOneShotDecision>(json::member(value, "oneShotDecision"));
  return schema;
}

}  // namespace roridud
