// The live fixture process, proven from /proc. A process number alone names whichever process holds it now, so
// the inspection first takes a pidfd, which stays bound to the process it was opened on, reads everything through
// /proc/<pid>, and at the end asks the pidfd whether that process still lives: if it does, the number was never
// given to another process in between, and every fact read belongs to it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string>

#include "base/UniqueDescriptor.hpp"
#include "qa/SignedAppObserverV2TextFixture.hpp"

namespace roridud::qa {

namespace {


int openProcessDescriptor(std::int32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
}

// A pidfd turns readable when its process exits, before the parent reaps it.
bool processStillLives(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  int ready = -1;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0 && ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0U) == 0;
}

// A small /proc file read whole through the process's directory; nothing when it cannot be read.
std::optional<std::string> readProcessFile(int directory, const char* name) {
  int opened = -1;
  do {
    opened = ::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (opened < 0 && errno == EINTR);
  const UniqueDescriptor file(opened);
  if (!file.valid()) return std::nullopt;
  std::string contents;
  std::array<char, 4096> buffer{};
  while (contents.size() < 65536) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return contents;
    contents.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

template <class T>
std::optional<T> decimal(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct StatFields {
  char state = 0;
  std::int32_t parent = 0;
  std::int32_t group = 0;
  std::uint64_t startTicks = 0;
};

// The fields after the command name, which is in parentheses and may itself hold spaces and parentheses.
std::optional<StatFields> statFields(const std::string& stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // fields[0] is the third field of the line (state); the start time is the 22nd.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  const auto parent = decimal<std::int32_t>(fields[1]);
  const auto group = decimal<std::int32_t>(fields[2]);
  const auto start = decimal<std::uint64_t>(fields[19]);
  if (!parent || !group || !start) return std::nullopt;
  return StatFields{fields[0].front(), *parent, *group, *start};
}

// The effective user of the "Uid:" line (real, effective, saved, file system).
std::optional<std::uint32_t> effectiveUser(const std::string& status) {
  const std::size_t line = status.find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(status).substr(line + 5);
  rest = rest.substr(0, rest.find('\n'));
  std::vector<std::string_view> values;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    values.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (values.size() < 2) return std::nullopt;
  return decimal<std::uint32_t>(values[1]);
}

std::optional<std::filesystem::path> executableLink(int directory) {
  std::array<char, 4096> buffer{};
  const ssize_t length = ::readlinkat(directory, "exe", buffer.data(), buffer.size());
  if (length < 1 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  const std::string path(buffer.data(), static_cast<std::size_t>(length));
  // A replaced or deleted executable reads as "<path> (deleted)": the file that runs is no longer at any path.
  if (path.front() != '/' || path.ends_with(" (deleted)")) return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace

std::shared_ptr<const TextFixtureProcessPin> TextFixtureProcessPin::open(std::int32_t pid) {
  if (pid < 1) return nullptr;
  const int pidfd = openProcessDescriptor(pid);
  if (pidfd < 0) return nullptr;
  return std::make_shared<const TextFixtureProcessPin>(pidfd);
}

TextFixtureProcessPin::~TextFixtureProcessPin() { ::close(pidfd_); }

bool TextFixtureProcessPin::alive() const { return processStillLives(pidfd_); }

std::optional<std::filesystem::path> SignedAppObserverV2TextFixtureBinding::executableURL(std::int32_t pid) {
  if (pid < 1) return std::nullopt;
  const std::string directory = "/proc/" + std::to_string(pid);
  const UniqueDescriptor opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) return std::nullopt;
  return executableLink(opened.get());
}

std::optional<SignedAppObserverV2TextFixtureProcessSnapshot> SignedAppObserverV2TextFixtureBinding::inspectLiveProcess(
    std::int32_t pid) {
  if (pid < 2) return std::nullopt;
  const UniqueDescriptor pidfd(openProcessDescriptor(pid));
  if (!pidfd.valid()) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid);
  const UniqueDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return std::nullopt;

  const auto stat = readProcessFile(directory.get(), "stat");
  const auto fields = stat ? statFields(*stat) : std::nullopt;
  // An exited process that its parent has not reaped yet (Z) or one being torn down (X) has no executable.
  if (!fields || fields->state == 'Z' || fields->state == 'X') return std::nullopt;
  if (fields->parent == 0 || fields->group < 2) return std::nullopt;
  const auto status = readProcessFile(directory.get(), "status");
  const auto uid = status ? effectiveUser(*status) : std::nullopt;
  if (!uid) return std::nullopt;

  const auto executable = executableLink(directory.get());
  if (!executable) return std::nullopt;
  // The path must name the very file that runs, not one put in its place since.
  struct stat running{};
  struct stat named{};
  if (::fstatat(directory.get(), "exe", &running, 0) != 0 || ::lstat(executable->c_str(), &named) != 0 ||
      running.st_dev != named.st_dev || running.st_ino != named.st_ino) {
    return std::nullopt;
  }
  const auto executableSHA256 = secureExecutableDigest(*executable);
  if (!executableSHA256) return std::nullopt;

  // Clock ticks since boot, whole: equality stays exact, where a conversion to the epoch would move with the
  // wall clock's steps.
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0 || 1'000'000'000L % ticksPerSecond != 0) return std::nullopt;
  const std::uint64_t perTick = static_cast<std::uint64_t>(1'000'000'000L / ticksPerSecond);
  if (fields->startTicks > UINT64_MAX / perTick) return std::nullopt;

  const auto statAfter = readProcessFile(directory.get(), "stat");
  const auto fieldsAfter = statAfter ? statFields(*statAfter) : std::nullopt;
  if (!fieldsAfter || fieldsAfter->startTicks != fields->startTicks || fieldsAfter->parent != fields->parent ||
      fieldsAfter->group != fields->group || !processStillLives(pidfd.get())) {
    return std::nullopt;
  }
  return SignedAppObserverV2TextFixtureProcessSnapshot{
      pid, fields->parent, fields->group, *uid, fields->startTicks * perTick,
      executable->lexically_normal().string(), *executableSHA256};
}

}  // namespace roridud::qa
