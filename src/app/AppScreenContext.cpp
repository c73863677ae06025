/*
 * Turns the owner's menu choice into a grant for one application, plus a domain when its window is
 * a browser page, and drives the capture service, the retrieval gate and the menu from that grant.
 * Turning on waits briefly, checks the front window against the application remembered beforehand,
 * then enables the service, opens the gate and writes the grant to a file that a later start can
 * restore. Turning off closes the gate first and clears the stored text last. Tasks share the core
 * and look this object up through a weak pointer after each wait. The repository has to be opened
 * first, since enabling is refused without one.
 */
#include "app/AppScreenContext.hpp"

#include "app/AppSyntheticQA.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "base/Text.hpp"
#include "base/async/Clock.hpp"
#include "base/async/SleepFor.hpp"
#include "platform/SecureInputProbe.hpp"
#include "platform/WindowServerSnapshot.hpp"
#include "promptreview/ContextCapsuleSnapshot.hpp"
#include "promptreview/flow/PromptReviewCoordinator.hpp"
#include "promptreview/flow/PromptScreenContextCapture.hpp"
#include "screen/BrowserScreenScope.hpp"
#include "screen/DefaultScreenCapture.hpp"
#include "screen/ScreenCapturing.hpp"
#include "screen/ScreenContextPrivacyBoundary.hpp"
#include "screen/ScreenContextRepository.hpp"
#include "screen/ScreenContextService.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

namespace {

// Waited by both verify and captureOnce before they look at the front window. A wait that ends by
// throwing is swallowed there, so the weak pointer check that follows decides whether the task
// goes on.
constexpr auto kSettleBeforeReading = std::chrono::milliseconds(250);

// A window the new grant's own rules would refuse, and why.
struct RefusedWindow {
  ScreenContextPolicy::Refusal reason;
};

// The text a failed verification shows: each refusal names its own reason.
std::string verificationFailure(const std::exception_ptr& failure) {
  using Refusal = ScreenContextPolicy::Refusal;
  // Rethrown only to sort the failure by its type. The two cases that break out,
  // applicationNotAllowed and windowChanged, share the last line of the function, which says that
  // the window changed.
  try {
    std::rethrow_exception(failure);
  } catch (const RefusedWindow& refused) {
    switch (refused.reason) {
      case Refusal::applicationDenied: return "密码管理器与密钥环窗口禁止 Screen Context；未读取像素";
      case Refusal::titleDenied: return "标题含密码、验证码等敏感字样的窗口禁止 Screen Context；未读取像素";
      case Refusal::browserPageUnverified: return "无法可靠验证当前浏览器 URL/域名；未读取像素";
      case Refusal::domainNotAllowed: return "当前窗口或浏览器域名不在授权范围；未读取像素";
      case Refusal::applicationNotAllowed: break;
    }
  } catch (const ScreenContextFailure& screen) {
    switch (screen.code()) {
      case ScreenContextError::browserIdentityUnavailable: return "无法可靠验证当前浏览器 URL/域名；未读取像素";
      case ScreenContextError::browserIdentityTimedOut: return "浏览器域名验证超时或授权未完成；未读取像素，请授权后重试";
      case ScreenContextError::privateBrowserWindow: return "隐私/无痕浏览窗口禁止 Screen Context；未读取像素";
      case ScreenContextError::windowChanged: break;
      case ScreenContextError::noEligibleWindow: return "前台应用没有可读取的窗口；Screen Context 未开启";
      case ScreenContextError::secureInputActive: return "密码/安全输入已开启；Screen Context 未开启";
      case ScreenContextError::captureUnavailable: return "此桌面无法读取窗口画面；Screen Context 未开启";
      case ScreenContextError::notEnabled: return "Screen Context 已开启；本次未改动授权";
      case ScreenContextError::deniedByPolicy: return "当前窗口或浏览器域名不在授权范围；未读取像素";
      default: return "无法读取当前窗口；Screen Context 未开启";
    }
  } catch (...) {
    return "无法读取当前窗口；Screen Context 未开启";
  }
  return "当前精确窗口已变化；Screen Context 未开启";
}

}  // namespace

