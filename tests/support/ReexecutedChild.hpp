#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/ExecImage.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::testing {

// How a re-executed copy of the test binary ended.
struct ChildEnding {
  bool signaled = false;
  int signal = 0;
  bool exited = false;
  int status = 0;
};

// Runs this test binary again in a child with `environment` added, and waits for it. The child's work is done
// by a static initializer that recognizes the environment (see `childAction`) and never returns to gtest,
// so a crash in the child is a real process death the parent can observe; or, with other `arguments`, by the
// test they select.
// The child's temporary files go to a folder this process removes when the child has ended, however it ended.
inline ChildEnding runReexecutedChild(const std::map<std::string, std::string>& environment,
                                      std::vector<std::string> arguments = {"--gtest_filter=-*"}) {
  const TemporaryDirectory childTemporaries;
  std::map<std::string, std::optional<std::string>> changes(environment.begin(), environment.end());
  changes.try_emplace("TMPDIR", childTemporaries.path().string());
  arguments.insert(arguments.begin(), "/proc/self/exe");
  const ExecImage image(std::move(arguments), changes);
  const pid_t child = ::fork();
  if (child == 0) {
    const struct rlimit noCore{0, 0};  // a deliberate crash leaves no core file behind
    ::setrlimit(RLIMIT_CORE, &noCore);
    image.exec();
  }
  ChildEnding ending;
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return ending;
  ending.signaled = WIFSIGNALED(status);
  ending.signal = ending.signaled ? WTERMSIG(status) : 0;
  ending.exited = WIFEXITED(status);
  ending.status = ending.exited ? WEXITSTATUS(status) : 0;
  return ending;
}

// The value of `name` when this process is a re-executed child, else nullptr.
inline const char* childAction(const char* name) { return std::getenv(name); }

}  // namespace roridud::testing
