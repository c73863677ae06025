/*
 * Builds the SHA-256 digests from a single joined or canonical string.
 */
#include "voiceturn/VoiceTurnDigest.hpp"

#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/JSONValue.hpp"
#include "base/Sha256Hex.hpp"

namespace roridud {

std::string voiceTurnFieldDigest(std::initializer_list<std::string_view> fields) {
  std::string joined;
  bool first = true;
  for (std::string_view field : fields) {
    // The separator keeps ("ab", "c") distinct from ("a", "bc"). The flag, unlike a test for empty
    // `joined`, still separates after an empty first field.
    if (!first) joined.push_back('\x1f');
    first = false;
    joined.append(field);
  }
  return crypto::sha256Hex(std::string_view(joined));
}

std::string canonicalJSONDigest(const JSONValue& value) {
  const std::optional<std::string> canonical = AgentLoopValidation::canonicalJSON(value.value());
  return crypto::sha256Hex(std::string_view(canonical ? *canonical : std::string()));
}

}  // namespace roridud
