#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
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

// A /bin/sh child running `script` in its own process group.
inline std::shared_ptr<ChildProcess> startScript(const std::string& script, int standardInput = -1,
                                                 int standardOutput = -1) {
  return ChildProcess::launch({.executable = "/bin/sh",
                               .arguments = {"-c", script},
                               .workingDirectory = "/",
                               .standardInput = standardInput,
                               .standardOutput = standardOutput,
                               .standardError = -1,
                               .ownProcessGroup = true});
}

}  // namespace roridud::testing
