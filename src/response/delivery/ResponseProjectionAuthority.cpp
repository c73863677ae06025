/*
 * Pairs a revoked flag with a lease that can be shared separately, and both must agree before
 * anything is authorized. Revocation switches off the two in turn and has no way back.
 */
#include "response/delivery/ResponseProjectionAuthority.hpp"

namespace roridud {

ResponseProjectionAuthority::ResponseProjectionAuthority(const ResponseEnvelope& envelope, std::uint64_t modeGeneration)
    : ResponseProjectionAuthority(envelope, modeGeneration, true) {}

ResponseProjectionAuthority::ResponseProjectionAuthority(const ResponseEnvelope& envelope, std::uint64_t modeGeneration,
                                                         bool active)
    : id_(Uuid::random()),
      lease_(std::make_shared<ResponseProjectionLease>(envelope, modeGeneration, active)),
      revoked_(!active) {}

std::shared_ptr<ResponseProjectionAuthority> ResponseProjectionAuthority::revokedFor(const ResponseEnvelope& envelope) {
  // Plain new is used because make_shared cannot reach the private constructor.
  return std::shared_ptr<ResponseProjectionAuthority>(new ResponseProjectionAuthority(envelope, 0, false));
}

bool ResponseProjectionAuthority::authorizes(const ResponseEnvelope& envelope) const {
  return !isRevoked() && lease_->authorizes(envelope);
}

void ResponseProjectionAuthority::revoke() {
  // The flag goes first, so authorizes already refuses while the lease is still being switched
  // off.
  revoked_.store(true, std::memory_order_release);
  lease_->revoke();
}

}  // namespace roridud
