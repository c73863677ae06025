#pragma once

#include <optional>
#include <string>

#include "base/JsonFwd.hpp"
#include "context/ContextMutation.hpp"

namespace roridud {

// The one function that turns a memory mutation into the "arguments" of a "memory.write.v1" write or delete
// tools/call. The registry digests its result into a write authorization and the MCP client sends exactly it
// and digests what it sends, so equal digests prove the call carries the very arguments the authorization was
// issued for, content, namespace, scope, retention, egress and originating turn included. All ten keys are
// always present (an absent field is null), so a null turning into "" changes the digest too. Texts pass
// through unchanged; the issuers bound the idempotency key, the exact digest and a delete's record ID.
// Threading: stateless; any thread.
class MCPMemoryMutationWireBinding {
 public:
  MCPMemoryMutationWireBinding() = delete;

  // {"idempotency_key", "exact_digest", "operation" ("upsert" or "forget"), "record_id", "content", "namespace",
  // "scope", "retention", "remote_egress", "origin_turn_id"}.
  [[nodiscard]] static json::Value arguments(const ContextSourceMutation& mutation);
  // The canonical JSON digest of an arguments object; nothing when it has no canonical text within the bound.
  [[nodiscard]] static std::optional<std::string> argumentsDigest(const json::Value& arguments);
};

}  // namespace roridud
