#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "voiceturn/HostControlEffectAuthority.hpp"

namespace roridud {

// The host-control executor of an authoritative voice turn: it forwards to the application's operation, which
// performs the change and commits its receipt to the effect authority, and hands back only a receipt that proves
// exactly the requested change at the requested generation and that the authority recorded as applied. It adds no
// effect of its own and never changes the authority.
// Threading: a value without mutable state; the operation is awaited without any lock held.
class ClosureHostControlAdapter final : public HostControlApplying {
 public:
  using Operation = std::function<Task<HostControlReceipt>(HostControlProposal proposal, std::uint64_t generation,
                                                           std::shared_ptr<HostControlEffectAuthority> authority,
                                                           CancellationToken cancellation)>;

  explicit ClosureHostControlAdapter(Operation operation) : operation_(std::move(operation)) {}

  // Fails with "host_control_generation_invalid" (generation 0 or beyond 32 bits, before the operation),
  // "host_control_receipt_invalid", "host_control_apply_failed" (a failure that is neither a protocol error nor a
  // cancellation), the operation's own protocol error unchanged, or the kit's cancellation.
  [[nodiscard]] Task<HostControlReceipt> apply(HostControlProposal proposal, std::uint64_t generation,
                                               std::shared_ptr<HostControlEffectAuthority> effectAuthority,
                                               CancellationToken cancellation) override;

 private:
  Operation operation_;
};

}  // namespace roridud
