/*
 * Turns a stored connection record into a launch admission by measuring the file system again and
 * comparing each result with the record. `make` runs the checks in sequence: requested
 * coordinates, executable, working directory, argument digests, the combined sink digest, the
 * bound arguments, the executable's kind and finally the authority's epoch. The helpers report
 * failure as an empty optional, which `make` turns into a null pointer. Script executables go
 * through `interpreterLine`, which may search $PATH, and end at `nativeRuntime`, as native ones
 * do.
 */
#include "mcp/policy/MCPStdioLaunchAdmissionFactory.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/Text.hpp"
#include "mcp/policy/MCPConnectionSinkIdentity.hpp"
#include "mcp/policy/MCPExactLaunchPath.hpp"

namespace roridud {

namespace {

constexpr std::int64_t kInterpreterLineBytes = 4096;
constexpr std::size_t kMaximumProgramNameBytes = 128;
// Two adjacent literals, because a hex escape takes every hex digit that follows: in "\x7fELF" the
// E would become part of the escape.
constexpr std::string_view kElfMagic = "\x7f" "ELF";

// The identity is captured through the descriptor just opened, so the open and the capture concern
// the same file even if the path is replaced in between.
std::optional<MCPBoundLaunchFileIdentity> captureFileAt(const std::string& path) {
  const UniqueDescriptor file = MCPExactLaunchPath::open(path, false);
  if (!file.valid()) return std::nullopt;
  return MCPBoundLaunchFileIdentity::capture(path, file.get());
}

// Chooses between literal and file for one argument. The reviewed digests decide first; the file
// system is asked only when neither equals the literal digest, so a file that later appears under
// a literal's name does not change its meaning.
std::optional<MCPBoundLaunchArgument> boundArgument(const std::string& argument, const std::string& cwd,
                                                    const std::string& reviewedDigest,
                                                    const std::string& reviewedIdentityDigest) {
  if (argument.starts_with('/')) {
    auto identity = captureFileAt(argument);
    if (!identity) return std::nullopt;
    return MCPBoundLaunchFileArgument{argument, std::move(*identity)};
  }
  const auto literal = MCPConnectionSinkIdentity::literalArgumentSHA256(argument);
  const bool asDigest = literal && *literal == reviewedDigest;
  const bool asIdentity = literal && *literal == reviewedIdentityDigest;
  if (asDigest && asIdentity) return MCPBoundLaunchLiteralArgument{argument, *literal};
  if (asDigest != asIdentity) return std::nullopt;  // reviewed half as a literal, half as a file
  // The root directory is special only to avoid a double slash: "a.js" gives "/a.js" under "/" and
  // "/srv/a.js" under "/srv".
  if (auto identity = captureFileAt(cwd == "/" ? "/" + argument : cwd + "/" + argument)) {
    return MCPBoundLaunchFileArgument{argument, std::move(*identity)};
  }
  // A failed capture does not prove that the name is free, so only an explicit Absent allows a
  // literal. Its digest equals neither reviewed one here, so the comparison of identity digests in
  // `make` still refuses it.
  const auto observed = MCPConnectionSinkIdentity::relativeFileSHA256(argument, cwd);
  if (!std::holds_alternative<MCPConnectionSinkIdentity::Absent>(observed) || !literal) return std::nullopt;
  return MCPBoundLaunchLiteralArgument{argument, *literal};
}

// The pieces of an interpreter line after "#!", split at white space; nothing when it is not UTF-8.
std::optional<std::vector<std::string>> interpreterLinePieces(const Bytes& prefix) {
  std::string line(prefix.begin(), prefix.end());
  // Cut before decoding, so bytes after the first line need not be UTF-8. Without a line break the
  // whole prefix counts as the line.
  line = line.substr(0, line.find_first_of("\r\n"));
  const auto scalars = text::decodeUtf8(line);
  if (!scalars) return std::nullopt;
  std::vector<std::string> pieces;
  std::u32string piece;
  // Skips "#!", which the caller has already checked; a shorter string would make substr throw.
  // "#! /bin/sh -e" yields "/bin/sh" and "-e".
  for (const char32_t c : scalars->substr(2)) {
    if (text::isWhitespaceOrNewline(c)) {
      if (!piece.empty()) pieces.push_back(text::encodeUtf8(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  // The last piece has no white space after it to push it.
  if (!piece.empty()) pieces.push_back(text::encodeUtf8(piece));
  return pieces;
}

}  // namespace

std::optional<std::vector<MCPBoundLaunchArgument>> MCPStdioLaunchAdmissionFactory::boundArguments(
    const std::vector<std::string>& arguments, const std::string& cwd,
    const std::optional<std::vector<std::string>>& reviewedDigests,
    const std::optional<std::vector<std::string>>& reviewedIdentityDigests) {
  // Absent lists are refused even when there are no arguments; equal sizes make the indexing below
  // valid.
  if (!reviewedDigests || !reviewedIdentityDigests || reviewedDigests->size() != arguments.size() ||
      reviewedIdentityDigests->size() != arguments.size()) {
    return std::nullopt;
  }
  std::vector<MCPBoundLaunchArgument> bound;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    auto argument = boundArgument(arguments[i], cwd, (*reviewedDigests)[i], (*reviewedIdentityDigests)[i]);
    if (!argument) return std::nullopt;
    bound.push_back(std::move(*argument));
  }
  return bound;
}

// Keeps the order of the arguments, since the result is compared element by element with the
// reviewed list. One file without a durable digest voids the whole list.
std::optional<std::vector<std::string>> MCPStdioLaunchAdmissionFactory::boundArgumentIdentityDigests(
    const std::vector<MCPBoundLaunchArgument>& arguments) {
  std::vector<std::string> digests;
  for (const auto& argument : arguments) {
    if (const auto* literal = std::get_if<MCPBoundLaunchLiteralArgument>(&argument)) {
      digests.push_back(literal->digest);
      continue;
    }
    auto digest = std::get<MCPBoundLaunchFileArgument>(argument).identity.durableIdentitySHA256();
    if (!digest) return std::nullopt;
    digests.push_back(std::move(*digest));
  }
  return digests;
}

std::optional<MCPRuntimeCodeIdentity> MCPStdioLaunchAdmissionFactory::nativeRuntime(const std::string& path) {
  auto runtime = MCPRuntimeCodeIdentity::capture(path);
  if (!runtime) return std::nullopt;
  // A file shorter than four bytes cannot equal the magic and is refused as well.
  const auto magic = runtime->fileIdentity.prefix(static_cast<std::int64_t>(kElfMagic.size()));
  if (!magic || std::string(magic->begin(), magic->end()) != kElfMagic) return std::nullopt;
  return runtime;
}

std::optional<MCPStdioLaunchAdmissionFactory::InterpreterLine> MCPStdioLaunchAdmissionFactory::interpreterLine(
    const Bytes& prefix) {
  if (prefix.size() < 2 || prefix[0] != '#' || prefix[1] != '!') return std::nullopt;
  const auto pieces = interpreterLinePieces(prefix);
  if (!pieces || pieces->empty()) return std::nullopt;
  InterpreterLine line;
  std::optional<std::string> path;
  if ((*pieces)[0] == "/usr/bin/env") {
    // Exactly one name may follow env: "#!/usr/bin/env python3" is looked up on $PATH, while
    // "#!/usr/bin/env -S python3 -u" has four pieces and is refused.
    if (pieces->size() != 2) return std::nullopt;
    path = resolveFromPATH((*pieces)[1]);
  } else {
    if (!(*pieces)[0].starts_with('/') || pieces->size() > 2) return std::nullopt;
    // Resolves links, so the path compared with the reviewed one is the real program's and not an
    // alias such as a linked /bin/sh.
    path = MCPExactLaunchPath::canonicalRealPath((*pieces)[0]);
    if (pieces->size() == 2) line.argument = (*pieces)[1];
  }
  if (!path) return std::nullopt;
  line.interpreterPath = std::move(*path);
  return line;
}

std::optional<MCPReviewedExecutableKind> MCPStdioLaunchAdmissionFactory::executableKind(
    const MCPBoundLaunchFileIdentity& executable, const std::optional<std::string>& reviewedInterpreterPath,
    const std::optional<std::string>& reviewedInterpreterDigest) {
  const auto prefix = executable.prefix(kInterpreterLineBytes);
  if (!prefix) return std::nullopt;
  if (prefix->size() < 2 || (*prefix)[0] != '#' || (*prefix)[1] != '!') {
    // A reviewed interpreter means the file was a script at review time; a native program in its
    // place is refused.
    if (reviewedInterpreterPath || reviewedInterpreterDigest) return std::nullopt;
    auto runtime = nativeRuntime(executable.path);
    if (!runtime) return std::nullopt;
    return MCPNativeExecutable{std::move(*runtime)};
  }
  // The interpreter was bound at review time: one that an earlier $PATH entry or a replaced file now puts in
  // its place is refused.
  auto line = interpreterLine(*prefix);
  // Comparing a string with an empty optional yields unequal, so a script reviewed without an
  // interpreter path is refused here too.
  if (!line || line->interpreterPath != reviewedInterpreterPath || !reviewedInterpreterDigest) return std::nullopt;
  auto interpreter = nativeRuntime(line->interpreterPath);
  if (!interpreter || interpreter->fileIdentity.contentSHA256 != *reviewedInterpreterDigest) return std::nullopt;
  return MCPScriptExecutable{std::move(*interpreter), std::move(line->argument)};
}

std::optional<std::string> MCPStdioLaunchAdmissionFactory::resolveFromPATH(const std::string& name) {
  // A slash would let the name leave the $PATH entry it is joined to, as "../x" does.
  if (name.empty() || name.size() > kMaximumProgramNameBytes || !text::isValidUtf8(name) ||
      name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  const std::string entries = path == nullptr ? "" : path;
  std::size_t start = 0;
  while (start <= entries.size()) {
    // `find` gives npos for the last entry, which min turns into the string's length. For
    // "/usr/bin:/bin" (13 bytes) `end` is 8, then 13; `start` becomes 9, then 14, which ends the
    // loop.
    const std::size_t end = std::min(entries.find(':', start), entries.size());
    const std::string entry = entries.substr(start, end - start);
    start = end + 1;
    if (!entry.starts_with('/')) continue;  // relative entries (and empty ones) never name a reviewed program
    const std::string candidate = entry == "/" ? "/" + name : entry + "/" + name;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    const auto canonical = MCPExactLaunchPath::canonicalRealPath(candidate);
    // A script or a directory can pass the access check but not this one; the search then goes on
    // with the next entry.
    if (canonical && nativeRuntime(*canonical)) return canonical;
  }
  return std::nullopt;
}

std::shared_ptr<MCPStdioLaunchAdmission> MCPStdioLaunchAdmissionFactory::make(
    const MCPConnectionRecord& record, const MCPStdioLaunchCoordinates& coordinates,
    const std::shared_ptr<MCPStdioLaunchRevocationAuthority>& revocationAuthority) {
  if (record.transport != PersonalContextTransport::stdio || !record.enabled || !revocationAuthority) return nullptr;
  // The caller must ask for precisely what was reviewed, before any file is touched.
  if (record.executablePath != coordinates.executable || record.launchArguments != coordinates.arguments ||
      record.launchCWD != coordinates.cwd) {
    return nullptr;
  }
  auto executable = captureFileAt(coordinates.executable);
  if (!executable || record.executableDigest != executable->contentSHA256 ||
      executable->durableIdentitySHA256() != record.executableIdentityDigest) {
    return nullptr;
  }
  auto cwd = MCPBoundLaunchDirectoryIdentity::capture(coordinates.cwd);
  if (!cwd || MCPConnectionSinkIdentity::directoryIdentitySHA256(coordinates.cwd) != record.launchCWDIdentityDigest) {
    return nullptr;
  }
  // The record's identity digests are an input here, and the result must equal its other list, so
  // the two lists are checked together.
  if (MCPConnectionSinkIdentity::launchArgumentDigests(coordinates.arguments, coordinates.cwd,
                                                       record.launchArgumentIdentityDigests) !=
      record.launchArgumentDigests) {
    return nullptr;
  }
  // An absent list becomes an empty one, which passes the size check when there are no arguments;
  // `boundArguments` receives the original optionals and refuses it.
  const auto reviewedDigests = record.launchArgumentDigests.value_or(std::vector<std::string>{});
  const auto reviewedIdentityDigests = record.launchArgumentIdentityDigests.value_or(std::vector<std::string>{});
  if (coordinates.arguments.size() != reviewedDigests.size() ||
      coordinates.arguments.size() != reviewedIdentityDigests.size()) {
    return nullptr;
  }
  // Rebuilds the binding from the requested coordinates, the measured content digest and record
  // fields. Its digest covers them together, so fields that match singly must also belong to the
  // reviewed sink.
  MCPSinkBinding sink;
  sink.transport = PersonalContextTransport::stdio;
  sink.serverIdentity = record.serverIdentity;
  sink.executablePath = coordinates.executable;
  sink.executableDigest = executable->contentSHA256;
  sink.executableIdentityDigest = record.executableIdentityDigest;
  sink.launchArguments = coordinates.arguments;
  sink.launchArgumentDigests = reviewedDigests;
  sink.launchArgumentIdentityDigests = reviewedIdentityDigests;
  sink.launchCWD = coordinates.cwd;
  sink.launchCWDIdentityDigest = record.launchCWDIdentityDigest;
  if (MCPConnectionSinkIdentity::sinkIdentityDigest(sink) != record.sinkIdentityDigest) return nullptr;

  auto arguments = boundArguments(coordinates.arguments, coordinates.cwd, record.launchArgumentDigests,
                                  record.launchArgumentIdentityDigests);
  if (!arguments || boundArgumentIdentityDigests(*arguments) != record.launchArgumentIdentityDigests) return nullptr;
  // Needs `executable` intact, so it must run before the material below takes it by move.
  auto kind = executableKind(*executable, record.interpreterPath, record.interpreterDigest);
  if (!kind) return nullptr;
  // Read after the file checks. If the authority is disabled later, the epoch is gone and
  // `consume` gets no lease.
  const auto epoch = revocationAuthority->epochForIssue(record.connectionID);
  if (!epoch) return nullptr;
  auto configuration = MCPStdioConfiguration::make(coordinates.executable, coordinates.arguments, coordinates.cwd);
  if (!configuration) return nullptr;

  // The values are positional and must follow the member order of the material; several neighbours
  // share a type, so a swap would still compile. Braces evaluate left to right, so the uptime is
  // read last and the age does not include the checks above.
  return std::make_shared<MCPStdioLaunchAdmission>(MCPStdioLaunchAdmissionMaterial{
      Uuid::random(),
      record.connectionID,
      record.sourceID,
      record.revocationGeneration,
      record.sinkIdentityDigest,
      std::move(*configuration),
      std::move(*executable),
      record.executableIdentityDigest.value_or(""),
      std::move(*kind),
      std::move(*arguments),
      reviewedDigests,
      reviewedIdentityDigests,
      std::move(*cwd),
      record.launchCWDIdentityDigest.value_or(""),
      revocationAuthority,
      *epoch,
      MCPStdioLaunchAdmission::uptimeNanoseconds()});
}

}  // namespace roridud
