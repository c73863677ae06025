#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/PrivacyEffectPermit.hpp"

namespace roridud {

class ResponsePrivacyEpoch;

// The one switch through which every privacy boundary (sleep, screen lock, a user switch, secure keyboard input,
// a revoked permission, a route change, a lost key capture) reaches every pending effect. An effect takes a permit
// when it starts and presents it again just before it acts; the permit is good only while the fence is open and
// still at the permit's epoch. Every revocation and every resumption moves the epoch, so a permit issued before a
// boundary stays dead even when the boundary clears a moment later.
//
// Shared by reference (one per process, held through std::shared_ptr) and usable from any thread. Every operation
// is one short critical section that allocates nothing (except `responsePrivacyEpoch`, which builds a label) and
// never waits for anything else.
//
// Lock order: the fence's lock comes first. The only code that runs while it is held is a body passed to
// `withAcceptedPermit`; capture ingress uses that to admit a chunk, taking its queue's lock and then the capture
// buffer's lock inside, so that a boundary cannot overtake an admission in progress. The one order is therefore
// fence, then ingress queue, then capture buffer; nothing takes the fence's lock while holding either of the
// others, and a body never calls back into the fence.
// Threading: any thread; `lock_` guards the epoch and the blocked flag, in the lock order above.
class PrivacyEffectFence {
 public:
  // Open at epoch 1, so the first label of every process is "privacy-1-open".
  PrivacyEffectFence() = default;
  // Open at the given epoch; for tests that need an epoch they cannot reach by counting (the wrap).
  explicit PrivacyEffectFence(std::uint64_t startingEpoch) : epoch_(startingEpoch) {}

  PrivacyEffectFence(const PrivacyEffectFence&) = delete;
  PrivacyEffectFence& operator=(const PrivacyEffectFence&) = delete;

  // A permit for the current epoch, or nothing while the fence is blocked.
  [[nodiscard]] std::optional<PrivacyEffectPermit> currentPermit() const;

  // The permit's epoch when the fence is open and still at that epoch; nothing otherwise.
  [[nodiscard]] std::optional<std::uint64_t> acceptedEpoch(PrivacyEffectPermit permit) const;

  // Crossing a boundary: an open fence moves to the next epoch and blocks; a blocked fence stays as it is.
  void revoke();

  // The boundary cleared: the epoch moves on and the fence opens, whether or not it was blocked, so permits
  // issued before a resumption are refused after it too.
  void resume();

  [[nodiscard]] bool isBlocked() const;

  // "privacy-<epoch>-open" or "privacy-<epoch>-blocked"; each open and each blocked period has a label of its own
  // until the epoch wraps.
  [[nodiscard]] ResponsePrivacyEpoch responsePrivacyEpoch() const;

  // Runs `body` while the fence's lock is held, only when the permit is accepted, so that no revocation can come
  // between the check and the body's admission. The body must be short and must not wait or call the fence; see
  // the lock order above. Returns whether the body ran (void bodies) or the body's result when it ran.
  template <class Body>
  auto withAcceptedPermit(PrivacyEffectPermit permit, Body&& body) {
    using Result = std::invoke_result_t<Body>;
    std::lock_guard guard(lock_);
    if constexpr (std::is_void_v<Result>) {
      if (!acceptsLocked(permit)) return false;
      std::forward<Body>(body)();
      return true;
    } else {
      if (!acceptsLocked(permit)) return std::optional<Result>();
      return std::optional<Result>(std::forward<Body>(body)());
    }
  }

 private:
  [[nodiscard]] bool acceptsLocked(PrivacyEffectPermit permit) const noexcept {
    return !blocked_ && permit.epoch == epoch_;
  }
  // Wraps: after the largest value comes 0. This is the only way the epoch changes.
  void advanceLocked() noexcept { ++epoch_; }

  mutable std::mutex lock_;
  std::uint64_t epoch_ = 1;
  bool blocked_ = false;
};

}  // namespace roridud
