/*
 * Turns one JSON file into ready context sources, or throws at the first problem. Loading reads
 * the bytes under a size limit, walks the whole tree for secret and owner keys, checks the fixed
 * shape, and decodes every entry into a Record before it builds any source. Building then checks
 * the rules that span several fields, fills a manifest and a tool configuration, and makes the
 * transport the entry names. The stages must keep this order, since decoding looks up some
 * required keys on the strength of the shape check. No state is kept between calls.
 */
#include "mcp/source/PersonalContextSourceLoader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "base/JSONValue.hpp"
#include "base/RawValueEnum.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/SecureLocalFileError.hpp"
#include "base/Text.hpp"
#include "context/ContextSourceError.hpp"
#include "mcp/client/MCPAuthorizationProviding.hpp"
#include "mcp/client/MCPStdioJSONRPCTransport.hpp"
#include "mcp/client/MCPStreamableHTTPTransport.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

using Code = ContextSourceConfigurationErrorCode;
namespace config_error = context_source_configuration_error;

std::string_view describe(ContextSourceConfigurationErrorCode code) {
  switch (code) {
    case Code::insecurePermissions: return "Context source config must be owned by this user and mode 0600.";
    case Code::symbolicLink: return "Context source config may not be a symbolic link.";
    case Code::tooLarge: return "Context source config exceeded the size bound.";
    case Code::unsupportedVersion: return "Context source config version is unsupported.";
    case Code::tooManySources: return "Context source config contains too many sources.";
    // These have no fixed sentence; the functions below compose one from the detail at hand.
    case Code::invalidSource:
    case Code::inlineSecretForbidden:
    case Code::ownerOverrideForbidden: return "";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // still warn when a new code lacks a case.
  return "";
}

ContextSourceConfigurationError config_error::invalidSource(std::string sentence) {
  return ContextSourceConfigurationError(Code::invalidSource, std::move(sentence));
}
ContextSourceConfigurationError config_error::inlineSecretForbidden(std::string_view key) {
  return ContextSourceConfigurationError(Code::inlineSecretForbidden,
                                         "Inline secret field " + std::string(key) + " is forbidden; use auth_ref.");
}
ContextSourceConfigurationError config_error::ownerOverrideForbidden(std::string_view key) {
  return ContextSourceConfigurationError(Code::ownerOverrideForbidden,
                                         "Owner field " + std::string(key) + " is forbidden in context source config.");
}

namespace {

constexpr std::string_view kMalformed = "Context source config is malformed.";
constexpr std::string_view kShape = "Context source config has an unsupported shape.";
constexpr std::string_view kManifest = "Context source manifest is invalid.";
constexpr std::string_view kAuthRef = "auth_ref is not an opaque Keychain reference.";
constexpr std::string_view kFrozenTools = "Frozen context.search.v1 or memory.write.v1 tools do not match the manifest.";
constexpr std::string_view kStdio = "STDIO source requires absolute executable and cwd.";
constexpr std::string_view kHTTP = "Streamable HTTP source requires one endpoint.";

// Compared with the whole lowercased key: "API_KEY" is caught by "api_key", while "token_hint" is
// left to the later checks. Entries must be lowercase to match at all.
constexpr std::array<std::string_view, 9> kSecretKeys = {"token",         "api_key", "apikey",     "secret",     "password",
                                                        "authorization", "bearer",  "credential", "credentials"};
constexpr std::array<std::string_view, 4> kOwnerKeys = {"owner", "owner_id", "user", "user_id"};
constexpr std::array<std::string_view, 7> kSecretFlags = {"--token",    "--api-key",       "--apikey", "--secret",
                                                         "--password", "--authorization", "--header"};
// The array size must equal the number of names: a larger one would leave empty names at the end,
// and an empty key would then pass as known. A key listed here but not read in decodeRecord would
// be accepted and ignored.
constexpr std::array<std::string_view, 22> kSourceKeys = {
    "source_id",         "display_name", "transport",  "auth_ref",     "read_capabilities", "write_capabilities",
    "trust_zone",        "data_classes", "supports_delete", "supports_citations", "timeout_ms", "retention_policy",
    "executable",        "arguments",    "cwd",        "endpoint",     "protocol_version",  "search_tool",
    "write_tool",        "delete_tool",  "reconcile_tool", "capability_egress"};
constexpr std::array<std::string_view, 7> kRequiredKeys = {"source_id",  "display_name", "transport",
                                                          "read_capabilities", "trust_zone", "data_classes",
                                                          "retention_policy"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view key) {
  // Compares whole strings, case included, so callers lowercase the key first where case must not
  // matter.
  return std::ranges::find(list, key) != list.end();
}

// Because these never return, callers need no return statement after them, and code below a failed
// check can rely on the check having held.
[[noreturn]] void refuseMalformed() { throw config_error::invalidSource(std::string(kMalformed)); }
[[noreturn]] void badShape() { throw config_error::invalidSource(std::string(kShape)); }
[[noreturn]] void refuse(std::string_view sentence) { throw config_error::invalidSource(std::string(sentence)); }

json::Value parseDocument(const Bytes& bytes) {
  try {
    // Views the bytes in place as text. Whatever the parser throws becomes the one malformed
    // sentence, so no parser detail, which might quote the file, reaches the message.
    return JSONValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).value();
  } catch (const std::exception&) {
    refuseMalformed();
  }
}

// Every key at any depth, before its value is walked: secrets first, then owner fields.
void rejectAuthorityAndSecrets(const json::Value& value) {
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      // Only the comparison uses the lowercased copy; the error names the key as the file spells
      // it. The walk also covers the tool names inside "capability_egress", so a tool called
      // "user" is refused as an owner field.
      const std::string lowered = text::lowercased(key);
      if (listed(kSecretKeys, lowered)) throw config_error::inlineSecretForbidden(key);
      if (listed(kOwnerKeys, lowered)) throw config_error::ownerOverrideForbidden(key);
      rejectAuthorityAndSecrets(child);
    }
  } else if (value.is_array()) {
    for (const auto& child : value) rejectAuthorityAndSecrets(child);
  }
}

