#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "ChildScripts.hpp"
#include "agents/process/ChildProcess.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using testing::TestPipe;

TEST(ChildProcessTest, AChildStartsInItsDirectoryWithTheInheritedEnvironmentAndDefaultSignals) {
  ASSERT_TRUE(ignoreBrokenPipeSignalProcessWide());
  TestPipe output = TestPipe::make();
  // The program's own umask is the usual 022: a child's files (an agent's session logs) are the user's alone all
  // the same, and the program's is left as it was.
  const mode_t programMask = ::umask(022);
  // The arguments reach the program as they are, without a shell's word splitting or expansion.
  const auto child = ChildProcess::launch({.executable = "/bin/sh",
                                           .arguments = {"-c", R"(pwd; echo "$PATH"; echo "$1"; umask)",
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
  EXPECT_EQ(all, "/tmp\n" + std::string(::getenv("PATH")) + "\ntwo words $HOME\n0077\n");
  EXPECT_EQ(::umask(programMask), 022);
  EXPECT_FALSE(child->isRunning());
  EXPECT_EQ(child->reapIfExited(), status);

  // This process ignores SIGPIPE; the child got the default disposition back, so the signal ends it.
  const auto piped = ChildProcess::launch({.executable = "/bin/sh",
                                           .arguments = {"-c", "kill -PIPE $$; echo survived"},
                                           .workingDirectory = "/"});
  const int pipedStatus = piped->waitForExitStatus();
  EXPECT_TRUE(WIFSIGNALED(pipedStatus) && WTERMSIG(pipedStatus) == SIGPIPE) << pipedStatus;
}

// Asio and libpulse open their sockets without close-on-exec. An agent child that kept a copy of the speech
// service's connection held it open after the program had closed it, and the server, waiting for its end, never
// answered the next request. The child gets its three streams and the descriptors it is given, nothing else.
TEST(ChildProcessTest, AChildHoldsOnlyTheDescriptorsItIsGiven) {
  int stray[2] = {-1, -1};
  ASSERT_EQ(::pipe(stray), 0);  // inheritable, as those sockets are
  UniqueDescriptor strayRead(stray[0]);
  UniqueDescriptor strayWrite(stray[1]);
  TestPipe given = TestPipe::make();
  auto child = ChildProcess::launch({.executable = "/bin/sh",
                                     .arguments = {"-c", "echo given >&5; exec /bin/sleep 600"},
                                     .workingDirectory = "/",
                                     .inheritedDescriptors = {{given.write.get(), 5}}});
  given.write.reset();
  std::string line;
  char byte = 0;
  while (::read(given.read.get(), &byte, 1) == 1 && byte != '\n') line.push_back(byte);
  EXPECT_EQ(line, "given");

  strayWrite.reset();
  pollfd ended{.fd = strayRead.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&ended, 1, static_cast<int>(testing::processBudget.count() * 1000)), 1)
      << "the child holds the write end of a pipe it was never given";
  EXPECT_EQ(::read(strayRead.get(), &byte, 1), 0);
  child.reset();  // kills and reaps it
}

TEST(ChildProcessTest, AProgramThatCannotBeStartedFailsTheLaunch) {
  EXPECT_THROW((void)ChildProcess::launch({.executable = "/nonexistent/agent", .arguments = {}, .workingDirectory = "/"}),
               std::system_error);
  EXPECT_THROW((void)ChildProcess::launch({.executable = "/bin/true", .arguments = {}, .workingDirectory = "/nonexistent"}),
               std::system_error);
}

}  // namespace
}  // namespace roridud
