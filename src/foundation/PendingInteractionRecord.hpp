#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/ProviderInteractionSchema.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/PendingInteractionAuthority.hpp"
#include "foundation/ProviderInteractionKind.hpp"
#include "foundation/ProviderInteractionState.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// Every field of a pending interaction but the two derived from it: what a new record is minted from.
struct PendingInteractionContent {
  OwnerID ownerID;
  AgentRunID runID;
  SessionBindingID bindingID;
  std::uint64_t generation = 0;
  // The provider's identifier of the request that must be answered.
  std::string providerRequestID;
  ProviderInteractionKind kind = ProviderInteractionKind::question;
  std::optional<std::string> providerEventID;
  std::optional<std::string> actionClass;
  // The provider operation within the run; the authority carries it as an `AgentOperationID`.
  std::optional<std::string> operationID;
  std::optional<ProviderInteractionSchema> interactionSchema;
  // The safe text shown and spoken for the interaction.
  std::string prompt;
  ProviderInteractionState state = ProviderInteractionState::acknowledged;
  Date expiresAt;
  Date createdAt;
  Date updatedAt;
};

// A provider's question or approval request, kept until it is answered, approved, replaced or lapses. Its
// identifier and exact action digest are derived by SHA-256 from a canonical text of everything that makes the
// request exact (owner, run, binding, generation, kind, operation, request, action class, event, schema);
// every check recomputes them, and a record whose values no longer derive is refused and discarded.
//
// Only `prompt`, `state` and `updatedAt` change during a record's life; changing a material field without
// minting again breaks the derivation on purpose.
struct PendingInteractionRecord : PendingInteractionContent {
  static constexpr std::string_view storeTable = "PendingInteraction";
  static constexpr std::string_view materialLabel = "pending-interaction-authority-v1";

  // "interaction_" + 40 lowercase hex digits.
  StableRuntimeID<ProviderInteractionIDScope> id;
  // "action_" + the same 40 digits.
  std::string exactActionDigest;

  // A new record whose id ("interaction_" + 40 hex digits) and exact action digest ("action_" + the same
  // digits) derive from its canonical material.
  [[nodiscard]] static PendingInteractionRecord minted(PendingInteractionContent content);

  // One framed material element: "nil" when absent, else "s", the UTF-8 byte count, ":" and the value.
  [[nodiscard]] static std::string field(const std::optional<std::string_view>& value);
  // prefix + "_" + the first 40 lowercase hex digits of SHA-256 over the material's UTF-8 bytes.
  [[nodiscard]] static std::string stableValue(std::string_view prefix, std::string_view material);
  // The Base64 of the schema's compact JSON (sorted keys, "/" escaped as "\/"): the schema's part of the
  // material and of the authority's schema digest.
  [[nodiscard]] static std::string schemaText(const ProviderInteractionSchema& schema);

  // The eleven framed elements joined with "|".
  [[nodiscard]] std::string canonicalMaterial() const;
  // True when both derived values match the current fields.
  [[nodiscard]] bool hasDerivedIdentity() const;
  // Present only for a record that derives, names its request, event, action class and operation, and whose
  // schema (if any) is of its own kind.
  [[nodiscard]] std::optional<PendingInteractionAuthority> immutableAuthority() const;
  // The short token the user says to approve by voice: the first 12 characters, lowercased, of the digest's
  // part after its prefix.
  [[nodiscard]] std::string approvalChallengeToken() const;
  // Both records derive and name the same interaction: what the store requires to accept a rewrite (a changed
  // prompt, state or dates) under an existing id.
  [[nodiscard]] bool hasSameImmutableIdentity(const PendingInteractionRecord& other) const;
  // The typed schema may be handed on and acted on inline.
  [[nodiscard]] bool permitsInlineAction() const;

  [[nodiscard]] json::Value toJson() const;
  // The four optional fields may be missing or null; unknown kind or state strings fail the record.
  [[nodiscard]] static PendingInteractionRecord fromJson(const json::Value& value);

  friend bool operator==(const PendingInteractionRecord& a, const PendingInteractionRecord& b) {
    return a.id == b.id && a.ownerID == b.ownerID && a.runID == b.runID && a.bindingID == b.bindingID &&
           a.generation == b.generation && sameText(a.providerRequestID, b.providerRequestID) && a.kind == b.kind &&
           sameText(a.providerEventID, b.providerEventID) && sameText(a.actionClass, b.actionClass) &&
           sameText(a.operationID, b.operationID) && a.interactionSchema == b.interactionSchema &&
           sameText(a.exactActionDigest, b.exactActionDigest) && sameText(a.prompt, b.prompt) && a.state == b.state &&
           a.expiresAt == b.expiresAt && a.createdAt == b.createdAt && a.updatedAt == b.updatedAt;
  }
};

}  // namespace roridud
