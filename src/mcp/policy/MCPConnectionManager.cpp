/*
 * Reads the reviewed connection file, refuses what falls outside its exact format and builds the
 * immutable table of records. Loading goes in stages: read the bounded file, parse it, search it
 * for forbidden keys, check which keys are present, decode, then validate the values in the
 * constructor. The key checks work on the parsed JSON because a decoded grant no longer shows
 * which unknown keys it came with. The value rules sit in the constructor, so a document built in
 * code meets them as well. A refused record throws out of the constructor, so a partly filled
 * manager never reaches a caller.
 */
#include "mcp/policy/MCPConnectionManager.hpp"

#include <algorithm>
#include <set>
#include <span>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Text.hpp"
#include "mcp/policy/MCPConnectionConfigurationError.hpp"
#include "mcp/policy/MCPConnectionSinkIdentity.hpp"
#include "mcp/policy/MCPConnectionValueChecks.hpp"

namespace roridud {

namespace {

using Checks = MCPConnectionValueChecks;
using Failure = MCPConnectionConfigurationFailure;
using Code = MCPConnectionConfigurationError;

// The constructor's error sentence spells this number out, so the two have to change together.
constexpr std::size_t kMaximumConnections = 32;
constexpr std::size_t kMaximumGrants = 32;
constexpr std::size_t kMaximumArguments = 16;
constexpr std::size_t kMaximumArgumentBytes = 1024;
// Counts the grant's own tool, which leaves room for at most two companions.
constexpr std::size_t kMaximumCapabilities = 3;

constexpr std::string_view kIdentityText = "MCP connection identity, adapter, transport, or grant set is invalid.";
constexpr std::string_view kHTTPText =
    "HTTP connections require an exact endpoint/auth-ref sink binding and cannot claim a local launch.";
constexpr std::string_view kStdioText =
    "STDIO connections require an exact executable, argument, cwd, and sink identity binding.";
constexpr std::string_view kSinkText = "MCP sink identity digest does not match its exact transport binding.";
constexpr std::string_view kGrantText = "MCP grant identity, schema digest, scope, or revocation binding is invalid.";
constexpr std::string_view kMemoryWriteText =
    "memory.write.v1 must bind unique write/delete effects and at most one read-only reconcile tool.";
constexpr std::string_view kContextSearchText = "context.search.v1 must remain a read-only frozen role.";
constexpr std::string_view kRoleText = "Each frozen role may be granted at most once per connection.";

constexpr std::string_view kForbiddenKeys[] = {"authorization", "bearer", "client_secret", "api_key", "password", "secret",
                                               "token",         "owner",  "owner_id",      "user",    "user_id"};
// Required on each record whatever its transport; "grants" has to be there too, though its array
// may be empty.
constexpr std::string_view kBaseKeys[] = {"connection_id", "source_id",  "adapter",
                                          "transport",     "server_identity", "trust_basis",
                                          "enabled",       "revocation_generation", "grants",
                                          "sink_identity_digest_sha256"};
// Only the endpoint is required of an HTTP record; "auth_ref" may be left out.
constexpr std::string_view kHTTPKeys[] = {"endpoint", "auth_ref"};
constexpr std::string_view kStdioKeys[] = {"executable_path",
                                           "executable_digest_sha256",
                                           "executable_identity_sha256",
                                           "launch_arguments",
                                           "launch_argument_digests_sha256",
                                           "launch_argument_identity_digests_sha256",
                                           "launch_cwd",
                                           "launch_cwd_identity_sha256"};
// A script's reviewed interpreter: a stdio record may carry both or neither.
constexpr std::string_view kStdioInterpreterKeys[] = {"interpreter_path", "interpreter_digest_sha256"};
constexpr std::string_view kGrantKeys[] = {"grant_id",           "role",          "primitive",
                                           "capability_name",    "input_schema_digest", "output_schema_digest",
                                           "effect_class",       "namespaces",    "scopes",
                                           "permits_remote_egress", "revocation_generation", "server_generation"};
constexpr std::string_view kCompanionKeys[] = {"capability_name", "input_schema_digest", "output_schema_digest",
                                               "effect_class", "permits_remote_egress"};

[[noreturn]] void fail(Code code) { throw Failure(code); }
[[noreturn]] void failConnection(std::string_view sentence) {
  throw mcp_configuration_error::invalidConnection(std::string(sentence));
}

bool contains(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Authority and secrets never belong in the review: a credential is kept in the keyring under its "auth_ref",
// and the owner is this user. Whole keys only, folded to lower case with "-" read as "_".
void rejectAuthorityAndSecrets(const json::Value& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      std::string normalized = key;
      for (char& c : normalized) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
      }
      // The key alone decides, whatever its value and however deep it is nested. "Client-Secret"
      // folds to "client_secret" and is refused, and the error carries the key as the file spells
      // it.
      if (contains(kForbiddenKeys, normalized)) throw mcp_configuration_error::forbiddenField(key);
      rejectAuthorityAndSecrets(member);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) rejectAuthorityAndSecrets(element);
  }
}

