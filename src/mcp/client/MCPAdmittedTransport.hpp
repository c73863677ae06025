#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "mcp/client/MCPEffectAdmissions.hpp"
#include "mcp/client/MCPJSONRPCTransport.hpp"

namespace roridud {

// Which one-shot authorization a request is sent under; none for a plain request.
using MCPEffectAdmission = std::variant<std::monostate, MCPContextSearchAdmission, MCPMemoryMutationAdmission,
                                        MCPMemoryReconciliationAdmission>;

// A transport that sends plain and typed requests the same way: every entry point binds its authorization to an
// admission and hands the request to `send`, so that a typed call can never leave by a path that skips it.
class MCPAdmittedTransport : public MCPJSONRPCTransport,
                             public MCPContextSearchTransport,
                             public MCPMemoryMutationTransport,
                             public MCPMemoryReconciliationTransport {
 public:
  [[nodiscard]] Task<JSONValue> request(std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
                                        CancellationToken cancellation = {}) final;
  [[nodiscard]] Task<JSONValue> requestContextSearch(
      std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
      std::shared_ptr<const ContextSearchEffectAuthorization> authorization, CancellationToken cancellation = {}) final;
  [[nodiscard]] Task<JSONValue> requestMemoryMutation(
      std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
      std::shared_ptr<const MemoryWriteEffectAuthorization> authorization, std::function<void()> onEffectEntered,
      CancellationToken cancellation = {}) final;
  [[nodiscard]] Task<JSONValue> requestMemoryReconciliation(
      std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
      std::shared_ptr<const MemoryReconcileAuthorization> authorization, CancellationToken cancellation = {}) final;

 protected:
  [[nodiscard]] virtual Task<JSONValue> send(std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
                                             MCPEffectAdmission admission, CancellationToken cancellation) = 0;
};

}  // namespace roridud
