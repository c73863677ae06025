/*
 * Checks the crash marker's writer and harvester in two ways: by direct calls against a temporary
 * directory, and by starting child processes that really die of a signal. A child gets its action
 * and directory through the environment, arms the marker in a static initializer and dies there;
 * the parent then checks how it ended and reads the marker file it left. That file is the only
 * state parent and child share. Harvesting empties it, which leaves it fit for the next child to
 * arm.
 */
#include "crash_safety/CrashMarkerWriter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/ReexecutedChild.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

constexpr const char* kMarker = "last-abnormal-exit.marker";
constexpr const char* kRejected = "rejected-crash-marker-E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// The exit status of the handler a child installs before the marker's (RORIDUD_CRASH_CHILD_PRIOR), when it finds
// the fault's own address.
constexpr int kPriorSawTheFault = 42;
constexpr int kPriorSawAnotherAddress = 43;
constexpr std::uintptr_t kFaultAddress = 16;

// Ends the process from inside the handler with _exit, which is async-signal-safe, so the exit
// status alone tells the parent what was seen. A write to address 16 that arrives with its
// original siginfo gives 42; any other si_addr gives 43.
void priorHandler(int, siginfo_t* info, void*) {
  ::_exit(reinterpret_cast<std::uintptr_t>(info->si_addr) == kFaultAddress ? kPriorSawTheFault
                                                                           : kPriorSawAnotherAddress);
}

// In a re-executed child: arm the marker in RORIDUD_CRASH_CHILD_DIR and die as RORIDUD_CRASH_CHILD says. The
// signals start at their default action (a sanitizer's handler let go of), or, with RORIDUD_CRASH_CHILD_PRIOR,
// at a handler of the child's own, as a sanitizer's would be.
const bool kChildRan = [] {
  // Without both variables this returns at once and the tests run as usual. With them, every path
  // below ends the process, so a child does not get as far as running tests.
  const char* action = childAction("RORIDUD_CRASH_CHILD");
  const char* directory = childAction("RORIDUD_CRASH_CHILD_DIR");
  if (action == nullptr || directory == nullptr) return false;
  const int dir = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Status 3 marks a failed arming, which the parent can tell from death by a signal. The
  // descriptor is closed straight after, so the writer has to work without it when the signal
  // comes.
  if (!VLCrashMarkerConfigureSignalWriter(dir, kMarker, kRejected)) ::_exit(3);
  ::close(dir);
  struct sigaction before{};
  sigemptyset(&before.sa_mask);
  if (childAction("RORIDUD_CRASH_CHILD_PRIOR") != nullptr) {
    before.sa_sigaction = priorHandler;
    // SA_SIGINFO selects the three-argument handler; without it priorHandler could not rely on its
    // info argument.
    before.sa_flags = SA_SIGINFO;
  } else {
    before.sa_handler = SIG_DFL;
  }
  // This has to come before the install calls: afterwards it would replace the marker's handlers,
  // and no line would be written.
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGTRAP}) ::sigaction(sig, &before, nullptr);
  VLCrashMarkerInstallSignalHandlers();
  // The earlier action must survive this second call, since the parent still expects the signal's
  // own death or priorHandler's status.
  VLCrashMarkerInstallSignalHandlers();  // twice, as a second arming would
  const std::string what = action;
  if (what == "fault") {
    // A low address that nothing maps (not null, so the undefined-behaviour checker stays out of the way).
    volatile std::uintptr_t address = kFaultAddress;
    *reinterpret_cast<volatile int*>(address) = 1;
  } else if (what == "abort-on-a-worker") {
    // The main thread waits, able to take a signal sent to the process, while another thread aborts.
    std::thread([] { std::abort(); }).join();
  } else if (what == "exception-then-abort") {
    // This takes the claim, so the SIGABRT raised next finds the marker already written and leaves
    // the exception line in place.
    VLCrashMarkerWriteConfiguredException("std.length_error");
    std::abort();
  } else {
    // The remaining actions are signal numbers in decimal, as the parameterized test passes them.
    std::raise(std::stoi(what));
  }
  ::_exit(4);  // not reached when the signal kills the process
}();

// A file that cannot be opened also reads as an empty string, so comparing with "" does not show
// that the file exists.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed before chmod runs. The explicit chmod gives the exact mode
// whatever the umask, and also when the file already existed with another one.
void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

class CrashMarkerWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { directory = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  void TearDown() override { ::close(directory); }

  struct Harvest {
    VLCrashHarvestStatus status;
    std::string text;
  };
  Harvest harvest(std::size_t capacity = 256) {
    std::string buffer(capacity, '\0');
    // The call has to overwrite this 99: left as it is, it would show up as 99 zero bytes in the
    // text.
    std::size_t length = 99;
    const auto status = VLCrashMarkerHarvestAt(directory, kMarker, reinterpret_cast<std::uint8_t*>(buffer.data()),
                                               capacity, &length);
    return {status, buffer.substr(0, length)};
  }

  // Members are initialized in this order: root is taken from temporary, and marker from root.
  TemporaryDirectory temporary;
  const fs::path root = temporary.path();
  const fs::path marker = root / kMarker;
  int directory = -1;
};

