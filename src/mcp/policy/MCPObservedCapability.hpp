#pragma once

#include <string>

#include "mcp/policy/MCPVocabulary.hpp"

namespace roridud {

// What a live server offers for one tool name, as the MCP client observed it: compared field by field with the
// reviewed capability of the same name.
// Threading: a plain value.
struct MCPObservedCapability {
  std::string inputSchemaDigest;
  std::string outputSchemaDigest;
  MCPEffectClass effectClass = MCPEffectClass::read;
  bool permitsRemoteEgress = false;

  friend bool operator==(const MCPObservedCapability&, const MCPObservedCapability&) = default;
};

}  // namespace roridud
