#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "agents/process/ChildProcess.hpp"
#include "base/UniqueDescriptor.hpp"

namespace roridud::testing {

// Both ends of one pipe, closed on exec.
struct TestPipe {
  UniqueDescriptor read;
  UniqueDescriptor write;

  static TestPipe make() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    return {UniqueDescriptor(ends[0]), UniqueDescriptor(ends[1])};
  }
};

// Every process group the tests started, and every process that left its group, for the check for strays at
// the end of the suite.
struct LaunchedProcesses {
  std::mutex lock;
  std::set<pid_t> groups;
  std::set<pid_t> escaped;

  static LaunchedProcesses& shared() {
    static LaunchedProcesses launched;
    return launched;
  }
  void addGroup(pid_t group) {
    const std::lock_guard guard(lock);
    groups.insert(group);
  }
  void addEscaped(pid_t pid) {
    const std::lock_guard guard(lock);
    escaped.insert(pid);
  }
};

// A /bin/sh child running `script` in its own process group.
inline std::shared_ptr<ChildProcess> startScript(const std::string& script, int standardInput = -1,
                                                 int standardOutput = -1) {
  auto child = ChildProcess::launch({.executable = "/bin/sh",
                               .arguments = {"-c", script},
                               .workingDirectory = "/",
                               .standardInput = standardInput,
                               .standardOutput = standardOutput,
                               .standardError = -1,
                               .ownProcessGroup = true});
  LaunchedProcesses::shared().addGroup(child->pid());
  return child;
}

}  // namespace roridud::testing
