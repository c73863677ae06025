#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace roridud
