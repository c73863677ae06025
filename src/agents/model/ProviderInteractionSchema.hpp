#pragma once

#include <variant>

#include "agents/model/ProviderApprovalInteractionSchema.hpp"
#include "agents/model/ProviderQuestionInteractionSchema.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// The typed form of a provider question or approval. It travels unchanged from the provider into the durable
// pending interaction and onto the Agent Island, and its JSON form ({"question": {"_0": {...}}} or
// {"approval": {"_0": {...}}}), written with sorted keys, is hashed into the pending interaction's identity.
class ProviderInteractionSchema {
 public:
  ProviderInteractionSchema(ProviderQuestionInteractionSchema question) : value_(std::move(question)) {}
  ProviderInteractionSchema(ProviderApprovalInteractionSchema approval) : value_(std::move(approval)) {}

  [[nodiscard]] bool isQuestion() const { return std::holds_alternative<ProviderQuestionInteractionSchema>(value_); }
  [[nodiscard]] bool isApproval() const { return std::holds_alternative<ProviderApprovalInteractionSchema>(value_); }
  [[nodiscard]] const ProviderQuestionInteractionSchema* question() const {
    return std::get_if<ProviderQuestionInteractionSchema>(&value_);
  }
  [[nodiscard]] const ProviderApprovalInteractionSchema* approval() const {
    return std::get_if<ProviderApprovalInteractionSchema>(&value_);
  }

  // The question's inline-answer permit or the approval's inline-approval permit.
  [[nodiscard]] bool permitsInlineAction() const;

  [[nodiscard]] json::Value toJson() const;
  // The outer object must hold exactly one of "question" and "approval" (other keys are ignored).
  [[nodiscard]] static ProviderInteractionSchema fromJson(const json::Value& value);

  friend bool operator==(const ProviderInteractionSchema&, const ProviderInteractionSchema&) = default;

 private:
  std::variant<ProviderQuestionInteractionSchema, ProviderApprovalInteractionSchema> value_;
};

}  // namespace roridud
