#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "ChildScripts.hpp"
#include "agents/process/ChildProcess.hpp"

namespace roridud {
namespace {

using testing::TestPipe;

TEST(ChildProcessTest, AChildStartsInItsDirectoryWithTheInheritedEnvironmentAndDefaultSignals) {
  ASSERT_TRUE(ignoreBrokenPipeSignalProcessWide());
  TestPipe output = TestPipe::make();
  // The arguments reach the program as they are, without a shell's word splitting or expansion.
  const auto child = ChildProcess::launch({.executable = "/bin/sh",
                                           .arguments = {"-c", R"(pwd; echo "$PATH"; echo "$1")",
                                                         "sh", "two words $HOME"},
                                           .workingDirectory = "/tmp",
                                           .standardOutput = output.write.get()});
  output.write.reset();
  std::string all;
  char chunk[256];
  ssize_t count = 0;
  while ((count = ::read(output.read.get(), chunk, sizeof chunk)) > 0) all.append(chunk, count);
  const int status = child->waitForExitStatus();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(all, "/tmp\n" + std::string(::getenv("PATH")) + "\ntwo words $HOME\n");
  EXPECT_FALSE(child->isRunning());
  EXPECT_EQ(child->reapIfExited(), status);

  // This process ignores SIGPIPE; the child got the default disposition back, so the signal ends it.
  const auto piped = ChildProcess::launch({.executable = "/bin/sh",
                                           .arguments = {"-c", "kill -PIPE $$; echo survived"},
                                           .workingDirectory = "/"});
  const int pipedStatus = piped->waitForExitStatus();
  EXPECT_TRUE(WIFSIGNALED(pipedStatus) && WTERMSIG(pipedStatus) == SIGPIPE) << pipedStatus;
}

TEST(ChildProcessTest, AProgramThatCannotBeStartedFailsTheLaunch) {
  EXPECT_THROW((void)ChildProcess::launch({.executable = "/nonexistent/agent", .arguments = {}, .workingDirectory = "/"}),
               std::system_error);
  EXPECT_THROW((void)ChildProcess::launch({.executable = "/bin/true", .arguments = {}, .workingDirectory = "/nonexistent"}),
               std::system_error);
}

}  // namespace
}  // namespace roridud