TEST_F(CrashMarkerWriterTest, HarvestReadsAndEmptiesAnOwnerOnlyMarker) {
  EXPECT_EQ(harvest().status, VLCrashHarvestStatusNone);
  writeFile(marker, "");
  EXPECT_EQ(harvest().status, VLCrashHarvestStatusNone);

  writeFile(marker, "signal:011\n");
  const Harvest got = harvest();
  EXPECT_EQ(got.status, VLCrashHarvestStatusHarvested);
  EXPECT_EQ(got.text, "signal:011\n");
  EXPECT_EQ(contentOf(marker), "");
  // Emptying the file is what keeps one crash from being reported twice.
  EXPECT_EQ(harvest().status, VLCrashHarvestStatusNone);
}

TEST_F(CrashMarkerWriterTest, HarvestRefusesUntrustedMarkers) {
  // 300 bytes are more than the 256 that harvest() offers.
  writeFile(marker, std::string(300, 'x'));
  EXPECT_EQ(harvest().status, VLCrashHarvestStatusRejected);
  EXPECT_EQ(contentOf(marker), "") << "an oversized marker is emptied unread";

  writeFile(marker, "signal:006\n", 0644);
  EXPECT_EQ(harvest().status, VLCrashHarvestStatusRejected);
  // Unlike the oversized marker, one with the wrong mode keeps its content.
  EXPECT_EQ(contentOf(marker), "signal:006\n");

  ::chmod(marker.c_str(), 0600);
  // The mode is 0600 again, so the second hard link is the only thing left to refuse.
  ASSERT_EQ(::link(marker.c_str(), (root / "second").c_str()), 0);
  EXPECT_EQ(harvest().status, VLCrashHarvestStatusRejected);
  fs::remove(marker);
  // Removing the marker left "second" with one link and mode 0600, so here the refusal is due to
  // the symbolic link itself.
  fs::create_symlink(root / "second", marker);
  EXPECT_EQ(harvest().status, VLCrashHarvestStatusRejected);

  std::uint8_t buffer[8];
  // Starts at a nonzero value to show that a refusal sets the length to 0.
  std::size_t length = 5;
  EXPECT_EQ(VLCrashMarkerHarvestAt(directory, "../x", buffer, sizeof buffer, &length), VLCrashHarvestStatusRejected);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(VLCrashMarkerHarvestAt(directory, kMarker, buffer, 0, &length), VLCrashHarvestStatusRejected);
  EXPECT_EQ(VLCrashMarkerHarvestAt(-1, kMarker, buffer, sizeof buffer, &length), VLCrashHarvestStatusRejected);
  EXPECT_EQ(VLCrashMarkerHarvestAt(directory, kMarker, buffer, sizeof buffer, nullptr), VLCrashHarvestStatusRejected);
}

