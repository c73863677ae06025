#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// An identity of the default output device that reveals nothing about it: the SHA-256 digest of the device's
// unique identifier, as 64 lowercase hexadecimal digits.
// Threading: a value.
class AudioOutputRouteIdentity {
 public:
  // Trims whitespace and newlines and lowercases; nothing unless exactly 64 hexadecimal digits remain.
  [[nodiscard]] static std::optional<AudioOutputRouteIdentity> fromSha256Digest(std::string_view digest);
  // The digest of the trimmed device identifier; nothing when it is empty or longer than 4096 UTF-8 bytes.
  [[nodiscard]] static std::optional<AudioOutputRouteIdentity> digesting(std::string_view rawDeviceUID);
  // The identity with 64 "0" digits, for places that need a route identity where no real one exists.
  [[nodiscard]] static AudioOutputRouteIdentity deterministicFixture();

  [[nodiscard]] const std::string& digest() const noexcept { return digest_; }

  friend bool operator==(const AudioOutputRouteIdentity&, const AudioOutputRouteIdentity&) = default;

 private:
  explicit AudioOutputRouteIdentity(std::string digest) : digest_(std::move(digest)) {}
  std::string digest_;
};

// What the resolver found for the current default output device.
using AudioOutputRouteResolution = std::optional<AudioOutputRouteIdentity>;

// Reads the current default output device: resolved only when it is alive, has output channels and a readable
// unique identifier.
// Threading: implementations are called on the route monitor's resolution queue only.
class AudioOutputRouteResolving {
 public:
  virtual ~AudioOutputRouteResolving() = default;
  [[nodiscard]] virtual AudioOutputRouteResolution resolve() = 0;
};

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
