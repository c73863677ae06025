/*
 * Turns connection records and the whole connections document into JSON and back. The document's
 * methods handle the version and walk the list, handing each element to the record's methods,
 * which do the same for its grants. Reading and writing mirror each other key by key, so a key
 * renamed on one side must change on the other too, or a written file no longer reads back equal.
 * Optional values pass through helpers that keep an absent list apart from an empty one.
 */
#include "mcp/policy/MCPConnectionRecord.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud {

namespace {

// A missing key gives nullopt, while [] gives a present but empty list. An element that is not a
// string throws and discards the texts read so far.
std::optional<std::vector<std::string>> optionalTexts(const json::Value& object, std::string_view key) {
  const json::Value* list = json::optionalMember(object, key);
  if (list == nullptr) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& element : json::asArray(*list)) texts.push_back(json::as<std::string>(element));
  return texts;
}

void putOptional(json::Value& object, const char* key, const std::optional<std::string>& text) {
  if (text) object[key] = *text;
}

void putOptional(json::Value& object, const char* key, const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return;
  // The array is created before the loop so that a present but empty list is written as [].
  // Without this line its key would be missing, it would read back as absent, and the reloaded
  // record would compare unequal.
  object[key] = json::Value::array();
  for (const auto& text : *texts) object[key].push_back(text);
}

}  // namespace

json::Value MCPConnectionRecord::toJson() const {
  json::Value value = json::Value::object();
  value["connection_id"] = connectionID;
  value["source_id"] = sourceID;
  value["adapter"] = rawValueJson(adapter);
  value["transport"] = rawValueJson(transport);
  value["server_identity"] = serverIdentity;
  value["trust_basis"] = rawValueJson(trustBasis);
  putOptional(value, "endpoint", endpoint);
  putOptional(value, "auth_ref", authReference);
  putOptional(value, "executable_path", executablePath);
  putOptional(value, "executable_digest_sha256", executableDigest);
  putOptional(value, "executable_identity_sha256", executableIdentityDigest);
  putOptional(value, "launch_arguments", launchArguments);
  putOptional(value, "launch_argument_digests_sha256", launchArgumentDigests);
  putOptional(value, "launch_argument_identity_digests_sha256", launchArgumentIdentityDigests);
  putOptional(value, "launch_cwd", launchCWD);
  putOptional(value, "launch_cwd_identity_sha256", launchCWDIdentityDigest);
  putOptional(value, "interpreter_path", interpreterPath);
  putOptional(value, "interpreter_digest_sha256", interpreterDigest);
  // Written as stored, not computed from the binding above. Code that changes a bound value has to
  // set a matching digest itself.
  value["sink_identity_digest_sha256"] = sinkIdentityDigest;
  value["enabled"] = enabled;
  value["revocation_generation"] = revocationGeneration;
  value["grants"] = json::Value::array();
  for (const auto& grant : grants) value["grants"].push_back(grant.toJson());
  return value;
}

// Fills a default record field by field, and the first failing key throws, so no half-read record
// is returned. Digests and paths are taken as plain text here, without looking at the file system.
MCPConnectionRecord MCPConnectionRecord::fromJson(const json::Value& value) {
  MCPConnectionRecord record;
  record.connectionID = json::get<std::string>(value, "connection_id");
  record.sourceID = json::get<std::string>(value, "source_id");
  record.adapter = rawValueFromJson<MCPStableProtocolAdapter>(json::member(value, "adapter"));
  record.transport = rawValueFromJson<PersonalContextTransport>(json::member(value, "transport"));
  record.serverIdentity = json::get<std::string>(value, "server_identity");
  record.trustBasis = rawValueFromJson<MCPConnectionTrustBasis>(json::member(value, "trust_basis"));
  record.endpoint = json::getOptional<std::string>(value, "endpoint");
  record.authReference = json::getOptional<std::string>(value, "auth_ref");
  record.executablePath = json::getOptional<std::string>(value, "executable_path");
  record.executableDigest = json::getOptional<std::string>(value, "executable_digest_sha256");
  record.executableIdentityDigest = json::getOptional<std::string>(value, "executable_identity_sha256");
  record.launchArguments = optionalTexts(value, "launch_arguments");
  record.launchArgumentDigests = optionalTexts(value, "launch_argument_digests_sha256");
  record.launchArgumentIdentityDigests = optionalTexts(value, "launch_argument_identity_digests_sha256");
  record.launchCWD = json::getOptional<std::string>(value, "launch_cwd");
  record.launchCWDIdentityDigest = json::getOptional<std::string>(value, "launch_cwd_identity_sha256");
  record.interpreterPath = json::getOptional<std::string>(value, "interpreter_path");
  record.interpreterDigest = json::getOptional<std::string>(value, "interpreter_digest_sha256");
  record.sinkIdentityDigest = json::get<std::string>(value, "sink_identity_digest_sha256");
  // Required like the other plain members: a file without this key throws instead of falling back
  // to the default of true in the struct.
  record.enabled = json::get<bool>(value, "enabled");
  record.revocationGeneration = json::get<std::uint64_t>(value, "revocation_generation");
  for (const auto& grant : json::getArray(value, "grants")) record.grants.push_back(MCPConnectionGrant::fromJson(grant));
  return record;
}

json::Value MCPConnectionsDocument::toJson() const {
  json::Value value = json::Value::object();
  value["version"] = version;
  value["connections"] = json::Value::array();
  for (const auto& record : connections) value["connections"].push_back(record.toJson());
  return value;
}

MCPConnectionsDocument MCPConnectionsDocument::fromJson(const json::Value& value) {
  MCPConnectionsDocument document;
  document.version = json::get<std::int64_t>(value, "version");
  // Records keep their order in the file. One malformed record throws out of the loop, so the
  // document is read whole or not at all.
  for (const auto& record : json::getArray(value, "connections")) {
    document.connections.push_back(MCPConnectionRecord::fromJson(record));
  }
  return document;
}

}  // namespace roridud
