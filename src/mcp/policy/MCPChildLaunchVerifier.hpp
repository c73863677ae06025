#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "mcp/policy/MCPBoundLaunchDirectoryIdentity.hpp"
#include "mcp/policy/MCPBoundLaunchFileIdentity.hpp"
#include "mcp/policy/MCPPreparedStdioLaunch.hpp"
#include "mcp/policy/MCPRuntimeCodeIdentity.hpp"

namespace roridud {

// Proves, from what the kernel reports under /proc, that the process just started from a prepared launch is
// the reviewed program: started by this user, born once (its start time read twice, 2 ms apart), running the
// expected executable (the file /proc/PID/exe opens is the expected one, content digest included), mapping it,
// in the bound working folder, and holding the private launch snapshot as descriptor 3. The caller holds the
// child unreaped (and a pidfd on it), so its pid cannot name another process meanwhile.
// Threading: stateless; any thread. Blocks at least 2 ms and hashes the running executable once.
class MCPChildLaunchVerifier {
 public:
  MCPChildLaunchVerifier() = delete;

  // One process's birth: its pid, real user and start time (clock ticks since boot). A process that has ended
  // (a zombie) has none.
  struct Birth {
    pid_t pid = 0;
    uid_t realUser = 0;
    std::uint64_t startTicks = 0;
    friend bool operator==(const Birth&, const Birth&) = default;
  };

  // Throws MCPStdioLaunchIdentityFailure: childBirthIdentityUnproven, childIdentityChanged,
  // childRuntimeCodeUnproven, childExecutableVnodeUnproven, childWorkingDirectoryUnproven,
  // childInheritedFileUnproven, in the order checked; childIdentityChanged for a child that ended (or is no
  // longer the one born) by the time a later check failed.
  static void verify(pid_t pid, std::uint64_t processGeneration, const MCPPreparedStdioLaunch& prepared);

  [[nodiscard]] static std::optional<Birth> processBirth(pid_t pid);
  [[nodiscard]] static bool runningCodeMatches(pid_t pid, const MCPRuntimeCodeIdentity& expected);
  [[nodiscard]] static bool processMapsExecutableVnode(pid_t pid, const MCPBoundLaunchFileIdentity& expected);
  [[nodiscard]] static bool processCWDMatches(pid_t pid, const MCPBoundLaunchDirectoryIdentity& expected);
  [[nodiscard]] static bool inheritedFileMatches(pid_t pid, int descriptor, const MCPBoundLaunchFileIdentity& expected);
};

}  // namespace roridud
