#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/JSONValue.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// The one digest every MCP binding is compared by: SHA-256, as 64 lower-case hexadecimal digits without prefix,
// of the project's canonical JSON text (compact, members sorted by the code points of their keys, "/" not
// escaped; src/base/README.md pins the form). The user copies these digests into the connections file by
// hand, so the text must come out the same on every machine and in every version; tools/mcp-policy-oracle
// computes it independently.
// Threading: stateless; any thread.
class MCPConnectionSchemaDigest {
 public:
  MCPConnectionSchemaDigest() = delete;

  // A larger canonical text is refused: it bounds what a server's schema may cost.
  static constexpr std::size_t maximumCanonicalBytes = 262'144;

  // Nothing when the value cannot be written (a number that is not finite, text that is not UTF-8) or its
  // canonical text is empty or longer than the bound.
  [[nodiscard]] static std::optional<std::string> sha256(const JSONValue& value);
  [[nodiscard]] static std::optional<std::string> sha256(const json::Value& value);
  // The canonical text itself, under the same conditions.
  [[nodiscard]] static std::optional<std::string> canonicalText(const json::Value& value);
};

}  // namespace roridud
