/*
 * Carries one screen capture from request to saved reference, and supplies the state and source
 * labels that go with it. Both capture entry points meet in captureAndPersistScreenContext, which
 * checks permit, turn and target, awaits recognition, checks again, awaits the save and checks a
 * last time. The repeated checks are needed because turn, privacy and window can change during
 * either await. Exceptions from both awaits go to reactToFailure, which turns them into a log
 * line, a status message or the secure-input boundary.
 */
#include "promptreview/flow/PromptScreenContextCapture.hpp"

#include <exception>
#include <utility>

#include "platform/WindowServerSnapshot.hpp"
#include "screen/ScreenContextRepository.hpp"
#include "screen/ScreenContextService.hpp"

namespace roridud {

namespace {

constexpr std::string_view kWindowChanged = "窗口在手势后发生变化；为避免抓错对象，本轮未读取屏幕";
constexpr std::string_view kLateCapture = "屏幕上下文采集跨越关闭/暂停边界；迟到结果已丢弃";
constexpr std::string_view kLatePersist = "屏幕上下文在持久化前已被关闭或暂停；迟到 OCR 已丢弃";
constexpr std::string_view kRefused = "稀疏屏幕上下文捕获被策略或系统拒绝";

}  // namespace

PromptScreenContextCapture::PromptScreenContextCapture(Dependencies dependencies) : deps_(std::move(dependencies)) {}

PromptScreenContextService::State PromptScreenContextCapture::state() const {
  switch (deps_.service.state()) {
    case ScreenContextState::off: return State::off;
    case ScreenContextState::ready: return State::ready;
    case ScreenContextState::capturing: return State::capturing;
    case ScreenContextState::paused: return State::paused;
    case ScreenContextState::unavailable: return State::unavailable;
  }
  return State::unavailable;
}

// Describes what may be read before anything has been, so there is no window title, and a fixed
// phrase stands in when the authorization carries no application name.
ContextCapsuleSource PromptScreenContextCapture::allowedSource() const {
  const ScreenContextAuthorization allowed = deps_.authorization();
  return ContextCapsuleSource{.applicationName = allowed.applicationName.value_or("Current app and window"),
                              .bundleIdentifier = allowed.bundleIdentifier,
                              .windowTitle = std::nullopt,
                              .domain = allowed.domain};
}

ContextCapsuleSource PromptScreenContextCapture::source(const ScreenContextRef& reference) const {
  const ScreenContextAuthorization allowed = deps_.authorization();
  // The reference may come from an application other than the one authorized now. The domain is
  // filled only on a bundle match, so that one application's domain is not attached to another's
  // window.
  const bool sameApplication = allowed.bundleIdentifier && *allowed.bundleIdentifier == reference.bundleIdentifier;
  return ContextCapsuleSource{.applicationName = reference.applicationName,
                              .bundleIdentifier = reference.bundleIdentifier,
                              .windowTitle = reference.windowTitle,
                              .domain = sameApplication ? allowed.domain : std::nullopt};
}

Task<std::optional<ScreenContextRef>> PromptScreenContextCapture::captureAndPersist(
    std::string purpose, TurnReference expectedTurn, std::optional<ScreenCaptureTargetFingerprint> target,
    CancellationToken cancellation) {
  return captureAndPersistScreenContext(std::move(purpose), expectedTurn, std::move(target), std::move(cancellation));
}

// Reads the active turn afresh on each call, so the same permit and expected turn can pass before
// an await and fail after it.
bool PromptScreenContextCapture::acceptsCapture(PrivacyEffectPermit permit,
                                                const std::optional<TurnReference>& expectedTurn) const {
  return ScreenCaptureAcceptance::acceptsCapture(
      expectedTurn, deps_.host.activeSessionTurn(),
      [&](const std::optional<TurnReference>& turn) { return deps_.host.acceptsPrivacyEffect(permit, turn); });
}

void PromptScreenContextCapture::reportAutomaticSafeFailure(const std::optional<TurnReference>& expectedTurn,
                                                            std::string_view message) {
  const auto report = ScreenCaptureAcceptance::automaticFailureReport(expectedTurn, std::string(message));
  if (report.showsError) {
    deps_.host.setState(AppState::error, report.text);
  } else {
    deps_.log(report.text);
  }
}

// Rethrows the stored exception to learn its type. Anything but a ScreenContextFailure leaves the
// code empty, which is read as captureUnavailable and, having no case of its own, ends in the
// default branch. Failed saves arrive here too.
void PromptScreenContextCapture::reactToFailure(const std::exception_ptr& failure,
                                                const std::optional<TurnReference>& expectedTurn) {
  std::optional<ScreenContextError> code;
  try {
    std::rethrow_exception(failure);
  } catch (const ScreenContextFailure& screen) {
    code = screen.code();
  } catch (...) {
    code.reset();
  }
  const auto refused = [&](std::string_view message) {
    reportAutomaticSafeFailure(expectedTurn, message);
    deps_.updateScreenContextMenu();
  };
  switch (code.value_or(ScreenContextError::captureUnavailable)) {
    case ScreenContextError::deniedByPolicy: return refused("当前窗口或浏览器域名不在授权范围；未读取像素");
    case ScreenContextError::browserIdentityUnavailable: return refused("无法可靠验证当前浏览器 URL/域名；未读取像素");
    case ScreenContextError::privateBrowserWindow: return refused("隐私/无痕浏览窗口禁止 Screen Context；未读取像素");
    case ScreenContextError::browserIdentityTimedOut:
      return refused("浏览器域名验证超时或授权未完成；未读取像素");
    // Only logged, even for a capture the user asked for: a boundary that cut it off is not shown
    // as an error.
    case ScreenContextError::captureInvalidated:
      deps_.log(kLateCapture);
      deps_.updateScreenContextMenu();
      return;
    case ScreenContextError::secureInputActive: deps_.activateSecureInputPrivacyBoundary(); return;
    default:
      deps_.log(kRefused);
      deps_.updateScreenContextMenu();
      return;
  }
}

Task<std::optional<ScreenContextRef>> PromptScreenContextCapture::captureAndPersistScreenContext(
    std::string purpose, std::optional<TurnReference> expectedTurn,
    std::optional<ScreenCaptureTargetFingerprint> expectedTarget, CancellationToken cancellation) {
  PromptReviewHost& host = deps_.host;
  if (host.syntheticQAActive()) {
    host.failSyntheticQA("screen_capture_attempted", std::string("screenCapture"));
    co_return std::nullopt;
  }
  // This one permit serves all the later checks. Reading a new one after an await could let
  // through a result that was begun under a permit since revoked.
  const std::optional<PrivacyEffectPermit> permit = host.privacyEffectFence().currentPermit();
  if (!permit || !host.acceptsPrivacyEffect(*permit, std::nullopt)) co_return std::nullopt;
  // Without a repository nothing could be saved, so no pixels are read.
  if (deps_.repository() == nullptr) co_return std::nullopt;
  if (deps_.service.state() != ScreenContextState::ready || !acceptsCapture(*permit, expectedTurn)) {
    co_return std::nullopt;
  }

  std::optional<ScreenContextExpectedTarget> expected;
  if (expectedTarget) {
    // A target must match the present window and also name both window and application, since both
    // are dereferenced below. A target with window 7 but no bundle identifier is refused, not
    // widened to any window.
    if (!expectedTarget->matchesCurrent(deps_.windowServer) || !expectedTarget->windowID ||
        !expectedTarget->bundleIdentifier) {
      reportAutomaticSafeFailure(expectedTurn, kWindowChanged);
      co_return std::nullopt;
    }
    expected = ScreenContextExpectedTarget{*expectedTarget->windowID, *expectedTarget->bundleIdentifier};
  }
  // A Linux desktop asks no permission to read a window's pixels: every X client of the user may.

  std::exception_ptr failure;
  std::optional<ScreenContextItem> item;
  try {
    item = co_await deps_.service.captureFrontmost(std::move(purpose), std::move(expected));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reactToFailure(failure, expectedTurn);
    co_return std::nullopt;
  }
  // The service is not given the token, so a cancel during recognition takes effect here, before
  // anything is written.
  if (cancellation.isCancelled() || !acceptsCapture(*permit, expectedTurn)) co_return std::nullopt;

  // The repository is looked up again: the runtime may have gone during the recognition.
  ScreenContextRepository* repository = deps_.repository();
  // Stays empty when the repository is gone or persistIfCurrent does not run the callback; both
  // cases skip the save and end at the kLatePersist log line.
  std::optional<ScreenContextItem> current;
  if (repository != nullptr) {
    (void)deps_.service.persistIfCurrent(*item, [&](const ScreenContextItem& now) { current = now; });
  }
  std::optional<ScreenContextRef> reference;
  if (current) {
    // Encrypted and written on the repository's own queue, so that the store's work never holds the main thread;
    // the item must still be current once the save is back. A boundary that came meanwhile clears the repository
    // or closes its gate, as it would for an item saved a moment before it.
    std::exception_ptr saveFailure;
    try {
      reference = co_await repository->saveRefOnQueue(*current);
    } catch (...) {
      saveFailure = std::current_exception();
    }
    if (saveFailure) {
      reactToFailure(saveFailure, expectedTurn);
      co_return std::nullopt;
    }
  }
  // A saved reference is handed out only if item, permit and turn also held through the save. The
  // receipt is kept before the menu is updated, so that the update can already show it.
  if (reference && deps_.service.isStillCurrent(*item) && acceptsCapture(*permit, expectedTurn)) {
    deps_.keepReceipt(item->receipt);
    deps_.updateScreenContextMenu();
    co_return reference;
  }
  deps_.log(kLatePersist);
  co_return std::nullopt;
}

}  // namespace roridud
