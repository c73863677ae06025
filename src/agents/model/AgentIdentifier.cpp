#include "agents/model/AgentIdentifier.hpp"

#include <string>

#include "base/Bytes.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"

namespace roridud {

template <class Tag>
json::Value AgentIdentifier<Tag>::toJson() const {
  return json::Value(rawValue_);
}

template <class Tag>
AgentIdentifier<Tag> AgentIdentifier<Tag>::fromJson(const json::Value& value) {
  return AgentIdentifier(json::as<std::string>(value));
}

#define RORIDUD_AGENT_IDENTIFIER_JSON(Tag)                        \
  template json::Value AgentIdentifier<Tag>::toJson() const;      \
  template AgentIdentifier<Tag> AgentIdentifier<Tag>::fromJson(const json::Value& value);
RORIDUD_AGENT_IDENTIFIER_JSON(AgentRunIDTag)
RORIDUD_AGENT_IDENTIFIER_JSON(AgentOperationIDTag)
RORIDUD_AGENT_IDENTIFIER_JSON(AgentTaskIDTag)
RORIDUD_AGENT_IDENTIFIER_JSON(SessionBindingIDTag)
#undef RORIDUD_AGENT_IDENTIFIER_JSON

}  // namespace roridud

namespace roridud::agent_identifier_detail {

std::string derivedBindingID(std::string_view providerID, std::string_view providerSessionID,
                             std::string_view deviceID) {
  std::string material;
  material.reserve(providerID.size() + providerSessionID.size() + deviceID.size() + 2);
  material.append(providerID).append("|").append(providerSessionID).append("|").append(deviceID);
  return "binding_" + crypto::sha256Hex(material).substr(0, 32);
}

}  // namespace roridud::agent_identifier_detail
