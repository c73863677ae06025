#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/JSONValue.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Task.hpp"

namespace roridud {

class MCPJSONRPCTransport;

// One tool a server listed. Both digests are MCPConnectionSchemaDigest's; the input one is always present for a
// tool the gate accepted.
// Threading: a plain value.
struct MCPNegotiatedTool {
  std::string name;
  std::optional<std::string> inputSchemaDigest;
  std::optional<std::string> outputSchemaDigest;

  friend bool operator==(const MCPNegotiatedTool&, const MCPNegotiatedTool&) = default;
};

// What one handshake with a server established.
// Threading: a plain value.
struct MCPNegotiatedCapabilities {
  std::string protocolVersion;
  // "name:version" from the server's "serverInfo"; nothing when that is absent or not a plain identity.
  std::optional<std::string> serverIdentity;
  std::map<std::string, MCPNegotiatedTool> tools;  // by name; empty without a "tools" capability
  bool resources = false;

  friend bool operator==(const MCPNegotiatedCapabilities&, const MCPNegotiatedCapabilities&) = default;
};

// The MCP lifecycle exchange of one context source: "initialize", "notifications/initialized" and the paged
// "tools/list", kept for as long as the transport stays on the same non-zero connection generation, so that
// searches and writes pay for it once per connection. It records what the server says and refuses only answers
// that break the protocol (another protocol version, missing or mistyped members, oversized or malformed tool
// lists, repeated cursors) with MCPTransportFailure(malformedResponse); whether the tools are acceptable is for
// its callers and the connection policy to judge.
//
// Threading: any task. `mutex_` guards the two stored fields and is held only to read or write them, never
// across a transport call; two callers that both find no valid state each run their own exchange over the same
// transport, and the one finishing last leaves its result.
class MCPInitializationGate {
 public:
  static constexpr std::string_view clientName = "roridud-context-hub";
  static constexpr std::string_view clientVersion = "3.5.0";
  static constexpr std::int64_t initializeBudgetMilliseconds = 2'500;
  static constexpr std::int64_t minimumAttemptMilliseconds = 300;
  static constexpr std::int64_t maximumAttemptMilliseconds = 750;
  static constexpr std::int64_t firstBackoffMilliseconds = 100;
  static constexpr std::int64_t secondBackoffMilliseconds = 150;
  static constexpr std::size_t maximumTools = 256;
  static constexpr int maximumPages = 8;
  static constexpr std::size_t maximumToolNameBytes = 96;
  static constexpr std::size_t maximumCursorBytes = 512;
  static constexpr std::size_t maximumIdentityComponentBytes = 96;
  static constexpr std::size_t maximumIdentityBytes = 128;

  // `clock` times the initialize budget and its back-off; it must outlive the gate.
  explicit MCPInitializationGate(Clock& clock);

  // The stored result when it is valid for the transport's current generation, else the full exchange.
  Task<MCPNegotiatedCapabilities> capabilities(std::shared_ptr<MCPJSONRPCTransport> transport,
                                               std::string requestedVersion, std::int64_t timeoutMilliseconds,
                                               CancellationToken cancellation = {});
  // The same with the tools listed afresh (the health probe and the live observation report current digests).
  // Throws MCPTransportFailure(unavailable, "MCP generation changed during capability observation.") and forgets
  // the stored result when the generation moves while the tools are listed again.
  Task<MCPNegotiatedCapabilities> liveCapabilities(std::shared_ptr<MCPJSONRPCTransport> transport,
                                                   std::string requestedVersion, std::int64_t timeoutMilliseconds,
                                                   CancellationToken cancellation = {});

  // The generation the stored result belongs to; nothing before the first exchange.
  [[nodiscard]] std::optional<std::uint64_t> initializedGeneration() const;

  // 1 to 96 bytes of UTF-8, no ":", no leading or trailing white space, no control, line break or unassigned
  // character.
  [[nodiscard]] static bool validServerIdentityComponent(std::string_view text);
  // 1 to 512 bytes of UTF-8 without NUL, control or line break characters.
  [[nodiscard]] static bool validCursor(std::string_view text);
  // 1 to 96 bytes of UTF-8 of letters, marks, digits and ".", "_", ":", "-".
  [[nodiscard]] static bool validToolName(std::string_view text);
  // "name:version" of a "serverInfo" value, or nothing.
  [[nodiscard]] static std::optional<std::string> serverIdentity(const JSONValue* serverInfo);

 private:
  Task<JSONValue> initializeWithRetry(std::shared_ptr<MCPJSONRPCTransport> transport, std::string requestedVersion,
                                      std::int64_t ordinaryRequestTimeoutMilliseconds, CancellationToken cancellation);
  Task<std::map<std::string, MCPNegotiatedTool>> listTools(std::shared_ptr<MCPJSONRPCTransport> transport,
                                                           std::int64_t timeoutMilliseconds,
                                                           CancellationToken cancellation);

  Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> initializedGeneration_;
  std::optional<MCPNegotiatedCapabilities> negotiated_;
};

}  // namespace roridud
