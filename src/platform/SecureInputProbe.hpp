#pragma once

#include <functional>

namespace roridud {

// Whether keyboard input is going to a password field of any application (the desktop's "secure keyboard
// input"). Read on every tick of the secure-input monitor and before every deferred privacy effect, so an answer
// must be cheap: adapters that need slow calls to find out keep their last finding and answer from it.
//
// An adapter that learns of changes as they happen says so with `reportsChanges` and calls the change handler
// after each change of its answer, so that the monitor need not poll while nothing changes. While attentive (a
// dictation could start or runs) such an adapter also looks at a steady pace of its own, in case a change comes
// without an event.
// Threading: any thread. The change handler is called from any thread, never after `setChangeHandler` has
// replaced it and returned.
class SecureInputProbe {
 public:
  SecureInputProbe() = default;
  SecureInputProbe(const SecureInputProbe&) = delete;
  SecureInputProbe& operator=(const SecureInputProbe&) = delete;
  virtual ~SecureInputProbe() = default;

  [[nodiscard]] virtual bool isSecureEventInputEnabled() const = 0;

  [[nodiscard]] virtual bool reportsChanges() const = 0;
  virtual void setChangeHandler(std::function<void()> handler) = 0;
  virtual void setAttentive(bool attentive) = 0;
};

}  // namespace roridud
