#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Uuid.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/envelope/model/ResponseProjectionLease.hpp"

namespace roridud {

// What the retention port made of an answer.
enum class ResponseRetentionReceipt { pending, notRequested, retained, ephemeralStaged, unavailable };

// One revocable delivery of one envelope, shared by the coordinator and every projection record of that
// delivery. Once revoked it never authorizes again and its lease stays off.
// Threading: made and revoked on the main thread; `authorizes` may be asked from any thread (the revoked flag is
// atomic and the lease has its own lock). `retentionReceipt` is main-thread only.
class ResponseProjectionAuthority {
 public:
  // An active authority (and lease) for `envelope` under `modeGeneration`, with a fresh random id.
  ResponseProjectionAuthority(const ResponseEnvelope& envelope, std::uint64_t modeGeneration);
  // An authority that can authorize nothing: revoked, mode generation 0, lease off.
  [[nodiscard]] static std::shared_ptr<ResponseProjectionAuthority> revokedFor(const ResponseEnvelope& envelope);

  ResponseProjectionAuthority(const ResponseProjectionAuthority&) = delete;
  ResponseProjectionAuthority& operator=(const ResponseProjectionAuthority&) = delete;

  [[nodiscard]] const Uuid& id() const noexcept { return id_; }
  [[nodiscard]] const std::string& responseID() const noexcept { return lease_->responseID(); }
  [[nodiscard]] const std::string& turnID() const noexcept { return lease_->turnID(); }
  [[nodiscard]] std::uint64_t responseGeneration() const noexcept { return lease_->responseGeneration(); }
  [[nodiscard]] std::uint64_t modeGeneration() const noexcept { return lease_->modeGeneration(); }
  [[nodiscard]] const std::shared_ptr<ResponseProjectionLease>& lease() const noexcept { return lease_; }
  [[nodiscard]] bool isRevoked() const noexcept { return revoked_.load(std::memory_order_acquire); }

  // Not revoked, and the lease authorizes the envelope.
  [[nodiscard]] bool authorizes(const ResponseEnvelope& envelope) const;
  // Marks the authority revoked and switches its lease off.
  void revoke();

  ResponseRetentionReceipt retentionReceipt = ResponseRetentionReceipt::pending;

 private:
  ResponseProjectionAuthority(const ResponseEnvelope& envelope, std::uint64_t modeGeneration, bool active);

  Uuid id_;
  std::shared_ptr<ResponseProjectionLease> lease_;
  std::atomic<bool> revoked_;
};

}  // namespace roridud
