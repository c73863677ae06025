#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/TaskScope.hpp"
#include "base/async/WeakPtr.hpp"
#include "foundation/OwnerID.hpp"
#include "privacy/PrivacyBoundaryServices.hpp"
#include "screen/ScreenContextPolicy.hpp"
#include "shell/AppState.hpp"
#include "statusmenu/ScreenContextAuthorization.hpp"

namespace roridud {

class AppSyntheticQA;
class BrowserPageQuery;

class Clock;
class Executor;
class InterfaceState;
class PromptReviewCoordinator;
class PromptReviewHost;
class PromptScreenContextCapture;
class PromptScreenContextService;
class ScreenContextPrivacyBoundary;
class ScreenContextRepository;
class ScreenContextService;
class SecureInputProbe;
class SecureLocalStore;
class TextRecognitionEngine;
class WindowPixelCapture;
class WindowServerSnapshot;

// Screen context as this program composes it, once: the service over the frontmost-window capture (the capture,
// with its recognition worker and Tesseract's models, made at the first look at a window), the owner's encrypted
// store of captures with its retrieval gate (once the store is open), the one grant the owner gave from the tray
// (one application, at most one domain) remembered in "~/.config/roridud/screen-context.json", and the tray's
// submenu. The privacy boundary reaches it through the composition's privacy services, and every step it takes
// there (and before a switch-on opens retrieval) is screen's ScreenContextPrivacyBoundary's; prompt review reaches
// it through its capture, once the review exists.
//
// "Without a runtime environment" is without the owner's encrypted store here: the captures could not be kept, so
// nothing is enabled.
//
// Threading: main executor only. The verification and the one-shot capture are tasks on it that hold the service
// (and the capture under it) shared, so a task still waiting on a recognition at the quit never meets a freed
// service; what they touch of this object they reach weakly, after every wait.
class AppScreenContext {
 public:
  struct Dependencies {
    Executor& main;
    Clock& clock;
    InterfaceState& status;
    // The desktop's windows, their pixels and the text recognition; any of them absent: nothing can be read, and
    // turning screen context on fails in its verification. The capture reads `captureWindowServer` and `pixels`
    // on its own thread alone; `windowServer` is read here, on the main executor.
    WindowServerSnapshot* windowServer = nullptr;
    WindowServerSnapshot* captureWindowServer = nullptr;
    WindowPixelCapture* pixels = nullptr;
    TextRecognitionEngine* recognition = nullptr;
    SecureInputProbe& secureInput;
    // The grant's file.
    std::filesystem::path authorizationFile;
    std::function<void(std::string_view)> log;
    // The tray's screen-context submenu; unset: no tray.
    std::function<void(const ScreenContextMenuRendering&)> showMenu;
    // This process, whose own windows are never what the owner authorizes.
    std::int32_t ownProcess = 0;
    // The synthetic QA campaign, to which the tray's switch and capture are refused; null outside that mode.
    AppSyntheticQA* syntheticQA = nullptr;
    // Asks a browser which page its window in front shows; null: no browser window is ever read.
    BrowserPageQuery* browserPages = nullptr;
  };

  explicit AppScreenContext(Dependencies dependencies);
  ~AppScreenContext();
  AppScreenContext(const AppScreenContext&) = delete;
  AppScreenContext& operator=(const AppScreenContext&) = delete;

  // The store of captures, once the owner's store is open; `store` must outlive this. Opened before the context
  // hub is built, which searches its recent screen text through `repository()->contextSource()`.
  void openRepository(const OwnerID& owner, SecureLocalStore& store);
  // Prompt review's capture over the service, and the review whose capsule a switch-off revokes; both must
  // outlive `detachPromptReview` (or this).
  void attachPromptReview(PromptReviewHost& host, PromptReviewCoordinator& coordinator,
                          std::function<void()> activateSecureInputBoundary);
  void detachPromptReview();
  // Ends every task's reach into this object and closes the gate: the first step of the quit.
  void stop();

  [[nodiscard]] ScreenContextService& service();
  [[nodiscard]] ScreenContextRepository* repository() { return repository_.get(); }
  [[nodiscard]] PromptScreenContextService* promptCapture();
  [[nodiscard]] bool captureAvailable() const;
  [[nodiscard]] const std::optional<ScreenContextGrant>& grant() const { return grant_; }

  // At the launch, once the store has been opened (or has failed): a remembered grant enabled again.
  void restoreAuthorization();
  void persistAuthorization();
  void clearPersistedAuthorization();
  // The submenu's toggle: on for the application in front, off and cleared, or resumed after a privacy pause.
  void toggle();
  // The submenu's one-shot capture.
  void captureNow();
  void updateMenu();
  // The application in front, unless it is this program: the one the next switch-on authorizes.
  void rememberExternalApplication();

  // What the privacy boundary asks of screen context.
  [[nodiscard]] PrivacyBoundaryServices::ScreenContextState boundaryState() const;
  void closeRetrievalGate();
  void openRetrievalGate();
  void pause();
  void resume();
  void clearRepository();
  [[nodiscard]] bool prepareRetrievalForEnable(const std::string& failureDetail);
  void revokeVisibleCapsule(const std::string& reason);
  void cancelPendingPromptCapture();

 private:
  struct Core;
  static Task<void> verify(WeakPtr<AppScreenContext> weak, std::shared_ptr<Core> core, Clock& clock,
                           CancellationToken token, std::string expected);
  static Task<void> captureOnce(WeakPtr<AppScreenContext> weak, std::shared_ptr<Core> core, Clock& clock,
                                CancellationToken token);
  void show(AppState state, std::string detail);

  Dependencies d_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<ScreenContextRepository> repository_;
  // Over the core's service and the repository once it is open.
  std::unique_ptr<ScreenContextPrivacyBoundary> boundary_;
  PromptReviewHost* reviewHost_ = nullptr;
  PromptReviewCoordinator* review_ = nullptr;
  std::optional<ScreenContextGrant> grant_;
  std::optional<ScreenContextReceipt> lastReceipt_;
  std::optional<std::string> lastExternalBundleID_;
  TaskScope tasks_;
  WeakPtrFactory<AppScreenContext> weakFactory_{this};
};

}  // namespace roridud
