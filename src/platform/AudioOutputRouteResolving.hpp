#pragma once

#include <optional>

#include "platform/AudioOutputRouteIdentity.hpp"

namespace roridud {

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

}  // namespace roridud