void requireShape(bool condition) {
  if (!condition) fail(Code::malformed);
}

// Every key where its transport allows it, every required key present: a key the reviewer did not mean (a
// typo, a field of a later format) refuses the file rather than being ignored.
void validateFrozenSchemaShape(const json::Value& document) {
  // Two members with both names present leaves no room for a third key. The order of the tests
  // matters: "connections" is looked up only once it is known to exist.
  requireShape(document.is_object() && document.size() == 2 && document.contains("version") &&
               document.contains("connections") && document["connections"].is_array());
  for (const auto& record : document["connections"]) {
    requireShape(record.is_object() && record.contains("transport") && record["transport"].is_string());
    const auto& transport = record["transport"].get_ref<const std::string&>();
    const bool http = transport == "streamable_http";
    requireShape(http || transport == "stdio");
    for (const auto& [key, member] : record.items()) {
      // Stdio keys on an HTTP record pass here and are refused later by validateTransport, with a
      // sentence that explains the conflict; the same goes for HTTP keys on a stdio record. The
      // interpreter keys are the exception: on an HTTP record they are malformed at once.
      requireShape(contains(kBaseKeys, key) || contains(kHTTPKeys, key) || contains(kStdioKeys, key) ||
                   (!http && contains(kStdioInterpreterKeys, key)));
    }
    for (const auto key : kBaseKeys) requireShape(record.contains(key));
    if (http) {
      requireShape(record.contains("endpoint"));
    } else {
      for (const auto key : kStdioKeys) requireShape(record.contains(key));
    }
    requireShape(record["grants"].is_array());
    for (const auto& grant : record["grants"]) {
      requireShape(grant.is_object());
      for (const auto key : kGrantKeys) requireShape(grant.contains(key));
      for (const auto& [key, member] : grant.items()) {
        requireShape(contains(kGrantKeys, key) || key == "companion_capabilities");
      }
      if (!grant.contains("companion_capabilities")) continue;
      const json::Value& companions = grant["companion_capabilities"];
      requireShape(companions.is_array());
      for (const auto& companion : companions) {
        // The exact size together with the presence of each key rules out unknown keys, so no
        // second loop over the members is needed.
        requireShape(companion.is_object() && companion.size() == std::size(kCompanionKeys));
        for (const auto key : kCompanionKeys) requireShape(companion.contains(key));
      }
    }
  }
}

// The limit counts bytes, not characters: 600 two-byte characters are 1200 bytes and are refused.
// A NUL is refused because a process argument is a C string and would end there, so the launched
// argument would be shorter than the reviewed one.
bool validArgument(const std::string& argument) {
  return !argument.empty() && argument.size() <= kMaximumArgumentBytes && text::isValidUtf8(argument) &&
         argument.find('\0') == std::string::npos;
}

// An absent list fails even for a count of 0, so a server without arguments still needs empty
// digest lists. With three arguments, each list must hold exactly three digests.
bool digests(const std::optional<std::vector<std::string>>& list, std::size_t count) {
  return list && list->size() == count && std::all_of(list->begin(), list->end(), Checks::isSHA256);
}

bool presentDigest(const std::optional<std::string>& digest) { return digest && Checks::isSHA256(*digest); }

