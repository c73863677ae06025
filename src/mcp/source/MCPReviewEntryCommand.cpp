/*
 * Builds a connection record and a source entry from command-line options, observes the real
 * server once with them, and prints both with the observed values filled in. Data flows one way:
 * the arguments become a draft record through the digest command, the draft yields a loaded source
 * and a provisional manager, and the coroutine observe uses both to return what the server
 * reported. That observation then replaces the draft's placeholders, and a second manager
 * evaluates the finished record before anything is printed. The order matters, because the launch
 * needs an admission from the provisional manager and grants need digests known only after the
 * observation.
 */
#include "mcp/source/MCPReviewEntryCommand.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "base/Json.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Text.hpp"
#include "base/UniqueDescriptor.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "mcp/client/MCPStdioJSONRPCTransport.hpp"
#include "mcp/policy/MCPConnectionEvaluation.hpp"
#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/policy/MCPConnectionRecord.hpp"
#include "mcp/policy/MCPConnectionValueChecks.hpp"
#include "mcp/policy/MCPReviewDigestCommand.hpp"
#include "mcp/source/MCPContextSource.hpp"

namespace roridud {

namespace {

constexpr const char* kUsage =
    "usage: roridud --mcp-digest --source-id ID [--display-name NAME] [--search-tool TOOL]\n"
    "                            [--write-tool TOOL --reconcile-tool TOOL] [--data-class CLASS]...\n"
    "                            [--server-identity ID] [--cwd DIR] PROGRAM [ARGUMENT...]\n"
    "       roridud --mcp-digest --source-id ID [the same options] --endpoint URL [--auth-ref NAME]\n";

// The identity the binding is digested under until the server has said its own.
constexpr const char* kUnobservedIdentity = "unobserved";

// Sets the reason and returns 1 in one step, so that a refusal is a single return statement. Usage
// errors do not go through here: they put kUsage on `error` and end with 64.
int refuseReview(std::string& error, const std::string& reason) {
  error = "roridud: " + reason + "\n";
  return 1;
}

// A private folder for the source entry the loader reads, removed with everything in it.
class PrivateFolder {
 public:
  // mkdtemp replaces the X characters inside `pattern` itself, so the string holds the real folder
  // name only after the call succeeds. On failure path_ stays empty, which is what run tests. A
  // relative or unset TMPDIR falls back to /tmp.
  PrivateFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/roridud-review-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. The empty
  // check skips the removal when no folder was made.
  ~PrivateFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would own the same folder, and whichever object ended first would delete it under the
  // other.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The first lines of what a server wrote to its standard error, with control characters shown as "?" so that
// nothing it wrote can steer the user's terminal.
std::string firstLines(int file) {
  std::string bytes(MCPReviewEntryCommand::shownErrorBytes, '\0');
  // Reads from offset 0 explicitly: the descriptor shares its file position with the duplicate
  // handed to the transport, so a plain read would begin wherever the last write through that
  // duplicate ended. An error or an empty file gives an empty string.
  const ssize_t read = ::pread(file, bytes.data(), bytes.size(), 0);
  bytes.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
  bytes = std::string(text::utf8PrefixWithin(bytes, bytes.size()));
  std::string shown;
  std::size_t lines = 0;
  for (const char c : bytes) {
    // The newline that completes the last permitted line ends the loop before it is copied. With a
    // limit of 8, the eighth newline stops the copy, leaving eight lines joined by seven newlines.
    if (c == '\n' && ++lines == MCPReviewEntryCommand::shownErrorLines) break;
    const auto byte = static_cast<unsigned char>(c);
    shown.push_back(byte == '\n' || byte == '\t' || (byte >= 0x20 && byte != 0x7f) ? c : '?');
  }
  while (!shown.empty() && shown.back() == '\n') shown.pop_back();
  return shown;
}

// The observation is what the grants and the evaluation are made from; the tools serve the printed
// list and the text of a refusal.
struct Seen {
  MCPConnectionObservation observation;
  std::map<std::string, MCPNegotiatedTool> tools;
};

// The server started once (stdio) and observed as the program's check observes it.
Task<Seen> observe(std::shared_ptr<MCPContextSource> source, std::shared_ptr<const MCPConnectionManager> manager,
                   std::string connectionID) {
  const std::shared_ptr<MCPJSONRPCTransport> transport = source->transport();
  if (auto* stdio = dynamic_cast<MCPStdioJSONRPCTransport*>(transport.get())) {
    const MCPStdioConfiguration& launch = stdio->configuration();
    // The admission is asked for with the executable, arguments and folder the transport itself
    // holds, so what is admitted is what will be launched. It has to be armed before the ping
    // below, the first request made on this transport.
    MCPStdioLaunchAdmissionIssue issue = manager->issueStdioLaunchAdmission(
        source->manifest().sourceID, {launch.executable, launch.arguments, launch.cwd});
    if (!issue.admission) {
      throw MCPTransportFailure(MCPTransportError::unavailable,
                                "the launch was not admitted (" + issue.evaluation.reason + ")");
    }
    stdio->armLaunchAdmission(std::move(issue.admission));
    // MCP allows a ping before the handshake: the server's own start is given its time here.
    (void)co_await stdio->request("ping", JSONValue::object({}), MCPReviewEntryCommand::coldStartMilliseconds);
  }
  const MCPNegotiatedCapabilities negotiated = co_await source->gate().liveCapabilities(
      transport, source->configuration().protocolVersion, source->manifest().timeoutMilliseconds);
  MCPConnectionObservation observation = co_await source->liveConnectionObservation(connectionID);
  co_return Seen{std::move(observation), negotiated.tools};
}

// Builds the JSON of one grant from a tool's observed digests and effect class. The server
// generation ties it to the connection that was observed, and the revocation generation 1 equals
// the one run puts in the record. Only the namespaces differ in kind between callers: "personal"
// for search, "*" for the memory write.
json::Value grantOf(const std::string& grantID, const char* role, const std::string& tool,
                    const MCPObservedCapability& capability, std::uint64_t generation, json::Value namespaces) {
  return json::Value{{"grant_id", grantID},
                     {"role", role},
                     {"primitive", "tool"},
                     {"capability_name", tool},
                     {"input_schema_digest", capability.inputSchemaDigest},
                     {"output_schema_digest", capability.outputSchemaDigest},
                     {"effect_class", std::string(rawValue(capability.effectClass))},
                     {"namespaces", std::move(namespaces)},
                     {"scopes", json::Value::array({"personal"})},
                     {"permits_remote_egress", capability.permitsRemoteEgress},
                     {"revocation_generation", 1},
                     {"server_generation", generation}};
}

}  // namespace

int MCPReviewEntryCommand::run(const std::vector<std::string>& arguments,
                               const PersonalContextSourceLoader::HTTPTransportFactory& http, std::string& output,
                               std::string& error) {
  static const std::set<std::string> kOwnOptions = {"--source-id",  "--display-name",   "--search-tool",
                                                    "--write-tool", "--reconcile-tool", "--data-class",
                                                    "--server-identity"};
  std::map<std::string, std::string> options;
  std::vector<std::string> dataClasses;
  std::vector<std::string> binding;
  std::size_t next = 0;
  bool usable = true;
  // Parsing stops at the first argument that is not one of these options, so everything from there
  // on belongs to the binding. For "--source-id notes --cwd /srv prog", options gets notes and the
  // binding is "--cwd /srv prog". A program's own arguments are therefore never taken as options
  // here, even when they share a name.
  while (next + 1 < arguments.size() && kOwnOptions.contains(arguments[next])) {
    if (arguments[next] == "--data-class") {
      dataClasses.push_back(arguments[next + 1]);
    } else if (!options.emplace(arguments[next], arguments[next + 1]).second) {
      // emplace refuses a key already present, so giving an option twice is a usage error; only
      // --data-class may repeat.
      usable = false;
    }
    next += 2;
  }
  binding.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
  // Comparing the two lookups for equality accepts both tools or neither, since a write grant
  // needs its reconcile tool as companion.
  usable = usable && options.contains("--source-id") && !binding.empty() &&
           options.contains("--write-tool") == options.contains("--reconcile-tool");
  if (!usable) {
    error = kUsage;
    return 64;
  }
  const std::string sourceID = options["--source-id"];
  // Checked before use because the identifier goes into both entries and is the stem of the grant
  // names, such as "notes.search" and "notes.memory".
  if (!MCPConnectionValueChecks::validToken(sourceID)) {
    return refuseReview(error, "the source identifier holds 1 to 128 letters, digits, '.', '_', ':' or '-'");
  }
  const std::string displayName = options.contains("--display-name") ? options["--display-name"] : sourceID;
  if (dataClasses.empty()) dataClasses.emplace_back("fact");

  // The launch or endpoint, bound as the digest command binds it.
  std::vector<std::string> command = {"--server-identity", kUnobservedIdentity};
  command.insert(command.end(), binding.begin(), binding.end());
  std::string printed;
  // A usage error from the digest command is answered with this command's own usage text, because
  // the user never typed the inner command. Other failures keep the message already placed on
  // `error`.
  if (const int status = MCPReviewDigestCommand::run(command, printed, error); status != 0) {
    if (status == 64) error = kUsage;
    return status;
  }
  json::Value record = json::parse(printed);
  const bool stdio = record.at("transport") == "stdio";

  // The launch or endpoint is copied from the digested record and not from the raw arguments, so
  // the source entry and the connection record describe the same server.
  json::Value source{{"source_id", sourceID},
                     {"display_name", displayName},
                     {"transport", record.at("transport")},
                     {"read_capabilities", options.contains("--search-tool") ? json::Value::array({"keyword_search"})
                                                                             : json::Value::array()},
                     {"trust_zone", "external_personal"},
                     {"data_classes", dataClasses},
                     {"retention_policy", "kept by the server until deleted there"}};
  if (stdio) {
    source["executable"] = record.at("executable_path");
    source["arguments"] = record.at("launch_arguments");
    source["cwd"] = record.at("launch_cwd");
  } else {
    source["endpoint"] = record.at("endpoint");
    if (record.contains("auth_ref")) source["auth_ref"] = record.at("auth_ref");
  }
  if (options.contains("--search-tool")) source["search_tool"] = options["--search-tool"];
  if (options.contains("--write-tool")) {
    source["write_capabilities"] = json::Value::array({"upsert_facts"});
    source["write_tool"] = options["--write-tool"];
    source["reconcile_tool"] = options["--reconcile-tool"];
  }
  // Completes the draft enough to be parsed and to ask for a launch admission. The grants stay
  // empty and the identity stays "unobserved" until the server has been seen.
  record.update({{"connection_id", sourceID},
                 {"source_id", sourceID},
                 {"adapter", "2025-11-25"},
                 {"trust_basis", "user_installed"},
                 {"enabled", true},
                 {"revocation_generation", 1},
                 {"grants", json::Value::array()}});

  // The source entry as the program reads it: the loader refuses here what it would refuse at launch.
  const PrivateFolder folder;
  if (folder.path().empty()) return refuseReview(error, "a private temporary folder cannot be made");
  const std::filesystem::path file = folder.path() / "context-sources.json";
  // The stream is a temporary that closes at the end of this statement, so the whole file is
  // written before the loader opens it.
  std::ofstream(file) << json::Value{{"version", 1}, {"sources", json::Value::array({source})}}.dump();
  ::chmod(file.c_str(), 0600);
  std::shared_ptr<MCPContextSource> loaded;
  std::shared_ptr<const MCPConnectionManager> reviewing;
  try {
    const auto sources = PersonalContextSourceLoader::load(OwnerID("review"), file, SystemClock::shared(), http);
    // Anything but exactly one source of the MCP kind leaves `loaded` null, which is refused after
    // the try block.
    loaded = sources.size() == 1 ? std::dynamic_pointer_cast<MCPContextSource>(sources.front()) : nullptr;
    reviewing = std::make_shared<const MCPConnectionManager>(
        MCPConnectionsDocument{1, {MCPConnectionRecord::fromJson(record)}});
  } catch (const std::exception& refused) {
    return refuseReview(error, std::string("the server cannot be named so: ") + refused.what());
  }
  if (!loaded) return refuseReview(error, "the server cannot be named so");

  UniqueDescriptor standardError;
  auto* child = dynamic_cast<MCPStdioJSONRPCTransport*>(loaded->transport().get());
  if (child != nullptr) {
    standardError = UniqueDescriptor(::memfd_create("roridud-review-stderr", MFD_CLOEXEC));
    // The transport gets a duplicate while this function keeps its own descriptor, so the text can
    // still be read once the process has been retired. The minimum of 3 keeps the duplicate off
    // the standard streams. If no memory file can be made, the review goes on and a refusal simply
    // lacks the excerpt.
    if (standardError.valid()) child->keepStandardError(UniqueDescriptor(::fcntl(standardError.get(), F_DUPFD_CLOEXEC, 3)));
  }
  std::promise<Outcome<Seen>> done;
  std::future<Outcome<Seen>> seen = done.get_future();
  SerialQueue queue("com.internal.roridud.mcp-review");
  spawn<Seen>(queue, observe(loaded, reviewing, sourceID),
              [&done](Outcome<Seen>&& outcome) { done.set_value(std::move(outcome)); });
  // Blocks the calling thread until the callback delivers. A failed observation arrives as an
  // Outcome without a value, not as an exception from get(), so the process below is retired in
  // both cases.
  Outcome<Seen> outcome = seen.get();
  // The server ran only to be observed.
  if (child != nullptr) {
    child->retireProcess(child->connectionGeneration(),
                         MCPTransportFailure(MCPTransportError::unavailable, "MCP stdio review ended."));
  }
  if (!outcome.hasValue()) {
    std::string reason = "the server could not be observed";
    try {
      // The error is held as an exception pointer, and rethrowing it is how its message is
      // reached.
      std::rethrow_exception(outcome.error());
    } catch (const std::exception& failure) {
      reason += std::string(": ") + failure.what();
    }
    const std::string lines = standardError.valid() ? firstLines(standardError.get()) : std::string();
    if (!lines.empty()) {
      reason += "\nits standard error began:\n" + lines;
      if (lines.find("(deleted)") != std::string::npos) {
        reason += "\nnode follows the script's private copy to a deleted file: start node with "
                  "--preserve-symlinks-main before the script";
      }
    }
    return refuseReview(error, reason);
  }
  const Seen observed = std::move(outcome).value();
  const MCPConnectionObservation& observation = observed.observation;
  // An exact comparison: an expected "notes:1.0" does not accept "notes:1.1". Without the option,
  // whatever the server reports is taken, subject to the check that follows.
  if (options.contains("--server-identity") && options["--server-identity"] != observation.serverIdentity) {
    return refuseReview(error, "the server reports itself as \"" + observation.serverIdentity + "\", not \"" +
                             options["--server-identity"] + "\"");
  }
  if (!MCPConnectionValueChecks::validServerIdentity(observation.serverIdentity)) {
    return refuseReview(error, "the server reports an identity no review can hold");
  }

  json::Value grants = json::Value::array();
  // Gives a pointer into the observation, which `observed` keeps alive to the end of run, or null
  // when the server showed no such capability.
  const auto capability = [&](const std::string& tool) -> const MCPObservedCapability* {
    const auto found = observation.capabilities.find(tool);
    return found == observation.capabilities.end() ? nullptr : &found->second;
  };
  // Only a tool whose answers have a declared shape can be reviewed: its output schema is what the grant binds.
  const auto unlisted = [&](const std::string& tool) {
    std::string listed;
    // Names only tools with both digests, as those are the ones a user could choose instead. If
    // "find" has both and "ping" lacks an output schema, the message lists just "find".
    for (const auto& [name, seen] : observed.tools) {
      if (seen.inputSchemaDigest && seen.outputSchemaDigest) listed += (listed.empty() ? "" : ", ") + name;
    }
    return "the server lists no tool " + tool + " with input and output schemas (those it lists: " +
           (listed.empty() ? std::string("none") : listed) + ")";
  };
  const std::uint64_t generation = observation.serverGeneration;
  if (options.contains("--search-tool")) {
    const auto* search = capability(options["--search-tool"]);
    if (search == nullptr) return refuseReview(error, unlisted(options["--search-tool"]));
    grants.push_back(grantOf(sourceID + ".search", "context.search.v1", options["--search-tool"], *search, generation,
                             json::Value::array({"personal"})));
  }
  if (options.contains("--write-tool")) {
    const auto* write = capability(options["--write-tool"]);
    const auto* reconcile = capability(options["--reconcile-tool"]);
    if (write == nullptr || reconcile == nullptr) {
      // When both tools are absent the write tool is named, so the user hears of the reconcile
      // tool only once the write tool is right.
      return refuseReview(error, unlisted(write == nullptr ? options["--write-tool"] : options["--reconcile-tool"]));
    }
    json::Value grant = grantOf(sourceID + ".memory", "memory.write.v1", options["--write-tool"], *write, generation,
                                json::Value::array({"*"}));
    // The reconcile tool gets no grant of its own; it travels inside the write grant with its own
    // digests and effect class.
    grant["companion_capabilities"] = json::Value::array(
        {json::Value{{"capability_name", options["--reconcile-tool"]},
                     {"input_schema_digest", reconcile->inputSchemaDigest},
                     {"output_schema_digest", reconcile->outputSchemaDigest},
                     {"effect_class", std::string(rawValue(reconcile->effectClass))},
                     {"permits_remote_egress", reconcile->permitsRemoteEgress}}});
    grants.push_back(std::move(grant));
  }
  // Replaces the draft's placeholders with observed values. This must precede the evaluation
  // below, which has to judge the record in its final form.
  record["server_identity"] = observation.serverIdentity;
  record["sink_identity_digest_sha256"] = observation.sinkIdentityDigest;
  record["grants"] = std::move(grants);
  // Judged as the program will judge it: what is printed is ready against the server as it was seen.
  try {
    // A new manager is needed because the earlier one was built from the draft, without grants or
    // a real identity. Parsing the record again also catches values the record format refuses,
    // which end in the catch below.
    const MCPConnectionManager reviewed(MCPConnectionsDocument{1, {MCPConnectionRecord::fromJson(record)}});
    const MCPConnectionEvaluation evaluation = reviewed.evaluate(sourceID, &observation);
    if (evaluation.disposition != MCPConnectionDisposition::ready) {
      return refuseReview(error, "the server as seen would not be ready under this review (" + evaluation.reason + ")");
    }
  } catch (const std::exception& refused) {
    return refuseReview(error, std::string("the review cannot be written: ") + refused.what());
  }

  json::Value tools = json::Value::object();
  for (const auto& [name, tool] : observed.tools) {
    json::Value entry = json::Value::object();
    // A tool without a schema is still printed, with null for that digest, so the list shows why
    // it could not be granted.
    entry["input_schema_digest"] = tool.inputSchemaDigest ? json::Value(*tool.inputSchemaDigest) : json::Value();
    entry["output_schema_digest"] = tool.outputSchemaDigest ? json::Value(*tool.outputSchemaDigest) : json::Value();
    tools[name] = std::move(entry);
  }
  json::Value entries = json::Value::object();
  entries["mcp-connections.json"] = std::move(record);
  entries["context-sources.json"] = std::move(source);
  entries["server_generation"] = generation;
  entries["tools"] = std::move(tools);
  // The only write to `output`, reached after every check has passed, so a refused review leaves
  // the caller's string as it was.
  output = entries.dump(2) + "\n";
  return 0;
}

}  // namespace roridud
