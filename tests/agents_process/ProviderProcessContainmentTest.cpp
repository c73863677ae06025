#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sys/syscall.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ChildScripts.hpp"
#include "agents/process/ProviderProcessContainment.hpp"
#include "support/Eventually.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using Containment = ProviderProcessContainment;
using testing::eventually;
using testing::LaunchedProcesses;
using testing::startScript;
using testing::TestPipe;

constexpr std::array<Containment::StopRung, 3> kCodexLadder{{{SIGINT, 0.15}, {SIGTERM, 0.15}, {SIGKILL, 0.5}}};

// Waits, without reaping, until the child has ended.
void waitUntilEnded(const ChildProcess& child) {
  pollfd ended{.fd = child.pidfd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&ended, 1, static_cast<int>(testing::processBudget.count() * 1000)), 1);
}

// A script child whose first output line is the pid of the background process it started: once it is read,
// the script has set up what came before (its traps).
struct ChildWithGrandchild {
  std::shared_ptr<ChildProcess> child;
  pid_t grandchild = 0;

  explicit ChildWithGrandchild(const std::string& script) {
    TestPipe output = TestPipe::make();
    child = startScript(script, -1, output.write.get());
    output.write.reset();
    std::string line;
    char byte = 0;
    while (::read(output.read.get(), &byte, 1) == 1 && byte != '\n') line.push_back(byte);
    grandchild = std::atoi(line.c_str());
  }
};

bool runsNotStopped(pid_t pid) {
  const auto observation = Containment::currentProcessObservation(pid);
  return observation && observation->state != Containment::zombieState &&
         observation->state != Containment::stoppedState;
}

// Ends every member of a group the test made, while its leader (a zombie not yet reaped) still holds the id.
void killGroup(const ChildProcess& leader) { ::kill(-leader.pid(), SIGKILL); }

TEST(ProviderProcessContainmentTest, OnlyAChildLeadingItsOwnGroupAsThisUserIsIsolated) {
  const auto own = startScript("exec sleep 1000");
  EXPECT_TRUE(Containment::hasIsolatedProcessGroup(own));
  const auto identity = Containment::currentBirthIdentity(own->pid());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->processGroupID, own->pid());
  EXPECT_EQ(identity->uid, ::getuid());

  const auto shared = ChildProcess::launch({.executable = "/bin/sleep",
                                            .arguments = {"1000"},
                                            .workingDirectory = "/",
                                            .ownProcessGroup = false});
  EXPECT_FALSE(Containment::hasIsolatedProcessGroup(shared));
  // What a transport does with a refused child: kill it alone (it leads no group) and wait.
  Containment::send(SIGKILL, shared);
  waitUntilEnded(*shared);
  EXPECT_TRUE(Containment::hasLiveEffectTree(shared)) << "a child outside its own group is never confirmed ended";
  EXPECT_FALSE(Containment::waitForExit(shared, 0.05));

  for (const double timeout : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(Containment::waitForExit(own, timeout)) << timeout;
  }
  EXPECT_TRUE(Containment::climbStopLadder(own, kCodexLadder));
}

TEST(ProviderProcessContainmentTest, TheLadderEndsAGroupWhoseLeaderIgnoresInterruptAndTerminate) {
  ChildWithGrandchild tree("trap '' INT TERM; sleep 1000 & sleep 1000 & echo $!; wait");
  const auto& child = tree.child;
  ASSERT_TRUE(Containment::hasIsolatedProcessGroup(child));
  Containment::send(SIGINT, child);
  EXPECT_FALSE(Containment::waitForExit(child, 0.15));
  Containment::send(SIGTERM, child);
  EXPECT_FALSE(Containment::waitForExit(child, 0.15));
  EXPECT_TRUE(runsNotStopped(child->pid())) << "a signal the group ignores leaves its leader running";
  Containment::send(SIGKILL, child);
  EXPECT_TRUE(Containment::waitForExit(child, testing::processBudgetSeconds));
  EXPECT_FALSE(Containment::hasLiveEffectTree(child));
  EXPECT_EQ(WTERMSIG(child->waitForExitStatus()), SIGKILL);
  EXPECT_FALSE(Containment::hasLiveEffectTree(child)) << "the tombstone answers after the child was reaped";
}