void validateTransport(const MCPConnectionRecord& record) {
  if (record.transport == PersonalContextTransport::streamableHTTP) {
    // Each launch field must be absent, not merely empty, because a record describes one transport
    // only. The auth reference is optional, but has to be a valid token when given.
    const bool valid = !record.executablePath && !record.executableDigest && !record.executableIdentityDigest &&
                       !record.launchArguments && !record.launchArgumentDigests &&
                       !record.launchArgumentIdentityDigests && !record.launchCWD && !record.launchCWDIdentityDigest &&
                       !record.interpreterPath && !record.interpreterDigest &&
                       record.endpoint && Checks::validHTTPEndpoint(*record.endpoint) &&
                       (!record.authReference || Checks::validToken(*record.authReference)) &&
                       Checks::isSHA256(record.sinkIdentityDigest);
    if (!valid) failConnection(kHTTPText);
    return;
  }
  // The chain relies on short-circuiting: each optional is tested before it is dereferenced, and
  // launchArguments must be proven present before its size sets the length of both digest lists.
  // The has_value comparison makes the interpreter path and digest come together or not at all.
  const bool valid =
      record.executablePath && Checks::validCanonicalAbsolutePath(*record.executablePath) &&
      presentDigest(record.executableDigest) && presentDigest(record.executableIdentityDigest) &&
      record.launchArguments && record.launchArguments->size() <= kMaximumArguments &&
      std::all_of(record.launchArguments->begin(), record.launchArguments->end(), validArgument) &&
      digests(record.launchArgumentDigests, record.launchArguments->size()) &&
      digests(record.launchArgumentIdentityDigests, record.launchArguments->size()) && record.launchCWD &&
      Checks::validCanonicalAbsolutePath(*record.launchCWD) && presentDigest(record.launchCWDIdentityDigest) &&
      !record.endpoint && !record.authReference && Checks::isSHA256(record.sinkIdentityDigest) &&
      record.interpreterPath.has_value() == record.interpreterDigest.has_value() &&
      (!record.interpreterPath || Checks::validCanonicalAbsolutePath(*record.interpreterPath)) &&
      (!record.interpreterDigest || Checks::isSHA256(*record.interpreterDigest));
  if (!valid) failConnection(kStdioText);
}

// Checks the rules common to all roles first, then those of the role. The earlier IDs come from
// the same record only, so grants of different connections may share a grant ID.
void validateGrant(const MCPConnectionGrant& grant, const MCPConnectionRecord& record,
                   const std::set<std::string>& earlierGrantIDs) {
  const auto capabilities = grant.capabilities();
  std::set<std::string> names;
  // The grant repeats its record's revocation generation and must agree with it: a record raised
  // to 5 with a grant still at 4 is refused, so both are edited together.
  bool common = Checks::validToken(grant.grantID) && !earlierGrantIDs.contains(grant.grantID) &&
                grant.primitive == MCPPrimitive::tool && capabilities.size() <= kMaximumCapabilities &&
                !grant.namespaces.empty() && !grant.scopes.empty() &&
                grant.revocationGeneration == record.revocationGeneration;
  for (const auto& capability : capabilities) {
    // The insert doubles as the duplicate test, so a companion cannot reuse the name of the
    // grant's own tool or of another companion.
    common = common && names.insert(capability.capabilityName).second && Checks::validToken(capability.capabilityName) &&
             Checks::isSHA256(capability.inputSchemaDigest) && Checks::isSHA256(capability.outputSchemaDigest);
  }
  common = common && std::all_of(grant.namespaces.begin(), grant.namespaces.end(),
                                 [](const std::string& name) { return Checks::validNamespace(name); });
  if (!common) failConnection(kGrantText);

  if (grant.role == MCPFrozenRole::memoryWriteV1) {
    // Each effect class may occur once and at least one must not be read. A write tool with a read
    // tool passes; two write tools fail on the second insert, and a read tool alone fails because
    // nothing mutates. The order of the tools is free, so the grant's own tool may be the read
    // one.
    std::set<MCPEffectClass> effects;
    bool mutates = false;
    bool valid = true;
    for (const auto& capability : capabilities) {
      valid = valid && effects.insert(capability.effectClass).second;
      mutates = mutates || capability.effectClass != MCPEffectClass::read;
      // The reconcile tool only asks whether an earlier write took effect: nothing personal goes with it.
      valid = valid && !(capability.effectClass == MCPEffectClass::read && capability.permitsRemoteEgress);
    }
    if (!valid || !mutates) failConnection(kMemoryWriteText);
  } else if (capabilities.size() != 1 || capabilities.front().effectClass != MCPEffectClass::read) {
    // Reached by each role other than memory write. An empty companion list is accepted here,
    // since the count is then still 1.
    failConnection(kContextSearchText);
  }
}