// The capture the service reads through, made at its first use: the recognition worker loads Tesseract's models
// as it starts, which a program whose owner never turns screen context on should not pay for.
class LazyScreenCapture final : public SparseScreenCapturing {
 public:
  // Any of the four pointers may be null. They are borrowed, so what they point to must live until
  // release() or the end of this object.
  LazyScreenCapture(WindowServerSnapshot* windowServer, WindowPixelCapture* pixels, BrowserPageQuery* browserPages,
                    TextRecognitionEngine* recognition, Clock& clock, std::function<bool()> secureInputActive)
      : windowServer_(windowServer),
        pixels_(pixels),
        browserPages_(browserPages),
        recognition_(recognition),
        clock_(clock),
        secureInputActive_(std::move(secureInputActive)) {}

  // A missing browserPages does not count here: a desktop without it can still capture, and the
  // null pointer is handed on to DefaultScreenCapture.
  [[nodiscard]] bool available() const {
    return windowServer_ != nullptr && pixels_ != nullptr && recognition_ != nullptr;
  }

  // Joins a recognition still running, before the desktop's ports it reads go.
  void release() { capture_.reset(); }

  // Neither override is a coroutine, so capture() runs during the call itself: captureUnavailable
  // is thrown at the caller before there is a Task to await.
  Task<ScreenWindowCandidate> frontmostCandidate() override { return capture().frontmostCandidate(); }
  Task<ScreenOCRResult> captureOCR(ScreenWindowCandidate candidate) override {
    return capture().captureOCR(std::move(candidate));
  }

 private:
  // Built by the first call and reused until release(); a call after that would build a new one,
  // so release() belongs after the last use. The availability check must stay first, because the
  // construction dereferences three of the pointers.
  SparseScreenCapturing& capture() {
    if (!available()) throw ScreenContextFailure(ScreenContextError::captureUnavailable);
    if (!capture_) {
      capture_ = std::make_unique<DefaultScreenCapture>(*windowServer_, *pixels_, browserPages_, *recognition_, clock_,
                                                        secureInputActive_);
    }
    return capture_->provider();
  }

  WindowServerSnapshot* windowServer_;
  WindowPixelCapture* pixels_;
  BrowserPageQuery* browserPages_;
  TextRecognitionEngine* recognition_;
  Clock& clock_;
  std::function<bool()> secureInputActive_;
  std::unique_ptr<DefaultScreenCapture> capture_;
};

// What a task may still hold after this object is gone: the service and the capture under it.
struct AppScreenContext::Core {
  // The service is given a reference to the capture member, so capture must be declared before
  // service: it is then built first and destroyed last. For the same reason a Core stays at one
  // address, behind a shared pointer.
  Core(Executor& main, Clock& clock, LazyScreenCapture lazy, std::function<bool()> secureInputActive)
      : capture(std::move(lazy)), service(main, clock, capture, std::move(secureInputActive)) {}
  LazyScreenCapture capture;
  ScreenContextService service;
  // Prompt review's capture over the service; its task holds the core while it runs.
  std::unique_ptr<PromptScreenContextCapture> promptCapture;
};

// tasks_ takes the executor from d_, not from the argument, which has been moved from by then; d_
// must therefore be declared before tasks_.
AppScreenContext::AppScreenContext(Dependencies dependencies) : d_(std::move(dependencies)), tasks_(d_.main) {
  // The probe is held by address in both the capture and the service, so it has to outlive every
  // call they may make to it, including those from a task that still holds the core.
  const auto secureInput = [probe = &d_.secureInput] { return probe->isSecureEventInputEnabled(); };
  core_ = std::make_shared<Core>(d_.main, d_.clock,
                                 LazyScreenCapture(d_.captureWindowServer, d_.pixels, d_.browserPages, d_.recognition, d_.clock,
                                                   secureInput),
                                 secureInput);
  // The boundary starts without a repository; openRepository attaches one later, and until then
  // prepareRetrievalForEnable refuses every attempt to enable.
  boundary_ = std::make_unique<ScreenContextPrivacyBoundary>(core_->service, nullptr, d_.log);
  const auto weak = weakFactory_.weakPtr();
  // The core can outlive this object through a running task, so the service's callbacks go through
  // the weak pointer instead of capturing this.
  core_->service.onStateChange = [weak](ScreenContextState) {
    if (auto* self = weak.get()) self->updateMenu();
  };
  core_->service.onReceipt = [weak](const ScreenContextReceipt& receipt) {
    if (auto* self = weak.get()) {
      self->lastReceipt_ = receipt;
      self->updateMenu();
    }
  };
}

