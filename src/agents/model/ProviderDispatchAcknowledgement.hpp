#pragma once

#include <optional>
#include <string>

#include "agents/model/AgentIdentifier.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// A provider's proof that it accepted a dispatch. It echoes the dispatched run and operation: a mismatch makes
// the outcome uncertain, never a success.
struct ProviderDispatchAcknowledgement {
  AgentRunID runID;
  AgentOperationID operationID;
  // Passed back to `interrupt`.
  std::string providerRunID;
  std::string providerOperationID;
  Date acceptedAt;
  // The provider's position in its event stream at acceptance.
  std::optional<std::string> sourceCursor;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ProviderDispatchAcknowledgement fromJson(const json::Value& value);

  friend bool operator==(const ProviderDispatchAcknowledgement& a, const ProviderDispatchAcknowledgement& b) {
    return a.runID == b.runID && a.operationID == b.operationID && sameText(a.providerRunID, b.providerRunID) &&
           sameText(a.providerOperationID, b.providerOperationID) && a.acceptedAt == b.acceptedAt &&
           sameText(a.sourceCursor, b.sourceCursor);
  }
};

}  // namespace roridud
