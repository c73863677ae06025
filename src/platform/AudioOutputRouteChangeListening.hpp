#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace roridud {

// Why a default-output listener could not start: the system's numeric status, or a second start.
struct AudioOutputRouteListenerError {
  enum class Kind : std::uint8_t { system, alreadyStarted };
  Kind kind = Kind::system;
  std::int32_t status = 0;

  friend bool operator==(const AudioOutputRouteListenerError&, const AudioOutputRouteListenerError&) = default;
};

// Tells when the system's default output device changed.
// Threading: start and stop from any thread (never from inside the callback); the callback runs on the
// listener's own thread and must only hand work on.
class AudioOutputRouteChangeListening {
 public:
  virtual ~AudioOutputRouteChangeListening() = default;
  // Installs the callback; an error leaves nothing installed.
  [[nodiscard]] virtual std::optional<AudioOutputRouteListenerError> start(std::function<void()> onDefaultOutputChange) = 0;
  virtual void stop() = 0;
};

}  // namespace roridud
