#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/CancellationToken.hpp"
#include "base/async/Task.hpp"
#include "promptreview/flow/PromptReviewHost.hpp"

namespace roridud {

class ScreenContextRepository;
class ScreenContextService;
class WindowServerSnapshot;
struct ScreenContextReceipt;

// The Screen Context authorization the user gave from the status menu: the one application (and, for a browser,
// the one domain) whose windows may be read. All absent while none is given.
struct ScreenContextAuthorization {
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> applicationName;
  std::optional<std::string> domain;
};

// Screen context as prompt review and the status menu's capture use it: the guarded capture-and-save over the
// screen-context service and the runtime's repository. No pixels are read unless the service is ready, the privacy
// fence holds, the turn asked for is still the active one and the window is the one recorded at the gesture edge;
// a result is saved only while all of that still holds after the recognition. Nothing fails outward: a refusal
// ends with no reference, and the reason goes to the log (a prompt's capture) or to the status line (a capture the
// user asked for). A password field with the focus raises the secure-input boundary instead.
// Threading: main executor only, as the service; the task runs on the executor that awaits it, which must be the
// main one. Everything given must outlive the object and its tasks.
class PromptScreenContextCapture final : public PromptScreenContextService {
 public:
  struct Dependencies {
    PromptReviewHost& host;
    ScreenContextService& service;
    WindowServerSnapshot& windowServer;
    // The runtime's repository; none while the runtime does not exist.
    std::function<ScreenContextRepository*()> repository;
    std::function<ScreenContextAuthorization()> authorization;
    // Raises the secure-input privacy boundary, which ends the current turn.
    std::function<void()> activateSecureInputPrivacyBoundary;
    // Keeps the receipt of a saved capture as the one the status menu shows.
    std::function<void(const ScreenContextReceipt&)> keepReceipt;
    std::function<void()> updateScreenContextMenu;
    std::function<void(std::string_view)> log;
  };

  explicit PromptScreenContextCapture(Dependencies dependencies);

  // With an expected turn, a prompt's capture, which is accepted only while that turn is the active one; without,
  // a capture the user asked for. With an expected target, only that window of that application is read.
  Task<std::optional<ScreenContextRef>> captureAndPersistScreenContext(
      std::string purpose, std::optional<TurnReference> expectedTurn,
      std::optional<ScreenCaptureTargetFingerprint> expectedTarget, CancellationToken cancellation = {});

  [[nodiscard]] State state() const override;
  Task<std::optional<ScreenContextRef>> captureAndPersist(std::string purpose, TurnReference expectedTurn,
                                                          std::optional<ScreenCaptureTargetFingerprint> target,
                                                          CancellationToken cancellation) override;
  [[nodiscard]] ContextCapsuleSource allowedSource() const override;
  [[nodiscard]] ContextCapsuleSource source(const ScreenContextRef& reference) const override;

 private:
  [[nodiscard]] bool acceptsCapture(PrivacyEffectPermit permit, const std::optional<TurnReference>& expectedTurn) const;
  void reportAutomaticSafeFailure(const std::optional<TurnReference>& expectedTurn, std::string_view message);
  void reactToFailure(const std::exception_ptr& failure, const std::optional<TurnReference>& expectedTurn);

  Dependencies deps_;
};

}  // namespace roridud