void validateFrozenSchemaShape(const json::Value& document) {
  // Two members, with both names present, means exactly these two: a third key is refused even
  // when it would be harmless.
  if (!document.is_object() || document.size() != 2 || !document.contains("version") || !document.contains("sources")) {
    badShape();
  }
  const json::Value& sources = document.at("sources");
  if (!sources.is_array()) badShape();
  for (const json::Value& source : sources) {
    if (!source.is_object()) badShape();
    for (const auto& [key, child] : source.items()) {
      // Case counts here, unlike in the secret walk: "Source_ID" is an unknown key and refuses the
      // file.
      if (!listed(kSourceKeys, key)) badShape();
    }
    for (std::string_view required : kRequiredKeys) {
      // Tests presence only. A required key set to null passes here and is refused as malformed
      // when its type is read.
      if (!source.contains(std::string(required))) badShape();
    }
  }
}

// Typed reading of one member; a wrong type or an unknown enumeration string is the malformed file. An
// optional member given as null counts as absent.
const json::Value* optionalMember(const json::Value& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}
std::string requiredString(const json::Value& object, const char* key) {
  const auto found = object.find(key);
  // An empty string is accepted at this point; load refuses an empty source_id later.
  if (found == object.end() || !found->is_string()) refuseMalformed();
  return found->get<std::string>();
}
std::optional<std::string> optionalString(const json::Value& object, const char* key) {
  const json::Value* value = optionalMember(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) refuseMalformed();
  return value->get<std::string>();
}
std::optional<bool> optionalBool(const json::Value& object, const char* key) {
  const json::Value* value = optionalMember(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) refuseMalformed();
  return value->get<bool>();
}
std::int64_t integerOf(const json::Value& value) {
  // Reads every number as a double, so 2.0 and 2e0 both give 2, while 1.5 is refused. The bound is
  // 2^53 - 1, the end of the range in which a double holds each integer exactly; it also keeps the
  // cast below within range. 9007199254740992 is therefore refused.
  if (!value.is_number()) refuseMalformed();
  const double number = value.get<double>();
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9'007'199'254'740'991.0) {
    refuseMalformed();
  }
  return static_cast<std::int64_t>(number);
}
std::vector<std::string> stringArray(const json::Value& value) {
  // Null is refused like any other wrong type; an empty array gives an empty list.
  if (!value.is_array()) refuseMalformed();
  std::vector<std::string> strings;
  for (const json::Value& element : value) {
    if (!element.is_string()) refuseMalformed();
    strings.push_back(element.get<std::string>());
  }
  return strings;
}
template <class E>
E enumOf(const std::string& text) {
  const auto value = fromRawValue<E>(text);
  if (!value) refuseMalformed();
  return *value;
}
template <class E>
std::set<E> enumSet(const json::Value& value) {
  std::set<E> set;
  // Duplicates collapse without an error, but one unknown name refuses the whole file.
  for (const std::string& text : stringArray(value)) set.insert(enumOf<E>(text));
  return set;
}

