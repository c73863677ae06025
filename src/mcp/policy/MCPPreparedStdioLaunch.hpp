#pragma once

#include <string>
#include <vector>

#include "base/UniqueDescriptor.hpp"
#include "mcp/policy/MCPBoundLaunchDirectoryIdentity.hpp"
#include "mcp/policy/MCPBoundLaunchFileIdentity.hpp"
#include "mcp/policy/MCPRuntimeCodeIdentity.hpp"
#include "mcp/policy/MCPStdioLaunchAdmission.hpp"

namespace roridud {

// The exact process an admitted stdio launch becomes, every bound identity verified one last time. The child
// never opens a reviewed script or file argument by its path: the file is copied, while proven unchanged, into
// a private, unlinked, read-only snapshot that the child inherits as descriptor 3 and names as "/dev/fd/3" (its
// standard error stays free for its own messages). At most one such file per launch. A script's interpreter and
// a native program are started by their canonical paths and proven afterwards (MCPChildLaunchVerifier).
// Threading: a move-only value owning the snapshot's descriptor; prepare blocks on the file system.
struct MCPPreparedStdioLaunch {
  // Where the child finds the launch file.
  static constexpr int inheritedDescriptorNumber = 3;
  static constexpr const char* inheritedDescriptorPath = "/dev/fd/3";

  struct InheritedFile {
    UniqueDescriptor descriptor;  // read-only at offset 0, close-on-exec in this process
    MCPBoundLaunchFileIdentity identity;  // of the snapshot itself, path "<unlinked-launch-snapshot>"
  };

  std::string executablePath;
  std::vector<std::string> arguments;  // after the program's name
  MCPRuntimeCodeIdentity expectedRuntime;
  MCPBoundLaunchDirectoryIdentity cwd;
  std::vector<InheritedFile> inheritedFiles;

  // Throws MCPStdioLaunchIdentityFailure: launchBindingChanged (a bound file, the folder or a literal changed),
  // unsupportedExecutable (two different files would have to be inherited), snapshotUnavailable.
  [[nodiscard]] static MCPPreparedStdioLaunch prepare(const MCPStdioLaunchAdmissionMaterial& material);
  // The executable, the working folder and every bound argument (a file by its identity, a literal by its
  // digest) are still what was admitted.
  [[nodiscard]] static bool admittedFilesUnchanged(const MCPStdioLaunchAdmissionMaterial& material);
};

// The private snapshots of launch files.
// Threading: stateless; any thread.
class MCPInheritedLaunchFile {
 public:
  MCPInheritedLaunchFile() = delete;

  // The snapshot of the file at the identity's path, opened exactly and proven to be that identity.
  [[nodiscard]] static MCPPreparedStdioLaunch::InheritedFile open(const MCPBoundLaunchFileIdentity& reviewed);
  // Copies the open reviewed file into a new owner-only file of the per-user temporary folder, proving the
  // source unchanged across the copy, makes it read-only, reopens it and unlinks it: no named snapshot outlives
  // the call. `source` is not closed.
  [[nodiscard]] static MCPPreparedStdioLaunch::InheritedFile makePrivateReadOnlySnapshot(
      int source, const MCPBoundLaunchFileIdentity& reviewed);
  // $XDG_RUNTIME_DIR when it is a folder only its owner (this user) may enter, else $TMPDIR when absolute, else
  // /tmp.
  [[nodiscard]] static std::string temporaryFolder();
};

}  // namespace roridud
