#pragma once

#include "base/SymmetricKey.hpp"

namespace roridud {

// A source of one 32-byte key that survives restarts (the encrypted store's, folder sync's root key).
// Threading: implementations are safe from any thread.
class LocalStoreKeyProviding {
 public:
  virtual ~LocalStoreKeyProviding() = default;
  // The stored key, or a new one stored first. Throws; a caller never proceeds without the key.
  [[nodiscard]] virtual crypto::SymmetricKey loadOrCreateKey() = 0;
};

}  // namespace roridud
