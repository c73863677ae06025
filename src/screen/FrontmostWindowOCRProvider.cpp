/*
 * Finds the front window of the frontmost application, describes it as a candidate and recognizes
 * the text in one screenshot of it. Both public tasks move to the desktop executor and rely on
 * currentCandidate, which a capture runs before the screenshot and again after recognition. Text
 * is returned only if both runs give the admitted candidate. The secure-input probe is repeated
 * between steps because its answer holds only for the moment it is asked.
 */
#include "screen/FrontmostWindowOCRProvider.hpp"

#include <cmath>
#include <map>

#include "base/async/Clock.hpp"
#include "foundation/RuntimeNumericSafety.hpp"
#include "platform/WindowPixelCapture.hpp"
#include "platform/WindowServerSnapshot.hpp"
#include "screen/BrowserScreenScope.hpp"

namespace roridud {

namespace {

constexpr double kMinimumSide = 64;

[[noreturn]] void failCapture(ScreenContextError error) { throw ScreenContextFailure(error); }

}  // namespace

// With scale 2, 1000.3 points give 2000, 1500 points are held to a maximum of 2560, and 0.2 points
// round down to 0 and are raised to 1.
std::optional<std::int64_t> ScreenCaptureDimensionPolicy::pixels(double points, double scale, std::int64_t maximum) {
  if (!std::isfinite(points) || !std::isfinite(scale) || points <= 0 || scale <= 0 || maximum < 1) return std::nullopt;
  const double product = points * scale;
  // Two finite factors can still overflow to infinity.
  if (!std::isfinite(product)) return std::nullopt;
  const std::int64_t count = RuntimeNumericSafety::nonnegativeInt(product, RoundingRule::down, maximum);
  return count < 1 ? 1 : count;
}

// List order decides: with a layer-3 panel, then an ineligible window 7, then an eligible window
// 9, the answer is 9. Entries without an owner, layer or number are skipped, and a missing list
// gives none.
std::optional<std::uint32_t> FrontmostWindowOCRProvider::frontmostWindowID(
    const std::optional<std::vector<WindowListEntry>>& frontToBack, std::int32_t processIdentifier,
    const std::set<std::uint32_t>& eligibleWindowIDs) {
  if (!frontToBack) return std::nullopt;
  for (const WindowListEntry& entry : *frontToBack) {
    if (!entry.ownerProcessIdentifier || *entry.ownerProcessIdentifier != processIdentifier) continue;
    if (!entry.layer || *entry.layer != 0) continue;
    if (!entry.windowNumber || !eligibleWindowIDs.contains(*entry.windowNumber)) continue;
    return entry.windowNumber;
  }
  return std::nullopt;
}

void FrontmostWindowOCRProvider::refuseDuringSecureInput() const {
  if (deps_.secureInputActive()) failCapture(ScreenContextError::secureInputActive);
}

// A refusal from the verifier passes straight through, so a browser window that fails verification
// never becomes a candidate. The page digest is part of the candidate, so moving to another page
// in the same window makes it a different one.
Task<ScreenWindowCandidate> FrontmostWindowOCRProvider::candidate(CapturableWindow window) {
  const auto page = co_await deps_.browserPageVerifier.resolveBrowserPage(window);
  ScreenWindowCandidate described{window.windowID,         window.applicationIdentifier, window.applicationName,
                                  window.title,            std::nullopt,                 std::nullopt,
                                  window.declaredBrowser};
  if (page) {
    described.browserDomain = page->domain;
    described.browserPageDigest = page->pageDigest;
  }
  co_return described;
}

// Joins two views of the desktop: the capturable windows say what can be shot, matched by
// application identifier, and the window server's list says what is in front, matched by process.
Task<ScreenWindowCandidate> FrontmostWindowOCRProvider::currentCandidate() {
  refuseDuringSecureInput();
  const auto front = deps_.windowServer.frontmostApplication();
  if (!front || !front->bundleIdentifier || front->bundleIdentifier->empty()) failCapture(ScreenContextError::noEligibleWindow);
  const std::int32_t process = front->processIdentifier;
  const std::string bundle = *front->bundleIdentifier;
  const std::vector<CapturableWindow> windows = deps_.pixels.capturableWindows();
  refuseDuringSecureInput();
  // The pointers refer into the windows vector, which must stay alive and unchanged until the
  // chosen window is passed on.
  std::map<std::uint32_t, const CapturableWindow*> eligible;
  std::set<std::uint32_t> eligibleIDs;
  for (const CapturableWindow& window : windows) {
    // A side of exactly 64 is accepted, and one side below it is enough to drop the window.
    if (window.applicationIdentifier != bundle || window.width < kMinimumSide || window.height < kMinimumSide) continue;
    eligible[window.windowID] = &window;
    eligibleIDs.insert(window.windowID);
  }
  const auto chosen = frontmostWindowID(deps_.windowServer.onScreenWindows(), process, eligibleIDs);
  if (!chosen || !eligible.contains(*chosen)) failCapture(ScreenContextError::noEligibleWindow);
  ScreenWindowCandidate described = co_await candidate(*eligible.at(*chosen));
  refuseDuringSecureInput();
  // Verifying a browser page suspends this task, and the user may switch windows meanwhile, so the
  // same process and the same window must still be in front.
  const auto frontAgain = deps_.windowServer.frontmostApplication();
  if (!frontAgain || frontAgain->processIdentifier != process) failCapture(ScreenContextError::windowChanged);
  if (frontmostWindowID(deps_.windowServer.onScreenWindows(), process, eligibleIDs) != chosen) {
    failCapture(ScreenContextError::windowChanged);
  }
  refuseDuringSecureInput();
  co_return described;
}

Task<ScreenWindowCandidate> FrontmostWindowOCRProvider::frontmostCandidate() {
  // Only binds the inner task to the desktop executor; the work is in candidateOnDesktop.
  return candidateOnDesktop().on(deps_.desktop);
}

Task<ScreenOCRResult> FrontmostWindowOCRProvider::captureOCR(ScreenWindowCandidate admitted) {
  return captureOnDesktop(std::move(admitted)).on(deps_.desktop);
}

Task<ScreenWindowCandidate> FrontmostWindowOCRProvider::candidateOnDesktop() { co_return co_await currentCandidate(); }

Task<ScreenOCRResult> FrontmostWindowOCRProvider::captureOnDesktop(ScreenWindowCandidate admitted) {
  refuseDuringSecureInput();
  // Ends a capture before any pixels are read if the desktop has moved on since the candidate was
  // admitted.
  if (co_await currentCandidate() != admitted) failCapture(ScreenContextError::windowChanged);
  const std::vector<CapturableWindow> windows = deps_.pixels.capturableWindows();
  refuseDuringSecureInput();
  const CapturableWindow* target = nullptr;
  for (const CapturableWindow& window : windows) {
    if (window.windowID == admitted.windowID && window.applicationIdentifier == admitted.bundleIdentifier) {
      target = &window;
      break;
    }
  }
  // This list is newer than the one behind the comparison above, so the window may have closed or
  // changed its title in between.
  if (target == nullptr || target->title != admitted.windowTitle) failCapture(ScreenContextError::windowChanged);
  // An 800 by 600 window is asked for at 1600 by 1200. Each side is limited on its own.
  const auto width = ScreenCaptureDimensionPolicy::pixels(target->width, ScreenCaptureDimensionPolicy::kScale,
                                                          ScreenCaptureDimensionPolicy::kMaximumWidth);
  const auto height = ScreenCaptureDimensionPolicy::pixels(target->height, ScreenCaptureDimensionPolicy::kScale,
                                                           ScreenCaptureDimensionPolicy::kMaximumHeight);
  if (!width || !height) failCapture(ScreenContextError::captureUnavailable);
  refuseDuringSecureInput();
  // The casts to int cannot overflow, as the sides are at most 2560 and 1600. The image is moved
  // on to the recognizer, so this task keeps no reference to it.
  auto image = std::make_shared<const GrayImage>(
      deps_.pixels.captureWindow(admitted.windowID, static_cast<int>(*width), static_cast<int>(*height)));
  refuseDuringSecureInput();
  ScreenRecognizedText read = co_await deps_.textRecognizer.recognizeText(std::move(image));
  refuseDuringSecureInput();
  // Recognition takes time; if the window or its page changed meanwhile, the text already read is
  // dropped.
  if (co_await currentCandidate() != admitted) failCapture(ScreenContextError::windowChanged);
  refuseDuringSecureInput();
  // The time is taken after the last checks, so it marks the end of the capture, not the
  // screenshot.
  co_return ScreenOCRResult{std::move(admitted), std::move(read.text), deps_.clock.wallNow(), read.wholeImage};
}

}  // namespace roridud
