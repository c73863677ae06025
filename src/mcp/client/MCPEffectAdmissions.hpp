#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/JSONValue.hpp"
#include "base/async/CancellationToken.hpp"
#include "context/ContextMutation.hpp"
#include "mcp/policy/ContextSearchEffectAuthorization.hpp"
#include "mcp/policy/MemoryEffectAuthorization.hpp"

namespace roridud {

// The admissions bind one exact JSON-RPC request to the one-shot authorization it is sent under. `preflight`
// refuses early and consumes nothing; `withAdmission` checks the request about to be written against the
// authorization and the connection generation at the moment of sending, and runs `body` (what makes the request
// leave the process) inside the authorization's one-shot admission. A refusal always throws the error family of
// the authorization and proves `body` did not run. Text fields compare byte for byte: the server receives bytes.
// Threading: plain values used on the sending thread; the body runs under the issuer's lock and must not
// suspend or call into the connection policy.

struct MCPContextSearchAdmission {
  std::shared_ptr<const ContextSearchEffectAuthorization> authorization;

  void preflight(const std::string& method, const JSONValue& params, const CancellationToken& cancellation) const;
  void withAdmission(const JSONValue& jsonRPCPayload, std::uint64_t serverGeneration,
                     const std::function<void()>& body, const CancellationToken& cancellation) const;
};

struct MCPMemoryMutationAdmission {
  // What a write or forget request says about itself.
  struct WireBinding {
    std::string capabilityName;
    ContextMutationKind effect = ContextMutationKind::upsert;
    std::string idempotencyKey;
    std::string exactDigest;
    std::optional<std::string> recordID;
    std::string wireArgumentsDigest;  // of the whole "arguments" object
  };

  std::shared_ptr<const MemoryWriteEffectAuthorization> authorization;
  std::function<void()> onEffectEntered;

  // Throws MemoryWriteEffectAuthorizationFailure(revokedBeforeEffect) for a request that is not such a call.
  [[nodiscard]] static WireBinding wireBinding(const std::string& method, const JSONValue& params);
  void preflight(const std::string& method, const JSONValue& params, const CancellationToken& cancellation) const;
  // `onEffectEntered` runs first inside the admission, `body` only when it returned; when it throws, the
  // authorization stays entered.
  void withAdmission(const std::string& method, const JSONValue& params, std::uint64_t serverGeneration,
                     const std::function<void()>& body, const CancellationToken& cancellation) const;
  void withAdmission(const JSONValue& jsonRPCPayload, std::uint64_t serverGeneration,
                     const std::function<void()>& body, const CancellationToken& cancellation) const;
};

struct MCPMemoryReconciliationAdmission {
  // A reconciliation changes nothing: only its identity is bound, no digest of its arguments.
  struct WireBinding {
    std::string capabilityName;
    ContextMutationKind targetEffect = ContextMutationKind::upsert;
    std::string idempotencyKey;
    std::string exactDigest;
    std::optional<std::string> recordID;
  };

  std::shared_ptr<const MemoryReconcileAuthorization> authorization;

  // Throws MemoryReconcileAuthorizationFailure(inactive) for a request that is not such a call.
  [[nodiscard]] static WireBinding wireBinding(const std::string& method, const JSONValue& params);
  void preflight(const std::string& method, const JSONValue& params, const CancellationToken& cancellation) const;
  void withAdmission(const JSONValue& jsonRPCPayload, std::uint64_t serverGeneration,
                     const std::function<void()>& body, const CancellationToken& cancellation) const;
};

}  // namespace roridud
