#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/JSONValue.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Task.hpp"
#include "context/ContextSourceManifest.hpp"
#include "mcp/policy/ContextSearchEffectAuthorization.hpp"
#include "mcp/policy/MemoryEffectAuthorization.hpp"
#include "mcp/policy/MCPTransportError.hpp"

namespace roridud {

// What carries JSON-RPC 2.0 to one MCP server, and what it saw of that server (the launched program, or the
// endpoint and credential reference) for the live connection observation. A request with an outside effect
// never goes through `request`: it goes through one of the typed refinements below, with the one-shot
// authorization issued for exactly that call. A caller holding only this interface asks for a refinement with
// dynamic_cast and refuses the effect when the object does not adopt it.
// Threading: implementations are shared objects usable from any thread; their tasks run on the awaiting task's
// executor and may block it while a child is started.
class MCPJSONRPCTransport {
 public:
  // The most of a server's JSON-RPC error message that its failure keeps (cut at a character): the words travel
  // on into the log and the user's view.
  static constexpr std::size_t maximumErrorMessageBytes = 1'024;

  virtual ~MCPJSONRPCTransport() = default;

  [[nodiscard]] virtual PersonalContextTransport kind() const = 0;
  // The current connection to the server (stdio: the verified child's generation; 0 when none); every effect
  // authorization is bound to one value of it.
  [[nodiscard]] virtual std::uint64_t connectionGeneration() const = 0;

  // stdio only (nothing from an HTTP transport):
  [[nodiscard]] virtual std::optional<std::string> observedExecutableDigest() const = 0;
  [[nodiscard]] virtual std::optional<std::string> observedExecutableIdentityDigest() const = 0;
  [[nodiscard]] virtual std::optional<std::string> observedExecutablePath() const = 0;
  [[nodiscard]] virtual std::optional<std::vector<std::string>> observedLaunchArguments() const = 0;
  [[nodiscard]] virtual std::optional<std::vector<std::string>> observedLaunchArgumentDigests() const = 0;
  [[nodiscard]] virtual std::optional<std::vector<std::string>> observedLaunchArgumentIdentityDigests() const = 0;
  [[nodiscard]] virtual std::optional<std::string> observedLaunchCWD() const = 0;
  [[nodiscard]] virtual std::optional<std::string> observedLaunchCWDIdentityDigest() const = 0;
  // HTTP only:
  [[nodiscard]] virtual std::optional<std::string> observedEndpoint() const = 0;
  [[nodiscard]] virtual std::optional<std::string> observedAuthReference() const = 0;
  [[nodiscard]] virtual std::optional<std::string> observedServerIdentity() const = 0;

  // One request; the answer's "result". Throws MCPTransportFailure, or the cancellation error.
  [[nodiscard]] virtual Task<JSONValue> request(std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
                                                CancellationToken cancellation = {}) = 0;
  // One notification (no id, no answer).
  [[nodiscard]] virtual Task<void> notify(std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
                                          CancellationToken cancellation = {}) = 0;

  // How many times the server said its tool listing changed ("notifications/tools/list_changed") since the
  // transport was made: a listing observed before the count moved may be out of date.
  [[nodiscard]] std::uint64_t toolListChanges() const;
  // Called after every such notice, on the thread that read it and without the transport's locks; replaces the
  // earlier listener. A listener must not block or call back into the transport.
  void setToolListChangedListener(std::function<void()> listener);

 protected:
  // For an implementation that read the notice.
  void toolListChanged();

 private:
  mutable std::mutex noticeLock_;
  std::uint64_t toolListChanges_ = 0;
  std::function<void()> toolListChangedListener_;
};

// A context search tools/call, sent only while its authorization admits it. A refusal throws the
// authorization's own error (ContextSourceError disconnected "Typed context.search.v1 authority is inactive.").
class MCPContextSearchTransport {
 public:
  virtual ~MCPContextSearchTransport() = default;
  [[nodiscard]] virtual Task<JSONValue> requestContextSearch(
      std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
      std::shared_ptr<const ContextSearchEffectAuthorization> authorization, CancellationToken cancellation = {}) = 0;
};

// A memory write or forget tools/call. `onEffectEntered` (any thread, under the authorization's admission) is
// called right before the request is handed to the wire; a failure before it means no effect, after it an
// unknown one. A refusal before the effect throws MemoryWriteEffectAuthorizationFailure(revokedBeforeEffect).
class MCPMemoryMutationTransport {
 public:
  virtual ~MCPMemoryMutationTransport() = default;
  [[nodiscard]] virtual Task<JSONValue> requestMemoryMutation(
      std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
      std::shared_ptr<const MemoryWriteEffectAuthorization> authorization, std::function<void()> onEffectEntered,
      CancellationToken cancellation = {}) = 0;
};

// A reconcile tools/call about an earlier write. A refusal throws MemoryReconcileAuthorizationFailure(inactive).
class MCPMemoryReconciliationTransport {
 public:
  virtual ~MCPMemoryReconciliationTransport() = default;
  [[nodiscard]] virtual Task<JSONValue> requestMemoryReconciliation(
      std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
      std::shared_ptr<const MemoryReconcileAuthorization> authorization, CancellationToken cancellation = {}) = 0;
};

}  // namespace roridud
