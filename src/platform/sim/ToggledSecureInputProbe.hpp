#pragma once

#include <atomic>

#include "platform/SecureInputProbe.hpp"

namespace roridud {

// Secure keyboard input switched on and off by a test or a QA driver.
// Threading: any thread (one atomic flag).
class ToggledSecureInputProbe final : public SecureInputProbe {
 public:
  [[nodiscard]] bool isSecureEventInputEnabled() const override { return enabled_.load(); }
  void set(bool enabled) { enabled_.store(enabled); }

 private:
  std::atomic<bool> enabled_{false};
};

}  // namespace roridud
