#pragma once

namespace roridud {

// Whether keyboard input is going to a password field of any application (the desktop's "secure keyboard
// input"). Read on every tick of the secure-input monitor and before every deferred privacy effect, so an answer
// must be cheap: adapters that need slow calls to find out keep their last finding and answer from it.
// Threading: any thread.
class SecureInputProbe {
 public:
  SecureInputProbe() = default;
  SecureInputProbe(const SecureInputProbe&) = delete;
  SecureInputProbe& operator=(const SecureInputProbe&) = delete;
  virtual ~SecureInputProbe() = default;

  [[nodiscard]] virtual bool isSecureEventInputEnabled() const = 0;
};

}  // namespace roridud
