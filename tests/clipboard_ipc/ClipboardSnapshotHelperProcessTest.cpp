#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/Base64.hpp"
#include "base/async/SystemClock.hpp"
#include "clipboard_ipc/ClipboardSnapshotWorker.hpp"
#include "delivery/ClipboardSnapshotHelperClient.hpp"
#include "platform/linux/x11/X11Pasteboard.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using Failure = PasteboardSnapshotCaptureFailure;
using Mode = ClipboardSnapshotWorker::ProviderFixture::Mode;

// A named selection as the client sees it: the count and name come from the test, the contents from the helper.
class NamedSelection final : public Pasteboard {
 public:
  NamedSelection(std::string selection, std::int64_t count) : selection_(std::move(selection)), count_(count) {}
  std::int64_t changeCount() override { return count_; }
  std::string name() override { return selection_; }
  std::int64_t clearContents() override { return count_; }
  bool setString(std::string_view, std::string_view) override { return false; }
  bool writeItems(const std::vector<Item>&) override { return false; }
  std::vector<Item> items() override { return {}; }
  std::optional<std::string> string(std::string_view) override { return std::nullopt; }
  bool ownerUnresponsive() override { return false; }
  bool handOverToClipboardManager() override { return false; }
  bool watchRead(std::int64_t, std::int32_t, std::function<void()>) override { return false; }

 private:
  std::string selection_;
  std::int64_t count_;
};

// `roridud-clipboard-snapshot-helper clipboard-provider-fixture` owning a test selection, with its standard output read by the test.
class ProviderFixtureProcess {
 public:
  ProviderFixtureProcess(const std::string& selection, const std::string& mode) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ends[1], STDOUT_FILENO);
      const std::string name = base64::encode(asBytes(selection));
      ::execl(RORIDUD_SNAPSHOT_HELPER, RORIDUD_SNAPSHOT_HELPER, "clipboard-provider-fixture", name.c_str(), mode.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
    output_ = ends[0];
  }
  ~ProviderFixtureProcess() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

  // Everything the fixture wrote before it closed its output, within the bound.
  std::string readOutput(std::chrono::milliseconds bound) {
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return all;
      char buffer[256];
      const ssize_t count = ::read(output_, buffer, sizeof buffer);
      if (count <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(count));
    }
  }
  // The change count of its "READY <count>" line; nullopt when it never came.
  std::optional<std::int64_t> ready() {
    const std::string line = readOutput(testing::processBudget);
    if (!line.starts_with("READY ") || !line.ends_with("\n")) return std::nullopt;
    return std::stoll(line.substr(6));
  }
  std::optional<int> exitStatus() {
    const auto status = testing::waitForChild(pid_, testing::processBudget);
    ended_ = status.has_value();
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  bool ended_ = false;
};

// The helper as it ships, held to its production limits: a sanitized build also makes it without the sanitizers,
// whose runtime the limits would stop.
#ifdef RORIDUD_SNAPSHOT_HELPER_UNSANITIZED
const char* const kShippedHelper = RORIDUD_SNAPSHOT_HELPER_UNSANITIZED;
#else
const char* const kShippedHelper = RORIDUD_SNAPSHOT_HELPER;
#endif

class ClipboardSnapshotHelperProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.display().empty()) RORIDUD_SKIP_UNLESS_STARTED("Xvfb did not start");
    environment_.set("DISPLAY", xvfb_.display());
    environment_.unset("XAUTHORITY");
  }
  // The tests' process budget, unless a test is about the time budget and gives the production one.
  static ClipboardSnapshotHelperConfiguration helperConfiguration(bool productionBudget = false,
                                                                  const char* executable = RORIDUD_SNAPSHOT_HELPER) {
    ClipboardSnapshotHelperConfiguration configuration;
    configuration.executableURL = executable;
    // Not beside this test program, so the installed-beside requirement cannot hold; the client's tests cover it.
    configuration.requiresSignedBundle = false;
    if (!productionBudget) {
      configuration.timeout = configuration.maximumTimeout = testing::processBudgetSeconds;
      configuration.ownerPatience = testing::processBudgetSeconds;
    }
    return configuration;
  }
  std::variant<CapturedPasteboardSnapshot, Failure> capture(const std::string& selection, std::int64_t count,
                                                            bool productionBudget = false) {
    ClipboardSnapshotHelperClient client(helperConfiguration(productionBudget), SystemClock::shared());
    NamedSelection pasteboard(selection, count);
    return client.capture(pasteboard, ~std::uint64_t{0});
  }
  static std::optional<Failure> failureOf(const std::variant<CapturedPasteboardSnapshot, Failure>& result) {
    if (const auto* failure = std::get_if<Failure>(&result)) return *failure;
    return std::nullopt;
  }

  testing::XvfbDisplay xvfb_;
  testing::ScopedEnvironment environment_;
};

