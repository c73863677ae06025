#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/ExecImage.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ProcessWatch.hpp"

namespace roridud::testing {

// Waits up to `bound` for `pid` to end and returns its raw wait status; nullopt when it is still running.
inline std::optional<int> waitForChild(pid_t pid, std::chrono::milliseconds bound) {
  const ProcessWatch watch(pid);
  (void)watch.endsWithin(bound);
  int status = 0;
  const pid_t ended = ::waitpid(pid, &status, watch.watching() ? WNOHANG : 0);
  if (ended != pid) return std::nullopt;
  return status;
}

// A child program with its standard error captured line by line, its standard output discarded and its standard
// input given (small enough for a pipe's buffer) or empty.
class ChildProgram {
 public:
  ChildProgram(const std::vector<std::string>& arguments, const std::map<std::string, std::optional<std::string>>& environment,
               const std::string& input = {}) {
    int errorPipe[2];
    int inputPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0 || ::pipe2(inputPipe, O_CLOEXEC) != 0) std::abort();
    const ExecImage image(arguments, environment);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      endWithParent(parent);
      ::dup2(inputPipe[0], STDIN_FILENO);
      ::dup2(errorPipe[1], STDERR_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      image.exec();
    }
    ::close(errorPipe[1]);
    ::close(inputPipe[0]);
    (void)!::write(inputPipe[1], input.data(), input.size());
    ::close(inputPipe[1]);
    errorFd_ = errorPipe[0];
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  ~ChildProgram() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(errorFd_);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Reads standard error until a line containing `text` arrives (true), it closes, or the bound passes.
  bool waitForLine(const std::string& text, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      for (const std::string& line : lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) return false;
    }
  }

  // Everything written to standard error so far (after the program ended: everything).
  std::string errorOutput() {
    if (status_) {
      while (readSome(std::chrono::milliseconds(1000))) {
      }
    }
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all + partial_;
  }

  [[nodiscard]] bool running() {
    if (status_) return false;
    status_ = waitForChild(pid_, std::chrono::milliseconds(0));
    return !status_;
  }

  // The raw wait status once the program ended within the bound. Standard error is read meanwhile: a program whose
  // last words fill the pipe (a sanitizer's report at exit) waits for its reader, and would not end in any bound.
  std::optional<int> waitForExit(std::chrono::milliseconds bound) {
    if (status_) return status_;
    const ProcessWatch watch(pid_);
    if (!watch.watching()) {
      status_ = waitForChild(pid_, bound);
      return status_;
    }
    (void)watch.endsWithin(bound, errorFd_, [this] { return readSome(std::chrono::milliseconds(0)); });
    status_ = waitForChild(pid_, std::chrono::milliseconds(0));
    return status_;
  }

  // Only to a child not yet reaped: under a whole test run process numbers wrap within minutes (pid_max is often
  // 32,768), and one freed by the wait may already name another test's program.
  void signal(int number) const {
    if (!status_) ::kill(pid_, number);
  }

 private:
  bool readSome(std::chrono::milliseconds bound) {
    pollfd entry{errorFd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(bound.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t count = ::read(errorFd_, buffer, sizeof buffer);
    if (count <= 0) return false;
    partial_.append(buffer, static_cast<std::size_t>(count));
    for (std::size_t newline; (newline = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, newline));
      partial_.erase(0, newline + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int errorFd_ = -1;
  std::vector<std::string> lines_;
  std::string partial_;
  std::optional<int> status_;
};

// An X server started with `arguments` (the program and its options) on a display it picks and reports through
// -displayfd, so parallel test programs never race for a number. `display()` is empty when it could not start.
class XServerProcess {
 public:
  XServerProcess(std::vector<std::string> arguments, std::chrono::milliseconds bound) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    arguments.insert(arguments.end(), {"-displayfd", std::to_string(ready[1])});
    const ExecImage image(std::move(arguments));
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      endWithParent(parent);
      ::close(ready[0]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      image.exec(ready[1]);
    }
    ::close(ready[1]);
    // The server writes the number and the line feed separately: read through the line feed, or closing the pipe
    // early makes the second write fail and the server quit.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (number.empty() || number.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{ready[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (::read(ready[0], &c, 1) != 1) break;
      number += c;
    }
    ::close(ready[0]);
    if (!number.empty() && number.back() == '\n') display_ = ":" + number.substr(0, number.size() - 1);
  }
  XServerProcess(const XServerProcess&) = delete;
  XServerProcess& operator=(const XServerProcess&) = delete;
  ~XServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!waitForChild(pid_, std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }

  [[nodiscard]] const std::string& display() const { return display_; }
  // The server's process, for a test that stops it for a while.
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// An Xvfb server of its own on a free display; or on a given display (":N"), to bring back a server that a test
// took away.
class XvfbDisplay : public XServerProcess {
 public:
  explicit XvfbDisplay(std::chrono::milliseconds bound = processBudget) : XServerProcess(arguments(nullptr), bound) {}
  explicit XvfbDisplay(const std::string& display, std::chrono::milliseconds bound = processBudget)
      : XServerProcess(arguments(&display), bound) {}

 private:
  static std::vector<std::string> arguments(const std::string* display) {
    std::vector<std::string> arguments{"Xvfb"};
    if (display != nullptr) arguments.push_back(*display);
    // -noreset: by default the server resets when its last client leaves, and a program that connects during
    // the reset is refused ("could not connect to display"); on a loaded machine the reset takes long enough for
    // the next test's program to meet it.
    arguments.insert(arguments.end(), {"-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
    return arguments;
  }
};

// True when tests must not skip for want of a facility they could not start.
inline bool skipsAreFailures() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace roridud::testing