// One entry as the file writes it, every type checked.
struct Record {
  std::string sourceID;
  std::string displayName;
  PersonalContextTransport transport = PersonalContextTransport::stdio;
  std::optional<std::string> authReference;
  std::set<ContextReadCapability> readCapabilities;
  std::set<ContextWriteCapability> writeCapabilities;
  ContextTrustZone trustZone = ContextTrustZone::externalPersonal;
  std::set<std::string> dataClasses;
  // Kept optional so that an absent value can be told from a written false; buildSource picks the
  // default.
  std::optional<bool> supportsDelete;
  std::optional<bool> supportsCitations;
  // As written in the file; buildSource brings it into range.
  std::optional<std::int64_t> timeoutMilliseconds;
  std::string retentionPolicy;
  std::optional<std::string> executable;
  std::optional<std::vector<std::string>> arguments;
  std::optional<std::string> cwd;
  std::optional<std::string> endpoint;
  std::optional<std::string> protocolVersion;
  std::optional<std::string> searchTool;
  std::optional<std::string> writeTool;
  std::optional<std::string> deleteTool;
  std::optional<std::string> reconcileTool;
  // Absent and empty differ: an absent map skips the comparison with the tool names, while an
  // empty one must match them and so refuses an entry that names a tool.
  std::optional<std::map<std::string, bool>> capabilityEgress;
};

// Checks types only. Rules that tie fields together wait for buildSource, so a wrong type in the
// last entry is found before the first entry is built.
Record decodeRecord(const json::Value& object) {
  Record record;
  record.sourceID = requiredString(object, "source_id");
  record.displayName = requiredString(object, "display_name");
  record.transport = enumOf<PersonalContextTransport>(requiredString(object, "transport"));
  record.authReference = optionalString(object, "auth_ref");
  // The lookup throws the JSON library's own error when the key is missing, so
  // validateFrozenSchemaShape must have run first. The same holds for "data_classes" below.
  record.readCapabilities = enumSet<ContextReadCapability>(object.at("read_capabilities"));
  // Absent or null leaves the set empty, meaning no write capability; the read capabilities must
  // be an array, though it may be empty.
  if (const json::Value* write = optionalMember(object, "write_capabilities")) {
    record.writeCapabilities = enumSet<ContextWriteCapability>(*write);
  }
  record.trustZone = enumOf<ContextTrustZone>(requiredString(object, "trust_zone"));
  // The strings can be moved out because the vector is a temporary that lives just as long as the
  // loop.
  for (std::string& dataClass : stringArray(object.at("data_classes"))) record.dataClasses.insert(std::move(dataClass));
  record.supportsDelete = optionalBool(object, "supports_delete");
  record.supportsCitations = optionalBool(object, "supports_citations");
  if (const json::Value* timeout = optionalMember(object, "timeout_ms")) record.timeoutMilliseconds = integerOf(*timeout);
  record.retentionPolicy = requiredString(object, "retention_policy");
  record.executable = optionalString(object, "executable");
  if (const json::Value* arguments = optionalMember(object, "arguments")) record.arguments = stringArray(*arguments);
  record.cwd = optionalString(object, "cwd");
  record.endpoint = optionalString(object, "endpoint");
  record.protocolVersion = optionalString(object, "protocol_version");
  record.searchTool = optionalString(object, "search_tool");
  record.writeTool = optionalString(object, "write_tool");
  record.deleteTool = optionalString(object, "delete_tool");
  record.reconcileTool = optionalString(object, "reconcile_tool");
  if (const json::Value* egress = optionalMember(object, "capability_egress")) {
    if (!egress->is_object()) refuseMalformed();
    std::map<std::string, bool> map;
    for (const auto& [tool, permits] : egress->items()) {
      if (!permits.is_boolean()) refuseMalformed();
      map.emplace(tool, permits.get<bool>());
    }
    record.capabilityEgress = std::move(map);
  }
  return record;
}

