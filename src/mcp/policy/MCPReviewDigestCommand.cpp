/*
 * Works out the binding of one MCP server from command line arguments and prints it as JSON. run
 * splits leading options from the program and its arguments, and the presence of --endpoint picks
 * the HTTP branch over the stdio one. For stdio, stdioBinding checks the names first, then digests
 * the program, its arguments, a script's interpreter and the working folder. The sink digest comes
 * last because it is taken over the filled binding. The first refusal ends the run with its reason
 * in error, and output is written only on success.
 */
#include "mcp/policy/MCPReviewDigestCommand.hpp"

#include <unistd.h>

#include <climits>
#include <map>
#include <optional>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "mcp/policy/MCPBoundLaunchFileIdentity.hpp"
#include "mcp/policy/MCPConnectionSinkIdentity.hpp"
#include "mcp/policy/MCPConnectionValueChecks.hpp"
#include "mcp/policy/MCPStdioLaunchAdmissionFactory.hpp"
#include "mcp/policy/MCPExactLaunchPath.hpp"

namespace roridud {

namespace {

using ValueChecks = MCPConnectionValueChecks;

// The interpreter line is read from the first 4,096 bytes, as a launch reads it.
constexpr std::int64_t kReviewedInterpreterLineBytes = 4096;

constexpr const char* kUsage =
    "usage: roridud --mcp-digest --server-identity ID [--cwd DIR] PROGRAM [ARGUMENT...]\n"
    "       roridud --mcp-digest --server-identity ID --endpoint URL [--auth-ref NAME]\n";

// Returns the exit status, so a check can set the reason and leave in one return statement.
int refuse(std::string& error, const std::string& reason) {
  error = "roridud: " + reason + "\n";
  return 1;
}

// Keeps the order of the list, and an empty one becomes an empty array, so a server without
// arguments still gets its launch keys.
json::Value texts(const std::vector<std::string>& list) {
  json::Value array = json::Value::array();
  for (const auto& text : list) array.push_back(text);
  return array;
}

std::string pathAdvice(const std::string& what, const std::string& path) {
  const auto real = MCPExactLaunchPath::canonicalRealPath(path);
  std::string reason = what + " must be named by its canonical absolute path, without links";
  // The canonical path is added only when it resolves and differs: for a link /opt/tool to
  // /opt/tool-2/run the message ends in ": /opt/tool-2/run".
  if (real && *real != path) reason += ": " + *real;
  return reason;
}

// What a reviewed script's interpreter is bound by: its canonical path and content digest.
struct ReviewedInterpreter {
  std::string path;
  std::string digest;
};

// Needs a non-empty rest, which run has checked before. Returns 0, or 1 with the reason in error;
// the launch fields of binding are filled only after the last check has passed, so a refusal
// leaves them unset.
int stdioBinding(MCPSinkBinding& binding, std::optional<ReviewedInterpreter>& interpreter,
                 const std::vector<std::string>& rest, std::optional<std::string> cwd, std::string& error) {
  const std::string& program = rest.front();
  const std::vector<std::string> arguments(rest.begin() + 1, rest.end());
  // The current folder goes through the same canonical path test below as a folder given with
  // --cwd.
  if (!cwd) {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return refuse(error, "the current folder cannot be read");
    cwd = buffer;
  }
  // A path through a link could never be opened exactly at launch: name the canonical one instead.
  if (!ValueChecks::validCanonicalAbsolutePath(program) || MCPExactLaunchPath::canonicalRealPath(program) != program) {
    return refuse(error, pathAdvice("the program", program));
  }
  if (!ValueChecks::validCanonicalAbsolutePath(*cwd) || MCPExactLaunchPath::canonicalRealPath(*cwd) != *cwd) {
    return refuse(error, pathAdvice("the working folder", *cwd));
  }
  if (arguments.size() > 16) return refuse(error, "a server takes at most 16 arguments");
  for (const auto& argument : arguments) {
    // The limit counts bytes, not characters: 512 two-byte letters fill it and one more letter is
    // refused.
    if (argument.empty() || argument.size() > 1024 || !text::isValidUtf8(argument)) {
      return refuse(error, "each argument holds 1 to 1,024 bytes of UTF-8");
    }
  }
  // Linux allows any bytes but zero and the slash in a file name, while these names end up in JSON
  // text.
  if (!text::isValidUtf8(program) || !text::isValidUtf8(*cwd)) {
    return refuse(error, "the program and the working folder must be named in UTF-8");
  }
  const UniqueDescriptor file = MCPExactLaunchPath::open(program, false);
  // A program that cannot be opened and one whose identity cannot be captured or digested share
  // the one refusal below, since each step yields nothing once the one before it did.
  const auto identity = file.valid() ? MCPBoundLaunchFileIdentity::capture(program, file.get()) : std::nullopt;
  const auto identityDigest = identity ? identity->durableIdentitySHA256() : std::nullopt;
  if (!identityDigest) {
    return refuse(error, "the program " + program +
                             " cannot be bound: it must be a regular file of 1 byte to 512 MiB, reached without links");
  }
  // Each argument is bound twice, by content and by identity. Relative arguments are taken against
  // the working folder, so the same argument may bind differently under another --cwd.
  const auto contents = MCPConnectionSinkIdentity::launchArgumentDigests(arguments, *cwd, std::nullopt);
  const auto identities = MCPConnectionSinkIdentity::launchArgumentIdentityDigests(arguments, *cwd, std::nullopt);
  if (!contents || !identities) {
    return refuse(error,
                  "an argument cannot be bound: an absolute one must name a regular file reached without links, and "
                  "a relative one a regular file under the working folder or nothing there");
  }
  const auto prefix = identity->prefix(kReviewedInterpreterLineBytes);
  if (!prefix) return refuse(error, "the program " + program + " changed while it was read");
  // The size test comes first so that a one-byte program is not read past its end. Without "#!"
  // the program counts as native and interpreter stays empty.
  if (prefix->size() >= 2 && (*prefix)[0] == '#' && (*prefix)[1] == '!') {
    // Resolved once, here: the launch refuses an interpreter line that later leads elsewhere.
    const auto line = MCPStdioLaunchAdmissionFactory::interpreterLine(*prefix);
    const auto runtime = line ? MCPStdioLaunchAdmissionFactory::nativeRuntime(line->interpreterPath) : std::nullopt;
    if (!runtime) {
      return refuse(error,
                    "the script's first line must be \"#!/ABSOLUTE-PATH [ONE-ARGUMENT]\" or \"#!/usr/bin/env NAME\", "
                    "leading to a native program that no one but root and its owner can replace");
    }
    interpreter = ReviewedInterpreter{runtime->canonicalPath, runtime->fileIdentity.contentSHA256};
  }
  const auto folder = MCPConnectionSinkIdentity::directoryIdentitySHA256(*cwd);
  if (!folder) return refuse(error, "the working folder " + *cwd + " cannot be opened without links");
  binding.transport = PersonalContextTransport::stdio;
  binding.executablePath = program;
  binding.executableDigest = identity->contentSHA256;
  binding.executableIdentityDigest = identityDigest;
  binding.launchArguments = arguments;
  binding.launchArgumentDigests = *contents;
  binding.launchArgumentIdentityDigests = *identities;
  binding.launchCWD = *cwd;
  binding.launchCWDIdentityDigest = folder;
  return 0;
}

}  // namespace

int MCPReviewDigestCommand::run(const std::vector<std::string>& arguments, std::string& output, std::string& error) {
  std::map<std::string, std::string> options;
  std::size_t next = 0;
  // A known option is taken only with a value after it. A trailing --cwd therefore stays in rest,
  // and an option given twice ends the loop there; rest then starts with "--", which is a usage
  // error for either transport. Everything from the program on belongs to the server, even an
  // argument named --cwd.
  while (next + 1 < arguments.size() && (arguments[next] == "--server-identity" || arguments[next] == "--cwd" ||
                                         arguments[next] == "--endpoint" || arguments[next] == "--auth-ref")) {
    if (!options.emplace(arguments[next], arguments[next + 1]).second) break;
    next += 2;
  }
  const std::vector<std::string> rest(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
  const bool http = options.contains("--endpoint");
  // Options of the other transport are refused instead of ignored: --cwd with an endpoint,
  // --auth-ref with a program.
  const bool usable = options.contains("--server-identity") &&
                      (http ? rest.empty() && !options.contains("--cwd")
                            : !rest.empty() && !options.contains("--auth-ref") && !rest.front().starts_with("--"));
  if (!usable) {
    error = kUsage;
    return 64;
  }
  MCPSinkBinding binding;
  std::optional<ReviewedInterpreter> interpreter;
  binding.serverIdentity = options["--server-identity"];
  if (!ValueChecks::validServerIdentity(binding.serverIdentity)) {
    return refuse(error,
                  "the server identity must be 1 to 128 bytes, not padded with spaces, without control characters");
  }
  if (http) {
    binding.transport = PersonalContextTransport::streamableHTTP;
    binding.endpoint = options["--endpoint"];
    if (!ValueChecks::validHTTPEndpoint(*binding.endpoint)) {
      return refuse(error,
                    "the endpoint must be an https URL (or http to localhost) with no user, query or fragment");
    }
    if (options.contains("--auth-ref")) {
      binding.authReference = options["--auth-ref"];
      if (!ValueChecks::validToken(*binding.authReference)) {
        return refuse(error, "the credential reference holds 1 to 128 letters, digits, '.', '_', ':' or '-'");
      }
    }
  } else {
    const std::optional<std::string> cwd =
        options.contains("--cwd") ? std::optional<std::string>(options["--cwd"]) : std::nullopt;
    if (const int status = stdioBinding(binding, interpreter, rest, cwd, error); status != 0) return status;
  }
  // Taken from the binding alone; the interpreter is kept beside it and printed under its own two
  // keys.
  const auto sink = MCPConnectionSinkIdentity::sinkIdentityDigest(binding);
  if (!sink) return refuse(error, "the binding cannot be digested");

  json::Value printed = json::Value::object();
  printed["transport"] = std::string(rawValue(binding.transport));
  printed["server_identity"] = binding.serverIdentity;
  if (http) {
    printed["endpoint"] = *binding.endpoint;
    if (binding.authReference) printed["auth_ref"] = *binding.authReference;
  } else {
    // These optionals are set here, since stdioBinding fills them all before it returns 0.
    printed["executable_path"] = *binding.executablePath;
    printed["executable_digest_sha256"] = *binding.executableDigest;
    printed["executable_identity_sha256"] = *binding.executableIdentityDigest;
    printed["launch_arguments"] = texts(*binding.launchArguments);
    printed["launch_argument_digests_sha256"] = texts(*binding.launchArgumentDigests);
    printed["launch_argument_identity_digests_sha256"] = texts(*binding.launchArgumentIdentityDigests);
    printed["launch_cwd"] = *binding.launchCWD;
    printed["launch_cwd_identity_sha256"] = *binding.launchCWDIdentityDigest;
    // A native program prints neither key.
    if (interpreter) {
      printed["interpreter_path"] = interpreter->path;
      printed["interpreter_digest_sha256"] = interpreter->digest;
    }
  }
  printed["sink_identity_digest_sha256"] = *sink;
  output = printed.dump(2) + "\n";
  return 0;
}

}  // namespace roridud
