#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/SecureInputProbe.hpp"

namespace roridud {

// Secure keyboard input switched on and off by a test or a QA driver. Made with `reportsChanges`, it calls the
// change handler on every switch, as an adapter that follows the desktop's events does; otherwise it is read only.
// Threading: any thread (an atomic flag; the handler under its own mutex).
class ToggledSecureInputProbe final : public SecureInputProbe {
 public:
  explicit ToggledSecureInputProbe(bool reportsChanges = false) : reportsChanges_(reportsChanges) {}

  [[nodiscard]] bool isSecureEventInputEnabled() const override { return enabled_.load(); }
  void set(bool enabled) {
    enabled_.store(enabled);
    if (!reportsChanges_) return;
    std::lock_guard guard(handlerMutex_);
    if (handler_) handler_();
  }

  [[nodiscard]] bool reportsChanges() const override { return reportsChanges_; }
  void setChangeHandler(std::function<void()> handler) override {
    std::lock_guard guard(handlerMutex_);
    handler_ = std::move(handler);
  }
  void setAttentive(bool attentive) override { attentive_.store(attentive); }
  [[nodiscard]] bool attentive() const { return attentive_.load(); }

 private:
  const bool reportsChanges_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> attentive_{false};
  std::mutex handlerMutex_;
  std::function<void()> handler_;  // guarded by handlerMutex_
};

}  // namespace roridud
