#pragma once

#include <mutex>
#include <optional>

namespace roridud {

// Secure keyboard input counts as active only once it has been seen active for a short, unbroken time, so a
// password field that flickers past does not purge anything.
// Threading: `mutex_` guards `firstActiveUptime_`; observations may come from any thread.
class SecureInputActivationDebounce {
 public:
  enum class Observation { inactive, pending, confirmed };
  static constexpr double confirmationSeconds = 0.3;

  static SecureInputActivationDebounce& shared();

  [[nodiscard]] Observation observe(bool enabled, double uptimeSeconds);

 private:
  std::mutex mutex_;
  std::optional<double> firstActiveUptime_;
};

}  // namespace roridud
