/*
 * Checks on a real desktop that a focused password field blocks screen capture and that moving the
 * focus lifts the block. One accessibility probe feeds both the provider and the service through
 * the same callback. The test refreshes that probe itself after each change of focus, before it
 * asks for a capture.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "delivery_linux/LinuxDesktop.hpp"
#include "platform/linux/atspi/AccessibilitySecureInputProbe.hpp"
#include "platform/linux/ocr/TesseractTextRecognizer.hpp"
#include "platform/linux/x11/X11WindowPixelCapture.hpp"
#include "platform/linux/x11/X11WindowServerSnapshot.hpp"
#include "screen/BoundedScreenOCRWorker.hpp"
#include "screen/BrowserScreenScope.hpp"
#include "screen/FrontmostWindowOCRProvider.hpp"
#include "screen/ScreenContextService.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

// Runs before main, so the desktop environment is registered before the tests start; the bool only
// gives the call a place to run. GoogleTest takes ownership of the environment and deletes it.
const bool secureInputDesktopRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new testing::LinuxDesktopEnvironment());
  return true;
}();

// The password field of the Qt test editor has the focus: the accessibility probe the privacy boundary reads
// says so, and the capture refuses before any pixel is read; once the focus moves on, that refusal is gone.
TEST(ScreenSecureInputTest, NothingIsCapturedWhileAPasswordFieldHasTheFocus) {
  RORIDUD_REQUIRE_LINUX_DESKTOP();
  auto editor = testing::startTestEditor({"password", "hunter2", "7"});
  AccessibilitySecureInputProbe probe(*testing::linuxDesktop().backend);
  ASSERT_TRUE(probe.refresh());

  const std::string display = std::getenv("DISPLAY");
  SerialQueue main("screen-secure-main");
  X11WindowServerSnapshot windows(display);
  X11WindowPixelCapture pixels(display);
  TesseractTextRecognizer engine;
  HardDeadlineBrowserPageVerifier verifier(nullptr, 1, SystemClock::shared());
  BoundedScreenOCRWorker worker(5, SystemClock::shared(), BoundedScreenOCRWorker::recognitionWith(engine));
  const auto secure = [&probe] { return probe.isSecureEventInputEnabled(); };
  // The capture's own window server connection and thread; every capture here is awaited to its end.
  X11WindowServerSnapshot captureWindows(display);
  SerialQueue desktopQueue("screen-secure-capture");
  // As locals, these go in reverse order: the provider is destroyed before the queue and the
  // worker it uses. That relies on no capture being left under way.
  FrontmostWindowOCRProvider provider({desktopQueue, captureWindows, pixels, verifier, worker, SystemClock::shared(), secure});
  ScreenContextService service(main, SystemClock::shared(), provider, secure);
  const std::string front = main.sync([&] { return windows.frontmostApplication()->bundleIdentifier.value_or(""); });
  ASSERT_TRUE(main.sync([&] { return service.enable(ScreenContextPolicy::forAuthorizedApplication(front)); }));
  // Gives nullopt when the capture ended without a ScreenContextFailure.
  auto refusal = [&]() -> std::optional<ScreenContextError> {
    const auto failure = testing::failureOf<ScreenContextFailure>(
        testing::runTask(service.captureFrontmost("User requested capture", std::nullopt)));
    if (!failure) return std::nullopt;
    return failure->code();
  };

  // Taken before the refused capture, to show that a refusal also moves the epoch forward.
  const std::uint64_t epoch = main.sync([&] { return service.captureEpoch(); });
  EXPECT_EQ(refusal(), ScreenContextError::secureInputActive);
  EXPECT_GT(main.sync([&] { return service.captureEpoch(); }), epoch);
  EXPECT_FALSE(worker.isBusy());

  editor->signal(SIGUSR1);
  // The signal is handled in another process, so the test waits for its "moved" line; refreshing
  // sooner could still find the password field focused.
  ASSERT_TRUE(editor->waitForLine("moved", testing::processBudget));
  ASSERT_FALSE(probe.refresh());
  // Only the secure input refusal is ruled out. A successful capture, which gives nullopt, passes,
  // and so does a failure for another reason.
  EXPECT_NE(refusal(), ScreenContextError::secureInputActive);
}

}  // namespace
}  // namespace roridud
