#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/JsonFwd.hpp"
#include "mcp/policy/MCPVocabulary.hpp"

namespace roridud {

// One further tool of a grant, after the grant's own: the tool's name, the digests of its reviewed input and
// output schemas, its effect class and whether personal data may leave the machine to it.
// Threading: a plain value.
struct MCPConnectionCompanionCapability {
  std::string capabilityName;
  std::string inputSchemaDigest;
  std::string outputSchemaDigest;
  MCPEffectClass effectClass = MCPEffectClass::read;
  bool permitsRemoteEgress = false;

  [[nodiscard]] json::Value toJson() const;
  // Throws json::JsonException.
  [[nodiscard]] static MCPConnectionCompanionCapability fromJson(const json::Value& value);
  friend bool operator==(const MCPConnectionCompanionCapability&, const MCPConnectionCompanionCapability&) = default;
};

// What a reviewed connection may do under one frozen role: the grant's own tool (its first capability), its
// companions in file order, the memory namespaces and scopes it covers, and the generations it was reviewed
// under. The two sets compare as sets; an absent companion list differs from an empty one.
// Threading: a plain value.
struct MCPConnectionGrant {
  std::string grantID;
  MCPFrozenRole role = MCPFrozenRole::contextSearchV1;
  MCPPrimitive primitive = MCPPrimitive::tool;
  std::string capabilityName;
  std::string inputSchemaDigest;
  std::string outputSchemaDigest;
  MCPEffectClass effectClass = MCPEffectClass::read;
  std::set<std::string> namespaces;
  std::set<MemoryScope> scopes;
  bool permitsRemoteEgress = false;
  std::uint64_t revocationGeneration = 0;
  std::uint64_t serverGeneration = 0;
  std::optional<std::vector<MCPConnectionCompanionCapability>> companionCapabilities;

  // The grant's own capability followed by its companions.
  [[nodiscard]] std::vector<MCPConnectionCompanionCapability> capabilities() const;

  [[nodiscard]] json::Value toJson() const;
  // Throws json::JsonException.
  [[nodiscard]] static MCPConnectionGrant fromJson(const json::Value& value);
  friend bool operator==(const MCPConnectionGrant&, const MCPConnectionGrant&) = default;
};

}  // namespace roridud
