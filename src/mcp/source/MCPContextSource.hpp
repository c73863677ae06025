#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "base/JSONValue.hpp"
#include "base/async/Clock.hpp"
#include "context/PersonalContextSource.hpp"
#include "mcp/source/MCPInitializationGate.hpp"

namespace roridud {

class MCPJSONRPCTransport;
class MCPConnectionManager;
class ContextSearchEffectAuthorization;
class MemoryWriteEffectAuthorization;
class MemoryReconcileAuthorization;
struct MCPConnectionObservation;

// What the loader read of one server beside its manifest: the protocol version asked for in the handshake and
// the names of the server's tools for each frozen role.
// Threading: a plain value.
struct MCPContextConfiguration {
  static constexpr std::string_view stableProtocolVersion = "2025-11-25";

  std::string protocolVersion{stableProtocolVersion};
  std::optional<std::string> searchToolName;
  std::optional<std::string> writeToolName;
  std::optional<std::string> deleteToolName;
  std::optional<std::string> reconcileToolName;
  // Per tool name, whether its effect leaves this machine (reported with the live observation).
  std::map<std::string, bool> capabilityEgress;

  friend bool operator==(const MCPContextConfiguration&, const MCPContextConfiguration&) = default;
};

// One personal MCP server as a context source. It searches, writes and reconciles only under the one-shot
// authorizations of the MCP connection policy (the typed operations below); the plain PersonalContextSource
// operations refuse every effect. Everything the server returns is untrusted: answers are checked for shape,
// bounded, cited and marked as inert user context.
//
// Threading: every field is fixed at creation; any operation from any task, several at once. The gate
// serializes its own state; the source holds no lock.
class MCPContextSource final : public PersonalContextSource {
 public:
  static constexpr std::size_t maximumResults = 50;
  static constexpr std::size_t maximumContentTextBytes = 65'536;
  static constexpr std::int64_t memoryCallTimeoutMilliseconds = 30'000;

  // Throws ContextSourceError invalidResponse "MCP transport does not match its source manifest." unless the
  // transport's kind is the manifest's and is stdio or Streamable HTTP. `clock` must outlive the source.
  MCPContextSource(OwnerID ownerID, PersonalContextSourceManifest manifest, MCPContextConfiguration configuration,
                   std::shared_ptr<MCPJSONRPCTransport> transport, Clock& clock);

  [[nodiscard]] const OwnerID& ownerID() const override { return ownerID_; }
  [[nodiscard]] PersonalContextSourceManifest manifest() const override { return manifest_; }
  [[nodiscard]] const MCPContextConfiguration& configuration() const { return configuration_; }
  [[nodiscard]] const std::shared_ptr<MCPJSONRPCTransport>& transport() const { return transport_; }
  [[nodiscard]] MCPInitializationGate& gate() { return gate_; }

  // The search of the server's context.search.v1 tool under `searchAuthorization`: one tools/call, its answer
  // read into hits in order, all or nothing. Throws ContextSourceError (readOnly, disconnected, invalidResponse),
  // the gate's errors, or the cancellation error when `cancellation` or the retrieval authorization ends first;
  // a search that was out when the grant lapsed or the task was cancelled is disconnected "Typed
  // context.search.v1 authority was revoked.", whatever it came back with.
  Task<std::vector<ContextHit>> retrieve(ContextQuery query, std::shared_ptr<ContextRetrievalAuthorization> authorization,
                                         std::shared_ptr<const ContextSearchEffectAuthorization> searchAuthorization,
                                         CancellationToken cancellation);
  // Never searches without a typed authorization: the cancellation error when cancelled or revoked, else
  // ContextSourceError disconnected "Typed context.search.v1 authority is inactive.".
  Task<std::vector<ContextHit>> retrieve(ContextQuery query, std::shared_ptr<ContextRetrievalAuthorization> authorization,
                                         CancellationToken cancellation) override;

  // One memory.write.v1 write or forget under `authorization`, issued for exactly this mutation; the server's
  // receipt is returned once it echoes the request. `onEffectEntered` runs (on the sending thread, under the
  // authorization's admission) right before the request leaves: a failure before it had no effect, one after it
  // leaves the effect unknown. Throws ContextSourceError (readOnly, invalidQuery, disconnected, invalidResponse),
  // MemoryWriteEffectAuthorizationFailure (revokedBeforeEffect, revokedAfterEffect), the gate's or the
  // transport's errors.
  Task<ContextMutationReceipt> commit(ContextSourceMutation mutation,
                                      std::shared_ptr<const MemoryWriteEffectAuthorization> authorization,
                                      std::function<void()> onEffectEntered, CancellationToken cancellation = {});
  // Asks the server whether an earlier write or forget took effect; a receipt only when the answer proves it.
  // Throws ContextSourceError (memoryGrantRevoked, disconnected), MemoryReconcileAuthorizationFailure(inactive),
  // the gate's or the transport's errors.
  Task<std::optional<ContextMutationReceipt>> reconcile(ContextSourceMutation mutation,
                                                        std::shared_ptr<const MemoryReconcileAuthorization> authorization,
                                                        CancellationToken cancellation = {});

  // Never writes or reconciles without a typed authorization: ContextSourceError memoryGrantRevoked at once.
  Task<ContextMutationReceipt> commit(ContextSourceMutation mutation) override;
  Task<std::optional<ContextMutationReceipt>> reconcile(ContextSourceMutation mutation) override;

  // Healthy when the handshake succeeds and the server lists the probe tool (the first configured of search,
  // write, delete and reconcile tools); never throws (a cancelled probe is unavailable).
  Task<ContextSourceHealth> probeHealth() override;
  Task<ContextSourceHealth> probeHealth(CancellationToken cancellation);
  // The same for a stdio server, first arming its transport with a reviewed launch admission from `manager`; a
  // stopped server that no grant could be searched on again (`launchCouldBeSearched`) is not started again.
  Task<ContextSourceHealth> probeHealth(const MCPConnectionManager& manager, CancellationToken cancellation = {});
  // Whether a stdio server started now would run on a connection generation that a grant of its review names
  // (a review without grants observes any); always true for an HTTP server or a running child. A server that
  // ended or was retired runs again on a later generation, which its grants no longer match.
  [[nodiscard]] bool launchCouldBeSearched(const MCPConnectionManager& manager) const;
  // What the connected server and transport are, for the connection policy to judge. Throws
  // MCPTransportFailure(malformedResponse) or the gate's and transport's errors.
  Task<MCPConnectionObservation> liveConnectionObservation(std::string connectionID,
                                                           CancellationToken cancellation = {});

  // A tool answer's structured payload: its "structuredContent", else the first text content item that is JSON.
  // Throws ContextSourceError invalidResponse.
  [[nodiscard]] static JSONValue structuredPayload(const JSONValue& result);
  // An ISO 8601 internet date and time ("Z" or a "+hh:mm" offset, no fractional seconds); nothing otherwise.
  [[nodiscard]] static std::optional<Date> parseDate(std::string_view text);

 private:
  [[nodiscard]] ContextHit hitOf(const JSONValue& element, const std::set<std::string>& requestedClasses,
                                 Date readAt) const;
  [[nodiscard]] std::optional<std::string> probeTool() const;

  const OwnerID ownerID_;
  const PersonalContextSourceManifest manifest_;
  const MCPContextConfiguration configuration_;
  const std::shared_ptr<MCPJSONRPCTransport> transport_;
  Clock& clock_;
  MCPInitializationGate gate_;
};

}  // namespace roridud
