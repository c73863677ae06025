#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/RawValueEnum.hpp"
#include "context/ContextMutation.hpp"
#include "context/ContextSourceManifest.hpp"
#include "mcp/policy/MCPConnectionGrant.hpp"
#include "mcp/policy/MCPConnectionSinkIdentity.hpp"
#include "mcp/policy/MCPObservedCapability.hpp"
#include "mcp/policy/MCPVocabulary.hpp"
#include "mcp/policy/MemoryWriteGrant.hpp"

namespace roridud {

class MCPStdioLaunchAdmission;

// The live facts of one connection as the MCP client measured them from its transport and tool listing; its
// `MCPSinkBinding` and `sinkIdentityDigest` mean what the record's do.
// Threading: a plain value.
struct MCPConnectionObservation : MCPSinkBinding {
  std::string connectionID;
  MCPStableProtocolAdapter adapter = MCPStableProtocolAdapter::stable2025_11_25;
  std::string sinkIdentityDigest;
  std::uint64_t serverGeneration = 0;
  std::map<std::string, MCPObservedCapability> capabilities;  // by tool name

  friend bool operator==(const MCPConnectionObservation&, const MCPConnectionObservation&) = default;
};

// What a connection may do now. Everything but `ready` withholds all of its authority.
enum class MCPConnectionDisposition { ready, needsObservation, needsReview, quarantined, revoked };

template <>
struct RawValues<MCPConnectionDisposition> {
  static constexpr std::string_view typeName = "MCPConnectionDisposition";
  static constexpr std::pair<MCPConnectionDisposition, std::string_view> entries[] = {
      {MCPConnectionDisposition::ready, "ready"},
      {MCPConnectionDisposition::needsObservation, "needs_observation"},
      {MCPConnectionDisposition::needsReview, "needs_review"},
      {MCPConnectionDisposition::quarantined, "quarantined"},
      {MCPConnectionDisposition::revoked, "revoked"}};
};

// One comparison of a reviewed connection with what is live: the disposition, its stable snake_case reason
// code, and the grants that may be used (none unless ready; a single drifting grant makes none ready).
// Threading: a plain value.
struct MCPConnectionEvaluation {
  std::string connectionID;
  MCPConnectionDisposition disposition = MCPConnectionDisposition::quarantined;
  std::string reason;
  std::set<std::string> readyGrantIDs;

  friend bool operator==(const MCPConnectionEvaluation&, const MCPConnectionEvaluation&) = default;
};

// The ready form of a source's one "context.search.v1" grant.
// Threading: a plain value.
struct MCPContextSearchGrant {
  std::string grantID;
  std::string sourceID;
  std::string capabilityName;
  std::set<std::string> namespaces;
  std::set<MemoryScope> scopes;
  bool permitsRemoteEgress = false;
  std::uint64_t revocationGeneration = 0;
  std::uint64_t serverGeneration = 0;

  friend bool operator==(const MCPContextSearchGrant&, const MCPContextSearchGrant&) = default;
};

// The ready form of a source's one "memory.write.v1" grant: the write and delete tools by the mutation they
// carry (also one that may not receive personal data), the reconcile tool, and the grant's server generation.
// The grant's issuers are left empty here; the live grant registry fills them in.
// Threading: a plain value.
struct MCPMemoryWriteBinding {
  MemoryWriteGrant grant;
  std::map<ContextMutationKind, MCPConnectionCompanionCapability> mutationCapabilities;
  std::optional<MCPConnectionCompanionCapability> reconcileCapability;
  std::uint64_t serverGeneration = 0;
};

// The launch a stdio transport is about to perform.
// Threading: a plain value.
struct MCPStdioLaunchCoordinates {
  std::string executable;
  std::vector<std::string> arguments;
  std::string cwd;

  friend bool operator==(const MCPStdioLaunchCoordinates&, const MCPStdioLaunchCoordinates&) = default;
};

// The answer to a launch request: the preflight's evaluation and, only when it is ready and every reviewed
// identity was proven again, the one-shot admission.
// Threading: a plain value holding a shared admission.
struct MCPStdioLaunchAdmissionIssue {
  MCPConnectionEvaluation evaluation;
  std::shared_ptr<MCPStdioLaunchAdmission> admission;
};

}  // namespace roridud