TEST(ProviderProcessContainmentTest, ASignalToTheGroupIsFollowedByAContinueSoNothingStaysStopped) {
  ChildWithGrandchild tree("trap '' INT TERM; sleep 1000 & echo $!; wait");
  ASSERT_TRUE(Containment::hasIsolatedProcessGroup(tree.child));
  Containment::send(SIGTERM, tree.child);
  EXPECT_TRUE(runsNotStopped(tree.child->pid()));
  EXPECT_TRUE(runsNotStopped(tree.grandchild));
  EXPECT_TRUE(Containment::climbStopLadder(tree.child, kCodexLadder));
}

TEST(ProviderProcessContainmentTest, AGrandchildLeftInTheGroupKeepsTheTreeLiveUntilItIsGone) {
  ChildWithGrandchild tree("sleep 1000 & echo $!; exit 0");
  ASSERT_TRUE(Containment::hasIsolatedProcessGroup(tree.child));
  waitUntilEnded(*tree.child);
  EXPECT_TRUE(Containment::hasLiveEffectTree(tree.child));
  EXPECT_FALSE(Containment::waitForExit(tree.child, 0.2));
  killGroup(*tree.child);
  EXPECT_TRUE(Containment::waitForExit(tree.child, testing::processBudgetSeconds));
  EXPECT_FALSE(Containment::hasLiveEffectTree(tree.child));
  (void)tree.child->waitForExitStatus();
}

TEST(ProviderProcessContainmentTest, AGrandchildThatLeftTheGroupDoesNotKeepItLive) {
  ChildWithGrandchild tree("setsid sleep 1000 & echo $!; exit 0");
  LaunchedProcesses::shared().addEscaped(tree.grandchild);
  ASSERT_TRUE(Containment::hasIsolatedProcessGroup(tree.child));
  waitUntilEnded(*tree.child);
  // setsid has made it a group of its own once its identity shows its own pid as the group.
  EXPECT_TRUE(eventually([&] {
    const auto escaped = Containment::currentBirthIdentity(tree.grandchild);
    return escaped && escaped->processGroupID == tree.grandchild;
  })) << "the grandchild never left the group";
  EXPECT_TRUE(Containment::waitForExit(tree.child, testing::processBudgetSeconds));
  EXPECT_TRUE(runsNotStopped(tree.grandchild));
  ::kill(-tree.grandchild, SIGKILL);
  (void)tree.child->waitForExitStatus();
}

TEST(ProviderProcessContainmentTest, AHandleThatNoLongerRunsIsNeverSignalledNorItsGroup) {
  ChildWithGrandchild tree("sleep 1000 & echo $!; exit 0");
  ASSERT_TRUE(Containment::hasIsolatedProcessGroup(tree.child));
  (void)tree.child->waitForExitStatus();
  ASSERT_FALSE(tree.child->isRunning());
  Containment::send(SIGKILL, tree.child);
  EXPECT_TRUE(runsNotStopped(tree.grandchild));
  EXPECT_FALSE(Containment::climbStopLadder(tree.child, kCodexLadder)) << "the rungs only wait";
  ::kill(-tree.child->pid(), SIGKILL);  // the grandchild still holds the group id
  EXPECT_TRUE(Containment::waitForExit(tree.child, testing::processBudgetSeconds));
}

// A re-executed copy of this binary whose main thread ends alone while another thread runs on, as pthread_exit
// leaves it (the thread's own exit call: there is no caller to unwind to in a static initializer): the process
// then reads as a zombie in /proc although it still acts.
[[maybe_unused]] const bool mainThreadExitChild = [] {
  if (std::getenv("RORIDUD_CONTAINMENT_MAIN_THREAD_EXIT") == nullptr) return false;
  std::thread([] {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }).detach();
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  ::syscall(SYS_exit, 0);
  return true;
}();

std::shared_ptr<ChildProcess> startSelf(const std::vector<std::string>& environment, int standardOutput) {
  std::vector<std::string> arguments = environment;
  arguments.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  arguments.push_back("--gtest_filter=-*");
  auto child = ChildProcess::launch({.executable = "/usr/bin/env",
                                     .arguments = arguments,
                                     .workingDirectory = "/",
                                     .standardOutput = standardOutput});
  LaunchedProcesses::shared().addGroup(child->pid());
  return child;
}

