#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ClipboardCommand.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "delivery/AXDirectTextInserter.hpp"
#include "delivery/ClipboardSnapshotHelperClient.hpp"
#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"
#include "delivery/SystemAXDirectTextMutationDriver.hpp"
#include "delivery/SystemTextPasteEventPoster.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "delivery/TextInjector.hpp"
#include "delivery/TextInsertionAnchorDescriptor.hpp"
#include "platform/CodeIdentityInspector.hpp"
#include "platform/linux/x11/X11Pasteboard.hpp"
#include "platform/linux/x11/XTestKeyInjector.hpp"
#include "LinuxDesktop.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// Trusts the test editor with a fixed code identity, so that the direct path may write into it.
class PasteTestTrustedEditor final : public CodeIdentityInspector {
 public:
  bool isTrustedApplication(const std::optional<std::string>& bundleID) const override {
    return bundleID && *bundleID == std::filesystem::canonical(RORIDUD_TEST_EDITOR).string();
  }
  std::optional<std::string> identityDigest(std::int32_t) const override { return std::string(64, 'a'); }
};

// Posts the real keystroke, then lets another application take the clipboard while the paste waits to restore.
class PosterThenForeignCopy final : public TextPasteEventPosting {
 public:
  PosterThenForeignCopy(TextPasteEventPosting& poster, Pasteboard& foreign) : poster_(poster), foreign_(foreign) {}
  bool postPaste(std::int32_t pid) override {
    const bool posted = poster_.postPaste(pid);
    foreign_.clearContents();
    EXPECT_TRUE(foreign_.setString("copied meanwhile", Pasteboard::kPlainTextType));
    return posted;
  }

 private:
  TextPasteEventPosting& poster_;
  Pasteboard& foreign_;
};

// The target as a loaded machine's: it fetches the pasted text well after the keystroke, later than the half second
// a clipboard that cannot name its reader waits, and another process (as a clipboard manager does) reads it first.
// As a browser, it also fetches the clipboard once as the keystroke arrives, and its field shows what its later
// fetch got. The target is this test's own process, reading through a connection of its own.
class LateReadingTarget final : public TextPasteEventPosting {
 public:
  explicit LateReadingTarget(Pasteboard& reader, bool fetchesAtTheKeystroke = false)
      : reader_(reader), fetchesAtTheKeystroke_(fetchesAtTheKeystroke) {}
  ~LateReadingTarget() override {
    if (thread_.joinable()) thread_.join();
  }
  bool postPaste(std::int32_t) override {
    EXPECT_EQ(clipboardCommandOutput(std::getenv("DISPLAY"), "xclip -o -selection clipboard"), "dictated")
        << "another process read the paste first";
    thread_ = std::thread([this] {
      if (fetchesAtTheKeystroke_) (void)reader_.string("UTF8_STRING");
      std::this_thread::sleep_for(800ms);
      auto read = reader_.string("UTF8_STRING");
      std::lock_guard lock(mutex_);
      read_ = std::move(read);
    });
    return true;
  }
  bool shows(const std::string& text) {
    std::lock_guard lock(mutex_);
    return read_ == text;
  }
  std::optional<std::string> read() {
    thread_.join();
    return read_;
  }

 private:
  Pasteboard& reader_;
  const bool fetchesAtTheKeystroke_;
  std::thread thread_;
  std::mutex mutex_;
  std::optional<std::string> read_;
};

class ClipboardPasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RORIDUD_REQUIRE_LINUX_DESKTOP();
    backend_ = testing::linuxDesktop().backend.get();
    pasteboard_ = std::make_unique<X11Pasteboard>();
    foreign_ = std::make_unique<X11Pasteboard>();
  }

  TextInjector::PasteArguments arguments(std::optional<TargetFingerprint> target) {
    TextInjector::PasteArguments a;
    a.target = std::move(target);
    a.pasteboard = pasteboard_.get();
    a.eventPoster = &poster_;
    a.accessibilityTrusted = [this] { return backend_->isTrusted(); };
    a.targetValidator = [this](const TargetFingerprint& t) {
      return t.matches(TargetFingerprint::capture(*backend_, trusted_));
    };
    a.secureInputActive = [] { return false; };
    a.snapshotCapturer = &capturer_;
    a.deadlineUptimeNanoseconds = static_cast<std::uint64_t>(
        (std::chrono::steady_clock::now() + testing::processBudget).time_since_epoch() / std::chrono::nanoseconds(1));
    a.restoreDelay = 0.5;
    a.clock = &SystemClock::shared();
    a.timerExecutor = &timers_;
    return a;
  }

  // A paste into this test's own process, whose keystroke `target` stands for, over a copied text: the paste is
  // sent and the copied contents are back once it returns.
  void pasteIntoThisProcess(TextPasteEventPosting& target, std::function<bool()> landed = {}) {
    foreign_->clearContents();
    ASSERT_TRUE(foreign_->setString("copied before", Pasteboard::kPlainTextType));
    const auto before = pasteboard_->items();
    TargetFingerprint fingerprint;
    fingerprint.pid = ::getpid();
    auto a = arguments(fingerprint);
    a.eventPoster = &target;
    a.accessibilityTrusted = [] { return true; };
    a.targetValidator = [](const TargetFingerprint&) { return true; };
    a.textLanded = std::move(landed);
    EXPECT_EQ(TextInjector::paste("dictated", a), TextInjectorResult::sent);
    EXPECT_EQ(pasteboard_->items(), before);
  }

  // The field's text once it equals `expected`, or its last text when the bound passed first.
  std::optional<std::string> settledText(std::int32_t pid, const std::string& expected) {
    std::optional<std::string> text;
    for (auto bound = std::chrono::steady_clock::now() + testing::processBudget; std::chrono::steady_clock::now() < bound;) {
      if (const auto element = backend_->focusedElement(pid)) {
        const auto count = backend_->characterCount(*element);
        text = count ? backend_->stringForRange(*element, {0, *count}) : std::nullopt;
        if (text == expected) break;
      }
      std::this_thread::yield();
    }
    return text;
  }

  AtspiAccessibilityBackend* backend_ = nullptr;
  PasteTestTrustedEditor trusted_;
  std::unique_ptr<X11Pasteboard> pasteboard_;
  std::unique_ptr<X11Pasteboard> foreign_;
  XTestKeyInjector injector_;
  SystemTextPasteEventPoster poster_{injector_};
  InProcessPasteboardSnapshotCapturer capturer_;
  SerialQueue timers_{"test.paste-timers"};
};

TEST_F(ClipboardPasteTest, PasteReachesTheEditorAndTheCopiedContentsComeBackWithEveryType) {
  auto editor = testing::startTestEditor({"area", "copied", "6", "copy"});
  const auto before = pasteboard_->items();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(before.front().contains("text/html"));
  EXPECT_TRUE(before.front().contains("application/x-roridud-editor"));
  EXPECT_TRUE(before.front().contains("UTF8_STRING"));
  const std::int64_t editorsCount = pasteboard_->changeCount();

  const auto target = TargetFingerprint::capture(*backend_, trusted_);
  ASSERT_TRUE(target);
  EXPECT_EQ(TextInjector::paste(" and pasted \xE2\x9C\x93", arguments(target)), TextInjectorResult::sent);
  EXPECT_EQ(settledText(editor->pid(), "copied and pasted \xE2\x9C\x93"), "copied and pasted \xE2\x9C\x93");
  EXPECT_EQ(pasteboard_->items(), before) << "every type of the editor's copy is back once the paste returns";
  EXPECT_NE(pasteboard_->changeCount(), editorsCount) << "we own the restored contents";
}

TEST_F(ClipboardPasteTest, PastesInARowFromAClipboardNobodyOwnsThroughTheHelperAllArrive) {
  // The state after login: nobody owns the clipboard. After the first paste we own an empty clipboard, which the
  // helper and this process must both read as no item, or every later restore fails its verification.
  auto editor = testing::startTestEditor({"area", "", "0"});
  foreign_->clearContents();
  foreign_.reset();  // its owner window goes with it
  ClipboardSnapshotHelperConfiguration configuration;
  configuration.executableURL = RORIDUD_SNAPSHOT_HELPER;
  configuration.requiresSignedBundle = false;  // the helper lies beside roridud, not beside this test
  configuration.timeout = 2.0;                 // not about the budget: the most it may have, for a loaded machine
  ClipboardSnapshotHelperClient helper(configuration, SystemClock::shared());
  std::string expected;
  for (const char* piece : {"one", " two", " three"}) {
    SCOPED_TRACE(piece);
    auto a = arguments(TargetFingerprint::capture(*backend_, trusted_));
    a.snapshotCapturer = &helper;
    EXPECT_EQ(TextInjector::paste(piece, a), TextInjectorResult::sent);
    expected += piece;
    EXPECT_EQ(settledText(editor->pid(), expected), expected);
    EXPECT_TRUE(pasteboard_->items().empty()) << "the empty clipboard is back";
  }
}

