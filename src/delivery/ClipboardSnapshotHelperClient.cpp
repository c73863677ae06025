#include "delivery/ClipboardSnapshotHelperClient.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "base/Base64.hpp"
#include "base/ChildSpawn.hpp"
#include "base/UniqueDescriptor.hpp"
#include "base/async/Clock.hpp"
#include "clipboard_ipc/ClipboardSnapshotWireCodec.hpp"
#include "clipboard_ipc/ClipboardSnapshotWorker.hpp"

namespace roridud {

namespace {

using HelperFailure = PasteboardSnapshotCaptureFailure;

// The helper takes whole milliseconds, 1 to 600,000.
std::int64_t ownerPatienceMilliseconds(double seconds) {
  if (!(seconds > 0)) return 1;
  return static_cast<std::int64_t>(std::clamp(seconds * 1000.0, 1.0, 600'000.0));
}

constexpr std::size_t kHelperReadChunk = 65'536;
constexpr std::uint64_t kHelperNanosecondsPerSecond = 1'000'000'000;
// The descriptor number under which the child finds the checked program file to execute.
constexpr int kHelperProgramDescriptor = 3;

// What a swap of the helper file on disk would change.
struct HelperFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  time_t modifiedSeconds = 0;
  long modifiedNanoseconds = 0;
  friend bool operator==(const HelperFileIdentity&, const HelperFileIdentity&) = default;
};

HelperFileIdentity helperIdentityOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

// A plain file of ours (or an installed root-owned one), with one name only, that nobody else may rewrite.
bool helperFileLooksSafe(const struct stat& status) {
  return S_ISREG(status.st_mode) && (status.st_uid == ::geteuid() || status.st_uid == 0) && status.st_nlink == 1 &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 && status.st_size >= 1;
}

std::optional<HelperFileIdentity> helperPathIdentity(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !helperFileLooksSafe(status)) return std::nullopt;
  return helperIdentityOf(status);
}

// The checked program, held open so that what runs is the file that was checked, whatever the path names later.
struct CheckedHelperProgram {
  UniqueDescriptor file;
  HelperFileIdentity identity;
  struct stat status {};
};

std::optional<CheckedHelperProgram> safeExecutableIdentity(const std::string& path) {
  const auto byPath = helperPathIdentity(path);
  if (!byPath) return std::nullopt;
  CheckedHelperProgram program;
  // Above the standard descriptors, so that arranging the child's 0 to 3 can never overwrite it.
  UniqueDescriptor opened(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid()) return std::nullopt;
  program.file = UniqueDescriptor(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 10));
  if (!program.file.valid() || ::fstat(program.file.get(), &program.status) != 0) return std::nullopt;
  program.identity = helperIdentityOf(program.status);
  if (!helperFileLooksSafe(program.status) || program.identity != *byPath) return std::nullopt;
  return program;
}

// The running program's own file, by path; nullopt when it is gone or was replaced on disk while running.
std::optional<std::string> runningProgramPath() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(length));
  if (path.front() != '/' || path.ends_with(" (deleted)")) return std::nullopt;
  return path;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// Stands in for a code signature: the helper must have been installed with this program, in the very folder
