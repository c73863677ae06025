/*
 * Checks a freshly started child against its prepared launch by reading its entries under /proc.
 * verify drives the other methods: it takes the birth twice, then looks at the running code, the
 * mappings, the working folder and the inherited descriptor, and throws at the first mismatch. The
 * birth from the first reading stays the reference throughout, because each later failure is
 * judged against it. The single checks return false or nothing when an entry cannot be read, so an
 * unreadable entry counts as unproven.
 */
#include "mcp/policy/MCPChildLaunchVerifier.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "base/SystemCalls.hpp"
#include "base/UniqueDescriptor.hpp"
#include "mcp/policy/MCPStdioLaunchIdentityError.hpp"

namespace roridud {

namespace {

using VerifierError = MCPStdioLaunchIdentityError;

constexpr std::chrono::milliseconds kBirthRecheckDelay{2};
constexpr std::size_t kProcFileBytes = 1 << 20;  // /proc/PID/maps of a large program stays well below

std::string procPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// Reads to end of file because /proc files do not report their length beforehand. A text of
// exactly 1048576 bytes is still returned; one byte more gives nothing, never a cut-off text.
std::optional<std::string> readProcFile(const std::string& path) {
  const UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kProcFileBytes) return std::nullopt;
  }
}

// Accepts a text only when all of it is the number: "12" parses, while "12x", " 12", an empty text
// and an overflowing value give nothing. from_chars takes no "0x" prefix in base 16, which suits
// the bare hexadecimal in maps.
template <class Number>
std::optional<Number> parseNumber(std::string_view text, int base = 10) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The mode is compared whole, file type included, so an entry of another type cannot match.
bool sameStatus(const struct stat& status, std::uint64_t device, std::uint64_t inode, std::uint32_t owner,
                std::uint32_t group, std::uint32_t mode) {
  return status.st_dev == device && status.st_ino == inode && status.st_uid == owner && status.st_gid == group &&
         status.st_mode == mode;
}

}  // namespace

std::optional<MCPChildLaunchVerifier::Birth> MCPChildLaunchVerifier::processBirth(pid_t pid) {
  const auto stat = readProcFile(procPath(pid, "stat"));
  const auto status = readProcFile(procPath(pid, "status"));
  if (!stat || !status) return std::nullopt;
  // "PID (COMM) STATE PPID ...": the command may hold anything, so the fields are counted after its last ")".
  const std::size_t close = stat->rfind(')');
  // The leading number must be the pid asked for; a text that does not parse compares unequal and
  // is refused too.
  if (close == std::string::npos || parseNumber<pid_t>(std::string_view(*stat).substr(0, stat->find(' '))) != pid) {
    return std::nullopt;
  }
  std::istringstream fields(stat->substr(close + 1));
  // The list starts at field 3, so field n stands at index n - 3.
  std::vector<std::string> after;
  for (std::string field; fields >> field;) after.push_back(field);
  // Field 3 is the state, field 22 the start time.
  if (after.size() < 20 || after[0] == "Z" || after[0] == "X") return std::nullopt;
  // Field 22 is at index 22 - 3 = 19, hence the demand for at least 20 entries above.
  const auto startTicks = parseNumber<std::uint64_t>(after[19]);
  const std::size_t uidLine = status->find("\nUid:");
  if (!startTicks || *startTicks == 0 || uidLine == std::string::npos) return std::nullopt;
  // The search text with its line break is 5 characters long, so the cut starts right after "Uid:"
  // and ends at the line's end. The first number there is the real user, ahead of the effective
  // one.
  std::istringstream uids(status->substr(uidLine + 5, status->find('\n', uidLine + 1) - uidLine - 5));
  std::string realUser;
  uids >> realUser;
  const auto user = parseNumber<uid_t>(realUser);
  if (!user) return std::nullopt;
  return Birth{pid, *user, *startTicks};
}

