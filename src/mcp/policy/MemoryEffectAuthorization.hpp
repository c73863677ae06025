#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.hpp"
#include "base/async/CancellationToken.hpp"
#include "context/ContextMutation.hpp"
#include "mcp/policy/MCPEffectAuthority.hpp"

namespace roridud {

// A refused memory write: before its effect (the call was not sent: the proposal is pending again) or after it
// (the call went out and its outcome is unproven: it is to be reconciled). Shown by the case name.
enum class MemoryWriteEffectAuthorizationError { revokedBeforeEffect, revokedAfterEffect };
// A refused reconcile, at admission or finalization.
enum class MemoryReconcileAuthorizationError { inactive };

[[nodiscard]] std::string_view describe(MemoryWriteEffectAuthorizationError error);
[[nodiscard]] std::string_view describe(MemoryReconcileAuthorizationError error);

using MemoryWriteEffectAuthorizationFailure = Error<MemoryWriteEffectAuthorizationError>;
using MemoryReconcileAuthorizationFailure = Error<MemoryReconcileAuthorizationError>;

using MemoryWriteEffectAdmissionState = MCPAdmissionState;  // set means the effect was entered
using MemoryReconcileAdmissionState = MCPAdmissionState;

// One "memory.write.v1" write or delete tools/call of one exact mutation: its tool, grant, generations and
// authority epoch, and the digest of the exact wire arguments (MCPMemoryMutationWireBinding). Admitted at
// most once with the send inside the admission; the receipt is recorded inside the finalization, which only an
// admitted authorization that is still current passes.
// Threading: immutable apart from the admission state; any thread. Bodies run under the issuer's lock and must
// not call into it.
class MemoryWriteEffectAuthorization {
 public:
  struct Fields {
    std::string sourceID;
    std::string capabilityName;
    std::string grantID;
    std::string inputSchemaDigest;
    std::string outputSchemaDigest;
    std::uint64_t revocationGeneration = 0;
    std::uint64_t serverGeneration = 0;
    std::uint64_t authorityEpoch = 0;
    ContextMutationKind effect = ContextMutationKind::upsert;
    std::string idempotencyKey;
    std::string exactDigest;
    std::optional<std::string> recordID;
    std::string wireArgumentsDigest;
  };

  [[nodiscard]] static std::shared_ptr<MemoryWriteEffectAuthorization> issue(Fields fields,
                                                                             MCPEffectAuthorityIssuer issuer);

  [[nodiscard]] const Fields& fields() const { return fields_; }
  [[nodiscard]] const MemoryWriteEffectAdmissionState& admissionState() const { return *admissionState_; }
  [[nodiscard]] bool entered() const { return admissionState_->admitted(); }

  [[nodiscard]] bool validateCurrent() const { return issuer_.validateCurrent(); }
  // Throws revokedBeforeEffect when refused: `body` (the send) did not run.
  void admitWhileCurrent(const std::function<void()>& body, const CancellationToken& cancellation) const;
  // Throws revokedAfterEffect when refused (never admitted, cancelled, or no longer current).
  void finalizeWhileCurrent(const std::function<void()>& body, const CancellationToken& cancellation) const;

 private:
  MemoryWriteEffectAuthorization(Fields fields, MCPEffectAuthorityIssuer issuer)
      : fields_(std::move(fields)), issuer_(std::move(issuer)) {}

  const Fields fields_;
  const MCPEffectAuthorityIssuer issuer_;
  const std::shared_ptr<MemoryWriteEffectAdmissionState> admissionState_ =
      std::make_shared<MemoryWriteEffectAdmissionState>();
};

// One call of a connection's read-only reconcile tool, asking whether an earlier write or delete of one
// mutation took effect: bound field by field to the target tool, the reconcile tool and the mutation.
// Threading: as MemoryWriteEffectAuthorization.
class MemoryReconcileAuthorization {
 public:
  struct Fields {
    std::string sourceID;
    std::string grantID;
    std::uint64_t revocationGeneration = 0;
    std::uint64_t serverGeneration = 0;
    std::uint64_t authorityEpoch = 0;
    ContextMutationKind targetEffect = ContextMutationKind::upsert;
    std::string targetCapabilityName;
    std::string targetInputSchemaDigest;
    std::string targetOutputSchemaDigest;
    std::string reconcileCapabilityName;
    std::string reconcileInputSchemaDigest;
    std::string reconcileOutputSchemaDigest;
    std::string idempotencyKey;
    std::string exactDigest;
    std::optional<std::string> recordID;
  };

  [[nodiscard]] static std::shared_ptr<MemoryReconcileAuthorization> issue(Fields fields,
                                                                           MCPEffectAuthorityIssuer issuer);

  [[nodiscard]] const Fields& fields() const { return fields_; }
  [[nodiscard]] const MemoryReconcileAdmissionState& admissionState() const { return *admissionState_; }

  [[nodiscard]] bool validateCurrent() const { return issuer_.validateCurrent(); }
  // Both throw inactive when refused.
  void admitWhileCurrent(const std::function<void()>& body, const CancellationToken& cancellation) const;
  void finalizeWhileCurrent(const std::function<void()>& body, const CancellationToken& cancellation) const;

  // The finalization that hands back the body's result: inactive unless admitted, not cancelled and still
  // current; the body's own error passes unchanged.
  template <class Result>
  Result finalizeIfCurrent(const std::function<Result()>& body, const CancellationToken& cancellation) const {
    if (!admissionState_->admitted() || cancellation.isCancelled()) refuse();
    std::optional<Result> result;
    finalizeWhileCurrent([&] { result.emplace(body()); }, cancellation);
    if (!result) refuse();
    return std::move(*result);
  }

 private:
  MemoryReconcileAuthorization(Fields fields, MCPEffectAuthorityIssuer issuer)
      : fields_(std::move(fields)), issuer_(std::move(issuer)) {}
  [[noreturn]] static void refuse();

  const Fields fields_;
  const MCPEffectAuthorityIssuer issuer_;
  const std::shared_ptr<MemoryReconcileAdmissionState> admissionState_ =
      std::make_shared<MemoryReconcileAdmissionState>();
};

}  // namespace roridud
