#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/async/CancellationToken.hpp"
#include "mcp/policy/MCPEffectAuthority.hpp"

namespace roridud {

using ContextSearchAdmissionState = MCPAdmissionState;

// One "context.search.v1" tools/call of one source, on one tool, grant and server generation: checked before
// the search is built and sent, and admitted at most once, with the send inside the admission. Every refusal
// is ContextSourceError disconnected "Typed context.search.v1 authority is inactive.". A refused admission
// proves the body did not run. Being admitted does not keep it current; one never admitted simply lapses.
// Threading: immutable apart from the admission state; any thread. An admitted body runs under the issuer's
// lock and must not call into the issuer.
class ContextSearchEffectAuthorization {
 public:
  struct Fields {
    std::string sourceID;
    std::string capabilityName;
    std::string grantID;
    bool permitsRemoteEgress = false;
    std::uint64_t serverGeneration = 0;
  };

  [[nodiscard]] static std::shared_ptr<ContextSearchEffectAuthorization> issue(Fields fields,
                                                                               MCPEffectAuthorityIssuer issuer);

  [[nodiscard]] const std::string& sourceID() const { return fields_.sourceID; }
  [[nodiscard]] const std::string& capabilityName() const { return fields_.capabilityName; }
  [[nodiscard]] const std::string& grantID() const { return fields_.grantID; }
  [[nodiscard]] bool permitsRemoteEgress() const { return fields_.permitsRemoteEgress; }
  [[nodiscard]] std::uint64_t serverGeneration() const { return fields_.serverGeneration; }
  [[nodiscard]] const ContextSearchAdmissionState& admissionState() const { return *admissionState_; }

  // Passes when the task is not cancelled, the three values are this authorization's and it is current.
  // Consumes nothing.
  void check(const std::string& sourceID, const std::string& capabilityName, std::uint64_t serverGeneration,
             const CancellationToken& cancellation) const;
  // Current now; consumes nothing and does not look at cancellation.
  [[nodiscard]] bool validateCurrent() const;
  // Admits once and runs `body` under the issuer's lock while current; an error of the body passes unchanged
  // and leaves the authorization admitted.
  void admitWhileCurrent(const std::function<void()>& body, const CancellationToken& cancellation) const;

 private:
  ContextSearchEffectAuthorization(Fields fields, MCPEffectAuthorityIssuer issuer)
      : fields_(std::move(fields)), issuer_(std::move(issuer)) {}

  const Fields fields_;
  const MCPEffectAuthorityIssuer issuer_;
  const std::shared_ptr<ContextSearchAdmissionState> admissionState_ = std::make_shared<ContextSearchAdmissionState>();
};

}  // namespace roridud