// The order decides which error is reported, and the transport fields are checked before a digest
// is computed over them.
void validate(const MCPConnectionRecord& record) {
  const bool identity = Checks::validToken(record.connectionID) && Checks::validToken(record.sourceID) &&
                        Checks::validServerIdentity(record.serverIdentity) &&
                        (record.transport == PersonalContextTransport::stdio ||
                         record.transport == PersonalContextTransport::streamableHTTP) &&
                        record.grants.size() <= kMaximumGrants;
  if (!identity) failConnection(kIdentityText);
  validateTransport(record);
  // Recomputed from the record's own transport fields, so editing one that enters the binding
  // without renewing the digest refuses the record. A binding that yields no digest is refused as
  // well.
  const auto sink = MCPConnectionSinkIdentity::sinkIdentityDigest(record.sinkBinding());
  if (!sink || *sink != record.sinkIdentityDigest) failConnection(kSinkText);
  std::set<std::string> grantIDs;
  for (const auto& grant : record.grants) {
    validateGrant(grant, record, grantIDs);
    grantIDs.insert(grant.grantID);
  }
  // A second pass, so a fault inside any single grant is reported before a repeated role.
  std::set<MCPFrozenRole> roles;
  for (const auto& grant : record.grants) {
    if (!roles.insert(grant.role).second) failConnection(kRoleText);
  }
}

// Turns file errors into configuration errors, except that a file not found is reported through
// the flag. The flag is needed because empty bytes alone would not tell a missing file from an
// empty one, which goes on to the parser.
Bytes readConfiguration(const std::filesystem::path& file, bool& missing) {
  try {
    return SecureLocalFile::read(file, MCPConnectionManager::maximumFileBytes);
  } catch (const SecureLocalFileFailure& failure) {
    switch (failure.code()) {
      case SecureLocalFileError::notFound:
        missing = true;
        return {};
      case SecureLocalFileError::symbolicLink:
        // No break is needed after these calls, because fail never returns.
        fail(Code::symbolicLink);
      case SecureLocalFileError::tooLarge:
        fail(Code::tooLarge);
      default:
        fail(Code::insecurePermissions);
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<const MCPConnectionManager> MCPConnectionManager::load(const std::filesystem::path& file) {
  bool missing = false;
  const Bytes bytes = readConfiguration(file, missing);
  // Goes through the same constructor, so a default document must carry version 1 for a missing
  // file to be accepted.
  if (missing) return std::make_shared<const MCPConnectionManager>(MCPConnectionsDocument{});
  json::Value parsed;
  MCPConnectionsDocument document;
  try {
    parsed = json::parse(ByteView(bytes));
  } catch (const json::JsonException&) {
    fail(Code::malformed);
  }
  // Runs before the shape check so that a forbidden key is reported by name; otherwise it would be
  // refused as an unknown key, with the plain malformed error.
  rejectAuthorityAndSecrets(parsed);
  validateFrozenSchemaShape(parsed);
  try {
    // Keys are known to be right by now, but values of the wrong type or with unknown names can
    // still throw, and they are reported as malformed too.
    document = MCPConnectionsDocument::fromJson(parsed);
  } catch (const json::JsonException&) {
    fail(Code::malformed);
  }
  return std::make_shared<const MCPConnectionManager>(document);
}

// The version is checked before any record, so a document of another version is reported as such
// and not by whichever rule it breaks first.
MCPConnectionManager::MCPConnectionManager(const MCPConnectionsDocument& document) {
  if (document.version != 1) fail(Code::unsupportedVersion);
  if (document.connections.size() > kMaximumConnections) {
    failConnection("At most 32 MCP connections may be configured.");
  }
  std::set<std::string> sourceIDs;
  for (const auto& record : document.connections) {
    validate(record);
    // Two records sharing either ID are refused, not merged. A source ID has to lead to a single
    // record, and the map is keyed by connection ID only, so source IDs need a set of their own.
    if (recordsByID_.contains(record.connectionID) || sourceIDs.contains(record.sourceID)) {
      failConnection("MCP connection_id and source_id must be unique.");
    }
    sourceIDs.insert(record.sourceID);
    recordsByID_.emplace(record.connectionID, record);
  }
  // Built only after all records have passed. The transport is the sole test, so a stdio record is
  // listed whatever its enabled flag or grants say.
  std::vector<std::string> stdioConnections;
  for (const auto& [connectionID, record] : recordsByID_) {
    if (record.transport == PersonalContextTransport::stdio) stdioConnections.push_back(connectionID);
  }
  stdioLaunchRevocationAuthority_ = MCPStdioLaunchRevocationAuthority::make(stdioConnections);
}

// The authority is shared and may outlive the manager, so dropping the pointer would not be enough
// to end its launches. The pointer is set by then, because a constructor that throws never leads
// to this destructor.
MCPConnectionManager::~MCPConnectionManager() { stdioLaunchRevocationAuthority_->disable(); }

}  // namespace roridud
