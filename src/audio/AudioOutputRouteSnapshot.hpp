#pragma once

#include <cstdint>
#include <optional>

#include "platform/AudioOutputRouteIdentity.hpp"

namespace roridud {

// The default output route as the monitor last published it. Acceptable for speech exactly when it carries an
// identity; the generation moves forward on every change.
struct AudioOutputRouteSnapshot {
  std::uint64_t generation = 0;
  bool acceptable = false;
  std::optional<AudioOutputRouteIdentity> identity;

  friend bool operator==(const AudioOutputRouteSnapshot&, const AudioOutputRouteSnapshot&) = default;
};

}  // namespace roridud
