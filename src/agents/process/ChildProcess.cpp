#include "agents/process/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/ChildSpawn.hpp"

extern char** environ;

namespace roridud {

namespace {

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
  ChildSpawn setup;
  if (launch.ownProcessGroup) {
    check(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP));
    check(posix_spawnattr_setpgroup(&setup.attributes, 0));
  }
  giveStream(setup.actions, launch.standardInput, STDIN_FILENO, O_RDONLY);
  giveStream(setup.actions, launch.standardOutput, STDOUT_FILENO, O_WRONLY);
  giveStream(setup.actions, launch.standardError, STDERR_FILENO, O_WRONLY);
  int highestGiven = STDERR_FILENO;
  for (const auto& [descriptor, number] : launch.inheritedDescriptors) {
    check(posix_spawn_file_actions_adddup2(&setup.actions, descriptor, number));
    highestGiven = std::max(highestGiven, number);
  }
  // Only what was given survives (the spawn closes everything above the highest); a close of a number the child
  // does not have is not an error for glibc.
  for (int number = STDERR_FILENO + 1; number < highestGiven; ++number) {
    if (std::none_of(launch.inheritedDescriptors.begin(), launch.inheritedDescriptors.end(),
                     [number](const std::pair<int, int>& given) { return given.second == number; })) {
      check(posix_spawn_file_actions_addclose(&setup.actions, number));
    }
  }
  if (!launch.workingDirectory.empty()) {
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, launch.workingDirectory.c_str()));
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
  check(setup.spawn(pid, launch.executable.c_str(), argv.data(), launch.environment ? environment.data() : environ,
                    highestGiven));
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
