#include "platform/linux/atspi/AccessibilitySecureInputProbe.hpp"

namespace roridud {

AccessibilitySecureInputProbe::AccessibilitySecureInputProbe(AtspiAccessibilityBackend& backend,
                                                             std::chrono::milliseconds attentiveInterval)
    : backend_(backend), attentiveInterval_(attentiveInterval) {
  followEvents();
  thread_ = std::thread([this] { run(); });
}

AccessibilitySecureInputProbe::~AccessibilitySecureInputProbe() {
  {
    std::lock_guard lock(wakeMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // After the look thread, the only other one to set it; its own thread calls back into the members above.
  focusWatch_.reset();
}

void AccessibilitySecureInputProbe::followEvents() {
  focusWatch_ = backend_.watchFocusChanges([this] {
    {
      std::lock_guard lock(wakeMutex_);
      focusMoved_ = true;
    }
    wake_.notify_all();
  });
  followsEvents_.store(focusWatch_ != nullptr, std::memory_order_release);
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
  // Accessibility may come up after the probe (a session bus that answered late at the launch): until the focus
  // can be followed, every look is a poll, and following is tried again now and then.
  constexpr auto kFollowRetry = std::chrono::seconds(1);
  auto nextFollowTry = std::chrono::steady_clock::now() + kFollowRetry;
  std::unique_lock lock(wakeMutex_);
  while (!stopping_) {
    focusMoved_ = false;
    lock.unlock();
    if (!followsEvents_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() >= nextFollowTry) {
      followEvents();
      nextFollowTry = std::chrono::steady_clock::now() + kFollowRetry;
    }
    lookAndReport();
    lock.lock();
    const auto due = [this] { return stopping_ || focusMoved_; };
    if (attentive_ || !followsEvents_.load(std::memory_order_acquire)) {
      wake_.wait_for(lock, attentiveInterval_, due);
    } else {
      wake_.wait(lock, due);
    }
  }
}

}  // namespace roridud
