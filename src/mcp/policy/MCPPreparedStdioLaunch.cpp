/*
 * Turns admitted launch material into a launch whose bound file is no longer read through its
 * path. The material is first compared with the present files; then the bound file's bytes are
 * copied to a temporary file, checked against the reviewed hash and size, unlinked and kept as an
 * open read-only descriptor. The arguments name that descriptor where the file stood. Mismatches
 * and system errors leave as exceptions, and the owning objects release descriptors and the
 * temporary name on the way out.
 */
#include "mcp/policy/MCPPreparedStdioLaunch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "mcp/policy/MCPConnectionSinkIdentity.hpp"
#include "mcp/policy/MCPExactLaunchPath.hpp"
#include "mcp/policy/MCPStdioLaunchIdentityError.hpp"

namespace roridud {

namespace {

using PrepareError = MCPStdioLaunchIdentityError;

constexpr std::size_t kCopyChunkBytes = 65'536;
constexpr const char* kUnlinkedSnapshotPath = "<unlinked-launch-snapshot>";

[[noreturn]] void failPreparation(PrepareError code) { throw MCPStdioLaunchIdentityFailure(code); }

// Hands the descriptor back through `opened`, so the caller goes on reading the file that was
// identified; opening the path again could reach another one.
std::optional<MCPBoundLaunchFileIdentity> captureExactly(const std::string& path, UniqueDescriptor& opened) {
  opened = MCPExactLaunchPath::open(path, false);
  if (!opened.valid()) return std::nullopt;
  return MCPBoundLaunchFileIdentity::capture(path, opened.get());
}

// The snapshot's name while it has one: removed on every path out, unless the snapshot was unlinked.
class NamedSnapshot {
 public:
  explicit NamedSnapshot(std::string path) : path_(std::move(path)) {}
  ~NamedSnapshot() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  NamedSnapshot(const NamedSnapshot&) = delete;
  NamedSnapshot& operator=(const NamedSnapshot&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool unlink() {
    const bool removed = ::unlink(path_.c_str()) == 0;
    // Cleared even when the removal failed, so the destructor does not try a second time; the
    // caller learns of the failure from the result.
    path_.clear();
    return removed;
  }

 private:
  std::string path_;
};

// Copies from the current offsets, so both must stand at 0. With a reviewed size of 100,000, reads
// of 65,536 and 34,464 bytes pass. A file one byte longer brings the total to 100,001 and fails
// before that chunk is written; one that ends at 99,999 fails after the loop.
void copyExactly(int source, int target, std::int64_t reviewedSize) {
  std::vector<char> buffer(kCopyChunkBytes);
  std::int64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failPreparation(PrepareError::snapshotUnavailable);
    if (got == 0) break;
    total += got;
    if (total > reviewedSize) failPreparation(PrepareError::launchBindingChanged);
    // A write may take fewer bytes than offered, so the loop goes on from where it stopped. Zero
    // counts as a failure, since retrying it might never end.
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(target, buffer.data() + written, static_cast<std::size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) failPreparation(PrepareError::snapshotUnavailable);
      written += put;
    }
  }
  if (total != reviewedSize) failPreparation(PrepareError::launchBindingChanged);
}

// The launch file of one launch: the first file bound takes the one inherited descriptor; any other file
// would need a second one.
struct LaunchFileBinding {
  std::optional<MCPBoundLaunchFileIdentity> bound;
  std::vector<MCPPreparedStdioLaunch::InheritedFile> inherited;

  void bind(const MCPBoundLaunchFileIdentity& identity) {
    // Binding the same identity again is fine: a file given twice as an argument shares the one
    // descriptor.
    if (bound) {
      if (*bound != identity) failPreparation(PrepareError::unsupportedExecutable);
      return;
    }
    inherited.push_back(MCPInheritedLaunchFile::open(identity));
    bound = identity;
  }
};

}  // namespace

std::string MCPInheritedLaunchFile::temporaryFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat status{};
    // Accepted only as a directory of the effective user that is closed to group and others: mode
    // 0700 passes, while 0750 leaves 050 after the mask and falls through to TMPDIR.
    if (::stat(runtime, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & 077) == 0) {
      return runtime;
    }
  }
  if (const char* temporary = std::getenv("TMPDIR"); temporary != nullptr && temporary[0] == '/') return temporary;
  return "/tmp";
}

MCPPreparedStdioLaunch::InheritedFile MCPInheritedLaunchFile::open(const MCPBoundLaunchFileIdentity& reviewed) {
  UniqueDescriptor source;
  // An empty optional differs from any identity, so a failed open or capture ends here just as a
  // changed file does.
  if (captureExactly(reviewed.path, source) != reviewed) failPreparation(PrepareError::launchBindingChanged);
  return makePrivateReadOnlySnapshot(source.get(), reviewed);
}

