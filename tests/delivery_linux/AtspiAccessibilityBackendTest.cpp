#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"

#include <gtest/gtest.h>

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async/SystemClock.hpp"
#include "delivery/AXDirectTextInserter.hpp"
#include "delivery/SystemAXDirectTextMutationDriver.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "delivery/TextDeliveryControlLane.hpp"
#include "platform/linux/files/DebianPackageCodeIdentityInspector.hpp"
#include "delivery/TextInsertionAnchorDescriptor.hpp"
#include "platform/CodeIdentityInspector.hpp"
#include "LinuxDesktop.hpp"
#include "support/ProcessBudget.hpp"
#include "support/XTestTyping.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

class NoTrustedEditors final : public CodeIdentityInspector {
 public:
  bool isTrustedApplication(const std::optional<std::string>&) const override { return false; }
  std::optional<std::string> identityDigest(std::int32_t) const override { return std::nullopt; }
};

// "ab", U+1F600 (two UTF-16 units, one code point), "cd".
constexpr const char* kEmojiText = "ab\xF0\x9F\x98\x80" "cd";

class AtspiAccessibilityBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RORIDUD_REQUIRE_LINUX_DESKTOP();
    backend_ = testing::linuxDesktop().backend.get();
  }

  std::unique_ptr<testing::ChildProgram> startEditor(const std::string& field, const std::string& text, int caret) {
    return testing::startTestEditor({field, text, std::to_string(caret)});
  }

  AtspiAccessibilityBackend* backend_ = nullptr;
  NoTrustedEditors inspector_;
};

TEST_F(AtspiAccessibilityBackendTest, RangesAreUtf16UnitsWithAnEmojiBeforeTheCaret) {
  auto editor = startEditor("area", kEmojiText, 4);
  const auto application = backend_->frontmostApplication();
  ASSERT_TRUE(application);
  EXPECT_EQ(application->pid, editor->pid());
  EXPECT_EQ(application->bundleID, std::filesystem::canonical(RORIDUD_TEST_EDITOR).string());
  const auto element = backend_->focusedElement(application->pid);
  ASSERT_TRUE(element);
  EXPECT_EQ(backend_->role(*element), "AXTextArea");
  EXPECT_EQ(backend_->selectedTextRange(*element), (AccessibilityTextRange{4, 0}));
  EXPECT_EQ(backend_->characterCount(*element), 6);
  EXPECT_EQ(backend_->stringForRange(*element, {0, 4}), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(backend_->stringForRange(*element, {4, 2}), "cd");
  EXPECT_FALSE(backend_->stringForRange(*element, {3, 1})) << "half of a surrogate pair is not a string";
  EXPECT_FALSE(backend_->stringForRange(*element, {4, 3}));

  ASSERT_TRUE(backend_->setSelectedTextRange(*element, {4, 2}));
  EXPECT_EQ(backend_->selectedTextRange(*element), (AccessibilityTextRange{4, 2}));
  ASSERT_TRUE(backend_->setSelectedTextRange(*element, {2, 0}));
  EXPECT_EQ(backend_->selectedTextRange(*element), (AccessibilityTextRange{2, 0}));

  const auto again = backend_->focusedElement(application->pid);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->isSameElement(*element));
  EXPECT_EQ(again->identityHash(), element->identityHash());
  const auto window = backend_->window(*element);
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->isSameElement(*element));
  EXPECT_EQ(backend_->title(*window), "Roridud test editor");
}

TEST_F(AtspiAccessibilityBackendTest, FieldsMapToTheirRoleNames) {
  const struct {
    const char* field;
    const char* role;
  } cases[] = {{"line", "AXTextField"}, {"password", "AXSecureTextField"}, {"area", "AXTextArea"}};
  for (const auto& c : cases) {
    auto editor = startEditor(c.field, "x", 1);
    const auto element = backend_->focusedElement(editor->pid());
    ASSERT_TRUE(element) << c.field;
    EXPECT_EQ(backend_->role(*element), c.role) << c.field;
  }
}

