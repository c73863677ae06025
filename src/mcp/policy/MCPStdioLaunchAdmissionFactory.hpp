#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/policy/MCPConnectionEvaluation.hpp"
#include "mcp/policy/MCPConnectionRecord.hpp"
#include "mcp/policy/MCPStdioLaunchAdmission.hpp"
#include "mcp/policy/MCPStdioLaunchRevocationAuthority.hpp"

namespace roridud {

// Decides whether one reviewed stdio record may be launched right now with the coordinates asked for, and if
// so issues the admission carrying the proof: every digest the user reviewed is derived again from the file
// system and must be equal, the program must be code no one but root and its owner can replace (or a script
// whose interpreter is), and the manager's revocation authority must still know the connection. Any refusal is
// no admission; nothing is thrown or logged.
// Threading: stateless; any thread. Takes the authority's lock briefly, so it waits while a launch of the same
// manager holds its lease; a thread holding a lease must not call it.
class MCPStdioLaunchAdmissionFactory {
 public:
  MCPStdioLaunchAdmissionFactory() = delete;

  [[nodiscard]] static std::shared_ptr<MCPStdioLaunchAdmission> make(
      const MCPConnectionRecord& record, const MCPStdioLaunchCoordinates& coordinates,
      const std::shared_ptr<MCPStdioLaunchRevocationAuthority>& revocationAuthority);

  // One bound argument per argument: an absolute path is a file; a relative argument whose literal digest is
  // both reviewed digests is a literal; otherwise a file under `cwd` when one is there, a literal when nothing
  // of that name is, and a refusal of the whole list in every other case.
  [[nodiscard]] static std::optional<std::vector<MCPBoundLaunchArgument>> boundArguments(
      const std::vector<std::string>& arguments, const std::string& cwd,
      const std::optional<std::vector<std::string>>& reviewedDigests,
      const std::optional<std::vector<std::string>>& reviewedIdentityDigests);
  // A file's durable identity digest, a literal's digest.
  [[nodiscard]] static std::optional<std::vector<std::string>> boundArgumentIdentityDigests(
      const std::vector<MCPBoundLaunchArgument>& arguments);
  // Native code (an ELF program, reviewed without an interpreter), or a script whose first line is
  // "#!/ABSOLUTE [ONE-ARGUMENT]" or "#!/usr/bin/env NAME" and leads now to the reviewed interpreter, a native
  // program with the reviewed content digest.
  [[nodiscard]] static std::optional<MCPReviewedExecutableKind> executableKind(
      const MCPBoundLaunchFileIdentity& executable, const std::optional<std::string>& reviewedInterpreterPath,
      const std::optional<std::string>& reviewedInterpreterDigest);

  // The program an interpreter line leads to now (its canonical path; NAME after "/usr/bin/env" through $PATH)
  // and its one argument; nothing when `prefix` (a file's first bytes) is not such a line.
  struct InterpreterLine {
    std::string interpreterPath;
    std::optional<std::string> argument;
  };
  [[nodiscard]] static std::optional<InterpreterLine> interpreterLine(const Bytes& prefix);
  // The code identity of a native (ELF) program at `path`: a script never is the program that runs.
  [[nodiscard]] static std::optional<MCPRuntimeCodeIdentity> nativeRuntime(const std::string& path);
  // The canonical path of the first native program of that name on $PATH (absolute entries only) that may be
  // executed and has a runtime identity.
  [[nodiscard]] static std::optional<std::string> resolveFromPATH(const std::string& name);
};

}  // namespace roridud
