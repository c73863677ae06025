#pragma once

#include <functional>
#include <optional>
#include <unordered_set>

#include "base/Uuid.hpp"

namespace roridud {

// Candidate UUIDs for a bridge, which checks every one it draws for uniqueness.
struct BoundedBridgeIdentitySource {
  std::function<Uuid()> nextUUID;
  // A fresh random UUID on every call.
  static BoundedBridgeIdentitySource random();
};

// Draws up to `attempts` candidates and returns the first one not in `used` (which then holds it); nothing when
// every candidate had been handed out already.
[[nodiscard]] std::optional<Uuid> drawFreshIdentity(const BoundedBridgeIdentitySource& source,
                                                    std::unordered_set<Uuid>& used, int attempts);

}  // namespace roridud