void readLine(int descriptor) {
  char byte = 0;
  while (::read(descriptor, &byte, 1) == 1 && byte != '\n') {
  }
}

TEST(ProviderProcessContainmentTest, AChildWhoseMainThreadEndedIsLiveUntilTheLadderEndsIt) {
  TestPipe output = TestPipe::make();
  const auto child = startSelf({"RORIDUD_CONTAINMENT_MAIN_THREAD_EXIT=1"}, output.write.get());
  output.write.reset();
  ASSERT_TRUE(Containment::hasIsolatedProcessGroup(child));
  readLine(output.read.get());
  ASSERT_TRUE(eventually([&] {
    const auto observation = Containment::currentProcessObservation(child->pid());
    return observation && observation->state == Containment::zombieState;
  }));
  EXPECT_TRUE(Containment::hasLiveEffectTree(child)) << "its other thread still runs";
  EXPECT_FALSE(Containment::waitForExit(child, 0.1));
  EXPECT_TRUE(Containment::climbStopLadder(child, kCodexLadder));
  EXPECT_TRUE(WIFSIGNALED(child->waitForExitStatus()));
}

// The leader has ended while a member of its group runs on (one that ignores the first two rungs too): no stop
// can reach the leader, so the ladder signals the group by its id, which the unreaped leader keeps, and proves the
// group empty.
TEST(ProviderProcessContainmentTest, TheLadderEndsAGroupWhoseLeaderEndedOrCannotBeStopped) {
  for (const char* script : {"sleep 1000 & echo $!; exit 0", "trap '' INT TERM; sleep 1000 & echo $!; exit 0"}) {
    SCOPED_TRACE(script);
    ChildWithGrandchild tree(script);
    ASSERT_TRUE(Containment::hasIsolatedProcessGroup(tree.child));
    EXPECT_TRUE(Containment::hasLiveEffectTree(tree.child));
    EXPECT_TRUE(Containment::climbStopLadder(tree.child, kCodexLadder));
    EXPECT_FALSE(Containment::hasLiveEffectTree(tree.child));
    (void)tree.child->waitForExitStatus();
  }
}

// A re-executed copy of this binary that waits in vfork for a child that never execs: a stop cannot reach a
// leader in that wait, so a ladder that needs the leader held stopped delivers nothing and leaves both running.
[[maybe_unused]] const bool vforkWaitChild = [] {
  if (std::getenv("RORIDUD_CONTAINMENT_VFORK_WAIT") == nullptr) return false;
  if (::vfork() == 0) {
    (void)!::write(STDOUT_FILENO, "ready\n", 6);
    for (;;) ::pause();
  }
  ::_exit(0);
  return true;
}();

TEST(ProviderProcessContainmentTest, TheLadderEndsAGroupWhoseLeaderWaitsInVfork) {
  TestPipe output = TestPipe::make();
  const auto child = startSelf({"RORIDUD_CONTAINMENT_VFORK_WAIT=1"}, output.write.get());
  output.write.reset();
  ASSERT_TRUE(Containment::hasIsolatedProcessGroup(child));
  readLine(output.read.get());
  EXPECT_TRUE(Containment::hasLiveEffectTree(child));
  EXPECT_TRUE(Containment::climbStopLadder(child, kCodexLadder));
  EXPECT_FALSE(Containment::hasLiveEffectTree(child));
  (void)child->waitForExitStatus();
}

// A leader that ends while the tree is being looked at is still the leader: seen running in /proc and ended by
// its pidfd a moment later, it is not a later owner of its pid, and the member it left keeps the tree live (taken
// for a later owner, the group was declared gone and the ladder left the member running). Looked at without a
// pause, some look of the twenty falls in that moment.
TEST(ProviderProcessContainmentTest, ALeaderEndingWhileLookedAtLeavesItsMemberLive) {
  for (int child = 0; child < 20; ++child) {
    ChildWithGrandchild tree("sleep 1000 & echo $!; exit 0");
    ASSERT_TRUE(Containment::hasIsolatedProcessGroup(tree.child));
    pollfd ended{.fd = tree.child->pidfd(), .events = POLLIN, .revents = 0};
    bool leaderEnded = false;
    bool live = true;
    while (live && !leaderEnded) {
      leaderEnded = ::poll(&ended, 1, 0) == 1;
      live = Containment::hasLiveEffectTree(tree.child);
    }
    EXPECT_TRUE(live) << "child " << child << ": its member " << tree.grandchild << " still runs";
    EXPECT_TRUE(runsNotStopped(tree.grandchild));
    killGroup(*tree.child);
    EXPECT_TRUE(Containment::waitForExit(tree.child, testing::processBudgetSeconds));
    (void)tree.child->waitForExitStatus();
    if (!live) break;
  }
}

