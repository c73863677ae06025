#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/JsonFwd.hpp"
#include "context/ContextSourceManifest.hpp"
#include "mcp/policy/MCPConnectionGrant.hpp"
#include "mcp/policy/MCPConnectionSinkIdentity.hpp"
#include "mcp/policy/MCPVocabulary.hpp"

namespace roridud {

// One reviewed connection: one context source bound to one exactly identified MCP server (over Streamable HTTP
// by its endpoint and credential reference, over standard input and output by the exact executable, arguments
// and working directory with their digests; in both cases by a digest over the whole binding), and its grants.
// JSON keys are the file's snake_case ones; an absent optional is left out, and a null one reads as absent.
// The twelve bound values are the record's `MCPSinkBinding`.
// Threading: a plain value.
struct MCPConnectionRecord : MCPSinkBinding {
  std::string connectionID;
  std::string sourceID;
  MCPStableProtocolAdapter adapter = MCPStableProtocolAdapter::stable2025_11_25;
  MCPConnectionTrustBasis trustBasis = MCPConnectionTrustBasis::userInstalled;
  // A script's interpreter as it was reviewed (stdio only, both or neither): its canonical path, resolved once
  // at review time, and its content digest. A launch whose interpreter line now leads elsewhere is refused.
  std::optional<std::string> interpreterPath;
  std::optional<std::string> interpreterDigest;
  std::string sinkIdentityDigest;
  bool enabled = true;
  std::uint64_t revocationGeneration = 0;
  std::vector<MCPConnectionGrant> grants;

  // The record's own transport binding, as the sink identity digest covers it.
  [[nodiscard]] const MCPSinkBinding& sinkBinding() const { return *this; }

  [[nodiscard]] json::Value toJson() const;
  // Throws json::JsonException (a missing key, a wrong type, an unknown enumeration string, a number out of range).
  [[nodiscard]] static MCPConnectionRecord fromJson(const json::Value& value);
  friend bool operator==(const MCPConnectionRecord&, const MCPConnectionRecord&) = default;
};

// The whole connections file: version 1 and at most 32 records (checked when a manager is built from it).
// Threading: a plain value.
struct MCPConnectionsDocument {
  std::int64_t version = 1;
  std::vector<MCPConnectionRecord> connections;

  [[nodiscard]] json::Value toJson() const;
  // Throws json::JsonException.
  [[nodiscard]] static MCPConnectionsDocument fromJson(const json::Value& value);
  friend bool operator==(const MCPConnectionsDocument&, const MCPConnectionsDocument&) = default;
};

}  // namespace roridud
