#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/SecureInputProbe.hpp"

namespace roridud {

class AccessibilityBackend;

// Secure keyboard input on a Linux desktop: there is no system-wide switch, so input counts as secure while the
// focused accessible object of the active window has the password-text role. Finding that takes calls to another
// process, so a thread of its own looks every `interval` and the probe answers from the last look, as cheaply as
// the monitor and every privacy check need. Any failure to look reads as "not secure": X11 offers nothing better,
// and the paste path checks the target's role again itself.
// Threading: any thread; the poll thread is the only writer of the answer (an atomic). The backend must be
// thread-safe and outlive the probe.
class AccessibilitySecureInputProbe final : public SecureInputProbe {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{100};

  explicit AccessibilitySecureInputProbe(AccessibilityBackend& backend,
                                         std::chrono::milliseconds interval = kPollInterval);
  ~AccessibilitySecureInputProbe() override;
  AccessibilitySecureInputProbe(const AccessibilitySecureInputProbe&) = delete;
  AccessibilitySecureInputProbe& operator=(const AccessibilitySecureInputProbe&) = delete;

  [[nodiscard]] bool isSecureEventInputEnabled() const override { return enabled_.load(std::memory_order_acquire); }
  // Looks once now on the calling thread and returns what it found (the answer is updated too).
  bool refresh();
  // How many looks have completed; lets a caller wait for a look that began after some change of its own.
  [[nodiscard]] std::uint64_t completedLooks() const { return looks_.load(std::memory_order_acquire); }

 private:
  [[nodiscard]] bool focusedElementIsPassword();
  void run();

  AccessibilityBackend& backend_;
  const std::chrono::milliseconds interval_;
  std::atomic<bool> enabled_{false};
  std::atomic<std::uint64_t> looks_{0};
  std::mutex stopMutex_;
  std::condition_variable stopChanged_;
  bool stopping_ = false;  // guarded by stopMutex_
  std::thread thread_;
};

}  // namespace roridud
