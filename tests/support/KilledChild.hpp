#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace roridud::testing {

// The descriptor on which a re-executed child reports lines to its parent.
inline constexpr int childReportDescriptor = 3;

// One line from the child to its parent; a child that cannot report ends at once.
inline void reportToParent(const std::string& line) {
  const std::string framed = line + "\n";
  if (::write(childReportDescriptor, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) {
    std::_Exit(3);
  }
}

// Starts this test binary again running only the disabled test `testName`, with `variables` (name, value) set
// over the parent's environment and its reports written to `writeEnd`; the parent kills it when it chooses.
inline pid_t startReportingChild(const std::string& testName,
                                 const std::vector<std::pair<std::string, std::string>>& variables, int writeEnd) {
  // Everything the child needs is prepared before fork: between fork and exec only async-signal-safe calls.
  std::vector<std::string> arguments = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                        "--gtest_filter=" + testName, "--gtest_also_run_disabled_tests"};
  std::vector<std::string> environment;
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view entry(*variable);
    const bool replaced = std::ranges::any_of(variables, [&](const auto& assignment) {
      return entry.starts_with(assignment.first + "=");
    });
    if (!replaced) environment.emplace_back(entry);
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(writeEnd, childReportDescriptor);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return child;
}

// The same with HOME and `homeVariable` set to `home`.
inline pid_t startReportingChild(const std::string& testName, const char* homeVariable, const std::string& home,
                                 int writeEnd) {
  return startReportingChild(testName, {{homeVariable, home}, {"HOME", home}}, writeEnd);
}

// The lines the child reports on `readEnd` until it ends; it is killed once `wanted` lines have come and then
// `delay` has passed (so that across rounds a kill can land at different depths of one step), or when it stays
// quiet for two minutes.
inline std::vector<std::string> readReportsKillingAfter(pid_t child, int readEnd, std::size_t wanted,
                                                        std::chrono::microseconds delay = {}) {
  std::vector<std::string> acknowledged;
  std::string pending;
  bool killed = false;
  for (;;) {
    pollfd descriptor{readEnd, POLLIN, 0};
    if (::poll(&descriptor, 1, 120'000) <= 0) {
      ::kill(child, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t count = ::read(readEnd, buffer, sizeof buffer);
    if (count <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(count));
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      acknowledged.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
    if (!killed && acknowledged.size() >= wanted) {
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      ::kill(child, SIGKILL);
      killed = true;
    }
  }
  return acknowledged;
}

}  // namespace roridud::testing
