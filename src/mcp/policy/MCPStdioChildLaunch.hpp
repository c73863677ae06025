#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "agents/process/ChildProcess.hpp"
#include "base/Error.hpp"
#include "mcp/policy/MCPPreparedStdioLaunch.hpp"
#include "mcp/policy/MCPStdioLaunchAdmission.hpp"
#include "mcp/policy/MCPTransportError.hpp"

namespace roridud {

// A child started and proven under one consumed admission: the process, the material it was admitted with (the
// digests its transport reports while the child is current), and the revocation lease, still held, so that the
// connection's launch authority cannot move before the caller has installed the child. The caller releases the
// lease on the thread that started the child.
struct MCPStdioStartedChild {
  std::shared_ptr<ChildProcess> process;
  MCPStdioLaunchAdmissionMaterial material;
  std::unique_ptr<MCPStdioLaunchRevocationLease> revocationLease;
};

// The launch half of a stdio MCP server's cold start: consumes the armed admission for exactly the configured
// launch, prepares it (the private snapshot on descriptor 3), starts the program in a process group of its
// own with the given standard input and output, its standard error on /dev/null and an environment of only PATH,
// HOME, TMPDIR, USER, LOGNAME, SHELL, LANG and LC_ALL (as this process has them), re-checks every admitted
// file and proves the running child; only then is the child handed over. Any refusal after the start ends the
// child's whole process group before it throws, and on every failing path the snapshot's descriptor is closed
// and the revocation lease released, on the calling thread, before returning; on success the snapshot is closed
// and the lease handed back held.
// Threading: any thread; the admission's manager runs one launch at a time (its lease), so a second launch of
// the same manager waits here.
class MCPStdioChildLaunch {
 public:
  MCPStdioChildLaunch() = delete;

  using Verifier = std::function<void(pid_t, std::uint64_t processGeneration, const MCPPreparedStdioLaunch&)>;

  // Throws MCPTransportFailure. The child's standard error goes to `standardError`, or to /dev/null with -1.
  [[nodiscard]] static MCPStdioStartedChild start(MCPStdioLaunchAdmission& admission,
                                                  const MCPStdioConfiguration& configuration,
                                                  std::uint64_t processGeneration, int standardInput,
                                                  int standardOutput, const Verifier& verifier,
                                                  int standardError = -1);
};

}  // namespace roridud
