/*
 * Guards one search call: check compares the call with the stored fields and asks the issuer
 * whether the authority is current, and admitWhileCurrent lets the issuer run the send against
 * this object's admission state.
 */
#include "mcp/policy/ContextSearchEffectAuthorization.hpp"

#include "context/ContextSourceError.hpp"

namespace roridud {

namespace {

[[noreturn]] void refuseSearch() {
  throw context_source_error::disconnected("Typed context.search.v1 authority is inactive.");
}

}  // namespace

std::shared_ptr<ContextSearchEffectAuthorization> ContextSearchEffectAuthorization::issue(
    Fields fields, MCPEffectAuthorityIssuer issuer) {
  return std::shared_ptr<ContextSearchEffectAuthorization>(
      new ContextSearchEffectAuthorization(std::move(fields), std::move(issuer)));
}

bool ContextSearchEffectAuthorization::validateCurrent() const { return issuer_.validateCurrent(); }

void ContextSearchEffectAuthorization::check(const std::string& sourceID, const std::string& capabilityName,
                                             std::uint64_t serverGeneration,
                                             const CancellationToken& cancellation) const {
  // The issuer is asked last, only when everything else matches.
  if (cancellation.isCancelled() || sourceID != fields_.sourceID || capabilityName != fields_.capabilityName ||
      serverGeneration != fields_.serverGeneration || !validateCurrent()) {
    refuseSearch();
  }
}

void ContextSearchEffectAuthorization::admitWhileCurrent(const std::function<void()>& body,
                                                         const CancellationToken& cancellation) const {
  // A false return becomes the refusal, while an exception from the body bypasses it. The method
  // can be const because the state sits behind a pointer.
  if (!issuer_.admitWhileCurrent(*admissionState_, body, cancellation)) refuseSearch();
}

}  // namespace roridud
