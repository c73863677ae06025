#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "agents/process/ChildOutputPlumbing.hpp"
#include "agents/process/ChildProcess.hpp"

namespace roridud::testing {

// What another user may read under `root`, as find sees it when run as nobody: the regular files it may open, one
// a line. The tests run as root, who may start a program as nobody.
inline std::string filesNobodyMayRead(const std::filesystem::path& root) {
  ChildPipe output = ChildPipe::make();
  const auto child = ChildProcess::launch({.executable = "/usr/bin/setpriv",
                                           .arguments = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                         "/usr/bin/find", root.string(), "-type", "f", "-readable"},
                                           .workingDirectory = "/",
                                           .standardOutput = output.write.get()});
  output.write.reset();
  std::string all;
  char chunk[512];
  ssize_t count = 0;
  while ((count = ::read(output.read.get(), chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(count));
  (void)child->waitForExitStatus();
  return all;
}

}  // namespace roridud::testing
