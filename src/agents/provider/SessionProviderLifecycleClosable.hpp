#pragma once

namespace roridud {

// A provider that owns a long-lived resource (the Codex app server's child process) and must release it when the
// session fabric replaces it or goes away. The fabric finds it by asking the registered provider object whether
// it adopts this interface, and calls `close` without holding its own lock.
//
// `close` is called at most a few times from any thread, never fails, and is idempotent in every adopter.
class SessionProviderLifecycleClosable {
 public:
  virtual ~SessionProviderLifecycleClosable() = default;
  virtual void close() = 0;
};

}  // namespace roridud