// that holds it and by the same owner, in a folder that nobody else may write.
bool validateExecutableIfRequired(const std::string& helperPath, const struct stat& helper) {
  const auto program = runningProgramPath();
  struct stat self {};
  struct stat programFolder {};
  struct stat helperFolder {};
  if (!program || ::stat(program->c_str(), &self) != 0 || ::stat(folderOf(*program).c_str(), &programFolder) != 0 ||
      ::stat(folderOf(helperPath).c_str(), &helperFolder) != 0) {
    return false;
  }
  return helperFolder.st_dev == programFolder.st_dev && helperFolder.st_ino == programFolder.st_ino &&
         helper.st_uid == self.st_uid && (helperFolder.st_uid == self.st_uid || helperFolder.st_uid == 0) &&
         (helperFolder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool helperHasEnded(pid_t pid, std::optional<int>& waitStatus) {
  if (waitStatus) return true;
  int status = 0;
  const pid_t ended = ::waitpid(pid, &status, WNOHANG);
  if (ended == pid) waitStatus = status;
  return waitStatus.has_value();
}

// SIGTERM and up to 50 ms, then SIGKILL and up to 100 ms more, polling every millisecond. A helper still not
// gone then (a loaded machine, memory still being given back) is certain to end: a thread of its own waits for
// it, so that it never stays behind as a zombie, while the caller goes on within its bound.
void terminateBoundedly(pid_t pid, std::optional<int>& waitStatus, const ClipboardSnapshotHelperClient::EndingPatience& patience) {
  const auto ladder = [&](int signal, std::chrono::milliseconds patience) {
    if (helperHasEnded(pid, waitStatus)) return true;
    ::kill(pid, signal);
    for (auto waited = std::chrono::milliseconds(0); waited < patience; ++waited) {
      if (helperHasEnded(pid, waitStatus)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return helperHasEnded(pid, waitStatus);
  };
  if (ladder(SIGTERM, patience.afterTerminate) || ladder(SIGKILL, patience.afterKill)) return;
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The helper's resident memory; nullopt when it cannot be read.
std::optional<std::uint64_t> helperResidentBytes(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t sizePages = 0;
  std::uint64_t residentPages = 0;
  if (!(statm >> sizePages >> residentPages)) return std::nullopt;
  return residentPages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Appends one read's worth; false when the output would pass the largest valid frame.
bool appendHelperOutput(Bytes& output, const std::uint8_t* data, std::size_t count) {
  if (output.size() + count > ClipboardSnapshotWireLimits::maximumOutputBytes) return false;
  output.insert(output.end(), data, data + count);
  return true;
}

constexpr std::string_view kHelperHomePrefix = "roridud-helper-home.";

// A process that ended without its destructor (a crash, SIGKILL) leaves its empty helper home behind. Each name
// carries its maker's pid, so only the homes of processes no longer running are taken away: other programs of the
// same user (a test's, another session's) may be using theirs right now.
void removeHelperHomesOfEndedProcesses(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kHelperHomePrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kHelperHomePrefix.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 ||
        !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string pid(rest.substr(0, dot));
    struct stat status{};
    if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
      continue;
    }
    if (std::filesystem::exists("/proc/" + pid, error)) continue;
    ::rmdir(entry.path().c_str());  // empty by construction; anything else in it stays
  }
}

// In the temporary folder the environment names (TMPDIR), /tmp without one.
std::string makeHelperHome() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error || folder.empty()) folder = "/tmp";
  removeHelperHomesOfEndedProcesses(folder);
  std::string pattern =
      (folder / (std::string(kHelperHomePrefix) + std::to_string(::getpid()) + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  ::chmod(pattern.c_str(), 0555);
  return pattern;
}

std::vector<std::string> helperEnvironment(const std::string& home) {
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + home, "TMPDIR=/tmp", "LANG=C"};
  // The helper reads the clipboard from the X server, which it can only find and be admitted to with these.
  for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

std::vector<char*> helperPointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& string : strings) pointers.push_back(string.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the checked program with stdout on `pipeWrite` and stdin and stderr on /dev/null; -1 on failure.
pid_t launchHelper(const CheckedHelperProgram& program, std::vector<std::string> arguments,
                   std::vector<std::string> environment, int pipeWrite) {
  try {
    ChildSpawn spawn;
    if (posix_spawn_file_actions_adddup2(&spawn.actions, pipeWrite, STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&spawn.actions, program.file.get(), kHelperProgramDescriptor) != 0) {
      return -1;
    }
    // Executing through the held descriptor runs the checked file even if its path was swapped meanwhile.
    const std::string programPath = "/proc/self/fd/" + std::to_string(kHelperProgramDescriptor);
    auto argv = helperPointers(arguments);
    auto envp = helperPointers(environment);
    pid_t pid = -1;
    if (spawn.spawn(pid, programPath.c_str(), argv.data(), envp.data(), kHelperProgramDescriptor) != 0) return -1;
    return pid;
  } catch (const std::system_error&) {
    return -1;
  }
}

HelperFailure failureForHelperEnding(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    switch (WEXITSTATUS(waitStatus)) {
      case ClipboardSnapshotWorker::representationUnavailable:
        return HelperFailure::representationUnavailable;
      case ClipboardSnapshotWorker::changedDuringSnapshot:
        return HelperFailure::changedDuringCapture;
      case ClipboardSnapshotWorker::boundExceeded:
        return HelperFailure::helperResourceLimit;
      default:
        break;
    }
  }
  return HelperFailure::helperProtocolInvalid;
}

}  // namespace

std::optional<ClipboardSnapshotHelperConfiguration> ClipboardSnapshotHelperConfiguration::production() {
  // A program replaced on disk while running shows as "(deleted)": no folder on disk is then known to be ours.
  const auto program = runningProgramPath();
  if (!program) return std::nullopt;
  ClipboardSnapshotHelperConfiguration configuration;
  configuration.executableURL = folderOf(*program) + "/" + std::string(kHelperProgramName);
  return configuration;
}

ClipboardSnapshotHelperClient::ClipboardSnapshotHelperClient(
    std::optional<ClipboardSnapshotHelperConfiguration> configuration, const Clock& clock)
    : configuration_(std::move(configuration)), clock_(clock), helperHome_(makeHelperHome()) {}

ClipboardSnapshotHelperClient::~ClipboardSnapshotHelperClient() {
  if (!helperHome_.empty()) ::rmdir(helperHome_.c_str());
}

std::variant<std::uint64_t, PasteboardSnapshotCaptureFailure> ClipboardSnapshotHelperClient::helperDeadline(
    const ClipboardSnapshotHelperConfiguration& configuration, std::uint64_t nowUptimeNanoseconds,
    std::uint64_t callerDeadlineUptimeNanoseconds) {
  if (!std::isfinite(configuration.timeout) || configuration.timeout < 0.05 ||
      !std::isfinite(configuration.maximumTimeout) || configuration.maximumResidentBytes < 67'108'864) {
    return Failure::helperProtocolInvalid;
  }
  const double budget = std::min(configuration.timeout, configuration.maximumTimeout);
  const auto budgetNanoseconds = static_cast<std::uint64_t>(budget * kHelperNanosecondsPerSecond);
  if (nowUptimeNanoseconds > std::numeric_limits<std::uint64_t>::max() - budgetNanoseconds) {
    return Failure::helperProtocolInvalid;
  }
  const std::uint64_t deadline = std::min(nowUptimeNanoseconds + budgetNanoseconds, callerDeadlineUptimeNanoseconds);
  if (deadline <= nowUptimeNanoseconds) return Failure::helperTimedOut;
  return deadline;
}

std::variant<CapturedPasteboardSnapshot, PasteboardSnapshotCaptureFailure> ClipboardSnapshotHelperClient::capture(
    Pasteboard& pasteboard, std::uint64_t deadlineUptimeNanoseconds) {
  if (!configuration_ || helperHome_.empty()) return Failure::helperUnavailable;
  const ClipboardSnapshotHelperConfiguration& configuration = *configuration_;
  if (::faccessat(AT_FDCWD, configuration.executableURL.c_str(), X_OK, AT_EACCESS) != 0) {
    return Failure::helperUnavailable;
  }
  auto program = safeExecutableIdentity(configuration.executableURL);
  if (!program) return Failure::helperUnavailable;
  if (configuration.requiresSignedBundle && !validateExecutableIfRequired(configuration.executableURL, program->status)) {
    return Failure::helperUnavailable;
  }

  const std::int64_t changeCount = pasteboard.changeCount();
  const std::string name = pasteboard.name();
  if (changeCount < 0) return Failure::helperProtocolInvalid;
  if (name.size() > ClipboardSnapshotWireLimits::maximumTypeIdentifierBytes) return Failure::typeIdentifierTooLarge;

  const auto now = static_cast<std::uint64_t>(clock_.uptime().count());
  const auto deadlineOrFailure = helperDeadline(configuration, now, deadlineUptimeNanoseconds);
  if (const auto* failure = std::get_if<Failure>(&deadlineOrFailure)) return *failure;
  const std::uint64_t helperDeadlineNanoseconds = std::get<std::uint64_t>(deadlineOrFailure);
  // An owner that already let a read time out would only make the helper wait out its whole budget again.
  if (pasteboard.ownerUnresponsive()) return Failure::helperTimedOut;

  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return Failure::helperUnavailable;
  UniqueDescriptor readEnd(pipeEnds[0]);
  UniqueDescriptor writeEnd(pipeEnds[1]);
  // Room for a typical snapshot in one go, so that the helper rarely waits on us (best effort).
  ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 1 << 20);

  if (beforeLaunch_) beforeLaunch_();
  const pid_t pid = launchHelper(
      *program,
      {configuration.executableURL, "snapshot", base64::encode(asBytes(name)), std::to_string(changeCount),
       std::to_string(ownerPatienceMilliseconds(configuration.ownerPatience))},
      helperEnvironment(helperHome_), writeEnd.get());
  writeEnd.reset();
  if (pid <= 0) return Failure::helperUnavailable;

  std::optional<int> waitStatus;
  const auto afterLaunch = helperPathIdentity(configuration.executableURL);
  if (!afterLaunch || *afterLaunch != program->identity) {
    terminateBoundedly(pid, waitStatus, patience_);
    return Failure::helperUnavailable;
  }

  const int flags = ::fcntl(readEnd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK);
  Bytes output;
  output.reserve(kHelperReadChunk);
  std::vector<std::uint8_t> buffer(kHelperReadChunk);

  std::optional<Failure> loopFailure;
  while (!loopFailure && !helperHasEnded(pid, waitStatus)) {
    const ssize_t count = ::read(readEnd.get(), buffer.data(), buffer.size());
    if (count > 0) {
      if (!appendHelperOutput(output, buffer.data(), static_cast<std::size_t>(count))) {
        loopFailure = Failure::helperOutputExceeded;
      }
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno != EAGAIN) {
      loopFailure = Failure::helperProtocolInvalid;
      continue;
    }
    const auto resident = helperResidentBytes(pid);
    if (configuration.maximumResidentBytes != std::numeric_limits<std::uint64_t>::max() &&
        (!resident || *resident > configuration.maximumResidentBytes)) {
      loopFailure = Failure::helperResourceLimit;
    } else if (static_cast<std::uint64_t>(clock_.uptime().count()) >= helperDeadlineNanoseconds) {
      loopFailure = Failure::helperTimedOut;
    } else if (count == 0) {
      // The helper closed its output but runs on: poll() would report the hang-up at once, so really sleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      // Waits at most 2 ms, and less when output arrives.
      pollfd entry{readEnd.get(), POLLIN, 0};
      ::poll(&entry, 1, 2);
    }
  }
  if (loopFailure) terminateBoundedly(pid, waitStatus, patience_);

  std::optional<Failure> drainFailure;
  while (true) {
    const ssize_t count = ::read(readEnd.get(), buffer.data(), buffer.size());
    if (count > 0) {
      if (!appendHelperOutput(output, buffer.data(), static_cast<std::size_t>(count))) {
        drainFailure = Failure::helperOutputExceeded;
        break;
      }
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno != EAGAIN) drainFailure = Failure::helperProtocolInvalid;
    break;
  }
  readEnd.reset();

  if (loopFailure) return *loopFailure;
  if (drainFailure) {
    terminateBoundedly(pid, waitStatus, patience_);
    return *drainFailure;
  }
  if (!waitStatus) {
    terminateBoundedly(pid, waitStatus, patience_);
    return Failure::helperTimedOut;
  }
  if (!WIFEXITED(*waitStatus) || WEXITSTATUS(*waitStatus) != 0) return failureForHelperEnding(*waitStatus);
  if (output.size() > ClipboardSnapshotWireLimits::maximumOutputBytes) return Failure::helperOutputExceeded;

  ClipboardSnapshotWireEnvelope envelope;
  try {
    envelope = ClipboardSnapshotWireCodec::decode(output);
  } catch (const Error<ClipboardSnapshotWireError>&) {
    return Failure::helperProtocolInvalid;
  }
  if (envelope.changeCount != changeCount) return Failure::changedDuringCapture;

  CapturedPasteboardSnapshot captured;
  captured.changeCount = changeCount;
  captured.snapshot.items.reserve(envelope.items.size());
  for (auto& item : envelope.items) {
    Pasteboard::Item snapshotItem;
    for (auto& representation : item) {
      snapshotItem.emplace(std::move(representation.typeIdentifier), std::move(representation.data));
    }
    captured.snapshot.items.push_back(std::move(snapshotItem));
  }
  return captured;
}

}  // namespace roridud