TEST_F(AtspiAccessibilityBackendTest, FingerprintAndAnchorThroughTheAdapter) {
  auto editor = startEditor("area", kEmojiText, 6);
  const auto fingerprint = TargetFingerprint::capture(*backend_, inspector_);
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(fingerprint->pid, editor->pid());
  EXPECT_EQ(fingerprint->role, "AXTextArea");
  EXPECT_EQ(fingerprint->selectionLocation, 6);
  EXPECT_EQ(fingerprint->selectionLength, 0);
  EXPECT_TRUE(fingerprint->windowIdentityHash);
  EXPECT_FALSE(fingerprint->codeIdentityDigest);
  EXPECT_TRUE(fingerprint->matches(TargetFingerprint::capture(*backend_, inspector_)));

  AXTextInsertionAnchorInspector anchors(*backend_, inspector_);
  const auto anchor = anchors.captureAnchor(*fingerprint);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->windowIdentity, "Roridud test editor");
  EXPECT_EQ(anchor->selectionDescriptor, "location:6;length:0;element:" + std::to_string(*fingerprint->elementHash));

  // Moving the caret: the earlier fingerprint no longer matches and no anchor is given.
  const auto element = backend_->focusedElement(editor->pid());
  ASSERT_TRUE(element && backend_->setSelectedTextRange(*element, {0, 0}));
  EXPECT_FALSE(anchors.captureAnchor(*fingerprint));
}

TEST_F(AtspiAccessibilityBackendTest, CodePointOffsetsOfAGtkEditorAreConvertedBothWays) {
  const auto file = std::filesystem::temp_directory_path() / ("roridud-emoji-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << kEmojiText;
  testing::ChildProgram editor({"/usr/bin/mousepad", file.string()}, testing::linuxDesktop().session.childEnvironment());
  AccessibilityElementRef element;
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget; std::chrono::steady_clock::now() < bound;) {
    element = backend_->focusedElement(editor.pid());
    if (element && backend_->characterCount(*element) == 6) break;
    std::this_thread::yield();
  }
  ASSERT_TRUE(element) << editor.errorOutput();
  EXPECT_EQ(backend_->role(*element), "AXTextArea");
  EXPECT_EQ(backend_->characterCount(*element), 6) << "six UTF-16 units in five code points";
  ASSERT_TRUE(backend_->setSelectedTextRange(*element, {4, 0}));
  EXPECT_EQ(backend_->selectedTextRange(*element), (AccessibilityTextRange{4, 0}));
  ASSERT_TRUE(backend_->setSelectedTextRange(*element, {2, 2}));
  EXPECT_EQ(backend_->selectedTextRange(*element), (AccessibilityTextRange{2, 2}));
  EXPECT_EQ(backend_->stringForRange(*element, {2, 2}), "\xF0\x9F\x98\x80");
  EXPECT_FALSE(backend_->setSelectedTextRange(*element, {3, 0})) << "inside the surrogate pair";

  // The packaged editor's text area is a verified target for structured text.
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget; std::chrono::steady_clock::now() < bound;) {
    const auto application = backend_->frontmostApplication();
    if (application && application->pid == editor.pid()) break;
    std::this_thread::yield();
  }
  const DebianPackageCodeIdentityInspector systemEditors;
  const auto target = TargetFingerprint::capture(*backend_, systemEditors);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->bundleID, "/usr/bin/mousepad");
  EXPECT_TRUE(target->codeIdentityDigest);
  EXPECT_EQ(target->selectionLocation, 2);
  EXPECT_EQ(target->selectionLength, 2);
  EXPECT_TRUE(TextDeliveryControlLane::defaultVerifiedMultilineTarget(*backend_, systemEditors)(*target));
  ASSERT_TRUE(backend_->setSelectedTextRange(*element, {0, 0}));
  EXPECT_FALSE(TextDeliveryControlLane::defaultVerifiedMultilineTarget(*backend_, systemEditors)(*target))
      << "the caret moved since the capture";
  std::filesystem::remove(file);
}

