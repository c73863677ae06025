#include "bounded/bridge/BoundedBridgeIdentity.hpp"

namespace roridud {

BoundedBridgeIdentitySource BoundedBridgeIdentitySource::random() {
  return {[] { return Uuid::random(); }};
}

std::optional<Uuid> drawFreshIdentity(const BoundedBridgeIdentitySource& source, std::unordered_set<Uuid>& used,
                                      int attempts) {
  for (int draw = 0; draw < attempts; ++draw) {
    const Uuid candidate = source.nextUUID();
    if (used.insert(candidate).second) return candidate;
  }
  return std::nullopt;
}

}  // namespace roridud
