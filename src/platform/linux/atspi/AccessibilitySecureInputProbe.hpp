#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/SecureInputProbe.hpp"
#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"

namespace roridud {

// Secure keyboard input on a Linux desktop: there is no system-wide switch, so input counts as secure while the
// focused accessible object of the active window has the password-text role. Finding that takes calls to the
// focused application, so a thread of its own looks and the probe answers from the last look, as cheaply as the
// monitor and every privacy check need.
//
// It looks when the desktop reports that the focus moved (an object gained or lost focus, a window was activated or
// deactivated) or that an application joined the accessibility bus (a toolkit's bridge that comes up after its
// window took the focus sends no focus event for it), and, while attentive (a dictation could start or runs), also
// every `attentiveInterval`, for the change an application makes without an event. While nothing changes and no
// dictation is near, it sends nothing: an idle desktop's applications are not made to answer it. Where the bus
// offers no events, it looks every `attentiveInterval` all the time, and tries each second to follow them. Any
// failure to look reads as "not secure": X11 offers nothing better, and the paste path checks the target's role
// again itself.
// Threading: any thread; the look thread and `refresh` write the answer (an atomic), the look begun last winning,
// and the look thread calls the change handler, under `handlerMutex_`. The backend must outlive the probe.
class AccessibilitySecureInputProbe final : public SecureInputProbe {
 public:
  static constexpr std::chrono::milliseconds kAttentiveInterval{100};

  explicit AccessibilitySecureInputProbe(AtspiAccessibilityBackend& backend,
                                         std::chrono::milliseconds attentiveInterval = kAttentiveInterval);
  ~AccessibilitySecureInputProbe() override;
  AccessibilitySecureInputProbe(const AccessibilitySecureInputProbe&) = delete;
  AccessibilitySecureInputProbe& operator=(const AccessibilitySecureInputProbe&) = delete;

  [[nodiscard]] bool isSecureEventInputEnabled() const override { return enabled_.load(std::memory_order_acquire); }
  [[nodiscard]] bool reportsChanges() const override { return followsEvents_.load(std::memory_order_acquire); }
  void setChangeHandler(std::function<void()> handler) override;
  void setAttentive(bool attentive) override;

  // Looks once now on the calling thread and returns what it found (the answer is updated too).
  bool refresh();
  // How many looks have completed; lets a caller wait for a look that began after some change of its own.
  [[nodiscard]] std::uint64_t completedLooks() const { return looks_.load(std::memory_order_acquire); }

 private:
  [[nodiscard]] bool focusedElementIsPassword();
  // Follows the focus's events when accessibility is up; the constructor's, then the look thread's.
  void followEvents();
  void lookAndReport();
  void run();

  AtspiAccessibilityBackend& backend_;
  const std::chrono::milliseconds attentiveInterval_;
  std::atomic<bool> enabled_{false};
  std::atomic<std::uint64_t> looks_{0};
  std::atomic<std::uint64_t> lookTickets_{0};
  std::mutex answerMutex_;
  std::uint64_t answeredTicket_ = 0;  // guarded by answerMutex_: the latest-begun look whose answer stands
  std::mutex handlerMutex_;
  std::function<void()> handler_;  // guarded by handlerMutex_
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool stopping_ = false;     // guarded by wakeMutex_
  bool focusMoved_ = true;    // guarded by wakeMutex_; the first look is due at once
  bool attentive_ = false;    // guarded by wakeMutex_
  std::atomic<bool> followsEvents_{false};
  // Set by the constructor, then only by the look thread until it is joined; its own thread calls into the
  // members above.
  std::unique_ptr<AtspiAccessibilityBackend::FocusWatch> focusWatch_;
  std::thread thread_;
};

}  // namespace roridud
