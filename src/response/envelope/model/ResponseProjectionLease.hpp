#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "response/envelope/model/ResponseEnvelope.hpp"

namespace roridud {

// Whether one exact sealed envelope may still be made audible or visible. Every step about to take effect asks
// `authorizes` right before it acts; revoking the lease (a withdrawn answer, a newer turn, a mode change, a
// privacy boundary) stops every such step wherever it runs, and a lease never becomes active again.
// Threading: shared by reference (std::shared_ptr) between the main thread and speech and streaming work; every
// check and the revocation run under the lease's own mutex, so a check that answered true finished before the
// revocation and every check after it answers false. The envelope's digest is computed while the mutex is held.
class ResponseProjectionLease {
 public:
  // Copies the identifiers, generation and projection binding digest (which may be absent) of `envelope`. A
  // lease of mode generation 0, or one made inactive, never authorizes anything.
  ResponseProjectionLease(const ResponseEnvelope& envelope, std::uint64_t modeGeneration, bool active = true);

  ResponseProjectionLease(const ResponseProjectionLease&) = delete;
  ResponseProjectionLease& operator=(const ResponseProjectionLease&) = delete;

  [[nodiscard]] const std::string& responseID() const noexcept { return responseID_; }
  [[nodiscard]] const std::string& turnID() const noexcept { return turnID_; }
  [[nodiscard]] std::uint64_t responseGeneration() const noexcept { return responseGeneration_; }
  [[nodiscard]] std::uint64_t modeGeneration() const noexcept { return modeGeneration_; }
  [[nodiscard]] const std::optional<std::string>& responseBindingDigest() const noexcept {
    return responseBindingDigest_;
  }

  // Active, a nonzero mode generation, a digest held, the same response id, turn id and generation, and the
  // envelope's binding digest computed now present and equal to the held one: an envelope that differs only in
  // its text is refused. Never throws.
  [[nodiscard]] bool authorizes(const ResponseEnvelope& envelope) const;
  // Idempotent; there is no way back.
  void revoke();
  [[nodiscard]] bool isActive() const;

 private:
  const std::string responseID_;
  const std::string turnID_;
  const std::uint64_t responseGeneration_;
  const std::uint64_t modeGeneration_;
  const std::optional<std::string> responseBindingDigest_;
  mutable std::mutex lock_;
  bool active_;
};

}  // namespace roridud
