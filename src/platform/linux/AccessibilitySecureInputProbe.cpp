#include "platform/linux/AccessibilitySecureInputProbe.hpp"

#include "platform/AccessibilityBackend.hpp"

namespace roridud {

AccessibilitySecureInputProbe::AccessibilitySecureInputProbe(AccessibilityBackend& backend,
                                                             std::chrono::milliseconds interval)
    : backend_(backend), interval_(interval) {
  thread_ = std::thread([this] { run(); });
}

AccessibilitySecureInputProbe::~AccessibilitySecureInputProbe() {
  {
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  stopChanged_.notify_all();
  thread_.join();
}

bool AccessibilitySecureInputProbe::focusedElementIsPassword() {
  const auto application = backend_.frontmostApplication();
  if (!application) return false;
  const AccessibilityElementRef element = backend_.focusedElement(application->pid);
  if (!element) return false;
  const auto role = backend_.role(*element);
  return role && *role == "AXSecureTextField";
}

bool AccessibilitySecureInputProbe::refresh() {
  const bool enabled = focusedElementIsPassword();
  enabled_.store(enabled, std::memory_order_release);
  looks_.fetch_add(1, std::memory_order_acq_rel);
  return enabled;
}

void AccessibilitySecureInputProbe::run() {
  std::unique_lock lock(stopMutex_);
  while (!stopping_) {
    lock.unlock();
    (void)refresh();
    lock.lock();
    stopChanged_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

}  // namespace roridud