TEST_F(ClipboardSnapshotHelperProcessTest, TheHelperReadsTheFixturesLazyItemInEveryMode) {
  struct Case {
    Mode mode;
    std::optional<Failure> expected;
  };
  const Case cases[] = {
      {Mode::custom, std::nullopt},
      {Mode::noData, Failure::representationUnavailable},
      {Mode::oversize, Failure::helperResourceLimit},
      {Mode::slow, Failure::helperTimedOut},
  };
  for (const Case& testCase : cases) {
    const std::string mode(rawValue(testCase.mode));
    SCOPED_TRACE(mode);
    const std::string selection = "com.internal.roridud.test." + mode;
    ProviderFixtureProcess fixture(selection, mode);
    const auto count = fixture.ready();
    ASSERT_TRUE(count.has_value());
    ASSERT_GT(*count, 0);

    // The slow owner answers after 5 s: past the production budget, which is what that case is about.
    const auto result = capture(selection, *count, testCase.mode == Mode::slow);
    EXPECT_EQ(failureOf(result), testCase.expected);
    if (!testCase.expected) {
      const auto& captured = std::get<CapturedPasteboardSnapshot>(result);
      EXPECT_EQ(captured.changeCount, *count);
      ASSERT_EQ(captured.snapshot.items.size(), 1u);
      EXPECT_EQ(captured.snapshot.items[0], (Pasteboard::Item{{"com.internal.roridud.test.lazy", Bytes(1024, 0x5A)}}));
      // The fixture still owns the selection, at the same count: asking for another one is a change.
      EXPECT_EQ(failureOf(capture(selection, *count + 1)), Failure::changedDuringCapture);
    }
  }
}

TEST_F(ClipboardSnapshotHelperProcessTest, AnUnownedSelectionIsAnEmptySnapshotAtCountZero) {
  const auto result = capture("com.internal.roridud.test.nobody", 0);
  ASSERT_EQ(failureOf(result), std::nullopt);
  EXPECT_TRUE(std::get<CapturedPasteboardSnapshot>(result).snapshot.items.empty());
  EXPECT_EQ(failureOf(capture("com.internal.roridud.test.nobody", 5)), Failure::changedDuringCapture);
}

// The largest clipboard a frame may carry (four representations of 8 MiB) fits the helper's memory limits.
TEST_F(ClipboardSnapshotHelperProcessTest, TheLargestClipboardPassesTheHelperWithinItsLimits) {
  X11Pasteboard owner;
  (void)owner.clearContents();
  Pasteboard::Item item;
  for (const char* type : {"text/plain;charset=utf-8", "text/html", "image/png", "application/octet-stream"}) {
    item.emplace(type, Bytes(8'388'608, static_cast<std::uint8_t>(type[0])));
  }
  ASSERT_TRUE(owner.writeItems({item}));
  ClipboardSnapshotHelperClient client(helperConfiguration(false, kShippedHelper), SystemClock::shared());
  const auto result = client.capture(owner, ~std::uint64_t{0});
  ASSERT_EQ(failureOf(result), std::nullopt);
  const auto& captured = std::get<CapturedPasteboardSnapshot>(result);
  EXPECT_EQ(captured.changeCount, owner.changeCount());
  ASSERT_EQ(captured.snapshot.items.size(), 1u);
  EXPECT_EQ(captured.snapshot.items[0], item);
}

std::string processLimit(pid_t pid, const std::string& name) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with(name)) return line;
  }
  return {};
}

// Started by hand (no client to end it), the helper waits on the slow owner under its limits; a new owner taking
// the selection meanwhile voids the snapshot when the late answer finally comes.
TEST_F(ClipboardSnapshotHelperProcessTest, AHelperUnderItsLimitsGivesUpASelectionThatChangedWhileItWasRead) {
  const std::string selection = "com.internal.roridud.test.changing";
  ProviderFixtureProcess fixture(selection, "slow");
  const auto count = fixture.ready();
  ASSERT_TRUE(count.has_value());

  const std::string name = base64::encode(asBytes(selection));
  const std::string expected = std::to_string(*count);
  // Its own patience with the owner is the tests' budget: the slow answer may take long on a loaded machine.
  testing::ChildProgram helper({kShippedHelper, "snapshot", name, expected,
                                std::to_string(std::chrono::milliseconds(testing::processBudget).count())},
                               {});
  // Its limits are in place before it touches the clipboard; it then waits 5 s for the slow data.
  const auto processorLimited = [&] {
    return processLimit(helper.pid(), "Max cpu time").find(" 2 ") != std::string::npos;
  };
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
       !processorLimited() && std::chrono::steady_clock::now() < bound;) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(processorLimited());
  EXPECT_NE(processLimit(helper.pid(), "Max address space").find("201326592"), std::string::npos);
  EXPECT_NE(processLimit(helper.pid(), "Max data size").find("201326592"), std::string::npos);

  ProviderFixtureProcess newOwner(selection, "custom");
  ASSERT_TRUE(newOwner.ready().has_value());
  const auto status = helper.waitForExit(testing::processBudget);
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), ClipboardSnapshotWorker::changedDuringSnapshot);
}

TEST_F(ClipboardSnapshotHelperProcessTest, TheFixtureRefusesASelectionOutsideTheTestPrefix) {
  ProviderFixtureProcess fixture("CLIPBOARD", "custom");
  EXPECT_EQ(fixture.readOutput(testing::processBudget), "");
  EXPECT_EQ(fixture.exitStatus(), ClipboardSnapshotWorker::wrongArguments);
}

}  // namespace
}  // namespace roridud
