#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "agents/model/AgentIdentifier.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/ProviderInteractionKind.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// The immutable part of a pending interaction that other parts of the system hold when they act on it. An
// answer or approval is accepted only when the authority presented equals the one computed from the stored
// record. It carries no owner, prompt, state or dates.
struct PendingInteractionAuthority {
  AgentRunID runID;
  SessionBindingID bindingID;
  std::uint64_t generation = 0;
  StableRuntimeID<ProviderInteractionIDScope> interactionID;
  AgentOperationID operationID;
  std::string providerRequestID;
  std::string providerEventID;
  ProviderInteractionKind kind = ProviderInteractionKind::question;
  // "schema_" and 40 hex digits over the schema text (or "provider-session-only" without a schema).
  std::string schemaCanonicalDigest;
  std::string exactActionDigest;

  [[nodiscard]] json::Value toJson() const;
  // Every key is required.
  [[nodiscard]] static PendingInteractionAuthority fromJson(const json::Value& value);

  friend bool operator==(const PendingInteractionAuthority& a, const PendingInteractionAuthority& b) {
    return a.runID == b.runID && a.bindingID == b.bindingID && a.generation == b.generation &&
           a.interactionID == b.interactionID && a.operationID == b.operationID &&
           sameText(a.providerRequestID, b.providerRequestID) && sameText(a.providerEventID, b.providerEventID) &&
           a.kind == b.kind && sameText(a.schemaCanonicalDigest, b.schemaCanonicalDigest) &&
           sameText(a.exactActionDigest, b.exactActionDigest);
  }
};

}  // namespace roridud

template <>
struct std::hash<roridud::PendingInteractionAuthority> {
  std::size_t operator()(const roridud::PendingInteractionAuthority& authority) const;
};