MCPPreparedStdioLaunch::InheritedFile MCPInheritedLaunchFile::makePrivateReadOnlySnapshot(
    int source, const MCPBoundLaunchFileIdentity& reviewed) {
  std::string name = temporaryFolder() + "/roridud-mcp-launch-" + std::to_string(::getpid()) + "-XXXXXX";
  // mkostemp replaces the X characters inside `name` and creates the file. NamedSnapshot takes the
  // name only after that succeeded, so its destructor cannot remove a file this call did not
  // create.
  const UniqueDescriptor writer(::mkostemp(name.data(), O_CLOEXEC));
  if (!writer.valid()) failPreparation(PrepareError::snapshotUnavailable);
  NamedSnapshot snapshot(name);
  if (::fchmod(writer.get(), 0600) != 0 || ::lseek(source, 0, SEEK_SET) != 0 || ::ftruncate(writer.get(), 0) != 0 ||
      ::lseek(writer.get(), 0, SEEK_SET) != 0) {
    failPreparation(PrepareError::snapshotUnavailable);
  }
  copyExactly(source, writer.get(), reviewed.size);
  // Captured again after the copy, because a file rewritten during the reading could keep its size
  // and pass copyExactly.
  if (MCPBoundLaunchFileIdentity::capture(reviewed.path, source) != reviewed) {
    failPreparation(PrepareError::launchBindingChanged);
  }
  if (::fsync(writer.get()) != 0 || ::fchmod(writer.get(), 0400) != 0) {
    failPreparation(PrepareError::launchBindingChanged);
  }

  // A separate read-only open, so the descriptor handed on cannot be used for writing; the writer
  // closes on return.
  UniqueDescriptor reader(::open(snapshot.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!reader.valid()) failPreparation(PrepareError::snapshotUnavailable);
  const auto named = MCPBoundLaunchFileIdentity::capture(snapshot.path(), reader.get());
  // The name was looked up again, so the content is hashed rather than assumed to be what was
  // written. The whole identity cannot be compared, as the copy has another path.
  if (!named || named->contentSHA256 != reviewed.contentSHA256 || named->size != reviewed.size) {
    failPreparation(PrepareError::snapshotUnavailable);
  }
  if (!snapshot.unlink()) failPreparation(PrepareError::snapshotUnavailable);
  // Captured after the unlink, which changes the file's link count and change time. The rewind
  // lets the next reader of the descriptor start at the first byte.
  auto unlinked = MCPBoundLaunchFileIdentity::capture(kUnlinkedSnapshotPath, reader.get());
  if (!unlinked || unlinked->contentSHA256 != reviewed.contentSHA256 || unlinked->size != reviewed.size ||
      ::lseek(reader.get(), 0, SEEK_SET) != 0) {
    failPreparation(PrepareError::snapshotUnavailable);
  }
  // The descriptor stays close-on-exec here: the launch hands it to its child alone, as descriptor 3, so no
  // other child started meanwhile inherits it.
  return {std::move(reader), std::move(*unlinked)};
}

bool MCPPreparedStdioLaunch::admittedFilesUnchanged(const MCPStdioLaunchAdmissionMaterial& material) {
  if (!material.executable.matchesCurrent() || !material.cwd.matchesCurrent()) return false;
  for (const auto& argument : material.arguments) {
    if (const auto* file = std::get_if<MCPBoundLaunchFileArgument>(&argument)) {
      if (!file->identity.matchesCurrent()) return false;
    } else {
      const auto& literal = std::get<MCPBoundLaunchLiteralArgument>(argument);
      if (MCPConnectionSinkIdentity::literalArgumentSHA256(literal.value) != literal.digest) return false;
    }
  }
  return true;
}

MCPPreparedStdioLaunch MCPPreparedStdioLaunch::prepare(const MCPStdioLaunchAdmissionMaterial& material) {
  if (!admittedFilesUnchanged(material)) failPreparation(PrepareError::launchBindingChanged);

  // A failure after a snapshot was made closes it with the binding.
  LaunchFileBinding launchFile;
  std::vector<std::string> arguments;
  for (const auto& argument : material.arguments) {
    if (const auto* literal = std::get_if<MCPBoundLaunchLiteralArgument>(&argument)) {
      arguments.push_back(literal->value);
      continue;
    }
    launchFile.bind(std::get<MCPBoundLaunchFileArgument>(argument).identity);
    arguments.push_back(inheritedDescriptorPath);
  }

  MCPPreparedStdioLaunch prepared;
  // A script is itself the launch file, so a file argument bound above must be the same file or
  // bind throws. With interpreter argument "-u" and arguments "a" and "b", the result is "-u", the
  // descriptor's path, "a", "b".
  if (const auto* script = std::get_if<MCPScriptExecutable>(&material.executableKind)) {
    launchFile.bind(material.executable);
    std::vector<std::string> scriptArguments;
    if (script->interpreterArgument) scriptArguments.push_back(*script->interpreterArgument);
    scriptArguments.push_back(inheritedDescriptorPath);
    scriptArguments.insert(scriptArguments.end(), arguments.begin(), arguments.end());
    arguments = std::move(scriptArguments);
    prepared.expectedRuntime = script->interpreter;
  } else {
    const auto& native = std::get<MCPNativeExecutable>(material.executableKind);
    // A native program is its own runtime, so both identities must agree. It is started by its
    // path and leaves the one descriptor free for a file argument.
    if (native.runtime.fileIdentity != material.executable) failPreparation(PrepareError::launchBindingChanged);
    prepared.expectedRuntime = native.runtime;
  }
  prepared.executablePath = prepared.expectedRuntime.canonicalPath;
  prepared.arguments = std::move(arguments);
  prepared.cwd = material.cwd;
  prepared.inheritedFiles = std::move(launchFile.inherited);
  return prepared;
}

}  // namespace roridud
