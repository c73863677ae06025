/*
 * Turns the four public request methods into calls of the one virtual `send`, which a derived
 * transport supplies. They differ only in the admission they pass along; nothing is checked here,
 * so enforcing the admission is up to `send`.
 */
#include "mcp/client/MCPAdmittedTransport.hpp"

#include <utility>

namespace roridud {

Task<JSONValue> MCPAdmittedTransport::request(std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
                                              CancellationToken cancellation) {
  // The empty alternative marks a request that carries no authorization.
  return send(std::move(method), std::move(params), timeoutMilliseconds, std::monostate{}, std::move(cancellation));
}

Task<JSONValue> MCPAdmittedTransport::requestContextSearch(
    std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
    std::shared_ptr<const ContextSearchEffectAuthorization> authorization, CancellationToken cancellation) {
  return send(std::move(method), std::move(params), timeoutMilliseconds,
              MCPContextSearchAdmission{std::move(authorization)}, std::move(cancellation));
}

Task<JSONValue> MCPAdmittedTransport::requestMemoryMutation(
    std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
    std::shared_ptr<const MemoryWriteEffectAuthorization> authorization, std::function<void()> onEffectEntered,
    CancellationToken cancellation) {
  // The callback travels inside the admission, because `send` has no parameter for it. It is
  // called when the admission lets the effect begin, just before the body, and not when the
  // request is handed over here.
  return send(std::move(method), std::move(params), timeoutMilliseconds,
              MCPMemoryMutationAdmission{std::move(authorization), std::move(onEffectEntered)},
              std::move(cancellation));
}

Task<JSONValue> MCPAdmittedTransport::requestMemoryReconciliation(
    std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
    std::shared_ptr<const MemoryReconcileAuthorization> authorization, CancellationToken cancellation) {
  return send(std::move(method), std::move(params), timeoutMilliseconds,
              MCPMemoryReconciliationAdmission{std::move(authorization)}, std::move(cancellation));
}

}  // namespace roridud
