#include "mcp/policy/MCPStdioChildLaunch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <system_error>

#include "mcp/policy/MCPStdioLaunchIdentityError.hpp"

namespace roridud {

namespace {

[[noreturn]] void unavailable(std::string sentence) {
  throw MCPTransportFailure(MCPTransportError::unavailable, std::move(sentence));
}

bool bindingComplete(const MCPStdioLaunchAdmissionMaterial& material) {
  const std::size_t count = material.configuration.arguments.size();
  return material.launchArgumentDigests.size() == count && material.launchArgumentIdentityDigests.size() == count &&
         !material.executableIdentityDigest.empty() && !material.launchCWDIdentityDigest.empty();
}

// How a child that has ended, and is not reaped yet, ended: its exit status or signal, without reaping it; empty
// while it runs.
std::string endOf(const ChildProcess& child) {
  siginfo_t ended{};
  if (::waitid(P_PID, static_cast<id_t>(child.pid()), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) {
    return {};
  }
  if (ended.si_code == CLD_EXITED) return " The server had ended (exit status " + std::to_string(ended.si_status) + ").";
  return " The server had ended (signal " + std::to_string(ended.si_status) + ").";
}

// A started child not (or no longer) accepted: its whole group is ended while the unreaped leader still holds
// the group's number; dropping the last handle then kills the leader through its pidfd and reaps it. A server
// that had already ended says how, the cause of a cold start that lost its child.
[[noreturn]] void endAndFail(std::shared_ptr<ChildProcess> child, bool ownGroup, std::string sentence) {
  sentence += endOf(*child);
  child->signalWhileUnreaped(SIGKILL, ownGroup);
  child.reset();
  unavailable(std::move(sentence));
}

// The server's environment: only these variables of this process's own, by exact name, values unchanged.
std::vector<std::string> serverEnvironment() {
  static constexpr const char* kAllowed[] = {"PATH", "HOME", "TMPDIR", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL"};
  std::vector<std::string> entries;
  for (const char* name : kAllowed) {
    if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
  }
  return entries;
}

}  // namespace

MCPStdioStartedChild MCPStdioChildLaunch::start(MCPStdioLaunchAdmission& admission,
                                                const MCPStdioConfiguration& configuration,
                                                std::uint64_t processGeneration, int standardInput,
                                                int standardOutput, const Verifier& verifier, int standardError) {
  MCPConsumedStdioLaunchAdmission consumed;
  try {
    consumed = admission.consume(configuration, MCPStdioLaunchAdmission::uptimeNanoseconds());
  } catch (const MCPStdioLaunchIdentityFailure&) {
    unavailable("MCP stdio reviewed launch admission is no longer current.");
  }
  // From here the lease is released on every path when `consumed` goes out of scope, on this thread.
  const MCPStdioLaunchAdmissionMaterial& material = consumed.material;
  if (!bindingComplete(material)) unavailable("MCP stdio reviewed launch binding is incomplete.");
  MCPPreparedStdioLaunch prepared;
  try {
    prepared = MCPPreparedStdioLaunch::prepare(material);
  } catch (const MCPStdioLaunchIdentityFailure&) {
    unavailable("MCP stdio reviewed launch files changed before launch.");
  }

  ChildProcess::Launch launch{prepared.executablePath, prepared.arguments, configuration.cwd, standardInput,
                              standardOutput, standardError, true, {}, serverEnvironment()};
  UniqueDescriptor moved;
  for (const auto& inherited : prepared.inheritedFiles) {
    int descriptor = inherited.descriptor.get();
    if (descriptor == MCPPreparedStdioLaunch::inheritedDescriptorNumber) {
      // Given at its own number, the child would keep it only if the spawn cleared close-on-exec itself.
      moved = UniqueDescriptor(::fcntl(descriptor, F_DUPFD_CLOEXEC, 10));
      if (!moved.valid()) unavailable("MCP stdio source could not launch.");
      descriptor = moved.get();
    }
    launch.inheritedDescriptors.emplace_back(descriptor, MCPPreparedStdioLaunch::inheritedDescriptorNumber);
  }
  std::shared_ptr<ChildProcess> child;
  try {
    child = ChildProcess::launch(launch);
  } catch (const std::system_error&) {
    unavailable("MCP stdio source could not launch.");
  }
  if (::getpgid(child->pid()) != child->pid()) endAndFail(child, false, "MCP stdio process group was not isolated.");
  if (!MCPPreparedStdioLaunch::admittedFilesUnchanged(material)) {
    endAndFail(child, true, "MCP stdio reviewed launch path changed during admission.");
  }
  try {
    verifier(child->pid(), processGeneration, prepared);
  } catch (const MCPStdioLaunchIdentityFailure& failure) {
    endAndFail(child, true, "MCP stdio child launch identity was not proven (" + failure.message() + ").");
  } catch (const std::exception&) {
    endAndFail(child, true, "MCP stdio source could not launch.");
  }
  return {std::move(child), std::move(consumed.material), std::move(consumed.revocationLease)};
}

}  // namespace roridud
