#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace roridud {

class PulseConnection;

// The identifier of the default input device as the PulseAudio server knows it: the default source's name (the
// server's stable unique name of the device), and, for a source that belongs to a card, a digest of the card's
// properties, so that another card answering to the same source name is another device. Per-run object numbers
// of the server are left out of the digest. Nothing when the server cannot be reached, has no default source, or
// does not know it. The caller digests the whole identifier again before keeping it.
// Threading: any thread; `mutex_` guards the connection. Each query waits at most `bound`.
class PulseInputDeviceIdentity {
 public:
  explicit PulseInputDeviceIdentity(std::optional<std::string> server = std::nullopt);
  ~PulseInputDeviceIdentity();
  PulseInputDeviceIdentity(const PulseInputDeviceIdentity&) = delete;
  PulseInputDeviceIdentity& operator=(const PulseInputDeviceIdentity&) = delete;

  [[nodiscard]] std::optional<std::string> currentUID();

 private:
  const std::optional<std::string> server_;
  std::mutex mutex_;
  std::shared_ptr<PulseConnection> connection_;
};

}  // namespace roridud