TEST_F(ClipboardPasteTest, AnotherCopyDuringTheRestoreWaitIsLeftInPlace) {
  auto editor = testing::startTestEditor({"area", "", "0"});
  foreign_->clearContents();
  ASSERT_TRUE(foreign_->setString("before", Pasteboard::kPlainTextType));
  PosterThenForeignCopy poster(poster_, *foreign_);
  auto a = arguments(TargetFingerprint::capture(*backend_, trusted_));
  a.eventPoster = &poster;
  EXPECT_EQ(TextInjector::paste("dictated", a), TextInjectorResult::sent);
  EXPECT_EQ(pasteboard_->string(Pasteboard::kPlainTextType), "copied meanwhile");
}

TEST_F(ClipboardPasteTest, TheCopiedContentsComeBackOnlyOnceTheTargetItselfHasReadThePaste) {
  X11Pasteboard targetsConnection;
  LateReadingTarget target(targetsConnection);
  ASSERT_NO_FATAL_FAILURE(pasteIntoThisProcess(target));
  EXPECT_EQ(target.read(), "dictated") << "the target got the paste, not the contents put back";
}

TEST_F(ClipboardPasteTest, ATargetThatFetchesTwiceGetsThePasteAndTheCopiedContentsComeBackOnceItShows) {
  X11Pasteboard targetsConnection;
  LateReadingTarget target(targetsConnection, true);
  ASSERT_NO_FATAL_FAILURE(pasteIntoThisProcess(target, [&target] { return target.shows("dictated"); }));
  EXPECT_EQ(target.read(), "dictated") << "the paste got the contents put back after the first fetch";
}

TEST_F(ClipboardPasteTest, FocusMovedToAnotherWindowMakesThePosterRefuseAndTheClipboardIsRestored) {
  auto editor = testing::startTestEditor({"area", "first", "5"});
  const auto target = TargetFingerprint::capture(*backend_, trusted_);
  ASSERT_TRUE(target);
  foreign_->clearContents();
  ASSERT_TRUE(foreign_->writeItems({{{"text/plain;charset=utf-8", toBytes("before")}, {"text/html", toBytes("<i>before</i>")}}}));
  const auto before = pasteboard_->items();

  auto other = testing::startTestEditor({"line", "second", "6"});
  auto a = arguments(target);
  // The validator stands for a check passed just before the focus moved; the poster checks again itself.
  a.targetValidator = [](const TargetFingerprint&) { return true; };
  EXPECT_EQ(TextInjector::paste("lost", a), TextInjectorResult::eventCreationFailed);
  EXPECT_EQ(pasteboard_->items(), before);
  EXPECT_EQ(settledText(other->pid(), "second"), "second");
}

TEST_F(ClipboardPasteTest, AFieldThatRewritesTheInsertedTextFailsTheDirectReadBack) {
  auto editor = testing::startTestEditor({"autocorrect", "", "0"});
  const auto target = TargetFingerprint::capture(*backend_, trusted_);
  ASSERT_TRUE(target);
  const auto anchor = AXTextInsertionAnchorInspector(*backend_, trusted_).captureAnchor(*target);
  ASSERT_TRUE(anchor);
  SystemAXDirectTextMutationDriver driver(*backend_, trusted_, SystemClock::shared(),
                                          [](std::chrono::nanoseconds span) { std::this_thread::sleep_for(span); });
  AXDirectTextInserter inserter(driver, [this] { return backend_->isTrusted(); }, [] { return false; });
  const auto result = inserter.insert("hello", *anchor, nullptr);
  EXPECT_EQ(result.kind, AXDirectTextInsertionResult::Kind::mutationUnverified);
  EXPECT_FALSE(result.mutationAnchor);
  EXPECT_EQ(settledText(editor->pid(), "HELLO"), "HELLO");
}

}  // namespace
}  // namespace roridud
