#pragma once

#include <functional>
#include <mutex>

#include "base/async/CancellationToken.hpp"

namespace roridud {

// Whether one one-shot authorization was admitted (for a memory write: whether its effect was entered): false,
// then true for good.
// Threading: `mutex_` guards `admitted_`; any thread. Taken inside the issuer's lock, never around it.
class MCPAdmissionState {
 public:
  [[nodiscard]] bool admitted() const {
    std::lock_guard lock(mutex_);
    return admitted_;
  }
  // Sets the flag; false when it was already set.
  [[nodiscard]] bool admitOnce() {
    std::lock_guard lock(mutex_);
    if (admitted_) return false;
    admitted_ = true;
    return true;
  }

 private:
  mutable std::mutex mutex_;
  bool admitted_ = false;
};

// What the issuer of one-shot authorizations (the live grant registry) lends each one: its lock, under which
// every check, admission, finalization and admitted body runs, together with the authorization's currency
// judged under that lock. `whileLocked(body)` runs `body(current)` under the lock and answers true; false,
// without running it, when the issuer is gone.
// Threading: any thread; `body` must not call into the issuer (its lock is not re-entrant).
struct MCPEffectAuthorityIssuer {
  std::function<bool(const std::function<void(bool current)>&)> whileLocked;

  // Current now; consumes nothing and does not look at cancellation.
  [[nodiscard]] bool validateCurrent() const;
  // Under the lock, when the task is not cancelled, the authorization is current and `state` was not yet set:
  // sets it and runs `body`. False when refused (the body did not run); an error of the body passes unchanged
  // and leaves the state set.
  [[nodiscard]] bool admitWhileCurrent(MCPAdmissionState& state, const std::function<void()>& body,
                                       const CancellationToken& cancellation) const;
  // Under the lock, when `state` is set, the task is not cancelled and the authorization is still current: runs
  // `body`. False when refused; an error of the body passes unchanged.
  [[nodiscard]] bool finalizeWhileCurrent(const MCPAdmissionState& state, const std::function<void()>& body,
                                          const CancellationToken& cancellation) const;
};

}  // namespace roridud