// The program's main thread runs GLib's default context (Qt's event dispatcher does) while the focus is followed
// on a thread of the adapter's own and the delivery asks the editor from another: a GTK editor answers over a
// connection of its own, opened when the library first meets it, and every answer must reach the call that waits
// for it. Read by the main loop instead, it is lost, and the call fails once its timeout has passed.
TEST_F(AtspiAccessibilityBackendTest, AGtkEditorsAnswersReachTheirCallerWhileTheMainLoopRuns) {
  const auto file = std::filesystem::temp_directory_path() / ("roridud-main-loop-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << "said:";
  testing::ChildProgram editor({"/usr/bin/mousepad", file.string()}, testing::linuxDesktop().session.childEnvironment());
  // The program's own bound on a call, for the length of this test: a lost answer fails its call in 0.4 s rather
  // than in the tests' budget.
  struct ProgramTimeout {
    ProgramTimeout() {
      const int bound = static_cast<int>(AtspiAccessibilityBackend::kMessagingTimeout.count());
      atspi_set_timeout(bound, bound);
    }
    ~ProgramTimeout() {
      const int bound = static_cast<int>(std::chrono::milliseconds(testing::processBudget).count());
      atspi_set_timeout(bound, bound);
    }
  } programTimeout;
  const auto watch = backend_->watchFocusChanges([] {});
  ASSERT_TRUE(watch);
  std::atomic<bool> stopping = false;
  std::thread mainLoop([&] {
    while (!stopping.load()) g_main_context_iteration(nullptr, TRUE);
  });
  const auto readText = [&]() -> std::optional<std::string> {
    const auto element = backend_->focusedElement(editor.pid());
    const auto count = element ? backend_->characterCount(*element) : std::nullopt;
    return count ? backend_->stringForRange(*element, {0, *count}) : std::nullopt;
  };
  bool shown = false;
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
       !shown && std::chrono::steady_clock::now() < bound;) {
    shown = readText() == "said:";
  }
  int lost = 0;
  for (int round = 0; shown && round < 20; ++round) {
    if (readText() != "said:") ++lost;
  }
  stopping.store(true);
  g_main_context_wakeup(nullptr);
  mainLoop.join();
  std::filesystem::remove(file);
  ASSERT_TRUE(shown) << editor.errorOutput();
  EXPECT_EQ(lost, 0) << "of 20 reads of the focused text";
}

// The descriptors GLib's default context (the one Qt's main loop runs) would poll now.
std::vector<int> mainLoopDescriptors() {
  GMainContext* const context = g_main_context_default();
  EXPECT_TRUE(g_main_context_acquire(context));
  gint priority = 0;
  (void)g_main_context_prepare(context, &priority);
  std::vector<GPollFD> fds(64);
  gint timeout = 0;
  const gint count = g_main_context_query(context, G_MAXINT, &timeout, fds.data(), static_cast<gint>(fds.size()));
  g_main_context_release(context);
  std::vector<int> descriptors;
  for (gint at = 0; at < std::min<gint>(count, static_cast<gint>(fds.size())); ++at) descriptors.push_back(fds[at].fd);
  return descriptors;
}