bool opaqueReference(std::string_view reference) {
  // The limit counts bytes, not characters.
  if (reference.empty() || reference.size() > 128) return false;
  const auto scalars = text::decodeUtf8(reference);
  // Text that does not decode is refused. "mail.work-1" passes, while "mail/work" and "mail work"
  // fail on the slash and the space.
  return scalars && std::ranges::all_of(*scalars, [](char32_t c) {
           return c == U'.' || c == U'_' || c == U'-' || (c != 0 && text::isAlphanumeric(c));
         });
}

// An empty tool name counts as missing, so it cannot satisfy a capability.
bool present(const std::optional<std::string>& tool) { return tool && !tool->empty(); }

// Expects the citation and delete flags with their defaults already applied, not the raw optionals
// of the record.
void checkToolsAgainstCapabilities(const Record& record, bool supportsCitations, bool supportsDelete) {
  // A source that reads must name its search tool and support citations, so writing
  // "supports_citations" as false beside a read capability refuses the file.
  if (!record.readCapabilities.empty() && (!present(record.searchTool) || !supportsCitations)) refuse(kFrozenTools);
  if (record.writeCapabilities.contains(ContextWriteCapability::upsertFacts) && !present(record.writeTool)) {
    refuse(kFrozenTools);
  }
  // The delete flag and the delete capability must agree in both directions. The flag defaults to
  // false, so an entry with the capability has to set it to true itself, and the flag without the
  // capability is refused too.
  const bool deletes = record.writeCapabilities.contains(ContextWriteCapability::deleteRecords);
  if (deletes && (!supportsDelete || !present(record.deleteTool))) refuse(kFrozenTools);
  if (supportsDelete && !deletes) refuse(kFrozenTools);
  // The map must name exactly the tools of the entry, no more and no fewer; its true or false
  // values play no part here. With tools "find" and "store", a map holding only "find" is refused.
  // Two fields that share one tool name need a single key, because both sides are sets.
  if (record.capabilityEgress) {
    std::set<std::string> tools;
    for (const auto* tool : {&record.searchTool, &record.writeTool, &record.deleteTool, &record.reconcileTool}) {
      if (*tool) tools.insert(**tool);
    }
    std::set<std::string> keys;
    for (const auto& [tool, permits] : *record.capabilityEgress) keys.insert(tool);
    if (keys != tools) refuse(kFrozenTools);
  }
}

// A launch argument that could carry a credential: "-H", or a flag of the list (before any "=").
bool secretArgument(const std::string& argument) {
  // Empty, longer than 1024 bytes, or holding a NUL also counts as secret, which refuses the file.
  // "-H" is tested before lowercasing, so "-h" is not caught by this line.
  if (argument.empty() || argument.size() > 1024 || argument.find('\0') != std::string::npos || argument == "-H") {
    return true;
  }
  std::string_view flag = argument;
  if (const std::size_t equals = flag.find('='); equals != std::string_view::npos) {
    // The first non-empty piece before an "=".
    std::size_t start = 0;
    while (start < flag.size() && flag[start] == '=') ++start;
    // For "--token=abc" the piece runs from 0 to 7 and gives "--token". For "=--token=x" it starts
    // at 1, ends at 8 and gives the same flag. An argument made only of "=" yields an empty piece,
    // which is not listed.
    const std::size_t end = flag.find('=', start);
    flag = flag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  }
  // A flag without "=" is compared whole, so "--Token" followed by its value as a separate
  // argument is refused on the flag itself.
  return listed(kSecretFlags, text::lowercased(flag));
}

