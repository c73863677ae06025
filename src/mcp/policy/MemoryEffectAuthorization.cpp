/*
 * Turns the yes or no of an effect authority issuer into exceptions for memory writes and
 * reconciles. Each authorization pairs its issuer with an admission state of its own: admission
 * runs the caller's body through the issuer, and a later finalization passes the same state, so it
 * can tell whether the admission took place. A write reports the two refusals differently because
 * the caller must know whether the call may have gone out, while a reconcile has a single refusal
 * for both.
 */
#include "mcp/policy/MemoryEffectAuthorization.hpp"

namespace roridud {

std::string_view describe(MemoryWriteEffectAuthorizationError error) {
  return error == MemoryWriteEffectAuthorizationError::revokedBeforeEffect ? "revokedBeforeEffect"
                                                                           : "revokedAfterEffect";
}

std::string_view describe(MemoryReconcileAuthorizationError) { return "inactive"; }

std::shared_ptr<MemoryWriteEffectAuthorization> MemoryWriteEffectAuthorization::issue(Fields fields,
                                                                                       MCPEffectAuthorityIssuer issuer) {
  // The constructor is private, so make_shared could not reach it; this factory calls new itself
  // and hands the object straight to the shared pointer.
  return std::shared_ptr<MemoryWriteEffectAuthorization>(
      new MemoryWriteEffectAuthorization(std::move(fields), std::move(issuer)));
}

void MemoryWriteEffectAuthorization::admitWhileCurrent(const std::function<void()>& body,
                                                       const CancellationToken& cancellation) const {
  // The method is const, yet the admission is recorded: the state sits behind a shared pointer, so
  // its pointee stays mutable.
  if (!issuer_.admitWhileCurrent(*admissionState_, body, cancellation)) {
    throw MemoryWriteEffectAuthorizationFailure(MemoryWriteEffectAuthorizationError::revokedBeforeEffect);
  }
}

void MemoryWriteEffectAuthorization::finalizeWhileCurrent(const std::function<void()>& body,
                                                          const CancellationToken& cancellation) const {
  // By now the request may have left, so a refusal must not look like the one at admission, or the
  // caller could send the same mutation twice.
  if (!issuer_.finalizeWhileCurrent(*admissionState_, body, cancellation)) {
    throw MemoryWriteEffectAuthorizationFailure(MemoryWriteEffectAuthorizationError::revokedAfterEffect);
  }
}

std::shared_ptr<MemoryReconcileAuthorization> MemoryReconcileAuthorization::issue(Fields fields,
                                                                                   MCPEffectAuthorityIssuer issuer) {
  return std::shared_ptr<MemoryReconcileAuthorization>(
      new MemoryReconcileAuthorization(std::move(fields), std::move(issuer)));
}

// Kept as one noreturn function because the header's finalizeIfCurrent template refuses through it
// too and relies on it not coming back.
void MemoryReconcileAuthorization::refuse() {
  throw MemoryReconcileAuthorizationFailure(MemoryReconcileAuthorizationError::inactive);
}

void MemoryReconcileAuthorization::admitWhileCurrent(const std::function<void()>& body,
                                                     const CancellationToken& cancellation) const {
  if (!issuer_.admitWhileCurrent(*admissionState_, body, cancellation)) refuse();
}

void MemoryReconcileAuthorization::finalizeWhileCurrent(const std::function<void()>& body,
                                                        const CancellationToken& cancellation) const {
  if (!issuer_.finalizeWhileCurrent(*admissionState_, body, cancellation)) refuse();
}

}  // namespace roridud