TEST_F(CrashMarkerWriterTest, ConfigureCreatesOrMovesAsideAndArms) {
  ASSERT_TRUE(VLCrashMarkerConfigureSignalWriter(directory, kMarker, kRejected));
  struct stat status{};
  ASSERT_EQ(::lstat(marker.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_size, 0);

  // Armed: one exception line, then the claim refuses any further writer.
  const std::string longName(97, 'N');
  // The name is 97 N's and a "!", 98 characters; 96 are kept, so the last N and the "!" are
  // dropped and the call still succeeds.
  EXPECT_TRUE(VLCrashMarkerWriteConfiguredException((longName + "!").c_str()));
  EXPECT_FALSE(VLCrashMarkerWriteConfiguredException("Second"));
  EXPECT_EQ(contentOf(marker), "exception:" + std::string(96, 'N') + "\n");

  // A marker holding a line is unfit for arming: moved aside, a fresh one created, the claim reset.
  ASSERT_TRUE(VLCrashMarkerConfigureSignalWriter(directory, kMarker, kRejected));
  EXPECT_EQ(contentOf(root / kRejected), "exception:" + std::string(96, 'N') + "\n");
  EXPECT_EQ(contentOf(marker), "");
  // The name ends at the "<", which leaves out the template arguments.
  EXPECT_TRUE(VLCrashMarkerWriteConfiguredException("std.bad_alloc<int>"));
  EXPECT_EQ(contentOf(marker), "exception:std.bad_alloc\n");

  // A rejected name already taken is never replaced.
  EXPECT_FALSE(VLCrashMarkerConfigureSignalWriter(directory, kMarker, kRejected));
  EXPECT_EQ(contentOf(root / kRejected), "exception:" + std::string(96, 'N') + "\n");
}

TEST_F(CrashMarkerWriterTest, ConfigureMovesLinksAndWrongModesAside) {
  fs::create_symlink(root / "elsewhere", marker);
  ASSERT_TRUE(VLCrashMarkerConfigureSignalWriter(directory, kMarker, kRejected));
  EXPECT_TRUE(fs::is_symlink(root / kRejected));
  // The link dangles, so creating a file through it would have made "elsewhere" appear.
  EXPECT_FALSE(fs::exists(root / "elsewhere")) << "the link was never followed";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));

  // kRejected now holds the moved link, and a taken name makes configuring fail, so this round
  // needs another.
  const std::string otherRejected = "rejected-crash-marker-2";
  fs::remove(marker);
  // The file is empty, so its mode alone makes it unfit.
  writeFile(marker, "", 0644);
  ASSERT_TRUE(VLCrashMarkerConfigureSignalWriter(directory, kMarker, otherRejected.c_str()));
  EXPECT_TRUE(fs::exists(root / otherRejected));
  struct stat status{};
  ASSERT_EQ(::lstat(marker.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  EXPECT_FALSE(VLCrashMarkerConfigureSignalWriter(directory, kMarker, kMarker));
  EXPECT_FALSE(VLCrashMarkerConfigureSignalWriter(directory, kMarker, "a/b"));
  EXPECT_FALSE(VLCrashMarkerWriteConfiguredException(""));
  EXPECT_FALSE(VLCrashMarkerWriteConfiguredException(nullptr));
  // Cut at the "<", this leaves no name at all, and is refused like the empty string.
  EXPECT_FALSE(VLCrashMarkerWriteConfiguredException("<lambda>"));
}

class CrashMarkerSignalTest : public CrashMarkerWriterTest, public ::testing::WithParamInterface<int> {};

TEST_P(CrashMarkerSignalTest, FatalSignalWritesItsLineAndKillsWithTheSameSignal) {
  const int sig = GetParam();
  const ChildEnding ending =
      runReexecutedChild({{"RORIDUD_CRASH_CHILD", std::to_string(sig)}, {"RORIDUD_CRASH_CHILD_DIR", root.string()}});
  ASSERT_TRUE(ending.signaled) << "exit status " << ending.status;
  EXPECT_EQ(ending.signal, sig);
  // Room for "signal:" (7), three digits, the newline and the terminating zero: 12 bytes. SIGABRT,
  // number 6, gives "signal:006".
  char expected[12];
  std::snprintf(expected, sizeof expected, "signal:%03d\n", sig);
  // Read the file before harvesting, because harvest() empties it.
  EXPECT_EQ(contentOf(marker), expected);
  EXPECT_EQ(harvest().text, expected);
}

// The same signals the child resets before arming.
INSTANTIATE_TEST_SUITE_P(EachHandledSignal, CrashMarkerSignalTest,
                         ::testing::Values(SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGTRAP));

TEST_F(CrashMarkerWriterTest, RealFaultAndExceptionFollowedByAbort) {
  ChildEnding ending =
      runReexecutedChild({{"RORIDUD_CRASH_CHILD", "fault"}, {"RORIDUD_CRASH_CHILD_DIR", root.string()}});
  ASSERT_TRUE(ending.signaled);
  EXPECT_EQ(ending.signal, SIGSEGV);
  EXPECT_EQ(contentOf(marker), "signal:011\n");

  // Besides checking the status, this empties the marker. Otherwise the next child would move it
  // aside to kRejected, and a later one would find that name taken and exit with 3.
  ASSERT_EQ(harvest().status, VLCrashHarvestStatusHarvested);
  ending = runReexecutedChild(
      {{"RORIDUD_CRASH_CHILD", "exception-then-abort"}, {"RORIDUD_CRASH_CHILD_DIR", root.string()}});
  ASSERT_TRUE(ending.signaled);
  EXPECT_EQ(ending.signal, SIGABRT);
  EXPECT_EQ(contentOf(marker), "exception:std.length_error\n") << "the abort that follows writes nothing";

  // The fault's own thread ends the process by the fault's signal, not by the exit status that follows it.
  ASSERT_EQ(harvest().status, VLCrashHarvestStatusHarvested);
  // Which thread takes a signal can vary with scheduling, so a single run could pass by luck. The
  // harvest in each round also clears the marker for the next.
  for (int run = 0; run < 5; ++run) {
    ending = runReexecutedChild(
        {{"RORIDUD_CRASH_CHILD", "abort-on-a-worker"}, {"RORIDUD_CRASH_CHILD_DIR", root.string()}});
    ASSERT_TRUE(ending.signaled) << "exit status " << ending.status;
    EXPECT_EQ(ending.signal, SIGABRT);
    EXPECT_EQ(harvest().text, "signal:006\n");
  }
}

// A sanitizer's handler installed before the marker's still reports the fault, with the fault's own details.
TEST_F(CrashMarkerWriterTest, AHandlerInstalledBeforeStillTakesTheFault) {
  const ChildEnding ending = runReexecutedChild({{"RORIDUD_CRASH_CHILD", "fault"},
                                                 {"RORIDUD_CRASH_CHILD_DIR", root.string()},
                                                 {"RORIDUD_CRASH_CHILD_PRIOR", "1"}});
  ASSERT_FALSE(ending.signaled) << "signal " << ending.signal;
  EXPECT_EQ(ending.status, kPriorSawTheFault);
  // priorHandler ends the process, so the line must have been written before the fault was handed
  // on to it.
  EXPECT_EQ(contentOf(marker), "signal:011\n");
}

}  // namespace
}  // namespace roridud
