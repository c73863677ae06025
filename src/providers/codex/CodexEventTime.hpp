#pragma once

#include <chrono>

#include "base/Date.hpp"

namespace roridud {

// The wall-clock moment stamped on acknowledgements and events.
inline Date codexEventTime() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date::fromUnixSeconds(std::chrono::duration<double>(since).count());
}

}  // namespace roridud