// Another user's child is refused a lease; as root it is still ended and proven gone, so its transport is free.
TEST(ProviderProcessContainmentTest, AChildOfAnotherUserIsRefusedAndEndedWithItsGroup) {
  if (::getuid() != 0) GTEST_SKIP() << "only root may start a child as another user";
  const auto child = ChildProcess::launch({.executable = "/usr/bin/setpriv",
                                           .arguments = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                         "/bin/sh", "-c", "sleep 1000 & exec sleep 1000"},
                                           .workingDirectory = "/"});
  LaunchedProcesses::shared().addGroup(child->pid());
  ASSERT_TRUE(eventually([&] {
    const auto identity = Containment::currentBirthIdentity(child->pid());
    return identity && identity->uid == 65534;
  }));
  EXPECT_FALSE(Containment::hasIsolatedProcessGroup(child));
  EXPECT_TRUE(Containment::hasLiveEffectTree(child));
  Containment::send(SIGKILL, child);
  EXPECT_TRUE(Containment::waitForExit(child, testing::processBudgetSeconds));
  EXPECT_FALSE(Containment::hasLiveEffectTree(child));
  EXPECT_EQ(WTERMSIG(child->waitForExitStatus()), SIGKILL);
}

// In a pid namespace of its own, where this process is pid 1 and may set the next pid, a child that ended and
// was reaped has its pid taken by a new child. The old handle's lease must neither reach the new process nor
// count it as live.
int runPidReuseInNamespace() {
  TestPipe input = TestPipe::make();
  const auto first = startScript("read line", input.read.get());
  input.read.reset();
  if (!Containment::hasIsolatedProcessGroup(first)) return 10;
  input.write.reset();
  (void)first->waitForExitStatus();
  if (!(std::ofstream("/proc/sys/kernel/ns_last_pid") << first->pid() - 1)) return 11;
  const auto second = startScript("exec sleep 1000");
  if (second->pid() != first->pid()) return 12;
  Containment::send(SIGKILL, first);
  if (!runsNotStopped(second->pid())) return 13;
  if (Containment::hasLiveEffectTree(first)) return 14;
  if (!Containment::waitForExit(first, 0.0)) return 15;
  if (!Containment::hasIsolatedProcessGroup(second) || !Containment::climbStopLadder(second, kCodexLadder)) return 16;
  return 0;
}

[[maybe_unused]] const bool pidReuseChild = [] {
  if (std::getenv("RORIDUD_CONTAINMENT_PID_REUSE") != nullptr) std::_Exit(runPidReuseInNamespace());
  return false;
}();

TEST(ProviderProcessContainmentTest, APidTakenAgainIsNeverSignalledNorCountedThroughTheOldHandle) {
  const std::string unshare = "/usr/bin/unshare";
  if (!std::filesystem::exists(unshare)) GTEST_SKIP() << "util-linux's unshare is not installed";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto probe = ChildProcess::launch({.executable = unshare,
                                           .arguments = {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc",
                                                         "/bin/true"},
                                           .workingDirectory = "/"});
  if (probe->waitForExitStatus() != 0) GTEST_SKIP() << "this machine gives no unprivileged pid namespaces";
  const auto inNamespace = ChildProcess::launch(
      {.executable = unshare,
       .arguments = {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--kill-child", "/usr/bin/env",
                     "RORIDUD_CONTAINMENT_PID_REUSE=1", self, "--gtest_filter=-*"},
       .workingDirectory = "/"});
  const int status = inNamespace->waitForExitStatus();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed in the namespace (see runPidReuseInNamespace)";
}

}  // namespace
}  // namespace roridud
