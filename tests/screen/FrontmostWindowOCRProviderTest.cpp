/*
 * Runs the window provider, and the service built on it, against a scripted desktop and
 * recognizer, with each task run to its end before the test goes on. A candidate is admitted first
 * and then handed to captureOCR(), which takes the screenshot, has it recognized and checks the
 * desktop again. Tests slip changes in between these steps, either before the capture call or
 * through the recognizer's hook, and compare the failure code and the number of captures. The
 * secure input flag is read through a callback, so a change to it counts from the next check on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/SerialQueue.hpp"
#include "platform/WindowPixelCapture.hpp"
#include "platform/WindowServerSnapshot.hpp"
#include "screen/BrowserScreenScope.hpp"
#include "screen/FrontmostWindowOCRProvider.hpp"
#include "screen/ScreenContextService.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

// A desktop the test arranges: the active application, the stacking list front to back and the windows the
// capture side sees. Captures are recorded with the size they were asked at.
struct ScriptedDesktop final : WindowServerSnapshot, WindowPixelCapture {
  std::optional<FrontmostApplication> frontmostApplication() override { return front; }
  // The stacking list and the capturable windows are separate lists, so a test can change one
  // without the other; raise() updates both.
  std::optional<std::vector<WindowListEntry>> onScreenWindows() override { return stacking; }
  std::vector<CapturableWindow> capturableWindows() override { return windows; }
  GrayImage captureWindow(std::uint32_t windowID, int width, int height) override {
    captures.push_back({windowID, width, height});
    // The image has a size but no pixels, which is enough because the scripted recognizer ignores
    // its input.
    return GrayImage{width, height, {}};
  }

  // Shows a window of `process` in front of all others.
  void raise(std::uint32_t id, std::int32_t process, std::string application, std::string title, double width = 800,
             double height = 600) {
    // Appended here but put at the front of the stacking list: raising 11 and then 12 gives
    // windows {11, 12} and stacking {12, 11}. Tests rely on windows[0] staying the window raised
    // first.
    windows.push_back({id, process, application, application, std::move(title), width, height});
    stacking->insert(stacking->begin(), WindowListEntry{process, 0, id});
    front = FrontmostApplication{process, application, id};
  }

  struct Capture {
    std::uint32_t windowID;
    int width;
    int height;
    friend bool operator==(const Capture&, const Capture&) = default;
  };
  std::optional<FrontmostApplication> front;
  std::optional<std::vector<WindowListEntry>> stacking = std::vector<WindowListEntry>{};
  std::vector<CapturableWindow> windows;
  std::vector<Capture> captures;
};

struct ScriptedRecognizer final : ScreenTextRecognizing {
  Task<ScreenRecognizedText> recognizeText(std::shared_ptr<const GrayImage>) override {
    ++calls;
    // Runs after the screenshot and before the text is returned, the gap in which the desktop may
    // change unnoticed unless the provider looks again.
    if (during) during();
    co_return ScreenRecognizedText{text, wholeImage};
  }
  std::string text = "recognized words";
  bool wholeImage = true;
  std::function<void()> during;
  int calls = 0;
};

struct ProviderRig {
  // Overloaded because the two provider calls yield different result types. An empty result means
  // there was no ScreenContextFailure, so comparing it with an expected code fails the test.
  std::optional<ScreenContextError> failureOf(Task<ScreenWindowCandidate> task) {
    return code(testing::failureOf<ScreenContextFailure>(testing::runTask(std::move(task))));
  }
  std::optional<ScreenContextError> failureOf(Task<ScreenOCRResult> task) {
    return code(testing::failureOf<ScreenContextFailure>(testing::runTask(std::move(task))));
  }
  static std::optional<ScreenContextError> code(const std::optional<ScreenContextFailure>& failure) {
    return failure ? std::optional(failure->code()) : std::nullopt;
  }
  ScreenWindowCandidate candidate() {
    auto outcome = testing::runTask(provider.frontmostCandidate());
    // ADD_FAILURE records the error without ending the test, so a default candidate is returned in
    // place of the missing value.
    if (outcome.hasError()) ADD_FAILURE() << describeFailure(outcome.error());
    return outcome.hasError() ? ScreenWindowCandidate{} : std::move(outcome).value();
  }

  ScriptedDesktop desktop;
  ScriptedRecognizer recognizer;
  ManualClock clock{Date::fromSinceReference(800'000'000)};
  // There is no browser to ask here, so a browser window cannot be verified and its candidate
  // fails.
  HardDeadlineBrowserPageVerifier verifier{nullptr, 1, clock};
  bool secureInput = false;
  // The capture's own thread, where the desktop is read.
  SerialQueue desktopQueue{"provider-test-desktop"};
  // The desktop is passed twice, once for each interface it implements. The provider works on the
  // members above, so they must stay declared before it.
  FrontmostWindowOCRProvider provider{
      {desktopQueue, desktop, desktop, verifier, recognizer, clock, [this] { return secureInput; }}};
};

TEST(ScreenCaptureDimensionPolicyTest, PixelsAreDoubledPointsCappedAndNeverZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    double points;
    double scale;
    std::int64_t maximum;
    std::optional<std::int64_t> pixels;
  };
  // Points times scale, then capped: 0.2 × 2 = 0.4 still gives 1 pixel, 1600.4 × 2 = 3200.8 is cut
  // to 2560, and 900 × 2 = 1800 to 1600. Input that is zero, negative or not finite gives no size
  // at all, and so does a product that overflows; infinity is not cut to the maximum.
  const Case cases[] = {
      {0.2, 2, 2560, 1},       {640, 2, 2560, 1280},     {1600.4, 2, 2560, 2560}, {900, 2, 1600, 1600},
      {0, 2, 2560, std::nullopt}, {-3, 2, 2560, std::nullopt}, {nan, 2, 2560, std::nullopt},
      {10, 0, 2560, std::nullopt}, {10, 2, 0, std::nullopt}, {infinity, 2, 2560, std::nullopt},
      {std::numeric_limits<double>::max(), 4, 2560, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScreenCaptureDimensionPolicy::pixels(c.points, c.scale, c.maximum), c.pixels)
        << c.points << " × " << c.scale << " up to " << c.maximum;
  }
}

TEST(FrontmostWindowOCRProviderTest, TheFrontWindowIsTheProcesssFirstEligibleOrdinaryOne) {
  // Each entry is owner, layer and window number, front to back. For process 7 the first three
  // entries fail on owner or layer, the fourth has no number and 4 is not eligible, which leaves
  // 5; 6 would fit too but lies behind it.
  const std::vector<WindowListEntry> list = {
      {std::nullopt, 0, 1}, {7, 1, 2}, {8, 0, 3}, {7, 0, std::nullopt}, {7, 0, 4}, {7, 0, 5}, {7, 0, 6},
  };
  EXPECT_EQ(FrontmostWindowOCRProvider::frontmostWindowID(list, 7, {1, 2, 3, 5, 6}), 5u)
      << "unknown owner, another layer, another process, no number and an ineligible window are passed over";
  EXPECT_EQ(FrontmostWindowOCRProvider::frontmostWindowID(list, 7, {9}), std::nullopt);
  EXPECT_EQ(FrontmostWindowOCRProvider::frontmostWindowID(std::nullopt, 7, {5}), std::nullopt);

  // The application's front window is 50 high: its next window in stacking order is read instead. A window of
  // another process of the same application, stacked higher still, is never chosen.
  ProviderRig rig;
  rig.desktop.raise(11, 7, "Mousepad", "notes.txt");
  rig.desktop.raise(12, 7, "Mousepad", "Find", 300, 50);
  // Inserted by hand because raise() would also make process 9 the active application.
  rig.desktop.stacking->insert(rig.desktop.stacking->begin(), WindowListEntry{9, 0, 13});
  rig.desktop.windows.push_back({13, 9, "Mousepad", "Mousepad", "other.txt", 800, 600});
  const ScreenWindowCandidate chosen = rig.candidate();
  EXPECT_EQ(chosen, (ScreenWindowCandidate{11, "Mousepad", "Mousepad", "notes.txt", std::nullopt, std::nullopt}));

  // Window 11 would still qualify, but without the application's identifier nothing is offered.
  rig.desktop.front->bundleIdentifier.reset();
  EXPECT_EQ(rig.failureOf(rig.provider.frontmostCandidate()), ScreenContextError::noEligibleWindow);
  rig.desktop.front = FrontmostApplication{7, "Mousepad", 12};
  // Window 11 is now too narrow and 12 is still only 50 high, so process 7 has no window left.
  rig.desktop.windows[0].width = 63.9;
  EXPECT_EQ(rig.failureOf(rig.provider.frontmostCandidate()), ScreenContextError::noEligibleWindow);
  rig.desktop.raise(14, 20, "firefox", "Docs");
  EXPECT_EQ(rig.failureOf(rig.provider.frontmostCandidate()), ScreenContextError::browserIdentityUnavailable);
  // Firefox is still in front, so this also shows that secure input is reported ahead of the
  // browser's failure.
  rig.secureInput = true;
  EXPECT_EQ(rig.failureOf(rig.provider.frontmostCandidate()), ScreenContextError::secureInputActive);
}

TEST(FrontmostWindowOCRProviderTest, OnlyTheAdmittedWindowIsCapturedAndItMustStillBeInFrontAfterwards) {
  ProviderRig rig;
  rig.desktop.raise(11, 7, "Mousepad", "notes.txt", 1600, 500);
  const ScreenWindowCandidate admitted = rig.candidate();
  auto outcome = testing::runTask(rig.provider.captureOCR(admitted));
  ASSERT_FALSE(outcome.hasError()) << describeFailure(outcome.error());
  EXPECT_EQ(std::move(outcome).value(), (ScreenOCRResult{admitted, "recognized words", rig.clock.wallNow()}));
  // Each side is doubled and capped on its own: 1600 × 2 = 3200 becomes 2560, while 500 × 2 = 1000
  // stays.
  EXPECT_EQ(rig.desktop.captures, (std::vector<ScriptedDesktop::Capture>{{11, 2560, 1000}}));

  struct Case {
    const char* name;
    std::function<void(ProviderRig&)> before;  // between admission and the screenshot
    std::function<void(ProviderRig&)> during;  // while the text is being recognized
    ScreenContextError error;
    // Also the expected number of screenshots: 0 when the change is noticed before the capture, 1
    // when the text was read and then discarded.
    int recognitions;
  };
  const Case cases[] = {
      {"the title changed before the screenshot",
       [](ProviderRig& rig) { rig.desktop.windows[0].title = "secret.txt"; }, {}, ScreenContextError::windowChanged, 0},
      {"another application came in front during the recognition", {},
       [](ProviderRig& rig) { rig.desktop.raise(21, 8, "xterm", "shell"); }, ScreenContextError::windowChanged, 1},
      {"the title changed during the recognition", {},
       [](ProviderRig& rig) { rig.desktop.windows[0].title = "secret.txt"; }, ScreenContextError::windowChanged, 1},
      {"secure input began during the recognition", {}, [](ProviderRig& rig) { rig.secureInput = true; },
       ScreenContextError::secureInputActive, 1},
  };
  for (const Case& c : cases) {
    // Each case alters the desktop or the secure input flag, so it gets a rig of its own.
    ProviderRig fresh;
    fresh.desktop.raise(11, 7, "Mousepad", "notes.txt");
    const ScreenWindowCandidate candidate = fresh.candidate();
    if (c.before) c.before(fresh);
    if (c.during) fresh.recognizer.during = [&] { c.during(fresh); };
    EXPECT_EQ(fresh.failureOf(fresh.provider.captureOCR(candidate)), c.error) << c.name;
    EXPECT_EQ(fresh.recognizer.calls, c.recognitions) << c.name;
    EXPECT_EQ(fresh.desktop.captures.size(), static_cast<std::size_t>(c.recognitions)) << c.name;
  }
}

// The window the user authorizes is asked for only while screen context is off or was refused.
TEST(FrontmostWindowOCRProviderTest, TheAuthorizationCandidateIsOfferedOnlyWhileScreenContextIsOff) {
  ProviderRig rig;
  rig.desktop.raise(11, 7, "Mousepad", "notes.txt");
  // The service's state is changed and read on this queue through sync(), while the candidate
  // tasks are run from the test's thread.
  SerialQueue main("screen-authorization-main");
  ScreenContextService service(main, rig.clock, rig.provider, [&rig] { return rig.secureInput; });
  auto offered = testing::runTask(service.frontmostAuthorizationCandidate());
  ASSERT_FALSE(offered.hasError());
  EXPECT_EQ(std::move(offered).value().windowID, 11u);
  ASSERT_TRUE(main.sync([&] { return service.enable(ScreenContextPolicy::forAuthorizedApplication("Mousepad")); }));
  // The same window is still in front, so the refusal comes from the context being on, although
  // the code reads notEnabled.
  EXPECT_EQ(rig.failureOf(service.frontmostAuthorizationCandidate()), ScreenContextError::notEnabled);
  main.sync([&] {
    // Turned off first, since an enabled context would answer notEnabled and hide the secure input
    // check.
    service.disable();
    rig.secureInput = true;
  });
  // Read after disable(), so the increase checked below comes from the refused request itself.
  const std::uint64_t epoch = main.sync([&] { return service.captureEpoch(); });
  EXPECT_EQ(rig.failureOf(service.frontmostAuthorizationCandidate()), ScreenContextError::secureInputActive);
  EXPECT_GT(main.sync([&] { return service.captureEpoch(); }), epoch);
}

}  // namespace
}  // namespace roridud
