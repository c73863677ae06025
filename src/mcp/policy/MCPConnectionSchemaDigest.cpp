/*
 * Writes a JSON value as canonical text and hashes that text. Both hash overloads go through the
 * same text, so they agree on the same value.
 */
#include "mcp/policy/MCPConnectionSchemaDigest.hpp"

#include "base/JSONValue.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"

namespace roridud {

std::optional<std::string> MCPConnectionSchemaDigest::canonicalText(const json::Value& value) {
  std::string text;
  try {
    // Escaped slashes would alter the hashed bytes, and so the digest, of a value that holds a
    // path.
    text = json::write(value, {.escapeSlashes = false});
  } catch (const json::JsonException&) {
    return std::nullopt;
  }
  if (text.empty() || text.size() > maximumCanonicalBytes) return std::nullopt;
  return text;
}

std::optional<std::string> MCPConnectionSchemaDigest::sha256(const json::Value& value) {
  const auto text = canonicalText(value);
  if (!text) return std::nullopt;
  return crypto::sha256Hex(std::string_view(*text));
}

std::optional<std::string> MCPConnectionSchemaDigest::sha256(const JSONValue& value) { return sha256(value.value()); }

}  // namespace roridud