// None of the library's connections (the accessibility bus's, an editor's own) is ever left where the main loop
// dispatches it without the library's lock: not before a focus watch has run, not while one runs, not after it
// ended. Dispatched there while another thread's call waits on the same connection, the main loop frees the reply
// that call still holds (a double free inside libdbus under load).
TEST_F(AtspiAccessibilityBackendTest, NoConnectionOfTheLibraryIsDispatchedByTheMainLoop) {
  const auto file = std::filesystem::temp_directory_path() / ("roridud-main-ctx-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << "said:";
  testing::ChildProgram editor({"/usr/bin/mousepad", file.string()}, testing::linuxDesktop().session.childEnvironment());
  std::optional<std::string> text;
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
       text != "said:" && std::chrono::steady_clock::now() < bound;) {
    const auto element = backend_->focusedElement(editor.pid());
    const auto count = element ? backend_->characterCount(*element) : std::nullopt;
    text = count ? backend_->stringForRange(*element, {0, *count}) : std::nullopt;
  }
  std::filesystem::remove(file);
  ASSERT_EQ(text, "said:") << editor.errorOutput();
  const auto libraryDescriptors = [&] {
    std::vector<int> descriptors;
    int fd = -1;
    if (DBusConnection* bus = atspi_get_a11y_bus(); bus != nullptr && dbus_connection_get_unix_fd(bus, &fd)) {
      descriptors.push_back(fd);
    }
    return descriptors;
  };
  const auto polledByTheMainLoop = [&](const char* when) {
    const std::vector<int> polled = mainLoopDescriptors();
    for (const int fd : libraryDescriptors()) {
      EXPECT_EQ(std::count(polled.begin(), polled.end(), fd), 0) << "the accessibility bus " << when;
    }
  };
  ASSERT_FALSE(libraryDescriptors().empty());
  polledByTheMainLoop("before a focus watch");
  {
    const auto watch = backend_->watchFocusChanges([] {});
    ASSERT_TRUE(watch);
    polledByTheMainLoop("while a focus watch runs");
  }
  polledByTheMainLoop("after the focus watch ended");
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

// Trusts the test editor with a fixed code identity, so that the direct path may write into it.
class TrustsTheTestEditor final : public CodeIdentityInspector {
 public:
  bool isTrustedApplication(const std::optional<std::string>& bundleID) const override {
    return bundleID && *bundleID == std::filesystem::canonical(RORIDUD_TEST_EDITOR).string();
  }
  std::optional<std::string> identityDigest(std::int32_t) const override { return std::string(64, 'a'); }
};

TEST_F(AtspiAccessibilityBackendTest, EditableTextReplacesTheSelectionAndDirectInsertionIsReadBack) {
  auto editor = startEditor("area", kEmojiText, 4);
  const auto element = backend_->focusedElement(editor->pid());
  ASSERT_TRUE(element);
  EXPECT_TRUE(backend_->isSelectedTextSettable(*element));
  ASSERT_TRUE(backend_->setSelectedTextRange(*element, {4, 2}));
  ASSERT_TRUE(backend_->replaceSelectedText(*element, "Z"));
  // The editor's text reaches the accessibility bus a moment after the call returns.
  const auto settles = [&](AccessibilityTextRange range, const std::string& expected, std::int64_t caret) {
    const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
    while (std::chrono::steady_clock::now() < bound) {
      if (backend_->stringForRange(*element, range) == expected &&
          backend_->selectedTextRange(*element) == AccessibilityTextRange{caret, 0}) {
        return true;
      }
      std::this_thread::yield();
    }
    return false;
  };
  EXPECT_TRUE(settles({0, 5}, "ab\xF0\x9F\x98\x80Z", 5));

  // The whole direct path through the adapter, from the caret the replacement left.
  TrustsTheTestEditor trusted;
  const auto target = TargetFingerprint::capture(*backend_, trusted);
  ASSERT_TRUE(target);
  const auto anchor = AXTextInsertionAnchorInspector(*backend_, trusted).captureAnchor(*target);
  ASSERT_TRUE(anchor);
  SystemAXDirectTextMutationDriver driver(*backend_, trusted, SystemClock::shared(),
                                          [](std::chrono::nanoseconds span) { std::this_thread::sleep_for(span); });
  AXDirectTextInserter inserter(driver, [this] { return backend_->isTrusted(); }, [] { return false; });
  const auto result = inserter.insert("h\xC3\xA9llo", *anchor, nullptr);
  EXPECT_EQ(result.kind, AXDirectTextInsertionResult::Kind::inserted);
  EXPECT_TRUE(settles({0, 10}, "ab\xF0\x9F\x98\x80Zh\xC3\xA9llo", 10));
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

// The focus found once is asked first next time; it must never outlive a move of the focus in the same window.
TEST_F(AtspiAccessibilityBackendTest, TheFocusIsFollowedWhenItMovesToAnotherFieldOfTheSameWindow) {
  auto editor = startEditor("line", "x", 1);
  const auto line = backend_->focusedElement(editor->pid());
  ASSERT_TRUE(line);
  EXPECT_EQ(backend_->role(*line), "AXTextField");

  testing::typeKeyIntoTheFocusedWindow(testing::kTabKeysym);

  std::optional<std::string> role;
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget; std::chrono::steady_clock::now() < bound;) {
    const auto element = backend_->focusedElement(editor->pid());
    role = element ? backend_->role(*element) : std::nullopt;
    if (role == "AXSecureTextField") break;
    std::this_thread::yield();
  }
  EXPECT_EQ(role, "AXSecureTextField") << "the focus moved from the line to the password field";
}

// The write's step line goes to the log it is given (the program's, with its redaction), in the sink's words:
// the step, the bus's error and the time, never the text.
TEST_F(AtspiAccessibilityBackendTest, AFailedWritesStepGoesToTheGivenLogWithoutTheText) {
  std::vector<std::string> lines;
  std::mutex linesMutex;
  AtspiAccessibilityBackend logged({}, testing::processBudget, [&](std::string_view line) {
    std::lock_guard lock(linesMutex);
    lines.emplace_back(line);
  });
  auto editor = startEditor("area", kEmojiText, 4);
  const auto element = logged.focusedElement(editor->pid());
  ASSERT_TRUE(element);
  ASSERT_TRUE(logged.isSelectedTextSettable(*element));
  // An editor gone between the look and the write: its answers are the bus's errors.
  ::kill(editor->pid(), SIGKILL);
  ASSERT_TRUE(editor->waitForExit(testing::processBudget));
  EXPECT_FALSE(logged.replaceSelectedText(*element, "private words"));
  std::lock_guard lock(linesMutex);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("accessible text write: selection count, nothing sent failed (", 0), 0U) << lines[0];
  EXPECT_NE(lines[0].find(" ms"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("private"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace roridud