// A task still holding the core after this is never resumed (the loop has stopped), but the worker's thread
// would go on reading the recognizer of the ports that go next: it is joined here.
AppScreenContext::~AppScreenContext() {
  stop();
  core_->capture.release();
}

// Weak pointers go first, so that a task woken by the cancellation finds no object and ends. The
// callbacks are then removed from the service, which may live on with the core, and the gate is
// closed while the boundary still exists. The destructor runs this too.
void AppScreenContext::stop() {
  weakFactory_.invalidateWeakPtrs();
  tasks_.cancel();
  core_->service.onStateChange = nullptr;
  core_->service.onReceipt = nullptr;
  boundary_->closeRetrievalGate();
  detachPromptReview();
}

ScreenContextService& AppScreenContext::service() { return core_->service; }
// Null until attachPromptReview has built it, and still null after that when there is no window
// server.
PromptScreenContextService* AppScreenContext::promptCapture() { return core_->promptCapture.get(); }
bool AppScreenContext::captureAvailable() const { return core_->capture.available(); }

// The repository is owned here and the boundary only borrows it.
void AppScreenContext::openRepository(const OwnerID& owner, SecureLocalStore& store) {
  repository_ = std::make_unique<ScreenContextRepository>(owner, store, d_.clock);
  boundary_->attachRepository(repository_.get());
}

void AppScreenContext::attachPromptReview(PromptReviewHost& host, PromptReviewCoordinator& coordinator,
                                          std::function<void()> activateSecureInputBoundary) {
  // Set even when the early return below skips the capture, so a visible capsule can still be
  // revoked on a desktop without a window server; captureNow then only logs that it is
  // unavailable.
  reviewHost_ = &host;
  review_ = &coordinator;
  if (d_.windowServer == nullptr) return;
  const auto weak = weakFactory_.weakPtr();
  core_->promptCapture = std::make_unique<PromptScreenContextCapture>(PromptScreenContextCapture::Dependencies{
      host, core_->service, *d_.windowServer,
      [weak]() -> ScreenContextRepository* {
        // Looked up at each call, so a repository opened after the review was attached is found as
        // well.
        auto* self = weak.get();
        return self != nullptr ? self->repository_.get() : nullptr;
      },
      [weak] {
        // Stays empty when this object is gone or holds no grant, so the capture gets no
        // application to read.
        ScreenContextAuthorization allowed;
        if (auto* self = weak.get(); self != nullptr && self->grant_) {
          allowed = {self->grant_->bundleID, self->grant_->applicationName, self->grant_->domain};
        }
        return allowed;
      },
      std::move(activateSecureInputBoundary),
      [weak](const ScreenContextReceipt& receipt) {
        // Only stores the receipt; the menu is redrawn by the separate callback after this one.
        if (auto* self = weak.get()) self->lastReceipt_ = receipt;
      },
      [weak] {
        if (auto* self = weak.get()) self->updateMenu();
      },
      d_.log});
}

// The review's capture stays with the core: a capture still running at the quit awaits inside it, and is never
// resumed once the loop has stopped.
void AppScreenContext::detachPromptReview() {
  reviewHost_ = nullptr;
  review_ = nullptr;
}

void AppScreenContext::show(AppState state, std::string detail) { d_.status.set(state, std::move(detail)); }

// --- The grant's file ---

