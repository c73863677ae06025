#include "response/envelope/model/ResponseProjectionLease.hpp"

namespace roridud {

ResponseProjectionLease::ResponseProjectionLease(const ResponseEnvelope& envelope, std::uint64_t modeGeneration,
                                                 bool active)
    : responseID_(envelope.responseID()),
      turnID_(envelope.turnID()),
      responseGeneration_(envelope.generation()),
      modeGeneration_(modeGeneration),
      responseBindingDigest_(envelope.projectionBindingDigest()),
      active_(active) {}

bool ResponseProjectionLease::authorizes(const ResponseEnvelope& envelope) const {
  std::lock_guard guard(lock_);
  if (!active_ || modeGeneration_ == 0 || !responseBindingDigest_) return false;
  if (envelope.responseID() != responseID_ || envelope.turnID() != turnID_) return false;
  if (envelope.generation() != responseGeneration_) return false;
  try {
    const auto digest = envelope.projectionBindingDigest();
    return digest && *digest == *responseBindingDigest_;
  } catch (...) {
    // A digest that cannot be computed matches nothing.
    return false;
  }
}

void ResponseProjectionLease::revoke() {
  std::lock_guard guard(lock_);
  active_ = false;
}

bool ResponseProjectionLease::isActive() const {
  std::lock_guard guard(lock_);
  return active_;
}

}  // namespace roridud
