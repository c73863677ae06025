#include "agents/process/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

extern char** environ;

namespace roridud {

namespace {

// The spawn attributes and file actions, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions_) != 0) throw std::system_error(errno, std::generic_category());
    if (posix_spawnattr_init(&attributes_) != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      throw std::system_error(errno, std::generic_category());
    }
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

void check(int result) {
  if (result != 0) throw std::system_error(result, std::generic_category());
}

void giveStream(posix_spawn_file_actions_t& actions, int descriptor, int stream, int devNullFlags) {
  if (descriptor < 0) {
    check(posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", devNullFlags, 0));
  } else {
    check(posix_spawn_file_actions_adddup2(&actions, descriptor, stream));
  }
}

}  // namespace

bool ignoreBrokenPipeSignalProcessWide() {
  static const bool ignored = [] {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGPIPE, &action, nullptr) == 0;
  }();
  return ignored;
}

std::shared_ptr<ChildProcess> ChildProcess::launch(const Launch& launch) {
  SpawnSetup setup;
  sigset_t noSignals;
  sigset_t everySignal;
  sigemptyset(&noSignals);
  sigfillset(&everySignal);
  // The parent ignores SIGPIPE and may block signals on the launching thread; the child starts clean.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (launch.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(&setup.attributes_, 0));
  }
  check(posix_spawnattr_setflags(&setup.attributes_, flags));
  check(posix_spawnattr_setsigmask(&setup.attributes_, &noSignals));
  check(posix_spawnattr_setsigdefault(&setup.attributes_, &everySignal));
  giveStream(setup.actions_, launch.standardInput, STDIN_FILENO, O_RDONLY);
  giveStream(setup.actions_, launch.standardOutput, STDOUT_FILENO, O_WRONLY);
  giveStream(setup.actions_, launch.standardError, STDERR_FILENO, O_WRONLY);
  int highestGiven = STDERR_FILENO;
  for (const auto& [descriptor, number] : launch.inheritedDescriptors) {
    check(posix_spawn_file_actions_adddup2(&setup.actions_, descriptor, number));
    highestGiven = std::max(highestGiven, number);
  }
  // Asio and libpulse open their sockets without close-on-exec: a child holding a copy keeps the program's
  // connection open after the program closed it (a server waiting for its end answers nobody else). Only what
  // was given survives; a close of a number the child does not have is not an error for glibc.
  for (int number = STDERR_FILENO + 1; number < highestGiven; ++number) {
    if (std::none_of(launch.inheritedDescriptors.begin(), launch.inheritedDescriptors.end(),
                     [number](const std::pair<int, int>& given) { return given.second == number; })) {
      check(posix_spawn_file_actions_addclose(&setup.actions_, number));
    }
  }
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions_, highestGiven + 1));
  if (!launch.workingDirectory.empty()) {
    check(posix_spawn_file_actions_addchdir_np(&setup.actions_, launch.workingDirectory.c_str()));
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.executable.c_str()));
  for (const std::string& argument : launch.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  std::vector<char*> environment;
  if (launch.environment) {
    for (const std::string& entry : *launch.environment) environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);
  }
  {
    // What a child writes is the user's: a coding agent keeps the screen text it was sent in its session files,
    // an MCP server its own state. posix_spawn has no umask of its own and the child takes the parent's, so the
    // parent's is narrowed for the instant of the spawn; a file another thread makes meanwhile only comes out
    // stricter than it asked.
    static std::mutex spawning;
    const std::lock_guard guard(spawning);
    const mode_t previous = ::umask(077);
    const int spawned = posix_spawn(&pid, launch.executable.c_str(), &setup.actions_, &setup.attributes_,
                                    argv.data(), launch.environment ? environment.data() : environ);
    ::umask(previous);
    check(spawned);
  }
  // Nothing reaps the child before this handle does, so the pid still names it here.
  UniqueDescriptor pidfd(::pidfd_open(pid, 0));
  if (!pidfd.valid()) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(error, std::generic_category());
  }
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, std::move(pidfd)));
}

ChildProcess::ChildProcess(pid_t pid, UniqueDescriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

ChildProcess::~ChildProcess() {
  if (!isRunning()) return;
  ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
  (void)reap(true);
}

bool ChildProcess::isRunning() const {
  const std::lock_guard guard(lock_);
  return !exitStatus_.has_value();
}

bool ChildProcess::signalWhileUnreaped(int signal, bool wholeGroup) {
  // Reaping takes the same mutex, so the pid cannot be freed while the signal is on its way.
  const std::lock_guard guard(lock_);
  if (exitStatus_) return false;
  if (wholeGroup && ::kill(-pid_, signal) == 0) return true;
  return ::pidfd_send_signal(pidfd_.get(), signal, nullptr, 0) == 0;
}

std::optional<int> ChildProcess::reapIfExited() { return reap(false); }

int ChildProcess::waitForExitStatus() { return *reap(true); }

std::optional<int> ChildProcess::reap(bool block) {
  if (block) {
    // The pidfd turns readable when the child has ended; waiting on it leaves the mutex free for isRunning.
    pollfd ended{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
  }
  const std::lock_guard guard(lock_);
  if (exitStatus_) return exitStatus_;
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  const int status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status & 0x7f;
  exitStatus_ = status;
  return exitStatus_;
}

}  // namespace roridud