void AppScreenContext::restoreAuthorization() {
  // Restoring verifies no window: it rebuilds the policy from the stored application and domain.
  // Each early return leaves the file in place and grant_ unset, so a later start can try again.
  const std::optional<ScreenContextGrant> stored = ScreenContextAuthorizationFile::read(d_.authorizationFile);
  if (!stored) return;
  ScreenContextPolicy policy = ScreenContextPolicy::forAuthorizedApplication(stored->bundleID, stored->domain.value_or(""));
  // Old text has to be dealt with before the service is enabled, and the gate opens only once the
  // service has accepted the policy.
  if (!prepareRetrievalForEnable("无法清理上次的 OCR；Screen Context 未自动恢复")) return;
  if (!core_->service.enable(std::move(policy))) return;
  openRetrievalGate();
  grant_ = stored;
  d_.log("Screen Context 已按持久化授权自动恢复（原 app/domain 白名单不变）");
  updateMenu();
}

void AppScreenContext::persistAuthorization() {
  // Callers must set grant_ first, or nothing is written. A failed write is only logged: the grant
  // in memory stays in force for this run.
  if (!grant_) return;
  try {
    ScreenContextAuthorizationFile::write(*grant_, d_.authorizationFile);
  } catch (const std::exception&) {
    d_.log("Screen Context 授权持久化失败；重启后需手动重新开启");
  }
}

void AppScreenContext::clearPersistedAuthorization() { ScreenContextAuthorizationFile::remove(d_.authorizationFile); }

// --- The submenu ---

void AppScreenContext::rememberExternalApplication() {
  // Our own process and windows without an identifier leave the last value untouched. If an editor
  // with process 4100 was in front and then this program comes forward, the editor is still the
  // one remembered.
  if (d_.windowServer == nullptr) return;
  const std::optional<FrontmostApplication> front = d_.windowServer->frontmostApplication();
  if (!front || front->processIdentifier == d_.ownProcess || !front->bundleIdentifier ||
      front->bundleIdentifier->empty()) {
    return;
  }
  lastExternalBundleID_ = front->bundleIdentifier;
}

void AppScreenContext::toggle() {
  // A campaign must never read a screen: the switch is refused and the campaign ends.
  if (d_.syntheticQA != nullptr) return d_.syntheticQA->refuseProhibitedEffect("screenCapture", "screen_context_attempted");
  ScreenContextService& service = core_->service;
  switch (service.state()) {
    case ScreenContextState::paused:
      // On failure the service stays paused and the gate is not opened; prepareRetrievalForEnable
      // has already shown the reason.
      if (!prepareRetrievalForEnable("Screen Context 仍保持暂停；无法确认旧 OCR 已清理")) {
        updateMenu();
        return;
      }
      service.resume();
      openRetrievalGate();
      show(AppState::idle, "Screen Context 已恢复；仍只允许原 app/domain");
      updateMenu();
      return;
    case ScreenContextState::ready:
    case ScreenContextState::capturing: {
      // The gate closes before anything that can fail, so a cleanup that throws further down still
      // leaves retrieval shut.
      closeRetrievalGate();
      service.disable();
      // Must run before grant_ is reset, because the revoked capsule takes its application name,
      // identifier and domain from the grant.
      revokeVisibleCapsule("Screen Context was turned off");
      cancelPendingPromptCapture();
      grant_.reset();
      clearPersistedAuthorization();
      // Left until last: by now the service is off and the grant's file removed, so a failure here
      // changes what is reported but does not bring the grant back at the next start.
      if (repository_) {
        try {
          boundary_->clearRepository();
        } catch (const std::exception&) {
          d_.log("关闭 Screen Context 时清理失败；检索已关闭，密文仅等待 TTL/下次清理");
          show(AppState::error, "Screen Context 已关闭，且无法再检索；本地加密 OCR 清理失败，将在过期或下次清理时重试");
          updateMenu();
          return;
        }
      }
      show(AppState::idle, "Screen Context 已关闭并清除临时 OCR");
      updateMenu();
      return;
    }
    case ScreenContextState::off:
    case ScreenContextState::unavailable:
      // Refreshes the remembered application at the moment of the click; if this program is itself
      // in front, the earlier one stands.
      rememberExternalApplication();
      if (!lastExternalBundleID_) {
        show(AppState::error, "请先切到要授权的应用，再开启 Screen Context");
        return;
      }
      show(AppState::processing, "正在验证当前窗口与浏览器域名…");
      // The identifier is copied into the task, so a change of the remembered application during
      // the wait does not change what is being verified.
      tasks_.spawn(verify(weakFactory_.weakPtr(), core_, d_.clock, tasks_.token(), *lastExternalBundleID_));
      updateMenu();
      return;
  }
}

