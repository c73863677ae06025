#include "platform/linux/atspi/AccessibilitySecureInputProbe.hpp"

namespace roridud {

AccessibilitySecureInputProbe::AccessibilitySecureInputProbe(AtspiAccessibilityBackend& backend,
                                                             std::chrono::milliseconds attentiveInterval)
    : backend_(backend), attentiveInterval_(attentiveInterval) {
  focusWatch_ = backend_.watchFocusChanges([this] {
    {
      std::lock_guard lock(wakeMutex_);
      focusMoved_ = true;
    }
    wake_.notify_all();
  });
  followsEvents_ = focusWatch_ != nullptr;
  thread_ = std::thread([this] { run(); });
}

AccessibilitySecureInputProbe::~AccessibilitySecureInputProbe() {
  focusWatch_.reset();
  {
    std::lock_guard lock(wakeMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void AccessibilitySecureInputProbe::setChangeHandler(std::function<void()> handler) {
  std::lock_guard guard(handlerMutex_);
  handler_ = std::move(handler);
}

void AccessibilitySecureInputProbe::setAttentive(bool attentive) {
  {
    std::lock_guard lock(wakeMutex_);
    if (attentive_ == attentive) return;
    attentive_ = attentive;
    // Becoming attentive looks at once: a press must not wait a whole interval for its first look.
    if (attentive) focusMoved_ = true;
  }
  wake_.notify_all();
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
  // Looks may overlap (the look thread's and a caller's): a look that began earlier, when the focus may still have
  // been elsewhere, never replaces the answer of one that began later.
  const std::uint64_t ticket = lookTickets_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const bool enabled = focusedElementIsPassword();
  {
    std::lock_guard guard(answerMutex_);
    if (ticket > answeredTicket_) {
      answeredTicket_ = ticket;
      enabled_.store(enabled, std::memory_order_release);
    }
  }
  looks_.fetch_add(1, std::memory_order_acq_rel);
  return enabled;
}

void AccessibilitySecureInputProbe::lookAndReport() {
  const bool before = isSecureEventInputEnabled();
  (void)refresh();
  if (isSecureEventInputEnabled() == before) return;
  std::lock_guard guard(handlerMutex_);
  if (handler_) handler_();
}

void AccessibilitySecureInputProbe::run() {
  std::unique_lock lock(wakeMutex_);
  while (!stopping_) {
    focusMoved_ = false;
    lock.unlock();
    lookAndReport();
    lock.lock();
    const auto due = [this] { return stopping_ || focusMoved_; };
    if (attentive_ || !followsEvents_) {
      wake_.wait_for(lock, attentiveInterval_, due);
    } else {
      wake_.wait(lock, due);
    }
  }
}

}  // namespace roridud
