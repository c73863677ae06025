#pragma once

#include <cstdint>
#include <optional>

#include "platform/AudioPlaybackBackend.hpp"

namespace roridud {

enum class PlaybackConfigurationChangeDisposition : std::uint8_t {
  graphLocal,     // nothing the rendering depends on changed; the graph keeps playing
  engineStopped,  // same hardware, but the graph stopped
  routeChanged,   // the hardware route moved (or vanished while the graph is stopped)
};

// Decides what a configuration change of the output graph means from the hardware before and after it.
// Threading: stateless.
struct PlaybackConfigurationChangePolicy {
  [[nodiscard]] static PlaybackConfigurationChangeDisposition disposition(
      const std::optional<PlaybackHardwareRouteFingerprint>& baseline,
      const std::optional<PlaybackHardwareRouteFingerprint>& current, bool graphIsRunning) noexcept {
    using D = PlaybackConfigurationChangeDisposition;
    if (!baseline) {
      if (current || graphIsRunning) return D::graphLocal;
      return D::routeChanged;
    }
    if (!current) return graphIsRunning ? D::graphLocal : D::routeChanged;
    if (*baseline == *current) return graphIsRunning ? D::graphLocal : D::engineStopped;
    return D::routeChanged;
  }
};

}  // namespace roridud
