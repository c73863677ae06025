#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/JsonFwd.hpp"
#include "base/Text.hpp"

namespace roridud {

struct AgentRunIDTag;
struct AgentOperationIDTag;
struct AgentTaskIDTag;
struct SessionBindingIDTag;

// The string identifiers of agent work. Any string is accepted, the empty one included: these names are made
// by the parties that own them, never parsed from untrusted text, so there is nothing to refuse here.
// Equality and hashing treat canonically equivalent strings as the same identifier, like every other text
// comparison in the system; the derived binding identifier hashes the bytes as given.
template <class Tag>
class AgentIdentifier {
 public:
  AgentIdentifier() = default;
  explicit AgentIdentifier(std::string rawValue) : rawValue_(std::move(rawValue)) {}

  // The binding identifier of one provider session on one device: "binding_" and the first 32 hex digits of
  // SHA-256 over "providerID|providerSessionID|deviceID", joined without escaping or normalization.
  AgentIdentifier(std::string_view providerID, std::string_view providerSessionID,
                  std::string_view deviceID) requires std::same_as<Tag, SessionBindingIDTag>;

  [[nodiscard]] const std::string& rawValue() const noexcept { return rawValue_; }
  [[nodiscard]] const std::string& description() const noexcept { return rawValue_; }

  // Defined, for the four tags below, in AgentIdentifier.cpp, so that this header needs no JSON library.
  [[nodiscard]] json::Value toJson() const;
  // A bare JSON string, taken unchanged (the empty string included).
  [[nodiscard]] static AgentIdentifier fromJson(const json::Value& value);

  friend bool operator==(const AgentIdentifier& a, const AgentIdentifier& b) {
    return text::canonicallyEqual(a.rawValue_, b.rawValue_);
  }

 private:
  std::string rawValue_;
};

using AgentRunID = AgentIdentifier<AgentRunIDTag>;
using AgentOperationID = AgentIdentifier<AgentOperationIDTag>;
using AgentTaskID = AgentIdentifier<AgentTaskIDTag>;
using SessionBindingID = AgentIdentifier<SessionBindingIDTag>;

namespace agent_identifier_detail {
std::string derivedBindingID(std::string_view providerID, std::string_view providerSessionID,
                             std::string_view deviceID);
}  // namespace agent_identifier_detail

template <class Tag>
AgentIdentifier<Tag>::AgentIdentifier(std::string_view providerID, std::string_view providerSessionID,
                                      std::string_view deviceID) requires std::same_as<Tag, SessionBindingIDTag>
    : rawValue_(agent_identifier_detail::derivedBindingID(providerID, providerSessionID, deviceID)) {}

}  // namespace roridud

template <class Tag>
struct std::hash<roridud::AgentIdentifier<Tag>> {
  std::size_t operator()(const roridud::AgentIdentifier<Tag>& id) const {
    return std::hash<std::string>{}(roridud::text::nfc(id.rawValue()));
  }
};
