#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/Uuid.hpp"

namespace roridud {

// The voice engine's revocable permission for one capture startup. A capture may start, and its early callbacks
// may be kept, only while the authorization is open and its live probe (supplied by the engine: the audio output
// is exactly silent) says yes. Revoking it tears the startup down at once through the revocation handlers.
//
// Threading: any thread. `lock_` guards the state and the handler list; it is never held while a handler or the
// live probe runs, so either may take other locks or call back here.
class AudioCaptureStartupAuthorization {
 public:
  enum class State : std::uint8_t { open, committed, revoked };

  AudioCaptureStartupAuthorization(Uuid identity, std::function<bool()> liveProbe);
  AudioCaptureStartupAuthorization(const AudioCaptureStartupAuthorization&) = delete;
  AudioCaptureStartupAuthorization& operator=(const AudioCaptureStartupAuthorization&) = delete;

  [[nodiscard]] const Uuid& identity() const noexcept { return identity_; }
  [[nodiscard]] State state() const;

  // Open, the probe says yes, and still open after the probe.
  [[nodiscard]] bool isLive() const;
  // The answer for a callback arriving from the tap before admission: committed yes, revoked no, open asks the
  // probe and reads the state again (still open: the probe's answer; committed: yes; revoked: no).
  [[nodiscard]] bool permitsCallback() const;

  // Open or committed become revoked; the handlers taken from an open authorization run, in order, after the lock.
  void revoke();
  // Asks the probe first (a no revokes); then an open authorization becomes committed and drops its handlers
  // without running them.
  [[nodiscard]] bool commitIfStillAuthorized();

  // Open: the handler is kept for a later revocation. Returns the state seen: when `revoked`, the caller must
  // run its reaction itself now; when `committed`, nothing was added.
  State addRevocationHandler(std::function<void()> handler);

 private:
  const Uuid identity_;
  const std::function<bool()> liveProbe_;
  mutable std::mutex lock_;
  State state_ = State::open;
  std::vector<std::function<void()>> revocationHandlers_;
};

}  // namespace roridud
