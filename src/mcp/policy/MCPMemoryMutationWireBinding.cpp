/*
 * Builds the JSON arguments of a memory mutation and digests them in two separate steps, so a
 * caller can also digest an arguments object it already holds, without the mutation it came from.
 */
#include "mcp/policy/MCPMemoryMutationWireBinding.hpp"

#include "base/Json.hpp"
#include "mcp/policy/MCPConnectionSchemaDigest.hpp"

namespace roridud {

namespace {

json::Value textOrNull(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(nullptr); }

}  // namespace

json::Value MCPMemoryMutationWireBinding::arguments(const ContextSourceMutation& mutation) {
  // Every kind except forget is labelled "upsert", so a kind added to the enumeration would take
  // that label too unless this choice is extended.
  return json::Value{
      {"idempotency_key", mutation.idempotencyKey},
      {"exact_digest", mutation.exactDigest},
      {"operation", mutation.kind == ContextMutationKind::forget ? "forget" : "upsert"},
      {"record_id", textOrNull(mutation.recordID)},
      {"content", textOrNull(mutation.content)},
      {"namespace", textOrNull(mutation.namespaceName)},
      {"scope", textOrNull(mutation.memoryScope)},
      {"retention", textOrNull(mutation.retentionDisclosure)},
      {"remote_egress", textOrNull(mutation.remoteEgress)},
      {"origin_turn_id", textOrNull(mutation.originatingTurnID)},
  };
}

std::optional<std::string> MCPMemoryMutationWireBinding::argumentsDigest(const json::Value& arguments) {
  return MCPConnectionSchemaDigest::sha256(arguments);
}

}  // namespace roridud