// Reached only through the weak pointer after each wait; the core stays for the service's own frames.
Task<void> AppScreenContext::verify(WeakPtr<AppScreenContext> weak, std::shared_ptr<Core> core, Clock& clock,
                                    CancellationToken token, std::string expected) {
  try {
    co_await sleepFor(clock, kSettleBeforeReading, token);
  } catch (...) {
  }
  if (weak.get() == nullptr) co_return;
  // A Linux desktop asks no permission to read a window's pixels: every X client of the user may.
  std::exception_ptr failure;
  try {
    // The window may have changed during the wait, so the object is looked up only after this
    // await. Nothing below awaits again, which is why self can be used without another check up to
    // the end of the block.
    const ScreenWindowCandidate candidate = co_await core->service.frontmostAuthorizationCandidate();
    AppScreenContext* self = weak.get();
    if (self == nullptr) co_return;
    // Compared without regard to case: "Org.Editor" matches a remembered "org.editor", while
    // another application brought forward during the wait ends as windowChanged.
    if (text::lowercased(candidate.bundleIdentifier) != text::lowercased(expected)) {
      throw ScreenContextFailure(ScreenContextError::windowChanged);
    }
    // Stops a browser window whose domain is unknown before a policy without a domain could be
    // made for it.
    if (BrowserScreenScope::requiresVerifiedDomain(candidate) && !candidate.browserDomain) {
      throw ScreenContextFailure(ScreenContextError::browserIdentityUnavailable);
    }
    ScreenContextPolicy policy =
        ScreenContextPolicy::forAuthorizedApplication(expected, candidate.browserDomain.value_or(""));
    // Returns without throwing, since the reason is already on show and the catch below would
    // replace it with a general one.
    if (!self->prepareRetrievalForEnable("无法清理旧 OCR；Screen Context 未开启")) co_return;
    // The new policy is tried on the very window it was made from, before the service is enabled,
    // so a password manager's window, for one, is turned down without a grant being kept.
    if (const auto refused = policy.refusal(candidate)) throw RefusedWindow{*refused};
    if (!core->service.enable(std::move(policy))) throw ScreenContextFailure(ScreenContextError::deniedByPolicy);
    self->openRetrievalGate();
    // The window names itself (WM_CLASS): the grant keeps, writes and shows the name only as cleaned.
    self->grant_ = ScreenContextGrant::cleaned(expected, candidate.applicationName, candidate.browserDomain);
    // Comes after grant_ is set, as it writes that member.
    self->persistAuthorization();
    std::string label = self->grant_->statusLabel();
    if (self->grant_->domain) label += " · " + *self->grant_->domain;
    self->show(AppState::idle, "Screen Context 已仅授权 " + label + "；OCR 留在本机，只有 Preview 勾选后才随该轮发送");
    self->updateMenu();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // Looked up afresh, because the failure may have come out of the await, during which this object
  // can have gone.
  if (AppScreenContext* self = weak.get()) {
    self->show(AppState::error, verificationFailure(failure));
    self->updateMenu();
  }
}

void AppScreenContext::captureNow() {
  if (d_.syntheticQA != nullptr) return d_.syntheticQA->refuseProhibitedEffect("screenCapture", "screen_capture_attempted");
  tasks_.spawn(captureOnce(weakFactory_.weakPtr(), core_, d_.clock, tasks_.token()));
}

Task<void> AppScreenContext::captureOnce(WeakPtr<AppScreenContext> weak, std::shared_ptr<Core> core, Clock& clock,
                                         CancellationToken token) {
  try {
    co_await sleepFor(clock, kSettleBeforeReading, token);
  } catch (...) {
  }
  AppScreenContext* self = weak.get();
  if (self == nullptr) co_return;
  // The capture the owner asked for is the review's, which keeps what it read for the prompts to come; without
  // the review (no agents' runtime) nothing would ever use it.
  if (core->promptCapture == nullptr) {
    self->d_.log("Screen Context 单次捕获不可用：本地 Agent 运行时未就绪");
    co_return;
  }
  // The core held by this frame keeps promptCapture alive during the await. An empty result shows
  // nothing from here.
  const std::optional<ScreenContextRef> saved =
      co_await core->promptCapture->captureAndPersistScreenContext("User requested capture", std::nullopt, std::nullopt);
  self = weak.get();
  // With no receipt kept, the window counts as read whole and the shorter message is shown.
  if (self != nullptr && saved) {
    // The receipt the capture kept says whether recognition read the whole window in its time.
    const bool whole = !self->lastReceipt_ || self->lastReceipt_->wholeWindowRead;
    self->show(AppState::idle, whole ? "已保存加密、短 TTL 的屏幕文字上下文"
                                     : "已保存加密、短 TTL 的屏幕文字上下文；窗口文字太多，只读取了识别时限内的部分");
  }
}

void AppScreenContext::updateMenu() {
  if (!d_.showMenu) return;
  d_.showMenu(ScreenContextMenuRendering::make(core_->service.state(), grant_,
                                               lastReceipt_ ? &*lastReceipt_ : nullptr, d_.clock.wallNow()));
}

// --- The privacy boundary ---

PrivacyBoundaryServices::ScreenContextState AppScreenContext::boundaryState() const {
  // Has no default, so that a compiler can warn when a new standing is left out; a value outside
  // the enum falls through to off.
  switch (boundary_->standing()) {
    case ScreenContextPrivacyBoundary::Standing::off: return PrivacyBoundaryServices::ScreenContextState::off;
    case ScreenContextPrivacyBoundary::Standing::paused: return PrivacyBoundaryServices::ScreenContextState::paused;
    case ScreenContextPrivacyBoundary::Standing::active: return PrivacyBoundaryServices::ScreenContextState::active;
  }
  return PrivacyBoundaryServices::ScreenContextState::off;
}

void AppScreenContext::closeRetrievalGate() { boundary_->closeRetrievalGate(); }
void AppScreenContext::openRetrievalGate() { boundary_->openRetrievalGate(); }
void AppScreenContext::pause() { boundary_->pause(); }
void AppScreenContext::resume() { boundary_->resume(); }
void AppScreenContext::clearRepository() { boundary_->clearRepository(); }

// The common gate for restoring, resuming and verifying. It shows its own message when there is no
// repository and the caller's when the boundary refuses; on true the caller still has to enable or
// resume the service and then open the gate.
bool AppScreenContext::prepareRetrievalForEnable(const std::string& failureDetail) {
  if (!repository_) {
    show(AppState::error, "本地安全存储不可用；Screen Context 未开启");
    return false;
  }
  if (boundary_->prepareRetrievalForEnable()) return true;
  show(AppState::error, failureDetail);
  return false;
}

void AppScreenContext::revokeVisibleCapsule(const std::string& reason) {
  // Does nothing unless a review is attached and a prompt turn is visible, as there is then no
  // capsule to replace.
  if (review_ == nullptr || reviewHost_ == nullptr || !review_->visiblePromptTurn()) return;
  ContextCapsuleSnapshot capsule;
  capsule.source = ContextCapsuleSource{
      .applicationName = grant_ && grant_->applicationName ? *grant_->applicationName : std::string("Screen context"),
      .bundleIdentifier = grant_ ? std::optional(grant_->bundleID) : std::nullopt,
      .windowTitle = std::nullopt,
      .domain = grant_ ? grant_->domain : std::nullopt};
  // The replacement carries no text: a count of zero, a destination of local only and the reason
  // for the revocation.
  capsule.status = ContextCapsuleStatus::revoked(reason);
  capsule.characterCount = 0;
  capsule.destination = ContextCapsuleDestination::localOnly();
  (void)reviewHost_->updateContextCapsule(capsule, *review_->visiblePromptTurn(), d_.clock.wallNow());
}

void AppScreenContext::cancelPendingPromptCapture() {
  // The receipt is dropped even without a review, so the next menu drawn after turning off no
  // longer reports the last capture.
  if (review_ != nullptr) review_->cancelPendingPromptScreenCapture();
  lastReceipt_.reset();
}

}  // namespace roridud
