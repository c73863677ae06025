#include "agents/model/ProviderInteractionSchema.hpp"

#include "base/Json.hpp"

namespace roridud {

bool ProviderInteractionSchema::permitsInlineAction() const {
  if (const auto* q = question()) return q->permitsInlineAnswer();
  return approval()->permitsInlineApproval();
}

json::Value ProviderInteractionSchema::toJson() const {
  if (const auto* q = question()) return json::Value{{"question", {{"_0", q->toJson()}}}};
  return json::Value{{"approval", {{"_0", approval()->toJson()}}}};
}

ProviderInteractionSchema ProviderInteractionSchema::fromJson(const json::Value& value) {
  json::asObject(value);
  const bool hasQuestion = value.contains("question");
  const bool hasApproval = value.contains("approval");
  if (hasQuestion == hasApproval) {
    throw json::JsonException(json::JsonError::wrongType, "Invalid number of keys found, expected one.");
  }
  if (hasQuestion) {
    return ProviderQuestionInteractionSchema::fromJson(json::member(json::getObject(value, "question"), "_0"));
  }
  return ProviderApprovalInteractionSchema::fromJson(json::member(json::getObject(value, "approval"), "_0"));
}

}  // namespace roridud
