/*
 * Judges whether a one-shot authorization may still act and runs the caller's body in the same
 * critical section, so its currency cannot change between check and effect. Admission sets the
 * shared state; finalization only reads it, so it succeeds only after an admission. Validation
 * reads neither the state nor the cancellation token.
 */
#include "mcp/policy/MCPEffectAuthority.hpp"

#include <exception>

namespace roridud {

namespace {

// Runs `operation(current)` under the issuer's lock; a failure thrown inside is carried out of the lock and
// rethrown after it was released.
template <class Operation>
bool runLocked(const MCPEffectAuthorityIssuer& issuer, const Operation& operation) {
  if (!issuer.whileLocked) return false;
  std::exception_ptr failure;
  const bool ran = issuer.whileLocked([&](bool current) {
    try {
      operation(current);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return ran;
}

}  // namespace

bool MCPEffectAuthorityIssuer::validateCurrent() const {
  bool current = false;
  return runLocked(*this, [&](bool isCurrent) { current = isCurrent; }) && current;
}

bool MCPEffectAuthorityIssuer::admitWhileCurrent(MCPAdmissionState& state, const std::function<void()>& body,
                                                 const CancellationToken& cancellation) const {
  bool admitted = false;
  runLocked(*this, [&](bool current) {
    // admitOnce() comes last because it cannot be undone: a cancelled or outdated attempt returns
    // before it and leaves the state unset.
    if (cancellation.isCancelled() || !current || !state.admitOnce()) return;
    admitted = true;
    body();
  });
  return admitted;
}

bool MCPEffectAuthorityIssuer::finalizeWhileCurrent(const MCPAdmissionState& state, const std::function<void()>& body,
                                                    const CancellationToken& cancellation) const {
  bool finalized = false;
  runLocked(*this, [&](bool current) {
    if (!state.admitted() || cancellation.isCancelled() || !current) return;
    finalized = true;
    body();
  });
  return finalized;
}

}  // namespace roridud
