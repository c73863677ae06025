// The programs these suites start beside an application running in process (the fake services, parec, the
// editor) must not keep the application's connections alive: Asio and libpulse open their sockets without
// close-on-exec, and a child holding a copy kept the speech double waiting for the end of a connection the
// application had closed, so the next answer's render timed out and the answer was shown instead of spoken.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/ExecImage.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud::e2e {
namespace {

// Whether the read end sees the end of the pipe within the budget, that is whether no process holds the write end.
bool endSeen(int readEnd) {
  pollfd entry{readEnd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(testing::processBudget).count())) <= 0) return false;
  char byte = 0;
  return ::read(readEnd, &byte, 1) == 0;
}

TEST(ChildDescriptorsTest, AStartedProgramHoldsNoneOfTheTestProcessDescriptors) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // inheritable, as the application's sockets are
  const pid_t child = testing::startTiedChild(testing::ExecImage({"/bin/sleep", "600"}));
  ASSERT_GT(child, 0);
  ::close(ends[1]);
  EXPECT_TRUE(endSeen(ends[0])) << "the child kept the write end open";
  ::close(ends[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace roridud::e2e