bool MCPChildLaunchVerifier::runningCodeMatches(pid_t pid, const MCPRuntimeCodeIdentity& expected) {
  // The file the process runs, whatever has happened to its name since.
  const UniqueDescriptor running(systemCalls().open(procPath(pid, "exe").c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!running.valid()) return false;
  // The expected path is only passed through, so it always agrees; content and metadata decide. A
  // failed capture is an empty optional, which never equals an identity.
  return MCPBoundLaunchFileIdentity::capture(expected.fileIdentity.path, running.get()) == expected.fileIdentity;
}

bool MCPChildLaunchVerifier::processMapsExecutableVnode(pid_t pid, const MCPBoundLaunchFileIdentity& expected) {
  const auto maps = readProcFile(procPath(pid, "maps"));
  if (!maps) return false;
  // "START-END PERMS OFFSET MAJOR:MINOR INODE [PATH]", device numbers in hexadecimal.
  std::istringstream lines(*maps);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode;
    // Only the first five fields are required, since anonymous mappings have no path. Permissions
    // and offset are read just to reach the device and inode behind them.
    if (!(fields >> range >> permissions >> offset >> device >> inode)) continue;
    const std::size_t colon = device.find(':');
    if (colon == std::string::npos) continue;
    // For example "fd:00" becomes major 253 and minor 0, which makedev joins into the form st_dev
    // has.
    const auto major = parseNumber<unsigned>(std::string_view(device).substr(0, colon), 16);
    const auto minor = parseNumber<unsigned>(std::string_view(device).substr(colon + 1), 16);
    const auto number = parseNumber<std::uint64_t>(inode);
    // An inode number is unique only within its file system, so the device must agree as well.
    if (major && minor && number && makedev(*major, *minor) == expected.device && *number == expected.inode) {
      return true;
    }
  }
  return false;
}

bool MCPChildLaunchVerifier::processCWDMatches(pid_t pid, const MCPBoundLaunchDirectoryIdentity& expected) {
  struct stat status{};
  // stat follows the cwd link to the directory the process is really in, so no path text is
  // compared.
  return ::stat(procPath(pid, "cwd").c_str(), &status) == 0 &&
         sameStatus(status, expected.device, expected.inode, expected.owner, expected.group, expected.mode);
}

// Compares metadata only and reads no content; the size and both timestamps stand in for a second
// hash.
bool MCPChildLaunchVerifier::inheritedFileMatches(pid_t pid, int descriptor, const MCPBoundLaunchFileIdentity& expected) {
  struct stat status{};
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(descriptor);
  return ::stat(path.c_str(), &status) == 0 &&
         sameStatus(status, expected.device, expected.inode, expected.owner, expected.group, expected.mode) &&
         status.st_size == expected.size && status.st_mtim.tv_sec == expected.modifiedSeconds &&
         status.st_mtim.tv_nsec == expected.modifiedNanoseconds && status.st_ctim.tv_sec == expected.changedSeconds &&
         status.st_ctim.tv_nsec == expected.changedNanoseconds;
}

void MCPChildLaunchVerifier::verify(pid_t pid, std::uint64_t processGeneration, const MCPPreparedStdioLaunch& prepared) {
  // Process 1, zero and negative numbers are never accepted as a child, and generation 0 is
  // refused. The working folder is captured afresh before the child is looked at.
  if (pid <= 1 || processGeneration == 0 || !prepared.cwd.matchesCurrent()) {
    throw MCPStdioLaunchIdentityFailure(VerifierError::childBirthIdentityUnproven);
  }
  const auto birth = processBirth(pid);
  if (!birth || birth->realUser != ::getuid()) throw MCPStdioLaunchIdentityFailure(VerifierError::childBirthIdentityUnproven);
  std::this_thread::sleep_for(kBirthRecheckDelay);
  // An empty second reading also differs from the first, so a child that ended during the wait is
  // reported as changed.
  if (processBirth(pid) != birth) throw MCPStdioLaunchIdentityFailure(VerifierError::childIdentityChanged);
  // A child that ends now (a server failing at once, or killed) has no program, mapping, folder or descriptors
  // left to look at, and would fail the next look as if it ran other code: its birth, read again, tells the two
  // apart.
  const auto refuse = [&](VerifierError error) {
    if (processBirth(pid) != birth) error = VerifierError::childIdentityChanged;
    throw MCPStdioLaunchIdentityFailure(error);
  };
  if (!runningCodeMatches(pid, prepared.expectedRuntime)) refuse(VerifierError::childRuntimeCodeUnproven);
  if (!processMapsExecutableVnode(pid, prepared.expectedRuntime.fileIdentity)) {
    refuse(VerifierError::childExecutableVnodeUnproven);
  }
  if (!processCWDMatches(pid, prepared.cwd)) refuse(VerifierError::childWorkingDirectoryUnproven);
  for (const auto& inherited : prepared.inheritedFiles) {
    // The descriptor number is the same for every entry, so each listed identity has to match that
    // one descriptor; an empty list checks nothing.
    if (!inheritedFileMatches(pid, MCPPreparedStdioLaunch::inheritedDescriptorNumber, inherited.identity)) {
      refuse(VerifierError::childInheritedFileUnproven);
    }
  }
}

}  // namespace roridud
