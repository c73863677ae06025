#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace roridud::testing {

// In a child just forked: the child gets `signal` when the thread that forked it ends, so that a test program that
// crashes, is killed or is halted by a sanitizer leaves no server, bus, fake service or desktop program behind (one
// left running would also keep ctest's output pipe open and stall the run to its timeout). A parent already gone
// ends it at once.
inline void endWithParent(pid_t parent, int signal = SIGTERM) {
  ::prctl(PR_SET_PDEATHSIG, signal);
  if (::getppid() != parent) ::_exit(127);
}

// A program's arguments and environment, made in full before a fork. A test program runs threads, so between
// fork and exec the child may make only async-signal-safe calls: setenv, a vector's growth or a string's
// formatting can take a lock another thread held at the fork and never let go of it.
class ExecImage {
 public:
  // `arguments[0]` is the program: a path, or a bare name looked up on PATH. `changes` sets (a value) or removes
  // (nullopt) variables of this process's environment.
  ExecImage(std::vector<std::string> arguments, const std::map<std::string, std::optional<std::string>>& changes = {})
      : arguments_(std::move(arguments)) {
    for (const auto& [name, value] : changes) {
      if (value) variables_.push_back(name + "=" + *value);
    }
    for (auto& argument : arguments_) argv_.push_back(argument.data());
    argv_.push_back(nullptr);
    for (auto& variable : variables_) envp_.push_back(variable.data());
    for (char** inherited = environ; *inherited != nullptr; ++inherited) {
      const std::string_view entry(*inherited);
      if (!changes.contains(std::string(entry.substr(0, entry.find('='))))) envp_.push_back(*inherited);
    }
    envp_.push_back(nullptr);
  }
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  // In the forked child: becomes the program, or ends with 127. Every descriptor above standard error is closed
  // first, but `passed` (one the program is told about, such as Xvfb's -displayfd): sockets that Asio and libpulse
  // open without close-on-exec belong to the application a test runs in process, and a child holding a copy keeps
  // the connection open after the application closed it (a peer waiting for the end of a connection then waits
  // for the child instead).
  [[noreturn]] void exec(int passed = -1) const {
    if (passed > STDERR_FILENO) {
      if (passed > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(passed) - 1, 0);
      ::close_range(static_cast<unsigned>(passed) + 1, ~0U, 0);
    } else {
      ::close_range(STDERR_FILENO + 1, ~0U, 0);
    }
    ::execvpe(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> arguments_;
  std::vector<std::string> variables_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Starts `image` as a child that ends with the calling thread (see endWithParent), its standard output on `output`
// when given (the descriptor is the caller's to close). Returns the child's pid, or -1 when fork failed; a program
// that cannot be executed ends with 127.
inline pid_t startTiedChild(const ExecImage& image, int output = -1, int signal = SIGTERM) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    endWithParent(parent, signal);
    if (output >= 0 && ::dup2(output, STDOUT_FILENO) < 0) ::_exit(127);
    image.exec();
  }
  return child;
}

}  // namespace roridud::testing
