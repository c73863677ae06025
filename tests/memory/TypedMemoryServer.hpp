#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/policy/MCPMemoryMutationWireBinding.hpp"
#include "mcp/policy/MemoryEffectAuthorization.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "MCPClientTestSupport.hpp"
#include "MemoryTestSupport.hpp"

namespace roridud::memory_test {

// Our MCP server on the official SDK (tools/mcp-test-server), launched over stdio the way a reviewed server is,
// as the typed memory destination "mcp.test-local", with its commits kept in `statePath` so that they outlive
// the process. The grant it hands out issues one-shot write and reconcile authorizations bound to the tools the
// server listed on this connection, under `authority` (a stand-in for the live grant registry).
struct TypedMemoryServer {
  static constexpr const char* sourceID = "mcp.test-local";

  explicit TypedMemoryServer(const std::string& statePath, Clock& clock = SystemClock::shared())
      : server(testing::nodeServerScript("server.cjs"), testing::mcpSDKFolder(), {"--state=" + statePath}),
        transport(server.armedTransport()) {
    PersonalContextSourceManifest manifest = manifestOf(sourceID, PersonalContextTransport::stdio);
    manifest.timeoutMilliseconds = 30'000;
    MCPContextConfiguration configuration;
    configuration.writeToolName = "memory.write.v1";
    configuration.deleteToolName = "memory.write.v1";
    configuration.reconcileToolName = "memory.reconcile.v1";
    source = std::make_shared<MCPContextSource>(kOwner, manifest, configuration, transport, clock);
  }

  // Starts the server (node's own start may be slow on a loaded machine) and lists its tools.
  [[nodiscard]] bool start() {
    if (!testing::await(transport->request("ping", JSONValue::object({}), 60'000)).hasValue()) return false;
    auto negotiated = testing::await(source->gate().capabilities(transport, "2025-11-25", 60'000));
    if (!negotiated.hasValue()) return false;
    const auto tools = std::move(negotiated).value().tools;
    write = tools.at("memory.write.v1");
    reconcile = tools.at("memory.reconcile.v1");
    return write.outputSchemaDigest && reconcile.outputSchemaDigest;
  }

  [[nodiscard]] MemoryWriteGrant grant() const {
    MemoryWriteGrant grant = grantFor(sourceID, true);
    grant.effectAuthorizationIssuer = [transport = transport, write = write, grant,
                                       issuer = authority.issuer()](const ContextSourceMutation& mutation) {
      return MemoryWriteEffectAuthorization::issue(
          {sourceID, write.name, grant.grantID, *write.inputSchemaDigest, *write.outputSchemaDigest,
           grant.revocationGeneration, transport->connectionGeneration(), 1, mutation.kind, mutation.idempotencyKey,
           mutation.exactDigest, mutation.recordID,
           *MCPMemoryMutationWireBinding::argumentsDigest(MCPMemoryMutationWireBinding::arguments(mutation))},
          issuer);
    };
    grant.reconcileAuthorizationIssuer = [transport = transport, write = write, reconcile = reconcile, grant,
                                          issuer = authority.issuer()](const ContextSourceMutation& mutation) {
      return MemoryReconcileAuthorization::issue(
          {sourceID, grant.grantID, grant.revocationGeneration, transport->connectionGeneration(), 1, mutation.kind,
           write.name, *write.inputSchemaDigest, *write.outputSchemaDigest, reconcile.name,
           *reconcile.inputSchemaDigest, *reconcile.outputSchemaDigest, mutation.idempotencyKey, mutation.exactDigest,
           mutation.recordID},
          issuer);
    };
    return grant;
  }

  // How many writes the server received for each idempotency key, from its state file.
  static std::map<std::string, int> writesIn(const std::string& statePath) {
    std::map<std::string, int> writes;
    const std::string text = testing::readWhole(statePath);
    if (text.empty()) return writes;
    const nlohmann::json state = nlohmann::json::parse(text);
    for (const auto& [key, count] : state.at("writes").items()) writes[key] = count.get<int>();
    return writes;
  }

  testing::ReviewedStdioServer server;
  std::shared_ptr<MCPStdioJSONRPCTransport> transport;
  std::shared_ptr<MCPContextSource> source;
  testing::TestAuthority authority;
  MCPNegotiatedTool write;
  MCPNegotiatedTool reconcile;
};

}  // namespace roridud::memory_test