// Runs the checks that need several fields, from the general ones to those of the transport, and
// makes the transport only after its own fields have passed. A caller sees the first failure only,
// so moving a check changes which sentence a file with two problems gets.
std::shared_ptr<PersonalContextSource> buildSource(const Record& record, const OwnerID& ownerID, Clock& clock,
                                                   const PersonalContextSourceLoader::HTTPTransportFactory& httpTransport) {
  const std::optional<std::string> displayName =
      SafeSpeechPolicy::sanitizeField(record.displayName, PersonalContextSourceLoader::maximumDisplayNameCharacters);
  if (!displayName) refuse(kManifest);
  if (record.protocolVersion && *record.protocolVersion != MCPContextConfiguration::stableProtocolVersion) {
    refuse(kManifest);
  }
  // The enumeration may decode a transport that a file must not ask for; such a value is well
  // typed but refused here.
  if (record.transport != PersonalContextTransport::stdio &&
      record.transport != PersonalContextTransport::streamableHTTP) {
    refuse(kManifest);
  }
  // Comes before the split by transport, so a stdio entry with a badly formed reference gets this
  // sentence, and one with a well formed reference gets the stdio sentence.
  if (record.authReference && !opaqueReference(*record.authReference)) refuse(kAuthRef);
  // Without an explicit value, a source with any read capability is taken to support citations,
  // and a source with none is not.
  const bool supportsCitations = record.supportsCitations.value_or(!record.readCapabilities.empty());
  const bool supportsDelete = record.supportsDelete.value_or(false);
  checkToolsAgainstCapabilities(record, supportsCitations, supportsDelete);

  PersonalContextSourceManifest manifest;
  manifest.sourceID = record.sourceID;
  // The cleaned name goes on, never the raw one from the file.
  manifest.displayName = *displayName;
  manifest.transport = record.transport;
  manifest.authReference = record.authReference;
  manifest.readCapabilities = record.readCapabilities;
  manifest.writeCapabilities = record.writeCapabilities;
  manifest.trustZone = record.trustZone;
  manifest.dataClasses = record.dataClasses;
  manifest.supportsDelete = supportsDelete;
  manifest.supportsCitations = supportsCitations;
  // A value out of range is adjusted, not refused: 0 becomes 1, 9000 becomes 5000, and an absent
  // one becomes 2000.
  manifest.timeoutMilliseconds =
      std::clamp<std::int64_t>(record.timeoutMilliseconds.value_or(PersonalContextSourceLoader::defaultTimeoutMilliseconds),
                               1, PersonalContextSourceLoader::maximumTimeoutMilliseconds);
  manifest.retentionPolicy = record.retentionPolicy;
  // A starting value stamped with the time of loading, not the result of asking the server.
  manifest.health = ContextSourceHealth{ContextSourceHealthState::healthy, clock.wallNow(), ""};

  MCPContextConfiguration configuration;
  configuration.protocolVersion = record.protocolVersion.value_or(std::string(MCPContextConfiguration::stableProtocolVersion));
  configuration.searchToolName = record.searchTool;
  configuration.writeToolName = record.writeTool;
  configuration.deleteToolName = record.deleteTool;
  configuration.reconcileToolName = record.reconcileTool;
  configuration.capabilityEgress = record.capabilityEgress.value_or(std::map<std::string, bool>{});

  std::shared_ptr<MCPJSONRPCTransport> transport;
  if (record.transport == PersonalContextTransport::stdio) {
    // Fields that belong to HTTP refuse a stdio entry instead of being ignored, even an auth_ref
    // that is valid in itself.
    if (record.endpoint || record.authReference || !record.executable || !record.cwd) refuse(kStdio);
    const std::vector<std::string> arguments = record.arguments.value_or(std::vector<std::string>{});
    // More than 16 arguments gives the same error as a secret one. It names the field "arguments",
    // so the text of an argument does not reach the message.
    if (arguments.size() > 16 || std::ranges::any_of(arguments, secretArgument)) {
      throw config_error::inlineSecretForbidden("arguments");
    }
    auto stdio = MCPStdioConfiguration::make(*record.executable, arguments, *record.cwd);
    // Leaves as a transport failure, not a configuration error, so a caller that handles only the
    // latter will not catch it.
    if (!stdio) throw MCPTransportFailure(MCPTransportError::unavailable, "MCP stdio requires exact absolute paths.");
    transport = MCPStdioJSONRPCTransport::make(std::move(*stdio));
  } else {
    if (record.executable || !record.endpoint) refuse(kHTTP);
    const auto parsed = boost::urls::parse_uri(*record.endpoint);
    // The endpoint must be a complete URI with a scheme. User information, a query or a fragment
    // refuses it, and a bare "?" at the end already counts as a query.
    if (!parsed || parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) refuse(kHTTP);
    // Calling an empty std::function would throw std::bad_function_call, so its absence is turned
    // into a transport failure first.
    if (!httpTransport) {
      throw MCPTransportFailure(MCPTransportError::unavailable, "MCP Streamable HTTP transport is unavailable.");
    }
    transport = httpTransport(*record.endpoint, record.authReference);
  }
  // The factory comes from the caller and may return null or another kind of transport. This has
  // to run before the manifest and the transport are moved into the source.
  if (!transport || transport->kind() != manifest.transport) {
    throw context_source_error::invalidResponse("MCP transport does not match its source manifest.");
  }
  return std::make_shared<MCPContextSource>(ownerID, std::move(manifest), std::move(configuration),
                                            std::move(transport), clock);
}

}  // namespace

