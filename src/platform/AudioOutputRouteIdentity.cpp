#include "platform/AudioOutputRouteIdentity.hpp"

#include <algorithm>

#include "base/Bytes.hpp"
#include "base/Hex.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"

namespace roridud {

std::optional<AudioOutputRouteIdentity> AudioOutputRouteIdentity::fromSha256Digest(std::string_view digest) {
  std::string lowered(text::trimmed(digest));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (!hex::isLowercase(lowered, 64)) return std::nullopt;
  return AudioOutputRouteIdentity(std::move(lowered));
}

std::optional<AudioOutputRouteIdentity> AudioOutputRouteIdentity::digesting(std::string_view rawDeviceUID) {
  const std::string_view uid = text::trimmed(rawDeviceUID);
  if (uid.empty() || uid.size() > 4096) return std::nullopt;
  return fromSha256Digest(crypto::sha256Hex(uid));
}

AudioOutputRouteIdentity AudioOutputRouteIdentity::deterministicFixture() {
  return AudioOutputRouteIdentity(std::string(64, '0'));
}

}  // namespace roridud
