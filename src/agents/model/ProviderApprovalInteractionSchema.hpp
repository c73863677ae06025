#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/CanonicalEquality.hpp"
#include "base/JsonFwd.hpp"
#include "base/RawValueEnum.hpp"

namespace roridud {

enum class ProviderApprovalAction { commandExecution };

template <>
struct RawValues<ProviderApprovalAction> {
  static constexpr std::string_view typeName = "ProviderApprovalAction";
  static constexpr std::pair<ProviderApprovalAction, std::string_view> entries[] = {
      {ProviderApprovalAction::commandExecution, "commandExecution"},
  };
};

// The decision word the provider takes for approving one request.
enum class ProviderApprovalOneShotDecision { accept, approved };

template <>
struct RawValues<ProviderApprovalOneShotDecision> {
  static constexpr std::string_view typeName = "ProviderApprovalOneShotDecision";
  static constexpr std::pair<ProviderApprovalOneShotDecision, std::string_view> entries[] = {
      {ProviderApprovalOneShotDecision::accept, "accept"},
      {ProviderApprovalOneShotDecision::approved, "approved"},
  };
};

// The typed form of a provider approval request.
struct ProviderApprovalInteractionSchema {
  ProviderApprovalAction action = ProviderApprovalAction::commandExecution;
  std::string prompt;
  ProviderApprovalOneShotDecision oneShotDecision = ProviderApprovalOneShotDecision::accept;

  // Only a one-shot "accept" (never "approved") with a displayable prompt of at most 240 characters.
  [[nodiscard]] bool permitsInlineApproval() const;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ProviderApprovalInteractionSchema fromJson(const json::Value& value);

  friend bool operator==(const ProviderApprovalInteractionSchema& a, const ProviderApprovalInteractionSchema& b) {
    return a.action == b.action && sameText(a.prompt, b.prompt) && a.oneShotDecision == b.oneShotDecision;
  }
};

}  // namespace roridud