PersonalContextSourceLoader::HTTPTransportFactory PersonalContextSourceLoader::streamableHTTP(
    std::shared_ptr<const MCPAuthorizationProviding> authorization, std::shared_ptr<HttpClient> session) {
  // The closure shares ownership of both objects and hands them to each transport it makes, so all
  // HTTP entries use the same session and the factory can outlive the caller's own pointers.
  return [authorization = std::move(authorization), session = std::move(session)](
             const std::string& endpoint, const std::optional<std::string>& authReference) {
    return std::shared_ptr<MCPJSONRPCTransport>(
        MCPStreamableHTTPTransport::make(endpoint, authReference, authorization, session));
  };
}

std::filesystem::path PersonalContextSourceLoader::defaultPath(const std::filesystem::path& home) {
  return home / ".config" / "roridud" / "context-sources.json";
}

std::vector<std::shared_ptr<PersonalContextSource>> PersonalContextSourceLoader::load(
    const OwnerID& ownerID, const std::filesystem::path& file, Clock& clock, const HTTPTransportFactory& httpTransport) {
  Bytes bytes;
  try {
    bytes = SecureLocalFile::read(file, maximumFileBytes);
  } catch (const SecureLocalFileFailure& failure) {
    switch (failure.code()) {
      // A missing file is the normal case of a user with no sources, not an error.
      case SecureLocalFileError::notFound: return {};
      case SecureLocalFileError::symbolicLink: throw ContextSourceConfigurationError(Code::symbolicLink);
      case SecureLocalFileError::tooLarge: throw ContextSourceConfigurationError(Code::tooLarge);
      // Any other code from the reader, one added later included, surfaces as insecurePermissions
      // unless it gets a case above.
      default: throw ContextSourceConfigurationError(Code::insecurePermissions);
    }
  }
  // Runs before the shape check so that a stray "token" key is reported as a secret and not as an
  // unsupported shape.
  rejectAuthorityAndSecrets(parseDocument(bytes));
  const json::Value document = parseDocument(bytes);
  validateFrozenSchemaShape(document);

  const std::int64_t version = integerOf(document.at("version"));
  std::vector<Record> records;
  for (const json::Value& source : document.at("sources")) records.push_back(decodeRecord(source));
  // Checked after decoding, so a file of version 2 with a wrongly typed field is reported as
  // malformed, not as unsupported.
  if (version != 1) throw ContextSourceConfigurationError(Code::unsupportedVersion);
  if (records.size() > maximumSources) throw ContextSourceConfigurationError(Code::tooManySources);

  std::set<std::string> identities;
  std::vector<std::shared_ptr<PersonalContextSource>> sources;
  for (const Record& record : records) {
    // The length is in bytes. The insertion fails for an identifier already seen, so a second
    // entry with the same source_id refuses the file.
    if (record.sourceID.empty() || record.sourceID.size() > 128 || !identities.insert(record.sourceID).second) {
      refuse(kManifest);
    }
    // If a later entry throws, the sources built so far are released with this local vector, and
    // the caller gets none of them.
    sources.push_back(buildSource(record, ownerID, clock, httpTransport));
  }
  return sources;
}

}  // namespace roridud
