#pragma once

#include "foundation/RuntimeIdentity.hpp"

namespace roridud {

// Threading: implementations are safe from any thread.
class RuntimeIdentityProviding {
 public:
  virtual ~RuntimeIdentityProviding() = default;
  // The stored identity, or a new one stored first. Throws.
  [[nodiscard]] virtual RuntimeIdentity loadOrCreate() = 0;
};

}  // namespace roridud
