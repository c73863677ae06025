/*
 * Converts grants and their companion tools to and from JSON, and lists a grant's tools in one
 * vector. A grant keeps its own tool in flat fields that mirror the five of a companion, so
 * writing, reading and listing all pass through the companion type and the shared keys are spelled
 * in one place. Neither direction checks digests, names or counts, so a grant that decodes here
 * still has to pass the connection manager's validation.
 */
#include "mcp/policy/MCPConnectionGrant.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud {

namespace {

// Aggregate initialization goes by position, so these values must follow the field order of
// MCPConnectionCompanionCapability; swapping the two digests would still compile.
MCPConnectionCompanionCapability ownCapability(const MCPConnectionGrant& grant) {
  return {grant.capabilityName, grant.inputSchemaDigest, grant.outputSchemaDigest, grant.effectClass,
          grant.permitsRemoteEgress};
}

}  // namespace

json::Value MCPConnectionCompanionCapability::toJson() const {
  json::Value value = json::Value::object();
  value["capability_name"] = capabilityName;
  value["input_schema_digest"] = inputSchemaDigest;
  value["output_schema_digest"] = outputSchemaDigest;
  value["effect_class"] = rawValueJson(effectClass);
  value["permits_remote_egress"] = permitsRemoteEgress;
  return value;
}

// Looks up its own five keys and passes over others, which is why a whole grant object can be read
// through it too.
MCPConnectionCompanionCapability MCPConnectionCompanionCapability::fromJson(const json::Value& value) {
  MCPConnectionCompanionCapability capability;
  capability.capabilityName = json::get<std::string>(value, "capability_name");
  capability.inputSchemaDigest = json::get<std::string>(value, "input_schema_digest");
  capability.outputSchemaDigest = json::get<std::string>(value, "output_schema_digest");
  capability.effectClass = rawValueFromJson<MCPEffectClass>(json::member(value, "effect_class"));
  capability.permitsRemoteEgress = json::get<bool>(value, "permits_remote_egress");
  return capability;
}

std::vector<MCPConnectionCompanionCapability> MCPConnectionGrant::capabilities() const {
  // The own tool goes in unconditionally, so the list is never empty and its front is the grant's
  // own: no companions gives 1 entry, two give 3.
  std::vector<MCPConnectionCompanionCapability> list{ownCapability(*this)};
  if (companionCapabilities) list.insert(list.end(), companionCapabilities->begin(), companionCapabilities->end());
  return list;
}

json::Value MCPConnectionGrant::toJson() const {
  json::Value value = ownCapability(*this).toJson();
  value["grant_id"] = grantID;
  value["role"] = rawValueJson(role);
  value["primitive"] = rawValueJson(primitive);
  // Sets are written in sorted order without repeats: namespaces read as "work", "home", "work"
  // are written as "home", "work".
  value["namespaces"] = json::Value::array();
  for (const auto& name : namespaces) value["namespaces"].push_back(name);
  value["scopes"] = json::Value::array();
  for (const auto scope : scopes) value["scopes"].push_back(rawValueJson(scope));
  value["revocation_generation"] = revocationGeneration;
  value["server_generation"] = serverGeneration;
  if (companionCapabilities) {
    value["companion_capabilities"] = json::Value::array();
    for (const auto& companion : *companionCapabilities) value["companion_capabilities"].push_back(companion.toJson());
  }
  return value;
}

MCPConnectionGrant MCPConnectionGrant::fromJson(const json::Value& value) {
  MCPConnectionGrant grant;
  const auto own = MCPConnectionCompanionCapability::fromJson(value);
  grant.grantID = json::get<std::string>(value, "grant_id");
  grant.role = rawValueFromJson<MCPFrozenRole>(json::member(value, "role"));
  grant.primitive = rawValueFromJson<MCPPrimitive>(json::member(value, "primitive"));
  grant.capabilityName = own.capabilityName;
  grant.inputSchemaDigest = own.inputSchemaDigest;
  grant.outputSchemaDigest = own.outputSchemaDigest;
  grant.effectClass = own.effectClass;
  grant.permitsRemoteEgress = own.permitsRemoteEgress;
  for (const auto& name : json::getArray(value, "namespaces")) grant.namespaces.insert(json::as<std::string>(name));
  for (const auto& scope : json::getArray(value, "scopes")) grant.scopes.insert(rawValueFromJson<MemoryScope>(scope));
  grant.revocationGeneration = json::get<std::uint64_t>(value, "revocation_generation");
  grant.serverGeneration = json::get<std::uint64_t>(value, "server_generation");
  if (const json::Value* companions = json::optionalMember(value, "companion_capabilities")) {
    // Engaged before the loop so that an empty array stays a present, empty list; toJson then
    // writes the key again, and the round trip compares equal.
    grant.companionCapabilities.emplace();
    for (const auto& companion : json::asArray(*companions)) {
      grant.companionCapabilities->push_back(MCPConnectionCompanionCapability::fromJson(companion));
    }
  }
  return grant;
}

}  // namespace roridud
